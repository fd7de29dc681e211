// The REST server's transport as clients see it over loopback: body limits
// (413, 411), bodies of every verb, HEAD, keep-alive, start/stop, and a
// handler calling the server's own API while other requests hold pool
// threads. REST behaviour itself is tested through the router
// (rest_router_test.cpp).
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rest/request_parser.hpp"
#include "platform/rest/server.hpp"
#include "tests/fixtures/gate.hpp"
#include "tests/fixtures/ports.hpp"

namespace qvn::platform::rest {
namespace {

using namespace std::chrono_literals;

// The JSON body expected with every 413. Tests compare it whole, so any change to the server's
// wording breaks them.
const Json kTooLarge = {{"message", "The data value transmitted exceeds the capacity limit."}};
// The JSON body expected with the 411 that answers a chunked request body.
const Json kLengthRequired = {
    {"message", "A request with this method requires a valid Content-Length header."}};

// Counts handler runs of every Counted instance across all verbs and tests. It is atomic because
// handlers run on pool threads. Tests reset it to 0 before checking that refused requests ran
// nothing.
std::atomic<int> g_counted{0};

// Every verb answers {"ran": true} and adds one to g_counted, so a test can tell whether any
// handler was reached at all.
class Counted : public Resource {
 public:
  Response get(const Request&) override { return count(); }
  Response post(const Request&) override { return count(); }
  Response put(const Request&) override { return count(); }
  Response patch(const Request&) override { return count(); }
  Response del(const Request&) override { return count(); }

 private:
  static Response count() {
    ++g_counted;
    return Response::json(Json{{"ran", true}});
  }
};

// GET answers [1, 2]. POST answers 201 with whether the request carried parsed JSON and the body's
// byte count, so a test can see exactly how much of the body arrived.
class Things : public Resource {
 public:
  Response get(const Request&) override { return Response::json(Json::array({1, 2})); }
  // For example, 4096 spaces reach here as size 4096 with has_json false, because a
  // whitespace-only body gives no parsed JSON.
  Response post(const Request& request) override {
    return Response::json(
        Json{{"has_json", request.json.has_value()}, {"size", request.body.size()}}, 201);
  }
};

// Answers every verb with the verb that ran and its paging arguments,
// wherever the request carried them.
class Paged : public Resource {
 public:
  // Both arguments are read as Int. One the request lacks comes back as null. When the query says
  // limit=1 and the JSON body says 5, the answer shows 5.
  Paged() { parser_.add_argument("limit", ArgType::Int).add_argument("offset", ArgType::Int); }
  Response get(const Request& r) override { return answer("GET", r); }
  Response post(const Request& r) override { return answer("POST", r); }
  Response put(const Request& r) override { return answer("PUT", r); }
  Response patch(const Request& r) override { return answer("PATCH", r); }
  Response del(const Request& r) override { return answer("DELETE", r); }
  Response options(const Request& r) override { return answer("OPTIONS", r); }

 private:
  // The parsed arguments plus the verb that ran, so tests can compare the answer whole against
  // paged(verb, limit, offset).
  Response answer(const char* verb, const Request& request) {
    Json body = parser_.parse_args(request);
    body["verb"] = verb;
    return Response::json(body);
  }
  RequestParser parser_;
};

// The answer Paged is expected to give. Pass nullptr for an argument the request did not carry.
Json paged(const char* verb, Json limit, Json offset) {
  return Json{{"limit", std::move(limit)}, {"offset", std::move(offset)}, {"verb", verb}};
}

// One HTTP/1.1 connection driven byte by byte, for requests a ready-made
// client would never send (no Content-Length, chunked, GET with a body).
class RawConnection {
 public:
  // The status code from the status line, the header lines as sent, and exactly Content-Length
  // body bytes.
  struct Answer {
    int status = 0;
    httplib::Headers headers;
    std::string body;
  };

