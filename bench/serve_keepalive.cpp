// Small answers at rate over 100,000 schedules: a real `vodnode serve`
// against a bare cpp-httplib thread-per-connection server built here (run
// in a process of its own, as the node is), which runs the same SQL on the
// same database file and answers the same bytes (status line, headers and
// body; checked before timing).
//
// BM_SmallAnswers/route/clients: `clients` threads, each on its own
// connection with blocking sockets and one request at a time, for a fixed
// window; kept alive, then with `Connection: close` (a connection per
// request). In each round the node and the bare server are measured back to
// back, in alternating order. Figures with their min/median/max:
//
//  - keepalive_rps_ratio: the node's requests/s over the bare server's
//    (goal: at least 0.9);
//  - keepalive_p50_ratio: the node's median latency over the bare one's
//    (goal: at most 1.2);
//  - close_rps_ratio: the same with `Connection: close` (goal: at least 0.9);
//  - node_keepalive_over_close: the node kept alive over the node with
//    `Connection: close` (goal: at least 2);
//  - the absolute rates and medians, and each server's CPU time per
//    request kept alive.
//
// Any answer that is not the expected bytes fails the benchmark.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/catalogue_world.hpp"
#include "bench/scratch_media_db.hpp"
#include "bench/serve_process.hpp"
#include "bench/spread.hpp"
#include "qvn/vod/content_api/tables.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;
constexpr int kRows = 100000;
constexpr auto kWindow = std::chrono::milliseconds(1500);
const std::string kProbeName = "vod31337";

// ---- the world ----

struct World {
  bench::ScratchMediaDb db;
  bench::Redis redis;
  std::unique_ptr<bench::Serve> serve;
  World() {
    bench::add_schedules(kRows);
    vod::store_link::DB.session().commit();
    vod::store_link::DB.remove_sessions();
    db.no_upstream();
    serve = std::make_unique<bench::Serve>(db.dir, redis.port);
  }
  std::filesystem::path media_db() const { return db.dir / "var/db/vod/media.db"; }
};

World& world() {
  static World w;
  return w;
}

// ---- the bare server ----

// A thread for every connection, as long as it lasts.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++live_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--live_ == 0) ended_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  int live_ = 0;
};

// Read-only connections to the media database with their statements
// prepared, lent one request at a time.
class Statements {
 public:
  struct Handle {
    sqlite3* db = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* by_name = nullptr;
  };

