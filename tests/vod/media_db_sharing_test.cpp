// media.db as other programs meet it while the engine has sessions on it:
// each "other program" is a sqlite3 process of its own, since a connection
// of this process would share SQLite's lock table with the engine's and
// prove nothing about the locks the system sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "tests/vod/media_db.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;

struct Outside {
  int status;
  std::string text;  // standard output and error
};

// One sqlite3 process on `file` that runs `sql` and ends, without waiting
// for a lock.
Outside outside(const std::filesystem::path& file, const std::string& sql) {
  platform::process::Options options;
  options.capture_output = true;
  const auto result = platform::process::RealRunner().run(
      {"sh", "-c", "exec sqlite3 -bail -cmd '.timeout 0' \"$0\" \"$1\" 2>&1", file.string(), sql},
      options);
  return {result.exit_status, result.output};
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

}  // namespace
}  // namespace qvn
