// The catalogue checks at scale, against an upstream catalogue and a message
// service served on loopback by this program:
//   BM_UpdateTimeCheck/<vods>/<% changed>: the update-time check over
//     100,000 vods (each with a COMPLETED schedule) with 1% and 100% of
//     them changed upstream; a changed vod costs one schedule lookup.
//   BM_AvailabilityCheck/<vods>: the availability check with every vod
//     listed, in multimedia groups of 5 with one COMPLETED schedule per
//     group; each listed vod costs one group-aware lookup.
// Reports microseconds per vod and SQLite COMMITs per vod (counted by
// wrapping sqlite3_step). Console lines are discarded.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/scratch_media_db.hpp"
#include "platform/console.hpp"
#include "platform/node_settings.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/content_api/verification.hpp"
#include "qvn/vod/engine_settings.hpp"

struct sqlite3_stmt;
extern "C" const char* sqlite3_sql(sqlite3_stmt* stmt);

namespace {
std::atomic<long long> commits{0};
}  // namespace

extern "C" int sqlite3_step(sqlite3_stmt* stmt) {
  using Step = int (*)(sqlite3_stmt*);
  static const Step real = reinterpret_cast<Step>(dlsym(RTLD_NEXT, "sqlite3_step"));
  const char* sql = sqlite3_sql(stmt);
  if (sql != nullptr && std::string_view(sql) == "COMMIT") ++commits;
  return real(stmt);
}

namespace {

using namespace qvn;
using Json = nlohmann::ordered_json;

constexpr const char* kLocal = "2024-02-03T04:05:06.5";
constexpr const char* kChanged = "2024-02-03T04:05:06.6";

// Upstream and message service; answers are set before each round.
struct Peer {
  httplib::Server server;
  std::string minimal;
  std::string availables;
  int port = 0;
  std::thread serving;
  Peer() {
    server.Get("/info/minimal", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(minimal, "application/json");
    });
    server.Get("/availables", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(availables, "application/json");
    });
    server.Post("/quarantine", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content("{}", "application/json");
    });
    server.Post("/message/update_info_vods", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    server.stop();
    serving.join();
  }
};

void point_at(const bench::ScratchMediaDb& scratch, int port) {
  std::filesystem::create_directories(scratch.dir / "usr/local/etc/vod");
  std::ofstream(scratch.dir / "usr/local/etc/vod/vod.json")
      << R"({"host": "127.0.0.1", "port": )" << port << "}";
  vod::engine_settings::load();
  auto addresses = platform::node_settings::addresses();
  addresses.message_url = "http://127.0.0.1:" + std::to_string(port) + "/message/update_info_vods";
  platform::node_settings::set_addresses(addresses);
}

void report(benchmark::State& state, long long vods, long long ns, long long committed) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["us/vod"] = static_cast<double>(ns) / 1000.0 / runs / static_cast<double>(vods);
  state.counters["commits/vod"] = static_cast<double>(committed) / runs / static_cast<double>(vods);
}

void BM_UpdateTimeCheck(benchmark::State& state) {
  const long long vods = state.range(0);
  const long long changed_every = 100 / state.range(1);  // 1% -> every 100th
  Peer peer;
  Json minimal = Json::array();
  for (long long i = 1; i <= vods; ++i) {
    minimal.push_back({{"name", "Title_" + std::to_string(i)},
                       {"updated_at_vod", i % changed_every == 0 ? kChanged : kLocal}});
  }
  peer.minimal = minimal.dump();
  auto previous = platform::console::set_stdout_sink([](std::string_view) {});
  long long total_ns = 0, committed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::ScratchMediaDb scratch;
      point_at(scratch, peer.port);
      auto& session = vod::store_link::DB.session();
      const auto local = platform::pytext::strptime(kLocal, "%Y-%m-%dT%H:%M:%S.%f");
      for (long long i = 1; i <= vods; ++i) {
        const std::string name = "Title_" + std::to_string(i);
        session.exec("INSERT INTO vod (id, name, updated_at) VALUES (?, ?, ?)", i, name, local);
        session.exec(
            "INSERT INTO schedules (vod_id, title_metadata, status) VALUES (?, 't', 'COMPLETED')",
            name);
      }
      session.commit();
      commits = 0;
      const auto start = std::chrono::steady_clock::now();
      state.ResumeTiming();
      vod::content_api::verification::verify_update_at();
      state.PauseTiming();
      total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      committed += commits.load();
    }
    state.ResumeTiming();
  }
  platform::console::set_stdout_sink(previous);
  report(state, vods, total_ns, committed);
}

void BM_AvailabilityCheck(benchmark::State& state) {
  const long long vods = state.range(0);
  Peer peer;
  Json names = Json::array();
  for (long long i = 1; i <= vods; ++i) names.push_back("Title_" + std::to_string(i));
  peer.availables = names.dump();
  long long total_ns = 0, committed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::ScratchMediaDb scratch;
      point_at(scratch, peer.port);
      auto& session = vod::store_link::DB.session();
      for (long long i = 1; i <= vods; ++i) {
        const long long group = (i - 1) / 5 + 1;
        const std::string name = "Title_" + std::to_string(i);
        if (i % 5 == 1) {
          session.exec("INSERT INTO multimedia (id, original_title) VALUES (?, 'g')", group);
          session.exec(
              "INSERT INTO schedules (vod_id, title_metadata, status) "
              "VALUES (?, 't', 'COMPLETED')",
              name);
        }
        session.exec("INSERT INTO vod (id, name, available, id_multimedia) VALUES (?, ?, 0, ?)", i,
                     name, group);
      }
      session.commit();
      commits = 0;
      const auto start = std::chrono::steady_clock::now();
      state.ResumeTiming();
      vod::content_api::verification::verify_available();
      state.PauseTiming();
      total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      committed += commits.load();
    }
    state.ResumeTiming();
  }
  report(state, vods, total_ns, committed);
}

BENCHMARK(BM_UpdateTimeCheck)
    ->Args({100000, 1})
    ->Args({100000, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_AvailabilityCheck)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
