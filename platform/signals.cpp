/*
 * Blocks SIGPIPE per thread around socket writes and keeps a process-wide stop flag that bulk
 * loops poll through stop_point, which throws Stopped carrying their progress.
 */
#include "platform/signals.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

namespace qvn::platform::signals {
namespace {
std::atomic<bool> g_stop{false};

sigset_t pipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool pipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}
}  // namespace

SigpipeGuard::SigpipeGuard() {
  const sigset_t pipe_set = pipe_only();
  // Read before blocking, so that the destructor swallows only a SIGPIPE raised while the guard
  // lived.
  was_pending_ = pipe_pending();
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_ && pipe_pending()) {
    const sigset_t pipe_set = pipe_only();
    timespec zero{0, 0};
    // A zero timeout takes the pending SIGPIPE without waiting, retried only when interrupted;
    // this must come before the mask is restored, or unblocking would deliver the signal.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void request_stop() noexcept { g_stop.store(true, std::memory_order_release); }
bool stop_requested() noexcept { return g_stop.load(std::memory_order_acquire); }
void clear_stop() noexcept { g_stop.store(false, std::memory_order_release); }

Stopped::Stopped(std::size_t done, std::size_t total)
    : std::runtime_error("the process is stopping: " + std::to_string(done) + " of " +
                         std::to_string(total) + " items done, the rest not") {}

void stop_point(std::size_t done, std::size_t total) {
  if (stop_requested()) throw Stopped(done, total);
}

}  // namespace qvn::platform::signals
