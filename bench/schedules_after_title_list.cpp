// The first GET /schedules page (50 of 20,000 schedules) on the thread that
// has just built and kept the title list of 100,000 titles, as a serving
// node does on /files, against the same page in steady state on that
// thread (the median of the 20 pages that follow). Beside it, the same
// first page after a sweep of as many bytes as the build touches, which
// evicts the processor caches as the build does but frees nothing: the
// part of the first page's extra time that the caches explain.
//
// Reports first/steady and swept/steady with min/median/max over the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/scratch_media_db.hpp"
#include "bench/spread.hpp"
#include "bench/title_world.hpp"
#include "qvn/vod/content_api/files.hpp"
#include "qvn/vod/content_api/schedules.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
namespace files = vod::content_api::files;

constexpr long long kSchedules = 20000;
constexpr int kTitles = 100000;
constexpr int kSteadyPages = 20;

void fill_schedules() {
  auto& s = vod::store_link::DB.session();
  for (long long i = 1; i <= kSchedules; ++i) {
    const std::string name = "title_" + std::to_string(i);
    s.exec("INSERT INTO vod (id, name, available) VALUES (?, ?, 1)", i, name);
    s.exec(
        "INSERT INTO schedules (vod_id, title_metadata, start_datetime, status, "
        "download_type) VALUES (?, ?, '2024-06-01 10:00:00.000000', 'WAITING', 'cloud')",
        name, "Title " + std::to_string(i));
  }
  s.commit();
}

double page_ms() {
  const auto t0 = Clock::now();
  auto page = vod::content_api::schedules::list(std::string("0"), std::string("50"), std::nullopt);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (page.size() != 50) throw std::runtime_error("wrong page size");
  return ms;
}

double steady_ms() {
  std::vector<double> pages;
  for (int i = 0; i < kSteadyPages; ++i) pages.push_back(page_ms());
  std::sort(pages.begin(), pages.end());
  return pages[pages.size() / 2];
}

// Reads and writes `bytes` of memory held since before the round.
void sweep(std::vector<char>& area) {
  for (std::size_t i = 0; i < area.size(); i += 64) area[i] = static_cast<char>(area[i] + 1);
  benchmark::DoNotOptimize(area.data());
}

void BM_FirstSchedulesPageAfterTitleList(benchmark::State& state) {
  bench::ScratchMediaDb db;
  bench::Redis redis;  // the list's count is written to the broker
  bench::Upstream upstream(kTitles);
  bench::point_at(db, upstream.port);
  fill_schedules();
  std::vector<char> area(64u << 20);
  std::vector<double> first_ratio, swept_ratio, first_ms, steady, build;
  for (auto _ : state) {
    // A fresh store each round: the build runs every time.
    files::set_cache(std::make_shared<files::TitleListStore>());
    steady_ms();  // warm
    sweep(area);
    const double swept = page_ms();
    const double before = steady_ms();

    const auto t0 = Clock::now();
    const files::List kept = files::stored_list();
    build.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (kept->size() == 0) throw std::runtime_error("no titles");
    const double first = page_ms();
    const double after = steady_ms();

    first_ratio.push_back(first / after);
    swept_ratio.push_back(swept / before);
    first_ms.push_back(first);
    steady.push_back(after);
    files::set_cache(nullptr);
  }
  qvn::bench::report(state, "first/steady", first_ratio);
  qvn::bench::report(state, "swept/steady", swept_ratio);
  qvn::bench::report(state, "first_ms", first_ms);
  qvn::bench::report(state, "steady_ms", steady);
  qvn::bench::report(state, "build_ms", build);
}
BENCHMARK(BM_FirstSchedulesPageAfterTitleList)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
