#include "platform/http_client.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <list>

#include "platform/console.hpp"
#include "platform/db/database.hpp"
#include "platform/signals.hpp"
#include "platform/text.hpp"

namespace qvn::platform::http {
namespace {

// Stands for "no time-out". httplib waits with poll(2), whose time-out is an
// int of milliseconds: a week stays well inside it.
constexpr std::chrono::seconds kNoTimeout{7 * 24 * 3600};

// The most an answer's announced length reserves ahead of its bytes: the
// largest upstream list (a million titles) fits, a lying length costs no
// more.
constexpr std::size_t kMaxBodyReserve = 256u * 1024 * 1024;

struct Url {
  std::string host;
  int port = 80;
  std::string target;  // path and query, at least "/"
};

Url parse_url(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0)
    throw Error(ErrorKind::Other, "unsupported URL (only http:// is supported): " + url);
  std::size_t host_start = scheme.size();
  std::size_t host_end = url.find_first_of("/?#", host_start);
  std::string authority = url.substr(
      host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  Url out;
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) throw Error(ErrorKind::Other, "invalid URL: " + url);
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw Error(ErrorKind::Other, "invalid URL: " + url);
      port_text = authority.substr(close + 2);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty() || out.host.find('@') != std::string::npos)
    throw Error(ErrorKind::Other, "invalid URL: " + url);
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
      throw Error(ErrorKind::Other, "invalid port in URL: " + url);
    out.port = std::stoi(port_text);
    if (out.port < 1 || out.port > 65535)
      throw Error(ErrorKind::Other, "invalid port in URL: " + url);
  }
  out.target = host_end == std::string::npos ? "/" : url.substr(host_end);
  if (std::size_t hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

// Escapes only what may not appear in a request target (controls, blanks,
// non-ASCII and a few delimiters) and keeps existing escapes, so a path
// built with quote_path_segment goes out unchanged.
std::string requote(std::string_view target) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    bool unsafe =
        c <= 0x20 || c >= 0x7f ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
    if (unsafe) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

std::string describe(const Request& request) { return request.method + " " + request.url; }

// Requests being sent, so that cancel_outbound() can end them from another
// thread. A request's sockets are ended with shutdown(2) on a duplicate
// descriptor held until the request is over: the library closes its own
// descriptor whenever it likes, and a number closed there may already name
// someone else's file, never the duplicate.
struct InFlight {
  std::mutex mutex;
  std::vector<int> sockets;  // duplicates, closed when the request ends
  bool cancelled = false;

  // Called by the library with each new socket, before it connects.
  void add(int sock) {
    const int copy = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    std::lock_guard lock(mutex);
    if (copy >= 0) sockets.push_back(copy);
    if (cancelled) ::shutdown(sock, SHUT_RDWR);
  }
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    // Wakes a wait for the connection, for room to send or for the answer.
    for (int sock : sockets) ::shutdown(sock, SHUT_RDWR);
  }
  bool was_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
  ~InFlight() {
    for (int sock : sockets) ::close(sock);
  }
};

std::mutex g_flight_mu;
std::list<std::shared_ptr<InFlight>> g_in_flight;
bool g_outbound_cancelled = false;

Error cancelled_error(const Request& request) {
  return Error(ErrorKind::Connection,
               "connection cancelled, the node is stopping: " + describe(request));
}

// Registers a request for its lifetime; throws cancelled_error when
// outbound requests are cancelled.
class FlightRegistration {
 public:
  explicit FlightRegistration(const Request& request) : flight_(std::make_shared<InFlight>()) {
    std::lock_guard lock(g_flight_mu);
    if (g_outbound_cancelled) throw cancelled_error(request);
    position_ = g_in_flight.insert(g_in_flight.end(), flight_);
  }
  ~FlightRegistration() {
    std::lock_guard lock(g_flight_mu);
    g_in_flight.erase(position_);
  }
  FlightRegistration(const FlightRegistration&) = delete;
  FlightRegistration& operator=(const FlightRegistration&) = delete;

