#include "platform/rest/answer_budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/sanitizers.hpp"

namespace {

using qvn::platform::rest::AnswerBudget;
using qvn::platform::rest::BudgetClaim;
using qvn::platform::rest::held_text;
using qvn::platform::rest::Overloaded;
using namespace std::chrono_literals;

TEST(AnswerBudget, ClaimPastTheLimitWaitsForRoomOrItsDeadline) {
  AnswerBudget budget(100);
  BudgetClaim first = budget.claim(80, AnswerBudget::Clock::now() + 1s);
  EXPECT_THROW(budget.claim(30, AnswerBudget::Clock::now() + 50ms), Overloaded);
  EXPECT_EQ(budget.held(), 80u);

  auto waiting = std::async(std::launch::async, [&] {
    return budget.claim(30, AnswerBudget::Clock::now() + qvn::testing::kPatience).bytes();
  });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  first = BudgetClaim();  // given back: the waiter gets its turn
  EXPECT_EQ(waiting.get(), 30u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(AnswerBudget, ClaimLargerThanTheWholeLimitRunsAlone) {
  AnswerBudget budget(100);
  {
    BudgetClaim huge = budget.claim(500, AnswerBudget::Clock::now() + 1s);
    EXPECT_EQ(budget.held(), 500u);
    EXPECT_THROW(budget.claim(1, AnswerBudget::Clock::now() + 20ms), Overloaded);
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(AnswerBudget, ChargeAndResizeNeverWaitAndAreGivenBackWhole) {
  AnswerBudget budget(100);
  BudgetClaim built = budget.charge(150);
  EXPECT_EQ(budget.held(), 150u);
  built.resize(40);
  EXPECT_EQ(budget.held(), 40u);
  BudgetClaim moved = std::move(built);
  moved.resize(70);
  EXPECT_EQ(budget.held(), 70u);
  moved = BudgetClaim();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(AnswerBudget, HeldTextKeepsItsClaimUntilTheLastHolderLetsGo) {
  AnswerBudget budget(1 << 20);
  auto text = held_text(std::string(1000, 'x'), budget.claim(10, AnswerBudget::Clock::now() + 1s));
  EXPECT_GE(budget.held(), 1000u);
  auto sender = text;
  text.reset();
  EXPECT_GE(budget.held(), 1000u);
  EXPECT_EQ(*sender, std::string(1000, 'x'));
  sender.reset();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(AnswerBudget, StoppedWaitsGiveUpAtOnce) {
  AnswerBudget& budget = qvn::platform::rest::answer_budget();
  BudgetClaim all = budget.claim(budget.limit(), AnswerBudget::Clock::now() + 1s);
  // A claim whose deadline lies an hour away gives up once waits are
  // stopped, whether it was waiting by then or starts waiting after.
  std::latch claiming(1);
  auto waiting = std::async(std::launch::async, [&] {
    claiming.count_down();
    try {
      budget.claim(1, AnswerBudget::Clock::now() + 1h);
    } catch (const Overloaded&) {
      return true;
    }
    return false;
  });
  claiming.wait();
  qvn::platform::rest::stop_waiting_requests();
  const bool gave_up = waiting.wait_for(qvn::testing::kPatience) == std::future_status::ready;
  // A wait for a turn elsewhere gives up too, whatever its deadline.
  const bool turn = qvn::platform::rest::wait_for_turn([](auto until) {
    std::this_thread::sleep_until(until);
    return false;
  });
  qvn::platform::rest::resume_waiting_requests();
  if (!gave_up) all = BudgetClaim();  // lets the claim end
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(turn);
  EXPECT_NO_THROW(BudgetClaim(budget.charge(1)));
}

// Resident bytes and minor faults of this process.
struct Usage {
  long resident = 0;
  long faults = 0;
};
Usage usage() {
  Usage u;
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%*d %ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  u.resident = pages * ::sysconf(_SC_PAGESIZE);
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  u.faults = r.ru_minflt;
  return u;
}

// Builds `blocks` answers of 1 MiB on this thread, touching every page, and
// frees them; a small block made after them keeps the heap from shrinking
// at its top.
std::vector<void*> touched_blocks(int blocks) {
  std::vector<void*> made;
  for (int i = 0; i < blocks; ++i) {
    void* p = std::malloc(1 << 20);
    std::memset(p, 'x', 1 << 20);
    made.push_back(p);
  }
  return made;
}

// The allocator's settings are the process's own: each case runs in a
// child process of its own.
TEST(AnswerBudgetDeathTest, LargeBlocksAreReusedWhileAnswersAreHeldAndGivenBackOnceTheyDrain) {
  // A sanitizer's allocator takes no settings and keeps its own pages.
  if (qvn::testing::kUnderSanitizer) GTEST_SKIP() << "the C library's allocator is not in use";
  using qvn::platform::rest::answer_budget;
  constexpr int kBlocks = 48;
  EXPECT_EXIT(
      {
        qvn::platform::rest::keep_large_blocks();
        answer_budget().set_limit(64u << 20);
        const Usage start = usage();
        BudgetClaim held = answer_budget().charge(40u << 20);  // past half the limit
        for (void* p : touched_blocks(kBlocks)) std::free(p);
        void* pin = std::malloc(64);
        BudgetClaim small = answer_budget().charge(12u << 20);
        held = BudgetClaim();  // still past an eighth of the limit: not drained
        const Usage kept = usage();
        // The next answers reuse the pages of the last ones: no new faults
        // for their 48 MiB (12,288 pages when each block is mapped anew).
        for (void* p : touched_blocks(kBlocks)) std::free(p);
        const Usage reused = usage();
        small = BudgetClaim();  // drained: the free pages go back
        const Usage drained = usage();
        std::free(pin);
        std::fprintf(stderr, "faults %ld resident kept %ld MiB, after drain %ld MiB\n",
                     reused.faults - kept.faults, (kept.resident - start.resident) >> 20,
                     (drained.resident - start.resident) >> 20);
        const bool ok = reused.faults - kept.faults < 1000 &&
                        kept.resident - start.resident >= (kBlocks / 2) << 20 &&
                        drained.resident - start.resident < 8 << 20;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AnswerBudgetDeathTest, ARequestThreadThatEndsGivesItsFreePagesBack) {
  // A sanitizer's allocator takes no settings and keeps its own pages.
  if (qvn::testing::kUnderSanitizer) GTEST_SKIP() << "the C library's allocator is not in use";
  constexpr int kBlocks = 48;
  EXPECT_EXIT(
      {
        qvn::platform::rest::keep_large_blocks();
        const Usage start = usage();
        long held_by_thread = 0;
        void* pin = nullptr;
        std::thread([&] {
          qvn::platform::rest::RequestDeadlineScope scope(AnswerBudget::Clock::now() + 60s);
          const auto blocks = touched_blocks(kBlocks);
          pin = std::malloc(64);  // what the thread leaves behind, past its blocks
          for (void* p : blocks) std::free(p);
          held_by_thread = usage().resident - start.resident;
        }).join();
        const long after = usage().resident - start.resident;
        std::fprintf(stderr, "kept by the thread %ld MiB, after it ended %ld MiB\n",
                     held_by_thread >> 20, after >> 20);
        std::free(pin);
        // Not every page comes back (the allocator keeps some of a heap
        // the thread shared), but most of what it let go does.
        std::exit(held_by_thread >= (kBlocks / 2) << 20 && after <= held_by_thread / 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
