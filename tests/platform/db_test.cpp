// The database layer on its own: tables derived from their column lists,
// row structs mapped onto them, handles with their own connection hooks,
// the statement cache and the session's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"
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

}  // namespace
}  // namespace qvn
