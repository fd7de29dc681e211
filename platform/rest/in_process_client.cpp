#include "platform/rest/in_process_client.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/rest/url.hpp"
#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

std::optional<Verb> verb_of(const std::string& method) {
  if (method == "GET" || method == "HEAD") return Verb::Get;
  if (method == "POST") return Verb::Post;
  if (method == "PUT") return Verb::Put;
  if (method == "PATCH") return Verb::Patch;
  if (method == "DELETE") return Verb::Delete;
  if (method == "OPTIONS") return Verb::Options;
  return std::nullopt;
}

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

Request nested_request(const http::Request& request, Verb verb, const std::string& target) {
  Request nested;
  nested.verb = verb;
  if (std::size_t q = target.find('?'); q != std::string::npos)
    nested.query = url::parse_fields(std::string_view(target).substr(q + 1));
  nested.headers = request.headers;
  if (request.body) {
    nested.body = *request.body;
    bool has_type = false;
    for (const auto& [name, value] : request.headers)
      has_type = has_type || text::iequals(name, "Content-Type");
    if (!has_type && !request.content_type.empty())
      nested.headers.emplace_back("Content-Type", request.content_type);
  }
  nested.parse_body();
  return nested;
}

// The answer as a client would have read it off the wire.
http::Response as_received(const Response& answer, const http::Request& request) {
  http::Response out;
  out.status = answer.status;
  out.reason = reason_of(answer.status);
  out.url = request.url;
  out.headers = answer.headers;
  if (request.method == "HEAD") return out;
  if (answer.file) {
    out.body.resize(static_cast<std::size_t>(answer.file->size()));
    out.body.resize(answer.file->read(0, out.body.data(), out.body.size()));
    out.headers.emplace_back("Content-Type", answer.content_type);
  } else if (answer.is_raw) {
    out.body = *answer.raw;
    out.headers.emplace_back("Content-Type", answer.content_type);
  } else if (answer.body) {
    out.body = answer.body->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    out.headers.emplace_back("Content-Type", "application/json");
  }
  return out;
}

// One nested request's result, shared with its thread (which may outlive
// the caller's wait).
struct Nested {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Response answer;
};

}  // namespace

InProcessClient::InProcessClient(const Server& server, std::shared_ptr<http::Client> fallback)
    : server_(server), fallback_(std::move(fallback)) {}

InProcessClient::~InProcessClient() {
  std::vector<std::thread> overdue;
  {
    std::lock_guard lock(mutex_);
    overdue.swap(overdue_);
  }
  for (auto& thread : overdue) thread.join();
}

http::Response InProcessClient::send(const http::Request& request) {
  std::optional<http::Target> target;
  try {
    target = http::split_url(request.url);
  } catch (const http::Error&) {
    return fallback_->send(request);  // refused there, as before
  }
  const std::optional<Verb> verb = verb_of(request.method);
  if (!verb || target->port != server_.port() || !text::iequals(target->host, server_.host()))
    return fallback_->send(request);

  const std::string what = request.method + " " + request.url;
  if (!server_.serving())
    throw http::Error(http::ErrorKind::Connection,
                      "connection failed (refused or unreachable): " + what);

  auto nested = std::make_shared<Nested>();
  std::thread thread;
  try {
    thread = std::thread([this, nested, request = nested_request(request, *verb, target->target),
                          path = target->target]() mutable {
      Response answer = server_.router().handle(std::move(request), path);
      std::lock_guard lock(nested->mutex);
      nested->answer = std::move(answer);
      nested->done = true;
      nested->done_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    throw http::Error(http::ErrorKind::Connection,
                      std::string("cannot start the request (") + e.what() + "): " + what);
  }

  if (request.timeout) {
    std::unique_lock lock(nested->mutex);
    if (!nested->done_cv.wait_for(lock, *request.timeout, [&] { return nested->done; })) {
      lock.unlock();
      std::lock_guard overdue_lock(mutex_);
      overdue_.push_back(std::move(thread));
      throw http::Error(http::ErrorKind::Timeout, "read timed out: " + what);
    }
  }
  thread.join();
  return as_received(nested->answer, request);
}

}  // namespace qvn::platform::rest
