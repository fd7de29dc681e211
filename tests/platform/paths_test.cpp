/*
 * Checks three things about the process-wide root. set_root turns any given root into a normalized
 * absolute path. resolve places an absolute path beneath that root. is_single_component accepts
 * only names that stand for one directory entry. KeepRoot saves the root on entry and restores it
 * on exit, so each test leaves the global setting as it found it. The second test runs a real
 * child process in another directory to show that a relative root is fixed when it is set.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Restores the root this test found.
class KeepRoot {
 public:
  // The root is copied at construction, before the test changes it.
  KeepRoot() : saved_(platform::paths::root()) {}
  // Runs on every exit from the test, including a failed ASSERT, so later tests still see the root
  // they expect.
  ~KeepRoot() { platform::paths::set_root(saved_); }
  KeepRoot(const KeepRoot&) = delete;
  KeepRoot& operator=(const KeepRoot&) = delete;

 private:
  fs::path saved_;
};

// A relative root is joined to the current directory and normalized lexically, so "a/../node"
// becomes cwd/node. Trailing slashes are dropped. The empty text becomes "/".
TEST(PathsRoot, IsMadeAbsoluteWhenSet) {
  KeepRoot keep;
  const fs::path cwd = fs::current_path();
  struct Case {
    const char* given;
    fs::path root;
  } cases[] = {
      {"node", cwd / "node"},
      {"./node/", cwd / "node"},
      {"a/../node", cwd / "node"},
      {".", cwd},
      {"/srv/node/", "/srv/node"},
      {"/", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    platform::paths::set_root(c.given);
    EXPECT_EQ(platform::paths::root(), c.root) << c.given;
    EXPECT_TRUE(platform::paths::root().is_absolute()) << c.given;
  }
  platform::paths::set_root("node");
  // The argument's leading slash does not replace the root: with root "node",
  // "/var/db/vod/media.db" maps to cwd/node/var/db/vod/media.db.
  EXPECT_EQ(platform::paths::resolve("/var/db/vod/media.db"), cwd / "node/var/db/vod/media.db");
}

// A relative root set in one directory still names the same files for a
// child that runs in another one.
TEST(PathsRoot, RelativeRootReachesTheSameFilesFromAnotherDirectory) {
  // scratch is declared before keep, so keep is destroyed first and restores the root before the
  // scratch directory goes away.
  testing::TempRoot scratch;
  KeepRoot keep;
  scratch.write("/node/usr/local/etc/vod/engine.yml", "iface: null\n");
  // The root is given as a path relative to this process's working directory.
  const fs::path relative = fs::relative(scratch.at("/node"), fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  platform::paths::set_root(relative);

  platform::process::RealRunner r;
  platform::process::Options in_root;
  // The child runs in "/". If the root had stayed relative, the path handed to cat would point
  // somewhere else and cat would fail.
  in_root.cwd = "/";
  in_root.capture_output = true;
  auto result =
      r.run({"cat", platform::paths::resolve("/usr/local/etc/vod/engine.yml").string()}, in_root);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "iface: null\n");
}

// "...", ".hidden" and names with spaces pass. "", ".", "..", any name holding a slash and a name
// with an embedded NUL fail.
TEST(PathsComponent, OnlyOneEntryBelowADirectoryPasses) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    bool single;
  } cases[] = {
      {"Sample_Movie", true}, {"a b", true}, {"...", true},  {".hidden", true}, {"", false},
      {".", false},           {"..", false}, {"a/b", false}, {"/", false},      {"a/", false},
      {"a\0b"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::paths::is_single_component(c.name), c.single) << c.name;
  }
}

}  // namespace
}  // namespace qvn
