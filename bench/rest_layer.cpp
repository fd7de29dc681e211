// Request rate of a trivial JSON resource through the REST layer against a
// bare cpp-httplib handler in the same process, both over loopback with
// keep-alive clients on several threads. Both servers get the same tuning
// (TCP_NODELAY, keep-alive); the bare one keeps the library's fixed pool,
// the layer its own pool grown on demand, so the ratio is the layer's cost:
// its connection handling, routing, request decoding, the resource object
// and the JSON answer.
//
// A timed driver: rounds alternate bare/layer to spread machine noise, and
// the whole run takes about 15 seconds. Exit status 1 when a request failed.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rest/server.hpp"

namespace {

using namespace qvn::platform::rest;
using Clock = std::chrono::steady_clock;

constexpr int kClientThreads = 8;
constexpr int kRounds = 6;
constexpr auto kWarmUp = std::chrono::milliseconds(300);
constexpr auto kMeasure = std::chrono::seconds(1);
constexpr std::size_t kPoolThreads = 64;

class Ping : public Resource {
 public:
  Response get(const Request&) override { return Response::json(Json{{"ok", true}}); }
};

struct Outcome {
  double rate = 0;
  long failures = 0;
};

// Runs kClientThreads keep-alive clients against 127.0.0.1:port/ping for
// warm-up plus `span`, counting answers completed inside the span.
Outcome drive(int port, std::chrono::milliseconds span) {
  std::atomic<bool> measuring{false};
  std::atomic<bool> done{false};
  std::atomic<long> completed{0};
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClientThreads; ++i) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_connection_timeout(5, 0);
      client.set_read_timeout(5, 0);
      // Identity keeps the answer uncompressed on both servers alike.
      const httplib::Headers headers = {{"Accept-Encoding", "identity"}};
      long local = 0;
      while (!done.load(std::memory_order_relaxed)) {
        auto res = client.Get("/ping", headers);
        if (!res || res->status != 200) {
          failures.fetch_add(1);
          continue;
        }
        if (measuring.load(std::memory_order_relaxed)) ++local;
      }
      completed.fetch_add(local);
    });
  }
  std::this_thread::sleep_for(kWarmUp);
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  for (auto& t : clients) t.join();
  return {static_cast<double>(completed.load()) / seconds, failures.load()};
}

// The bare library with the same tuning as the REST layer's server.
class BareServer {
 public:
  BareServer() {
    http_.new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
    http_.set_tcp_nodelay(true);
    http_.set_keep_alive_timeout(2);
    http_.set_keep_alive_max_count(1000);
    http_.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}\n", "application/json");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bare server cannot bind");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareServer() {
    http_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace

int main() {
  BareServer bare;
  ServerOptions options;
  options.port = 0;
  Server layer(options);
  layer.router().add(route<Ping>("/ping"));
  layer.start();

  std::vector<double> bare_rates;
  std::vector<double> layer_rates;
  long failures = 0;
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(kMeasure);
  for (int round = 0; round < kRounds; ++round) {
    Outcome b = drive(bare.port(), span);
    Outcome l = drive(layer.port(), span);
    bare_rates.push_back(b.rate);
    layer_rates.push_back(l.rate);
    failures += b.failures + l.failures;
    std::printf("round %d: bare %.0f req/s, REST layer %.0f req/s\n", round + 1, b.rate, l.rate);
  }
  layer.stop();

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double bare_rate = median(bare_rates);
  const double layer_rate = median(layer_rates);
  std::printf("bare cpp-httplib handler: %.0f req/s (median of %d, %d keep-alive clients)\n",
              bare_rate, kRounds, kClientThreads);
  std::printf("REST layer resource:      %.0f req/s\n", layer_rate);
  std::printf("ratio: %.1f%% of bare (goal >= 80%%)\n",
              bare_rate > 0 ? 100.0 * layer_rate / bare_rate : 0.0);
  if (failures > 0) {
    std::printf("failed requests: %ld\n", failures);
    return 1;
  }
  return 0;
}
