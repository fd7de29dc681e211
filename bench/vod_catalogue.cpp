// The vod catalogue at size: GET /vods pages over 100,000 vods whose
// metadata rows carry 1 KB synopses, with a 200,000-entry "vods:minimal" in
// a real redis-server, against a bare handler doing the same reads (the vod
// rows' ids and groups, the titles, the page's rows) and one compact parse
// of "vods:minimal" (one GET, events only, the page's flags kept), and
// writing the same page (checked before the rounds): latency
// and peak heap as ratios, with their spread over the rounds (goal: at most
// 1.2x the time and 30 MB per request). The whole list, the count and the
// file-location listing at the same size, each against a bare handler that
// answers the same bytes the plainest way (checked before the rounds).
// Then a bulk
// deletion of 1,000 names through the node's own API (a real server on an
// ephemeral port): wall time per name.
//
// Heap is every allocation of the process (C++, SQLite and hiredis alike):
// the C allocator is interposed and its live bytes tracked with their peak.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/heap_meter.hpp"
#include "bench/scratch_media_db.hpp"
#include "bench/spread.hpp"
#include "platform/node_settings.hpp"
#include "platform/rest/server.hpp"
#include "platform/workers.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/content_api/vods.hpp"
#include "qvn/vod/store_link.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
namespace rest = platform::rest;

constexpr double kMB = 1024.0 * 1024.0;

// The page's flags from one GET of "vods:minimal", read as events: the
// least any reader of the text does.
struct BareFlags {
  using json = nlohmann::json;
  explicit BareFlags(std::unordered_map<std::string, bool>& f) : flags(f) {}
  std::unordered_map<std::string, bool>& flags;
  int depth = 0;
  bool in_name = false, in_selling = false;
  std::string name;
  bool selling = false;
  bool value(bool truth) {
    if (depth == 2 && in_selling) selling = truth;
    return true;
  }
  bool null() { return value(false); }
  bool boolean(bool b) { return value(b); }
  bool number_integer(json::number_integer_t v) { return value(v != 0); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v != 0); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(v != 0); }
  bool string(json::string_t& v) {
    if (depth == 2 && in_name) name = v;
    return value(!v.empty());
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (++depth == 2) name.clear(), selling = false;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth == 2) in_name = k == "name", in_selling = k == "selling";
    return true;
  }
  bool end_object() {
    if (depth-- == 2)
      if (auto it = flags.find(name); it != flags.end()) it->second = selling;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw e;
  }
};

