/*
 * Holds the out-of-line parts of the REST request and answer types: lookups, body parsing, the
 * answer factories, a file-backed body and the resource base. parse_body sets json or form from
 * the Content-Type, and dispatch routes a request to the virtual handler for its verb. Every base
 * handler refuses with 405, so only overridden verbs do work. Answers are made through the static
 * factories. file_body builds a raw answer with an empty byte string and attaches an already open
 * file, which is then read in chunks by offset.
 */
#include "platform/rest/resource.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "platform/rest/url.hpp"
#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type) {
  // Everything from the first ';' on is dropped; find gives npos when there is none, and substr
  // then keeps the whole value. For example, " Application/JSON; charset=utf-8" gives
  // "application/json".
  std::string_view head = content_type.substr(0, content_type.find(';'));
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front())))
    head.remove_prefix(1);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back())))
    head.remove_suffix(1);
  std::string out(head);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Deeper nesting than this reads as "not JSON": every later walk over the
// value (str(), dump) is recursive and must not exhaust the thread's stack.
constexpr int kMaxJsonDepth = 256;

// This scans brackets rather than parsing. Brackets inside strings, with escapes tracked, do not
// count, so ["[[[["] is one level deep. Unbalanced closers only lower the count; the parse
// afterwards decides whether the text is valid.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Only openers are checked, so the 257th nested [ or { rejects the whole body as not JSON.
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

const char* verb_name(Verb verb) {
  switch (verb) {
    case Verb::Get:
      return "GET";
    case Verb::Post:
      return "POST";
    case Verb::Put:
      return "PUT";
    case Verb::Patch:
      return "PATCH";
    case Verb::Delete:
      return "DELETE";
    case Verb::Options:
      return "OPTIONS";
  }
  return "GET";
}

std::optional<std::string> Request::param(const std::string& name) const {
  auto it = route_params.find(name);
  if (it == route_params.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals(key, name)) return value;
  }
  return std::nullopt;
}

void Request::parse_body() {
  // Reset first so that a repeated call never leaves a value from an earlier body.
  json.reset();
  const std::string type = media_type(header("Content-Type").value_or(""));
  if (type == "application/x-www-form-urlencoded") {
    // form is filled only when empty, so fields set beforehand are kept, and json stays nullopt
    // for a form body.
    if (form.empty()) form = url::parse_fields(body);
    return;
  }
  if (body.empty()) return;
  // A body without a type is not JSON: a cross-site page can send one
  // without a preflight, and must not reach the JSON arguments.
  const bool json_type = type == "application/json" ||
                         (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0);
  if (!json_type || !nesting_within_limit(body)) return;
  // With exceptions off, a failed parse yields a discarded value instead of throwing, and json
  // stays nullopt.
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) json = std::move(parsed);
}

Response Response::json(Json body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::raw_bytes(std::string bytes, std::string content_type, Headers headers,
                             int status) {
  return raw_bytes(std::make_shared<const std::string>(std::move(bytes)), std::move(content_type),
                   std::move(headers), status);
}

Response Response::raw_bytes(std::shared_ptr<const std::string> bytes, std::string content_type,
                             Headers headers, int status) {
  Response r;
  r.status = status;
  r.is_raw = true;
  r.raw = std::move(bytes);
  r.content_type = std::move(content_type);
  r.headers = std::move(headers);
  return r;
}

Response Response::file_body(std::shared_ptr<const FileBody> file, std::string content_type,
                             Headers headers, int status) {
  // The empty shared string keeps raw non-null; the bytes themselves come from file.
  Response r = raw_bytes(std::string(), std::move(content_type), std::move(headers), status);
  r.file = std::move(file);
  return r;
}

FileBody::FileBody(const std::filesystem::path& path, std::string_view shown) {
  const std::string name = shown.empty() ? path.string() : std::string(shown);
  // Non-blocking so that a FIFO in its place fails below instead of hanging.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + name);
  struct stat st {};
  // Reduces the checks to one errno: fstat's own error, EISDIR for a directory, or EINVAL for any
  // other file that is not regular, such as a FIFO.
  const int error = ::fstat(fd_, &st) != 0 ? errno
                    : S_ISREG(st.st_mode)  ? 0
                    : S_ISDIR(st.st_mode)  ? EISDIR
                                           : EINVAL;
  if (error != 0) {
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), name + " is not a readable file");
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

FileBody::~FileBody() { ::close(fd_); }

std::size_t FileBody::read(std::uint64_t offset, char* out, std::size_t length) const {
  while (true) {
    // pread takes its own offset and leaves the shared file position alone, so reads from several
    // threads do not disturb each other.
    ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted read is retried; any other error returns 0, the same as the end of the file.
    if (errno != EINTR) return 0;
  }
}

namespace {
Json argument_message(const std::string& argument, const std::string& reason) {
  Json message = Json::object();
  message[argument] = reason;
  Json body = Json::object();
  body["message"] = std::move(message);
  return body;
}
}  // namespace

BadRequest::BadRequest(const std::string& argument, const std::string& reason)
    : HttpError(400, argument_message(argument, reason),
                "bad request argument " + argument + ": " + reason) {}

MethodNotAllowed::MethodNotAllowed()
    : HttpError(405, Json{{"message", "The method is not allowed for the requested URL."}},
                "method not allowed") {}

// Each default handler throws, so a subclass answers 405 for every verb it does not override.
Response Resource::get(const Request&) { throw MethodNotAllowed(); }
Response Resource::post(const Request&) { throw MethodNotAllowed(); }
Response Resource::put(const Request&) { throw MethodNotAllowed(); }
Response Resource::patch(const Request&) { throw MethodNotAllowed(); }
Response Resource::del(const Request&) { throw MethodNotAllowed(); }
Response Resource::options(const Request&) { throw MethodNotAllowed(); }

Response Resource::dispatch(const Request& request) {
  switch (request.verb) {
    case Verb::Get:
      return get(request);
    case Verb::Post:
      return post(request);
    case Verb::Put:
      return put(request);
    case Verb::Patch:
      return patch(request);
    case Verb::Delete:
      return del(request);
    case Verb::Options:
      return options(request);
  }
  throw MethodNotAllowed();
}

}  // namespace qvn::platform::rest
