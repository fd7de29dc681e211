// The vod catalogue endpoints: listing, count and group members read from a
// real media database and a real redis-server; single and bulk deletion
// through the node's own API, served by a real server on an ephemeral port
// whose schedule route is a stand-in that deletes the schedule by name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/node_settings.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/server.hpp"
#include "platform/workers.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/catalogue_order.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/content_api/vods.hpp"
#include "qvn/vod/store_link.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/full_budget.hpp"
#include "tests/fixtures/level9_broker.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

namespace fs = std::filesystem;
namespace rest = platform::rest;
namespace http = platform::http;
using rest::Json;
using rest::Verb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Used as the broker's prefix in SetUp, and with "9" appended as the argument that starts redis_,
// so the broker and the server it talks to are built from the same value.
const std::string kPrefix = "v0dcatal0guesecretabcdefghijklmnop012";

// What the node's schedule route does for a deletion: removes the first
// schedule of that vod name. Records every name it receives.
class StandInSchedule : public rest::Resource {
 public:
  // Static so the test body and the handler share them without reaching the route instance the
  // router builds. The handler runs on server threads as well as in-process, so mu guards both
  // received and on_first.
  static inline std::mutex mu;
  // Names in arrival order, duplicates kept. SetUp clears it before every test, and tests read it
  // through schedule_calls.
  static inline std::vector<std::string> received;
  // Runs on the first request (then cleared): lets a test change the world
  // between two requests of a bulk run.
  static inline std::function<void()> on_first;

  // An absent vod_name reads as "". Only the lowest-id schedule of that name goes: with schedules
  // 3 and 5 for "x", one call deletes 3 and a second call deletes 5. With none left, the answer is
  // 404.
  rest::Response del(const rest::Request& request) override {
    const std::string name = request.param("vod_name").value_or("");
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      received.push_back(name);
      // std::exchange takes the hook and leaves on_first null, so a hook set once fires for
      // exactly one request even when many arrive at once.
      hook = std::exchange(on_first, nullptr);
    }
    // The hook runs outside the lock, so it may take time or touch the shared statics without
    // holding up other requests or deadlocking on mu.
    if (hook) hook();
    auto& s = store_link::DB.session();
    auto id = s.scalar("SELECT id FROM schedules WHERE vod_id = ? ORDER BY id LIMIT 1", name);
    if (id.is_null()) return rest::Response::json(Json{{"message", "not found"}}, 404);
    s.exec("DELETE FROM schedules WHERE id = ?", id);
    // Committed before answering, so checks made afterwards through another session, such as
    // has_schedule, see the row gone.
    s.commit();
    return rest::Response::json(Json{{"message", "deleted"}}, 200);
  }
};

// Returns a copy taken under the lock, so callers can inspect it while handler threads may still
// be appending.
std::vector<std::string> schedule_calls() {
  std::lock_guard lock(StandInSchedule::mu);
  return StandInSchedule::received;
}

// Builds on ContentTest, whose root_, console_, fake_, session(), count() and notices() the tests
// use. Adds a redis-server, a level-9 broker, a recording process runner and a real REST server
// carrying the content routes.
class VodsApi : public testing::ContentTest {
 protected:
  // The order matters. ContentTest comes first, then the broker on redis_, which as a member
  // already runs. The runner then captures process launches, and the server starts last. The API
  // address is pointed at that server, so a deletion's call to its own node reaches the schedule
  // route registered here.
  void SetUp() override {
    ContentTest::SetUp();
    // Points the broker at redis_. broker_ is optional only so it can be built here and dropped in
    // TearDown before redis_ is destroyed.
    broker_.emplace(kPrefix, redis_.port());
    // Commands that would have been launched, such as rm, are recorded instead, and started()
    // reads them back.
    runner_ = std::make_unique<testing::ScopedRecordingRunner>();
    {
      // The statics outlive each test, so a name or hook left by the previous test must not leak
      // into this one.
      std::lock_guard lock(StandInSchedule::mu);
      StandInSchedule::received.clear();
      StandInSchedule::on_first = nullptr;
    }
    rest::ServerOptions options;
    // Port 0 lets the system choose a free port, and server_->port() reports the one actually
    // bound.
    options.port = 0;
    server_ = std::make_unique<rest::Server>(options);
    auto& router = server_->router();
    router.add(rest::route<APIVods>("/vods"));
    router.add(rest::route<APIVodsCount>("/vods/count"));
    router.add(rest::route<APIVodsByMultimedia>("/vods/multimedia/<id_multimedia>"));
    router.add(rest::route<APIVod>("/vod/<vod_name>"));
    router.add(rest::route<StandInSchedule>("/schedule/<vod_name>"));
    // After every request served over the socket, the thread's database sessions are dropped, so
    // one request's state never carries into the next. call() does the same for in-process
    // requests.
    router.set_request_end_hook([] { store_link::DB.remove_sessions(); });
    server_->start();
    set_api_url("http://127.0.0.1:" + std::to_string(server_->port()));
  }
  void TearDown() override {
    // Background workers, such as a bulk deletion, must finish before the server, runner and
    // broker they use are torn down. The rest goes in the reverse order of SetUp.
    platform::workers::registry().join_all();
    server_.reset();
    runner_.reset();
    broker_.reset();
    ContentTest::TearDown();
  }

  // A read-modify-write of the addresses, so the other fields, such as outbound_timeout, are kept.
  // Static so lambdas can call it without capturing this, as the bulk test's hook does.
  static void set_api_url(const std::string& url) {
    auto a = platform::node_settings::addresses();
    a.api_url = url;
    platform::node_settings::set_addresses(a);
  }
  // In seconds. 0.2 forces a timeout against a handler that stalls, and 60 keeps a stall from
  // hanging the test.
  static void set_timeout(double seconds) {
    auto a = platform::node_settings::addresses();
    a.outbound_timeout = seconds;
    platform::node_settings::set_addresses(a);
  }

  // A committed vod with its metadata row (unless `title` is "-"), broker
  // key and media directory.
  void store(long long id, const std::string& name, std::optional<long long> group = std::nullopt,
             std::optional<std::string> title = std::string("-")) {
    // The default title "-" means no metadata row at all, while std::nullopt stores a row whose
    // title is NULL. size is id*100, so vod 1 lists size 100. The group row is inserted with OR
    // IGNORE, so several vods can share one group.
    auto& s = session();
    if (group) s.exec("INSERT OR IGNORE INTO multimedia (id) VALUES (?)", *group);
    s.exec(
        "INSERT INTO vod (id, name, path, size, available, id_multimedia) VALUES (?, ?, ?, ?, 1, "
        "?)",
        id, name, "/p/" + name, id * 100, group);
    if (!title || *title != "-") {
      s.exec("INSERT INTO metadata (id_vod, portuguese_title, synopsis) VALUES (?, ?, 'long')", id,
             title);
    }
    s.commit();
    // The key is "vod:<name>", which has_key checks and a deletion is expected to remove.
    broker_setup::Broker().L9.set("vod:" + name, R"({"name": ")" + name + "\"}");
    // Only names for which media_directory yields a value get a directory. Names such as ".." or
    // "a/b" get none, so nothing is created outside the media root.
    if (vod_entities::Vod::media_directory(name))
      fs::create_directories(root_.at("/var/www/vod/" + name));
  }
  void store_titled(long long id, const std::string& name, const std::string& title,
                    std::optional<long long> group = std::nullopt) {
    store(id, name, group, title);
  }
  // vod_id holds the vod's name, not its numeric id, which is what the schedule route matches on.
  void schedule(const std::string& name) {
    session().exec(
        "INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, 't', 'COMPLETED')",
        name);
    session().commit();
  }
  // Sets the broker key vods:minimal, from which the listing reads its selling flags. With the key
  // absent, a listing answers 404.
  void minimal(const std::string& json) { broker_setup::Broker().L9.set("vods:minimal", json); }
  bool has_vod(const std::string& name) {
    // The count always yields a value, so dereferencing the optional cannot fail here.
    return *session().scalar("SELECT count(*) FROM vod WHERE name = ?", name).as<long long>() > 0;
  }
  bool has_schedule(const std::string& name) {
    return *session()
                .scalar("SELECT count(*) FROM schedules WHERE vod_id = ?", name)
                .as<long long>() > 0;
  }
  // EXISTS answers "1" for a present key through redis-cli.
  bool has_key(const std::string& name) { return redis_.cli("EXISTS vod:" + name) == "1"; }
  std::vector<platform::process::Argv> started() { return (*runner_)->argvs(); }
  platform::process::Argv rm(const std::string& name) {
    // The exact command a deletion should launch for a vod with a media directory. The "--" stops
    // a name beginning with "-" from being read as an option.
    return {"/bin/rm", "-rf", "--", root_.at("/var/www/vod/" + name).string()};
  }

  rest::Response call(Verb verb, const std::string& target, std::string body = {}) {
    // Served in-process through the router, with no socket. The sessions are then dropped just as
    // the request end hook does, so the test's own session reads fresh data.
    auto answer = rest::call(server_->router(), verb, target, std::move(body),
                             {{"Content-Type", "application/json"}});
    store_link::DB.remove_sessions();
    // A listing is answered as JSON text; read it back for the checks.
    if (answer.is_raw && answer.content_type == "application/json")
      answer.body = Json::parse(*answer.raw);
    return answer;
  }
  // Over the socket, as a client (or the worker) reaches the node.
  http::Response remote_delete(const std::string& name) {
    // Over the real socket. The name is percent-quoted as one path segment, so "a/b" or "what?x=1"
    // arrive as a single vod_name.
    return http::del(platform::node_settings::addresses().api_url + "/vod/" +
                     http::quote_path_segment(name));
  }
  // Assumes every element has a text "name". at() throws otherwise, which fails the test.
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at("name").get<std::string>());
    return out;
  }

  // A member, so it runs before SetUp and after TearDown. The level-9 broker connects to it.
  testing::RedisServer redis_{kPrefix + "9"};
  std::optional<testing::ScopedLevel9Broker> broker_;
  std::unique_ptr<testing::ScopedRecordingRunner> runner_;
  std::unique_ptr<rest::Server> server_;
};

