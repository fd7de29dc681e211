// The schedule state machine: dates, availability, storing a completed
// title from the upstream catalogue (a fake HTTP server), the rebase
// notice, and what stays when a step fails (real SQLite).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qvn/vod/content_api/tables.hpp"
#include "qvn/vod/vod_entities/vod.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

using testing::FakeAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::utc;

// One upstream record of a vod; `group` 0 means no multimedia group.
Json record(long long id, const std::string& name, long long group = 0, bool available = true) {
  // Both time fields use fractional seconds of different lengths, and both must parse: a time that
  // does not parse makes the store fail. The metadata id is offset by 1000 so it never equals the
  // vod id.
  Json r = {
      {"id", id},
      {"name", name},
      {"path", "/vod/" + name},
      {"created_at_vod", "2024-01-02T03:04:05.000006"},
      {"updated_at_vod", "2024-02-03T04:05:06.5"},
      {"size", 1000},
      {"available", available},
      {"video_duration", "01:00:00"},
      {"id_multimedia", group == 0 ? Json(nullptr) : Json(group)},
      {"multimedia", group == 0 ? Json(nullptr) : Json{{"id", group}, {"originalTitle", "Group"}}},
      {"subtitles", Json::array()},
      {"metadata", {{"id", id + 1000}, {"portugueseTitle", "Título " + name}}}};
  return r;
}

// Old dates that differ from now_, so each case shows whether setStatus rewrote, cleared or kept
// them.
const TimePoint kOldStart = utc(2024, 1, 1, 8, 0, 0);
const TimePoint kOldEnd = utc(2024, 1, 1, 9, 0, 0);

// Drives Schedule::setStatus against real SQLite and the fake_ HTTP server. That server answers
// the upstream catalogue and the notice post counted by notices(); now_ is the time the dates are
// compared with.
class ScheduleStateMachine : public testing::ContentTest {
 protected:
  // A stored vod (no group) and its schedule with old dates.
  Schedule prepare(long long vod_row, const std::string& name,
                   const std::optional<std::string>& type, bool store_vod = true,
                   bool available = true) {
    // With store_vod false the vod table has no row for the title, so only a completion that
    // fetches the record can create it.
    if (store_vod) {
      session().exec("INSERT INTO vod (id, name, available) VALUES (?, ?, ?)", vod_row, name,
                     available);
    }
    // The schedule refers to its vod by name, and starts as DOWNLOADING with kOldStart and
    // kOldEnd.
    session().exec(
        "INSERT INTO schedules (vod_id, title_metadata, start_datetime, end_datetime, status, "
        "download_type) VALUES (?, 'title', ?, ?, 'DOWNLOADING', ?)",
        name, kOldStart, kOldEnd, type);
    session().commit();
    // Reloads the schedule so the returned object carries its database id.
    return stored(name);
  }
  Schedule stored(const std::string& name) {
    auto s = session().first_of<Schedule>(
        "SELECT * FROM schedules WHERE vod_id = ? ORDER BY id LIMIT 1", name);
    // Throws rather than returning an empty schedule, so a missing row stops the test with a clear
    // message.
    if (!s) throw std::runtime_error("no schedule " + name);
    return *s;
  }
  std::optional<bool> available(long long id) {
    return session().scalar("SELECT available FROM vod WHERE id = ?", id).as<bool>();
  }
  long long locations(long long vod_row, const std::string& location) {
    return *session()
                .scalar("SELECT count(*) FROM file_location WHERE vod_id = ? AND location = ?",
                        vod_row, location)
                .as<long long>();
  }
  // Serves the record under its name, which is the path a completion fetches.
  void serve_record(const Json& r) {
    fake_.on("GET", "/info/full/" + r["name"].get<std::string>(), FakeAnswer{200, r.dump()});
  }
};

