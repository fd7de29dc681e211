// A node short of descriptors: how its limit is shared between request
// threads and waiting connections, and what clients see when it runs low.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rest/descriptors.hpp"
#include "tests/fixtures/child_vectors.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/fixtures/temp_root.hpp"

extern char** environ;

namespace qvn {
namespace {

using namespace std::chrono_literals;
namespace rest = platform::rest;

TEST(DescriptorPlan, EveryThreadAllowedKeepsItsRoomAndTheRestWaits) {
  struct Case {
    std::size_t limit, threads, queued;
    rest::DescriptorPlan plan;
  };
  const Case cases[] = {
      // Room for every thread asked for.
      {20000, 1024, 1024, {1024, 14752, 1024}},
      {1u << 20, 4096, 1024, {4096, 1031040, 1024}},
      // Too little for the cap: fewer threads, a quarter of the limit waits.
      {1024, 1024, 1024, {160, 192, 64}},
      {4096, 1024, 1024, {736, 768, 256}},
      {256, 1024, 1024, {16, 48, 16}},
      // Fewer asked than would fit: as asked (one thread stays one).
      {1024, 1, 1024, {1, 669, 223}},
      // Next to nothing: two threads still, one parked connection.
      {64, 1024, 1024, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", threads " + std::to_string(c.threads));
    const rest::DescriptorPlan plan = rest::plan_descriptors(c.limit, c.threads, c.queued);
    EXPECT_EQ(plan.threads, c.plan.threads);
    EXPECT_EQ(plan.parked, c.plan.parked);
    EXPECT_EQ(plan.queued, c.plan.queued);
    if (c.limit > 2 * rest::kProcessDescriptorReserve) {
      // What the plan hands out fits in the limit with the reserve.
      EXPECT_LE(plan.threads * rest::kDescriptorsPerRequestThread + plan.parked + plan.queued +
                    rest::kProcessDescriptorReserve,
                c.limit);
    }
  }
}

TEST(DescriptorPlan, SpareDescriptorsAreSeenAndLeftAsTheyWere) {
  EXPECT_TRUE(rest::descriptors_spare(3));
  // Open descriptors until only two are left: three are not to spare.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto count_open = [] {
    std::size_t open = 0;
    for (int fd = 0; fd < 65536 && open < 100000; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) ++open;
    return open;
  };
  const std::size_t before = count_open();
  // In a child, so that the lowered limit stays there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit low{64, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
    std::vector<int> held;
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) held.push_back(fd);
    // None spare; with two closed, two and no more.
    if (rest::descriptors_spare(1)) _exit(11);
    ::close(held.back());
    held.pop_back();
    ::close(held.back());
    held.pop_back();
    if (!rest::descriptors_spare(2) || rest::descriptors_spare(3)) _exit(12);
    if (!rest::descriptors_spare(2)) _exit(13);  // the probe closed what it opened
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(count_open(), before);
}

// True as soon as `holds` does; false when it still fails after a minute.
bool within_a_minute(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

// `vodnode serve` with its descriptor limit lowered, a level-9 broker and
// a node description of its own; killed and reaped on every way out.
class LimitedNode {
 public:
  explicit LimitedNode(rlim_t descriptors)
      : port_(testing::free_port()), broker_(std::string(kSecret) + "9") {
    root_.write("/usr/local/etc/vod/vod.json", R"({"host": "127.0.0.1", "port": 9})");
    std::vector<std::string> args = {VODNODE_BINARY,       "--root",
                                     root_.dir().string(), "serve",
                                     "--listen",           "127.0.0.1:" + std::to_string(port_)};
    auto env = testing::env_without_vod({"VOD_BROKER_SECRET=" + std::string(kSecret),
                                         "VOD_BROKER_PORT=" + std::to_string(broker_.port())});
    const auto argv = testing::c_vector(args);
    const auto envp = testing::c_vector(env);
    const std::string err = (root_.dir() / "stderr").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const rlimit limit{descriptors, descriptors};
      const int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log < 0 || ::dup2(log, STDERR_FILENO) < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~LimitedNode() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LimitedNode(const LimitedNode&) = delete;
  LimitedNode& operator=(const LimitedNode&) = delete;

  int port() const { return port_; }
  const testing::RedisServer& broker() const { return broker_; }
  std::filesystem::path media_db() const { return root_.at("/var/db/vod/media.db"); }
  std::string stderr_text() const {
    std::ifstream in(root_.dir() / "stderr");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static constexpr const char* kSecret = "abcdefghijklmnopqrstuvwxyz0123456789a";
  testing::TempRoot root_;
  int port_;
  testing::RedisServer broker_;
  pid_t pid_ = -1;
};

// Sends one request on a connection of its own and reads the answer to its
// end: the status, or 0 when the connection ended without one.
int status_of(int port, const std::string& target) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return 0;
  const timeval patience{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string answer = testing::read_to_end(fd);
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// True when the peer has closed the connection.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST(DescriptorRoom, RequestsBesideManyIdleConnectionsAreAnsweredOrShedUnderALowLimit) {
  constexpr rlim_t kLimit = 1024;
  LimitedNode node(kLimit);
  ASSERT_TRUE(within_a_minute([&] { return status_of(node.port(), "/nothing") == 404; }))
      << node.stderr_text();
  ASSERT_EQ(node.broker().cli("SET vods:minimal []"), "OK");
  // Enough titles that each page takes its thread a while: the requests
  // overlap, and each holds what it opened.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(node.media_db().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 5000) "
                           "INSERT INTO vod (id, name, path, size, available) "
                           "SELECT i, 'v' || i, '/p/v' || i, i, 1 FROM n;"
                           "INSERT INTO metadata (id_vod, portuguese_title, synopsis) "
                           "SELECT id, 'T ' || id, 'long' FROM vod;"
                           "INSERT INTO schedules (vod_id, title_metadata, status) "
                           "SELECT name, 't', 'COMPLETED' FROM vod;"
                           "COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  ASSERT_EQ(status_of(node.port(), "/vods?limit=20"), 200) << node.stderr_text();

  // Idle connections past the parked room: the node keeps the newest and
  // closes the others.
  constexpr std::size_t kIdle = 1500;
  std::vector<int> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    const int fd = testing::connect_loopback(node.port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const std::size_t parked = rest::plan_descriptors(kLimit, 1024, 1024).parked;
  EXPECT_TRUE(within_a_minute([&] {
    return static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), closed_by_peer)) >=
           kIdle - parked;
  }));

  // Each request its own page, so that none is answered from another's
  // build: every one needs a database session and the broker.
  for (const std::string target : {"/vods?limit=20&offset=", "/schedules?limit=20&offset="}) {
    SCOPED_TRACE(target);
    constexpr int kRequests = 200;
    std::vector<int> statuses(kRequests, -1);
    std::barrier go(kRequests);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        go.arrive_and_wait();
        statuses[i] = status_of(node.port(), target + std::to_string(i));
      });
    }
    for (auto& client : clients) client.join();
    std::map<int, int> seen;
    for (int status : statuses) ++seen[status];
    std::string summary;
    for (const auto& [status, count] : seen)
      summary += std::to_string(status) + " x" + std::to_string(count) + " ";
    EXPECT_EQ(seen[200] + seen[503], kRequests) << summary << node.stderr_text();
    EXPECT_GT(seen[200], 0) << summary;
  }
  for (int fd : idle) ::close(fd);
  // And the node still answers afterwards.
  EXPECT_TRUE(within_a_minute([&] { return status_of(node.port(), "/vods?limit=20") == 200; }));
}

}  // namespace
}  // namespace qvn
