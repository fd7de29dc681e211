// One accepted connection as the HTTP layer reads and writes it.
//
// Each read waits for the peer at most `read`, a whole request at most until
// the deadline given to begin_request(), and no read waits once the server
// stops (a running request still writes its answer). The head of each
// request is filtered on its way through:
//  - Range lines are dropped, so that no answer is ever cut into ranges;
//  - Accept-Encoding lines are dropped and their values kept
//    (accept_encoding()): the server picks and applies the coding itself;
//  - a Content-Length line with an empty value is noted
//    (blank_content_length()), since the HTTP layer would drop such a line
//    and take the body for absent;
//  - a head past its limits is answered here (431, or 414 for a request
//    line alone) and the stream fails from then on.
// Bytes after a request's end stay buffered for the next request.
//
// Thread-safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace qvn::platform::rest {

struct StreamLimits {
  std::chrono::milliseconds read;   // each wait for the peer's bytes
  std::chrono::milliseconds write;  // each wait for room to send
  std::size_t head_bytes;           // request line and headers, line ends included
  std::size_t header_lines;
};

class ConnectionStream {
 public:
  using Clock = std::chrono::steady_clock;

  // `stop_fd` turns readable when the server stops, and ends every read
  // wait; `abort_fd` (-1: none) when a stopping server gives up on answers
  // still being sent, and ends every write wait. Does not own `sock`.
  ConnectionStream(int sock, int stop_fd, const StreamLimits& limits, int abort_fd = -1);

  // Starts a request: its head is filtered from here on, and it must have
  // arrived whole by `deadline`.
  void begin_request(Clock::time_point deadline);

  bool is_readable() const;
  bool is_writable() const;
  // Like recv(): the count, 0 when the peer closed, -1 on a failure, a
  // time-out, a stop or a refused head.
  ssize_t read(char* out, std::size_t size);
  // Like send() after waiting for room; -1 once a head was refused.
  ssize_t write(const char* data, std::size_t size);

  // Bytes the peer sent before this stream took the connection; read
  // before anything else. Only before the first read.
  void preload(std::string bytes) {
    buffer_ = std::move(bytes);
    start_ = 0;
  }
  std::size_t buffered() const { return buffer_.size() - start_; }
  bool refused() const { return refused_; }
  int socket() const { return sock_; }

  // True when the head read so far holds a Content-Length line whose value
  // is empty or blanks only.
  bool blank_content_length() const { return blank_length_; }
  // The values of the head's Accept-Encoding lines, joined with ","; empty
  // when there were none.
  const std::string& accept_encoding() const { return accept_encoding_; }

 private:
  enum class Ready { Yes, No };
  // Where the head filter stands: at the start of a line (not yet told
  // apart), inside a line of a known kind, or past the head (body bytes
  // pass untouched).
  enum class HeadState { LineStart, InLine, Body };
  enum class LineKind { RequestLine, Header, Range, ContentLength, AcceptEncoding, End };

  Ready wait(short events, std::chrono::milliseconds timeout) const;
  ssize_t fill();
  ssize_t take(char* out, std::size_t n);
  ssize_t refuse_head(int status);
  ssize_t classify_line();
  void end_line();

  const int sock_;
  const int stop_fd_;
  const int abort_fd_;
  const StreamLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;  // unread bytes are buffer_[start_, size)
  Clock::time_point deadline_ = Clock::time_point::max();
  bool refused_ = false;

  HeadState state_ = HeadState::Body;
  LineKind kind_ = LineKind::RequestLine;
  std::size_t head_bytes_ = 0;
  std::size_t header_lines_ = 0;
  std::string line_;          // a dropped Accept-Encoding line, as far as read
  std::size_t line_pos_ = 0;  // bytes of a Content-Length line passed on
  bool value_seen_ = false;   // ... and whether its value has a non-blank
  bool blank_length_ = false;
  std::string accept_encoding_;
};

// A whole answer written ahead of the HTTP layer on a connection closed
// next: status line, Retry-After for 503, the status's JSON message.
std::string closing_answer(int status);

// Closes a connection after draining what the peer already sent, so that
// the close sends no reset that could lose the answer on its way.
void close_connection(int sock);

// Answers 503 at once (the answer fits in the socket buffer, so nothing
// waits) and closes: a connection no request thread could take.
void refuse_connection(int sock);

}  // namespace qvn::platform::rest
