// The engine set-up and backup endpoints over real HTTP on loopback: the
// set-up with recorded service starts, the backup with real tar, gzip and
// sqlite3 in a scratch root.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/db/session.hpp"
#include "platform/node_settings.hpp"
#include "platform/process.hpp"
#include "platform/rest/server.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::vod::engine_settings {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
namespace rest = platform::rest;
using Argv = process::Argv;
using namespace std::chrono_literals;
using testing::CapturedConsole;
using testing::ScopedRecordingRunner;
using testing::TempRoot;

constexpr const char* kEngineYml = "/usr/local/etc/vod/engine.yml";
const std::string kSecret = "k3l6cbo9qq0ghgdrauwmmwynctnwyrnaqn781";

// Fixture shared by the set-up and backup tests: it starts a real REST server on loopback with
// both routes and an HTTP client pointed at it, inside a scratch root that the tests read and
// write through root.at, root.read and root.write.
class EngineApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broker secret is set so that later tests can check that no console line ever contains
    // it; TearDown resets it so that the next test starts from the same state.
    platform::node_settings::set_broker_secret(kSecret);
    fs::create_directories(root.at("/usr/local/etc/vod"));
    fs::create_directories(root.at("/etc/redis"));
    root.write("/etc/qvn/node.uuid", "node-1\n");
    // Runs after the node files are written, so each test starts from what is on disk in the
    // scratch root rather than from anything an earlier test left behind.
    reset_for_tests();
    rest::ServerOptions options;
    // Port 0 lets the operating system pick a free port; server->port() reports the port actually
    // bound, and the client uses that.
    options.port = 0;
    options.threads = 4;
    server = std::make_unique<rest::Server>(options);
    server->router().add(rest::route<Engine>("/engine"));
    server->router().add(rest::route<Backup>("/backup"));
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // The backup runs real tar, gzip and sqlite3 children, so the read timeout is far longer than
    // a plain settings call would need.
    client->set_read_timeout(60, 0);
    // Drops whatever the server printed while starting, so that each test sees only the lines its
    // own requests produce.
    console.clear();
  }
  void TearDown() override {
    // The server is stopped before the shared settings are reset, so no handler can still be
    // running when the secret and the fixed clock are cleared.
    server->stop();
    platform::node_settings::set_broker_secret("");
    platform::clock::set_fixed(std::nullopt);
  }

  httplib::Result post(const std::string& body) {
    return client->Post("/engine", body, "application/json");
  }

  // A failure answers what any failure escaping a handler gets: no path,
  // exit status or other internal text.
  void expect_internal_error(const httplib::Result& res, const std::string& what) {
    // ASSERT stops this helper only, not the calling test; the EXPECTs after it are skipped when
    // no response came back at all.
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, 500) << what;
    EXPECT_EQ(nlohmann::json::parse(res->body),
              (nlohmann::json{{"message", "Internal Server Error"}}))
        << what;
  }

  TempRoot root;
  CapturedConsole console;
  std::unique_ptr<rest::Server> server;
  std::unique_ptr<httplib::Client> client;
};

// ---- set-up ----

class EngineSetUp : public EngineApi {
 protected:
  // Records process starts instead of running them for the whole of each set-up test; the cases
  // below read its argvs() or give it a script.
  ScopedRecordingRunner runner;
};

TEST_F(EngineSetUp, OptionsAnswersTheCorsHeadersOnly) {
  // OPTIONS is answered by the server itself with an empty body and the three CORS headers; the
  // POST that follows checks that those headers do not leak onto ordinary answers.
  auto res = client->Options("/engine");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Accept,Content-Type");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET,PUT,POST,DELETE");
  auto posted = post(R"({"iface": "192.0.2.7"})");
  ASSERT_TRUE(posted);
  EXPECT_FALSE(posted->has_header("Access-Control-Allow-Origin"));
}

