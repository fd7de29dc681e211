/*
 * Tests the platform helpers: path resolution under a root, ASCII-only case-insensitive
 * comparison, UTF-8 checking and repair, a clock that can be fixed, and how the broker secret is
 * found and checked. The path root, fixed clock and secret override are process-wide settings.
 * Each test therefore puts back what it changes: Paths ends with an empty root, Clock clears its
 * fixed time, and the BrokerSecret fixture clears the environment variable and the override before
 * and after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/clock.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn {
namespace {

using platform::paths::resolve;

TEST(Paths, ResolvesCanonicalPathsUnderTheRoot) {
  platform::paths::set_root("/");
  EXPECT_EQ(resolve("/var/db/vod/media.db"), "/var/db/vod/media.db");
  platform::paths::set_root("/tmp/node");
  EXPECT_EQ(resolve("/var/db/vod/media.db"), "/tmp/node/var/db/vod/media.db");
  // A relative path is returned unchanged, whatever the root.
  EXPECT_EQ(resolve("relative/file"), "relative/file");
  // An empty root reads back as "/".
  platform::paths::set_root("");
  EXPECT_EQ(platform::paths::root(), "/");
}

TEST(Text, CaseInsensitiveEqualityIsAsciiOnly) {
  EXPECT_TRUE(platform::text::iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(platform::text::iequals("Content-Type", "Content-Typ"));
  EXPECT_FALSE(platform::text::iequals("\xC3\x89", "\xC3\xA9"));  // É and é are other bytes
}

// In every row shown, each rejected byte becomes its own replacement. The two-byte overlong form
// gives two, the four bytes above U+10FFFF give four, and the cut-short tail after "ab" gives two.
TEST(Text, Utf8IsCheckedAndRepairedBytewise) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string repaired;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAC", true, "caf\xC3\xA9 \xF0\x9F\x8E\xAC"},
      {"\xC0\xAF", false, r + r},                  // overlong '/'
      {"\xED\xA0\x80", false, r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"ab\xE2\x82", false, "ab" + r + r},         // cut short
      {"\xFFok", false, r + "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::text::valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(platform::text::sanitize_utf8(c.bytes), c.repaired) << c.bytes;
  }
}

TEST(Clock, FixedTimeReplacesTheSystemClock) {
  using namespace std::chrono;
  auto fixed =
      platform::clock::TimePoint(sys_days(year(2024) / 1 / 31).time_since_epoch() + hours(23));
  platform::clock::set_fixed(fixed);
  EXPECT_EQ(platform::clock::now_utc(), fixed);
  platform::clock::set_fixed(std::nullopt);
  // Once the fixed time is cleared, the system clock reads later than the fixed point.
  EXPECT_GT(platform::clock::now_utc(), fixed);
}

class BrokerSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VOD_BROKER_SECRET");
    platform::node_settings::set_broker_secret("");
  }
  // TearDown repeats SetUp, so no secret set by a test carries over to the next one.
  void TearDown() override { SetUp(); }
  testing::TempRoot root;
};

TEST_F(BrokerSecret, ReadsTheSecretFileUnderTheRoot) {
  const std::string secret(37, 'a');
  // The file holds 37 characters and a newline, and the secret read back has no newline.
  root.write(platform::node_settings::kBrokerSecretFile, secret + "\n");
  EXPECT_EQ(platform::node_settings::broker_secret(), secret);
}

// The order shown is: an override beats the environment, and the environment beats the file.
TEST_F(BrokerSecret, EnvironmentAndOverrideWinOverTheFile) {
  root.write(platform::node_settings::kBrokerSecretFile, std::string(37, 'a'));
  setenv("VOD_BROKER_SECRET", std::string(37, 'b').c_str(), 1);
  EXPECT_EQ(platform::node_settings::broker_secret(), std::string(37, 'b'));
  platform::node_settings::set_broker_secret(std::string(37, 'c'));
  EXPECT_EQ(platform::node_settings::broker_secret(), std::string(37, 'c'));
}

TEST_F(BrokerSecret, RefusesMissingOrMalformedSecretsWithoutEchoingThem) {
  // With no file, no environment variable and no override, the lookup throws.
  EXPECT_THROW(platform::node_settings::broker_secret(), std::runtime_error);
  // The rejected values are 36 or 38 characters long, or 37 characters ending in an uppercase
  // letter or a '-'.
  for (std::string bad : {std::string(36, 'a'), std::string(38, 'a'), std::string(36, 'a') + "A",
                          std::string(36, 'a') + "-"}) {
    platform::node_settings::set_broker_secret(bad);
    try {
      platform::node_settings::broker_secret();
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      // The error text must not contain the value that was refused.
      EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qvn
