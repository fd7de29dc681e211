// The REST server's transport over real loopback sockets: answers whole
// whatever Range says, file answers, the request thread pool under idle,
// slow and keep-alive clients, and a prompt stop.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/rest/answer_budget.hpp"
#include "platform/rest/compression.hpp"
#include "platform/rest/server.hpp"
#include "tests/fixtures/gate.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::platform::rest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True as soon as `pred` holds; false when it still fails after a minute
// (a large answer may take long to build on a busy machine).
template <class Pred>
bool within_a_minute(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A body large enough that ranges of it would differ from it.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

const std::string kRawBody = pattern_bytes(2048);
fs::path g_file;  // served by FileAnswer

class JsonAnswer : public Resource {
 public:
  Response get(const Request& request) override {
    return Response::json(Json{{"range_seen", request.header("Range").has_value()},
                               {"padding", std::string(1500, 'x')}});
  }
};

class RawAnswer : public Resource {
 public:
  Response get(const Request&) override {
    return Response::raw_bytes(kRawBody, "application/octet-stream",
                               {{"Content-Disposition", "attachment; filename=a.bin"}});
  }
};

// One text answering every request, larger than one chunk.
const auto kSharedText = std::make_shared<const std::string>(pattern_bytes(1024 * 1024 + 17));

class SharedRawAnswer : public Resource {
 public:
  Response get(const Request&) override {
    return Response::raw_bytes(kSharedText, "application/json");
  }
};

// A new text of its own for each request (`?n=` picks its bytes), freed
// once sent: the next one may take its place in memory.
std::string numbered_text(int n) { return std::to_string(n) + pattern_bytes(200 * 1024); }

class FreshRawAnswer : public Resource {
 public:
  Response get(const Request& request) override {
    const int n = std::stoi(request.query_value("n").value_or("0"));
    return Response::raw_bytes(numbered_text(n), "application/json");
  }
};

class FileAnswer : public Resource {
 public:
  Response get(const Request&) override {
    return Response::file_body(std::make_shared<const FileBody>(g_file, "a.bin"),
                               "application/gzip",
                               {{"Content-Disposition", "attachment; filename=a.bin"}});
  }
};

// Opens the file, then removes its name: the answer is the file as opened.
class VanishingFile : public Resource {
 public:
  Response get(const Request&) override {
    auto file = std::make_shared<const FileBody>(g_file);
    fs::remove(g_file);
    return Response::file_body(std::move(file), "application/octet-stream");
  }
};

// Holds its request until the gate opens.
qvn::testing::Gate g_gate;

class Held : public Resource {
 public:
  Response get(const Request&) override {
    const bool opened = g_gate.pass(30s);
    return Response::json(opened ? "released" : "gate timed out");
  }
};

// Waits for one byte of room in the answer budget.
class Claims : public Resource {
 public:
  Response get(const Request&) override {
    BudgetClaim claim = answer_budget().claim(1);
    return Response::json("claimed");
  }
};

// A JSON answer larger, even compressed, than what the sockets between
// server and client buffer, so that the server is still sending while the
// client waits.
constexpr std::size_t kBigRows = 500'000;
class BigJson : public Resource {
 public:
  Response get(const Request&) override {
    Json rows = Json::array();
    std::uint64_t x = 88172645463325252ull;
    char hex[17];
    for (std::size_t i = 0; i < kBigRows; ++i) {
      std::string row;
      for (int k = 0; k < 4; ++k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
        row += hex;
      }
      rows.push_back(std::move(row));
    }
    return Response::json(std::move(rows));
  }
};

// A client socket that sends whatever the test writes.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(qvn::testing::connect_loopback(port)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // True once the server has closed the connection (reads what it sent).
  bool closed_now() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      char buffer[4096];
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }
  // The file descriptor, for waits of the test's own.
  int fd() const { return fd_; }
  // Everything the server sends until it closes the connection; nullopt
  // when it keeps it open for 20 s.
  std::optional<std::string> read_until_closed() {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// The status line of what the server sends until it closes the
// connection; "" when it keeps it open.
std::string status_line_until_closed(RawClient& client) {
  const auto got = client.read_until_closed();
  return got ? got->substr(0, got->find("\r\n")) : "";
}

httplib::Client client_for(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(20, 0);
  client.set_write_timeout(20, 0);
  return client;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    g_file = root.at("/data/a.bin");
    root.write("/data/a.bin", kRawBody);
  }

  // A server with the test routes; `tune` adjusts the options first.
  void start(const std::function<void(ServerOptions&)>& tune = {}) {
    ServerOptions options;
    options.port = 0;
    if (tune) tune(options);
    server = std::make_unique<Server>(options);
    server->router().add(route<JsonAnswer>("/json"));
    server->router().add(route<RawAnswer>("/raw"));
    server->router().add(route<SharedRawAnswer>("/shared"));
    server->router().add(route<FreshRawAnswer>("/fresh"));
    server->router().add(route<FileAnswer>("/file"));
    server->router().add(route<VanishingFile>("/vanishing"));
    server->router().add(route<Held>("/held"));
    server->router().add(route<Claims>("/claims"));
    server->router().add(route<BigJson>("/big"));
    server->start();
  }

  void TearDown() override {
    g_gate.open();
    if (server) server->stop();
    g_gate.reset();
  }

  qvn::testing::TempRoot root;
  std::unique_ptr<Server> server;
};