  // A negative fd_ means the connection failed. Callers check connected() before sending.
  explicit RawConnection(int port) : fd_(qvn::testing::connect_loopback(port)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Loops because ::send may take only part of the bytes. MSG_NOSIGNAL turns a peer that closed
  // into a false result instead of a SIGPIPE ending the test process.
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next answer on the connection; nullopt when the server closed it or
  // sent nothing complete within 10 s. `head` answers carry no body bytes.
  std::optional<Answer> read_answer(bool head = false) {
    // Bytes past the blank line stay in buffer_. They are the body or the next pipelined answer.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer answer;
    std::string head_text = buffer_.substr(0, end);
    // Drops the head together with its closing CRLF CRLF, four bytes.
    buffer_.erase(0, end + 4);
    std::size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // The code sits at characters 9 to 11: "HTTP/1.1 413 ..." gives 413. A shorter line cannot
    // hold one and counts as no answer.
    if (status_line.size() < 12) return std::nullopt;
    answer.status = std::stoi(status_line.substr(9, 3));
    // Walks the lines after the status line. A line without a colon is skipped, and spaces after
    // the colon are trimmed from the value.
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head_text.find("\r\n", start);
      std::string line = head_text.substr(
          start, line_end == std::string::npos ? std::string::npos : line_end - start);
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      answer.headers.emplace(line.substr(0, colon),
                             value == std::string::npos ? "" : line.substr(value));
    }
    // Without Content-Length the body is empty. A HEAD answer states the length of the body it
    // leaves out, so head=true ignores it. Otherwise the read would wait its full 10 s for bytes
    // that never come.
    std::size_t length = 0;
    if (auto it = answer.headers.find("Content-Length"); it != answer.headers.end() && !head)
      length = std::stoul(it->second);
    // Takes only Content-Length bytes. Anything more stays buffered for the next read_answer.
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }

  // True when the server closes the connection within 10 s with nothing
  // more to read.
  bool closed_by_server() {
    // Drains until fill fails, either because the server closed or because 10 s passed without
    // data.
    while (fill()) {
    }
    // A time-out leaves closed_ false, so a connection still open gives false. Leftover unread
    // bytes also give false.
    return closed_ && buffer_.empty();
  }

 private:
  // One poll of up to 10 s, then one recv of at most 4096 bytes. A poll time-out returns false
  // without marking the connection closed.
  bool fill() {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      // Sticky: every later fill returns false at once, without polling.
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

// Always adds a Host line but never Content-Length, so each caller picks the framing. The body
// follows the blank line as given.
std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  return text + "\r\n" + body;
}

// Content-Length is the body's exact byte count, so the server reads all of it and the next
// request starts right after.
std::string json_request(const std::string& method, const std::string& target,
                         const std::string& body) {
  return request_text(
      method, target,
      {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}, body);
}

// Timeouts bound each request so a hung server fails the test instead of blocking it.
httplib::Client client_for(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  client.set_write_timeout(10, 0);
  client.set_url_encode(false);  // send paths exactly as written
  return client;
}

class RestServer : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, read back through server_->port(). The payload limit
  // of 4096 bytes means a 4097-byte body gets 413 and a 4096-byte one passes.
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    options.threads = 8;
    options.payload_limit = 4096;
    server_ = std::make_unique<Server>(options);
    Router& router = server_->router();
    router.add(route<Things>("/things"));
    router.add(route<Paged>("/paged"));
    router.add(route<Counted>("/counted"));
    server_->start();
  }

