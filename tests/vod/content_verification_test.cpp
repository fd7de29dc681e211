// The checks that keep the catalogue in step with upstream: update times,
// quarantine actions, quarantine processing and availability. Upstream and
// the message service are a fake HTTP server, the database is a real SQLite
// file, "now" is fixed and the web root lives in a scratch root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/commands.hpp"
#include "platform/http_client.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/helpers.hpp"
#include "qvn/vod/content_api/tables.hpp"
#include "qvn/vod/content_api/verification.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

namespace fs = std::filesystem;
using platform::rest::Verb;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using ::testing::HasSubstr;
using verification::process_quarantine;
using verification::remove_media;
using verification::verify_available;
using verification::verify_quarantine_actions;
using verification::verify_update_at;

// The dates that add_schedule and add_vod write. Tests compare against them to see whether a run
// changed a row.
const TimePoint kOldStart = testing::utc(2024, 1, 1, 8, 0, 0);
const TimePoint kOldEnd = testing::utc(2024, 1, 1, 9, 0, 0);
// The last argument is 500000 microseconds, so this time equals the upstream text
// "2024-02-03T04:05:06.5".
const TimePoint kLocalUpdate = testing::utc(2024, 2, 3, 4, 5, 6, 500000);

// Each helper that writes commits, so the rows are visible to the code under test and survive its
// rollbacks.
class Verification : public testing::ContentTest {
 protected:
  // With the host routes registered, tests can call the endpoints through router_. The end hook
  // removes the database sessions after each request. The quarantine POST answers 201 by default,
  // which the tests treat as a successful report.
  void SetUp() override {
    ContentTest::SetUp();
    host::register_routes(router_);
    router_.set_request_end_hook([] { store_link::DB.remove_sessions(); });
    fake_.on("POST", "/quarantine", FakeAnswer{201, "{}"});
  }

  // By default a vod was updated at kLocalUpdate, is not in quarantine and is available.
  struct VodRow {
    long long id = 0;
    std::string name = "";
    long long group = 0;  // 0: no multimedia group
    std::optional<TimePoint> updated_at = kLocalUpdate;
    std::optional<TimePoint> quarantine = std::nullopt;
    bool available = true;
  };
  // INSERT OR IGNORE lets several vods join one multimedia group. A group of 0 stores a NULL
  // id_multimedia.
  void add_vod(const VodRow& v) {
    if (v.group != 0) {
      session().exec("INSERT OR IGNORE INTO multimedia (id, original_title) VALUES (?, 'G')",
                     v.group);
    }
    session().exec(
        "INSERT INTO vod (id, name, updated_at, quarantine, available, id_multimedia) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        v.id, v.name, v.updated_at, v.quarantine, v.available,
        v.group == 0 ? std::optional<long long>() : std::optional<long long>(v.group));
    session().commit();
  }
  // Each schedule starts at kOldStart and ends at kOldEnd, so a run that rewrites the dates shows
  // up as a difference.
  void add_schedule(const std::string& name, const std::string& status,
                    const std::optional<std::string>& type = std::nullopt) {
    session().exec(
        "INSERT INTO schedules (vod_id, title_metadata, start_datetime, end_datetime, status, "
        "download_type) VALUES (?, 'title', ?, ?, ?, ?)",
        name, kOldStart, kOldEnd, status, type);
    session().commit();
  }

  // Reads the earliest schedule of that vod_id; a vod without a schedule gives nullopt.
  std::optional<std::string> status_of(const std::string& name) {
    return session()
        .scalar("SELECT status FROM schedules WHERE vod_id = ? ORDER BY id LIMIT 1", name)
        .as<std::string>();
  }
  std::optional<TimePoint> start_of(const std::string& name) {
    return session()
        .scalar("SELECT start_datetime FROM schedules WHERE vod_id = ? ORDER BY id LIMIT 1", name)
        .as<TimePoint>();
  }
  std::optional<TimePoint> end_of(const std::string& name) {
    return session()
        .scalar("SELECT end_datetime FROM schedules WHERE vod_id = ? ORDER BY id LIMIT 1", name)
        .as<TimePoint>();
  }
  std::optional<bool> available(long long id) {
    return session().scalar("SELECT available FROM vod WHERE id = ?", id).as<bool>();
  }
  std::optional<TimePoint> quarantine(long long id) {
    return session().scalar("SELECT quarantine FROM vod WHERE id = ?", id).as<TimePoint>();
  }

  // The bodies POSTed to the upstream quarantine endpoint.
  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (const auto& r : fake_.requests()) {
      if (r.method == "POST" && r.path == "/quarantine") out.push_back(Json::parse(r.body));
    }
    return out;
  }
  void serve(const std::string& method, const std::string& path, const Json& body,
             int status = 200) {
    fake_.on(method, path, FakeAnswer{status, body.dump()});
  }

  // A Content-Type header is sent only with a body, so query-only requests carry no headers.
  platform::rest::Response get(const std::string& target, const std::string& body = {}) {
    platform::rest::Headers headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return platform::rest::call(router_, Verb::Get, target, body, headers);
  }

  // The web-root path of a vod's media, placed inside the scratch root.
  fs::path media(const std::string& name) const { return root_.at("/var/www/vod/" + name); }
  // Builds a directory with a file and a nested file, so removal must go down into subdirectories.
  void make_media(const std::string& name) const {
    fs::create_directories(media(name) / "sub");
    std::ofstream(media(name) / "video.mp4") << "v";
    std::ofstream(media(name) / "sub" / "part.ts") << "p";
  }

  platform::rest::Router router_;
};

// One entry of the minimal list: a name and its upstream update time.
Json entry(const std::string& name, const Json& updated) {
  return Json{{"name", name}, {"updated_at_vod", updated}};
}

// ---- update-time check ----

TEST_F(Verification, UpdateTimeComparisonTable) {
  // Compares the local updated_at with the upstream text. "True" means the times differ in either
  // direction: 06.499999 is one microsecond earlier and still gives True. Texts without a fraction
  // or with a zone, and null or absent times, count as if the vod were not listed.
  struct Case {
    const char* what;
    std::optional<TimePoint> local;
    std::optional<Json> upstream;  // the entry's updated_at_vod; nullopt: no key
    bool listed;
    const char* outcome;  // "True", "False" or "missing"
  } cases[] = {
      {"equal to the microsecond", kLocalUpdate, "2024-02-03T04:05:06.5", true, "False"},
      {"equal, six digits", kLocalUpdate, "2024-02-03T04:05:06.500000", true, "False"},
      {"one-digit fields", kLocalUpdate, "2024-2-3T4:5:6.5", true, "False"},
      {"earlier by one microsecond", kLocalUpdate, "2024-02-03T04:05:06.499999", true, "True"},
      {"later", kLocalUpdate, "2024-02-03T04:05:07.5", true, "True"},
      {"null local date", std::nullopt, "2024-02-03T04:05:06.5", true, "True"},
      {"no fraction", kLocalUpdate, "2024-02-03T04:05:06", true, "missing"},
      {"zone suffix Z", kLocalUpdate, "2024-02-03T04:05:06.5Z", true, "missing"},
      {"zone offset", kLocalUpdate, "2024-02-03T04:05:06.5+00:00", true, "missing"},
      {"null upstream date", kLocalUpdate, Json(nullptr), true, "missing"},
      {"no updated_at_vod", kLocalUpdate, std::nullopt, true, "missing"},
      {"not listed upstream", kLocalUpdate, "2024-02-03T04:05:06.5", false, "missing"},
  };
  // The expected console lines and report are built alongside the vods, in vod order.
  Json minimal = Json::array();
  std::vector<std::string> expected_lines = {"Start Verify update_at of Vods",
                                             "Verifying update_at of Vods - Calling Ucat"};
  Json expected_report = Json::array();
  long long id = 0;
  for (const auto& c : cases) {
    // Vods are named V1 to V12, one per case.
    const std::string name = "V" + std::to_string(++id);
    add_vod({.id = id, .name = name, .updated_at = c.local});
    add_schedule(name, "COMPLETED");
    if (c.listed) {
      Json e = {{"name", name}};
      if (c.upstream) e["updated_at_vod"] = *c.upstream;
      minimal.push_back(e);
    }
    // A vod that counts as missing gets only the "não presente" line and is never reported.
    if (std::string(c.outcome) == "missing") {
      expected_lines.push_back("VOD não presente no retorno do Ucat: " + name);
    } else {
      expected_lines.push_back("Verifying update_at of Vods - Vod: " + name +
                               " -> Quarantine: " + c.outcome);
      // Only vods whose times differ go into the single report array.
      if (std::string(c.outcome) == "True") expected_report.push_back(name);
    }
  }
  serve("GET", "/info/minimal", minimal);

  EXPECT_EQ(verify_update_at(), 200);
  EXPECT_EQ(console_.lines(), expected_lines);
  EXPECT_THAT(reports(), ElementsAre(expected_report));
  // At least one vod changed here, so the run sends its notice.
  EXPECT_EQ(notices(), 1u);
  // The minimal list is asked from offset 0, without a limit.
  for (const auto& r : fake_.requests()) {
    if (r.path == "/info/minimal") {
      EXPECT_EQ(r.query, "offset=0");
    }
  }
  // The check writes nothing.
  for (long long i = 1; i <= id; ++i) EXPECT_EQ(status_of("V" + std::to_string(i)), "COMPLETED");
}