// ---- Range ----

std::string forty_ranges() {
  std::string value = "bytes=";
  for (int i = 0; i < 40; ++i)
    value += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5);
  return value;
}

TEST_F(Transport, EveryRouteAnswersWholeWhateverRangeSays) {
  start();
  // Identity keeps every answer uncompressed, so sizes compare.
  const std::string json_body =
      client_for(server->port()).Get("/json", {{"Accept-Encoding", "identity"}})->body;
  ASSERT_FALSE(json_body.empty());
  struct Case {
    const char* path;
    std::string whole;
  };
  const std::vector<Case> routes = {
      {"/json", json_body}, {"/raw", kRawBody}, {"/shared", *kSharedText}, {"/file", kRawBody}};
  const std::vector<std::string> ranges = {forty_ranges(),
                                           "bytes=0-0",
                                           "bytes=-1",
                                           "bytes=100-",
                                           "bytes=0-1,0-1,0-1",
                                           "bytes=999999-1000000",  // past the end
                                           "bytes=abc",             // malformed
                                           "lines=1-2",             // another unit
                                           "bytes=" + std::string(6000, '0') + "-1"};
  for (const Case& c : routes) {
    for (const std::string& range : ranges) {
      auto res = client_for(server->port())
                     .Get(c.path, {{"Range", range}, {"Accept-Encoding", "identity"}});
      ASSERT_TRUE(res) << c.path << " " << range.substr(0, 40);
      EXPECT_EQ(res->status, 200) << c.path << " " << range.substr(0, 40);
      EXPECT_EQ(res->body, c.whole) << c.path << " " << range.substr(0, 40);
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.whole.size()));
      EXPECT_FALSE(res->has_header("Content-Range"));
    }
  }
}

