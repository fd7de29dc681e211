// `make run` as a newcomer meets it: scripts/run-local provisions a root,
// starts its level-9 broker and the sample upstream catalogue and serves
// the engine; every route group then answers as the README says.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/child_vectors.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/temp_root.hpp"

// `environ` is the test process's own environment; the LocalRun constructor copies it into the
// child's environment, leaving out the variables the test decides itself.
extern char** environ;

namespace qvn {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened inserts nothing, so it reads as
// empty text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// scripts/run-local in a process group of its own (the script, the sample
// upstream and the engine), ended with the group; the broker it starts
// daemonised is ended through its pid file.
class LocalRun {
 public:
  // `env` arrives holding the test's settings. Every inherited variable is then appended after
  // them, except those starting with VOD_ or SAMPLE_UPSTREAM=, which are dropped.
  LocalRun(const fs::path& root, const fs::path& log, std::vector<std::string> env)
      : root_(root), log_(log) {
    // argv[0] is /bin/bash and is also the path given to posix_spawn, so the script is run by bash
    // and need not be executable itself.
    std::vector<std::string> args = {"/bin/bash", std::string(SOURCE_ROOT) + "/scripts/run-local"};
    const auto argv = testing::c_vector(args);
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      // The test decides every setting of the engine and of the script.
      if (var.rfind("VOD_", 0) == 0 || var.rfind("SAMPLE_UPSTREAM=", 0) == 0) continue;
      env.emplace_back(*e);
    }
    // The test's variables sit at the front, ahead of the inherited ones.
    const auto envp = testing::c_vector(env);

    // The child's stdout is opened on the log file (created or truncated, mode 0600) and stderr is
    // duplicated onto it, so log() shows both streams in one file. Stdin comes from /dev/null, so
    // nothing in the child can wait on terminal input.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // POSIX_SPAWN_SETPGROUP with group 0 makes the child lead a new group whose id is its pid.
    // That is what lets the destructor signal -pid_ and reach the script and everything it started
    // without daemonising.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // run-local finds the repository from its own path and the binary by VODNODE.
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Teardown sends SIGTERM to the whole group and polls up to 100 times, 50 ms apart (about 5 s),
  // for the script to be reaped. It then sends SIGKILL to the group regardless, because members
  // such as the engine or the upstream may still be alive after the script ended.
  ~LocalRun() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      for (int i = 0; i < 100 && !reaped(); ++i) std::this_thread::sleep_for(50ms);
      ::kill(-pid_, SIGKILL);
      // This is a blocking wait that repeats only when a signal interrupts it. It ends once the
      // script has been reaped, here or earlier by reaped().
      while (!reaped() && ::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    // The broker daemonises out of the process group, so its pid file under the run root is the
    // only handle on it. A missing or unreadable file leaves broker at 0 and nothing is signalled.
    // This runs even when the spawn failed.
    std::ifstream pid_file(root_ / "var/run/redis/local-b9.pid");
    pid_t broker = 0;
    if (pid_file >> broker && broker > 0) ::kill(broker, SIGTERM);
  }
  // Copying is refused because two owners would signal and wait for the same group twice.
  LocalRun(const LocalRun&) = delete;
  LocalRun& operator=(const LocalRun&) = delete;

  bool started() const { return pid_ > 0; }
  // running() polls waitpid, so calling it may reap the script. From then on done_ keeps it false.
  bool running() { return pid_ > 0 && !reaped(); }
  std::string log() const { return slurp(log_); }

 private:
  // Uses a non-blocking waitpid. Once it returns our pid, done_ latches true, since the pid can be
  // waited for only once.
  bool reaped() {
    if (done_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) done_ = true;
    return done_;
  }

  fs::path root_;
  fs::path log_;
  pid_t pid_ = -1;
  bool done_ = false;
};

// A status of 0 with an empty body means no response came at all: call() returns a default Answer
// when the transport fails. json() throws on a body that is not JSON.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  Json json() const { return Json::parse(body); }
};