// WAITING clears both dates. DOWNLOADING and FAILED set start to now and clear end. QUARANTINE
// ends three hours after now. REESCHEDULE and the lowercase "completed" keep the old dates, and
// COMPLETED sets end to now. Every non-COMPLETED status makes the vod unavailable. Only COMPLETED
// with type "cloud" or "local" fetches the record and adds a location.
TEST_F(ScheduleStateMachine, StatusByDownloadTypeTable) {
  const std::optional<TimePoint> none;
  const TimePoint now = now_;
  struct Case {
    std::string status;
    std::optional<std::string> type;
    std::optional<TimePoint> start, end;
    std::optional<bool> available;  // of the stored vod afterwards
    const char* location;           // a file_location row expected, or null
  } cases[] = {
      {"WAITING", "cloud", none, none, false, nullptr},
      {"DOWNLOADING", "local", now, none, false, nullptr},
      {"FAILED", std::nullopt, now, none, false, nullptr},
      {"QUARANTINE", "cloud", now, now + std::chrono::hours(3), false, nullptr},
      {"REESCHEDULE", "cloud", kOldStart, kOldEnd, false, nullptr},
      {"completed", "cloud", kOldStart, kOldEnd, false, nullptr},
      // Completion leaves availability alone (it started true here).
      {"COMPLETED", std::nullopt, kOldStart, now, true, nullptr},
      {"COMPLETED", "ftp", kOldStart, now, true, nullptr},
      // The stored title takes `available` from its record (true).
      {"COMPLETED", "cloud", kOldStart, now, true, "cloud"},
      {"COMPLETED", "local", kOldStart, now, true, "local"},
  };
  // n gives each case its own vod id and name, so the two location rows counted at the end come
  // from the two storing cases only.
  long long n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string name = "T" + std::to_string(n);
    const std::string what = c.status + "/" + c.type.value_or("null");
    serve_record(record(100 + n, name));
    Schedule schedule = prepare(100 + n, name, c.type, true, /*available=*/false);
    // Availability starts true except where the record must set it.
    session().exec("UPDATE vod SET available = ? WHERE id = ?", !c.location, 100 + n);
    session().commit();
    const auto notices_before = notices();
    const auto upstream_before = upstream_calls();

    EXPECT_EQ(schedule.setStatus(c.status), Pair(false, "")) << what;

    const Schedule after = stored(name);
    EXPECT_EQ(after.status, c.status) << what;
    EXPECT_EQ(after.start_datetime, c.start) << what;
    EXPECT_EQ(after.end_datetime, c.end) << what;
    EXPECT_EQ(available(100 + n), c.available) << what;
    // Each status change, including ones that keep the dates, sends exactly one notice.
    EXPECT_EQ(notices(), notices_before + 1) << what;
    EXPECT_EQ(upstream_calls(), upstream_before + (c.location ? 1 : 0)) << what;
    if (c.location) {
      EXPECT_EQ(locations(100 + n, c.location), 1) << what;
    }
    EXPECT_FALSE(session().in_transaction()) << what;
  }
  EXPECT_EQ(count("file_location"), 2);
}

// With no vod row there is nothing to mark unavailable and no row is created, yet the status and
// notice still go through.
TEST_F(ScheduleStateMachine, ScheduleWithoutStoredVodChangesNoAvailability) {
  Schedule schedule = prepare(1, "Absent", "cloud", /*store_vod=*/false);
  EXPECT_EQ(schedule.setStatus(std::string("FAILED")), Pair(false, ""));
  EXPECT_EQ(stored("Absent").status, "FAILED");
  EXPECT_EQ(count("vod"), 0);
  EXPECT_EQ(notices(), 1u);
}

TEST_F(ScheduleStateMachine, SingleTitleWithGroupZeroOrNullIsStoredAlone) {
  // Both 0 and null mean the title has no group, so only the title itself is stored.
  for (const Json& group : {Json(0), Json(nullptr)}) {
    session().exec("DELETE FROM vod");
    session().exec("DELETE FROM schedules");
    session().commit();
    Json r = record(301, "Single");
    r["id_multimedia"] = group;
    // Group 0 is no group, yet its row must exist for the foreign key.
    if (group == 0) r["multimedia"] = {{"id", 0}, {"originalTitle", "none"}};
    serve_record(r);
    Schedule schedule = prepare(0, "Single", "cloud", false);
    EXPECT_EQ(schedule.setStatus(std::string("COMPLETED")), Pair(false, ""));
    EXPECT_EQ(count("vod"), 1) << group;
    EXPECT_EQ(locations(301, "cloud"), 1) << group;
  }
}

