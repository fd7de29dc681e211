// Outbound HTTP for the upstream catalogue, the node's own API and the
// message service.
//
// Failures come as one Error type carrying one of four kinds, matching the
// distinctions callers make:
//   Connection  refused, unreachable, or the peer closed the connection
//               before a complete answer (while sending or reading);
//   Timeout     no connection within the time-out (connect_timeout() is
//               then true: such an error is also a failure to connect), or
//               no data for as long as the time-out while reading;
//   Http        an HTTP error status, only from raise_for_status;
//   Other       an invalid URL or header, anything else.
// "No time-out" is expressed as an explicit very large time-out (a week);
// a time-out applies to the connect and to each wait for data.
//
// Every request goes through one seam, the process-wide Client (a
// RealClient until replaced); tests install a ScriptedClient that records
// requests and answers or fails from a script, without sockets.
//
// A stopping process cancels outbound requests (cancel_outbound): every
// request a RealClient is connecting, sending or waiting on ends with
// ErrorKind::Connection, so no peer that never answers holds it up.
//
// A request started while the calling thread holds a database write
// transaction is reported as a warning on the process log (and to the
// write-lock observer): the node's own API, or anything else that writes
// the database, would wait on that lock until the call returns.
//
// Thread-safety: every function may be called from any thread; each request
// uses its own connection. set_client() and set_write_lock_observer() are
// for start-up and tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class ErrorKind { Connection, Timeout, Http, Other };

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int status = 0, bool connect_timeout = false)
      : std::runtime_error(message),
        kind_(kind),
        status_(status),
        connect_timeout_(connect_timeout) {}
  ErrorKind kind() const { return kind_; }
  int status() const { return status_; }  // HTTP status for ErrorKind::Http
  // A Timeout hit while connecting: callers that tell connection failures
  // apart from time-outs treat it as both.
  bool connect_timeout() const { return connect_timeout_; }

 private:
  ErrorKind kind_;
  int status_;
  bool connect_timeout_;
};

struct Response {
  int status = 0;
  std::string reason;  // text of the status line ("Not Found")
  std::string url;     // the URL that was requested
  std::string body;
  Headers headers;
  // Parses the body as JSON (ordered keys); throws nlohmann::json::parse_error
  // on invalid JSON, an empty body included.
  nlohmann::ordered_json json() const;
};

struct Request {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query"
  Headers headers;
  std::optional<std::string> body;
  std::string content_type = "application/json";
  // nullopt: no time-out (an explicit very large one is used).
  std::optional<std::chrono::milliseconds> timeout;
};

// The seam every outbound request goes through.
class Client {
 public:
  virtual ~Client() = default;
  // Sends one request and answers whatever status came back. Throws Error
  // (Connection, Timeout or Other); never throws for a status.
  virtual Response send(const Request& request) = 0;
};

// Sends each request over a new connection (follows redirects). Refused
// with ErrorKind::Connection while outbound requests are cancelled.
class RealClient : public Client {
 public:
  Response send(const Request& request) override;
};

// Records every request and answers from a script; for tests.
class ScriptedClient : public Client {
 public:
  // Decides the outcome of a request: return a Response, or throw Error.
  // Without a script every request answers 200 with an empty body. The
  // request is recorded before the script runs; the answer's `url` is set
  // to the request's when the script leaves it empty.
  using Script = std::function<Response(const Request&)>;

  explicit ScriptedClient(Script script = {});
  Response send(const Request& request) override;

  std::vector<Request> requests() const;
  void set_script(Script script);

 private:
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  Script script_;
};

// The process-wide client. A replaced client stays alive while a request
// that got it runs.
std::shared_ptr<Client> client();
// Installs `client` and returns the one it replaces; nullptr installs a
// fresh RealClient.
std::shared_ptr<Client> set_client(std::shared_ptr<Client> client);

// Called with the warning's text for every request started while the
// calling thread holds a database write transaction (after the warning is
// logged). Returns the observer it replaces; an empty one removes it.
using WriteLockObserver = std::function<void(const std::string& warning)>;
WriteLockObserver set_write_lock_observer(WriteLockObserver observer);

// Sends one request through client(), after the write-lock check. Throws
// Error (Connection, Timeout or Other); never throws for a status.
Response send(const Request& request);

Response get(const std::string& url, const Headers& headers = {},
             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// Sends `json` as the body when it is given, else an empty body.
Response post(const std::string& url,
              const std::optional<nlohmann::ordered_json>& json = std::nullopt,
              const Headers& headers = {},
              std::optional<std::chrono::milliseconds> timeout = std::nullopt);
Response patch(const std::string& url, const std::optional<nlohmann::ordered_json>& json,
               const Headers& headers = {},
               std::optional<std::chrono::milliseconds> timeout = std::nullopt);
Response del(const std::string& url, const Headers& headers = {},
             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Ends every request a RealClient is sending now, wherever it waits
// (connecting, sending, or for the answer), and refuses every later one
// before anything is sent, until resume_outbound(); each fails with
// ErrorKind::Connection. For a process that is stopping. Returns at once.
void cancel_outbound();
// Lets requests through again (tests; a process stops only once).
void resume_outbound();

// Throws Error(Http) for 4xx/5xx answers, with the status in its text:
// "404 Client Error: Not Found for url: http://...".
void raise_for_status(const Response& response);

// Where a request goes, as send() reads its URL.
struct Target {
  std::string host;  // without brackets
  int port = 80;
  std::string target;  // path and query as sent, at least "/"
};
// Splits an http:// URL; throws Error(Other) for one send() would refuse.
Target split_url(const std::string& url);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ ("/" included).
std::string quote_path_segment(std::string_view text);

}  // namespace qvn::platform::http
