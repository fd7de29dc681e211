// The downloadable-title list and its count, the file-location listing and
// the bulk scheduling with its job lock: a fake upstream catalogue, a real
// redis-server as the level-9 broker and a real SQLite media database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/commands.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/workers.hpp"
#include "qvn/vod/content_api/files.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/full_budget.hpp"
#include "tests/fixtures/level9_broker.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

using platform::rest::Verb;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string kSecret = "f1lesl1stsecretabcdefghijklmnopqrstuv";

// One entry of the upstream minimal list; `group` 0 means a single file.
Json title(const std::string& name, const std::string& titleMetadata, long long group = 0,
           long long size = 1, bool poster = true, bool thumbnail = true) {
  // The entry is ordered JSON, so its keys stay in the order name, id_multimedia, size,
  // have_poster, have_thumbnail, titleMetadata, which the byte-exact answers below depend on. A
  // group of 0 becomes JSON null and any other group becomes that number. For example, title("A",
  // "x", 7, 10) gives id_multimedia 7 and size 10.
  return Json{{"name", name},
              {"id_multimedia", group == 0 ? Json() : Json(group)},
              {"size", size},
              {"have_poster", poster},
              {"have_thumbnail", thumbnail},
              {"titleMetadata", titleMetadata}};
}

// The answer as the client reads it.
Json received(const platform::rest::Response& answer) { return Json::parse(testing::wire(answer)); }

// Collects each entry's name in list order. It throws if an entry has no string name.
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"].get<std::string>());
  return out;
}

// Each test gets its own title store, set as the files cache, so the first /files of a test always
// builds from the fake upstream. The broker is bound to the fixture's redis-server, and the routes
// are registered on a router that is called directly.
class ContentFiles : public testing::ContentTest {
 protected:
  void SetUp() override {
    // The base fixture's setup runs first, because the broker, the store and the routes all rely
    // on it.
    ContentTest::SetUp();
    // The broker connects to redis_. That member is declared before broker_, so the server is
    // already running here.
    broker_.emplace(kSecret, redis_.port());
    store_ = std::make_shared<files::TitleListStore>();
    files::set_cache(store_);
    host::register_routes(router_);
  }
  void TearDown() override {
    // The tests point the files code at registries that are locals of the test body. Clearing the
    // pointer keeps a later test from reaching a destroyed registry.
    files::set_worker_registry(nullptr);
    files::set_cache(nullptr);
    // The broker is released explicitly while redis_ is still alive, before the base teardown and
    // before the members are destroyed.
    broker_.reset();
    ContentTest::TearDown();
  }

  // Both upstream answers the list build reads are set here: the minimal title list and the names
  // that are available.
  void upstream(const Json& minimal, const Json& availables) {
    fake_.on("GET", "/info/minimal", FakeAnswer{200, minimal.dump()});
    fake_.on("GET", "/availables", FakeAnswer{200, availables.dump()});
  }
  // Every name of the minimal list is available.
  void upstream(const Json& minimal) {
    // Copies only the names. A minimal list holding a and b gives the availables list ["a", "b"].
    Json all = Json::array();
    for (const auto& e : minimal) all.push_back(e["name"]);
    upstream(minimal, all);
  }
  // Every row gets the title "t" and is committed, so the route's own session sees it. The rows
  // read back as "name|t|STATUS|NULL".
  void schedule(const std::string& name, const std::string& status) {
    session().exec("INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, 't', ?)",
                   name, status);
    session().commit();
  }
  // Goes through the router with no body and no sockets.
  platform::rest::Response call(Verb verb, const std::string& target) {
    return platform::rest::call(router_, verb, target);
  }
  // Rows come out in id order, which is insertion order. Their fields are joined with '|', and a
  // null download_type shows as the text NULL.
  std::vector<std::string> scheduled_rows() {
    std::vector<std::string> out;
    for (const auto& row :
         session().query("SELECT vod_id, title_metadata, status, coalesce(download_type, 'NULL') "
                         "FROM schedules ORDER BY id"))
      out.push_back(*row.get<std::string>(0) + "|" + *row.get<std::string>(1) + "|" +
                    *row.get<std::string>(2) + "|" + *row.get<std::string>(3));
    return out;
  }

  // Declared first, so the server starts before the broker and stops after it.
  testing::RedisServer redis_{kSecret + "9"};
  std::optional<testing::ScopedLevel9Broker> broker_;
  std::shared_ptr<files::TitleListStore> store_;
  platform::rest::Router router_;
};

// ---- grouping, filtering, sorting ----

TEST(TitleGrouping, GroupBecomesItsLastMemberWithCountAndTotalSize) {
  // A and C share group 7. They become one entry, C, the last member, with size 10 + 20 = 30 and
  // numberMedia 2. B stands alone with numberMedia 1 and comes before the group.
  Json minimal =
      Json::array({title("A", "x", 7, 10), title("B", "y", 0, 5), title("C", "z", 7, 20)});
  const Json grouped = files::groupByMedia(minimal);
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped[0].dump(), R"({"name":"B","id_multimedia":null,"size":5,"have_poster":true,)"
                               R"("have_thumbnail":true,"titleMetadata":"y","numberMedia":1})");
  // size keeps its place; numberMedia comes after the received keys.
  EXPECT_EQ(grouped[1].dump(), R"({"name":"C","id_multimedia":7,"size":30,"have_poster":true,)"
                               R"("have_thumbnail":true,"titleMetadata":"z","numberMedia":2})");
}

