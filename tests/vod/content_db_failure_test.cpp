// The content routes over a media database that fails as a whole, through
// the router without sockets: a file that cannot be opened, writes that
// another program's open transaction keeps locked past the busy timeout,
// and the process's stop in the middle of a bulk write. Every request gets
// an answer, the program goes on, and a write that did not happen is never
// answered as a success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/commands.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/server.hpp"
#include "platform/signals.hpp"
#include "qvn/vod/content_api/vods.hpp"
#include "tests/fixtures/outside_write_lock.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

using platform::rest::Response;
using platform::rest::Verb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kMediaDb = "/var/db/vod/media.db";

struct Call {
  Verb verb;
  std::string target;
  std::string body;
};

std::string shown(const Call& call) {
  return std::string(platform::rest::verb_name(call.verb)) + " " + call.target;
}

class FailingMediaDb : public testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    host::register_routes(router_);
  }
  void TearDown() override {
    platform::signals::clear_stop();
    ContentTest::TearDown();
  }

  Response send(const Call& call) {
    platform::rest::Headers headers;
    if (!call.body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto answer = platform::rest::call(router_, call.verb, call.target, call.body, headers);
    store_link::DB.remove_sessions();  // the request's session ends with it
    return answer;
  }
  static std::string dump(const Response& r) { return r.body ? r.body->dump() : ""; }

  void put_setting(const std::string& key, const std::string& value) {
    session().exec("INSERT INTO settings (key, value) VALUES (?, ?)", key, value);
    session().commit();
  }
  std::optional<std::string> setting(const std::string& key) {
    return session().scalar("SELECT value FROM settings WHERE key = ?", key).as<std::string>();
  }

  platform::rest::Router router_;
  platform::db::App rebound_;
};

// What an unopenable file fails every route with, printed or answered:
// the directory of media.db is a plain file.
TEST_F(FailingMediaDb, AnUnopenableFileIsAnsweredOnEveryRouteAndTheProgramGoesOn) {
  db().remove_sessions();
  std::filesystem::remove_all(root_.at("/var/db/vod"));
  root_.write("/var/db/vod", "not a directory");
  // Rebinding closes the connections opened on the good file.
  store_link::init_app(rebound_, nullptr);

  const std::string one = R"({"schedules": [{"vod_id": "a", "title_metadata": "A"}]})";
  const Call calls[] = {
      {Verb::Post, "/schedules", one},
      {Verb::Put, "/schedules", one},
      {Verb::Delete, "/schedules", one},
      {Verb::Delete, "/schedules/cleanup?status=FAILED", ""},
      {Verb::Get, "/schedules/count", ""},
      {Verb::Post, "/settings/threads", R"({"settings": [{"key": "maxThreads", "value": 8}]})"},
      {Verb::Get, "/settings/threads", ""},
      {Verb::Patch, "/settings", R"({"isVodCloudActive": true})"},
      {Verb::Get, "/settings?key=isVodCloudActive", ""},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(shown(call));
    console_.clear();
    const Response answer = send(call);
    std::string seen = dump(answer);
    for (const auto& line : console_.lines()) seen += "\n" + line;
    for (const auto& record : console_.log_records()) seen += "\n" + record;
    EXPECT_THAT(seen, HasSubstr("unable to open database file"));
  }
}

