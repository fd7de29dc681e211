// One process-wide budget of bytes for answers held in memory.
//
// An answer built in memory holds a claim on the budget from before it is
// built until its last byte is sent (its text is let go by every holder),
// so that however many clients there are, and however slowly they read,
// answers never hold more than the budget. A heavy build claims what it
// expects to hold before it starts and waits for room within its request's
// deadline; when none comes it throws Overloaded, which the server answers
// like a shed connection (503 with Retry-After). Small answers already
// built are charged without waiting.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qvn::platform::rest {

class AnswerBudget;

// A share of the budget, given back when destroyed. Move-only; an empty
// claim (default-constructed or moved from) holds nothing.
class BudgetClaim {
 public:
  BudgetClaim() = default;
  BudgetClaim(BudgetClaim&& other) noexcept;
  BudgetClaim& operator=(BudgetClaim&& other) noexcept;
  BudgetClaim(const BudgetClaim&) = delete;
  BudgetClaim& operator=(const BudgetClaim&) = delete;
  ~BudgetClaim();

  std::size_t bytes() const { return bytes_; }
  // Sets the claim to `bytes` without waiting: a build whose text came out
  // larger (or smaller) than it claimed. Does nothing on an empty claim.
  void resize(std::size_t bytes);

 private:
  friend class AnswerBudget;
  BudgetClaim(AnswerBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  void release();
  AnswerBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// Thrown when a claim finds no room before its deadline: the server
// answers it as it answers a connection it sheds for load.
class Overloaded : public std::runtime_error {
 public:
  Overloaded() : std::runtime_error("no room for the answer within the request's deadline") {}
};

class AnswerBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnswerBudget(std::size_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Waits until `bytes` more fit within the limit (a claim larger than the
  // whole limit waits until nothing else is held) and returns the claim;
  // throws Overloaded when `deadline` passes first.
  BudgetClaim claim(std::size_t bytes, Clock::time_point deadline);
  // The same, until the deadline of the request running on this thread.
  BudgetClaim claim(std::size_t bytes);
  // Takes `bytes` at once, even past the limit: an answer already built.
  BudgetClaim charge(std::size_t bytes);

  std::size_t limit() const;
  std::size_t held() const;
  // Takes effect for claims that wait from now on.
  void set_limit(std::size_t limit);

 private:
  friend class BudgetClaim;
  void give_back(std::size_t bytes);
  void grow(std::size_t bytes);
  void wake_all();
  friend void stop_waiting_requests();

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t mark_ = 0;  // the most held since the heaps last gave pages back
};

// The process's budget; 512 MB until set_limit().
AnswerBudget& answer_budget();
inline constexpr std::size_t kDefaultAnswerBudget = 512u * 1024 * 1024;

// Ends every wait of a request for its turn (budget room, a build slot, a
// list being built, a run of SerialRuns): waits under way and later ones
// give up within a tenth of a second with Overloaded, so a stopping process
// is not held until their deadlines.
// resume_waiting_requests() undoes it (tests).
void stop_waiting_requests();
void resume_waiting_requests();
bool waiting_requests_stopped();

// Lets the allocator keep the large blocks answers are built in, for the
// next answers to reuse, instead of mapping and zero-filling each anew,
// while bounding what it keeps: blocks up to `largest_kept` come from at
// most `arenas` heaps (not one per thread), and the free pages of every
// heap go back to the system whenever the process budget's held bytes fall
// from past half its limit to an eighth of it (what the heaps keep free
// then stays within what answers held before), and when a thread that
// served requests ends. Free space at the top of a heap, up to twice
// `largest_kept`, stays for the next block. Call once, before serving.
void keep_large_blocks(std::size_t largest_kept = 32u * 1024 * 1024, int arenas = 8);

// Hands the free pages of every heap back to the system now; one call at
// a time, a call made while another runs returns at once.
void give_back_free_pages();

// The deadline of the request running on this thread: set by the server
// for the length of a request (RequestDeadlineScope); outside a request,
// 60 s from the call.
AnswerBudget::Clock::time_point request_deadline();

// Waits through `try_until(until)` (true once the turn is taken) until the
// request's deadline, in short slices so that stop_waiting_requests() ends
// the wait; false when the turn did not come.
template <class TryUntil>
bool wait_for_turn(TryUntil try_until) {
  const auto deadline = request_deadline();
  while (!waiting_requests_stopped()) {
    const auto now = AnswerBudget::Clock::now();
    const auto until = std::min(deadline, now + std::chrono::milliseconds(100));
    if (try_until(until)) return true;
    if (until >= deadline) return false;
  }
  return false;
}

class RequestDeadlineScope {
 public:
  explicit RequestDeadlineScope(AnswerBudget::Clock::time_point deadline);
  ~RequestDeadlineScope();
  RequestDeadlineScope(const RequestDeadlineScope&) = delete;
  RequestDeadlineScope& operator=(const RequestDeadlineScope&) = delete;

 private:
  AnswerBudget::Clock::time_point previous_;
  bool had_previous_;
};

// A text that keeps `claim` (resized to the text's size) until the last
// holder of the returned pointer lets it go.
std::shared_ptr<const std::string> held_text(std::string text, BudgetClaim claim);

}  // namespace qvn::platform::rest
