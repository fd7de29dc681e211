// Catalogue pages under load against a real `vodnode serve` over 100,000
// vods (every tenth in a group, a 100,000-entry "vods:minimal"), one
// schedule and one file location per vod: this build side by side with a
// baseline build (env BASELINE_VODNODE, the path of another build's
// vodnode; without it only this build runs), both in the same rounds.
//
// BM_DistinctPages: 64 clients at once, each asking 4 pages that no other
//   request asks (limit 50 at offsets spread over the list).
// BM_MixedRoutes: 64 clients at once, each sending 12 requests that go
//   through every route group (vod pages, counts, group members, one vod,
//   schedules listed, counted, read and changed, the next queued one, file
//   locations of one kind, settings), while another program adds a vod and
//   retitles one 4 times a second.
// Both report, for each build, the p50 and p99 latency of GET /vods pages
// (the mixed load also the p99 of every request) over each round, and the
// p99 over a lone page's latency (the median of 10 sent one after another
// before the round): the bare baseline of the same run. Figures with their
// spread (min/median/max) over the rounds; a page answered other than 200,
// or another request answered 5xx or not at all, fails the benchmark.
//
// BM_FileLocation: the whole file-location list (5.4 MB) sent 20 times one
// after another to each build in turn, once both have served the whole
// schedule, vod and file-location lists twice, on one kept-alive connection (/0) or
// each on a connection of its own (/1): wall time, server CPU and minor
// page faults per request, and this build's over the baseline's.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/scratch_media_db.hpp"
#include "bench/serve_process.hpp"
#include "bench/spread.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;
constexpr int kRows = 100000;
// Vods whose broker record is stored, for GET /vod/<name>.
constexpr int kStoredVods = 100;

struct World {
  bench::ScratchMediaDb db;
  bench::Redis redis;
  World() {
    bench::fill_catalogue(kRows, kRows);
    bench::add_schedules(kRows);
    bench::add_file_locations(kRows);
    vod::store_link::DB.session().commit();
    for (int i = 1; i <= kStoredVods; ++i) {
      const std::string name = "vod" + std::to_string(i);
      vod::broker_setup::Broker().L9.set("vod:" + name, R"({"name": ")" + name + "\"}");
    }
    vod::store_link::DB.remove_sessions();
    db.no_upstream();
  }
};

World& world() {
  static World w;
  return w;
}

// The builds measured: this one, and the baseline when one is named.
struct Builds {
  std::unique_ptr<bench::Serve> current, baseline;
  Builds() {
    World& w = world();
    current = std::make_unique<bench::Serve>(w.db.dir, w.redis.port);
    const char* other = std::getenv("BASELINE_VODNODE");
    if (other != nullptr && *other != '\0') {
      const char* own = std::getenv("VODNODE_BINARY");
      const std::string kept = own ? own : "";
      ::setenv("VODNODE_BINARY", other, 1);
      baseline = std::make_unique<bench::Serve>(w.db.dir, w.redis.port);
      if (own) {
        ::setenv("VODNODE_BINARY", kept.c_str(), 1);
      } else {
        ::unsetenv("VODNODE_BINARY");
      }
    }
  }
  std::vector<std::pair<std::string, const bench::Serve*>> each() const {
    std::vector<std::pair<std::string, const bench::Serve*>> out = {{"", current.get()}};
    if (baseline) out.emplace_back("baseline_", baseline.get());
    return out;
  }
};

struct Request {
  std::string method = "GET";
  std::string path;
  std::string body;
  bool page = false;  // a GET /vods page
};

struct Timed {
  double ms;
  bool page;
  int status;
  std::string what;  // method and path
};

Timed send(httplib::Client& client, const Request& r) {
  const auto t0 = Clock::now();
  httplib::Result res =
      r.method == "PATCH" ? client.Patch(r.path, r.body, "application/json") : client.Get(r.path);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {ms, r.page, res ? res->status : -1, r.method + " " + r.path};
}

Request get(std::string path) { return {"GET", std::move(path), "", false}; }

Request page(long long offset) {
  return {"GET", "/vods?offset=" + std::to_string(offset) + "&limit=50", "", true};
}