// The record names group 7, so completion fetches all three members and stores each with a "local"
// location. Completing again adds no rows and the location ids keep their count. Three completions
// send three notices.
TEST_F(ScheduleStateMachine, GroupOfThreeCompletedTwiceKeepsThreeRowsAndLocations) {
  serve_record(record(201, "G1", 7));
  Json members = Json::array({record(201, "G1", 7), record(202, "G2", 7), record(203, "G3", 7)});
  fake_.on("GET", "/multimedia/7", FakeAnswer{200, members.dump()});
  Schedule schedule = prepare(0, "G1", "local", false);

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(schedule.setStatus(std::string("COMPLETED")), Pair(false, "")) << round;
    EXPECT_EQ(count("vod"), 3) << round;
    EXPECT_EQ(count("file_location"), 3) << round;
    for (long long id : {201, 202, 203}) EXPECT_EQ(locations(id, "local"), 1) << round;
  }
  const auto ids_after_first = session().query("SELECT id FROM file_location ORDER BY id");
  EXPECT_EQ(schedule.setStatus(std::string("COMPLETED")), Pair(false, ""));
  EXPECT_EQ(session().query("SELECT id FROM file_location ORDER BY id").size(),
            ids_after_first.size());
  EXPECT_EQ(notices(), 3u);
}

// An empty member list stores nothing, yet the status still completes and one notice is sent.
TEST_F(ScheduleStateMachine, EmptyGroupListStoresNothingAndCompletes) {
  serve_record(record(401, "E", 8));
  fake_.on("GET", "/multimedia/8", FakeAnswer{200, "[]"});
  Schedule schedule = prepare(0, "E", "cloud", false);
  EXPECT_EQ(schedule.setStatus(std::string("COMPLETED")), Pair(false, ""));
  EXPECT_EQ(count("vod"), 0);
  EXPECT_EQ(stored("E").status, "COMPLETED");
  EXPECT_EQ(notices(), 1u);
}

TEST_F(ScheduleStateMachine, UpstreamSeesTheNodeHeaders) {
  serve_record(record(501, "H"));
  Schedule schedule = prepare(0, "H", "cloud", false);
  ASSERT_EQ(schedule.setStatus(std::string("COMPLETED")), Pair(false, ""));
  const auto requests = fake_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, "/info/full/H");
  // The upstream fetch carries the node name in the "Hostname" header.
  EXPECT_EQ(requests.front().header("Hostname"), engine_settings::node_name());
  EXPECT_EQ(requests.back().body, "");
}

