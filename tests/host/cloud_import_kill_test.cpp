// A served node killed (SIGKILL) in the middle of a vod cloud import, then
// started again: after its next import no link in the web roots is left
// without the vod row of its name. The upstream catalogue is a fake HTTP
// server; the database is a real SQLite file made by `vodnode migrate`.
#include <fcntl.h>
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
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/db/session.hpp"
#include "platform/process.hpp"
#include "tests/fixtures/child_vectors.hpp"
#include "tests/fixtures/fake_http.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/temp_root.hpp"

extern char** environ;

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 60s;
const char* const kArtwork[] = {"_poster.jpg", "_thumbnail.png", "_banner.jpg"};

// True as soon as `pred` holds; false when it still fails after a minute.
template <class Pred>
bool within_a_minute(Pred pred) {
  const auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// `vodnode serve` on a root of its own, its output appended to a file;
// SIGKILLed and reaped on every way out of the test.
class Server {
 public:
  Server(const fs::path& root, int port, const fs::path& output) {
    std::vector<std::string> args = {VODNODE_BINARY, "--root",
                                     root.string(),  "serve",
                                     "--listen",     "127.0.0.1:" + std::to_string(port)};
    auto env = testing::env_without_vod();
    const auto argv = testing::c_vector(args);
    const auto envp = testing::c_vector(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() { kill(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool started() const { return pid_ > 0; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One upstream record; every member of a round shares its group.
Json record(long long id, const std::string& name, long long group) {
  return {{"id", id},
          {"name", name},
          {"path", "/vod/" + name},
          {"created_at_vod", "2024-01-02T03:04:05.000006"},
          {"updated_at_vod", "2024-02-03T04:05:06.5"},
          {"size", 1000},
          {"available", true},
          {"video_duration", "01:00:00"},
          {"id_multimedia", group},
          {"multimedia", {{"id", group}, {"originalTitle", "G" + std::to_string(group)}}},
          {"subtitles",
           Json::array({{{"id", id}, {"name", "s"}, {"language", "pt"}, {"type", "srt"}}})},
          {"metadata", {{"id", id}, {"portugueseTitle", "Título " + name}}}};
}

class KilledCloudImport : public ::testing::Test {
 protected:
  static constexpr int kMembers = 300;

  void SetUp() override {
    root_.write("/usr/local/etc/vod/vod.json",
                R"({"host": "127.0.0.1", "port": )" + std::to_string(upstream_.port()) + "}");
    root_.write("/etc/qvn/node.uuid", "node-1\n");
    fs::create_directories(root_.at("/var/www/vod"));
    fs::create_directories(root_.at("/var/www/images"));
    platform::process::RealRunner real;
    platform::process::Options quiet;
    quiet.discard_output = true;
    ASSERT_EQ(
        real.run({VODNODE_BINARY, "--root", root_.dir().string(), "migrate"}, quiet).exit_status,
        0);
  }

  // A title whose group of kMembers members the upstream catalogue serves.
  Json title(int group) {
    Json members = Json::array();
    for (int m = 0; m < kMembers; ++m) {
      const long long id = group * 1000LL + m;
      members.push_back(record(id, member(group, m), group));
    }
    upstream_.on("GET", "/info/full/" + member(group, 0),
                 testing::FakeAnswer{200, members[0].dump()});
    upstream_.on("GET", "/multimedia/" + std::to_string(group),
                 testing::FakeAnswer{200, members.dump()});
    return Json{{"schedules", Json::array({{{"title_metadata", "Series " + std::to_string(group)},
                                            {"vod_id", member(group, 0)}}})}};
  }
  static std::string member(int group, int m) {
    return "g" + std::to_string(group) + "m" + std::to_string(m);
  }

  // Starts a server and waits until it answers.
  std::unique_ptr<Server> start() {
    port_ = testing::free_port();
    auto server = std::make_unique<Server>(root_.dir(), port_, scratch_.dir() / "output");
    EXPECT_TRUE(server->started());
    const bool up = within_a_minute([&] {
      httplib::Client client("127.0.0.1", port_);
      client.set_connection_timeout(1);
      return static_cast<bool>(client.Get("/nothing"));
    });
    EXPECT_TRUE(up) << "server never answered: " << output();
    return server;
  }

  // The POST on a thread of its own: the status, or -1 when the server died.
  std::future<int> post_async(const Json& body) {
    return std::async(std::launch::async, [port = port_, text = body.dump()] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(kDeadline);
      auto res = client.Post("/vods/cloud", text, "application/json");
      return res ? res->status : -1;
    });
  }

  // The names of the links in the web roots that point into the cloud tree.
  std::set<std::string> linked_names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.at("/var/www/vod"))) {
      if (entry.is_symlink()) names.insert(entry.path().filename().string());
    }
    for (const auto& entry : fs::directory_iterator(root_.at("/var/www/images"))) {
      if (!entry.is_symlink()) continue;
      std::string name = entry.path().filename().string();
      for (const char* kind : kArtwork) {
        if (name.ends_with(kind)) name.resize(name.size() - std::string_view(kind).size());
      }
      names.insert(name);
    }
    return names;
  }

  // The linked names that have no vod row.
  std::set<std::string> orphans() const {
    platform::db::Session db(
        "media", std::make_unique<platform::db::Connection>(root_.at("/var/db/vod/media.db")));
    std::set<std::string> out;
    for (const auto& name : linked_names()) {
      if (!db.first("SELECT 1 FROM vod WHERE name = ?", name)) out.insert(name);
    }
    return out;
  }

  std::string output() const {
    std::ifstream in(scratch_.dir() / "output");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::FakeHttpServer upstream_;
  testing::TempRoot scratch_;
  testing::TempRoot root_;  // the path root of this process and of the server
  int port_ = 0;
};

TEST_F(KilledCloudImport, NextImportLeavesNoLinkWithoutItsVod) {
  // How long one whole import takes here, and how long its links take
  // (from the first link to the answer).
  auto server = start();
  auto calibration = post_async(title(1));
  const auto sent = Clock::now();
  ASSERT_TRUE(within_a_minute([&] {
    return fs::is_symlink(root_.at("/var/www/vod/g1m0")) ||
           calibration.wait_for(0s) == std::future_status::ready;
  }));
  ASSERT_TRUE(fs::is_symlink(root_.at("/var/www/vod/g1m0"))) << output();
  const auto first_link = Clock::now();
  ASSERT_EQ(calibration.get(), 200) << output();
  const auto whole = Clock::now() - sent;
  const auto links = Clock::now() - first_link;
  ASSERT_TRUE(orphans().empty());

  // Eight kills at seeded moments: half anywhere in the import, half after
  // its first link appeared, where a kill can find links without rows.
  std::mt19937 seeded(30);
  int rounds_with_orphans = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int group = 10 + round;
    auto answer = post_async(title(group));
    const bool from_first_link = round % 2 == 1;
    const auto span = from_first_link ? links : whole;
    const auto delay = std::chrono::duration_cast<Clock::duration>(
        span * std::uniform_real_distribution<double>(0.0, 1.0)(seeded));
    if (from_first_link) {
      within_a_minute([&] {
        return fs::is_symlink(root_.at("/var/www/vod/" + member(group, 0))) ||
               answer.wait_for(0s) == std::future_status::ready;
      });
    }
    std::this_thread::sleep_for(delay);  // the kill's moment, not a synchronisation
    server->kill();
    answer.get();
    if (!orphans().empty()) ++rounds_with_orphans;

    // The next import, by a server started again.
    server = start();
    auto next = post_async(title(100 + round));
    ASSERT_EQ(next.get(), 200) << output();
    EXPECT_EQ(orphans(), std::set<std::string>{});
  }
  RecordProperty("rounds_that_left_links_without_rows", rounds_with_orphans);
  std::cout << "kills that left links without vod rows before the next import: "
            << rounds_with_orphans << " of 8\n";
}

}  // namespace
}  // namespace qvn
