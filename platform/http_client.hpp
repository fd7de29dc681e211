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
// Thread-safety: every function may be called from any thread; each request
// uses its own connection.
#pragma once

#include <chrono>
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

// Sends one request over a new connection and answers whatever status came
// back (follows redirects). Throws Error (Connection, Timeout or Other); never
// throws for a status.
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

// Throws Error(Http) for 4xx/5xx answers, with the status in its text:
// "404 Client Error: Not Found for url: http://...".
void raise_for_status(const Response& response);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ ("/" included).
std::string quote_path_segment(std::string_view text);

}  // namespace qvn::platform::http
