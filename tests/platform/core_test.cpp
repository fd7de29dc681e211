#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/clock.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn {
namespace {

using platform::paths::resolve;

TEST(Paths, ResolvesCanonicalPathsUnderTheRoot) {
  platform::paths::set_root("/");
  EXPECT_EQ(resolve("/var/db/vod/media.db"), "/var/db/vod/media.db");
  platform::paths::set_root("/tmp/node");
  EXPECT_EQ(resolve("/var/db/vod/media.db"), "/tmp/node/var/db/vod/media.db");
  EXPECT_EQ(resolve("relative/file"), "relative/file");
  platform::paths::set_root("");
  EXPECT_EQ(platform::paths::root(), "/");
}

TEST(Clock, FixedTimeReplacesTheSystemClock) {
  using namespace std::chrono;
  auto fixed = platform::clock::TimePoint(sys_days(year(2024) / 1 / 31).time_since_epoch() + hours(23));
  platform::clock::set_fixed(fixed);
  EXPECT_EQ(platform::clock::now_utc(), fixed);
  platform::clock::set_fixed(std::nullopt);
  EXPECT_GT(platform::clock::now_utc(), fixed);
}

class BrokerSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VOD_BROKER_SECRET");
    platform::node_settings::set_broker_secret("");
  }
  void TearDown() override { SetUp(); }
  testing::TempRoot root;
};

TEST_F(BrokerSecret, ReadsTheSecretFileUnderTheRoot) {
  const std::string secret(37, 'a');
  root.write(platform::node_settings::kBrokerSecretFile, secret + "\n");
  EXPECT_EQ(platform::node_settings::broker_secret(), secret);
}

TEST_F(BrokerSecret, EnvironmentAndOverrideWinOverTheFile) {
  root.write(platform::node_settings::kBrokerSecretFile, std::string(37, 'a'));
  setenv("VOD_BROKER_SECRET", std::string(37, 'b').c_str(), 1);
  EXPECT_EQ(platform::node_settings::broker_secret(), std::string(37, 'b'));
  platform::node_settings::set_broker_secret(std::string(37, 'c'));
  EXPECT_EQ(platform::node_settings::broker_secret(), std::string(37, 'c'));
}

TEST_F(BrokerSecret, RefusesMissingOrMalformedSecretsWithoutEchoingThem) {
  EXPECT_THROW(platform::node_settings::broker_secret(), std::runtime_error);
  for (std::string bad : {std::string(36, 'a'), std::string(38, 'a'), std::string(36, 'a') + "A",
                          std::string(36, 'a') + "-"}) {
    platform::node_settings::set_broker_secret(bad);
    try {
      platform::node_settings::broker_secret();
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qvn
