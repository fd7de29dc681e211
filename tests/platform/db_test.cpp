// The database layer on its own: tables derived from their column lists,
// row structs mapped onto them, handles with their own connection hooks,
// the statement cache, the session's thread and the sessions threads borrow
// and give back.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn {
namespace {

namespace db = platform::db;
using db::column;
using db::ColumnSpec;
using db::Table;
using db::TableSpec;
using db::Value;
using testing::TempRoot;

TEST(DbTable, EverythingIsDerivedFromTheColumnList) {
  struct Case {
    const char* what;
    TableSpec spec;
    std::string ddl;
    std::vector<std::string> indexes;
    std::vector<std::string> depends_on;
    std::string merge;
  };
  const Case cases[] = {
      {"plain",
       {.name = "genre", .columns = {{"id", "INTEGER", true}, {"name", "VARCHAR"}}},
       R"(CREATE TABLE IF NOT EXISTS "genre" ("id" INTEGER, "name" VARCHAR, PRIMARY KEY ("id")))",
       {},
       {},
       R"(INSERT INTO "genre" ("id", "name") VALUES (?, ?) ON CONFLICT ("id") DO UPDATE SET "name" = excluded."name")"},
      {"keys only, two references",
       {.name = "link",
        .columns = {{"a", "INTEGER", true, false, false, "x"},
                    {"b", "INTEGER", true, false, false, "y"}}},
       R"(CREATE TABLE IF NOT EXISTS "link" ("a" INTEGER, "b" INTEGER, PRIMARY KEY ("a", "b"), FOREIGN KEY ("a") REFERENCES "x" ("id") ON DELETE CASCADE, FOREIGN KEY ("b") REFERENCES "y" ("id") ON DELETE CASCADE))",
       {},
       {"x", "y"},
       R"(INSERT INTO "link" ("a", "b") VALUES (?, ?) ON CONFLICT ("a", "b") DO NOTHING)"},
      {"not null, sized type, indexes, one table named twice",
       {.name = "f",
        .columns = {{"id", "INTEGER", true, true},
                    {"v", "INTEGER", false, true, true, "vod"},
                    {"w", "INTEGER", false, false, true, "vod"},
                    {"loc", "VARCHAR(255)", false, true}}},
       R"(CREATE TABLE IF NOT EXISTS "f" ("id" INTEGER NOT NULL, "v" INTEGER NOT NULL, "w" INTEGER, "loc" VARCHAR(255) NOT NULL, PRIMARY KEY ("id"), FOREIGN KEY ("v") REFERENCES "vod" ("id") ON DELETE CASCADE, FOREIGN KEY ("w") REFERENCES "vod" ("id") ON DELETE CASCADE))",
       {R"(CREATE INDEX IF NOT EXISTS "ix_f_v" ON "f" ("v"))",
        R"(CREATE INDEX IF NOT EXISTS "ix_f_w" ON "f" ("w"))"},
       {"vod"},
       R"(INSERT INTO "f" ("id", "v", "w", "loc") VALUES (?, ?, ?, ?) ON CONFLICT ("id") DO UPDATE SET "v" = excluded."v", "w" = excluded."w", "loc" = excluded."loc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Table table(c.spec);
    EXPECT_EQ(table.ddl(), c.ddl);
    EXPECT_EQ(table.indexes(), c.indexes);
    EXPECT_EQ(table.depends_on(), c.depends_on);
    EXPECT_EQ(table.merge_sql(), c.merge);
  }
}

TEST(DbTable, RefusesADeclarationThatCannotBeATable) {
  const TableSpec bad[] = {
      {.name = "empty", .columns = {}},
      {.name = "keyless", .columns = {{"a", "INTEGER"}}},
      {.name = "twice", .columns = {{"a", "INTEGER", true}, {"a", "VARCHAR"}}},
  };
  for (const auto& spec : bad) {
    SCOPED_TRACE(spec.name);
    EXPECT_THROW(Table{spec}, std::invalid_argument);
  }
}

// A row struct with every kind of member the mapping reads and writes.
struct Item {
  std::optional<long long> id;
  std::string label;  // plain: null reads as ""
  std::optional<double> weight;
  std::optional<bool> active;
  std::optional<db::TimePoint> seen;
  int count = 0;

  static const db::Mapping<Item>& mapping() {
    static const db::Mapping<Item> m("item", {
                                                 column<&Item::id>("id", "INTEGER").key(),
                                                 column<&Item::label>("label", "VARCHAR"),
                                                 column<&Item::weight>("weight", "REAL"),
                                                 column<&Item::active>("active", "BOOLEAN"),
                                                 column<&Item::seen>("seen", "DATETIME"),
                                                 column<&Item::count>("count", "INTEGER"),
                                             });
    return m;
  }
  static const Table& table() { return mapping().table(); }
  std::vector<Value> values() const { return mapping().values(*this); }
  static Item from_row(const db::Row& row) { return mapping().from_row(row); }
  friend bool operator==(const Item&, const Item&) = default;
};

// Another program's view of the same table: two of its columns, declared
// in another order.
struct ItemLabel {
  std::string label;
  std::optional<long long> id;
  static const db::Mapping<ItemLabel>& mapping() {
    static const db::Mapping<ItemLabel> m("item", {
                                                      column<&ItemLabel::label>("label", "VARCHAR"),
                                                      column<&ItemLabel::id>("id", "INTEGER").key(),
                                                  });
    return m;
  }
  static const Table& table() { return mapping().table(); }
  std::vector<Value> values() const { return mapping().values(*this); }
};

// A handle of its own on the root's media file, Item declared, no hooks.
class DbHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.config.database_uri = "sqlite:////var/db/vod/core.db";
    app_.config.binds = {{db::kMediaBind, "sqlite:////var/db/vod/media.db"}};
    db_.declare(Item::table());
    db_.init_app(app_);
    db_.create_all();
  }
  void TearDown() override { db_.remove_sessions(); }
  db::Session& session() { return db_.session(); }