// ---- listing, count, group members ----

TEST_F(VodsApi, ListShowsOneEntryPerGroupAndCountAgrees) {
  // A, B and C share group 7, and only A, the first in table order, is listed for it. D has no
  // group. Titles Alpha < Delta give the order A, D.
  store_titled(1, "A", "Alpha", 7);
  store_titled(2, "B", "Beta", 7);
  store_titled(3, "C", "Gamma", 7);
  store_titled(4, "D", "Delta");
  // Only A is marked selling. Vods absent from the list get selling false.
  minimal(R"([{"name": "A", "selling": true}])");

  auto list = call(Verb::Get, "/vods");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(names(*list.body), ElementsAre("A", "D"));
  // available is the text "True", not a boolean. A vod with no timestamps, quarantine or duration
  // shows them as null.
  EXPECT_EQ(list.body->at(0).dump(),
            R"({"id":1,"name":"A","path":"/p/A","createdAt":null,"updatedAt":null,"size":100,)"
            R"("quarantine":null,"available":"True","video_duration":null,"idMultimedia":7,)"
            R"("metadata":{"portugueseTitle":"Alpha","selling":true}})");

  auto count = call(Verb::Get, "/vods/count");
  EXPECT_EQ(count.status, 200);
  // Two: one entry for group 7 and one for the ungrouped D.
  EXPECT_EQ(count.body->dump(), "2");

  auto members = call(Verb::Get, "/vods/multimedia/7");
  EXPECT_EQ(members.status, 200);
  // A group lists every member, in table order. An unknown group gives an empty array rather than
  // 404.
  EXPECT_EQ(members.body->dump(), R"([{"name":"A"},{"name":"B"},{"name":"C"}])");
  EXPECT_EQ(call(Verb::Get, "/vods/multimedia/99").body->dump(), "[]");
}

TEST_F(VodsApi, EmptyCatalogue) {
  // The key must be present even when empty, since an absent vods:minimal fails the listing.
  minimal("[]");
  EXPECT_EQ(call(Verb::Get, "/vods").body->dump(), "[]");
  EXPECT_EQ(call(Verb::Get, "/vods/count").body->dump(), "0");
}

TEST_F(VodsApi, ListSortsByTitleInCodePointOrderKeepingTies) {
  // The sort is by code point: "Z" (0x5A) < "a" < "b" < "é" (U+00E9). The two "b" titles keep
  // table order, v1 before v4.
  store_titled(1, "v1", "b");
  store_titled(2, "v2", "Z");
  store_titled(3, "v3", "é");
  store_titled(4, "v4", "b");
  store_titled(5, "v5", "a");
  minimal("[]");
  EXPECT_THAT(names(*call(Verb::Get, "/vods").body), ElementsAre("v2", "v5", "v1", "v4", "v3"));
}

// Case by case, the paging reads as [offset : offset+limit] with negatives counted from the end.
// For example, offset=-3&limit=2 on ten entries is [7:9], giving n7 and n8. offset=2&limit=-1 is
// [2:1], which is empty. offset=-20&limit=12 is [-20:-8], which clips to [0:2].
TEST_F(VodsApi, PagingTable) {
  // Titles T0..T9 stored in reverse, so the page shows the sort.
  for (int i = 9; i >= 0; --i)
    store_titled(100 - i, "n" + std::to_string(i), "T" + std::to_string(i));
  minimal("[]");
  struct Case {
    std::string query;
    std::vector<std::string> expected;  // names; empty with `fails` for 404
    bool fails = false;
  };
  // "%20%2B1%20" decodes to " +1 ", which is read as 1, so spaces and a plus sign are accepted.
  // The 24-digit case ends at -10^23 + 10^23 + 3 = 3, giving n0..n2, so the sum is taken without
  // overflow. Text that is not a plain integer, including "1.5", "abc", "" and a number with ".0",
  // fails with 404.
  const Case cases[] = {
      {"", {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}},
      {"?offset=2&limit=3", {"n2", "n3", "n4"}},
      {"?offset=8&limit=5", {"n8", "n9"}},
      {"?offset=-2", {"n8", "n9"}},
      {"?offset=-3&limit=2", {"n7", "n8"}},
      {"?offset=2&limit=-1", {}},
      {"?offset=2&limit=5", {"n2", "n3", "n4", "n5", "n6"}},
      {"?offset=-20&limit=12", {"n0", "n1"}},
      {"?offset=20", {}},
      {"?limit=0", {}},
      {"?offset=%20%2B1%20&limit=1", {"n1"}},
      // Bounds of any size page as the slice does, without wrapping.
      {"?limit=99999999999999999999", {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}},
      {"?offset=7&limit=99999999999999999999", {"n7", "n8", "n9"}},
      {"?offset=99999999999999999999", {}},
      {"?offset=-99999999999999999999",
       {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}},
      {"?offset=-100000000000000000000000&limit=100000000000000000000003", {"n0", "n1", "n2"}},
      {"?offset=2&limit=-99999999999999999999", {}},
      {"?limit=99999999999999999999.0", {}, true},
      {"?offset=abc", {}, true},
      {"?offset=", {}, true},
      {"?limit=1.5", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = call(Verb::Get, "/vods" + c.query);
    if (c.fails) {
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.body->at("status"), "404");
      EXPECT_THAT(answer.body->at("message").get<std::string>(), HasSubstr("invalid literal"));
    } else {
      EXPECT_EQ(answer.status, 200);
      EXPECT_THAT(names(*answer.body), ElementsAreArray(c.expected));
    }
  }
  // Arguments may come as members of a JSON body too.
  auto answer = call(Verb::Get, "/vods", R"({"offset": 1, "limit": 1})");
  // From the body, offset 1 and limit 1 give the second entry, just as the query string would.
  EXPECT_THAT(names(*answer.body), ElementsAre("n1"));
}

TEST_F(VodsApi, SellingFlagTable) {
  // Each name matches one kind of entry in the list. "unnamed" has none, since the entry named 5
  // is a number, not that text.
  const char* vods[] = {"yes", "zero", "false", "empty", "absent", "unnamed", "later", "text"};
  long long id = 0;
  for (const char* v : vods) {
    ++id;
    store_titled(id, v, "t" + std::to_string(id));
  }
  // The flags follow truthiness: true and non-empty text give true, while 0, false, "" and a
  // missing key give false. For "later", the second entry replaces the first, and its null gives
  // false.
  minimal(R"([{"name": "yes", "selling": true}, {"name": "zero", "selling": 0},
              {"name": "false", "selling": false}, {"name": "empty", "selling": ""},
              {"name": "absent"}, {"name": "later", "selling": true},
              {"name": "later", "selling": null}, {"name": "text", "selling": "x"},
              {"name": 5, "selling": true}])");
  auto answer = call(Verb::Get, "/vods");
  ASSERT_EQ(answer.status, 200);
  std::map<std::string, bool> selling;
  // e["name"] converts to the map's string key. A name listed twice would keep its last flag here.
  for (const auto& e : *answer.body) selling[e["name"]] = e["metadata"]["selling"];
  EXPECT_EQ(selling, (std::map<std::string, bool>{{"yes", true},
                                                  {"zero", false},
                                                  {"false", false},
                                                  {"empty", false},
                                                  {"absent", false},
                                                  {"unnamed", false},
                                                  {"later", false},
                                                  {"text", true}}));
}

