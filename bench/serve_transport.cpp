// The server's transport against a real `vodnode serve` over 100,000 vods
// and a 200,000-entry "vods:minimal":
//
//  - BM_SilentConnections: the p99 latency of a probe (GET /vods/count on
//    a new connection) with 1,100 silent connections open, over the p99 of
//    the same probes with none open, measured just before in the same
//    round (goal: at most 2x).
//  - BM_CompressWholeList: the time to compress the whole /vods text in the
//    coding chosen for a client offering "gzip, deflate, br", over a bare
//    zlib gzip at level 6 of the same text in the same round (goal: at most
//    1.5x). Before timing, both bodies are decoded and must give the text.
//  - BM_SlowReaders/N: N clients read distinct whole lists (each its own
//    offset) at 128 KB/s for 20 s; the server's peak resident size (goal
//    at 256: under 1 GB) and the answers that were not 200 or 503. A
//    watchdog ends the server past 4 GB.
//
// Ratios and sizes with their min/median/max over the rounds.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <poll.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/scratch_media_db.hpp"
#include "bench/serve_process.hpp"
#include "bench/spread.hpp"
#include "platform/rest/compression.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;

struct World {
  bench::ScratchMediaDb db;
  bench::Redis redis;
  std::unique_ptr<bench::Serve> serve;
  World() {
    // Both ends of the silent connections: the node inherits the limit.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    bench::fill_catalogue(100000, 200000);
    vod::store_link::DB.remove_sessions();
    db.no_upstream();
    serve = std::make_unique<bench::Serve>(db.dir, redis.port);
  }
};

World& world() {
  static World w;
  return w;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p))];
}

// Latencies (ms) of `count` probes, each on a new connection; `failed`
// counts those not answered 200.
std::vector<double> probe(int port, int count, int& failed) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const auto t0 = Clock::now();
    auto res = client.Get("/vods/count");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!res || res->status != 200) ++failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ms;
}