  std::unique_ptr<Server> server_;
};

TEST_F(RestServer, OversizedBodyAnswers413WithJson) {
  auto client = client_for(server_->port());
  auto res = client.Post("/things", std::string(4097, 'x'), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(Json::parse(res->body), kTooLarge);

  // Exactly at the limit, on the same client after a 413: the body is accepted whole.
  res = client.Post("/things", std::string(4096, ' '), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(Json::parse(res->body), (Json{{"has_json", false}, {"size", 4096}}));
}

TEST_F(RestServer, OversizedBodyOfAnyVerbAnswers413WithJson) {
  for (const char* verb : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"}) {
    // A fresh connection for each verb, so one refusal cannot leave the next request out of step.
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(json_request(verb, "/paged", std::string(4097, ' '))));
    // A HEAD refusal carries headers only, so its body is neither read nor compared.
    const bool head = std::string(verb) == "HEAD";
    auto answer = connection.read_answer(head);
    ASSERT_TRUE(answer) << verb;
    EXPECT_EQ(answer->status, 413) << verb;
    if (!head) {
      EXPECT_EQ(Json::parse(answer->body), kTooLarge) << verb;
    }
  }
}

TEST_F(RestServer, BodyOfEveryVerbReachesTheRequestParser) {
  // Each body is read whole: the next request on the same connection is
  // answered as sent.
  for (const char* verb : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(
        connection.send(json_request(verb, "/paged?limit=1", R"({"limit": 5, "offset": 10})")));
    auto first = connection.read_answer();
    ASSERT_TRUE(first) << verb;
    EXPECT_EQ(first->status, 200) << verb;
    EXPECT_EQ(Json::parse(first->body), paged(verb, 5, 10)) << verb;
    // Had the first body been left unread, its bytes would be taken as the start of this request,
    // and the answer would not match.
    ASSERT_TRUE(connection.send(request_text("GET", "/paged?offset=3", {}, "")));
    auto second = connection.read_answer();
    ASSERT_TRUE(second) << verb;
    // The offset comes from the query, and the limit is absent, so it is null.
    EXPECT_EQ(Json::parse(second->body), paged("GET", nullptr, 3)) << verb;
  }
}

TEST_F(RestServer, HeadWithBodyAnswersWithoutBody) {
  RawConnection connection(server_->port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send(json_request("HEAD", "/paged", R"({"limit": 5})")));
  auto head = connection.read_answer(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // A GET on the same connection after the HEAD answer checks that the HEAD body was read and
  // nothing was left to throw the connection out of step.
  ASSERT_TRUE(connection.send(request_text("GET", "/paged", {}, "")));
  // Had the HEAD answer carried a body, this would read its bytes.
  auto next = connection.read_answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(Json::parse(next->body), paged("GET", nullptr, nullptr));
}

TEST_F(RestServer, RequestWithoutContentLengthHasNoBody) {
  // Without a length the library would wait for more bytes until its read
  // time-out and then answer 400; the next request shows the body counted
  // as empty and the connection still in step.
  for (const char* verb : {"POST", "PUT", "PATCH", "DELETE"}) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(request_text(verb, "/paged?limit=2", {}, "")));
    auto first = connection.read_answer();
    ASSERT_TRUE(first) << verb;
    EXPECT_EQ(first->status, 200) << verb;
    // The limit comes from the query only. The missing body adds no arguments.
    EXPECT_EQ(Json::parse(first->body), paged(verb, 2, nullptr)) << verb;
    ASSERT_TRUE(connection.send(request_text("GET", "/things", {}, "")));
    auto second = connection.read_answer();
    ASSERT_TRUE(second) << verb;
    EXPECT_EQ(Json::parse(second->body), Json::array({1, 2})) << verb;
  }
}

TEST_F(RestServer, ChunkedBodyIsRefusedWith411AndTheConnectionCloses) {
  for (const char* verb : {"POST", "GET"}) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    // A chunk larger than the payload limit: nothing of it may be buffered.
    std::string chunk(8192, 'x');
    ASSERT_TRUE(connection.send(request_text(
        verb, "/things", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
        "2000\r\n" + chunk + "\r\n0\r\n\r\n")));
    auto answer = connection.read_answer();
    ASSERT_TRUE(answer) << verb;
    EXPECT_EQ(answer->status, 411) << verb;
    EXPECT_EQ(Json::parse(answer->body), kLengthRequired) << verb;
    // A missing Connection header compares as "" and fails the check.
    EXPECT_EQ(answer->headers.find("Connection") != answer->headers.end()
                  ? answer->headers.find("Connection")->second
                  : "",
              "close")
        << verb;
    EXPECT_TRUE(connection.closed_by_server()) << verb;
  }
}

