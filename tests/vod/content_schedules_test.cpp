// The schedule endpoints through the node's router (no sockets): listing
// and paging, creation, bulk re-wait and removal, clean-up, one schedule,
// count and queue, and the weekly window. Real SQLite, a real redis-server
// for removals, a fake upstream catalogue and message service, a fixed
// clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/commands.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/server.hpp"
#include "qvn/vod/content_api/schedules.hpp"
#include "qvn/vod/content_api/tables.hpp"
#include "tests/fixtures/full_budget.hpp"
#include "tests/fixtures/level9_broker.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

using platform::rest::Response;
using platform::rest::Verb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeAnswer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::utc;

// The broker and the Redis server are both built from the first 37 characters of this text; the
// server's is followed by "9".
const std::string kPrefix = "sch3dul3ssecretabcdefghijklmnopqrstu01";
// The body answered when a creation succeeds or no schedule matches a name: all seven fields null.
const char* kSevenNulls =
    R"({"vod_id":null,"title_metadata":null,"start_datetime":null,"end_datetime":null,)"
    R"("status":null,"alert_message":null,"download_type":null})";

// The start given to rows that a refused PATCH must leave untouched.
const TimePoint kOldStart = utc(2024, 1, 1, 8, 0, 0);

// The same seven fields with only status set, as text: seven("400") carries "status":"400".
std::string seven(const std::string& status) {
  return R"({"vod_id":null,"title_metadata":null,"start_datetime":null,"end_datetime":null,)"
         R"("status":")" +
         status + R"(","alert_message":null,"download_type":null})";
}

// Each test gets a real Redis server, a broker on its port, a recording runner and a router with
// every host route, on top of ContentTest's SQLite, fake upstream, message service and fixed
// clock.
class ScheduleEndpoints : public testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    // The broker needs the server's port, so it is built here, after redis_ is already running.
    broker_.emplace(kPrefix.substr(0, 37), redis_.port());
    runner_ = std::make_unique<testing::ScopedRecordingRunner>();
    host::register_routes(router_);
  }
  void TearDown() override {
    // Released in reverse order of SetUp, before the base fixture tears down what they use.
    runner_.reset();
    broker_.reset();
    ContentTest::TearDown();
  }

  // Sends through the router without sockets. The Content-Type is only set for a non-empty body,
  // so "" means no body at all.
  Response send(Verb verb, const std::string& target, const std::string& json_body = "") {
    platform::rest::Headers headers;
    if (!json_body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto answer = platform::rest::call(router_, verb, target, json_body, headers);
    store_link::DB.remove_sessions();  // the request's session ends with it
    // A listing answers its JSON as text: read it as a client would.
    if (answer.is_raw && answer.raw) answer.body = platform::rest::Json::parse(*answer.raw);
    return answer;
  }
  // Aims notices at a free port with nothing listening, so every notice fails to connect.
  void notice_down() {
    point_notice_at("http://127.0.0.1:" + std::to_string(testing::free_port()) +
                    testing::kNoticePath);
  }
  // Compact JSON of the answer, or "" when it has no body.
  static std::string body(const Response& r) { return r.body ? r.body->dump() : ""; }

  // Inserts straight into SQLite, bypassing the endpoints. The title defaults to "T " plus the
  // vod_id and the type to "cloud". Returns the new row id for stored().
  long long add(const std::string& vod_id, const std::string& status,
                std::optional<TimePoint> start = std::nullopt,
                const std::optional<std::string>& type = "cloud", const std::string& title = "") {
    session().exec(
        "INSERT INTO schedules (vod_id, title_metadata, start_datetime, status, download_type) "
        "VALUES (?, ?, ?, ?, ?)",
        vod_id, title.empty() ? "T " + vod_id : title, start, status, type);
    session().commit();
    return session().last_insert_rowid();
  }
  // INSERT OR IGNORE lets several vods share one group row. The vod:<name> key is set in Redis so
  // that a removal has data to delete.
  void add_vod(long long id, const std::string& name, std::optional<long long> group = {}) {
    if (group) session().exec("INSERT OR IGNORE INTO multimedia (id) VALUES (?)", *group);
    session().exec("INSERT INTO vod (id, name, id_multimedia, available) VALUES (?, ?, ?, 1)", id,
                   name, group);
    session().commit();
    redis_.cli("SET vod:" + name + " {}");
  }
  // Throws when the row is gone, so a check that expects it fails instead of reading nothing.
  Schedule stored(long long id) {
    auto s = session().first_of<Schedule>("SELECT * FROM schedules WHERE id = ?", id);
    if (!s) throw std::runtime_error("no schedule " + std::to_string(id));
    return *s;
  }
  // The lowest-id row of that name, or nullopt when none is stored.
  std::optional<Schedule> stored_by_name(const std::string& vod_id) {
    return session().first_of<Schedule>(
        "SELECT * FROM schedules WHERE vod_id = ? ORDER BY id LIMIT 1", vod_id);
  }
  // The vod_id of each listed row in answer order; any body that is not an array gives an empty
  // list.
  std::vector<std::string> names(const Response& r) {
    std::vector<std::string> out;
    if (r.body && r.body->is_array())
      for (const auto& row : *r.body) out.push_back(row["vod_id"].get<std::string>());
    return out;
  }
  // Every stored vod_id by id, that is in insertion order, so a case can tell which rows survived.
  std::vector<std::string> schedule_ids() {
    std::vector<std::string> out;
    for (const auto& row : session().query("SELECT vod_id FROM schedules ORDER BY id"))
      out.push_back(*row.get<std::string>(0));
    return out;
  }

  // Declared before broker_, so it is built first; SetUp reads its port.
  testing::RedisServer redis_{kPrefix.substr(0, 37) + "9"};
  std::optional<testing::ScopedLevel9Broker> broker_;
  std::unique_ptr<testing::ScopedRecordingRunner> runner_;
  platform::rest::Router router_;
};

