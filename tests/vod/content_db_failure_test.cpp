// The content routes over a media database that fails as a whole, through
// the router without sockets: a file that cannot be opened, and writes that
// another program's open transaction keeps locked past the busy timeout.
// Every request gets an answer, the program goes on, and a write that did
// not happen is never answered as a success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/commands.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/server.hpp"
#include "tests/fixtures/outside_write_lock.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

using platform::rest::Response;
using platform::rest::Verb;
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

}  // namespace
}  // namespace qvn::vod::content_api