TEST_F(RestServer, MalformedContentLengthIsRefusedWith400AndNothingRuns) {
  // The body every malformed-length case must get, compared whole.
  const Json bad_request = {
      {"message", "The browser (or proxy) sent a request that this server could not understand."}};
  struct Case {
    const char* method;
    std::vector<std::string> lengths;  // Content-Length lines, values as sent
  };
  // Lengths that are not plain digits, that are signed, hex or fractional, that are empty or
  // blank, or that are repeated with differing or empty values. Each one must get 400, a closed
  // connection, and no handler run.
  const Case cases[] = {
      {"POST", {"abc"}},  {"POST", {"-1"}},     {"POST", {"1x"}},   {"POST", {"+2"}},
      {"POST", {"0x10"}}, {"POST", {"2", "3"}}, {"PATCH", {"abc"}}, {"DELETE", {"1.5"}},
      {"GET", {"abc"}},   {"PUT", {"1 2"}},     {"POST", {""}},     {"POST", {" \t "}},
      {"GET", {""}},      {"POST", {"2", ""}},
  };
  // Reset because g_counted is global and other tests also reach Counted.
  g_counted = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + ::testing::PrintToString(c.lengths);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    std::vector<std::string> headers = {"Content-Type: application/json"};
    for (const auto& length : c.lengths) headers.push_back("Content-Length: " + length);
    ASSERT_TRUE(connection.send(request_text(c.method, "/counted", headers, "{}")));
    auto answer = connection.read_answer();
    ASSERT_TRUE(answer) << what;
    EXPECT_EQ(answer->status, 400) << what;
    EXPECT_EQ(Json::parse(answer->body), bad_request) << what;
    EXPECT_TRUE(connection.closed_by_server()) << what;
    EXPECT_EQ(g_counted, 0) << what;
  }
  // A well-formed length still reaches the handler.
  RawConnection connection(server_->port());
  ASSERT_TRUE(connection.send(json_request("POST", "/counted", "{}")));
  auto answer = connection.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(g_counted, 1);
}

// Sends `bytes` from a thread of its own (the server may stop reading
// them); the answer read meanwhile, and whether every byte was sent.
struct Flooded {
  // The answer read while sending, whether the server then closed the connection, and whether
  // every byte was sent.
  std::optional<RawConnection::Answer> answer;
  bool sent_all = false;
  bool closed = false;
};
// The send runs on its own thread because it may block on full socket buffers once the server
// stops reading. Order matters here. Read the answer first, then wait for the close, then shut the
// socket down so a blocked send fails. Only then call get(). Calling get() earlier could hang. The
// lambda holds connection by reference, and get() ends it before connection is destroyed.
Flooded flood(int port, const std::string& bytes) {
  RawConnection connection(port);
  Flooded out;
  if (!connection.connected()) return out;
  auto sending = std::async(std::launch::async, [&] { return connection.send(bytes); });
  out.answer = connection.read_answer();
  out.closed = connection.closed_by_server();
  ::shutdown(connection.fd(), SHUT_RDWR);  // ends a send still blocked
  out.sent_all = sending.get();
  return out;
}

