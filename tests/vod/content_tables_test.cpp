// The content API's tables: file locations, settings, schedules, their
// answer pairs and rollbacks, and shaping rows through the field maps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/rest/field_map.hpp"
#include "qvn/vod/content_api/tables.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

using ::testing::StartsWith;
using testing::utc;

class ContentTables : public testing::ContentTest {
 protected:
  // Inserts a vod with the name "v" followed by its id (id 2 gives "v2") and commits it. A later
  // rollback by the tested code therefore cannot take it away.
  void store_vod(long long id) {
    session().exec("INSERT INTO vod (id, name) VALUES (?, ?)", id, "v" + std::to_string(id));
    session().commit();
  }
  // A trigger that refuses every change of `table` with `message`.
  void refuse(const std::string& table, const std::string& when) {
    // The trigger fires before each `when` event on `table` and aborts with 'refused', the text
    // the tested code appends to its error messages. The trigger name depends only on the table,
    // so one table can take one refusal.
    session().exec("CREATE TRIGGER refuse_" + table + " BEFORE " + when + " ON " + table +
                   " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    session().commit();
  }
  // Inserts a WAITING schedule and commits it, then reads the row back by the last inserted rowid.
  // The returned Schedule therefore carries the id the database gave it.
  Schedule schedule(const std::string& vod_id, const std::string& title) {
    session().exec(
        "INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, ?, 'WAITING')", vod_id,
        title);
    session().commit();
    // The row was committed just above, so dereferencing the result of first_of relies on it being
    // found.
    return *session().first_of<Schedule>("SELECT * FROM schedules WHERE id = ?",
                                         session().last_insert_rowid());
  }
};

// A vod without a location gets a new row, and one that has a row gets an update. An unknown or
// absent vod answers false with a prefixed error text.
TEST_F(ContentTables, AddLocationForVod) {
  store_vod(1);
  store_vod(2);
  // Vod 2 gets two rows, ids 50 and 51, so the test can see that an update changes only one of
  // them.
  session().exec("INSERT INTO file_location (id, vod_id, location) VALUES (50, 2, 'cloud')");
  session().exec("INSERT INTO file_location (id, vod_id, location) VALUES (51, 2, 'cloud')");
  session().commit();
  // Each case runs after the earlier ones and sees their effects. The first case inserts vod 1's
  // row, and the next two update that same row.
  struct Case {
    std::optional<long long> vod_id;
    std::string location;
    bool ok;
    std::string message;  // exact, or the prefix of a failure
  } cases[] = {
      {1, "local", true, "Location added successfully"},
      {1, "cloud", true, "Location updated successfully"},
      {1, "cloud", true, "Location updated successfully"},
      {2, "local", true, "Location updated successfully"},
      {99, "local", false, "Error adding location: "},
      {std::nullopt, "local", false, "Error adding location: "},
  };
  // The repeated ("1", "cloud") case still answers "updated", because the row exists even when the
  // value does not change.
  for (const auto& c : cases) {
    auto [ok, message] = FileLocation::add_location_for_vod(c.vod_id, c.location);
    // Labels a failing case in the output; an absent vod id shows as -1.
    const std::string what = std::to_string(c.vod_id.value_or(-1)) + "/" + c.location;
    EXPECT_EQ(ok, c.ok) << what;
    if (c.ok) {
      EXPECT_EQ(message, c.message) << what;
    } else {
      // A failure must carry text after the prefix, which is the database's own error.
      EXPECT_THAT(message, StartsWith(c.message)) << what;
      EXPECT_GT(message.size(), c.message.size()) << what;
    }
    // Whether the call committed or rolled back, it leaves no transaction open for the caller.
    EXPECT_FALSE(session().in_transaction()) << what;
  }
  // vod 1 kept one row; of vod 2's two rows only the first changed.
  EXPECT_EQ(session().query("SELECT id FROM file_location WHERE vod_id = 1").size(), 1u);
  // The fourth case changed row 50 to "local", and row 51 kept "cloud".
  EXPECT_EQ(session().scalar("SELECT location FROM file_location WHERE id = 50").as<std::string>(),
            "local");
  EXPECT_EQ(session().scalar("SELECT location FROM file_location WHERE id = 51").as<std::string>(),
            "cloud");
  // Three rows remain: 50, 51 and the one the first case inserted for vod 1.
  EXPECT_EQ(count("file_location"), 3);
}

// The failed save rolls back the whole session, including a schedule the caller inserted but never
// committed.
TEST_F(ContentTables, FailedLocationSaveDiscardsTheCallersPendingChanges) {
  session().exec("INSERT INTO schedules (vod_id, title_metadata, status) VALUES ('x', 't', 'W')");
  auto [ok, message] = FileLocation::add_location_for_vod(404, "cloud");
  EXPECT_FALSE(ok);
  EXPECT_EQ(count("schedules"), 0);
}

// A successful update answers Pair(false, ""). A failed one answers true with its error text.
TEST_F(ContentTables, UpdateOperationsAnswerPairsAndRollBack) {
  store_vod(1);
  session().exec("INSERT INTO settings (key, value) VALUES ('threads', '2')");
  session().exec("INSERT INTO file_location (id, vod_id, location) VALUES (7, 1, 'cloud')");
  session().commit();
  Schedule s = schedule("a", "A");
  Setting setting{"threads", "2"};
  FileLocation location{7, 1, "cloud"};

  // A JSON number is stored as the text "4".
  EXPECT_EQ(setting.update_value(Json(4)), Pair(false, ""));
  EXPECT_EQ(session().scalar("SELECT value FROM settings").as<std::string>(), "4");
  EXPECT_EQ(setting.update_value(Json("x")), Pair(false, ""));
  // A JSON null clears the column to SQL NULL, as the next check shows.
  EXPECT_EQ(setting.update_value(Json(nullptr)), Pair(false, ""));
  EXPECT_TRUE(session().scalar("SELECT value FROM settings").is_null());
  EXPECT_EQ(s.setAlertMessage(std::string("disk full")), Pair(false, ""));
  EXPECT_EQ(session().scalar("SELECT alert_message FROM schedules").as<std::string>(), "disk full");
  EXPECT_EQ(location.update_location(std::string("local")), Pair(false, ""));

  // From here on, every UPDATE of these three tables aborts.
  refuse("settings", "UPDATE");
  refuse("schedules", "UPDATE");
  refuse("file_location", "UPDATE");
  struct Case {
    std::string name;
    std::function<Pair()> call;
    std::string answer;
  } cases[] = {
      {"update_value", [&] { return setting.update_value(Json("9")); },
       "Error updating value: refused"},
      {"setAlertMessage", [&] { return s.setAlertMessage(std::nullopt); },
       "Error in schedule alert message change: refused"},
      {"update_location", [&] { return location.update_location(std::string("cloud")); },
       "Error updating location: refused"},
  };
  // Vod 500 is inserted without a commit, so the rollback of the failing call must remove it. The
  // count then stays at 1, the committed vod 1.
  for (const auto& c : cases) {
    // A pending change of the caller goes with the rollback.
    session().exec("INSERT INTO vod (id, name) VALUES (500, 'pending')");
    // The answer is the operation's prefix followed by the trigger's message, e.g. "Error updating
    // value: " + "refused".
    EXPECT_EQ(c.call(), Pair(true, c.answer)) << c.name;
    EXPECT_FALSE(session().in_transaction()) << c.name;
    EXPECT_EQ(count("vod"), 1) << c.name;
  }
  // The failed calls did not change the objects' own fields, which keep the values from the
  // successful calls above.
  EXPECT_EQ(s.alert_message, "disk full");
  EXPECT_EQ(location.location, "local");
}

// del commits on success. On failure it rolls back the caller's pending vod 2, then rethrows the
// database error.
TEST_F(ContentTables, ScheduleDeleteCommitsOrRollsBackAndRethrows) {
  store_vod(1);
  Schedule keep = schedule("v1", "One");
  Schedule gone = schedule("v1", "Two");
  // Only the schedule whose id `gone` carries is deleted; `keep` stays.
  gone.del();
  EXPECT_EQ(count("schedules"), 1);
  EXPECT_EQ(count("vod"), 1);

  refuse("schedules", "DELETE");
  session().exec("INSERT INTO vod (id, name) VALUES (2, 'pending')");
  EXPECT_THROW(keep.del(), platform::db::Error);
  EXPECT_FALSE(session().in_transaction());
  EXPECT_EQ(count("schedules"), 1);
  EXPECT_EQ(count("vod"), 1);
}

// deleteAll empties the whole table. When the DELETE is refused it rolls back and throws, so the
// committed row survives.
TEST_F(ContentTables, WindowDeleteAllEmptiesTheTableOrRollsBack) {
  session().exec("INSERT INTO schedules_configurations (weekday) VALUES ('Monday'), ('Friday')");
  session().commit();
  Schedules_configurations::deleteAll();
  EXPECT_EQ(count("schedules_configurations"), 0);
  session().exec("INSERT INTO schedules_configurations (weekday) VALUES ('Monday')");
  session().commit();
  refuse("schedules_configurations", "DELETE");
  EXPECT_THROW(Schedules_configurations::deleteAll(), platform::db::Error);
  EXPECT_FALSE(session().in_transaction());
  EXPECT_EQ(count("schedules_configurations"), 1);
}

// When several schedules share a title, getVodId answers the vod_id of the one inserted first. An
// unknown title answers nullopt.
TEST_F(ContentTables, GetVodIdAnswersTheFirstScheduleOfATitle) {
  schedule("first", "Shared");
  schedule("second", "Shared");
  EXPECT_EQ(Schedule::getVodId("Shared"), "first");
  EXPECT_EQ(Schedule::getVodId("Nobody"), std::nullopt);
}

// shape keeps each field of the map as a key and sets null for fields the body lacks. Members the
// map does not name, such as the error pair's "message", are dropped.
TEST_F(ContentTables, ShapingThroughTheFieldMaps) {
  Schedule row;
  // The id is set but is absent from the expected output, because the schedule map has no id
  // field.
  row.id = 3;
  row.vod_id = "v";
  row.title_metadata = "T";
  // A start time is written in the "Mon, 03 Jun 2024 10:00:00 -0000" form, and an unset end
  // becomes null.
  row.start_datetime = utc(2024, 6, 3, 10, 0, 0);
  row.status = "WAITING";
  const Json error_pair = {{"status", "400"}, {"message", "bad"}};
  struct Case {
    std::string name;
    Json body;
    FieldMap map;
    Json expected;
  } cases[] = {
      {"row with a start and a null end", row.row(), Schedule::fields(),
       Json::parse(R"({"vod_id": "v", "title_metadata": "T",
         "start_datetime": "Mon, 03 Jun 2024 10:00:00 -0000", "end_datetime": null,
         "status": "WAITING", "alert_message": null, "download_type": null})")},
      {"error pair by the schedule map", error_pair, Schedule::fields(),
       Json::parse(R"({"vod_id": null, "title_metadata": null, "start_datetime": null,
         "end_datetime": null, "status": "400", "alert_message": null, "download_type": null})")},
      {"error pair by the window map", error_pair, Schedules_configurations::fields(),
       Json::parse(R"({"weekday": null, "start_time": null, "finish_time": null})")},
      {"null by the schedule map", nullptr, Schedule::fields(),
       Json::parse(R"({"vod_id": null, "title_metadata": null, "start_datetime": null,
         "end_datetime": null, "status": null, "alert_message": null, "download_type": null})")},
      {"file location with nulls", FileLocation{}.row(), FileLocation::fields(),
       Json::parse(R"({"id": 0, "vod_id": 0, "location": null})")},
      {"setting with a null value", Setting{"k", std::nullopt}.row(), Setting::fields(),
       Json::parse(R"({"key": "k", "value": null})")},
  };
  // Comparing the dumped text makes key order and number formatting part of the check.
  for (const auto& c : cases) {
    const Json shaped = platform::rest::shape(c.body, c.map);
    EXPECT_EQ(shaped.dump(), c.expected.dump()) << c.name;
  }
}

TEST_F(ContentTables, ScheduleJsonText) {
  Schedule row;
  row.vod_id = "é";
  row.start_datetime = utc(2024, 1, 5, 13, 4, 5);
  row.status = "FAILED";
  EXPECT_EQ(
      row.json(),
      R"({"vod_id": "\u00e9", "title_metadata": null, "start_datetime": "Fri, 05 Jan 2024 13:04:05 -0000", )"
      R"("end_datetime": null, "status": "FAILED", "alert_message": null, "download_type": null})");
  // The first 24 characters cover the opening brace, the two-space indent and the escaped first
  // member with its newline.
  EXPECT_EQ(row.json(2).substr(0, 24), "{\n  \"vod_id\": \"\\u00e9\",\n");
  EXPECT_EQ(row.json(2).back(), '}');
}

}  // namespace
}  // namespace qvn::vod::content_api
