// Calls of a server's own address answered without a socket.
//
// A handler that calls the node's own API over HTTP holds its request
// thread while the nested request waits for another one: with every thread
// so held, no nested request is ever served. InProcessClient sends a
// request whose URL names the server's own listen address (same host text,
// same port) straight through the server's router instead: the same
// handler gives the same answer (status, body as sent on the wire,
// headers), and the caller sees it as an http::Response. Every other
// request, and a method the router has no verb for, goes to `fallback`.
//
// The nested request runs on a short-lived thread of its own, outside the
// server's pool: database sessions belong to one thread, and the request
// end hook removes the running thread's sessions, so a nested request on
// the caller's thread would share, commit or roll back what the caller
// left pending. Its own thread gives it its own sessions.
//
// Once the server stops, calls of its address fail like a refused
// connection (http::ErrorKind::Connection). A call with a time-out that
// runs past it fails with ErrorKind::Timeout; its thread finishes on its
// own and is joined when the client is destroyed, which must happen
// before the server is.
//
// Thread-safety: send() may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/rest/server.hpp"

namespace qvn::platform::rest {

class InProcessClient : public http::Client {
 public:
  // `server` must outlive this client.
  InProcessClient(const Server& server, std::shared_ptr<http::Client> fallback);
  ~InProcessClient() override;  // joins nested requests left running
  InProcessClient(const InProcessClient&) = delete;
  InProcessClient& operator=(const InProcessClient&) = delete;

  http::Response send(const http::Request& request) override;

 private:
  const Server& server_;
  std::shared_ptr<http::Client> fallback_;
  std::mutex mutex_;
  std::vector<std::thread> overdue_;  // nested requests that outran their time-out
};

}  // namespace qvn::platform::rest