// Many names, each listed twice (the later entry decides) or not at all.
TEST_F(Verification, UpdateTimeFindsEachOfManyNamesByItsLaterEntry) {
  // 1500 vods; ids that are multiples of 5 are unlisted. For a listed id that is a multiple of 3,
  // the first entry equals the local time and the later differs, giving True. Other listed ids
  // have it the other way round, giving False. Reading the first entry would therefore flip every
  // answer.
  Json minimal = Json::array();
  std::vector<std::string> expected_lines = {"Start Verify update_at of Vods",
                                             "Verifying update_at of Vods - Calling Ucat"};
  Json expected_report = Json::array();
  constexpr int kVods = 1500;
  for (int id = 1; id <= kVods; ++id) {
    // The multiply-and-remainder gives names that do not sort in id order.
    const std::string name = "vod-" + std::to_string(id * 7919 % 100003);
    add_vod({.id = id, .name = name, .updated_at = kLocalUpdate});
    add_schedule(name, "COMPLETED");
    const bool listed = id % 5 != 0;
    const bool changed = id % 3 == 0;  // its later entry differs from the vod's time
    if (listed) {
      minimal.push_back(entry(name, changed ? "2024-02-03T04:05:06.5" : "1999-01-01T00:00:00.1"));
      minimal.push_back(entry(name, changed ? "2030-01-01T00:00:00.1" : "2024-02-03T04:05:06.5"));
    }
    if (!listed) {
      expected_lines.push_back("VOD não presente no retorno do Ucat: " + name);
    } else {
      expected_lines.push_back("Verifying update_at of Vods - Vod: " + name +
                               " -> Quarantine: " + (changed ? "True" : "False"));
      if (changed) expected_report.push_back(name);
    }
  }
  // Listed in another order than the vods' ids.
  std::reverse(minimal.begin(), minimal.end());
  for (std::size_t i = 0; i + 1 < minimal.size(); i += 2) std::swap(minimal[i], minimal[i + 1]);
  serve("GET", "/info/minimal", minimal);

  EXPECT_EQ(verify_update_at(), 200);
  // The lines still follow the local vod order, whatever order upstream lists them in.
  EXPECT_EQ(console_.lines(), expected_lines);
  EXPECT_THAT(reports(), ElementsAre(expected_report));
}

// Every upstream time differs, so each vod prints "Quarantine: True". It is reported only if its
// own schedule, or its group's, is COMPLETED or QUARANTINE; otherwise one more line names the
// reason.
TEST_F(Verification, UpdateTimeReportsByScheduleStatus) {
  struct Case {
    std::string name;
    long long group;
    std::optional<std::string> status;  // the vod's own schedule; nullopt: none
    const char* line;                   // the line after its "Quarantine: True", or ""
    bool reported;
  } cases[] = {
      {"C", 0, "COMPLETED", "", true},
      {"Q", 0, "QUARANTINE", "", true},
      {"W", 0, "WAITING", "VOD is not in status COMPLETED or QUARANTINE: W", false},
      {"D", 0, "DOWNLOADING", "VOD is not in status COMPLETED or QUARANTINE: D", false},
      {"F", 0, "FAILED", "VOD is not in status COMPLETED or QUARANTINE: F", false},
      {"N", 0, std::nullopt, "VOD does not exist in the schedule: N", false},
      // Group 7: G1 has no schedule of its own and is reported by G2's.
      {"G1", 7, std::nullopt, "", true},
      {"G2", 7, "COMPLETED", "", true},
      // Group 8: the group's only schedule is waiting.
      {"H1", 8, std::nullopt, "VOD is not in status COMPLETED or QUARANTINE: H1", false},
      {"H2", 8, "WAITING", "VOD is not in status COMPLETED or QUARANTINE: H2", false},
  };
  Json minimal = Json::array();
  std::vector<std::string> lines = {"Start Verify update_at of Vods",
                                    "Verifying update_at of Vods - Calling Ucat"};
  Json report = Json::array();
  long long id = 0;
  for (const auto& c : cases) {
    // Ids follow the case order, and so does the expected output.
    add_vod({.id = ++id, .name = c.name, .group = c.group});
    if (c.status) add_schedule(c.name, *c.status);
    minimal.push_back(entry(c.name, "2025-01-01T00:00:00.1"));
    lines.push_back("Verifying update_at of Vods - Vod: " + c.name + " -> Quarantine: True");
    // An empty `line` adds nothing.
    if (*c.line) lines.push_back(c.line);
    if (c.reported) report.push_back(c.name);
  }
  serve("GET", "/info/minimal", minimal);
  EXPECT_EQ(verify_update_at(), 200);
  EXPECT_EQ(console_.lines(), lines);
  EXPECT_THAT(reports(), ElementsAre(report));
  EXPECT_EQ(notices(), 1u);
}

// Each case starts from empty tables and empty recorded requests. An unchanged vod sends no
// notice. A changed vod with no schedule is not reported but still causes a notice.
TEST_F(Verification, UpdateTimeNoticeOnlyWhenSomethingChanged) {
  struct Case {
    const char* what;
    std::string upstream;
    bool with_schedule;
    std::size_t notices;
  } cases[] = {
      {"unchanged", "2024-02-03T04:05:06.5", true, 0},
      // Changed without schedule: nothing reported, still a notice.
      {"changed without schedule", "2024-02-03T04:05:06.6", false, 1},
  };
  for (const auto& c : cases) {
    session().exec("DELETE FROM schedules");
    session().exec("DELETE FROM vod");
    session().commit();
    fake_.clear();
    add_vod({.id = 1, .name = "A"});
    if (c.with_schedule) add_schedule("A", "COMPLETED");
    serve("GET", "/info/minimal", Json::array({entry("A", c.upstream)}));
    EXPECT_EQ(verify_update_at(), 200) << c.what;
    EXPECT_THAT(reports(), ElementsAre(Json::array())) << c.what;
    EXPECT_EQ(notices(), c.notices) << c.what;
  }
}