TEST_F(RestServer, OversizeRequestHeadIsRefusedAndTheServerGoesOn) {
  std::string many_headers;
  for (int i = 0; i < 1000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  std::string endless_headers;
  for (int i = 0; i < 2'000'000; ++i) endless_headers += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool whole_sent;  // false: the server stopped reading before the end
  };
  // 431 for heads with too many or too large header lines, 414 for an oversized request target.
  const Case cases[] = {
      {"1000 headers", "GET /things HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 431, true},
      {"one 200 KB header",
       "GET /things HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'v') + "\r\n\r\n",
       431, true},
      {"30 MB of headers", "GET /things HTTP/1.1\r\nHost: x\r\n" + endless_headers + "\r\n", 431,
       false},
      {"a 200 KB target",
       "GET /things?" + std::string(200 * 1024, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, true},
  };
  for (const Case& c : cases) {
    Flooded got = flood(server_->port(), c.request);
    ASSERT_TRUE(got.answer) << c.what;
    EXPECT_EQ(got.answer->status, c.status) << c.what;
    const Json body = Json::parse(got.answer->body);
    EXPECT_TRUE(body.at("message").is_string()) << c.what << body;
    EXPECT_TRUE(got.closed) << c.what;
    // sent_all is checked only where the server must stop reading early. In the other cases it may
    // go either way.
    if (!c.whole_sent) {
      EXPECT_FALSE(got.sent_all) << c.what;
    }
    // After each refusal a fresh client still gets 200, so the refusal left the server serving.
    auto res = client_for(server_->port()).Get("/things");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 200) << c.what;
  }
  // A head within the bounds is served.
  std::string fine_headers;
  // Fifty short header lines stay within the head limits.
  for (int i = 0; i < 50; ++i) fine_headers += "X-H" + std::to_string(i) + ": v\r\n";
  RawConnection connection(server_->port());
  ASSERT_TRUE(connection.send("GET /things HTTP/1.1\r\nHost: x\r\n" + fine_headers + "\r\n"));
  auto answer = connection.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// A header once used inside the server to carry a request's method: from
// a client it changes nothing.
TEST_F(RestServer, MethodHeaderFromAClientIsIgnored) {
  struct Case {
    const char* method;
    std::string body;
  };
  // The expected verb is always the request line's, never DELETE from the header.
  const Case cases[] = {{"POST", R"({"limit": 1})"}, {"GET", ""}, {"GET", R"({"limit": 1})"}};
  for (const Case& c : cases) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(
        request_text(c.method, "/paged",
                     {"X-Vodnode-Original-Method: DELETE", "Content-Type: application/json",
                      "Content-Length: " + std::to_string(c.body.size())},
                     c.body)));
    auto answer = connection.read_answer();
    ASSERT_TRUE(answer) << c.method << " " << c.body;
    EXPECT_EQ(answer->status, 200);
    // Only a body that is present supplies the limit. An empty body leaves it null.
    Json limit = c.body.empty() ? Json(nullptr) : Json(1);
    EXPECT_EQ(Json::parse(answer->body), paged(c.method, limit, nullptr))
        << c.method << " " << c.body;
  }
}

TEST_F(RestServer, HeadRunsGetWithoutBody) {
  auto client = client_for(server_->port());
  auto res = client.Head("/things");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The handler ran, shown by the 200, and the answer still carries no body.
  EXPECT_TRUE(res->body.empty());
}

TEST_F(RestServer, KeepAliveClientServesManyRequestsOnOneConnection) {
  auto client = client_for(server_->port());
  client.set_keep_alive(true);
  // All 50 requests go over one kept-alive connection, so each answer must be framed well enough
  // for the next to be read.
  for (int i = 0; i < 50; ++i) {
    auto res = client.Get("/things");
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->status, 200) << i;
  }
}

TEST(RestServerLifecycle, EphemeralPortStartStop) {
  ServerOptions options;
  options.port = 0;
  Server server(options);
  server.router().add(route<Things>("/things"));
  server.start();
  // The bound port is known only after start(), since port 0 was asked for.
  const int port = server.port();
  ASSERT_GT(port, 0);
  {
    auto client = client_for(port);
    auto res = client.Get("/things");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  server.stop();
  auto client = client_for(port);
  auto res = client.Get("/things");
  // After stop() nothing listens on the port, so the request fails to connect.
  EXPECT_FALSE(res);
  server.stop();  // a second stop is harmless
}

TEST(RestServerLifecycle, BusyPortFailsToStart) {
  ServerOptions options;
  options.port = 0;
  Server first(options);
  first.start();
  ServerOptions same = options;
  // The same port that first already holds, so binding it again must fail in start() and not in
  // the constructor.
  same.port = first.port();
  Server second(same);
  EXPECT_THROW(second.start(), std::runtime_error);
}

TEST(RestServerLifecycle, BindsLoopbackHostsOnly) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // Only four-part 127.x.x.x, ::1 and localhost in any letter case count as loopback. Wildcards,
  // bracketed or IPv4-mapped forms, shortened addresses, names and "" do not.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.3.2.1", true},
      {"::1", true},
      {"localhost", true},
      {"LocalHost", true},
      {"0.0.0.0", false},
      {"::", false},
      {"[::1]", false},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"127.1", false},
      {"example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;

  ServerOptions options;
  options.port = 0;
  options.host = "0.0.0.0";
  Server server(options);
  // Refused in start() with invalid_argument, a different error from a busy port.
  EXPECT_THROW(server.start(), std::invalid_argument);
}

