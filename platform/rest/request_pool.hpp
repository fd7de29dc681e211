// Request threads: started on demand up to a cap, ended after a time
// without work.
//
// A task is a connection with a request to serve. Below the cap every task
// gets a thread, however long the thread takes to start: nothing is refused
// for load. At the cap a task waits for a thread at most `wait`, with at
// most `max_waiting` waiting; a warden thread refuses the ones that waited
// too long, and submit() those beyond the bound. Refusing runs the task
// with `serve == false`.
//
// Work nobody waits for is not done: a task that had to wait at the cap and
// whose client has gone meanwhile (closed or reset its connection) is
// refused when a thread takes it or when the warden looks at it. A task that
// found a thread is served whatever its client did: a client may end its
// side once its request is sent. A stop refuses every task still waiting
// and lets only the running ones finish.
//
// No thread is woken without work: a submit wakes one idle thread (or starts
// one), and the warden sleeps until the earliest time a waiting task is due.
//
// Thread-safety: submit() and waiting() from any thread; shutdown() once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qvn::platform::rest {

class RequestPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs the task (true) or refuses it (false).
  using Task = std::function<void(bool serve)>;

  struct Options {
    std::size_t cap;
    std::chrono::milliseconds idle;  // a thread without work this long ends
    std::chrono::milliseconds wait;  // at the cap, the longest wait for a thread
    std::size_t max_waiting;
  };

  explicit RequestPool(const Options& options);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // `fd` is the task's connection (negative: none to watch). The pool only
  // polls it to see whether the client is still there; the task owns it.
  void submit(int fd, Task task);
  // Refuses every task still waiting, lets running tasks finish, joins
  // every thread. Later submits are refused.
  void shutdown();
  std::size_t threads() const { return running_.load(std::memory_order_relaxed); }
  // Tasks queued that no thread is on its way to take: a thread holding a
  // connection it could park should give way while this is above zero.
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    Task task;
    int fd;
    std::uint64_t id;
    Clock::time_point due;  // refused when no thread took it by then, at the cap
    bool waits;             // no thread was on its way to take it
  };

  bool start_thread();
  void work();
  void watch();
  void publish();
  void take_gone(std::unique_lock<std::mutex>& lock, std::vector<Task>& refused);

  const std::size_t cap_;
  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds wait_;
  const std::size_t max_waiting_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable watch_;
  std::condition_variable ended_;
  // Oldest first. The first `ready_` are as good as taken; the rest wait.
  std::deque<Job> jobs_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  std::thread warden_;
  // When the warden wakes next by itself (max: only when woken).
  Clock::time_point warden_wakes_ = Clock::time_point::max();
  // Threads that will take a job without another start: idle ones and ones
  // still starting.
  std::size_t ready_ = 0;
  bool stopping_ = false;
};

}  // namespace qvn::platform::rest
