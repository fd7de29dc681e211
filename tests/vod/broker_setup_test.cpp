// Broker configuration files as the brokers read them, and the level-9
// client against a real redis-server.
#include "qvn/vod/broker_setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/node_settings.hpp"
#include "platform/redis.hpp"
#include "platform/yaml.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/level9_broker.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::vod::broker_setup {
namespace {

namespace fs = std::filesystem;
namespace node_settings = platform::node_settings;
using testing::CapturedConsole;
using testing::TempRoot;

// The broker secret installed for every BrokerFiles test. The goldens show each level's password
// as this secret followed by the level digit, and the test redis-server below is started with
// kSecret + "9".
const std::string kSecret = "k3l6cbo9qq0ghgdrauwmmwynctnwyrnaqn781";

// Expected file for level 9 as master with an interface: port 6379, b9 in pidfile, log and dir,
// masterauth commented out, and the interface appended to the bind line. The text has 50 lines,
// each ending in a newline.
const std::string kGoldenB9MasterIface =
    "daemonize yes\n"
    "pidfile /var/run/redis/b9.pid\n"
    "port 6379\n"
    "bind ::1 127.0.0.1 10.1.2.3\n"
    "requirepass k3l6cbo9qq0ghgdrauwmmwynctnwyrnaqn7819\n"
    "# masterauth k3l6cbo9qq0ghgdrauwmmwynctnwyrnaqn7819\n"
    "tcp-backlog 511\n"
    "timeout 0\n"
    "tcp-keepalive 0\n"
    "loglevel notice\n"
    "logfile /var/log/redis/b9.log\n"
    "databases 2\n"
    "stop-writes-on-bgsave-error yes\n"
    "rdbcompression yes\n"
    "rdbchecksum yes\n"
    "dbfilename dump.rdb\n"
    "dir /var/lib/redis/b9\n"
    "slave-serve-stale-data yes\n"
    "slave-read-only yes\n"
    "repl-diskless-sync yes\n"
    "repl-diskless-sync-delay 5\n"
    "repl-disable-tcp-nodelay no\n"
    "slave-priority 100\n"
    "appendonly no\n"
    "appendfilename \"appendonly.aof\"\n"
    "appendfsync everysec\n"
    "no-appendfsync-on-rewrite no\n"
    "auto-aof-rewrite-percentage 100\n"
    "auto-aof-rewrite-min-size 64mb\n"
    "aof-load-truncated yes\n"
    "lua-time-limit 5000\n"
    "slowlog-log-slower-than 10000\n"
    "slowlog-max-len 128\n"
    "latency-monitor-threshold 0\n"
    "notify-keyspace-events \"\"\n"
    "hash-max-ziplist-entries 512\n"
    "hash-max-ziplist-value 64\n"
    "list-max-ziplist-entries 512\n"
    "list-max-ziplist-value 64\n"
    "set-max-intset-entries 512\n"
    "zset-max-ziplist-entries 128\n"
    "zset-max-ziplist-value 64\n"
    "hll-sparse-max-bytes 3000\n"
    "activerehashing yes\n"
    "client-output-buffer-limit normal 0 0 0\n"
    "client-output-buffer-limit slave 256mb 64mb 60\n"
    "client-output-buffer-limit pubsub 32mb 8mb 60\n"
    "hz 10\n"
    "aof-rewrite-incremental-fsync yes\n"
    "save 60 1\n";

// Expected file for level 7 as replica with a null interface: port 6377 (6370 plus the level, as
// 6379 is for 9), masterauth active, and a bind line ending in a space with no address after it.
const std::string kGoldenB7ReplicaNull =
    "daemonize yes\n"
    "pidfile /var/run/redis/b7.pid\n"
    "port 6377\n"
    "bind ::1 127.0.0.1 \n"
    "requirepass k3l6cbo9qq0ghgdrauwmmwynctnwyrnaqn7817\n"
    "masterauth k3l6cbo9qq0ghgdrauwmmwynctnwyrnaqn7817\n"
    "tcp-backlog 511\n"
    "timeout 0\n"
    "tcp-keepalive 0\n"
    "loglevel notice\n"
    "logfile /var/log/redis/b7.log\n"
    "databases 2\n"
    "stop-writes-on-bgsave-error yes\n"
    "rdbcompression yes\n"
    "rdbchecksum yes\n"
    "dbfilename dump.rdb\n"
    "dir /var/lib/redis/b7\n"
    "slave-serve-stale-data yes\n"
    "slave-read-only yes\n"
    "repl-diskless-sync yes\n"
    "repl-diskless-sync-delay 5\n"
    "repl-disable-tcp-nodelay no\n"
    "slave-priority 100\n"
    "appendonly no\n"
    "appendfilename \"appendonly.aof\"\n"
    "appendfsync everysec\n"
    "no-appendfsync-on-rewrite no\n"
    "auto-aof-rewrite-percentage 100\n"
    "auto-aof-rewrite-min-size 64mb\n"
    "aof-load-truncated yes\n"
    "lua-time-limit 5000\n"
    "slowlog-log-slower-than 10000\n"
    "slowlog-max-len 128\n"
    "latency-monitor-threshold 0\n"
    "notify-keyspace-events \"\"\n"
    "hash-max-ziplist-entries 512\n"
    "hash-max-ziplist-value 64\n"
    "list-max-ziplist-entries 512\n"
    "list-max-ziplist-value 64\n"
    "set-max-intset-entries 512\n"
    "zset-max-ziplist-entries 128\n"
    "zset-max-ziplist-value 64\n"
    "hll-sparse-max-bytes 3000\n"
    "activerehashing yes\n"
    "client-output-buffer-limit normal 0 0 0\n"
    "client-output-buffer-limit slave 256mb 64mb 60\n"
    "client-output-buffer-limit pubsub 32mb 8mb 60\n"
    "hz 10\n"
    "aof-rewrite-incremental-fsync yes\n"
    "save 60 1\n";

class BrokerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous secret is kept and restored in TearDown, so other tests see their own setting.
    saved_secret_ = node_settings::set_broker_secret(kSecret);
    fs::create_directories(root.at("/etc/redis"));
  }
  void TearDown() override { node_settings::set_broker_secret(saved_secret_); }

  // Lists file names in iteration order, which is unspecified; callers compare against at most one
  // name, so the order never matters.
  std::vector<std::string> entries(std::string_view dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root.at(dir))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  TempRoot root;
  CapturedConsole console;
  std::string saved_secret_;
};

