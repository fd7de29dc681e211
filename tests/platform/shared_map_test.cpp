// Connections read a database file through one mapping for the whole
// process, and still see exactly what SQLite's own reads would while other
// connections (ours, or another program's) grow, shrink and rewrite it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/session.hpp"
#include "platform/process.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace {

using qvn::platform::db::Connection;
using qvn::platform::db::Session;

// How many mappings of `file` the process holds, by /proc/self/maps.
int mappings_of(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = std::filesystem::canonical(file).string();
  int found = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= name.size() &&
        line.compare(line.size() - name.size(), name.size(), name) == 0)
      ++found;
  }
  return found;
}

// A connection as another program would have it: SQLite's own file layer,
// no mapping, nothing shared with ours.
struct Outsider {
  sqlite3* db = nullptr;
  explicit Outsider(const std::filesystem::path& file) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
  }
  ~Outsider() { sqlite3_close_v2(db); }
  void run(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
  }
  std::string answer(const std::string& sql) {
    std::string out;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* to, int n, char** values, char**) {
          for (int i = 0; i < n; ++i)
            *static_cast<std::string*>(to) += (values[i] ? values[i] : "-") + std::string("|");
          return 0;
        },
        &out, nullptr);
    return out;
  }
};

std::string answer(Session& s, const std::string& sql) {
  std::string out;
  for (const auto& row : s.query(sql))
    for (std::size_t i = 0; i < row.size(); ++i)
      out += row[i].as<std::string>().value_or("-") + "|";
  return out;
}

// The rows first..last of one integer column `value`.
std::string series(int first, int last) {
  return "(WITH RECURSIVE n(value) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT value + 1 FROM n WHERE value < " + std::to_string(last) +
         ") SELECT value FROM n)";
}

constexpr const char* kSummary = "SELECT count(*), sum(length(pad)), total(x), max(x) FROM t";

class SharedMap : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new file of 3,000 rows (about 2 MB), in the journal mode given.
  void fresh(const std::string& journal = "DELETE") {
    file_ = root_.dir() / "media.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(file_.string() + suffix);
    Session s("t", std::make_unique<Connection>(file_));
    s.exec("PRAGMA journal_mode=" + journal);
    s.exec("CREATE TABLE t (x INTEGER PRIMARY KEY, pad TEXT)");
    s.exec("CREATE INDEX t_pad ON t (pad)");
    s.exec("INSERT INTO t SELECT value, printf('%.*c', 300 + value % 200, 'p') FROM " +
           series(1, 3000));
    s.commit();
  }
  qvn::testing::TempRoot root_;
  std::filesystem::path file_;
};

TEST_F(SharedMap, EveryConnectionReadsThroughOneMappingThatGoesWithTheLast) {
  const std::string expected = Outsider(file_).answer(kSummary);
  {
    std::vector<std::unique_ptr<Session>> open;
    for (int i = 0; i < 16; ++i) {
      open.push_back(std::make_unique<Session>("t", std::make_unique<Connection>(file_)));
      EXPECT_EQ(answer(*open.back(), kSummary), expected);
    }
    EXPECT_EQ(mappings_of(file_), 1);
  }
  EXPECT_EQ(mappings_of(file_), 0);
}

TEST_F(SharedMap, AFileReplacedUnderItsNameIsMappedAnewWhileTheOldOneIsStillRead) {
  Session old_reader("t", std::make_unique<Connection>(file_));
  const std::string old_rows = answer(old_reader, kSummary);
  fresh();  // removes the file and makes another under the same name
  Outsider(file_).run("DELETE FROM t WHERE x % 2 = 0");
  Session new_reader("t", std::make_unique<Connection>(file_));
  EXPECT_EQ(answer(new_reader, kSummary), Outsider(file_).answer(kSummary));
  EXPECT_NE(answer(new_reader, kSummary), old_rows);
  EXPECT_EQ(answer(old_reader, kSummary), old_rows);
}