// Another program holds the write lock of media.db past the busy timeout
// (each refused write waits it out: about five seconds apiece).
TEST_F(FailingMediaDb, WritesTheDatabaseRefusedAreAnsweredAsFailuresWithSqlitesText) {
  put_setting("maxThreads", "4");
  put_setting("isVodCloudActive", "0");
  db().remove_sessions();

  struct Case {
    Call call;
    int status;
    std::string answer;
    std::vector<std::string> lines;
  } cases[] = {
      {{Verb::Post, "/schedules",
        R"({"schedules": [{"vod_id": "a", "title_metadata": "A"}, )"
        R"({"vod_id": "b", "title_metadata": "B"}]})"},
       400,
       R"({"vod_id":null,"title_metadata":null,"start_datetime":null,"end_datetime":null,)"
       R"("status":"400","alert_message":null,"download_type":null})",
       {"Erro ao processar <a>: database is locked", "Erro ao processar <b>: database is locked",
        "database is locked"}},
      {{Verb::Post, "/settings/threads", R"({"settings": [{"key": "maxThreads", "value": 8}]})"},
       400,
       R"({"status":"400","message":"database is locked"})",
       {"Error updating value: database is locked", "database is locked"}},
      {{Verb::Post, "/settings/threads", R"({"settings": [{"key": "newKey", "value": 9}]})"},
       400,
       R"({"status":"400","message":"database is locked"})",
       {"database is locked"}},
      {{Verb::Patch, "/settings", R"({"isVodCloudActive": true})"},
       400,
       R"({"status":"400","errors":["Error updating value: database is locked"]})",
       {}},
  };
  {
    testing::OutsideWriteLock lock(root_.at(kMediaDb));
    for (const Case& c : cases) {
      SCOPED_TRACE(shown(c.call));
      console_.clear();
      const Response answer = send(c.call);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(dump(answer), c.answer);
      EXPECT_EQ(console_.lines(), c.lines);
    }
  }
  EXPECT_EQ(count("schedules"), 0);
  EXPECT_EQ(setting("maxThreads"), "4");
  EXPECT_FALSE(session().first("SELECT 1 FROM settings WHERE key = 'newKey'"));
  EXPECT_EQ(setting("isVodCloudActive"), "0");
}

// Once the process is stopping, no bulk write takes a further item, and
// none answers the success of the whole list.
TEST_F(FailingMediaDb, BulkWritesAfterTheStopTakeNoItemAndClaimNothing) {
  const std::string three = R"({"schedules": [{"vod_id": "a", "title_metadata": "A"}, )"
                            R"({"vod_id": "b", "title_metadata": "B"}, )"
                            R"({"vod_id": "c", "title_metadata": "C"}]})";
  session().exec(
      "INSERT INTO schedules (vod_id, title_metadata, status) VALUES ('a', 'A', 'FAILED')");
  session().commit();
  db().remove_sessions();
  platform::signals::request_stop();
  const std::string of_three = "the process is stopping: 0 of 3 items done, the rest not";
  const std::string of_one = "the process is stopping: 0 of 1 items done, the rest not";

  struct Case {
    Call call;
    std::string answer;
    std::string line;
  } cases[] = {
      {{Verb::Post, "/schedules", three},
       R"({"vod_id":null,"title_metadata":null,"start_datetime":null,"end_datetime":null,)"
       R"("status":"503","alert_message":null,"download_type":null})",
       of_three},
      {{Verb::Put, "/schedules", three},
       R"({"status":"503","message":")" + of_three + "\"}",
       of_three},
      {{Verb::Delete, "/schedules", three},
       R"({"status":"503","message":")" + of_three + "\"}",
       of_three},
      {{Verb::Delete, "/schedules/cleanup?status=FAILED", ""},
       R"({"status":"503","message":")" + of_one + "\"}",
       of_one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.call));
    console_.clear();
    const Response answer = send(c.call);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(dump(answer), c.answer);
    EXPECT_THAT(console_.lines(), ElementsAre(c.line));
  }
  const auto rows = session().query("SELECT vod_id, status FROM schedules");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>(1), "FAILED");
}

// The bulk deletion worker sends no further deletion once the process is
// stopping, and no rebase notice.
TEST_F(FailingMediaDb, BulkDeletionWorkerSendsNothingAfterTheStop) {
  auto addresses = platform::node_settings::addresses();
  addresses.api_url = fake_.url();  // the node's own API, where deletions go
  platform::node_settings::set_addresses(addresses);
  platform::signals::request_stop();
  vods::process_vod_delete({"a", "b"});
  EXPECT_THAT(console_.lines(),
              ElementsAre("the process is stopping: 0 of 2 items done, the rest not"));
  EXPECT_THAT(fake_.requests(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qvn::vod::content_api
