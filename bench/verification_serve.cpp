// 256 concurrent requests of each heavy verification route against a real
// `vodnode serve` over 100,000 vods, with the upstream lists (a 100,000-entry
// minimal list, quarantine actions for every vod, every vod available)
// served by this program: every answer must be a 200 or a 503, each 200
// identical to a lone request's, and the server's peak resident size
// (VmHWM) stays under 1 GB. Each round is set against bare baselines of the
// same run: the server's resident size when idle and the time of one lone
// request (the burst is served by two runs: the one under way and the one
// all later requests share). Ratios and sizes with their spread.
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
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_media_db.hpp"
#include "bench/spread.hpp"
#include "bench/verification_world.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
constexpr int kVods = 100000;
constexpr int kClients = 256;
const char* const kTargets[] = {"/vods/verify/updated", "/vods/quarantine/actions?start=1",
                                "/vods/verify/available"};

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A `vodnode serve` on the scratch root, killed when done.
struct Serve {
  pid_t pid = -1;
  int port = 0;
  Serve(const std::filesystem::path& root, const std::string& message_url) {
    port = free_port();
    std::vector<std::string> args = {
        VODNODE_BINARY, "--root", root.string(), "--message-url",
        message_url,    "serve",  "--listen",    "127.0.0.1:" + std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"VOD_BROKER_SECRET=benchverification0secretabcdefghijk12"};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("VOD_", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start vodnode");
    posix_spawn_file_actions_destroy(&actions);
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
  double status_mb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
  }
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
};

struct Answer {
  int status = -1;
  std::string body;
};
Answer get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(300, 0);
  auto res = client.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

void BM_ConcurrentVerification(benchmark::State& state) {
  const std::string target = kTargets[state.range(0)];
  bench::VerificationPeer peer(kVods);
  bench::ScratchMediaDb db;
  bench::fill_verification(kVods);
  vod::store_link::DB.remove_sessions();
  peer.point(db.dir);
  Serve serve(db.dir, peer.message_url());
  std::vector<double> peak_mb, rss_ratio, time_ratio, shed, wrong;
  for (auto _ : state) {
    const double idle = serve.status_mb("VmRSS");
    auto t0 = Clock::now();
    const Answer lone = get(serve.port, target);
    const double lone_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (lone.status != 200) {
      state.SkipWithError(("a lone request answered " + std::to_string(lone.status)).c_str());
      return;
    }
    serve.reset_peak();
    std::atomic<int> not_200{0}, bad{0};
    std::latch go(kClients + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&] {
        go.arrive_and_wait();
        const Answer a = get(serve.port, target);
        if (a.status == 503) {
          ++not_200;
        } else if (a.status != 200 || a.body != lone.body) {
          ++bad;
        }
      });
    t0 = Clock::now();
    go.arrive_and_wait();
    for (auto& c : clients) c.join();
    const double burst_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double peak = serve.status_mb("VmHWM");
    peak_mb.push_back(peak);
    rss_ratio.push_back(peak / idle);
    time_ratio.push_back(burst_ms / lone_ms);
    shed.push_back(not_200.load());
    wrong.push_back(bad.load());
  }
  bench::report(state, "peak_rss_MB", peak_mb);
  bench::report(state, "peak_over_idle_rss", rss_ratio);
  bench::report(state, "burst_over_lone_time", time_ratio);
  bench::report(state, "answers_503", shed);
  bench::report(state, "answers_wrong", wrong);
  if (*std::max_element(wrong.begin(), wrong.end()) > 0)
    state.SkipWithError("an answer was neither 503 nor the lone request's");
  if (*std::max_element(peak_mb.begin(), peak_mb.end()) >= 1024)
    state.SkipWithError("peak resident size reached 1 GB");
}
BENCHMARK(BM_ConcurrentVerification)
    ->ArgName("route")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
