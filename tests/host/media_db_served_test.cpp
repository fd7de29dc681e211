// A served node's media.db beside the other programs that open it: another
// program's writes, a stop or a kill, and an operator copying, truncating or
// restoring the file under load. Every other program is a process of its
// own (sqlite3, cp, truncate, tar).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/outside_sqlite.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/fixtures/temp_root.hpp"
#include "tests/fixtures/vodnode_process.hpp"

namespace qvn {
namespace {

using ::testing::IsEmpty;
using testing::Vodnode;

// media_db() resolves this path under the test's temporary root.
constexpr const char* kMediaDb = "/var/db/vod/media.db";

using testing::Ran;
using testing::run_command;
Ran sqlite(const std::filesystem::path& file, const std::string& sql) {
  return testing::outside_sqlite(file, sql);
}

// The node, serving the root's media.db with a broker of its own and no
// reachable upstream.
class ServedMediaDb : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "abcdefghijklmnopqrstuvwxyz0123456789a";

  // vod.json and the backups directory are written before any test migrates or starts the node.
  ServedMediaDb() : broker_(std::string(kSecret) + "9") {
    root_.write("/usr/local/etc/vod/vod.json", R"({"host": "127.0.0.1", "port": 9})");
    std::filesystem::create_directories(root_.at("/var/backups/vod"));
  }

  std::filesystem::path media_db() const { return root_.at(kMediaDb); }

  // Creates the tables as the node's own command does.
  void migrate() {
    // Runs the node's migrate command to completion. An ASSERT here ends only migrate(); the
    // calling test carries on.
    Vodnode migrate({"--root", root_.dir().string(), "migrate"}, root_.dir());
    ASSERT_EQ(migrate.wait(), 0) << migrate.stderr_text();
  }

  // Each start takes a new free port and replaces node_, so the first test's second round serves
  // on a fresh port.
  void start() {
    port_ = testing::free_port();
    node_ = std::make_unique<Vodnode>(
        std::vector<std::string>{"--root", root_.dir().string(), "serve", "--threads", "64",
                                 "--listen", "127.0.0.1:" + std::to_string(port_)},
        root_.dir(), testing::served_env(port_, broker_.port(), kSecret));
    ASSERT_TRUE(node_->started());
    ASSERT_TRUE(testing::first_answer(port_)) << node_->stderr_text();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(testing::kPatience);
    c.set_read_timeout(testing::kPatience);
    return c;
  }

  // Runs `work(i)` on `threads` threads until each returns false or `stop`
  // is set.
  static std::vector<std::thread> load(int threads, const std::atomic<bool>& stop,
                                       std::function<bool(int)> work) {
    std::vector<std::thread> out;
    for (int i = 0; i < threads; ++i)
      out.emplace_back([&stop, work, i] {
        while (!stop && work(i)) {
        }
      });
    return out;
  }

  testing::TempRoot root_;
  testing::RedisServer broker_;
  int port_ = 0;
  std::unique_ptr<Vodnode> node_;
};

TEST_F(ServedMediaDb, AcknowledgedWritesSurviveAStopOrAKillBesideAnotherProgramsWrites) {
  // The same scenario runs twice on one root, stopped then killed. Names carry the signal number,
  // so the second round's rows never collide with those left by the first.
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "stopped" : "killed");
    migrate();
    start();
    constexpr int kWriters = 8, kWritesEach = 60, kOutsideRows = 150;
    std::mutex mu;
    std::set<std::string> acknowledged, outside;
    std::atomic<bool> stop{false};
    // Readers make the node open further sessions beside the writers'.
    auto readers = load(16, stop, [&](int) {
      client().Get("/schedules/count");
      return true;
    });
    // Writer w posts 60 schedules named s<sig>-<w>-<n> and records a name only on a 200 answer.
    // After the 60th it returns false and its thread ends. Its copy of `next` is touched only at
    // index w.
    auto writers = load(kWriters, stop, [&, next = std::vector<int>(kWriters)](int w) mutable {
      if (next[w] == kWritesEach) return false;
      const std::string name =
          "s" + std::to_string(sig) + "-" + std::to_string(w) + "-" + std::to_string(next[w]++);
      auto res = client().Post(
          "/schedules", R"({"schedules": [{"vod_id": ")" + name + R"(", "title_metadata": "T"}]})",
          "application/json");
      if (res && res->status == 200) {
        std::lock_guard lock(mu);
        acknowledged.insert(name);
      }
      return true;
    });
    // Another program inserts rows, each through a connection it then closes.
    for (int i = 0; i < kOutsideRows; ++i) {
      const std::string name = "o" + std::to_string(sig) + "-" + std::to_string(i);
      if (sqlite(media_db(), "INSERT INTO schedules (vod_id, title_metadata, status) VALUES ('" +
                                 name + "', 'T', 'WAITING');")
              .status == 0)
        outside.insert(name);
    }
    // Writers end on their own, so they are joined first; only then are the readers stopped.
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    // Every post must have been acknowledged, so the survival check below covers all 480 writes.
    ASSERT_EQ(acknowledged.size(), std::size_t{kWriters * kWritesEach}) << node_->stderr_text();
    ASSERT_EQ(outside.size(), std::size_t{kOutsideRows});

