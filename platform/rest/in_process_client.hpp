// Calls of a server's own address answered without a socket.
//
// A handler that calls the node's own API over HTTP holds its request
// thread while the nested request waits for another one: with every thread
// so held, no nested request is ever served. InProcessClient sends a
// request whose URL names the server's own listen address straight through
// the server's router instead: the same handler gives the same answer
// (status, body as sent on the wire, headers), and the caller sees it as an
// http::Response. Every other request, and a method the router has no verb
// for, goes to `fallback`.
//
// The own address is recognised by address, not by its text: the URL's
// host and the server's host are resolved (each name once, then cached)
// and the call is the server's when they share an address and the port is
// the server's ("localhost" and "127.0.0.1" are one place).
//
// The nested request runs on a short-lived thread of its own, outside the
// server's pool: database sessions belong to one thread, and the request
// end hook removes the running thread's sessions, so a nested request on
// the caller's thread would share, commit or roll back what the caller
// left pending. Its own thread gives it its own sessions. Nested requests
// are bounded: beyond `max_calls` running at once, or `max_depth` nested
// within one another (a URL that names the route that calls it), a call is
// answered as the server answers a connection it sheds for load (503 with
// Retry-After: 1), and nothing runs.
//
// Once the server stops, calls of its address fail like a refused
// connection (http::ErrorKind::Connection). A call with a time-out that
// runs past it fails with ErrorKind::Timeout; its thread finishes on its
// own, still counted against `max_calls`, and is joined as soon as it ends.
// The client must be destroyed before the server; destruction waits for
// nested requests still running. A nested request that calls out holds the
// client meanwhile: drain() before letting go of the last reference, so
// that the client is not destroyed on one of its own threads.
//
// Thread-safety: send() and threads() may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/server.hpp"

namespace qvn::platform::rest {

class InProcessClient : public http::Client {
 public:
  // The addresses a host name stands for, as numeric texts ("127.0.0.1",
  // "::1"); none when it does not resolve. Literal addresses are read
  // without it.
  using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

  struct Options {
    std::size_t max_calls = 1024;  // nested requests running at once
    int max_depth = 8;             // nested requests within nested requests
    Resolver resolve;              // empty: the system's resolver
  };

  // `server` must outlive this client; its host is resolved here.
  InProcessClient(const Server& server, std::shared_ptr<http::Client> fallback);
  InProcessClient(const Server& server, std::shared_ptr<http::Client> fallback, Options options);
  ~InProcessClient() override;
  InProcessClient(const InProcessClient&) = delete;
  InProcessClient& operator=(const InProcessClient&) = delete;

  http::Response send(const http::Request& request) override;

  // Nested request threads started and not yet joined.
  std::size_t threads() const;

  // Waits until every nested request has ended and its thread is joined.
  // For a stopped server, whose address no call reaches any more.
  void drain();

 private:
  struct Call;
  bool is_own(const http::Target& target);
  std::vector<std::string> addresses_of(const std::string& host);
  void run(std::shared_ptr<Call> call, Request request, std::string path, int depth,
           AnswerBudget::Clock::time_point deadline);
  void reap();

  const Server& server_;
  std::shared_ptr<http::Client> fallback_;
  Options options_;
  std::set<std::string> own_addresses_;

  std::mutex names_mutex_;
  std::unordered_map<std::string, std::vector<std::string>> resolved_;  // by lower-case name

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::thread::id, std::thread> running_;
  std::vector<std::thread> ended_;  // left by their callers, for the reaper to join
  std::size_t joining_ = 0;         // taken by the reaper, not joined yet
  std::thread reaper_;              // started with the first call left behind
  bool closing_ = false;
};

}  // namespace qvn::platform::rest
