// How the server frames requests over real loopback sockets: heads it
// refuses, bodies that pause or trickle, requests whose time runs across
// the server's waits, HTTP/1.0 clients, HEAD and negotiated answers,
// connections queued at a stop or gone before their turn, and answers cut
// off.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rest/server.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/gate.hpp"
#include "tests/fixtures/ports.hpp"

namespace qvn::platform::rest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True as soon as `pred` holds; false when it still fails after a minute.
template <class Pred>
bool within_a_minute(Pred pred) {
  const auto deadline = Clock::now() + 1min;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::atomic<int> g_ran{0};  // handlers of /counted that ran

class Counted : public Resource {
 public:
  Response get(const Request& r) override { return count(r); }
  Response post(const Request& r) override { return count(r); }
  Response del(const Request& r) override { return count(r); }

 private:
  static Response count(const Request& r) {
    ++g_ran;
    return Response::json(Json{{"body", r.body.size()}});
  }
};

class Coded : public Resource {
 public:
  Response get(const Request&) override { return Response::json(std::string(2000, 'x')); }
};

// Holds its request until the gate opens.
qvn::testing::Gate g_gate;

class Held : public Resource {
 public:
  Response get(const Request&) override {
    g_gate.pass(60s);
    return Response::json("released");
  }
};

// A shared text, sent from its own copy and compressed once.
const auto kSharedText = std::make_shared<const std::string>([] {
  std::string text;
  for (int i = 0; text.size() < 100 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}());

class Text : public Resource {
 public:
  Response get(const Request&) override { return Response::raw_bytes(kSharedText, "text/plain"); }
};

// An answer far larger than the socket buffers between server and client.
class Big : public Resource {
 public:
  Response get(const Request&) override {
    return Response::raw_bytes(std::string(64 * 1024 * 1024, 'b'), "application/octet-stream");
  }
};

class Client {
 public:
  explicit Client(int port) : fd_(qvn::testing::connect_loopback(port)) {}
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // What the server sent until it closed the connection, or within a
  // minute; `closed` tells which.
  std::string read_until_closed(bool* closed = nullptr) {
    std::string got;
    const auto deadline = Clock::now() + 1min;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return got;
  }
  // The next whole answer (head, and a body as long as its Content-Length
  // says), within a minute; what came so far when none came whole.
  std::string read_answer() {
    const auto deadline = Clock::now() + 1min;
    while (true) {
      if (const auto end = unread_.find("\r\n\r\n"); end != std::string::npos) {
        std::size_t length = 0;
        const std::string head = unread_.substr(0, end);
        if (const auto at = head.find("\r\nContent-Length: "); at != std::string::npos)
          length = std::stoul(head.substr(at + 18));
        if (head.starts_with("HTTP/1.1 100 ")) length = 0;
        if (unread_.size() >= end + 4 + length) {
          std::string answer = unread_.substr(0, end + 4 + length);
          unread_.erase(0, answer.size());
          return answer;
        }
      }
      if (Clock::now() >= deadline) return std::exchange(unread_, {});
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::exchange(unread_, {});
      unread_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // What the server sent so far, without waiting.
  std::string read_now() {
    std::string got;
    char chunk[16384];
    ssize_t n;
    while ((n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
      got.append(chunk, static_cast<std::size_t>(n));
    return got;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string unread_;  // read by read_answer() past the answer it returned
};

// An answer's head: its status line and fields, each ended by CRLF.
std::string head_of(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class Framing : public ::testing::Test {
 protected:
  // A server with the test routes, started.
  static std::unique_ptr<Server> started(const std::function<void(ServerOptions&)>& tune) {
    ServerOptions options;
    options.port = 0;
    if (tune) tune(options);
    auto made = std::make_unique<Server>(options);
    made->router().add(route<Counted>("/counted"));
    made->router().add(route<Coded>("/coded"));
    made->router().add(route<Held>("/held"));
    made->router().add(route<Big>("/big"));
    made->router().add(route<Text>("/text"));
    made->start();
    return made;
  }
  void start(const std::function<void(ServerOptions&)>& tune = {}) { server = started(tune); }
  void SetUp() override {
    g_ran = 0;
    g_gate.reset();
  }
  void TearDown() override {
    release();
    if (server) server->stop();
  }
  static void release() { g_gate.open(); }
  static bool held(int n) {
    return g_gate.wait_for_arrivals([n](int arrived) { return arrived >= n; }, 60s);
  }
  // A plain request answered 200 on a connection of its own.
  std::string probe() {
    Client client(server->port());
    client.send("GET /coded HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return status_line(client.read_until_closed());
  }

  std::unique_ptr<Server> server;
};

// ---- heads that end in a bare LF ----

TEST_F(Framing, HeadEndedByABareLFIsRefusedWhateverFollows) {
  start();
  std::string flood;
  for (int i = 0; i < 150; ++i) flood += "X-" + std::to_string(i) + ": v\r\n";
  const std::string start_line = "GET /coded HTTP/1.1\r\nHost: x\r\n\n";
  struct Case {
    const char* what;
    std::string after;
  };
  const Case cases[] = {
      {"a refused coding", "Accept-Encoding: gzip;q=0\r\n\r\n"},
      {"a range", "Range: junk\r\n\r\n"},
      {"a blank length", "Content-Length:\r\n\r\nGET /counted HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"150 header lines", flood + "\r\n"},
  };
  for (const Case& c : cases) {
    Client client(server->port());
    ASSERT_TRUE(client.send(start_line + c.after)) << c.what;
    bool closed = false;
    const std::string got = client.read_until_closed(&closed);
    EXPECT_EQ(status_line(got), "HTTP/1.1 400 Bad Request") << c.what;
    EXPECT_EQ(got.find("Content-Encoding"), std::string::npos) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  EXPECT_EQ(g_ran, 0);
  // With a proper head, q=0 is honoured.
  Client client(server->port());
  client.send(
      "GET /coded HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip;q=0\r\n"
      "Connection: close\r\n\r\n");
  const std::string got = client.read_until_closed();
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_EQ(got.find("Content-Encoding"), std::string::npos);
}

TEST_F(Framing, HeaderFloodAfterABareLFIsCutShort) {
  start();
  // Tens of MB of header lines: refused as soon as the bare LF is seen,
  // and the rest is never read.
  std::string flood = "GET /coded HTTP/1.1\r\nHost: x\r\n\n";
  while (flood.size() < 32 * 1024 * 1024) flood += "X-Flood: " + std::string(100, 'f') + "\r\n";
  Client client(server->port());
  auto sending = std::async(std::launch::async, [&] { return client.send(flood); });
  bool closed = false;
  const std::string got = client.read_until_closed(&closed);
  EXPECT_EQ(status_line(got), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(closed);
  ::shutdown(client.fd(), SHUT_RDWR);
  EXPECT_FALSE(sending.get());
  EXPECT_EQ(probe(), "HTTP/1.1 200 OK");
}

TEST_F(Framing, ClientsTricklingAfterABareLFTakeNoThread) {
  start([](ServerOptions& o) { o.threads = 8; });
  std::vector<std::unique_ptr<Client>> tricklers;
  for (int i = 0; i < 8; ++i) {
    tricklers.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(tricklers.back()->send("GET /coded HTTP/1.1\r\nHost: x\r\n\nX"));
  }
  // Each is refused at once (or, were it taken for a request, would hold
  // a thread while it trickles).
  std::vector<std::string> answers(tricklers.size());
  ASSERT_TRUE(within_a_minute([&] {
    bool all = true;
    for (std::size_t i = 0; i < tricklers.size(); ++i) {
      answers[i] += tricklers[i]->read_now();
      all = all && !answers[i].empty();
    }
    return all || server->threads() >= 8;
  }));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(probe(), "HTTP/1.1 200 OK") << i;
  for (auto& answer : answers) EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
}

// ---- bodies ----

TEST_F(Framing, PausedBodyEndsTheConnectionAndItsRestIsNeverARequest) {
  start([](ServerOptions& o) { o.read_timeout_seconds = 1; });
  const std::string smuggled = "DELETE /counted HTTP/1.1\r\nHost: x\r\n\r\n";
  // More than the polling thread gathers, so that a request thread waits
  // for it, and the rest of it is a request of its own.
  const std::string first(70 * 1024, ' ');
  Client client(server->port());
  ASSERT_TRUE(
      client.send("POST /counted HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(first.size() + smuggled.size()) + "\r\n\r\n" + first));
  // The body stops coming: answered 408 once the read wait is over.
  bool closed = false;
  const std::string got = client.read_until_closed(&closed);
  EXPECT_EQ(status_line(got), "HTTP/1.1 408 Request Timeout");
  EXPECT_NE(got.find("didn't finish the request within the specified time."), std::string::npos)
      << got;
  EXPECT_TRUE(closed);
  client.send(smuggled);
  EXPECT_EQ(probe(), "HTTP/1.1 200 OK");
  EXPECT_EQ(g_ran, 0);
}

TEST_F(Framing, SmallBodyPausedLongerThanTheReadWaitIsStillOneBody) {
  start([](ServerOptions& o) { o.read_timeout_seconds = 1; });
  const std::string smuggled = "DELETE /counted HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string first = "{\"a\": 1}";
  Client client(server->port());
  ASSERT_TRUE(
      client.send("POST /counted HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Length: " +
                  std::to_string(first.size() + smuggled.size()) + "\r\n\r\n" + first));
  // The pause itself is what is tested: longer than one read wait, well
  // within the request's time. The body is framed by its length, so what
  // follows is the rest of it, never a request of its own.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(client.send(smuggled));
  const std::string got = client.read_until_closed();
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("{\"body\":" + std::to_string(first.size() + smuggled.size()) + "}"),
            std::string::npos)
      << got;
  EXPECT_EQ(g_ran, 1);
}

TEST_F(Framing, SmallBodiesSentSlowlyHoldNoThread) {
  start([](ServerOptions& o) {
    o.threads = 8;
    o.read_timeout_seconds = 120;
    o.request_seconds = 120;
  });
  const std::string body(1700, 'b');
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(
        slow.back()->send("POST /counted HTTP/1.1\r\nHost: x\r\nContent-Length: 1700\r\n"
                          "Connection: close\r\n\r\n" +
                          body.substr(0, 10)));
  }
  ASSERT_TRUE(within_a_minute([&] { return server->parked() >= 8; })) << server->parked();
  for (std::size_t at = 10; at < 40; ++at) {
    for (auto& s : slow) ASSERT_TRUE(s->send(body.substr(at, 1)));
    EXPECT_EQ(probe(), "HTTP/1.1 200 OK") << at;
  }
  EXPECT_EQ(g_ran, 0);
  for (auto& s : slow) ASSERT_TRUE(s->send(body.substr(40)));
  for (auto& s : slow) EXPECT_EQ(status_line(s->read_until_closed()), "HTTP/1.1 200 OK");
  EXPECT_EQ(g_ran, 8);
}

TEST_F(Framing, LargeBodiesBeyondTheirThreadsAreShed) {
  // Two threads at most read large bodies at once (a quarter of eight).
  start([](ServerOptions& o) {
    o.threads = 8;
    o.read_timeout_seconds = 120;
    o.request_seconds = 120;
  });
  const std::string head =
      "POST /counted HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<Client>> large;
  for (int i = 0; i < 3; ++i) {
    large.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(large.back()->send(head + "x"));
  }
  // One of the three is shed, whichever came last to a thread.
  std::vector<std::string> got(large.size());
  std::size_t shed = large.size();
  ASSERT_TRUE(within_a_minute([&] {
    for (std::size_t i = 0; i < large.size(); ++i) {
      got[i] += large[i]->read_now();
      if (!got[i].empty()) shed = i;
    }
    return shed < large.size();
  }));
  EXPECT_EQ(status_line(got[shed]), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(probe(), "HTTP/1.1 200 OK");
  for (std::size_t i = 0; i < large.size(); ++i) {
    if (i == shed) continue;
    ASSERT_TRUE(large[i]->send(std::string(200000 - 1, 'x')));
    EXPECT_EQ(status_line(large[i]->read_until_closed()), "HTTP/1.1 200 OK") << i;
  }
  EXPECT_EQ(g_ran, 2);
}

// ---- a request's time runs from its first byte ----

// The next request's head began before its connection went back to wait
// between requests (pipelined with the last one, or sent as its answer went
// out); the rest of it comes after that wait. The request still has its
// time from its first byte, whichever thread read that byte.
TEST_F(Framing, HeadBegunBeforeTheWaitBetweenRequestsEndsAfterItAndIsServed) {
  start([](ServerOptions& o) {
    o.keep_alive_seconds = 1;
    // The request thread waits for the next request itself, so it is the
    // one that reads the start of its head.
    o.linger = 60s;
  });
  const std::string first = "GET /counted HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string begun = "DELETE /cou";
  const std::string rest = "nted HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    bool pipelined;
  };
  for (const Case& c : {Case{"pipelined", true}, Case{"sent after the answer", false}}) {
    g_ran = 0;
    Client client(server->port());
    if (c.pipelined) {
      ASSERT_TRUE(client.send(first + begun)) << c.what;
      EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK") << c.what;
    } else {
      ASSERT_TRUE(client.send(first)) << c.what;
      EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK") << c.what;
      ASSERT_TRUE(client.send(begun)) << c.what;
    }
    // The pause itself is what is tested: longer than the wait between
    // requests, well within the request's own time.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(client.send(rest)) << c.what;
    bool closed = false;
    EXPECT_EQ(status_line(client.read_until_closed(&closed)), "HTTP/1.1 200 OK") << c.what;
    EXPECT_TRUE(closed) << c.what;
    EXPECT_EQ(g_ran, 2) << c.what;
  }
}

// A body of up to 64 KiB waits for its bytes within its request's time,
// wherever its request stands on the connection and however it was asked
// for; one that does not come whole in that time is answered 408.
TEST_F(Framing, SmallBodyHasItsRequestsTimeWhereverItArrivesAndIsAnswered408After) {
  // Each waits a second for a client's bytes and between requests; the
  // bodies that come whole have a minute, those that never do two seconds.
  const auto waits = [](int request_seconds) {
    return [request_seconds](ServerOptions& o) {
      o.read_timeout_seconds = 1;
      o.keep_alive_seconds = 1;
      o.request_seconds = request_seconds;
    };
  };
  start(waits(60));
  const std::unique_ptr<Server> strict = started(waits(2));
  const std::string body = "0123456789";
  const std::string post =
      "POST /counted HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n";
  struct Case {
    const char* what;
    std::string before;          // sent at once
    int answered;                // answers before the one to the paused body
    bool continued;              // 100 Continue comes before the answer
    std::string after_continue;  // sent once it came
    bool finished;               // the rest of the body comes after the pause
  };
  const std::string expect = post + "Expect: 100-continue\r\n\r\n";
  std::vector<Case> cases;
  for (bool finished : {true, false}) {
    cases.push_back({"first request", post + "\r\n" + body.substr(0, 5), 0, false, "", finished});
    cases.push_back({"pipelined request",
                     "GET /counted HTTP/1.1\r\nHost: x\r\n\r\n" + post + "\r\n" + body.substr(0, 5),
                     1, false, "", finished});
    cases.push_back({"body awaiting 100 Continue", expect, 0, true, body.substr(0, 5), finished});
    cases.push_back(
        {"body begun before 100 Continue", expect + body.substr(0, 5), 0, true, "", finished});
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>((c.finished ? server : strict)->port()));
    ASSERT_TRUE(clients.back()->send(c.before)) << c.what;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (int k = 0; k < cases[i].answered; ++k)
      EXPECT_EQ(status_line(clients[i]->read_answer()), "HTTP/1.1 200 OK") << cases[i].what;
    if (!cases[i].continued) continue;
    EXPECT_EQ(clients[i]->read_answer(), "HTTP/1.1 100 Continue\r\n\r\n") << cases[i].what;
    ASSERT_TRUE(clients[i]->send(cases[i].after_continue)) << cases[i].what;
  }
  // Longer than the wait for a client's bytes, well within the request's
  // time.
  std::this_thread::sleep_for(1500ms);
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].finished) {
      ASSERT_TRUE(clients[i]->send(body.substr(5))) << cases[i].what;
    }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    bool closed = false;
    const std::string got = clients[i]->read_until_closed(&closed);
    EXPECT_TRUE(closed) << c.what;
    if (c.finished) {
      EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << c.what;
      EXPECT_NE(got.find("{\"body\":10}"), std::string::npos) << c.what << got;
    } else {
      EXPECT_EQ(status_line(got), "HTTP/1.1 408 Request Timeout") << c.what << got;
    }
  }
  // The four bodies that came whole, and the two requests before a paused one.
  EXPECT_EQ(g_ran, 6);
}

// ---- HTTP/1.0 ----

TEST_F(Framing, Http10ClientIsNeverSentContinueAndIsToldItsConnectionIsKept) {
  start();
  {
    // A 1.0 client takes any answer for the final one.
    Client client(server->port());
    ASSERT_TRUE(
        client.send("POST /counted HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"
                    "{}"));
    bool closed = false;
    const std::string got = client.read_until_closed(&closed);
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  // Kept open when it asks, and told so: without the field it would wait
  // for the close.
  Client client(server->port());
  ASSERT_TRUE(client.send("GET /counted HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const std::string kept = client.read_answer();
  EXPECT_EQ(status_line(kept), "HTTP/1.1 200 OK");
  EXPECT_NE(head_of(kept).find("\r\nConnection: keep-alive\r\n"), std::string::npos) << kept;
  ASSERT_TRUE(client.send("GET /counted HTTP/1.0\r\n\r\n"));
  bool closed = false;
  const std::string last = client.read_until_closed(&closed);
  EXPECT_EQ(status_line(last), "HTTP/1.1 200 OK");
  EXPECT_EQ(last.find("keep-alive"), std::string::npos) << last;
  EXPECT_TRUE(closed);
  EXPECT_EQ(g_ran, 3);
}

// ---- negotiated answers ----

// HEAD answers the head GET would, in whatever coding the client takes;
// Range is never honoured, so neither claims it; a compressed answer tells
// a cache in front that it depends on Accept-Encoding.
TEST_F(Framing, HeadAnswersWhatGetWouldAndCompressedAnswersVaryByAcceptEncoding) {
  start();
  const auto head_for = [&](const std::string& method, const std::string& path,
                            const std::string& accept) {
    Client client(server->port());
    client.send(method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + accept +
                "Connection: close\r\n\r\n");
    return head_of(client.read_until_closed());
  };
  for (const char* path : {"/coded", "/text", "/nothing"}) {
    for (const std::string accept : {"", "Accept-Encoding: gzip\r\n", "Accept-Encoding: br\r\n",
                                     "Accept-Encoding: gzip;q=0\r\n"}) {
      const std::string get = head_for("GET", path, accept);
      const std::string head = head_for("HEAD", path, accept);
      EXPECT_EQ(head, get) << path << " " << accept;
      EXPECT_EQ(get.find("Accept-Ranges"), std::string::npos) << path << " " << accept;
      const bool compressed = get.find("\r\nContent-Encoding: ") != std::string::npos;
      EXPECT_EQ(compressed, accept.find("gzip\r") != std::string::npos ||
                                accept.find("br\r") != std::string::npos)
          << path << " " << accept << get;
      EXPECT_EQ(get.find("\r\nVary: Accept-Encoding\r\n") != std::string::npos, compressed)
          << path << " " << accept << get;
    }
  }
}

// ---- queued connections ----

TEST_F(Framing, StopRefusesQueuedConnectionsWithoutRunningThem) {
  start([](ServerOptions& o) {
    o.threads = 1;
    o.thread_wait = 60s;
  });
  Client running(server->port());
  ASSERT_TRUE(running.send("GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(held(1));
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(queued.back()->send("POST /counted HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(within_a_minute([&] { return server->waiting() == 3; })) << server->waiting();
  auto stopping = std::async(std::launch::async, [&] { server->stop(); });
  for (auto& q : queued)
    EXPECT_EQ(status_line(q->read_until_closed()), "HTTP/1.1 503 Service Unavailable");
  release();
  EXPECT_EQ(status_line(running.read_until_closed()), "HTTP/1.1 200 OK");
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(g_ran, 0);
}

TEST_F(Framing, QueuedRequestOfAGoneClientIsNotRun) {
  start([](ServerOptions& o) {
    o.threads = 1;
    o.thread_wait = 60s;
  });
  Client running(server->port());
  ASSERT_TRUE(running.send("GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(held(1));
  for (int i = 0; i < 3; ++i) {
    Client gone(server->port());
    ASSERT_TRUE(gone.send("POST /counted HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(within_a_minute([&] { return server->waiting() == std::size_t(i + 1); }));
  }
  // Queued behind the gone ones, so it runs after them.
  Client last(server->port());
  ASSERT_TRUE(last.send("POST /counted HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  release();
  EXPECT_EQ(status_line(last.read_until_closed()), "HTTP/1.1 200 OK");
  EXPECT_EQ(g_ran, 1);
}

// ---- answers cut off ----

TEST_F(Framing, AnswerCutOffIsLoggedWithItsRouteAndHowFarItCame) {
  qvn::testing::CapturedConsole console;
  start([](ServerOptions& o) { o.write_timeout_seconds = 1; });
  Client reader(server->port());
  ASSERT_TRUE(reader.send("GET /big?token=secret HTTP/1.1\r\nHost: x\r\n\r\n"));
  // It reads nothing: after the write wait the answer is given up.
  auto cut = [&] {
    for (const std::string& record : console.log_records())
      if (record.find("cut off") != std::string::npos) return record;
    return std::string();
  };
  ASSERT_TRUE(within_a_minute([&] { return !cut().empty(); }));
  const std::string record = cut();
  EXPECT_NE(record.find("GET /big "), std::string::npos) << record;
  EXPECT_EQ(record.find("secret"), std::string::npos) << record;
  EXPECT_NE(record.find(" of " + std::to_string(64 * 1024 * 1024) + " bytes"), std::string::npos)
      << record;
  EXPECT_NE(record.find("took nothing"), std::string::npos) << record;
}

}  // namespace
}  // namespace qvn::platform::rest
