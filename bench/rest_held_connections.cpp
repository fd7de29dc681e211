// The REST server under held connections (loopback, default options
// unless said). Idle clients connect and say nothing, reconnecting when the
// server drops them; slow clients send one header byte a second and never
// finish their request. Each measured request opens a new connection, as a
// fresh client would.
//
//  1. Below the thread cap: a plain request's latency with 300 idle and 64
//     slow connections held, against the same requests with nothing held
//     (the bare baseline, same run): min/median/max of each and the ratio
//     of medians and of 99th percentiles.
//  2. Above the cap (64 threads, the same 364 connections held): every
//     request is answered, 200 or 503, and none waits much more than the
//     1 s a connection may wait for a thread.
//  3. A 70 MB request head of small headers: the answer and the growth of
//     the process's resident memory.
//
// A timed driver: about 30 seconds. Exit status 1 when a request failed, a
// request below the cap took 100 ms or more at the 99th percentile, or one
// above it waited 2 s or more (on a loaded machine the maximum mostly
// measures the scheduler).
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.hpp"
#include "platform/rest/server.hpp"

namespace {

using namespace qvn::platform::rest;
using Clock = std::chrono::steady_clock;

constexpr int kIdle = 300;
constexpr int kSlow = 64;
constexpr int kRequests = 300;
constexpr auto kGoal = std::chrono::milliseconds(100);

class Ping : public Resource {
 public:
  Response get(const Request&) override { return Response::json(Json{{"ok", true}}); }
};

// True when the server closed the connection.
bool closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buffer[1024];
  return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
}

// Keeps the idle and slow connections open until `done`.
class HeldConnections {
 public:
  explicit HeldConnections(int port) : port_(port) {
    for (int i = 0; i < kIdle; ++i) idle_.push_back(qvn::bench::connect_to(port));
    for (int i = 0; i < kSlow; ++i) slow_.push_back(open_slow());
    thread_ = std::thread([this] { keep(); });
  }
  ~HeldConnections() {
    done_ = true;
    thread_.join();
    for (int fd : idle_) ::close(fd);
    for (int fd : slow_) ::close(fd);
  }

 private:
  int open_slow() {
    int fd = qvn::bench::connect_to(port_);
    const std::string head = "GET /ping HTTP/1.1\r\nHost: bench\r\nX-Slow: ";
    if (fd >= 0) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
  }

