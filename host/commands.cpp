#include "host/commands.hpp"

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include "platform/console.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::host {

int not_available(const std::string& what) {
  std::cerr << "vodnode: " << what << " is not available in this build" << std::endl;
  return 2;
}

void load_modules() {
  vod::engine_settings::load();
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
  (void)action;
  return not_available("content");
}

namespace {
std::pair<std::string, int> split_listen(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("--listen must be HOST:PORT");
  std::string host = listen.substr(0, colon);
  int port = std::stoi(listen.substr(colon + 1));
  if (port < 0 || port > 65535) throw std::invalid_argument("--listen port out of range");
  return {host, port};
}
}  // namespace

int serve(const ServeOptions& options) {
  auto [host, port] = split_listen(options.listen);

  // SIGINT/SIGTERM are taken by a waiting thread so the server stops from a
  // normal thread (stop() is not async-signal-safe).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  load_modules();
  if (int rc = migrate(); rc != 0) return rc;

  platform::rest::ServerOptions server_options;
  server_options.host = host;
  server_options.port = port;
  server_options.threads = options.threads;
  platform::rest::Server server(server_options);
  register_routes(server.router());
  // Whatever a request left uncommitted is rolled back when it ends.
  server.router().set_request_end_hook([] { vod::store_link::DB.remove_sessions(); });
  server.start();
  std::cerr << "vodnode: serving on " << host << ":" << server.port() << std::endl;

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });
  waiter.join();
  return 0;
}

}  // namespace qvn::host
