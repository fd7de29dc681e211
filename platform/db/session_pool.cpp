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
  if (trimmer_.joinable()) trimmer_.join();
}

SessionPool::Grant SessionPool::take(std::string_view name, std::uint64_t generation,
                                     const FileStamp& stamp, bool may_wait, Closing& closing) {
  std::unique_lock lock(mutex_);
  auto found = binds_.find(name);
  if (found == binds_.end()) found = binds_.emplace(std::string(name), Bind{}).first;
  Bind& bind = found->second;
  if (!(bind.stamp == stamp)) {
    // Written by another program (or first seen): nothing cached of the
    // file before is trusted.
    if (bind.stamp.size >= 0 || bind.stamp.inode != 0) retire_idle(bind, closing);
    bind.stamp = stamp;
  }
  const auto deadline = Clock::now() + kWaitForPooled;
  while (true) {
    // A binding made meanwhile: the caller's session is of the old one, and
    // is closed when given back.
    if (generation != generation_) break;
    if (!bind.idle.empty()) {
      // The one given back last: its page cache is the warmest.
      std::unique_ptr<Session> session = std::move(bind.idle.back().session);
      bind.idle.pop_back();
      --idle_count_;
      ++lent_;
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
      if (bind && session->broken()) retire_idle(*bind, closing);
      if (bind && pooled && reusable && !session->broken() && generation == generation_ &&
          session->epoch() == bind->epoch) {
        bind->idle.push_back(Kept{std::move(session), Clock::now()});
        ++idle_count_;
        if (bind->idle.size() > idle_most_) start_trimmer();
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
    for (auto& [name, bind] : binds_) retire_idle(bind, closing);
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

void SessionPool::retire_idle(Bind& bind, Closing& closing) {
  ++bind.epoch;
  while (!bind.idle.empty()) {
    --idle_count_;
    if (bind.pooled_open > 0) --bind.pooled_open;
    closed_one(closing, std::move(bind.idle.front().session));
    bind.idle.pop_front();
  }
}

void SessionPool::closed_one(Closing& closing, std::unique_ptr<Session> session) {
  if (lent_ + idle_count_ > 0) ++closed_behind_;
  closing.push_back(std::move(session));
}

void SessionPool::drain_past(std::size_t keep, Clock::time_point before, Closing& closing) {
  for (auto& [name, bind] : binds_) {
    while (bind.idle.size() > keep && bind.idle.front().since < before) {
      --idle_count_;
      if (bind.pooled_open > 0) --bind.pooled_open;
      closed_one(closing, std::move(bind.idle.front().session));
      bind.idle.pop_front();
    }
  }
}

void SessionPool::end_of_burst(Closing& closing) {
  if (lent_ != 0 || closed_behind_ <= idle_most_) return;
  closed_behind_ = 0;
  drain_past(0, Clock::time_point::max(), closing);
  closed_behind_ = 0;
}

void SessionPool::start_trimmer() {
  if (trimming_ || stopping_) return;
  if (trimmer_.joinable()) trimmer_.join();  // it has ended: it cleared trimming_
  trimmer_ = std::thread([this] { trim(); });
  trimming_ = true;
}

void SessionPool::trim() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    changed_.wait_for(lock, kLinger / 4);
    Closing closing;
    drain_past(idle_most_, Clock::now() - kLinger, closing);
    end_of_burst(closing);
    bool surplus = false;
    for (const auto& [name, bind] : binds_) surplus = surplus || bind.idle.size() > idle_most_;
    lock.unlock();
    if (!closing.empty()) returned_.notify_all();
    closing.clear();
    lock.lock();
    if (!surplus) break;
  }
  trimming_ = false;
}

}  // namespace qvn::platform::db
