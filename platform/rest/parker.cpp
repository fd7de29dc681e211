#include "platform/rest/parker.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/console.hpp"
#include "platform/rest/connection_stream.hpp"
#include "platform/rest/refusals.hpp"
#include "platform/workers.hpp"

namespace qvn::platform::rest {
namespace {

using std::chrono::milliseconds;

// The longest poll: a connection parked meanwhile may have an earlier
// deadline than the one the poll was timed for.
constexpr milliseconds kLongestPoll{200};
// How long accepting pauses when no descriptor is left and none can be freed.
constexpr milliseconds kAcceptPause{50};
constexpr int kAcceptsPerRound = 256;

bool arm(int epoll_fd, int fd, bool registered) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.fd = fd;
  if (registered && ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event) == 0) return true;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

ConnectionParker::ConnectionParker(int listen_fd, int stop_fd, const Options& options,
                                   Handoff handoff, Refusal refusal)
    : listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      options_(options),
      handoff_(std::move(handoff)),
      refusal_(std::move(refusal)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) {
    ::close(listen_fd_);
    throw std::system_error(errno, std::generic_category(), "epoll");
  }
  for (int fd : {listen_fd_, stop_fd_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      const int error = errno;
      ::close(epoll_fd_);
      ::close(listen_fd_);
      throw std::system_error(error, std::generic_category(), "epoll");
    }
  }
}

ConnectionParker::~ConnectionParker() {
  stop();
  ::close(epoll_fd_);
}

void ConnectionParker::start() {
  thread_ = std::thread([this] { workers::guard_thread("connection poll", [this] { run(); }); });
}

void ConnectionParker::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // stop_fd is readable by now: the loop ends.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  for (const auto& [fd, parked] : parked_) ::close(fd);
  parked_.clear();
  by_deadline_.clear();
  by_age_.clear();
  ::close(listen_fd_);
}

std::size_t ConnectionParker::parked() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void ConnectionParker::park(Connection connection) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    ::close(connection.fd);
    return;
  }
  if (parked_.size() >= options_.max_parked) evict_oldest();
  const auto now = Clock::now();
  // A request begun keeps the time it has from its first byte; between
  // requests the connection has the idle wait.
  const auto deadline = connection.first_byte != Clock::time_point{}
                            ? connection.first_byte + options_.head_wait
                            : now + options_.idle_wait;
  add(Parked{std::move(connection), now, deadline}, true);
}

void ConnectionParker::run() {
  std::vector<epoll_event> events(256);
  while (true) {
    const int n =
        ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), next_timeout());
    if (n < 0 && errno != EINTR) {
      console::error(std::string("connection poll failed: ") + std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd_) return;
      if (fd == listen_fd_) {
        accept_all();
      } else {
        arrived(fd);
      }
    }
    expire();
  }
}

void ConnectionParker::accept_all() {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::lock_guard lock(mu_);
        if (evict_oldest()) continue;
        // Nothing to let go: the listening socket rests a moment rather
        // than wake this thread again at once.
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        accept_paused_until_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard lock(mu_);
    if (parked_.size() >= options_.max_parked) evict_oldest();
    const auto now = Clock::now();
    Connection connection;
    connection.fd = fd;
    connection.parser = HeadParser(options_.head);
    add(Parked{std::move(connection), now, now + options_.first_wait}, false);
  }
}

bool ConnectionParker::ready(const Connection& connection) const {
  const HeadParser& parser = connection.parser;
  if (parser.state() != HeadParser::State::Done) return false;
  const RequestHead& head = parser.head();
  // A small body comes in here too; a larger one is read by the request
  // thread, which also sends the 100 Continue a client may wait for.
  if (head.content_length > options_.body_bytes) return true;
  if (continue_owed(head) && !connection.continued) return true;
  return connection.pending.size() >= head.content_length;
}