// With no local vods the run still POSTs an empty report, but sends no notice.
TEST_F(Verification, UpdateTimeWithoutVodsPostsAnEmptyList) {
  serve("GET", "/info/minimal", Json::array());
  EXPECT_EQ(verify_update_at(), 200);
  EXPECT_THAT(console_.lines(), ElementsAre("Start Verify update_at of Vods",
                                            "Verifying update_at of Vods - Calling Ucat"));
  EXPECT_THAT(reports(), ElementsAre(Json::array()));
  EXPECT_EQ(notices(), 0u);
}

// A failed run answers HTTP 500 with {"status": "500", "message": ...}. A report answered 200
// instead of 201 fails, quoting the body with é escaped. A refused list quotes its body, a
// non-JSON body gives the parser's text, and a nameless entry fails.
TEST_F(Verification, UpdateTimeFailuresAnswer500) {
  struct Case {
    const char* what;
    FakeAnswer minimal;
    FakeAnswer report;
    const char* message;  // a prefix of the answer's message
    std::size_t reports;
  } cases[] = {
      {"quarantine POST answers 200, not 201",
       {200, R"([{"name": "A", "updated_at_vod": "2025-01-01T00:00:00.1"}])"},
       {200, R"({"ok": "sim, é"})"},
       "Response Ucatalog: {\"ok\": \"sim, \\u00e9\"}",
       1},
      {"minimal list refused",
       {503, R"({"error": [1, "x"]})"},
       {201, "{}"},
       "Response Ucatalog: {\"error\": [1, \"x\"]}",
       0},
      {"minimal list not JSON", {200, "<html>"}, {201, "{}"}, "[json.exception.parse_error", 0},
      {"entry without name",
       {200, R"([{"nome": "A"}])"},
       {201, "{}"},
       "an entry of the minimal list has no name",
       0},
  };
  // The same vod A, with a COMPLETED schedule, serves every case.
  add_vod({.id = 1, .name = "A"});
  add_schedule("A", "COMPLETED");
  for (const auto& c : cases) {
    // Routes, recorded requests and console are reset so each case is counted alone.
    fake_.clear();
    fake_.on("GET", "/info/minimal", c.minimal);
    fake_.on("POST", "/quarantine", c.report);
    console_.clear();
    const auto answer = get("/vods/verify/updated");
    EXPECT_EQ(answer.status, 500) << c.what;
    ASSERT_TRUE(answer.body) << c.what;
    EXPECT_EQ(answer.body->value("status", ""), "500") << c.what;
    EXPECT_THAT(answer.body->value("message", ""), ::testing::StartsWith(c.message)) << c.what;
    // A report was sent only where the list was read; the failure then came from its answer.
    EXPECT_EQ(reports().size(), c.reports) << c.what;
    EXPECT_EQ(notices(), 0u) << c.what;
    // The failure's text is printed last.
    ASSERT_FALSE(console_.lines().empty());
    // The failure's message is also the last line printed.
    EXPECT_EQ(console_.lines().back(), answer.body->value("message", "")) << c.what;
  }
  // A full run answers the bare number.
  serve("GET", "/info/minimal", Json::array({entry("A", "2024-02-03T04:05:06.5")}));
  fake_.on("POST", "/quarantine", FakeAnswer{201, "{}"});
  const auto answer = get("/vods/verify/updated");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, Json(200));
}

// ---- quarantine actions ----

TEST_F(Verification, ActionTable) {
  // Each vod has been in quarantine since `since`. A newly quarantined schedule runs from now to
  // `later`, three hours on.
  const TimePoint since = testing::utc(2024, 6, 1, 0, 0, 0);
  const TimePoint later = now_ + std::chrono::hours(3);
  enum Outcome { Unchanged, Quarantined, Released, Completed };
  // Actions match whatever their case. "quarantine" acts only on a COMPLETED schedule. "waiting"
  // quarantines a COMPLETED one, but with end "1" it releases instead. "cancel" releases from any
  // status, "updateinfo" completes the schedule, and "delete" changes nothing.
  struct Case {
    const char* action;
    const char* status;
    std::string target;  // the query string, or a JSON body, carries `end`
    std::string body;
    Outcome outcome;
  } cases[] = {
      {"quarantine", "COMPLETED", "", "", Quarantined},
      {"QUARANTINE", "COMPLETED", "", "", Quarantined},
      {"QuArAnTiNe", "COMPLETED", "?end=1", "", Quarantined},
      {"quarantine", "WAITING", "", "", Unchanged},
      {"quarantine", "QUARANTINE", "", "", Unchanged},
      {"waiting", "COMPLETED", "", "", Quarantined},
      {"waiting", "COMPLETED", "?end=0", "", Quarantined},
      {"waiting", "DOWNLOADING", "", "", Unchanged},
      {"WAITING", "DOWNLOADING", "?end=1", "", Released},
      {"waiting", "QUARANTINE", "", R"({"end": 1})", Released},
      // true reads as "True" and 1.0 as "1.0": neither is "1".
      {"waiting", "COMPLETED", "", R"({"end": true})", Quarantined},
      {"waiting", "DOWNLOADING", "", R"({"end": 1.0})", Unchanged},
      {"cancel", "QUARANTINE", "", "", Released},
      {"Cancel", "FAILED", "?end=1", "", Released},
      {"updateinfo", "QUARANTINE", "", "", Completed},
      {"UpdateInfo", "WAITING", "?end=1", "", Completed},
      {"delete", "COMPLETED", "", "", Unchanged},
  };
  long long id = 0;
  for (const auto& c : cases) {
    const std::string name = "A" + std::to_string(++id);
    // Labels a failing case in the output.
    const std::string what = std::string(c.action) + "/" + c.status + c.target + c.body;
    // Each case adds a new vod, quarantined since `since` and unavailable.
    add_vod({.id = id, .name = name, .quarantine = since, .available = false});
    add_schedule(name, c.status);
    serve("GET", "/quarantine", Json::array({{{"name_vod", name}, {"action", c.action}}}));
    fake_.clear();
    const auto answer = get("/vods/quarantine/actions" + c.target, c.body);
    EXPECT_EQ(answer.status, 200) << what;
    EXPECT_EQ(answer.body, Json(200)) << what;
    // The expected schedule status, quarantine date, schedule dates, availability and notice count
    // after the run.
    struct Expected {
      std::string status;
      std::optional<TimePoint> quarantine, start, end;
      bool available;
      std::size_t notices;  // the run's own, plus one per status change
    } expected;
    switch (c.outcome) {
      case Unchanged:
        // Nothing changed, so only the run's own notice is sent.
        expected = {c.status, since, kOldStart, kOldEnd, false, 1};
        break;
      case Quarantined:
        // The vod's quarantine restarts at now, the schedule runs now to now+3h, and the status
        // change adds a notice.
        expected = {"QUARANTINE", now_, now_, later, false, 2};
        break;
      // Assigned directly: dates kept, no notice of its own.
      case Released:
        expected = {"COMPLETED", std::nullopt, kOldStart, kOldEnd, true, 1};
        break;
      case Completed:
        // The end date becomes now while the quarantine date stays; the status change adds a
        // notice.
        expected = {"COMPLETED", since, kOldStart, now_, false, 2};
        break;
    }
    EXPECT_EQ(status_of(name), expected.status) << what;
    EXPECT_EQ(quarantine(id), expected.quarantine) << what;
    EXPECT_EQ(start_of(name), expected.start) << what;
    EXPECT_EQ(end_of(name), expected.end) << what;
    EXPECT_EQ(available(id), expected.available) << what;
    EXPECT_EQ(notices(), expected.notices) << what;
    // Only the next case's vod will be in quarantine.
    session().exec("UPDATE vod SET quarantine = NULL");
    session().commit();
  }
}

