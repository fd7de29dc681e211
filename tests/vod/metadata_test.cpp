/*
 * Tests how MetadataVod::add turns one upstream JSON record into a metadata row and the rows
 * hanging off it: country, provider, studio, people, genres, directors and sale terms, linked
 * through title_troupe, title_kind, title_helmer and sale_terms. Each test starts from
 * MediaDbTest's fresh schema, and SetUp commits vods 1 and 2 for rows to point at. import() runs
 * add on the shared DB session, and rows() and ids() read back through that same session, so
 * uncommitted writes are visible. The cases cover re-import, one row per vod, missing and null
 * parts, refusal of another vod's metadata and malformed parts.
 */
#include "qvn/vod/vod_entities/metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvn/vod/store_link.hpp"
#include "tests/vod/media_db.hpp"

namespace qvn::vod::vod_entities {
namespace {

using platform::db::Value;
using qvn::testing::MediaDbTest;

// Every part is filled, with deliberately mixed JSON types: season is a number, episodeNumber is a
// string, and the second cast id is the string "31".
Json full_metadata() {
  return Json::parse(R"({
    "id": 20,
    "originalTitle": "The Title", "portugueseTitle": "O Título",
    "portugueseTitleEpisode": "Ep", "season": 2, "episodeNumber": "5",
    "category": "Series", "year": 2021, "boxOffice": 1.5, "ranking": "7",
    "originalLanguage": "en", "ageRating": "14", "synopsis": "Long text",
    "synopsisSummary": "Short", "audio": "en,pt", "subtitled": true, "version": "v1",
    "nationSource": {"id": 3, "initials": "BR"},
    "provider": {"id": 4, "name": "Prov"},
    "studio": {"id": 5, "name": "Stud"},
    "cast": [{"id": 30, "name": "Ana"}, {"id": "31", "name": "Bia"}],
    "genres": [{"id": 40, "name": "Drama"}],
    "directors": [{"id": 50, "name": "Rui"}],
    "saleTerms": [{"id": 60, "startDate": "2021-03-15", "endDate": null, "billingId": "b",
                   "product": "p", "channel": "c", "charge": "9.90"}]
  })");
}

class MetadataImport : public MediaDbTest {
 protected:
  // Vods 1 and 2 are committed before each test, so metadata rows can reference them. Vod 999 is
  // absent, which the last test relies on.
  void SetUp() override {
    MediaDbTest::SetUp();
    session().exec("INSERT INTO vod (id, name) VALUES (1, 'v1'), (2, 'v2')");
    session().commit();
  }

  // By default the record belongs to vod 1. Passing std::nullopt imports it with no vod. The
  // returned object carries the id the import settled on.
  MetadataVod import(const Json& record, std::optional<long long> vod = 1) {
    MetadataVod m;
    m.add(record, store_link::DB, vod);
    return m;
  }

