// Peak heap of one cold GET /files at 100,000 titles (the list built from
// upstream into an empty store, then a page or the whole list answered and
// encoded as sent), against a bare baseline measured in the same rounds:
// the two upstream bodies fetched and held, and a text of the answer's size.
// The heap the store keeps afterwards (the stored list) is reported beside.
// No title is scheduled or downloaded, so every title of the answer asks the
// broker. Ratios and MB with min/median/max over the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/heap_meter.hpp"
#include "bench/spread.hpp"
#include "bench/title_world.hpp"
#include "platform/rest/helpers.hpp"
#include "qvn/vod/content_api/files.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/outbound.hpp"

namespace {

using namespace qvn;
namespace files = vod::content_api::files;
namespace rest = platform::rest;

constexpr double kMB = 1024.0 * 1024.0;
constexpr int kTitles = 100000;

// The answer's bytes as the server sends them; the store keeps the list.
std::size_t cold_get(const rest::Router& router, const std::string& target) {
  const auto answer = rest::call(router, rest::Verb::Get, target);
  if (answer.status != 200) throw std::runtime_error("GET /files failed");
  if (answer.is_raw) return answer.raw->size();
  const std::string sent = answer.body->dump(-1, ' ', false, rest::Json::error_handler_t::replace);
  return sent.size() + 1;
}

void bare(std::size_t answer_bytes) {
  const vod::engine_settings::VOD vod;
  auto minimal = vod::outbound::upstream_get(vod.getUrlMinimalUcat("0", std::nullopt));
  auto names = vod::outbound::upstream_get(vod.getUrlAvailablesUcat());
  std::string answer(answer_bytes, ' ');
  benchmark::DoNotOptimize(minimal);
  benchmark::DoNotOptimize(names);
  benchmark::DoNotOptimize(answer);
}

void BM_ColdFilesHeap(benchmark::State& state, const std::string& target) {
  bench::Upstream upstream(kTitles);
  bench::ScratchMediaDb scratch;
  bench::Redis redis;
  bench::point_at(scratch, upstream.port);
  rest::Router router;
  router.add(rest::route<vod::content_api::APIFiles>("/files"));
  files::set_cache(std::make_shared<files::TitleListStore>());
  const std::size_t bytes = cold_get(router, target);  // warms connections and caches
  std::vector<double> get_mb, bare_mb, ratio, stored_mb;
  for (auto _ : state) {
    const long long bare_heap = bench::heap::use_of([&] { bare(bytes); }).peak;
    files::set_cache(std::make_shared<files::TitleListStore>());
    const auto get = bench::heap::use_of([&] { cold_get(router, target); });
    files::set_cache(nullptr);
    get_mb.push_back(static_cast<double>(get.peak) / kMB);
    stored_mb.push_back(static_cast<double>(get.held) / kMB);
    bare_mb.push_back(static_cast<double>(bare_heap) / kMB);
    ratio.push_back(static_cast<double>(get.peak) / static_cast<double>(bare_heap));
  }
  qvn::bench::report(state, "get_heap_MB", get_mb);
  qvn::bench::report(state, "stored_MB", stored_mb);
  qvn::bench::report(state, "bare_heap_MB", bare_mb);
  qvn::bench::report(state, "heap_ratio", ratio);
  state.counters["answer_MB"] = static_cast<double>(bytes) / kMB;
}

BENCHMARK_CAPTURE(BM_ColdFilesHeap, page, std::string("/files?offset=100&limit=50"))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColdFilesHeap, whole_list, std::string("/files"))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