// The decoded flags are kept only while the stored text is the same, byte
// for byte: a text of the same length, a longer or shorter one, a removed
// key and a large one changed past its first piece are each read anew.
TEST_F(VodsApi, SellingFlagsFollowEveryChangeOfTheStoredText) {
  store_titled(1, "v1", "t");
  // A non-200 answer maps to std::nullopt, so a failed listing and the flag values compare through
  // one optional.
  auto selling = [this]() -> std::optional<bool> {
    auto answer = call(Verb::Get, "/vods");
    if (answer.status != 200) return std::nullopt;
    return answer.body->at(0)["metadata"]["selling"].get<bool>();
  };
  // Past the first of the pieces the text is fetched in.
  const std::string filler = R"({"name": "other", "selling": true}, )";
  // Grown past 2 MiB + 100 bytes, so the appended tail lies beyond the first piece the text is
  // fetched in.
  std::string large = "[";
  while (large.size() < 2 * 1024 * 1024 + 100) large += filler;
  struct Case {
    std::string text;  // empty: the key removed
    std::optional<bool> flag;
  };
  // The pairs test the cache. A repeat of the same text, then a text of the same length with true
  // changed to false (the padding space keeps the length). A longer text whose later v1 entry
  // wins, giving true. A shorter one, and a removed key (404, so nullopt). Then large texts
  // differing only past the first piece, the last ending in a non-object element, which fails.
  const Case cases[] = {
      {R"([{"name": "v1", "selling": true }])", true},
      {R"([{"name": "v1", "selling": true }])", true},
      {R"([{"name": "v1", "selling": false}])", false},
      {R"([{"name": "v1", "selling": false}, {"name": "v1", "selling": 1}])", true},
      {R"([{"name": "v1", "selling": 1}])", true},
      {"", std::nullopt},
      {R"([{"name": "v1", "selling": 1}])", true},
      {large + R"({"name": "v1", "selling": true}])", true},
      {large + R"({"name": "v1", "selling": 0}])", false},
      {large + R"({"name": "v1", "selling": 0}, 1])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the last 80 characters are traced, since the large texts run past 2 MiB and differ only
    // at their end.
    SCOPED_TRACE(c.text.substr(c.text.size() > 80 ? c.text.size() - 80 : 0));
    if (c.text.empty()) {
      // An empty text marks removal. The key is deleted, not set to "".
      broker_setup::Broker().L9.del("vods:minimal");
    } else {
      minimal(c.text);
    }
    EXPECT_EQ(selling(), c.flag);
  }
}

TEST_F(VodsApi, ListFailuresAnswer404AndCountStillWorks) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // "null title among two" fails because Alpha and a NULL title must be compared. A single
  // untitled vod is listed, as ASingleUntitledVodIsListed shows.
  const Case cases[] = {
      {"vods:minimal absent", [] {}},
      {"vods:minimal not JSON", [this] { minimal("nope"); }},
      {"vods:minimal not an array", [this] { minimal(R"({"name": "A"})"); }},
      {"element without name", [this] { minimal(R"([{"selling": true}])"); }},
      {"vod without metadata row",
       [this] {
         minimal("[]");
         store(9, "bare");
       }},
      {"null title among two",
       [this] {
         minimal("[]");
         store(9, "untitled", std::nullopt, std::nullopt);
       }},
      {"metadata row without vod",
       [this] {
         minimal("[]");
         session().exec("INSERT INTO metadata (id_vod, portuguese_title) VALUES (NULL, 'x')");
         session().commit();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from one titled vod and no vods:minimal. The multimedia and schedules
    // tables are left as they are.
    session().exec("DELETE FROM vod");
    session().exec("DELETE FROM metadata");
    session().commit();
    broker_setup::Broker().L9.del("vods:minimal");
    store_titled(1, "A", "Alpha");
    c.arrange();
    // Cleared so the check below sees exactly one console line: the failure message that was also
    // sent in the answer.
    console_.clear();
    auto answer = call(Verb::Get, "/vods");
    EXPECT_EQ(answer.status, 404);
    ASSERT_TRUE(answer.body);
    EXPECT_EQ(answer.body->at("status"), "404");
    const std::string message = answer.body->at("message");
    EXPECT_FALSE(message.empty());
    EXPECT_THAT(console_.lines(), ElementsAre(message));
    // Counting reads neither vods:minimal nor metadata, so it still answers 200 while the listing
    // fails.
    EXPECT_EQ(call(Verb::Get, "/vods/count").status, 200);
  }
}

TEST_F(VodsApi, ASingleUntitledVodIsListed) {
  // A NULL title is shown as null. With only one vod, the sort compares nothing, so no failure
  // arises.
  store(1, "solo", std::nullopt, std::nullopt);
  minimal("[]");
  auto answer = call(Verb::Get, "/vods");
  ASSERT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body->at(0)["metadata"]["portugueseTitle"].is_null());
}

// ---- exact answers ----

using testing::wire;

TEST_F(VodsApi, ListAnswerBytesArePinned) {
  auto& s = session();
  // Vods 20 and 30 share group 5. Group 5 shows 20 only, so 30, with its quote in the name and all
  // its dates, never appears.
  s.exec("INSERT INTO multimedia (id) VALUES (5), (6)");
  s.exec(
      "INSERT INTO vod (id, name, path, created_at, updated_at, size, quarantine, available, "
      "video_duration, id_multimedia) VALUES "
      "(30, 'q\"uote', '/var/www/vod/q', '2024-01-02 03:04:05', '2024-01-02 03:04:05.500000', 7, "
      "'2024-05-06 07:08:09', 0, '01:30:00', 5), "
      "(10, 'plain', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(20, 'member', '/p', NULL, NULL, 1, NULL, 1, NULL, 5), "
      "(40, 'ação', '/p/a', NULL, NULL, 9000000000, NULL, 1, '00:00:01', 6), "
      "(50, 'tied', NULL, NULL, NULL, 2, NULL, 1, NULL, NULL)");
  // Vod 10 has two metadata rows, and the later one, "Zeta 2", is the title shown. Vods 40 and 50
  // tie on "Beta" and keep table order.
  s.exec(
      "INSERT INTO metadata (id_vod, portuguese_title) VALUES (30, 'Ação \"x\"'), (10, 'Zeta'), "
      "(20, 'Alpha'), (40, 'Beta'), (50, 'Beta'), (10, 'Zeta 2')");
  s.commit();
  // The flags follow truthiness: 1 gives true, [0] is a non-empty list and gives true, {} gives
  // false, and {"a": null} is a non-empty object and gives true.
  minimal(R"([{"name": "plain", "selling": 1}, {"name": "ação", "selling": [0]},
              {"name": "member", "selling": {}}, {"name": "tied", "selling": {"a": null}}])");
  // Table order is rowid order (the id here): of group 5, "member" comes first.
  const std::string all =
      R"([{"id":20,"name":"member","path":"/p","createdAt":null,"updatedAt":null,"size":1,)"
      R"("quarantine":null,"available":"True","video_duration":null,"idMultimedia":5,)"
      R"("metadata":{"portugueseTitle":"Alpha","selling":false}},)"
      R"({"id":40,"name":"ação","path":"/p/a","createdAt":null,"updatedAt":null,)"
      R"("size":9000000000,"quarantine":null,"available":"True","video_duration":"00:00:01",)"
      R"("idMultimedia":6,"metadata":{"portugueseTitle":"Beta","selling":true}},)"
      R"({"id":50,"name":"tied","path":null,"createdAt":null,"updatedAt":null,"size":2,)"
      R"("quarantine":null,"available":"True","video_duration":null,"idMultimedia":null,)"
      R"("metadata":{"portugueseTitle":"Beta","selling":true}},)"
      R"({"id":10,"name":"plain","path":null,"createdAt":null,"updatedAt":null,"size":null,)"
      R"("quarantine":null,"available":null,"video_duration":null,"idMultimedia":null,)"
      R"("metadata":{"portugueseTitle":"Zeta 2","selling":true}}])"
      "\n";
  auto answer = call(Verb::Get, "/vods");
  EXPECT_EQ(answer.status, 200);
  // The size 9000000000 passes through without 32-bit truncation. A NULL available gives null,
  // while 1 gives "True". The wire text ends in a newline.
  EXPECT_EQ(wire(answer), all);

  // Each page is the matching slice of the whole list, byte for byte.
  const Json whole = Json::parse(all);
  struct Case {
    std::string query;
    std::size_t from, to;
  };
  // With four entries, "?offset=-9&limit=2" is [-9:-7], which clips to [0:0], so it is empty.
  // "?offset=-9&limit=7" is [-9:-2], which is [0:2].
  const Case pages[] = {{"?offset=1&limit=2", 1, 3}, {"?offset=-1", 3, 4},
                        {"?limit=1", 0, 1},          {"?offset=3&limit=9", 3, 4},
                        {"?offset=4", 4, 4},         {"?offset=-9&limit=2", 0, 0},
                        {"?offset=-9&limit=7", 0, 2}};
  for (const auto& c : pages) {
    SCOPED_TRACE(c.query);
    // The expected page is cut from the pinned list and dumped the way the server dumps it, plus
    // the trailing newline.
    Json slice = Json::array();
    for (std::size_t i = c.from; i < c.to; ++i) slice.push_back(whole[i]);
    EXPECT_EQ(wire(call(Verb::Get, "/vods" + c.query)), slice.dump() + "\n");
  }
}

