// The connections without work, held by one thread.
//
// One thread polls the listening socket, every connection waiting for its
// first request and every idle keep-alive connection, and parses request
// heads as their bytes come (http_head.hpp), a small body with them. A
// connection whose request has come (its head whole, and a small body too)
// is handed over to a request thread; one whose head is refused is answered
// here at once and closed; one whose peer closed or whose wait ran out is
// closed here, answered 408 first when its body did not come in time. So a silent, idle or slow
// connection costs a descriptor, not a thread, and what it holds counts in the answer budget. At
// most `max_parked` connections wait; past that the one parked longest ago is closed to make room
// (also when the process runs out of descriptors while accepting): answered 503 first unless it is
// a kept-alive connection between requests, so that a client whose request is on its way always
// gets an answer.
//
// Thread-safety: park() from any thread; start() and stop() from the owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/rest/answer_budget.hpp"
#include "platform/rest/http_head.hpp"

namespace qvn::platform::rest {

// A connection between requests.
struct Connection {
  int fd = -1;
  std::size_t served = 0;  // requests answered on it so far
  // The next request's head as far as it came, the bytes after it (its
  // body, or more) and when the first of those was read, and when the
  // request's first byte came (unset before any): it has its time from
  // there, whichever thread read that byte.
  HeadParser parser;
  std::string pending;
  std::chrono::steady_clock::time_point pending_since{};
  std::chrono::steady_clock::time_point first_byte{};
  // 100 Continue went out for the request: its body is on its way.
  bool continued = false;
  // What the parsed head and the pending bytes hold of the answer budget.
  std::shared_ptr<BudgetClaim> held;
};

class ConnectionParker {
 public:
  using Clock = std::chrono::steady_clock;
  using Handoff = std::function<void(Connection)>;
  // The whole answer that refuses the request whose head `parser` read
  // (refused, or whole but not to be run); "" when it may run.
  using Refusal = std::function<std::string_view(const HeadParser&)>;

  struct Options {
    std::chrono::milliseconds first_wait;  // from the connect to the first request's bytes
    std::chrono::milliseconds idle_wait;   // between the requests of a kept-alive connection
    std::size_t max_parked;
    // A request's head (and a body up to `body_bytes`) waits here until it
    // has come whole, at most this long from its first byte: a client
    // sending it a byte at a time holds no thread.
    std::chrono::milliseconds head_wait;
    HeadLimits head;
    std::size_t body_bytes;
  };

  // Takes `listen_fd` (listening, non-blocking), which stop() closes;
  // `stop_fd` turns readable when the server stops.
  ConnectionParker(int listen_fd, int stop_fd, const Options& options, Handoff handoff,
                   Refusal refusal);
  ~ConnectionParker();
  ConnectionParker(const ConnectionParker&) = delete;
  ConnectionParker& operator=(const ConnectionParker&) = delete;

  // Starts the polling thread. Throws std::system_error when it cannot.
  void start();
  // Waits for the connection's next request, or for the rest of one begun
  // (its head, or a small body after it); closes it once stopping.
  void park(Connection connection);
  // Stops accepting, closes every parked connection and joins the thread.
  void stop();
  std::size_t parked() const;

 private:
  struct Parked {
    Connection connection;
    Clock::time_point since;
    Clock::time_point deadline;
  };

  void run();
  void accept_all();
  void arrived(int fd);
  // True when the request on `connection` has come whole enough to serve.
  bool ready(const Connection& connection) const;
  void expire();
  // With mu_ held.
  void add(const Parked& parked, bool registered);
  void remove(int fd);
  bool evict_oldest();
  int next_timeout();

  const int listen_fd_;
  const int stop_fd_;
  const Options options_;
  const Handoff handoff_;
  const Refusal refusal_;
  int epoll_fd_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  bool stopping_ = false;
  std::unordered_map<int, Parked> parked_;
  std::set<std::pair<Clock::time_point, int>> by_deadline_;
  std::set<std::pair<Clock::time_point, int>> by_age_;
  Clock::time_point accept_paused_until_{};
};

}  // namespace qvn::platform::rest
