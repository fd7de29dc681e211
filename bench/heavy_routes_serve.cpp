// 256 concurrent requests of each heavy listing against a real `vodnode
// serve` over 100,000 vods, schedules and file locations: the unpaged
// schedule list, the file locations, the title list of a process that has
// not built it yet (a fresh server each round, its upstream a loopback
// catalogue of 100,000 titles) and the whole vod list. Every answer must be
// a 200 or a 503, each 200 the same bytes as a lone request's, and the
// server's peak resident size (VmHWM) stay under 1 GB. Each round is set
// against a bare baseline of the same run: the server's resident size when
// idle, and the time of the same request sent alone (the burst's time is
// reported as a multiple of it). Figures with their spread over the rounds.
//
// BM_LongRunningCpu: the server CPU and page faults per request of the same
// listings in a server that has run a while, against the same build with
// the allocator at its own thresholds.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/scratch_media_db.hpp"
#include "bench/serve_process.hpp"
#include "bench/spread.hpp"
#include "bench/title_world.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
constexpr int kClients = 256;
constexpr int kRows = 100000;
constexpr double kPeakLimitMb = 1024;

enum Route { kSchedules, kFileLocation, kColdFiles, kWholeVods };
const char* path_of(long route) {
  switch (route) {
    case kSchedules:
      return "/schedules";
    case kFileLocation:
      return "/file_location";
    case kColdFiles:
      return "/files";
    default:
      return "/vods";
  }
}

// What a client saw of an answer: its status and a digest of its body,
// taken as the bytes arrive (256 whole answers would not fit the
// benchmark's own memory).
struct Seen {
  int status = -1;
  std::size_t size = 0;
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  bool same_body(const Seen& other) const { return size == other.size && hash == other.hash; }
};

Seen fetch(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(120, 0);
  client.set_read_timeout(300, 0);
  Seen seen;
  auto res = client.Get(
      path,
      [&](const httplib::Response& r) {
        seen.status = r.status;
        return true;
      },
      [&](const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          seen.hash ^= static_cast<unsigned char>(data[i]);
          seen.hash *= 1099511628211ull;
        }
        seen.size += n;
        return true;
      });
  if (!res) seen.status = -1;
  return seen;
}

// 100,000 vods (with 1 KB synopses and a 100,000-entry "vods:minimal"),
// one schedule and one file location per vod, and the upstream catalogue
// the title list is built from.
struct World {
  bench::ScratchMediaDb db;
  bench::Redis redis;
  bench::Upstream upstream{kRows};
  World() {
    bench::fill_catalogue(kRows, kRows);
    bench::add_schedules(kRows);
    bench::add_file_locations(kRows);
    vod::store_link::DB.session().commit();
    vod::store_link::DB.remove_sessions();
    bench::point_at(db, upstream.port);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_HeavyRoute(benchmark::State& state) {
  World& w = world();
  const long route = state.range(0);
  const std::string path = path_of(route);
  std::unique_ptr<bench::Serve> serve;
  auto fresh = [&] {
    serve.reset();
    serve = std::make_unique<bench::Serve>(w.db.dir, w.redis.port);
  };
  fresh();
  bench::BurstRounds rounds;
  for (auto _ : state) {
    // The bare baseline: the same request alone.
    if (route == kColdFiles) fresh();
    const auto t0 = Clock::now();
    const Seen lone = fetch(serve->port, path);
    const double lone_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (lone.status != 200) {
      state.SkipWithError(("GET " + path + " alone did not answer 200").c_str());
      return;
    }
    if (route == kColdFiles) fresh();  // the burst finds no list either

    const double idle = serve->status_mb("VmRSS");
    serve->reset_peak();
    const bench::Burst seen = bench::burst(kClients, [&] {
      const Seen one = fetch(serve->port, path);
      return one.status == 200 && one.same_body(lone) ? 0 : one.status == 200 ? -1 : one.status;
    });
    rounds.add(*serve, idle, lone_ms, seen);
  }
  rounds.report(state, kPeakLimitMb);
}
BENCHMARK(BM_HeavyRoute)
    ->ArgName("route")
    ->Arg(kSchedules)
    ->Arg(kFileLocation)
    ->Arg(kColdFiles)
    ->Arg(kWholeVods)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Server CPU (utime + stime of /proc/<pid>/stat) and minor page faults per
// request of a whole heavy listing, sent one after another to a server that
// has run a while, against the bare baseline of the same build with the
// allocator left at its own thresholds (VODNODE_ALLOCATOR_DEFAULTS), run
// side by side in the same rounds. Both must answer the same bytes before
// anything is timed.
void BM_LongRunningCpu(benchmark::State& state) {
  World& w = world();
  const long route = state.range(0);
  const std::string path = path_of(route);
  const int requests = route == kWholeVods ? 10 : route == kSchedules ? 20 : 100;
  bench::Serve tuned(w.db.dir, w.redis.port);
  ::setenv("VODNODE_ALLOCATOR_DEFAULTS", "1", 1);
  bench::Serve defaults(w.db.dir, w.redis.port);
  ::unsetenv("VODNODE_ALLOCATOR_DEFAULTS");

  const Seen expected = fetch(defaults.port, path);
  const Seen tuned_seen = fetch(tuned.port, path);
  if (expected.status != 200 || !tuned_seen.same_body(expected)) {
    state.SkipWithError(("GET " + path + " answers other bytes than the baseline").c_str());
    return;
  }
  // Long-running: both have served a few of each heavy listing first.
  for (Route other : {kSchedules, kFileLocation, kWholeVods})
    for (int i = 0; i < 2; ++i)
      for (const bench::Serve* serve : {&tuned, &defaults}) fetch(serve->port, path_of(other));

  // Per request: CPU seconds and faults of `serve` over `requests` requests.
  auto measure = [&](const bench::Serve& serve) {
    const bench::Usage before = bench::usage_of(serve.pid);
    for (int i = 0; i < requests; ++i)
      if (!fetch(serve.port, path).same_body(expected))
        throw std::runtime_error("GET " + path + " answered other bytes");
    const bench::Usage after = bench::usage_of(serve.pid);
    return bench::Usage{(after.cpu_s - before.cpu_s) / requests,
                        (after.faults - before.faults) / requests};
  };
  std::vector<double> ratio, tuned_ms, defaults_ms, tuned_faults, defaults_faults, peak;
  for (auto _ : state) {
    const bench::Usage a = measure(tuned);
    const bench::Usage b = measure(defaults);
    ratio.push_back(a.cpu_s / b.cpu_s);
    tuned_ms.push_back(a.cpu_s * 1000);
    defaults_ms.push_back(b.cpu_s * 1000);
    tuned_faults.push_back(a.faults);
    defaults_faults.push_back(b.faults);
  }
  bench::report(state, "cpu_over_defaults", ratio);
  bench::report(state, "cpu_ms", tuned_ms);
  bench::report(state, "defaults_cpu_ms", defaults_ms);
  bench::report(state, "faults", tuned_faults);
  bench::report(state, "defaults_faults", defaults_faults);
  state.counters["rss_MB"] = tuned.status_mb("VmRSS");
  state.counters["defaults_rss_MB"] = defaults.status_mb("VmRSS");
}
BENCHMARK(BM_LongRunningCpu)
    ->ArgName("route")
    ->Arg(kSchedules)
    ->Arg(kFileLocation)
    ->Arg(kWholeVods)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
