#include "platform/rest/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/console.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/answer_writer.hpp"
#include "platform/rest/connection_stream.hpp"
#include "platform/rest/descriptors.hpp"
#include "platform/rest/exchange.hpp"
#include "platform/rest/http_head.hpp"
#include "platform/rest/messages.hpp"
#include "platform/rest/parker.hpp"
#include "platform/rest/refusals.hpp"
#include "platform/rest/request_pool.hpp"
#include "platform/text.hpp"
#include "platform/workers.hpp"

namespace qvn::platform::rest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bodies up to this size come in with their head, on the polling thread.
constexpr std::size_t kSmallBody = 64 * 1024;

milliseconds seconds_ms(int seconds) { return milliseconds(std::max(seconds, 0) * 1000LL); }

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (text::iequals(host, "localhost")) return true;
  const std::string address(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

// A listening socket on host:port (0: any free port), non-blocking; the
// first address of the host that binds wins.
int listen_on(const std::string& host, int port, int backlog, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  char service_out[NI_MAXSERV] = "";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, nullptr, 0, service_out,
                sizeof service_out, NI_NUMERICSERV);
  bound_port = std::atoi(service_out);
  return fd;
}

}  // namespace

struct Server::Impl {
  Impl() : stop_fd(::eventfd(0, EFD_CLOEXEC)), abort_fd(::eventfd(0, EFD_CLOEXEC)) {
    if (stop_fd < 0 || abort_fd < 0)
      throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Impl() {
    parker.reset();
    pool.reset();
    ::close(stop_fd);
    ::close(abort_fd);
  }

  ServerOptions options;
  Router router;
  // Readable once the server stops: ends every wait for a peer.
  const int stop_fd;
  // Readable once a stopping server gives up on answers still being sent
  // (a slow reader): ends every wait to send.
  const int abort_fd;
  std::atomic<bool> stopping{false};
  std::atomic<int> port{0};
  std::unique_ptr<Exchange> exchange;
  std::unique_ptr<RequestPool> pool;
  std::size_t thread_cap = 1;  // the cap the descriptor limit leaves
  std::unique_ptr<ConnectionParker> parker;

  std::mutex mutex;  // start/stop
  std::condition_variable stopped_cv;
  bool started = false;
  bool stopped = false;

  // Request threads reading a body too large to come in with its head.
  std::atomic<std::size_t> large_bodies{0};

  StreamLimits limits() const {
    return StreamLimits{seconds_ms(options.read_timeout_seconds),
                        seconds_ms(options.write_timeout_seconds)};
  }

  HeadLimits head_limits() const {
    HeadLimits limits;
    limits.head_bytes = options.max_head_bytes;
    limits.header_lines = options.max_header_count;
    limits.line_bytes = std::min(limits.line_bytes, options.max_head_bytes);
    return limits;
  }

  // The answer refusing the request whose head `parser` read; "" when it
  // may run.
  std::string_view refusal(const HeadParser& parser) const {
    return refusal_of(parser, options.payload_limit);
  }

  // Waits a short moment for the connection's next request while no other
  // connection waits for a thread; true when its bytes (or its end) came.
  // Bytes already here count even when others wait; the first look is also
  // the first wait, so a client that is quick costs one poll.
  bool linger(int fd) const {
    const auto until = Clock::now() + options.linger;
    while (true) {
      const bool others = pool->waiting() != 0;
      const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
      // Short slices, so that a connection starting to wait is not kept
      // waiting for the whole moment.
      const int slice = others ? 0 : static_cast<int>(std::clamp<long long>(left, 0, 20));
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, slice);
      if (n < 0 && errno != EINTR) return false;
      if (n > 0) return fds[1].revents == 0 && fds[0].revents != 0;
      if (others || left <= 0) return false;
    }
  }

  // On a request thread: the requests of one connection whose request came,
  // while they keep coming; then the connection is parked again, also with
  // a request begun (the rest of its head, or of a small body, is waited
  // for there within the request's time).
  void serve(Connection connection) {
    ConnectionStream stream(connection.fd, stop_fd, limits(), abort_fd);
    // The bytes that came after the head while the connection was parked.
    stream.preload(std::exchange(connection.pending, {}), connection.pending_since);
    connection.held.reset();
    HeadParser& parser = connection.parser;
    const std::size_t most = std::max<std::size_t>(options.keep_alive_max_requests, 1);
    while (true) {
      if (parser.state() == HeadParser::State::More) {
        // The next request: its head as far as it is here.
        if (stream.buffered() == 0 && !stream.read_available()) {
          close_connection(connection.fd);
          return;
        }
        const auto read_at = stream.unread_since();
        stream.parse_buffered(parser);
        if (parser.started() && connection.first_byte == Clock::time_point{})
          connection.first_byte = read_at;
        if (parser.state() == HeadParser::State::More) break;
      }
      if (const std::string_view answer = refusal(parser); !answer.empty()) {
        stream.write_all(answer);
        close_connection(connection.fd);
        return;
      }
      // The request has its deadline from its first byte.
      if (connection.first_byte == Clock::time_point{}) connection.first_byte = Clock::now();
      const auto deadline = connection.first_byte + seconds_ms(options.request_seconds);
      stream.begin_request(deadline);
      const RequestHead& head = parser.head();
      // A large body holds its thread while it comes: only so many at once.
      const bool large =
          head.content_length > stream.buffered() && head.content_length > kSmallBody;
      if (large && large_bodies.fetch_add(1) >= large_body_threads()) {
        --large_bodies;
        stream.write_all(early_refusal(503));
        close_connection(connection.fd);
        return;
      }
      if (continue_owed(head) && !std::exchange(connection.continued, true) &&
          !stream.write_all(continue_answer())) {
        if (large) --large_bodies;
        close_connection(connection.fd);
        return;
      }
      // A small body still on its way waits in the parker, however
      // slowly it comes within the request's time.
      if (!large && head.content_length > stream.buffered()) {
        stream.read_available();
        if (head.content_length > stream.buffered()) break;
      }
      bool keep = false;
      {
        RequestDeadlineScope scope(deadline);
        keep = exchange->serve(stream, head, connection.served + 1 >= most);
      }
      if (large) --large_bodies;
      ++connection.served;
      connection.first_byte = {};
      connection.continued = false;
      if (!keep || stopping) {
        close_connection(connection.fd);
        return;
      }
      parser.reset();
      // A pipelined request (bytes already read) must not wait in the
      // parker for bytes that will never come again; a client answered just
      // now is likely to send its next request in a moment.
      if (stream.buffered() > 0 || linger(connection.fd)) continue;
      break;
    }
    if (stopping) {
      close_connection(connection.fd);
      return;
    }
    connection.pending_since = stream.unread_since();
    connection.pending = stream.take_buffered();
    parker->park(std::move(connection));
  }

