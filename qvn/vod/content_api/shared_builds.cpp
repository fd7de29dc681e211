#include "qvn/vod/content_api/shared_builds.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "platform/rest/answer_budget.hpp"
#include "qvn/vod/store_link.hpp"

namespace qvn::vod::content_api {

namespace rest = platform::rest;

namespace {
// Keys whose last size is remembered; past it the memory starts afresh.
constexpr std::size_t kRememberedKeys = 256;
}  // namespace

struct SharedBuilds::Queued {
  std::string key;
  std::size_t takers = 1;  // guarded by mu_
  std::promise<Text> promise;
  std::shared_future<Text> answer = promise.get_future().share();
};

// A turn to build, taken within the request's deadline.
class SharedBuilds::Slot {
 public:
  explicit Slot(std::counting_semaphore<kMaxSlots>& slots) : slots_(slots) {
    if (!rest::wait_for_turn([&](auto until) { return slots_.try_acquire_until(until); }))
      throw rest::Overloaded();
  }
  ~Slot() {
    // A build frees its memory in the arena of whichever request thread ran
    // it; without handing the free pages back, every thread of the pool
    // would keep its own build's worth resident.
    ::malloc_trim(0);
    slots_.release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::counting_semaphore<kMaxSlots>& slots_;
};

SharedBuilds::SharedBuilds(std::ptrdiff_t slots, std::size_t held)
    : slots_(std::clamp<std::ptrdiff_t>(slots, 1, kMaxSlots)),
      held_(std::max<std::size_t>(held, 1)) {}

std::size_t SharedBuilds::expected(const std::string& key, const Guess& guess) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = sizes_.find(key); it != sizes_.end()) return it->second;
    if (!guess) return largest_;
  }
  try {
    return guess();
  } catch (...) {  // the build itself meets the failure and reports it
    std::lock_guard lock(mu_);
    return largest_;
  }
}

std::size_t SharedBuilds::claimed(std::size_t expected) const {
  return std::max(expected, kLeastEstimate) * held_;
}

void SharedBuilds::remember(const std::string& key, std::size_t size) {
  std::lock_guard lock(mu_);
  if (sizes_.size() >= kRememberedKeys && !sizes_.count(key)) sizes_.clear();
  sizes_[key] = size;
  largest_ = std::max(largest_, size);
}

Text SharedBuilds::build_now(const std::string& key, const Build& build, std::size_t expected,
                             const std::function<void()>& before_reading) {
  auto claim = rest::answer_budget().claim(claimed(expected));
  if (before_reading) before_reading();
  std::string text = build(expected);
  remember(key, std::max(text.size(), expected));
  return rest::held_text(std::move(text), std::move(claim));
}

std::size_t SharedBuilds::takers(const std::string& key) const {
  std::lock_guard lock(mu_);
  for (const auto& q : queued_) {
    if (q->key == key) return q->takers;
  }
  return 0;
}

Text SharedBuilds::run(const std::string& key, const Build& build, const Guess& guess) {
  // A thread with writes of its own pending reads them: it builds alone.
  if (store_link::DB.session().in_transaction()) {
    Slot slot(slots_);
    return build_now(key, build, expected(key, guess));
  }
  std::shared_ptr<Queued> queued;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    auto same =
        std::find_if(queued_.begin(), queued_.end(), [&](const auto& q) { return q->key == key; });
    if (same != queued_.end()) {
      queued = *same;
      ++queued->takers;
    } else {
      queued = std::make_shared<Queued>();
      queued->key = key;
      queued_.push_back(queued);
      mine = true;
    }
  }
  if (!mine) return queued->answer.get();  // the same text, or the same failure

  auto leave_queue = [&] {
    std::lock_guard lock(mu_);
    std::erase(queued_, queued);
  };
  try {
    Slot slot(slots_);
    // Reads start once it has left the queue: later arrivals wait for
    // another build.
    Text answer = build_now(key, build, expected(key, guess), leave_queue);
    queued->promise.set_value(answer);  // shared, not copied
    return answer;
  } catch (...) {
    leave_queue();
    queued->promise.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace qvn::vod::content_api
