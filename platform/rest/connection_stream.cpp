#include "platform/rest/connection_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rest/messages.hpp"
#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kLengthName = "content-length:";
constexpr std::string_view kCodingName = "accept-encoding:";
constexpr std::string_view kRangeName = "range:";
// Enough of a line to tell its kind.
constexpr std::size_t kKindBytes = kCodingName.size();

bool starts_with_name(std::string_view line, std::string_view name) {
  return text::iequals(line.substr(0, name.size()), name);
}

// Drops what the peer has sent so far, without waiting.
void discard_input(int sock) {
  char chunk[16 * 1024];
  for (std::size_t total = 0; total < 1024 * 1024;) {
    const ssize_t n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace

ConnectionStream::ConnectionStream(int sock, int stop_fd, const StreamLimits& limits, int abort_fd)
    : sock_(sock), stop_fd_(stop_fd), abort_fd_(abort_fd), limits_(limits) {}

void ConnectionStream::begin_request(Clock::time_point deadline) {
  deadline_ = deadline;
  state_ = HeadState::InLine;
  kind_ = LineKind::RequestLine;
  head_bytes_ = 0;
  header_lines_ = 0;
  line_.clear();
  blank_length_ = false;
  accept_encoding_.clear();
}

bool ConnectionStream::is_readable() const {
  return !refused_ && (buffered() > 0 || wait(POLLIN, limits_.read) == Ready::Yes);
}

bool ConnectionStream::is_writable() const { return wait(POLLOUT, limits_.write) == Ready::Yes; }

ssize_t ConnectionStream::read(char* out, std::size_t size) {
  if (refused_) return -1;
  if (size == 0) return 0;
  while (true) {
    if (buffered() == 0) {
      if (const ssize_t n = fill(); n <= 0) return n;
    }
    if (state_ == HeadState::Body) return take(out, std::min(size, buffered()));
    if (state_ == HeadState::LineStart) {
      if (const ssize_t n = classify_line(); n < 0) return n;
    }
    const std::size_t newline = buffer_.find('\n', start_);
    const std::size_t line_left =
        (newline == std::string::npos ? buffer_.size() : newline + 1) - start_;
    const bool dropped = kind_ == LineKind::Range || kind_ == LineKind::AcceptEncoding;
    const std::size_t passed = dropped ? line_left : std::min(size, line_left);
    if (head_bytes_ + passed > limits_.head_bytes)
      return refuse_head(kind_ == LineKind::RequestLine ? 414 : 431);
    head_bytes_ += passed;
    const bool line_done = newline != std::string::npos && passed == line_left;
    if (dropped) {
      if (kind_ == LineKind::AcceptEncoding) line_.append(buffer_, start_, passed);
      start_ += passed;
      if (line_done) end_line();
      continue;
    }
    const ssize_t n = take(out, passed);
    if (kind_ == LineKind::ContentLength) {
      for (std::size_t i = 0; i < passed; ++i, ++line_pos_) {
        const char c = out[i];
        if (line_pos_ >= kLengthName.size() && c != ' ' && c != '\t' && c != '\r' && c != '\n')
          value_seen_ = true;
      }
    }
    if (line_done) end_line();
    return n;
  }
}

// At a line's start: reads enough of it to tell its kind.
ssize_t ConnectionStream::classify_line() {
  while (buffered() < kKindBytes && buffer_.find('\n', start_) == std::string::npos) {
    const ssize_t n = fill();
    if (n < 0) return n;
    if (n == 0) break;
  }
  const std::string_view line(buffer_.data() + start_, buffered());
  if (line.starts_with("\n") || line.starts_with("\r\n")) {
    kind_ = LineKind::End;
  } else if (starts_with_name(line, kRangeName)) {
    kind_ = LineKind::Range;
  } else if (starts_with_name(line, kLengthName)) {
    kind_ = LineKind::ContentLength;
    line_pos_ = 0;
    value_seen_ = false;
  } else if (starts_with_name(line, kCodingName)) {
    kind_ = LineKind::AcceptEncoding;
    line_.clear();
  } else {
    kind_ = LineKind::Header;
  }
  if (kind_ != LineKind::End && ++header_lines_ > limits_.header_lines) return refuse_head(431);
  state_ = HeadState::InLine;
  return 0;
}

void ConnectionStream::end_line() {
  switch (kind_) {
    case LineKind::ContentLength:
      if (!value_seen_) blank_length_ = true;
      break;
    case LineKind::AcceptEncoding: {
      const std::string_view value =
          text::trim(std::string_view(line_).substr(kCodingName.size()), " \t\r\n");
      if (!value.empty()) {
        if (!accept_encoding_.empty()) accept_encoding_ += ',';
        accept_encoding_.append(value);
      }
      line_.clear();
      break;
    }
    default:
      break;
  }
  state_ = kind_ == LineKind::End ? HeadState::Body : HeadState::LineStart;
}

ssize_t ConnectionStream::write(const char* data, std::size_t size) {
  if (refused_) return -1;
  // Never a blocking send: a whole answer handed over at once would block
  // for as long as the client does not read, past every wait's time-out.
  while (true) {
    if (wait(POLLOUT, limits_.write) != Ready::Yes) return -1;
    const ssize_t n = ::send(sock_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

// A read wait also ends when the server stops; a write wait on its time-out
// or when the stopping server gives up on the answers still being sent.
ConnectionStream::Ready ConnectionStream::wait(short events, milliseconds timeout) const {
  const int ends = events == POLLIN ? stop_fd_ : abort_fd_;
  pollfd fds[2] = {{sock_, events, 0}, {ends, POLLIN, 0}};
  const nfds_t count = ends >= 0 ? 2 : 1;
  const auto until = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    const int n = ::poll(fds, count, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Ready::No;
    if (count == 2 && fds[1].revents != 0) return Ready::No;
    return fds[0].revents != 0 ? Ready::Yes : Ready::No;
  }
}

ssize_t ConnectionStream::take(char* out, std::size_t n) {
  std::memcpy(out, buffer_.data() + start_, n);
  start_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::refuse_head(int status) {
  const std::string answer = closing_answer(status);
  for (std::size_t sent = 0; sent < answer.size();) {
    const ssize_t n = write(answer.data() + sent, answer.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  refused_ = true;
  return -1;
}

// Appends what the peer sent: the count, 0 when it closed, -1 on a failure,
// a time-out or a stop.
ssize_t ConnectionStream::fill() {
  const auto now = Clock::now();
  if (now >= deadline_) return -1;
  const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - now);
  if (wait(POLLIN, std::min(limits_.read, left)) != Ready::Yes) return -1;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= 64 * 1024) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[16 * 1024];
  while (true) {
    const ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    return n;
  }
}

std::string closing_answer(int status) {
  const std::string body = json_text(status_message_body(status));
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (status == 503) answer += "Retry-After: 1\r\n";
  answer += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
  return answer + body;
}

void close_connection(int sock) {
  ::shutdown(sock, SHUT_WR);
  discard_input(sock);
  ::close(sock);
}

void refuse_connection(int sock) {
  static const std::string answer = closing_answer(503);
  discard_input(sock);
  while (::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
         errno == EINTR) {
  }
  close_connection(sock);
}

}  // namespace qvn::platform::rest