// ---- listing ----

TEST(SchedulePage, SliceTable) {
  // Each pair is the range rows[offset : offset + limit]. Negative bounds count back from size,
  // both are clamped to [0, size], and end never falls below start. For example, with size 10,
  // offset -3 and limit 2, start is 7 and end -1 becomes 9, giving (7, 9). Offset -1 with limit 1
  // sums to 0, giving (9, 9). The extreme rows show the sum does not wrap.
  struct Case {
    long long size, offset;
    std::optional<long long> limit;
    long long start, end;
  } cases[] = {
      {10, 0, std::nullopt, 0, 10},
      {10, 2, 3, 2, 5},
      {10, -2, std::nullopt, 8, 10},
      {10, 12, std::nullopt, 10, 10},
      {10, 0, 0, 0, 0},
      {10, 0, -2, 0, 8},
      {10, -3, 2, 7, 9},
      {10, -1, 1, 9, 9},
      {10, -20, 2, 0, 0},
      {10, -20, 12, 0, 2},
      {10, 5, -9, 5, 6},
      {10, 5, -12, 5, 5},
      {0, -1, std::nullopt, 0, 0},
      {10, LLONG_MAX, LLONG_MAX, 10, 10},
      {10, LLONG_MIN, LLONG_MIN, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.offset) + " " +
                 (c.limit ? std::to_string(*c.limit) : "none"));
    EXPECT_EQ(schedules::slice(c.size, c.offset, c.limit), std::make_pair(c.start, c.end));
  }
}