// Lines show the action in lower case and the start and end arguments, with None when absent.
// Extra members are ignored, and Z has no local vod. With arguments, B, which is not in
// quarantine, is examined too. A, already QUARANTINE, stays.
TEST_F(Verification, ActionLinesShowArgumentsAndLowerCasedAction) {
  add_vod({.id = 1, .name = "A", .quarantine = now_});
  add_vod({.id = 2, .name = "B"});  // not in quarantine
  add_vod({.id = 3, .name = "C", .quarantine = now_});
  add_schedule("A", "QUARANTINE");
  serve("GET", "/quarantine",
        Json::array({{{"name_vod", "A"}, {"action", "QUARANTINE"}, {"extra", 1}},
                     {{"name_vod", "Z"}, {"action", "cancel"}}}));
  struct Case {
    std::string target;
    std::vector<std::string> lines;
  } cases[] = {
      {"/vods/quarantine/actions",
       {"Action Quarantine. NAME: A, action: quarantine, parameters.end: None, "
        "parameters.start: None",
        "Vod not present in Ucat return: C"}},
      {"/vods/quarantine/actions?start=1&end=x",
       {"Action Quarantine. NAME: A, action: quarantine, parameters.end: x, parameters.start: 1",
        "Vod not present in Ucat return: B", "Vod not present in Ucat return: C"}},
  };
  for (const auto& c : cases) {
    console_.clear();
    fake_.clear();
    const auto answer = get(c.target);
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_EQ(console_.lines(), c.lines) << c.target;
    EXPECT_EQ(notices(), 1u) << c.target;
    EXPECT_EQ(status_of("A"), "QUARANTINE");
  }
}

// A's cancel is committed before B's action fails on its missing schedule. The request answers 500
// with B's error, A stays released, B is untouched and no notice is sent.
TEST_F(Verification, ReleaseIsCommittedBeforeALaterActionFails) {
  add_vod({.id = 1, .name = "A", .quarantine = now_, .available = false});
  add_vod({.id = 2, .name = "B", .quarantine = now_, .available = false});
  add_schedule("A", "QUARANTINE");
  // B has no schedule: its action fails the request.
  for (const char* failing : {"updateinfo", "quarantine", "waiting"}) {
    serve("GET", "/quarantine",
          Json::array({{{"name_vod", "A"}, {"action", "cancel"}},
                       {{"name_vod", "B"}, {"action", failing}}}));
    fake_.clear();
    const auto answer = get("/vods/quarantine/actions?end=1");
    EXPECT_EQ(answer.status, 500) << failing;
    EXPECT_EQ(*answer.body,
              (Json{{"status", "500"}, {"message", "VOD does not exist in the schedule: B"}}))
        << failing;
    EXPECT_EQ(status_of("A"), "COMPLETED") << failing;
    EXPECT_EQ(quarantine(1), std::nullopt) << failing;
    EXPECT_EQ(available(1), true) << failing;
    // "waiting" checks the schedule before it changes anything.
    EXPECT_EQ(quarantine(2), now_) << failing;
    EXPECT_EQ(available(2), false) << failing;
    EXPECT_EQ(notices(), 0u) << failing;
    // Puts A back into quarantine for the next failing action.
    session().exec("UPDATE vod SET quarantine = ?, available = 0 WHERE id = 1", now_);
    session().exec("UPDATE schedules SET status = 'QUARANTINE'");
    session().commit();
  }
}

// A has no schedule of its own, so its cancel completes group 7's schedule (B's). Both members
// then become available.
TEST_F(Verification, ReleaseOfAGroupMemberUsesTheGroupsSchedule) {
  add_vod({.id = 1, .name = "A", .group = 7, .quarantine = now_, .available = false});
  add_vod({.id = 2, .name = "B", .group = 7, .available = false});
  add_schedule("B", "QUARANTINE");
  serve("GET", "/quarantine", Json::array({{{"name_vod", "A"}, {"action", "cancel"}}}));
  // Called directly, a successful run answers Json(200).
  EXPECT_EQ(verify_quarantine_actions(std::nullopt, std::nullopt), Json(200));
  EXPECT_EQ(status_of("B"), "COMPLETED");
  EXPECT_EQ(available(1), true);
  EXPECT_EQ(available(2), true);
  EXPECT_EQ(quarantine(1), std::nullopt);
}

// A cancel for a vod without a schedule ends the run with an answer of false and status 200. B's
// quarantine action is never applied and no notice is sent.
TEST_F(Verification, CancelWithoutScheduleEndsTheRunWithFalse) {
  add_vod({.id = 1, .name = "A", .quarantine = now_});
  add_vod({.id = 2, .name = "B", .quarantine = now_});
  add_schedule("B", "COMPLETED");
  serve("GET", "/quarantine",
        Json::array({{{"name_vod", "A"}, {"action", "cancel"}},
                     {{"name_vod", "B"}, {"action", "quarantine"}}}));
  const auto answer = get("/vods/quarantine/actions");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, Json(false));
  EXPECT_EQ(status_of("B"), "COMPLETED");  // never examined
  EXPECT_EQ(quarantine(1), now_);
  EXPECT_EQ(notices(), 0u);
}

// The list is checked before any vod is examined. Even the valid cancel of A in the first case is
// not applied, and only the failure's line is printed.
TEST_F(Verification, ActionListFailures) {
  add_vod({.id = 1, .name = "A", .quarantine = now_});
  add_schedule("A", "COMPLETED");
  struct Case {
    const char* what;
    FakeAnswer list;
    const char* message;
  } cases[] = {
      {"entry without name_vod",
       {200, R"([{"name_vod": "A", "action": "cancel"}, {"action": "x"}])"},
       "an entry of the quarantine list has no name_vod"},
      {"action missing",
       {200, R"([{"name_vod": "A"}])"},
       "the quarantine action of A is not a text"},
      {"action not text",
       {200, R"([{"name_vod": "A", "action": 3}])"},
       "the quarantine action of A is not a text"},
      {"refused",
       {404, R"({"detail": "Not Found"})"},
       "Response Ucatalog: {\"detail\": \"Not Found\"}"},
  };
  for (const auto& c : cases) {
    fake_.clear();
    fake_.on("GET", "/quarantine", c.list);
    console_.clear();
    const auto answer = get("/vods/quarantine/actions");
    EXPECT_EQ(answer.status, 500) << c.what;
    EXPECT_THAT(answer.body->value("message", ""), ::testing::StartsWith(c.message)) << c.what;
    // Only the failure's own line: no vod was examined.
    EXPECT_EQ(console_.lines().size(), 1u) << c.what;
    EXPECT_EQ(notices(), 0u) << c.what;
    EXPECT_EQ(status_of("A"), "COMPLETED") << c.what;
  }
}

// ---- quarantine processing ----

