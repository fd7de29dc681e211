// The artwork gap endpoint: which schedules it hands to the gap finder, and
// its answers through the router, over a real media database, a scratch
// images directory and a fake upstream catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/commands.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/server.hpp"
#include "qvn/vod/artwork_gaps.hpp"
#include "qvn/vod/content_api/cloud_settings.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

namespace fs = std::filesystem;
using platform::rest::Verb;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using ::testing::UnorderedElementsAre;

class ArtworkEndpoint : public testing::ContentTest {
 protected:
  // The base SetUp runs first; the artwork module is then reset and loaded; the host routes are
  // registered into this fixture's own router, which missing() calls.
  void SetUp() override {
    ContentTest::SetUp();
    artwork_gaps::reset_for_tests();
    artwork_gaps::load();
    host::register_routes(router_);
    fs::create_directories(root_.at("/var/www/images"));
  }
  void TearDown() override {
    artwork_gaps::reset_for_tests();
    ContentTest::TearDown();
  }
  void schedule(const std::string& name, const std::string& status) {
    // Each row is committed at once, so the endpoint's own reads see it.
    session().exec("INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, 't', ?)",
                   name, status);
    session().commit();
  }
  // Every kind announced, every file present and non-empty unless listed.
  void artwork(const std::string& name, std::size_t poster_size = 3) {
    // Banner and thumbnail always hold "img"; only the poster size can vary, and 0 gives an empty
    // poster.
    for (const char* kind : {"banner.jpg", "thumbnail.png"})
      std::ofstream(root_.at("/var/www/images/" + name + "_" + kind)) << "img";
    std::ofstream(root_.at("/var/www/images/" + name + "_poster.jpg"))
        << std::string(poster_size, 'x');
  }
  void catalogue(const std::vector<std::string>& names) {
    // Every name announces all three kinds, so any absent or empty file of a listed name makes it
    // missing.
    Json list = Json::array();
    for (const auto& n : names)
      list.push_back(
          {{"name", n}, {"have_banner", true}, {"have_poster", true}, {"have_thumbnail", true}});
    fake_.on("GET", "/info/minimal", FakeAnswer{200, list.dump()});
  }
  std::vector<std::string> missing() {
    const auto answer = platform::rest::call(router_, Verb::Get, "/vods/artwork/gaps");
    EXPECT_EQ(answer.status, 200);
    // On an answer that is not a one-key object, a failure is recorded and an empty list returned,
    // so the caller's matcher fails as well instead of at() throwing.
    if (!answer.body || !answer.body->is_object() || answer.body->size() != 1) {
      ADD_FAILURE() << "unexpected answer";
      return {};
    }
    return answer.body->at("missing").get<std::vector<std::string>>();
  }
  std::size_t minimal_requests() const {
    std::size_t n = 0;
    // Counts only GET /info/minimal requests; the bool adds 1 or 0.
    for (const auto& r : fake_.requests()) n += r.method == "GET" && r.path == "/info/minimal";
    return n;
  }

  platform::rest::Router router_;
};

TEST_F(ArtworkEndpoint, OnlyCompletedSchedulesArePassedOn) {
  catalogue({"done", "bare", "waiting", "quarantined", "failed", "empty-poster", "unlisted"});
  artwork("done");
  schedule("done", "COMPLETED");
  schedule("bare", "COMPLETED");  // no artwork at all
  schedule("waiting", "WAITING");
  schedule("quarantined", "QUARANTINE");
  schedule("failed", "completed");  // the status is matched exactly
  artwork("empty-poster", 0);
  schedule("empty-poster", "COMPLETED");
  schedule("not-in-catalogue", "COMPLETED");
  // Only status exactly "COMPLETED" counts, in insertion order. "completed" in lower case is left
  // out, and so is a status other than COMPLETED.
  EXPECT_EQ(artwork::completed_vod_names(),
            (std::vector<std::string>{"done", "bare", "empty-poster", "not-in-catalogue"}));
  // done has every file; bare has none and empty-poster an empty poster, so both are missing.
  // not-in-catalogue is passed on but not reported, since upstream does not list it.
  EXPECT_THAT(missing(), UnorderedElementsAre("bare", "empty-poster"));
}

TEST_F(ArtworkEndpoint, NoCompletedScheduleStillReadsUpstream) {
  catalogue({"a"});
  schedule("a", "WAITING");
  // With no completed schedule, the endpoint still reads the catalogue once and lists the
  // directory, answering an empty missing list.
  const auto answer = platform::rest::call(router_, Verb::Get, "/vods/artwork/gaps");
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(answer.body);
  EXPECT_EQ(answer.body->dump(), R"({"missing":[]})");
  EXPECT_EQ(minimal_requests(), 1u);
  // The local mapping was printed: the directory was listed.
  EXPECT_THAT(console_.lines(), ElementsAre("{}"));
}

// Like every other route that calls upstream, a failure is answered with
// its own text (and printed), not with the bare server failure.
TEST_F(ArtworkEndpoint, FailuresAnswerTheirTextAsAnErrorPair) {
  // The one completed schedule is kept for every case below, so each call reaches the gap finder.
  schedule("a", "COMPLETED");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message_part;
  };
  // The cases run in order and each changes the module for the next; the last leaves it unloaded.
  // The upstream-down case checks only that its message is non-empty and not the generic one.
  const Case cases[] = {
      {"answer that is not JSON",
       [this] {
         fake_.on("GET", "/info/minimal", FakeAnswer{200, "<"});
       },
       "parse error"},
      {"answer that is no list",
       [this] {
         fake_.on("GET", "/info/minimal", FakeAnswer{500, R"({"detail": "down"})"});
       },
       "the upstream minimal list is not a list but dict"},
      {"upstream down",
       [this] {
         artwork_gaps::reset_for_tests();
         point_upstream_at(testing::free_port());
         artwork_gaps::load();
       },
       ""},
      {"module never loaded", [] { artwork_gaps::reset_for_tests(); },
       "the artwork gap module is not loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    console_.clear();
    const auto answer = platform::rest::call(router_, Verb::Get, "/vods/artwork/gaps");
    EXPECT_EQ(answer.status, 500);
    ASSERT_TRUE(answer.body && answer.body->is_object());
    // The status inside the body is the text "500", not a number.
    EXPECT_EQ(answer.body->at("status"), "500");
    const std::string message = answer.body->value("message", "");
    EXPECT_THAT(message, ::testing::HasSubstr(c.message_part));
    EXPECT_NE(message, "");
    EXPECT_NE(message, "Internal Server Error");
    // The same message is printed to the console as well as answered.
    EXPECT_THAT(console_.lines(), ::testing::Contains(message));
  }
  // After the last case the module is still unloaded, so calling gaps() directly throws
  // std::logic_error.
  EXPECT_THROW(artwork::gaps(), std::logic_error);
}

}  // namespace
}  // namespace qvn::vod::content_api