  const std::shared_ptr<InFlight>& flight() const { return flight_; }

 private:
  std::shared_ptr<InFlight> flight_;
  std::list<std::shared_ptr<InFlight>>::iterator position_;
};

}  // namespace

void cancel_outbound() {
  std::lock_guard lock(g_flight_mu);
  g_outbound_cancelled = true;
  for (const auto& flight : g_in_flight) flight->cancel();
}

void resume_outbound() {
  std::lock_guard lock(g_flight_mu);
  g_outbound_cancelled = false;
}

Target split_url(const std::string& url) {
  Url parts = parse_url(url);
  return Target{std::move(parts.host), parts.port, requote(parts.target)};
}

nlohmann::ordered_json Response::json() const { return nlohmann::ordered_json::parse(body); }

Response RealClient::send(const Request& request) {
  Url url = parse_url(request.url);
  for (const auto& [name, value] : request.headers)
    if (name.empty() || has_line_break(name) || has_line_break(value))
      throw Error(ErrorKind::Other, "invalid header " + name + " for " + describe(request));
  if (has_line_break(request.method) || request.method.find(' ') != std::string::npos ||
      request.method.empty())
    throw Error(ErrorKind::Other, "invalid method for " + request.url);

  const FlightRegistration registration(request);
  httplib::Client client(url.host, url.port);
  client.set_socket_options([flight = registration.flight()](int sock) { flight->add(sock); });
  const auto wait = request.timeout
                        ? std::chrono::duration_cast<std::chrono::microseconds>(*request.timeout)
                        : std::chrono::duration_cast<std::chrono::microseconds>(kNoTimeout);
  client.set_connection_timeout(wait);
  client.set_read_timeout(wait);
  client.set_write_timeout(wait);
  client.set_url_encode(false);
  client.set_follow_location(true);

  httplib::Request req;
  req.method = request.method;
  req.path = requote(url.target);
  for (const auto& [name, value] : request.headers) req.headers.emplace(name, value);
  if (request.body) {
    req.body = *request.body;
    bool has_type = false;
    for (const auto& h : request.headers)
      has_type = has_type || text::iequals(h.first, "Content-Type");
    if (!has_type && !request.content_type.empty())
      req.headers.emplace("Content-Type", request.content_type);
  }

  // The body is read into a text reserved from the answer's Content-Length,
  // not grown by copying as it arrives. A length beyond kMaxBodyReserve
  // reserves only that much (a peer may announce what it never sends);
  // past the reserve the text grows as any text does.
  std::string body;
  req.response_handler = [&](const httplib::Response& answer) {
    body.clear();
    const std::string length = answer.get_header_value("Content-Length");
    std::size_t declared = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (ec == std::errc() && end == length.data() + length.size() && !length.empty())
      body.reserve(std::min(declared, kMaxBodyReserve));
    return true;
  };
  req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
    body.append(data, n);
    return true;
  };

  const auto started = std::chrono::steady_clock::now();
  httplib::Result result = [&] {
    signals::SigpipeGuard guard;  // a peer gone away must not end the process
    return client.send(req);
  }();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  if (!result) {
    if (registration.flight()->was_cancelled()) throw cancelled_error(request);
    const std::string what = describe(request);
    switch (result.error()) {
      case httplib::Error::Connection:
        throw Error(ErrorKind::Connection, "connection failed (refused or unreachable): " + what);
      case httplib::Error::ConnectionTimeout:
        throw Error(ErrorKind::Timeout, "connect timed out: " + what, 0, /*connect_timeout=*/true);
      case httplib::Error::Read:
        // httplib reports a read time-out and a connection closed before a
        // complete answer alike; only a wait as long as the time-out can be
        // the former.
        if (elapsed >= wait) throw Error(ErrorKind::Timeout, "read timed out: " + what);
        throw Error(ErrorKind::Connection, "connection closed before a complete answer: " + what);
      case httplib::Error::Write:
        throw Error(ErrorKind::Connection, "connection lost while sending: " + what);
      default:
        throw Error(ErrorKind::Other,
                    "request failed (" + httplib::to_string(result.error()) + "): " + what);
    }
  }

  Response out;
  out.status = result->status;
  out.reason = result->reason;
  out.url = request.url;
  out.body = std::move(body);
  for (const auto& [name, value] : result->headers) out.headers.emplace_back(name, value);
  return out;
}

