// One request on a connection: its body read, the request built from its
// parsed head, run through the router, and its answer written.
//
// On top of the router's answers it gives 408 for a body that stops coming
// (closing the connection, no handler run). JSON and text answers are
// compressed in the coding the client takes (compression.hpp), HEAD
// answers alike (their head is GET's); every body built here is charged
// to the answer budget until it is sent. File and large shared answers are
// sent in chunks as the client takes them. An answer cut off before its
// end is logged with its route, the bytes sent and why.
//
// Thread-safety: serve() runs on many threads at once.
#pragma once

#include <cstddef>
#include <string>

#include "platform/rest/connection_stream.hpp"
#include "platform/rest/http_head.hpp"
#include "platform/rest/router.hpp"

namespace qvn::platform::rest {

struct AdapterOptions {
  std::size_t payload_limit;
  int keep_alive_seconds;  // announced in the Keep-Alive header
  std::size_t keep_alive_max_requests;
};

class HttpAdapter {
 public:
  HttpAdapter(const AdapterOptions& options, const Router& router);

  // Serves the request whose head was read from `stream`, with its body
  // (if any) still to come from it; `last` closes the connection after the
  // answer. True when the connection may carry another request.
  bool serve(ConnectionStream& stream, const RequestHead& head, bool last) const;

 private:
  AdapterOptions options_;
  const Router& router_;
};

// The bytes of `answer` written whole (no compression), announcing the
// connection's end when `close`: for answers given before a request runs.
std::string whole_answer(const Response& answer, bool close, const AdapterOptions& options);

// The answer to a head `parser` refused; the connection is closed after it.
std::string refusal_answer(const HeadParser& parser, const AdapterOptions& options);

}  // namespace qvn::platform::rest