// Each malformed list must throw. Only a substring of what() is checked, so the exception type is
// left open.
TEST(TitleGrouping, RefusesWhatCannotBeGroupedOrSummed) {
  struct Case {
    const char* what;
    Json minimal;
    const char* error;
  } cases[] = {
      {"no id_multimedia", Json::array({Json{{"name", "a"}, {"size", 1}}}), "'id_multimedia'"},
      {"member without size", Json::array({Json{{"name", "a"}, {"id_multimedia", 3}}}), "'size'"},
      {"text size", Json::array({Json{{"name", "a"}, {"id_multimedia", 3}, {"size", "9"}}}),
       "unsupported operand"},
      {"list as group id", Json::array({Json{{"name", "a"}, {"id_multimedia", {1}}, {"size", 1}}}),
       "unhashable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // If groupByMedia returns, the case fails. Any std::exception is accepted, provided its text
    // holds the expected fault.
    try {
      files::groupByMedia(c.minimal);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

// Group 5 is dropped even though g1 and g2 have posters, because only its last member g3 is
// checked. Group 6 is available through h2, so it is kept as h2 with size 4 + 4 = 8. nothumb fails
// the artwork filter and withdrawn is not in the availables list. Sorting is by code point, so
// "Same" and "Zebra" come before "apple".
TEST_F(ContentFiles, ListKeepsIllustratedAvailableTitlesSortedByCodePoint) {
  upstream(Json::array({
               title("g1", "Same", 5, 1),
               title("g2", "Same", 5, 2, true, true),
               title("g3", "Same", 5, 3, false, true),  // last member without poster: group gone
               title("h1", "Same", 6, 4),
               title("h2", "Same", 6, 4),
               title("s1", "Same"),
               title("s2", "Same"),
               title("lower", "apple"),
               title("upper", "Zebra"),
               title("nothumb", "B", 0, 1, true, false),
               title("withdrawn", "C"),
           }),
           Json::array({"g1", "g2", "g3", "h2", "s1", "s2", "lower", "upper", "nothumb"}));
  // Called without the route, so the entries carry no status.
  const Json list = files::get_vod_list();
  // Equal titles keep their order: single files before groups.
  EXPECT_THAT(names(list), ElementsAre("s1", "s2", "h2", "upper", "lower"));
  EXPECT_EQ(list[2]["numberMedia"], 2);
  EXPECT_EQ(list[2]["size"], 8);
  EXPECT_FALSE(list[0].contains("status"));
}

// Entry b passes the artwork filter with 1 and "yes". Its title is the number 3, which cannot be
// ordered against the text "x", so sorting throws invalid_argument.
TEST_F(ContentFiles, TitlesThatCannotBeComparedFailTheList) {
  upstream(Json::array({title("a", "x"), Json{{"name", "b"},
                                              {"id_multimedia", nullptr},
                                              {"size", 1},
                                              {"have_poster", 1},
                                              {"have_thumbnail", "yes"},
                                              {"titleMetadata", 3}}}));
  EXPECT_THROW(files::get_vod_list(), std::invalid_argument);
}

// With faults in several places, the first step that reads a faulty member
// names it: the body as a whole, grouping, group sizes, the artwork filter,
// the availables list, names, then titles.
TEST_F(ContentFiles, FirstFaultingStepNamesTheFailure) {
  // A well-formed single entry, reused as the healthy neighbour of the faulty members in several
  // cases.
  const std::string ok =
      R"({"name": "ok", "id_multimedia": null, "size": 1, "have_poster": true,
          "have_thumbnail": true, "titleMetadata": "T"})";
  // availables_calls counts how many /availables requests one build made. Zero means the build
  // failed before the availables list was read. One means it failed on or after that read.
  struct Case {
    const char* what;
    std::string minimal;
    std::string availables;
    std::string message;
    int availables_calls;
  } cases[] = {
      {"syntax after a grouping fault", R"([{"name": "a"}, )" + ok + ",]", R"(["ok"])",
       "[json.exception.parse_error.101] parse error at line 2, column 57: syntax error while "
       "parsing value - unexpected ']'; expected '[', '{', or a literal",
       0},
      {"grouping before sizes", R"([{"id_multimedia": 2}, {"name": "b"}])", R"(["ok"])",
       "'id_multimedia'", 0},
      {"not an object", "[" + ok + R"(, 5, {"name": "b"}])", R"(["ok"])",
       "not an object: id_multimedia", 0},
      {"unhashable group", "[" + ok + R"(, {"id_multimedia": [1]}, {"name": "b"}])", R"(["ok"])",
       "unhashable type: 'list'", 0},
      {"sizes before artwork", R"([{"id_multimedia": null}, {"id_multimedia": 3}])", R"(["ok"])",
       "'size'", 0},
      {"sizes that do not add",
       R"([{"id_multimedia": 3, "size": 1}, {"id_multimedia": 3, "size": {}}])", R"(["ok"])",
       "unsupported operand type(s) for +: 'int' and 'dict'", 0},
      {"artwork before availables", R"([{"id_multimedia": null, "have_poster": 1}])", "oops",
       "'have_thumbnail'", 0},
      {"thumbnail unread without poster",
       R"([{"id_multimedia": null, "have_poster": 0}, )" + ok + "]", R"({"a": 1})",
       R"(Response Ucatalog: {"a": 1})", 1},
      {"availables before names",
       R"([{"id_multimedia": null, "have_poster": 1, "have_thumbnail": 1}])", "[1,",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal",
       1},
      {"names before titles",
       "[" + ok + R"(, {"id_multimedia": null, "have_poster": 1, "have_thumbnail": 1}])",
       R"(["ok"])", "'name'", 1},
      {"a lone title still read",
       R"([{"name": "x", "id_multimedia": null, "have_poster": 1, "have_thumbnail": 1}])",
       R"(["x"])", "'titleMetadata'", 1},
      {"titles of mixed kinds",
       "[" + ok +
           R"(, {"name": "n", "id_multimedia": null, "size": 1, "have_poster": 1,
                "have_thumbnail": 1, "titleMetadata": 3}])",
       R"(["ok", "n"])", "'<' not supported between titles of different or unordered types", 1},
      {"a body that is not a list", R"({"erro": "x"})", R"(["ok"])",
       R"(Response Ucatalog: {"erro": "x"})", 0},
  };
  // Before each case, both answers are set again and the recorded requests are cleared, so the
  // count covers this request alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.on("GET", "/info/minimal", FakeAnswer{200, c.minimal});
    fake_.on("GET", "/availables", FakeAnswer{200, c.availables});
    fake_.clear();
    const auto answer = call(Verb::Get, "/files");
    EXPECT_EQ(answer.status, 500);
    // The message is the first fault's text. For example, the case "thumbnail unread without
    // poster" never reads have_thumbnail, because have_poster is 0. It then fails on the
    // availables object, after one /availables call.
    EXPECT_EQ(answer.body->value("message", ""), c.message);
    int availables = 0;
    for (const auto& r : fake_.requests()) availables += r.path == "/availables";
    EXPECT_EQ(availables, c.availables_calls);
    // A build that fails stores nothing, so the next request builds again.
    EXPECT_EQ(store_->data(), nullptr);
  }
}

