// The downloadable-title list and bulk scheduling at 10,000 and 100,000
// titles, each beside its floor:
//   ColdBuild (both upstream lists fetched over loopback, grouped, filtered,
//   sorted)              vs ParseMinimal (parsing the same minimal list alone),
//                        with FetchOnly (the two transfers alone) beside it;
//   WarmPage (a page of 50 with statuses from the schedules table)
//                        vs SchedulesScan (one bare scan of `schedules`);
//   BulkSchedule (the worker: names query, skip set, inserts, one commit)
//                        vs BareInsert (prepared inserts in one transaction).
// Every title of the warm page is scheduled, so the page needs no broker.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/scratch_media_db.hpp"
#include "qvn/vod/content_api/files.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "qvn/vod/outbound.hpp"

namespace {

using namespace qvn;
using Json = nlohmann::ordered_json;
namespace files = vod::content_api::files;

// Every fifth title is one of a two-file group; all are illustrated and
// available.
Json minimal_list(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    const bool grouped = i % 5 == 0;
    list.push_back(Json{{"id", i},
                        {"name", "Title_" + std::to_string(i)},
                        {"id_multimedia", grouped ? Json(i / 10 + 1) : Json()},
                        {"size", 1000 + i},
                        {"have_poster", true},
                        {"have_thumbnail", true},
                        {"have_banner", false},
                        {"titleMetadata", "Título " + std::to_string((i * 7919) % n)},
                        {"updated_at_vod", "2024-02-03T04:05:06.5"}});
  }
  return list;
}

Json availables(int n) {
  Json names = Json::array();
  for (int i = 0; i < n; ++i) names.push_back("Title_" + std::to_string(i));
  return names;
}

// The upstream catalogue on loopback, serving the lists of `n` titles.
struct Upstream {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  explicit Upstream(int n) {
    const std::string minimal = minimal_list(n).dump();
    const std::string names = availables(n).dump();
    server.Get("/info/minimal", [minimal](const httplib::Request&, httplib::Response& res) {
      res.set_content(minimal, "application/json");
    });
    server.Get("/availables", [names](const httplib::Request&, httplib::Response& res) {
      res.set_content(names, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Upstream() {
    server.stop();
    thread.join();
  }
};

void point_at(const bench::ScratchMediaDb& scratch, int port) {
  std::filesystem::create_directories(scratch.dir / "usr/local/etc/vod");
  std::ofstream(scratch.dir / "usr/local/etc/vod/vod.json")
      << R"({"host": "127.0.0.1", "port": )" << port << "}";
  vod::engine_settings::load();
}

void BM_ParseMinimal(benchmark::State& state) {
  const std::string body = minimal_list(static_cast<int>(state.range(0))).dump();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(body));
}

// Both upstream bodies over loopback, not parsed: the transfer's share.
void BM_FetchOnly(benchmark::State& state) {
  Upstream upstream(static_cast<int>(state.range(0)));
  bench::ScratchMediaDb scratch;
  point_at(scratch, upstream.port);
  const vod::engine_settings::VOD vod;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vod::outbound::upstream_get(vod.getUrlMinimalUcat("0", std::nullopt)));
    benchmark::DoNotOptimize(vod::outbound::upstream_get(vod.getUrlAvailablesUcat()));
  }
}

void BM_ColdBuild(benchmark::State& state) {
  Upstream upstream(static_cast<int>(state.range(0)));
  bench::ScratchMediaDb scratch;
  point_at(scratch, upstream.port);
  for (auto _ : state) benchmark::DoNotOptimize(files::get_vod_list());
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
  const Json list = files::get_vod_list();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        files::get_global_vod_data(list, std::string("100"), std::string("50")));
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

BENCHMARK(BM_ParseMinimal)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdBuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SchedulesScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkSchedule)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareInsert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
