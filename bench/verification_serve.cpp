// 256 concurrent requests of each heavy verification route against a real
// `vodnode serve` over 100,000 vods, with the upstream lists (a 100,000-entry
// minimal list, quarantine actions for every vod, every vod available)
// served by this program: every answer must be a 200 or a 503, each 200
// identical to a lone request's, and the server's peak resident size
// (VmHWM) stays under 1 GB. Each round is set against bare baselines of the
// same run: the server's resident size when idle and the time of one lone
// request (the burst is served by two runs: the one under way and the one
// all later requests share). Ratios and sizes with their spread.
//
// BM_UpdateCheckGrowth: the update check's time at 1,000,000 vods over its
// time at 100,000.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_media_db.hpp"
#include "bench/serve_process.hpp"
#include "bench/spread.hpp"
#include "bench/verification_world.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
constexpr int kVods = 100000;
constexpr int kClients = 256;
const char* const kTargets[] = {"/vods/verify/updated", "/vods/quarantine/actions?start=1",
                                "/vods/verify/available"};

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
  bench::Serve serve(db.dir, {"--message-url", peer.message_url()}, {});
  bench::BurstRounds rounds;
  for (auto _ : state) {
    const double idle = serve.status_mb("VmRSS");
    const auto t0 = Clock::now();
    const Answer lone = get(serve.port, target);
    const double lone_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (lone.status != 200) {
      state.SkipWithError(("a lone request answered " + std::to_string(lone.status)).c_str());
      return;
    }
    serve.reset_peak();
    const bench::Burst seen = bench::burst(kClients, [&] {
      const Answer one = get(serve.port, target);
      return one.status == 200 && one.body == lone.body ? 0 : one.status == 200 ? -1 : one.status;
    });
    rounds.add(serve, idle, lone_ms, seen);
  }
  rounds.report(state, 1024);
}
BENCHMARK(BM_ConcurrentVerification)
    ->ArgName("route")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The update check at 1,000,000 vods against the same check at 100,000
// (the bare baseline), two servers of the same build side by side, each
// with its own upstream list: the check must grow with the catalogue, not
// faster. Both answer the same before anything is timed.
void BM_UpdateCheckGrowth(benchmark::State& state) {
  constexpr int kSmall = 100000, kLarge = 1000000;
  const std::string target = "/vods/verify/updated";
  bench::VerificationPeer small_peer(kSmall), large_peer(kLarge);
  bench::ScratchMediaDb small_db;
  bench::fill_verification(kSmall);
  vod::store_link::DB.remove_sessions();
  small_peer.point(small_db.dir);
  bench::Serve small(small_db.dir, {"--message-url", small_peer.message_url()}, {});
  bench::ScratchMediaDb large_db;  // the process's database from here on
  bench::fill_verification(kLarge);
  vod::store_link::DB.remove_sessions();
  large_peer.point(large_db.dir);
  bench::Serve large(large_db.dir, {"--message-url", large_peer.message_url()}, {});

  auto timed = [&](const bench::Serve& serve, Answer* answer = nullptr) {
    const auto t0 = Clock::now();
    Answer got = get(serve.port, target);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (got.status != 200)
      throw std::runtime_error("the update check answered " + std::to_string(got.status));
    if (answer) *answer = std::move(got);
    return ms;
  };
  Answer small_answer, large_answer;
  timed(small, &small_answer);
  timed(large, &large_answer);
  if (small_answer.body != large_answer.body) {
    state.SkipWithError("the two catalogues answer the update check differently");
    return;
  }
  std::vector<double> ratio, small_ms, large_ms;
  for (auto _ : state) {
    const double a = timed(small);
    const double b = timed(large);
    ratio.push_back(b / a);
    small_ms.push_back(a);
    large_ms.push_back(b);
  }
  bench::report(state, "large_over_small_time", ratio);
  bench::report(state, "small_ms", small_ms);
  bench::report(state, "large_ms", large_ms);
}
BENCHMARK(BM_UpdateCheckGrowth)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
