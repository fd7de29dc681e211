// One accepted connection as a request thread reads and writes it.
//
// Each read waits for the peer at most `read`, a whole request at most until
// the deadline given to begin_request(), and no read waits once the server
// stops (a running request still writes its answer). Each write waits for
// room at most `write`, and no longer once a stopping server gives up on
// the answers still being sent. Bytes read past a request's end stay
// buffered for the next request.
//
// Thread-safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/rest/http_head.hpp"

namespace qvn::platform::rest {

struct StreamLimits {
  std::chrono::milliseconds read;   // each wait for the peer's bytes
  std::chrono::milliseconds write;  // each wait for room to send
};

class ConnectionStream {
 public:
  using Clock = std::chrono::steady_clock;

  // Why the last read or write failed.
  enum class Failure { None, PeerClosed, TimedOut, Stopped, Broken };

  // `stop_fd` turns readable when the server stops, and ends every read
  // wait; `abort_fd` (-1: none) when a stopping server gives up on answers
  // still being sent, and ends every write wait. Does not own `sock`.
  ConnectionStream(int sock, int stop_fd, const StreamLimits& limits, int abort_fd = -1);

  // Starts a request: it must have arrived whole by `deadline`.
  void begin_request(Clock::time_point deadline);

  // Takes what the peer has sent so far into the buffer, without waiting;
  // false when it has closed or failed with nothing buffered.
  bool read_available();
  // Feeds `parser` what is buffered, without waiting for more.
  void parse_buffered(HeadParser& parser) {
    start_ += parser.feed(std::string_view(buffer_).substr(start_));
  }
  // Appends `size` bytes of body to `out`; false when they stop coming
  // first (failure() says why).
  bool read_body(std::string& out, std::size_t size);
  // Sends every byte; false when the peer takes them no more (failure()
  // says why).
  bool write_all(std::string_view bytes);
  // The same, counting in `written` the bytes the peer took.
  bool write_all(std::string_view bytes, std::size_t& written);
  Failure failure() const { return failure_; }

  // Bytes the peer sent before this stream took the connection, read by
  // `since`; read before anything else. Only before the first read.
  void preload(std::string bytes, Clock::time_point since) {
    buffer_ = std::move(bytes);
    start_ = 0;
    unread_since_ = since;
  }
  std::size_t buffered() const { return buffer_.size() - start_; }
  // When the oldest byte still buffered was read: a request's time runs
  // from its first byte, whenever it is parsed.
  Clock::time_point unread_since() const { return unread_since_; }
  // Hands over the bytes buffered and not read yet.
  std::string take_buffered();

 private:
  enum class Ready { Yes, No, Ended };

  Ready wait(short events, std::chrono::milliseconds timeout) const;
  // wait() that records why it ended when the socket is not ready.
  bool ready(short events, std::chrono::milliseconds timeout);
  bool fill();

  const int sock_;
  const int stop_fd_;
  const int abort_fd_;
  const StreamLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;  // unread bytes are buffer_[start_, size)
  Clock::time_point unread_since_{};
  Clock::time_point deadline_ = Clock::time_point::max();
  Failure failure_ = Failure::None;
};

// Closes a connection after draining what the peer already sent, so that
// the close sends no reset that could lose the answer on its way.
void close_connection(int sock);

// Sends `answer` at once (it fits in the socket buffer, so nothing waits)
// and closes after draining what the peer sent.
void answer_and_close(int sock, std::string_view answer);

}  // namespace qvn::platform::rest