// ---- statuses ----

TEST_F(ContentFiles, StatusFollowsScheduleThenBrokerKey) {
  // Only the last schedule row of a name decides its status. If that row is COMPLETED, the status
  // is Downloaded when a key vod:<name> exists and Available otherwise. Any other last row is In
  // Schedule, whatever the key. With no row, the status is Downloaded when the key exists, even
  // with an empty value, and Available otherwise.
  struct Case {
    const char* name;
    std::vector<const char*> schedules;  // statuses, in insertion order
    std::optional<std::string> key;      // value of "vod:<name>"
    const char* status;
  } cases[] = {
      {"none", {}, std::nullopt, "Available"},
      {"failed-with-key", {"FAILED"}, "{}", "In Schedule"},
      {"failed", {"FAILED"}, std::nullopt, "In Schedule"},
      {"lowercase", {"completed"}, "{}", "In Schedule"},
      {"completed-key", {"COMPLETED"}, "{}", "Downloaded"},
      {"completed-nokey", {"COMPLETED"}, std::nullopt, "Available"},
      {"key-only-empty", {}, "", "Downloaded"},
      {"last-wins-completed", {"WAITING", "COMPLETED"}, std::nullopt, "Available"},
      {"last-wins-waiting", {"COMPLETED", "WAITING"}, "{}", "In Schedule"},
  };
  // Each entry already has a status in second place, so the result can show that the status is
  // replaced in its position rather than appended.
  Json list = Json::array();
  for (const auto& c : cases) {
    for (const char* s : c.schedules) schedule(c.name, s);
    // The value is quoted in the command, so the empty value '' is still stored as a key.
    if (c.key) redis_.cli(std::string("SET vod:") + c.name + " '" + *c.key + "'");
    list.push_back(Json{{"name", c.name}, {"status", "old"}, {"titleMetadata", c.name}});
  }
  const Json page = files::getVodsStatus(list);
  ASSERT_EQ(page.size(), std::size(cases));
  for (std::size_t i = 0; i < page.size(); ++i) {
    EXPECT_EQ(page[i]["status"], cases[i].status) << cases[i].name;
    // An existing status key keeps its place.
    EXPECT_EQ(page[i].begin().key(), "name");
    EXPECT_EQ(std::next(page[i].begin()).key(), "status");
  }
  // getVodsStatus builds a new list, and the entries passed in keep "old".
  EXPECT_EQ(list[0]["status"], "old");  // the input is not changed
}

// 1200 names, with rows at the start and near the end. v3 has COMPLETED and then WAITING, so
// WAITING wins and gives In Schedule. v1150 is COMPLETED with a key, so Downloaded. v7 has only a
// key, so Downloaded. v8 has nothing, so Available.
TEST_F(ContentFiles, LargePageReadsEveryScheduleOnce) {
  Json list = Json::array();
  for (int i = 0; i < 1200; ++i) list.push_back(Json{{"name", "v" + std::to_string(i)}});
  schedule("v3", "COMPLETED");
  schedule("v3", "WAITING");
  schedule("v1100", "FAILED");
  schedule("v1150", "COMPLETED");
  redis_.cli("SET vod:v1150 x");
  redis_.cli("SET vod:v7 x");
  const Json page = files::getVodsStatus(list);
  ASSERT_EQ(page.size(), 1200u);
  EXPECT_EQ(page[3]["status"], "In Schedule");
  EXPECT_EQ(page[1100]["status"], "In Schedule");
  EXPECT_EQ(page[1150]["status"], "Downloaded");
  EXPECT_EQ(page[7]["status"], "Downloaded");
  EXPECT_EQ(page[8]["status"], "Available");
}