TEST_F(VodsApi, LargerListPagesAreSlicesOfTheSortedList) {
  // Many ties and groups: every page must be the stable sort's slice.
  auto& s = session();
  for (int g = 1; g <= 5; ++g) s.exec("INSERT INTO multimedia (id) VALUES (?)", g);
  std::string names = "[";
  for (int i = 1; i <= 60; ++i) {
    std::optional<long long> group;
    // Every fourth vod is grouped into i%5+1. Across i = 4, 8, ..., 60 that reaches all five
    // groups, so 45 ungrouped + 5 group heads = 50 entries are listed.
    if (i % 4 == 0) group = i % 5 + 1;
    // The id is 1000 - i, so table order runs from v60 down to v1.
    s.exec("INSERT INTO vod (id, name, id_multimedia) VALUES (?, ?, ?)", 1000 - i,
           "v" + std::to_string(i), group);
    s.exec("INSERT INTO metadata (id_vod, portuguese_title) VALUES (?, ?)", 1000 - i,
           "t" + std::to_string(i % 7));
    names += std::string(i > 1 ? "," : "") + R"({"name":"v)" + std::to_string(i) +
             R"(","selling":)" + (i % 3 ? "true" : "false") + "}";
  }
  s.commit();
  minimal(names + "]");
  const Json whole = *call(Verb::Get, "/vods").body;
  // Expected order: by title, ties in table order.
  std::vector<std::pair<std::string, std::string>> expected;
  std::set<long long> taken;
  // Walking i from 60 down repeats table order. taken keeps only the first member met of each
  // group, as the listing does.
  for (int i = 60; i >= 1; --i) {  // table order: by id, 1000 - i
    if (i % 4 == 0 && !taken.insert(i % 5 + 1).second) continue;
    expected.emplace_back("t" + std::to_string(i % 7), "v" + std::to_string(i));
  }
  // A stable sort by title keeps table order among equal titles, the order the listing must match.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(whole.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(whole[i]["name"], expected[i].second) << i;
    const int n = std::stoi(expected[i].second.substr(1));
    EXPECT_EQ(whole[i]["metadata"]["selling"], n % 3 != 0) << i;
  }
  for (long long offset : {0, 1, 7, 20, 44, 45, 50, -3}) {
    for (long long limit : {1, 3, 10, 100}) {
      SCOPED_TRACE(std::to_string(offset) + "/" + std::to_string(limit));
      const long long n = static_cast<long long>(whole.size());
      // Negative bounds add n and then clip to [0, n]. With n = 50, offset -3 and limit 10 give
      // from 47 and to clip(7) = 7, so the page is empty. Offset 45 with limit 10 gives to = 50.
      auto clip = [n](long long x) { return std::clamp(x < 0 ? x + n : x, 0LL, n); };
      const long long from = clip(offset), to = clip(offset + limit);
      Json slice = Json::array();
      for (long long i = from; i < to; ++i) slice.push_back(whole[i]);
      auto answer = call(
          Verb::Get, "/vods?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit));
      EXPECT_EQ(wire(answer), slice.dump() + "\n");
    }
  }
}

