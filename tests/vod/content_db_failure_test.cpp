// The content routes over a media database that fails as a whole, through
// the router without sockets: a file that cannot be opened. Every request
// gets an answer and the program goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/commands.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/server.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

using platform::rest::Response;
using platform::rest::Verb;
using ::testing::HasSubstr;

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

}  // namespace
}  // namespace qvn::vod::content_api
