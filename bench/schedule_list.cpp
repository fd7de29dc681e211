// GET /schedules over 100,000 schedules (each with its vod row) with a
// page of 50, against a bare "SELECT ... LIMIT 50" over the same rows:
// a page at the start (offset 0), a page at the end counted from the end
// (offset -50) and the same page by its position (offset 99950).
// Compare the per-iteration times of each List/Bare pair.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "bench/scratch_media_db.hpp"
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

void BM_List(benchmark::State& state, const char* offset, std::optional<std::string> limit) {
  catalogue();
  for (auto _ : state) {
    auto page = vod::content_api::schedules::list(std::string(offset), limit, std::nullopt);
    if (page.size() != 50) state.SkipWithError("wrong page size");
    benchmark::DoNotOptimize(page);
  }
}

void BM_Bare(benchmark::State& state, long long offset) {
  catalogue();
  auto& s = vod::store_link::DB.session();
  for (auto _ : state) {
    auto rows = s.query(
        "SELECT id, vod_id, title_metadata, start_datetime, end_datetime, status, alert_message, "
        "download_type FROM schedules LIMIT 50 OFFSET ?",
        offset);
    if (rows.size() != 50) state.SkipWithError("wrong page size");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_JoinOnly(benchmark::State& state) {
  catalogue();
  auto& s = vod::store_link::DB.session();
  for (auto _ : state) {
    auto rows = s.query(
        "SELECT s.id, s.vod_id, s.title_metadata, s.start_datetime, s.end_datetime, s.status, "
        "s.alert_message, "
        "s.download_type, v.id_multimedia FROM schedules AS s LEFT OUTER JOIN vod AS v ON v.name = "
        "s.vod_id LIMIT 50 OFFSET 0");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_JoinOnly);

BENCHMARK_CAPTURE(BM_List, start, "0", "50");
BENCHMARK_CAPTURE(BM_Bare, start, 0LL);
// offset -50 without a limit: the last 50 rows.
BENCHMARK_CAPTURE(BM_List, end_from_the_end, "-50", std::nullopt);
BENCHMARK_CAPTURE(BM_List, end_by_position, "99950", "50");
BENCHMARK_CAPTURE(BM_Bare, end, kRows - 50);

}  // namespace

BENCHMARK_MAIN();