// Every page of a small catalogue with groups, ties and titles of every
// kind, before and after another program changes it, against the answers
// recorded in tests/vod/golden/vod_pages.txt (QVN_WRITE_GOLDEN=1 records
// them afresh).
TEST_F(VodsApi, PagesMatchTheRecordedAnswers) {
  auto& s = session();
  // Four groups are available. Vods are grouped when i is a multiple of 5 or 7.
  for (int g = 1; g <= 4; ++g) s.exec("INSERT INTO multimedia (id) VALUES (?)", g);
  // The titles include uppercase, accents, an empty title, a trailing space and a quote, so the
  // code-point sort and the escaping all appear in the recorded bytes.
  const char* titles[] = {"b", "Z", "é", "b", "a", "Ação \"x\"", "", "b ", "B", "zz", "a", "ü"};
  std::string minimal_names = "[";
  for (int i = 1; i <= 36; ++i) {
    std::optional<long long> group;
    if (i % 5 == 0 || i % 7 == 0) group = i % 4 + 1;
    // Odd i get ids 199, 197, ... and even i get 102 ... 136. Table order therefore lists every
    // even entry first, then the odd ones from the highest i down.
    const long long id = i % 2 ? 200 - i : 100 + i;  // table order is not entry order
    const std::string name = "v" + std::to_string(i);
    s.exec(
        "INSERT INTO vod (id, name, path, size, available, video_duration, id_multimedia) "
        "VALUES (?, ?, ?, ?, ?, '00:01:00', ?)",
        id, name, "/var/www/vod/" + name, i * 10, i % 3 != 0, group);
    s.exec("INSERT INTO metadata (id_vod, portuguese_title) VALUES (?, ?)", id,
           titles[i % std::size(titles)]);
    minimal_names += std::string(i > 1 ? "," : "") + R"({"name":")" + name + R"(","selling":)" +
                     (i % 4 ? "true" : "false") + "}";
  }
  s.commit();
  minimal(minimal_names + "]");

  // Bounds around the ends of the list and past them, and of any size.
  const std::vector<std::optional<std::string>> offsets = {std::nullopt, "-99999999999999999999",
                                                           "-40",        "-27",
                                                           "-26",        "-25",
                                                           "-7",         "-1",
                                                           "0",          "1",
                                                           "2",          "11",
                                                           "25",         "26",
                                                           "27",         "99999999999999999999"};
  // With 36 vods minus the grouped extras, the bounds around ±25 to ±27 straddle the list's length
  // before and after the changes.
  const std::vector<std::optional<std::string>> limits = {
      std::nullopt, "-99999999999999999999", "-30", "-1", "0", "1", "2", "5", "25", "26",
      "27",         "99999999999999999999"};
  std::string seen;
  // Each of the 16 x 12 offset/limit pairs, with a missing value omitted from the query, adds one
  // line: state, query, status and the wire bytes. The wire text ends in the newline that
  // separates the lines.
  auto record = [&](const char* state) {
    for (const auto& offset : offsets) {
      for (const auto& limit : limits) {
        std::string query;
        if (offset) query += "offset=" + *offset;
        if (limit) query += std::string(query.empty() ? "" : "&") + "limit=" + *limit;
        const auto answer = call(Verb::Get, "/vods" + (query.empty() ? "" : "?" + query));
        seen += std::string(state) + " ?" + query + " " + std::to_string(answer.status) + " " +
                wire(answer);
      }
    }
  };
  record("first");
  // Another program renames, regroups, removes and adds vods meanwhile.
  const std::string changes =
      "PRAGMA foreign_keys=ON;"
      "UPDATE metadata SET portuguese_title = 'aa' WHERE id_vod IN (199, 104);"
      "UPDATE vod SET id_multimedia = NULL WHERE id = 105;"
      "UPDATE vod SET id_multimedia = 2 WHERE id = 197;"
      "DELETE FROM metadata WHERE id_vod = 110; DELETE FROM vod WHERE id = 110;"
      "INSERT INTO vod (id, name, size, id_multimedia) VALUES (1, 'new1', 5, NULL), "
      "(2, 'new2', 6, 3);"
      "INSERT INTO metadata (id_vod, portuguese_title) VALUES (1, 'b'), (2, 'A');";
  // Run by a separate sqlite3 process, so the listing must notice writes that never passed through
  // its own connection. The metadata row of vod 110 is deleted before the vod, because foreign
  // keys are on in that process.
  ASSERT_EQ(platform::process::RealRunner()
                .run({"sqlite3", store_link::DB.file().string(), changes})
                .exit_status,
            0);
  // The second pass must reflect the retitles, the regrouping, the removal and the two new vods,
  // not the order kept from the first pass.
  record("changed");

  const std::string golden = std::string(SOURCE_ROOT) + "/tests/vod/golden/vod_pages.txt";
  // With the variable set to "1", the file is rewritten from this run before being read back, so
  // the comparison then passes against itself.
  if (const char* write = std::getenv("QVN_WRITE_GOLDEN"); write && std::string(write) == "1") {
    std::ofstream(golden, std::ios::binary) << seen;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::stringstream recorded;
  recorded << in.rdbuf();
  // Line by line, so that a difference names its query.
  std::istringstream want(recorded.str()), got(seen);
  std::string want_line, got_line;
  // Every recorded line must be matched in order. The check after the loop flags any lines
  // produced beyond the recording.
  while (std::getline(want, want_line)) {
    ASSERT_TRUE(std::getline(got, got_line)) << "missing: " << want_line.substr(0, 60);
    EXPECT_EQ(got_line, want_line);
  }
  EXPECT_FALSE(std::getline(got, got_line)) << "more than recorded: " << got_line.substr(0, 60);
}

// The order is read once for every page until the database changes; a
// change by another program, a change elsewhere in the file and a thread's
// own pending writes are each seen by the next page.
TEST_F(VodsApi, KeptOrderServesPagesUntilTheDatabaseChanges) {
  // Vod i gets title t(10-i), so v9 ("t1") sorts first and v1 ("t9") last.
  for (int i = 1; i <= 9; ++i)
    store_titled(i, "v" + std::to_string(i), "t" + std::to_string(10 - i));
  minimal("[]");
  auto page = [this](const std::string& query) {
    return names(*call(Verb::Get, "/vods" + query).body);
  };
  // Writes through another process, which the listing can only notice through the database file.
  auto sqlite3 = [](const std::string& sql) {
    return platform::process::RealRunner()
        .run({"sqlite3", store_link::DB.file().string(), sql})
        .exit_status;
  };
  EXPECT_THAT(page("?limit=2"), ElementsAre("v9", "v8"));
  // order_reads() exposes two counters: watched, for reads triggered by a changed database, and
  // own, for reads made because the thread holds pending writes.
  const auto before = vods::order_reads();
  EXPECT_THAT(page("?offset=2&limit=2"), ElementsAre("v7", "v6"));
  EXPECT_THAT(page("?offset=-1"), ElementsAre("v1"));
  EXPECT_THAT(page(""), ElementsAre("v9", "v8", "v7", "v6", "v5", "v4", "v3", "v2", "v1"));
  EXPECT_EQ(vods::order_reads().watched, before.watched) << "no change, no read";
  EXPECT_EQ(vods::order_reads().own, before.own);

  struct Case {
    const char* what;
    std::string sql;
    std::vector<std::string> first_three;
  };
  // Each change moves the first three. 'a' sorts v5 before the "t" titles, and '0' sorts "new"
  // before 'a'. Grouping v5 and v9 keeps v5, the first in table order, so v9 drops. A row added to
  // schedules changes no answer but still causes one read.
  const Case cases[] = {
      {"a title",
       "UPDATE metadata SET portuguese_title = 'a' WHERE id_vod = 5",
       {"v5", "v9", "v8"}},
      {"a new vod",
       "INSERT INTO vod (id, name) VALUES (20, 'new'); "
       "INSERT INTO metadata (id_vod, portuguese_title) VALUES (20, '0')",
       {"new", "v5", "v9"}},
      {"a group",
       "INSERT INTO multimedia (id) VALUES (3); UPDATE vod SET id_multimedia = 3 WHERE id IN (5, "
       "9)",
       {"new", "v5", "v8"}},
      {"a removal",
       "DELETE FROM metadata WHERE id_vod = 20; DELETE FROM vod WHERE id = 20",
       {"v5", "v8", "v7"}},
      {"another table only",
       "INSERT INTO schedules (vod_id, title_metadata, status) VALUES ('v1', 't', 'WAITING')",
       {"v5", "v8", "v7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sqlite3(c.sql), 0);
    const auto seen = vods::order_reads();
    EXPECT_THAT(page("?limit=3"), ElementsAreArray(c.first_three));
    // Exactly one read for the first page after a change, and none for the second page, which is
    // served from the kept order.
    EXPECT_EQ(vods::order_reads().watched, seen.watched + 1);
    EXPECT_THAT(page("?offset=0&limit=3"), ElementsAreArray(c.first_three));
    EXPECT_EQ(vods::order_reads().watched, seen.watched + 1);
  }

  // Writes of the request's own thread, not yet committed, are in its page.
  auto& s = session();
  // Left uncommitted. Its title '.' sorts before '0', 'a' and every "t" title.
  s.exec("UPDATE metadata SET portuguese_title = '.' WHERE id_vod = 1");
  const auto pending = vods::order_reads();
  // In this thread, whose session holds the pending write.
  const auto own = rest::call(server_->router(), Verb::Get, "/vods?limit=1", "", {});
  ASSERT_TRUE(own.is_raw);
  EXPECT_THAT(names(Json::parse(*own.raw)), ElementsAre("v1"));
  // The pending write forces the thread's own read, counted in own rather than watched.
  EXPECT_EQ(vods::order_reads().own, pending.own + 1);
  // Once rolled back, the next page no longer sees '.', and v5 with 'a' is first again.
  s.rollback();
  EXPECT_THAT(page("?limit=1"), ElementsAre("v5"));
}

TEST_F(VodsApi, ListFailureTextsArePinned) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
    std::string query = "";
  };
  // The precedence of failures is pinned. A broken vods:minimal is reported before a database
  // fault, a database fault before a bad offset, and a bad offset before the null-title
  // comparison. "vod without metadata row" reports the vod's id, 9. A missing name reports
  // "'name'".
  const Case cases[] = {
      {"vods:minimal absent", [] {},
       "the JSON object must be str, bytes or bytearray, not NoneType"},
      {"not JSON", [this] { minimal("nope"); },
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing value - invalid literal; last read: 'no'"},
      {"trailing text", [this] { minimal(R"([{"name": "A"}] x)"); },
       "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while "
       "parsing value - invalid literal; last read: '\"A\"}] x'; expected end of input"},
      {"syntax error after a bad element", [this] { minimal(R"([{"selling": 1}, {"name": )"); },
       "[json.exception.parse_error.101] parse error at line 1, column 27: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"syntax error after a top-level object", [this] { minimal(R"({"name": "A"} ])"); },
       "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while "
       "parsing value - unexpected ']'; expected end of input"},
      {"a lone surrogate", [this] { minimal(R"([{"name": "\ud800"}])"); },
       "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while "
       "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"a number too large", [this] { minimal(R"([{"name": "A", "selling": 1e999}])"); },
       "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"an object", [this] { minimal(R"({"name": "A"})"); },
       "vods:minimal is not a JSON array of objects"},
      {"a text", [this] { minimal(R"("A")"); }, "vods:minimal is not a JSON array of objects"},
      {"an element that is no object", [this] { minimal(R"([{"name": "A"}, 3, {}])"); },
       "vods:minimal is not a JSON array of objects"},
      {"element without name", [this] { minimal(R"([{"name": "A"}, {"selling": true}, 4])"); },
       "'name'"},
      {"a name that is a list", [this] { minimal(R"([{"name": ["A"]}, {}])"); },
       "unhashable type: 'list'"},
      {"a name that is an object", [this] { minimal(R"([{"name": {"a": [1]}}])"); },
       "unhashable type: 'dict'"},
      {"a later name replaces a list", [this] { minimal(R"([{"name": ["A"], "name": 2}, {}])"); },
       "'name'"},
      {"metadata row without vod",
       [this] {
         minimal("[]");
         session().exec("INSERT INTO metadata (id_vod, portuguese_title) VALUES (NULL, 'x')");
         session().commit();
       },
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {"metadata row with a text id",
       [this] {
         minimal("[]");
         // Foreign keys are switched off only to store a text id_vod, and restored after the
         // commit.
         session().exec("PRAGMA foreign_keys=OFF");
         session().exec("INSERT INTO metadata (id_vod, portuguese_title) VALUES ('1x', 'x')");
         session().commit();
         session().exec("PRAGMA foreign_keys=ON");
       },
       "invalid literal for int() with base 10: '1x'"},
      {"vod without metadata row",
       [this] {
         minimal("[]");
         store(9, "bare");
       },
       "9"},
      {"null title among two",
       [this] {
         minimal("[]");
         store(9, "untitled", std::nullopt, std::nullopt);
       },
       "'<' not supported between instances of 'NoneType' and 'str'"},
      {"broker failure before a database failure",
       [this] {
         minimal("[1]");
         store(9, "bare");
       },
       "vods:minimal is not a JSON array of objects"},
      {"database failure before a bad offset",
       [this] {
         minimal("[]");
         store(9, "bare");
       },
       "9", "?offset=x"},
      {"bad offset", [this] { minimal("[]"); }, "invalid literal for int() with base 10: 'x'",
       "?offset=x"},
      {"bad limit after a good offset", [this] { minimal("[]"); },
       "invalid literal for int() with base 10: ' '", "?offset=1&limit=%20"},
      {"bad offset before a null title",
       [this] {
         minimal("[]");
         store(9, "untitled", std::nullopt, std::nullopt);
       },
       "invalid literal for int() with base 10: '1.0'", "?offset=1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session().exec("DELETE FROM vod");
    session().exec("DELETE FROM metadata");
    session().commit();
    broker_setup::Broker().L9.del("vods:minimal");
    store_titled(1, "A", "Alpha");
    c.arrange();
    console_.clear();
    auto answer = call(Verb::Get, "/vods" + c.query);
    EXPECT_EQ(answer.status, 404);
    // The whole answer, byte for byte, is {"status":"404","message":...} with the status as text
    // and a trailing newline.
    EXPECT_EQ(wire(answer), Json({{"status", "404"}, {"message", c.message}}).dump() + "\n");
    EXPECT_THAT(console_.lines(), ElementsAre(c.message));
    EXPECT_EQ(call(Verb::Get, "/vods/count").status, 200);
  }
}

TEST_F(VodsApi, NestedSellingValuesAndRepeatedKeys) {
  const char* vods[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  long long id = 0;
  for (const char* v : vods) {
    ++id;
    store_titled(id, v, "t" + std::to_string(id));
  }
  // The flags follow truthiness over nested values: [] and {} give false, while [[]] and {"x": {}}
  // are non-empty and give true. A repeated key in one object keeps its last value, so e is false
  // and f has 0.5, giving true. -0.0 gives false, and "0" is non-empty text, giving true. A name
  // nested inside "other" is not read, so h keeps its flag.
  minimal(R"([{"name": "a", "selling": []}, {"name": "b", "selling": [[]]},
              {"name": "c", "selling": {}}, {"name": "d", "selling": {"x": {}}},
              {"selling": true, "name": "e", "selling": false},
              {"name": "x", "name": "f", "selling": 0.0, "selling": 0.5},
              {"name": "g", "selling": -0.0}, {"name": "h", "selling": "0"},
              {"name": "\u0067", "other": [{"name": "h"}], "selling": null}])");
  auto answer = call(Verb::Get, "/vods");
  ASSERT_EQ(answer.status, 200);
  std::map<std::string, bool> selling;
  for (const auto& e : *answer.body) selling[e["name"]] = e["metadata"]["selling"];
  EXPECT_EQ(selling, (std::map<std::string, bool>{{"a", false},
                                                  {"b", true},
                                                  {"c", false},
                                                  {"d", true},
                                                  {"e", false},
                                                  {"f", true},
                                                  {"g", false},
                                                  {"h", true}}));
}

TEST_F(VodsApi, ConcurrentListingsAreAllAnsweredAlike) {
  // More requests than builds may run at once: those beyond wait, none is
  // refused, and each gets the same page.
  for (int i = 1; i <= 40; ++i)
    store_titled(i, "v" + std::to_string(i), "t" + std::to_string(i % 9));
  minimal(R"([{"name": "v3", "selling": true}])");
  // Forty vods, a mid-list page of ten, and only v3 selling.
  const std::string url = platform::node_settings::addresses().api_url + "/vods?offset=5&limit=10";
  // The first answer, fetched alone, is the reference every concurrent answer must equal byte for
  // byte.
  const std::string expected = http::get(url).body;
  ASSERT_EQ(Json::parse(expected).size(), 10u);
  std::vector<std::future<http::Response>> answers;
  // Twenty-four requests at once over the socket. Every one must get 200, so a request is never
  // refused for waiting.
  for (int i = 0; i < 24; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return http::get(url); }));
  for (auto& a : answers) {
    auto answer = a.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, expected);
  }
}