  TempRoot root_;
  db::App app_;
  db::Database db_;
};

TEST_F(DbHandle, RowsGoThroughTheMappingAndComeBackWhateverTheColumnOrder) {
  using namespace std::chrono;
  const Item items[] = {
      {1, "full", 2.5, true, sys_days{year{2024} / 5 / 6} + hours{7} + microseconds{5}, 3},
      {2, "", std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const auto& item : items) session().merge(item);
  session().commit();
  for (const auto& item : items) {
    SCOPED_TRACE(*item.id);
    EXPECT_EQ(session().first_of<Item>(Item::mapping().select("WHERE id = ?"), item.id), item);
    // Columns in another order, as a hand-written query may list them.
    EXPECT_EQ(session().first_of<Item>(
                  "SELECT count, seen, active, weight, label, id FROM item WHERE id = ?", item.id),
              item);
  }
  // Null in a plain member reads as its empty value.
  session().exec("UPDATE item SET label = NULL, count = NULL WHERE id = 1");
  auto read = session().first_of<Item>(Item::mapping().select("WHERE id = 1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->label, "");
  EXPECT_EQ(read->count, 0);
  // A result that lacks a mapped column is refused, never half read.
  EXPECT_THROW(session().first_of<Item>("SELECT id, label FROM item"), std::out_of_range);
}

TEST_F(DbHandle, ASecondMappingOfATableWritesOnlyItsColumnsIntoTheRightPlaces) {
  session().merge(Item{5, "old", 1.0, true, std::nullopt, 9});
  session().merge(ItemLabel{"new", 5});
  session().merge(ItemLabel{"other", 6});
  session().commit();
  auto five = session().first_of<Item>(Item::mapping().select("WHERE id = 5"));
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, (Item{5, "new", 1.0, true, std::nullopt, 9}));
  EXPECT_EQ(session().scalar("SELECT label FROM item WHERE id = 6"), Value("other"));
}

TEST_F(DbHandle, InsertMissingLeavesAStoredRowAsItIs) {
  EXPECT_TRUE(
      session().insert_missing(Item{1, "first", std::nullopt, std::nullopt, std::nullopt, 1}));
  EXPECT_FALSE(
      session().insert_missing(Item{1, "second", std::nullopt, std::nullopt, std::nullopt, 2}));
  EXPECT_EQ(session().scalar("SELECT label || count FROM item"), Value("first1"));
}

TEST_F(DbHandle, HooksBelongToTheHandleTheyAreRegisteredOn) {
  int engine_hook_runs = 0;
  db::Database engine;
  db::App engine_app = app_;
  engine.listen_connect([&](db::Connection& c, const db::ConnectionRecord&) {
    ++engine_hook_runs;
    c.execute("PRAGMA foreign_keys=ON");
  });
  engine.init_app(engine_app);
  EXPECT_EQ(engine.session().scalar("PRAGMA foreign_keys"), Value(1));
  EXPECT_EQ(engine_hook_runs, 1);
  // This fixture's handle was opened without any hook, before and after.
  EXPECT_EQ(session().scalar("PRAGMA foreign_keys"), Value(0));
  db_.remove_sessions();
  EXPECT_EQ(db_.session(db::kMediaBind).scalar("PRAGMA foreign_keys"), Value(0));
  EXPECT_EQ(engine_hook_runs, 1);
  engine.remove_sessions();
}

TEST_F(DbHandle, TheStatementCacheStaysBoundedAndEvictedTextsStillRun) {
  const std::size_t cap = db::Connection::kCachedStatements;
  auto& s = session();
  const std::string hot = "SELECT count(*) FROM item";
  for (std::size_t i = 0; i < 3 * cap; ++i) {
    EXPECT_EQ(s.scalar("SELECT " + std::to_string(i)), Value(static_cast<long long>(i)));
    if (i % 16 == 0) s.scalar(hot);
    ASSERT_LE(s.connection().cached_statements(), cap);
  }
  EXPECT_EQ(s.connection().cached_statements(), cap);
  // A text evicted long ago is prepared again and answers as before.
  EXPECT_EQ(s.scalar("SELECT 0"), Value(0));
  EXPECT_EQ(s.scalar(hot), Value(0));
}

TEST_F(DbHandle, EachVisitsTheRowsOfAQueryInOrderAndStopsAtAThrow) {
  auto& s = session();
  for (long long id = 1; id <= 5; ++id)
    s.merge(Item{id, "l" + std::to_string(id), std::nullopt, std::nullopt, std::nullopt, 0});
  s.commit();
  std::vector<std::string> seen;
  s.each(
      "SELECT id, label FROM item WHERE id >= ? ORDER BY id DESC",
      [&](const db::Row& row) {
        seen.push_back(db::to_string(row[0]) + "=" + *row.get<std::string>("label"));
      },
      2);
  EXPECT_EQ(seen, (std::vector<std::string>{"5=l5", "4=l4", "3=l3", "2=l2"}));
  // A visitor that throws ends the walk; the statement runs again afterwards.
  int visits = 0;
  EXPECT_THROW(s.each("SELECT id FROM item ORDER BY id",
                      [&](const db::Row&) {
                        if (++visits == 2) throw std::runtime_error("enough");
                      }),
               std::runtime_error);
  EXPECT_EQ(visits, 2);
  visits = 0;
  s.each("SELECT id FROM item ORDER BY id", [&](const db::Row&) { ++visits; });
  EXPECT_EQ(visits, 5);
  EXPECT_THROW(s.each("SELECT nope FROM item", [](const db::Row&) {}), db::Error);
}

TEST_F(DbHandle, ASessionUsedFromAnotherThreadIsALogicError) {
  db::Session& mine = session();
  mine.exec("INSERT INTO item (id, label) VALUES (1, 'a')");
  std::vector<std::string> refused;
  std::thread([&] {
    auto attempt = [&](const char* what, auto&& call) {
      try {
        call();
      } catch (const std::logic_error&) {
        refused.push_back(what);
      }
    };
    attempt("exec", [&] { mine.exec("DELETE FROM item"); });
    attempt("query", [&] { mine.query("SELECT * FROM item"); });
    attempt("merge", [&] {
      mine.merge(Item{2, "b", std::nullopt, std::nullopt, std::nullopt, 0});
    });
    attempt("commit", [&] { mine.commit(); });
    attempt("rollback", [&] { mine.rollback(); });
  }).join();
  EXPECT_EQ(refused, (std::vector<std::string>{"exec", "query", "merge", "commit", "rollback"}));
  // Nothing happened to it: its own thread still finds its pending row.
  EXPECT_TRUE(mine.in_transaction());
  EXPECT_EQ(mine.scalar("SELECT count(*) FROM item"), Value(1));
  mine.commit();
}

// Descriptors of this process open on the handle's media file or its WAL.
std::size_t descriptors_on(const std::filesystem::path& file) {
  std::size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(file.string(), 0) == 0) ++open;
  }
  return open;
}