TEST_F(Verification, ProcessingTable) {
  // The links made below point here; the later checks show they are removed without their targets
  // being touched.
  const fs::path outside = root_.at("/srv/elsewhere");
  fs::create_directories(outside);
  std::ofstream(outside / "keep.ts") << "k";
  // Processing acts only when the quarantine date is at or before now; one microsecond later is
  // left alone. A processed vod gets a WAITING schedule, no start date, no quarantine, no
  // availability and no media directory. A link or plain file under its name is left, and a vod
  // without a schedule is only reported.
  struct Case {
    std::string name;
    TimePoint since;
    bool schedule;
    std::string media;  // "tree", "inner link", "link", "file" or "none"
    const char* status_after;
    bool media_gone;
    bool cleared;
  } cases[] = {
      {"Future", now_ + std::chrono::microseconds(1), true, "tree", "QUARANTINE", false, false},
      {"Now", now_, true, "tree", "WAITING", true, true},
      {"Passed", now_ - std::chrono::hours(5), true, "inner link", "WAITING", true, true},
      {"Linked", now_ - std::chrono::hours(1), true, "link", "WAITING", false, true},
      {"File", now_ - std::chrono::hours(1), true, "file", "WAITING", false, true},
      {"Missing", now_ - std::chrono::hours(1), true, "none", "WAITING", true, true},
      {"Orphan", now_ - std::chrono::hours(1), false, "tree", nullptr, false, false},
  };
  long long id = 0;
  for (const auto& c : cases) {
    // Every case starts available, so a cleared vod's false shows the processing set it.
    add_vod({.id = ++id, .name = c.name, .quarantine = c.since, .available = true});
    if (c.schedule) add_schedule(c.name, "QUARANTINE");
    if (c.media == "tree") make_media(c.name);
    if (c.media == "inner link") {
      make_media(c.name);
      fs::create_directory_symlink(outside, media(c.name) / "to-outside");
      fs::create_symlink(outside / "keep.ts", media(c.name) / "sub" / "keep-link");
    }
    if (c.media == "link") {
      // media("") ends in a separator, so its parent path is the vod directory itself, created
      // here because make_media did not run.
      fs::create_directories(media("").parent_path());
      fs::create_directory_symlink(outside, media(c.name));
    }
    if (c.media == "file") {
      fs::create_directories(media("").parent_path());
      std::ofstream(media(c.name)) << "f";
    }
  }
  // Processing answers 200 even though one vod had no schedule.
  EXPECT_EQ(process_quarantine(), 200);
  EXPECT_EQ(console_.lines(),
            std::vector<std::string>{"VOD does not exist in the schedule: Orphan"});
  id = 0;
  for (const auto& c : cases) {
    ++id;
    EXPECT_EQ(status_of(c.name),
              c.status_after ? std::optional<std::string>(c.status_after) : std::nullopt)
        << c.name;
    // A vod keeps its quarantine date exactly when it was not processed.
    EXPECT_EQ(quarantine(id).has_value(), !c.cleared) << c.name;
    if (c.cleared) {
      EXPECT_EQ(available(id), false) << c.name;
      EXPECT_EQ(start_of(c.name), std::nullopt) << c.name;
    }
    // symlink_status makes a link count as present whatever its target is.
    EXPECT_EQ(!fs::exists(fs::symlink_status(media(c.name))), c.media_gone) << c.name;
  }
  // Links are removed as links: their targets stay.
  EXPECT_TRUE(fs::exists(outside / "keep.ts"));
  EXPECT_TRUE(fs::is_directory(outside));
  // One notice per status change, then the run's own.
  EXPECT_EQ(notices(), 6u);
}

// A and B share group 7 and A's schedule. Each member resets that schedule, giving two notices
// plus the run's own, and each loses its own media and quarantine.
TEST_F(Verification, ProcessingGroupMembersResetTheGroupsScheduleEach) {
  add_vod({.id = 1, .name = "A", .group = 7, .quarantine = now_});
  add_vod({.id = 2, .name = "B", .group = 7, .quarantine = now_});
  add_schedule("A", "QUARANTINE");
  make_media("A");
  make_media("B");
  EXPECT_EQ(process_quarantine(), 200);
  EXPECT_EQ(status_of("A"), "WAITING");
  EXPECT_FALSE(fs::exists(media("A")));
  EXPECT_FALSE(fs::exists(media("B")));
  EXPECT_EQ(quarantine(1), std::nullopt);
  EXPECT_EQ(quarantine(2), std::nullopt);
  EXPECT_EQ(notices(), 3u);
}

// The scripted client makes the first notice fail. A keeps its QUARANTINE status and date, the
// failure is printed, B is processed and the run still answers 200.
TEST_F(Verification, ProcessingKeepsTheQuarantineWhenTheStatusChangeFails) {
  add_vod({.id = 1, .name = "A", .quarantine = now_});
  add_vod({.id = 2, .name = "B", .quarantine = now_});
  add_schedule("A", "QUARANTINE");
  add_schedule("B", "QUARANTINE");
  // The first notice (A's status change) cannot be sent; later ones can.
  int notices_seen = 0;
  auto scripted = std::make_shared<platform::http::ScriptedClient>(
      [&](const platform::http::Request&) -> platform::http::Response {
        if (++notices_seen == 1)
          throw platform::http::Error(platform::http::ErrorKind::Connection, "refused");
        return platform::http::Response{200, "OK", "", "{}", {}};
      });
  // set_client returns the client it replaced, which is put back right after the request.
  auto previous = platform::http::set_client(scripted);
  const auto answer = get("/vods/quarantine/process");
  platform::http::set_client(previous);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, Json(200));
  EXPECT_EQ(console_.lines(), std::vector<std::string>{"Error in schedule status change: refused"});
  EXPECT_EQ(status_of("A"), "QUARANTINE");
  EXPECT_EQ(quarantine(1), now_);
  EXPECT_EQ(status_of("B"), "WAITING");
  EXPECT_EQ(quarantine(2), std::nullopt);
  // Three notice attempts were made: A's failed one, B's status change and the run's own.
  EXPECT_EQ(notices_seen, 3);
}

// Even with nothing in quarantine the run sends its notice. When that notice cannot be delivered,
// the request answers 500.
TEST_F(Verification, ProcessingWithoutQuarantinedVodsStillNotifies) {
  add_vod({.id = 1, .name = "A"});
  const auto answer = get("/vods/quarantine/process");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(notices(), 1u);
  // A notice that cannot be sent fails the run.
  point_notice_at("http://127.0.0.1:1/message/update_info_vods");
  const auto failed = get("/vods/quarantine/process");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body->value("status", ""), "500");
}