TEST_F(BrokerFiles, FilesMatchGoldens) {
  struct Case {
    int level;
    bool master;
    Json iface;
    const char* file;
    const std::string* golden;
  };
  // One master with an address and one replica with null, covering both the masterauth forms and
  // both bind forms.
  const Case cases[] = {
      {9, true, "10.1.2.3", "/etc/redis/b9.conf", &kGoldenB9MasterIface},
      {7, false, nullptr, "/etc/redis/b7.conf", &kGoldenB7ReplicaNull},
  };
  for (const Case& c : cases) {
    console.clear();
    // setup must return true, write exactly the golden text and print nothing.
    EXPECT_TRUE(BrokerConfig::setup(c.level, c.master, c.iface)) << c.file;
    EXPECT_EQ(root.read(c.file), *c.golden) << c.file;
    EXPECT_TRUE(console.lines().empty()) << c.file;
  }
}

TEST_F(BrokerFiles, TemplateHasFiftyLinesWithoutLineEnds) {
  // template_ returns the lines without line ends; the written file adds one '\n' after each,
  // which is why the file holds 50 newlines.
  auto lines = BrokerConfig::template_(9, true, "10.1.2.3");
  ASSERT_EQ(lines.size(), 50u);
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

TEST_F(BrokerFiles, BindLineFollowsInterface) {
  struct Case {
    Json iface;
    std::string bind;
  };
  // Loopback spellings, null and "" add nothing to the bind line but keep its trailing space; any
  // other address or host name is appended after it.
  const std::vector<Case> cases = {
      {"::1", "bind ::1 127.0.0.1 "},
      {"127.0.0.1", "bind ::1 127.0.0.1 "},
      {nullptr, "bind ::1 127.0.0.1 "},
      {"", "bind ::1 127.0.0.1 "},
      {"10.1.2.3", "bind ::1 127.0.0.1 10.1.2.3"},
      {"fe80::1", "bind ::1 127.0.0.1 fe80::1"},
      {"node-7.example", "bind ::1 127.0.0.1 node-7.example"},
      // engine.yml may hold a number: its text form is written.
      {10.5, "bind ::1 127.0.0.1 10.5"},
  };
  for (const auto& c : cases) {
    // The bind line is the fourth line of the template.
    EXPECT_EQ(BrokerConfig::template_(9, true, c.iface)[3], c.bind) << c.iface.dump();
  }
  // Leaving out the interface argument gives the same line as null.
  EXPECT_EQ(BrokerConfig::template_(9, true)[3], "bind ::1 127.0.0.1 ");
}

TEST_F(BrokerFiles, SecondCallLeavesOnlyItsOwnLines) {
  // The same level is set up first as replica, then as master with an address. The second file
  // must be written whole: its bind and masterauth lines, still 50 lines, nothing left from the
  // first.
  ASSERT_TRUE(BrokerConfig::setup(7, false, nullptr));
  ASSERT_TRUE(BrokerConfig::setup(7, true, "10.9.9.9"));
  std::string text = root.read("/etc/redis/b7.conf");
  EXPECT_NE(text.find("\nbind ::1 127.0.0.1 10.9.9.9\n"), std::string::npos);
  EXPECT_NE(text.find("\n# masterauth "), std::string::npos);
  EXPECT_EQ(text.find("\nmasterauth "), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
}

TEST_F(BrokerFiles, FileIsNotWorldReadableAndNoTemporaryStays) {
  ASSERT_TRUE(BrokerConfig::setup(9, true, "10.1.2.3"));
  struct stat st {};
  ASSERT_EQ(::stat(root.at("/etc/redis/b9.conf").c_str(), &st), 0);
  // Only owner read/write and group read: 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The directory holds only the final file, so no temporary used while writing it remains.
  EXPECT_EQ(entries("/etc/redis"), std::vector<std::string>{"b9.conf"});
}

TEST_F(BrokerFiles, InjectedOrMalformedInterfaceWritesNothing) {
  root.write("/etc/redis/b9.conf", "previous\n");
  // Each value is refused: an embedded newline with a second directive, two addresses, a leading
  // dash, ';', '_', a trailing CR and octets out of range. Each gets false, exactly one line
  // starting "error ", and the old file left as it was.
  for (const char* iface : {"10.1.2.3\nslaveof 192.0.2.1 6379", "10.1.2.3 0.0.0.0", "-x", "a;b",
                            "host_name", "10.1.2.3\r", "999.999.999.999"}) {
    console.clear();
    EXPECT_FALSE(BrokerConfig::setup(9, true, iface)) << iface;
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u) << iface;
    // rfind with position 0 checks that the line starts with "error ".
    EXPECT_EQ(lines[0].rfind("error ", 0), 0u) << lines[0];
    EXPECT_EQ(root.read("/etc/redis/b9.conf"), "previous\n");
  }
}

// The broker reads its bind addresses through the resolver: every spelling
// of the wildcard it takes, numbers from engine.yml included, is refused.
TEST_F(BrokerFiles, WildcardInterfaceWritesNothing) {
  root.write("/etc/redis/b9.conf", "previous\n");
  // Text spellings of the IPv4, IPv6 and mapped wildcard, plus the integer and floating zero from
  // engine.yml, all get the same single error line.
  for (const Json& iface : {Json("0.0.0.0"), Json("::"), Json("0x0"), Json("0.0"),
                            Json("::ffff:0.0.0.0"), Json(0), Json(0.0)}) {
    console.clear();
    EXPECT_FALSE(BrokerConfig::setup(9, true, iface)) << iface.dump();
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"error iface must be the address or name of one interface"})
        << iface.dump();
    EXPECT_EQ(root.read("/etc/redis/b9.conf"), "previous\n");
  }
}

