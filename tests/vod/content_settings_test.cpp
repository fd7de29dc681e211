// The download-thread and flag settings endpoints over a real media
// database, through the router without sockets: the whole-number
// conversion, the exact answers, what is stored and what a failed write
// leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/commands.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/server.hpp"
#include "qvn/vod/content_api/cloud_settings.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

using platform::rest::Verb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The exact body for a value outside 1 to 100. The table also expects it for an item with no
// "value" member and for numbers beyond the range of a long long, such as 1e20 or a 21-digit
// integer, whether sent as a number or as text.
constexpr const char* kRange =
    R"({"status":"400","message":"maxThreads value should be between 1 and 100"})";
// The single success body for a POST, whatever the number of items. It is also expected for an
// empty list and when an update failure was only printed.
constexpr const char* kUpdated = R"({"status":"200","message":"maxThreads updated sucessfully!"})";

// Runs each settings endpoint through router_ with platform::rest::call, so no socket is opened.
// The base ContentTest supplies the database session() and the captured console_ used below.
class SettingsEndpoints : public testing::ContentTest {
 protected:
  // The base SetUp runs first, then the routes are registered. gtest builds a new fixture per
  // test, so each test fills its own router_ once.
  void SetUp() override {
    ContentTest::SetUp();
    host::register_routes(router_);
  }
  // With as_json false no Content-Type header is sent; the plain-text PATCH at the end of
  // PatchTable relies on this.
  platform::rest::Response send(Verb verb, const std::string& target, const std::string& body = {},
                                bool as_json = true) {
    platform::rest::Headers headers;
    if (as_json) headers.emplace_back("Content-Type", "application/json");
    return platform::rest::call(router_, verb, target, body, headers);
  }
  static std::string dump(const platform::rest::Response& r) {
    return r.body ? r.body->dump() : std::string("<none>");
  }
  // Commits straight away so the endpoint sees the row. A nullopt value stores SQL NULL, which
  // ThreadsGet reads back as JSON null.
  void put(const std::string& key, const std::optional<std::string>& value) {
    session().exec("INSERT INTO settings (key, value) VALUES (?, ?)", key, value);
    session().commit();
  }
  // The table's "no row" expectations compare against nullopt here, and so does a row whose value
  // is NULL.
  std::optional<std::string> value_of(const std::string& key) {
    return session().scalar("SELECT value FROM settings WHERE key = ?", key).as<std::string>();
  }
  // Tells an absent row apart from a row whose value is NULL, which value_of cannot do.
  bool has_row(const std::string& key) {
    return session().first("SELECT 1 FROM settings WHERE key = ?", key).has_value();
  }
  // Commits the delete so every case starts from an empty settings table.
  void clear_settings() {
    session().exec("DELETE FROM settings");
    session().commit();
  }

  platform::rest::Router router_;
};

