// The request pool's own cost per task, as a kept-alive connection sees it:
// `clients` threads each hand a tiny task to the pool and wait for it to
// run, over and over. Against a bare pool of the same number of threads on
// one mutex, condition variable and queue, measured in the same round.
//
// BM_PoolRoundTrip/clients: time per task and context switches per task
// (the whole process's, voluntary and not), each as pool over bare with its
// min/median/max over the rounds. A pool that wakes a thread with nothing
// to do shows as extra switches.
//
// Before timing, both run the same tasks and must give the same sum.
#include "platform/rest/request_pool.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/spread.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
constexpr int kRoundsPerClient = 4000;

// A fixed set of threads on one queue: the least a pool does.
class BarePool {
 public:
  explicit BarePool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BarePool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Wakes the one client waiting for its task.
struct Done {
  std::atomic<int> flag{0};
  void post() {
    flag.store(1, std::memory_order_release);
    flag.notify_one();
  }
  void wait() {
    flag.wait(0, std::memory_order_acquire);
    flag.store(0, std::memory_order_relaxed);
  }
};

long switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

struct Figures {
  double us_per_task = 0;
  double switches_per_task = 0;
  long long sum = 0;
};

// `clients` threads, each handing `rounds` tasks to `submit` one at a time.
template <class Submit>
Figures round_trips(int clients, int rounds, Submit submit) {
  std::atomic<long long> sum{0};
  std::latch go(clients + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      Done done;
      go.arrive_and_wait();
      for (int i = 0; i < rounds; ++i) {
        const long long value = static_cast<long long>(c) * rounds + i;
        submit([&, value] {
          sum.fetch_add(value, std::memory_order_relaxed);
          done.post();
        });
        done.wait();
      }
    });
  const long s0 = switches();
  const auto t0 = Clock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  const double tasks = static_cast<double>(clients) * rounds;
  return {us / tasks, static_cast<double>(switches() - s0) / tasks, sum.load()};
}

void BM_PoolRoundTrip(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  using platform::rest::RequestPool;
  RequestPool pool(
      RequestPool::Options{1024, std::chrono::seconds(60), std::chrono::seconds(60), 1024});
  BarePool bare(clients);
  auto via_pool = [&](std::function<void()> task) {
    pool.submit(-1, [task = std::move(task)](bool serve) {
      if (serve) task();
    });
  };
  auto via_bare = [&](std::function<void()> task) { bare.submit(std::move(task)); };

  // Both run every task: the same sum. This also starts the pool's threads.
  const Figures p = round_trips(clients, 200, via_pool);
  const Figures b = round_trips(clients, 200, via_bare);
  if (p.sum != b.sum) {
    state.SkipWithError("the pool and the bare pool ran other tasks");
    return;
  }
  std::vector<double> time_ratio, switch_ratio, pool_us, bare_us, pool_sw, bare_sw;
  for (auto _ : state) {
    const Figures pf = round_trips(clients, kRoundsPerClient, via_pool);
    const Figures bf = round_trips(clients, kRoundsPerClient, via_bare);
    time_ratio.push_back(pf.us_per_task / bf.us_per_task);
    switch_ratio.push_back(pf.switches_per_task / bf.switches_per_task);
    pool_us.push_back(pf.us_per_task);
    bare_us.push_back(bf.us_per_task);
    pool_sw.push_back(pf.switches_per_task);
    bare_sw.push_back(bf.switches_per_task);
  }
  bench::report(state, "time_ratio", time_ratio);
  bench::report(state, "switch_ratio", switch_ratio);
  bench::report(state, "pool_us_per_task", pool_us);
  bench::report(state, "bare_us_per_task", bare_us);
  bench::report(state, "pool_switches_per_task", pool_sw);
  bench::report(state, "bare_switches_per_task", bare_sw);
}
BENCHMARK(BM_PoolRoundTrip)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
