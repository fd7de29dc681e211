// The exact bytes the server writes for a table of requests: status lines,
// header names, order and values, bodies, and where it closes the
// connection. Each case sends its requests at once on one connection and
// compares everything the server sends until it closes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rest/answer_budget.hpp"
#include "platform/rest/compression.hpp"
#include "platform/rest/server.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::platform::rest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Text larger than one send chunk, so that it goes out from its shared copy.
std::string shared_pattern() {
  // Appends rows until the text reaches 70 KiB; the length depends only on this loop, so the 71690
  // expected in the shared case stays fixed.
  std::string text;
  for (int i = 0; text.size() < 70 * 1024; ++i) text += "{\"row\":" + std::to_string(i) + "},";
  return text;
}
// Built once; Shared answers with this pointer and expand() compares against the same bytes.
const auto kShared = std::make_shared<const std::string>(shared_pattern());
// Set by the test before the server starts; File opens it on each request.
fs::path g_file;

class Small : public Resource {
 public:
  // The query case expects the first q value, percent-decoded: "?q=a%20b&q=c" gives "a b".
  Response get(const Request& r) override {
    return Response::json(Json{{"ok", true}, {"q", r.query_value("q").value_or("")}});
  }
  // The cases show json set only when the request declared application/json: 7 bytes of JSON give
  // true, while "{}" without a Content-Type gives false.
  Response post(const Request& r) override {
    return Response::json(Json{{"size", r.body.size()}, {"json", r.json.has_value()}}, 201);
  }
  // The empty answer case expects Content-Length: 0 and no Content-Type.
  Response options(const Request&) override { return Response::empty(204); }
};

class WithHeaders : public Resource {
 public:
  Response get(const Request&) override {
    Response answer = Response::json(Json{{"a", 1}});
    // The headers are given unordered; the extra headers case expects them after the server's own,
    // ordered Location, x-alpha, X-Zeta without regard to case.
    answer.headers = {{"X-Zeta", "z"}, {"Location", "/here"}, {"x-alpha", "a"}};
    return answer;
  }
};

class Text : public Resource {
 public:
  Response get(const Request&) override {
    // 300 repeated bytes compress well, so the gzip text case expects a 25-byte body.
    return Response::raw_bytes(std::string(300, 't'), "text/plain; charset=utf-8");
  }
};

class Raw : public Resource {
 public:
  Response get(const Request&) override {
    // The raw case expects these bytes uncompressed even though the request accepts gzip, with the
    // extra header placed before Content-Length.
    return Response::raw_bytes("raw-bytes", "application/octet-stream",
                               {{"Content-Disposition", "attachment; filename=a.bin"}});
  }
};

class Shared : public Resource {
 public:
  // Passes the shared pointer, so the body comes from kShared rather than from a copy made for
  // this answer.
  Response get(const Request&) override { return Response::raw_bytes(kShared, "text/plain"); }
};

class File : public Resource {
 public:
  Response get(const Request&) override {
    // The file and HEAD of a file cases expect the 3000 bytes uncompressed even with gzip
    // accepted.
    return Response::file_body(std::make_shared<const FileBody>(g_file), "application/gzip",
                               {{"Content-Disposition", "attachment; filename=a.bin"}});
  }
};

class Fails : public Resource {
 public:
  // The handler failure case expects a generic 500 whose body does not carry the exception's text.
  Response get(const Request&) override { throw std::runtime_error("broken"); }
  Response post(const Request&) override {
    // A thrown HttpError becomes an ordinary answer with its status and JSON body, and the
    // connection stays open.
    throw HttpError(409, Json{{"message", "taken"}}, "taken");
  }
  // The shed case expects 503 with Retry-After: 1 and a kept connection.
  Response put(const Request&) override { throw Overloaded(); }
};