TEST(RestServerLifecycle, ListenBlocksUntilStop) {
  ServerOptions options;
  options.port = 0;
  Server server(options);
  server.router().add(route<Things>("/things"));
  auto serving = std::async(std::launch::async, [&] { server.listen(); });
  // listen() binds before serving: wait for the port, bounded.
  for (int i = 0; i < 500 && server.port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(server.port(), 0);
  auto client = client_for(server.port());
  auto res = client.Get("/things");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Still running after 100 ms means listen() blocks while serving.
  EXPECT_EQ(serving.wait_for(100ms), std::future_status::timeout);
  server.stop();
  EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
}

TEST(RestServerLifecycle, StopBeforeListenReturnsAtOnce) {
  ServerOptions options;
  options.port = 0;
  Server server(options);
  // A stop() before listen() makes the later listen() return at once.
  server.stop();
  auto serving = std::async(std::launch::async, [&] { server.listen(); });
  EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
}

// ---- a handler calling the server's own API while the pool is busy ----

qvn::testing::Gate g_gate;
// Read by Outer to call its own server. It is set after start() and before any request to /outer.
std::atomic<int> g_own_port{0};

// Holds a pool thread until the gate opens, or at most 20 s.
class Slow : public Resource {
 public:
  Response get(const Request&) override {
    const bool opened = g_gate.pass(20s);
    return Response::json(opened ? "slow" : "gate timed out");
  }
};

class Inner : public Resource {
 public:
  Response get(const Request&) override { return Response::json("inner"); }
};

// A handler that makes a blocking HTTP call to /inner on the same server. It answers 502 with the
// client's error text when that call fails.
class Outer : public Resource {
 public:
  Response get(const Request&) override {
    auto client = client_for(g_own_port);
    auto res = client.Get("/inner");
    if (!res) return Response::json(Json{{"error", httplib::to_string(res.error())}}, 502);
    return Response::json(Json{{"inner", Json::parse(res->body)}});
  }
};

// Sixteen requests parked in Slow hold threads. /outer must still get 200, which needs another
// thread for its inner call to /inner while its own thread waits.
TEST(RestServerOwnApi, HandlerCallsOwnApiWhile16RequestsAreInFlight) {
  ServerOptions options;
  options.port = 0;  // default pool size
  Server server(options);
  server.router().add(route<Slow>("/slow"));
  server.router().add(route<Inner>("/inner"));
  server.router().add(route<Outer>("/outer"));
  server.start();
  g_own_port = server.port();

  auto release = [] { g_gate.open(); };
  std::vector<std::future<int>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      auto client = client_for(server.port());
      // Longer than Slow's 20 s gate wait, so a slow request ends by its answer and never by the
      // client timing out.
      client.set_read_timeout(30, 0);
      auto res = client.Get("/slow");
      return res ? res->status : -1;
    }));
  }
  // Opens the gate before FAIL so the slow requests end. The async futures' destructors would
  // otherwise wait up to 20 s each.
  if (!g_gate.wait_for_arrivals([](int arrived) { return arrived == 16; }, 10s)) {
    release();
    FAIL() << "only " << g_gate.arrived() << " slow requests started";
  }

  auto client = client_for(server.port());
  auto res = client.Get("/outer");
  // Released before the asserts, so a failing assert cannot leave the slow requests blocked on the
  // gate.
  release();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), (Json{{"inner", "inner"}}));
  for (auto& f : slow) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    // 200 from each slow request, and "slow" in the body is not checked. A gate time-out would
    // also answer 200.
    EXPECT_EQ(f.get(), 200);
  }
}

}  // namespace
}  // namespace qvn::platform::rest