TEST_F(ScheduleEndpoints, ListPagingOverTenRows) {
  // Ten WAITING rows v0 to v9, so each row's position and the number in its name agree.
  for (int i = 0; i < 10; ++i) add("v" + std::to_string(i), "WAITING");
  auto rows = [](std::initializer_list<int> positions) {
    std::vector<std::string> out;
    for (int p : positions) out.push_back("v" + std::to_string(p));
    return out;
  };
  // Query text is trimmed and may carry a leading + or an underscore separator: "1_0" is 10, so
  // offset 1 reads v1 to v9. Numbers beyond 64 bits are summed exactly: offset -10^23 with limit
  // 10^23 + 3 ends at 3 and gives v0 to v2.
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  } cases[] = {
      {"", rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"?offset=2&limit=3", rows({2, 3, 4})},
      {"?limit=3", rows({0, 1, 2})},
      {"?offset=-2", rows({8, 9})},
      {"?offset=12", {}},
      {"?limit=0", {}},
      {"?limit=-2", rows({0, 1, 2, 3, 4, 5, 6, 7})},
      {"?offset=-3&limit=2", rows({7, 8})},
      {"?offset=-1&limit=1", {}},
      {"?offset=-20&limit=2", {}},
      {"?limit=%203%20", rows({0, 1, 2})},
      {"?offset=%2B1&limit=1_0", rows({1, 2, 3, 4, 5, 6, 7, 8, 9})},
      // Bounds of any size page as the slice does, without wrapping.
      {"?offset=1&limit=9223372036854775807", rows({1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"?offset=-9223372036854775808&limit=-1", {}},
      {"?limit=99999999999999999999", rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"?offset=99999999999999999999", {}},
      {"?offset=99999999999999999999&limit=-99999999999999999998", {}},
      {"?offset=-99999999999999999999&limit=3", {}},
      {"?offset=-100000000000000000000000&limit=100000000000000000000003", rows({0, 1, 2})},
      {"?offset=-99999999999999999999", rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = send(Verb::Get, "/schedules" + c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(names(answer), c.expected);
  }
  // A JSON body is read first.
  EXPECT_EQ(names(send(Verb::Get, "/schedules?limit=5", R"({"limit": 2})")), rows({0, 1}));
  // Valid paging prints nothing.
  EXPECT_THAT(console_.lines(), IsEmpty());
}

// Each refusal is a 400 whose status is the text "400". Its message, about an invalid literal, is
// also printed exactly once.
TEST_F(ScheduleEndpoints, ListRefusesWhatIsNoWholeNumber) {
  add("v0", "WAITING");
  for (const std::string query : {"?offset=", "?limit=abc", "?limit=2.5", "?offset=1&limit=",
                                  "?limit=99999999999999999999.0", "?offset=1e30"}) {
    SCOPED_TRACE(query);
    console_.clear();
    const auto answer = send(Verb::Get, "/schedules" + query);
    EXPECT_EQ(answer.status, 400);
    ASSERT_TRUE(answer.body);
    EXPECT_EQ(answer.body->value("status", ""), "400");
    const std::string message = answer.body->value("message", "");
    EXPECT_THAT(message, HasSubstr("invalid literal for int()"));
    EXPECT_THAT(console_.lines(), ElementsAre(message));
  }
  // A float in the JSON body arrives as its text.
  EXPECT_EQ(send(Verb::Get, "/schedules", R"({"limit": 3.0})").status, 400);
}

// Schedules join every vod of the same name. "twice" has two vods, so its one schedule is listed
// twice: first with no group, then with group 9. "alone" has no vod and gets a null group.
TEST_F(ScheduleEndpoints, ListRowsCarryTheGroupOfEachVodOfTheName) {
  add_vod(1, "grouped", 7);
  add_vod(2, "twice");
  add_vod(3, "twice", 9);
  add("grouped", "WAITING", utc(2024, 1, 5, 13, 4, 5));
  add("alone", "FAILED");
  add("twice", "waiting");
  const auto all = send(Verb::Get, "/schedules");
  ASSERT_TRUE(all.body);
  // Starts are written in RFC 1123 form with a -0000 zone.
  EXPECT_EQ(
      all.body->at(0).dump(),
      R"({"vod_id":"grouped","title_metadata":"T grouped",)"
      R"("start_datetime":"Fri, 05 Jan 2024 13:04:05 -0000","end_datetime":null,)"
      R"("status":"WAITING","alert_message":null,"download_type":"cloud","id_multimedia":7})");
  EXPECT_EQ(all.body->at(1)["id_multimedia"], nullptr);
  ASSERT_EQ(all.body->size(), 4u);
  EXPECT_EQ(all.body->at(2)["id_multimedia"], nullptr);
  EXPECT_EQ(all.body->at(3)["id_multimedia"], 9);

  // The filter matches upper-case stored text only. "waiting" finds WAITING but not the row stored
  // as "waiting", and an empty status finds nothing.
  EXPECT_THAT(names(send(Verb::Get, "/schedules?status=waiting")), ElementsAre("grouped"));
  EXPECT_THAT(names(send(Verb::Get, "/schedules?status=")), IsEmpty());
  EXPECT_THAT(names(send(Verb::Get, "/schedules?status=failed&offset=-1")), ElementsAre("alone"));
}

TEST_F(ScheduleEndpoints, ListTextIsTheEncodedAnswerOfEveryPage) {
  // Values another tool may have stored: numbers in text columns, texts
  // that need escaping, bytes that are no UTF-8; and enough rows that the
  // whole list is built as a shared text.
  add_vod(1, "v1", 7);
  auto& s = session();
  s.exec(
      "INSERT INTO schedules (vod_id, title_metadata, start_datetime, status, download_type) "
      "VALUES (?, ?, ?, ?, ?)",
      "v1", 42, "2024-01-05 13:04:05.000000", "WAITING", 3.5);
  s.exec("INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, ?, ?)",
         "quo\"te\\ tab\t", "T\u00e9 \xff\xfe", "FAILED");
  s.exec(
      "INSERT INTO schedules (vod_id, title_metadata, status) VALUES ('unset', '', 'DOWNLOADING')");
  s.commit();
  // 1200 rows alternating FAILED and WAITING, so filtered pages are large too.
  for (int i = 0; i < 1200; ++i) add("bulk" + std::to_string(i), i % 2 ? "WAITING" : "FAILED");
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> offset, limit, status;
  } cases[] = {
      {none, none, none},
      {"1", "2", none},
      {"-5", none, none},
      {none, "1100", "waiting"},
      {"3", "99999999999999999999", none},
      {none, none, "failed"},
      {"-99999999999999999999", "-1", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.value_or("-") + " " + c.limit.value_or("-") + " " +
                 c.status.value_or("-"));
    // For every mix of bounds and filter, list_text must equal the tree dumped compactly, with
    // invalid UTF-8 replaced rather than thrown on, plus a trailing newline.
    const auto text = schedules::list_text(c.offset, c.limit, c.status);
    const auto tree = schedules::list(c.offset, c.limit, c.status);
    EXPECT_EQ(*text, tree.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  }
  // Through the router: the same bytes, as a JSON answer.
  const auto answer = send(Verb::Get, "/schedules");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(testing::wire(answer), *schedules::list_text(none, none, none));
}

TEST_F(ScheduleEndpoints, WholeListsWithoutRoomInTheBudgetAnswer503) {
  for (int i = 0; i < 3; ++i) add("v" + std::to_string(i), "WAITING");
  {
    // FullBudget holds all of the answer budget while it lives.
    testing::FullBudget full;
    // With no room left, the whole list is shed without printing anything.
    EXPECT_THAT(send(Verb::Get, "/schedules"), testing::IsShedForLoad());
    EXPECT_THAT(console_.lines(), IsEmpty());
    // A small page is no heavy build: it is answered.
    EXPECT_THAT(names(send(Verb::Get, "/schedules?limit=2")), ElementsAre("v0", "v1"));
  }
  EXPECT_THAT(names(send(Verb::Get, "/schedules")), ElementsAre("v0", "v1", "v2"));
  // Once the budget is freed, the list answers again and no reservation is left behind.
  EXPECT_EQ(testing::FullBudget::budget().held(), 0u);
}

// ---- creation ----

TEST_F(ScheduleEndpoints, CreationBodies) {
  // Creation reads "schedules" as a JSON array or as a quoted literal in text; anything else is a
  // 400. A missing vod_id stops the walk and keeps the earlier rows, while other bad elements are
  // printed and skipped. The vod_id and title form the pair: a repeated "a"/"A" is reported as
  // existing, but "a" with another title is stored.
  struct Case {
    const char* what;
    std::string body;  // "" sends no body
    int status;
    std::vector<std::string> stored;  // vod_ids afterwards
    std::vector<std::string> lines;   // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"JSON array", R"({"schedules": [{"vod_id": "a", "title_metadata": "A"}]})", 200, {"a"}, {}},
      {"single-quoted text",
       R"({"schedules": "[{'vod_id': 'a', 'title_metadata': 'A'}]"})",
       200,
       {"a"},
       {}},
      {"empty list", R"({"schedules": []})", 200, {}, {}},
      {"no body", "", 400, {}, {"*"}},
      {"null", R"({"schedules": null})", 400, {}, {"*"}},
      {"number", R"({"schedules": 5})", 400, {}, {"*"}},
      {"not a literal", R"({"schedules": "[__import__('os')]"})", 400, {}, {"*"}},
      {"a text is walked by characters", R"({"schedules": "'ab'"})", 400, {}, {"*"}},
      {"first element without vod_id",
       R"({"schedules": [{"title_metadata": "A"}]})",
       400,
       {},
       {"*"}},
      {"second element without vod_id",
       R"({"schedules": [{"vod_id": "a", "title_metadata": "A"}, {"title_metadata": "B"},
                         {"vod_id": "c", "title_metadata": "C"}]})",
       400,
       {"a"},
       {"*"}},
      {"element without title_metadata",
       R"({"schedules": [{"vod_id": "a"}, {"vod_id": "b", "title_metadata": "B"}]})",
       200,
       {"b"},
       {"Erro ao processar <a>: *"}},
      {"null title",
       R"({"schedules": [{"vod_id": "a", "title_metadata": null},
                         {"vod_id": "b", "title_metadata": "B"}]})",
       200,
       {"b"},
       {"Erro de UID para <a>", "- Ignorando..."}},
      {"null vod_id",
       R"({"schedules": [{"vod_id": null, "title_metadata": "A"}]})",
       200,
       {},
       {"Erro de UID para <None>", "- Ignorando..."}},
      {"a list as vod_id",
       R"({"schedules": [{"vod_id": [1], "title_metadata": "A"}]})",
       200,
       {},
       {"Erro ao processar <[1]>: *"}},
      {"same new pair twice",
       R"({"schedules": [{"vod_id": "a", "title_metadata": "A"},
                         {"vod_id": "a", "title_metadata": "A"},
                         {"vod_id": "a", "title_metadata": "Other"}]})",
       200,
       {"a", "a"},
       {"- Schedule 'a' já existe."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty table and console.
    session().exec("DELETE FROM schedules");
    session().commit();
    console_.clear();
    const auto answer = send(Verb::Post, "/schedules", c.body);
    EXPECT_EQ(answer.status, c.status);
    // Success answers the seven nulls; any refusal answers them with status "400".
    EXPECT_EQ(body(answer), c.status == 200 ? kSevenNulls : seven("400"));
    EXPECT_EQ(schedule_ids(), c.stored);
    const auto lines = console_.lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& want = c.lines[i];
      // A trailing "*" turns the expected line into a prefix.
      if (!want.empty() && want.back() == '*')
        EXPECT_THAT(lines[i], StartsWith(want.substr(0, want.size() - 1)));
      else
        EXPECT_EQ(lines[i], want);
    }
  }
  // No creation case sends a notice.
  EXPECT_EQ(notices(), 0u);
  // A new schedule is WAITING and cloud, with no dates and no alert.
  const Schedule created = *stored_by_name("a");
  EXPECT_EQ(created.status, "WAITING");
  EXPECT_EQ(created.download_type, "cloud");
  EXPECT_FALSE(created.start_datetime || created.end_datetime || created.alert_message);
}