// Each case changes the file from outside between two reads of a
// connection that stays open; the second read must be what a fresh reader
// of SQLite's own sees.
TEST_F(SharedMap, AnOpenReaderSeesTheFileAsItIsAfterEveryChange) {
  struct Case {
    const char* name;
    std::vector<std::string> change;
  };
  const std::vector<Case> cases = {
      {"grown past the pages the reader was handed",
       {"INSERT INTO t SELECT value, printf('%.*c', 900, 'g') FROM " + series(5000, 9000)}},
      {"shrunk by a vacuum", {"DELETE FROM t WHERE x > 200", "VACUUM"}},
      {"shrunk, then grown back to its size with other rows",
       {"DELETE FROM t", "VACUUM",
        "INSERT INTO t SELECT value, printf('%.*c', 300 + value % 200, 'q') FROM " +
            series(7, 3006)}},
      {"rewritten in place", {"UPDATE t SET pad = upper(pad) WHERE x % 3 = 0"}},
      {"a change rolled back",
       {"BEGIN", "INSERT INTO t SELECT value, 'r' FROM " + series(20000, 40000), "ROLLBACK"}},
  };
  // With a log, what the change wrote reaches the file (which a vacuum
  // shrinks) only when the log is copied back.
  for (const std::string journal : {"DELETE", "WAL"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(journal + ": " + c.name);
      fresh(journal);
      Session reader("t", std::make_unique<Connection>(file_));
      ASSERT_EQ(answer(reader, kSummary), Outsider(file_).answer(kSummary));
      {
        Outsider writer(file_);
        for (const auto& sql : c.change) writer.run(sql);
        if (journal == "WAL") {
          EXPECT_EQ(writer.answer("PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
        }
      }
      EXPECT_EQ(answer(reader, kSummary), Outsider(file_).answer(kSummary));
      EXPECT_EQ(answer(reader, "SELECT count(*) FROM t WHERE pad > 'p'"),
                Outsider(file_).answer("SELECT count(*) FROM t WHERE pad > 'p'"));
    }
  }
}

// Another program's changes, each by a sqlite3 process that ends after it,
// reach connections that were open before and one opened in between, and
// each is counted by the commit counter of those open before (what tells a
// reader that its copy of anything read earlier is out of date). The file
// stays in use meanwhile: the program's end leaves its log in place.
TEST_F(SharedMap, AnotherProgramsChangesReachEveryOpenConnection) {
  fresh("WAL");
  auto program = [this](const std::string& sql) {
    qvn::platform::process::Options options;
    options.capture_output = true;
    auto result =
        qvn::platform::process::RealRunner().run({"sqlite3", file_.string(), sql}, options);
    EXPECT_EQ(result.exit_status, 0) << sql;
    return result.output;
  };
  Session reader("t", std::make_unique<Connection>(file_));
  ASSERT_EQ(answer(reader, "SELECT count(*) FROM t"), "3000|");
  std::string version = answer(reader, "PRAGMA data_version");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // A connection opened meanwhile takes the mapping once more.
    Session other("t", std::make_unique<Connection>(file_));
    program("INSERT INTO t (pad) VALUES ('o')");
    EXPECT_EQ(answer(reader, "SELECT count(*) FROM t"), std::to_string(3000 + round) + "|");
    EXPECT_EQ(answer(other, "SELECT count(*) FROM t"), std::to_string(3000 + round) + "|");
    EXPECT_EQ(program("SELECT count(*) FROM t"), std::to_string(3000 + round) + "\n");
    const std::string now = answer(reader, "PRAGMA data_version");
    EXPECT_NE(now, version);
    version = now;
    EXPECT_TRUE(std::filesystem::exists(file_.string() + "-wal"));
  }
}

TEST_F(SharedMap, AConnectionReadsBackWhatItWroteAndAnotherOfOursSeesItAfterTheCommit) {
  fresh("WAL");
  Session writer("t", std::make_unique<Connection>(file_));
  Session reader("t", std::make_unique<Connection>(file_));
  const std::string before = answer(reader, kSummary);
  writer.exec("INSERT INTO t SELECT value, printf('%.*c', 700, 'w') FROM " + series(4000, 8000));
  const std::string pending = answer(writer, kSummary);
  EXPECT_NE(pending, before);
  writer.commit();
  EXPECT_EQ(answer(reader, kSummary), pending);
  EXPECT_EQ(answer(writer, kSummary), pending);
  EXPECT_EQ(Outsider(file_).answer(kSummary), pending);
}

// Readers of the one mapping while a writer moves amounts between rows,
// grows and shrinks the file and copies its log back: every reader must
// always see a whole transaction, never pages of two moments.
TEST_F(SharedMap, ReadersNeverSeeATornStateWhileTheFileChangesUnderThem) {
  fresh("WAL");
  {
    Session s("t", std::make_unique<Connection>(file_));
    s.exec("CREATE TABLE acct (id INTEGER PRIMARY KEY, bal INTEGER, pad TEXT)");
    s.exec("INSERT INTO acct SELECT value, 100, printf('%.*c', 200, 'a') FROM " + series(1, 2000));
    s.commit();
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      Session s("t", std::make_unique<Connection>(file_));
      while (!done) {
        const auto row = s.query("SELECT sum(bal), count(*) FROM acct WHERE id <= 2000").at(0);
        if (row[0].as<long long>() != 200000 || row[1].as<long long>() != 2000) ++torn;
        ++reads;
      }
    });
  }
  {
    Session w("t", std::make_unique<Connection>(file_));
    for (int i = 0; i < 400; ++i) {
      const int from = 1 + (i * 7919) % 2000, to = 1 + (i * 104729 + 13) % 2000;
      w.exec("UPDATE acct SET bal = bal - ? WHERE id = ?", i % 50, from);
      w.exec("UPDATE acct SET bal = bal + ? WHERE id = ?", i % 50, to);
      if (i % 40 == 0) {  // grow the file past what readers were handed
        w.exec("INSERT INTO acct SELECT value, 0, printf('%.*c', 900, 'g') FROM " +
               series(10000 + i * 1000, 10000 + i * 1000 + 800));
      }
      if (i % 40 == 20) w.exec("DELETE FROM acct WHERE id > 2000");
      w.commit();
      if (i % 25 == 0) w.exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