  Statements(std::filesystem::path file, std::string by_name)
      : file_(std::move(file)), by_name_(std::move(by_name)) {}
  ~Statements() {
    for (auto& h : free_) {
      sqlite3_finalize(h.count);
      sqlite3_finalize(h.by_name);
      sqlite3_close(h.db);
    }
  }
  Handle take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Handle h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    Handle h;
    if (sqlite3_open_v2(file_.c_str(), &h.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the media database");
    if (sqlite3_prepare_v2(h.db, "SELECT count(*) FROM \"schedules\"", -1, &h.count, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(h.db, by_name_.c_str(), -1, &h.by_name, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot prepare the schedule reads");
    return h;
  }
  void give(Handle h) {
    sqlite3_reset(h.count);
    sqlite3_reset(h.by_name);
    sqlite3_clear_bindings(h.by_name);
    std::lock_guard lock(mu_);
    free_.push_back(h);
  }

 private:
  std::filesystem::path file_;
  std::string by_name_;
  std::mutex mu_;
  std::vector<Handle> free_;
};

void append_json_text(std::string& out, const unsigned char* text) {
  if (text == nullptr) {
    out += "null";
    return;
  }
  out += '"';
  for (const unsigned char* p = text; *p; ++p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// "2024-01-05 13:04:05.000000" as "Fri, 05 Jan 2024 13:04:05 -0000".
void append_json_date(std::string& out, const unsigned char* stored) {
  if (stored == nullptr) {
    out += "null";
    return;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(reinterpret_cast<const char*>(stored), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  const unsigned wd = std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding();
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%s, %02d %s %04d %02d:%02d:%02d -0000\"", kDays[wd], d,
                kMonths[mo - 1], y, h, mi, s);
  out += buf;
}

// The library listens with a backlog of 5: connections beyond it wait for a
// SYN sent again a second later. Listening again on the same socket takes
// the node's backlog instead.
void widen_backlog(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t flag_len = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
      continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) == 0 && listening &&
        ::listen(fd, 1024) == 0)
      return;
  }
  throw std::runtime_error("the bare server's listening socket was not found");
}

// The schedule of one name, as the node reads it.
std::string by_name_sql() {
  return "SELECT " + vod::content_api::Schedule::table().select_list() +
         " FROM \"schedules\" WHERE \"vod_id\" = ? ORDER BY \"id\" LIMIT 1";
}

// The bare server: the same reads, the answer written straight from the row.
class Bare {
 public:
  Bare(const std::filesystem::path& db, const std::string& by_name) : statements_(db, by_name) {
    server_.new_task_queue = [] { return new ThreadPerConnection; };
    // As the node: kept-alive connections serve up to 1,000 requests and
    // wait 2 s for the next.
    server_.set_keep_alive_max_count(1000);
    server_.set_keep_alive_timeout(2);
    server_.set_tcp_nodelay(true);
    server_.Get("/schedules/count", [this](const httplib::Request&, httplib::Response& res) {
      auto h = statements_.take();
      std::string body;
      if (sqlite3_step(h.count) == SQLITE_ROW)
        body = std::to_string(sqlite3_column_int64(h.count, 0));
      statements_.give(h);
      body += '\n';
      res.set_content(body, "application/json");
    });
    server_.Get(R"(/schedule/([^/]+))", [this](const httplib::Request& req,
                                               httplib::Response& res) {
      auto h = statements_.take();
      const std::string name = req.matches[1];
      sqlite3_bind_text(h.by_name, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      std::string body;
      if (sqlite3_step(h.by_name) == SQLITE_ROW) {
        // Columns: id, vod_id, title_metadata, start_datetime, end_datetime,
        // status, alert_message, download_type.
        auto col = [&](int i) { return sqlite3_column_text(h.by_name, i); };
        body = "{\"vod_id\":";
        append_json_text(body, col(1));
        body += ",\"title_metadata\":";
        append_json_text(body, col(2));
        body += ",\"start_datetime\":";
        append_json_date(body, col(3));
        body += ",\"end_datetime\":";
        append_json_date(body, col(4));
        body += ",\"status\":";
        append_json_text(body, col(5));
        body += ",\"alert_message\":";
        append_json_text(body, col(6));
        body += ",\"download_type\":";
        append_json_text(body, col(7));
        body += "}\n";
      }
      statements_.give(h);
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the bare server cannot bind");
    widen_backlog(port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!server_.is_running() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Bare() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Statements statements_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// ---- the load driver ----

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// One whole answer off a blocking socket into `out` (head and body);
// `closes`: the answer says the connection ends. Empty when the peer
// closed before a whole answer came.
struct Reader {
  std::string buffer;  // bytes read past the last answer
  bool read_answer(int fd, std::string& out, bool& closes) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd)) return false;
    }
    head_end += 4;
    const std::string head = lower(buffer.substr(0, head_end));
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
    closes = head.find("\r\nconnection: close") != std::string::npos;
    while (buffer.size() < head_end + length) {
      if (!fill(fd)) return false;
    }
    out.assign(buffer, 0, head_end + length);
    buffer.erase(0, head_end + length);
    return true;
  }
  bool fill(int fd) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
};

// One request on a new connection; the whole answer, empty on failure.
std::string ask_once(int port, const std::string& request) {
  const int fd = bench::connect_to(port, true);
  if (fd < 0) return {};
  Reader reader;
  std::string answer;
  bool closes = false;
  if (!send_all(fd, request) || !reader.read_answer(fd, answer, closes)) answer.clear();
  ::close(fd);
  return answer;
}

std::string request_for(const std::string& target, bool keep) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (keep ? "" : "Connection: close\r\n") + "\r\n";
}

struct Load {
  double rps = 0;
  double p50_us = 0;
  long done = 0;
  long wrong = 0;
};

// `clients` threads for `window`, each on its own connection; every answer
// must be `expected` byte for byte, or `closing` when it ends the
// connection (the last a kept-alive connection may serve).
Load drive(int port, const std::string& target, bool keep, int clients, const std::string& expected,
           const std::string& closing) {
  const std::string request = request_for(target, keep);
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::latch go(clients + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(1 << 16);
      go.arrive_and_wait();
      int fd = -1;
      Reader reader;
      std::string answer;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        if (fd < 0) {
          fd = bench::connect_to(port, true);
          reader.buffer.clear();
          if (fd < 0) {
            ++wrong;
            continue;
          }
        }
        bool closes = false;
        if (!send_all(fd, request) || !reader.read_answer(fd, answer, closes)) {
          // A kept-alive connection the server ended between requests: again
          // on a new one, not counted.
          ::close(fd);
          fd = -1;
          if (keep) continue;
          ++wrong;
          continue;
        }
        if (!keep) {
          // The server closes first; its end keeps the closing state.
          while (reader.fill(fd)) {
          }
        }
        const auto took = Clock::now() - t0;
        if (stop.load(std::memory_order_relaxed)) break;
        if (answer != expected && !(closes && answer == closing)) ++wrong;
        mine.push_back(std::chrono::duration<double, std::micro>(took).count());
        if (closes || !keep) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  go.arrive_and_wait();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  stop = true;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  Load load;
  load.done = static_cast<long>(all.size());
  load.wrong = wrong.load();
  load.rps = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
    load.p50_us = all[all.size() / 2];
  }
  return load;
}

// utime + stime of a process in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the bare server's process ----

// The bare server runs in a process of its own, as the node does: its
// thread starts and ends are not slowed by the load driver's threads.
// This program started again with `--serve-bare <db> <sql>` is that
// process: it writes its port on stdout and ends when its stdin does.
int serve_bare(const char* db, const char* by_name) {
  Bare bare(db, by_name);
  std::printf("%d\n", bare.port());
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);  // connection threads may still run
}

struct BareProcess {
  pid_t pid = -1;
  int port = 0;
  int stdin_fd = -1;
  explicit BareProcess(const std::filesystem::path& db) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipe for the bare server");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = "--serve-bare", file = db.string(), sql = by_name_sql();
    char* argv[] = {self.data(), flag.data(), file.data(), sql.data(), nullptr};
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the bare server");
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = line.empty() ? 0 : std::stoi(line);
    if (port <= 0) throw std::runtime_error("the bare server did not start");
  }
  ~BareProcess() {
    ::close(stdin_fd);
    ::waitpid(pid, nullptr, 0);
  }
  BareProcess(const BareProcess&) = delete;
  BareProcess& operator=(const BareProcess&) = delete;
};

// ---- the benchmark ----

enum Route { kCount, kOne };

BareProcess& bare() {
  static BareProcess b(world().media_db());
  return b;
}

void BM_SmallAnswers(benchmark::State& state) {
  World& w = world();
  BareProcess& b = bare();
  const std::string target =
      state.range(0) == kCount ? std::string("/schedules/count") : "/schedule/" + kProbeName;
  const int clients = static_cast<int>(state.range(1));
  const int node = w.serve->port;

  // Before timing: both servers give the same bytes, kept alive and closing.
  std::string expected[2];
  for (const bool keep : {true, false}) {
    const std::string mine = ask_once(node, request_for(target, keep));
    const std::string theirs = ask_once(b.port, request_for(target, keep));
    if (mine.empty() || mine != theirs || mine.compare(0, 12, "HTTP/1.1 200") != 0) {
      std::fprintf(stderr, "node answered:\n%s\nbare answered:\n%s\n", mine.c_str(),
                   theirs.c_str());
      state.SkipWithError("the bare server's answer is not the node's");
      return;
    }
    expected[keep ? 1 : 0] = mine;
  }
  // Untimed: threads and connections of both servers warmed.
  drive(node, target, true, clients, expected[1], expected[0]);
  drive(b.port, target, true, clients, expected[1], expected[0]);

  std::vector<double> ka_ratio, p50_ratio, close_ratio, node_ka_over_close, node_ka_rps,
      bare_ka_rps, node_close_rps, bare_close_rps, node_p50, bare_p50, node_cpu_us, bare_cpu_us;
  long wrong = 0;
  int round = 0;
  for (auto _ : state) {
    const bool node_first = round++ % 2 == 0;
    Load nk, bk, nc, bc;
    double cpu = 0;
    auto node_keep = [&] {
      const double c0 = cpu_seconds(w.serve->pid);
      nk = drive(node, target, true, clients, expected[1], expected[0]);
      cpu = cpu_seconds(w.serve->pid) - c0;
    };
    double bare_cpu = 0;
    auto bare_keep = [&] {
      const double c0 = cpu_seconds(b.pid);
      bk = drive(b.port, target, true, clients, expected[1], expected[0]);
      bare_cpu = cpu_seconds(b.pid) - c0;
    };
    if (node_first) {
      node_keep();
      bare_keep();
      nc = drive(node, target, false, clients, expected[0], expected[0]);
      bc = drive(b.port, target, false, clients, expected[0], expected[0]);
    } else {
      bare_keep();
      node_keep();
      bc = drive(b.port, target, false, clients, expected[0], expected[0]);
      nc = drive(node, target, false, clients, expected[0], expected[0]);
    }
    wrong += nk.wrong + bk.wrong + nc.wrong + bc.wrong;
    ka_ratio.push_back(nk.rps / bk.rps);
    p50_ratio.push_back(nk.p50_us / bk.p50_us);
    close_ratio.push_back(nc.rps / bc.rps);
    node_ka_over_close.push_back(nk.rps / nc.rps);
    node_ka_rps.push_back(nk.rps);
    bare_ka_rps.push_back(bk.rps);
    node_close_rps.push_back(nc.rps);
    bare_close_rps.push_back(bc.rps);
    node_p50.push_back(nk.p50_us);
    bare_p50.push_back(bk.p50_us);
    node_cpu_us.push_back(nk.done > 0 ? cpu * 1e6 / static_cast<double>(nk.done) : 0);
    bare_cpu_us.push_back(bk.done > 0 ? bare_cpu * 1e6 / static_cast<double>(bk.done) : 0);
  }
  bench::report(state, "keepalive_rps_ratio", ka_ratio);
  bench::report(state, "keepalive_p50_ratio", p50_ratio);
  bench::report(state, "close_rps_ratio", close_ratio);
  bench::report(state, "node_keepalive_over_close", node_ka_over_close);
  bench::report(state, "node_keepalive_rps", node_ka_rps);
  bench::report(state, "bare_keepalive_rps", bare_ka_rps);
  bench::report(state, "node_close_rps", node_close_rps);
  bench::report(state, "bare_close_rps", bare_close_rps);
  bench::report(state, "node_keepalive_p50_us", node_p50);
  bench::report(state, "bare_keepalive_p50_us", bare_p50);
  bench::report(state, "node_cpu_us_per_request", node_cpu_us);
  bench::report(state, "bare_cpu_us_per_request", bare_cpu_us);
  state.counters["wrong_answers"] = static_cast<double>(wrong);
  if (wrong > 0) state.SkipWithError("an answer was not the expected bytes");
}
BENCHMARK(BM_SmallAnswers)
    ->ArgNames({"route", "clients"})
    ->ArgsProduct({{kCount, kOne}, {1, 16, 64, 256}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--serve-bare") return serve_bare(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