// Every case runs twice, first with no maxThreads row (insert) and then with an existing "50"
// (update). An accepted value shows its stored text; a refused value must leave the table as it
// was.
TEST_F(SettingsEndpoints, ThreadsPostTable) {
  struct Case {
    std::string value;  // the JSON of "value", or "" for no value
    int status;
    std::string answer;                 // the body as dumped, or "" when checked below
    std::optional<std::string> stored;  // the row afterwards (nullopt: no row)
  } cases[] = {
      {"8", 200, kUpdated, "8"},
      {"0", 400, kRange, std::nullopt},
      {"-1", 400, kRange, std::nullopt},
      {"101", 400, kRange, std::nullopt},
      {"1", 200, kUpdated, "1"},
      {"100", 200, kUpdated, "100"},
      {R"("abc")", 400, R"({"status":"400","message":"maxThreads value should be an integer."})",
       std::nullopt},
      {"null", 400, "", std::nullopt},
      {"7.9", 200, kUpdated, "7.9"},
      {R"("08")", 200, kUpdated, "08"},
      {R"(" 12 ")", 200, kUpdated, " 12 "},
      {R"("8.0")", 400, R"({"status":"400","message":"maxThreads value should be an integer."})",
       std::nullopt},
      {"true", 200, kUpdated, "1"},
      {"", 400, kRange, std::nullopt},
      {"1e20", 400, kRange, std::nullopt},
      {"-1e20", 400, kRange, std::nullopt},
      {"100000000000000000000", 400, kRange, std::nullopt},
      {R"("100000000000000000000")", 400, kRange, std::nullopt},
  };
  // false checks the insert path and true checks the update path of the same value.
  for (bool existing : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = c.value + (existing ? " (update)" : " (insert)");
      clear_settings();
      if (existing) put("maxThreads", "50");
      console_.clear();
      // An empty c.value means the item has no "value" member at all, not an empty string. The
      // table expects kRange for it, not the conversion error that JSON null gives.
      const std::string item = c.value.empty()
                                   ? R"({"key": "maxThreads"})"
                                   : R"({"key": "maxThreads", "value": )" + c.value + "}";
      const auto answer = send(Verb::Post, "/settings/threads", R"({"settings": [)" + item + "]}");
      EXPECT_EQ(answer.status, c.status) << what;
      if (!c.answer.empty()) {
        EXPECT_EQ(dump(answer), c.answer) << what;
      }
      // Example: "0" in update mode is refused, so the row must still read "50"; in insert mode
      // there must be no row. "7.9" is accepted because its whole part 7 lies in range, and it is
      // stored as the text "7.9".
      const std::optional<std::string> expected = c.stored   ? c.stored
                                                  : existing ? std::optional<std::string>("50")
                                                             : std::nullopt;
      EXPECT_EQ(value_of("maxThreads"), expected) << what;
      // Only JSON null carries a conversion message. It must be both the answer's message and the
      // only console line.
      if (c.value == "null") {
        // The conversion's own text, printed and answered.
        const std::string message = answer.body->value("message", "");
        EXPECT_THAT(message, HasSubstr("NoneType")) << what;
        EXPECT_THAT(console_.lines(), ElementsAre(message)) << what;
      }
    }
  }
}

// Covers the other shapes "settings" may take, item-by-item commits, and the bodies that are
// refused as a whole.
TEST_F(SettingsEndpoints, ThreadsPostListForms) {
  // The list as text in the literal notation reads like the JSON array.
  auto answer = send(Verb::Post, "/settings/threads",
                     R"({"settings": "[{'key': 'maxThreads', 'value': 12}]"})");
  // The single-quoted string is parsed into the same list a JSON array would give, so it stores
  // the number 12.
  EXPECT_EQ(dump(answer), kUpdated);
  EXPECT_EQ(value_of("maxThreads"), "12");

  // Items commit one by one: the first stays when the second is refused.
  answer = send(Verb::Post, "/settings/threads",
                R"({"settings": [{"key": "a", "value": 3}, {"key": "b", "value": 0}]})");
  // The answer is the second item's refusal, yet "a" was already committed and stays, while "b" is
  // never written.
  EXPECT_EQ(dump(answer), kRange);
  EXPECT_EQ(value_of("a"), "3");
  EXPECT_FALSE(has_row("b"));

  // Any key is accepted under the 1-to-100 rule.
  answer = send(Verb::Post, "/settings/threads",
                R"({"settings": [{"key": "isVodCloudActive", "value": 1}]})");
  EXPECT_EQ(dump(answer), kUpdated);
  EXPECT_EQ(value_of("isVodCloudActive"), "1");

  // Each refusal must answer 400 with "status" as the text "400" and print its message exactly
  // once. An empty expected message means only that shape is checked.
  struct Refusal {
    std::string body;
    std::string message;
  } refusals[] = {
      {"{}", "malformed node or string: None"},
      {R"({"settings": null})", "malformed node or string: None"},
      {R"({"settings": 5})", "'int' object is not iterable"},
      {R"({"settings": [1]})", "a settings item must be a mapping, not int"},
      {R"({"settings": [{"value": 5}]})", "'key'"},
      {R"({"settings": [{"key": 5, "value": 5}]})", "a setting key must be a text, not int"},
      {R"({"settings": [{"key": "k", "value": [1]}]})", ""},
      {R"({"settings": "[{'key': 'k', 'value': true}]"})", ""},
  };
  for (const auto& r : refusals) {
    console_.clear();
    answer = send(Verb::Post, "/settings/threads", r.body);
    EXPECT_EQ(answer.status, 400) << r.body;
    ASSERT_TRUE(answer.body) << r.body;
    EXPECT_EQ(answer.body->value("status", ""), "400") << r.body;
    if (!r.message.empty()) {
      EXPECT_EQ(answer.body->value("message", ""), r.message) << r.body;
    }
    EXPECT_THAT(console_.lines(), ElementsAre(answer.body->value("message", ""))) << r.body;
  }
  // None of the refusals, including the two whose messages are not checked, may have stored key
  // "k".
  EXPECT_FALSE(has_row("k"));
  // An empty list writes nothing but still answers kUpdated.
  EXPECT_EQ(dump(send(Verb::Post, "/settings/threads", R"({"settings": []})")), kUpdated);
}

