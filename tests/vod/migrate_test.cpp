// `vodnode migrate` as an operator runs it against a scratch root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/process.hpp"
#include "tests/fixtures/temp_root.hpp"

extern char** environ;

namespace qvn {
namespace {

using platform::db::Value;
using testing::TempRoot;

// A status of -1 means the binary could not be spawned.
struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs the node binary with --root pointed at the scratch tree. Stdout goes to a log file, and
// stderr is joined to it, so output holds both streams in the order written.
Outcome migrate(const TempRoot& root) {
  auto log = root.dir() / "migrate.log";
  std::vector<std::string> args = {VODNODE_BINARY, "--root", root.dir().string(), "migrate"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log is opened on fd 1 in the child, truncated so each run starts empty, with mode 0600.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // After the open, fd 2 becomes a copy of fd 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  Outcome run;
  // posix_spawn does no PATH search, so VODNODE_BINARY has to be a path. The test's own
  // environment is passed through environ.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Spawn failure returns status -1 with empty output.
  if (rc != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal is mapped as shells do it, so SIGKILL (9) becomes 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  run.output = text.str();
  std::filesystem::remove(log);
  return run;
}

// Reads the media database of the current root without the engine's hooks.
class MediaFile {
 public:
  // The engine's configuration keys: core.db as the main URI and media.db under the bind "media".
  MediaFile() {
    app_.config.database_uri = "sqlite:////var/db/vod/core.db";
    app_.config.binds = {{"media", "sqlite:////var/db/vod/media.db"}};
    db_.init_app(app_);
  }
  // Closing the sessions on destruction releases the file before the next migrate run, which is
  // why later tests scope a MediaFile in braces.
  ~MediaFile() { db_.remove_sessions(); }
  platform::db::Session& session() { return db_.session(); }

  // Leaves out SQLite's own objects, whose names start with sqlite_, and sorts by name so lists
  // compare exactly.
  std::vector<std::string> names(const char* type) {
    std::vector<std::string> out;
    for (const auto& row : session().query(
             "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
             "ORDER BY name",
             type)) {
      out.push_back(*row.get<std::string>(0));
    }
    return out;
  }
  // Automatic indexes have a NULL sql, which is read as an empty line.
  std::string schema() {
    std::string out;
    for (const auto& row : session().query("SELECT sql FROM sqlite_master ORDER BY name"))
      out += row.get<std::string>(0).value_or("") + "\n";
    return out;
  }

 private:
  platform::db::App app_;
  platform::db::Database db_;
};

TEST(Migrate, CreatesEveryTableAndIndexSilently) {
  TempRoot root;
  Outcome run = migrate(root);
  EXPECT_EQ(run.status, 0);
  // A successful migrate prints nothing at all.
  EXPECT_EQ(run.output, "");

  MediaFile media;
  EXPECT_EQ(
      media.names("table"),
      (std::vector<std::string>{"cast", "director", "file_location", "genre", "metadata",
                                "multimedia", "nation_source", "provider", "sale_terms",
                                "schedules", "schedules_configurations", "settings", "studio",
                                "subtitle", "title_helmer", "title_kind", "title_troupe", "vod"}));
  auto indexes = media.names("index");
  // Only checks that these indexes exist, so other indexes may also be present.
  for (const char* wanted : {"ix_vod_name", "ix_vod_id_multimedia", "ix_schedules_vod_id",
                             "ix_metadata_id_vod", "ix_file_location_vod_id"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), wanted), indexes.end()) << wanted;
  }
  EXPECT_EQ(media.session().scalar("PRAGMA journal_mode"), Value("wal"));
}

// The schema is derived from the tables' column lists; what the sqlite3
// shell prints of it must stay byte for byte what the node has always made.
TEST(Migrate, CreatesTheSchemaOfTheGoldenCopy) {
  TempRoot root;
  ASSERT_EQ(migrate(root).status, 0);
  platform::process::Options options;
  options.capture_output = true;
  auto shown = platform::process::RealRunner().run(
      {"sqlite3", root.at("/var/db/vod/media.db").string(), ".schema"}, options);
  ASSERT_EQ(shown.exit_status, 0);
  std::ifstream golden(std::string(SOURCE_ROOT) + "/tests/vod/golden/media_schema.sql");
  std::ostringstream expected;
  expected << golden.rdbuf();
  // An unopened golden file would read as empty and would otherwise match an empty .schema.
  ASSERT_FALSE(expected.str().empty());
  EXPECT_EQ(shown.output, expected.str());
}

TEST(Migrate, RunningItAgainChangesNothing) {
  TempRoot root;
  ASSERT_EQ(migrate(root).status, 0);
  std::string before;
  {
    MediaFile media;
    // The multimedia row goes in first so the vod can reference it. Both rows must survive the
    // second run.
    media.session().exec("INSERT INTO multimedia (id, original_title) VALUES (1, 'kept')");
    media.session().exec("INSERT INTO vod (id, name, id_multimedia) VALUES (2, 'v', 1)");
    media.session().commit();
    before = media.schema();
  }
  Outcome again = migrate(root);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.output, "");
  MediaFile media;
  EXPECT_EQ(media.schema(), before);
  EXPECT_EQ(media.session().scalar("SELECT name FROM vod WHERE id_multimedia = 1"), Value("v"));
}

TEST(Migrate, KeepsTablesThatAnotherToolCreatedAndAddsTheRest) {
  TempRoot root;
  std::filesystem::create_directories(root.at("/var/db/vod"));
  {
    MediaFile media;
    media.session().exec(
        "CREATE TABLE vod (id INTEGER NOT NULL, name VARCHAR(80), path VARCHAR(255), "
        "created_at DATETIME, updated_at DATETIME, size BIGINT, quarantine DATETIME, "
        "video_duration VARCHAR(20), available BOOLEAN, id_multimedia INTEGER, PRIMARY KEY (id))");
    media.session().exec("INSERT INTO vod (id, name) VALUES (1, 'old')");
    media.session().commit();
  }
  ASSERT_EQ(migrate(root).status, 0);
  MediaFile media;
  EXPECT_EQ(media.session().scalar("SELECT name FROM vod"), Value("old"));
  // Eighteen tables: the seventeen added plus the pre-existing vod, which keeps its row.
  EXPECT_EQ(media.names("table").size(), 18u);
}

TEST(Migrate, RefusesATableThatLacksColumnsTheEngineNeeds) {
  struct Case {
    const char* table;
    const char* ddl;
    const char* missing;
  };
  // Each case gives a table made beforehand and the missing columns as the message lists them,
  // comma-separated.
  const Case cases[] = {
      {"vod", "CREATE TABLE vod (id INTEGER, name VARCHAR)",
       "path, created_at, updated_at, size, quarantine, video_duration, available, "
       "id_multimedia"},
      // No index names the missing column: only the column check finds it.
      {"metadata",
       "CREATE TABLE metadata (id INTEGER PRIMARY KEY, original_title VARCHAR, "
       "portuguese_title VARCHAR, portuguese_title_episode VARCHAR, season VARCHAR, "
       "episode_number VARCHAR, category VARCHAR, year VARCHAR, box_office VARCHAR, "
       "ranking VARCHAR, original_language VARCHAR, age_rating VARCHAR, "
       "synopsis_summary TEXT, audio VARCHAR, subtitled VARCHAR, version VARCHAR, "
       "id_nation_source INTEGER, id_provider INTEGER, id_studio INTEGER, id_vod INTEGER)",
       "synopsis"},
      // Column names match without regard to case, as in SQLite.
      {"genre", "CREATE TABLE genre (ID INTEGER, Title VARCHAR)", "name"},
  };
  // Each case gets a fresh root holding only its one table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    TempRoot root;
    std::filesystem::create_directories(root.at("/var/db/vod"));
    {
      MediaFile media;
      media.session().exec(c.ddl);
      media.session().commit();
    }
    Outcome run = migrate(root);
    EXPECT_NE(run.status, 0);
    std::string message = std::string("table ") + c.table + " of " +
                          root.at("/var/db/vod/media.db").string() +
                          " lacks columns the engine needs: " + c.missing;
    EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
    MediaFile media;
    // After a refusal, the pre-made table is the only one, so migrate created nothing.
    EXPECT_EQ(media.names("table"), std::vector<std::string>{c.table});  // nothing half-made
  }
}

TEST(Migrate, FailsWithAMessageWhenTheDatabaseCannotBeCreated) {
  TempRoot root;
  // A plain file sits where the directory belongs, so the database cannot be created. Only the
  // "vodnode: " prefix of the message is checked.
  root.write("/var/db/vod", "a file where the directory belongs");
  Outcome run = migrate(root);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("vodnode: "), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qvn