// Client `c`'s requests, `k` being the index of the request.
using Plan = std::function<Request(int c, int k)>;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

// One round: every client sends its requests in turn, on a connection of
// its own, all starting at once.
std::vector<Timed> round(const bench::Serve& serve, int requests, const Plan& plan) {
  std::vector<std::vector<Timed>> seen(kClients);
  std::latch go(kClients + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", serve.port);
      client.set_read_timeout(300, 0);
      go.arrive_and_wait();
      for (int k = 0; k < requests; ++k) seen[c].push_back(send(client, plan(c, k)));
    });
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  std::vector<Timed> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  return all;
}

double lone_page_ms(const bench::Serve& serve) {
  httplib::Client client("127.0.0.1", serve.port);
  client.set_read_timeout(300, 0);
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) ms.push_back(send(client, page(1000 + 4321 * i)).ms);
  return percentile(ms, 0.5);
}

// Another program's writes of vods: a new vod with its metadata row and a
// retitled one every kWriteEvery, each its own commit, until stopped.
constexpr auto kWriteEvery = std::chrono::milliseconds(250);
class VodWriter {
 public:
  explicit VodWriter(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open");
    sqlite3_busy_timeout(db_, 10000);
    thread_ = std::thread([this] {
      for (long long n = 0; !stop_; ++n) {
        const long long id = 1000000 + next_id_++;
        const std::string sql =
            "BEGIN IMMEDIATE; INSERT INTO vod (id, name, size, available) VALUES (" +
            std::to_string(id) + ", 'w" + std::to_string(id) + "', 1, 1); " +
            "INSERT INTO metadata (id_vod, portuguese_title) VALUES (" + std::to_string(id) +
            ", 'Written " + std::to_string(id) + "'); " +
            "UPDATE metadata SET portuguese_title = 'Retitled " + std::to_string(n) +
            "' WHERE id_vod = " + std::to_string(1 + (n * 7919) % kRows) + "; COMMIT;";
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
          ++writes_;
        else
          sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(kWriteEvery);
      }
    });
  }
  ~VodWriter() {
    stop_ = true;
    thread_.join();
    sqlite3_close(db_);
  }
  int writes() const { return writes_; }

 private:
  sqlite3* db_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> writes_{0};
  inline static long long next_id_ = 0;
  std::thread thread_;
};

void run_rounds(benchmark::State& state, int requests, const Plan& plan, bool writes) {
  Builds builds;
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    for (const auto& [prefix, serve] : builds.each()) {
      const double lone = lone_page_ms(*serve);
      std::unique_ptr<VodWriter> writer;
      if (writes) writer = std::make_unique<VodWriter>(vod::store_link::DB.file());
      const auto seen = round(*serve, requests, plan);
      if (writer) figures[prefix + "vod_writes"].push_back(writer->writes());
      writer.reset();
      std::vector<double> pages, all;
      int not_ok = 0;
      for (const auto& t : seen) {
        all.push_back(t.ms);
        if (t.page) pages.push_back(t.ms);
        // Pages must be answered; other routes only answered at all.
        const bool ok = t.page ? t.status == 200 : t.status >= 200 && t.status < 500;
        if (!ok && not_ok++ == 0)
          std::fprintf(stderr, "%s%s answered %d\n", prefix.c_str(), t.what.c_str(), t.status);
      }
      figures[prefix + "lone_page_ms"].push_back(lone);
      figures[prefix + "page_p50_ms"].push_back(percentile(pages, 0.5));
      figures[prefix + "page_p99_ms"].push_back(percentile(pages, 0.99));
      figures[prefix + "page_p99_over_lone"].push_back(percentile(pages, 0.99) / lone);
      if (writes) figures[prefix + "all_p99_ms"].push_back(percentile(all, 0.99));
      figures[prefix + "answers_wrong"].push_back(not_ok);
    }
  }
  for (const auto& [name, values] : figures) bench::report(state, name, values);
  for (const auto& [prefix, serve] : builds.each())
    if (*std::max_element(figures[prefix + "answers_wrong"].begin(),
                          figures[prefix + "answers_wrong"].end()) > 0)
      state.SkipWithError("a page was not answered 200, or a route not answered");
}

