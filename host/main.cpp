// vodnode: the host application of the catalogue engine.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "host/commands.hpp"
#include "platform/console.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"

namespace {

// The outbound client speaks plain HTTP only.
std::string check_http_url(const std::string& value) {
  return value.rfind("http://", 0) == 0 && value.size() > 7 ? std::string()
                                                             : "must be an http:// URL";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qvn;
  CLI::App app{"vodnode - catalogue engine of a video-on-demand node"};
  app.require_subcommand(1);

  // Each setting: the option, else its environment variable, else the
  // default; a bad value from either source is refused before anything runs.
  platform::node_settings::Addresses addr;
  std::string root = "/";
  app.add_option("--root", root, "prefix of every absolute path")
      ->envname("VOD_ROOT")
      ->capture_default_str();
  app.add_option("--api-url", addr.api_url, "the node's own API")
      ->envname("VOD_API_URL")
      ->check(check_http_url)
      ->capture_default_str();
  app.add_option("--message-url", addr.message_url, "message service notice URL")
      ->envname("VOD_MESSAGE_URL")
      ->check(check_http_url)
      ->capture_default_str();
  app.add_option("--broker-host", addr.broker_host, "level-9 broker host")
      ->envname("VOD_BROKER_HOST")
      ->capture_default_str();
  app.add_option("--broker-port", addr.broker_port, "level-9 broker port")
      ->envname("VOD_BROKER_PORT")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();

  host::ServeOptions serve_options;
  auto* serve = app.add_subcommand("serve", "load the modules, create the tables, serve the API");
  // Checked by serve before anything is loaded.
  serve->add_option("--listen", serve_options.listen, "HOST:PORT on a loopback address")
      ->capture_default_str();
  serve->add_option("--threads", serve_options.threads, "request threads")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();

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

  platform::node_settings::set_addresses(addr);

  try {
    // Absolute from here on: the backup's children run in other directories.
    platform::paths::set_root(root);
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
