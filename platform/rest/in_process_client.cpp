/*
 * Sends HTTP requests, running those aimed at this node's own server through its router on a
 * thread of their own instead of over the network; any other request goes to the fallback client.
 * Each nested request's thread is kept in running_ under its id while it runs. A caller that gets
 * its answer takes the thread out and joins it. A caller that times out marks its Call abandoned;
 * the thread then moves itself to ended_, where the reaper or drain() joins it. Nesting depth
 * rides on a thread-local counter, so a request that calls itself is cut off with 503.
 */
#include "platform/rest/in_process_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/db/database.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/answer_writer.hpp"
#include "platform/rest/messages.hpp"
#include "platform/rest/url.hpp"
#include "platform/text.hpp"
#include "platform/workers.hpp"

namespace qvn::platform::rest {
namespace {

// The body and Content-Type are carried over only when the request has a body; the query comes
// from the target's part after '?', so "/a?x=1" gives the field x with the value "1".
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
    // A Content-Type header already among the headers wins over request.content_type.
    if (!has_type && !request.content_type.empty())
      nested.headers.emplace_back("Content-Type", request.content_type);
  }
  nested.parse_body();
  return nested;
}

// The answer as a client would have read it off the wire: its fields and
// body as the writer sends them (not compressed), without the fields of
// the connection.
http::Response as_received(const Response& answer, const http::Request& request) {
  // Built as the writer would build it, so a nested caller sees the same fields a networked one
  // would, minus the connection fields.
  const Outgoing out = outgoing(answer, Coding::Identity);
  http::Response received;
  received.status = out.status;
  received.reason = reason_phrase(out.status);
  received.url = request.url;
  received.headers = out.fields;
  // HEAD keeps GET's fields but no body, as on the wire.
  if (request.method != "HEAD") received.body = body_bytes(out);
  return received;
}

// How deep the calling thread's request is nested: 0 outside nested
// requests, set once on each nested request's own thread.
thread_local int t_depth = 0;

// The numeric text of a literal address (an IPv4-mapped IPv6 address as
// its IPv4 form); nullopt for a name.
std::optional<std::string> literal_address(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup gives no addresses, so is_own() is false and the request falls back.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text,
                  sizeof text);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

// Names looked up are the few the node is configured with; a bound keeps a
// stream of distinct names from growing the cache.
constexpr std::size_t kMaxResolvedNames = 256;

}  // namespace

// One nested request's result, shared with its thread (which may outlive
// the caller's wait).
struct InProcessClient::Call {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting: the thread ends alone
  // Read by the caller only after done is set under mutex.
  Response answer;
};

InProcessClient::InProcessClient(const Server& server, std::shared_ptr<http::Client> fallback)
    : InProcessClient(server, std::move(fallback), Options{}) {}

InProcessClient::InProcessClient(const Server& server, std::shared_ptr<http::Client> fallback,
                                 Options options)
    : server_(server), fallback_(std::move(fallback)), options_(std::move(options)) {
  // Options may bring their own resolver; without one the system's is used.
  if (!options_.resolve) options_.resolve = system_resolve;
  // The server's own addresses are fixed here, once; a later change to what its host resolves to
  // is not seen.
  for (std::string& address : addresses_of(server_.host()))
    own_addresses_.insert(std::move(address));
}

// Running threads are waited for first, so the reaper can be told to stop only once nothing more
// can reach ended_.
InProcessClient::~InProcessClient() {
  drain();
  std::unique_lock lock(mutex_);
  closing_ = true;
  changed_.notify_all();
  lock.unlock();
  if (reaper_.joinable()) reaper_.join();
}

void InProcessClient::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return running_.empty(); });
  std::vector<std::thread> ended;
  ended.swap(ended_);
  lock.unlock();
  for (auto& thread : ended) thread.join();
  lock.lock();
  // Threads the reaper has taken but not yet joined are counted in joining_; waiting for zero
  // makes sure every nested thread has ended.
  changed_.wait(lock, [this] { return joining_ == 0; });
}

std::size_t InProcessClient::threads() const {
  std::lock_guard lock(mutex_);
  // Abandoned threads still running count in running_, and so against max_calls in send().
  return running_.size() + ended_.size() + joining_;
}

std::vector<std::string> InProcessClient::addresses_of(const std::string& host) {
  if (auto literal = literal_address(host)) return {*literal};
  // Host names are cached case-insensitively; literal addresses are never cached.
  std::string key = host;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  {
    std::lock_guard lock(names_mutex_);
    if (auto found = resolved_.find(key); found != resolved_.end()) return found->second;
  }
  std::vector<std::string> addresses;
  // Each resolved entry is passed through literal_address() so the cache holds the same normal
  // form as own_addresses_.
  for (const std::string& address : options_.resolve(host)) {
    if (auto literal = literal_address(address)) addresses.push_back(std::move(*literal));
  }
  std::lock_guard lock(names_mutex_);
  // A full cache is emptied whole rather than trimmed.
  if (resolved_.size() >= kMaxResolvedNames) resolved_.clear();
  resolved_.emplace(std::move(key), addresses);
  return addresses;
}

