// One request on a connection, once its head is read: its body read, the
// request built from head and body, run through the router, and its
// answer handed to the writer (answer_writer.hpp).
//
// On top of the router's answers it gives 400 for a method no resource
// serves, and 408 for a body that stops coming (closing the connection, no
// handler run). The request carries every field of its head but Range
// (answers go out whole) and Accept-Encoding (the writer's), its query,
// its body, a form's fields and the body as JSON when it is JSON.
//
// Thread-safety: serve() runs on many threads at once.
#pragma once

#include "platform/rest/answer_writer.hpp"
#include "platform/rest/connection_stream.hpp"
#include "platform/rest/http_head.hpp"
#include "platform/rest/router.hpp"

namespace qvn::platform::rest {

class Exchange {
 public:
  Exchange(const KeepAlive& keep_alive, const Router& router);

  // Serves the request whose head was read from `stream`, with its body
  // (if any) still to come from it; `last` closes the connection after the
  // answer. True when the connection may carry another request.
  bool serve(ConnectionStream& stream, const RequestHead& head, bool last) const;

 private:
  KeepAlive keep_alive_;
  const Router& router_;
};

}  // namespace qvn::platform::rest
