// Whole-file reads and atomic replacement, as the files on disk show them.
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/fixtures/temp_root.hpp"

namespace qvn::platform::files {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

// Sorted so that a comparison with an expected vector does not depend on the order
// directory_iterator yields entries in.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A failed stat records a non-fatal failure naming the path, and the zero-filled struct is still
// returned, so the caller's own checks then fail on zeros instead of crashing.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Each test gets a fresh TempRoot, and file() rebuilds the target path from its directory on every
// call.
class AtomicWrite : public ::testing::Test {
 protected:
  fs::path file() const { return root.dir() / "b9.conf"; }
  TempRoot root;
};

// Covers each pair of three modes and new-or-existing. An existing file first gets every
// permission bit, so a matching mode shows it was set and not inherited. Under umask 0077 a plain
// create of 0644 would give 0644 & ~0077 = 0600, so reading back 0644 shows the mode is applied
// past the umask.
TEST_F(AtomicWrite, NewOrReplacedFileGetsTheModeWhateverTheUmask) {
  for (mode_t mode : {0640, 0600, 0644}) {
    for (bool existing : {false, true}) {
      fs::remove(file());
      if (existing) {
        root.write("/b9.conf", "old content that is longer\n");
        fs::permissions(file(), fs::perms::all);
      }
      // The mask is swapped only around the write and restored at once, so the checks and later
      // iterations run under the process's own mask.
      mode_t saved = ::umask(0077);
      write_file_atomically(file(), "new\n", mode);
      ::umask(saved);
      EXPECT_EQ(root.read("/b9.conf"), "new\n");
      EXPECT_EQ(stat_of(file()).st_mode & 07777, mode) << std::oct << mode << " " << existing;
      // Only the target name is left, so no temporary file beside it outlives a successful write.
      EXPECT_EQ(entries(root.dir()), std::vector<std::string>{"b9.conf"});
    }
  }
}

TEST_F(AtomicWrite, ReplacedFileKeepsItsOwnerAndGroup) {
  // chown to an arbitrary uid and gid needs root, so any other user skips the whole test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  root.write("/b9.conf", "old\n");
  ASSERT_EQ(::chown(file().c_str(), 4321, 8765), 0);
  write_file_atomically(file(), "new\n", 0640);
  auto st = stat_of(file());
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Once the old file is gone, a fresh write belongs to the calling user: owner and group are
  // carried over only when a file is replaced.
  fs::remove(file());
  write_file_atomically(file(), "fresh\n", 0640);
  EXPECT_EQ(stat_of(file()).st_uid, ::geteuid());
}

TEST_F(AtomicWrite, FailureLeavesTheOldStateAndNoTemporaryFile) {
  // Directory missing: nothing is created.
  EXPECT_THROW(write_file_atomically(root.dir() / "absent" / "f", "x", 0644), std::system_error);
  // The failed write must not create the missing parent directory either.
  EXPECT_FALSE(fs::exists(root.dir() / "absent"));

  // The target is a directory with content: the rename fails.
  fs::create_directories(file() / "inside");
  try {
    write_file_atomically(file(), "x", 0644);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot replace"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  // The listing still holds only the target's name, so the temporary file from the failed attempt
  // was removed.
  EXPECT_EQ(entries(root.dir()), std::vector<std::string>{"b9.conf"});
}

TEST(ReadFile, ReadsBytesAndNamesTheShownPathOnFailure) {
  TempRoot root;
  // The length 5 is given explicitly because the text holds an embedded NUL, which a plain
  // C-string constructor would stop at.
  const std::string bytes("a\0b\xff\n", 5);
  root.write("/etc/data", bytes);
  EXPECT_EQ(read_file(root.at("/etc/data")), bytes);

  try {
    // The second argument is the path shown in errors; the message must name it and must not
    // contain the temp root's real directory.
    read_file(root.at("/etc/none"), "/etc/none");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("cannot read /etc/none"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(root.dir().string()), std::string::npos) << e.what();
  }
  // A directory is not a readable file, and reading one throws as well.
  EXPECT_THROW(read_file(root.at("/etc")), std::system_error);
}

}  // namespace
}  // namespace qvn::platform::files