// Runs `work` on `threads` threads that each hold a session at the same
// time: every one has borrowed before any gives it back (at its thread's
// end, or by `remove_sessions` when `remove` is set).
void all_at_once(db::Database& database, int threads, bool remove,
                 const std::function<void(db::Session&)>& work = {}) {
  std::barrier held(threads);
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&] {
      db::Session& session = database.session();
      if (work) work(session);
      held.arrive_and_wait();
      if (remove) database.remove_sessions();
    });
  }
  for (auto& thread : running) thread.join();
}

TEST_F(DbHandle, AGivenBackSessionIsLentToTheNextBorrowerWithNothingPending) {
  struct Case {
    const char* what;
    bool remove;  // given back by remove_sessions, else by the thread's end
  };
  db_.remove_sessions();  // create_all's session is idle now
  for (const Case& c : {Case{"request end", true}, Case{"thread end", false}}) {
    SCOPED_TRACE(c.what);
    db::Session* lent = nullptr;
    std::thread([&] {
      lent = &db_.session();
      lent->merge(Item{1, "pending", std::nullopt, std::nullopt, std::nullopt, 0});
      ASSERT_TRUE(db::thread_holds_write_transaction());
      if (c.remove) {
        db_.remove_sessions();
        EXPECT_FALSE(db::thread_holds_write_transaction());
      }
    }).join();
    EXPECT_EQ(db_.idle_now(), 1u);
    // The same connection, now this thread's, without the row left pending.
    db::Session& mine = session();
    EXPECT_EQ(&mine, lent);
    EXPECT_EQ(db_.idle_now(), 0u);
    EXPECT_FALSE(mine.in_transaction());
    EXPECT_EQ(mine.scalar("SELECT count(*) FROM item"), Value(0));
    db_.remove_sessions();
  }
}

