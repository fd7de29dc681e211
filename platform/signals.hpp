// Signal handling shared by the layers that write to sockets, and the
// process's stop.
//
// Thread-safety: a guard touches only the calling thread's signal mask and
// its own pending SIGPIPE; guards on different threads are independent.
// The stop is one atomic flag, read and set from any thread.
#pragma once

#include <signal.h>

#include <cstddef>
#include <stdexcept>

namespace qvn::platform::signals {

// Holds SIGPIPE back on the calling thread while it lives, so that a write
// to a peer that has gone away fails with EPIPE instead of ending the
// process. A SIGPIPE raised meanwhile is swallowed on destruction (one that
// was already pending before stays pending); the previous mask is restored.
// Create and destroy it on the same thread.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// The process's stop. The host requests it as soon as it takes SIGINT or
// SIGTERM; long loops of bulk work (one commit per item) look at it between
// two items and end there, so that a stop does not wait for the rest of a
// bulk write. What was committed before stays. clear_stop() undoes it
// (tests).
void request_stop() noexcept;
bool stop_requested() noexcept;
void clear_stop() noexcept;

// What a bulk loop that the stop ended throws: "the process is stopping:
// <done> of <total> items done, the rest not".
class Stopped : public std::runtime_error {
 public:
  Stopped(std::size_t done, std::size_t total);
};

// The check a bulk loop makes before each item: throws Stopped(done, total)
// once the stop is requested.
void stop_point(std::size_t done, std::size_t total);

}  // namespace qvn::platform::signals
