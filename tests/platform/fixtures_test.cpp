// The shared test fixtures behave as the other tests rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/redis.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/fake_http.hpp"
#include "tests/fixtures/level9_broker.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/fixtures/scripted_http.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::testing {
namespace {

namespace console = platform::console;
namespace paths = platform::paths;
using ::testing::ElementsAre;

// A TempRoot makes a new empty directory and points paths::root() at it, so resolve() maps a
// canonical absolute path under it and at() gives the same result. Leaving its scope deletes the
// directory and puts back the root it replaced, here "/".
TEST(TempRootFixture, IsAFreshPathRootRemovedAfterwards) {
  std::filesystem::path first_dir;
  {
    TempRoot first;
    first_dir = first.dir();
    EXPECT_TRUE(std::filesystem::is_directory(first_dir));
    EXPECT_TRUE(std::filesystem::is_empty(first_dir));
    EXPECT_EQ(paths::root(), first_dir);
    EXPECT_EQ(paths::resolve("/var/db/vod/media.db"), first_dir / "var/db/vod/media.db");
    EXPECT_EQ(first.at("/var/db/vod/media.db"), paths::resolve("/var/db/vod/media.db"));

    // Created while the first is alive, so the two directories must differ even when they exist at
    // once.
    TempRoot second;  // each fixture gets its own directory
    EXPECT_NE(second.dir(), first_dir);
  }
  // Checked after both fixtures have left scope: the directory is gone and the root is back to
  // "/".
  EXPECT_FALSE(std::filesystem::exists(first_dir));
  EXPECT_EQ(paths::root(), std::filesystem::path("/"));
}

// Nested scopes: each fixture puts back what it replaced, not a default.
TEST(ScopedFixtures, RestoreWhatTheyReplaced) {
  {
    // The inner root ends before the check, and the root must return to the outer directory, not
    // to "/".
    TempRoot outer;
    { TempRoot inner; }
    EXPECT_EQ(paths::root(), outer.dir());
  }
  {
    // After the inner runner ends, the outer recorder is active again, so the one run below lands
    // in its argvs.
    ScopedRecordingRunner outer;
    { ScopedRecordingRunner inner; }
    platform::process::runner().run({"true"});
    EXPECT_EQ(outer->argvs().size(), 1u);
  }
  {
    CapturedConsole outer;
    {
      // The line printed inside the inner capture goes to the inner one only; the outer capture
      // sees just "outer".
      CapturedConsole inner;
      console::line("inner");
    }
    console::line("outer");
    EXPECT_THAT(outer.lines(), ElementsAre("outer"));
  }
  {
    ScopedHttpClient outer;
    { ScopedHttpClient inner; }
    // Recorded by the outer client, which is back in place once the inner one has ended.
    platform::http::get("http://127.0.0.1:1/");
    EXPECT_EQ(outer->requests().size(), 1u);
  }
  {
    const std::string outer_secret(37, 'a');
    // set_broker_secret returns the secret it replaced, which is put back at the end so that later
    // tests see the original value.
    const std::string previous = platform::node_settings::set_broker_secret(outer_secret);
    const auto addresses = platform::node_settings::addresses();
    { ScopedLevel9Broker inner(std::string(37, 'b'), 1); }
    EXPECT_EQ(platform::node_settings::broker_secret(), outer_secret);
    EXPECT_EQ(platform::node_settings::addresses().broker_port, addresses.broker_port);
    platform::node_settings::set_broker_secret(previous);
  }
}

// write() creates the intermediate directories under the root, and a second write to the same path
// truncates the file.
TEST(TempRootFixture, WritesAndReadsFilesAtCanonicalPaths) {
  TempRoot root;
  root.write("/usr/local/etc/vod/vod.json", R"({"host": "127.0.0.1", "port": 1})");
  EXPECT_TRUE(std::filesystem::is_regular_file(root.dir() / "usr/local/etc/vod/vod.json"));
  EXPECT_EQ(root.read("/usr/local/etc/vod/vod.json"), R"({"host": "127.0.0.1", "port": 1})");
  root.write("/usr/local/etc/vod/vod.json", "x");  // replaced, not appended
  EXPECT_EQ(root.read("/usr/local/etc/vod/vod.json"), "x");
  // Reading a path that was never written throws runtime_error.
  EXPECT_THROW(root.read("/etc/qvn/node.uuid"), std::runtime_error);
}

// line() adds a newline and write() does not. lines() splits the captured text on newlines, keeps
// the empty line and keeps trailing text that has no newline. stdout_text() is the raw text, so it
// ends without a newline after "unfinished".
TEST(CapturedConsoleFixture, SplitsStdoutIntoLines) {
  CapturedConsole captured;
  console::line("[Vod Cloud v2.0] - start");
  console::write("partial ");
  console::write("line\n");
  console::line("");
  console::write("unfinished");
  EXPECT_THAT(captured.lines(),
              ElementsAre("[Vod Cloud v2.0] - start", "partial line", "", "unfinished"));
  EXPECT_EQ(captured.stdout_text(), "[Vod Cloud v2.0] - start\npartial line\n\nunfinished");
  captured.clear();
  EXPECT_TRUE(captured.lines().empty());
}

// Info and Debug records are dropped; from Warning up each record reads LEVEL:root:message and is
// kept apart from the stdout lines.
TEST(CapturedConsoleFixture, LoggerRecordsHaveTheRootLayoutFromWarningUp) {
  CapturedConsole captured;
  console::log(console::Level::Info, "not shown");
  console::log(console::Level::Debug, "not shown either");
  console::warning("requesting rebasing...");
  console::error("Timeout error in VodClientAPI.minimal");
  console::log(console::Level::Critical, "down");
  EXPECT_THAT(
      captured.log_records(),
      ElementsAre("WARNING:root:requesting rebasing...",
                  "ERROR:root:Timeout error in VodClientAPI.minimal", "CRITICAL:root:down"));
  EXPECT_TRUE(captured.lines().empty());  // records never reach stdout
}

TEST(CapturedConsoleFixture, LoggerLayoutIsPinnedPerCaptureAndRestored) {
  // set_logger_configured returns the previous flag. A capture built with false records bare
  // messages until setup_logger runs, then the prefixed layout. A default capture pins the
  // configured layout whatever was set before it.
  const bool outside = console::set_logger_configured(false);
  {
    CapturedConsole bare(/*logger_configured=*/false);
    console::warning("before set-up");
    console::setup_logger();  // as a module load would, mid-test
    console::warning("after set-up");
    EXPECT_THAT(bare.log_records(), ElementsAre("before set-up", "WARNING:root:after set-up"));
  }
  {
    CapturedConsole configured;  // earlier set-up left behind does not matter
    console::error("x");
    EXPECT_THAT(configured.log_records(), ElementsAre("ERROR:root:x"));
  }
  // The flag read back must be the false set at the top, although setup_logger ran inside the
  // first capture; passing outside puts back the original state.
  EXPECT_FALSE(console::set_logger_configured(outside)) << "the state before the captures";
}

// Eight threads each write 300 lines and 300 warnings, 2400 of each in all. Set equality catches a
// line torn or merged with another, since that text matches no expected entry; the size check
// catches lines lost or doubled.
TEST(CapturedConsoleFixture, LinesFromEightThreadsNeverInterleave) {
  CapturedConsole captured;
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::string tag = "thread-" + std::to_string(t) + "-";
      for (int i = 0; i < kLines; ++i) {
        // Each thread pads with 64 copies of its own letter, 'a' + t for t from 0 to 7, so a mixed
        // line shows two letters.
        console::line(tag + std::to_string(i) + std::string(64, static_cast<char>('a' + t)));
        console::warning(tag + std::to_string(i));
      }
    });
  for (auto& th : threads) th.join();

  std::set<std::string> expected_lines, expected_records;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) {
      const std::string tag = "thread-" + std::to_string(t) + "-" + std::to_string(i);
      expected_lines.insert(tag + std::string(64, static_cast<char>('a' + t)));
      expected_records.insert("WARNING:root:" + tag);
    }
  auto lines = captured.lines();
  auto records = captured.log_records();
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected_lines);
  EXPECT_EQ(lines.size(), expected_lines.size());
  EXPECT_EQ(std::set<std::string>(records.begin(), records.end()), expected_records);
  EXPECT_EQ(records.size(), expected_records.size());
}

