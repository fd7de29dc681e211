/*
 * Checks store_link, which configures an application's database URIs and binds and points it at
 * the shared DB, whose files resolve under the current temp root. Each new connection is checked
 * for foreign keys on and WAL journaling, and sessions are checked to belong to one thread until
 * remove_sessions. The MediaDbTest cases run on real SQLite and check the schema's cascades and
 * foreign key failures, per-thread transactions, writer locking, merge behaviour, stored value
 * formats and rebinding to a new root.
 */
#include "qvn/vod/store_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/db/database.hpp"
#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/vod_entities/title_troupe.hpp"
#include "qvn/vod/vod_entities/vod.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/thread_state.hpp"
#include "tests/vod/media_db.hpp"

namespace qvn::vod {
namespace {

using platform::db::Error;
using platform::db::Session;
using platform::db::Value;
using qvn::testing::MediaDbTest;
using qvn::testing::TempRoot;

TEST(StoreLinkInitApp, SetsTheConfigurationAndBindsDbToTheRootsFiles) {
  TempRoot root;
  platform::db::App app;
  // The second argument has no effect on the result. The URIs keep the canonical /var/db paths
  // while DB.file() resolves them under the temp root, and the "" bind is the core database.
  store_link::init_app(app, std::string("ignored"));

  EXPECT_FALSE(app.config.track_modifications);
  EXPECT_EQ(app.config.database_uri, "sqlite:////var/db/vod/core.db");
  ASSERT_EQ(app.config.binds.size(), 1u);
  EXPECT_EQ(app.config.binds.at("media"), "sqlite:////var/db/vod/media.db");
  EXPECT_EQ(app.db, &store_link::DB);
  EXPECT_EQ(app.migrate_db, &store_link::DB);
  EXPECT_EQ(store_link::DB.file("media"), root.at("/var/db/vod/media.db"));
  EXPECT_EQ(store_link::DB.file(""), root.at("/var/db/vod/core.db"));
}

// Each application gets its own binds map, so editing one leaves the other's entry unchanged. Both
// the nullptr argument and no argument are accepted.
TEST(StoreLinkInitApp, EachApplicationGetsItsOwnBindsMapping) {
  TempRoot root;
  platform::db::App first, second;
  store_link::init_app(first, nullptr);
  store_link::init_app(second);
  first.config.binds["media"] = "sqlite:////elsewhere.db";
  EXPECT_EQ(second.config.binds.at("media"), "sqlite:////var/db/vod/media.db");
}

TEST(StoreLinkConnection, EveryNewConnectionEnforcesForeignKeysAndUsesWal) {
  TempRoot root;
  std::filesystem::create_directories(root.at("/var/db/vod"));
  platform::db::App app;
  store_link::init_app(app, nullptr);
  for (const char* bind : {"media", ""}) {
    SCOPED_TRACE(bind);
    Session& s = store_link::DB.session(bind);
    EXPECT_EQ(s.scalar("PRAGMA foreign_keys"), Value(1));
    EXPECT_EQ(s.scalar("PRAGMA journal_mode"), Value("wal"));
  }
  // Another thread opens its own connection, which gets the same settings.
  auto other = std::async(std::launch::async, [] {
    Session& s = store_link::DB.session();
    auto answer = std::make_pair(s.scalar("PRAGMA foreign_keys"), s.scalar("PRAGMA journal_mode"));
    store_link::DB.remove_sessions();
    return answer;
  });
  auto [foreign_keys, journal] = other.get();
  EXPECT_EQ(foreign_keys, Value(1));
  EXPECT_EQ(journal, Value("wal"));
  store_link::DB.remove_sessions();
}

// foreign_keys is switched off, then the session ends. The next session still reads 0, so the
// connection is reused and its setup runs only when a connection is new.
TEST(StoreLinkConnection, AConnectionTakenAgainDoesNotRerunTheHook) {
  TempRoot root;
  std::filesystem::create_directories(root.at("/var/db/vod"));
  platform::db::App app;
  store_link::init_app(app, nullptr);
  store_link::DB.session().exec("PRAGMA foreign_keys=OFF");
  store_link::DB.remove_sessions();
  EXPECT_EQ(store_link::DB.session().scalar("PRAGMA foreign_keys"), Value(0));
  store_link::DB.remove_sessions();
}

// Without /var/db/vod under the root, opening the session throws Error.
TEST(StoreLinkConnection, AMissingDatabaseDirectoryFailsTheSession) {
  TempRoot root;
  platform::db::App app;
  store_link::init_app(app, nullptr);
  EXPECT_THROW(store_link::DB.session(), Error);
}

using StoreLinkDb = MediaDbTest;

// A vod with everything that hangs off it: group, subtitle, metadata with
// country, provider, studio, one link per family, commercial terms and a
// file location.
void store_full_vod(Session& s) {
  s.exec("INSERT INTO multimedia (id, original_title) VALUES (7, 'Group')");
  s.exec("INSERT INTO vod (id, name, id_multimedia) VALUES (1, 'v1', 7)");
  s.exec("INSERT INTO subtitle (id, name, id_vod) VALUES (10, 'pt', 1)");
  s.exec("INSERT INTO nation_source (id, initials) VALUES (3, 'BR')");
  s.exec("INSERT INTO provider (id, name) VALUES (4, 'P')");
  s.exec("INSERT INTO studio (id, name) VALUES (5, 'S')");
  s.exec(
      "INSERT INTO metadata (id, id_vod, id_nation_source, id_provider, id_studio) "
      "VALUES (20, 1, 3, 4, 5)");
  // cast is quoted because CAST is an SQL keyword.
  s.exec("INSERT INTO \"cast\" (id, name) VALUES (30, 'Ana')");
  s.exec("INSERT INTO genre (id, name) VALUES (31, 'Drama')");
  s.exec("INSERT INTO director (id, name) VALUES (32, 'Rui')");
  // The link tables take their values positionally: the metadata id, then the linked row's id.
  s.exec("INSERT INTO title_troupe VALUES (20, 30)");
  s.exec("INSERT INTO title_kind VALUES (20, 31)");
  s.exec("INSERT INTO title_helmer VALUES (20, 32)");
  s.exec("INSERT INTO sale_terms (id, id_metadata) VALUES (40, 20)");
  s.exec("INSERT INTO file_location (vod_id, location) VALUES (1, 'local')");
  s.commit();
}

// Everything owned by the vod cascades away, while the lookup rows it pointed at each remain.
TEST_F(StoreLinkDb, DeletingAVodCascadesToEverythingThatHangsOffIt) {
  store_full_vod(session());
  session().exec("DELETE FROM vod WHERE id = 1");
  session().commit();

  for (const char* gone : {"vod", "subtitle", "metadata", "title_troupe", "title_kind",
                           "title_helmer", "sale_terms", "file_location"}) {
    EXPECT_EQ(count(gone), 0) << gone;
  }
  for (const char* kept :
       {"multimedia", "nation_source", "provider", "studio", "cast", "genre", "director"}) {
    EXPECT_EQ(count(kept), 1) << kept;
  }
}

// Deleting a cast member removes only its title_troupe link. Deleting the group cascades to its
// vod and from there to the metadata.
TEST_F(StoreLinkDb, DeletingAGroupDeletesItsVodsAndDeletingACastMemberOnlyItsLinks) {
  store_full_vod(session());
  session().exec("DELETE FROM \"cast\" WHERE id = 30");
  EXPECT_EQ(count("title_troupe"), 0);
  EXPECT_EQ(count("title_kind"), 1);
  EXPECT_EQ(count("metadata"), 1);

  session().exec("DELETE FROM multimedia WHERE id = 7");
  session().commit();
  EXPECT_EQ(count("vod"), 0);
  EXPECT_EQ(count("metadata"), 0);
}

TEST_F(StoreLinkDb, ARowNamingNoStoredRowFailsAtThatWrite) {
  struct Case {
    const char* what;
    const char* sql;
  };
  const Case cases[] = {
      {"subtitle of no vod", "INSERT INTO subtitle (id, id_vod) VALUES (1, 999)"},
      {"vod of no group", "INSERT INTO vod (id, id_multimedia) VALUES (1, 999)"},
      {"terms of no metadata", "INSERT INTO sale_terms (id, id_metadata) VALUES (1, 999)"},
      {"link to no metadata", "INSERT INTO title_kind VALUES (999, 1)"},
      {"location of no vod", "INSERT INTO file_location (vod_id, location) VALUES (999, 'cloud')"},
  };
  // The genre row exists so that the title_kind insert fails only on its missing metadata 999.
  session().exec("INSERT INTO genre (id, name) VALUES (1, 'g')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      session().exec(c.sql);
      ADD_FAILURE() << "write accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
    }
  }
  // Only the failed statements are undone: the transaction goes on.
  session().commit();
  // The earlier genre insert survives the failed statements and is committed.
  EXPECT_EQ(count("genre"), 1);
}

// The writer sees its own uncommitted insert while other sessions see none. Ending its session
// discards the insert, even when read through the reference it still holds.
TEST_F(StoreLinkDb, UncommittedWritesAreTheThreadsOwnAndVanishAtRequestEnd) {
  std::promise<void> written, checked;
  std::thread writer([&] {
    Session& s = db().session();
    s.exec("INSERT INTO multimedia (id, original_title) VALUES (1, 'mine')");
    EXPECT_EQ(s.scalar("SELECT count(*) FROM multimedia"), Value(1));  // sees its own write
    written.set_value();
    checked.get_future().wait();
    db().remove_sessions();  // the end of the request
    EXPECT_EQ(s.scalar("SELECT count(*) FROM multimedia"), Value(0));
    db().remove_sessions();
  });
  written.get_future().wait();
  EXPECT_EQ(count("multimedia"), 0);
  checked.set_value();
  writer.join();
  EXPECT_EQ(count("multimedia"), 0);
}

// The first writer holds the write lock until it commits. committed is set just before that
// commit, so wrote_after_commit shows that the second insert returned only afterwards.
TEST_F(StoreLinkDb, ASecondWriterWaitsForTheFirstOnesCommit) {
  std::promise<void> first_wrote, commit;
  std::atomic<bool> committed{false};
  std::thread first([&] {
    Session& s = db().session();
    s.exec("INSERT INTO multimedia (id, original_title) VALUES (1, 'first')");
    first_wrote.set_value();
    // Bounded, so that a test that fails below ends instead of hanging.
    commit.get_future().wait_for(testing::kPatience);
    committed = true;  // before the commit lets the second writer on
    s.commit();
    db().remove_sessions();
  });
  first_wrote.get_future().wait();
  std::atomic<pid_t> second_tid{0};
  std::atomic<bool> second_done{false};
  bool wrote_after_commit = false;
  std::string failure = "second writer never wrote";
  std::thread second([&] {
    second_tid = ::gettid();
    try {
      Session& s = db().session();
      s.exec("INSERT INTO multimedia (id, original_title) VALUES (2, 'second')");
      wrote_after_commit = committed.load();
      s.commit();
      failure.clear();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    db().remove_sessions();
    second_done = true;
  });
  // The second writer waits for the lock, or gave up on it (the fault).
  EXPECT_TRUE(testing::eventually([&] {
    const pid_t tid = second_tid.load();
    return second_done.load() || (tid != 0 && testing::sleeping(tid));
  }));
  commit.set_value();
  first.join();
  second.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(wrote_after_commit);
  EXPECT_EQ(count("multimedia"), 2);
}

// Merging the same key updates the row in place, here index 1 (name) and index 8 (available). The
// subtitle and file location survive, which a delete-and-insert would have cascaded away.
TEST_F(StoreLinkDb, MergingTwiceKeepsOneRowWithTheNewValuesAndItsChildren) {
  platform::db::Table vod_table = vod_entities::Vod::table();
  std::vector<Value> row = {1,       "old",   nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, true,    nullptr};
  session().merge(vod_table, row);
  session().exec("INSERT INTO subtitle (id, name, id_vod) VALUES (10, 'pt', 1)");
  session().exec("INSERT INTO file_location (vod_id, location) VALUES (1, 'local')");
  row[1] = "new";
  row[8] = false;
  session().merge(vod_table, row);
  session().commit();

  auto rows = session().query("SELECT name, available FROM vod");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("name"), "new");
  EXPECT_EQ(rows[0].get<bool>("available"), false);
  EXPECT_EQ(count("subtitle"), 1);
  EXPECT_EQ(count("file_location"), 1);
}

// With no id, each merge inserts a new row keyed by the database, so two merges give two rows.
TEST_F(StoreLinkDb, MergeWithANullIntegerKeyGetsAKeyFromTheDatabase) {
  vod_entities::Vod vod;
  vod.name = "auto";
  session().merge(vod);
  long long id = session().last_insert_rowid();
  session().merge(vod);
  EXPECT_EQ(count("vod"), 2);
  EXPECT_EQ(session().scalar("SELECT name FROM vod WHERE id = ?", id), Value("auto"));
}

// The content API's rows are stored and read back through their mappings
// on the schema migration's tables.
TEST_F(StoreLinkDb, ContentApiRowsRoundTripThroughTheirMappings) {
  namespace schema = content_api::schema;
  using namespace std::chrono;
  session().exec("INSERT INTO vod (id, name) VALUES (1, 'V')");
  const schema::FileLocation location{3, 1, "cloud"};
  const schema::Setting setting{"auto_download", "1"};
  const schema::Schedule schedule{
      4,           "V",  "Title", sys_days{year{2024} / 1 / 2} + hours{3}, std::nullopt,
      "COMPLETED", "ok", "manual"};
  const schema::ScheduleConfiguration window{5, "monday", "01:00:00", std::nullopt};
  session().merge(location);
  session().merge(setting);
  session().merge(schedule);
  session().merge(window);
  session().commit();
  // Reads the mapping's table, expects exactly one row, and converts it back to values for
  // comparison.
  auto read = [&](const auto& mapping) {
    auto rows = session().query(mapping.select());
    EXPECT_EQ(rows.size(), 1u) << mapping.table().name();
    return mapping.values(mapping.from_row(rows.at(0)));
  };
  EXPECT_EQ(read(schema::FileLocation::mapping()), location.values());
  EXPECT_EQ(read(schema::Setting::mapping()), setting.values());
  EXPECT_EQ(read(schema::Schedule::mapping()), schedule.values());
  EXPECT_EQ(read(schema::ScheduleConfiguration::mapping()), window.values());
  // A file location goes with its vod.
  session().exec("DELETE FROM vod");
  EXPECT_EQ(count("file_location"), 0);
}

// A null in any part of the composite key makes the merge throw, and nothing is stored.
TEST_F(StoreLinkDb, ACompositeKeyWithANullPartIsRefused) {
  std::vector<Value> link = {nullptr, 1};
  EXPECT_THROW(session().merge(vod_entities::TitleTroupe::table(), link), Error);
  EXPECT_EQ(count("title_troupe"), 0);
}

// Times are stored as "YYYY-MM-DD HH:MM:SS.ffffff" text and booleans as integer 1 or 0, and both
// read back to the same values.
TEST_F(StoreLinkDb, ValuesAreStoredInTheEngineFormats) {
  using namespace std::chrono;
  auto at = sys_days{year{2024} / 3 / 5} + hours{14} + minutes{7} + seconds{9};
  vod_entities::Vod vod;
  vod.id = 1;
  vod.created_at = time_point_cast<microseconds>(at);
  vod.available = true;
  session().merge(vod);
  auto row = *session().first("SELECT created_at, typeof(available) AS t, available FROM vod");
  EXPECT_EQ(row["created_at"], Value("2024-03-05 14:07:09.000000"));
  EXPECT_EQ(row["t"], Value("integer"));
  EXPECT_EQ(row["available"], Value(1));
  auto back = session().first_of<vod_entities::Vod>("SELECT * FROM vod WHERE id = ?", 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->created_at, vod.created_at);
  EXPECT_EQ(back->available, true);
}

// An unknown table, two statements in one call, and one placeholder given two values each throw
// Error. The session still answers afterwards.
TEST_F(StoreLinkDb, ABadStatementIsAnErrorAndLeavesTheSessionUsable) {
  EXPECT_THROW(session().exec("INSERT INTO nowhere VALUES (1)"), Error);
  EXPECT_THROW(session().exec("SELECT 1; DELETE FROM vod"), Error);
  EXPECT_THROW(session().query("SELECT ?", 1, 2), Error);
  EXPECT_EQ(session().scalar("SELECT ?", "x"), Value("x"));
}

TEST_F(StoreLinkDb, ASessionHeldAcrossARebindStaysUsableUntilRequestEnd) {
  Session& before = session();
  before.exec("INSERT INTO multimedia (id) VALUES (1)");
  // A new temp root and init_app rebind DB. create_all then opens this thread's session on the new
  // file.
  TempRoot other;
  platform::db::App app;
  store_link::init_app(app, nullptr);
  db().create_all();  // takes this thread's session on the new file

  EXPECT_NE(&session(), &before);
  EXPECT_EQ(count("multimedia"), 0);
  // The old session still works on the old file, where its own row is visible, until
  // remove_sessions ends it.
  before.commit();  // the old file's session still works
  EXPECT_EQ(before.scalar("SELECT count(*) FROM multimedia"), Value(1));
  EXPECT_EQ(count("multimedia"), 0);
  db().remove_sessions();
  EXPECT_EQ(count("multimedia"), 0);
}

// A row committed to the old root's file is not seen after the rebind, and media.db now exists
// under the new root.
TEST_F(StoreLinkDb, RebindingMovesEveryThreadToTheNewFiles) {
  session().exec("INSERT INTO multimedia (id) VALUES (1)");
  session().commit();
  TempRoot other;
  platform::db::App app;
  store_link::init_app(app, nullptr);
  db().create_all();
  EXPECT_EQ(count("multimedia"), 0);
  EXPECT_TRUE(std::filesystem::exists(other.at("/var/db/vod/media.db")));
}

}  // namespace
}  // namespace qvn::vod
