// The engine's cloud lines of /etc/fstab: which lines are its own, and the
// clean-up that backs the file up and removes only those.
#include "platform/fstab.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures/temp_root.hpp"

namespace qvn::platform::fstab {
namespace {

// The engine's own lines are nfs mounts of the vod export onto a vod-cloud mount point ending in a
// digit run, from any host and with tabs or several spaces as separators. A commented line, a cifs
// or nfs4 mount, a missing or non-numeric suffix, another export and a blank line are not its own.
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

// Both own lines go, one of them ending in CRLF. The remaining lines keep their endings as they
// were: the comment's CRLF and the last line without a newline.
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

// Plays the privileged commands of the clean-up on the temp root. `fail`
// names a command ("tee", "sync", "mv") that fails; a failing tee has
// written half of its input first, as a full disk leaves it.
struct Machine {
  // The default empty name fails no command, since no argv names an empty command.
  explicit Machine(std::string failing = "") : fail(std::move(failing)) {}
  std::string fail;
  std::vector<process::Argv> argvs;
  std::vector<std::optional<std::string>> inputs;

  // argv[0] is "sudo" and argv[1] the command. cp and mv take their last two arguments as source
  // and destination, so options such as -p or -T are ignored. A failing command still has its
  // effect except mv, whose rename is skipped, and then throws.
  void operator()(const process::Argv& argv, const std::optional<std::string>& input) {
    namespace fs = std::filesystem;
    argvs.push_back(argv);
    inputs.push_back(input);
    const std::string& what = argv.at(1);
    if (what == "cp") {
      fs::copy_file(argv[argv.size() - 2], argv.back(), fs::copy_options::overwrite_existing);
    } else if (what == "tee") {
      // With a 100-byte input, a failing tee leaves 50 bytes in the file.
      const std::string text = what == fail ? input->substr(0, input->size() / 2) : *input;
      std::ofstream(argv.back(), std::ios::binary | std::ios::trunc) << text;
    } else if (what == "mv" && what != fail) {
      fs::rename(argv[argv.size() - 2], argv.back());
    } else if (what == "rm") {
      fs::remove(argv.back());
    }
    if (what == fail) throw std::runtime_error(what + " failed");
  }
};

// One own line, the last one; kAfter is kBefore without it.
const std::string kBefore =
    "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
    "//nas/cloud-backup /mnt/cloud cifs credentials=/root/c 0 0\n"
    "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n";
const std::string kAfter =
    "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
    "//nas/cloud-backup /mnt/cloud cifs credentials=/root/c 0 0\n";

// Five steps are expected: backup to .bkp, a copy to .new keeping the original's attributes (cp
// -p), tee of the new text into .new, sync, and mv -T of .new over the file. inputs[2] is the text
// fed to tee.
TEST(FstabCleanUp, BacksUpThenWritesTheNewTextBesideAndRenamesItOver) {
  testing::TempRoot root;
  root.write("/etc/fstab", kBefore);
  Machine machine;
  remove_cloud_mount_lines(std::ref(machine));
  const std::string fstab = root.at("/etc/fstab").string();
  const std::string fresh = fstab + ".new";
  ASSERT_EQ(machine.argvs,
            (std::vector<process::Argv>{{"sudo", "cp", fstab, root.at("/etc/fstab.bkp").string()},
                                        {"sudo", "cp", "-p", fstab, fresh},
                                        {"sudo", "tee", fresh},
                                        {"sudo", "sync", fresh},
                                        {"sudo", "mv", "-T", fresh, fstab}}));
  EXPECT_EQ(machine.inputs[2], kAfter);
  EXPECT_EQ(root.read("/etc/fstab.bkp"), kBefore);
  EXPECT_EQ(root.read("/etc/fstab"), kAfter);
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// /etc/fstab is whole at every moment: either the old text or the new one.
TEST(FstabCleanUp, AWriteThatFailsLeavesTheFileWhole) {
  // For each failing step the file keeps its old text and the backup exists. In this Machine only
  // rm removes a file and only mv renames one, so a missing .new after a failed tee, sync or mv
  // means the clean-up removed it with rm.
  for (const std::string fail : {"tee", "sync", "mv"}) {
    SCOPED_TRACE(fail);
    testing::TempRoot root;
    root.write("/etc/fstab", kBefore);
    Machine machine(fail);
    EXPECT_THROW(remove_cloud_mount_lines(std::ref(machine)), std::runtime_error);
    EXPECT_EQ(root.read("/etc/fstab"), kBefore);
    EXPECT_EQ(root.read("/etc/fstab.bkp"), kBefore);
    // The half-written text does not stay behind.
    EXPECT_FALSE(std::filesystem::exists(root.at("/etc/fstab.new")));
  }
}

// With no own lines, only the backup copy runs; nothing is written or renamed.
TEST(FstabCleanUp, FileWithoutCloudLinesIsOnlyBackedUp) {
  testing::TempRoot root;
  root.write("/etc/fstab", kAfter);
  Machine machine;
  remove_cloud_mount_lines(std::ref(machine));
  ASSERT_EQ(machine.argvs.size(), 1u);
  EXPECT_EQ(machine.argvs[0].at(1), "cp");
  EXPECT_EQ(root.read("/etc/fstab"), kAfter);
}

TEST(FstabCleanUp, FailedBackupRemovesNothing) {
  testing::TempRoot root;
  root.write("/etc/fstab",
             "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n");
  int calls = 0;
  // The runner throws on its first call; one call means that only the backup was tried, and the
  // file keeps its own line.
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