TEST_F(DbHandle, TheThreadThatGaveASessionBackCanNoLongerUseIt) {
  db::Session& first = session();
  db_.remove_sessions();
  std::barrier borrowed(2);
  std::barrier tried(2);
  std::thread borrower([&] {
    db::Session& mine = db_.session();
    EXPECT_EQ(&mine, &first);
    mine.exec("INSERT INTO item (id, label) VALUES (1, 'b')");
    borrowed.arrive_and_wait();
    tried.arrive_and_wait();
    // Untouched by the giver's attempts.
    EXPECT_TRUE(mine.in_transaction());
    mine.commit();
    db_.remove_sessions();
  });
  borrowed.arrive_and_wait();
  EXPECT_THROW(first.query("SELECT * FROM item"), std::logic_error);
  EXPECT_THROW(first.rollback(), std::logic_error);
  tried.arrive_and_wait();
  borrower.join();
  EXPECT_EQ(session().scalar("SELECT count(*) FROM item"), Value(1));
}

TEST_F(DbHandle, SessionsHeldAtOnceAreNeverSharedAndOnlyTheIdleOnesStayOpen) {
  const auto file = db_.file();
  // A WAL-mode connection holds the file and its log, and keeps a lock on
  // the file while it is open.
  session().exec("PRAGMA journal_mode=WAL");
  db_.remove_sessions();  // create_all's session is idle now
  ASSERT_EQ(db_.idle_now(), 1u);
  const std::size_t most = db_.idle_sessions();
  ASSERT_EQ(most, db::Database::kDefaultIdleSessions);
  const int burst = static_cast<int>(3 * most);
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "given back by remove_sessions" : "given back at thread end");
    // As many at once as are kept idle: all of them stay open.
    all_at_once(db_, static_cast<int>(most), remove);
    EXPECT_EQ(db_.idle_now(), most);
    EXPECT_LE(descriptors_on(file), 2 * most + 1);

    // More at once: each has a connection of its own, and once the burst is
    // over nothing stays open, not even a descriptor of a connection closed
    // while others were open.
    std::mutex mu;
    std::set<const db::Session*> held;
    std::atomic<long long> next_id{1};
    std::size_t peak_descriptors = 0;
    all_at_once(db_, burst, remove, [&](db::Session& session) {
      // Each holder writes its own row in its own transaction: a shared
      // connection would see (or commit) another holder's row.
      session.exec("INSERT INTO item (id, label) VALUES (?, 'mine')", next_id++);
      EXPECT_EQ(session.scalar("SELECT count(*) FROM item"), Value(1));
      session.rollback();
      std::lock_guard lock(mu);
      held.insert(&session);
      peak_descriptors = std::max(peak_descriptors, descriptors_on(file));
    });
    EXPECT_EQ(held.size(), static_cast<std::size_t>(burst));
    EXPECT_GT(peak_descriptors, 2 * most + 1);
    // Those past the setting linger a moment for the next requests.
    EXPECT_TRUE(testing::eventually([&] {
      return db_.idle_now() == 0 && descriptors_on(file) == 0;
    })) << db_.idle_now()
        << " idle, " << descriptors_on(file) << " descriptors";
  }

  // Lowering the setting closes the idle ones past it; none kept at all
  // closes every session given back.
  all_at_once(db_, static_cast<int>(most), true);
  ASSERT_EQ(db_.idle_now(), most);
  db_.set_idle_sessions(1);
  EXPECT_EQ(db_.idle_now(), 1u);
  db_.set_idle_sessions(0);
  EXPECT_EQ(db_.idle_now(), 0u);
  all_at_once(db_, 3, true);
  EXPECT_TRUE(testing::eventually([&] { return db_.idle_now() == 0 && descriptors_on(file) == 0; }))
      << db_.idle_now() << " idle, " << descriptors_on(file) << " descriptors";
}

