// Signal handling shared by the layers that write to sockets.
//
// Thread-safety: a guard touches only the calling thread's signal mask and
// its own pending SIGPIPE; guards on different threads are independent.
#pragma once

#include <signal.h>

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

}  // namespace qvn::platform::signals