bool InProcessClient::is_own(const http::Target& target) {
  // The port is checked first, so hosts on other ports are never resolved.
  if (target.port != server_.port()) return false;
  const std::vector<std::string> addresses = addresses_of(target.host);
  return std::any_of(addresses.begin(), addresses.end(),
                     [this](const std::string& a) { return own_addresses_.count(a) > 0; });
}

void InProcessClient::run(std::shared_ptr<Call> call, Request request, std::string path, int depth,
                          AnswerBudget::Clock::time_point deadline) {
  // Set on this thread so that requests it sends in turn are counted one deeper.
  t_depth = depth;
  // A nested request has no more time than the request that made it.
  RequestDeadlineScope scope(deadline);
  // Its caller may hold the sessions it would wait for.
  db::NoWaitForSessions no_wait;
  std::optional<Response> answer;
  workers::guard_thread("in-process request",
                        [&] { answer = server_.router().handle(std::move(request), path); });
  // When the guarded handler leaves no answer, the nested caller still gets one: 500.
  if (!answer) answer = message_answer(500);
  {
    std::lock_guard lock(call->mutex);
    call->answer = std::move(*answer);
    call->done = true;
    call->done_cv.notify_all();
    // Not abandoned means the caller is still waiting and will take this thread out of running_
    // itself.
    if (!call->abandoned) return;  // its caller joins it
  }
  std::lock_guard lock(mutex_);
  // The caller added this thread to running_ while holding mutex_, before it could time out, so
  // the entry is there by now.
  auto self = running_.find(std::this_thread::get_id());
  ended_.push_back(std::move(self->second));
  running_.erase(self);
  changed_.notify_all();
}

// The reaper: joins each thread left behind by its caller as it ends.
void InProcessClient::reap() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return closing_ || !ended_.empty(); });
    // Woken for closing with nothing left to join: the reaper ends.
    if (ended_.empty()) return;
    std::vector<std::thread> ended;
    ended.swap(ended_);
    // Counted as joining while the lock is let go, so drain() waits for these joins too.
    joining_ += ended.size();
    lock.unlock();
    for (auto& thread : ended) thread.join();
    lock.lock();
    joining_ -= ended.size();
    changed_.notify_all();
  }
}

http::Response InProcessClient::send(const http::Request& request) {
  std::optional<http::Target> target;
  try {
    target = http::split_url(request.url);
  } catch (const http::Error&) {
    // A URL this client cannot split is left to the fallback, which gives its own error.
    return fallback_->send(request);  // refused there, as before
  }
  const std::optional<Verb> verb = verb_of(request.method);
  // Methods without a Verb and targets not on this server go out over the network.
  if (!verb || !is_own(*target)) return fallback_->send(request);

  const std::string what = request.method + " " + request.url;
  // A server that is not serving is reported as a refused connection, as a real client would see
  // it.
  if (!server_.serving())
    throw http::Error(http::ErrorKind::Connection,
                      "connection failed (refused or unreachable): " + what);
  // Shed as the server sheds a connection.
  if (t_depth >= options_.max_depth) return as_received(message_answer(503), request);

  auto call = std::make_shared<Call>();
  Request nested = nested_request(request, *verb, target->target);
  std::thread::id id;
  {
    std::lock_guard lock(mutex_);
    // Over max_calls the request is shed with 503 rather than queued.
    if (running_.size() >= options_.max_calls) return as_received(message_answer(503), request);
    try {
      std::thread thread(&InProcessClient::run, this, call, std::move(nested), target->target,
                         t_depth + 1, request_deadline());
      // The id is kept so the caller can find its thread again once done.
      id = thread.get_id();
      running_.emplace(id, std::move(thread));
    } catch (const std::system_error& e) {
      throw http::Error(http::ErrorKind::Connection,
                        std::string("cannot start the request (") + e.what() + "): " + what);
    }
  }

  {
    std::unique_lock lock(call->mutex);
    const auto done = [&] { return call->done; };
    if (request.timeout) {
      // On timeout the nested request keeps running; only this wait ends.
      if (!call->done_cv.wait_for(lock, *request.timeout, done)) {
        call->abandoned = true;
        lock.unlock();
        std::lock_guard client_lock(mutex_);
        // The reaper starts on the first abandoned call; if it cannot start, drain() joins the
        // ended threads when the client is destroyed.
        if (!reaper_.joinable()) {
          try {
            reaper_ = std::thread(
                [this] { workers::guard_thread("in-process reaper", [this] { reap(); }); });
          } catch (const std::system_error&) {
            // Joined when the client goes instead.
          }
        }
        throw http::Error(http::ErrorKind::Timeout, "read timed out: " + what);
      }
    } else {
      call->done_cv.wait(lock, done);
    }
  }
  // Done and not abandoned: run() is returning without touching running_, so the thread is taken
  // out and joined here.
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    auto found = running_.find(id);
    thread = std::move(found->second);
    running_.erase(found);
    changed_.notify_all();
  }
  thread.join();
  return as_received(call->answer, request);
}

}  // namespace qvn::platform::rest