TEST_F(EngineSetUp, WritesSettingsAndBrokersThenStartsB9BeforeB7) {
  // Existing mode and origin keys are present only to show that the set-up rewrites the whole
  // file: afterwards it holds the interface alone.
  root.write(kEngineYml, "iface: 10.0.0.1\nmode: edge\norigin: old.example\n");
  // What exists on disk at each start shows the order of writes and starts.
  std::vector<std::string> seen;
  // The script runs at each service start and notes which broker configs already exist at that
  // moment; argv[1] is the service name.
  runner->set_script([&](const process::RecordingRunner::Call& call) {
    seen.push_back(call.argv[1] + (fs::exists(root.at("/etc/redis/b9.conf")) ? " b9" : "") +
                   (fs::exists(root.at("/etc/redis/b7.conf")) ? " b7" : ""));
    return process::Result{};
  });
  auto res = post(R"({"iface": "192.0.2.7", "origin": "192.0.2.1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A successful set-up answers a JSON null body.
  EXPECT_EQ(nlohmann::json::parse(res->body), nullptr);
  // The posted origin is not written: the settings file keeps only iface, and the old mode and
  // origin lines are gone.
  EXPECT_EQ(root.read(kEngineYml), "iface: 192.0.2.7\n");
  EXPECT_EQ(runner->argvs(),
            (std::vector<Argv>{{"service", "vod-b9", "start"}, {"service", "vod-b7", "start"}}));
  // At the vod-b9 start only b9.conf exists, and at the vod-b7 start both exist, so the order is:
  // write b9.conf, start vod-b9, write b7.conf, start vod-b7.
  EXPECT_EQ(seen, (std::vector<std::string>{"vod-b9 b9", "vod-b7 b9 b7"}));
  for (const char* conf : {"/etc/redis/b9.conf", "/etc/redis/b7.conf"}) {
    // Both broker configs bind the IPv6 and IPv4 loopback addresses plus the posted interface, on
    // one line that starts and ends with a newline.
    EXPECT_NE(root.read(conf).find("\nbind ::1 127.0.0.1 192.0.2.7\n"), std::string::npos) << conf;
  }
  // CONF() ends up equal to what was written to the file, not to the posted body, so origin is
  // absent.
  EXPECT_EQ(CONF(), (Json{{"iface", "192.0.2.7"}}));
  // Exactly one console line, echoing the posted arguments with single quotes.
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"{'iface': '192.0.2.7', 'origin': '192.0.2.1'}"});
}

// No interface at all would leave both brokers bound to loopback only and
// drop `mode` and `origin` from the settings: refused like a wildcard,
// before anything is printed, written or started.
TEST_F(EngineSetUp, MissingOrNullInterfaceIsRefusedAndChangesNothing) {
  // A first, successful set-up creates both broker configs, giving the refused cases below real
  // files whose content must not change.
  ASSERT_EQ(post(R"({"iface": "192.0.2.7"})")->status, 200);
  const std::string settings = "iface: 192.0.2.7\nmode: edge\norigin: old.example\n";
  root.write(kEngineYml, settings);
  // Reloads the settings after the file was replaced behind the server's back, so that CONF()
  // holds mode and origin before the cases run.
  reset_for_tests();
  const std::string b9 = root.read("/etc/redis/b9.conf");
  const std::string b7 = root.read("/etc/redis/b7.conf");
  ASSERT_NE(b9.find("\nbind ::1 127.0.0.1 192.0.2.7\n"), std::string::npos);
  // A second scoped runner made after the first; the checks below read only its calls, which must
  // stay empty.
  ScopedRecordingRunner local;
  console.clear();
  struct Case {
    const char* body;
    const char* type;
  };
  // Empty bodies count as an empty object whatever their Content-Type, so they reach the interface
  // check and get the same 400 as an explicit null.
  const std::vector<Case> cases = {
      {"{}", "application/json"},
      {R"({"iface": null})", "application/json"},
      {R"({"iface": null, "origin": "192.0.2.1"})", "application/json"},
      {R"({"origin": "192.0.2.1"})", "application/json"},
      {"", "application/json"},
      {"", "text/plain"},
  };
  for (const auto& [body, type] : cases) {
    auto res = client->Post("/engine", body, type);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(nlohmann::json::parse(res->body),
              (nlohmann::json{{"status", "400"},
                              {"message", "iface must be the address or name of one interface"}}))
        << body;
    EXPECT_EQ(root.read(kEngineYml), settings) << body;
    EXPECT_EQ(root.read("/etc/redis/b9.conf"), b9) << body;
    EXPECT_EQ(root.read("/etc/redis/b7.conf"), b7) << body;
    EXPECT_TRUE(local->argvs().empty()) << body;
    EXPECT_TRUE(console.lines().empty()) << body;
    // The in-memory settings still carry mode and origin, so a refused request neither reloads
    // them nor clears them.
    EXPECT_EQ(CONF(), (Json{{"iface", "192.0.2.7"}, {"mode", "edge"}, {"origin", "old.example"}}))
        << body;
  }
}

