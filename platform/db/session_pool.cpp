#include "platform/db/session_pool.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace qvn::platform::db {

FileStamp stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

SessionPool::SessionPool(std::size_t most_open)
    : most_open_(std::max<std::size_t>(most_open, 1)),
      idle_most_(std::min(most_open_, std::size_t{4})) {}

SessionPool::~SessionPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

SessionPool::Grant SessionPool::take(std::string_view name, std::uint64_t generation,
                                     const std::filesystem::path& file, bool may_wait,
                                     Closing& closing) {
  // Stamped before the lock: a borrower never waits behind another's
  // system calls.
  thread_local std::filesystem::path t_file, t_log;
  if (t_file != file) {
    t_file = file;
    t_log = file.string() + "-wal";
  }
  const FileStamp stamp = stamp_of(file);
  const FileStamp log = stamp_of(t_log);
  std::unique_lock lock(mutex_);
  auto found = binds_.find(name);
  if (found == binds_.end()) found = binds_.emplace(std::string(name), Bind{}).first;
  Bind& bind = found->second;
  if (bind.file.empty()) bind.file = file;
  // Another program's commits grow the log too, and are checkpointed as
  // the engine's own.
  if (!(bind.log_stamp == log)) {
    bind.log_stamp = log;
    if (log.size > 0) note_commit(bind);
  }
  if (!(bind.stamp == stamp)) {
    // Written by another program: nothing cached of the file before is
    // trusted. (Nothing was read of a file that was missing.)
    if (bind.stamp.inode != 0) retire_idle(bind, closing);
    bind.stamp = stamp;
  }
  const auto deadline = Clock::now() + kWaitForPooled;
  while (true) {
    // A binding made meanwhile: the caller's session is of the old one, and
    // is closed when given back.
    if (generation != generation_) break;
    if (!bind.idle.empty()) {
      // The one given back last: its page cache is the warmest.
      std::unique_ptr<Session> session = lend_idle(bind);
      session->lend_to_calling_thread();
      return {std::move(session), Session::Kind::Pooled, bind.epoch};
    }
    if (bind.pooled_open < most_open_) {
      ++bind.pooled_open;
      ++lent_;
      return {nullptr, Session::Kind::Pooled, bind.epoch};
    }
    if (!may_wait || returned_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  ++lent_;
  return {nullptr, Session::Kind::Overflow, bind.epoch};
}

void SessionPool::open_failed(std::string_view name, Session::Kind kind) {
  {
    std::lock_guard lock(mutex_);
    if (lent_ > 0) --lent_;
    auto found = binds_.find(name);
    if (kind == Session::Kind::Pooled && found != binds_.end() && found->second.pooled_open > 0)
      --found->second.pooled_open;
  }
  returned_.notify_one();
}

SessionPool::Closing SessionPool::give_back(std::unique_ptr<Session> session,
                                            std::uint64_t generation, bool reusable) noexcept {
  Closing closing;
  bool freed = false;
  {
    std::lock_guard lock(mutex_);
    if (lent_ > 0) --lent_;
    try {
      auto found = binds_.find(session->bind());
      Bind* bind = found == binds_.end() ? nullptr : &found->second;
      const bool pooled = session->kind() == Session::Kind::Pooled;
      if (bind && session->connection_->take_committed()) note_commit(*bind);
      if (bind && session->broken()) retire_idle(*bind, closing);
      if (bind && pooled && reusable && !session->broken() && generation == generation_ &&
          session->epoch() == bind->epoch) {
        bind->idle.push_back(Kept{std::move(session), Clock::now()});
        ++idle_count_;
        if (bind->idle.size() > idle_most_) start_keeper();
      } else if (bind && pooled && bind->pooled_open > 0) {
        --bind->pooled_open;
      }
      freed = pooled;
      if (session) closed_one(closing, std::move(session));
      end_of_burst(closing);
    } catch (...) {
      // No room to keep it: it is closed instead.
      if (session) session.reset();
    }
  }
  if (freed) returned_.notify_one();
  return closing;
}

SessionPool::Closing SessionPool::rebind(std::uint64_t generation) {
  Closing closing;
  {
    std::lock_guard lock(mutex_);
    generation_ = generation;
    for (auto& [name, bind] : binds_) {
      retire_idle(bind, closing);
      // Another file, maybe: nothing is known of it yet.
      bind.file.clear();
      bind.stamp = {};
      bind.log_stamp = {};
      bind.committed = false;
    }
    // The old files' connections release their descriptors as they close.
    closed_behind_ = 0;
  }
  returned_.notify_all();
  return closing;
}

SessionPool::Closing SessionPool::set_idle_most(std::size_t most) {
  Closing closing;
  {
    std::lock_guard lock(mutex_);
    idle_most_ = most;
    drain_past(most, Clock::time_point::max(), closing);
  }
  returned_.notify_all();
  return closing;
}

std::size_t SessionPool::idle_most() const {
  std::lock_guard lock(mutex_);
  return idle_most_;
}

std::size_t SessionPool::idle(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = binds_.find(name);
  return found == binds_.end() ? 0 : found->second.idle.size();
}

std::uint64_t SessionPool::epoch(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = binds_.find(name);
  return found == binds_.end() ? 0 : found->second.epoch;
}

std::unique_ptr<Session> SessionPool::lend_idle(Bind& bind) {
  std::unique_ptr<Session> session = std::move(bind.idle.back().session);
  bind.idle.pop_back();
  --idle_count_;
  ++lent_;
  return session;
}

void SessionPool::close_oldest_idle(Bind& bind, Closing& closing) {
  --idle_count_;
  if (bind.pooled_open > 0) --bind.pooled_open;
  closed_one(closing, std::move(bind.idle.front().session));
  bind.idle.pop_front();
}

void SessionPool::note_commit(Bind& bind) {
  bind.committed = true;
  bind.last_commit = Clock::now();
  start_keeper();
}

void SessionPool::retire_idle(Bind& bind, Closing& closing) {
  ++bind.epoch;
  while (!bind.idle.empty()) close_oldest_idle(bind, closing);
}

void SessionPool::closed_one(Closing& closing, std::unique_ptr<Session> session) {
  if (lent_ + idle_count_ > 0) ++closed_behind_;
  closing.push_back(std::move(session));
}

void SessionPool::drain_past(std::size_t keep, Clock::time_point before, Closing& closing) {
  for (auto& [name, bind] : binds_) {
    while (bind.idle.size() > keep && bind.idle.front().since < before)
      close_oldest_idle(bind, closing);
  }
}

void SessionPool::end_of_burst(Closing& closing) {
  if (lent_ != 0 || closed_behind_ <= idle_most_) return;
  closed_behind_ = 0;
  drain_past(0, Clock::time_point::max(), closing);
  closed_behind_ = 0;
}

void SessionPool::start_keeper() {
  if (keeping_ || stopping_) return;
  if (keeper_.joinable()) keeper_.join();  // it has ended: it cleared keeping_
  keeper_ = std::thread([this] {
    try {
      keep();
    } catch (...) {
      // Only allocation can fail here; the next give-back starts it again.
      std::lock_guard lock(mutex_);
      keeping_ = false;
    }
  });
  keeping_ = true;
}

// Closes the sessions past the setting once they have lingered and
// checkpoints the logs, until neither is left to do.
void SessionPool::keep() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    changed_.wait_for(lock, kLinger / 4);
    Closing closing;
    drain_past(idle_most_, Clock::now() - kLinger, closing);
    end_of_burst(closing);
    const bool checkpointing = checkpoint_quiet(lock, closing);
    bool surplus = false;
    for (const auto& [name, bind] : binds_) surplus = surplus || bind.idle.size() > idle_most_;
    lock.unlock();
    if (!closing.empty()) returned_.notify_all();
    closing.clear();
    lock.lock();
    if (!surplus && !checkpointing) break;
  }
  keeping_ = false;
}

