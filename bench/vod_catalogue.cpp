// The vod catalogue at size: a GET /vods page over 100,000 vods whose
// metadata rows carry 1 KB synopses, with a 200,000-entry "vods:minimal" in
// a real redis-server, against the bare work it cannot avoid (the vod rows
// and the titles read, and one parse of "vods:minimal"): latency and peak
// heap, as ratios with their spread over the rounds (goal: within 2x).
// Then a bulk deletion of 1,000 names through the node's own API (a real
// server on an ephemeral port): wall time per name.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_media_db.hpp"
#include "platform/node_settings.hpp"
#include "platform/rest/server.hpp"
#include "platform/workers.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/content_api/vods.hpp"
#include "qvn/vod/store_link.hpp"

// Heap accounting of C++ allocations (SQLite's own allocations are the same
// on both sides and not counted).
namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
void note(long long delta) {
  long long now = g_live.fetch_add(delta) + delta;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  note(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
const std::string kSecret = "benchcatalogue0secretabcdefghijklmno1";

// A redis-server of our own on a fixed-for-the-run port.
struct Redis {
  pid_t pid = -1;
  int port = 0;
  Redis() {
    port = 20000 + static_cast<int>(::getpid() % 20000);
    const std::string p = std::to_string(port);
    const std::string pass = kSecret + "9";
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     p,
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--loglevel",
                                     "warning",
                                     "--requirepass",
                                     pass};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start redis-server");
    auto a = platform::node_settings::addresses();
    a.broker_port = port;
    platform::node_settings::set_addresses(a);
    platform::node_settings::set_broker_secret(kSecret);
    vod::broker_setup::reset_for_tests();
    for (int i = 0; i < 200; ++i) {
      try {
        vod::broker_setup::Broker().L9.get("ping");
        return;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    throw std::runtime_error("redis-server did not answer");
  }
  ~Redis() {
    vod::broker_setup::reset_for_tests();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

void fill(int vods, int minimal_entries) {
  auto& s = vod::store_link::DB.session();
  const std::string synopsis(1024, 's');
  for (int i = 1; i <= vods; ++i) {
    std::optional<long long> group;
    if (i % 10 == 0) group = i / 100 + 1;  // some multi-file titles
    if (group) s.exec("INSERT OR IGNORE INTO multimedia (id) VALUES (?)", *group);
    s.exec(
        "INSERT INTO vod (id, name, path, created_at, updated_at, size, available, "
        "video_duration, id_multimedia) VALUES (?, ?, ?, '2024-01-02 03:04:05', "
        "'2024-01-02 03:04:05.500000', ?, 1, '01:30:00', ?)",
        i, "vod" + std::to_string(i), "/var/www/vod/vod" + std::to_string(i), i * 1000LL, group);
    s.exec(
        "INSERT INTO metadata (id_vod, original_title, portuguese_title, synopsis, "
        "synopsis_summary) VALUES (?, ?, ?, ?, ?)",
        i, "Original " + std::to_string(i), "Título " + std::to_string((i * 7919) % vods), synopsis,
        synopsis.substr(0, 200));
  }
  s.commit();
  std::string minimal = "[";
  for (int i = 0; i < minimal_entries; ++i) {
    if (i) minimal += ", ";
    minimal += R"({"name": "vod)" + std::to_string(i + 1) + R"(", "selling": )" +
               (i % 3 ? "true" : "false") + R"(, "have_poster": true, "titleMetadata": "T"})";
  }
  minimal += "]";
  vod::broker_setup::Broker().L9.set("vods:minimal", minimal);
}

// What the page needs at the least: the vods, the titles, one parse.
void bare() {
  auto text = vod::broker_setup::Broker().L9.get("vods:minimal");
  auto parsed = nlohmann::json::parse(*text);
  benchmark::DoNotOptimize(parsed);
  auto& s = vod::store_link::DB.session();
  auto vods = s.all_of<vod::vod_entities::Vod>(vod::vod_entities::Vod::mapping().select());
  auto titles = s.query("SELECT id_vod, portuguese_title FROM metadata");
  benchmark::DoNotOptimize(vods);
  benchmark::DoNotOptimize(titles);
}

template <class F>
std::pair<double, long long> measure(F&& f) {
  const long long base = g_live.load();
  g_peak.store(base);
  auto t0 = Clock::now();
  f();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {ms, g_peak.load() - base};
}

void BM_CataloguePage(benchmark::State& state) {
  bench::ScratchMediaDb db;
  Redis redis;
  fill(100000, 200000);
  std::vector<double> time_ratio, mem_ratio, page_ms;
  for (auto _ : state) {
    auto [bare_ms, bare_mem] = measure(bare);
    auto [page, page_mem] = measure([] {
      auto json = vod::content_api::vods::catalogue(std::string("100"), std::string("50"));
      benchmark::DoNotOptimize(json);
    });
    time_ratio.push_back(page / bare_ms);
    mem_ratio.push_back(static_cast<double>(page_mem) / static_cast<double>(bare_mem));
    page_ms.push_back(page);
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::tuple{v.front(), v[v.size() / 2], v.back()};
  };
  auto [tmin, tmed, tmax] = spread(time_ratio);
  auto [mmin, mmed, mmax] = spread(mem_ratio);
  auto [pmin, pmed, pmax] = spread(page_ms);
  state.counters["page_ms_median"] = pmed;
  state.counters["page_ms_min"] = pmin;
  state.counters["page_ms_max"] = pmax;
  state.counters["time_ratio_median"] = tmed;
  state.counters["time_ratio_min"] = tmin;
  state.counters["time_ratio_max"] = tmax;
  state.counters["heap_ratio_median"] = mmed;
  state.counters["heap_ratio_min"] = mmin;
  state.counters["heap_ratio_max"] = mmax;
}
BENCHMARK(BM_CataloguePage)->Iterations(5)->Unit(benchmark::kMillisecond);

// The schedule route and the message service as far as a deletion needs them.
struct ScheduleStandIn : platform::rest::Resource {
  platform::rest::Response del(const platform::rest::Request& r) override {
    auto& s = vod::store_link::DB.session();
    s.exec("DELETE FROM schedules WHERE vod_id = ?", r.param("vod_name").value_or(""));
    s.commit();
    return platform::rest::Response::json(nullptr);
  }
};
struct NoticeStandIn : platform::rest::Resource {
  platform::rest::Response post(const platform::rest::Request&) override {
    return platform::rest::Response::json(nullptr);
  }
};

void BM_BulkDeletion(benchmark::State& state) {
  bench::ScratchMediaDb db;
  Redis redis;
  platform::rest::ServerOptions options;
  options.port = 0;
  platform::rest::Server server(options);
  server.router().add(platform::rest::route<vod::content_api::APIVod>("/vod/<vod_name>"));
  server.router().add(platform::rest::route<ScheduleStandIn>("/schedule/<vod_name>"));
  server.router().add(platform::rest::route<NoticeStandIn>("/message/update_info_vods"));
  server.router().set_request_end_hook([] { vod::store_link::DB.remove_sessions(); });
  server.start();
  auto a = platform::node_settings::addresses();
  a.api_url = "http://127.0.0.1:" + std::to_string(server.port());
  a.message_url = a.api_url + "/message/update_info_vods";
  platform::node_settings::set_addresses(a);
  constexpr int kNames = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    auto& s = vod::store_link::DB.session();
    std::string body = "[";
    for (int i = 1; i <= kNames; ++i) {
      const std::string name = "del" + std::to_string(i);
      s.exec("INSERT INTO vod (id, name) VALUES (?, ?)", i, name);
      s.exec("INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, 't', 'COMPLETED')",
             name);
      body += std::string(i > 1 ? ", " : "") + R"({"vod_id": ")" + name + "\"}";
    }
    body += "]";
    s.commit();
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto answer = vod::content_api::vods::bulk_delete(body);
    if (answer.status != 200) state.SkipWithError("bulk deletion refused");
    platform::workers::registry().join_all();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.counters["ms_per_name"] = ms / kNames;
  }
}
BENCHMARK(BM_BulkDeletion)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
