/*
 * Checks how SaleTerms::add fills a row from a JSON record plus an owning metadata id. The tests
 * cover which date texts it accepts, the column order and conversions, and which columns are
 * already set when it throws partway. The last test, on a real media database, checks that stored
 * rows are deleted with their metadata row, while rows of another owner or of none remain.
 */
#include "qvn/vod/vod_entities/sale_terms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/vod/media_db.hpp"

namespace qvn::vod::vod_entities {
namespace {

using platform::db::Value;
using qvn::testing::MediaDbTest;

// Record id 40 with the given dates and fixed values for the other columns, so each test varies
// only what it checks.
Json terms(Json start, Json end) {
  return Json{{"id", 40},
              {"startDate", std::move(start)},
              {"endDate", std::move(end)},
              {"billingId", "b"},
              {"product", "p"},
              {"channel", "c"},
              {"charge", "9.90"}};
}

// The stored text of a date column, or "NULL".
std::string stored(const std::optional<TimePoint>& t) { return platform::db::to_string(Value(t)); }

// A date must be a string of a 4-digit year from 0001 to 9999 and a 1- or 2-digit month and day,
// naming a real calendar day, with no time, spaces or other separators. Null is stored as NULL;
// numbers and booleans fail. Valid dates are stored as midnight with microseconds.
TEST(SaleTermsAdd, DatesMustBeCalendarDatesInTheDateOnlyForm) {
  struct Case {
    Json value;
    const char* expected;  // stored text, or "error"
  };
  const Case cases[] = {
      {"2021-03-15", "2021-03-15 00:00:00.000000"},
      {nullptr, "NULL"},
      {"2021-3-5", "2021-03-05 00:00:00.000000"},
      {"2024-02-29", "2024-02-29 00:00:00.000000"},
      {"0001-01-01", "0001-01-01 00:00:00.000000"},
      {"9999-12-31", "9999-12-31 00:00:00.000000"},
      {"2021-03-5", "2021-03-05 00:00:00.000000"},
      {"0000-01-01", "error"},
      {"2021-00-10", "error"},
      {"2021-01-00", "error"},
      {"2021-1a-01", "error"},
      {"2021+01-01", "error"},
      {"2021-03-15T10:00:00", "error"},
      {"2021-03-15 10:00:00", "error"},
      {"2021-03-15 ", "error"},
      {" 2021-03-15", "error"},
      {"", "error"},
      {"2021-02-30", "error"},
      {"2023-02-29", "error"},
      {"2021-13-01", "error"},
      {"2021-04-31", "error"},
      {"21-03-15", "error"},
      {"15/03/2021", "error"},
      {20210315, "error"},
      {true, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    SaleTerms row;
    bool failed = false;
    try {
      // The end date is null, so only the start date decides the outcome. The owner is 20.
      row.add(terms(c.value, nullptr), 20);
    } catch (const std::exception&) {
      failed = true;
    }
    if (std::string(c.expected) == "error") {
      EXPECT_TRUE(failed);
      // The id is filled before the dates, and billing_id after them, so a failed date leaves id
      // set and billing_id empty.
      EXPECT_EQ(row.id, 40);  // set before the date failed
      EXPECT_EQ(row.billing_id, std::nullopt);
    } else {
      ASSERT_FALSE(failed);
      EXPECT_EQ(stored(row.start_date), c.expected);
    }
  }
}

// values() order is id, start, end, billingId, product, channel, charge, owner. Numeric billingId
// and charge become text, unknown keys are ignored, and an end before the start is stored as
// given.
TEST(SaleTermsAdd, FillsEveryColumnInOrder) {
  SaleTerms row;
  Json record = terms("2022-01-31", "2021-01-01");  // end before start: kept as it comes
  record["charge"] = 12;
  record["billingId"] = 777;
  record["ignored"] = "x";
  row.add(record, 20);
  EXPECT_EQ(row.values(),
            (std::vector<Value>{40, "2022-01-31 00:00:00.000000", "2021-01-01 00:00:00.000000",
                                "777", "p", "c", "12", 20}));
}

// Each failure keeps what came before it. A bad end keeps id and start. A non-numeric id throws
// ValueError with all 8 columns empty. A missing channel throws KeyError naming the quoted key,
// after product was set and before channel and the owner.
TEST(SaleTermsAdd, FailuresLeaveTheColumnsSetBeforeThem) {
  SaleTerms bad_end;
  EXPECT_ANY_THROW(bad_end.add(terms("2021-03-15", "2021-03-15T00:00:00"), 20));
  EXPECT_EQ(bad_end.id, 40);
  EXPECT_EQ(stored(bad_end.start_date), "2021-03-15 00:00:00.000000");
  EXPECT_EQ(bad_end.end_date, std::nullopt);

  SaleTerms bad_id;
  Json record = terms(nullptr, nullptr);
  record["id"] = "x1";
  EXPECT_THROW(bad_id.add(record, 20), platform::pytext::ValueError);
  EXPECT_EQ(bad_id.values(), (std::vector<Value>(8)));

  SaleTerms no_channel;
  record = terms(nullptr, nullptr);
  record.erase("channel");
  try {
    no_channel.add(record, 20);
    ADD_FAILURE() << "accepted terms without channel";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "'channel'");
  }
  EXPECT_EQ(no_channel.product, "p");
  EXPECT_EQ(no_channel.channel, std::nullopt);
  EXPECT_EQ(no_channel.id_metadata, std::nullopt);
}

using SaleTermsRows = MediaDbTest;

TEST_F(SaleTermsRows, GoWithTheirMetadataRowOnly) {
  // Rows 1 and 2 belong to metadata 20, row 3 to 21, and row 4 to none. Deleting 20 must remove
  // only rows 1 and 2.
  session().exec("INSERT INTO metadata (id) VALUES (20), (21)");
  const std::pair<long long, std::optional<long long>> rows[] = {
      {1, 20}, {2, 20}, {3, 21}, {4, std::nullopt}};
  for (const auto& [id, owner] : rows) {
    SaleTerms row;
    Json record = terms("2021-03-15", nullptr);
    record["id"] = id;
    row.add(record, owner);
    session().merge(row);
  }
  session().exec("DELETE FROM metadata WHERE id = 20");
  session().commit();
  auto left = session().query("SELECT id FROM sale_terms ORDER BY id");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["id"], Value(3));
  EXPECT_EQ(left[1]["id"], Value(4));
  auto back = session().first_of<SaleTerms>("SELECT * FROM sale_terms WHERE id = 3");
  ASSERT_TRUE(back);
  EXPECT_EQ(stored(back->start_date), "2021-03-15 00:00:00.000000");
}

}  // namespace
}  // namespace qvn::vod::vod_entities