TEST_F(DbHandle, PastThePooledSessionsABorrowerGetsAShortLivedOneAndANestedOneNeverWaits) {
  // Every pooled session is borrowed and one holder keeps the write lock.
  db_.remove_sessions();
  const auto pooled = static_cast<std::ptrdiff_t>(db_.pooled_sessions());
  std::barrier borrowed(pooled + 1);
  std::barrier done(pooled + 1);
  std::vector<std::thread> holders;
  std::set<const db::Session*> held;
  std::mutex mu;
  for (std::ptrdiff_t i = 0; i < pooled; ++i) {
    holders.emplace_back([&, i] {
      db::Session& s = db_.session();
      if (i == 0) s.exec("INSERT INTO item (id, label) VALUES (7, 'uncommitted')");
      {
        std::lock_guard lock(mu);
        held.insert(&s);
      }
      borrowed.arrive_and_wait();
      done.arrive_and_wait();
      db_.remove_sessions();
    });
  }
  borrowed.arrive_and_wait();
  for (bool nested : {true, false}) {
    SCOPED_TRACE(nested ? "a nested call" : "a request");
    std::optional<db::NoWaitForSessions> no_wait;
    if (nested) no_wait.emplace();
    // One of its own, reading what is committed, closed once given back.
    db::Session& mine = session();
    EXPECT_FALSE(held.count(&mine));
    EXPECT_EQ(mine.kind(), db::Session::Kind::Overflow);
    EXPECT_EQ(mine.scalar("SELECT count(*) FROM item"), Value(0));
    db_.remove_sessions();
    EXPECT_EQ(db_.idle_now(), 0u);
  }
  done.arrive_and_wait();
  for (auto& thread : holders) thread.join();
  // The pooled ones came back, and the next borrower takes one of them.
  EXPECT_GT(db_.idle_now(), 0u);
  EXPECT_EQ(session().kind(), db::Session::Kind::Pooled);
}