TEST_F(Transport, RangeLinesAreDroppedFromEveryPipelinedRequest) {
  start();
  RawClient client(server->port());
  ASSERT_TRUE(client.connected());
  // Any spelling of the name, on several requests sent at once; the other
  // headers still reach the handler and the last request closes.
  const std::string head = "GET /json HTTP/1.1\r\nHost: x\r\nrAnGe: bytes=0-1,2-3\r\n";
  ASSERT_TRUE(client.send(head + "\r\n" + head + "Range:bytes=0-0\r\n\r\n" + head +
                          "Connection: close\r\n\r\n"));
  auto got = client.read_until_closed();
  ASSERT_TRUE(got);
  std::size_t answers = 0;
  for (std::size_t at = got->find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = got->find("HTTP/1.1 200 OK", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u) << *got;
  EXPECT_EQ(got->find("HTTP/1.1 206"), std::string::npos);
  EXPECT_EQ(got->find("\"range_seen\":true"), std::string::npos);
}

// ---- compression ----

// A large shared text is compressed for a client that takes it, as any body
// held by the library is; others get it whole with its length.
TEST_F(Transport, SharedTextIsCompressedForAClientThatTakesIt) {
  start();
  struct Case {
    const char* accept;
    const char* encoding;  // of the answer, "" for none
  };
  for (const Case& c : {Case{"gzip, deflate", "gzip"}, Case{"gzip", "gzip"},
                        Case{"gzip, deflate, br", "br"}, Case{"identity", ""}, Case{"", ""}}) {
    auto client = client_for(server->port());
    client.set_decompress(false);
    httplib::Headers headers;
    if (*c.accept) headers.emplace("Accept-Encoding", c.accept);
    auto res = client.Get("/shared", headers);
    ASSERT_TRUE(res) << c.accept;
    EXPECT_EQ(res->status, 200) << c.accept;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.accept;
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()))
        << c.accept;
    std::string body = res->body;
    if (*c.encoding) {
      body.clear();
      std::unique_ptr<httplib::detail::decompressor> unzip;
      if (std::string_view(c.encoding) == "br") {
        unzip = std::make_unique<httplib::detail::brotli_decompressor>();
      } else {
        unzip = std::make_unique<httplib::detail::gzip_decompressor>();
      }
      ASSERT_TRUE(unzip->decompress(res->body.data(), res->body.size(),
                                    [&](const char* data, std::size_t n) {
                                      body.append(data, n);
                                      return true;
                                    }));
      EXPECT_LT(res->body.size(), kSharedText->size() / 2) << c.accept;
    }
    EXPECT_TRUE(body == *kSharedText) << c.accept;
  }
}

TEST_F(Transport, EachTextGetsItsOwnCompressedForm) {
  start();
  // Texts answered one after another, many at the same address, and some
  // at once: each client unpacks its own.
  auto fetch = [this](int n) {
    auto client = client_for(server->port());
    client.set_decompress(false);
    auto res = client.Get("/fresh?n=" + std::to_string(n), {{"Accept-Encoding", "gzip"}});
    if (!res || res->status != 200 || res->get_header_value("Content-Encoding") != "gzip")
      return false;
    std::string body;
    httplib::detail::gzip_decompressor unzip;
    return unzip.decompress(res->body.data(), res->body.size(),
                            [&](const char* data, std::size_t size) {
                              body.append(data, size);
                              return true;
                            }) &&
           body == numbered_text(n);
  };
  for (int n = 0; n < 20; ++n) EXPECT_TRUE(fetch(n)) << n;
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int n = 0; n < 16; ++n) clients.emplace_back([&, n] { wrong += !fetch(100 + n % 4); });
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- file answers ----

TEST_F(Transport, FileAnswerCarriesTheFileAndItsHeaders) {
  const std::string big = pattern_bytes(3 * 1024 * 1024 + 17);  // several chunks
  root.write("/data/a.bin", big);
  start();
  auto client = client_for(server->port());
  auto res = client.Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/gzip");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=a.bin");
  EXPECT_EQ(res->body.size(), big.size());
  EXPECT_TRUE(res->body == big);

  auto head = client.Head("/file");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(head->body.empty());
}

TEST_F(Transport, FileAnswerIsTheFileAsOpened) {
  start();
  auto res = client_for(server->port()).Get("/vanishing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body == kRawBody);
  EXPECT_FALSE(fs::exists(g_file));
}

TEST_F(Transport, EmptyFileAnswersAnEmptyBody) {
  root.write("/data/a.bin", "");
  start();
  auto res = client_for(server->port()).Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->get_header_value("Content-Length"), "0");
}

TEST_F(Transport, FileThatCannotBeServedIsAnErrorNamingIt) {
  fs::create_directories(root.at("/data/dir"));
  ASSERT_EQ(::mkfifo(root.at("/data/fifo").c_str(), 0600), 0);  // opening must not hang
  for (const fs::path& path :
       {root.at("/data/missing.bin"), root.at("/data/dir"), root.at("/data/fifo")}) {
    try {
      FileBody file(path, "shown.bin");
      ADD_FAILURE() << path << " opened";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("shown.bin"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(root.dir().string()), std::string::npos) << e.what();
    }
  }
}