  void keep() {
    auto next_byte = Clock::now();
    while (!done_) {
      for (int& fd : idle_) {
        if (fd < 0 || closed(fd)) {
          if (fd >= 0) ::close(fd);
          fd = qvn::bench::connect_to(port_);
        }
      }
      const bool send_byte = Clock::now() >= next_byte;
      if (send_byte) next_byte += std::chrono::seconds(1);
      for (int& fd : slow_) {
        if (fd < 0 || closed(fd)) {
          if (fd >= 0) ::close(fd);
          fd = open_slow();
        } else if (send_byte) {
          ::send(fd, "a", 1, MSG_NOSIGNAL);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const int port_;
  std::vector<int> idle_;
  std::vector<int> slow_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Spread {
  double min, median, p99, max;
};

Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

void print(const char* what, const Spread& s) {
  std::printf("  %-28s min %8.2f  median %8.2f  p99 %8.2f  max %8.2f ms\n", what, s.min, s.median,
              s.p99, s.max);
}

struct Timed {
  std::vector<double> ms;
  long ok = 0;
  long busy = 0;  // 503
  long failed = 0;
};

// `count` requests on fresh connections, 20 ms apart.
Timed measure(int port, int count) {
  Timed out;
  for (int i = 0; i < count; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(30, 0);
    const auto start = Clock::now();
    auto res = client.Get("/ping");
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (res && res->status == 200) {
      ++out.ok;
    } else if (res && res->status == 503) {
      ++out.busy;
    } else {
      ++out.failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

std::unique_ptr<Server> serve(std::size_t threads) {
  ServerOptions options;
  options.port = 0;
  options.threads = threads;
  auto server = std::make_unique<Server>(options);
  server->router().add(route<Ping>("/ping"));
  server->start();
  return server;
}

// Until the slow connections hold `threads` request threads and the idle
// ones wait without one.
void settle(const Server& server, std::size_t threads) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while ((server.threads() < threads || server.parked() < kIdle) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

long resident_kb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
}

// Sends a request head of `megabytes` of small headers in chunks; the
// answer's status line, or what went wrong.
std::string flood_head(int port, std::size_t megabytes) {
  int fd = qvn::bench::connect_to(port);
  if (fd < 0) return "no connection";
  std::string chunk;
  for (int i = 0; chunk.size() < 64 * 1024; ++i) chunk += "X-" + std::to_string(i) + ": v\r\n";
  std::string head = "GET /ping HTTP/1.1\r\nHost: bench\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  for (std::size_t sent = 0; sent < megabytes * 1024 * 1024; sent += chunk.size()) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;  // refused early
  }
  std::string answer;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.empty() ? "no answer" : answer.substr(0, answer.find("\r\n"));
}

}  // namespace

int main() {
  bool pass = true;

  std::printf("1. below the thread cap (%d threads): plain request, new connection each (%d)\n",
              1024, kRequests);
  {
    auto server = serve(1024);
    const Timed bare = measure(server->port(), kRequests);
    Timed loaded;
    {
      HeldConnections held(server->port());
      settle(*server, kSlow);
      std::printf("  held: %d idle, %d slow; request threads: %zu, waiting connections: %zu\n",
                  kIdle, kSlow, server->threads(), server->parked());
      loaded = measure(server->port(), kRequests);
    }
    const Spread b = spread(bare.ms);
    const Spread l = spread(loaded.ms);
    print("bare (nothing held)", b);
    print("with held connections", l);
    std::printf("  ratio held/bare: median %.2fx, p99 %.2fx (goal: p99 < %lld ms)\n",
                l.median / b.median, l.p99 / b.p99, static_cast<long long>(kGoal.count()));
    if (bare.failed + bare.busy + loaded.failed + loaded.busy > 0) {
      std::printf("  FAILED requests: %ld\n",
                  bare.failed + bare.busy + loaded.failed + loaded.busy);
      pass = false;
    }
    pass = pass && l.p99 < kGoal.count();
  }

  constexpr std::size_t kCapped = 64;
  constexpr int kBeyond = 50;
  std::printf("2. above the thread cap (%zu threads, %d connections held): %d requests\n", kCapped,
              kIdle + kSlow, kBeyond);
  {
    auto server = serve(kCapped);
    HeldConnections held(server->port());
    settle(*server, kCapped);
    const Timed capped = measure(server->port(), kBeyond);
    const Spread c = spread(capped.ms);
    print("wait for an answer", c);
    std::printf(
        "  answered 200: %ld, 503: %ld, not answered: %ld (goal: all answered, max < 2 s)\n",
        capped.ok, capped.busy, capped.failed);
    pass = pass && capped.failed == 0 && c.max < 2000;
  }

  std::printf("3. one 70 MB request head of small headers\n");
  {
    auto server = serve(1024);
    measure(server->port(), 5);
    const long before = resident_kb();
    const std::string status = flood_head(server->port(), 70);
    const long after = resident_kb();
    std::printf("  answer: %s; resident memory %ld MB before, %ld MB after (+%ld MB)\n",
                status.c_str(), before / 1024, after / 1024, (after - before) / 1024);
    const Timed next = measure(server->port(), 5);
    std::printf("  plain requests after it answered: %ld of 5\n", next.ok);
    pass = pass && status.find(" 431 ") != std::string::npos && next.ok == 5;
  }
  return pass ? 0 : 1;
}