// offset and limit act as a slice from offset to offset + limit. Negative bounds count from the
// end, and the sum is computed without wrapping. For example, offset -10^23 with limit 10^23 - 2
// gives the end -2, which keeps t0 to t7. offset 2 with limit -1 gives the end 1, so the page is
// empty. Surrounding spaces are accepted, while text and fractions give 500.
TEST_F(ContentFiles, PagesFollowSliceRules) {
  Json minimal = Json::array();
  for (int i = 0; i < 10; ++i)
    minimal.push_back(title("t" + std::to_string(i), "T" + std::to_string(i)));
  upstream(minimal);
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> names;
  } cases[] = {
      {"", 200, {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}},
      {"?offset=2&limit=3", 200, {"t2", "t3", "t4"}},
      {"?offset=20", 200, {}},
      {"?offset=-3", 200, {"t7", "t8", "t9"}},
      {"?offset=2&limit=-1", 200, {}},
      {"?offset=%202%20&limit=1", 200, {"t2"}},
      {"?limit=0", 200, {}},
      // Bounds of any size page as the slice does, without wrapping.
      {"?offset=1&limit=9223372036854775807",
       200,
       {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}},
      {"?offset=-9223372036854775808&limit=-1", 200, {}},
      {"?limit=99999999999999999999",
       200,
       {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}},
      {"?offset=99999999999999999999", 200, {}},
      {"?offset=-99999999999999999999",
       200,
       {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}},
      {"?offset=-100000000000000000000000&limit=99999999999999999999998",
       200,
       {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}},
      {"?offset=3&limit=-99999999999999999999", 200, {}},
      {"?limit=x", 500, {}},
      {"?offset=1.5", 500, {}},
      {"?offset=99999999999999999999.5", 500, {}},
  };
  // A bad status stops the case at once, since the body check would be meaningless.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = call(Verb::Get, "/files" + c.query);
    ASSERT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(names(received(answer)), c.names);
    } else {
      EXPECT_EQ(received(answer).value("status", ""), "500");
    }
  }
}

// The answer's bytes: members in the order received, numbers and texts as
// the answer encoder writes them, groups totalled, statuses last or in place.
TEST_F(ContentFiles, AnswerBytesArePinned) {
  // Group 4 joins g-a (id 4) with g-b (id 4.0) and becomes g-b with size 10 + 2.5 = 12.5 and
  // numberMedia 2, replacing the upstream 9. g-a has no have_thumbnail, but it is not the last
  // member, so it is never read. In "dup", the repeated name keeps its last value "dup2". "own"
  // keeps its upstream status slot, now holding Available.
  fake_.on("GET", "/info/minimal", FakeAnswer{200, R"([
    {"name": "solo", "id_multimedia": null, "size": 1.50, "have_poster": 1,
     "have_thumbnail": "y", "titleMetadata": "A\u00e7\u00e3o \"x\"\n\t\u0001/",
     "tags": ["a", {"k": null}, []], "big": 18446744073709551615, "neg": -3, "exp": 1E2},
    {"name": "g-a", "id_multimedia": 4, "size": 10, "have_poster": false, "titleMetadata": "B"},
    {"name": "g-b", "id_multimedia": 4.0, "size": 2.5, "have_poster": true,
     "have_thumbnail": true, "titleMetadata": "B", "numberMedia": 9},
    {"name": "own", "id_multimedia": null, "size": 3, "status": "upstream", "have_poster": true,
     "have_thumbnail": true, "titleMetadata": "A", "numberMedia": "x"},
    {"name": "dup", "id_multimedia": null, "size": 1, "have_poster": true, "have_thumbnail": true,
     "titleMetadata": "C", "extra": {"a": 1, "b": {}, "a": 2}, "name": "dup2"},
    {"name": 7, "id_multimedia": null, "size": 0, "have_poster": [0], "have_thumbnail": {"a": 0},
     "titleMetadata": "Z", "x": "☃ \\ \u007f"},
    {"name": "h-a", "id_multimedia": 8, "size": 7, "have_poster": true, "titleMetadata": "E"},
    {"name": "h-b", "id_multimedia": 8, "size": 1.25, "have_poster": true,
     "have_thumbnail": true, "titleMetadata": "E", "after": [1, "\\"]},
    {"name": "gone", "id_multimedia": null, "size": 0, "have_poster": true,
     "have_thumbnail": true, "titleMetadata": "D"}
  ])"});
  // The number 7.0 matches the entry named 7, and "gone" is left out, so the full list has six
  // entries.
  fake_.on("GET", "/availables",
           FakeAnswer{200, R"(["solo", "g-b", "own", "dup2", 7.0, [1], "h-b"])"});
  // solo's WAITING row gives In Schedule. dup2's COMPLETED row together with its broker key gives
  // Downloaded.
  schedule("solo", "WAITING");
  schedule("dup2", "COMPLETED");
  redis_.cli("SET vod:dup2 x");
  // Sorted by titleMetadata: "A" (own) comes before the longer title of solo, then B, C, E and Z.
  // Entries that had no status get it after numberMedia.
  const std::string own =
      R"({"name":"own","id_multimedia":null,"size":3,"status":"Available","have_poster":true,)"
      R"("have_thumbnail":true,"titleMetadata":"A","numberMedia":1})";
  const std::string solo =
      R"({"name":"solo","id_multimedia":null,"size":1.5,"have_poster":1,"have_thumbnail":"y",)"
      "\"titleMetadata\":\"A\xC3\xA7\xC3\xA3o \\\"x\\\"\\n\\t\\u0001/\","
      R"("tags":["a",{"k":null},[]],"big":18446744073709551615,"neg":-3,"exp":100.0,)"
      R"("numberMedia":1,"status":"In Schedule"})";
  const std::string group =
      R"({"name":"g-b","id_multimedia":4.0,"size":12.5,"have_poster":true,"have_thumbnail":true,)"
      R"("titleMetadata":"B","numberMedia":2,"status":"Available"})";
  const std::string dup =
      R"({"name":"dup2","id_multimedia":null,"size":1,"have_poster":true,"have_thumbnail":true,)"
      R"("titleMetadata":"C","extra":{"a":2,"b":{}},"numberMedia":1,"status":"Downloaded"})";
  const std::string spliced =
      R"({"name":"h-b","id_multimedia":8,"size":8.25,"have_poster":true,"have_thumbnail":true,)"
      R"("titleMetadata":"E","after":[1,"\\"],"numberMedia":2,"status":"Available"})";
  const std::string seven =
      R"({"name":7,"id_multimedia":null,"size":0,"have_poster":[0],"have_thumbnail":{"a":0},)"
      "\"titleMetadata\":\"Z\",\"x\":\"\xE2\x98\x83 \\\\ \x7f\",\"numberMedia\":1,"
      R"("status":"Available"})";
  // With six entries: offset 1 and limit 2 give solo and the group, offset -1 gives the last entry
  // (seven), and offset 9 gives an empty page.
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"", "[" + own + "," + solo + "," + group + "," + dup + "," + spliced + "," + seven + "]"},
      {"?offset=1&limit=2", "[" + solo + "," + group + "]"},
      {"?offset=-1", "[" + seven + "]"},
      {"?offset=9", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = call(Verb::Get, "/files" + c.query);
    EXPECT_EQ(answer.status, 200);
    // The body ends with a newline after the JSON.
    EXPECT_EQ(testing::wire(answer), c.body + "\n");
    EXPECT_EQ(answer.content_type, "application/json");
  }
  // The build writes the entry count after filtering and grouping: six here, not the nine upstream
  // members.
  EXPECT_EQ(redis_.cli("GET files-count"), "6");
}