TEST_F(DbHandle, RebindingClosesTheOldBindingsSessionsAsTheyComeBack) {
  const auto file = db_.file();
  db_.remove_sessions();
  std::barrier borrowed(2);
  std::barrier rebound(2);
  std::barrier checked(2);
  db::Session* old_held = nullptr;
  std::thread holder([&] {
    old_held = &db_.session();
    old_held->exec("INSERT INTO item (id, label) VALUES (1, 'old binding')");
    borrowed.arrive_and_wait();
    rebound.arrive_and_wait();
    // Still valid for the thread that holds it; a new session() call is
    // of the new binding.
    EXPECT_EQ(old_held->scalar("SELECT count(*) FROM item"), Value(1));
    db::Session& fresh = db_.session();
    EXPECT_NE(&fresh, old_held);
    EXPECT_EQ(fresh.scalar("SELECT count(*) FROM item"), Value(0));
    db_.remove_sessions();
    checked.arrive_and_wait();
  });
  borrowed.arrive_and_wait();
  db::App again = app_;
  db_.init_app(again);
  EXPECT_EQ(db_.idle_now(), 0u) << "idle sessions of the old binding are closed";
  rebound.arrive_and_wait();
  checked.arrive_and_wait();
  holder.join();
  // Only the new binding's session came back to stay.
  EXPECT_EQ(db_.idle_now(), 1u);
  db::Session& mine = session();
  EXPECT_NE(&mine, old_held);
  EXPECT_EQ(mine.scalar("SELECT count(*) FROM item"), Value(0));
  db_.remove_sessions();
  EXPECT_LE(descriptors_on(file), 1u);
}

TEST(DbSessions, AThreadOutlivingItsHandleClosesWhatItBorrowed) {
  TempRoot root;
  std::filesystem::path file;
  std::barrier handle_gone(2);
  std::thread late;
  {
    db::App app;
    app.config.database_uri = "sqlite:////var/db/vod/core.db";
    app.config.binds = {{db::kMediaBind, "sqlite:////var/db/vod/media.db"}};
    db::Database database;
    database.declare(Item::table());
    database.init_app(app);
    database.create_all();
    database.remove_sessions();
    file = database.file();
    std::barrier borrowed(2);
    late = std::thread([&database, &borrowed, &handle_gone] {
      database.session().exec("INSERT INTO item (id, label) VALUES (1, 'left')");
      borrowed.arrive_and_wait();
      handle_gone.arrive_and_wait();
      // Ends holding the session of a handle that is gone.
    });
    borrowed.arrive_and_wait();
  }
  handle_gone.arrive_and_wait();
  late.join();
  EXPECT_EQ(descriptors_on(file), 0u);
}

}  // namespace
}  // namespace qvn
