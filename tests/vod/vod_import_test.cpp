// Storing upstream records as vods (with group, subtitles and metadata), the
// minimal mapping the vod listing answers, and the lookups by name.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/pytext.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"
#include "tests/vod/media_db.hpp"

namespace qvn::vod::vod_entities {
namespace {

using platform::db::Value;
using platform::pytext::TypeError;
using platform::pytext::ValueError;
using qvn::testing::MediaDbTest;

// Builds a time point from calendar fields through sys_days. For example, at(2021, 3, 15, 10, 20,
// 30, 123000) is the value expected from "2021-03-15T10:20:30.123", where ".123" means 123000
// microseconds.
TimePoint at(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// One vod of group 7 as the upstream catalogue answers it.
Json record(long long id = 101, const std::string& name = "Title_1") {
  // Template record whose id, name, subtitle ids and metadata id are overwritten below, so several
  // records can be imported without their child rows sharing keys.
  Json r = Json::parse(R"({
    "id": 0, "name": "", "path": "/vod/Title_1",
    "created_at_vod": "2021-03-15T10:20:30.123",
    "updated_at_vod": "2022-01-02T03:04:05.000001",
    "size": "1048576", "available": true, "video_duration": "01:30:00",
    "id_multimedia": 7,
    "multimedia": {"id": 7, "originalTitle": "The Title"},
    "subtitles": [
      {"id": 501, "name": "Portuguese", "language": "pt-BR", "type": "srt"},
      {"id": 502, "name": "English", "language": "en", "type": "vtt"}
    ],
    "metadata": {
      "id": 20, "originalTitle": "The Title", "portugueseTitle": "O Título",
      "season": 1, "year": 2021,
      "provider": {"id": 4, "name": "Prov"},
      "cast": [{"id": 30, "name": "Ana"}]
    }
  })");
  r["id"] = id;
  r["name"] = name;
  // Child ids derive from the vod id. Id 101 gives subtitles 1011 and 1012 and metadata 1101.
  r["subtitles"][0]["id"] = id * 10 + 1;
  r["subtitles"][1]["id"] = id * 10 + 2;
  r["metadata"]["id"] = id + 1000;
  return r;
}

class VodImport : public MediaDbTest {
 protected:
  // Reads the vod row back through the session; an empty optional means no row with that id.
  std::optional<Vod> stored(long long id) {
    return session().first_of<Vod>("SELECT * FROM vod WHERE id = ?", id);
  }
  // Flattens any query result into vectors of values so that whole tables can be compared at once.
  std::vector<std::vector<Value>> rows(const std::string& sql) {
    std::vector<std::vector<Value>> out;
    for (const auto& row : session().query(sql)) out.push_back(row.values());
    return out;
  }
};

TEST_F(VodImport, StoresVodGroupSubtitlesAndMetadata) {
  Vod vod;
  vod.add(record(), store_link::DB);
  session().commit();

  auto row = stored(101);
  ASSERT_TRUE(row);
  // Columns in table order: id, name, path, created, updated, size, quarantine, video_duration,
  // available, id_multimedia. The upstream string "1048576" is stored as an integer.
  EXPECT_EQ(row->values(), (std::vector<Value>{
                               101, "Title_1", "/vod/Title_1", at(2021, 3, 15, 10, 20, 30, 123000),
                               at(2022, 1, 2, 3, 4, 5, 1), 1048576, nullptr, "01:30:00", true, 7}));
  EXPECT_EQ(rows("SELECT * FROM multimedia"), (std::vector<std::vector<Value>>{{7, "The Title"}}));
  EXPECT_EQ(rows("SELECT * FROM subtitle ORDER BY id"),
            (std::vector<std::vector<Value>>{{1011, "Portuguese", "pt-BR", "srt", 101},
                                             {1012, "English", "en", "vtt", 101}}));
  // Season is stored as the text "1" although upstream sends the number 1. The single cast entry
  // yields one title_troupe row.
  EXPECT_EQ(rows("SELECT id, id_vod, portuguese_title, season, id_provider FROM metadata"),
            (std::vector<std::vector<Value>>{{1101, 101, "O Título", "1", 4}}));
  EXPECT_EQ(count("title_troupe"), 1);

  // The object keeps what each step made.
  ASSERT_TRUE(vod.multimedia);
  EXPECT_EQ(vod.multimedia->original_title, "The Title");
  ASSERT_EQ(vod.subtitles.size(), 2u);
  EXPECT_EQ(vod.subtitles[1].language, "en");
  ASSERT_TRUE(vod.metadataVod);
  EXPECT_EQ(vod.metadataVod->id_vod, 101);
}

TEST_F(VodImport, MergesWithoutCommitting) {
  Vod vod;
  vod.add(record(), store_link::DB);
  // add leaves its writes in an open transaction, and a rollback removes them from all four
  // tables, so committing is up to the caller.
  EXPECT_TRUE(session().in_transaction());
  session().rollback();
  for (const char* table : {"vod", "multimedia", "subtitle", "metadata"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
}

TEST_F(VodImport, ReimportKeepsFileLocationsAndChangesNoRowCount) {
  Vod first;
  first.add(record(), store_link::DB);
  session().commit();
  // A file location and a quarantine time are set outside the import, so the test can check what a
  // second import leaves alone.
  session().exec("INSERT INTO file_location (id, vod_id, location) VALUES (1, 101, 'local')");
  session().exec("UPDATE vod SET quarantine = '2023-05-01 00:00:00.000000' WHERE id = 101");
  session().commit();
  const char* tables[] = {"vod",      "multimedia",    "subtitle",
                          "metadata", "file_location", "title_troupe"};
  std::vector<long long> before;
  for (const char* t : tables) before.push_back(count(t));

  Json again = record();
  again["updated_at_vod"] = "2024-06-01T00:00:00.5";
  again["available"] = false;
  again["subtitles"].erase(1);  // no longer listed: the stored row stays
  Vod second;
  second.add(again, store_link::DB);
  session().commit();

  // Every table keeps its row count, so the reimport updates existing rows by id instead of adding
  // new ones.
  for (std::size_t i = 0; i < std::size(tables); ++i)
    EXPECT_EQ(count(tables[i]), before[i]) << tables[i];
  auto row = stored(101);
  ASSERT_TRUE(row);
  // The fraction ".5" is read as 500000 microseconds.
  EXPECT_EQ(row->updated_at, at(2024, 6, 1, 0, 0, 0, 500000));
  EXPECT_EQ(row->available, false);
  EXPECT_EQ(row->quarantine, std::nullopt);  // an import takes a vod out of quarantine
  EXPECT_EQ(session().scalar("SELECT location FROM file_location WHERE vod_id = 101"),
            Value("local"));
}

// One object is reused for three records. Group 7 is stored once, each vod adds two subtitles (six
// in total) and its own metadata (three), and the object's fields end up holding the last record.
TEST_F(VodImport, GroupOfThreeThroughOneObjectGivesThreeVods) {
  Vod vod;
  for (long long id : {101, 102, 103})
    vod.add(record(id, "Title_" + std::to_string(id)), store_link::DB);
  session().commit();

  EXPECT_EQ(rows("SELECT id, name, id_multimedia FROM vod ORDER BY id"),
            (std::vector<std::vector<Value>>{
                {101, "Title_101", 7}, {102, "Title_102", 7}, {103, "Title_103", 7}}));
  EXPECT_EQ(count("multimedia"), 1);
  EXPECT_EQ(count("subtitle"), 6);
  EXPECT_EQ(count("metadata"), 3);
  EXPECT_EQ(vod.id, 103);
  EXPECT_EQ(vod.name, "Title_103");
}

TEST_F(VodImport, SameNameUnderAnotherIdAddsASecondRow) {
  Vod vod;
  vod.add(record(101, "Same"), store_link::DB);
  vod.add(record(102, "Same"), store_link::DB);
  session().commit();
  // Rows are keyed by id, not by name, so a repeated name gives a second row.
  EXPECT_EQ(*session().scalar("SELECT count(*) FROM vod WHERE name = 'Same'").as<long long>(), 2);
}

TEST_F(VodImport, ReadsUpstreamTimesOnlyInTheirOwnLayout) {
  // The accepted layout requires the "T" separator and a fraction of one to six digits, padded to
  // microseconds. One-digit fields and a lowercase "t" are also accepted. A missing fraction, a
  // trailing zone, a seventh digit, a space separator, an impossible date or an empty string raise
  // ValueError. Non-strings raise TypeError naming None, int or float. Messages are compared
  // exactly.
  const std::string layout = "'%Y-%m-%dT%H:%M:%S.%f'";
  auto no_match = [&](const std::string& text) {
    return "time data '" + text + "' does not match format " + layout;
  };
  enum Outcome { Accepted, Value, Type };
  struct Case {
    Json text;
    Outcome outcome;
    std::optional<TimePoint> expected;  // when accepted
    std::string error;                  // the message of the conversion's error
  };
  const Case cases[] = {
      {"2021-03-15T10:20:30.123", Accepted, at(2021, 3, 15, 10, 20, 30, 123000), ""},
      {"2021-03-15T10:20:30.5", Accepted, at(2021, 3, 15, 10, 20, 30, 500000), ""},
      {"2021-03-15T10:20:30.123456", Accepted, at(2021, 3, 15, 10, 20, 30, 123456), ""},
      {"2021-03-15T10:20:30.000000", Accepted, at(2021, 3, 15, 10, 20, 30), ""},
      {"2021-3-5T1:2:3.5", Accepted, at(2021, 3, 5, 1, 2, 3, 500000), ""},  // one-digit fields
      {"2021-03-15t10:20:30.123", Accepted, at(2021, 3, 15, 10, 20, 30, 123000), ""},
      {"2021-03-15T10:20:30", Value, std::nullopt, no_match("2021-03-15T10:20:30")},
      {"2021-03-15T10:20:30.123Z", Value, std::nullopt, "unconverted data remains: Z"},
      {"2021-03-15T10:20:30.123+00:00", Value, std::nullopt, "unconverted data remains: +00:00"},
      {"2021-03-15T10:20:30.1234567", Value, std::nullopt, "unconverted data remains: 7"},
      {"2021-03-15 10:20:30.123", Value, std::nullopt, no_match("2021-03-15 10:20:30.123")},
      {"2021-02-30T10:20:30.123", Value, std::nullopt, "day is out of range for month"},
      {"", Value, std::nullopt, no_match("")},
      {nullptr, Type, std::nullopt, "strptime() argument 1 must be str, not NoneType"},
      {1615803630, Type, std::nullopt, "strptime() argument 1 must be str, not int"},
      {16158036.5, Type, std::nullopt, "strptime() argument 1 must be str, not float"},
  };
  for (const auto& c : cases) {
    for (const char* key : {"created_at_vod", "updated_at_vod"}) {
      SCOPED_TRACE(c.text.dump() + " in " + key);
      // Rolling back at the start of each pass discards the previous pass's import, including
      // accepted ones, which are never committed, so the count below sees only this pass.
      session().rollback();
      Json r = record();
      r[key] = c.text;
      Vod vod;
      if (c.outcome == Accepted) {
        vod.add(r, store_link::DB);
        auto row = stored(101);
        ASSERT_TRUE(row);
        EXPECT_EQ(std::string(key) == "created_at_vod" ? row->created_at : row->updated_at,
                  c.expected);
        continue;
      }
      try {
        vod.add(r, store_link::DB);
        ADD_FAILURE() << "imported";
      } catch (const ValueError& e) {
        EXPECT_EQ(c.outcome, Value);
        EXPECT_EQ(std::string(e.what()), c.error);
      } catch (const TypeError& e) {
        EXPECT_EQ(c.outcome, Type);
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // A failed conversion leaves no vod row behind.
      EXPECT_EQ(count("vod"), 0);
    }
  }
}

// Each listed key is required. The KeyError message is the key in single quotes, for example
// 'size'. "multimedia" is not in the list; its absence is handled below.
TEST_F(VodImport, MissingKeyFailsTheImport) {
  for (const char* key :
       {"id", "name", "path", "created_at_vod", "updated_at_vod", "size", "available",
        "video_duration", "id_multimedia", "subtitles", "metadata"}) {
    SCOPED_TRACE(key);
    session().rollback();
    Json r = record();
    r.erase(key);
    Vod vod;
    try {
      vod.add(r, store_link::DB);
      FAIL() << "imported without " << key;
    } catch (const KeyError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + key + "'");
    }
  }
}

TEST_F(VodImport, BadValuesFailTheImport) {
  struct Case {
    const char* key;
    Json value;
  };
  // Each value is the wrong kind for its key: a non-numeric id, a fractional size, an array group
  // id, non-boolean availability, a subtitles value that is not an array (null included), and an
  // array as the name.
  const Case cases[] = {
      {"id", "x1"},
      {"size", "12.5"},
      {"id_multimedia", Json::array()},
      {"available", "yes"},
      {"available", 2},
      {"subtitles", "pt"},
      {"subtitles", nullptr},
      {"subtitles", Json::object({{"id", 1}})},
      {"name", Json::array({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    session().rollback();
    Json r = record();
    r[c.key] = c.value;
    Vod vod;
    EXPECT_ANY_THROW(vod.add(r, store_link::DB));
  }
}

TEST_F(VodImport, GroupStepFailuresAreIgnored) {
  struct Case {
    const char* what;
    bool drop_key;
    Json group;
  };
  const Case cases[] = {
      {"no multimedia key", true, nullptr},
      {"null group", false, nullptr},
      {"group without originalTitle", false, Json::object({{"id", 9}})},
      {"group with a bad id", false, Json::object({{"id", "x"}, {"originalTitle", "T"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session().rollback();
    Json r = record();
    // The group id is nulled so that the vod row needs no stored group. Any failure in the group
    // step is then ignored: no multimedia row is written, and the vod is still stored.
    r["id_multimedia"] = nullptr;
    if (c.drop_key) {
      r.erase("multimedia");
    } else {
      r["multimedia"] = c.group;
    }
    Vod vod;
    vod.add(r, store_link::DB);
    EXPECT_EQ(count("multimedia"), 0);
    auto row = stored(101);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id_multimedia, std::nullopt);
    EXPECT_TRUE(vod.multimedia);  // set even when unfilled
  }
}

TEST_F(VodImport, GroupIdWithoutAStoredGroupFailsOnTheForeignKey) {
  Json r = record();
  // With the group step skipped, the vod row points at a missing group. The database rejects it
  // with platform::db::Error and no vod row remains.
  r["multimedia"] = nullptr;  // id_multimedia 7 names no stored group
  Vod vod;
  EXPECT_THROW(vod.add(r, store_link::DB), platform::db::Error);
  EXPECT_EQ(count("vod"), 0);
}

// An empty subtitle list still stores the vod and leaves the object's subtitle list empty.
TEST_F(VodImport, EmptySubtitleListMergesNone) {
  Json r = record();
  r["subtitles"] = Json::array();
  Vod vod;
  vod.add(r, store_link::DB);
  EXPECT_TRUE(vod.subtitles.empty());
  EXPECT_EQ(count("subtitle"), 0);
  EXPECT_EQ(count("vod"), 1);
}

// ---- the minimal mapping ----

TEST_F(VodImport, ArrayMinimalGolden) {
  Vod vod;
  vod.add(record(), store_link::DB);
  // The minimal mapping uses camelCase keys for the dates and the group. Times are written with a
  // space separator and six fraction digits. available becomes the strings "True" or "False", and
  // unset fields become null. The object after import and the row read back give the same text.
  const std::string imported =
      R"({"id":101,"name":"Title_1","path":"/vod/Title_1","createdAt":"2021-03-15 10:20:30.123000",)"
      R"("updatedAt":"2022-01-02 03:04:05.000001","size":1048576,"quarantine":null,)"
      R"("available":"True","video_duration":"01:30:00","idMultimedia":7})";
  EXPECT_EQ(vod.arrayMinimal().dump(), imported);
  // The same from the stored row.
  EXPECT_EQ(stored(101)->arrayMinimal().dump(), imported);

  Vod empty;
  EXPECT_EQ(empty.arrayMinimal().dump(),
            R"({"id":null,"name":null,"path":null,"createdAt":null,"updatedAt":null,"size":null,)"
            R"("quarantine":null,"available":null,"video_duration":null,"idMultimedia":null})");

  Vod whole;
  whole.id = 5;
  whole.created_at = at(2021, 3, 15, 10, 20, 30);  // no microseconds: no fraction
  // Ten microseconds still produce all six fraction digits, ".000010".
  whole.quarantine = at(2024, 1, 1, 0, 0, 0, 10);
  whole.available = false;
  EXPECT_EQ(whole.arrayMinimal().dump(),
            R"({"id":5,"name":null,"path":null,"createdAt":"2021-03-15 10:20:30","updatedAt":null,)"
            R"("size":null,"quarantine":"2024-01-01 00:00:00.000010","available":"False",)"
            R"("video_duration":null,"idMultimedia":null})");
}

TEST_F(VodImport, ArrayMinimalIsANewMappingEachCall) {
  Vod vod;
  vod.id = 1;
  // Each call builds a fresh Json value, so editing one result never changes a later one.
  Json first = vod.arrayMinimal();
  first["extra"] = 1;
  EXPECT_FALSE(vod.arrayMinimal().contains("extra"));
}

// ---- lookups ----

TEST_F(VodImport, LookupsByName) {
  Vod vod;
  vod.add(record(101, "Grouped"), store_link::DB);
  Json alone = record(201, "Alone");
  alone["id_multimedia"] = nullptr;
  alone["metadata"] = nullptr;
  vod.add(alone, store_link::DB);
  session().commit();

  // vodHasManyFiles answers the group id, or nullopt for a vod without a group.
  // getVodOriginalTitle throws runtime_error in that case. An unknown name makes both throw
  // VodNotFoundError.
  EXPECT_EQ(Vod::vodHasManyFiles("Grouped"), 7);
  EXPECT_EQ(Vod::vodHasManyFiles("Alone"), std::nullopt);
  EXPECT_THROW(Vod::vodHasManyFiles("Nobody"), VodNotFoundError);

  EXPECT_EQ(Vod::getVodOriginalTitle("Grouped"), "The Title");
  EXPECT_THROW(Vod::getVodOriginalTitle("Alone"), std::runtime_error);
  EXPECT_THROW(Vod::getVodOriginalTitle("Nobody"), VodNotFoundError);

  auto grouped = stored(101);
  grouped->loadMetadata();
  ASSERT_TRUE(grouped->metadataVod);
  EXPECT_EQ(grouped->metadataVod->portuguese_title, "O Título");
  auto lone = stored(201);
  // Preset to a value so the check proves that loadMetadata clears it when no metadata row exists.
  lone->metadataVod = MetadataVod{};
  lone->loadMetadata();
  EXPECT_EQ(lone->metadataVod, std::nullopt);
}

// A multimedia row with id 0 exists, yet a vod with group id 0 gets the same answers as a vod with
// no group. The error text names the vod, for example "vod Zero belongs to no multimedia group".
TEST_F(VodImport, GroupZeroIsNoGroupForTheLookups) {
  Vod vod;
  Json zero = record(301, "Zero");
  zero["id_multimedia"] = 0;
  zero["multimedia"] = Json::object({{"id", 0}, {"originalTitle", "Row Zero"}});
  vod.add(zero, store_link::DB);
  Json alone = record(201, "Alone");
  alone["id_multimedia"] = nullptr;
  vod.add(alone, store_link::DB);
  session().commit();
  ASSERT_EQ(session().scalar("SELECT original_title FROM multimedia WHERE id = 0"),
            Value("Row Zero"));

  for (const std::string name : {"Zero", "Alone"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Vod::vodHasManyFiles(name), std::nullopt);
    // Only a runtime_error that is not a VodNotFoundError passes. A returned title or a not-found
    // answer fails the case.
    try {
      Vod::getVodOriginalTitle(name);
      ADD_FAILURE() << "answered a title";
    } catch (const VodNotFoundError&) {
      ADD_FAILURE() << "answered not found";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "vod " + name + " belongs to no multimedia group");
    }
  }
}

TEST_F(VodImport, PrepareToJsonWritesTheAttributeMapping) {
  Vod vod;
  vod.add(record(), store_link::DB);
  // The attribute mapping uses snake_case names, six-digit fractions and a JSON boolean for
  // available. It nests the group, subtitles and metadata that the import attached.
  Json mapping = prepareToJson::default_(vod);
  EXPECT_EQ(mapping["created_at"], "2021-03-15 10:20:30.123000");
  EXPECT_EQ(mapping["available"], true);
  EXPECT_EQ(mapping["multimedia"].dump(), R"({"id":7,"original_title":"The Title"})");
  EXPECT_EQ(mapping["subtitles"].size(), 2u);
  EXPECT_EQ(mapping["subtitles"][0]["id_vod"], 101);
  EXPECT_EQ(mapping["metadataVod"]["id"], 1101);

  // A row read from the database has no attached group or subtitles, so the mapping shows null and
  // an empty list.
  Vod read_back = *stored(101);
  Json plain = prepareToJson::default_(read_back);
  EXPECT_TRUE(plain["multimedia"].is_null());
  EXPECT_TRUE(plain["subtitles"].empty());
}

}  // namespace
}  // namespace qvn::vod::vod_entities