  std::vector<MetadataVod> rows() {
    return session().all_of<MetadataVod>("SELECT * FROM metadata ORDER BY id");
  }
  // Reads the first column of each row as an integer. A NULL in that column would be dereferenced,
  // so only non-null columns are queried.
  std::vector<long long> ids(const std::string& sql) {
    std::vector<long long> out;
    for (const auto& row : session().query(sql)) out.push_back(*row.get<long long>(0));
    return out;
  }
};

TEST_F(MetadataImport, StoresTheRowAndEverythingThatHangsOffIt) {
  MetadataVod m = import(full_metadata());
  session().commit();
  // The id comes from the record's own "id", not from the database.
  EXPECT_EQ(m.id, 20);

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // Twenty-one columns in table order, ending with nation_source 3, provider 4, studio 5 and vod
  // 1. Scalars are stored as text: season 2 becomes "2", year 2021 becomes "2021", boxOffice 1.5
  // becomes "1.5" and subtitled true becomes "True".
  EXPECT_EQ(stored[0].values(),
            (std::vector<Value>{20,      "The Title", "O Título", "Ep", "2",  "5",         "Series",
                                "2021",  "1.5",       "7",        "en", "14", "Long text", "Short",
                                "en,pt", "True",      "v1",       3,    4,    5,           1}));
  EXPECT_EQ(session().scalar("SELECT initials FROM nation_source WHERE id = 3"), Value("BR"));
  EXPECT_EQ(session().scalar("SELECT name FROM provider WHERE id = 4"), Value("Prov"));
  EXPECT_EQ(session().scalar("SELECT name FROM studio WHERE id = 5"), Value("Stud"));
  // The string id "31" is stored as the integer 31.
  EXPECT_EQ(ids("SELECT id_cast FROM title_troupe WHERE id_metadata = 20 ORDER BY 1"),
            (std::vector<long long>{30, 31}));
  EXPECT_EQ(ids("SELECT id_genre FROM title_kind WHERE id_metadata = 20"),
            std::vector<long long>{40});
  EXPECT_EQ(ids("SELECT id_director FROM title_helmer WHERE id_metadata = 20"),
            std::vector<long long>{50});
  EXPECT_EQ(ids("SELECT id FROM sale_terms WHERE id_metadata = 20"), std::vector<long long>{60});
  // cast is quoted because CAST is an SQL keyword.
  EXPECT_EQ(session().scalar("SELECT name FROM \"cast\" WHERE id = 31"), Value("Bia"));
}

// A present list replaces the stored links, cast becoming [32]. An empty list clears them, as
// saleTerms does. An absent key leaves the links alone, so genre 40 stays.
TEST_F(MetadataImport, ReimportReplacesTheVodsRowAndTheListsItCarries) {
  import(full_metadata());
  Json again = full_metadata();
  again["originalTitle"] = "New Title";
  again["cast"] = Json::array({{{"id", 32}, {"name", "Cris"}}});
  again["saleTerms"] = Json::array();
  again.erase("genres");  // absent: the stored genre links stay
  import(again);
  session().commit();

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].original_title, "New Title");
  EXPECT_EQ(ids("SELECT id_cast FROM title_troupe"), std::vector<long long>{32});
  EXPECT_EQ(ids("SELECT id_genre FROM title_kind"), std::vector<long long>{40});
  EXPECT_EQ(count("sale_terms"), 0);
  // Ana 30, Bia 31 and Cris 32 all remain, because re-import unlinks people without deleting them.
  EXPECT_EQ(count("cast"), 3);  // people stay; only links go
}