// A body that is there but is not a JSON object sent as JSON changes
// nothing: it is refused before the set-up reads any value.
TEST_F(EngineSetUp, BodyThatIsNotAJsonObjectIsRefusedAndChangesNothing) {
  root.write(kEngineYml, "iface: 10.1.2.3\n");
  reset_for_tests();
  struct Case {
    std::string body;
    std::string type;  // empty: no Content-Type
  };
  const std::vector<Case> cases = {
      {"not json", "application/json"},   {"{\"iface\": ", "application/json"},
      {"[1, 2]", "application/json"},     {"\"192.0.2.7\"", "application/json"},
      {"null", "application/json"},       {"iface=192.0.2.7", "application/x-www-form-urlencoded"},
      {"iface 192.0.2.7", "text/plain"},  {"{\"iface\": \"192.0.2.7\"}", "text/plain"},
      {"{\"iface\": \"192.0.2.7\"}", ""},
  };
  // Goes through a bare Router with hand-built requests so that each case controls the exact
  // headers, including sending no Content-Type at all.
  rest::Router router;
  router.add(rest::route<Engine>("/engine"));
  for (const auto& c : cases) {
    rest::Request request;
    request.verb = rest::Verb::Post;
    request.path = "/engine";
    request.body = c.body;
    if (!c.type.empty()) request.headers = {{"Content-Type", c.type}};
    // parse_body is called as the server would call it before routing; the set-up then refuses
    // each body with kEngineBodyMessage.
    request.parse_body();
    rest::Response res = router.handle(request, "/engine");
    EXPECT_EQ(res.status, 400) << c.body << " as " << c.type;
    EXPECT_EQ(res.body, (Json{{"status", "400"}, {"message", kEngineBodyMessage}})) << c.body;
  }
  // The typed cases also over HTTP, as a browser form would send them.
  auto res = client->Post("/engine", "iface=192.0.2.7", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(root.read(kEngineYml), "iface: 10.1.2.3\n");
  // The refusal comes before any broker config is written or any service is started.
  EXPECT_FALSE(fs::exists(root.at("/etc/redis/b9.conf")));
  EXPECT_TRUE(runner->argvs().empty());
  EXPECT_EQ(CONF(), (Json{{"iface", "10.1.2.3"}}));
}

TEST(EngineBody, JsonObjectsWithJsonTypesAreTaken) {
  struct Case {
    std::string body;
    std::string type;
    bool ok;
  };
  // Non-empty bodies must be one JSON object with a JSON media type: the type is matched without
  // regard to case, parameters and a +json suffix are accepted, and spaces around the object are
  // allowed. An empty body passes with any type or none.
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "text/plain", true},
      {"{}", "application/json", true},
      {"{\"iface\": null}", "Application/JSON; charset=utf-8", true},
      {"{\"iface\": \"x\"}", "application/vnd.node+json", true},
      {" {} ", "application/json", true},
      {"{}", "application/jsonx", false},
      {"{}", "", false},
      {"{} {}", "application/json", false},
      {"1", "application/json", false},
  };
  for (const auto& c : cases) {
    rest::Request request;
    request.body = c.body;
    if (!c.type.empty()) request.headers = {{"Content-Type", c.type}};
    // engine_body_error returns a value only when the body is refused, so ok means no value.
    EXPECT_EQ(!engine_body_error(request).has_value(), c.ok) << c.body << " as " << c.type;
  }
}