// The page of 50 at offset 100 done the plainest way, producing the same
// bytes: the same reads (the vod rows' ids and groups, the titles, the
// page's rows), the group walk, the first 150 by title (ties in table
// order), one compact parse of "vods:minimal" for the page's flags, and
// each entry written from a JSON tree of it.
std::string bare() {
  auto& s = vod::store_link::DB.session();
  std::vector<std::pair<long long, std::optional<std::string>>> titles;
  s.each("SELECT id_vod, portuguese_title FROM metadata ORDER BY rowid", [&](const auto& r) {
    titles.emplace_back(*r.template get<long long>(0), r.template get<std::string>(1));
  });
  std::sort(titles.begin(), titles.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  struct Pick {
    long long rowid;
    const std::string* title;
    std::size_t at;  // place in table order, for ties
  };
  std::vector<Pick> picked;
  std::unordered_set<long long> groups;
  s.each("SELECT rowid, id, id_multimedia FROM vod ORDER BY rowid", [&](const auto& r) {
    const auto group = r.template get<long long>(2);
    if (group && !groups.insert(*group).second) return;
    const long long id = *r.template get<long long>(1);
    const auto title = std::lower_bound(titles.begin(), titles.end(), id,
                                        [](const auto& t, long long v) { return t.first < v; });
    picked.push_back({*r.template get<long long>(0), &*title->second, picked.size()});
  });
  constexpr std::size_t kFirst = 100, kEnd = 150;
  std::partial_sort(picked.begin(), picked.begin() + kEnd, picked.end(),
                    [](const Pick& a, const Pick& b) {
                      return *a.title != *b.title ? *a.title < *b.title : a.at < b.at;
                    });
  static const std::string by_rowid = vod::vod_entities::Vod::mapping().select("WHERE rowid = ?");
  std::vector<vod::vod_entities::Vod> page;
  std::unordered_map<std::string, bool> flags;
  for (std::size_t i = kFirst; i < kEnd; ++i) {
    page.push_back(*s.first_of<vod::vod_entities::Vod>(by_rowid, picked[i].rowid));
    flags.emplace(*page.back().name, false);
  }
  auto text = vod::broker_setup::Broker().L9.get("vods:minimal");
  BareFlags reader(flags);
  nlohmann::json::sax_parse(*text, &reader);
  std::string answer = "[";
  for (std::size_t i = 0; i < page.size(); ++i) {
    rest::Json entry = page[i].arrayMinimal();
    entry["metadata"] = rest::Json{{"portugueseTitle", *picked[kFirst + i].title},
                                   {"selling", flags.at(*page[i].name)}};
    if (i > 0) answer += ',';
    answer += entry.dump(-1, ' ', false, rest::Json::error_handler_t::replace);
  }
  answer += "]\n";
  return answer;
}

// Wall time (ms) and peak heap above the start (bytes) of one call.
template <class F>
std::pair<double, long long> measure(F&& f) {
  const long long base = bench::heap::live.load();
  bench::heap::peak.store(base);
  auto t0 = Clock::now();
  f();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {ms, bench::heap::peak.load() - base};
}

void BM_CataloguePage(benchmark::State& state) {
  bench::ScratchMediaDb db;
  bench::Redis redis;
  bench::fill_catalogue(100000, 200000);
  vod::store_link::DB.remove_sessions();
  // Before timing (and warming the page cache and the connections of both
  // sides): the bare page is the listing's, byte for byte.
  if (bare() != *vod::content_api::vods::catalogue(std::string("100"), std::string("50"))) {
    state.SkipWithError("the bare page writes other bytes");
    return;
  }
  std::vector<double> time_ratio, heap_ratio, page_ms, page_mb, bare_mb;
  for (auto _ : state) {
    auto [bare_ms, bare_heap] = measure([] { benchmark::DoNotOptimize(bare()); });
    vod::content_api::vods::Text text;
    auto [ms, heap] = measure(
        [&] { text = vod::content_api::vods::catalogue(std::string("100"), std::string("50")); });
    if (rest::Json::parse(*text).size() != 50) throw std::runtime_error("not a page of 50");
    text.reset();
    time_ratio.push_back(ms / bare_ms);
    heap_ratio.push_back(static_cast<double>(heap) / static_cast<double>(bare_heap));
    page_ms.push_back(ms);
    page_mb.push_back(static_cast<double>(heap) / kMB);
    bare_mb.push_back(static_cast<double>(bare_heap) / kMB);
  }
  qvn::bench::report(state, "time_ratio", time_ratio);
  qvn::bench::report(state, "heap_ratio", heap_ratio);
  qvn::bench::report(state, "page_ms", page_ms);
  qvn::bench::report(state, "page_heap_MB", page_mb);
  qvn::bench::report(state, "bare_heap_MB", bare_mb);
}
BENCHMARK(BM_CataloguePage)->Iterations(7)->Unit(benchmark::kMillisecond);

// The whole list (no limit) done the plainest way, producing the same
// bytes: the same reads (every vod row's id and group, every title, every
// vod row, one GET of "vods:minimal"), the group walk, a stable sort by
// title, the minimal list parsed into a tree for the selling flags and
// each entry written from a JSON tree of it.
std::string bare_whole() {
  auto& s = vod::store_link::DB.session();
  struct Pick {
    long long rowid;
    std::optional<std::string> title;
  };
  std::unordered_map<long long, std::optional<std::string>> titles;
  s.each("SELECT id_vod, portuguese_title FROM metadata ORDER BY rowid", [&](const auto& r) {
    titles[*r.template get<long long>(0)] = r.template get<std::string>(1);
  });
  std::vector<Pick> picked;
  std::unordered_set<long long> groups;
  s.each("SELECT rowid, id, id_multimedia FROM vod ORDER BY rowid", [&](const auto& r) {
    const auto group = r.template get<long long>(2);
    if (group && !groups.insert(*group).second) return;
    picked.push_back({*r.template get<long long>(0), titles.at(*r.template get<long long>(1))});
  });
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Pick& a, const Pick& b) { return *a.title < *b.title; });
  static const std::string all = "SELECT " +
                                 vod::vod_entities::Vod::mapping().table().select_list() +
                                 ", rowid FROM vod ORDER BY rowid";
  std::unordered_map<long long, vod::vod_entities::Vod> rows;
  s.each(all, [&](const auto& r) {
    rows.emplace(*r.template get<long long>(r.size() - 1), vod::vod_entities::Vod::from_row(r));
  });
  const auto minimal = nlohmann::json::parse(*vod::broker_setup::Broker().L9.get("vods:minimal"));
  std::unordered_map<std::string, bool> selling;
  for (const auto& entry : minimal)
    selling[entry.at("name").get<std::string>()] = entry.value("selling", false);
  std::string answer = "[";
  for (const auto& pick : picked) {
    const auto& vod = rows.at(pick.rowid);
    rest::Json entry = vod.arrayMinimal();
    auto flag = selling.find(*vod.name);
    entry["metadata"] = rest::Json{{"portugueseTitle", *pick.title},
                                   {"selling", flag != selling.end() && flag->second}};
    if (answer.size() > 1) answer += ',';
    answer += entry.dump(-1, ' ', false, rest::Json::error_handler_t::replace);
  }
  answer += "]\n";
  return answer;
}

