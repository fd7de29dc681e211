// media.db as other programs meet it while the engine has sessions on it:
// each "other program" is a sqlite3 process of its own, since a connection
// of this process would share SQLite's lock table with the engine's and
// prove nothing about the locks the system sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/outside_sqlite.hpp"
#include "tests/vod/media_db.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;

// Another program on `file` that does not wait for a lock.
testing::Ran outside(const std::filesystem::path& file, const std::string& sql) {
  return testing::outside_sqlite(file, sql, 0);
}

class MediaDbSharing : public testing::MediaDbTest {
 protected:
  std::filesystem::path file() const { return db().file(); }

  // Borrows a session on a thread of its own, reads through it and gives it
  // back: the engine opens one more connection while the caller's is open.
  void read_on_another_thread() {
    std::thread([] {
      platform::db::SessionScope scope(vod::store_link::DB);
      vod::store_link::DB.session().scalar("SELECT count(*) FROM settings");
    }).join();
  }

  void add_setting(const std::string& key) {
    session().exec("INSERT INTO settings (key, value) VALUES (?, 'x')", key);
  }
};

TEST_F(MediaDbSharing, AnOutsideWriterIsRefusedWhileASessionHoldsTheWriteLock) {
  add_setting("held");  // the session's write transaction is open from here
  read_on_another_thread();

  const auto refused = outside(file(), "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('o', 'x');");
  EXPECT_NE(refused.status, 0) << refused.text;
  EXPECT_THAT(refused.text, HasSubstr("database is locked"));

  session().commit();
  const auto taken =
      outside(file(), "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('o', 'x'); COMMIT;");
  EXPECT_EQ(taken.status, 0) << taken.text;
  EXPECT_EQ(count("settings"), 2);
}

TEST_F(MediaDbSharing, AnOutsideJournalModeChangeIsRefusedWhileSessionsAreOpen) {
  session().scalar("SELECT count(*) FROM settings");
  read_on_another_thread();
  const auto changed = outside(file(), "PRAGMA journal_mode=DELETE;");
  EXPECT_THAT(changed.text, HasSubstr("database is locked"));
  EXPECT_EQ(*session().scalar("PRAGMA journal_mode").as<std::string>(), "wal");
}

TEST_F(MediaDbSharing, AnOutsideReaderLeavesTheLogInPlaceAndSeesLaterCommits) {
  for (int i = 0; i < 20; ++i) add_setting("k" + std::to_string(i));
  session().commit();
  read_on_another_thread();
  const std::filesystem::path wal = file().string() + "-wal";
  const std::filesystem::path shm = file().string() + "-shm";
  ASSERT_TRUE(std::filesystem::exists(wal));

  const auto read = outside(file(), "SELECT count(*) FROM settings;");
  EXPECT_EQ(read.text, "20\n");
  EXPECT_TRUE(std::filesystem::exists(wal));
  EXPECT_TRUE(std::filesystem::exists(shm));

  // What the engine commits next is what other programs read.
  add_setting("after");
  session().commit();
  EXPECT_EQ(outside(file(), "SELECT count(*) FROM settings;").text, "21\n");
  EXPECT_EQ(outside(file(), "PRAGMA integrity_check;").text, "ok\n");
}

// A command of another program, to its end; false when it failed.
bool command(std::vector<std::string> argv) {
  return testing::run_command(std::move(argv)).status == 0;
}

// True once the database file on its own, without its log, holds `rows`
// rows of settings: what a copy of the file alone would take.
bool file_alone_holds(const std::filesystem::path& file, int rows) {
  return testing::eventually([&] {
    const auto copy = file.parent_path() / "copy-of-the-file.db";
    std::filesystem::remove(copy.string() + "-wal");
    // By another process: closing a descriptor of the file here would drop
    // the engine's locks on it.
    if (!command({"cp", file.string(), copy.string()})) return false;
    return outside(copy, "SELECT count(*) FROM settings;").text == std::to_string(rows) + "\n";
  });
}

TEST_F(MediaDbSharing, TheFileOnItsOwnHoldsEveryCommitSoonAfterIt) {
  // The engine's commits, then another program's while the engine keeps
  // the log open (its end cannot checkpoint the log then).
  for (int i = 0; i < 30; ++i) add_setting("k" + std::to_string(i));
  session().commit();
  read_on_another_thread();               // a second connection: the log stays open
  vod::store_link::DB.remove_sessions();  // the request's end
  EXPECT_TRUE(file_alone_holds(file(), 30));

  ASSERT_EQ(outside(file(), "INSERT INTO settings VALUES ('outside', 'x');").status, 0);
  read_on_another_thread();  // the next request
  EXPECT_TRUE(file_alone_holds(file(), 31));
  EXPECT_TRUE(std::filesystem::exists(file().string() + "-wal"));
}

TEST_F(MediaDbSharing, NoSessionIsLentAgainOnceAnotherProgramReplacedTheFile) {
  for (int i = 0; i < 50; ++i) add_setting("k" + std::to_string(i));
  session().commit();
  const auto other = file().parent_path() / "other.db";
  ASSERT_EQ(outside(file(), ".backup " + other.string()).status, 0);
  ASSERT_EQ(
      outside(other, "DELETE FROM settings WHERE key NOT IN ('k0', 'k1', 'k2', 'k3');").status, 0);
  // Sessions that have read the table, and so hold its pages, wait idle.
  EXPECT_EQ(count("settings"), 50);
  read_on_another_thread();
  vod::store_link::DB.remove_sessions();
  ASSERT_GT(db().idle_now(), 0u);
  // Copying over a file whose log holds newer pages would read them over
  // the copy: the engine keeps its log checkpointed.
  ASSERT_TRUE(file_alone_holds(file(), 50));

  ASSERT_TRUE(command({"cp", other.string(), file().string()}));
  EXPECT_EQ(count("settings"), 4);
}

TEST_F(MediaDbSharing, ASessionThatMetADamagedFileIsClosedAndTheRestoredFileIsReadAfresh) {
  for (int i = 0; i < 2000; ++i) add_setting("key number " + std::to_string(i));
  session().commit();
  const auto good = file().parent_path() / "good.db";
  ASSERT_EQ(outside(file(), ".backup " + good.string()).status, 0);
  vod::store_link::DB.remove_sessions();
  ASSERT_TRUE(file_alone_holds(file(), 2000));

  ASSERT_TRUE(command({"truncate", "-s", "8K", file().string()}));
  try {
    count("settings");
    ADD_FAILURE() << "a cut file read as whole";
  } catch (const platform::db::Error& e) {
    EXPECT_TRUE(e.broken_file()) << e.what();
  }
  vod::store_link::DB.remove_sessions();
  EXPECT_EQ(db().idle_now(), 0u);

  ASSERT_TRUE(command({"cp", good.string(), file().string()}));
  EXPECT_EQ(count("settings"), 2000);
}

}  // namespace
}  // namespace qvn