// Drops the calling thread's right to bypass file permissions (a root test
// run has it), so an unreadable directory stays unreadable; restores it.
class WithoutDacOverride {
 public:
  // capget and capset with pid 0 act on the calling thread. Version 3 of the header uses two data
  // words.
  WithoutDacOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capabilities are numbered below 32, so they sit in the first word's effective set.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutDacOverride() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  // A run that is not root cannot bypass permissions anyway, so the drop counts as done.
  bool ok() const { return ok_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// remove_media reports each failure as "path: reason", using web-root paths, and keeps going. Only
// the locked directory survives, so its parent cannot be removed ("Directory not empty"), while
// the later file zz-last.mp4 is removed.
TEST_F(Verification, MediaRemovalGoesOnPastAnUnreadableDirectory) {
  make_media("A");
  fs::create_directories(media("A") / "locked" / "inner");
  std::ofstream(media("A") / "zz-last.mp4") << "z";
  ::chmod(media("A").c_str(), 0755);
  ::chmod((media("A") / "locked").c_str(), 0);
  std::vector<std::string> failures;
  {
    // The capabilities are dropped only for the call below and are restored when the scope closes.
    WithoutDacOverride lowered;
    if (!lowered.ok()) {
      ::chmod((media("A") / "locked").c_str(), 0755);
      // Permissions are restored before skipping so the scratch root can still be removed.
      GTEST_SKIP() << "cannot drop the permission override";
    }
    failures = remove_media("A");
  }
  ::chmod((media("A") / "locked").c_str(), 0755);
  // The locked directory is opened again so its listing, and later cleanup of the scratch root,
  // can read it.
  EXPECT_THAT(failures, ElementsAre("/var/www/vod/A/locked: Permission denied",
                                    "/var/www/vod/A: Directory not empty"));
  // Everything else went.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(media("A")))
    left.push_back(fs::relative(e.path(), media("A")).string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("locked", "locked/inner"));
}

// Names that are empty, dot, dotdot or contain a separator remove nothing and report no failure,
// so a sibling of the vod directory stays.
TEST_F(Verification, MediaRemovalTouchesOnlyADirectChildDirectory) {
  fs::create_directories(root_.at("/var/www/other"));
  std::ofstream(root_.at("/var/www/other/keep")) << "k";
  for (const char* name : {"", ".", "..", "../other", "a/b"}) {
    EXPECT_TRUE(remove_media(name).empty()) << name;
  }
  EXPECT_TRUE(fs::exists(root_.at("/var/www/other/keep")));
  // An absent name reports no failure even when the vod directory does not exist.
  EXPECT_TRUE(remove_media("absent").empty());  // nor is the web root needed
}

// ---- availability check ----

TEST_F(Verification, AvailabilityTable) {
  // A listed vod becomes available only if its own schedule, or its group's, is exactly COMPLETED;
  // "completed" does not count. Listed vods with another status become unavailable. Vods without
  // any schedule keep their flag. A group member follows the group even when unlisted, as G2 does.
  struct Case {
    std::string name;
    long long group;
    std::optional<std::string> status;
    bool listed;
    bool before;
    bool after;
  } cases[] = {
      {"C", 0, "COMPLETED", true, false, true},
      {"Q", 0, "QUARANTINE", true, true, false},
      {"W", 0, "WAITING", true, true, false},
      {"lower", 0, "completed", true, true, false},
      {"N", 0, std::nullopt, true, false, false},
      {"M", 0, std::nullopt, true, true, true},
      {"U", 0, "COMPLETED", false, false, false},
      // Group 9: the listed member has no schedule of its own; the unlisted
      // one's completes the group, and both follow.
      {"G1", 9, std::nullopt, true, false, true},
      {"G2", 9, "COMPLETED", false, false, true},
  };
  // The unknown name and the number in the list match no vod.
  Json names = Json::array({"nobody", 5});
  long long id = 0;
  for (const auto& c : cases) {
    add_vod({.id = ++id, .name = c.name, .group = c.group, .available = c.before});
    if (c.status) add_schedule(c.name, *c.status);
    if (c.listed) names.push_back(c.name);
  }
  serve("GET", "/availables", names);
  const auto answer = get("/vods/verify/available");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, Json(200));
  id = 0;
  for (const auto& c : cases) EXPECT_EQ(available(++id), c.after) << c.name;
  // The availability check prints nothing.
  EXPECT_TRUE(console_.lines().empty());
  EXPECT_EQ(notices(), 1u);
}

// An empty list changes no vod; the run only sends its notice.
TEST_F(Verification, AvailabilityWithAnEmptyListOnlyNotifies) {
  add_vod({.id = 1, .name = "A", .available = false});
  add_schedule("A", "COMPLETED");
  serve("GET", "/availables", Json::array());
  EXPECT_EQ(verify_available(), 200);
  EXPECT_EQ(available(1), false);
  EXPECT_EQ(notices(), 1u);
}

// An error status or any answer that is not a list fails the request with the body quoted, or with
// the parser's text. No flag changes and no notice is sent.
TEST_F(Verification, AvailabilityRefusesAnErrorAnswer) {
  add_vod({.id = 1, .name = "A", .available = false});
  add_schedule("A", "COMPLETED");
  struct Case {
    const char* what;
    FakeAnswer answer;
    const char* message;
  } cases[] = {
      {"error status", {500, R"({"A": "down"})"}, "Response Ucatalog: {\"A\": \"down\"}"},
      {"object with 200", {200, R"({"A": 1})"}, "Response Ucatalog: {\"A\": 1}"},
      {"text with 200", {200, R"("A B")"}, "Response Ucatalog: \"A B\""},
      {"not JSON", {200, "A"}, "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    fake_.clear();
    fake_.on("GET", "/availables", c.answer);
    const auto answer = get("/vods/verify/available");
    EXPECT_EQ(answer.status, 500) << c.what;
    EXPECT_THAT(answer.body->value("message", ""), ::testing::StartsWith(c.message)) << c.what;
    EXPECT_EQ(available(1), false) << c.what;
    EXPECT_EQ(notices(), 0u) << c.what;
  }
}

// ---- upstream lists of every shape ----

TEST_F(Verification, UpstreamListsThatCannotBeUsedFailBeforeAnyVodIsExamined) {
  // A is in quarantine with a COMPLETED schedule, so any examination of A would show up in the
  // checks below.
  add_vod({.id = 1, .name = "A", .quarantine = now_});
  add_schedule("A", "COMPLETED");
  // The message names the JSON type, dict or str, of a non-list answer, and quotes a bad entry
  // with é escaped. The whole body is parsed before any entry is checked, so a parse error wins.
  // When a name repeats, its later entry decides, even if that entry's action is not text.
  struct Case {
    const char* target;
    const char* path;
    const char* body;
    const char* message;  // a prefix of the answer's message
  } cases[] = {
      {"/vods/verify/updated", "/info/minimal", R"({"name": "A"})",
       "the minimal list is not a list but dict"},
      {"/vods/verify/updated", "/info/minimal", R"("A")", "the minimal list is not a list but str"},
      {"/vods/verify/updated", "/info/minimal", R"(["A"])",
       "an entry of the minimal list has no name: \"A\""},
      {"/vods/verify/updated", "/info/minimal",
       R"([{"name": "A", "updated_at_vod": "2024-02-03T04:05:06.5"}, {"x": [1, "é"]}, [2]])",
       "an entry of the minimal list has no name: {\"x\": [1, \"\\u00e9\"]}"},
      // A body that is no JSON fails as such, even after an entry without a name.
      {"/vods/verify/updated", "/info/minimal", R"([{"nome": "A"}, {"name": "A", )",
       "[json.exception.parse_error"},
      {"/vods/quarantine/actions", "/quarantine", R"({"name_vod": "A"})",
       "the quarantine list is not a list but dict"},
      {"/vods/quarantine/actions", "/quarantine", R"([{"name_vod": "A", "action": "cancel"}, 3])",
       "an entry of the quarantine list has no name_vod: 3"},
      {"/vods/quarantine/actions", "/quarantine", R"([{"action": "cancel"}, )",
       "[json.exception.parse_error"},
      // The later entry of a name decides, also when its action is no text.
      {"/vods/quarantine/actions", "/quarantine",
       R"([{"name_vod": "A", "action": "cancel"}, {"name_vod": "A", "action": [7]}])",
       "the quarantine action of A is not a text"},
      {"/vods/verify/available", "/availables", R"(["A", )", "[json.exception.parse_error"},
      {"/vods/verify/available", "/availables", R"(null)", "Response Ucatalog: null"},
  };
  // Every case must fail before A is examined: no line about A, no report, no notice and no change
  // to A.
  for (const auto& c : cases) {
    const std::string what = std::string(c.target) + " " + c.body;
    fake_.clear();
    fake_.on("GET", c.path, FakeAnswer{200, c.body});
    console_.clear();
    const auto answer = get(c.target);
    EXPECT_EQ(answer.status, 500) << what;
    EXPECT_THAT(answer.body->value("message", ""), ::testing::StartsWith(c.message)) << what;
    for (const auto& line : console_.lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("NAME: A"))) << what;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("Vod: A"))) << what;
    }
    EXPECT_EQ(reports().size(), 0u) << what;
    EXPECT_EQ(notices(), 0u) << what;
    EXPECT_EQ(status_of("A"), "COMPLETED") << what;
    EXPECT_EQ(quarantine(1), now_) << what;
  }
}