// A failing step answers 500, leaves the earlier steps done and runs no
// later one; the settings in memory are not loaded again.
TEST_F(EngineSetUp, FailedStepsAnswer500AndStopWhereTheyFail) {
  using Call = process::RecordingRunner::Call;
  // Builds a script in which the named service exits with the given status and every other service
  // exits 0.
  auto exits = [](const char* service, int status) {
    return [service, status](const Call& call) {
      return process::Result{call.argv[1] == service ? status : 0, ""};
    };
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    process::RecordingRunner::Script script;
    std::vector<Argv> starts;
    std::optional<std::string> engine_yml;   // nullopt: no file
    std::vector<std::string> redis_entries;  // what /etc/redis holds afterwards
    std::size_t error_lines;                 // "error ..." lines after the arguments' line
  };
  const Argv b9 = {"service", "vod-b9", "start"};
  const Argv b7 = {"service", "vod-b7", "start"};
  // Each case fails at a different step. engine_yml is the file left behind, redis_entries lists
  // /etc/redis afterwards, and error_lines counts the error lines printed after the arguments'
  // line.
  const std::vector<Case> cases = {
      {"vod-b9 exits 1", [] {}, exits("vod-b9", 1), {b9}, "iface: 192.0.2.7\n", {"b9.conf"}, 0},
      {"vod-b9 cannot start",
       [] {},
       [](const Call&) -> process::Result { throw process::SpawnError("service: not found"); },
       {b9},
       "iface: 192.0.2.7\n",
       {"b9.conf"},
       0},
      {"vod-b7 exits 1",
       [] {},
       exits("vod-b7", 1),
       {b9, b7},
       "iface: 192.0.2.7\n",
       {"b7.conf", "b9.conf"},
       0},
      // Once vod-b9 is started, the level-7 file cannot be replaced: its
      // name is taken by a directory with content.
      {"level-7 write",
       [] {},
       [this](const Call& call) {
         // Runs during the vod-b9 start, so b9.conf is already in place and written correctly when
         // b7.conf can no longer be written.
         if (call.argv[1] == "vod-b9") fs::create_directories(root.at("/etc/redis/b7.conf/keep"));
         return process::Result{};
       },
       {b9},
       "iface: 192.0.2.7\n",
       {"b7.conf", "b9.conf"},
       1},
      {"level-9 write",
       [this] { fs::remove_all(root.at("/etc/redis")); },
       {},
       {},
       "iface: 192.0.2.7\n",
       {},
       1},
      {"settings write",
       [this] { fs::remove_all(root.at("/usr/local/etc/vod")); },
       {},
       {},
       std::nullopt,
       {},
       0},
  };
  for (const Case& c : cases) {
    // Every case rebuilds the directories, because earlier cases remove them, and resets the
    // settings file to the old interface.
    fs::create_directories(root.at("/usr/local/etc/vod"));
    fs::remove_all(root.at("/etc/redis"));
    fs::create_directories(root.at("/etc/redis"));
    root.write(kEngineYml, "iface: 10.0.0.1\n");
    reset_for_tests();
    c.arrange();
    console.clear();
    // The case's script applies only while this runner lives, which is until the end of the loop
    // body.
    ScopedRecordingRunner local(c.script);

    expect_internal_error(post(R"({"iface": "192.0.2.7"})"), c.what);
    EXPECT_EQ(local->argvs(), c.starts) << c.what;
    if (c.engine_yml) {
      EXPECT_EQ(root.read(kEngineYml), *c.engine_yml) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(root.at(kEngineYml))) << c.what;
    }
    std::vector<std::string> entries;
    std::error_code ec;
    // The error_code overload leaves the list empty when /etc/redis itself is missing, instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(root.at("/etc/redis"), ec))
      entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, c.redis_entries) << c.what;
    if (fs::exists(root.at("/etc/redis/b9.conf"))) {
      EXPECT_NE(root.read("/etc/redis/b9.conf").find("\nbind ::1 127.0.0.1 192.0.2.7\n"),
                std::string::npos)
          << c.what;
    }
    const auto lines = console.lines();
    // The first line is the echoed arguments; each further line must start with "error " and must
    // never contain the broker secret.
    ASSERT_EQ(lines.size(), 1 + c.error_lines) << c.what;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind("error ", 0), 0u) << c.what << ": " << lines[i];
      EXPECT_EQ(lines[i].find(kSecret), std::string::npos) << c.what;
    }
    // After any failure the settings in memory keep the old interface, even though engine.yml may
    // already hold the new one.
    EXPECT_EQ(CONF(), (Json{{"iface", "10.0.0.1"}})) << c.what;
  }
}

