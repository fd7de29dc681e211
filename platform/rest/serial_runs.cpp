/*
 * Serializes keyed work. Each call joins the queued, unstarted batch of its key or queues a new
 * one, then loops on one condition variable under mu_. The caller whose batch is at the queue
 * front while no run is busy executes the work. The others wait for that batch's stored answer or
 * exception.
 */
#include "platform/rest/serial_runs.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace qvn::platform::rest {

// Shared through shared_ptr, so waiters can still read the answer after the batch has left
// queued_.
struct SerialRuns::Batch {
  std::string key;
  std::size_t members = 0;  // requests that have not left before the start
  bool started = false;
  bool done = false;
  std::optional<Response> answer;
  std::exception_ptr failure;
};

namespace {

// How long a wait lasts at most before it looks whether waits were stopped.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

}  // namespace

Response SerialRuns::run(const std::string& key, const Work& work) {
  return run(key, work, request_deadline());
}

Response SerialRuns::run(const std::string& key, const Work& work, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (waiting_requests_stopped()) throw Overloaded();
  std::shared_ptr<Batch> batch;
  // Only unstarted batches are in queued_, so a request never joins a run already under way.
  for (const auto& queued : queued_) {
    if (queued->key == key) {
      batch = queued;
      break;
    }
  }
  if (!batch) {
    batch = std::make_shared<Batch>();
    batch->key = key;
    queued_.push_back(batch);
  }
  ++batch->members;
  ++waiting_;
  // Decrements waiting_ on every exit from run(), whether it returns or throws.
  struct Counted {
    std::size_t& waiting;
    ~Counted() { --waiting; }
  } counted{waiting_};

  // Leaves a run that has not started; the last to leave drops it.
  const auto leave = [&] {
    if (--batch->members == 0) {
      queued_.erase(std::find(queued_.begin(), queued_.end(), batch));
      changed_.notify_all();  // the run behind it may start now
    }
    throw Overloaded();
  };
  for (;;) {
    if (batch->done) {
      if (batch->failure) std::rethrow_exception(batch->failure);
      return *batch->answer;
    }
    if (!batch->started && waiting_requests_stopped()) leave();
    if (!batch->started && !busy_ && queued_.front() == batch) {
      batch->started = true;
      busy_ = true;
      queued_.pop_front();
      // The lock is released during the work, so other requests can still join or queue batches
      // meanwhile.
      lock.unlock();
      std::optional<Response> answer;
      std::exception_ptr failure;
      try {
        answer = work();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      batch->answer = std::move(answer);
      batch->failure = failure;
      batch->done = true;
      busy_ = false;
      changed_.notify_all();
      continue;
    }
    if (batch->started) {
      changed_.wait(lock);
      continue;
    }
    // Wakes at least every 100 ms to look for a stop. For example, with the deadline 250 ms away
    // it waits 100, 100, then 50 ms, and leaves only on a timeout at the deadline itself.
    const auto until = std::min(deadline, Clock::now() + kStopCheck);
    if (changed_.wait_until(lock, until) == std::cv_status::timeout && until == deadline &&
        !batch->started)
      leave();
  }
}

std::size_t SerialRuns::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace qvn::platform::rest
