#include "platform/signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace qvn::platform::signals {
namespace {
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
  was_pending_ = pipe_pending();
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_ && pipe_pending()) {
    const sigset_t pipe_set = pipe_only();
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace qvn::platform::signals