// An empty table answers an empty array. Values come back as stored text, "8" stays a string and
// NULL becomes null, in the order the rows were inserted.
TEST_F(SettingsEndpoints, ThreadsGet) {
  auto answer = send(Verb::Get, "/settings/threads");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(dump(answer), "[]");

  put("maxThreads", "8");
  put("isVodCloudActive", std::nullopt);
  answer = send(Verb::Get, "/settings/threads");
  EXPECT_EQ(dump(answer),
            R"([{"key":"maxThreads","value":"8"},{"key":"isVodCloudActive","value":null}])");

  answer = send(Verb::Get, "/settings/threads/maxThreads");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(dump(answer), R"({"key":"maxThreads","value":"8"})");

  // Lookup by path is case-sensitive: "maxthreads" is not found, just like an unknown key.
  for (const char* target : {"/settings/threads/maxthreads", "/settings/threads/nope"}) {
    answer = send(Verb::Get, target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(dump(answer), R"({"status":"404","message":"Setting not found"})") << target;
  }
}

// The flag endpoint reads one key and answers its value as a boolean. "1" and "2" read as true and
// "0" as false, while the text "true" and NULL are refused with 400. A repeated key uses the
// first, and an empty key counts as no key.
TEST_F(SettingsEndpoints, FlagGetTable) {
  put("one", "1");
  put("zero", "0");
  put("two", "2");
  put("word", "true");
  put("none", std::nullopt);
  struct Case {
    std::string target;
    int status;
    std::string answer;  // "" when only the 400 shape is checked
  } cases[] = {
      {"/settings?key=one", 200, R"({"one":true})"},
      {"/settings?key=zero", 200, R"({"zero":false})"},
      {"/settings?key=two", 200, R"({"two":true})"},
      {"/settings?key=word", 400, ""},
      {"/settings?key=none", 400, ""},
      {"/settings?key=isVodCloudV2Migrated", 404,
       R"({"status":"404","message":"Setting isVodCloudV2Migrated not found"})"},
      {"/settings?key=one&key=zero", 200, R"({"one":true})"},
      {"/settings", 400, R"({"status":"400","message":"No key provided in the query parameters"})"},
      {"/settings?key=", 400,
       R"({"status":"400","message":"No key provided in the query parameters"})"},
  };
  for (const auto& c : cases) {
    console_.clear();
    const auto answer = send(Verb::Get, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (!c.answer.empty()) {
      EXPECT_EQ(dump(answer), c.answer) << c.target;
    } else {
      // Refusals must still carry a body whose message was also printed once to the console.
      ASSERT_TRUE(answer.body);
      EXPECT_EQ(answer.body->value("status", ""), "400") << c.target;
      EXPECT_THAT(console_.lines(), ElementsAre(answer.body->value("message", ""))) << c.target;
    }
  }
  // The refusal for the text "true" quotes the stored value in its body.
  EXPECT_THAT(dump(send(Verb::Get, "/settings?key=word")), HasSubstr("true"));
}

// PATCH takes an object of key to value, updates only keys that already exist, and stores each
// value as the decimal text of its whole number. So 7.9 becomes "7", "08" becomes "8" and true
// becomes "1", unlike the POST endpoint, which stores the original text.
TEST_F(SettingsEndpoints, PatchTable) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
    std::string active;  // isVodCloudActive afterwards
  } cases[] = {
      {"empty object", "{}", 400, R"({"status":"400","message":"No data provided"})", "0"},
      {"null", "null", 400, R"({"status":"400","message":"No data provided"})", "0"},
      {"false", "false", 400, R"({"status":"400","message":"No data provided"})", "0"},
      {"true", R"({"isVodCloudActive": true})", 200,
       R"({"status":"200","message":"Settings updated successfully!","updated_keys":["isVodCloudActive"]})",
       "1"},
      {"number", R"({"isVodCloudActive": 5})", 200, "", "5"},
      {"fraction", R"({"isVodCloudActive": 7.9})", 200, "", "7"},
      {"text 08", R"({"isVodCloudActive": "08"})", 200, "", "8"},
      {"existing plus missing", R"({"isVodCloudActive": true, "nope": false})", 400,
       R"({"status":"400","errors":["Setting nope not found"]})", "1"},
      {"yes", R"({"isVodCloudActive": "yes"})", 400, "", "0"},
      {"null value", R"({"isVodCloudActive": null})", 400, "", "0"},
      {"an array body", "[1, 2]", 400, "", "0"},
      {"a text body", R"("text")", 400, "", "0"},
  };
  for (const auto& c : cases) {
    clear_settings();
    // Both known keys are reset to "0" before each case. A refused case must leave "0", and "nope"
    // must never be created.
    put("isVodCloudActive", "0");
    put("isNfsPeerManualSet", "0");
    const auto answer = send(Verb::Patch, "/settings", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(dump(answer), c.answer) << c.name;
    }
    ASSERT_TRUE(answer.body) << c.name;
    // Every answer, success or refusal, carries its code as the text of "status".
    EXPECT_EQ(answer.body->value("status", ""), std::to_string(c.status)) << c.name;
    EXPECT_EQ(value_of("isVodCloudActive"), c.active) << c.name;
    EXPECT_FALSE(has_row("nope")) << c.name;
  }

  // Conversion failures are listed as their texts, in member order.
  clear_settings();
  // Errors are collected per member in body order: the failed conversion of "yes", then the
  // missing key. isVodCloudActive false converts without error and adds nothing to the list.
  put("isVodCloudActive", "0");
  put("isNfsPeerManualSet", "0");
  console_.clear();
  const auto answer =
      send(Verb::Patch, "/settings",
           R"({"isNfsPeerManualSet": "yes", "missing": 1, "isVodCloudActive": false})");
  ASSERT_TRUE(answer.body);
  const Json errors = answer.body->at("errors");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0].get<std::string>(), HasSubstr("yes"));
  EXPECT_EQ(errors[1], "Setting missing not found");
  // Only the conversion failure is printed; the "not found" error is only listed.
  EXPECT_THAT(console_.lines(), ElementsAre(errors[0].get<std::string>()));
  EXPECT_EQ(value_of("isNfsPeerManualSet"), "0");

  // A body that is not JSON is refused before anything is read.
  const auto plain = send(Verb::Patch, "/settings", "isVodCloudActive=1", false);
  // Without the JSON content type the body is refused even though it names a known key.
  EXPECT_EQ(plain.status, 400);
}

