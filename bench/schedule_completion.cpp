// Completing 1,000 schedules (setStatus("COMPLETED"), download type
// "local") against an upstream catalogue and a message service served on
// loopback by this program: each completion fetches one record, stores it
// with its location (a commit), posts the notice and commits the status.
// Each round then runs the bare loop over the same rows: the same loopback
// calls per title (the record fetched, the notice posted) and the same
// number of commits, each of a one-row update. Reports titles/s (wall
// clock), the share of that time spent inside SQLite COMMIT statements
// (timed by wrapping sqlite3_step), commits and calls per title, and the
// ratio completion/bare with its min/median/max over the rounds.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_media_db.hpp"
#include "bench/spread.hpp"
#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/node_settings.hpp"
#include "qvn/vod/content_api/tables.hpp"
#include "qvn/vod/engine_settings.hpp"

struct sqlite3_stmt;
extern "C" const char* sqlite3_sql(sqlite3_stmt* stmt);

namespace {
std::atomic<long long> commit_ns{0};
std::atomic<long long> commits{0};
}  // namespace

// Every statement of the engine passes here; COMMITs are timed.
extern "C" int sqlite3_step(sqlite3_stmt* stmt) {
  using Step = int (*)(sqlite3_stmt*);
  static const Step real = reinterpret_cast<Step>(dlsym(RTLD_NEXT, "sqlite3_step"));
  const char* sql = sqlite3_sql(stmt);
  if (sql == nullptr || std::string_view(sql) != "COMMIT") return real(stmt);
  ++commits;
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

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// What a completion costs at least: per title the record fetched and the
// notice posted on loopback, and `total_commits` commits of a one-row
// update spread over the titles as the completions made them.
void bare_loop(const std::string& upstream, const std::string& message_url,
               long long total_commits) {
  auto& session = vod::store_link::DB.session();
  long long done = 0;
  for (int i = 1; i <= kTitles; ++i) {
    const auto record = platform::http::get(upstream + "/info/full/Title_" + std::to_string(i));
    if (record.status != 200) throw std::runtime_error("bare fetch failed");
    platform::http::post(message_url);
    for (; done < total_commits * i / kTitles; ++done) {
      session.exec("UPDATE schedules SET status = 'COMPLETED' WHERE id = ?", i);
      session.commit();
    }
  }
}

void BM_CompleteSchedules(benchmark::State& state) {
  std::atomic<long long> fetches{0}, notices{0};
  httplib::Server peer;
  peer.Get(R"(/info/full/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++fetches;
    res.set_content(record_of(req.matches[1]).dump(), "application/json");
  });
  peer.Post("/message/update_info_vods", [&](const httplib::Request&, httplib::Response& res) {
    ++notices;
    res.set_content("{}", "application/json");
  });
  const int port = peer.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { peer.listen_after_bind(); });
  while (!peer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string upstream = "http://127.0.0.1:" + std::to_string(port);
  const std::string message_url = upstream + "/message/update_info_vods";
  // "requesting rebasing..." twice per title: not part of what is measured.
  platform::console::set_log_sink([](std::string_view) {});

  double total_ms = 0, committed_ms = 0;
  std::vector<double> ratio, commits_per_title, calls_per_title, bare_commits_per_title;
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::ScratchMediaDb scratch;
      std::filesystem::create_directories(scratch.dir / "usr/local/etc/vod");
      std::ofstream(scratch.dir / "usr/local/etc/vod/vod.json")
          << R"({"host": "127.0.0.1", "port": )" << port << "}";
      vod::engine_settings::load();
      auto addresses = platform::node_settings::addresses();
      addresses.message_url = message_url;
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
      commits = 0;
      fetches = 0;
      notices = 0;
      auto start = std::chrono::steady_clock::now();
      state.ResumeTiming();
      for (auto& schedule : schedules) {
        if (schedule.setStatus(std::string("COMPLETED")).first) {
          state.SkipWithError("a completion failed");
          break;
        }
      }
      state.PauseTiming();
      const double completion_ms = ms_since(start);
      total_ms += completion_ms;
      committed_ms += static_cast<double>(commit_ns.load()) / 1e6;
      const long long completion_commits = commits.load();
      commits_per_title.push_back(static_cast<double>(completion_commits) / kTitles);
      calls_per_title.push_back(static_cast<double>(fetches.load() + notices.load()) / kTitles);

      commits = 0;
      start = std::chrono::steady_clock::now();
      bare_loop(upstream, message_url, completion_commits);
      ratio.push_back(completion_ms / ms_since(start));
      bare_commits_per_title.push_back(static_cast<double>(commits.load()) / kTitles);
    }
    state.ResumeTiming();
  }
  platform::console::set_log_sink(nullptr);
  peer.stop();
  serving.join();
  state.counters["titles/s"] =
      benchmark::Counter(static_cast<double>(kTitles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["commit_share_%"] = total_ms > 0 ? 100.0 * committed_ms / total_ms : 0;
  qvn::bench::report(state, "Completion/Bare", ratio);
  qvn::bench::report(state, "commits_per_title", commits_per_title);
  qvn::bench::report(state, "bare_commits_per_title", bare_commits_per_title);
  qvn::bench::report(state, "calls_per_title", calls_per_title);
}

BENCHMARK(BM_CompleteSchedules)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
