/*
 * Exercises the HTTP client in two ways: over loopback sockets, against FakeHttpServer and
 * hand-built peers (HangUpServer, RawAnswers, the silent and unreachable peers), and through the
 * ScopedHttpClient seam, which records Request values without any socket. The socket tests check
 * what reaches the wire: methods, headers, JSON bodies in key order and path encoding. They also
 * check how bodies of each framing are read back. The error tests map each failure to an
 * ErrorKind: Connection, Timeout with its connect_timeout flag, Http only through
 * raise_for_status, and Other for requests rejected before sending. The last tests cover the
 * write-lock warning, cancel_outbound and resume_outbound, and quote_path_segment.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/database.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/fake_http.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/scripted_http.hpp"
#include "tests/fixtures/silent_peer.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::platform::http {
namespace {

using namespace std::chrono_literals;
using qvn::testing::FakeAnswer;
using qvn::testing::FakeHttpServer;
using qvn::testing::RecordedRequest;
using ::testing::HasSubstr;

// A loopback listener that accepts connections and closes each one after
// reading the request head: a peer that hangs up without answering.
class HangUpServer {
 public:
  // The thread accepts until accept fails and reads at most one buffer of each request before
  // closing without an answer.
  HangUpServer() {
    fd_ = qvn::testing::listen_loopback(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
      }
    });
  }
  // shutdown and close come before join: they make the blocked accept fail so the thread returns,
  // and without them join would wait forever.
  ~HangUpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Binding port 0 on loopback lets the kernel pick a free port, which is read back and then closed,
// so nothing listens there. The return values of bind and getsockname are not checked.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs the call and returns the kind of the http::Error it throws, storing the message if text is
// given. If nothing is thrown it records a failure and returns Other; other exception types pass
// through.
ErrorKind kind_of(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const Error& e) {
    if (text) *text = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "expected an http::Error";
  return ErrorKind::Other;
}

TEST(HttpClient, SendsHeadersQueryAndJsonBodyInKeyOrder) {
  FakeHttpServer fake;
  fake.on("POST", "/quarantine", FakeAnswer{201, R"({"accepted": ["b", "a"]})"});
  // ordered_json keeps insertion order, so the body must list zeta before alpha, and the non-ASCII
  // title goes out as UTF-8.
  nlohmann::ordered_json names = {{"zeta", 1}, {"alpha", "títle"}};

  Response r = post(fake.url() + "/quarantine?offset=0", names,
                    {{"uuid", "node-7"}, {"Hostname", "edge-1"}});

  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.json()["accepted"][0], "b");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/quarantine");
  EXPECT_EQ(seen[0].query, "offset=0");
  EXPECT_EQ(seen[0].header("uuid"), "node-7");
  // The header is found as "hostname" although it was sent as "Hostname": names are looked up
  // without regard to case.
  EXPECT_EQ(seen[0].header("hostname"), "edge-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"zeta":1,"alpha":"títle"})");
}

TEST(HttpClient, EachVerbArrivesAsSent) {
  FakeHttpServer fake;
  fake.on("GET", "/info/minimal", FakeAnswer{200, "[]"});
  fake.on("DELETE", "/schedule/a", FakeAnswer{404, "{}"});
  nlohmann::ordered_json body = {{"status", "ok"}};

  EXPECT_EQ(get(fake.url() + "/info/minimal").status, 200);
  EXPECT_EQ(post(fake.url() + "/message/update_info_vods").status, 404);  // unscripted
  patch(fake.url() + "/settings", body, {{"Accept", "*/*"}, {"Content-Type", "application/json"}});
  // A scripted 404 comes back as a normal Response: a status alone never throws.
  EXPECT_EQ(del(fake.url() + "/schedule/a").status, 404);  // a status alone is no error

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");

  // A POST without a body has an empty body and no content type.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[1].header("Content-Type"), "");

  // The caller's own Content-Type is not doubled.
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].body, R"({"status":"ok"})");
  EXPECT_EQ(seen[2].header("Accept"), "*/*");
  int content_types = 0;
  // Only headers named exactly Content-Type are counted; one means the caller's header was kept
  // and the client added none.
  for (const auto& [k, v] : seen[2].headers) content_types += (k == "Content-Type");
  EXPECT_EQ(content_types, 1);

  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].path, "/schedule/a");
}