class MakeRun : public ::testing::Test {
 protected:
  // Three free ports (engine, broker, upstream) and the run root reach run-local only through its
  // environment. VODNODE gives it the engine binary.
  void SetUp() override {
    run_root_ = scratch_.dir() / "run";
    node_port_ = testing::free_port();
    broker_port_ = testing::free_port();
    upstream_port_ = testing::free_port();
    run_ = std::make_unique<LocalRun>(
        run_root_, scratch_.dir() / "run-local.log",
        std::vector<std::string>{
            "RUN_ROOT=" + run_root_.string(), "UPSTREAM_PORT=" + std::to_string(upstream_port_),
            "BROKER_PORT=" + std::to_string(broker_port_),
            "NODE_PORT=" + std::to_string(node_port_), std::string("VODNODE=") + VODNODE_BINARY});
    ASSERT_TRUE(run_->started());
    // Provisioning, migration and start-up: answered once the engine serves.
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (run_->running() && std::chrono::steady_clock::now() < deadline) {
      // A 404 for an unknown route is an answer only the serving engine gives; a refused
      // connection shows as status 0.
      if (call("GET", "/nothing").status == 404) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the engine never answered; run-local said:\n" << run_->log();
  }

  // Opens a fresh client for each request. POST and PATCH send `body` as JSON, DELETE and OPTIONS
  // send no body, and any other verb falls through to GET.
  Answer call(const std::string& verb, const std::string& path, const std::string& body = {}) {
    httplib::Client client("127.0.0.1", node_port_);
    client.set_connection_timeout(testing::kPatience);
    client.set_read_timeout(testing::kPatience);
    const char* type = "application/json";
    auto send = [&]() -> httplib::Result {
      if (verb == "POST") return client.Post(path, body, type);
      if (verb == "PATCH") return client.Patch(path, body, type);
      if (verb == "DELETE") return client.Delete(path);
      if (verb == "OPTIONS") return client.Options(path);
      return client.Get(path);
    };
    const httplib::Result res = send();
    if (!res) return {};
    return {res->status, res->body, res->headers};
  }

  // Waits for a worker's result to show: `path` answers `expected`.
  void eventually(const std::string& path, const std::string& expected) {
    // `expected` must be compact JSON text, because it is compared with the dump of the parsed
    // answer. For example, a count of zero must be written "0". A missing answer shows as
    // "nothing". ADD_FAILURE lets the rest of the test go on after a timeout.
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const Answer answer = call("GET", path);
      last = answer.status ? answer.json().dump() : "nothing";
      if (last == expected) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << path << " answered " << last << ", not " << expected;
  }

  // scratch_ is declared before run_, so it is destroyed after it. The LocalRun destructor
  // therefore still finds the broker pid file under the run root.
  testing::TempRoot scratch_;
  fs::path run_root_;
  int node_port_ = 0, broker_port_ = 0, upstream_port_ = 0;
  std::unique_ptr<LocalRun> run_;
};

// The requests of the README's route walk, in its order, as "VERB path":
// each curl command of the block after "A walk through every route group"
// (continued lines joined), its verb from -X (GET without one) and its
// path from the node's address on.
std::vector<std::string> readme_walk() {
  // Lines are skipped until one starts with the heading text. The first ``` fence after it opens
  // the block and the next fence ends the scan, so only the first code block after the heading
  // counts.
  std::istringstream readme(slurp(fs::path(SOURCE_ROOT) / "README.md"));
  std::vector<std::string> requests;
  bool in_walk = false, in_block = false;
  std::string command;
  for (std::string line; std::getline(readme, line);) {
    if (!in_walk) {
      in_walk = line.rfind("A walk through every route group", 0) == 0;
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      if (in_block) break;
      in_block = true;
      continue;
    }
    if (!in_block) continue;
    // A command starts only on a line beginning "curl ". Once started, continuation lines are
    // taken whatever they begin with.
    if (command.empty() && line.rfind("curl ", 0) != 0) continue;
    command += line;
    if (!command.empty() && command.back() == '\\') {
      command.pop_back();
      continue;
    }
    std::string verb = "GET";
    // The verb is the word after " -X ", up to the next space. "curl -X PATCH ..." gives PATCH.
    if (auto x = command.find(" -X "); x != std::string::npos)
      verb = command.substr(x + 4, command.find(' ', x + 4) - (x + 4));
    const std::string node = "127.0.0.1:6000";
    std::string path;
    if (auto at = command.find(node); at != std::string::npos)
      path =
          command.substr(at + node.size(), command.find_first_of(" '\"", at) - (at + node.size()));
    // Each finished curl command adds one entry and resets the accumulator.
    requests.push_back(verb + " " + path);
    command.clear();
  }
  return requests;
}

// One step of the README's walk: the request and the answer it documents.
// `body` is compared as JSON text (dump of the parsed answer); an empty
// expectation leaves the body to `check`.
struct Step {
  // `request` is the body sent with the verb; `status` is the expected HTTP status.
  std::string verb, path, request;
  int status;
  std::string body;
  std::function<void(const Answer&)> check = {};
};

TEST_F(MakeRun, EveryRouteGroupAnswersAsTheReadmeWalkSays) {
  // What run-local provisioned.
  EXPECT_EQ(slurp(run_root_ / "usr/local/etc/vod/engine.yml"), "iface: 127.0.0.1\n");
  // Masking with perms::all and comparing to owner read and write means the secret file must be
  // mode 0600 exactly.
  EXPECT_EQ(
      fs::status(run_root_ / "usr/local/etc/vod/broker.secret").permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(run_->log(), ::testing::HasSubstr("vods:minimal written from the sample catalogue"));

  // These are the three titles of the sample catalogue, in the order the engine lists them. The
  // paged and scheduled steps below expect slices of this list.
  const std::string file_entries = R"([{"name":"Another_Movie","status":"Available"},)"
                                   R"({"name":"Sample_Movie","status":"Available"},)"
                                   R"({"name":"Sample_Series_E3","status":"Available"}])";
  // Builds a check that keeps only each entry's name and status, in the answer's order, so any
  // other fields of a file entry may vary.
  auto names_and_statuses = [](const std::string& expected) {
    return [expected](const Answer& a) {
      Json shown = Json::array();
      for (const auto& entry : a.json())
        shown.push_back(Json{{"name", entry.at("name")}, {"status", entry.at("status")}});
      EXPECT_EQ(shown.dump(), expected);
    };
  };
  // The steps build on one another and must stay in this order. For example, the schedule for
  // Sample_Movie turns its file entry to "In Schedule", completing it yields the one stored vod,
  // and the deletions leave no schedule for Another_Movie to delete.
  const std::vector<Step> walk = {
      {"GET", "/nothing", "", 404, "",
       [](const Answer& a) { EXPECT_TRUE(a.json().contains("message")); }},
      // Engine settings: CORS, and a wildcard interface refused.
      {"OPTIONS", "/engine", "", 200, "",
       [](const Answer& a) {
         EXPECT_EQ(a.headers.find("Access-Control-Allow-Origin")->second, "*");
       }},
      {"POST", "/engine", R"({"iface": "0.0.0.0"})", 400,
       R"({"status":"400","message":"iface must be the address or name of one interface"})"},
      // The downloadable titles of the sample catalogue.
      {"GET", "/files", "", 200, "", names_and_statuses(file_entries)},
      {"GET", "/files/count", "", 200, "3"},
      {"GET", "/files?offset=1&limit=1", "", 200, "",
       names_and_statuses(R"([{"name":"Sample_Movie","status":"Available"}])")},
      // A schedule created, listed and completed: the title is stored.
      {"POST", "/schedules?download_type=local",
       R"({"schedules": [{"vod_id": "Sample_Movie", "title_metadata": "Sample Movie"}]})", 200,
       R"({"vod_id":null,"title_metadata":null,"start_datetime":null,"end_datetime":null,)"
       R"("status":null,"alert_message":null,"download_type":null})"},
      {"GET", "/schedules", "", 200,
       R"([{"vod_id":"Sample_Movie","title_metadata":"Sample Movie","start_datetime":null,)"
       R"("end_datetime":null,"status":"WAITING","alert_message":null,)"
       R"("download_type":"local","id_multimedia":null}])"},
      {"GET", "/schedules/count", "", 200, "1"},
      {"GET", "/schedules/queue", "", 200,
       R"({"vod_id":"Sample_Movie","title_metadata":"Sample Movie","start_datetime":null,)"
       R"("end_datetime":null,"status":"WAITING","alert_message":null,"download_type":"local"})"},
      {"GET", "/files?limit=2", "", 200, "",
       names_and_statuses(R"([{"name":"Another_Movie","status":"Available"},)"
                          R"({"name":"Sample_Movie","status":"In Schedule"}])")},
      {"PATCH", "/schedule/Sample_Movie", R"({"status": "COMPLETED"})", 200, "",
       [](const Answer& a) {
         // Completing a schedule must also give it an end time.
         EXPECT_EQ(a.json().at("status"), "COMPLETED");
         EXPECT_TRUE(a.json().at("end_datetime").is_string());
       }},
      {"GET", "/schedule/Sample_Movie", "", 200, "",
       [](const Answer& a) { EXPECT_EQ(a.json().at("status"), "COMPLETED"); }},
      // The stored vod.
      {"GET", "/vods/count", "", 200, "1"},
      {"GET", "/vods", "", 200, "",
       [](const Answer& a) {
         // An ASSERT inside a check ends only that lambda; the walk goes on to the next step.
         ASSERT_EQ(a.json().size(), 1u);
         EXPECT_EQ(a.json()[0].at("name"), "Sample_Movie");
         EXPECT_EQ(a.json()[0].at("metadata").dump(),
                   R"({"portugueseTitle":"Título Sample Movie","selling":true})");
       }},
      {"GET", "/vods/multimedia/7", "", 200, "[]"},
      {"GET", "/vod/Sample_Movie", "", 404, "[]"},
      {"GET", "/file_location", "", 200,
       R"([{"vod_id":1,"name":"Sample_Movie","location":"local"}])"},
      // Verification and quarantine against the sample catalogue.
      {"GET", "/vods/verify/updated", "", 200, "200"},
      {"GET", "/vods/verify/available", "", 200, "200"},
      {"GET", "/vods/quarantine/actions?start=1", "", 200, "200"},
      {"GET", "/vods/quarantine/process", "", 200, "200"},
      {"GET", "/vods/artwork/gaps", "", 200, R"({"missing":["Sample_Movie"]})"},
      // The download window.
      {"POST", "/schedules/configurations",
       R"({"weekday": "mon,tue", "start_time": "8:0", "finish_time": "18:30"})", 200,
       R"({"weekday":null,"start_time":null,"finish_time":null})"},
      {"GET", "/schedules/configurations", "", 200, "",
       [](const Answer& a) {
         // "mon,tue" is stored as a list, and "8:0" comes back normalised as "08:00:00".
         EXPECT_EQ(a.json().at("weekday").dump(), R"(["mon","tue"])");
         EXPECT_EQ(a.json().at("start_time"), "08:00:00");
         EXPECT_EQ(a.json().at("finish_time"), "18:30:00");
       }},
      // Settings.
      {"POST", "/settings/threads", R"({"settings": [{"key": "maxThreads", "value": 8}]})", 200,
       R"({"status":"200","message":"maxThreads updated sucessfully!"})"},
      {"GET", "/settings/threads/maxThreads", "", 200, R"({"key":"maxThreads","value":"8"})"},
      {"PATCH", "/settings", R"({"maxThreads": 4})", 200,
       R"({"status":"200","message":"Settings updated successfully!",)"
       R"("updated_keys":["maxThreads"]})"},
      {"GET", "/settings?key=maxThreads", "", 200, R"({"maxThreads":true})"},
      // A title whose media lie in the vod cloud.
      {"POST", "/vods/cloud",
       R"({"schedules": [{"title_metadata": "Another Movie", "vod_id": "Another_Movie"}]})", 200,
       "null"},
      {"GET", "/file_location?location=cloud", "", 200,
       R"([{"vod_id":2,"name":"Another_Movie","location":"cloud"}])"},
      // A backup archive.
      {"GET", "/backup", "", 200, "",
       [](const Answer& a) {
         // The backup is recognised by its download file name, not by its body.
         auto disposition = a.headers.find("Content-Disposition");
         ASSERT_NE(disposition, a.headers.end());
         EXPECT_THAT(disposition->second, ::testing::HasSubstr(".tar.gz"));
       }},
      // Deletions.
      {"DELETE", "/vod/Sample_Movie", "", 200,
       R"({"status":"200","message":"Movie Sample_Movie has been deleted sucessfully"})"},
      {"POST", "/vods", R"([{"vod_id": "Another_Movie"}])", 200,
       R"({"status":"200","message":"Movies will be delete soon."})",
       [this](const Answer&) { eventually("/vods/count", "0"); }},
      // Bulk scheduling of every available title, then the clean-up of those schedules.
      {"POST", "/schedules/all?location=local", "", 200,
       R"({"status":"200","message":"Movies are being scheduled soon"})",
       [this](const Answer&) { eventually("/schedules/count", "3"); }},
      {"DELETE", "/schedules/cleanup?status=WAITING", "", 200,
       R"({"message":"3  'WAITING' schedules deleted."})",
       [this](const Answer&) { EXPECT_EQ(call("GET", "/schedules/count").json().dump(), "0"); }},
      // The deletions took the schedules of the deleted titles with them.
      {"DELETE", "/schedule/Another_Movie", "", 404, "",
       [](const Answer& a) { EXPECT_EQ(a.json().at("status"), "404"); }},
  };
  // The README walks the same routes in the same order.
  std::vector<std::string> walked;
  // A mismatch with the README is reported with EXPECT, so the walk still runs and shows its own
  // failures too.
  for (const auto& step : walk) walked.push_back(step.verb + " " + step.path);
  EXPECT_EQ(walked, readme_walk());

  // SCOPED_TRACE labels each failure with "VERB path".
  for (const auto& step : walk) {
    SCOPED_TRACE(step.verb + " " + step.path);
    const Answer answer = call(step.verb, step.path, step.request);
    EXPECT_EQ(answer.status, step.status) << answer.body;
    if (!step.body.empty()) {
      // Both sides pass through ordered_json, so whitespace does not matter but key order must
      // match the engine's.
      EXPECT_EQ(answer.json().dump(), Json::parse(step.body).dump());
    }
    // The check runs even when the status or body comparison already failed.
    if (step.check) step.check(answer);
  }
}

}  // namespace
}  // namespace qvn
