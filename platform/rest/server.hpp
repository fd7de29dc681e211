// Serving REST resources over HTTP/1.1 (loopback only).
//
// Its parts: the connections without work (parker.hpp), the head parser
// (http_head.hpp), one request's body, building and run (exchange.hpp),
// the answers' bytes (answer_writer.hpp) and the fixed refusals
// (refusals.hpp). Routing and the answers it gives: router.hpp. On top of those the
// transport gives, each with a JSON {"message": ...} body and no handler
// run: a head that is not plain HTTP/1.1 (a line not ended by CRLF,
// obs-fold, a malformed request line or field) 400; a head past its
// bounds 431 (a request line alone 414); a chunked body (Transfer-Encoding)
// 411; a Content-Length that is not plain digits, or copies that disagree,
// 400; a body over the payload limit 413 (at once, before any of it is
// read, also for a client awaiting 100 Continue); a body that does not come
// in time 408 (see Bodies). The connection is closed after each of these.
// Empty lines before a request line are skipped.
//
// Bodies: every verb's body is read (a GET may carry JSON arguments), up to
// the payload limit; a request without Content-Length has no body. Bodies
// up to 64 KiB come in with their head on the polling thread, however
// slowly within the request's time, wherever the request stands on its
// connection; larger ones are read on at most a quarter of the request
// threads (past that, 503), each pause within them at most the read wait.
// A request has its time from its first byte, whichever thread read it.
// 100 Continue goes to an HTTP/1.1 client that waits for it, never to a
// 1.0 one; a 1.0 client asking to keep its connection is told it is kept.
//
// Answers go out whole whatever a Range header says; file answers
// (Response::file_body) are streamed from the file. An answer cut off
// before its end (its client took nothing for the write wait, or the server
// stopped) is logged.
//
// Connections: one thread holds every connection waiting for its first
// request and every idle kept-alive one (parker.hpp), reading heads as
// they come, so those cost a descriptor, not a thread; a connection whose
// head has come whole is served on a request thread, which answers its
// requests while they keep coming (waiting a short moment for the next
// one while no other connection waits for a thread) and then parks it
// again. Request threads are started on demand up to a cap
// (request_pool.hpp): below it no request is refused for load; above it a
// connection waits a bounded time in a bounded queue, then is answered 503
// with Retry-After and closed. A connection whose client has gone before a
// thread takes it is closed without running its request. A handler calling
// its own server goes through InProcessClient (in_process_client.hpp),
// which needs no request thread.
//
// Compression: JSON and text answers go out in the coding the client takes
// (gzip or brotli, by Accept-Encoding and its q-values; compression.hpp),
// with Vary: Accept-Encoding; file answers never. A HEAD answer has the
// head GET would have. Every answer body built here counts against the
// answer budget (answer_budget.hpp) until it is sent.
//
// Thread-safety: routes are added before start(); requests run concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rest/router.hpp"

namespace qvn::platform::rest {

// True for the hosts the server may bind: an IPv4 address in 127.0.0.0/8,
// the IPv6 address ::1 (without brackets) and "localhost".
bool is_loopback_host(std::string_view host);

struct ServerOptions {
  std::string host = "127.0.0.1";  // must be a loopback host (is_loopback_host)
  int port = 6000;                 // 0: an ephemeral port, see Server::port()
  // Request threads at most. The pool starts a thread per connection being
  // served and ends threads idle for `idle_thread_timeout`.
  std::size_t threads = 1024;
  std::chrono::milliseconds idle_thread_timeout{10000};
  // With every thread busy, a connection no thread takes within
  // `thread_wait` is answered 503 and closed; so is one arriving while
  // `max_waiting_connections` wait already.
  std::chrono::milliseconds thread_wait{1000};
  std::size_t max_waiting_connections = 1024;
  // Connections waiting for a request at most (the oldest parked is closed
  // to make room); 0: what the descriptor limit leaves.
  std::size_t max_parked_connections = 0;
  // A request head (request line and headers) larger than this, or with
  // more header lines, is answered 431 (a longer request line alone 414)
  // and its connection closed.
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_header_count = 100;
  std::size_t payload_limit = 16 * 1024 * 1024;  // larger bodies get 413
  int backlog = 1024;                            // pending connections the kernel queues
  // A kept-alive connection waits this long for its next request, the
  // first one `request_seconds` from the connect (both announced in the
  // answers' Keep-Alive header).
  int keep_alive_seconds = 2;
  // A request thread that has answered waits this long for the
  // connection's next request while no other connection waits for a
  // thread, before parking it.
  std::chrono::milliseconds linger{100};
  std::size_t keep_alive_max_requests = 1000;
  int read_timeout_seconds = 5;   // each wait for a client's bytes
  int write_timeout_seconds = 5;  // each wait for room to send an answer
  // A request must arrive whole (head and body) within this time from its
  // first byte, so a client dribbling bytes cannot hold a thread for ever;
  // it is also the request's deadline for room in the answer budget.
  int request_seconds = 60;
  // On stop, answers still being sent after this long are cut off.
  std::chrono::milliseconds stop_grace{2000};
};

// Thread-safety: router() is configured before start(); stop() may be called
// from any thread, and is final (a stopped server does not start again).
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router();
  const Router& router() const;
  // Binds and serves on background threads; returns once accepting.
  // Throws std::invalid_argument for a host that is not loopback and
  // std::runtime_error when the address cannot be bound.
  void start();
  // Binds and serves; blocks the calling thread until stop() (returns at
  // once when stop() came first). Throws like start().
  void listen();
  // Stops accepting, closes connections that are idle or still sending a
  // request, refuses those waiting for a thread, lets running requests
  // finish their answers for `stop_grace` (then cuts off what is still
  // being sent) and joins the threads.
  void stop();
  int port() const;                 // the bound port (0 before start)
  const std::string& host() const;  // the host it binds, as given
  // True from start() until stop(): new connections are taken.
  bool serving() const;
  std::size_t threads() const;  // request threads running now
  std::size_t parked() const;   // connections waiting for a request
  std::size_t waiting() const;  // connections with a request waiting for a thread

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn::platform::rest