bool SessionPool::checkpoint_quiet(std::unique_lock<std::mutex>& lock, Closing& closing) {
  bool pending = false;
  const auto quiet_since = Clock::now() - kCheckpointAfter;
  for (auto& [name, bind] : binds_) {
    if (!bind.committed) continue;
    if (bind.last_commit > quiet_since) {
      pending = true;
      continue;
    }
    if (bind.idle.empty()) {
      // All lent: one comes back (and this runs again); none open: the last
      // connection closed has checkpointed the log itself.
      pending = pending || bind.pooled_open > 0;
      bind.committed = bind.pooled_open > 0;
      continue;
    }
    std::unique_ptr<Session> session = lend_idle(bind);
    bind.committed = false;
    const std::uint64_t epoch = bind.epoch, generation = generation_;
    const std::filesystem::path file = bind.file;  // a rebind may clear it meanwhile
    lock.unlock();
    bool kept = true, again = false;
    try {
      session->connection_->checkpoint();
    } catch (const Error&) {
      // Another checkpoint was running: this one comes round again.
      kept = !session->broken();
      again = kept;
    }
    // The checkpoint wrote the file: that is no reason to drop what the
    // sessions hold of it.
    const FileStamp written = stamp_of(file);
    lock.lock();
    --lent_;
    // The map's nodes stay put while the lock was let go.
    const bool current = epoch == bind.epoch && generation == generation_;
    if (current) bind.stamp = written;
    bind.committed = bind.committed || again;
    if (kept && current) {
      bind.idle.push_back(Kept{std::move(session), Clock::now()});
      ++idle_count_;
    } else {
      if (bind.pooled_open > 0) --bind.pooled_open;
      closed_one(closing, std::move(session));
    }
    pending = pending || bind.committed;
  }
  return pending;
}

}  // namespace qvn::platform::db
