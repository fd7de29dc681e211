// The content API's frame: its load, the command handler and the rebase
// notice (the message service is a fake HTTP server), and every resource
// on its route through the router (no sockets).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/commands.hpp"
#include "platform/rest/server.hpp"
#include "qvn/vod/artwork_gaps.hpp"
#include "qvn/vod/content_api/frame.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

using testing::FakeAnswer;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Adds nothing to ContentTest: the fake HTTP server, the captured console, the fake filesystem
// root and the notice helpers all come from it.
class ContentFrame : public testing::ContentTest {};

TEST_F(ContentFrame, CliTable) {
  // The two log records left when a rebase notice is actually sent, whatever status the message
  // service answers.
  const std::vector<std::string> both = {"WARNING:root:requesting rebasing...",
                                         "WARNING:root:rebase requested"};
  // The action match is case-sensitive. "Rebase" and "REBASE" neither throw nor notify. A missing
  // action throws. Only "rebase" reaches the message service, where a 404 or 500 is no error, but
  // a refused connection throws after the first record.
  struct Case {
    std::string name;
    Json kwargs;
    int notice_status;  // 0: nothing listens
    bool throws;
    std::size_t notices;
    std::vector<std::string> log;
  } cases[] = {
      {"no action", Json::object(), 200, true, 0, {}},
      {"Rebase", {{"action", "Rebase"}}, 200, false, 0, {}},
      {"REBASE", {{"action", "REBASE"}}, 200, false, 0, {}},
      {"reload", {{"action", "reload"}}, 200, false, 0, {}},
      {"rebase with a value", {{"action", "rebase"}, {"value", "x"}}, 200, false, 1, both},
      {"rebase answered 404", {{"action", "rebase"}}, 404, false, 1, both},
      {"rebase answered 500", {{"action", "rebase"}}, 500, false, 1, both},
      {"rebase with nothing listening",
       {{"action", "rebase"}},
       0,
       true,
       0,
       {"WARNING:root:requesting rebasing..."}},
  };
  // Fake and console are cleared for each case, so notices() and the records count that case
  // alone.
  for (const auto& c : cases) {
    fake_.clear();
    console_.clear();
    fake_.on("POST", testing::kNoticePath, FakeAnswer{c.notice_status, "{}"});
    // A status of 0 points the notice at a free port with nothing listening, so the POST fails to
    // connect instead of getting an answer.
    point_notice_at(c.notice_status ? fake_.url() + testing::kNoticePath
                                    : "http://127.0.0.1:" + std::to_string(testing::free_port()) +
                                          testing::kNoticePath);
    if (c.throws) {
      EXPECT_ANY_THROW(cli(c.kwargs)) << c.name;
    } else {
      EXPECT_NO_THROW(cli(c.kwargs)) << c.name;
    }
    EXPECT_EQ(notices(), c.notices) << c.name;
    EXPECT_EQ(console_.log_records(), c.log) << c.name;
  }
}

// The notice carries no body, no uuid header and no Content-Type; only its method and path matter.
TEST_F(ContentFrame, NoticeIsABarePost) {
  media_rebase();
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("uuid"), "");
  EXPECT_EQ(requests[0].header("Content-Type"), "");
}

TEST_F(ContentFrame, LoadNeedsVodJsonButNotEngineYml) {
  // Clears any vodConfig kept from earlier loads, so the missing file is really read.
  artwork_gaps::reset_for_tests();
  std::filesystem::remove(root_.at("/usr/local/etc/vod/vod.json"));
  try {
    artwork_gaps::load();
    ADD_FAILURE() << "loaded without vod.json";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("vod.json"));
  }
  // A failed load leaves the shared config null, and the frame's own load then throws as well and
  // stays unloaded.
  EXPECT_EQ(artwork_gaps::VodClientAPI::vodConfig, nullptr);
  EXPECT_THROW(load(), std::runtime_error);
  EXPECT_FALSE(loaded());

  // Text that is not JSON, a JSON array, and objects lacking either port or host are each refused.
  for (const char* bad : {"not json", "[1]", R"({"host": "h"})", R"({"port": 1})"}) {
    root_.write("/usr/local/etc/vod/vod.json", bad);
    EXPECT_THROW(artwork_gaps::load(), std::runtime_error) << bad;
  }
  // Points vod.json at the fake server; engine.yml is never created, so the load needs only
  // vod.json.
  point_upstream_at(fake_.port());
  EXPECT_FALSE(std::filesystem::exists(root_.at("/usr/local/etc/vod/engine.yml")));
  EXPECT_NO_THROW(load());
  EXPECT_TRUE(loaded());
  ASSERT_NE(artwork_gaps::VodClientAPI::vodConfig, nullptr);
  // A second load keeps the same vodConfig pointer rather than building a new one.
  const auto first = artwork_gaps::VodClientAPI::vodConfig;
  EXPECT_NO_THROW(load());
  EXPECT_EQ(artwork_gaps::VodClientAPI::vodConfig, first);
}

// Requests carry no body and no query, so most routes answer their own refusal; the table fixes
// the status each verb and path gives.
TEST_F(ContentFrame, EveryResourceAnswersOnItsRoute) {
  platform::rest::Router router;
  host::register_routes(router);
  using platform::rest::Verb;
  struct Case {
    Verb verb;
    std::string path;
    int status;
  } cases[] = {
      {Verb::Patch, "/schedules", 405},       {Verb::Post, "/schedules/all", 400},
      {Verb::Get, "/schedules/all", 405},     {Verb::Post, "/schedule/x", 405},
      {Verb::Post, "/vods/cloud", 400},       {Verb::Get, "/files", 500},
      {Verb::Get, "/files/count", 400},       {Verb::Get, "/file_location", 200},
      {Verb::Get, "/settings", 400},          {Verb::Patch, "/settings", 400},
      {Verb::Get, "/settings/threads", 200},  {Verb::Get, "/settings/threads/k", 404},
      {Verb::Post, "/settings/threads", 400},
  };
  for (const auto& c : cases) {
    platform::rest::Request request;
    request.verb = c.verb;
    const auto answer = router.handle(request, c.path);
    const std::string what = std::string(platform::rest::verb_name(c.verb)) + " " + c.path;
    EXPECT_EQ(answer.status, c.status) << what;
    // Every answer, refusal or not, carries either a JSON body or raw text.
    EXPECT_TRUE(answer.body || answer.is_raw) << what;
  }
}

// The token returned by try_acquire holds the lock until it is destroyed, so a second try inside
// the block fails.
TEST_F(ContentFrame, BulkJobLockIsNotReentrant) {
  {
    auto token = APIScheduleAll::LOCK.try_acquire();
    ASSERT_TRUE(token);
    EXPECT_FALSE(APIScheduleAll::LOCK.try_acquire());
  }
  // The temporary token dies at the end of this statement, so the lock is free again on the next
  // line.
  EXPECT_TRUE(APIScheduleAll::LOCK.try_acquire());
  EXPECT_FALSE(APIScheduleAll::LOCK.held());
}

}  // namespace
}  // namespace qvn::vod::content_api