// A failed store returns an error prefixed "Could not save the current VOD: ". Both the stored row
// and the object keep DOWNLOADING, no notice is sent, and rows committed before the failure stay.
// In the second-member case the first member is already committed, so one vod row and one location
// remain.
TEST_F(ScheduleStateMachine, StoreFailuresKeepTheOldStatusAndSendNoNotice) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message_part;
    long long vod_rows;  // committed before the failure
  } cases[] = {
      {"upstream down", [this] { point_upstream_at(testing::free_port()); },
       "Could not save the current VOD: ", 0},
      {"no vod.json", [this] { std::filesystem::remove(root_.at("/usr/local/etc/vod/vod.json")); },
       "vod.json", 0},
      {"record with a bad time",
       [this] {
         Json r = record(601, "F");
         r["created_at_vod"] = "yesterday";
         serve_record(r);
       },
       "Could not save the current VOD: ", 0},
      {"record without id_multimedia",
       [this] {
         Json r = record(601, "F");
         r.erase("id_multimedia");
         serve_record(r);
       },
       "'id_multimedia'", 0},
      {"second group member fails",
       [this] {
         serve_record(record(601, "F", 9));
         Json bad = record(602, "F2", 9);
         bad.erase("path");
         fake_.on("GET", "/multimedia/9",
                  FakeAnswer{200, Json::array({record(601, "F", 9), bad}).dump()});
       },
       "'path'", 1},
      {"group answer null",
       [this] {
         serve_record(record(601, "F", 9));
         fake_.on("GET", "/multimedia/9", FakeAnswer{200, "null"});
       },
       "not a list", 0},
      {"location refused",
       [this] {
         serve_record(record(601, "F"));
         session().exec(
             "CREATE TRIGGER refuse BEFORE INSERT ON file_location "
             "BEGIN SELECT RAISE(ABORT, 'location refused'); END");
         session().commit();
       },
       "Could not save the current VOD: Error adding location: location refused", 0},
  };
  for (const auto& c : cases) {
    // Undoes the previous case: the trigger, rows, upstream port and fake routes are reset, and
    // only the notice route is registered again.
    session().exec("DROP TRIGGER IF EXISTS refuse");
    session().exec("DELETE FROM vod");
    session().exec("DELETE FROM schedules");
    session().commit();
    point_upstream_at(fake_.port());
    fake_.clear();
    fake_.on("POST", testing::kNoticePath, FakeAnswer{200, "{}"});
    Schedule schedule = prepare(0, "F", "cloud", false);
    c.arrange();

    auto [error, message] = schedule.setStatus(std::string("COMPLETED"));
    EXPECT_TRUE(error) << c.name;
    EXPECT_THAT(message, StartsWith("Could not save the current VOD: ")) << c.name;
    EXPECT_THAT(message, HasSubstr(c.message_part)) << c.name;
    const Schedule after = stored("F");
    EXPECT_EQ(after.status, "DOWNLOADING") << c.name;
    EXPECT_EQ(schedule.status, "DOWNLOADING") << c.name;
    EXPECT_EQ(notices(), 0u) << c.name;
    EXPECT_EQ(count("vod"), c.vod_rows) << c.name;
    EXPECT_EQ(count("file_location"), c.vod_rows) << c.name;
    // The dates go only with the status, even after a stored member.
    EXPECT_EQ(after.end_datetime, kOldEnd) << c.name;
    EXPECT_FALSE(session().in_transaction()) << c.name;
  }
}

// When the notice post fails, the status change is rolled back and reported with the prefix "Error
// in schedule status change: ". Only the log line before the post appears.
TEST_F(ScheduleStateMachine, MessageServiceDownKeepsStatusAndDates) {
  Schedule schedule = prepare(701, "M", "cloud");
  point_notice_at("http://127.0.0.1:" + std::to_string(testing::free_port()) +
                  testing::kNoticePath);

  auto [error, message] = schedule.setStatus(std::string("WAITING"));
  EXPECT_TRUE(error);
  EXPECT_THAT(message, StartsWith("Error in schedule status change: "));
  EXPECT_EQ(console_.log_records(),
            std::vector<std::string>{"WARNING:root:requesting rebasing..."});
  // A later commit of the same request writes nothing of the failed change.
  EXPECT_EQ(schedule.setAlertMessage(std::string("later")), Pair(false, ""));
  const Schedule after = stored("M");
  EXPECT_EQ(after.status, "DOWNLOADING");
  EXPECT_EQ(after.start_datetime, kOldStart);
  EXPECT_EQ(after.end_datetime, kOldEnd);
  EXPECT_EQ(after.alert_message, "later");
  // Availability was committed before the notice and stays.
  EXPECT_EQ(available(701), false);
}