TEST(HttpClient, EncodedPathSegmentsGoOutUnchanged) {
  FakeHttpServer fake;
  get(fake.url() + "/vod/" + quote_path_segment("Um título/2"));
  get(fake.url() + "/raw path");  // a blank that the caller did not encode
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/vod/Um%20t%C3%ADtulo%2F2");
  EXPECT_EQ(seen[0].decoded_path, "/vod/Um título/2");
  EXPECT_EQ(seen[1].path, "/raw%20path");
}

TEST(HttpClient, AnswerHeadersAndBodyAreReturned) {
  FakeHttpServer fake;
  fake.on("GET", "/backup", FakeAnswer{200, "bytes\x01\x02", "application/gzip"});
  Response r = get(fake.url() + "/backup");
  EXPECT_EQ(r.body, "bytes\x01\x02");
  std::string type;
  for (const auto& [k, v] : r.headers)
    if (k == "Content-Type") type = v;
  EXPECT_EQ(type, "application/gzip");
  // json() throws a parse error when the body is not JSON.
  EXPECT_THROW(r.json(), nlohmann::json::parse_error);
}

// A loopback peer that reads each request head and writes the next of
// `answers` as given, then closes: answers no HTTP library would send.
class RawAnswers {
 public:
  // Serves one connection for each answer, in order, and sends it whole. MSG_NOSIGNAL keeps a
  // client that already left from raising SIGPIPE. Once the answers run out the thread ends.
  explicit RawAnswers(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = qvn::testing::listen_loopback(16, port_);
    thread_ = std::thread([this] {
      for (const std::string& answer : answers_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        // Reading stops at the blank line that ends the head, or when the peer closes; a request
        // body is not read.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        for (std::size_t sent = 0; sent < answer.size();) {
          const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~RawAnswers() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, BodyIsReadIntoATextReservedFromItsLength) {
  // An odd size, so that a text grown as the bytes came would hold more
  // than it was told.
  const std::string big(3 * 1000 * 1000 + 7, 'x');
  FakeHttpServer fake;
  fake.on("GET", "/minimal", FakeAnswer{200, big, "application/octet-stream"});
  const Response r = get(fake.url() + "/minimal");
  EXPECT_EQ(r.body, big);
  // A string's capacity may exceed its size, so equality at 3,000,007 shows a single reserve of
  // exactly the announced length.
  EXPECT_EQ(r.body.capacity(), big.size());
}

// The chunked answer has chunks of 5 and 6 bytes, so its body is "hello world", 11 bytes. The
// second answer has no length and ends when the peer closes. The 302 carries its own 9-byte body,
// and the client follows Location on a second connection and returns only the 4-byte "here".
// "00004" must read as 4.
TEST(HttpClient, BodiesOfEveryFramingArriveWhole) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const std::string until_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end";
  const std::string redirect_with_body =
      "HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 9\r\n"
      "Connection: close\r\n\r\nelsewhere";
  const std::string after_redirect =
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere";
  const std::string odd_length =
      "HTTP/1.1 200 OK\r\nContent-Length: 00004\r\nConnection: close\r\n\r\nzero";
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::string body;
  };
  const Case cases[] = {
      {"chunked", {chunked}, "hello world"},
      {"until the peer closes", {until_close}, "to the end"},
      {"the body after a redirect, not the redirect's own",
       {redirect_with_body, after_redirect},
       "here"},
      {"a length with leading zeros", {odd_length}, "zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawAnswers peer(c.answers);
    // The 60-second time-out bounds each case, so a client that hangs fails instead of stalling
    // the run.
    const Response r = get(peer.url() + "/x", {}, 60s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(HttpClientErrors, AnAnnouncedLengthNeverSentReservesNoMoreThanItsBound) {
  // A terabyte announced, ten bytes sent: the request fails as a peer that
  // closed early, not on a reserve the process cannot make.
  RawAnswers peer({"HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nten bytes.",
                   "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nx"});
  EXPECT_EQ(kind_of([&] { get(peer.url() + "/x", {}, 60s); }), ErrorKind::Connection);
  // The second length is beyond any 64-bit integer; the test requires only that it ends in an
  // http::Error of any kind.
  kind_of([&] { get(peer.url() + "/x", {}, 60s); });
}

TEST(HttpClientErrors, RefusedPortIsAConnectionError) {
  std::string text;
  EXPECT_EQ(
      kind_of([&] { get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"); }, &text),
      ErrorKind::Connection);
  // The message names the URL's path, so a caller can tell which request failed.
  EXPECT_THAT(text, HasSubstr("/x"));
}

TEST(HttpClientErrors, SlowAnswerBeyondTheTimeoutIsATimeout) {
  // The answer comes only once the caller has given up on it.
  std::promise<void> gave_up;
  // A shared future can be copied into the handler while this thread keeps the promise.
  std::shared_future<void> given_up = gave_up.get_future().share();
  FakeHttpServer fake;
  fake.on("GET", "/slow", [given_up](const RecordedRequest&) {
    given_up.wait_for(qvn::testing::kPatience);
    return FakeAnswer{200, "{}"};
  });
  std::optional<Error> error;
  try {
    get(fake.url() + "/slow", {}, 200ms);
  } catch (const Error& e) {
    error = e;
  }
  // Released before the assertion so the handler never stays blocked until kPatience, even when
  // the assertion fails and returns early.
  gave_up.set_value();
  ASSERT_TRUE(error) << "expected a time-out";
  EXPECT_EQ(error->kind(), ErrorKind::Timeout);
  // The connection was made, so this is a read time-out and not a connect one.
  EXPECT_FALSE(error->connect_timeout());
}

TEST(HttpClientErrors, NoConnectionWithinTheTimeoutIsAConnectTimeout) {
  qvn::testing::UnreachablePeer peer;
  try {
    get(peer.url() + "/", {}, 300ms);
    ADD_FAILURE() << "expected a connect time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    // UnreachablePeer never completes the connect within 300 ms, so the time-out is flagged as a
    // connect time-out.
    EXPECT_TRUE(e.connect_timeout());
  }
}

TEST(HttpClientErrors, PeerClosingWithoutAnAnswerIsAConnectionError) {
  HangUpServer peer;
  EXPECT_EQ(kind_of([&] {
              get("http://127.0.0.1:" + std::to_string(peer.port()) + "/x", {},
                  qvn::testing::kPatience);
            }),
            ErrorKind::Connection);
  // Without a time-out too: the close is reported at once, not after a wait.
  EXPECT_EQ(kind_of([&] { del("http://127.0.0.1:" + std::to_string(peer.port()) + "/vod/x"); }),
            ErrorKind::Connection);
}

TEST(HttpClientErrors, ErrorStatusRaisesOnlyThroughRaiseForStatus) {
  FakeHttpServer fake;
  fake.on("GET", "/availables", FakeAnswer{500, R"({"message": "boom"})"});
  Response r = get(fake.url() + "/availables");
  EXPECT_EQ(r.status, 500);
  try {
    raise_for_status(r);
    FAIL() << "expected an HTTP error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Http);
    EXPECT_EQ(e.status(), 500);
    // The message follows the layout "<status> Server Error: <reason> for url: <url>".
    EXPECT_EQ(std::string(e.what()),
              "500 Server Error: Internal Server Error for url: " + fake.url() + "/availables");
  }
}

// 2xx and 3xx statuses pass. 400 to 499 raise with "Client Error" and 500 and above with "Server
// Error", each with the status kept in the Error.
TEST(HttpClientErrors, RaiseForStatusTable) {
  struct Case {
    int status;
    bool raises;
    std::string prefix;
  } cases[] = {
      {200, false, ""},
      {201, false, ""},
      {304, false, ""},
      {400, true, "400 Client Error: "},
      {404, true, "404 Client Error: "},
      {499, true, "499 Client Error: "},
      {500, true, "500 Server Error: "},
      {503, true, "503 Server Error: "},
  };
  for (const auto& c : cases) {
    Response r;
    r.status = c.status;
    if (!c.raises) {
      EXPECT_NO_THROW(raise_for_status(r)) << c.status;
      continue;
    }
    try {
      raise_for_status(r);
      ADD_FAILURE() << c.status << " did not raise";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Http);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_THAT(e.what(), HasSubstr(c.prefix));
    }
  }
}

TEST(HttpClientErrors, BadRequestsFailBeforeAnythingIsSent) {
  FakeHttpServer fake;
  const std::string port = std::to_string(fake.port());
  // Each URL is rejected: an https or ftp scheme, no scheme, an empty host, a port above 65535 or
  // not a number, and user info before the host.
  const std::string urls[] = {
      "https://127.0.0.1:" + port + "/x",
      "ftp://127.0.0.1/x",
      "127.0.0.1:" + port + "/x",
      "http:///x",
      "http://127.0.0.1:99999/x",
      "http://127.0.0.1:8a/x",
      "http://user@127.0.0.1:" + port + "/",
  };
  for (const auto& url : urls) EXPECT_EQ(kind_of([&] { get(url); }), ErrorKind::Other) << url;

  // A header that would smuggle a second header or request.
  EXPECT_EQ(kind_of([&] {
              get(fake.url() + "/x", {{"uuid", "a\r\nX-Evil: 1"}});
            }),
            ErrorKind::Other);
  // Neither the bad URLs nor the header holding CR LF reached the fake.
  EXPECT_TRUE(fake.requests().empty());
}

// The handler sleeps 6 seconds, so this test takes at least that long; a get with no time-out must
// still wait for the answer.
TEST(HttpClientTimeouts, NoTimeoutOutlastsTheLibraryDefaultOfFiveSeconds) {
  FakeHttpServer fake;
  fake.on("GET", "/info/minimal", [](const RecordedRequest&) {
    std::this_thread::sleep_for(6s);
    return FakeAnswer{200, "[1]"};
  });
  Response r = get(fake.url() + "/info/minimal");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[1]");
}

// ---- the seam, without sockets ----

TEST(HttpClientSeam, HelpersBuildTheRequestsTheClientGets) {
  // With no script, the scoped client records each request and answers 200, as the nested scope
  // below shows.
  qvn::testing::ScopedHttpClient client;
  const Headers headers = {{"uuid", "n1"}};
  get("http://up/a?x=1", headers);
  post("http://up/b", nlohmann::ordered_json{{"z", 1}, {"a", 2}}, headers, 3s);
  post("http://up/c");
  patch("http://up/d", nlohmann::ordered_json{{"k", "v"}});
  del("http://up/e");
  const auto sent = client->requests();
  ASSERT_EQ(sent.size(), 5u);
  struct Expected {
    const char* method;
    const char* url;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> timeout;
  };
  const Expected expected[] = {
      {"GET", "http://up/a?x=1", std::nullopt, std::nullopt},
      {"POST", "http://up/b", R"({"z":1,"a":2})", 3000ms},
      {"POST", "http://up/c", std::nullopt, std::nullopt},
      {"PATCH", "http://up/d", R"({"k":"v"})", std::nullopt},
      {"DELETE", "http://up/e", std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, expected[i].method) << i;
    EXPECT_EQ(sent[i].url, expected[i].url) << i;
    EXPECT_EQ(sent[i].body, expected[i].body) << i;
    EXPECT_EQ(sent[i].timeout, expected[i].timeout) << i;
    // At the seam every request carries the JSON content type, even one without a body; on the
    // wire a bodiless POST sent no Content-Type at all.
    EXPECT_EQ(sent[i].content_type, "application/json") << i;
  }
  EXPECT_EQ(sent[0].headers, headers);
}

TEST(HttpClientSeam, FourErrorKindsReachTheCaller) {
  struct Case {
    const char* what;
    std::function<Response(const Request&)> script;
    ErrorKind kind;
    int status;
    bool connect_timeout;
  };
  // A script that throws an Error with the given kind and connect flag and status 0; get passes it
  // to the caller unchanged.
  auto fails = [](ErrorKind kind, bool connect_timeout = false) {
    return [kind, connect_timeout](const Request& r) -> Response {
      throw Error(kind, "failed: " + r.url, 0, connect_timeout);
    };
  };
  auto answers = [](int status, const char* reason) {
    return [status, reason](const Request&) {
      Response r;
      r.status = status;
      r.reason = reason;
      return r;
    };
  };
  const Case cases[] = {
      {"refused", fails(ErrorKind::Connection), ErrorKind::Connection, 0, false},
      {"read time-out", fails(ErrorKind::Timeout), ErrorKind::Timeout, 0, false},
      {"connect time-out", fails(ErrorKind::Timeout, true), ErrorKind::Timeout, 0, true},
      {"invalid URL", fails(ErrorKind::Other), ErrorKind::Other, 0, false},
      {"not found", answers(404, "Not Found"), ErrorKind::Http, 404, false},
      {"server error", answers(503, "Service Unavailable"), ErrorKind::Http, 503, false},
  };
  for (const Case& c : cases) {
    qvn::testing::ScopedHttpClient client(c.script);
    try {
      // raise_for_status turns the scripted 404 and 503 into Http errors, and the thrown kinds
      // come out of get before it is reached.
      raise_for_status(get("http://up/x"));
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
      EXPECT_EQ(e.status(), c.status) << c.what;
      EXPECT_EQ(e.connect_timeout(), c.connect_timeout) << c.what;
      if (c.kind == ErrorKind::Http) {
        EXPECT_THAT(e.what(), HasSubstr("for url: http://up/x")) << c.what;
      }
    }
    EXPECT_EQ(client->requests().size(), 1u) << c.what;
  }
}

TEST(HttpClientSeam, ScopedClientPutsThePreviousOneBack) {
  // The outer script answers 201; the inner default answers 200, so the status shows which client
  // is active.
  qvn::testing::ScopedHttpClient outer([](const Request&) {
    Response r;
    r.status = 201;
    return r;
  });
  {
    qvn::testing::ScopedHttpClient inner;
    EXPECT_EQ(get("http://up/").status, 200);
  }
  EXPECT_EQ(get("http://up/").status, 201);
  // Only the request made after the inner client ended reached the outer one.
  EXPECT_EQ(outer->requests().size(), 1u);
}

// An outbound call under the database write lock: warned about, and
// reported to the observer (which fails any other test).
TEST(HttpClientWriteLock, CallHoldingAWriteTransactionIsWarnedAbout) {
  qvn::testing::TempRoot root;
  // The directory for the sqlite files named below is made under the temp root before init_app
  // opens them.
  std::filesystem::create_directories(root.at("/db"));
  db::Database database;
  db::App app;
  app.config.database_uri = "sqlite:////db/core.db";
  app.config.binds["media"] = "sqlite:////db/media.db";
  database.init_app(app);
  db::Session& session = database.session();
  session.exec("CREATE TABLE t (x INTEGER)");
  session.commit();

  qvn::testing::ScopedHttpClient client;
  qvn::testing::CapturedConsole console;
  qvn::testing::CollectedWriteLockWarnings warnings;
  const std::string warning =
      "outbound HTTP request while holding the database write lock: POST http://127.0.0.1:6000/x";

  // Reading opens no write transaction.
  session.query("SELECT * FROM t");
  post("http://127.0.0.1:6000/x");
  EXPECT_TRUE(warnings.warnings().empty());

  // The insert opens a write transaction that lasts until commit, and the post made during it is
  // warned about once.
  session.exec("INSERT INTO t VALUES (1)");
  post("http://127.0.0.1:6000/x");
  EXPECT_EQ(warnings.warnings(), std::vector<std::string>{warning});
  // The same warning also reaches the logger as a WARNING record.
  EXPECT_EQ(console.log_records(), std::vector<std::string>{"WARNING:root:" + warning});
  EXPECT_EQ(client->requests().size(), 2u);  // the call still goes out

  // After the commit no write lock is held, so the count stays at one.
  session.commit();
  post("http://127.0.0.1:6000/x");
  EXPECT_EQ(warnings.warnings().size(), 1u);

  // Another thread's transaction is not this thread's lock.
  session.exec("INSERT INTO t VALUES (2)");
  // This thread still holds an uncommitted insert, yet a post from another thread adds no warning:
  // the lock is tracked per thread.
  std::thread([] { post("http://127.0.0.1:6000/x"); }).join();
  EXPECT_EQ(warnings.warnings().size(), 1u);
  database.remove_sessions();
}

// Requests with no time-out waiting on peers that never answer: one
// connected and waiting for its answer, one still connecting.
TEST(HttpClientCancel, CancelEndsWaitingRequestsAndRefusesLaterOnesUntilResumed) {
  qvn::testing::SilentPeer silent;
  qvn::testing::UnreachablePeer unreachable;
  FakeHttpServer fake;
  fake.on("GET", "/ok", FakeAnswer{200, "{}"});
  std::vector<std::future<ErrorKind>> waiting;
  // Both requests have no time-out, so only cancel_outbound can end them; each also checks that
  // its error message names its URL.
  for (const std::string& url : {silent.url() + "/answer", unreachable.url() + "/connect"}) {
    waiting.push_back(std::async(std::launch::async, [url] {
      std::string text;
      const ErrorKind kind = kind_of([&] { get(url); }, &text);
      EXPECT_THAT(text, HasSubstr(url));
      return kind;
    }));
  }
  // Waits until one request is waiting for its answer and the other is still connecting, so the
  // cancel hits requests that are already blocked.
  EXPECT_TRUE(qvn::testing::eventually([&] { return silent.unread_requests() == 1; }));
  EXPECT_TRUE(qvn::testing::eventually([&] { return unreachable.attempts() == 1; }));
  for (auto& call : waiting) EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);

  // The destructor resumes outbound calls even when an ASSERT below returns early; otherwise the
  // cancelled state would refuse the requests of later tests.
  struct ResumeAtEnd {
    ~ResumeAtEnd() { resume_outbound(); }
  } resume_at_end;  // whatever fails below, later tests send again
  cancel_outbound();
  for (auto& call : waiting) {
    ASSERT_EQ(call.wait_for(qvn::testing::kPatience), std::future_status::ready);
    // Cancelled requests end as Connection errors within kPatience.
    EXPECT_EQ(call.get(), ErrorKind::Connection);
  }
  // Later requests are refused before anything is sent, even to a peer
  // that would answer.
  EXPECT_EQ(kind_of([&] { get(fake.url() + "/ok"); }), ErrorKind::Connection);
  EXPECT_TRUE(fake.requests().empty());

  resume_outbound();
  // After resume_outbound the same request goes out and gets its answer.
  EXPECT_EQ(get(fake.url() + "/ok").status, 200);
}

// Letters, digits and "-._~" stay as they are; every other byte becomes % and two upper-case hex
// digits. A two-byte UTF-8 letter thus becomes two escapes, "%" becomes "%25", ".." stays as it
// is, and the embedded NUL becomes "%00".
TEST(QuotePathSegment, EncodesEverythingButUnreservedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"ação", "a%C3%A7%C3%A3o"},
      {"100%", "100%25"},
      {"?#&=+;,", "%3F%23%26%3D%2B%3B%2C"},
      {"..", ".."},
      {std::string("nul\0x", 5), "nul%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_path_segment(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qvn::platform::http
