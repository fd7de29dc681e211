#include "platform/rest/answer_budget.hpp"

#include <malloc.h>

#include <atomic>
#include <climits>
#include <optional>
#include <utility>

namespace qvn::platform::rest {

BudgetClaim::BudgetClaim(BudgetClaim&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BudgetClaim& BudgetClaim::operator=(BudgetClaim&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BudgetClaim::~BudgetClaim() { release(); }

void BudgetClaim::release() {
  if (budget_ != nullptr) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void BudgetClaim::resize(std::size_t bytes) {
  if (budget_ == nullptr) return;
  if (bytes > bytes_) {
    budget_->grow(bytes - bytes_);
  } else if (bytes < bytes_) {
    budget_->give_back(bytes_ - bytes);
  }
  bytes_ = bytes;
}

namespace {
std::atomic<bool> g_waits_stopped{false};
std::atomic<bool> g_trim_on_drop{false};
std::atomic_flag g_trimming = ATOMIC_FLAG_INIT;
}  // namespace

BudgetClaim AnswerBudget::claim(std::size_t bytes, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const auto fits = [&] { return g_waits_stopped || held_ == 0 || held_ + bytes <= limit_; };
  if (!room_.wait_until(lock, deadline, fits) || g_waits_stopped) throw Overloaded();
  held_ += bytes;
  mark_ = std::max(mark_, held_);
  return BudgetClaim(this, bytes);
}

BudgetClaim AnswerBudget::claim(std::size_t bytes) { return claim(bytes, request_deadline()); }

BudgetClaim AnswerBudget::charge(std::size_t bytes) {
  grow(bytes);
  return BudgetClaim(this, bytes);
}

std::size_t AnswerBudget::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

std::size_t AnswerBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void AnswerBudget::set_limit(std::size_t limit) {
  {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }
  room_.notify_all();
}

void AnswerBudget::give_back(std::size_t bytes) {
  bool drained = false;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
    // The heaps keep what the answers held at their peak: once most of it
    // is let go, its pages go back.
    if (mark_ > limit_ / 2 && held_ <= limit_ / 8) {
      drained = true;
      mark_ = held_;
    }
  }
  room_.notify_all();
  if (drained && g_trim_on_drop && this == &answer_budget()) give_back_free_pages();
}

void AnswerBudget::grow(std::size_t bytes) {
  std::lock_guard lock(mu_);
  held_ += bytes;
  mark_ = std::max(mark_, held_);
}

void AnswerBudget::wake_all() {
  { std::lock_guard lock(mu_); }
  room_.notify_all();
}

void stop_waiting_requests() {
  g_waits_stopped = true;
  answer_budget().wake_all();
}

void resume_waiting_requests() { g_waits_stopped = false; }

bool waiting_requests_stopped() { return g_waits_stopped; }

AnswerBudget& answer_budget() {
  static AnswerBudget budget(kDefaultAnswerBudget);
  return budget;
}

void keep_large_blocks(std::size_t largest_kept, int arenas) {
  // A fixed threshold also turns off its growth: past it a block is its
  // own mapping, given back when freed.
  const auto kept = std::min<std::size_t>(largest_kept, INT_MAX / 2);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kept));
  // Free space at the top of a heap is kept up to twice that (the
  // allocator's own rule when it moves the threshold), or every block freed
  // there would be handed back and faulted in again.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kept));
  ::mallopt(M_ARENA_MAX, arenas);
  g_trim_on_drop = true;
}

void give_back_free_pages() {
  if (g_trimming.test_and_set()) return;
  ::malloc_trim(0);
  g_trimming.clear();
}

namespace {
thread_local std::optional<AnswerBudget::Clock::time_point> t_deadline;

// A thread that served requests gives the heaps' free pages back when it
// ends: what it built and let go stays free in a heap it shared, and a
// burst's threads would otherwise leave their peak resident.
struct ThreadEnd {
  bool served = false;
  ~ThreadEnd() {
    if (served && g_trim_on_drop) give_back_free_pages();
  }
};
thread_local ThreadEnd t_end;
}  // namespace

AnswerBudget::Clock::time_point request_deadline() {
  return t_deadline ? *t_deadline : AnswerBudget::Clock::now() + std::chrono::seconds(60);
}

RequestDeadlineScope::RequestDeadlineScope(AnswerBudget::Clock::time_point deadline)
    : previous_(t_deadline.value_or(AnswerBudget::Clock::time_point{})),
      had_previous_(t_deadline.has_value()) {
  t_end.served = true;
  t_deadline = deadline;
}

RequestDeadlineScope::~RequestDeadlineScope() {
  if (had_previous_) {
    t_deadline = previous_;
  } else {
    t_deadline.reset();
  }
}

std::shared_ptr<const std::string> held_text(std::string text, BudgetClaim claim) {
  struct Held {
    std::string text;
    BudgetClaim claim;
  };
  claim.resize(text.capacity());
  auto held = std::make_shared<Held>(Held{std::move(text), std::move(claim)});
  return std::shared_ptr<const std::string>(held, &held->text);
}

}  // namespace qvn::platform::rest
