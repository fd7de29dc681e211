// GET /schedules over 100,000 schedules (each with its vod row) with a
// page of 50, against the bare reads of the same page: the listing's own
// SQL (the join with the vod rows, and for a position counted from the end
// the count before it) with no row rendered. Three pages: at the start
// (offset 0), at the end counted from the end (offset -50, no limit) and
// the same page by its position (offset 99950). Rounds alternate listing
// and bare reads; each page reports the ratio List/Bare with its
// min/median/max over the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/scratch_media_db.hpp"
#include "bench/spread.hpp"
#include "qvn/vod/content_api/schedules.hpp"

namespace {

using namespace qvn;
constexpr long long kRows = 100000;

// Built once for every benchmark of the program.
bench::ScratchMediaDb& catalogue() {
  static std::unique_ptr<bench::ScratchMediaDb> db = [] {
    auto made = std::make_unique<bench::ScratchMediaDb>();
    auto& s = vod::store_link::DB.session();
    s.exec("INSERT INTO multimedia (id) VALUES (7)");
    for (long long i = 1; i <= kRows; ++i) {
      const std::string name = "title_" + std::to_string(i);
      s.exec("INSERT INTO vod (id, name, id_multimedia, available) VALUES (?, ?, ?, 1)", i, name,
             i % 3 == 0 ? std::optional<long long>(7) : std::nullopt);
      s.exec(
          "INSERT INTO schedules (vod_id, title_metadata, start_datetime, status, "
          "download_type) VALUES (?, ?, '2024-06-01 10:00:00.000000', 'WAITING', 'cloud')",
          name, "Title " + std::to_string(i));
    }
    s.commit();
    return made;
  }();
  return *db;
}

using Clock = std::chrono::steady_clock;

constexpr const char* kJoin = " FROM schedules AS s LEFT OUTER JOIN vod AS v ON v.name = s.vod_id";

// The rows of one page as the listing reads them, not rendered.
std::size_t bare_page(long long offset) {
  auto& s = vod::store_link::DB.session();
  long long start = offset;
  if (offset < 0) start += *s.scalar(std::string("SELECT count(*)") + kJoin).as<long long>();
  const auto rows = s.query(
      std::string("SELECT s.id, s.vod_id, s.title_metadata, s.start_datetime, s.end_datetime, "
                  "s.status, s.alert_message, s.download_type, v.id_multimedia") +
          kJoin + " LIMIT 50 OFFSET ?",
      start);
  return rows.size();
}

// Milliseconds for `reps` calls of `f`.
template <class F>
double timed(int reps, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One round per iteration: `reps` listings of the page, then `reps` bare
// reads of it.
void BM_Page(benchmark::State& state, const char* offset, std::optional<std::string> limit,
             int reps) {
  catalogue();
  const long long bare_offset = std::stoll(offset);
  std::vector<double> ratio, list_ms, bare_ms;
  for (auto _ : state) {
    const double list = timed(reps, [&] {
      auto page = vod::content_api::schedules::list(std::string(offset), limit, std::nullopt);
      if (page.size() != 50) state.SkipWithError("wrong page size");
      benchmark::DoNotOptimize(page);
    });
    const double bare = timed(reps, [&] {
      if (bare_page(bare_offset) != 50) state.SkipWithError("wrong page size");
    });
    ratio.push_back(list / bare);
    list_ms.push_back(list / reps);
    bare_ms.push_back(bare / reps);
  }
  qvn::bench::report(state, "List/Bare", ratio);
  qvn::bench::report(state, "list_ms", list_ms);
  qvn::bench::report(state, "bare_ms", bare_ms);
}

BENCHMARK_CAPTURE(BM_Page, start, "0", "50", 200)->Iterations(9)->Unit(benchmark::kMillisecond);
// offset -50 without a limit: the last 50 rows.
BENCHMARK_CAPTURE(BM_Page, end_from_the_end, "-50", std::nullopt, 1)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Page, end_by_position, "99950", "50", 1)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