TEST_F(EngineSetUp, InvalidValuesAnswer400AndWriteNothing) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Values that could inject lines or separators into the configs, invalid octets, and non-strings
  // all fail the address-or-host-name check. The wildcard spellings (full, short, hex and
  // IPv4-mapped forms) get the one-interface message instead, and that message wins even when
  // origin is valid.
  const std::vector<Case> cases = {
      {R"({"iface": "10.0.0.1\nbind 0.0.0.0"})", "iface must be an IP address or a host name"},
      {R"({"iface": "10.0.0.1;"})", "iface must be an IP address or a host name"},
      {R"({"iface": "999.999.999.999"})", "iface must be an IP address or a host name"},
      {R"({"iface": "192.0.2.7", "origin": "a b"})", "origin must be an IP address or a host name"},
      {R"({"iface": "192.0.2.7", "origin": "x\r"})", "origin must be an IP address or a host name"},
      {R"({"iface": ["192.0.2.7"]})", "iface must be an IP address or a host name"},
      // A wildcard would open both brokers on every interface.
      {R"({"iface": "0.0.0.0"})", "iface must be the address or name of one interface"},
      {R"({"iface": "::"})", "iface must be the address or name of one interface"},
      {R"({"iface": "0:0::0"})", "iface must be the address or name of one interface"},
      {R"({"iface": "0x0"})", "iface must be the address or name of one interface"},
      {R"({"iface": "0.0"})", "iface must be the address or name of one interface"},
      {R"({"iface": "::ffff:0.0.0.0"})", "iface must be the address or name of one interface"},
      {R"({"iface": "0.0.0.0", "origin": "192.0.2.1"})",
       "iface must be the address or name of one interface"},
  };
  for (const auto& [body, message] : cases) {
    auto res = post(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(nlohmann::json::parse(res->body),
              (nlohmann::json{{"status", "400"}, {"message", message}}))
        << body;
    // EngineSetUp never writes engine.yml, so its absence shows that nothing was written for any
    // case.
    EXPECT_FALSE(fs::exists(root.at(kEngineYml))) << body;
    EXPECT_FALSE(fs::exists(root.at("/etc/redis/b9.conf"))) << body;
  }
  EXPECT_TRUE(runner->argvs().empty());
}

// ---- backup ----

platform::clock::TimePoint at_2024_01_31_23_59_59() {
  using namespace std::chrono;
  // The fixed instant for the backup tests, cast to microseconds; its UTC stamp is the timestamp
  // part of every archive name checked below.
  return time_point_cast<microseconds>(sys_days{year{2024} / 1 / 31} + 23h + 59min + 59s);
}

// Lists an archive, compressed or not: tar detects gzip itself.
std::vector<std::string> tar_members(const fs::path& archive) {
  process::Options options;
  // The listing is read from the captured standard output, one member per line.
  options.capture_output = true;
  auto result = process::RealRunner().run({"tar", "-tf", archive.string()}, options);
  EXPECT_EQ(result.exit_status, 0);
  std::vector<std::string> members;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) members.push_back(line);
  return members;
}

