// Shared builds of heavy listings: requests of one key that arrive while a
// build waits for its turn take its text or failure, a build claims the
// answer budget until its text is let go, and requests that find no turn in
// time are shed. Real SQLite behind the calling threads' sessions.
#include "qvn/vod/content_api/shared_builds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rest/answer_budget.hpp"
#include "qvn/vod/store_link.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/vod/media_db.hpp"

namespace qvn::vod::content_api {
namespace {

namespace rest = platform::rest;
using namespace std::chrono_literals;

class SharedBuildsTest : public testing::MediaDbTest {
 protected:
  // Runs `key` on a thread of its own, as a request does.
  std::future<Text> request(SharedBuilds& builds, const std::string& key, SharedBuilds::Build build,
                            std::chrono::milliseconds deadline = testing::kPatience) {
    return std::async(std::launch::async, [&builds, key, build = std::move(build), deadline] {
      rest::RequestDeadlineScope scope(std::chrono::steady_clock::now() + deadline);
      struct EndSession {
        ~EndSession() { store_link::DB.remove_sessions(); }
      } end;
      return builds.run(key, build);
    });
  }
  // Holds the only turn of `builds` until `release` counts down.
  std::future<Text> hold_turn(SharedBuilds& builds, std::latch& started, std::latch& release) {
    auto answer = request(builds, "holder", [&](std::size_t) {
      started.count_down();
      release.wait();
      return std::string("held");
    });
    started.wait();
    return answer;
  }
};

TEST_F(SharedBuildsTest, RequestsWaitingForATurnTakeOneBuildsTextOrFailure) {
  struct Case {
    const char* what;
    bool fails;
  } cases[] = {{"a text", false}, {"a failure", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedBuilds builds(1, 1);
    std::latch started(1), release(1);
    auto holder = hold_turn(builds, started, release);
    std::atomic<int> runs{0};
    auto build = [&](std::size_t) -> std::string {
      ++runs;
      if (c.fails) throw std::runtime_error("no rows");
      return "[1,2,3]\n";
    };
    std::vector<std::future<Text>> waiting;
    for (int i = 0; i < 8; ++i) waiting.push_back(request(builds, "page", build));
    EXPECT_TRUE(testing::eventually([&] { return builds.takers("page") == 8; }));
    release.count_down();
    EXPECT_EQ(*holder.get(), "held");
    std::vector<const std::string*> texts;
    for (auto& w : waiting) {
      if (c.fails) {
        EXPECT_THROW(w.get(), std::runtime_error);
      } else {
        const Text text = w.get();
        EXPECT_EQ(*text, "[1,2,3]\n");
        texts.push_back(text.get());
      }
    }
    EXPECT_EQ(runs.load(), 1);
    if (!c.fails) {
      EXPECT_EQ(std::count(texts.begin(), texts.end(), texts.front()), 8);
    }
  }
}

TEST_F(SharedBuildsTest, ABuildHoldsItsClaimUntilItsTextIsLetGo) {
  auto& budget = rest::answer_budget();
  const std::size_t before = budget.held();
  SharedBuilds builds(2, 3);
  std::size_t held_while_building = 0;
  Text text = request(builds, "all", [&](std::size_t expected) {
                held_while_building = budget.held() - before;
                EXPECT_EQ(expected, 0u);  // nothing known yet
                return std::string(3 * 1024 * 1024, 'x');
              }).get();
  EXPECT_EQ(held_while_building, 3 * SharedBuilds::kLeastEstimate);
  EXPECT_GE(budget.held() - before, text->size());
  text.reset();
  EXPECT_EQ(budget.held(), before);
  // The next build of the key expects its last size, and claims for it.
  request(builds, "all", [&](std::size_t expected) {
    EXPECT_EQ(expected, 3u * 1024 * 1024);
    held_while_building = budget.held() - before;
    return std::string("[]\n");
  }).get();
  EXPECT_EQ(held_while_building, 3 * 3u * 1024 * 1024);
  EXPECT_EQ(budget.held(), before);
}

TEST_F(SharedBuildsTest, RequestsFindingNoTurnInTimeAreShedAndNothingIsBuilt) {
  SharedBuilds builds(1, 1);
  std::latch started(1), release(1);
  auto holder = hold_turn(builds, started, release);
  std::atomic<int> runs{0};
  auto build = [&](std::size_t) {
    ++runs;
    return std::string("[]\n");
  };
  std::vector<std::future<Text>> shed;
  for (int i = 0; i < 4; ++i) shed.push_back(request(builds, "page", build, 150ms));
  for (auto& s : shed) EXPECT_THROW(s.get(), rest::Overloaded);
  release.count_down();
  holder.get();
  EXPECT_EQ(runs.load(), 0);
  // The turn is free again: the next request builds.
  EXPECT_EQ(*request(builds, "page", build).get(), "[]\n");
}

}  // namespace
}  // namespace qvn::vod::content_api
