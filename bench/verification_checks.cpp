// The catalogue checks at scale, against an upstream catalogue and a message
// service served on loopback by this program, each beside a bare loop that
// makes the same number of SQLite COMMITs over the same rows:
//   BM_UpdateTimeCheck/<vods>/<% changed>: the update-time check over
//     100,000 vods (each with a COMPLETED schedule) with 1% and 100% of
//     them changed upstream; a changed vod costs one schedule lookup. Its
//     bare loop does the same work the plainest way: the same minimal list
//     fetched and parsed, every vod row read, each changed vod's schedule
//     looked up, the same quarantine list posted (checked before the
//     rounds) and the notice sent.
//   BM_AvailabilityCheck/<vods>: the availability check with every vod
//     listed, in multimedia groups of 5 with one COMPLETED schedule per
//     group, every flag to change. Its bare loop sets each flag by id.
// Reports microseconds and SQLite COMMITs (counted by wrapping
// sqlite3_step) per vod, and check/bare time ratios with their spread over
// the rounds; a fresh database for every run. Console lines are discarded.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/scratch_media_db.hpp"
#include "bench/spread.hpp"
#include "platform/console.hpp"
#include "platform/node_settings.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/content_api/verification.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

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
  std::mutex mu;
  std::vector<std::string> quarantined;  // every quarantine list posted, in order
  std::atomic<long long> notices{0};
  Peer() {
    server.Get("/info/minimal", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(minimal, "application/json");
    });
    server.Get("/availables", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(availables, "application/json");
    });
    server.Post("/quarantine", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        quarantined.push_back(req.body);
      }
      res.status = 201;
      res.set_content("{}", "application/json");
    });
    server.Post("/message/update_info_vods",
                [this](const httplib::Request&, httplib::Response& res) {
                  ++notices;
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

using Clock = std::chrono::steady_clock;

// Runs `check` and then `bare` once per round, each on a database filled
// afresh by `fill`; `bare` is given the number of COMMITs the check made.
template <class Fill, class Check, class Bare>
void rounds(benchmark::State& state, long long vods, Fill fill, Check check, Bare bare) {
  auto previous = platform::console::set_stdout_sink([](std::string_view) {});
  std::vector<double> check_us, bare_us, ratio, commits_per_vod;
  for (auto _ : state) {
    const auto timed = [&](auto&& run) {
      bench::ScratchMediaDb scratch;
      fill(scratch);
      commits = 0;
      const auto start = Clock::now();
      run();
      return std::pair{std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                           static_cast<double>(vods),
                       commits.load()};
    };
    const auto [check_time, committed] = timed(check);
    const auto [bare_time, bare_committed] = timed([&] { bare(committed); });
    if (bare_committed != committed) throw std::runtime_error("the bare loop commits otherwise");
    check_us.push_back(check_time);
    bare_us.push_back(bare_time);
    ratio.push_back(check_time / bare_time);
    commits_per_vod.push_back(static_cast<double>(committed) / static_cast<double>(vods));
  }
  platform::console::set_stdout_sink(previous);
  qvn::bench::report(state, "us/vod", check_us);
  qvn::bench::report(state, "bare_us/vod", bare_us);
  qvn::bench::report(state, "ratio", ratio);
  state.counters["commits/vod"] = commits_per_vod.front();
}

// `updates` single-row writes of `available` by id over vods 1..updates,
// spread evenly over `commit_count` commits.
void bare_writes(long long updates, long long commit_count) {
  auto& session = vod::store_link::DB.session();
  long long next_commit = 1;
  for (long long i = 1; i <= updates; ++i) {
    session.exec("UPDATE \"vod\" SET \"available\" = ? WHERE \"id\" = ?", true, i);
    if (commit_count > 0 && i * commit_count >= next_commit * updates) {
      session.commit();
      ++next_commit;
    }
  }
  session.rollback();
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
  const auto fill = [&](const bench::ScratchMediaDb& scratch) {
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
  };
  // The same work the plainest way: the minimal list fetched and parsed
  // into a tree, every vod row read, each changed vod's schedule looked up,
  // the quarantine list posted, the same commits, and the notice.
  const auto bare = [&](long long committed) {
    httplib::Client client("127.0.0.1", peer.port);
    auto answer = client.Get("/info/minimal");
    if (!answer || answer->status != 200) throw std::runtime_error("no minimal list");
    const Json parsed = Json::parse(answer->body);
    std::unordered_map<std::string, std::string> upstream_times;
    for (const auto& entry : parsed)
      upstream_times[entry.at("name").get<std::string>()] = entry.at("updated_at_vod");
    auto& session = vod::store_link::DB.session();
    std::vector<std::string> quarantine;
    bool changed_any = false;
    for (const auto& vod : session.all_of<vod::vod_entities::Vod>(
             vod::vod_entities::Vod::mapping().select("ORDER BY \"id\""))) {
      auto upstream_time = upstream_times.find(*vod.name);
      if (upstream_time == upstream_times.end()) continue;
      if (vod.updated_at ==
          platform::pytext::strptime(upstream_time->second, "%Y-%m-%dT%H:%M:%S.%f"))
        continue;
      changed_any = true;
      const auto status = session.scalar(
          "SELECT status FROM schedules WHERE vod_id = ? ORDER BY id LIMIT 1", *vod.name);
      if (status.is_null()) continue;
      const std::string text = *status.as<std::string>();
      if (text == "COMPLETED" || text == "QUARANTINE") quarantine.push_back(*vod.name);
    }
    auto posted = client.Post("/quarantine", Json(quarantine).dump(), "application/json");
    if (!posted || posted->status != 201) throw std::runtime_error("quarantine list refused");
    bare_writes(committed, committed);
    if (changed_any) client.Post("/message/update_info_vods");
  };
  // Both post the same quarantine list and the same notices.
  auto previous = platform::console::set_stdout_sink([](std::string_view) {});
  {
    bench::ScratchMediaDb scratch;
    fill(scratch);
    vod::content_api::verification::verify_update_at();
  }
  {
    bench::ScratchMediaDb scratch;
    fill(scratch);
    bare(0);
  }
  platform::console::set_stdout_sink(previous);
  if (peer.quarantined.size() != 2 || peer.quarantined[0] != peer.quarantined[1] ||
      peer.notices % 2 != 0)
    throw std::runtime_error("the bare check posts other lists or notices");
  rounds(
      state, vods, fill, [] { vod::content_api::verification::verify_update_at(); }, bare);
}

void BM_AvailabilityCheck(benchmark::State& state) {
  const long long vods = state.range(0);
  Peer peer;
  Json names = Json::array();
  for (long long i = 1; i <= vods; ++i) names.push_back("Title_" + std::to_string(i));
  peer.availables = names.dump();
  const auto fill = [&](const bench::ScratchMediaDb& scratch) {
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
  };
  rounds(
      state, vods, fill, [] { vod::content_api::verification::verify_available(); },
      [&](long long committed) { bare_writes(vods, committed); });
}

BENCHMARK(BM_UpdateTimeCheck)
    ->Args({100000, 1})
    ->Args({100000, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_AvailabilityCheck)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