// Names are sorted so that comparisons do not depend on the order in which the directory is read.
std::vector<std::string> directory(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupApi : public EngineApi {
 protected:
  void SetUp() override {
    EngineApi::SetUp();
    // The clock is fixed so that the archive name, and so archive_path(), is known before the
    // request is made.
    platform::clock::set_fixed(at_2024_01_31_23_59_59());
    root.write(kEngineYml, "iface: 192.0.2.7\n");
    root.write("/usr/local/etc/vod/vod.json", R"({"host": "192.0.2.10", "port": 8080})");
    // notes.txt and broker.secret sit beside the settings files; only engine.yml and vod.json must
    // end up in the archive.
    root.write("/usr/local/etc/vod/notes.txt", "not archived\n");
    root.write("/usr/local/etc/vod/broker.secret", kSecret + "\n");
    fs::create_directories(root.at("/var/db/vod"));
    fs::create_directories(root.at("/var/backups/vod"));
    // Live databases in WAL mode with rows still in the log: the copy must
    // hold them, and the -wal/-shm files must stay out of the archive.
    for (const char* name : {"core.db", "media.db"}) {
      auto db =
          std::make_unique<platform::db::Connection>(root.at(std::string("/var/db/vod/") + name));
      db->execute("PRAGMA journal_mode=WAL");
      db->execute("CREATE TABLE t(x TEXT)");
      db->execute(std::string("INSERT INTO t VALUES('") + name + "')");
      // Connections stay open so that the rows stay in the WAL log rather than in the main
      // database file; TearDown closes them before the base fixture stops the server.
      open_dbs.push_back(std::move(db));
    }
  }
  void TearDown() override {
    open_dbs.clear();
    EngineApi::TearDown();
  }
  fs::path archive_path() const { return root.at("/var/backups/vod/vod.20240131T235959Z.tar.gz"); }
  std::vector<std::unique_ptr<platform::db::Connection>> open_dbs;
};

TEST_F(BackupApi, ArchivesSettingsAndDatabaseCopies) {
  // Confirms the precondition that media.db still has an uncheckpointed log.
  ASSERT_TRUE(fs::exists(root.at("/var/db/vod/media.db-wal")));
  auto res = client->Get("/backup");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/gzip");
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=" + node_name() + ".vod.20240131T235959Z.tar.gz");
  // Unlike OPTIONS on /engine, the backup download carries no CORS header.
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));

  // The body is the archive left in the backup directory.
  std::ifstream in(archive_path(), std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(res->body, stored.str());

  auto members = tar_members(archive_path());
  // Four members: the two settings files and the two database copies, with no -wal or -shm file
  // and neither of the two excluded files.
  ASSERT_EQ(members.size(), 4u);
  // Settings first (listing order), then the database copies.
  EXPECT_EQ((std::set<std::string>{members[0], members[1]}),
            (std::set<std::string>{"usr/local/etc/vod/engine.yml", "usr/local/etc/vod/vod.json"}));
  EXPECT_EQ((std::set<std::string>{members[2], members[3]}),
            (std::set<std::string>{"core.db", "media.db"}));

  // The database copies stay in the backup directory beside the compressed archive, and no
  // uncompressed .tar is left.
  EXPECT_EQ(directory(root.at("/var/backups/vod")),
            (std::vector<std::string>{"core.db", "media.db", "vod.20240131T235959Z.tar.gz"}));
  struct stat st {};
  ASSERT_EQ(::stat(archive_path().c_str(), &st), 0);
  // The archive is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The copies are consistent databases holding the rows still in the log.
  TempRoot out;
  ASSERT_EQ(process::RealRunner()
                .run({"tar", "-xzf", archive_path().string(), "-C", out.dir().string()})
                .exit_status,
            0);
  platform::db::Session copy("copy",
                             std::make_unique<platform::db::Connection>(out.dir() / "media.db"));
  // Reading the copy finds the row inserted while the original was in WAL mode.
  EXPECT_EQ(copy.scalar("SELECT x FROM t"), platform::db::Value("media.db"));
  std::ifstream yml(out.dir() / "usr/local/etc/vod/engine.yml");
  std::stringstream yml_text;
  yml_text << yml.rdbuf();
  EXPECT_EQ(yml_text.str(), "iface: 192.0.2.7\n");
}

