// Storing 10,000 upstream metadata objects (country, provider, studio, three
// cast members, two genres, a director with their links, and commercial
// terms; no vod rows) in one transaction: through MetadataVod::add and the
// session's merge, against a hand-written loop of prepared INSERTs of the
// same rows on a bare connection. Goal: the merge path within 1.5x of the
// loop.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/scratch_media_db.hpp"
#include "platform/paths.hpp"
#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/metadata.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace qvn;

// Every timed iteration stores this many records, and the records/s counters multiply it by the
// iteration count.
constexpr int kRecords = 10000;

std::vector<Json> make_records() {
  std::vector<Json> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    long long b = 100LL * i;  // every entity id unique, so plain INSERTs fit too
    // Record i gets metadata id i+1, so ids run 1 to 10000; with b = 100*i, record 7 has nation
    // 701, provider 702, studio 703, cast 710 to 712, genres 720 and 721, director 730 and terms
    // 740, all below the next record's 800.
    Json r = {{"id", i + 1},
              {"originalTitle", "Original " + std::to_string(i)},
              {"portugueseTitle", "Título " + std::to_string(i)},
              {"portugueseTitleEpisode", nullptr},
              {"season", i % 5},
              {"episodeNumber", std::to_string(i % 20)},
              {"category", "Series"},
              {"year", 2000 + i % 24},
              {"boxOffice", nullptr},
              {"ranking", "7"},
              {"originalLanguage", "en"},
              {"ageRating", "14"},
              {"synopsis", std::string(400, 's')},
              {"synopsisSummary", std::string(80, 'y')},
              {"audio", "en,pt"},
              {"subtitled", "pt"},
              {"version", "1"},
              {"nationSource", {{"id", b + 1}, {"initials", "BR"}}},
              {"provider", {{"id", b + 2}, {"name", "Provider"}}},
              {"studio", {{"id", b + 3}, {"name", "Studio"}}},
              {"cast", Json::array({{{"id", b + 10}, {"name", "A"}},
                                    {{"id", b + 11}, {"name", "B"}},
                                    {{"id", b + 12}, {"name", "C"}}})},
              {"genres", Json::array({{{"id", b + 20}, {"name", "Drama"}},
                                      {{"id", b + 21}, {"name", "Comedy"}}})},
              {"directors", Json::array({{{"id", b + 30}, {"name", "D"}}})},
              {"saleTerms", Json::array({{{"id", b + 40},
                                          {"startDate", "2021-03-15"},
                                          {"endDate", "2022-03-15"},
                                          {"billingId", "bill"},
                                          {"product", "prod"},
                                          {"channel", "web"},
                                          {"charge", "9.90"}}})}};
    out.push_back(std::move(r));
  }
  return out;
}

// Built once on first call and shared by both benchmarks; each calls it before its loop, so
// building the JSON is never timed.
const std::vector<Json>& records() {
  static const std::vector<Json> r = make_records();
  return r;
}

using Scratch = qvn::bench::ScratchMediaDb;

