// The request thread pool on its own: what a stop does with tasks still
// waiting, tasks whose clients left while they waited, and the cap with its
// bounded wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/value.hpp"
#include "platform/rest/request_pool.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/ports.hpp"

namespace qvn::platform::rest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 60s;

// What became of each task by name: served (true) or refused (false), and
// the tasks running now. Served tasks hold their thread until released.
class Ledger {
 public:
  RequestPool::Task task(const std::string& name) {
    return [this, name](bool serve) {
      std::unique_lock lock(mu_);
      outcome_[name] = serve;
      at_[name] = Clock::now();
      changed_.notify_all();
      if (!serve) return;
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      --running_;
      changed_.notify_all();
    };
  }
  // True as soon as `pred` holds under the ledger's lock; false after a minute.
  bool until(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, pred);
  }
  bool decided(const std::string& name) {
    return until([&] { return outcome_.count(name) != 0; });
  }
  bool running(int count) {
    return until([&] { return running_ == count; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // 1 served, 0 refused, -1 not yet.
  int outcome(const std::string& name) {
    std::lock_guard lock(mu_);
    const auto it = outcome_.find(name);
    return it == outcome_.end() ? -1 : it->second ? 1 : 0;
  }
  Clock::time_point at(const std::string& name) {
    std::lock_guard lock(mu_);
    return at_.at(name);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, bool> outcome_;
  std::map<std::string, Clock::time_point> at_;
  int running_ = 0;
  bool released_ = false;
};

// Both ends of one connection: over loopback TCP or a local socket pair.
struct Connection {
  int server = -1;
  int client = -1;
  ~Connection() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
  void close_client() {
    ::close(client);
    client = -1;
  }
};

void loopback_tcp(Connection& c) {
  int port = 0;
  const int listener = qvn::testing::listen_loopback(1, port);
  c.client = qvn::testing::connect_loopback(port);
  if (c.client < 0) ::close(listener);
  ASSERT_GE(c.client, 0);
  c.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(c.server, 0);
}

void socket_pair(Connection& c) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  c.server = fds[0];
  c.client = fds[1];
}

RequestPool::Options options(std::size_t cap, std::chrono::milliseconds wait,
                             std::size_t max_waiting) {
  return RequestPool::Options{cap, 60s, wait, max_waiting};
}

TEST(RequestPoolStop, RefusesEveryQueuedTaskAndRunsNoneOfThem) {
  Ledger ledger;
  RequestPool pool(options(1, 60s, 16));
  Connection held;
  socket_pair(held);
  pool.submit(held.server, ledger.task("running"));
  ASSERT_TRUE(ledger.running(1));
  std::vector<Connection> queued(3);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    socket_pair(queued[i]);
    pool.submit(queued[i].server, ledger.task("queued" + std::to_string(i)));
  }
  EXPECT_EQ(pool.waiting(), 3u);

  std::thread stopper([&] { pool.shutdown(); });
  // The queued tasks are refused while the running one still holds its
  // thread: a stop does not wait for a thread to free up to refuse them.
  for (std::size_t i = 0; i < queued.size(); ++i)
    EXPECT_TRUE(ledger.decided("queued" + std::to_string(i))) << i;
  ledger.release();
  stopper.join();

  EXPECT_EQ(ledger.outcome("running"), 1);
  for (std::size_t i = 0; i < queued.size(); ++i)
    EXPECT_EQ(ledger.outcome("queued" + std::to_string(i)), 0) << i;
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(pool.waiting(), 0u);

  // After the stop, a submit is refused at once.
  pool.submit(-1, ledger.task("late"));
  EXPECT_EQ(ledger.outcome("late"), 0);
}

struct GoneCase {
  const char* name;
  void (*connect)(Connection&);
  // What the client does while its task waits.
  void (*act)(Connection&);
  int outcome;  // 1 served, 0 refused
};

void send_request(Connection& c) {
  const char head[] = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(c.client, head, sizeof head - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof head - 1));
}

void close_client(Connection& c) { c.close_client(); }

void reset_client(Connection& c) {
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  c.close_client();
}

void send_then_close(Connection& c) {
  send_request(c);
  c.close_client();
}

void send_then_half_close(Connection& c) {
  send_request(c);
  ASSERT_EQ(::shutdown(c.client, SHUT_WR), 0);
}