void BM_SilentConnections(benchmark::State& state) {
  World& w = world();
  const int port = w.serve->port;
  std::vector<double> bare_p99, held_p99, ratio, failures;
  for (auto _ : state) {
    int failed = 0;
    const double bare = percentile(probe(port, 300, failed), 0.99);
    std::vector<int> silent;
    for (int i = 0; i < 1100; ++i) silent.push_back(bench::connect_to(port));
    const long opened = std::count_if(silent.begin(), silent.end(), [](int fd) { return fd >= 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double held = percentile(probe(port, 300, failed), 0.99);
    for (int fd : silent)
      if (fd >= 0) ::close(fd);
    bare_p99.push_back(bare);
    held_p99.push_back(held);
    ratio.push_back(held / bare);
    failures.push_back(failed + (1100 - opened));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  bench::report(state, "bare_p99_ms", bare_p99);
  bench::report(state, "silent1100_p99_ms", held_p99);
  bench::report(state, "p99_ratio", ratio);
  bench::report(state, "failures", failures);
}
BENCHMARK(BM_SilentConnections)->Iterations(5)->Unit(benchmark::kMillisecond);

// The bare baseline: gzip at level 6 through zlib, nothing else.
std::string bare_gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A body decoded as a client taking `coding` would; nullopt when it does
// not decode.
std::optional<std::string> decoded(const std::string& body, platform::rest::Coding coding) {
  using platform::rest::Coding;
  std::string out;
  char chunk[1 << 16];
  if (coding == Coding::Identity) return body;
  if (coding == Coding::Gzip) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
    return out;
  }
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  const auto* in = reinterpret_cast<const uint8_t*>(body.data());
  std::size_t in_left = body.size();
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    auto* next = reinterpret_cast<uint8_t*>(chunk);
    std::size_t out_left = sizeof chunk;
    rc = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
    out.append(chunk, sizeof chunk - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  return out;
}

void BM_CompressWholeList(benchmark::State& state) {
  World& w = world();
  httplib::Client client("127.0.0.1", w.serve->port);
  client.set_read_timeout(300, 0);
  auto res = client.Get("/vods", {{"Accept-Encoding", "identity"}});
  if (!res || res->status != 200) {
    state.SkipWithError("GET /vods did not answer 200");
    return;
  }
  const std::string text = res->body;
  const auto coding = platform::rest::choose_coding("gzip, deflate, br");
  if (coding == platform::rest::Coding::Identity) {
    state.SkipWithError("no coding chosen for \"gzip, deflate, br\"");
    return;
  }
  // Both sides make bodies that give the text back.
  if (decoded(platform::rest::compress(text, coding), coding) != text ||
      decoded(bare_gzip(text), platform::rest::Coding::Gzip) != text) {
    state.SkipWithError("a compressed body does not decode to the text");
    return;
  }
  std::vector<double> ratio, gzip_ms, chosen_ms, size_ratio;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::size_t gz = bare_gzip(text).size();
    const double g = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    t0 = Clock::now();
    const std::string chosen = platform::rest::compress(text, coding);
    const double c = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    gzip_ms.push_back(g);
    chosen_ms.push_back(c);
    ratio.push_back(c / g);
    size_ratio.push_back(static_cast<double>(chosen.size()) / static_cast<double>(gz));
  }
  state.counters["text_MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  bench::report(state, "gzip6_ms", gzip_ms);
  bench::report(state, "chosen_ms", chosen_ms);
  bench::report(state, "time_ratio", ratio);
  bench::report(state, "size_ratio", size_ratio);
}
BENCHMARK(BM_CompressWholeList)->Iterations(5)->Unit(benchmark::kMillisecond);

// Reads an answer at 128 KB/s until `until`; its status, 0 when none came.
int read_slowly(int port, const std::string& target, Clock::time_point until) {
  const int fd = bench::connect_to(port);
  if (fd < 0) return 0;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  char chunk[16 * 1024];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 125) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (head.size() < 12) head.append(chunk, static_cast<std::size_t>(std::min<ssize_t>(n, 12)));
    // 16 KB every 125 ms: 128 KB/s.
    std::this_thread::sleep_for(std::chrono::milliseconds(125));
  }
  ::close(fd);
  return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
}

void BM_SlowReaders(benchmark::State& state) {
  World& w = world();
  const int readers = static_cast<int>(state.range(0));
  std::vector<double> peak_mb, idle_mb, over_idle, bad, waiting;
  for (auto _ : state) {
    const double idle = w.serve->status_mb("VmRSS");
    w.serve->reset_peak();
    std::atomic<int> not_ok{0}, unanswered{0};
    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    std::thread watchdog([&] {
      while (!done) {
        if (w.serve->status_mb("VmRSS") > 4096) {
          killed = true;
          ::kill(w.serve->pid, SIGKILL);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto until = Clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> clients;
    for (int i = 0; i < readers; ++i)
      clients.emplace_back([&, i] {
        const int status = read_slowly(
            w.serve->port, "/vods?offset=" + std::to_string(i) + "&limit=200000", until);
        // 0: nothing came back within the window (still waiting its turn).
        if (status == 0) {
          ++unanswered;
        } else if (status != 200 && status != 503) {
          ++not_ok;
        }
      });
    for (auto& c : clients) c.join();
    done = true;
    watchdog.join();
    if (killed) {
      state.SkipWithError("the server passed 4 GB and was ended");
      return;
    }
    const double peak = w.serve->status_mb("VmHWM");
    peak_mb.push_back(peak);
    idle_mb.push_back(idle);
    over_idle.push_back(peak / idle);
    bad.push_back(not_ok.load());
    waiting.push_back(unanswered.load());
  }
  bench::report(state, "peak_rss_MB", peak_mb);
  bench::report(state, "idle_rss_MB", idle_mb);
  bench::report(state, "peak_over_idle", over_idle);
  bench::report(state, "answers_not_200_or_503", bad);
  bench::report(state, "no_answer_within_window", waiting);
}
BENCHMARK(BM_SlowReaders)->Arg(32)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