void BM_DistinctPages(benchmark::State& state) {
  constexpr int kPerClient = 4;
  // Offsets spread over the whole list, none asked twice in a round.
  run_rounds(
      state, kPerClient,
      [](int c, int k) { return page((static_cast<long long>(c * kPerClient + k) * 379) % 89000); },
      false);
}
BENCHMARK(BM_DistinctPages)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_MixedRoutes(benchmark::State& state) {
  constexpr int kPerClient = 12;
  run_rounds(
      state, kPerClient,
      [](int c, int k) -> Request {
        const int n = 1 + (c * 977 + k * 131) % kRows;
        const std::string vod = "vod" + std::to_string(n);
        switch (k % 12) {
          case 0:
          case 6:
            return page((static_cast<long long>(c) * 1409 + k * 53) % 89000);
          case 1:
            return get("/vods/count");
          case 2:
            return get("/schedules?offset=" + std::to_string(n) + "&limit=20");
          case 3:
            return get("/schedules/count");
          case 4:
            return get("/schedule/" + vod);
          case 5:
            return {"PATCH", "/schedule/" + vod, R"({"status": "COMPLETED"})", false};
          case 7:
            return get("/vod/vod" + std::to_string(1 + n % kStoredVods));
          case 8:
            return get("/vods/multimedia/" + std::to_string(1 + n % 1000));
          case 9:
            return get("/schedules/queue");
          case 10:
            return get("/settings/threads");
          default:
            return get("/file_location?location=" + std::string(n % 2 ? "cloud" : "local"));
        }
      },
      true);
}
BENCHMARK(BM_MixedRoutes)->Iterations(3)->Unit(benchmark::kMillisecond);

enum Connections { kKeptAlive, kConnectionEach };

void BM_FileLocation(benchmark::State& state) {
  constexpr int kRequests = 20;
  Builds builds;
  std::string expected;
  for (const auto& [prefix, serve] : builds.each()) {
    httplib::Client client("127.0.0.1", serve->port);
    auto res = client.Get("/file_location");
    if (!res || res->status != 200 || (!expected.empty() && res->body != expected)) {
      state.SkipWithError("GET /file_location answered other bytes than the baseline");
      return;
    }
    expected = res->body;
  }
  // A server that has run a while: each has served the other heavy lists.
  for (const auto& [prefix, serve] : builds.each()) {
    httplib::Client client("127.0.0.1", serve->port);
    client.set_read_timeout(300, 0);
    for (int i = 0; i < 2; ++i)
      for (const char* path : {"/schedules", "/vods", "/file_location"}) client.Get(path);
  }
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    std::map<std::string, double> wall, cpu;
    for (const auto& [prefix, serve] : builds.each()) {
      httplib::Client kept("127.0.0.1", serve->port);
      const bench::Usage before = bench::usage_of(serve->pid);
      const auto t0 = Clock::now();
      for (int i = 0; i < kRequests; ++i) {
        std::optional<httplib::Client> fresh;
        if (state.range(0) == kConnectionEach) fresh.emplace("127.0.0.1", serve->port);
        auto res = (fresh ? *fresh : kept).Get("/file_location");
        if (!res || res->body.size() != expected.size())
          throw std::runtime_error("GET /file_location answered other bytes");
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const bench::Usage after = bench::usage_of(serve->pid);
      wall[prefix] = ms / kRequests;
      cpu[prefix] = (after.cpu_s - before.cpu_s) * 1000 / kRequests;
      figures[prefix + "wall_ms"].push_back(wall[prefix]);
      figures[prefix + "cpu_ms"].push_back(cpu[prefix]);
      figures[prefix + "faults"].push_back((after.faults - before.faults) / kRequests);
    }
    if (builds.baseline) {
      figures["wall_over_baseline"].push_back(wall[""] / wall["baseline_"]);
      figures["cpu_over_baseline"].push_back(cpu[""] / cpu["baseline_"]);
    }
  }
  for (const auto& [name, values] : figures) bench::report(state, name, values);
}
BENCHMARK(BM_FileLocation)
    ->ArgName("connection_each")
    ->Arg(kKeptAlive)
    ->Arg(kConnectionEach)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
