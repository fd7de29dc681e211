#include "platform/rest/serial_runs.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

namespace qvn::platform::rest {

struct SerialRuns::Batch {
  std::string key;
  std::size_t members = 0;  // requests that have not left before the start
  bool started = false;
  bool done = false;
  std::optional<Response> answer;
  std::exception_ptr failure;
};

namespace {

// Every SerialRuns alive, for stop_all().
std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::set<SerialRuns*>& registry() {
  static std::set<SerialRuns*> all;
  return all;
}

}  // namespace

SerialRuns::SerialRuns() {
  std::lock_guard lock(registry_mutex());
  registry().insert(this);
}

SerialRuns::~SerialRuns() {
  std::lock_guard lock(registry_mutex());
  registry().erase(this);
}

void SerialRuns::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

void SerialRuns::stop_all() {
  std::lock_guard lock(registry_mutex());
  for (SerialRuns* runs : registry()) runs->stop();
}

Response SerialRuns::run(const std::string& key, const Work& work) {
  return run(key, work, request_deadline());
}

Response SerialRuns::run(const std::string& key, const Work& work, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (stopped_) throw Overloaded();
  std::shared_ptr<Batch> batch;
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
    if (!batch->started && stopped_) leave();
    if (!batch->started && !busy_ && queued_.front() == batch) {
      batch->started = true;
      busy_ = true;
      queued_.pop_front();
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
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !batch->started) leave();
  }
}

std::size_t SerialRuns::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace qvn::platform::rest