// An existing pair is re-waited only when a type is given that is neither local nor cloud. Its
// status then becomes WAITING, its type becomes the requested text (even empty), its start is
// cleared, and one notice goes out.
TEST_F(ScheduleEndpoints, CreationOfAnExistingPairByRequestedType) {
  const std::string pair = R"({"schedules": [{"vod_id": "a", "title_metadata": "T a"}]})";
  struct Case {
    std::string query;
    bool rewaited;
  } cases[] = {{"", false},
               {"?download_type=local", false},
               {"?download_type=cloud", false},
               {"?download_type=", true},
               {"?download_type=ftp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    session().exec("DELETE FROM schedules");
    session().commit();
    // Each case starts from one FAILED cloud row started at now_.
    const long long id = add("a", "FAILED", now_, "cloud");
    console_.clear();
    const auto before = notices();
    EXPECT_EQ(send(Verb::Post, "/schedules" + c.query, pair).status, 200);
    const Schedule s = stored(id);
    // Exactly one row remains in every case, so an existing pair is never duplicated.
    EXPECT_EQ(count("schedules"), 1);
    if (c.rewaited) {
      EXPECT_EQ(s.status, "WAITING");
      // The new type is the text after "=", so the empty query stores an empty type.
      EXPECT_EQ(s.download_type, c.query.substr(c.query.find('=') + 1));
      EXPECT_FALSE(s.start_datetime);
      EXPECT_EQ(notices(), before + 1);
      EXPECT_THAT(console_.lines(), IsEmpty());
    } else {
      EXPECT_EQ(s.status, "FAILED");
      EXPECT_EQ(s.download_type, "cloud");
      EXPECT_EQ(s.start_datetime, now_);
      EXPECT_EQ(notices(), before);
      EXPECT_THAT(console_.lines(), ElementsAre("- Schedule 'a' já existe."));
    }
  }
}

TEST_F(ScheduleEndpoints, FailedRetypeKeepsTheOldTypeAndStatus) {
  const long long id = add("a", "FAILED", now_, "cloud");
  notice_down();
  // With the notice down, the retype leaves status, type and start as they were and prints the
  // failure, yet the answer is still 200.
  EXPECT_EQ(send(Verb::Post, "/schedules?download_type=ftp",
                 R"({"schedules": [{"vod_id": "a", "title_metadata": "T a"}]})")
                .status,
            200);
  const Schedule s = stored(id);
  EXPECT_EQ(s.status, "FAILED");
  EXPECT_EQ(s.download_type, "cloud");
  EXPECT_EQ(s.start_datetime, now_);
  EXPECT_THAT(console_.lines(), ElementsAre(StartsWith("Error in schedule status change: ")));
}

// ---- bulk re-wait and removal ----

TEST_F(ScheduleEndpoints, RewaitMovesTheFirstFailedScheduleOfEachVod) {
  // Two FAILED rows of F; only the lower id is re-waited.
  const long long failed1 = add("F", "FAILED", now_);
  const long long failed2 = add("F", "FAILED", now_);
  const long long waiting = add("W", "WAITING");
  const auto answer = send(Verb::Put, "/schedules",
                           R"({"schedules": [{"vod_id": "F"}, {"vod_id": "W"}, "x", {"a": 1}]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body(answer), "true");
  EXPECT_EQ(stored(failed1).status, "WAITING");
  // Re-waiting clears the start.
  EXPECT_FALSE(stored(failed1).start_datetime);
  EXPECT_EQ(stored(failed2).status, "FAILED");
  EXPECT_EQ(stored(waiting).status, "WAITING");
  // One notice covers the whole request.
  EXPECT_EQ(notices(), 1u);
  const auto lines = console_.lines();
  ASSERT_EQ(lines.size(), 3u);  // W has no FAILED schedule; two elements are no mapping
  EXPECT_THAT(lines[0], HasSubstr("'W'"));

  // The re-wait's own failure is printed.
  notice_down();
  console_.clear();
  EXPECT_EQ(send(Verb::Put, "/schedules", R"({"schedules": [{"vod_id": "F"}]})").status, 200);
  // failed2 is now F's first FAILED row; with the notice down it stays FAILED.
  EXPECT_EQ(stored(failed2).status, "FAILED");
  EXPECT_THAT(console_.lines(), ElementsAre(StartsWith("Error in schedule status change: ")));
}

TEST_F(ScheduleEndpoints, BulkOperationsRefuseWhatCannotBeWalked) {
  add("F", "FAILED");
  // Put and Delete refuse the same bodies: no body, a number, text that is no literal, and the
  // literal True. Each refusal is a 400 whose message is printed.
  for (const Verb verb : {Verb::Put, Verb::Delete}) {
    for (const std::string body :
         {"", R"({"schedules": 5})", R"({"schedules": "nope"})", R"({"schedules": "True"})"}) {
      SCOPED_TRACE(body);
      console_.clear();
      const auto answer = send(verb, "/schedules", body);
      EXPECT_EQ(answer.status, 400);
      ASSERT_TRUE(answer.body);
      EXPECT_EQ(answer.body->value("status", ""), "400");
      EXPECT_THAT(console_.lines(), ElementsAre(answer.body->value("message", "")));
    }
    // A mapping is walked by its keys, each failing as an element.
    console_.clear();
    EXPECT_EQ(body(send(verb, "/schedules", R"({"schedules": {"vod_id": "F", "b": 1}})")), "true");
    // Both keys, "vod_id" and "b", fail and print one line each.
    EXPECT_EQ(console_.lines().size(), 2u);
  }
  // None of the refused or key-walked requests touched F.
  EXPECT_EQ(stored_by_name("F")->status, "FAILED");
}

TEST_F(ScheduleEndpoints, RemovalDeletesOneActiveScheduleAndTheVodData) {
  // bought is in tvod:purchased, G1 and G2 share group 7, done's only schedule is COMPLETED, and
  // ghost has two schedules but no vod.
  add_vod(1, "bought");
  redis_.cli("SADD tvod:purchased bought");
  add_vod(2, "G1", 7);
  add_vod(3, "G2", 7);
  add_vod(4, "done");
  add("bought", "WAITING");
  add("G1", "FAILED");
  add("G2", "WAITING");
  add("done", "COMPLETED");
  add("ghost", "DOWNLOADING");
  add("ghost", "WAITING");
  const auto answer =
      send(Verb::Delete, "/schedules",
           R"({"schedules": [{"vod_id": "bought"}, {"vod_id": "G1"}, {"vod_id": "done"},
                        {"vod_id": "ghost"}]})");
  // done keeps its COMPLETED schedule and ghost loses one of its two, so each name removes at most
  // one schedule.
  EXPECT_EQ(body(answer), "true");
  // One schedule each; the group's vods go, the other member's schedule stays.
  EXPECT_THAT(schedule_ids(), ElementsAre("G2", "done", "ghost"));
  EXPECT_EQ(count("vod"), 2);  // bought and done
  // Removing G1 takes the whole group's Redis data, while the purchased vod keeps its key.
  EXPECT_EQ(redis_.cli("EXISTS vod:G2"), "0");
  EXPECT_EQ(redis_.cli("EXISTS vod:bought"), "1");
  // The name without a stored vod prints its (empty) failure text.
  EXPECT_THAT(console_.lines(), ElementsAre("Vod-b9 Updating - delete vod:G1",
                                            "Vod-b9 Updating - delete vod:G2", ""));
}

