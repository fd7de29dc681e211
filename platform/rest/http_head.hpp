// The head of an HTTP/1.1 request, parsed as its bytes come.
//
// One parser frames every request the server takes: the bytes it reads as
// a head are exactly the bytes the request is built from. It is fed what
// arrives, in pieces of any size, and stops at the head's end, so the
// bytes after it (a body, a pipelined request) are left to the caller.
//
// Rules: lines end in CRLF (a bare CR or LF is refused); empty lines before
// the request line are skipped; a header line starting with a blank
// (obs-fold), without a colon, or with a malformed name is refused 400;
// a line longer than `line_bytes` is refused 431 (the request line 414),
// so is a head longer than `head_bytes` or with more than `header_lines`
// header lines. Once whole, the head is checked for its body framing:
// Transfer-Encoding is refused 411; Content-Length lines whose values are
// not plain digits, or that disagree, 400.
//
// Thread-safety: a parser is used by one thread at a time; it may be
// copied or moved between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::platform::rest {

struct HeadLimits {
  std::size_t head_bytes = 64 * 1024;  // line ends and skipped empty lines included
  std::size_t header_lines = 100;
  std::size_t line_bytes = 8 * 1024;
};

struct RequestHead {
  std::string method;
  std::string target;                                       // as sent, still percent-encoded
  std::string version;                                      // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> fields;  // in arrival order, values trimmed
  std::uint64_t content_length = 0;                         // 0 without the field
  bool expect_continue = false;                             // Expect: 100-continue
  // The client's wish to end the connection after this request: its
  // Connection field says close, or it speaks HTTP/1.0 without keep-alive.
  bool close = false;

  // The first field of that name (case-insensitive).
  const std::string* field(std::string_view name) const;
  // Every value of that name joined with ","; "" without any.
  std::string joined(std::string_view name) const;
};

// True when the client waits for 100 Continue before sending its body: it
// asked so, has a body to send, and speaks HTTP/1.1 (a 1.0 client would
// take the interim answer for the final one).
bool continue_owed(const RequestHead& head);

class HeadParser {
 public:
  enum class State { More, Done, Refused };

  explicit HeadParser(const HeadLimits& limits = {});

  // Starts the next request's head.
  void reset();
  // Takes bytes of the head; returns how many it used. Stops at the head's
  // end (Done) or at a refusal (Refused); the rest is not looked at.
  std::size_t feed(std::string_view bytes);
  State state() const { return state_; }
  // True once some byte of a request (not a skipped empty line) came.
  bool started() const { return started_; }
  // True once the head came whole (a refusal then is for its body framing).
  bool whole() const { return whole_; }
  // The status a refused head gets: 400, 411, 414 or 431.
  int refusal() const { return refusal_; }
  // The parsed head, once Done.
  RequestHead& head() { return head_; }
  const RequestHead& head() const { return head_; }
  // Bytes of the head taken so far.
  std::size_t size() const { return head_size_; }

 private:
  void refuse(int status);
  int too_long() const;
  void end_line();
  void request_line(std::string_view line);
  void header_line(std::string_view line);
  void finish();

  HeadLimits limits_;
  State state_ = State::More;
  int refusal_ = 0;
  bool started_ = false;
  bool whole_ = false;
  bool cr_ = false;  // the last byte taken was a CR
  std::string line_;
  std::size_t head_size_ = 0;
  std::size_t header_lines_ = 0;
  RequestHead head_;
};

}  // namespace qvn::platform::rest
