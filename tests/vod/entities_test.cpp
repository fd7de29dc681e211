/*
 * Tests for the record-to-row conversion used by the VOD entities and for how those rows behave
 * once stored. The first group checks applyFunctionIfNotNull with as_int and as_str: the values
 * each accepts, the errors each raises, and the sanitize flag. The second group runs every id/text
 * entity through the same case table. Each run goes through run_add, which turns the outcome and
 * any exception into a plain Outcome to compare. The last group uses the MediaDbTest database
 * fixture to check merging, bonding to metadata 20, and what deletes cascade to.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/db/database.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/cast.hpp"
#include "qvn/vod/vod_entities/director.hpp"
#include "qvn/vod/vod_entities/functions.hpp"
#include "qvn/vod/vod_entities/genre.hpp"
#include "qvn/vod/vod_entities/multimedia.hpp"
#include "qvn/vod/vod_entities/nation_source.hpp"
#include "qvn/vod/vod_entities/provider.hpp"
#include "qvn/vod/vod_entities/studio.hpp"
#include "qvn/vod/vod_entities/subtitle.hpp"
#include "qvn/vod/vod_entities/title_helmer.hpp"
#include "qvn/vod/vod_entities/title_kind.hpp"
#include "qvn/vod/vod_entities/title_troupe.hpp"
#include "tests/vod/media_db.hpp"

namespace qvn::vod::vod_entities {
namespace {

using platform::db::Value;
using platform::pytext::TypeError;
using platform::pytext::ValueError;
using qvn::testing::MediaDbTest;

// ---- applyFunctionIfNotNull ----

TEST(ApplyFunctionIfNotNull, ConvertsLikeIntAndStrAndKeepsNull) {
  // A null Json and an empty optional both come back as nullopt rather than raising, whichever
  // conversion is passed.
  EXPECT_EQ(applyFunctionIfNotNull(as_int, Json(nullptr)), std::nullopt);
  EXPECT_EQ(applyFunctionIfNotNull(as_str, std::optional<long long>()), std::nullopt);

  // as_int trims spaces, accepts leading zeros and an underscore between digits, and truncates
  // floats toward zero. For example 12.9 gives 12, -12.9 gives -12, and true gives 1.
  const std::pair<Json, long long> ints[] = {
      {Json(42), 42},     {Json("42"), 42}, {Json(" -7 "), -7}, {Json(12.9), 12},
      {Json(-12.9), -12}, {Json(true), 1},  {Json("0010"), 10}, {Json("1_000"), 1000},
  };
  for (const auto& [in, out] : ints)
    EXPECT_EQ(applyFunctionIfNotNull(as_int, in), out) << in.dump();

  // as_str renders a float with its decimal part (3.0 stays "3.0") and booleans capitalised as
  // "True".
  const std::pair<Json, std::string> texts[] = {
      {Json("a b"), "a b"},
      {Json(3.0), "3.0"},
      {Json(true), "True"},
      {Json(7), "7"},
  };
  for (const auto& [in, out] : texts)
    EXPECT_EQ(applyFunctionIfNotNull(as_str, in), out) << in.dump();

  using namespace std::chrono;
  // The time point is built at microsecond precision. With zero microseconds it prints with no
  // fraction, and adding 5 microseconds adds a six-digit fraction ".000005".
  TimePoint at = time_point_cast<microseconds>(sys_days{year{2024} / 1 / 2} + hours{3});
  EXPECT_EQ(applyFunctionIfNotNull(as_str, std::optional<TimePoint>(at)), "2024-01-02 03:00:00");
  EXPECT_EQ(applyFunctionIfNotNull(as_str, std::optional<TimePoint>(at + microseconds{5})),
            "2024-01-02 03:00:00.000005");
  EXPECT_EQ(applyFunctionIfNotNull(as_str, std::optional<bool>(false)), "False");
}

// Strings that are not plain decimal integers raise ValueError. This covers a decimal point, a hex
// prefix, empty text and letters. Arrays and objects raise TypeError instead.
TEST(ApplyFunctionIfNotNull, PassesTheConversionsErrorOn) {
  for (const Json& bad : {Json("12.5"), Json("0x10"), Json(""), Json("abc")}) {
    EXPECT_THROW(applyFunctionIfNotNull(as_int, bad), ValueError) << bad.dump();
  }
  for (const Json& bad : {Json::array({1}), Json::object({{"a", 1}})}) {
    EXPECT_THROW(applyFunctionIfNotNull(as_int, bad), TypeError) << bad.dump();
  }
}

// Sanitizing is off by default and when passed false, so tabs, newlines and surrounding spaces
// survive. With true, the spaces go too and " a\tb\nc " becomes "abc". An int still converts after
// sanitizing.
TEST(ApplyFunctionIfNotNull, SanitizeDropsControlCharactersOnlyWhenAsked) {
  Json text = " a\tb\nc ";
  EXPECT_EQ(applyFunctionIfNotNull(as_str, text), " a\tb\nc ");
  EXPECT_EQ(applyFunctionIfNotNull(as_str, text, false), " a\tb\nc ");
  EXPECT_EQ(applyFunctionIfNotNull(as_str, text, true), "abc");
  EXPECT_EQ(applyFunctionIfNotNull(as_int, Json(" 5 "), true), 5);
}

// ---- add of the id/text entities ----

// What add left on a fresh row object, and how it ended.
struct Outcome {
  // The row's id as read after add returns, even when add threw part-way, so partial fills are
  // visible.
  std::optional<long long> id;
  std::optional<std::string> text;
  std::string error;  // "" on success, else the error kind and message
};

// One entry per entity type: a trace name, the record key its text column is read from, and a
// wrapper that runs add.
struct Entity {
  const char* name;
  const char* key;  // the record key of the text column
  std::function<Outcome(const Json&)> add;
};

// Default-constructs a row and calls add. KeyError, ValueError and TypeError are caught and turned
// into an error string, and only KeyError keeps its message. Any other exception propagates. The
// id and the text column, reached through the member pointer, are read whether or not add
// succeeded.
template <class E, std::optional<std::string> E::*Column>
Outcome run_add(const Json& record) {
  E row;
  Outcome out;
  try {
    row.add(record);
  } catch (const KeyError& e) {
    out.error = std::string("KeyError ") + e.what();
  } catch (const ValueError&) {
    out.error = "ValueError";
  } catch (const TypeError&) {
    out.error = "TypeError";
  }
  out.id = row.id;
  out.text = row.*Column;
  return out;
}

// Multimedia reads its text from the camelCase key "originalTitle", although its member is
// original_title.
const Entity kEntities[] = {
    {"multimedia", "originalTitle", run_add<Multimedia, &Multimedia::original_title>},
    {"nation_source", "initials", run_add<NationSource, &NationSource::initials>},
    {"provider", "name", run_add<Provider, &Provider::name>},
    {"studio", "name", run_add<Studio, &Studio::name>},
    {"cast", "name", run_add<Cast, &Cast::name>},
    {"genre", "name", run_add<Genre, &Genre::name>},
    {"director", "name", run_add<Director, &Director::name>},
};

// Each case builds its record from the entity's own text key. The same table therefore applies to
// every entity in kEntities.
TEST(EntityAdd, FillsTheRowByPlainLookupInColumnOrder) {
  struct Case {
    const char* what;
    std::function<Json(const char* key)> record;
    Outcome expected;
  };
  const Case cases[] = {
      {"plain",
       [](const char* k) {
         return Json{{"id", 5}, {k, "x"}};
       },
       {5, "x", ""}},
      {"null id kept",
       [](const char* k) {
         return Json{{"id", nullptr}, {k, "x"}};
       },
       {std::nullopt, "x", ""}},
      {"text id",
       [](const char* k) {
         return Json{{"id", "7"}, {k, "x"}};
       },
       {7, "x", ""}},
      {"padded text id",
       [](const char* k) {
         return Json{{"id", " 8 "}, {k, "x"}};
       },
       {8, "x", ""}},
      {"float id",
       [](const char* k) {
         return Json{{"id", 9.7}, {k, "x"}};
       },
       {9, "x", ""}},
      {"null text",
       [](const char* k) {
         return Json{{"id", 5}, {k, nullptr}};
       },
       {5, std::nullopt, ""}},
      {"number as text",
       [](const char* k) {
         return Json{{"id", 5}, {k, 12}};
       },
       {5, "12", ""}},
      {"extra keys ignored",
       [](const char* k) {
         return Json{{"extra", 1}, {"id", 5}, {k, "x"}, {"original_title", "y"}};
       },
       {5, "x", ""}},
      {"text key missing: id already set",
       [](const char*) {
         // The record holds "original_title" but not the entity's key. Even for multimedia the
         // snake_case key does not match, so this is a missing-key case. The id is already filled,
         // showing id is read before the text.
         return Json{{"id", 5}, {"original_title", "y"}};
       },
       {5, std::nullopt, "KeyError"}},
      {"id missing: nothing set",
       [](const char* k) {
         // A missing id raises KeyError 'id' and leaves the text unset, so nothing after the id
         // lookup runs.
         return Json{{k, "x"}};
       },
       {std::nullopt, std::nullopt, "KeyError 'id'"}},
      {"id refused: nothing set",
       [](const char* k) {
         // "12.5" is refused by as_int, and the text column stays unset.
         return Json{{"id", "12.5"}, {k, "x"}};
       },
       {std::nullopt, std::nullopt, "ValueError"}},
      {"id of the wrong kind",
       [](const char* k) {
         return Json{{"id", Json::array({1})}, {k, "x"}};
       },
       {std::nullopt, std::nullopt, "TypeError"}},
      {"null object",
       [](const char*) { return Json(nullptr); },
       {std::nullopt, std::nullopt, "TypeError"}},
      {"list object",
       [](const char*) {
         return Json::array({1, 2});
       },
       {std::nullopt, std::nullopt, "TypeError"}},
  };
  // Every entity is run against every case, and SCOPED_TRACE names the pair in any failure.
  for (const auto& entity : kEntities) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(entity.name) + ": " + c.what);
      Outcome got = entity.add(c.record(entity.key));
      EXPECT_EQ(got.id, c.expected.id);
      EXPECT_EQ(got.text, c.expected.text);
      // The bare "KeyError" in a case stands for the entity's own key. It is expanded here to the
      // quoted key, e.g. "KeyError 'name'".
      if (c.expected.error == "KeyError") {
        EXPECT_EQ(got.error, std::string("KeyError '") + entity.key + "'");
      } else {
        EXPECT_EQ(got.error, c.expected.error);
      }
    }
  }
}

// values() lists id, name, language, type, then the vod id passed to add. The text id "3" becomes
// 3, and the extra key x is ignored.
TEST(SubtitleAdd, FillsItsColumnsAndTheVodIdInOrder) {
  Subtitle full;
  full.add(Json{{"id", "3"}, {"name", "pt-BR"}, {"language", "pt"}, {"type", "srt"}, {"x", 1}}, 9);
  EXPECT_EQ(full.values(), (std::vector<Value>{3, "pt-BR", "pt", "srt", 9}));

  Subtitle no_vod;
  // A nullopt vod id and null id and name all come out as null values.
  no_vod.add(Json{{"id", nullptr}, {"name", nullptr}, {"language", "pt"}, {"type", "srt"}},
             std::nullopt);
  EXPECT_EQ(no_vod.values(), (std::vector<Value>{nullptr, nullptr, "pt", "srt", nullptr}));

  Subtitle no_type;
  // Without a type key, add raises KeyError "'type'". Id, name and language stay filled, but the
  // vod id stays null, so it is set only after the type lookup succeeds.
  try {
    no_type.add(Json{{"id", 3}, {"name", "n"}, {"language", "pt"}}, 9);
    ADD_FAILURE() << "accepted an entry without type";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "'type'");
  }
  EXPECT_EQ(no_type.values(), (std::vector<Value>{3, "n", "pt", nullptr, nullptr}));
}

// On a default-constructed link row, bond stores both keys in argument order, and a nullopt key
// comes back as a null value.
TEST(LinkBond, SetsBothKeysUnchanged) {
  TitleTroupe troupe;
  troupe.bond(1, std::nullopt);
  EXPECT_EQ(troupe.values(), (std::vector<Value>{1, nullptr}));
  TitleKind kind;
  kind.bond(2, 3);
  EXPECT_EQ(kind.values(), (std::vector<Value>{2, 3}));
  TitleHelmer helmer;
  helmer.bond(std::nullopt, 4);
  EXPECT_EQ(helmer.values(), (std::vector<Value>{nullptr, 4}));
}

// ---- stored rows ----

class EntityRows : public MediaDbTest {
 protected:
  // Every test here bonds to metadata row 20, so it is inserted before each one.
  void SetUp() override {
    MediaDbTest::SetUp();
    session().exec("INSERT INTO metadata (id) VALUES (20)");
  }
};

// Merges an entity row and bonds it to metadata 20, for each family.
struct Family {
  const char* link_table;
  std::function<void(std::optional<long long> id, std::optional<long long> metadata)> bond;
};

template <class E>
Family family(const char* link_table) {
  // The row is merged only when an id is given, then bonded to the metadata through
  // store_link::DB. A null id therefore reaches bond without any stored entity row.
  return {link_table, [](std::optional<long long> id, std::optional<long long> metadata) {
            E row;
            row.add(Json{{"id", id ? Json(*id) : Json(nullptr)}, {"name", "n"}});
            if (id) store_link::DB.session().merge(row);
            row.bond(metadata, store_link::DB);
          }};
}

// One family per link table: cast uses title_troupe, genre uses title_kind, director uses
// title_helmer.
const Family kFamilies[] = {family<Cast>("title_troupe"), family<Genre>("title_kind"),
                            family<Director>("title_helmer")};

// Bonding the same pair twice leaves a single link row in each table.
TEST_F(EntityRows, BondingAPairTwiceStoresOneLink) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.link_table);
    f.bond(30, 20);
    f.bond(30, 20);
    EXPECT_EQ(count(f.link_table), 1);
  }
  session().commit();
}

// A null entity id or a null metadata id throws invalid_argument, and neither attempt leaves a
// link row.
TEST_F(EntityRows, BondWithANullKeyIsRefusedAndWritesNothing) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.link_table);
    EXPECT_THROW(f.bond(std::nullopt, 20), std::invalid_argument);
    EXPECT_THROW(f.bond(30, std::nullopt), std::invalid_argument);
    EXPECT_EQ(count(f.link_table), 0);
  }
}

// Bonding an unmerged genre fails with a database error at the write. Once it is merged, bonding
// to metadata 99, which does not exist, fails the same way. Neither attempt leaves a link.
TEST_F(EntityRows, BondToAnUnstoredRowFailsAtTheWrite) {
  Genre unstored;
  unstored.add(Json{{"id", 31}, {"name", "Drama"}});
  EXPECT_THROW(unstored.bond(20, store_link::DB), platform::db::Error);
  Genre stored = unstored;
  session().merge(stored);
  EXPECT_THROW(stored.bond(99, store_link::DB), platform::db::Error);
  EXPECT_EQ(count("title_kind"), 0);
}

// Deleting metadata 20 removes its rows from all three link tables, while each cast, genre and
// director row stays.
TEST_F(EntityRows, DeletingMetadataDeletesItsLinksButNotThePeople) {
  for (const auto& f : kFamilies) f.bond(30, 20);
  session().exec("DELETE FROM metadata WHERE id = 20");
  session().commit();
  for (const char* link : {"title_troupe", "title_kind", "title_helmer"}) EXPECT_EQ(count(link), 0);
  for (const char* entity : {"cast", "genre", "director"}) EXPECT_EQ(count(entity), 1);
}

// Merging a second subtitle with the same id replaces every column, including the vod id. One row
// remains, pointing at vod 2.
TEST_F(EntityRows, ASubtitleImportedForASecondVodMovesToIt) {
  session().exec("INSERT INTO vod (id, name) VALUES (1, 'a'), (2, 'b')");
  Subtitle first;
  first.add(Json{{"id", 10}, {"name", "old"}, {"language", "pt"}, {"type", "srt"}}, 1);
  session().merge(first);
  Subtitle second;
  second.add(Json{{"id", 10}, {"name", "new"}, {"language", "en"}, {"type", "vtt"}}, 2);
  session().merge(second);
  session().commit();

  auto rows = session().all_of<Subtitle>("SELECT * FROM subtitle");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values(), (std::vector<Value>{10, "new", "en", "vtt", 2}));
}

// A vod referencing multimedia 7 is deleted, and the multimedia row stays with its original title.
TEST_F(EntityRows, DeletingAVodLeavesItsGroupRow) {
  Multimedia group;
  group.add(Json{{"id", 7}, {"originalTitle", "T"}});
  session().merge(group);
  session().exec("INSERT INTO vod (id, name, id_multimedia) VALUES (1, 'a', 7)");
  session().exec("DELETE FROM vod");
  session().commit();
  auto back = session().first_of<Multimedia>("SELECT * FROM multimedia WHERE id = ?", 7);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->original_title, "T");
}

}  // namespace
}  // namespace qvn::vod::vod_entities
