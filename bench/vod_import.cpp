// Importing 10,000 upstream vod records (each with its multimedia group,
// 3 subtitles and metadata with people, genres and commercial terms)
// through Vod::add into a fresh media database: with one commit per record,
// as a schedule completion commits each title, against one commit for all.
// Reports records/s (wall clock) for both; each runs once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/scratch_media_db.hpp"
#include "platform/paths.hpp"
#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace qvn;

// The same count sets how many records are built and how many rows the import must leave in the
// vod table, or the run is marked as an error.
constexpr int kRecords = 10000;

// Record ids run from 1 to kRecords, and each record is built in full before any timing starts.
std::vector<Json> make_records() {
  std::vector<Json> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    long long id = i + 1;
    // Three consecutive records share a group: i = 0, 1 and 2 give group 1, and i = 3 gives group
    // 2. Record 10,000 (i = 9999) alone fills the last group, 3334.
    long long group = i / 3 + 1;  // a title in three files
    Json subtitles = Json::array();
    for (int k = 0; k < 3; ++k) {
      // Subtitle ids are id * 10 + k with k below 10, so they never collide across records: record
      // 1 gets 10, 11 and 12, and record 2 gets 20, 21 and 22.
      subtitles.push_back({{"id", id * 10 + k},
                           {"name", "Subtitle " + std::to_string(k)},
                           {"language", k == 0   ? "pt-BR"
                                        : k == 1 ? "en"
                                                 : "es"},
                           {"type", "srt"}});
    }
    // The people, genre, provider and studio ids wrap by modulo, so many records point at the same
    // ids. The two cast members are drawn from 1..500 and 501..1000, and directors from 1..300.
    // Each sale term takes the record's own id.
    Json metadata = {{"id", id},
                     {"originalTitle", "Original " + std::to_string(group)},
                     {"portugueseTitle", "Título " + std::to_string(group)},
                     {"season", i % 5},
                     {"episodeNumber", std::to_string(i % 3 + 1)},
                     {"category", "Series"},
                     {"year", 2000 + i % 24},
                     {"originalLanguage", "en"},
                     {"ageRating", "14"},
                     {"synopsis", std::string(400, 's')},
                     {"synopsisSummary", std::string(80, 'y')},
                     {"audio", "en,pt"},
                     {"nationSource", {{"id", 1}, {"initials", "BR"}}},
                     {"provider", {{"id", 1 + i % 10}, {"name", "Provider"}}},
                     {"studio", {{"id", 1 + i % 20}, {"name", "Studio"}}},
                     {"cast", Json::array({{{"id", 1 + i % 500}, {"name", "A"}},
                                           {{"id", 501 + i % 500}, {"name", "B"}}})},
                     {"genres", Json::array({{{"id", 1 + i % 12}, {"name", "Drama"}}})},
                     {"directors", Json::array({{{"id", 1 + i % 300}, {"name", "D"}}})},
                     {"saleTerms", Json::array({{{"id", id},
                                                 {"startDate", "2021-03-15"},
                                                 {"endDate", "2022-03-15"},
                                                 {"billingId", "bill"},
                                                 {"product", "prod"},
                                                 {"channel", "web"},
                                                 {"charge", "9.90"}}})}};
    // The multimedia group's originalTitle matches the metadata's for the same group.
    out.push_back(
        {{"id", id},
         {"name", "Title_" + std::to_string(id)},
         {"path", "/vod/Title_" + std::to_string(id)},
         {"created_at_vod", "2021-03-15T10:20:30.123"},
         {"updated_at_vod", "2022-01-02T03:04:05.000001"},
         {"size", 1048576 + i},
         {"available", true},
         {"video_duration", "01:30:00"},
         {"id_multimedia", group},
         {"multimedia", {{"id", group}, {"originalTitle", "Original " + std::to_string(group)}}},
         {"subtitles", std::move(subtitles)},
         {"metadata", std::move(metadata)}});
  }
  return out;
}

// The function-local static builds the input once and returns the same vector on later calls.
// import_all calls this before its timed loop, so building is never timed.
const std::vector<Json>& records() {
  static const std::vector<Json> r = make_records();
  return r;
}

using Scratch = qvn::bench::ScratchMediaDb;

void import_all(benchmark::State& state, bool commit_each) {
  const auto& input = records();
  for (auto _ : state) {
    // Setting up the scratch database and its session is kept out of the measured time.
    state.PauseTiming();
    {
      // Scoping the scratch database in this block destroys it before timing resumes below.
      Scratch scratch;
      auto& session = vod::store_link::DB.session();
      state.ResumeTiming();
      vod::vod_entities::Vod vod;
      // One Vod object takes every record in order, writing through the shared DB link.
      for (const auto& record : input) {
        vod.add(record, vod::store_link::DB);
        // Per-record mode pays a commit for each of the 10,000 records, and the other mode pays
        // none inside the loop.
        if (commit_each) session.commit();
      }
      // In one-commit mode this is the only commit. In per-record mode it follows the loop's
      // commit of the last record.
      session.commit();
      state.PauseTiming();
      // Counting the stored rows runs with timing paused, so the check adds nothing to the
      // measured rate.
      auto stored = session.scalar("SELECT count(*) FROM vod").as<long long>();
      if (stored != kRecords) state.SkipWithError("not every record was stored");
    }
    // Timing is running again when the iteration ends, as the benchmark loop requires.
    state.ResumeTiming();
  }
  // kIsRate divides by the elapsed time, which is wall clock under UseRealTime. With one
  // iteration, 10,000 records in 4 s reports 2,500 records/s.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_VodImportCommitPerRecord(benchmark::State& state) { import_all(state, true); }
void BM_VodImportOneCommit(benchmark::State& state) { import_all(state, false); }

// Wall-clock time: a commit's cost is mostly waiting for the disk.
BENCHMARK(BM_VodImportCommitPerRecord)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VodImportOneCommit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
