// How the process's descriptor limit is shared between request threads and
// connections that wait (parked, or queued for a thread).
//
// A request thread may hold at once its connection's socket, a database
// session (a WAL-mode connection opens the database file and its log; the
// shared-memory index is one per process) and a broker connection. The
// process keeps a base reserve besides: listening, polling and wake-up
// descriptors, standard streams, idle sessions, outbound calls and served
// files. What the threads and the reserve leave goes to waiting
// connections; when that is less than a minimum (a quarter of the limit,
// at least kMinWaitingConnections), fewer request threads are allowed.
//
// Thread-safety: plain functions over their arguments and the process's
// limit; any thread.
#pragma once

#include <cstddef>

namespace qvn::platform::rest {

inline constexpr std::size_t kSocketPerRequest = 1;
inline constexpr std::size_t kSessionDescriptors = 2;  // database file and its log
inline constexpr std::size_t kBrokerSocket = 1;
inline constexpr std::size_t kDescriptorsPerRequestThread =
    kSocketPerRequest + kSessionDescriptors + kBrokerSocket;
inline constexpr std::size_t kProcessDescriptorReserve = 128;
inline constexpr std::size_t kMinWaitingConnections = 64;
inline constexpr std::size_t kMinRequestThreads = 2;

struct DescriptorPlan {
  std::size_t threads;  // request threads at most
  std::size_t parked;   // connections waiting for a request at most
  std::size_t queued;   // connections waiting for a thread at most
};

// Shares `limit` descriptors between at most `threads` request threads (the
// cap asked for; lowered to fit, never below kMinRequestThreads) and the
// connections that wait: at most `queued` of those queue for a thread (a
// quarter of their room at most), the rest park.
DescriptorPlan plan_descriptors(std::size_t limit, std::size_t threads, std::size_t queued);

// The soft limit on open descriptors; a very large number when unlimited
// or unknown.
std::size_t descriptor_limit();

// True when `count` more descriptors could be opened now: a request that
// starts without them would fail half-way instead of being turned away.
bool descriptors_spare(std::size_t count);

}  // namespace qvn::platform::rest