// The stored titles stay; the schedule's dates are written with its status
// or not at all, so it never reads as the old status with the new dates.
TEST_F(ScheduleStateMachine, CompletionWithMessageServiceDownKeepsTheStoredTitle) {
  // K is a single title and G1 heads group 5 with two members, so the two cases store one and two
  // vod rows.
  serve_record(record(801, "K"));
  serve_record(record(811, "G1", 5));
  fake_.on("GET", "/multimedia/5",
           FakeAnswer{200, Json::array({record(811, "G1", 5), record(812, "G2", 5)}).dump()});
  point_notice_at("http://127.0.0.1:" + std::to_string(testing::free_port()) +
                  testing::kNoticePath);
  struct Case {
    const char* name;
    std::vector<long long> vod_rows;
  } cases[] = {{"K", {801}}, {"G1", {811, 812}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = prepare(0, c.name, "local", false);
    auto [error, message] = schedule.setStatus(std::string("COMPLETED"));
    EXPECT_TRUE(error);
    EXPECT_THAT(message, StartsWith("Error in schedule status change: "));
    for (long long row : c.vod_rows) EXPECT_EQ(locations(row, "local"), 1) << row;
    const Schedule after = stored(c.name);
    EXPECT_EQ(after.status, "DOWNLOADING");
    EXPECT_EQ(after.start_datetime, kOldStart);
    EXPECT_EQ(after.end_datetime, kOldEnd);
    // The object's end date is reset to the stored old value, not left at the attempted one.
    EXPECT_EQ(schedule.end_datetime, kOldEnd);  // the object reads as stored
    EXPECT_FALSE(session().in_transaction());
  }
  // Three vod rows: one for K and two for group 5, all committed before the failed notice.
  EXPECT_EQ(count("vod"), 3);
}

// A null status returns an error at once: availability, status, notices and the log stay
// untouched.
TEST_F(ScheduleStateMachine, NullStatusIsRefusedBeforeAnythingChanges) {
  Schedule schedule = prepare(901, "N", "cloud");
  EXPECT_EQ(schedule.setStatus(std::nullopt),
            Pair(true, "Error in schedule status change: the status is null"));
  EXPECT_EQ(available(901), true);
  EXPECT_EQ(stored("N").status, "DOWNLOADING");
  EXPECT_EQ(notices(), 0u);
  EXPECT_TRUE(console_.log_records().empty());
}

// Each notice logs one warning before the post and one after it succeeds, as log records and not
// console lines. The same status set twice still sends two notices.
TEST_F(ScheduleStateMachine, NoticeIsLoggedAroundThePost) {
  Schedule schedule = prepare(0, "W", std::nullopt, false);
  EXPECT_EQ(schedule.setStatus(std::string("WAITING")), Pair(false, ""));
  EXPECT_EQ(schedule.setStatus(std::string("WAITING")), Pair(false, ""));
  EXPECT_EQ(console_.log_records(),
            (std::vector<std::string>{
                "WARNING:root:requesting rebasing...", "WARNING:root:rebase requested",
                "WARNING:root:requesting rebasing...", "WARNING:root:rebase requested"}));
  EXPECT_TRUE(console_.lines().empty());
  EXPECT_EQ(notices(), 2u);
}

// Another thread writes while the upstream and the message service answer:
// with the write lock held by the caller that waits for this answer, it
// would wait out the busy timeout and fail.
TEST_F(ScheduleStateMachine, NoDatabaseLockIsHeldWhileWaitingForPeers) {
  // Opens its own session scope on the shared database and commits a settings row. EXPECT_NO_THROW
  // fails if the caller's session still holds the write lock.
  auto write_elsewhere = [this](const std::string& key) {
    platform::db::SessionScope scope(store_link::DB);
    auto& s = store_link::DB.session();
    EXPECT_NO_THROW({
      s.exec("INSERT INTO settings (key, value) VALUES (?, 'x')", key);
      s.commit();
    }) << key;
  };
  const Json r = record(1101, "L");
  fake_.on("GET", "/info/full/L", [&](const testing::RecordedRequest&) {
    write_elsewhere("during upstream");
    return FakeAnswer{200, r.dump()};
  });
  fake_.on("POST", testing::kNoticePath, [&](const testing::RecordedRequest&) {
    // The notice count makes the keys of the two notice writes differ.
    write_elsewhere("during notice " + std::to_string(notices()));
    return FakeAnswer{200, "{}"};
  });
  Schedule schedule = prepare(0, "L", "cloud", false);
  EXPECT_EQ(schedule.setStatus(std::string("DOWNLOADING")), Pair(false, ""));
  EXPECT_EQ(schedule.setStatus(std::string("COMPLETED")), Pair(false, ""));
  // One row written during the upstream fetch and two during the notices of the two status
  // changes.
  EXPECT_EQ(count("settings"), 3);
}

TEST_F(ScheduleStateMachine, QuarantineOfAVodRunsTheStateMachine) {
  prepare(1201, "Q", "local");
  // Starts from a completed schedule, written straight to the table.
  session().exec("UPDATE schedules SET status = 'COMPLETED'");
  session().commit();
  auto vod = *session().first_of<vod_entities::Vod>("SELECT * FROM vod WHERE id = 1201");

  // nullopt means success: the schedule goes to QUARANTINE ending three hours after now_, the vod
  // records the quarantine time and becomes unavailable, and one notice is sent.
  EXPECT_EQ(vod.putInQuarantine<Schedule>(), std::nullopt);
  const Schedule after = stored("Q");
  EXPECT_EQ(after.status, "QUARANTINE");
  EXPECT_EQ(after.end_datetime, now_ + std::chrono::hours(3));
  EXPECT_EQ(session().scalar("SELECT quarantine FROM vod").as<TimePoint>(), now_);
  EXPECT_EQ(available(1201), false);
  EXPECT_EQ(notices(), 1u);

  // Out of quarantine: completed again, the record fetched and stored anew.
  serve_record(record(1201, "Q"));
  // Leaving quarantine completes the schedule again. The record is fetched anew, so the vod is
  // available and has its "local" location, and its quarantine time is cleared.
  EXPECT_EQ(vod.removeFromQuarantine<Schedule>(), std::nullopt);
  EXPECT_EQ(stored("Q").status, "COMPLETED");
  EXPECT_TRUE(session().scalar("SELECT quarantine FROM vod").is_null());
  EXPECT_EQ(available(1201), true);
  EXPECT_EQ(locations(1201, "local"), 1);

  point_notice_at("http://127.0.0.1:" + std::to_string(testing::free_port()) +
                  testing::kNoticePath);
  // With the notice service down, putInQuarantine throws ScheduleStatusError instead of returning
  // the message, and the status stays COMPLETED.
  try {
    vod.putInQuarantine<Schedule>();
    ADD_FAILURE() << "no error";
  } catch (const vod_entities::ScheduleStatusError& e) {
    EXPECT_THAT(e.what(), StartsWith("Error in schedule status change: "));
  }
  EXPECT_EQ(stored("Q").status, "COMPLETED");
}

TEST_F(ScheduleStateMachine, SampleCatalogueOfTheLocalRunCompletes) {
  // Reads the fixture catalogue from the source tree and serves every record, plus the members of
  // group 7, under their own paths.
  std::ifstream in(std::string(SOURCE_ROOT) + "/tests/fixtures/sample_catalogue.json");
  const Json catalogue = Json::parse(in);
  ASSERT_EQ(catalogue.size(), 6u);
  for (const auto& r : catalogue) {
    fake_.on("GET", "/info/full/" + r["name"].get<std::string>(), FakeAnswer{200, r.dump()});
  }
  Json group = Json::array();
  for (const auto& r : catalogue) {
    if (r["id_multimedia"] == 7) group.push_back(r);
  }
  fake_.on("GET", "/multimedia/7", FakeAnswer{200, group.dump()});
  for (const char* name : {"Sample_Movie", "Another_Movie", "Sample_Series_E2"}) {
    Schedule schedule = prepare(0, name, "local", false);
    EXPECT_EQ(schedule.setStatus(std::string("COMPLETED")), Pair(false, "")) << name;
  }
  // Three completions store five titles in all, each with one location and one metadata row.
  EXPECT_EQ(count("vod"), 5);
  EXPECT_EQ(count("file_location"), 5);
  EXPECT_EQ(count("metadata"), 5);
}

}  // namespace
}  // namespace qvn::vod::content_api