TEST(RequestPoolGoneClient, TaskWaitingAtTheCapOfAClientThatLeftIsRefusedNotRun) {
  const GoneCase cases[] = {
      {"tcp, closed", loopback_tcp, close_client, 0},
      {"tcp, reset", loopback_tcp, reset_client, 0},
      {"tcp, request sent then closed", loopback_tcp, send_then_close, 0},
      {"tcp, request sent then half-closed", loopback_tcp, send_then_half_close, 0},
      {"tcp, request waiting to be read", loopback_tcp, send_request, 1},
      {"local pair, closed", socket_pair, close_client, 0},
      {"local pair, still there", socket_pair, [](Connection&) {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    RequestPool pool(options(1, 60s, 16));
    pool.submit(-1, ledger.task("holder"));
    ASSERT_TRUE(ledger.running(1));
    Connection connection;
    c.connect(connection);
    pool.submit(connection.server, ledger.task("queued"));
    c.act(connection);
    // The server's end sees what the client did before a thread is free.
    if (c.outcome == 0) {
      pollfd p{connection.server, POLLRDHUP, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
    }
    EXPECT_EQ(ledger.outcome("queued"), -1);
    ledger.release();
    ASSERT_TRUE(ledger.decided("queued"));
    EXPECT_EQ(ledger.outcome("queued"), c.outcome);
    pool.shutdown();
  }
}

// A client may end its side once its request is sent; only waiting at the
// cap makes that look like a client that left.
TEST(RequestPoolGoneClient, BelowTheCapAHalfClosedClientIsServed) {
  Ledger ledger;
  RequestPool pool(options(2, 60s, 16));
  pool.submit(-1, ledger.task("holder"));
  ASSERT_TRUE(ledger.running(1));
  Connection connection;
  loopback_tcp(connection);
  send_request(connection);
  ASSERT_EQ(::shutdown(connection.client, SHUT_WR), 0);
  pollfd p{connection.server, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
  pool.submit(connection.server, ledger.task("half-closed"));
  ASSERT_TRUE(ledger.decided("half-closed"));
  EXPECT_EQ(ledger.outcome("half-closed"), 1);
  ledger.release();
  pool.shutdown();
}

TEST(RequestPoolCap, BelowTheCapEveryTaskGetsAThreadAtOnce) {
  Ledger ledger;
  RequestPool pool(options(4, 60s, 1));
  for (int i = 0; i < 4; ++i) pool.submit(-1, ledger.task("t" + std::to_string(i)));
  EXPECT_EQ(pool.waiting(), 0u);  // each has a thread on its way
  EXPECT_TRUE(ledger.running(4));
  EXPECT_EQ(pool.threads(), 4u);
  ledger.release();
  pool.shutdown();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ledger.outcome("t" + std::to_string(i)), 1) << i;
}

TEST(RequestPoolCap, AtTheCapATaskWaitsForAFreedThread) {
  Ledger ledger;
  RequestPool pool(options(1, 60s, 4));
  pool.submit(-1, ledger.task("first"));
  ASSERT_TRUE(ledger.running(1));
  pool.submit(-1, ledger.task("second"));
  EXPECT_EQ(pool.waiting(), 1u);
  EXPECT_EQ(ledger.outcome("second"), -1);
  ledger.release();
  ASSERT_TRUE(ledger.decided("second"));
  EXPECT_EQ(ledger.outcome("second"), 1);
  EXPECT_EQ(pool.waiting(), 0u);
  pool.shutdown();
}

TEST(RequestPoolCap, AtTheCapWaitingIsBoundedInCountAndTime) {
  Ledger ledger;
  constexpr auto wait = 300ms;
  RequestPool pool(options(2, wait, 2));
  pool.submit(-1, ledger.task("a"));
  pool.submit(-1, ledger.task("b"));
  ASSERT_TRUE(ledger.running(2));
  const auto queued_at = Clock::now();
  pool.submit(-1, ledger.task("w1"));
  pool.submit(-1, ledger.task("w2"));
  EXPECT_EQ(pool.waiting(), 2u);
  // Beyond the bound: refused within submit.
  pool.submit(-1, ledger.task("over"));
  EXPECT_EQ(ledger.outcome("over"), 0);
  // The waiting ones are refused once their wait is over, not before.
  ASSERT_TRUE(ledger.decided("w1"));
  ASSERT_TRUE(ledger.decided("w2"));
  EXPECT_EQ(ledger.outcome("w1"), 0);
  EXPECT_EQ(ledger.outcome("w2"), 0);
  EXPECT_GE(ledger.at("w1") - queued_at, wait);
  EXPECT_GE(ledger.at("w2") - queued_at, wait);
  EXPECT_EQ(pool.waiting(), 0u);
  // The threads were not taken by the refusals: freed, they serve again.
  ledger.release();
  pool.submit(-1, ledger.task("after"));
  ASSERT_TRUE(ledger.decided("after"));
  EXPECT_EQ(ledger.outcome("after"), 1);
  pool.shutdown();
}

TEST(RequestPoolIdle, ThreadsWithoutWorkEnd) {
  Ledger ledger;
  ledger.release();
  RequestPool pool(RequestPool::Options{4, 50ms, 60s, 4});
  for (int i = 0; i < 3; ++i) pool.submit(-1, ledger.task("t" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ledger.decided("t" + std::to_string(i)));
  const auto deadline = Clock::now() + kPatience;
  while (pool.threads() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threads(), 0u);
  pool.submit(-1, ledger.task("again"));
  ASSERT_TRUE(ledger.decided("again"));
  EXPECT_EQ(ledger.outcome("again"), 1);
}

// A task that throws past every catch of its own (a database that cannot
// be opened) is logged; the process and the thread's count go on, and the
// next task is served at the cap of one thread.
TEST(RequestPoolFailure, ATaskThatThrowsIsLoggedAndThePoolServesOn) {
  qvn::testing::CapturedConsole console;
  Ledger ledger;
  ledger.release();
  RequestPool pool(options(1, 60s, 4));
  pool.submit(-1,
              [](bool) { throw db::Error("cannot open database media.db: disk I/O error", 10); });
  pool.submit(-1, ledger.task("after"));
  ASSERT_TRUE(ledger.decided("after"));
  EXPECT_EQ(ledger.outcome("after"), 1);
  pool.shutdown();
  EXPECT_EQ(console.log_records(),
            std::vector<std::string>{
                "ERROR:root:Exception in thread request: cannot open database media.db: disk I/O "
                "error"});
}

}  // namespace
}  // namespace qvn::platform::rest