void BM_CatalogueWholeList(benchmark::State& state) {
  bench::ScratchMediaDb db;
  bench::Redis redis;
  bench::fill_catalogue(100000, 200000);
  vod::store_link::DB.remove_sessions();
  if (bare_whole() != *vod::content_api::vods::catalogue(std::nullopt, std::nullopt))
    throw std::runtime_error("the bare whole list writes other bytes");
  std::vector<double> time_ratio, list_ms, list_mb, bare_mb;
  for (auto _ : state) {
    auto [bare_ms, bare_heap] = measure([] { benchmark::DoNotOptimize(bare_whole()); });
    auto [ms, heap] = measure([] {
      auto json = vod::content_api::vods::catalogue(std::nullopt, std::nullopt);
      benchmark::DoNotOptimize(json);
    });
    time_ratio.push_back(ms / bare_ms);
    list_ms.push_back(ms);
    list_mb.push_back(static_cast<double>(heap) / kMB);
    bare_mb.push_back(static_cast<double>(bare_heap) / kMB);
  }
  qvn::bench::report(state, "time_ratio", time_ratio);
  qvn::bench::report(state, "list_ms", list_ms);
  qvn::bench::report(state, "list_heap_MB", list_mb);
  qvn::bench::report(state, "bare_heap_MB", bare_mb);
  std::vector<double> heap_ratio;
  for (std::size_t i = 0; i < list_mb.size(); ++i) heap_ratio.push_back(list_mb[i] / bare_mb[i]);
  qvn::bench::report(state, "heap_ratio", heap_ratio);
}
BENCHMARK(BM_CatalogueWholeList)->Iterations(3)->Unit(benchmark::kMillisecond);