TEST_F(BackupApi, SameSecondBackupServesAFreshArchive) {
  // A first backup leaves an archive with the same name as the next one, because the clock has not
  // moved.
  ASSERT_EQ(client->Get("/backup")->status, 200);
  root.write(kEngineYml, "iface: 192.0.2.99\n");
  auto res = client->Get("/backup");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  TempRoot out;
  ASSERT_EQ(process::RealRunner()
                .run({"tar", "-xzf", archive_path().string(), "-C", out.dir().string()})
                .exit_status,
            0);
  std::ifstream yml(out.dir() / "usr/local/etc/vod/engine.yml");
  std::stringstream text;
  text << yml.rdbuf();
  EXPECT_EQ(text.str(), "iface: 192.0.2.99\n");
  // Four members, not eight: the second backup builds a new archive rather than appending to the
  // first.
  EXPECT_EQ(tar_members(archive_path()).size(), 4u);
}

std::vector<std::string> sorted_tar_members(const fs::path& archive) {
  auto members = tar_members(archive);
  std::sort(members.begin(), members.end());
  return members;
}

// The only database is not a database, so the copy step fails after the settings have been added
// to the uncompressed archive.
TEST_F(BackupApi, FailedDatabaseCopyAnswers500AndKeepsTheUncompressedArchive) {
  open_dbs.clear();
  fs::remove_all(root.at("/var/db/vod"));
  root.write("/var/db/vod/broken.db", "this is not a database");
  auto res = client->Get("/backup");
  expect_internal_error(res, "sqlite3 fails");
  auto names = directory(root.at("/var/backups/vod"));
  // The .tar stays with both settings files and no .tar.gz is made.
  EXPECT_NE(std::find(names.begin(), names.end(), "vod.20240131T235959Z.tar"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "vod.20240131T235959Z.tar.gz"), names.end());
  EXPECT_EQ(
      sorted_tar_members(root.at("/var/backups/vod/vod.20240131T235959Z.tar")),
      (std::vector<std::string>{"usr/local/etc/vod/engine.yml", "usr/local/etc/vod/vod.json"}));
}

TEST_F(BackupApi, FailedCompressionRemovesThePartialCompressedArchiveOnly) {
  // Real children, except a gzip that leaves half a file and fails.
  ScopedRecordingRunner runner([](const process::RecordingRunner::Call& call) {
    if (call.argv[0] == "gzip") {
      // Writes just a gzip header to the archive name with .gz added, in the call's working
      // directory, then exits 1.
      std::ofstream(*call.cwd / (call.argv[1] + ".gz"), std::ios::binary) << "\x1f\x8b";
      return process::Result{1, ""};
    }
    process::Options options;
    options.cwd = call.cwd;
    return process::RealRunner().run(call.argv, options);
  });
  auto res = client->Get("/backup");
  expect_internal_error(res, "gzip fails");
  // The half-written .gz is removed, while the .tar, which already holds all four members, is
  // kept.
  EXPECT_EQ(directory(root.at("/var/backups/vod")),
            (std::vector<std::string>{"core.db", "media.db", "vod.20240131T235959Z.tar"}));
  EXPECT_EQ(sorted_tar_members(root.at("/var/backups/vod/vod.20240131T235959Z.tar")),
            (std::vector<std::string>{"core.db", "media.db", "usr/local/etc/vod/engine.yml",
                                      "usr/local/etc/vod/vod.json"}));

  // The next backup of the same second neither appends to it nor serves it.
  runner->set_script([](const process::RecordingRunner::Call& call) {
    process::Options options;
    options.cwd = call.cwd;
    return process::RealRunner().run(call.argv, options);
  });
  res = client->Get("/backup");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A leftover .tar of the same second is not appended to: the new archive again has four members,
  // and the old .tar is gone from the directory.
  EXPECT_EQ(tar_members(archive_path()).size(), 4u);
  EXPECT_EQ(directory(root.at("/var/backups/vod")),
            (std::vector<std::string>{"core.db", "media.db", "vod.20240131T235959Z.tar.gz"}));
}

