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
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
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
    auto& s = vod::store_link::DB.session();
    for (int i = 1; i <= kRows; ++i) {
      s.exec(
          "INSERT INTO schedules (vod_id, title_metadata, start_datetime, status, download_type) "
          "VALUES (?, ?, '2024-01-05 13:04:05.000000', ?, 'cloud')",
          "vod" + std::to_string(i), "Título " + std::to_string(i),
          i % 3 ? "COMPLETED" : "WAITING");
      s.exec("INSERT INTO file_location (vod_id, location) VALUES (?, ?)", i,
             i % 2 ? "cloud" : "local");
    }
    s.commit();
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

}  // namespace

BENCHMARK_MAIN();
