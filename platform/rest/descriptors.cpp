/*
 * Splits the process's descriptor limit between request threads and waiting connections, reads the
 * soft limit, and probes whether a few more descriptors can still be opened.
 */
#include "platform/rest/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qvn::platform::rest {

namespace {
// 2^20 stands in for an unlimited or unknown limit, and also caps a very large one.
constexpr std::size_t kUnlimited = std::size_t{1} << 20;
}  // namespace

// For example, limit 1024, threads 64, queued 500: usable 896 and min_waiting 256 give fit
// (896-256)/4 = 160, so threads = 64. That takes 256 descriptors, leaving waiting = 640, queued =
// min(500, 160) = 160 and parked = 480.
DescriptorPlan plan_descriptors(std::size_t limit, std::size_t threads, std::size_t queued) {
  const std::size_t usable =
      limit > kProcessDescriptorReserve ? limit - kProcessDescriptorReserve : 0;
  const std::size_t min_waiting = std::max(kMinWaitingConnections, limit / 4);
  std::size_t fit =
      usable > min_waiting ? (usable - min_waiting) / kDescriptorsPerRequestThread : 0;
  DescriptorPlan plan{};
  // The floor of kMinRequestThreads applies even when nothing fits. With limit 100, usable is 0,
  // threads is at most 2, waiting is clamped to 1, queued is 0 and parked is 1.
  plan.threads = std::min(threads, std::max(fit, kMinRequestThreads));
  const std::size_t taken = plan.threads * kDescriptorsPerRequestThread;
  const std::size_t waiting = std::max(usable > taken ? usable - taken : 0, std::size_t{1});
  plan.queued = std::min(queued, waiting / 4);
  plan.parked = std::max(waiting - plan.queued, std::size_t{1});
  return plan;
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return std::min(static_cast<std::size_t>(limit.rlim_cur), kUnlimited);
}

bool descriptors_spare(std::size_t count) {
  // Probing is cheaper than counting /proc/self/fd: open that many copies
  // of a descriptor every process has, then close them.
  constexpr std::size_t kMost = 16;
  count = std::min(count, kMost);
  std::array<int, kMost> taken{};
  std::size_t got = 0;
  bool spare = true;
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Only EMFILE and ENFILE count as having no room; any other open failure still answers true.
  if (probe < 0) return errno != EMFILE && errno != ENFILE;
  // The probe itself counts as one, so count-1 copies are made; a count of 0 or 1 opens only the
  // probe.
  for (; got + 1 < count; ++got) {
    taken[got] = ::fcntl(probe, F_DUPFD_CLOEXEC, 0);
    if (taken[got] < 0) {
      spare = false;
      break;
    }
  }
  for (std::size_t i = 0; i < got; ++i) ::close(taken[i]);
  ::close(probe);
  return spare;
}

}  // namespace qvn::platform::rest
