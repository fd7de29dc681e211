/*
 * Runs worker threads inside a catch-all frame and an optional database session scope, tracked in
 * a Registry of thread and done-flag entries. Each launch wraps the body so that it and then its
 * teardown run guarded, with the flag set last; later launches reap finished entries, and join_all
 * joins the rest until none remain.
 */
#include "platform/workers.hpp"

#include <exception>
#include <system_error>

#include "platform/console.hpp"
#include "platform/db/database.hpp"
#include "platform/rest/helpers.hpp"

namespace qvn::platform::workers {
namespace {

std::thread launch_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

void report_thread_failure(std::string_view name) noexcept {
  // Any exception thrown while building or logging the message is swallowed, so the noexcept
  // holds.
  try {
    console::error("Exception in thread " + std::string(name) + ": " +
                   rest::current_failure_text());
  } catch (...) {
  }
}

void run_worker(std::string_view name, db::Database* db,
                const std::function<void()>& body) noexcept {
  guard_thread(name, [&] {
    std::optional<db::SessionScope> scope;
    // The scope lives inside the guarded lambda, so it ends, whether the body returns or throws,
    // before any failure is reported.
    if (db) scope.emplace(*db);
    body();
  });
}

Registry::Registry(Launcher launcher)
    : launcher_(launcher ? std::move(launcher) : Launcher(launch_thread)) {}

Registry::~Registry() { join_all(); }

void Registry::launch(std::string name, db::Database* db, std::function<void()> run,
                      std::function<void()> drop) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> worker = [name = std::move(name), db, run = std::move(run),
                                  drop = std::move(drop), done]() mutable {
    run_worker(name, db, run);
    // The body's captures (a lock token) go before the thread counts as done.
    run = nullptr;
    guard_thread(name, drop);
    drop = nullptr;
    // Set only after the body and its captures are gone; reap_finished reads it with acquire
    // before joining.
    done->store(true, std::memory_order_release);
  };
  std::lock_guard lock(mutex_);
  reap_finished();
  // On failure `worker` and every copy of the body die here, with the token.
  entries_.push_back(Entry{launcher_(std::move(worker)), std::move(done)});
}

void Registry::reap_finished() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Registry::join_all() {
  while (true) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty()) return;
      taken.swap(entries_);
    }
    // Joined without the lock: a worker may start another one meanwhile.
    for (Entry& entry : taken) {
      // A worker that calls join_all would otherwise join itself, so its own entry is detached
      // instead.
      if (entry.thread.joinable() && entry.thread.get_id() != std::this_thread::get_id())
        entry.thread.join();
      else if (entry.thread.joinable())
        entry.thread.detach();
    }
  }
}

std::size_t Registry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace qvn::platform::workers
