// The engine's cloud lines of /etc/fstab: which lines are its own, and the
// clean-up that backs the file up and removes only those.
#include "platform/fstab.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/temp_root.hpp"

namespace qvn::platform::fstab {
namespace {

TEST(FstabCloudLines, OnlyTheEnginesOwnMountLinesMatch) {
  struct Case {
    std::string line;
    bool own;
  };
  const std::vector<Case> cases = {
      {"10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0", true},
      {"\t10.0.0.3:/home/quorvane/vod\t/home/quorvane/vod-cloud-12  nfs defaults", true},
      {"peer.example:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs", true},
      {"#10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0", false},
      {"//nas/cloud-backup /mnt/cloud cifs credentials=/root/c 0 0", false},
      {"10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud nfs defaults 0 0", false},
      {"10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3x nfs defaults 0 0", false},
      {"10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs4 defaults 0 0", false},
      {"10.0.0.3:/srv/vod /home/quorvane/vod-cloud-3 nfs defaults 0 0", false},
      {"UUID=0a1b / ext4 errors=remount-ro 0 1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cloud_mount_line(c.line), c.own) << c.line;
}

TEST(FstabCloudLines, RemovalKeepsEveryOtherLineByteForByte) {
  const std::string text =
      "# /etc/fstab\r\n"
      "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
      "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n"
      "//nas/cloud-backup /mnt/cloud cifs credentials=/root/c 0 0\n"
      "10.0.0.5:/home/quorvane/vod /home/quorvane/vod-cloud-5 nfs nfsvers=4,defaults 0 0\r\n"
      "tmpfs /tmp tmpfs defaults 0 0";
  EXPECT_EQ(without_cloud_mount_lines(text),
            "# /etc/fstab\r\n"
            "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
            "//nas/cloud-backup /mnt/cloud cifs credentials=/root/c 0 0\n"
            "tmpfs /tmp tmpfs defaults 0 0");
}

TEST(FstabCleanUp, BacksUpThenWritesTheFileBackThroughTeeOnStandardInput) {
  testing::TempRoot root;
  const std::string before =
      "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
      "//nas/cloud-backup /mnt/cloud cifs credentials=/root/c 0 0\n"
      "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n";
  root.write("/etc/fstab", before);
  std::vector<process::Argv> argvs;
  std::vector<std::optional<std::string>> inputs;
  // Plays sudo cp and sudo tee on the temp root.
  remove_cloud_mount_lines([&](const process::Argv& argv, const std::optional<std::string>& input) {
    argvs.push_back(argv);
    inputs.push_back(input);
    if (argv[1] == "cp") std::filesystem::copy_file(argv[2], argv[3]);
    if (argv[1] == "tee") root.write("/etc/fstab", *input);
  });
  const std::string fstab = root.at("/etc/fstab").string();
  EXPECT_EQ(argvs,
            (std::vector<process::Argv>{{"sudo", "cp", fstab, root.at("/etc/fstab.bkp").string()},
                                        {"sudo", "tee", fstab}}));
  EXPECT_FALSE(inputs[0].has_value());
  EXPECT_EQ(root.read("/etc/fstab.bkp"), before);
  EXPECT_EQ(root.read("/etc/fstab"),
            "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
            "//nas/cloud-backup /mnt/cloud cifs credentials=/root/c 0 0\n");
}

TEST(FstabCleanUp, FailedBackupRemovesNothing) {
  testing::TempRoot root;
  root.write("/etc/fstab",
             "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n");
  int calls = 0;
  EXPECT_THROW(remove_cloud_mount_lines([&](const process::Argv&, const auto&) {
                 ++calls;
                 throw std::runtime_error("cp failed");
               }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(root.read("/etc/fstab").find("vod-cloud-3"), std::string::npos);
}

}  // namespace
}  // namespace qvn::platform::fstab