ScriptedClient::ScriptedClient(Script script) : script_(std::move(script)) {}

Response ScriptedClient::send(const Request& request) {
  Script script;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    script = script_;
  }
  Response answer;
  if (script) {
    answer = script(request);
  } else {
    answer.status = 200;
    answer.reason = "OK";
  }
  if (answer.url.empty()) answer.url = request.url;
  return answer;
}

std::vector<Request> ScriptedClient::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedClient::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

namespace {

std::mutex g_client_mu;
std::shared_ptr<Client> g_client;  // null: a RealClient made on first use
WriteLockObserver g_write_lock_observer;

}  // namespace

std::shared_ptr<Client> client() {
  std::lock_guard lock(g_client_mu);
  if (!g_client) g_client = std::make_shared<RealClient>();
  return g_client;
}

std::shared_ptr<Client> set_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(g_client_mu);
  std::shared_ptr<Client> previous = std::move(g_client);
  g_client = client ? std::move(client) : std::make_shared<RealClient>();
  if (!previous) previous = std::make_shared<RealClient>();
  return previous;
}

WriteLockObserver set_write_lock_observer(WriteLockObserver observer) {
  std::lock_guard lock(g_client_mu);
  return std::exchange(g_write_lock_observer, std::move(observer));
}

Response send(const Request& request) {
  if (db::thread_holds_write_transaction()) {
    const std::string warning =
        "outbound HTTP request while holding the database write lock: " + describe(request);
    console::warning(warning);
    WriteLockObserver observer;
    {
      std::lock_guard lock(g_client_mu);
      observer = g_write_lock_observer;
    }
    if (observer) observer(warning);
  }
  return client()->send(request);
}

namespace {
Request make(std::string method, const std::string& url, const Headers& headers,
             std::optional<std::chrono::milliseconds> timeout) {
  Request r;
  r.method = std::move(method);
  r.url = url;
  r.headers = headers;
  r.timeout = timeout;
  return r;
}
}  // namespace

Response get(const std::string& url, const Headers& headers,
             std::optional<std::chrono::milliseconds> timeout) {
  return send(make("GET", url, headers, timeout));
}

Response post(const std::string& url, const std::optional<nlohmann::ordered_json>& json,
              const Headers& headers, std::optional<std::chrono::milliseconds> timeout) {
  Request r = make("POST", url, headers, timeout);
  if (json) r.body = json->dump();
  return send(r);
}

Response patch(const std::string& url, const std::optional<nlohmann::ordered_json>& json,
               const Headers& headers, std::optional<std::chrono::milliseconds> timeout) {
  Request r = make("PATCH", url, headers, timeout);
  if (json) r.body = json->dump();
  return send(r);
}

Response del(const std::string& url, const Headers& headers,
             std::optional<std::chrono::milliseconds> timeout) {
  return send(make("DELETE", url, headers, timeout));
}

void raise_for_status(const Response& response) {
  if (response.status < 400 || response.status >= 600) return;
  const char* side = response.status < 500 ? "Client" : "Server";
  std::string text = std::to_string(response.status) + " " + side + " Error: " + response.reason;
  if (!response.url.empty()) text += " for url: " + response.url;
  throw Error(ErrorKind::Http, text, response.status);
}

std::string quote_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

}  // namespace qvn::platform::http