// Uses SQLite triggers to abort chosen writes and checks that each failure is rolled back. The
// session must be left without an open transaction, so later writes are not blocked.
TEST_F(SettingsEndpoints, FailedWriteDoesNotPoisonTheNextOne) {
  put("locked", "0");
  put("open", "0");
  // Aborts any update of the row "locked", which makes the update path fail.
  session().exec(
      "CREATE TRIGGER refuse_locked BEFORE UPDATE ON settings WHEN NEW.key = 'locked' "
      "BEGIN SELECT RAISE(ABORT, 'row is locked'); END");
  // Aborts inserting a row "forbidden", which makes the insert path fail.
  session().exec(
      "CREATE TRIGGER refuse_new BEFORE INSERT ON settings WHEN NEW.key = 'forbidden' "
      "BEGIN SELECT RAISE(ABORT, 'key is forbidden'); END");
  session().commit();

  // Each key is written on its own: the "locked" failure is listed with the prefix "Error updating
  // value: ", while "open" is still updated.
  auto answer = send(Verb::Patch, "/settings", R"({"locked": 1, "open": 1})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(dump(answer), R"({"status":"400","errors":["Error updating value: row is locked"]})");
  EXPECT_EQ(value_of("open"), "1");
  EXPECT_EQ(value_of("locked"), "0");
  EXPECT_FALSE(session().in_transaction());

  // POST: a failed update is printed and the next item still stored.
  console_.clear();
  // On POST a failed update of an existing row is only printed. The answer stays kUpdated and the
  // next item is stored.
  answer = send(Verb::Post, "/settings/threads",
                R"({"settings": [{"key": "locked", "value": 5}, {"key": "open", "value": 6}]})");
  EXPECT_EQ(dump(answer), kUpdated);
  EXPECT_THAT(console_.lines(), ElementsAre("Error updating value: row is locked"));
  EXPECT_EQ(value_of("open"), "6");

  // A failed insert answers its text and leaves no transaction behind.
  console_.clear();
  // A failed insert, unlike a failed update, answers 400 with the database's message.
  answer =
      send(Verb::Post, "/settings/threads", R"({"settings": [{"key": "forbidden", "value": 5}]})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_THAT(answer.body->value("message", ""), HasSubstr("key is forbidden"));
  EXPECT_FALSE(session().in_transaction());
  EXPECT_FALSE(has_row("forbidden"));
}

// Calls the two conversions directly. whole_number keeps integers, maps booleans to 1 and 0,
// truncates floats toward zero (7.9 gives 7, -0.5 gives 0) and parses trimmed decimal text (" -3 "
// gives -3). It refuses text with a fraction such as "8.0" with ValueError, and refuses null,
// arrays and objects with TypeError. stored_text keeps text unquoted, writes other values as
// dumped, and writes null as "None".
TEST(SettingsConversion, WholeNumbersAndStoredTexts) {
  struct Case {
    Json value;
    std::optional<long long> number;  // nullopt: refused
    bool kind_failure;
    std::string stored;
  } cases[] = {
      {8, 8, false, "8"},
      {true, 1, false, "1"},
      {false, 0, false, "0"},
      {7.9, 7, false, "7.9"},
      {-0.5, 0, false, "-0.5"},
      {"08", 8, false, "08"},
      {" -3 ", -3, false, " -3 "},
      {"8.0", std::nullopt, false, "8.0"},
      {"abc", std::nullopt, false, "abc"},
      {nullptr, std::nullopt, true, "None"},
      {Json::array({1}), std::nullopt, true, "[1]"},
      {Json::object(), std::nullopt, true, "{}"},
  };
  for (const auto& c : cases) {
    const std::string what = c.value.dump();
    // A value is expected either to convert or to throw one of the two error kinds; stored_text is
    // checked for every case, including refused ones.
    if (c.number) {
      EXPECT_EQ(settings_api::whole_number(c.value), *c.number) << what;
    } else if (c.kind_failure) {
      EXPECT_THROW(settings_api::whole_number(c.value), platform::pytext::TypeError) << what;
    } else {
      EXPECT_THROW(settings_api::whole_number(c.value), platform::pytext::ValueError) << what;
    }
    EXPECT_EQ(settings_api::stored_text(c.value), c.stored) << what;
  }
}

}  // namespace
}  // namespace qvn::vod::content_api