// ---- the request thread pool ----

// Connections that hold a request thread each: `idle` say nothing, `slow`
// stop half-way through a request head.
// Connections that stay open: `idle` ones send nothing, `slow` ones half a
// request head, `busy` ones a whole request to /held, whose handler keeps
// its thread until the gate opens.
struct HeldConnections {
  std::vector<std::unique_ptr<RawClient>> clients;
  HeldConnections(int port, int idle, int slow, int busy = 0) {
    for (int i = 0; i < idle + slow + busy; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      EXPECT_TRUE(clients.back()->connected());
      if (i >= idle + slow) {
        clients.back()->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
      } else if (i >= idle) {
        clients.back()->send("GET /json HTTP/1.1\r\nHost: x\r\nX-Slow: ");
      }
    }
  }
};

// Timeouts long enough that no held connection ends by itself in a test.
void patient(ServerOptions& options) {
  options.keep_alive_seconds = 120;
  options.read_timeout_seconds = 120;
  options.request_seconds = 120;
}

TEST_F(Transport, RequestIsAnsweredWhile300IdleAnd64SlowConnectionsAreOpen) {
  start([](ServerOptions& o) {
    patient(o);
    o.idle_thread_timeout = 200ms;
  });
  {
    HeldConnections held(server->port(), 300, 64);
    // Slow heads, like silent connections, wait without a thread.
    ASSERT_TRUE(within_a_minute([&] { return server->parked() >= 364; }))
        << server->threads() << " " << server->parked();
    EXPECT_LT(server->threads(), 64u);
    auto res = client_for(server->port()).Get("/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // Closed connections give their threads back, and idle threads end.
  EXPECT_TRUE(within_a_minute([&] { return server->threads() == 0 && server->parked() == 0; }))
      << server->threads() << " " << server->parked();
}

TEST_F(Transport, PoolNeverPassesItsCap) {
  start([](ServerOptions& o) {
    patient(o);
    o.threads = 3;
  });
  HeldConnections held(server->port(), 5, 0, 5);
  ASSERT_TRUE(within_a_minute([&] { return server->threads() == 3; }));
  std::this_thread::sleep_for(200ms);  // room to overshoot, if it would
  EXPECT_EQ(server->threads(), 3u);
}

TEST_F(Transport, KeepAliveClientsDoNotStallOthers) {
  start(patient);
  // More open keep-alive connections than the old fixed pool had threads.
  std::vector<std::unique_ptr<httplib::Client>> kept;
  for (int i = 0; i < 80; ++i) {
    kept.push_back(std::make_unique<httplib::Client>("127.0.0.1", server->port()));
    kept.back()->set_keep_alive(true);
    auto res = kept.back()->Get("/json");
    ASSERT_TRUE(res) << i;
  }
  auto res = client_for(server->port()).Get("/raw");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

TEST_F(Transport, RequestDribbledPastItsDeadlineIsDropped) {
  start([](ServerOptions& o) { o.request_seconds = 1; });
  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /json HTTP/1.1\r\n"));
  // One header byte every 100 ms: each well within the read time-out, the
  // whole far past the request deadline.
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    std::this_thread::sleep_for(100ms);
    dropped = client.closed_now() || !client.send("X");
  }
  EXPECT_TRUE(dropped);
}

TEST_F(Transport, FirstRequestSecondsAfterConnectingIsAnswered) {
  start();
  RawClient client(server->port());
  ASSERT_TRUE(client.connected());
  // Longer than the wait between the requests of a kept-alive connection.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(client.send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(status_line_until_closed(client), "HTTP/1.1 200 OK");
}

TEST_F(Transport, ConnectionWaitingForAThreadIsRefusedWith503WithinASecondOrTwo) {
  start([](ServerOptions& o) {
    patient(o);
    o.threads = 3;
  });
  HeldConnections held(server->port(), 0, 0, 3);
  ASSERT_TRUE(within_a_minute([&] { return server->threads() == 3; }));

  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto began = std::chrono::steady_clock::now();
  auto got = client.read_until_closed();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(got);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(got->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *got;
  EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
  const std::size_t body = got->find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const Json answer = Json::parse(got->substr(body + 4));
  EXPECT_EQ(answer.size(), 1u);
  EXPECT_TRUE(answer.at("message").is_string()) << answer;
  EXPECT_EQ(server->threads(), 3u);

  // Once the held requests end, new requests get threads again.
  g_gate.open();
  held.clients.clear();
  auto res = client_for(server->port()).Get("/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

TEST_F(Transport, BelowTheCapNoRequestIsRefusedHoweverSlowlyThreadsStart) {
  // No wait at all for a thread: a request is still never refused while
  // the thread started for it is on its way.
  start([](ServerOptions& o) {
    o.threads = 64;
    o.thread_wait = 0ms;
  });
  std::vector<std::future<int>> held;
  for (int i = 0; i < 48; ++i) {
    held.push_back(std::async(std::launch::async, [this] {
      auto res = client_for(server->port()).Get("/held");
      return res ? res->status : -1;
    }));
  }
  EXPECT_TRUE(g_gate.wait_for_arrivals([](int arrived) { return arrived == 48; }, 60s))
      << g_gate.arrived();
  g_gate.open();
  for (auto& status : held) EXPECT_EQ(status.get(), 200);
}

TEST_F(Transport, ConnectionsBeyondTheWaitingBoundAreRefusedAtOnce) {
  start([](ServerOptions& o) {
    patient(o);
    o.threads = 1;
    o.max_waiting_connections = 2;
    o.thread_wait = 30s;
  });
  HeldConnections held(server->port(), 0, 0, 1);
  ASSERT_TRUE(within_a_minute([&] { return server->threads() == 1; }));
  // Two connections with a request wait for the thread.
  HeldConnections queued(server->port(), 0, 0, 2);
  std::this_thread::sleep_for(200ms);

  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto began = std::chrono::steady_clock::now();
  auto got = client.read_until_closed();
  ASSERT_TRUE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(got->rfind("HTTP/1.1 503 ", 0), 0u) << *got;
  for (auto& waiting : queued.clients) EXPECT_FALSE(waiting->closed_now());
}

// ---- codings ----

// The head of an answer as text, and its body decoded per Content-Encoding.
struct Decoded {
  std::string head;
  std::string encoding;
  std::string body;
};
std::optional<Decoded> decode(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Decoded out{answer.substr(0, end + 2), "", ""};
  const std::string name = "\r\nContent-Encoding: ";
  if (auto at = out.head.find(name); at != std::string::npos)
    out.encoding =
        out.head.substr(at + name.size(), out.head.find("\r\n", at + 2) - at - name.size());
  const std::string raw = answer.substr(end + 4);
  std::unique_ptr<httplib::detail::decompressor> unzip;
  if (out.encoding == "gzip") unzip = std::make_unique<httplib::detail::gzip_decompressor>();
  if (out.encoding == "br") unzip = std::make_unique<httplib::detail::brotli_decompressor>();
  if (!unzip) {
    out.body = raw;
  } else if (!unzip->decompress(raw.data(), raw.size(), [&](const char* data, std::size_t n) {
               out.body.append(data, n);
               return true;
             })) {
    return std::nullopt;
  }
  return out;
}

TEST_F(Transport, CodingIsOneTheClientTakesByItsWeights) {
  start();
  const std::string whole_json =
      client_for(server->port()).Get("/json", {{"Accept-Encoding", "identity"}})->body;
  struct Case {
    std::vector<std::string> accept;  // Accept-Encoding lines
    const char* encoding;
  };
  const Case cases[] = {
      {{"gzip;q=0"}, ""},
      {{"br;q=0, gzip"}, "gzip"},
      {{"br;q=0", "gzip"}, "gzip"},
      {{"gzip, deflate, br"}, "br"},
      {{"gzip;q=0.5, br;q=0.4"}, "gzip"},
      {{"GZip ; Q=0.8"}, "gzip"},
      {{"x-gzip"}, "gzip"},
      {{"*"}, "br"},
      {{"br;q=0, *"}, "gzip"},
      {{"gzip, *;q=0"}, "gzip"},
      {{"*;q=0"}, ""},
      {{"deflate"}, ""},
      {{"identity"}, ""},
      {{""}, ""},
      {{}, ""},
      {{"gzip;q=abc"}, ""},
      {{"gzip;q=2"}, ""},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.accept);
    for (const char* path : {"/json", "/shared"}) {
      RawClient client(server->port());
      std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n";
      for (const auto& line : c.accept) request += "Accept-Encoding: " + line + "\r\n";
      ASSERT_TRUE(client.send(request + "Connection: close\r\n\r\n"));
      auto got = client.read_until_closed();
      ASSERT_TRUE(got) << what << " " << path;
      auto answer = decode(*got);
      ASSERT_TRUE(answer) << what << " " << path;
      EXPECT_EQ(answer->head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << what << " " << path;
      EXPECT_EQ(answer->encoding, c.encoding) << what << " " << path;
      EXPECT_TRUE(answer->body == (std::string(path) == "/json" ? whole_json : *kSharedText))
          << what << " " << path;
    }
  }
}

TEST(Compression, ChoiceFollowsWeightsAndWildcard) {
  struct Case {
    const char* accept;
    Coding coding;
  };
  const Case cases[] = {
      {"gzip", Coding::Gzip},
      {"br", Coding::Brotli},
      {"gzip;q=0", Coding::Identity},
      {"br;q=0, gzip", Coding::Gzip},
      {"gzip,br;q=0.9", Coding::Gzip},
      {"br, gzip", Coding::Brotli},
      {"*", Coding::Brotli},
      {"br;q=0,*", Coding::Gzip},
      {"*;q=0.1, gzip", Coding::Gzip},
      {"*;q=0", Coding::Identity},
      {"compress, deflate", Coding::Identity},
      {"gzip;q=0.000", Coding::Identity},
      {"gzip;q=-1", Coding::Identity},
      {", ,", Coding::Identity},
      {"", Coding::Identity},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_coding(c.accept), c.coding) << c.accept;
}

// ---- the answer budget ----

TEST_F(Transport, AnswerWithNoRoomBeforeItsDeadlineIsShedWith503) {
  start([](ServerOptions& o) { o.request_seconds = 1; });
  AnswerBudget& budget = answer_budget();
  // Everything the budget has left, held by someone else.
  std::optional<BudgetClaim> rest =
      budget.claim(budget.limit() - budget.held(), AnswerBudget::Clock::now() + 1s);
  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /claims HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const auto began = std::chrono::steady_clock::now();
  auto got = client.read_until_closed();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *got;
  EXPECT_NE(got->find("\r\nRetry-After: 1\r\n"), std::string::npos) << *got;
  // It waited for room until the request's own deadline, not longer.
  EXPECT_GT(took, 500ms);
  EXPECT_LT(took, 5s);

  rest.reset();
  auto res = client_for(server->port()).Get("/claims");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(Transport, AnswerStaysChargedUntilItsLastByteIsSent) {
  start();
  for (const char* accept : {"identity", "gzip", "br"}) {
    const std::size_t before = answer_budget().held();
    RawClient client(server->port());
    ASSERT_TRUE(client.send(std::string("GET /big HTTP/1.1\r\nHost: x\r\nAccept-Encoding: ") +
                            accept + "\r\nConnection: close\r\n\r\n"));
    // The client reads nothing for a while: the answer is held for it.
    ASSERT_TRUE(within_a_minute([&] { return answer_budget().held() > before; })) << accept;
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(answer_budget().held(), before) << accept;
    auto got = client.read_until_closed();
    ASSERT_TRUE(got) << accept;
    auto answer = decode(*got);
    ASSERT_TRUE(answer) << accept;
    EXPECT_EQ(Json::parse(answer->body).size(), kBigRows) << accept;
    EXPECT_TRUE(within_a_minute([&] { return answer_budget().held() == before; }))
        << accept << " " << answer_budget().held() << " " << before;
  }
}

// ---- connections without work ----

// This process holds both ends of every connection: it may need more
// descriptors than its soft limit.
void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

TEST_F(Transport, SilentConnectionsLeaveEveryThreadForRequests) {
  struct Case {
    std::size_t threads;
    int silent;
  };
  allow_descriptors(4096);
  for (const Case& c : {Case{8, 8}, Case{ServerOptions{}.threads, 1100}}) {
    server.reset();
    start([&](ServerOptions& o) { o.threads = c.threads; });
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < c.silent; ++i) {
      silent.push_back(std::make_unique<RawClient>(server->port()));
      ASSERT_TRUE(silent.back()->connected()) << i;
    }
    ASSERT_TRUE(within_a_minute([&] { return server->parked() >= std::size_t(c.silent); }))
        << server->parked();
    for (int i = 0; i < 20; ++i) {
      auto res = client_for(server->port()).Get("/json");
      ASSERT_TRUE(res) << c.silent << " " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200) << c.silent;
    }
    // Each probe took a thread for a moment; no silent connection holds one.
    EXPECT_LT(server->threads(), 8u) << c.silent;
    // A silent one speaking at last is answered too.
    ASSERT_TRUE(silent.front()->send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(status_line_until_closed(*silent.front()), "HTTP/1.1 200 OK");
  }
}

TEST_F(Transport, HeadsSentAByteAtATimeHoldNoThread) {
  start([](ServerOptions& o) {
    patient(o);
    o.threads = 8;
  });
  std::vector<std::unique_ptr<RawClient>> tricklers;
  for (int i = 0; i < 8; ++i) tricklers.push_back(std::make_unique<RawClient>(server->port()));
  const std::string head = "GET /json HTTP/1.1\r\nHost: x\r\nX-A: b\r\n";
  for (std::size_t at = 0; at < head.size(); ++at) {
    for (auto& t : tricklers) ASSERT_TRUE(t->send(head.substr(at, 1)));
    if (at % 8 == 0) {
      auto res = client_for(server->port()).Get("/json");
      ASSERT_TRUE(res) << at << " " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200) << at;
    }
  }
  EXPECT_LT(server->threads(), 8u);
  // Each head, once whole, is answered.
  for (auto& t : tricklers) ASSERT_TRUE(t->send("Connection: close\r\n\r\n"));
  for (auto& t : tricklers) {
    EXPECT_EQ(status_line_until_closed(*t), "HTTP/1.1 200 OK");
  }
}

TEST_F(Transport, HeadMayPauseLongerThanOneReadWaitWithinItsDeadline) {
  start([](ServerOptions& o) { o.read_timeout_seconds = 1; });
  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /js"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(client.send("on HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(client.send("Connection: close\r\n\r\n"));
  EXPECT_EQ(status_line_until_closed(client), "HTTP/1.1 200 OK");
}

TEST_F(Transport, RequestSentWholeThenHalfClosedIsAnswered) {
  start();
  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n"));
  ::shutdown(client.fd(), SHUT_WR);
  EXPECT_EQ(status_line_until_closed(client), "HTTP/1.1 200 OK");
}

TEST_F(Transport, OldestWaitingConnectionIsClosedToMakeRoom) {
  start([](ServerOptions& o) { o.max_parked_connections = 4; });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(
        within_a_minute([&] { return server->parked() == std::min<std::size_t>(i + 1, 4); }));
  }
  EXPECT_TRUE(
      within_a_minute([&] { return clients[0]->closed_now() && clients[1]->closed_now(); }));
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(clients[i]->closed_now()) << i;
  ASSERT_TRUE(clients[5]->send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(status_line_until_closed(*clients[5]), "HTTP/1.1 200 OK");
}

// A client closed to make room is told so unless it is a kept-alive
// connection between requests, whose closing is what its wait running out
// would do: one that connected and has not been answered may have its
// request on the way, and must not read a bare close.
TEST_F(Transport, ConnectionClosedToMakeRoomIsAnsweredUnlessKeptAliveBetweenRequests) {
  start([](ServerOptions& o) { o.max_parked_connections = 2; });
  RawClient kept(server->port());
  ASSERT_TRUE(kept.send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Answered, then parked again once its thread has waited its moment.
  ASSERT_TRUE(within_a_minute([&] { return server->parked() == 1; }));
  EXPECT_FALSE(kept.closed_now());  // takes the answer
  RawClient fresh(server->port());
  ASSERT_TRUE(within_a_minute([&] { return server->parked() == 2; }));
  RawClient third(server->port());  // makes room: the kept-alive one goes
  ASSERT_TRUE(within_a_minute([&] { return kept.closed_now(); }));
  RawClient fourth(server->port());  // and then the one never answered
  EXPECT_EQ(status_line_until_closed(fresh), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(kept.read_until_closed(), std::optional<std::string>(""));
}

TEST_F(Transport, KeepAliveHeaderTellsTheWaitAndCountTheServerKeeps) {
  start();
  httplib::Client kept("127.0.0.1", server->port());
  kept.set_keep_alive(true);
  auto res = kept.Get("/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Keep-Alive"), "timeout=2, max=1000");

  server.reset();
  start([](ServerOptions& o) {
    o.keep_alive_seconds = 1;
    o.keep_alive_max_requests = 3;
  });
  // Three requests at once: the third answer closes the connection.
  RawClient client(server->port());
  const std::string request = "GET /json HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client.send(request + request + request + request));
  auto got = client.read_until_closed();
  ASSERT_TRUE(got);
  std::size_t answers = 0;
  for (std::size_t at = got->find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = got->find("HTTP/1.1 200 OK", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u);
  EXPECT_NE(got->find("Keep-Alive: timeout=1, max=3\r\n"), std::string::npos) << *got;
  EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;

  // An idle kept-alive connection is closed after the announced wait.
  RawClient idle(server->port());
  ASSERT_TRUE(idle.send(request));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(within_a_minute([&] { return idle.closed_now(); }));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GT(took, 800ms);
  EXPECT_LT(took, 3s);
}

// ---- stop ----

TEST_F(Transport, StopClosesIdleAndSlowConnectionsAndFinishesRunningRequests) {
  start(patient);
  HeldConnections held(server->port(), 10, 10);
  httplib::Client kept("127.0.0.1", server->port());
  kept.set_keep_alive(true);
  ASSERT_TRUE(kept.Get("/json"));
  auto running = std::async(std::launch::async, [&] {
    auto res = client_for(server->port()).Get("/held");
    return res ? res->body : "failed: " + httplib::to_string(res.error());
  });
  ASSERT_TRUE(g_gate.wait_for_arrivals([](int arrived) { return arrived == 1; }, 60s));

  const auto began = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] { server->stop(); });
  for (auto& client : held.clients) EXPECT_TRUE(client->read_until_closed());
  g_gate.open();
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  // Far below the two minutes the held connections would otherwise last.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(running.get(), "\"released\"\n");
}

TEST_F(Transport, ClientThatStopsReadingIsDroppedAfterTheWriteWait) {
  start([](ServerOptions& options) { options.write_timeout_seconds = 1; });
  RawClient reader(server->port());
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(within_a_minute([&] { return answer_budget().held() > 0; }));
  // It reads nothing: the answer is given up and its memory let go.
  EXPECT_TRUE(within_a_minute([&] { return answer_budget().held() == 0; }));
}

TEST_F(Transport, StopCutsOffAnAnswerItsClientIsNotReading) {
  start([](ServerOptions& options) { options.stop_grace = 300ms; });
  RawClient reader(server->port());
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The answer is being sent, and the client reads none of it.
  ASSERT_TRUE(within_a_minute([&] { return answer_budget().held() > 0; }));
  const auto began = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] { server->stop(); });
  // Without the cut the stop would last until the write time-out, or as long
  // as a slow client keeps reading.
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  auto got = reader.read_until_closed();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rfind("HTTP/1.1 200", 0), 0u);
  // Cut off: the whole answer holds 64 hex digits and more per row.
  EXPECT_LT(got->size(), kBigRows * 64);
}

}  // namespace
}  // namespace qvn::platform::rest