TEST_F(VodsApi, ListingsWaitingForATurnShareOneBuild) {
  for (int i = 1; i <= 12; ++i)
    store_titled(i, "v" + std::to_string(i), "t" + std::to_string(i % 5));
  const std::string url = platform::node_settings::addresses().api_url + "/vods?limit=3";
  // Counts WATCH commands on the redis-server. The 20 skipped characters are
  // "cmdstat_watch:calls=", and stoi stops at the comma after the number.
  auto watches = [this] {
    const std::string stats = redis_.cli("INFO commandstats");
    const auto at = stats.find("cmdstat_watch:calls=");
    return at == std::string::npos ? 0 : std::stoi(stats.substr(at + 20));
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int status;
  };
  const Case cases[] = {
      {"an answer", [this] { minimal(R"([{"name": "v5", "selling": true}])"); }, 200},
      {"a failure", [] { broker_setup::Broker().L9.del("vods:minimal"); }, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Fetched alone first, so its bytes are the reference and any one-off fetch is done before the
    // counters are reset.
    rest::Response alone = call(Verb::Get, "/vods?limit=3");
    ASSERT_EQ(alone.status, c.status);
    redis_.cli("CONFIG RESETSTAT");
    // Every broker read stalls meanwhile: the requests that arrive while a
    // fetch of the flags runs share the next one.
    redis_.cli("CLIENT PAUSE 2000 ALL");
    constexpr int kRequests = 12;
    std::vector<std::future<http::Response>> answers;
    for (int i = 0; i < kRequests; ++i) {
      // http::get throws on an error status, so the 404 case is turned back into a response
      // carrying just that status.
      answers.push_back(std::async(std::launch::async, [&] {
        try {
          return http::get(url);
        } catch (const http::Error& e) {  // an error status
          http::Response r;
          r.status = e.status();
          return r;
        }
      }));
    }
    for (auto& a : answers) {
      auto answer = a.get();
      EXPECT_EQ(answer.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(answer.body, wire(alone));
      }
    }
    // Twelve requests, yet at most five WATCH calls: the waiting requests share a fetch instead of
    // each running their own.
    EXPECT_LE(watches(), 5) << "one fetch running, and one waiting";
  }
}

TEST_F(VodsApi, ListingsWithoutRoomInTheBudgetAnswer503) {
  for (int i = 1; i <= 3; ++i) store_titled(i, "v" + std::to_string(i), "t" + std::to_string(i));
  minimal("[]");
  {
    // While the budget is full, the listing is refused as shed for load.
    testing::FullBudget full;
    EXPECT_THAT(call(Verb::Get, "/vods"), testing::IsShedForLoad());
  }
  {
    const auto answer = call(Verb::Get, "/vods");
    EXPECT_EQ(answer.status, 200);
    EXPECT_THAT(names(*answer.body), ElementsAre("v1", "v2", "v3"));
    // The answer's bytes stay counted in the budget for as long as the response object lives.
    EXPECT_GE(rest::answer_budget().held(),
              testing::wire(answer).size());  // until the text is let go
  }
  // Once the answer leaves scope, everything it held is released.
  EXPECT_EQ(rest::answer_budget().held(), 0u);
}

TEST_F(VodsApi, CountFollowsTheGroupingOfStoredValues) {
  // Rows another tool may have stored: groups held as reals or texts.
  auto& s = session();
  // Off so that group values with no matching multimedia row, including reals and texts, can be
  // stored.
  s.exec("PRAGMA foreign_keys=OFF");
  struct Case {
    const char* what;
    std::vector<std::string> groups;  // SQL literals, in table order
    std::string answer;
    int status = 200;
  };
  // The cases show how groups are counted. 7, NULL, 7, 8, 7, NULL counts groups 7 and 8 plus two
  // ungrouped vods, giving 4. Reals go to their whole part truncated toward zero: 7.9 joins 7,
  // -0.5 and 0 share group 0, and 8.0 is 8, giving 3. The blob '7' joins 7. The first text that is
  // not a number, 'x7', fails the count.
  const Case cases[] = {
      {"no vods", {}, "0"},
      {"ungrouped vods", {"NULL", "NULL", "NULL"}, "3"},
      {"groups and ungrouped", {"7", "NULL", "7", "8", "7", "NULL"}, "4"},
      {"a real joins the group of its whole part", {"7", "7.9", "-0.5", "0", "8.0"}, "3"},
      {"a blob that reads as a whole number", {"CAST('7' AS BLOB)", "7"}, "1"},
      {"a text that is no number",
       {"7", "'x7'", "'y'"},
       R"({"status":"404","message":"stored value 'x7' is not an integer"})",
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.exec("DELETE FROM vod");
    long long id = 0;
    for (const auto& g : c.groups) {
      ++id;
      // The literal is spliced into the SQL unbound, so each value keeps the storage class it is
      // written with.
      s.exec("INSERT INTO vod (id, name, id_multimedia) VALUES (?, ?, " + g + ")", id,
             "n" + std::to_string(id));
    }
    s.commit();
    auto answer = call(Verb::Get, "/vods/count");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(wire(answer), c.answer + "\n");
  }
  // Clears the rows and restores foreign keys, so no odd value reaches later tests.
  s.exec("DELETE FROM vod");
  s.commit();
  s.exec("PRAGMA foreign_keys=ON");
}

// ---- single-vod read ----

TEST_F(VodsApi, ReadOneVodFromTheBroker) {
  // Parsed and re-dumped, the text keeps key order "b" before "a".
  broker_setup::Broker().L9.set("vod:full", R"({"b": 1, "a": [true]})");
  broker_setup::Broker().L9.set("vod:blank", "");
  auto found = call(Verb::Get, "/vod/full");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body->dump(), R"({"b":1,"a":[true]})");
  // An empty stored text and a missing key both answer 404 with an empty array.
  for (const char* name : {"/vod/blank", "/vod/none"}) {
    auto answer = call(Verb::Get, name);
    EXPECT_EQ(answer.status, 404) << name;
    EXPECT_EQ(answer.body->dump(), "[]") << name;
  }
}

// ---- single-vod deletion ----

TEST_F(VodsApi, DeletionAnswerTable) {
  store(1, "kept");
  store(2, "gone");
  schedule("gone");
  store(3, "bought");
  schedule("bought");
  // A purchase blocks its vod, and through group 8 it also blocks s2, bought through s1.
  redis_.cli("SADD tvod:purchased bought");
  // This schedule has no vod. Its deletion still reaches the schedule route and removes the
  // schedule, then answers 404.
  schedule("ghost");  // a schedule without a vod
  store(4, "m1", 7);
  store(5, "m2", 7);
  store(6, "s1", 8);
  store(7, "s2", 8);
  schedule("s2");
  redis_.cli("SADD tvod:purchased s1");  // bought through another member

  struct Case {
    std::string name;
    int status;
    std::string message;
    bool schedule_kept;  // a refused deletion changes nothing
  };
  // A refused deletion never calls the schedule route, so its schedule stays. Deleting m2 removes
  // the whole group 7, m1 included.
  const Case cases[] = {
      {"gone", 200, "Movie gone has been deleted sucessfully", false},
      {"bought", 403, "Movie bought already purchased and cannot be deleted", true},
      {"s2", 403, "Movie s2 already purchased and cannot be deleted", true},
      {"ghost", 404, "Vod not found on database", false},
      {"m2", 200, "Movie m2 has been deleted sucessfully", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = remote_delete(c.name);
    EXPECT_EQ(answer.status, c.status);
    // The body status is the same number as text, and the message carries the vod's name.
    EXPECT_EQ(answer.json().dump(),
              Json({{"status", std::to_string(c.status)}, {"message", c.message}}).dump());
    EXPECT_EQ(has_schedule(c.name), c.schedule_kept);
  }
  EXPECT_FALSE(has_vod("gone"));
  EXPECT_FALSE(has_key("gone"));
  EXPECT_TRUE(has_vod("bought"));
  EXPECT_TRUE(has_key("bought"));
  EXPECT_TRUE(has_vod("s1"));
  EXPECT_TRUE(has_vod("s2"));
  EXPECT_FALSE(has_vod("m1"));  // the whole group
  EXPECT_FALSE(has_vod("m2"));
  EXPECT_TRUE(has_vod("kept"));
  // rm runs only for removed vods that have a directory, one per group member, in the order m1 and
  // then m2.
  EXPECT_THAT(started(), ElementsAre(rm("gone"), rm("m1"), rm("m2")));
  // Deletions refused for a purchase never reach the schedule route, so bought and s2 are absent
  // here.
  EXPECT_THAT(schedule_calls(), ElementsAre("gone", "ghost", "m2"));
}

// The purchase is asked once, before the schedule goes: a purchase that
// lands while the schedule is being deleted does not turn the deletion
// into a refusal that has already lost the schedule.
TEST_F(VodsApi, PurchaseLandingAfterTheCheckDoesNotStopTheRemoval) {
  struct Case {
    std::string deleted;
    std::string bought_meanwhile;
    std::vector<std::string> removed;
  };
  // Stored once for both cases. Each case then adds a schedule for the vod it deletes.
  store(1, "late");
  store(2, "g1", 9);
  store(3, "g2", 9);
  const Case cases[] = {
      {"late", "late", {"late"}},
      {"g1", "g2", {"g1", "g2"}},  // bought through another member of the group
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleted);
    schedule(c.deleted);
    {
      std::lock_guard lock(StandInSchedule::mu);
      // The hook buys a vod while the schedule route is handling the first deletion request. This
      // comes after the purchase check, so the removal must still go through.
      StandInSchedule::on_first = [this, name = c.bought_meanwhile] {
        // For g1, the purchase lands on g2, another member of the same group. The whole group is
        // still removed.
        redis_.cli("SADD tvod:purchased " + name);
      };
    }
    auto answer = remote_delete(c.deleted);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json().dump(),
              Json({{"status", "200"},
                    {"message", "Movie " + c.deleted + " has been deleted sucessfully"}})
                  .dump());
    EXPECT_FALSE(has_schedule(c.deleted));
    for (const auto& name : c.removed) {
      EXPECT_FALSE(has_vod(name)) << name;
      EXPECT_FALSE(has_key(name)) << name;
    }
  }
}