// tar exits 1 when a file changed while it read it (a settings file
// replaced meanwhile): the archive is still whole. 2 and above are errors.
TEST_F(BackupApi, TarWarningThatAFileChangedIsNotAFailure) {
  struct Case {
    int tar_status;
    int http_status;
  };
  // Status 1 from tar passes as success while status 2 fails the request; each case uses its own
  // runner.
  for (const Case c : {Case{1, 200}, Case{2, 500}}) {
    ScopedRecordingRunner runner([&](const process::RecordingRunner::Call& call) {
      process::Options options;
      options.cwd = call.cwd;
      auto result = process::RealRunner().run(call.argv, options);
      // Only a real success is turned into the case's status, so a real tar failure is never
      // masked.
      if (call.argv[0] == "tar" && result.exit_status == 0) result.exit_status = c.tar_status;
      return result;
    });
    auto res = client->Get("/backup");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.http_status) << "tar exit " << c.tar_status;
    if (c.http_status == 200) {
      EXPECT_EQ(tar_members(archive_path()).size(), 4u);
    }
    // Empties the backup directory so that the second case starts from the same state as the
    // first.
    for (const auto& name : directory(root.at("/var/backups/vod"))) {
      fs::remove(root.at("/var/backups/vod/" + name));
    }
  }
}

TEST_F(BackupApi, MissingBackupDirectoryIsNotCreated) {
  // With no backup directory the request fails, and the handler does not create one.
  fs::remove_all(root.at("/var/backups/vod"));
  auto res = client->Get("/backup");
  expect_internal_error(res, "no backup directory");
  EXPECT_FALSE(fs::exists(root.at("/var/backups/vod")));
}

TEST_F(BackupApi, NothingToArchiveAnswers500) {
  open_dbs.clear();
  // Both source directories exist but are empty, so there are no settings to archive and no
  // databases to copy.
  for (const char* dir : {"/usr/local/etc/vod", "/var/db/vod"}) {
    fs::remove_all(root.at(dir));
    fs::create_directories(root.at(dir));
  }
  auto res = client->Get("/backup");
  expect_internal_error(res, "nothing to archive");
  // Nothing is left in the backup directory, not even an empty archive.
  EXPECT_EQ(directory(root.at("/var/backups/vod")), std::vector<std::string>{});
}

TEST_F(BackupApi, ChildProcessesRunInTheBackupDirectoryWithMembersAfterDoubleDash) {
  // The counter lives behind a shared_ptr so that every copy of the script shares one count.
  auto tars = std::make_shared<int>(0);
  ScopedRecordingRunner runner([tars](const process::RecordingRunner::Call& call) {
    // tar fails on the second settings file.
    if (call.argv[0] == "tar" && ++*tars == 2) return process::Result{2, ""};
    return process::Result{};
  });
  auto res = client->Get("/backup");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto calls = runner->calls();
  // Two calls, both tar: each settings file is appended with its own tar -rf, and no sqlite3 or
  // gzip call follows.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.cwd, root.at("/var/backups/vod"));
    ASSERT_GE(call.argv.size(), 4u);
    EXPECT_EQ((Argv{call.argv.begin(), call.argv.begin() + 3}),
              (Argv{"tar", "-rf", "vod.20240131T235959Z.tar"}));
    // The member name comes last, after "--", so that a name starting with a dash cannot be read
    // as an option.
    EXPECT_EQ(call.argv[call.argv.size() - 2], "--");
  }
  // The recorded children create no files, so after the failure the backup directory is still
  // empty.
  EXPECT_EQ(directory(root.at("/var/backups/vod")), std::vector<std::string>{});
}

}  // namespace
}  // namespace qvn::vod::engine_settings
