// The downloadable-title list and bulk scheduling at 10,000 and 100,000
// titles, each beside its floor:
//   ColdList: the cold build (both upstream lists fetched over loopback,
//   grouped, filtered, sorted) against two floors measured in the same
//   rounds, in alternating order, on the same clock: TreeFloor (the same two
//   fetches, each body parsed into a tree, the titles stably sorted) and
//   EventFloor (the same fetches, each body read as events building nothing
//   but the titles, the same sort). Ratios with min/median/max;
//   WarmPage (a page of 50 with statuses from the schedules table)
//                        vs SchedulesScan (one bare scan of `schedules`);
//   BulkSchedule (the worker: names query, skip set, inserts, one commit)
//                        vs BareInsert (prepared inserts in one transaction).
// Every title of the warm page is scheduled, so the page needs no broker.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/spread.hpp"
#include "bench/title_world.hpp"
#include "qvn/vod/content_api/files.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/outbound.hpp"

namespace {

using namespace qvn;
using Json = nlohmann::ordered_json;
namespace files = vod::content_api::files;
using bench::point_at;
using bench::Upstream;
using Clock = std::chrono::steady_clock;

platform::http::Response fetch_minimal(const vod::engine_settings::VOD& vod) {
  return vod::outbound::upstream_get(vod.getUrlMinimalUcat("0", std::nullopt));
}
platform::http::Response fetch_availables(const vod::engine_settings::VOD& vod) {
  return vod::outbound::upstream_get(vod.getUrlAvailablesUcat());
}

// Titles by code point, equal ones in list order: the build's sort.
template <class Key>
void sort_titles(std::vector<std::pair<Key, std::size_t>>& keys) {
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

void tree_floor() {
  const vod::engine_settings::VOD vod;
  const Json minimal = Json::parse(fetch_minimal(vod).body);
  const Json names = Json::parse(fetch_availables(vod).body);
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(minimal.size());
  for (std::size_t i = 0; i < minimal.size(); ++i)
    keys.emplace_back(minimal[i]["titleMetadata"].get_ref<const std::string&>(), i);
  sort_titles(keys);
  benchmark::DoNotOptimize(names);
  benchmark::DoNotOptimize(keys);
}

// Reads every event of a body; keeps only the values of `titleMetadata`.
struct Titles : nlohmann::json_sax<Json> {
  std::vector<std::pair<std::string, std::size_t>> keys;
  int depth = 0;
  bool title = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& s) override {
    if (title && depth == 2) keys.emplace_back(std::move(s), keys.size());
    title = false;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool key(string_t& k) override {
    title = depth == 2 && k == "titleMetadata";
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void event_floor() {
  const vod::engine_settings::VOD vod;
  Titles minimal, names;
  Json::sax_parse(fetch_minimal(vod).body, &minimal);
  Json::sax_parse(fetch_availables(vod).body, &names);
  sort_titles(minimal.keys);
  benchmark::DoNotOptimize(minimal.keys);
}

void cold_list() { benchmark::DoNotOptimize(files::build_titles()); }

template <class F>
double ms_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_ColdList(benchmark::State& state) {
  Upstream upstream(static_cast<int>(state.range(0)));
  bench::ScratchMediaDb scratch;
  point_at(scratch, upstream.port);
  cold_list();  // warm the connections and the allocator for every side
  std::vector<double> tree_ratio, event_ratio, list_ms, tree_ms, event_ms;
  bool build_first = false;
  for (auto _ : state) {
    double list = 0, tree = 0, event = 0;
    if (build_first) list = ms_of(cold_list);
    tree = ms_of(tree_floor);
    event = ms_of(event_floor);
    if (!build_first) list = ms_of(cold_list);
    build_first = !build_first;
    tree_ratio.push_back(list / tree);
    event_ratio.push_back(list / event);
    list_ms.push_back(list);
    tree_ms.push_back(tree);
    event_ms.push_back(event);
  }
  qvn::bench::report(state, "tree_ratio", tree_ratio);
  qvn::bench::report(state, "event_ratio", event_ratio);
  qvn::bench::report(state, "list_ms", list_ms);
  qvn::bench::report(state, "tree_ms", tree_ms);
  qvn::bench::report(state, "event_ms", event_ms);
}

void schedule_all_titles(int n) {
  auto& session = vod::store_link::DB.session();
  session.begin();
  for (int i = 0; i < n; ++i)
    session.exec(
        "INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, 't', 'WAITING')",
        "Title_" + std::to_string(i));
  session.commit();
}

void BM_SchedulesScan(benchmark::State& state) {
  bench::ScratchMediaDb scratch;
  schedule_all_titles(static_cast<int>(state.range(0)));
  auto& session = vod::store_link::DB.session();
  for (auto _ : state)
    benchmark::DoNotOptimize(session.query("SELECT vod_id, status FROM schedules"));
}

void BM_WarmPage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Upstream upstream(n);
  bench::ScratchMediaDb scratch;
  point_at(scratch, upstream.port);
  schedule_all_titles(n);
  const files::Titles list = files::build_titles();
  for (auto _ : state)
    benchmark::DoNotOptimize(files::page_text(list, std::string("100"), std::string("50")));
}

Json available_entries(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back(Json{{"name", "Title_" + std::to_string(i)},
                        {"titleMetadata", "Título " + std::to_string(i)},
                        {"status", "Available"}});
  return list;
}

void BM_BulkSchedule(benchmark::State& state) {
  const Json list = available_entries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::ScratchMediaDb scratch;
      auto token = vod::content_api::APIScheduleAll::LOCK.try_acquire();
      state.ResumeTiming();
      files::process_vods(vod::store_link::DB, list, std::string("local"), std::move(*token));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

void BM_BareInsert(benchmark::State& state) {
  const Json list = available_entries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::ScratchMediaDb scratch;
      auto& session = vod::store_link::DB.session();
      state.ResumeTiming();
      session.begin();
      for (const auto& e : list)
        session.exec(
            "INSERT INTO schedules (vod_id, title_metadata, status, download_type) "
            "VALUES (?, ?, 'WAITING', 'local')",
            e["name"].get_ref<const std::string&>(),
            e["titleMetadata"].get_ref<const std::string&>());
      session.commit();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ColdList)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdList)->Arg(100000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchedulesScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkSchedule)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareInsert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