// GET /vods/count and GET /file_location at 100,000 vods (each with one
// file_location row), each against a bare handler written the plainest
// way that answers the same: the count of ungrouped rows and distinct
// groups from every row's group, and the listing's JSON text from a JSON
// tree of each joined row.
long long bare_count() {
  long long singles = 0;
  std::unordered_set<long long> groups;
  vod::store_link::DB.session().each("SELECT id_multimedia FROM vod ORDER BY rowid",
                                     [&](const auto& r) {
                                       if (auto g = r.template get<long long>(0)) {
                                         groups.insert(*g);
                                       } else {
                                         ++singles;
                                       }
                                     });
  return singles + static_cast<long long>(groups.size());
}

std::string bare_locations() {
  std::string text = "[";
  vod::store_link::DB.session().each(
      "SELECT vod.id, vod.name, file_location.location FROM vod JOIN file_location ON "
      "vod.id = file_location.vod_id",
      [&](const auto& r) {
        auto json_of = [](const auto& v) { return v ? rest::Json(*v) : rest::Json(); };
        const rest::Json entry = {{"vod_id", json_of(r.template get<long long>(0))},
                                  {"name", json_of(r.template get<std::string>(1))},
                                  {"location", json_of(r.template get<std::string>(2))}};
        if (text.size() > 1) text += ',';
        text += entry.dump(-1, ' ', false, rest::Json::error_handler_t::replace);
      });
  text += "]\n";
  return text;
}

void BM_CountAndFileLocations(benchmark::State& state) {
  bench::ScratchMediaDb db;
  bench::Redis redis;
  bench::fill_catalogue(100000, 10);
  auto& s = vod::store_link::DB.session();
  s.exec(
      "INSERT INTO file_location (vod_id, location) SELECT id, "
      "CASE WHEN id % 3 = 0 THEN 'cloud' ELSE 'local' END FROM vod");
  s.commit();
  vod::store_link::DB.remove_sessions();
  rest::Request request;
  if (*vod::content_api::APIVodsCount().get(request).body != bare_count())
    throw std::runtime_error("the bare count answers another number");
  if (*vod::content_api::APIFileLocation().get(request).raw != bare_locations())
    throw std::runtime_error("the bare listing writes other bytes");
  vod::store_link::DB.remove_sessions();
  std::vector<double> count_time, count_mb, loc_time, loc_mb, loc_ratio;
  for (auto _ : state) {
    auto [bare_count_ms, bare_count_heap] =
        measure([&] { benchmark::DoNotOptimize(bare_count()); });
    auto [count_ms, count_heap] = measure([&] {
      auto answer = vod::content_api::APIVodsCount().get(request);
      if (answer.status != 200) throw std::runtime_error("count failed");
    });
    auto [bare_loc_ms, bare_loc_heap] =
        measure([&] { benchmark::DoNotOptimize(bare_locations()); });
    auto [loc_ms, loc_heap] = measure([&] {
      auto answer = vod::content_api::APIFileLocation().get(request);
      if (answer.status != 200) throw std::runtime_error("file_location failed");
      benchmark::DoNotOptimize(answer);
    });
    count_time.push_back(count_ms / bare_count_ms);
    count_mb.push_back(static_cast<double>(count_heap) / kMB);
    loc_time.push_back(loc_ms / bare_loc_ms);
    loc_mb.push_back(static_cast<double>(loc_heap) / kMB);
    loc_ratio.push_back(static_cast<double>(loc_heap) / static_cast<double>(bare_loc_heap));
    vod::store_link::DB.remove_sessions();
  }
  qvn::bench::report(state, "count_time_ratio", count_time);
  qvn::bench::report(state, "count_heap_MB", count_mb);
  qvn::bench::report(state, "location_time_ratio", loc_time);
  qvn::bench::report(state, "location_heap_MB", loc_mb);
  qvn::bench::report(state, "location_heap_ratio", loc_ratio);
}
BENCHMARK(BM_CountAndFileLocations)->Iterations(5)->Unit(benchmark::kMillisecond);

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
  bench::Redis redis;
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
