// Shaping answers by a field map: the pure function, and shaped handlers
// as the router answers them.
#include <gtest/gtest.h>

#include <string>

#include "platform/rest/field_map.hpp"
#include "platform/rest/helpers.hpp"

namespace qvn::platform::rest {
namespace {

// The schedule map: seven keys, two of them date-times; the expected answers below list its keys
// in this order.
const FieldMap kScheduleMap = {
    {"vod_id", FieldKind::Text},
    {"title_metadata", FieldKind::Text},
    {"start_datetime", FieldKind::DateTime},
    {"end_datetime", FieldKind::DateTime},
    {"status", FieldKind::Text},
    {"alert_message", FieldKind::Text},
    {"download_type", FieldKind::Text},
};
// No status key here, so an error pair shaped by this map keeps nothing of the pair.
const FieldMap kConfigurationMap = {{"weekday", FieldKind::Text},
                                    {"start_time", FieldKind::Text},
                                    {"finish_time", FieldKind::Text}};
// Two integer keys beside one text key; an integer key shaped from null or a missing key comes out
// 0, not null.
const FieldMap kLocationMap = {
    {"id", FieldKind::Integer}, {"vod_id", FieldKind::Integer}, {"location", FieldKind::Text}};

// Builds the whole seven-key object the schedule map shapes to, so a case names only the values;
// nullptr marks a key shaped to null.
Json schedule(Json vod_id, Json title, Json start, Json end, Json status, Json alert, Json type) {
  return Json{{"vod_id", vod_id},     {"title_metadata", title}, {"start_datetime", start},
              {"end_datetime", end},  {"status", status},        {"alert_message", alert},
              {"download_type", type}};
}

// Each case shapes its body by one map and compares the whole result, so a key kept outside the
// map, or a map key left out, fails it.
TEST(FieldMapShape, KeepsExactlyTheMapKeysInMapOrder) {
  // `what` names the case in a failure message; `map` points at one of the maps above, which
  // outlive the cases.
  struct Case {
    const char* what;
    Json body;
    const FieldMap* map;
    Json expected;
  };
  // Traced examples: "2024-06-03 10:00:00" has no zone, so it is read as UTC and written "Mon, 03
  // Jun 2024 10:00:00 -0000"; "23:59:59.999999" drops the fraction instead of rounding into the
  // next year; 7.9 under an integer key becomes 7 and the text "42" becomes 42.
  const Case cases[] = {
      {"stored date-time without zone counts as UTC; null date-time stays null",
       Json{{"vod_id", "v1"}, {"start_datetime", "2024-06-03 10:00:00"}, {"end_datetime", nullptr}},
       &kScheduleMap,
       schedule("v1", nullptr, "Mon, 03 Jun 2024 10:00:00 -0000", nullptr, nullptr, nullptr,
                nullptr)},
      {"date-time shows whole seconds",
       Json{{"start_datetime", "2024-12-31 23:59:59.999999"},
            {"end_datetime", "2024-02-29 00:00:00.000000"}},
       &kScheduleMap,
       schedule(nullptr, nullptr, "Tue, 31 Dec 2024 23:59:59 -0000",
                "Thu, 29 Feb 2024 00:00:00 -0000", nullptr, nullptr, nullptr)},
      {"keys outside the map are dropped, body order ignored",
       Json{{"download_type", "cloud"}, {"id", 9}, {"status", "WAITING"}, {"vod_id", "v2"}},
       &kScheduleMap, schedule("v2", nullptr, nullptr, nullptr, "WAITING", nullptr, "cloud")},
      {"text of non-text values is their str()",
       Json{{"vod_id", 5},
            {"title_metadata", true},
            {"status", 2.5},
            {"alert_message", Json::array({"a", 1})}},
       &kScheduleMap, schedule("5", "True", nullptr, nullptr, "2.5", "['a', 1]", nullptr)},
      {"error pair body keeps status text, drops message",
       Json{{"status", "400"}, {"message", "boom"}}, &kScheduleMap,
       schedule(nullptr, nullptr, nullptr, nullptr, "400", nullptr, nullptr)},
      {"error pair under a map without status is all null",
       Json{{"status", "400"}, {"message", "boom"}}, &kConfigurationMap,
       Json{{"weekday", nullptr}, {"start_time", nullptr}, {"finish_time", nullptr}}},
      {"null body: every key null", nullptr, &kScheduleMap,
       schedule(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"null body: integers are 0", nullptr, &kLocationMap,
       Json{{"id", 0}, {"vod_id", 0}, {"location", nullptr}}},
      {"integer of null or missing is 0, of a text or float its int()",
       Json{{"vod_id", nullptr}, {"location", 3}}, &kLocationMap,
       Json{{"id", 0}, {"vod_id", 0}, {"location", "3"}}},
      {"integer conversions", Json{{"id", "42"}, {"vod_id", 7.9}, {"location", "local"}},
       &kLocationMap, Json{{"id", 42}, {"vod_id", 7}, {"location", "local"}}},
      {"a bare value shapes as missing keys", Json(true), &kLocationMap,
       Json{{"id", 0}, {"vod_id", 0}, {"location", nullptr}}},
      {"a list shapes item by item", Json::array({Json{{"id", 1}, {"location", "cloud"}}, nullptr}),
       &kLocationMap,
       Json::array({Json{{"id", 1}, {"vod_id", 0}, {"location", "cloud"}},
                    Json{{"id", 0}, {"vod_id", 0}, {"location", nullptr}}})},
  };
  // EXPECT_EQ does not stop the loop, so every failing case is reported in one run.
  for (const Case& c : cases) {
    Json got = shape(c.body, *c.map);
    EXPECT_EQ(got, c.expected) << c.what << ": got " << got.dump();
  }
}

// Shaping a Response replaces only its JSON body; the status and headers it came with stay.
TEST(FieldMapShape, ResponseKeepsStatusAndHeaders) {
  Response answer = Response::json(Json{{"status", "404"}, {"message", "no such vod"}}, 404);
  answer.headers.emplace_back("X-Trace", "1");
  // The answer is moved in; only the shaped result is read afterwards.
  Response shaped = shape(std::move(answer), kConfigurationMap);
  EXPECT_EQ(shaped.status, 404);
  ASSERT_EQ(shaped.headers.size(), 1u);
  EXPECT_EQ(shaped.headers[0].first, "X-Trace");
  EXPECT_EQ(*shaped.body,
            (Json{{"weekday", nullptr}, {"start_time", nullptr}, {"finish_time", nullptr}}));

  // A raw-bytes answer has no JSON to shape, and its bytes come back unchanged.
  Response raw = shape(Response::raw_bytes("abc", "text/plain"), kConfigurationMap);
  EXPECT_TRUE(raw.is_raw);
  EXPECT_EQ(*raw.raw, "abc");
}

// What the shaped handler returns for the next request.
Response g_answer;

// GET and PATCH both return g_answer, so each test sets g_answer before it sends.
class ScheduleLike : public Resource {
 public:
  Response get(const Request&) override { return g_answer; }
  Response patch(const Request&) override { return g_answer; }
};

// Shaped handlers as the router answers them, without sockets.
class ShapedRoute : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets a fresh router; only the verbs in the set get the
  // map applied.
  void SetUp() override {
    // PATCH is shaped, GET is not.
    router_.add(shaped(route<ScheduleLike>("/schedule/<vod_name>"), kScheduleMap, {Verb::Patch}));
  }
  Response send(const std::string& method) {
    // Any method other than "PATCH" goes as GET; the path fills <vod_name> with v1.
    return call(router_, method == "PATCH" ? Verb::Patch : Verb::Get, "/schedule/v1");
  }
  // A response without a body reads as null, so an empty answer compares like a null one.
  static Json body(const Response& r) { return r.body.value_or(Json()); }
  Router router_;
};

// The 400 code survives shaping; only the body becomes the map's keys, with status kept as text.
TEST_F(ShapedRoute, ErrorPairAnswersMapKeysUnderItsStatus) {
  g_answer = Response::json(Json{{"status", "400"}, {"message", "bad status"}}, 400);
  auto res = send("PATCH");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(body(res), schedule(nullptr, nullptr, nullptr, nullptr, "400", nullptr, nullptr));

  // The unshaped verb sends the pair as it is.
  res = send("GET");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(body(res), (Json{{"status", "400"}, {"message", "bad status"}}));
}

// A null JSON body and no body at all both shape to seven nulls under 200.
TEST_F(ShapedRoute, NullAnswerGivesAllNullsWith200) {
  g_answer = Response::json(nullptr);
  auto res = send("PATCH");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), schedule(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

  g_answer = Response::empty();
  res = send("PATCH");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), schedule(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// The id key is outside the map and is dropped; the zero microseconds are dropped from the
// date-time; keys the row lacks come out null.
TEST_F(ShapedRoute, RowShowsRfc822DateTime) {
  g_answer = Response::json(Json{{"id", 3},
                                 {"vod_id", "v1"},
                                 {"title_metadata", "Title"},
                                 {"start_datetime", "2024-06-03 10:00:00.000000"},
                                 {"end_datetime", nullptr},
                                 {"status", "DOWNLOADING"}});
  auto res = send("PATCH");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), schedule("v1", "Title", "Mon, 03 Jun 2024 10:00:00 -0000", nullptr,
                                "DOWNLOADING", nullptr, nullptr));
}

// A date-time the shaper cannot read fails the whole answer: 500 with a generic message, not a
// partly shaped body.
TEST_F(ShapedRoute, UnreadableDateTimeIsAServerError) {
  g_answer = Response::json(Json{{"start_datetime", "yesterday"}});
  auto res = send("PATCH");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(body(res), (Json{{"message", "Internal Server Error"}}));
}

}  // namespace
}  // namespace qvn::platform::rest