TEST_F(BrokerFiles, NumbersAreWrittenInDecimalTimestampsMustBeNames) {
  // engine.yml may hold a number or a timestamp where an address belongs.
  ASSERT_TRUE(BrokerConfig::setup(9, true, 10.5));
  EXPECT_NE(root.read("/etc/redis/b9.conf").find("\nbind ::1 127.0.0.1 10.5\n"), std::string::npos);
  // A date-only timestamp is written as its text, 2024-01-31; a timestamp with a time part is
  // refused with one line and leaves the file as the date-only call left it.
  ASSERT_TRUE(BrokerConfig::setup(9, true, platform::yaml::timestamp("2024-01-31")));
  EXPECT_NE(root.read("/etc/redis/b9.conf").find("\nbind ::1 127.0.0.1 2024-01-31\n"),
            std::string::npos);
  console.clear();
  EXPECT_FALSE(BrokerConfig::setup(9, true, platform::yaml::timestamp("2024-01-31 10:00:00 Z")));
  EXPECT_EQ(console.lines().size(), 1u);
  EXPECT_NE(root.read("/etc/redis/b9.conf").find("\nbind ::1 127.0.0.1 2024-01-31\n"),
            std::string::npos);
}

// With /etc/redis removed, setup fails with one error line that does not contain the secret, and
// does not create the directory again; /etc, left from SetUp, stays empty.
TEST_F(BrokerFiles, MissingDirectoryPrintsOneErrorAndCreatesNothing) {
  fs::remove_all(root.at("/etc/redis"));
  EXPECT_FALSE(BrokerConfig::setup(9, true, "10.1.2.3"));
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find(kSecret), std::string::npos);
  EXPECT_FALSE(fs::exists(root.at("/etc/redis")));
  EXPECT_EQ(entries("/etc"), std::vector<std::string>{});
}

