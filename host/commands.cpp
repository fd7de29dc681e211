#include "host/commands.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/in_process_client.hpp"
#include "platform/signals.hpp"
#include "platform/workers.hpp"
#include "qvn/vod/content_api/frame.hpp"
#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::host {

void load_modules() {
  vod::content_api::load();
  static platform::db::App APP;  // the host's web application
  vod::store_link::init_app(APP, nullptr);
}

int migrate() {
  // The schema needs the table modules only, not the whole engine.
  vod::vod_entities::vod::load();
  vod::content_api::schema::load();
  if (!vod::store_link::DB.bound()) {
    static platform::db::App APP;
    vod::store_link::init_app(APP, nullptr);
  }
  vod::store_link::DB.create_all();
  return 0;
}

int settings(const std::string& action, const std::string* value) {
  try {
    vod::engine_settings::load();
    nlohmann::ordered_json kwargs = {{"action", action}};
    if (value) kwargs["value"] = *value;
    vod::engine_settings::cli(kwargs);
  } catch (const std::exception& e) {
    std::cerr << "vodnode settings: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

int content(const std::string& action) {
  try {
    vod::content_api::load();
    vod::content_api::cli(nlohmann::ordered_json{{"action", action}});
  } catch (const std::exception& e) {
    std::cerr << "vodnode content: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

ListenAddress parse_listen(const std::string& listen) {
  const std::invalid_argument bad("--listen must be HOST:PORT on a loopback address, not '" +
                                  listen + "'");
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) throw bad;
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535 ||
      !platform::rest::is_loopback_host(host))
    throw bad;
  return {host, std::stoi(port)};
}

int serve(const ServeOptions& options) {
  const auto [host, port] = parse_listen(options.listen);

  // SIGINT/SIGTERM are taken by a waiting thread so the server stops from a
  // normal thread (stop() is not async-signal-safe).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    load_modules();
  } catch (const std::exception& e) {
    std::cerr << "vodnode: cannot load the engine: " << e.what() << std::endl;
    return 1;
  }
  if (int rc = migrate(); rc != 0) return rc;
  // Held by this thread for the process's life, the session would keep the
  // descriptors of every connection closed after it open (see Database).
  vod::store_link::DB.remove_sessions();

  platform::rest::ServerOptions server_options;
  server_options.host = host;
  server_options.port = port;
  server_options.threads = options.threads;
  platform::rest::answer_budget().set_limit(options.answer_budget_mb * 1024 * 1024);
  // VODNODE_ALLOCATOR_DEFAULTS leaves the allocator as the C library sets
  // it: the baseline the benchmarks measure the tuning against.
  if (const char* plain = std::getenv("VODNODE_ALLOCATOR_DEFAULTS"); plain == nullptr || !*plain)
    platform::rest::keep_large_blocks();
  platform::rest::Server server(server_options);
  register_routes(server.router());
  // Whatever a request left uncommitted is rolled back when it ends.
  server.router().set_request_end_hook([] { vod::store_link::DB.remove_sessions(); });
  vod::store_link::DB.set_idle_sessions(options.idle_sessions);
  server.start();
  // The engine's calls of its own API are answered in process: over a
  // socket each would hold its caller's request thread while waiting for
  // another, and enough of them at once would wait for ever.
  // Nested calls are bounded like connections: as many as the request
  // threads could make at once, and as many again for calls left running
  // past their time-out and for bulk-job workers.
  platform::rest::InProcessClient::Options own_calls;
  own_calls.max_calls = 2 * options.threads;
  const auto outbound = platform::http::client();
  const auto in_process =
      std::make_shared<platform::rest::InProcessClient>(server, outbound, own_calls);
  platform::http::set_client(in_process);
  std::cerr << "vodnode: serving on " << host << ":" << server.port() << std::endl;

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    // Bulk writes end after the item they are on; the server then waits
    // for answers, not for the rest of a long list.
    platform::signals::request_stop();
    platform::workers::guard_thread("stop", [&] {
      // Requests waiting for their turn (budget room, a build, a heavy run)
      // are shed rather than each starting one.
      platform::rest::stop_waiting_requests();
      // A request waiting on a peer that never answers would hold the stop
      // up for as long as the peer stays silent: such waits end now, with
      // the error of a connection that failed, and their requests answer it.
      platform::http::cancel_outbound();
      server.stop();
    });
  });
  waiter.join();
  // Bulk-job workers end before the modules they use are torn down.
  platform::workers::registry().join_all();
  // Calls left past their time-out end before the client goes, so that none
  // of them holds the last reference.
  in_process->drain();
  platform::http::set_client(outbound);  // before the server goes
  return 0;
}

}  // namespace qvn::host