class Form : public Resource {
 public:
  Response post(const Request& r) override {
    Json fields = Json::array();
    // Returns each field as a [name, value] pair; the multipart case expects the file part left
    // out and the invalid byte replaced.
    for (const auto& [name, value] : r.form) fields.push_back(Json::array({name, value}));
    return Response::json(fields);
  }
};

// Answers the status its query names, with its reason phrase on the wire.
class AnyStatus : public Resource {
 public:
  Response get(const Request& r) override {
    // The status comes from the query, 200 when absent, so the status cases can check each reason
    // phrase.
    return Response::json(Json{{"s", 1}}, std::stoi(r.query_value("s").value_or("200")));
  }
};

// Everything the server sends until it closes the connection.
std::string transcript(int port, const std::string& requests) {
  // A failed connect yields text that can never match an expected transcript, so the case fails
  // with readable output.
  const int fd = qvn::testing::connect_loopback(port);
  if (fd < 0) return "<no connection>";
  ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
  std::string got;
  // The deadline bounds a server that never closes; the transcript is then whatever arrived.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A 100 ms poll timeout or interruption just loops back to the deadline check.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // 0 means the server closed the connection and below 0 is a read error; either ends the
    // transcript.
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// `text` written as a C string literal, for a case to be updated by hand.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      // Each newline ends the literal and opens a new one on the next line, so a long answer reads
      // one line per header.
      out += "\\n\"\n\"";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      // The hex escape is followed by "" so that a hex digit after it is not read as part of the
      // escape.
      std::snprintf(hex, sizeof hex, "\\x%02x\"\"", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Placeholders for bodies too large to write out.
std::string expand(std::string text) {
  // Bodies too large to spell out are computed here with the same compress() coding named in the
  // case, so an expected length such as 39 for gzip JSON must match these bytes.
  const std::map<std::string, std::string> bodies = {
      {"<shared>", *kShared},
      {"<shared-gzip>", compress(*kShared, Coding::Gzip)},
      {"<shared-br>", compress(*kShared, Coding::Brotli)},
      {"<text-gzip>", compress(std::string(300, 't'), Coding::Gzip)},
      {"<small-gzip>", compress("{\"ok\":true,\"q\":\"\"}\n", Coding::Gzip)},
      {"<small-br>", compress("{\"ok\":true,\"q\":\"\"}\n", Coding::Brotli)},
      {"<file>", std::string(3000, 'f')},
  };
  for (const auto& [name, bytes] : bodies) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
      text.replace(at, name.size(), bytes), at += bytes.size();
  }
  return text;
}

// Ends most cases: after answering it the server closes, which is what ends transcript().
constexpr const char* kClose = "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// max=3 matches keep_alive_max_requests in the test's ServerOptions.
const std::string kKept = "Keep-Alive: timeout=2, max=3";
const std::string kClosed = "Connection: close";
const std::string kVary = "Vary: Accept-Encoding";
// Small's GET body with no q; it is 19 bytes, the length(19) used in the HEAD and HTTP/1.0 cases.
const std::string kSmall = "{\"ok\":true,\"q\":\"\"}\n";

// An answer as written: status line, the fields in the order given, body.
std::string answer(const std::string& status, const std::vector<std::string>& fields,
                   const std::string& body) {
  // status holds the code and reason phrase, for example "200 OK".
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& field : fields) out += field + "\r\n";
  return out + "\r\n" + body;
}

std::string length(std::size_t n) { return "Content-Length: " + std::to_string(n); }

// A JSON answer on a connection kept open.
std::string kept_json(const std::string& status, const std::string& body) {
  // Handler answers on a kept connection list length, type, then the keep-alive header.
  return answer(status, {length(body.size()), "Content-Type: application/json", kKept}, body);
}

// A JSON answer after which the connection closes.
std::string closing_json(const std::string& status, const std::string& body) {
  // On a closing answer Connection: close comes first, before length and type.
  return answer(status, {kClosed, length(body.size()), "Content-Type: application/json"}, body);
}

