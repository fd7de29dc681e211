// Request threads: started on demand up to a cap, ended after a time
// without work.
//
// A task is a connection with a request to serve. Below the cap every task
// gets a thread, however long the thread takes to start: nothing is refused
// for load. At the cap a task waits for a thread at most `wait`, with at
// most `max_waiting` waiting; a warden thread refuses the ones that waited
// too long, and submit() those beyond the bound. Refusing runs the task
// with `serve == false`; so is a task whose client has gone before a
// thread takes it.
//
// Thread-safety: submit() from any thread; shutdown() once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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

  void submit(Task task) { submit(-1, std::move(task)); }
  // A task serving the connection `fd`: when it waits for a thread (all
  // busy), it is refused instead of run if its client has gone (closed or
  // reset) by the time a thread takes it.
  void submit(int fd, Task task);
  // Refuses the tasks still waiting, lets running tasks finish, joins every
  // thread. Later submits are refused.
  void shutdown();
  std::size_t threads() const { return running_; }
  // Tasks waiting for a thread now.
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    // The connection, checked before the task runs when it had to wait
    // for a thread (-1: not checked).
    int fd;
    Task task;
    Clock::time_point due;  // refused when no thread took it by then, at the cap
  };

  void start_thread();
  void work();
  void watch();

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
  std::deque<Job> jobs_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  std::thread warden_;
  // Threads that will take a job without another start: idle ones and ones
  // still starting.
  std::size_t ready_ = 0;
  bool stopping_ = false;
};

}  // namespace qvn::platform::rest
