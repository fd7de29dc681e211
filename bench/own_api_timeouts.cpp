// Own-API calls that outlive their time-out, answered in process: the
// process's virtual size after a burst of such calls has ended, against
// the same number of bare threads started and joined (the baseline, same
// run). A nested request left behind by its caller must be joined as it
// ends; one kept until the client goes holds its stack, and a burst of
// them grows the virtual size by a stack each until no thread starts.
//
// Each round: 400 calls with a 1 ms time-out of a route that takes 30 ms,
// then a wait until every nested thread is joined; the baseline starts 400
// threads that sleep 30 ms and joins them. After one unmeasured round of
// each (the C library keeps the stacks of joined threads for reuse), the
// figure of a round is the virtual size after it / the virtual size after
// the warm-up: min/median/max over the rounds, for both. Stacks kept
// unjoined add up from round to round.
//
// A timed driver: a few seconds. Exit status 1 when a call failed other
// than by its time-out, a nested thread was still unjoined after 10 s, or the median ratio
// of the in-process burst passes 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/rest/in_process_client.hpp"
#include "platform/rest/server.hpp"

namespace {

using namespace qvn::platform;
using namespace std::chrono_literals;

constexpr int kCalls = 400;
constexpr int kRounds = 7;
constexpr auto kHandlerTime = 30ms;

class Slow : public rest::Resource {
 public:
  rest::Response get(const rest::Request&) override {
    std::this_thread::sleep_for(kHandlerTime);
    return rest::Response::json(rest::Json{{"ok", true}});
  }
};

double virtual_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      double kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main() {
  rest::ServerOptions options;
  options.port = 0;
  rest::Server server(options);
  server.router().add(rest::route<Slow>("/slow"));
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
  auto client =
      std::make_shared<rest::InProcessClient>(server, std::make_shared<http::ScriptedClient>());

  bool failed = false;
  const auto bare_round = [] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i)
      threads.emplace_back([] { std::this_thread::sleep_for(kHandlerTime); });
    for (auto& thread : threads) thread.join();
  };
  const auto nested_round = [&](int round) {
    http::Request request;
    request.url = url;
    request.timeout = 1ms;
    for (int i = 0; i < kCalls; ++i) {
      try {
        // A caller descheduled for the handler's whole time gets its answer.
        failed = failed || client->send(request).status != 200;
      } catch (const http::Error& e) {
        if (e.kind() == http::ErrorKind::Timeout) continue;
        std::printf("round %d: %s\n", round, e.what());
        failed = true;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client->threads() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (client->threads() > 0) {
      std::printf("round %d: %zu nested threads still unjoined after 10 s\n", round,
                  client->threads());
      failed = true;
    }
  };
  bare_round();
  nested_round(0);
  const double start = virtual_kib();

  std::vector<double> nested, bare;
  for (int round = 1; round <= kRounds; ++round) {
    bare_round();
    bare.push_back(virtual_kib() / start);
    nested_round(round);
    nested.push_back(virtual_kib() / start);
  }
  client.reset();
  server.stop();

  const Spread n = spread(nested);
  const Spread b = spread(bare);
  std::printf(
      "virtual size / after warm-up, rounds of %d calls past their time-out (in process): "
      "min %.3f median %.3f max %.3f\n",
      kCalls, n.min, n.median, n.max);
  std::printf(
      "virtual size / after warm-up, rounds of %d bare threads started and joined (baseline): "
      "min %.3f median %.3f max %.3f\n",
      kCalls, b.min, b.median, b.max);
  std::printf("ratio of medians (in process / baseline): %.3f\n", n.median / b.median);
  if (n.median > 1.5) failed = true;
  return failed ? 1 : 0;
}