TEST_F(BrokerFiles, MissingSecretPrintsErrorAndKeepsFile) {
  root.write("/etc/redis/b9.conf", "previous\n");
  // No configured secret, and an environment secret too short to use: setup fails without echoing
  // the environment value and keeps the old file; the variable is removed right after.
  node_settings::set_broker_secret("");
  ::setenv("VOD_BROKER_SECRET", "too-short", 1);
  EXPECT_FALSE(BrokerConfig::setup(9, true, "10.1.2.3"));
  ::unsetenv("VOD_BROKER_SECRET");
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error ", 0), 0u);
  EXPECT_EQ(lines[0].find("too-short"), std::string::npos);
  EXPECT_EQ(root.read("/etc/redis/b9.conf"), "previous\n");
}

class BrokerClientTest : public ::testing::Test {
 protected:
  // A real redis-server requiring the level-9 password, the secret with "9" after it. It is
  // declared first so its port exists when the broker fixture below is built.
  testing::RedisServer server{kSecret + "9"};
  testing::ScopedLevel9Broker broker{kSecret, server.port()};
};

TEST_F(BrokerClientTest, ReadsAbsentKeyAsNullAndRoundTripsValues) {
  // Absent keys read as nullopt; server.cli reads the same value directly from the server; del
  // returns 1 when it removes the one key.
  auto& l9 = Broker().L9;
  EXPECT_EQ(l9.get("vod:absent"), std::nullopt);
  l9.set("vod:Title_1", "{\"name\": \"Title_1\"}");
  EXPECT_EQ(l9.get("vod:Title_1"), "{\"name\": \"Title_1\"}");
  EXPECT_EQ(server.cli("GET vod:Title_1"), "{\"name\": \"Title_1\"}");
  EXPECT_EQ(l9.del("vod:Title_1"), 1);
  EXPECT_EQ(l9.get("vod:Title_1"), std::nullopt);
}

TEST_F(BrokerClientTest, WrongSecretReachesTheCaller) {
  node_settings::set_broker_secret("00000000000000000000000000000000000zz");
  // The broker is reset after the secret changes, so the client is rebuilt with the wrong one, and
  // the redis error reaches the caller unchanged.
  reset_for_tests();
  EXPECT_THROW(Broker().L9.get("any"), platform::redis::Error);
}

// With no secret anywhere, loading the module succeeds; only the first use throws, with "secret"
// in its text. The secret is restored and the module reset, so later tests get a working broker.
TEST(BrokerModule, LoadsWithoutSecretAndFailsOnlyOnUse) {
  const std::string saved_secret = node_settings::set_broker_secret("");
  ::unsetenv("VOD_BROKER_SECRET");
  TempRoot root;  // no secret file
  reset_for_tests();
  try {
    Broker().L9.get("any");
    FAIL() << "no error";
  } catch (const platform::redis::Error& e) {
    EXPECT_NE(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
  node_settings::set_broker_secret(saved_secret);
  reset_for_tests();
}

}  // namespace
}  // namespace qvn::vod::broker_setup