// Only text elements of the availability list name vods, so "A" makes A available while B, which
// appears only nested, stays as it was.
TEST_F(Verification, ListEntriesOfOtherShapesAreSkipped) {
  add_vod({.id = 1, .name = "A", .quarantine = now_, .available = false});
  add_vod({.id = 2, .name = "B", .available = false});
  add_schedule("A", "COMPLETED");
  add_schedule("B", "COMPLETED");
  // Only texts name a vod; B is named only inside a nested list.
  serve("GET", "/availables", Json::parse(R"([3, null, "A", ["B"], {"B": 1}, true])"));
  EXPECT_EQ(verify_available(), 200);
  EXPECT_EQ(available(1), true);
  EXPECT_EQ(available(2), false);

  // A name that is no text is no entry of that name, and fails nothing;
  // neither does the action of a name no examined vod has.
  serve("GET", "/quarantine",
        Json::parse(R"([{"name_vod": 1, "action": 2}, {"name_vod": "Z", "action": null},
                        {"name_vod": "A", "action": "Quarantine", "more": {"x": [1]}}])"));
  console_.clear();
  EXPECT_EQ(verify_quarantine_actions(std::nullopt, std::nullopt), Json(200));
  EXPECT_EQ(status_of("A"), "QUARANTINE");
  EXPECT_EQ(console_.lines(), std::vector<std::string>{"Action Quarantine. NAME: A, action: "
                                                       "quarantine, parameters.end: None, "
                                                       "parameters.start: None"});

  // Entries whose name is not text are skipped. B's later entry, with the time "soon", makes B
  // count as missing, although its first entry matched.
  serve("GET", "/info/minimal",
        Json::parse(R"([{"name": null}, {"name": ["A"], "updated_at_vod": 1},
                        {"name": "A", "updated_at_vod": "2024-02-03T04:05:06.5", "tags": [{}]},
                        {"name": "B", "updated_at_vod": "2024-02-03T04:05:06.5"},
                        {"name": "B", "updated_at_vod": "soon"}])"));
  console_.clear();
  EXPECT_EQ(verify_update_at(), 200);
  EXPECT_EQ(console_.lines(),
            (std::vector<std::string>{"Start Verify update_at of Vods",
                                      "Verifying update_at of Vods - Calling Ucat",
                                      "Verifying update_at of Vods - Vod: A -> Quarantine: False",
                                      "VOD não presente no retorno do Ucat: B"}));
}

// Duplicate keys count as their last value. Z's name becomes 5 and B's time becomes 1, so both
// count as missing. C's keys are only nested, so C is missing too. É differs by one microsecond
// and is the only vod reported.
TEST_F(Verification, RepeatedAndNestedMembersCountAsInTheParsedEntry) {
  long long id = 0;
  for (const char* name : {"A", "B", "C", "D", "\u00c9", "Z"}) {
    add_vod({.id = ++id, .name = name});
    add_schedule(name, "COMPLETED");
  }
  // The last of a repeated member decides; members of nested values and
  // escaped names read as the parsed entry reads them.
  fake_.on("GET", "/info/minimal", FakeAnswer{200, R"([
    {"name": "Z", "name": 5, "updated_at_vod": "2024-02-03T04:05:06.5"},
    {"name": "B", "updated_at_vod": "2024-02-03T04:05:06.5", "updated_at_vod": 1},
    {"meta": {"name": "C", "updated_at_vod": "x"}, "name": "D", "tags": ["A"],
     "updated_at_vod": "2024-02-03T04:05:06.5"},
    {"name": "\u00c9", "updated_at_vod": "2024-02-03T04:05:06.500001"},
    {"name": 1, "name": "A", "updated_at_vod": "2024-02-03T04:05:06.5"}])"});
  EXPECT_EQ(verify_update_at(), 200);
  EXPECT_EQ(console_.lines(),
            (std::vector<std::string>{
                "Start Verify update_at of Vods", "Verifying update_at of Vods - Calling Ucat",
                "Verifying update_at of Vods - Vod: A -> Quarantine: False",
                "VOD não presente no retorno do Ucat: B", "VOD não presente no retorno do Ucat: C",
                "Verifying update_at of Vods - Vod: D -> Quarantine: False",
                "Verifying update_at of Vods - Vod: \u00c9 -> Quarantine: True",
                "VOD não presente no retorno do Ucat: Z"}));
  EXPECT_THAT(reports(), ElementsAre(Json::array({"\u00c9"})));
}

// ---- one run at a time ----

// Holds the first request to one path of the fake upstream until opened;
// later requests pass at once.
struct HeldFirst {
  // HeldFirst: the first request waits until release() or until kPatience runs out. `calls` counts
  // every request.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  // `open` is set under the lock, so a waiter that has not yet begun waiting still sees it through
  // the predicate.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class VerificationRuns : public Verification {
 protected:
  // The handler holds its own shared_ptr to HeldFirst, so the state lives as long as the route.
  // The handler takes the lock to count each call, and waiting releases the lock, so later calls
  // pass while the first waits.
  std::shared_ptr<HeldFirst> hold_first(const std::string& method, const std::string& path,
                                        FakeAnswer answer) {
    auto held = std::make_shared<HeldFirst>();
    fake_.on(method, path, [held, answer](const testing::RecordedRequest&) {
      std::unique_lock lock(held->mu);
      if (++held->calls == 1)
        held->cv.wait_for(lock, testing::kPatience, [&] { return held->open; });
      return answer;
    });
    return held;
  }

  // Sends `first` and, once its run is held, `later`; calls `meanwhile`
  // when every later request waits, then lets the run go. Answers in the
  // order of the targets, `first` first.
  std::vector<platform::rest::Response> burst(
      HeldFirst& held, const std::string& first, const std::vector<std::string>& later,
      const std::function<void()>& meanwhile = [] {}) {
    // The answers vector is sized before any thread starts, so each thread writes its own slot and
    // the vector never reallocates.
    std::vector<platform::rest::Response> answers(later.size() + 1);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { answers[0] = get(first); });
    // Later requests start only once the first run has reached the held upstream call.
    EXPECT_TRUE(testing::eventually([&] { return held.seen() == 1; }));
    for (std::size_t i = 0; i < later.size(); ++i)
      threads.emplace_back([&, i] { answers[i + 1] = get(later[i]); });
    // The release waits until the verification code counts every request, the held one and all
    // later ones, as inside or waiting for a run.
    EXPECT_TRUE(
        testing::eventually([&] { return verification::requests_in_runs() == later.size() + 1; }));
    meanwhile();
    held.release();
    for (auto& t : threads) t.join();
    return answers;
  }

  // Counts the recorded upstream requests for one method and path.
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.method == method && r.path == path;
    return n;
  }
  std::size_t lines_starting(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind with position 0 matches only at the start, so this counts lines beginning with the
    // prefix.
    for (const auto& line : console_.lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }
};