// Two servers alive at once must differ in both password and port; cli() talks to its own server.
TEST(RedisServerFixture, EachServerHasItsOwnRandomPassword) {
  RedisServer first;
  RedisServer second;
  EXPECT_NE(first.password(), second.password());
  EXPECT_NE(first.port(), second.port());
  EXPECT_EQ(first.cli("PING"), "PONG");

  // Builds a pool for the given port and password and returns the text of the PING reply.
  auto ping = [](int port, const std::string& password) {
    platform::redis::Config config;
    config.port = port;
    config.password = password;
    platform::redis::Pool pool(config);
    return pool.command({"PING"}).text;
  };
  EXPECT_EQ(ping(first.port(), first.password()), "PONG");
  // A probe with another server's password is refused, so it can never
  // take that server for its own.
  EXPECT_THROW(ping(first.port(), second.password()), platform::redis::Error);
  // An empty password is refused too, so the server never answers an unauthenticated client.
  EXPECT_THROW(ping(first.port(), ""), platform::redis::Error);
}

// Routes match on the method and the decoded path, so "/vod/a b" serves a request for "/vod/a%20b"
// and the query does not take part. A handler gets the recorded request; here it echoes the body
// back.
TEST(FakeHttpServerFixture, AnswersScriptedRoutesAndRecordsTheRest) {
  FakeHttpServer fake;
  fake.on("GET", "/vod/a b", FakeAnswer{200, R"({"name": "a b"})"});
  fake.on("POST", "/quarantine", [](const RecordedRequest& r) { return FakeAnswer{201, r.body}; });

  auto scripted = platform::http::get(fake.url() + "/vod/a%20b?x=1");
  EXPECT_EQ(scripted.status, 200);
  EXPECT_EQ(scripted.json()["name"], "a b");
  auto echoed =
      platform::http::post(fake.url() + "/quarantine", nlohmann::ordered_json::array({"v1"}));
  EXPECT_EQ(echoed.status, 201);
  EXPECT_EQ(echoed.body, R"(["v1"])");
  auto unscripted =
      platform::http::send({"PUT", fake.url() + "/nothing", {}, "x", "text/plain", {}});
  // A route with no script answers 404 with "{}" and is still recorded.
  EXPECT_EQ(unscripted.status, 404);
  EXPECT_EQ(unscripted.body, "{}");

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Each recorded request keeps the raw path, the decoded path and the query separately.
  EXPECT_EQ(seen[0].path, "/vod/a%20b");
  EXPECT_EQ(seen[0].decoded_path, "/vod/a b");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].header("content-type"), "text/plain");
  fake.clear();
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace qvn::testing