TEST_F(MetadataImport, NeverDuplicatesTheMetadataOfAVod) {
  struct Case {
    const char* what;
    Json first_id;
    Json second_id;
    // Zero stands for the id the first import produced. With no upstream id, that value is only
    // known at run time.
    long long expected_id;  // 0: the first row's id
  };
  // In each case the second import must update the single row. When the upstream id changes, for
  // example 20 to 21, the row and its links take the new id.
  const Case cases[] = {
      {"same upstream id", 20, 20, 20},
      {"no upstream id", nullptr, nullptr, 0},
      {"upstream id dropped", 20, nullptr, 20},
      {"upstream id changed", 20, 21, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session().exec("DELETE FROM metadata");
    Json record = full_metadata();
    record["id"] = c.first_id;
    long long first = *import(record).id;
    record["id"] = c.second_id;
    // The changed version shows that the surviving row holds the second import's values, not the
    // first's.
    record["version"] = "v2";
    MetadataVod second = import(record);

    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    // For "no upstream id", expected becomes whatever id the first import returned.
    long long expected = c.expected_id ? c.expected_id : first;
    EXPECT_EQ(stored[0].id, expected);
    EXPECT_EQ(second.id, expected);
    EXPECT_EQ(stored[0].version, "v2");
    EXPECT_EQ(stored[0].id_vod, 1);
    EXPECT_EQ(ids("SELECT DISTINCT id_metadata FROM title_troupe"),
              std::vector<long long>{expected});
    EXPECT_EQ(ids("SELECT id_metadata FROM sale_terms"), std::vector<long long>{expected});
  }
  session().commit();
}

TEST_F(MetadataImport, MissingKeysReadAsNullAndAbsentPartsAreSkipped) {
  // Only a null season and an unknown key are given. The unknown key is ignored, and every other
  // column reads as null.
  MetadataVod m = import(Json{{"season", nullptr}, {"unknown", 1}});
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // Twenty-one null Values, with only the id at index 0 and id_vod 1 at index 20 set.
  std::vector<Value> expected(21);
  expected[0] = *m.id;
  expected[20] = 1;
  EXPECT_EQ(stored[0].values(), expected);
  // No row is made in any of these tables when the record lacks that part.
  for (const char* table :
       {"nation_source", "provider", "studio", "cast", "title_troupe", "sale_terms"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
}

TEST_F(MetadataImport, ANullMetadataObjectStoresNothing) {
  // A JSON null record returns with no id and writes no metadata row.
  MetadataVod m = import(Json(nullptr));
  EXPECT_EQ(m.id, std::nullopt);
  EXPECT_EQ(count("metadata"), 0);
}

// Vods 1 and 2 each keep their own row, 20 and 21. Both vod-less imports of 22 land in one row
// with a NULL id_vod, so three rows result.
TEST_F(MetadataImport, TwoVodsKeepTheirOwnRowsAndVodlessRowsMergeById) {
  Json record = full_metadata();
  import(record, 1);
  record["id"] = 21;
  import(record, 2);
  record["id"] = 22;
  import(record, std::nullopt);
  import(record, std::nullopt);
  EXPECT_EQ(ids("SELECT id FROM metadata ORDER BY id"), (std::vector<long long>{20, 21, 22}));
  EXPECT_EQ(session().scalar("SELECT id_vod FROM metadata WHERE id = 22"), Value());
}

TEST_F(MetadataImport, RefusesMetadataThatAnotherVodOwns) {
  import(full_metadata(), 1);
  session().commit();
  // Every row of the metadata, link, sale_terms, provider and cast tables, in a fixed order, so
  // any partial write changes the snapshot.
  auto snapshot = [&] {
    std::vector<std::vector<Value>> out;
    for (const char* sql :
         {"SELECT * FROM metadata ORDER BY id", "SELECT * FROM title_troupe ORDER BY 1, 2",
          "SELECT * FROM title_kind ORDER BY 1, 2", "SELECT * FROM title_helmer ORDER BY 1, 2",
          "SELECT * FROM sale_terms ORDER BY id", "SELECT * FROM provider ORDER BY id",
          "SELECT * FROM \"cast\" ORDER BY id"}) {
      for (const auto& row : session().query(sql)) out.push_back(row.values());
    }
    return out;
  };
  const auto before = snapshot();

  struct Case {
    const char* what;
    std::optional<long long> vod;
    const char* message;
  };
  // The message takes the form "metadata <id> belongs to vod <owner>, not to vod <requested>",
  // with "None" when no vod is given.
  const Case cases[] = {
      {"a second vod", 2, "metadata 20 belongs to vod 1, not to vod 2"},
      {"a vod-less record", std::nullopt, "metadata 20 belongs to vod 1, not to vod None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json record = full_metadata();
    record["originalTitle"] = "Taken";
    // A changed provider name, a new cast member and emptied sale terms make any write done before
    // the refusal visible in the snapshot.
    record["provider"]["name"] = "Other";
    record["cast"] = Json::array({{{"id", 33}, {"name", "Duda"}}});
    record["saleTerms"] = Json::array();
    try {
      import(record, c.vod);
      ADD_FAILURE() << "import accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // Nothing written, not even pending in the session.
    EXPECT_EQ(snapshot(), before);
    // The refusal also leaves no transaction open in the session.
    EXPECT_FALSE(session().in_transaction());
  }
}

TEST_F(MetadataImport, BadPartsFailTheImport) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  // Each case makes one change to an otherwise valid record, so the failure can only come from
  // that change.
  const Case cases[] = {
      {"metadata is a list", [](Json& r) { r = Json::array({1}); }},
      {"country without id", [](Json& r) { r["nationSource"]["id"] = nullptr; }},
      {"provider without name", [](Json& r) { r["provider"].erase("name"); }},
      {"studio is a text", [](Json& r) { r["studio"] = "S"; }},
      {"cast is an object",
       [](Json& r) {
         r["cast"] = Json{{"id", 1}};
       }},
      {"cast member without id", [](Json& r) { r["cast"][0]["id"] = nullptr; }},
      {"genre without name", [](Json& r) { r["genres"][0].erase("name"); }},
      {"director with a bad id", [](Json& r) { r["directors"][0]["id"] = "x"; }},
      {"terms with a bad date", [](Json& r) { r["saleTerms"][0]["startDate"] = "2021-02-30"; }},
      {"bad metadata id", [](Json& r) { r["id"] = "1.5"; }},
      {"title is a list", [](Json& r) { r["originalTitle"] = Json::array({"a"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json record = full_metadata();
    c.change(record);
    EXPECT_ANY_THROW(import(record));
    // A failed import may leave writes pending, so they are rolled back before checking and before
    // the next case.
    session().rollback();
    EXPECT_EQ(count("metadata"), 0);
  }
}

// An unknown vod is not refused up front like another vod's metadata. It fails as a
// platform::db::Error when the row is written.
TEST_F(MetadataImport, AVodThatIsNotStoredFailsAtTheMetadataWrite) {
  EXPECT_THROW(import(full_metadata(), 999), platform::db::Error);
}

}  // namespace
}  // namespace qvn::vod::vod_entities