    node_->signal(sig);
    const int status = node_->wait();
    // A clean stop must exit 0; for a kill the expected wait() value is 128 + SIGKILL.
    EXPECT_EQ(status, sig == SIGTERM ? 0 : 128 + SIGKILL) << node_->stderr_text();

    const auto stored = sqlite(media_db(), "SELECT vod_id FROM schedules;");
    ASSERT_EQ(stored.status, 0) << stored.text;
    std::set<std::string> missing = acknowledged;
    missing.insert(outside.begin(), outside.end());
    // Splits sqlite3's output at newlines and erases each stored vod_id. Whatever remains was
    // acknowledged, or inserted outside, but not stored.
    for (std::size_t at = 0, end; at < stored.text.size(); at = end + 1) {
      end = stored.text.find('\n', at);
      if (end == std::string::npos) end = stored.text.size();
      missing.erase(stored.text.substr(at, end - at));
    }
    EXPECT_THAT(missing, IsEmpty());
    EXPECT_EQ(sqlite(media_db(), "PRAGMA integrity_check;").text, "ok\n");
  }
}

TEST_F(ServedMediaDb, AnOperatorCopyingTruncatingOrRestoringTheLiveFileLeavesTheNodeServing) {
  migrate();
  // A recursive CTE inserts 5000 rows, named v1 to v5000.
  ASSERT_EQ(sqlite(media_db(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                   "INSERT INTO schedules (vod_id, title_metadata, status) "
                   "SELECT 'v' || i, 'T', 'WAITING' FROM n;")
                .status,
            0);
  const auto scratch = root_.dir() / "scratch";
  std::filesystem::create_directories(scratch);
  const auto good = scratch / "good.db";
  const auto other = scratch / "other.db";
  ASSERT_EQ(sqlite(media_db(), ".backup " + good.string()).status, 0);
  ASSERT_EQ(sqlite(media_db(), ".backup " + other.string()).status, 0);
  // `other` keeps only the rows with id up to 7, which the steps below expect to count as 7.
  ASSERT_EQ(sqlite(other, "DELETE FROM schedules WHERE id > 7;").status, 0);
  start();

  // The node's own backup, as an operator would keep it.
  auto backup = client().Get("/backup");
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->status, 200);
  const auto archive = scratch / "backup.tar.gz";
  root_.write("/scratch/backup.tar.gz", backup->body);

  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::mutex mu;
  std::string last_count;
  // Readers count non-200 answers as errors and remember the last good body; transport failures
  // are ignored.
  auto readers = load(8, stop, [&](int) {
    auto res = client().Get("/schedules/count");
    if (!res) return true;
    if (res->status != 200) {
      ++errors;
    } else {
      std::lock_guard lock(mu);
      last_count = res->body;
    }
    return true;
  });
  // Every reader's next answer after the change, not one that was on its
  // way: asked afresh until it holds.
  const auto counts = [&](const std::string& want) {
    return testing::eventually([&] {
      auto res = client().Get("/schedules/count");
      // The count endpoint answers with the number followed by a newline.
      return res && res->status == 200 && res->body == want + "\n";
    });
  };
  const auto broken = [&] {
    return testing::eventually([&] {
      auto res = client().Get("/schedules/count");
      return res && res->status != 200;
    });
  };
  const std::string db = media_db().string();
  struct Step {
    std::string what;
    std::vector<std::string> command;
    std::function<bool()> then;
  } steps[] = {
      {"cp of another database", {"cp", other.string(), db}, [&] { return counts("7"); }},
      {"cp of the good one back", {"cp", good.string(), db}, [&] { return counts("5000"); }},
      {"truncate to two pages", {"truncate", "-s", "8K", db}, broken},
      {"the good one back", {"cp", good.string(), db}, [&] { return counts("5000"); }},
      {"truncate to nothing", {"truncate", "-s", "0", db}, broken},
      {"the good one back", {"cp", good.string(), db}, [&] { return counts("5000"); }},
      {"cp of another database", {"cp", other.string(), db}, [&] { return counts("7"); }},
      {"tar of the node's backup over it",
       {"tar", "xzf", archive.string(), "--overwrite", "-C", media_db().parent_path().string(),
        "media.db"},
       [&] { return counts("5000"); }},
  };
  // Rounds: a step that left something behind shows in the next one.
  for (int round = 0; round < 4; ++round)
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what + ", round " + std::to_string(round));
      // Four rounds of eight steps: a step that leaves the node holding a stale file shows up as a
      // wrong count in a later step.
      const auto done = run_command(step.command);
      ASSERT_EQ(done.status, 0) << done.text;
      EXPECT_TRUE(step.then()) << "last count " << last_count << "; " << node_->stderr_text();
    }
  stop = true;
  for (auto& t : readers) t.join();
  // The truncations must have reached readers as failed answers, not as a stale count.
  EXPECT_GT(errors.load(), 0);

  // And it writes into the file that is there now.
  auto res =
      client().Post("/schedules", R"({"schedules": [{"vod_id": "after", "title_metadata": "T"}]})",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  node_->signal(SIGTERM);
  EXPECT_EQ(node_->wait(), 0) << node_->stderr_text();
  EXPECT_EQ(sqlite(media_db(), "SELECT count(*) FROM schedules WHERE vod_id = 'after';").text,
            "1\n");
  EXPECT_EQ(sqlite(media_db(), "PRAGMA integrity_check;").text, "ok\n");
}

}  // namespace
}  // namespace qvn
