// The HTTP library behind a plain interface: reads one request from a
// connection, runs it through the router and writes its answer.
//
// On top of the router's answers it gives: 413 for an oversized body, 411
// for a chunked one and 400 for a malformed Content-Length (both closing
// the connection, no handler run), a JSON body on every answer the library
// gives itself, 500 {"message": "Internal Server Error"} for a failure
// escaping everything (logged, never sent). A GET, HEAD or OPTIONS body is
// read like any other. JSON and text answers are compressed in the coding
// the client takes (compression.hpp); every body built here is charged to
// the answer budget until it is sent. File answers are streamed.
//
// This is the only unit that knows the library's internals.
//
// Thread-safety: serve() runs on many threads at once.
#pragma once

#include <memory>

#include "platform/rest/connection_stream.hpp"
#include "platform/rest/server.hpp"

namespace qvn::platform::rest {

class HttpAdapter {
 public:
  HttpAdapter(const ServerOptions& options, const Router& router);
  ~HttpAdapter();
  HttpAdapter(const HttpAdapter&) = delete;
  HttpAdapter& operator=(const HttpAdapter&) = delete;

  // Serves the next request on `stream` (begin_request() already called);
  // `last` closes the connection after the answer. True when the connection
  // may carry another request.
  bool serve(ConnectionStream& stream, bool last);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn::platform::rest