// ---- clean-up ----

TEST_F(ScheduleEndpoints, CleanupByStatus) {
  // Without a query FAILED is cleaned. The status is upper-cased and only FAILED or WAITING pass;
  // anything else, empty included, is a 400 naming the upper-cased text. No match is still a 200,
  // with a status field.
  struct Case {
    std::string query;
    std::vector<std::string> statuses;  // stored before
    int code;
    std::string body;
    std::vector<std::string> left;
  } cases[] = {
      {"",
       {"FAILED", "WAITING", "FAILED"},
       200,
       R"({"message":"2  'FAILED' schedules deleted."})",
       {"s1"}},
      {"?status=failed", {"FAILED"}, 200, R"({"message":"1  'FAILED' schedules deleted."})", {}},
      {"?status=Waiting",
       {"WAITING", "WAITING", "COMPLETED"},
       200,
       R"({"message":"2  'WAITING' schedules deleted."})",
       {"s2"}},
      {"?status=completed",
       {"COMPLETED"},
       400,
       R"({"status":"400","message":"Invalid status 'COMPLETED'"})",
       {"s0"}},
      {"?status=QUARANTINE",
       {"QUARANTINE"},
       400,
       R"({"status":"400","message":"Invalid status 'QUARANTINE'"})",
       {"s0"}},
      {"?status=", {"FAILED"}, 400, R"({"status":"400","message":"Invalid status ''"})", {"s0"}},
      {"",
       {"WAITING"},
       200,
       R"({"status":"200","message":"No schedules found with status FAILED"})",
       {"s0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    session().exec("DELETE FROM schedules");
    session().commit();
    // Rows are named s0, s1 and so on by position, so left names the survivors: FAILED at 0 and 2
    // leaves s1.
    for (std::size_t i = 0; i < c.statuses.size(); ++i) add("s" + std::to_string(i), c.statuses[i]);
    console_.clear();
    const auto answer = send(Verb::Delete, "/schedules/cleanup" + c.query);
    EXPECT_EQ(answer.status, c.code);
    EXPECT_EQ(body(answer), c.body);
    EXPECT_EQ(schedule_ids(), c.left);
    EXPECT_THAT(console_.lines(), IsEmpty());  // no vod stored: removals fail silently
  }
}

TEST_F(ScheduleEndpoints, CleanupGoesOnAfterAFailedDeletion) {
  add_vod(1, "A");
  add_vod(2, "C");
  // C is purchased, and the trigger below refuses the deletion of B's row.
  redis_.cli("SADD tvod:purchased C");
  add("A", "FAILED");
  add("B", "FAILED");
  add("C", "FAILED");
  session().exec(
      "CREATE TRIGGER keep_b BEFORE DELETE ON schedules WHEN old.vod_id = 'B' "
      "BEGIN SELECT RAISE(ABORT, 'B is kept'); END");
  session().commit();
  const auto answer = send(Verb::Delete, "/schedules/cleanup");
  EXPECT_EQ(answer.status, 200);
  // B's refusal is printed and the walk goes on to C, so two deletions are counted.
  EXPECT_EQ(body(answer), R"({"message":"2  'FAILED' schedules deleted."})");
  EXPECT_THAT(schedule_ids(), ElementsAre("B"));
  EXPECT_THAT(console_.lines(), ElementsAre("Vod-b9 Updating - delete vod:A",
                                            StartsWith("Erro ao remover B do banco: ")));
  // The bought vod keeps its data although its schedule went.
  EXPECT_EQ(count("vod"), 1);
  EXPECT_EQ(redis_.cli("EXISTS vod:C"), "1");
}

// ---- one schedule ----

TEST_F(ScheduleEndpoints, OneScheduleReadByName) {
  add("a b", "WAITING", utc(2024, 1, 5, 13, 4, 5));
  // The path segment is decoded, so a%20b finds "a b".
  EXPECT_EQ(body(send(Verb::Get, "/schedule/a%20b")),
            R"({"vod_id":"a b","title_metadata":"T a b","start_datetime":)"
            R"("Fri, 05 Jan 2024 13:04:05 -0000","end_datetime":null,"status":"WAITING",)"
            R"("alert_message":null,"download_type":"cloud"})");
  // An unknown name is no error: a 200 with seven nulls.
  const auto none = send(Verb::Get, "/schedule/nobody");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(body(none), kSevenNulls);
}

TEST_F(ScheduleEndpoints, PatchBodies) {
  // Each case starts from a DOWNLOADING row with kOldStart and alert "old". A body without status,
  // or one that is no object, is a 500 that changes nothing and prints one line. The query's
  // status is never read.
  struct Case {
    const char* what;
    std::string target, body;
    int code;
    std::optional<std::string> status, alert;  // stored afterwards
    std::optional<TimePoint> start;
    std::size_t lines, notices;
  } cases[] = {
      {"no status", "/schedule/a", R"({"alert_message": "m"})", 500, "DOWNLOADING", "old",
       kOldStart, 1, 0},
      {"status in the query", "/schedule/a?status=FAILED", "", 500, "DOWNLOADING", "old", kOldStart,
       1, 0},
      {"a body that is no object", "/schedule/a", R"(["FAILED"])", 500, "DOWNLOADING", "old",
       kOldStart, 1, 0},
      {"status alone", "/schedule/a", R"({"status": "FAILED"})", 200, "FAILED", std::nullopt,
       TimePoint(now_), 0, 1},
      {"dates sent are ignored", "/schedule/a",
       R"({"status": "FAILED", "start_datetime": "2020-01-01 00:00:00", "alert_message": "m"})",
       200, "FAILED", "m", TimePoint(now_), 0, 1},
      {"other letter case", "/schedule/a", R"({"status": "completed", "alert_message": "m"})", 200,
       "completed", "m", kOldStart, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session().exec("DELETE FROM schedules");
    session().commit();
    const long long id = add("a", "DOWNLOADING", kOldStart);
    session().exec("UPDATE schedules SET alert_message = 'old' WHERE id = ?", id);
    session().commit();
    console_.clear();
    const auto before = notices();
    const auto answer = send(Verb::Patch, c.target, c.body);
    EXPECT_EQ(answer.status, c.code);
    const Schedule s = stored(id);
    // Both FAILED cases moved the start to now_, even when the body sent one. "completed" is
    // stored in its own case and keeps the old start. A missing alert_message overwrites "old"
    // with null.
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.alert_message, c.alert);
    EXPECT_EQ(s.start_datetime, c.start);
    EXPECT_EQ(console_.lines().size(), c.lines);
    EXPECT_EQ(notices() - before, c.notices);
    if (c.code == 500) {
      EXPECT_EQ(body(answer), seven("500"));
    } else {
      ASSERT_TRUE(answer.body);
      // The answer echoes the stored status and alert.
      EXPECT_EQ((*answer.body)["status"], *c.status);
      EXPECT_EQ((*answer.body)["alert_message"], c.alert ? Json(*c.alert) : Json(nullptr));
    }
  }
}

TEST_F(ScheduleEndpoints, PatchOfAnUnknownNameChangesNothing) {
  // An unknown name changes nothing and sends no notice, but prints two lines.
  const auto answer = send(Verb::Patch, "/schedule/nobody", R"({"status": "FAILED"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body(answer), kSevenNulls);
  EXPECT_EQ(console_.lines().size(), 2u);
  EXPECT_EQ(notices(), 0u);
}

TEST_F(ScheduleEndpoints, PatchWhileTheMessageServiceIsDown) {
  const long long id = add("a", "DOWNLOADING", kOldStart);
  notice_down();
  const auto answer =
      send(Verb::Patch, "/schedule/a", R"({"status": "FAILED", "alert_message": "disk full"})");
  EXPECT_EQ(answer.status, 200);
  const Schedule s = stored(id);
  // With the notice down, the status and start stay, yet the new alert is already stored.
  EXPECT_EQ(s.status, "DOWNLOADING");
  EXPECT_EQ(s.start_datetime, kOldStart);
  EXPECT_EQ(s.alert_message, "disk full");
  EXPECT_THAT(console_.lines(), ElementsAre(StartsWith("Error in schedule status change: ")));
}

TEST_F(ScheduleEndpoints, DeleteByNameOrUpstreamTitle) {
  // A name with its own schedule is deleted without asking upstream. Otherwise the upstream
  // portugueseTitle is matched against the stored titles.
  add("own", "WAITING");
  add("other", "WAITING", std::nullopt, "cloud", "Shared title");
  // alias resolves to "Shared title", the title stored for "other".
  fake_.on("GET", "/info/full/alias",
           FakeAnswer{200, R"({"metadata": {"portugueseTitle": "Shared title"}})"});
  fake_.on("GET", "/info/full/unknown",
           FakeAnswer{200, R"({"metadata": {"portugueseTitle": "x"}})"});
  fake_.on("GET", "/info/full/bare", FakeAnswer{404, R"({"message": "not found"})"});
  fake_.on("GET", "/info/full/html", FakeAnswer{200, "<html>"});

  auto answer = send(Verb::Delete, "/schedule/own");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body(answer), seven("200"));
  EXPECT_EQ(upstream_calls(), 0u);

  answer = send(Verb::Delete, "/schedule/alias");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body(answer), seven("200"));
  // The title match removed "other", so no rows are left.
  EXPECT_THAT(schedule_ids(), IsEmpty());

  add("keep", "WAITING");
  answer = send(Verb::Delete, "/schedule/unknown");
  // A title that matches nothing is a silent 404.
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(body(answer), seven("404"));
  EXPECT_THAT(console_.lines(), IsEmpty());

  // An upstream 404, or a body that is not JSON, is a 500 with one printed line.
  for (const std::string name : {"bare", "html"}) {
    console_.clear();
    answer = send(Verb::Delete, "/schedule/" + name);
    EXPECT_EQ(answer.status, 500) << name;
    EXPECT_EQ(body(answer), seven("500")) << name;
    EXPECT_EQ(console_.lines().size(), 1u) << name;
  }
  // With upstream unreachable the answer is also a 500, and "keep" survives every failed deletion.
  point_upstream_at(testing::free_port());
  console_.clear();
  answer = send(Verb::Delete, "/schedule/anything");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(console_.lines().size(), 1u);
  EXPECT_THAT(schedule_ids(), ElementsAre("keep"));
}

TEST_F(ScheduleEndpoints, OneScheduleNeedsVodJsonForEveryVerb) {
  add("a", "WAITING");
  std::filesystem::remove(root_.at("/usr/local/etc/vod/vod.json"));
  // Without vod.json, every verb on one schedule answers a generic 500 before touching the row.
  for (const Verb verb : {Verb::Get, Verb::Patch, Verb::Delete}) {
    const auto answer = send(verb, "/schedule/a", R"({"status": "FAILED"})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(body(answer), R"({"message":"Internal Server Error"})");
  }
  EXPECT_EQ(stored_by_name("a")->status, "WAITING");
}

// ---- count and queue ----

TEST_F(ScheduleEndpoints, CountAndQueueOfAnEmptyTable) {
  // An empty table counts 0, and its queue answers the seven nulls.
  EXPECT_EQ(body(send(Verb::Get, "/schedules/count")), "0");
  const auto answer = send(Verb::Get, "/schedules/queue");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body(answer), kSevenNulls);
}

TEST_F(ScheduleEndpoints, QueueOrder) {
  // The start of the fixed clock's day (see serverHour below). A FAILED row is offered only when
  // it started strictly before this.
  const TimePoint midnight = utc(2024, 6, 3, 0, 0, 0);
  struct Row {
    std::string vod_id, status;
    std::optional<TimePoint> start;
  };
  // Order: WAITING by lowest id, then DOWNLOADING, then FAILED from before today. Lower-case and
  // other statuses are never offered.
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::optional<std::string> expected;
  } cases[] = {
      {"waiting before downloading whatever the ids",
       {{"d", "DOWNLOADING", {}}, {"w", "WAITING", {}}},
       "w"},
      {"lowest id of the waiting", {{"w1", "WAITING", {}}, {"w2", "WAITING", {}}}, "w1"},
      {"downloading before failed",
       {{"f", "FAILED", utc(2024, 6, 1, 0, 0, 0)}, {"d", "DOWNLOADING", {}}},
       "d"},
      {"failed today is not offered", {{"f", "FAILED", utc(2024, 6, 3, 9, 0, 0)}}, std::nullopt},
      {"failed exactly at midnight is not offered", {{"f", "FAILED", midnight}}, std::nullopt},
      {"failed a microsecond earlier is offered",
       {{"f", "FAILED", midnight - std::chrono::microseconds(1)}},
       "f"},
      {"failed without a start is never offered", {{"f", "FAILED", {}}}, std::nullopt},
      {"other statuses are never offered",
       {{"c", "COMPLETED", {}},
        {"q", "QUARANTINE", utc(2024, 1, 1, 0, 0, 0)},
        {"x", "waiting", {}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session().exec("DELETE FROM schedules");
    session().commit();
    // Rows are added in listed order, so earlier rows get lower ids.
    for (const auto& r : c.rows) add(r.vod_id, r.status, r.start);
    const auto answer = send(Verb::Get, "/schedules/queue");
    EXPECT_EQ(answer.status, 200);
    ASSERT_TRUE(answer.body);
    EXPECT_EQ((*answer.body)["vod_id"], c.expected ? Json(*c.expected) : Json(nullptr));
    // The count includes every row, whatever its status.
    EXPECT_EQ(body(send(Verb::Get, "/schedules/count")), std::to_string(c.rows.size()));
  }
  // Reading the queue reserves nothing.
  add("w", "WAITING");
  EXPECT_EQ(body(send(Verb::Get, "/schedules/queue")), body(send(Verb::Get, "/schedules/queue")));
}

// ---- weekly window ----

TEST_F(ScheduleEndpoints, WindowOfAFreshTable) {
  // A fresh table has an empty weekday list and zero times; serverHour shows the fixed clock with
  // microseconds.
  EXPECT_EQ(body(send(Verb::Get, "/schedules/configurations")),
            R"({"weekday":[],"start_time":"00:00:00","finish_time":"00:00:00",)"
            R"("serverHour":"2024-06-03 10:00:00.250000+00:00"})");
  // A whole-second clock drops the fraction.
  platform::clock::set_fixed(utc(2024, 6, 3, 10, 0, 0));
  EXPECT_EQ((*send(Verb::Get, "/schedules/configurations").body)["serverHour"],
            "2024-06-03 10:00:00+00:00");
}

TEST_F(ScheduleEndpoints, WindowReplacements) {
  // The window stored before each case, which a refused replacement must leave in place.
  const std::string kept = R"(["Sun"] 01:00:00 02:00:00)";
  // Weekday text is split on every comma, keeping spaces and empty items. Times are H:M with one
  // or two digits, widened to HH:MM:SS ("8:5" is 08:05:00), and a finish before the start is
  // accepted. An hour of 24, a minute of 60, seconds, leading spaces, non-text values or a missing
  // field each give a 500.
  struct Case {
    std::string body;
    int code;
    std::string window;  // weekday list, start and finish as GET shows them
  } cases[] = {
      {R"({"weekday": "Monday,Friday", "start_time": "08:00", "finish_time": "18:30"})", 200,
       R"(["Monday","Friday"] 08:00:00 18:30:00)"},
      {R"({"weekday": "Monday, Friday", "start_time": "08:00", "finish_time": "18:30"})", 200,
       R"(["Monday"," Friday"] 08:00:00 18:30:00)"},
      {R"({"weekday": "", "start_time": "08:00", "finish_time": "18:30"})", 200,
       R"([""] 08:00:00 18:30:00)"},
      {R"({"weekday": "Sat,Sat,", "start_time": "8:5", "finish_time": "06:00"})", 200,
       R"(["Sat","Sat",""] 08:05:00 06:00:00)"},
      {R"({"weekday": "Mon", "start_time": "24:00", "finish_time": "18:30"})", 500, kept},
      {R"({"weekday": "Mon", "start_time": "08:00:00", "finish_time": "18:30"})", 500, kept},
      {R"({"weekday": "Mon", "start_time": " 08:00", "finish_time": "18:30"})", 500, kept},
      {R"({"weekday": "Mon", "start_time": "08h00", "finish_time": "18:30"})", 500, kept},
      {R"({"weekday": "Mon", "start_time": "08:00", "finish_time": "18:60"})", 500, kept},
      {R"({"weekday": 5, "start_time": "08:00", "finish_time": "18:30"})", 500, kept},
      {R"({"weekday": ["Mon"], "start_time": "08:00", "finish_time": "18:30"})", 500, kept},
      {R"({"weekday": "Mon", "start_time": "08:00"})", 500, kept},
      {R"({"weekday": "Mon", "start_time": 8, "finish_time": "18:30"})", 500, kept},
      {"", 500, kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Resets the window to kept before each case.
    ASSERT_EQ(send(Verb::Post, "/schedules/configurations",
                   R"({"weekday": "Sun", "start_time": "01:00", "finish_time": "02:00"})")
                  .status,
              200);
    const auto answer = send(Verb::Post, "/schedules/configurations", c.body);
    EXPECT_EQ(answer.status, c.code);
    // Every POST answers three nulls, whether it stored or not.
    EXPECT_EQ(body(answer), R"({"weekday":null,"start_time":null,"finish_time":null})");
    const Json got = *send(Verb::Get, "/schedules/configurations").body;
    EXPECT_EQ(got["weekday"].dump() + " " + got["start_time"].get<std::string>() + " " +
                  got["finish_time"].get<std::string>(),
              c.window);
  }
  // Neither stores nor refusals print anything.
  EXPECT_THAT(console_.lines(), IsEmpty());
}

TEST_F(ScheduleEndpoints, WindowKeptWhenStoringTheNewOneFails) {
  ASSERT_EQ(send(Verb::Post, "/schedules/configurations",
                 R"({"weekday": "Sun", "start_time": "01:00", "finish_time": "02:00"})")
                .status,
            200);
  // The trigger refuses any inserted row whose weekday is Boom, so the second of the two days
  // fails.
  session().exec(
      "CREATE TRIGGER no_boom BEFORE INSERT ON schedules_configurations WHEN new.weekday = 'Boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  session().commit();
  EXPECT_EQ(send(Verb::Post, "/schedules/configurations",
                 R"({"weekday": "Mon,Boom", "start_time": "08:00", "finish_time": "09:00"})")
                .status,
            500);
  // The Mon row written before the failure did not survive; the old Sun window is kept whole.
  const Json got = *send(Verb::Get, "/schedules/configurations").body;
  EXPECT_EQ(got["weekday"], Json::array({"Sun"}));
  EXPECT_EQ(got["start_time"], "01:00:00");
}

}  // namespace
}  // namespace qvn::vod::content_api
