// Heap held by one run of each verification check over 100,000 vods, in
// process, against the upstream lists served on loopback: the peak of live
// heap bytes during the run (the whole process's allocator, SQLite and the
// HTTP client included). The bare baseline of the same round is fetching
// the same upstream list into a text, which any check must do; the ratio
// is check peak over that. Figures with their spread over the rounds.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/heap_meter.hpp"
#include "bench/scratch_media_db.hpp"
#include "bench/spread.hpp"
#include "bench/verification_world.hpp"
#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/node_settings.hpp"
#include "qvn/vod/content_api/verification.hpp"
#include "qvn/vod/engine_settings.hpp"

namespace {

using namespace qvn;
namespace verification = vod::content_api::verification;
constexpr int kVods = 100000;
enum Check { kUpdated, kActions, kAvailable };

void BM_CheckHeap(benchmark::State& state) {
  const auto check = static_cast<Check>(state.range(0));
  auto previous = platform::console::set_stdout_sink([](std::string_view) {});
  bench::VerificationPeer peer(kVods);
  bench::ScratchMediaDb scratch;
  peer.point(scratch.dir);
  vod::engine_settings::load();
  auto addresses = platform::node_settings::addresses();
  addresses.message_url = peer.message_url();
  platform::node_settings::set_addresses(addresses);
  bench::fill_verification(kVods);
  const std::string list = std::string("http://127.0.0.1:") + std::to_string(peer.port) +
                           (check == kUpdated   ? "/info/minimal?offset=0"
                            : check == kActions ? "/quarantine"
                                                : "/availables");
  std::vector<double> peak_mb, bare_mb, ratio;
  for (auto _ : state) {
    const auto bare = bench::heap::use_of([&] {
      auto answer = platform::http::get(list);
      benchmark::DoNotOptimize(answer.body.data());
    });
    const auto used = bench::heap::use_of([&] {
      switch (check) {
        case kUpdated:
          verification::verify_update_at();
          break;
        case kActions:
          verification::verify_quarantine_actions("1", std::nullopt);
          break;
        case kAvailable:
          verification::verify_available();
          break;
      }
    });
    vod::store_link::DB.remove_sessions();
    peak_mb.push_back(static_cast<double>(used.peak) / (1 << 20));
    bare_mb.push_back(static_cast<double>(bare.peak) / (1 << 20));
    ratio.push_back(static_cast<double>(used.peak) / static_cast<double>(bare.peak));
  }
  platform::console::set_stdout_sink(previous);
  bench::report(state, "peak_heap_MB", peak_mb);
  bench::report(state, "bare_fetch_MB", bare_mb);
  bench::report(state, "peak_over_fetch", ratio);
}
BENCHMARK(BM_CheckHeap)
    ->ArgName("check")
    ->Arg(kUpdated)
    ->Arg(kActions)
    ->Arg(kAvailable)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
