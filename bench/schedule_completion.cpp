// Completing 1,000 schedules (setStatus("COMPLETED"), download type
// "local") against an upstream catalogue and a message service served on
// loopback by this program: each completion fetches one record, stores it
// with its location (a commit), posts the notice and commits the status.
// Each round then runs the bare loop on a fresh copy of the same schedules:
// the same work written the plainest way (the same loopback calls, the
// same reads, the rows of the same five tables written in the same
// commits), leaving the same rows (checked every round). Reports titles/s (wall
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
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/node_settings.hpp"
#include "platform/pytext.hpp"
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

// Every row of the tables a completion writes, as values in table order:
// what the completion and the bare loop must both leave.
std::vector<std::vector<platform::db::Value>> stored_rows() {
  std::vector<std::vector<platform::db::Value>> rows;
  for (const char* table :
       {"multimedia", "vod", "subtitle", "metadata", "file_location", "schedules"}) {
    rows.push_back({platform::db::Value(table)});
    vod::store_link::DB.session().each(std::string("SELECT * FROM ") + table + " ORDER BY rowid",
                                       [&](const platform::db::Row& row) {
                                         std::vector<platform::db::Value> values;
                                         for (std::size_t i = 0; i < row.size(); ++i)
                                           values.push_back(row[i]);
                                         rows.push_back(std::move(values));
                                       });
  }
  return rows;
}

// The completions' work written the plainest way, leaving the same rows:
// per title the vod looked up, the record fetched and parsed, its vod,
// subtitle, metadata and file_location rows inserted and committed, the
// notice posted, and the schedule's status and end committed.
void bare_loop(const std::string& upstream, const std::string& message_url,
               const std::vector<vod::content_api::Schedule>& schedules) {
  auto& session = vod::store_link::DB.session();
  constexpr const char* kUpstreamTime = "%Y-%m-%dT%H:%M:%S.%f";
  for (const auto& schedule : schedules) {
    session.first("SELECT id FROM vod WHERE name = ? ORDER BY id LIMIT 1", schedule.vod_id);
    const auto answer = platform::http::get(upstream + "/info/full/" + *schedule.vod_id);
    if (answer.status != 200) throw std::runtime_error("bare fetch failed");
    const Json record = Json::parse(answer.body);
    const long long id = record.at("id").get<long long>();
    session.exec(
        "INSERT INTO vod (id, name, path, created_at, updated_at, size, quarantine, available, "
        "video_duration, id_multimedia) VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?, NULL)",
        id, record.at("name").get<std::string>(), record.at("path").get<std::string>(),
        platform::pytext::strptime(record.at("created_at_vod").get<std::string>(), kUpstreamTime),
        platform::pytext::strptime(record.at("updated_at_vod").get<std::string>(), kUpstreamTime),
        record.at("size").get<long long>(), record.at("available").get<bool>(),
        record.at("video_duration").get<std::string>());
    for (const auto& subtitle : record.at("subtitles")) {
      session.exec("INSERT INTO subtitle (id, name, language, type, id_vod) VALUES (?, ?, ?, ?, ?)",
                   subtitle.at("id").get<long long>(), subtitle.at("name").get<std::string>(),
                   subtitle.at("language").get<std::string>(),
                   subtitle.at("type").get<std::string>(), id);
    }
    const Json& metadata = record.at("metadata");
    session.exec("INSERT INTO metadata (id, portuguese_title, year, id_vod) VALUES (?, ?, ?, ?)",
                 metadata.at("id").get<long long>(),
                 metadata.at("portugueseTitle").get<std::string>(),
                 std::to_string(metadata.at("year").get<long long>()), id);
    session.first("SELECT id FROM file_location WHERE vod_id = ? ORDER BY id LIMIT 1", id);
    session.exec("INSERT INTO file_location (vod_id, location) VALUES (?, ?)", id,
                 schedule.download_type);
    session.commit();
    platform::http::post(message_url);
    session.exec("UPDATE schedules SET end_datetime = ?, status = 'COMPLETED' WHERE id = ?",
                 platform::clock::now_utc(), schedule.id);
    session.commit();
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

  // Both sides run at the same fixed moment, so their rows can be compared.
  platform::clock::set_fixed(
      platform::pytext::strptime("2024-06-01 10:00:00", "%Y-%m-%d %H:%M:%S"));
  double total_ms = 0, committed_ms = 0;
  std::vector<double> ratio, commits_per_title, calls_per_title, bare_commits_per_title;
  // A fresh database with the schedules to complete; `run` then runs on them.
  const auto on_fresh_schedules = [&](auto&& run) {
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
    const auto start = std::chrono::steady_clock::now();
    run(schedules);
    const double ms = ms_since(start);
    return std::pair{ms, stored_rows()};
  };
  for (auto _ : state) {
    state.PauseTiming();
    const auto [completion_ms, completed] = on_fresh_schedules([&](auto& schedules) {
      state.ResumeTiming();
      for (auto& schedule : schedules) {
        if (schedule.setStatus(std::string("COMPLETED")).first) {
          state.SkipWithError("a completion failed");
          break;
        }
      }
      state.PauseTiming();
    });
    total_ms += completion_ms;
    committed_ms += static_cast<double>(commit_ns.load()) / 1e6;
    commits_per_title.push_back(static_cast<double>(commits.load()) / kTitles);
    calls_per_title.push_back(static_cast<double>(fetches.load() + notices.load()) / kTitles);

    const auto [bare_ms, bare_rows] = on_fresh_schedules(
        [&](const auto& schedules) { bare_loop(upstream, message_url, schedules); });
    if (bare_rows != completed) throw std::runtime_error("the bare loop leaves other rows");
    ratio.push_back(completion_ms / bare_ms);
    bare_commits_per_title.push_back(static_cast<double>(commits.load()) / kTitles);
    state.ResumeTiming();
  }
  platform::clock::set_fixed(std::nullopt);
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