TEST_F(VodsApi, NamesArriveUnchangedAtTheScheduleRoute) {
  // Each name needs quoting in a path: "/", "?", "%", spaces, accents, "+" and "#". Every one must
  // reach the schedule route exactly as written.
  const std::vector<std::string> names = {"a/b", "what?x=1", "100%", "título é", "a+b", "#1"};
  for (const auto& n : names) schedule(n);
  // Only "a/b" has a vod. Every other name answers 404 but still has its schedule removed.
  store(1, "a/b");  // stored under a name that is no path component
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto answer = remote_delete(n);
    if (n == "a/b") {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.json()["message"], "Movie a/b has been deleted sucessfully");
    } else {
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.json()["message"], "Vod not found on database");
    }
    EXPECT_FALSE(has_schedule(n));
  }
  EXPECT_EQ(schedule_calls(), names);
  EXPECT_FALSE(has_vod("a/b"));
  // "a/b" is not one path component, so no rm is launched for it.
  EXPECT_THAT(started(), IsEmpty());  // its name never became a path
}

TEST_F(VodsApi, StoredNamesThatAreNoPathComponentAreRemovedWithoutAPath) {
  // A file outside any removed vod's directory. It must survive names such as "../keep".
  root_.write("/var/www/vod/keep/file", "media");
  const std::vector<std::string> stored = {".", "..", "a/..", "../keep", "a/b"};
  long long id = 0;
  for (const auto& name : stored) {
    store(++id, name);
    schedule(name);
  }
  for (const auto& name : stored) {
    SCOPED_TRACE(name);
    // Called in-process rather than over the socket. The name is never turned into a directory
    // path, so nothing is launched.
    auto answer = vods::delete_vod(name);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body->at("message"), "Movie " + name + " has been deleted sucessfully");
    EXPECT_FALSE(has_vod(name));
    EXPECT_FALSE(has_key(name));
  }
  // An empty name and a three-byte name with an embedded NUL both find no vod.
  for (const std::string& name : {std::string(), std::string("x\0y", 3)}) {
    auto answer = vods::delete_vod(name);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body->at("message"), "Vod not found on database");
  }
  EXPECT_THAT(started(), IsEmpty());
  EXPECT_EQ(root_.read("/var/www/vod/keep/file"), "media");
}

TEST_F(VodsApi, OwnApiDownAnswers503AndRemovesNothing) {
  store(1, "kept");
  schedule("kept");
  // A free port with nothing listening, so the call to the node's own API cannot connect.
  set_api_url("http://127.0.0.1:" + std::to_string(testing::free_port()));
  auto answer = vods::delete_vod("kept");
  EXPECT_EQ(answer.status, 503);
  // The HTTP status is 503 while the body's status text reads "500". Both are pinned as they are.
  EXPECT_EQ(
      answer.body->dump(),
      R"({"status":"500","message":"VOD DELETE Error Connecting: Stashkeep not responding"})");
  // Nothing is removed when the schedule step cannot be reached: vod, schedule and key all stay.
  EXPECT_TRUE(has_vod("kept"));
  EXPECT_TRUE(has_schedule("kept"));
  EXPECT_TRUE(has_key("kept"));
}

TEST_F(VodsApi, OwnApiTimeOutAnswers500) {
  store(1, "slow");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler stalls for up to ten seconds, well past the 0.2 s timeout, and is released once
  // the answer is in.
  fake_.on("DELETE", "/schedule/slow", [released](const testing::RecordedRequest&) {
    released.wait_for(std::chrono::seconds(10));
    return testing::FakeAnswer{200, "{}"};
  });
  set_api_url(fake_.url());
  set_timeout(0.2);
  auto answer = vods::delete_vod("slow");
  // Released only after delete_vod returns, so the timeout fires first and the stalled handler can
  // then end.
  release.set_value();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body->at("status"), "500");
  EXPECT_THAT(answer.body->at("message").get<std::string>(),
              HasSubstr("VOD DELETE Timeout Error: "));
  EXPECT_TRUE(has_vod("slow"));
}