// The answer to kClose.
const std::string kClosingAnswer = closing_json("200 OK", kSmall);

// A refusal of the transport's own, before any request runs.
std::string refusal(const std::string& status, const std::string& message) {
  // The transport's refusals use yet another order, type, length, then Connection: close, so a
  // byte comparison tells them apart from handler answers.
  const std::string body = "{\"message\":\"" + message + "\"}\n";
  return answer(status, {"Content-Type: application/json", length(body.size()), kClosed}, body);
}

// Shared by the transport's 400 refusals and, wrapped in JSON, by the 400 a routed CONNECT gets.
const std::string kNotUnderstood =
    "The browser (or proxy) sent a request that this server could not understand.";
const std::string kBadRequest = "{\"message\":\"" + kNotUnderstood + "\"}\n";

// what labels the case in the failure message; answers may contain placeholders that expand()
// replaces.
struct Case {
  const char* what;
  std::string requests;
  std::string answers;  // with placeholders (expand)
};

// Declared ahead so the test reads before the long table.
std::vector<Case> cases();

TEST(AnswerBytes, EveryAnswerIsWrittenAsBefore) {
  qvn::testing::TempRoot root;
  g_file = root.at("/data/a.bin");
  root.write("/data/a.bin", std::string(3000, 'f'));
  ServerOptions options;
  // Port 0 lets the system pick a free port; server.port() reads it after start().
  options.port = 0;
  // A 7-byte body fits under 4096; 5000 bytes and the 20000000 announced with Expect do not and
  // get 413.
  options.payload_limit = 4096;
  // With three requests allowed per connection, the last request case expects the third answer to
  // close it and the fourth request to go unanswered.
  options.keep_alive_max_requests = 3;
  Server server(options);
  server.router().add(route<Small>("/small"));
  server.router().add(route<WithHeaders>("/headers"));
  server.router().add(route<Text>("/text"));
  server.router().add(route<Raw>("/raw"));
  server.router().add(route<Shared>("/shared"));
  server.router().add(route<File>("/file"));
  server.router().add(route<Fails>("/fails"));
  server.router().add(route<AnyStatus>("/status"));
  server.router().add(route<Form>("/form"));
  server.start();
  // Cases run one after another, each on its own connection.
  for (const Case& c : cases()) {
    const std::string got = transcript(server.port(), c.requests);
    const std::string want = expand(c.answers);
    // Both sides are printed as C literals cut to 4000 characters, so a large body does not flood
    // the log and the wanted text can be pasted into a case.
    EXPECT_TRUE(got == want) << c.what << "\nwanted " << literal(want).substr(0, 4000) << "\ngot "
                             << literal(got).substr(0, 4000);
  }
}

