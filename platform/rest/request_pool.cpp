#include "platform/rest/request_pool.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/console.hpp"

namespace qvn::platform::rest {

using namespace std::chrono_literals;

RequestPool::RequestPool(const Options& options)
    : cap_(std::max<std::size_t>(options.cap, 1)),
      idle_(options.idle),
      wait_(options.wait),
      max_waiting_(std::max<std::size_t>(options.max_waiting, 1)) {
  try {
    warden_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    console::error(std::string("cannot start the connection warden: ") + e.what());
  }
}

RequestPool::~RequestPool() { shutdown(); }

namespace {

// True when the peer of `fd` has closed or reset the connection.
bool client_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  while (true) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
}

}  // namespace

void RequestPool::submit(int fd, Task task) {
  std::vector<std::thread> finished;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || (threads_.size() >= cap_ && jobs_.size() >= ready_ + max_waiting_)) {
      refused = true;
    } else {
      jobs_.push_back({-1, std::move(task), Clock::now() + wait_});
      waiting_ = jobs_.size();
      if (jobs_.size() > ready_ && threads_.size() < cap_) {
        start_thread();
      } else {
        work_.notify_one();
      }
      // Only a job that waits for a busy thread is checked: one taken at
      // once may well have a client that closed its side after sending it.
      if (jobs_.size() > ready_) jobs_.back().fd = fd;
      // The warden has work only for a job no thread is on its way to take.
      if (jobs_.size() > ready_) watch_.notify_one();
    }
    finished.swap(finished_);
  }
  for (auto& thread : finished) thread.join();
  if (refused) task(false);
}

void RequestPool::shutdown() {
  std::unique_lock lock(mutex_);
  if (stopping_ && threads_.empty() && !warden_.joinable()) return;
  stopping_ = true;
  // What still waits is refused before anything else, so that no thread
  // takes it while the running ones finish.
  std::deque<Job> left;
  left.swap(jobs_);
  waiting_ = 0;
  work_.notify_all();
  watch_.notify_all();
  lock.unlock();
  for (auto& job : left) job.task(false);
  lock.lock();
  ended_.wait(lock, [this] { return threads_.empty(); });
  std::vector<std::thread> finished;
  finished.swap(finished_);
  left.swap(jobs_);
  waiting_ = 0;
  lock.unlock();
  for (auto& thread : finished) thread.join();
  if (warden_.joinable()) warden_.join();
  for (auto& job : left) job.task(false);
}

// With mutex_ held. Without a new thread the job waits for a running one.
void RequestPool::start_thread() {
  try {
    std::thread thread([this] { work(); });
    const std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
    ++ready_;
    running_ = threads_.size();
  } catch (const std::system_error& e) {
    console::error(std::string("cannot start a request thread: ") + e.what());
  }
}

void RequestPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      const bool woken =
          work_.wait_for(lock, idle_, [this] { return !jobs_.empty() || stopping_; });
      if (!woken) break;  // idle too long: the pool shrinks
      continue;
    }
    Task task = std::move(jobs_.front().task);
    const int fd = jobs_.front().fd;
    jobs_.pop_front();
    waiting_ = jobs_.size();
    --ready_;
    lock.unlock();
    task(!client_gone(fd));
    task = nullptr;
    lock.lock();
    ++ready_;
  }
  --ready_;
  // Joined by the next submit or by shutdown.
  auto self = threads_.find(std::this_thread::get_id());
  finished_.push_back(std::move(self->second));
  threads_.erase(self);
  running_ = threads_.size();
  ended_.notify_all();
}

// Refuses, oldest first, each task still waiting when its time is up while
// no thread is on its way to take it. Tasks queue in order of arrival, so
// the front is due first.
void RequestPool::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (jobs_.empty()) {
      watch_.wait(lock);
      continue;
    }
    if (ready_ > 0) {
      // A thread idle or starting takes the front job: however long it
      // takes to get there, that is not load.
      watch_.wait_for(lock, 50ms);
      continue;
    }
    if (const auto due = jobs_.front().due; Clock::now() < due) {
      watch_.wait_until(lock, due);
      continue;
    }
    Task task = std::move(jobs_.front().task);
    jobs_.pop_front();
    waiting_ = jobs_.size();
    lock.unlock();
    task(false);
    lock.lock();
  }
}

}  // namespace qvn::platform::rest
