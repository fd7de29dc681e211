// The connections without work, held by one thread.
//
// One thread polls the listening socket, every connection waiting for its
// first request and every idle keep-alive connection. A connection whose
// request head has come whole is handed over (to a request thread); one whose peer closed
// or whose wait ran out is closed here. So a silent or idle connection costs
// a descriptor, not a thread. At most `max_parked` connections wait; past
// that the one parked longest ago is closed to make room (also when the
// process runs out of descriptors while accepting).
//
// Thread-safety: park() from any thread; start() and stop() from the owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qvn::platform::rest {

// A connection between requests.
struct Connection {
  int fd = -1;
  std::size_t served = 0;  // requests answered on it so far
  // The next request's head as far as it came while parked, and when its
  // first byte came (unset before any).
  std::string pending;
  std::chrono::steady_clock::time_point first_byte{};
};

class ConnectionParker {
 public:
  using Clock = std::chrono::steady_clock;
  using Handoff = std::function<void(Connection)>;

  struct Options {
    std::chrono::milliseconds first_wait;  // from the connect to the first request's bytes
    std::chrono::milliseconds idle_wait;   // between the requests of a kept-alive connection
    std::size_t max_parked;
    // A request's head waits here until it has come whole, this long from
    // its first byte, or until it holds this many bytes (then its thread
    // refuses it): a client sending its head a byte at a time holds no
    // thread.
    std::chrono::milliseconds head_wait;
    std::size_t head_bytes;
  };

  // Takes `listen_fd` (listening, non-blocking), which stop() closes;
  // `stop_fd` turns readable when the server stops.
  ConnectionParker(int listen_fd, int stop_fd, const Options& options, Handoff handoff);
  ~ConnectionParker();
  ConnectionParker(const ConnectionParker&) = delete;
  ConnectionParker& operator=(const ConnectionParker&) = delete;

  // Starts the polling thread. Throws std::system_error when it cannot.
  void start();
  // Waits for the connection's next request; closes it once stopping.
  void park(Connection connection);
  // Stops accepting, closes every parked connection and joins the thread.
  void stop();
  std::size_t parked() const;

  // What the descriptor limit leaves for parked connections, after room for
  // the rest of the process (databases, outbound calls, served files).
  static std::size_t descriptor_room();

 private:
  struct Parked {
    Connection connection;
    Clock::time_point since;
    Clock::time_point deadline;
  };

  void run();
  void accept_all();
  void arrived(int fd);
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