// Bytes, an end or an error on a parked connection.
void ConnectionParker::arrived(int fd) {
  std::unique_lock lock(mu_);
  const auto it = parked_.find(fd);
  if (it == parked_.end()) return;
  Parked& parked = it->second;
  Connection& connection = parked.connection;
  bool ended = false;
  char chunk[16 * 1024];
  while (connection.parser.state() != HeadParser::State::Refused && !ready(connection)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      std::string_view bytes(chunk, static_cast<std::size_t>(n));
      if (connection.parser.state() == HeadParser::State::More)
        bytes.remove_prefix(connection.parser.feed(bytes));
      if (connection.pending.empty() && !bytes.empty()) connection.pending_since = Clock::now();
      connection.pending.append(bytes);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
  }
  if (connection.first_byte == Clock::time_point{} &&
      (connection.parser.started() || !connection.pending.empty())) {
    // The request has its time from its first byte, here and on the
    // request thread.
    const auto now = Clock::now();
    connection.first_byte = now;
    by_deadline_.erase({parked.deadline, fd});
    parked.deadline = now + options_.head_wait;
    by_deadline_.emplace(parked.deadline, fd);
  }
  const bool refused = connection.parser.state() == HeadParser::State::Refused;
  if (refused || connection.parser.state() == HeadParser::State::Done) {
    // Refused at once, before any thread is taken.
    if (const std::string_view answer = refusal_(connection.parser); !answer.empty()) {
      remove(fd);
      lock.unlock();
      answer_and_close(fd, answer);
      return;
    }
  }
  if (ready(connection)) {
    // Served even when the peer has closed its side after the request.
    Connection served = std::move(connection);
    remove(fd);
    lock.unlock();
    handoff_(std::move(served));
    return;
  }
  if (ended) {
    remove(fd);
    ::close(fd);
    return;
  }
  if (!connection.held) connection.held = std::make_shared<BudgetClaim>(answer_budget().charge(0));
  connection.held->resize(connection.parser.size() + connection.pending.capacity());
  if (!arm(epoll_fd_, fd, true)) {
    remove(fd);
    ::close(fd);
  }
}

void ConnectionParker::expire() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) {
    const int fd = by_deadline_.begin()->second;
    const auto it = parked_.find(fd);
    // A body that did not come in time is answered; a head is dropped.
    const bool body_late =
        it != parked_.end() && it->second.connection.parser.state() == HeadParser::State::Done;
    remove(fd);
    if (body_late) {
      refuse_connection(fd, 408);
    } else {
      ::close(fd);
    }
  }
  if (accept_paused_until_ != Clock::time_point{} && now >= accept_paused_until_) {
    accept_paused_until_ = {};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event);
  }
}

void ConnectionParker::add(const Parked& parked, bool registered) {
  const int fd = parked.connection.fd;
  parked_.emplace(fd, parked);
  by_deadline_.emplace(parked.deadline, fd);
  by_age_.emplace(parked.since, fd);
  if (!arm(epoll_fd_, fd, registered)) {
    console::error(std::string("cannot wait on a connection: ") + std::strerror(errno));
    remove(fd);
    ::close(fd);
  }
}

void ConnectionParker::remove(int fd) {
  const auto it = parked_.find(fd);
  if (it == parked_.end()) return;
  by_deadline_.erase({it->second.deadline, fd});
  by_age_.erase({it->second.since, fd});
  parked_.erase(it);
}

bool ConnectionParker::evict_oldest() {
  if (by_age_.empty()) return false;
  const int fd = by_age_.begin()->second;
  const auto it = parked_.find(fd);
  // A client that has a request under way, or has not been answered yet,
  // gets the shed answer; only a kept-alive connection between requests is
  // let go silently, as its wait running out would.
  const bool owed = it != parked_.end() &&
                    (it->second.connection.served == 0 || it->second.connection.parser.started());
  remove(fd);
  if (owed) {
    refuse_connection(fd);
  } else {
    ::close(fd);
  }
  return true;
}

int ConnectionParker::next_timeout() {
  std::lock_guard lock(mu_);
  auto wait = kLongestPoll;
  const auto now = Clock::now();
  auto until = [&](Clock::time_point t) {
    wait = std::min(wait, std::max(milliseconds(0), std::chrono::ceil<milliseconds>(t - now)));
  };
  if (!by_deadline_.empty()) until(by_deadline_.begin()->first);
  if (accept_paused_until_ != Clock::time_point{}) until(accept_paused_until_);
  return static_cast<int>(wait.count());
}

}  // namespace qvn::platform::rest