std::vector<Case> cases() {
  // A std::string copy so that it joins with + in the table.
  const std::string close = kClose;
  // Completes a request line and adds a Host header; each request adds its own headers and the
  // blank line.
  const std::string h = " HTTP/1.1\r\nHost: x\r\n";
  // 9000 bytes, over the 8 KiB bound for one header line.
  const std::string big_line = "X-Long: " + std::string(9000, 'a');
  std::string many_lines;
  for (int i = 0; i < 120; ++i) many_lines += "X-" + std::to_string(i) + ": v\r\n";
  // Uses a repeated name, a file part, a lower-case header with an unquoted name and an invalid
  // UTF-8 byte, so one request checks how each is turned into fields.
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"zeta\"\r\n\r\nlast\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=alpha\r\n\r\nfirst\xff\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"zeta\"\r\n\r\nagain\r\n"
      "--XyZ--\r\n";
  // The 404 body for a route that is not registered.
  const std::string not_found =
      "{\"message\":\"The requested URL was not found on the server. If you entered the URL "
      "manually please check your spelling and try again.\"}\n";
  // The 413 body; those cases expect the connection to close because the body was never read.
  const std::string too_large =
      "{\"message\":\"The data value transmitted exceeds the capacity limit.\"}\n";
  // The 503 body the shed case expects when a handler throws Overloaded.
  const std::string shed =
      "{\"message\":\"The server is temporarily unable to service your request due to maintenance "
      "downtime or capacity problems. Please try again later.\"}\n";
  // An HTTP/1.0 request that asks to stay open is told so explicitly, with Connection: keep-alive
  // first.
  const std::string kept_10 = answer(
      "200 OK", {"Connection: keep-alive", length(19), "Content-Type: application/json", kKept},
      kSmall);
  // Most cases add kClose after their request, so a kept connection gets a second, closing answer
  // and the transcript ends. Cases whose request closes, exceeds the payload limit or is refused
  // by the transport expect a single answer, and anything sent after it goes unread. HEAD answers
  // carry the length and coding GET would have but no body.
  std::vector<Case> all = {
      {"kept-alive GET, then a closing one", "GET /small" + h + "\r\n" + close,
       kept_json("200 OK", kSmall) + kClosingAnswer},
      {"query", "GET /small?q=a%20b&q=c" + h + "Connection: close\r\n\r\n",
       closing_json("200 OK", "{\"ok\":true,\"q\":\"a b\"}\n")},
      // HEAD: the head GET would have, in the same coding, without the body.
      {"HEAD", "HEAD /small" + h + "\r\n" + close,
       answer("200 OK", {length(19), "Content-Type: application/json", kKept}, "") +
           kClosingAnswer},
      {"HEAD taking gzip", "HEAD /small" + h + "Accept-Encoding: gzip\r\n\r\n" + close,
       answer(
           "200 OK",
           {"Content-Encoding: gzip", length(39), "Content-Type: application/json", kKept, kVary},
           "") +
           kClosingAnswer},
      {"HEAD of a file", "HEAD /file" + h + "\r\n" + close,
       answer("200 OK",
              {"Content-Disposition: attachment; filename=a.bin", length(3000),
               "Content-Type: application/gzip", kKept},
              "") +
           kClosingAnswer},
      {"HEAD of an error", "HEAD /nothing" + h + "\r\n" + close,
       answer("404 Not Found", {length(not_found.size()), "Content-Type: application/json", kKept},
              "") +
           kClosingAnswer},
      {"unknown route", "GET /nothing" + h + "\r\n" + close,
       kept_json("404 Not Found", not_found) + kClosingAnswer},
      {"verb the resource lacks", "DELETE /small" + h + "\r\n" + close,
       kept_json("405 Method Not Allowed",
                 "{\"message\":\"The method is not allowed for the requested URL.\"}\n") +
           kClosingAnswer},
      {"POST with a JSON body",
       "POST /small" + h + "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}" +
           close,
       kept_json("201 Created", "{\"size\":7,\"json\":true}\n") + kClosingAnswer},
      {"GET with a body", "GET /small" + h + "Content-Length: 3\r\n\r\nabc" + close,
       kept_json("200 OK", kSmall) + kClosingAnswer},
      // Refused before its body is read, so the connection cannot go on.
      {"body over the limit",
       "POST /small" + h + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'b') + close,
       closing_json("413 Payload Too Large", too_large)},
      {"Expect with a body over the limit",
       "POST /small" + h + "Expect: 100-continue\r\nContent-Length: 20000000\r\n\r\n",
       closing_json("413 Payload Too Large", too_large)},
      {"Expect 100-continue",
       "POST /small" + h + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}" + close,
       "HTTP/1.1 100 Continue\r\n\r\n" + kept_json("201 Created", "{\"size\":2,\"json\":false}\n") +
           kClosingAnswer},
      {"chunked body",
       "POST /small" + h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + close,
       closing_json("411 Length Required",
                    "{\"message\":\"A request with this method requires a valid Content-Length "
                    "header.\"}\n")},
      {"junk length", "POST /small" + h + "Content-Length: abc\r\n\r\nabc" + close,
       closing_json("400 Bad Request", kBadRequest)},
      {"percent-encoded length", "POST /small" + h + "Content-Length: %32\r\n\r\nab" + close,
       closing_json("400 Bad Request", kBadRequest)},
      {"empty answer", "OPTIONS /small" + h + "\r\n" + close,
       answer("204 No Content", {length(0), kKept}, "") + kClosingAnswer},
      {"extra headers", "GET /headers" + h + "\r\n" + close,
       answer("200 OK",
              {length(8), "Content-Type: application/json", kKept, "Location: /here", "x-alpha: a",
               "X-Zeta: z"},
              "{\"a\":1}\n") +
           kClosingAnswer},
      {"gzip JSON", "GET /small" + h + "Accept-Encoding: gzip\r\n\r\n" + close,
       answer(
           "200 OK",
           {"Content-Encoding: gzip", length(39), "Content-Type: application/json", kKept, kVary},
           "<small-gzip>") +
           kClosingAnswer},
      {"brotli JSON", "GET /small" + h + "Accept-Encoding: gzip, br\r\nConnection: close\r\n\r\n",
       answer(
           "200 OK",
           {kClosed, "Content-Encoding: br", length(23), "Content-Type: application/json", kVary},
           "<small-br>")},
      {"gzip text", "GET /text" + h + "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n",
       answer("200 OK",
              {kClosed, "Content-Encoding: gzip", length(25),
               "Content-Type: text/plain; charset=utf-8", kVary},
              "<text-gzip>")},
      {"raw", "GET /raw" + h + "Accept-Encoding: gzip\r\n\r\n" + close,
       answer("200 OK",
              {"Content-Disposition: attachment; filename=a.bin", length(9),
               "Content-Type: application/octet-stream", kKept},
              "raw-bytes") +
           kClosingAnswer},
      {"file", "GET /file" + h + "Accept-Encoding: gzip\r\n\r\n" + close,
       answer("200 OK",
              {"Content-Disposition: attachment; filename=a.bin", length(3000),
               "Content-Type: application/gzip", kKept},
              "<file>") +
           kClosingAnswer},
      {"shared", "GET /shared" + h + "\r\n" + close,
       answer("200 OK", {length(71690), "Content-Type: text/plain", kKept}, "<shared>") +
           kClosingAnswer},
      {"shared gzip", "GET /shared" + h + "Accept-Encoding: gzip\r\n\r\n" + close,
       answer("200 OK",
              {"Content-Encoding: gzip", length(13372), "Content-Type: text/plain", kKept, kVary},
              "<shared-gzip>") +
           kClosingAnswer},
      {"shared brotli", "GET /shared" + h + "Accept-Encoding: br\r\nConnection: close\r\n\r\n",
       answer("200 OK",
              {kClosed, "Content-Encoding: br", length(2835), "Content-Type: text/plain", kVary},
              "<shared-br>")},
      {"handler failure", "GET /fails" + h + "\r\n" + close,
       kept_json("500 Internal Server Error", "{\"message\":\"Internal Server Error\"}\n") +
           kClosingAnswer},
      {"thrown answer", "POST /fails" + h + "\r\n" + close,
       kept_json("409 Conflict", "{\"message\":\"taken\"}\n") + kClosingAnswer},
      {"shed", "PUT /fails" + h + "\r\n" + close,
       answer("503 Service Unavailable",
              {length(shed.size()), "Content-Type: application/json", kKept, "Retry-After: 1"},
              shed) +
           kClosingAnswer},
      {"last request of a connection",
       "GET /small" + h + "\r\nGET /small" + h + "\r\nGET /small" + h + "\r\nGET /small" + h +
           "\r\n",
       kept_json("200 OK", kSmall) + kept_json("200 OK", kSmall) + kClosingAnswer},
      // HTTP/1.0 closes unless it asks to keep the connection, and is told
      // either way.
      {"HTTP/1.0", "GET /small HTTP/1.0\r\n\r\n" + close, kClosingAnswer},
      {"HTTP/1.0 kept alive", "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + close,
       kept_10 + kClosingAnswer},
      {"HTTP/1.0 Keep-Alive", "GET /small HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n" + close,
       kept_10 + kClosingAnswer},
      // A 1.0 client takes any answer for the final one: no 100 Continue.
      {"HTTP/1.0 Expect 100-continue",
       "POST /small HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
       "Content-Length: 2\r\n\r\n{}" +
           close,
       answer("201 Created",
              {"Connection: keep-alive", length(24), "Content-Type: application/json", kKept},
              "{\"size\":2,\"json\":false}\n") +
           kClosingAnswer},
      {"empty line before a request", "GET /small" + h + "\r\n\r\n" + close,
       kept_json("200 OK", kSmall) + kClosingAnswer},
      {"CONNECT", "CONNECT /small" + h + "\r\n" + close,
       kept_json("400 Bad Request", kBadRequest) + kClosingAnswer},
      {"garbled request line", "GARBAGE\r\n\r\n" + close,
       refusal("400 Bad Request", kNotUnderstood)},
      {"unknown method", "BREW /small" + h + "\r\n" + close,
       refusal("400 Bad Request", kNotUnderstood)},
      {"a head ended by a bare LF", "GET /small" + h + "\nAccept-Encoding: gzip\r\n\r\n" + close,
       refusal("400 Bad Request", kNotUnderstood)},
      {"obs-fold", "GET /small" + h + "X-A: a\r\n b\r\n\r\n" + close,
       refusal("400 Bad Request", kNotUnderstood)},
      {"request line past the head bound", "GET /" + std::string(70000, 'a') + h + "\r\n",
       refusal("414 URI Too Long",
               "The length of the requested URL exceeds the capacity limit for this server.")},
      {"request line over 8 KiB", "GET /" + std::string(9000, 'a') + h + "\r\n" + close,
       refusal("414 URI Too Long",
               "The length of the requested URL exceeds the capacity limit for this server.")},
      {"header line over 8 KiB", "GET /small" + h + big_line + "\r\n\r\n" + close,
       refusal("431 Request Header Fields Too Large",
               "One or more header fields exceeds the maximum size.")},
      {"too many header lines", "GET /small" + h + many_lines + "\r\n",
       refusal("431 Request Header Fields Too Large",
               "One or more header fields exceeds the maximum size.")},
      {"multipart form",
       "POST /form" + h + "Content-Type: multipart/form-data; boundary=XyZ\r\n" +
           "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form + close,
       kept_json("200 OK",
                 "[[\"\",\"first\xef\xbf\xbd\"],[\"zeta\",\"last\"],[\"zeta\",\"again\"]]\n") +
           kClosingAnswer},
      {"url-encoded form",
       "POST /form" + h +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\n"
           "b=2&a=1%202" +
           close,
       kept_json("200 OK", "[[\"b\",\"2\"],[\"a\",\"1 2\"]]\n") + kClosingAnswer},
  };
  // Reason phrases of statuses a handler may answer.
  const std::vector<std::pair<int, const char*>> reasons = {
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choice"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {306, "unused"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {412, "Precondition Failed"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {499, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {599, "Internal Server Error"},
  };
  // Each listed status becomes a closing GET on /status that expects that reason phrase on the
  // status line.
  for (const auto& [status, reason] : reasons)
    all.push_back({"status",
                   "GET /status?s=" + std::to_string(status) + h + "Connection: close\r\n\r\n",
                   closing_json(std::to_string(status) + " " + reason, "{\"s\":1}\n")});
  // The fixed cases come first, then one per listed status.
  return all;
}

}  // namespace
}  // namespace qvn::platform::rest
