// A real `vodnode serve` for the benchmarks, on a scratch root and a free
// loopback port, ended with SIGTERM when done. The environment variable
// VODNODE_BINARY names another build to measure instead of this one's.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/loopback.hpp"
#include "bench/spread.hpp"

namespace qvn::bench {

// Starts `binary --root <root> <global> serve --listen 127.0.0.1:<port>
// <extra>` with the benchmarks' broker secret and no other VOD_ variable;
// its output goes nowhere, and so do its errors when `quiet`. Throws when
// it cannot start.
inline pid_t spawn_serve(const std::string& binary, const std::filesystem::path& root, int port,
                         const std::vector<std::string>& global,
                         const std::vector<std::string>& extra, bool quiet) {
  std::vector<std::string> args = {binary, "--root", root.string()};
  args.insert(args.end(), global.begin(), global.end());
  args.insert(args.end(), {"serve", "--listen", "127.0.0.1:" + std::to_string(port)});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"VOD_BROKER_SECRET=" + kBrokerSecret};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("VOD_", 0) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
  return pid;
}

// A line of /proc/<pid>/status in MB ("VmRSS", "VmHWM").
inline double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

// Starts the peak resident size of `pid` again from the current one.
inline void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A process's CPU (utime + stime of /proc/<pid>/stat) and minor page
// faults so far.
struct Usage {
  double cpu_s = 0;
  double faults = 0;
};

inline Usage usage_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis, from the state (3rd).
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // minflt is field 10, utime 14, stime 15 (the state is field 3).
  return {(std::stod(f[14 - 3]) + std::stod(f[15 - 3])) / tick, std::stod(f[10 - 3])};
}

struct Serve {
  static std::string binary() {
    const char* other = std::getenv("VODNODE_BINARY");
    return other != nullptr && *other != '\0' ? other : VODNODE_BINARY;
  }

  pid_t pid = -1;
  int port = 0;
  // On the level-9 broker at `broker_port`; `extra`: more `serve` options.
  Serve(const std::filesystem::path& root, int broker_port, std::vector<std::string> extra = {})
      : Serve(root, {"--broker-port", std::to_string(broker_port)}, std::move(extra)) {}
  // `global`: options before the command; `extra`: `serve` options.
  Serve(const std::filesystem::path& root, std::vector<std::string> global,
        std::vector<std::string> extra) {
    port = free_port();
    pid = spawn_serve(binary(), root, port, global, extra, false);
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 200; ++i) {
      if (client.Get("/vods/count")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("vodnode did not answer");
  }
  ~Serve() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;

  // A line of the server's /proc status in MB; its peak started again.
  double status_mb(const std::string& field) const { return bench::status_mb(pid, field); }
  void reset_peak() const { bench::reset_peak(pid); }
};

// What `clients` requests sent at once came back as.
struct Burst {
  int shed = 0;   // answered 503
  int wrong = 0;  // neither a 503 nor the answer expected
  double ms = 0;  // from the start until the last answer
};

// Starts `clients` threads that each call `request` at the same moment;
// `request` returns the status it got, or 0 for the expected answer.
template <class Request>
Burst burst(int clients, Request request) {
  std::atomic<int> shed{0}, wrong{0};
  std::latch go(clients + 1);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      go.arrive_and_wait();
      const int got = request();
      if (got == 503) {
        ++shed;
      } else if (got != 0) {
        ++wrong;
      }
    });
  const auto t0 = std::chrono::steady_clock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  return {shed.load(), wrong.load(), std::chrono::duration<double, std::milli>(took).count()};
}

// The figures of burst rounds against one server: its peak resident size,
// that peak over its idle size, the burst's time over a lone request's, and
// the answers shed or wrong; reported with their spread.
struct BurstRounds {
  std::vector<double> peak_mb, peak_over_idle, burst_over_lone, shed, wrong;

  void add(const Serve& serve, double idle_mb, double lone_ms, const Burst& seen) {
    const double peak = serve.status_mb("VmHWM");
    peak_mb.push_back(peak);
    peak_over_idle.push_back(peak / idle_mb);
    burst_over_lone.push_back(seen.ms / lone_ms);
    shed.push_back(seen.shed);
    wrong.push_back(seen.wrong);
  }

  // Fails the benchmark when an answer was wrong or the peak passed
  // `limit_mb`.
  void report(benchmark::State& state, double limit_mb) const {
    bench::report(state, "peak_rss_MB", peak_mb);
    bench::report(state, "peak_over_idle_rss", peak_over_idle);
    bench::report(state, "burst_over_lone_time", burst_over_lone);
    bench::report(state, "answers_503", shed);
    bench::report(state, "answers_wrong", wrong);
    if (!wrong.empty() && *std::max_element(wrong.begin(), wrong.end()) > 0) {
      state.SkipWithError("an answer was neither a 503 nor the lone request's 200");
    } else if (!peak_mb.empty() && *std::max_element(peak_mb.begin(), peak_mb.end()) > limit_mb) {
      state.SkipWithError("the server's peak resident size passed its limit");
    }
  }
};

}  // namespace qvn::bench
