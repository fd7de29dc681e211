/*
 * Buffers the bytes of one connection and sends answers without blocking on the socket. Waits for
 * the peer go through wait(). Read waits are bounded by the per-wait limit and by the request
 * deadline. Write waits are bounded by the per-wait limit only. fill() and read_available() append
 * to buffer_. read_body() and parse_buffered() advance start_ over it, and take_buffered() hands
 * away the unread rest. Each failing path records failure_, which begin_request() clears for the
 * next request. The two free functions close a socket only after draining its input.
 */
#include "platform/rest/connection_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvn::platform::rest {
namespace {

using std::chrono::milliseconds;

// Drops what the peer has sent so far, without waiting.
void discard_input(int sock) {
  char chunk[16 * 1024];
  // The drain stops after about 1 MiB (64 chunks of 16 KiB), so a peer that keeps sending cannot
  // hold the close open. It also stops at the first empty, closed or failing recv.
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
  failure_ = Failure::None;
}

std::string ConnectionStream::take_buffered() {
  // Takes the bytes from start_ to the end and resets the buffer, so the stream keeps nothing
  // afterwards.
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  return rest;
}

bool ConnectionStream::read_body(std::string& out, std::size_t size) {
  while (size > 0) {
    // Refills only when nothing is buffered. fill() may bring more than the body needs, and the
    // excess stays for the next request. On false, fill() has already set failure_.
    if (buffered() == 0 && !fill()) return false;
    const std::size_t n = std::min(size, buffered());
    out.append(buffer_, start_, n);
    start_ += n;
    size -= n;
  }
  return true;
}

bool ConnectionStream::write_all(std::string_view bytes) {
  std::size_t written = 0;
  return write_all(bytes, written);
}

// `written` is added to, not reset, so a caller can keep a running count across calls.
bool ConnectionStream::write_all(std::string_view bytes, std::size_t& written) {
  // Never a blocking send: a whole answer handed over at once would block
  // for as long as the client does not read, past every wait's time-out.
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error (recorded as Broken) instead of a
    // SIGPIPE.
    const ssize_t n = ::send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 falls through to the poll, like EAGAIN.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failure_ = Failure::Broken;
      return false;
    }
    if (!ready(POLLOUT, limits_.write)) return false;
  }
  return true;
}

// A read wait also ends when the server stops; a write wait when the
// stopping server gives up on the answers still being sent.
ConnectionStream::Ready ConnectionStream::wait(short events, milliseconds timeout) const {
  // Read waits watch stop_fd_ and write waits watch abort_fd_. A negative descriptor is left out
  // because count is set to 1.
  const int ends = events == POLLIN ? stop_fd_ : abort_fd_;
  pollfd fds[2] = {{sock_, events, 0}, {ends, POLLIN, 0}};
  const nfds_t count = ends >= 0 ? 2 : 1;
  // The end time is fixed once, so a retry after EINTR waits only for the time left. A negative
  // remainder is clamped to 0.
  const auto until = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    const int n = ::poll(fds, count, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::No;
    // Checked before the socket's own result, so a stop wins even when the socket is ready as
    // well.
    if (count == 2 && fds[1].revents != 0) return Ready::Ended;
    if (n == 0) return Ready::No;
    // POLLERR or POLLHUP also count as Yes, so the recv or send that follows reports the error
    // itself.
    return fds[0].revents != 0 ? Ready::Yes : Ready::No;
  }
}

bool ConnectionStream::ready(short events, milliseconds timeout) {
  switch (wait(events, timeout)) {
    case Ready::Yes:
      return true;
    case Ready::No:
      failure_ = Failure::TimedOut;
      return false;
    case Ready::Ended:
      failure_ = Failure::Stopped;
      return false;
  }
  return false;
}

bool ConnectionStream::read_available() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  char chunk[16 * 1024];
  while (true) {
    const ssize_t n = ::recv(sock_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      // Set only when the buffer was empty, so it keeps the time of the oldest unread byte.
      if (buffered() == 0) unread_since_ = Clock::now();
      buffer_.append(chunk, static_cast<std::size_t>(n));
      // A short read means the socket held no more at that moment. A full 16 KiB chunk loops to
      // read again.
      if (static_cast<std::size_t>(n) < sizeof chunk) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    failure_ = n == 0 ? Failure::PeerClosed : Failure::Broken;
    // A request sent whole before the peer closed its side is still served.
    return buffered() > 0;
  }
}

// Appends what the peer sent; false when it closed, failed, took too long
// or the server stops.
bool ConnectionStream::fill() {
  const auto now = Clock::now();
  // Once the deadline has passed, no poll is made at all.
  if (now >= deadline_) {
    failure_ = Failure::TimedOut;
    return false;
  }
  // Rounding up keeps a remaining 0.4 ms from becoming a 0 ms poll. The wait is the shorter of
  // limits_.read and the time left.
  const auto left = std::chrono::ceil<milliseconds>(deadline_ - now);
  if (!ready(POLLIN, std::min(limits_.read, left))) return false;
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
    if (n > 0) {
      unread_since_ = Clock::now();
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    failure_ = n == 0 ? Failure::PeerClosed : Failure::Broken;
    return false;
  }
}

void close_connection(int sock) {
  ::shutdown(sock, SHUT_WR);
  discard_input(sock);
  ::close(sock);
}

void answer_and_close(int sock, std::string_view answer) {
  // The send is retried only on EINTR. A partial send is not continued.
  discard_input(sock);
  while (::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
         errno == EINTR) {
  }
  close_connection(sock);
}

}  // namespace qvn::platform::rest
