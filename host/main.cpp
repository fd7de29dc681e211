// vodnode: the host application of the catalogue engine.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "host/commands.hpp"
#include "platform/console.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"

namespace {
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace qvn;
  CLI::App app{"vodnode - catalogue engine of a video-on-demand node"};
  app.require_subcommand(1);

  platform::node_settings::Addresses addr;
  std::string root = env_or("VOD_ROOT", "/");
  addr.api_url = env_or("VOD_API_URL", addr.api_url);
  addr.message_url = env_or("VOD_MESSAGE_URL", addr.message_url);
  addr.broker_host = env_or("VOD_BROKER_HOST", addr.broker_host);
  addr.broker_port = std::atoi(env_or("VOD_BROKER_PORT", std::to_string(addr.broker_port)).c_str());

  app.add_option("--root", root, "prefix of every absolute path (env VOD_ROOT)");
  app.add_option("--api-url", addr.api_url, "the node's own API (env VOD_API_URL)");
  app.add_option("--message-url", addr.message_url, "message service notice URL (env VOD_MESSAGE_URL)");
  app.add_option("--broker-host", addr.broker_host, "level-9 broker host (env VOD_BROKER_HOST)");
  app.add_option("--broker-port", addr.broker_port, "level-9 broker port (env VOD_BROKER_PORT)");

  host::ServeOptions serve_options;
  auto* serve = app.add_subcommand("serve", "load the modules, create the tables, serve the API");
  serve->add_option("--listen", serve_options.listen, "HOST:PORT to listen on");
  serve->add_option("--threads", serve_options.threads, "request threads");

  auto* migrate = app.add_subcommand("migrate", "create the media database tables and indexes");

  std::string settings_action;
  std::string settings_value;
  auto* settings = app.add_subcommand("settings", "engine settings: reload | iface|mode|origin VALUE");
  settings->add_option("action", settings_action, "reload, iface, mode or origin")->required();
  auto* value_opt = settings->add_option("value", settings_value, "the new value");

  std::string content_action;
  auto* content = app.add_subcommand("content", "content API commands: rebase");
  content->add_option("action", content_action, "rebase")->required();

  CLI11_PARSE(app, argc, argv);

  platform::paths::set_root(root);
  platform::node_settings::set_addresses(addr);

  try {
    if (*serve) return host::serve(serve_options);
    if (*migrate) return host::migrate();
    if (*settings) return host::settings(settings_action, value_opt->count() ? &settings_value : nullptr);
    if (*content) return host::content(content_action);
  } catch (const std::exception& e) {
    std::cerr << "vodnode: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
