// storage_switch: takes the node out of vod cloud mode (see README).
#include <CLI/CLI.hpp>
#include <string>

#include "platform/node_settings.hpp"
#include "platform/paths.hpp"
#include "tools/storage_switch/storage_switch.hpp"

int main(int argc, char** argv) {
  using namespace qvn;
  CLI::App app{"storage_switch - turns cloud-imported vods back into downloads, once"};

  // The same settings as the engine's, from the same options and variables;
  // the broker password comes from the engine's secret (file or
  // VOD_BROKER_SECRET).
  platform::node_settings::Addresses addr;
  std::string root = "/";
  app.add_option("--root", root, "prefix of every absolute path")
      ->envname("VOD_ROOT")
      ->capture_default_str();
  app.add_option("--broker-host", addr.broker_host, "level-9 broker host")
      ->envname("VOD_BROKER_HOST")
      ->capture_default_str();
  app.add_option("--broker-port", addr.broker_port, "level-9 broker port")
      ->envname("VOD_BROKER_PORT")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();

  CLI11_PARSE(app, argc, argv);

  platform::paths::set_root(root);
  platform::node_settings::set_addresses(addr);
  return storage_switch::run();
}
