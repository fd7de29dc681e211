// The answers the transport refuses a request with before it runs, each a
// fixed text made once: the status's message as a JSON body, Retry-After
// for 503, and the end of the connection. No budget or compressor is
// involved: a refusal costs nothing but its send.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/rest/http_head.hpp"

namespace qvn::platform::rest {

// The refusal of a request whose head did not come whole (400, 414, 431),
// of a body that did not come in time (408) and of a connection shed (503),
// in the transport's own order of fields.
std::string_view early_refusal(int status);

// The refusal of a head refused once whole, for its body framing or size
// (400, 411, 413), its fields in the order of every other answer.
std::string_view framed_refusal(int status);

// The refusal of the request whose head `parser` read: refused, or whole
// with a body over `payload_limit`; "" when it may run.
std::string_view refusal_of(const HeadParser& parser, std::uint64_t payload_limit);

// Answers `status` at once (the answer fits in the socket buffer, so
// nothing waits) and closes: a connection shed for load (503), whose
// request is refused before it runs, or whose body came too late (408).
void refuse_connection(int sock, int status = 503);

}  // namespace qvn::platform::rest
