// The one writer of answers: a Response made into what its client reads.
//
// A JSON or text body goes out in the coding the client takes
// (compression.hpp), saying so with Vary: Accept-Encoding; files never.
// Fields go out by name (case aside, repeated names as given), with
// Content-Length and the fields that say whether the connection goes on.
// Every body built here is charged to the answer budget until it is sent;
// files and large shared texts are sent in chunks as the client takes
// them, and an answer cut off before its end is logged with its route, the
// bytes sent and why. The transport's refusals are written from fixed
// texts made once with the same head (refusals.hpp); the in-process client
// reads the same fields and body without a socket.
//
// Thread-safety: every function may run on many threads at once; an
// Outgoing answer belongs to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rest/answer_budget.hpp"
#include "platform/rest/compression.hpp"
#include "platform/rest/connection_stream.hpp"
#include "platform/rest/http_head.hpp"
#include "platform/rest/resource.hpp"

namespace qvn::platform::rest {

using Field = std::pair<std::string, std::string>;

// An answer as it goes out: its status, head fields and where its body
// comes from.
struct Outgoing {
  int status = 200;
  std::vector<Field> fields;
  std::string body;                           // built here, or
  std::shared_ptr<const std::string> shared;  // a text shared with other answers, or
  std::shared_ptr<const FileBody> file;       // a file, read as it is sent
  std::uint64_t length = 0;
  std::vector<BudgetClaim> claims;  // held until the answer is sent

  // Sets the field `name`, replacing any of that name.
  void set(std::string name, std::string value);
};

// What the Keep-Alive field of an answer on a kept connection announces.
struct KeepAlive {
  int seconds;
  std::size_t max_requests;
};

// `answer` as it goes out, its JSON or text body in `coding` (Identity:
// as it is). A field that would end its line early is left out.
Outgoing outgoing(const Response& answer, Coding coding);

// The body of `out` whole, as its client reads it (a file read now).
std::string body_bytes(const Outgoing& out);

// Puts `fields` in the order every answer has them: by name, case aside,
// repeated names as given.
void order_fields(std::vector<Field>& fields);

// The bytes of a head: the status line, `fields` as given and the empty
// line.
std::string head_bytes(int status, const std::vector<Field>& fields);

// The interim answer to a client that waits for it before sending its
// body: 100 Continue.
std::string_view continue_answer();

// Writes `out` as the answer to the request with `head` (HEAD: without its
// body), announcing the connection's end when `close`. False when it could
// not be sent whole; logged when it was cut off part-way.
bool write_answer(ConnectionStream& stream, Outgoing& out, const RequestHead& head, bool close,
                  const KeepAlive& keep_alive);

}  // namespace qvn::platform::rest