// Nine identical requests give two upstream reads. One is the held run, and the other is a single
// run shared by the eight that arrived during it. Every answer is 200, and there are two reports
// of ["A"] and two notices.
TEST_F(VerificationRuns, RequestsDuringAnUpdateTimeCheckShareTheNextOne) {
  add_vod({.id = 1, .name = "A"});
  add_schedule("A", "COMPLETED");
  auto held =
      hold_first("GET", "/info/minimal",
                 FakeAnswer{200, Json::array({entry("A", "2025-01-01T00:00:00.1")}).dump()});
  const auto answers =
      burst(*held, "/vods/verify/updated", std::vector<std::string>(8, "/vods/verify/updated"));
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, Json(200));
  }
  // The run under way and one more for all that came during it.
  EXPECT_EQ(count("GET", "/info/minimal"), 2u);
  EXPECT_THAT(reports(), ElementsAre(Json::array({"A"}), Json::array({"A"})));
  EXPECT_EQ(notices(), 2u);
  EXPECT_EQ(lines_starting("Start Verify update_at of Vods"), 2u);
  EXPECT_EQ(lines_starting("Verifying update_at of Vods - Vod: A -> Quarantine: True"), 2u);
}

// B is added after the held run listed its vods, so only the shared later run finds it. B has a
// cancel and no schedule, so that run and all six requests sharing it answer false. A, already in
// quarantine by then, is left as the first run set it.
TEST_F(VerificationRuns, RequestsDuringQuarantineActionsSeeWhatChangedAfterTheyCame) {
  const TimePoint since = testing::utc(2024, 6, 1, 0, 0, 0);
  add_vod({.id = 1, .name = "A", .quarantine = since});
  add_schedule("A", "COMPLETED");
  auto held = hold_first("GET", "/quarantine",
                         FakeAnswer{200, Json::array({{{"name_vod", "A"}, {"action", "quarantine"}},
                                                      {{"name_vod", "B"}, {"action", "cancel"}}})
                                             .dump()});
  const auto answers = burst(*held, "/vods/quarantine/actions",
                             std::vector<std::string>(6, "/vods/quarantine/actions"), [&] {
                               // Comes after the later requests and after the held run listed its
                               // vods: only a run that starts later finds B, without a schedule.
                               add_vod({.id = 2, .name = "B", .quarantine = since});
                             });
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, Json(200));
  for (std::size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].body, Json(false));
  }
  EXPECT_EQ(count("GET", "/quarantine"), 2u);
  // A went into quarantine once; the second run found it there already.
  EXPECT_EQ(status_of("A"), "QUARANTINE");
  EXPECT_EQ(start_of("A"), now_);
  EXPECT_EQ(quarantine(1), now_);
  // The second run ended with false before its own notice.
  EXPECT_EQ(notices(), 2u);  // the status change's and the first run's own
  EXPECT_EQ(lines_starting("Action Quarantine. NAME: A"), 2u);
  EXPECT_EQ(lines_starting("Action Quarantine. NAME: B"), 1u);
}

// The later requests use three sets of arguments, and each set shares one run of its own: 1 + 3 =
// 4 upstream reads and 4 notices. B appears in the two runs that have a start argument.
TEST_F(VerificationRuns, OtherArgumentsWaitForARunOfTheirOwn) {
  add_vod({.id = 1, .name = "A", .quarantine = now_});
  add_vod({.id = 2, .name = "B"});
  add_schedule("A", "QUARANTINE");
  auto held = hold_first("GET", "/quarantine",
                         FakeAnswer{200, R"([{"name_vod": "A", "action": "quarantine"}])"});
  std::vector<std::string> later;
  for (int i = 0; i < 3; ++i) {
    later.push_back("/vods/quarantine/actions");
    later.push_back("/vods/quarantine/actions?start=1");
    later.push_back("/vods/quarantine/actions?start=1&end=x");
  }
  const auto answers = burst(*held, "/vods/quarantine/actions", later);
  for (const auto& answer : answers) EXPECT_EQ(answer.body, Json(200));
  EXPECT_EQ(count("GET", "/quarantine"), 4u);
  EXPECT_EQ(lines_starting("Vod not present in Ucat return: B"), 2u);
  EXPECT_EQ(lines_starting("Action Quarantine. NAME: A, action: quarantine, parameters.end: x, "
                           "parameters.start: 1"),
            1u);
  EXPECT_EQ(notices(), 4u);
}

// A request still waiting when its 100 ms deadline passes answers 503 with Retry-After: 1 and
// starts no run. Only the held run reads upstream and reports, and no request is left counted
// afterwards.
TEST_F(VerificationRuns, ARequestStillWaitingAtItsDeadlineIsShedAndCausesNoRun) {
  add_vod({.id = 1, .name = "A"});
  add_schedule("A", "COMPLETED");
  auto held =
      hold_first("GET", "/info/minimal",
                 FakeAnswer{200, Json::array({entry("A", "2025-01-01T00:00:00.1")}).dump()});
  platform::rest::Response first, late;
  std::thread running([&] { first = get("/vods/verify/updated"); });
  ASSERT_TRUE(testing::eventually([&] { return held->seen() == 1; }));
  // The deadline scope lives on the waiting thread and covers only its request.
  std::thread waiting([&] {
    platform::rest::RequestDeadlineScope deadline(std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(100));
    late = get("/vods/verify/updated");
  });
  waiting.join();
  held->release();
  running.join();
  EXPECT_EQ(first.body, Json(200));
  EXPECT_EQ(late.status, 503);
  EXPECT_THAT(late.headers,
              ::testing::Contains(std::pair<std::string, std::string>("Retry-After", "1")));
  EXPECT_EQ(count("GET", "/info/minimal"), 1u);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(verification::requests_in_runs(), 0u);
}

TEST_F(VerificationRuns, ProcessingAndAvailabilityRunOnceForABurst) {
  // The first run of each burst is held at the given upstream call, and the eight later requests
  // share one further run.
  struct Case {
    const char* target;
    const char* held_method;
    const char* held_path;
    std::size_t upstream_calls;  // of the held path
    std::size_t notices;
    const char* status;  // A's schedule afterwards
    bool media;          // A's media directory still there
    bool available;
  } cases[] = {
      // The first run resets A's schedule (its own notice and the run's);
      // the next finds nothing in quarantine and only notifies.
      {"/vods/quarantine/process", "POST", "/message/update_info_vods", 3, 3, "WAITING", false,
       false},
      {"/vods/verify/available", "GET", "/availables", 2, 2, "COMPLETED", true, true},
  };
  for (const auto& c : cases) {
    session().exec("DELETE FROM schedules");
    session().exec("DELETE FROM vod");
    session().commit();
    // Both cases start from one vod in quarantine since now, unavailable, with a COMPLETED
    // schedule and media.
    add_vod({.id = 1, .name = "A", .quarantine = now_, .available = false});
    add_schedule("A", "COMPLETED");
    make_media("A");
    fake_.clear();
    fake_.on("POST", "/message/update_info_vods", FakeAnswer{200, "{}"});
    serve("GET", "/availables", Json::array({"A"}));
    auto held = hold_first(c.held_method, c.held_path, FakeAnswer{200, R"(["A"])"});
    // Every answer of the burst, the held run's and the shared run's, must be 200.
    const auto answers = burst(*held, c.target, std::vector<std::string>(8, c.target));
    for (const auto& answer : answers) EXPECT_EQ(answer.body, Json(200)) << c.target;
    EXPECT_EQ(count(c.held_method, c.held_path), c.upstream_calls) << c.target;
    EXPECT_EQ(notices(), c.notices) << c.target;
    EXPECT_EQ(status_of("A"), c.status) << c.target;
    EXPECT_EQ(fs::exists(media("A")), c.media) << c.target;
    EXPECT_EQ(available(1), c.available) << c.target;
  }
}

}  // namespace
}  // namespace qvn::vod::content_api
