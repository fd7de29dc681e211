// Worker threads of bulk jobs and the bulk-job lock.
//
// A bulk handler takes the lock on its request thread (JobLock::try_acquire,
// never waiting), hands the token to a worker started through a Registry
// and answers at once; the worker releases the lock by ending, however it
// ends. The token is released on every path: when the worker body returns
// or throws, and when the thread cannot be started (Registry::start then
// destroys the body, token included, before it throws).
//
// A worker body runs inside its own session scope on the database handle it
// names (what it leaves uncommitted is rolled back when it ends) and every
// failure escaping it is caught and reported on the process log as
// "Exception in thread <name>: <text>"; a worker never ends the process.
//
// The host joins every worker after its server stops (Registry::join_all),
// so no worker outlives main.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace qvn::platform::db {
class Database;
}

namespace qvn::platform::workers {

// A lock with two states, free and held, that any thread may release: the
// request thread takes it, the worker's end gives it back.
class JobLock {
 public:
  // Holds the lock while it lives; moving it moves the hold.
  class Token {
   public:
    Token(Token&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }
    // Gives the lock back now; later calls do nothing.
    void release() noexcept {
      if (lock_) std::exchange(lock_, nullptr)->semaphore_.release();
    }
    bool holds() const { return lock_ != nullptr; }

   private:
    friend class JobLock;
    explicit Token(JobLock* lock) : lock_(lock) {}
    JobLock* lock_;
  };

  JobLock() = default;
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;

  // Takes the lock without waiting: a token, or nullopt when it is held.
  std::optional<Token> try_acquire() {
    if (!semaphore_.try_acquire()) return std::nullopt;
    return Token(this);
  }
  // True while some token holds the lock (a snapshot).
  bool held() {
    if (!semaphore_.try_acquire()) return true;
    semaphore_.release();
    return false;
  }

 private:
  std::binary_semaphore semaphore_{1};
};

// The worker threads of the process, kept until joined.
class Registry {
 public:
  // Starts a thread for a type-erased body. Tests replace it to make a
  // start fail; it must throw std::system_error like std::thread does.
  using Launcher = std::function<std::thread(std::function<void()>)>;

  explicit Registry(Launcher launcher = {});
  ~Registry();  // joins what is still running
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Starts `body` (any callable, move-only ones too) on a new thread as a
  // worker named `name`: inside a session scope of `db` when it is given,
  // every failure caught and logged (see above). Throws std::system_error
  // when the thread cannot be started; `body` and what it owns are
  // destroyed by then.
  template <class F>
  void start(std::string name, db::Database* db, F&& body) {
    auto task = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    launch(
        std::move(name), db, [task]() mutable { (*task)(); }, [task]() mutable { task.reset(); });
  }

  // Joins every worker, also those started while joining. Returns once none
  // is left.
  void join_all();
  // Workers started and not yet joined, finished or not.
  std::size_t size() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // `run` is the body; `drop` destroys it (and what it owns) on the worker
  // thread once the body and the session teardown are over.
  void launch(std::string name, db::Database* db, std::function<void()> run,
              std::function<void()> drop);
  void reap_finished();  // joins finished workers; mutex_ held

  Launcher launcher_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

// The process-wide registry that the host joins on shutdown.
Registry& registry();

// Reports the failure being handled as "Exception in thread <name>: <text>"
// on the process log (what() of a standard exception, "unknown error" for
// anything else). Call only inside a catch block. Never throws.
void report_thread_failure(std::string_view name) noexcept;

// The entry frame of every thread the process starts: runs `body`, and
// whatever escapes it is reported (report_thread_failure) instead of ending
// the process. Never throws.
template <class F>
void guard_thread(std::string_view name, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    report_thread_failure(name);
  }
}

// The frame of a worker's life, for bodies run outside a Registry too: runs
// `body` inside a session scope of `db` (when given), catches everything and
// logs it as "Exception in thread <name>: <text>". Never throws.
void run_worker(std::string_view name, db::Database* db,
                const std::function<void()>& body) noexcept;

}  // namespace qvn::platform::workers
