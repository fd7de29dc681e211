#include "platform/rest/request_pool.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_set>

#include "platform/console.hpp"
#include "platform/workers.hpp"

namespace qvn::platform::rest {

namespace {

constexpr short kGone = POLLRDHUP | POLLHUP | POLLERR;

// Polls without waiting; a client that closed or reset its end shows as
// hung up. Bytes still to read are no sign either way.
int poll_now(pollfd* fds, std::size_t count) {
  while (true) {
    const int n = ::poll(fds, count, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool client_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll_now(&p, 1) > 0 && (p.revents & kGone) != 0;
}

}  // namespace

RequestPool::RequestPool(const Options& options)
    : cap_(std::max<std::size_t>(options.cap, 1)),
      idle_(options.idle),
      wait_(options.wait),
      max_waiting_(std::max<std::size_t>(options.max_waiting, 1)) {
  try {
    warden_ =
        std::thread([this] { workers::guard_thread("connection warden", [this] { watch(); }); });
  } catch (const std::system_error& e) {
    console::error(std::string("cannot start the connection warden: ") + e.what());
  }
}

RequestPool::~RequestPool() { shutdown(); }

// With mutex_ held.
void RequestPool::publish() {
  waiting_.store(jobs_.size() > ready_ ? jobs_.size() - ready_ : 0, std::memory_order_relaxed);
}

void RequestPool::submit(int fd, Task task) {
  std::vector<std::thread> finished;
  bool refused = false;
  bool wake_worker = false;
  bool wake_warden = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || (threads_.size() >= cap_ && jobs_.size() >= ready_ + max_waiting_)) {
      refused = true;
    } else {
      jobs_.push_back({std::move(task), fd, next_id_++, Clock::now() + wait_, false});
      bool started = false;
      if (jobs_.size() > ready_ && threads_.size() < cap_) started = start_thread();
      if (jobs_.size() > ready_) {
        jobs_.back().waits = true;
        // The first to wait without a thread: the warden has no time set.
        wake_warden = jobs_.back().due < warden_wakes_;
      } else {
        wake_worker = !started;  // a new thread takes it without a wake
      }
      publish();
    }
    if (!finished_.empty()) finished.swap(finished_);
  }
  // Woken after the lock is let go, the thread does not block on it at once.
  if (wake_worker) work_.notify_one();
  if (wake_warden) watch_.notify_one();
  for (auto& thread : finished) thread.join();
  if (refused) task(false);
}

void RequestPool::shutdown() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty() && !warden_.joinable()) return;
    stopping_ = true;
    left.swap(jobs_);
    publish();
    work_.notify_all();
    watch_.notify_all();
  }
  // What waited is refused before anything else: none of it runs.
  for (auto& job : left) job.task(false);
  left.clear();
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return threads_.empty(); });
    finished.swap(finished_);
  }
  for (auto& thread : finished) thread.join();
  if (warden_.joinable()) warden_.join();
}

// With mutex_ held. Without a new thread the job waits for a running one.
bool RequestPool::start_thread() {
  try {
    std::thread thread([this] { work(); });
    const std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
    ++ready_;
    running_.store(threads_.size(), std::memory_order_relaxed);
    return true;
  } catch (const std::system_error& e) {
    console::error(std::string("cannot start a request thread: ") + e.what());
    return false;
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
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    --ready_;
    publish();
    lock.unlock();
    // A request that fails past every handler's own catch costs its
    // connection, never the process or this thread's count.
    workers::guard_thread("request", [&] { job.task(!(job.waits && client_gone(job.fd))); });
    job.task = nullptr;
    lock.lock();
    ++ready_;
    publish();
  }
  --ready_;
  publish();
  // Joined by the next submit or by shutdown.
  auto self = threads_.find(std::this_thread::get_id());
  finished_.push_back(std::move(self->second));
  threads_.erase(self);
  running_.store(threads_.size(), std::memory_order_relaxed);
  ended_.notify_all();
}

// Takes out every job waiting at the cap whose client has gone. The poll
// runs without the lock; a job still queued afterwards still owns its
// descriptor, so what the poll saw was its connection.
void RequestPool::take_gone(std::unique_lock<std::mutex>& lock, std::vector<Task>& refused) {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  for (const auto& job : jobs_) {
    if (job.fd < 0 || !job.waits) continue;
    fds.push_back({job.fd, POLLRDHUP, 0});
    ids.push_back(job.id);
  }
  if (fds.empty()) return;
  lock.unlock();
  const int n = poll_now(fds.data(), fds.size());
  lock.lock();
  if (n <= 0) return;
  std::unordered_set<std::uint64_t> gone;
  for (std::size_t i = 0; i < fds.size(); ++i)
    if ((fds[i].revents & kGone) != 0) gone.insert(ids[i]);
  if (gone.empty()) return;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (gone.count(it->id) != 0) {
      refused.push_back(std::move(it->task));
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  publish();
}

// Sleeps until the first job no thread is on its way to take is due. Then
// refuses the waiting jobs whose clients have gone, and every one due while
// still without a thread. Jobs queue in order of arrival with the same wait,
// so the first without a thread is due first.
void RequestPool::watch() {
  std::unique_lock lock(mutex_);
  std::vector<Task> refused;
  while (!stopping_) {
    if (jobs_.size() <= ready_) {
      warden_wakes_ = Clock::time_point::max();
      watch_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if (const auto due = jobs_[ready_].due; now < due) {
      warden_wakes_ = due;
      watch_.wait_until(lock, due);
      continue;
    }
    warden_wakes_ = now;  // awake: no submit needs to wake it
    take_gone(lock, refused);
    while (jobs_.size() > ready_ && jobs_[ready_].due <= now) {
      const auto it = jobs_.begin() + static_cast<std::ptrdiff_t>(ready_);
      refused.push_back(std::move(it->task));
      jobs_.erase(it);
    }
    publish();
    if (refused.empty()) continue;
    lock.unlock();
    for (auto& task : refused) task(false);
    refused.clear();
    lock.lock();
  }
}

}  // namespace qvn::platform::rest
