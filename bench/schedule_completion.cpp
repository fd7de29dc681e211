// Completing 1,000 schedules (setStatus("COMPLETED"), download type
// "local") against an upstream catalogue and a message service served on
// loopback by this program: each completion fetches one record, stores it
// with its location (a commit), posts the notice and commits the status.
// Reports titles/s (wall clock) and the share of that time spent inside
// SQLite COMMIT statements (timed by wrapping sqlite3_step).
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
#include "platform/node_settings.hpp"
#include "qvn/vod/content_api/tables.hpp"
#include "qvn/vod/engine_settings.hpp"

struct sqlite3_stmt;
extern "C" const char* sqlite3_sql(sqlite3_stmt* stmt);

namespace {
std::atomic<long long> commit_ns{0};
}  // namespace

// Every statement of the engine passes here; COMMITs are timed.
extern "C" int sqlite3_step(sqlite3_stmt* stmt) {
  using Step = int (*)(sqlite3_stmt*);
  static const Step real = reinterpret_cast<Step>(dlsym(RTLD_NEXT, "sqlite3_step"));
  const char* sql = sqlite3_sql(stmt);
  if (sql == nullptr || std::string_view(sql) != "COMMIT") return real(stmt);
  const auto start = std::chrono::steady_clock::now();
  const int rc = real(stmt);
  commit_ns +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return rc;
}

namespace {

using namespace qvn;
using Json = nlohmann::ordered_json;
constexpr int kTitles = 1000;

Json record_of(const std::string& name) {
  const long long id = std::stoll(name.substr(name.find('_') + 1));
  return {
      {"id", id},
      {"name", name},
      {"path", "/vod/" + name},
      {"created_at_vod", "2024-01-02T03:04:05.000006"},
      {"updated_at_vod", "2024-02-03T04:05:06.5"},
      {"size", 1000 + id},
      {"available", true},
      {"video_duration", "01:00:00"},
      {"id_multimedia", nullptr},
      {"multimedia", nullptr},
      {"subtitles",
       Json::array({{{"id", id * 10}, {"name", "pt"}, {"language", "pt-BR"}, {"type", "srt"}}})},
      {"metadata", {{"id", id}, {"portugueseTitle", "Título " + name}, {"year", 2024}}}};
}

void BM_CompleteSchedules(benchmark::State& state) {
  httplib::Server peer;
  peer.Get(R"(/info/full/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(record_of(req.matches[1]).dump(), "application/json");
  });
  peer.Post("/message/update_info_vods", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  const int port = peer.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { peer.listen_after_bind(); });
  while (!peer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  long long total_ns = 0;
  long long committed_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::ScratchMediaDb scratch;
      std::filesystem::create_directories(scratch.dir / "usr/local/etc/vod");
      std::ofstream(scratch.dir / "usr/local/etc/vod/vod.json")
          << R"({"host": "127.0.0.1", "port": )" << port << "}";
      vod::engine_settings::load();
      auto addresses = platform::node_settings::addresses();
      addresses.message_url =
          "http://127.0.0.1:" + std::to_string(port) + "/message/update_info_vods";
      platform::node_settings::set_addresses(addresses);
      auto& session = vod::store_link::DB.session();
      for (int i = 1; i <= kTitles; ++i) {
        session.exec(
            "INSERT INTO schedules (vod_id, title_metadata, status, download_type) "
            "VALUES (?, 't', 'DOWNLOADING', 'local')",
            "Title_" + std::to_string(i));
      }
      session.commit();
      auto schedules = session.all_of<vod::content_api::Schedule>("SELECT * FROM schedules");
      commit_ns = 0;
      const auto start = std::chrono::steady_clock::now();
      state.ResumeTiming();
      for (auto& schedule : schedules) {
        if (schedule.setStatus(std::string("COMPLETED")).first) {
          state.SkipWithError("a completion failed");
          break;
        }
      }
      state.PauseTiming();
      total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      committed_ns += commit_ns.load();
    }
    state.ResumeTiming();
  }
  peer.stop();
  serving.join();
  state.counters["titles/s"] =
      benchmark::Counter(static_cast<double>(kTitles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["commit_share_%"] =
      total_ns ? 100.0 * static_cast<double>(committed_ns) / static_cast<double>(total_ns) : 0;
}

BENCHMARK(BM_CompleteSchedules)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
