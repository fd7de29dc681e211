// The open sessions of one Database handle, per bind, and how they are lent.
//
// A session is lent to one thread at a time, from the borrow to the end of
// its request or job. Two kinds are lent:
//  - pooled sessions, at most most_open() per bind, each with a page cache
//    large enough to hold a count's index (kPooledCacheKib): given back,
//    they are kept for the next borrower;
//  - overflow sessions, with a small page cache (kOverflowCacheKib), opened
//    when every pooled one is lent and none came back within kWaitForPooled,
//    and closed as soon as they are given back.
// A borrower therefore waits at most kWaitForPooled; a thread marked with
// NoWaitForSessions (a nested call, whose caller may hold the very session
// it would wait for) never waits. The process's memory for page caches is
// bounded by the pooled sessions, however many threads borrow at once.
//
// Pooled sessions past idle_sessions() that stay idle for kLinger are closed
// by that thread too, so steady load reuses them and an idle node keeps
// few open. SQLite defers closing the descriptor of a connection closed
// while another of the process holds the file (closing it would drop the
// process's record locks) and reuses it for the next connection; once a
// burst that closed more than the idle setting is over (none lent), the idle
// ones are closed too, so that every such descriptor is released.
//
// The log is kept checkpointed: a quarter to half a second after the last
// commit on a bind (the engine's, or another program's seen by a borrow as
// a change of the log file), a thread of the pool copies the log into the
// database file through an idle session (instead of only once the log
// reaches SQLite's 1,000 pages). The file then holds every acknowledged write on its
// own, so another program that copies it takes them all, and one that
// copies a database over it is not overlaid with the engine's older log.
//
// A session is not lent again once it met a damaged file (Error::
// broken_file()), nor once the file under it changed outside the engine's
// connections (another program copied or truncated it: its page cache may
// hold pages of the old file): the caller reports the file's stamp on every
// borrow, and a new stamp closes the idle sessions and marks the lent ones
// to be closed when they come back.
//
// Closing happens outside the pool's lock: what its members answer is
// closed by the caller.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/db/session.hpp"

namespace qvn::platform::db {

// What identifies the content of a database file from outside: a copy over
// it, a truncation or a replacement changes one of these.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = -1;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `file` by its path (no descriptor is opened); all -1 when
// it cannot be read.
FileStamp stamp_of(const std::filesystem::path& file);

class SessionPool {
 public:
  using Closing = std::vector<std::unique_ptr<Session>>;
  using Clock = std::chrono::steady_clock;
  // In milliseconds: a quarter of it is the keeper's pause.
  static constexpr std::chrono::milliseconds kLinger{1000};
  // Quiet after a commit before the log is checkpointed.
  static constexpr std::chrono::milliseconds kCheckpointAfter = kLinger / 4;
  static constexpr std::chrono::milliseconds kWaitForPooled{20};

  // What a borrower gets: an idle session, or leave to open one of `kind`.
  struct Grant {
    std::unique_ptr<Session> idle;
    Session::Kind kind = Session::Kind::Pooled;
    std::uint64_t epoch = 0;  // for a session the caller opens
  };

  explicit SessionPool(std::size_t most_open);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // An idle pooled session of `bind` lent to the calling thread, or the
  // kind the caller is to open (reporting open_failed() when it cannot).
  // `file` is the bind's file, stamped now; `closing` gets what a new stamp
  // or binding retired.
  Grant take(std::string_view bind, std::uint64_t generation, const std::filesystem::path& file,
             bool may_wait, Closing& closing);
  // The session of a Grant without one could not be opened: its place is
  // free again.
  void open_failed(std::string_view bind, Session::Kind kind);

  // Takes a session back from its thread, rolled back. Answers what is to
  // be closed: the session itself unless it is `reusable` and still of the
  // current binding and file, and the idle ones when a burst is over.
  Closing give_back(std::unique_ptr<Session> session, std::uint64_t generation,
                    bool reusable) noexcept;

  // A new binding: the idle sessions of the old one are answered back.
  Closing rebind(std::uint64_t generation);

  Closing set_idle_most(std::size_t most);
  std::size_t idle_most() const;
  std::size_t most_open() const { return most_open_; }
  std::size_t idle(std::string_view bind) const;
  // Bumped whenever what was read of the bind's file before is not to be
  // trusted: another program changed it, or a session met damage in it.
  std::uint64_t epoch(std::string_view bind) const;

 private:
  struct Kept {
    std::unique_ptr<Session> session;
    Clock::time_point since;
  };
  struct Bind {
    std::deque<Kept> idle;
    std::size_t pooled_open = 0;  // lent, idle or being opened
    std::filesystem::path file;
    FileStamp stamp, log_stamp;
    std::uint64_t epoch = 0;  // bumped by a new stamp or a damaged file
    bool committed = false;   // since the log was last checkpointed
    Clock::time_point last_commit;
  };

  // With mutex_ held.
  // The bind's idle session given back last, counted as lent.
  std::unique_ptr<Session> lend_idle(Bind& bind);
  void close_oldest_idle(Bind& bind, Closing& closing);
  // A commit on the bind: its log is to be checkpointed once quiet.
  void note_commit(Bind& bind);
  void retire_idle(Bind& bind, Closing& closing);
  void closed_one(Closing& closing, std::unique_ptr<Session> session);
  void drain_past(std::size_t keep, Clock::time_point before, Closing& closing);
  void end_of_burst(Closing& closing);
  void start_keeper();
  void keep();
  // With mutex_ held by `lock`: checkpoints the log of every bind quiet
  // since its last commit; true while one is still to be.
  bool checkpoint_quiet(std::unique_lock<std::mutex>& lock, Closing& closing);

  const std::size_t most_open_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;   // the keeper's pause
  std::condition_variable returned_;  // a pooled session came back or closed
  std::uint64_t generation_ = 0;
  std::size_t idle_most_;
  std::map<std::string, Bind, std::less<>> binds_;
  std::size_t idle_count_ = 0;
  std::size_t lent_ = 0;
  // Sessions closed while others were open since the last time none was lent.
  std::size_t closed_behind_ = 0;
  bool stopping_ = false;
  bool keeping_ = false;
  std::thread keeper_;
};

}  // namespace qvn::platform::db