// ---- the stored list and the count ----

TEST_F(ContentFiles, StoredListIgnoresUpstreamButStatusesStayCurrent) {
  upstream(Json::array({title("a", "A"), title("b", "B")}));
  // The count exists only once a list has been built, so before that the route answers 400.
  EXPECT_EQ(call(Verb::Get, "/files/count").status, 400);  // before any build

  auto first = call(Verb::Get, "/files");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(names(received(first)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(redis_.cli("GET files-count"), "2");
  const auto count = call(Verb::Get, "/files/count");
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(count.body->dump(), "2");

  // Upstream, the stored count and the schedules all change before the second request.
  upstream(Json::array({title("c", "C")}));
  redis_.cli("SET files-count 41");
  schedule("a", "WAITING");
  // The second request must serve the stored list: no new upstream calls and no rewrite of
  // files-count, which stays 41. Statuses are still computed afresh, so a shows In Schedule.
  const auto calls = upstream_calls();
  auto second = call(Verb::Get, "/files");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(names(received(second)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(received(second)[0]["status"], "In Schedule");
  EXPECT_EQ(upstream_calls(), calls);
  EXPECT_EQ(redis_.cli("GET files-count"), "41");
  // The stored entries never carry a status.
  EXPECT_EQ((*store_->data())[0].text, R"({"name":"a","id_multimedia":null,"size":1,)"
                                       R"("have_poster":true,"have_thumbnail":true,)"
                                       R"("titleMetadata":"A","numberMedia":1})");
}

// An empty list is still a build: the answer is [] and the count is 0, not the 400 given before
// any build.
TEST_F(ContentFiles, EmptyListIsCountedAsZero) {
  upstream(Json::array());
  const auto answer = call(Verb::Get, "/files");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(testing::wire(answer), "[]\n");
  EXPECT_EQ(call(Verb::Get, "/files/count").body->dump(), "0");
}

// An error status, or a body that is not a list, from either upstream call gives 500. The message
// is "Response Ucatalog: " followed by the body written again with ", " and ": " separators.
// Nothing is stored and no count is written.
TEST_F(ContentFiles, UpstreamErrorBodiesAreNeverStored) {
  struct Case {
    const char* what;
    FakeAnswer minimal;
    FakeAnswer availables;
    std::string message;
  } cases[] = {
      {"minimal 404 object",
       {404, R"({"erro":"não achei","code":404})"},
       {200, R"(["a"])"},
       R"(Response Ucatalog: {"erro": "n\u00e3o achei", "code": 404})"},
      {"availables 500 object",
       {200, Json::array({title("a", "A")}).dump()},
       {500, R"({"detail":"down"})"},
       R"(Response Ucatalog: {"detail": "down"})"},
      {"availables 200 object",
       {200, Json::array({title("a", "A")}).dump()},
       {200, R"({"a":1})"},
       R"(Response Ucatalog: {"a": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.on("GET", "/info/minimal", c.minimal);
    fake_.on("GET", "/availables", c.availables);
    console_.clear();
    const auto answer = call(Verb::Get, "/files");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body->dump(), Json({{"status", "500"}, {"message", c.message}}).dump());
    EXPECT_THAT(console_.lines(), Contains(c.message));
    EXPECT_EQ(store_->data(), nullptr);
    // The count key is absent and not merely stale. A failed build writes no count.
    EXPECT_EQ(redis_.cli("EXISTS files-count"), "0");
  }
  // Once upstream answers properly the list is built.
  upstream(Json::array({title("a", "A")}));
  EXPECT_EQ(call(Verb::Get, "/files").status, 200);
  EXPECT_NE(store_->data(), nullptr);
}

// With no store set, the list route answers 500 instead of building.
TEST_F(ContentFiles, WithoutStoreTheListFails) {
  files::set_cache(nullptr);
  upstream(Json::array({title("a", "A")}));
  EXPECT_EQ(call(Verb::Get, "/files").status, 500);
}

TEST_F(ContentFiles, CountThatIsNotANumberIs400) {
  // A count that is not a number is answered with 400, the same status as a missing count.
  redis_.cli("SET files-count many");
  const auto answer = call(Verb::Get, "/files/count");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body->value("status", ""), "400");
}

// After the broker's keys are lost, the count route counts the list stored in the process and
// writes files-count back. A count stored later is answered as it stands, without a recount.
TEST_F(ContentFiles, CountComesBackAfterTheBrokerLostItsKeys) {
  upstream(Json::array({title("a", "A"), title("b", "B")}));
  ASSERT_EQ(call(Verb::Get, "/files").status, 200);
  // The broker restarts empty; the list stays stored in the process.
  redis_.cli("FLUSHALL");
  const auto count = call(Verb::Get, "/files/count");
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(count.body->dump(), "2");
  EXPECT_EQ(redis_.cli("GET files-count"), "2");
  EXPECT_EQ(names(received(call(Verb::Get, "/files"))), (std::vector<std::string>{"a", "b"}));
  // A count stored meanwhile is answered as it is.
  redis_.cli("SET files-count 41");
  EXPECT_EQ(call(Verb::Get, "/files/count").body->dump(), "41");
}

// The minimal-list handler blocks until all twelve clients have marked themselves sent, so every
// request arrives while the first build is still reading. Exactly two upstream calls then show
// that all twelve answers came from one build.
TEST_F(ContentFiles, ConcurrentColdRequestsShareOneBuild) {
  const Json minimal = Json::array({title("a", "A"), title("b", "B"), title("c", "C")});
  constexpr int kRequests = 12;
  // The upstream answers once every request has been sent: each arrives
  // while the first build still reads.
  std::atomic<int> sent{0};
  fake_.on("GET", "/info/minimal", [minimal, &sent](const testing::RecordedRequest&) {
    EXPECT_TRUE(testing::eventually([&] { return sent.load() == kRequests; }));
    return FakeAnswer{200, minimal.dump()};
  });
  fake_.on("GET", "/availables", FakeAnswer{200, R"(["a", "b", "c"])"});
  std::vector<std::string> answers(kRequests);
  std::vector<int> statuses(kRequests);
  std::latch ready(kRequests);
  std::vector<std::thread> clients;
  // Each thread writes only its own index of statuses and answers, and ends its own database
  // session.
  for (int i = 0; i < kRequests; ++i)
    clients.emplace_back([&, i] {
      ready.arrive_and_wait();
      ++sent;
      const auto answer = call(Verb::Get, "/files");
      statuses[i] = answer.status;
      answers[i] = testing::wire(answer);
      store_link::DB.remove_sessions();
    });
  for (auto& t : clients) t.join();
  EXPECT_THAT(statuses, ::testing::Each(200));
  EXPECT_THAT(answers, ::testing::Each(answers[0]));
  EXPECT_EQ(names(Json::parse(answers[0])), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(upstream_calls(), 2u) << "one minimal list and one availables list";
}

// page_text over the stored list is the reference for the bytes of each page, given the same
// optional offset and limit texts as the query. Statuses still come from the schedules and the
// broker, with t3 In Schedule and t4 Downloaded.
TEST_F(ContentFiles, LargePagesAreTheTextOfTheirEntries) {
  Json minimal = Json::array();
  for (int i = 0; i < 1500; ++i)
    minimal.push_back(title("t" + std::to_string(i), "T" + std::to_string(i % 97)));
  upstream(minimal);
  schedule("t3", "WAITING");
  redis_.cli("SET vod:t4 {}");
  ASSERT_EQ(call(Verb::Get, "/files?limit=1").status, 200);
  const auto list = store_->data();
  ASSERT_NE(list, nullptr);
  const std::optional<std::string> none;
  struct Case {
    std::string query;
    std::optional<std::string> offset, limit;
  } cases[] = {
      {"", none, none},
      {"?offset=10&limit=1200", "10", "1200"},
      {"?limit=99999999999999999999", none, "99999999999999999999"},
      {"?offset=-1001", "-1001", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = call(Verb::Get, "/files" + c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(testing::wire(answer), files::page_text(*list, c.offset, c.limit) + "\n");
  }
  const Json whole = received(call(Verb::Get, "/files"));
  ASSERT_EQ(whole.size(), 1500u);
  std::map<std::string, std::string> status;
  for (const auto& e : whole) status[e["name"]] = e["status"];
  EXPECT_EQ(status["t3"], "In Schedule");
  EXPECT_EQ(status["t4"], "Downloaded");
  EXPECT_EQ(status["t5"], "Available");
}

// While the answer budget is full, a whole /files page and /file_location are shed for load with
// nothing printed. A page of two entries is still answered. Once the budget is released, both
// routes answer 200 and no share of the budget is left held.
TEST_F(ContentFiles, HeavyAnswersWithoutRoomInTheBudgetAnswer503) {
  Json minimal = Json::array();
  for (int i = 0; i < 1100; ++i) minimal.push_back(title("t" + std::to_string(i), "T"));
  upstream(minimal);
  // The list is stored first, so the shed requests below are refused for their answer size and not
  // for a build.
  ASSERT_EQ(call(Verb::Get, "/files?limit=1").status, 200);  // the list is stored
  {
    testing::FullBudget full;
    for (const char* target : {"/files", "/file_location"}) {
      SCOPED_TRACE(target);
      console_.clear();
      EXPECT_THAT(call(Verb::Get, target), testing::IsShedForLoad());
      EXPECT_THAT(console_.lines(), ::testing::IsEmpty());
    }
    // A small page is no heavy build: it is answered.
    EXPECT_EQ(received(call(Verb::Get, "/files?limit=2")).size(), 2u);
  }
  EXPECT_EQ(call(Verb::Get, "/files").status, 200);
  EXPECT_EQ(call(Verb::Get, "/file_location").status, 200);
  EXPECT_EQ(testing::FullBudget::budget().held(), 0u);
}

// ---- file locations ----

TEST_F(ContentFiles, FileLocationsByLocation) {
  // Vod 3 has no location, so it never appears. Rows come in file_location order. An empty
  // location means no filter. The quoted text is matched as one literal location, so it finds
  // nothing.
  session().exec("INSERT INTO vod (id, name) VALUES (1, 'one'), (2, 'two'), (3, 'none')");
  session().exec(
      "INSERT INTO file_location (id, vod_id, location) VALUES (1, 1, 'cloud'), (2, 2, 'local'), "
      "(3, 2, 'cloud')");
  session().commit();
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"",
       R"([{"vod_id":1,"name":"one","location":"cloud"},{"vod_id":2,"name":"two","location":"local"},)"
       R"({"vod_id":2,"name":"two","location":"cloud"}])"},
      {"?location=",
       R"([{"vod_id":1,"name":"one","location":"cloud"},{"vod_id":2,"name":"two","location":"local"},)"
       R"({"vod_id":2,"name":"two","location":"cloud"}])"},
      {"?location=cloud",
       R"([{"vod_id":1,"name":"one","location":"cloud"},{"vod_id":2,"name":"two","location":"cloud"}])"},
      {"?location=nowhere", "[]"},
      {"?location=x'%20OR%20'1'='1", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = call(Verb::Get, "/file_location" + c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(testing::wire(answer), c.body + "\n");
    EXPECT_EQ(answer.content_type, "application/json");
  }
}

// 9000000000 keeps all its digits and NULL becomes null. Quotes, backslashes and control
// characters are escaped, 0x7f is written raw, and the text of vod 5 comes out with the byte the
// // replaced comment marks swapped for the replacement character.
TEST_F(ContentFiles, FileLocationTextsAreEncodedAsJson) {
  auto& s = session();
  s.exec(
      "INSERT INTO vod (id, name) VALUES (9000000000, 'a\"b\\c'), (2, NULL), (3, 'ação ☃'), "
      "(4, char(1, 9, 10, 127)), (5, CAST(X'61FF62' AS TEXT)), (-6, '')");
  s.exec(
      "INSERT INTO file_location (vod_id, location) VALUES (9000000000, 'cloud'), (2, 'local'), "
      "(3, 'lo\"cal'), (4, 'local'), (5, 'local'), (-6, 'local')");
  s.commit();
  const auto answer = call(Verb::Get, "/file_location");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(testing::wire(answer),
            R"([{"vod_id":9000000000,"name":"a\"b\\c","location":"cloud"},)"
            R"({"vod_id":2,"name":null,"location":"local"},)"
            R"({"vod_id":3,"name":"ação ☃","location":"lo\"cal"},)"
            R"({"vod_id":4,"name":"\u0001\t\n)"
            "\x7f"
            R"(","location":"local"},)"
            "{\"vod_id\":5,\"name\":\"a\xEF\xBF\xBD"
            "b\",\"location\":\"local\"},"  // replaced
            R"({"vod_id":-6,"name":"","location":"local"}])"
            "\n");
}

