// Kept-alive load on `GET /schedules/count` (a 6-byte answer) against a real
// `vodnode serve` over 100,000 schedules (more with SESSIONS_SERVE_VODS,
// below), with 256 and 1,100 client connections for 20 s each: what the
// process holds for the threads such a load starts. Each round starts a
// fresh server of this build and one of the baseline build (env
// BASELINE_VODNODE, default /work/main/build/vodnode: e.g. an earlier
// commit's build), checks that both answer the same bytes, loads each in
// turn and reports, with their spread over the rounds:
//   - the peak resident size (VmHWM) of this build, and of the baseline
//     (goal: under 300 MB at 256 connections, 400 MB at 1,100, and 500 MB
//     over the 1.5 GB file);
//   - the descriptors open on media.db (and its log and index) 10 s after
//     the load, for both;
//   - this build's requests/s over the baseline's in the same round.
// The server's environment is this process's (MALLOC_ARENA_MAX and the like
// pass through).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/loopback.hpp"
#include "bench/scratch_media_db.hpp"
#include "bench/serve_process.hpp"
#include "bench/spread.hpp"

extern char** environ;

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSchedules = 100000;
constexpr auto kLoad = 20s;
constexpr auto kSettle = 10s;
constexpr int kDrivers = 4;  // client threads sharing the connections

// More `serve` options for this build (env SESSIONS_SERVE_ARGS, split on
// blanks), e.g. "--idle-sessions 64" to weigh the setting.
std::vector<std::string> candidate_args() {
  std::vector<std::string> args;
  const char* set = std::getenv("SESSIONS_SERVE_ARGS");
  std::string word;
  for (const char* c = set ? set : "";; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) args.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return args;
}

std::string baseline_binary() {
  const char* set = std::getenv("BASELINE_VODNODE");
  return set && *set ? set : "/work/main/build/vodnode";
}

// One request on a connection of its own: the whole answer's body, or
// empty when none came.
std::string body_of(int port, std::string_view path) {
  const int fd = bench::connect_to(port, true);
  if (fd < 0) return {};
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos) return {};
  return answer.substr(end + 4);
}

// A `vodnode serve` of `binary` on the world's root; ended with SIGTERM.
struct Server {
  pid_t pid = -1;
  int port = 0;
  Server(const std::string& binary, const std::filesystem::path& root, int broker_port,
         const std::vector<std::string>& extra = {}) {
    port = bench::free_port();
    pid = bench::spawn_serve(binary, root, port, {"--broker-port", std::to_string(broker_port)},
                             extra, true);
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (!body_of(port, "/schedules/count").empty()) return;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error(binary + " did not answer");
  }
  ~Server() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  double status_mb(const std::string& field) const { return bench::status_mb(pid, field); }
  void reset_peak() const { bench::reset_peak(pid); }

  // Descriptors open on media.db, its log and its shared index.
  int media_descriptors() const {
    int open = 0;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const auto target = std::filesystem::read_symlink(entry.path(), ec).filename().string();
      if (!ec && target.rfind("media.db", 0) == 0) ++open;
    }
    return open;
  }
};

// Kept-alive connections, each sending its next request as soon as its
// answer is whole; a connection the server closes (its last request, or a
// 503) is opened again.
class Load {
 public:
  Load(int port, int connections, std::string_view path)
      : port_(port), request_("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {
    for (int d = 0; d < kDrivers; ++d) {
      const int share = connections / kDrivers + (d < connections % kDrivers ? 1 : 0);
      drivers_.emplace_back([this, share] { drive(share); });
    }
  }
  ~Load() { stop(); }

  void stop() {
    stopping_ = true;
    for (auto& d : drivers_)
      if (d.joinable()) d.join();
  }
  long answered() const { return answered_; }
  long refused() const { return refused_; }

 private:
  struct Conn {
    int fd = -1;
    std::string in;
  };

  bool open(int epoll, Conn& c) {
    c.fd = bench::connect_to(port_, true);
    c.in.clear();
    if (c.fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
    return ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request_.size());
  }
  void reopen(int epoll, Conn& c) {
    ::close(c.fd);
    while (!stopping_ && !open(epoll, c)) {
      if (c.fd >= 0) ::close(c.fd);
      std::this_thread::sleep_for(1ms);
    }
  }

  // Takes the whole answers at the front of c.in; false when the
  // connection must be opened again.
  bool take_answers(Conn& c) {
    while (true) {
      const auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      std::string_view head(c.in.data(), end);
      std::size_t length = 0;
      const auto at = head.find("Content-Length: ");
      if (at != std::string_view::npos) length = std::strtoul(head.data() + at + 16, nullptr, 10);
      if (c.in.size() < end + 4 + length) return true;
      const bool ok = head.rfind("HTTP/1.1 200", 0) == 0;
      const bool closing = head.find("Connection: close") != std::string_view::npos;
      (ok ? answered_ : refused_)++;
      c.in.erase(0, end + 4 + length);
      if (closing) return false;
      if (::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request_.size()))
        return false;
    }
  }

  void drive(int share) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> conns(static_cast<std::size_t>(share));
    for (auto& c : conns) reopen(epoll, c);
    std::vector<epoll_event> events(256);
    char buffer[16384];
    while (!stopping_) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        auto& c = *static_cast<Conn*>(events[i].data.ptr);
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          reopen(epoll, c);
          continue;
        }
        c.in.append(buffer, static_cast<std::size_t>(got));
        if (!take_answers(c)) reopen(epoll, c);
      }
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
    ::close(epoll);
  }

  const int port_;
  const std::string request_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> answered_{0}, refused_{0};
  std::vector<std::thread> drivers_;
};