// Each iteration starts from a new scratch database made while timing is paused, so only the adds
// and the commit are timed.
void BM_MetadataMerge(benchmark::State& state) {
  const auto& input = records();
  for (auto _ : state) {
    state.PauseTiming();
    {
      Scratch scratch;
      auto& session = vod::store_link::DB.session();
      state.ResumeTiming();
      for (const auto& record : input) {
        // A new MetadataVod per record, so no state carries from one record to the next.
        vod::vod_entities::MetadataVod m;
        m.add(record, vod::store_link::DB, std::nullopt);
      }
      // The commit is timed, so both benchmarks pay for one transaction holding all 10000 records.
      session.commit();
      // Pausing before the block closes keeps the scratch database's teardown out of the timing.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  // kIsRate divides by elapsed seconds; for example 3 iterations of 10000 records over 2 s gives
  // 15000 records/s.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// ---- the hand-written baseline ----

struct Stmt {
  // Owns one prepared statement: a failed prepare throws with SQLite's message, and the destructor
  // finalizes it.
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s); }
  // JSON null binds SQL NULL, strings their contents, and anything else its dumped text, so a year
  // of 2003 binds as "2003"; SQLITE_TRANSIENT makes SQLite copy the bytes, needed because the
  // dumped string dies at the end of its block.
  void text(int i, const Json& v) {
    if (v.is_null()) {
      sqlite3_bind_null(s, i);
    } else if (v.is_string()) {
      const auto& str = v.get_ref<const std::string&>();
      sqlite3_bind_text(s, i, str.data(), static_cast<int>(str.size()), SQLITE_TRANSIENT);
    } else {
      std::string str = v.dump();
      sqlite3_bind_text(s, i, str.data(), static_cast<int>(str.size()), SQLITE_TRANSIENT);
    }
  }
  void integer(int i, long long v) { sqlite3_bind_int64(s, i, v); }
  // An INSERT must step to SQLITE_DONE; the reset lets the same statement run again for the next
  // row, and every caller rebinds all of its parameters first.
  void run(sqlite3* db) {
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
}

// Statements are prepared once and reused for every record inside one transaction; nation,
// provider and studio are written before the metadata row that holds their ids, and that row
// before the link and sale-term rows that name it.
void hand_loop(sqlite3* db, const std::vector<Json>& input) {
  Stmt nation(db, "INSERT INTO nation_source (id, initials) VALUES (?, ?)");
  Stmt provider(db, "INSERT INTO provider (id, name) VALUES (?, ?)");
  Stmt studio(db, "INSERT INTO studio (id, name) VALUES (?, ?)");
  // Twenty placeholders for twenty-one columns: id_vod is always NULL because no vod rows exist.
  Stmt metadata(db,
                "INSERT INTO metadata (id, original_title, portuguese_title, "
                "portuguese_title_episode, season, episode_number, category, year, box_office, "
                "ranking, original_language, age_rating, synopsis, synopsis_summary, audio, "
                "subtitled, version, id_nation_source, id_provider, id_studio, id_vod) VALUES "
                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)");
  Stmt cast(db, "INSERT INTO \"cast\" (id, name) VALUES (?, ?)");
  Stmt genre(db, "INSERT INTO genre (id, name) VALUES (?, ?)");
  Stmt director(db, "INSERT INTO director (id, name) VALUES (?, ?)");
  Stmt troupe(db, "INSERT INTO title_troupe (id_metadata, id_cast) VALUES (?, ?)");
  Stmt kind(db, "INSERT INTO title_kind (id_metadata, id_genre) VALUES (?, ?)");
  Stmt helmer(db, "INSERT INTO title_helmer (id_metadata, id_director) VALUES (?, ?)");
  Stmt terms(db,
             "INSERT INTO sale_terms (id, start_date, end_date, billing_id, product, channel, "
             "charge, id_metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  // Order matches the metadata INSERT's columns 2 to 17: entry c binds parameter c+2, so
  // originalTitle goes to 2 and version to 17, leaving 18 to 20 for the nation, provider and
  // studio ids.
  static const char* kColumns[] = {"originalTitle",
                                   "portugueseTitle",
                                   "portugueseTitleEpisode",
                                   "season",
                                   "episodeNumber",
                                   "category",
                                   "year",
                                   "boxOffice",
                                   "ranking",
                                   "originalLanguage",
                                   "ageRating",
                                   "synopsis",
                                   "synopsisSummary",
                                   "audio",
                                   "subtitled",
                                   "version"};
  // IMMEDIATE takes the write lock at the start rather than at the first INSERT.
  exec(db, "BEGIN IMMEDIATE");
  for (const auto& r : input) {
    // Inserts one entity row from its id and one text column (initials for the nation, name
    // otherwise) and returns the id for the caller's link or metadata column.
    auto entity = [&](Stmt& st, const Json& o, const char* key) {
      st.integer(1, o["id"].get<long long>());
      st.text(2, o[key]);
      st.run(db);
      return o["id"].get<long long>();
    };
    long long n = entity(nation, r["nationSource"], "initials");
    long long p = entity(provider, r["provider"], "name");
    long long s = entity(studio, r["studio"], "name");
    long long id = r["id"].get<long long>();
    metadata.integer(1, id);
    for (int c = 0; c < 16; ++c) metadata.text(c + 2, r[kColumns[c]]);
    metadata.integer(18, n);
    metadata.integer(19, p);
    metadata.integer(20, s);
    metadata.run(db);
    // For each element, the entity row first, then the link row pairing the metadata id with it.
    auto links = [&](Stmt& entity_stmt, Stmt& link, const Json& list) {
      for (const auto& e : list) {
        long long eid = entity(entity_stmt, e, "name");
        link.integer(1, id);
        link.integer(2, eid);
        link.run(db);
      }
    };
    links(cast, troupe, r["cast"]);
    links(genre, kind, r["genres"]);
    links(director, helmer, r["directors"]);
    for (const auto& t : r["saleTerms"]) {
      terms.integer(1, t["id"].get<long long>());
      // Dates gain a midnight time part, so "2021-03-15" is stored as "2021-03-15
      // 00:00:00.000000".
      std::string start = t["startDate"].get<std::string>() + " 00:00:00.000000";
      std::string end = t["endDate"].get<std::string>() + " 00:00:00.000000";
      terms.text(2, start);
      terms.text(3, end);
      terms.text(4, t["billingId"]);
      terms.text(5, t["product"]);
      terms.text(6, t["channel"]);
      terms.text(7, t["charge"]);
      terms.integer(8, id);
      terms.run(db);
    }
  }
  exec(db, "COMMIT");
}

// Same scratch-per-iteration scheme as the merge benchmark, on a bare connection to the same
// database file.
void BM_HandWrittenInserts(benchmark::State& state) {
  const auto& input = records();
  for (auto _ : state) {
    state.PauseTiming();
    {
      Scratch scratch;
      sqlite3* db = nullptr;
      auto file = vod::store_link::DB.file();
      if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
      sqlite3_busy_timeout(db, 5000);
      // Foreign keys and WAL are set while paused, so the loop runs with those checks and that
      // journal mode in force.
      exec(db, "PRAGMA foreign_keys=ON");
      exec(db, "PRAGMA journal_mode=WAL");
      state.ResumeTiming();
      hand_loop(db, input);
      state.PauseTiming();
      // Closing while paused keeps the close out of the timing.
      sqlite3_close(db);
    }
    state.ResumeTiming();
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// Three iterations each, reported in milliseconds; the two records/s counters set the goal's
// ratio.
BENCHMARK(BM_MetadataMerge)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandWrittenInserts)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