// With the table gone, the route answers 500 with SQLite's text as the message and prints that
// text once.
TEST_F(ContentFiles, FileLocationDatabaseFailureIs500) {
  session().exec("DROP TABLE file_location");
  session().commit();
  console_.clear();
  const auto answer = call(Verb::Get, "/file_location?location=cloud");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(testing::wire(answer), R"({"status":"500","message":"no such table: file_location"})"
                                   "\n");
  EXPECT_THAT(console_.lines(), ::testing::ElementsAre("no such table: file_location"));
}

// ---- bulk scheduling ----

// A registry whose workers wait for `go` before they run.
struct HeldRegistry {
  // The latch starts at 1, so every worker the registry starts waits until the test counts it
  // down. A job can be kept running, holding its lock, for as long as the test needs.
  std::latch go{1};
  platform::workers::Registry registry{[this](std::function<void()> body) {
    return std::thread([this, body = std::move(body)] {
      go.wait();
      body();
    });
  }};
};

// Both clients are released together. One starts the job with 200, and the other finds the job
// lock taken and gets 409.
TEST_F(ContentFiles, TwoConcurrentPostsStartOneJob) {
  upstream(Json::array({title("a", "A"), title("b", "B")}));
  HeldRegistry held;
  files::set_worker_registry(&held.registry);

  std::vector<int> statuses(2);
  std::latch ready(2);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&, i] {
      ready.arrive_and_wait();
      statuses[i] = call(Verb::Post, "/schedules/all").status;
      store_link::DB.remove_sessions();
    });
  for (auto& t : clients) t.join();
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre(200, 409));
  EXPECT_TRUE(APIScheduleAll::LOCK.held());

  // While the job holds the lock, nothing available is still a 404.
  upstream(Json::array());
  const auto none = call(Verb::Post, "/schedules/all");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body->dump(), R"({"status":"404","message":"There is no Available vods to add"})");
  EXPECT_TRUE(APIScheduleAll::LOCK.held());

  // Releasing the workers lets the job write its rows. Joining them guarantees the lock is freed
  // before it is checked. With no location, download_type stays NULL.
  held.go.count_down();
  held.registry.join_all();
  EXPECT_FALSE(APIScheduleAll::LOCK.held());
  EXPECT_THAT(scheduled_rows(), ElementsAre("a|A|WAITING|NULL", "b|B|WAITING|NULL"));
  EXPECT_THAT(console_.lines(), Contains("Movies have been scheduled successfully!"));
}