  std::size_t large_body_threads() const { return std::max<std::size_t>(thread_cap / 4, 1); }

  void bind() {
    const std::string where = options.host + ":" + std::to_string(options.port);
    if (!is_loopback_host(options.host))
      throw std::invalid_argument("the server binds loopback addresses only, not " + options.host);
    int bound = 0;
    const int fd = listen_on(options.host, options.port, std::max(options.backlog, 128), bound);
    if (fd < 0) throw std::runtime_error("cannot bind " + where);
    // Every request thread the cap allows keeps room for what it opens;
    // the waiting connections get what is left.
    const DescriptorPlan plan =
        plan_descriptors(descriptor_limit(), options.threads, options.max_waiting_connections);
    thread_cap = plan.threads;
    // The parker owns the listening socket once made; until then a failure
    // must not leak it.
    try {
      exchange = std::make_unique<Exchange>(
          KeepAlive{options.keep_alive_seconds, options.keep_alive_max_requests}, router);
      pool = std::make_unique<RequestPool>(RequestPool::Options{
          plan.threads, options.idle_thread_timeout, options.thread_wait, plan.queued});
    } catch (...) {
      ::close(fd);
      throw;
    }
    const std::size_t room =
        options.max_parked_connections > 0 ? options.max_parked_connections : plan.parked;
    parker = std::make_unique<ConnectionParker>(
        fd, stop_fd,
        ConnectionParker::Options{seconds_ms(options.request_seconds),
                                  seconds_ms(options.keep_alive_seconds), room,
                                  seconds_ms(options.request_seconds), head_limits(),
                                  std::min(kSmallBody, options.payload_limit)},
        [this](Connection connection) {
          const int sock = connection.fd;
          pool->submit(sock, [this, connection = std::move(connection)](bool run) mutable {
            // Short of descriptors the request is turned away before it
            // starts, not failed half-way.
            if (run && descriptors_spare(kDescriptorsPerRequestThread - kSocketPerRequest)) {
              serve(std::move(connection));
            } else {
              refuse_connection(connection.fd);
            }
          });
        },
        [this](const HeadParser& parser) { return refusal(parser); });
    parker->start();
    port = bound;
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Server::~Server() { stop(); }

Router& Server::router() { return impl_->router; }

const Router& Server::router() const { return impl_->router; }

const std::string& Server::host() const { return impl_->options.host; }

bool Server::serving() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started && !impl_->stopped;
}

int Server::port() const { return impl_->port; }

std::size_t Server::threads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pool ? impl_->pool->threads() : 0;
}

std::size_t Server::parked() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->parker ? impl_->parker->parked() : 0;
}

std::size_t Server::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pool ? impl_->pool->waiting() : 0;
}

void Server::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  if (impl_->started) throw std::logic_error("server already started");
  impl_->bind();
  impl_->started = true;
}

void Server::listen() {
  start();
  std::unique_lock lock(impl_->mutex);
  impl_->stopped_cv.wait(lock, [this] { return impl_->stopped; });
}

void Server::stop() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->started) {
    impl_->stopping = true;
    const std::uint64_t one = 1;
    if (::write(impl_->stop_fd, &one, sizeof one) < 0) console::error("cannot wake connections");
    lock.unlock();
    // Parked connections close at once; running requests have a grace
    // period to finish their answers, then what is still being sent is cut
    // off (a slow reader would hold the stop for as long as it reads);
    // connections still waiting for a thread are refused.
    impl_->parker->stop();
    std::mutex grace_mu;
    std::condition_variable grace_cv;
    bool drained = false;
    std::thread cutter([&] {
      workers::guard_thread("stop grace", [&] {
        std::unique_lock grace(grace_mu);
        if (!grace_cv.wait_for(grace, impl_->options.stop_grace, [&] { return drained; })) {
          if (::write(impl_->abort_fd, &one, sizeof one) < 0) console::error("cannot end answers");
        }
      });
    });
    impl_->pool->shutdown();
    {
      std::lock_guard grace(grace_mu);
      drained = true;
    }
    grace_cv.notify_all();
    cutter.join();
    lock.lock();
  }
  impl_->stopped_cv.notify_all();
}

}  // namespace qvn::platform::rest
