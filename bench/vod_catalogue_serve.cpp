// 64 concurrent GET /vods pages against a real `vodnode serve` over
// 100,000 vods and a 200,000-entry "vods:minimal", all of the same page
// (/0), each of another page (/1, so no two can share a build) or all of
// the whole unpaged list (/2, 21 MB an answer; /3 asking for it gzipped):
// every answer must be a 200, and the server's peak resident size (VmHWM)
// stays under 1 GB. Each
// round is set against a bare baseline of the same run: the server's
// resident size when idle, and the same 64 requests sent one after another
// (time of the burst over time of the sequence). Ratios and sizes with
// their spread over the rounds.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/scratch_media_db.hpp"
#include "bench/serve_process.hpp"
#include "bench/spread.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;
enum Pages { kSamePage, kDistinctPages, kWholeList, kWholeListGzip };
// The page of client `i`.
std::string target(long mode, int i) {
  if (mode == kWholeList || mode == kWholeListGzip) return "/vods";
  return "/vods?offset=" + std::to_string(mode == kDistinctPages ? 100 + 50 * i : 100) +
         "&limit=50";
}

using bench::Serve;

// A gzip client is answered from a copy of the text, compressed.
int get_status(int port, const std::string& path, bool gzip = false) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(300, 0);
  httplib::Headers headers;
  if (gzip) headers.emplace("Accept-Encoding", "gzip");
  auto res = client.Get(path, headers);
  return res ? res->status : -1;
}

void BM_ConcurrentCatalogue(benchmark::State& state) {
  bench::ScratchMediaDb db;
  bench::Redis redis;
  bench::fill_catalogue(100000, 200000);
  vod::store_link::DB.remove_sessions();
  db.no_upstream();
  Serve serve(db.dir, redis.port);
  const long mode = state.range(0);
  if (get_status(serve.port, target(false, 0)) != 200) {
    state.SkipWithError("GET /vods did not answer 200");
    return;
  }
  std::vector<double> peak_mb, rss_ratio, time_ratio, not_ok;
  for (auto _ : state) {
    const double idle = serve.status_mb("VmRSS");
    auto t0 = Clock::now();
    int sequential_failures = 0;
    for (int i = 0; i < kClients; ++i)
      sequential_failures += get_status(serve.port, target(mode, i), mode == kWholeListGzip) != 200;
    const double sequential_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    serve.reset_peak();
    std::atomic<int> failures{0};
    std::latch go(kClients + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        go.arrive_and_wait();
        if (get_status(serve.port, target(mode, i), mode == kWholeListGzip) != 200) ++failures;
      });
    t0 = Clock::now();
    go.arrive_and_wait();
    for (auto& c : clients) c.join();
    const double burst_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double peak = serve.status_mb("VmHWM");
    peak_mb.push_back(peak);
    rss_ratio.push_back(peak / idle);
    time_ratio.push_back(burst_ms / sequential_ms);
    not_ok.push_back(failures.load() + sequential_failures);
  }
  qvn::bench::report(state, "peak_rss_MB", peak_mb);
  qvn::bench::report(state, "peak_over_idle_rss", rss_ratio);
  qvn::bench::report(state, "burst_over_sequence_time", time_ratio);
  qvn::bench::report(state, "answers_not_200", not_ok);
  if (*std::max_element(not_ok.begin(), not_ok.end()) > 0)
    state.SkipWithError("some GET /vods did not answer 200");
}
BENCHMARK(BM_ConcurrentCatalogue)
    ->Arg(kSamePage)
    ->Arg(kDistinctPages)
    ->Arg(kWholeList)
    ->Arg(kWholeListGzip)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