// done is listed as available but already has a row, so the job skips it. The second twice is
// skipped after the first is written. The job writes in title order, F before T, so fresh gets an
// earlier id than twice, and both get the cloud location from the query.
TEST_F(ContentFiles, JobSkipsScheduledAndRepeatedNames) {
  // "done" is COMPLETED without broker key: listed as available, then skipped.
  schedule("done", "COMPLETED");
  upstream(Json::array(
      {title("done", "D"), title("twice", "T"), title("twice", "T"), title("fresh", "F")}));
  platform::workers::Registry registry;
  files::set_worker_registry(&registry);
  const auto answer = call(Verb::Post, "/schedules/all?location=cloud");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body->dump(), R"({"status":"200","message":"Movies are being scheduled soon"})");
  registry.join_all();
  EXPECT_THAT(scheduled_rows(), ElementsAre("done|t|COMPLETED|NULL", "fresh|F|WAITING|cloud",
                                            "twice|T|WAITING|cloud"));
  const auto lines = console_.lines();
  EXPECT_THAT(lines, Contains("Movie done already scheduled. Skipping."));
  EXPECT_THAT(lines, Contains("Movie twice already scheduled. Skipping."));
  EXPECT_FALSE(APIScheduleAll::LOCK.held());
}

// Each failure below must leave the job lock free, so the last request can still start a job.
TEST_F(ContentFiles, LockIsFreeAfterEveryKindOfFailure) {
  // Upstream failure: 400 before the lock is looked at.
  const auto refused = call(Verb::Post, "/schedules/all");
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(APIScheduleAll::LOCK.held());

  // A worker whose insert fails (a title that may not be null): rolled back.
  upstream(Json::array({Json{{"name", "n"},
                             {"id_multimedia", nullptr},
                             {"size", 1},
                             {"have_poster", true},
                             {"have_thumbnail", true},
                             {"titleMetadata", nullptr}}}));
  platform::workers::Registry registry;
  files::set_worker_registry(&registry);
  // The list is built, since a null title is still a title. The insert fails inside the worker,
  // which rolls back and reports the failure.
  EXPECT_EQ(call(Verb::Post, "/schedules/all").status, 200);
  registry.join_all();
  EXPECT_FALSE(APIScheduleAll::LOCK.held());
  EXPECT_EQ(count("schedules"), 0);
  bool reported = false;
  for (const auto& line : console_.lines())
    reported |= line.rfind("Error scheduling movies: ", 0) == 0;
  EXPECT_TRUE(reported);

  // A worker thread that cannot start: 400, lock free.
  platform::workers::Registry failing([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  files::set_worker_registry(&failing);
  upstream(Json::array({title("a", "A")}));
  const auto unstarted = call(Verb::Post, "/schedules/all");
  EXPECT_EQ(unstarted.status, 400);
  EXPECT_FALSE(APIScheduleAll::LOCK.held());

  // A worker whose session cannot be opened.
  platform::db::Database unbound;
  {
    // The token is the lock, moved into the worker. The lock is freed only when process_vods has
    // finished with it, even when it fails on the session that cannot be opened.
    auto token = APIScheduleAll::LOCK.try_acquire();
    ASSERT_TRUE(token);
    registry.start("process_vods", nullptr, [&unbound, hold = std::move(*token)]() mutable {
      files::process_vods(unbound, Json::array({title("a", "A")}), std::nullopt, std::move(hold));
    });
  }
  registry.join_all();
  EXPECT_FALSE(APIScheduleAll::LOCK.held());
  // The failure is logged with the name the worker was started under.
  EXPECT_THAT(console_.log_records(), Contains(HasSubstr("Exception in thread process_vods: ")));
  EXPECT_EQ(count("schedules"), 0);

  // And the next job runs.
  files::set_worker_registry(&registry);
  EXPECT_EQ(call(Verb::Post, "/schedules/all").status, 200);
  registry.join_all();
  EXPECT_EQ(count("schedules"), 1);
}

TEST_F(ContentFiles, WorkerEntryWithoutTitleWritesNothing) {
  // The test takes the lock itself, because process_vods must be given the token it frees.
  auto token = APIScheduleAll::LOCK.try_acquire();
  ASSERT_TRUE(token);
  // Entry b has no titleMetadata, so the call fails and writes nothing at all, not even a. It
  // frees the lock and prints the missing key.
  files::process_vods(store_link::DB, Json::array({title("a", "A"), Json{{"name", "b"}}}), "local",
                      std::move(*token));
  EXPECT_FALSE(APIScheduleAll::LOCK.held());
  EXPECT_EQ(count("schedules"), 0);
  EXPECT_THAT(console_.lines(), Contains("Error scheduling movies: 'titleMetadata'"));
}

TEST_F(ContentFiles, StorageLocationVariantWritesLocalRowsInTheCallersSession) {
  schedule("old", "WAITING");
  // Runs in the test's session without the job lock. The existing name old is skipped, and new is
  // written with the location local.
  files::process_storage_location(Json::array({title("old", "O"), title("new", "N")}), session());
  EXPECT_THAT(scheduled_rows(), ElementsAre("old|t|WAITING|NULL", "new|N|WAITING|local"));
  EXPECT_FALSE(APIScheduleAll::LOCK.held());
}

}  // namespace
}  // namespace qvn::vod::content_api
