// Latency of a plain request while 300 idle and 64 slow connections are
// open on the REST server (default options, loopback). Idle clients
// connect and say nothing, reconnecting when the server drops them; slow
// clients send one header byte a second and never finish their request.
// Each measured request opens a new connection, as a fresh client would.
//
// A timed driver: about 10 seconds. Exit status 1 when a request failed or
// the 99th percentile took 100 ms or more (the maximum is printed too; on a
// loaded machine it mostly measures the scheduler).
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
    for (int i = 0; i < kIdle; ++i) idle_.push_back(connect_to(port));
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
    int fd = connect_to(port_);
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
          fd = connect_to(port_);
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

}  // namespace

int main() {
  ServerOptions options;
  options.port = 0;
  Server server(options);
  server.router().add(route<Ping>("/ping"));
  server.start();

  HeldConnections held(server.port());
  const auto settle = Clock::now() + std::chrono::seconds(10);
  while (server.threads() < kIdle + kSlow && Clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("connections held: %d idle, %d slow; request threads: %zu\n", kIdle, kSlow,
              server.threads());

  std::vector<double> ms;
  long failures = 0;
  for (int i = 0; i < kRequests; ++i) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(30, 0);
    const auto start = Clock::now();
    auto res = client.Get("/ping");
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!res || res->status != 200) ++failures;
    ms.push_back(took);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // spread over several seconds
  }
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2];
  const double p99 = ms[ms.size() * 99 / 100];
  const double slowest = ms.back();
  std::printf(
      "plain request, new connection each (%d): p50 %.2f ms, p99 %.2f ms, max %.2f ms "
      "(goal: p99 < %lld ms)\n",
      kRequests, p50, p99, slowest, static_cast<long long>(kGoal.count()));
  server.stop();
  if (failures > 0) {
    std::printf("failed requests: %ld\n", failures);
    return 1;
  }
  return p99 < kGoal.count() ? 0 : 1;
}