// A catalogue of this many vods (env SESSIONS_SERVE_VODS, default none) and
// as many schedules beside it, when more than the usual 100,000: 1,000,000
// makes media.db 1.5 GB, to show that the process's size does not follow
// the file's.
int catalogue_vods() {
  const char* set = std::getenv("SESSIONS_SERVE_VODS");
  return set && *set ? std::atoi(set) : 0;
}
int schedules() { return std::max(kSchedules, catalogue_vods()); }

struct World {
  bench::ScratchMediaDb db;
  bench::Redis redis;
  World() {
    if (catalogue_vods() > 0) bench::fill_catalogue(catalogue_vods(), 0);
    bench::add_schedules(schedules());
    vod::store_link::DB.session().commit();
    vod::store_link::DB.remove_sessions();
    db.no_upstream();
  }
};

World& world() {
  static World w;
  return w;
}

// What one load did to one server.
struct Seen {
  double per_second = 0;
  double peak_mb = 0;
  int descriptors_after = 0;
  long refused = 0;
};

Seen load(const Server& server, int connections) {
  server.reset_peak();
  const auto t0 = Clock::now();
  Load driver(server.port, connections, "/schedules/count");
  std::this_thread::sleep_for(kLoad);
  driver.stop();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Seen seen;
  seen.per_second = static_cast<double>(driver.answered()) / seconds;
  seen.refused = driver.refused();
  seen.peak_mb = server.status_mb("VmHWM");
  std::this_thread::sleep_for(kSettle);
  seen.descriptors_after = server.media_descriptors();
  return seen;
}

void BM_KeptAliveCount(benchmark::State& state) {
  World& w = world();
  const int connections = static_cast<int>(state.range(0));
  const double peak_goal_mb = catalogue_vods() > kSchedules ? 500 : connections > 256 ? 400 : 300;
  const std::string baseline = baseline_binary();
  std::vector<double> peak, base_peak, fds, base_fds, ratio, refused;
  for (auto _ : state) {
    Server mine(VODNODE_BINARY, w.db.dir, w.redis.port, candidate_args());
    Server base(baseline, w.db.dir, w.redis.port);
    const std::string expected = body_of(mine.port, "/schedules/count");
    if (expected != std::to_string(schedules()) + "\n" && expected != std::to_string(schedules())) {
      state.SkipWithError(("unexpected count: " + expected).c_str());
      return;
    }
    if (body_of(base.port, "/schedules/count") != expected) {
      state.SkipWithError("the baseline answers other bytes");
      return;
    }
    const Seen b = load(base, connections);
    const Seen m = load(mine, connections);
    peak.push_back(m.peak_mb);
    base_peak.push_back(b.peak_mb);
    fds.push_back(m.descriptors_after);
    base_fds.push_back(b.descriptors_after);
    ratio.push_back(m.per_second / b.per_second);
    refused.push_back(static_cast<double>(m.refused));
    std::fprintf(stderr,
                 "%d connections: %.0f req/s (baseline %.0f), peak %.0f MB (baseline %.0f), "
                 "media.db descriptors 10 s after %d (baseline %d), not 200: %ld\n",
                 connections, m.per_second, b.per_second, m.peak_mb, b.peak_mb, m.descriptors_after,
                 b.descriptors_after, m.refused);
  }
  bench::report(state, "peak_rss_MB", peak);
  bench::report(state, "baseline_peak_rss_MB", base_peak);
  bench::report(state, "media_db_fds_10s_after", fds);
  bench::report(state, "baseline_media_db_fds_10s_after", base_fds);
  bench::report(state, "req_per_s_over_baseline", ratio);
  bench::report(state, "answers_not_200", refused);
  if (*std::max_element(peak.begin(), peak.end()) > peak_goal_mb)
    state.SkipWithError("the peak resident size passed its goal");
  else if (*std::max_element(fds.begin(), fds.end()) > 64)
    state.SkipWithError("more than 64 descriptors stayed open on media.db");
  else if (std::sort(ratio.begin(), ratio.end()); ratio[ratio.size() / 2] < 0.9)
    state.SkipWithError("requests/s fell below 0.9 of the baseline's (median of the rounds)");
}
BENCHMARK(BM_KeptAliveCount)
    ->ArgName("connections")
    ->Arg(256)
    ->Arg(1100)
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
