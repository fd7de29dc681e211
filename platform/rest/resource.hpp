// Requests, answers and the resource base of the REST layer.
//
// One Resource subclass per route, one virtual handler per verb; the server
// makes a new object for each request, so a constructor may build its
// request parser (and may throw). A verb the subclass does not override is
// answered 405 (HEAD runs get). Handlers are plain C++ and can be called
// without HTTP. Thread-safety: a resource object serves one request on one
// thread; Request and Response are plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::platform::rest {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Verb { Get, Post, Put, Patch, Delete, Options };
const char* verb_name(Verb verb);

struct Request {
  Verb verb = Verb::Get;
  std::string path;
  std::map<std::string, std::string> route_params;         // percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // in arrival order
  std::vector<std::pair<std::string, std::string>> form;   // url-encoded form fields
  Headers headers;
  std::string body;
  // The body parsed as JSON; nullopt when there is no body or it is not JSON.
  std::optional<Json> json;

  // A route parameter, or nullopt when the route has none of that name.
  std::optional<std::string> param(const std::string& name) const;
  // The first query-string value of that name.
  std::optional<std::string> query_value(const std::string& name) const;
  // Case-insensitive header lookup.
  std::optional<std::string> header(const std::string& name) const;

  // Fills `json` from `body` when the Content-Type is application/json or
  // ends in +json (parameters aside) and the body parses; otherwise `json` is nullopt. A
  // url-encoded body fills `form` instead (when it is still empty). Used by the server and tests.
  void parse_body();
};

// A file sent as an answer's body. Opened when the answer is made and read
// in chunks while it is sent, so the answer is the file as it was opened
// (whatever later happens to its name) and never sits in memory whole.
// Thread-safety: read() may run on any thread.
class FileBody {
 public:
  // Throws std::system_error naming `shown` (else `path`) when the file
  // cannot be opened or is not a regular file.
  explicit FileBody(const std::filesystem::path& path, std::string_view shown = {});
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const { return size_; }
  // Up to `length` bytes from `offset` into `out`; the count read, 0 at the
  // end of the file or on a read error.
  std::size_t read(std::uint64_t offset, char* out, std::size_t length) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Response {
  int status = 200;
  std::optional<Json> body;  // nullopt: empty body
  Headers headers;           // extra headers, sent in this order
  bool is_raw = false;       // raw answers carry bytes instead of JSON
  // Shared, so one built text can answer many requests without a copy each.
  std::shared_ptr<const std::string> raw;
  std::string content_type = "application/json";
  std::shared_ptr<const FileBody> file;  // a raw answer sent from a file

  static Response json(Json body, int status = 200);
  static Response empty(int status = 200);
  static Response raw_bytes(std::string bytes, std::string content_type, Headers headers = {},
                            int status = 200);
  static Response raw_bytes(std::shared_ptr<const std::string> bytes, std::string content_type,
                            Headers headers = {}, int status = 200);
  // A raw answer whose body is `file`, streamed as it is sent.
  static Response file_body(std::shared_ptr<const FileBody> file, std::string content_type,
                            Headers headers = {}, int status = 200);
};

// An answer thrown from anywhere inside a handler (or its parser): the
// server sends `body` with `status`.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json body, const std::string& what)
      : std::runtime_error(what), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const Json& body() const { return body_; }

 private:
  int status_;
  Json body_;
};

// A missing required argument or a failed conversion:
// 400 {"message": {"<name>": "<reason>"}}.
class BadRequest : public HttpError {
 public:
  BadRequest(const std::string& argument, const std::string& reason);
};

class MethodNotAllowed : public HttpError {
 public:
  MethodNotAllowed();
};

class Resource {
 public:
  virtual ~Resource() = default;
  virtual Response get(const Request& request);
  virtual Response post(const Request& request);
  virtual Response put(const Request& request);
  virtual Response patch(const Request& request);
  virtual Response del(const Request& request);
  virtual Response options(const Request& request);

  // Calls the handler of request.verb and returns its answer; throws
  // MethodNotAllowed for a verb not overridden, and whatever the handler
  // throws.
  Response dispatch(const Request& request);
};

}  // namespace qvn::platform::rest