TEST_F(VodsApi, ClientErrorKindsMapToTheirRows) {
  store(1, "v");
  struct Case {
    http::Error error;
    int status;
    std::string message;
  };
  // The cases map error kinds to statuses. A refused connection and a timeout during connect (the
  // trailing true) both give 503. A read timeout, an HTTP error and any other error give 500. The
  // body's status text is "500" in every case.
  const Case cases[] = {
      {http::Error(http::ErrorKind::Connection, "refused"), 503,
       "VOD DELETE Error Connecting: Stashkeep not responding"},
      {http::Error(http::ErrorKind::Timeout, "connect", 0, true), 503,
       "VOD DELETE Error Connecting: Stashkeep not responding"},
      {http::Error(http::ErrorKind::Timeout, "read"), 500, "VOD DELETE Timeout Error: read"},
      {http::Error(http::ErrorKind::Http, "500 Server Error", 500), 500,
       "VOD-DELETE Http Error: 500 Server Error"},
      {http::Error(http::ErrorKind::Other, "bad url"), 500, "VOD DELETE ERROR: bad url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto scripted = std::make_shared<http::ScriptedClient>(
        [e = c.error](const http::Request&) -> http::Response { throw e; });
    // set_client returns the client it replaces, which is put back once the call is made.
    auto previous = http::set_client(scripted);
    auto answer = vods::delete_vod("v");
    http::set_client(previous);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body->at("status"), "500");
    EXPECT_EQ(answer.body->at("message"), c.message);
    // Exactly one DELETE is sent, with no retry after any kind of failure.
    ASSERT_EQ(scripted->requests().size(), 1u);
    EXPECT_EQ(scripted->requests()[0].method, "DELETE");
    EXPECT_TRUE(has_vod("v"));
  }
}

TEST_F(VodsApi, SelfCallIsABareDeleteThatClosesItsConnection) {
  set_api_url(fake_.url());
  vods::delete_schedule_of("a b/é");
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  // The name goes as one percent-encoded segment: the space becomes %20, "/" becomes %2F, and "é"
  // becomes its two UTF-8 bytes %C3%A9.
  EXPECT_EQ(requests[0].path, "/schedule/a%20b%2F%C3%A9");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("Connection"), "close");
  EXPECT_EQ(requests[0].header("Content-Type"), "");
}

TEST_F(VodsApi, ConcurrentDeletionsAllComplete) {
  constexpr int kCount = 64;
  for (int i = 0; i < kCount; ++i) store(i + 1, "c" + std::to_string(i));
  // Sixty-four deletions run at once over the socket. Each goes through the server twice, once for
  // /vod and once for its own call to /schedule.
  set_timeout(60);  // a stall fails the test instead of hanging it
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kCount; ++i) {
    answers.push_back(std::async(
        std::launch::async, [this, i] { return remote_delete("c" + std::to_string(i)).status; }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(count("vod"), 0);
  // One schedule call per deletion, none lost or repeated under concurrency.
  EXPECT_EQ(schedule_calls().size(), static_cast<std::size_t>(kCount));
}

// ---- bulk deletion ----

TEST_F(VodsApi, BulkDeletionRemovesEveryNameThenSendsOneNotice) {
  store(1, "a");
  store(2, "b");
  store(3, "c", 7);
  store(4, "d", 7);
  store(5, "e");
  auto answer = call(Verb::Post, "/vods",
                     R"([{"vod_id": "a"}, {"vod_id": "b", "x": 1}, {"vod_id": "c"},
                         {"vod_id": "a"}, {"vod_id": "nobody"}])");
  EXPECT_EQ(answer.status, 200);
  // The answer comes before any deletion. The work runs in a background worker.
  EXPECT_EQ(answer.body->dump(), R"({"status":"200","message":"Movies will be delete soon."})");
  // Waits for the single notice sent at the end of the job, then joins the worker so every later
  // check sees its final state.
  ASSERT_TRUE(testing::eventually([&] { return notices() == 1; }));
  platform::workers::registry().join_all();
  EXPECT_FALSE(APIScheduleAll::LOCK.held());
  // One schedule call per entry, in body order, duplicates and unknown names included.
  EXPECT_THAT(schedule_calls(), ElementsAre("a", "b", "c", "a", "nobody"));
  EXPECT_FALSE(has_vod("a"));
  EXPECT_FALSE(has_vod("b"));
  EXPECT_FALSE(has_vod("d"));
  EXPECT_TRUE(has_vod("e"));
  EXPECT_EQ(notices(), 1u);
  // One line per vod actually removed. d is removed with c through group 7, while the second "a"
  // and "nobody" remove nothing.
  EXPECT_THAT(console_.lines(),
              ElementsAre("Vod-b9 Updating - delete vod:a", "Vod-b9 Updating - delete vod:b",
                          "Vod-b9 Updating - delete vod:c", "Vod-b9 Updating - delete vod:d"));
}

TEST_F(VodsApi, BulkDeletionRefusesBadBodiesBeforeTakingTheLock) {
  struct Case {
    std::string body;
    int status;
    std::string message;  // a part of it
  };
  // An empty array is 404. Any other bad body, whether not JSON, not an array of objects, or a
  // vod_id missing or not text, is 400. An element with a number vod_id refuses the whole body,
  // even though an earlier element is valid.
  const Case cases[] = {
      {"[]", 404, "There is no VOD to delete"},
      {"not json", 400, "parse error"},
      {"", 400, "parse error"},
      {R"({"vod_id": "a"})", 400, "array of objects"},
      {R"(["a"])", 400, "array of objects"},
      {R"([{"name": "a"}])", 400, "'vod_id'"},
      {R"([{"vod_id": "a"}, {"vod_id": 5}])", 400, "vod_id must be a text"},
      {R"([{"vod_id": null}])", 400, "vod_id must be a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Decoded as JSON whatever the declared type.
    auto answer = rest::call(server_->router(), Verb::Post, "/vods", c.body,
                             {{"Content-Type", "text/plain"}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body->at("status"), std::to_string(c.status));
    EXPECT_THAT(answer.body->at("message").get<std::string>(), HasSubstr(c.message));
    EXPECT_FALSE(APIScheduleAll::LOCK.held());
  }
  // A refused body starts no worker and calls no schedule route.
  EXPECT_EQ(platform::workers::registry().size(), 0u);
  EXPECT_THAT(schedule_calls(), IsEmpty());
}

TEST_F(VodsApi, BulkDeletionWaitsForNoOtherBulkJob) {
  store(1, "a");
  const std::string body = R"([{"vod_id": "a"}])";
  {
    // Holding the bulk scheduling lock shows that bulk deletion shares it with that job.
    auto job = APIScheduleAll::LOCK.try_acquire();  // a bulk scheduling job runs
    ASSERT_TRUE(job);
    auto answer = call(Verb::Post, "/vods", body);
    // Refused with 409 rather than waiting, and nothing is removed.
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body->dump(),
              R"({"status":"409","message":"Another thread is already running"})");
    EXPECT_TRUE(has_vod("a"));
  }
  // Once the lock is released, the same body is accepted and processed.
  EXPECT_EQ(call(Verb::Post, "/vods", body).status, 200);
  ASSERT_TRUE(testing::eventually([&] { return notices() == 1; }));
  EXPECT_FALSE(has_vod("a"));
}

TEST_F(VodsApi, BulkDeletionStopsWhenTheOwnApiDies) {
  store(1, "first");
  store(2, "second");
  store(3, "third");
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_port());
  // During the first vod's schedule call, the own-API address switches to a port nothing listens
  // on. The first deletion, already under way, completes.
  StandInSchedule::on_first = [dead] { set_api_url(dead); };
  auto answer = call(Verb::Post, "/vods",
                     R"([{"vod_id": "first"}, {"vod_id": "second"}, {"vod_id": "third"}])");
  EXPECT_EQ(answer.status, 200);
  // The job stops at the first failed call to its own API. The lock is then released without a
  // notice.
  platform::workers::registry().join_all();
  EXPECT_FALSE(APIScheduleAll::LOCK.held());
  EXPECT_FALSE(has_vod("first"));
  EXPECT_TRUE(has_vod("second"));
  EXPECT_TRUE(has_vod("third"));
  EXPECT_THAT(schedule_calls(), ElementsAre("first"));
  EXPECT_EQ(notices(), 0u);
  auto lines = console_.lines();
  ASSERT_FALSE(lines.empty());
  // The bulk job deletes each vod through the node's own /vod route. The failure names that DELETE
  // on the unreachable address.
  EXPECT_THAT(lines.back(), HasSubstr("DELETE " + dead + "/vod/second"));
}

}  // namespace
}  // namespace qvn::vod::content_api
