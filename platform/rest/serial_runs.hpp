// Runs of a heavy operation, one at a time, shared by the requests that
// wait for the same one.
//
// A request that arrives while a run is going waits for a later run: the
// next run of its key serves every request of that key that arrived before
// the run started, and each of them gets that run's answer. So a request
// never gets the answer of a run that began before it arrived (a run that
// writes may have read before the request's own arrival), and a burst of
// identical requests costs one run, with the side effects of one run.
// Runs of other keys queue behind, in the order their first request came.
//
// A request whose deadline passes while its run has not started leaves
// with Overloaded (answered like a shed connection); a queued run that no
// request waits for any more is dropped. A run that has started is awaited
// to its end whatever the deadline, since its effects happen anyway. Once
// waiting requests are stopped (stop_waiting_requests(): the server is
// going), no run starts: waiting and new requests leave with Overloaded,
// and only the run under way ends.
//
// Thread-safety: run() may be called from any number of threads; the work
// of a run executes on the thread of one of its requests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rest/answer_budget.hpp"
#include "platform/rest/resource.hpp"

namespace qvn::platform::rest {

class SerialRuns {
 public:
  using Clock = AnswerBudget::Clock;
  using Work = std::function<Response()>;

  SerialRuns() = default;
  SerialRuns(const SerialRuns&) = delete;
  SerialRuns& operator=(const SerialRuns&) = delete;

  // Answers what the run of `key` that serves this request answered: the
  // caller's `work` when this thread runs it, else the work of another
  // request with the same key (all of which must do the same). Rethrows
  // what the run threw. Throws Overloaded when `deadline` passes before
  // the run starts.
  Response run(const std::string& key, const Work& work, Clock::time_point deadline);
  // The same, until the deadline of the request running on this thread.
  Response run(const std::string& key, const Work& work);

  // Requests waiting or being served now (for tests and probes).
  std::size_t waiting() const;

 private:
  struct Batch;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool busy_ = false;
  // Runs not yet started, oldest first; at most one per key.
  std::deque<std::shared_ptr<Batch>> queued_;
  std::size_t waiting_ = 0;
};

}  // namespace qvn::platform::rest
