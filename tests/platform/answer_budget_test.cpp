#include "platform/rest/answer_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "tests/fixtures/eventually.hpp"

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

}  // namespace
