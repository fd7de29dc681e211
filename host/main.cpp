// vodnode: the host application of the catalogue engine.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "host/commands.hpp"
#include "platform/console.hpp"
#include "platform/net_names.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"
#include "qvn/vod/nfs.hpp"

namespace {

// The outbound client speaks plain HTTP only, to HOST[:PORT] with a port
// it can reach and no user part.
std::string check_http_url(const std::string& value) {
  const std::string bad = "must be an http:// URL to HOST or HOST:PORT";
  if (value.rfind("http://", 0) != 0) return bad;
  const std::size_t end = value.find_first_of("/?#", 7);
  const std::string authority = value.substr(7, end == std::string::npos ? end : end - 7);
  if (authority.empty() || authority.find('@') != std::string::npos) return bad;
  std::size_t colon = authority.rfind(':');
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos || close == 1) return bad;
    colon = close + 1 < authority.size() ? close + 1 : std::string::npos;
    if (colon != std::string::npos && authority[colon] != ':') return bad;
  } else if (colon == 0) {
    return bad;
  }
  if (colon == std::string::npos) return {};
  const std::string port = authority.substr(colon + 1);
  const bool port_ok = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoi(port) >= 1 && std::stoi(port) <= 65535;
  return port_ok ? std::string() : bad;
}

// The node's own API: every path the node calls is appended to it, so a
// query or fragment would swallow that path (and the call could name the
// caller again).
std::string check_api_url(const std::string& value) {
  if (std::string problem = check_http_url(value); !problem.empty()) return problem;
  return value.find_first_of("?#") == std::string::npos
             ? std::string()
             : "must be an http:// URL without a query or fragment";
}

// HOST or HOST:PORT, as the peer-list URL takes it.
std::string check_host_port(const std::string& value) {
  const std::size_t colon = value.rfind(':');
  const std::string host = value.substr(0, colon);
  const std::string port = colon == std::string::npos ? "1" : value.substr(colon + 1);
  const bool port_ok = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoi(port) >= 1 && std::stoi(port) <= 65535;
  return qvn::platform::net_names::is_address_or_host_name(host) && port_ok
             ? std::string()
             : "must be HOST or HOST:PORT";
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
      ->check(check_api_url)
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

  app.add_option("--outbound-timeout", addr.outbound_timeout,
                 "seconds to wait for the upstream catalogue, the message service and the "
                 "node's own API (0: no time-out)")
      ->envname("VOD_OUTBOUND_TIMEOUT")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();

  vod::nfs::Settings nfs_settings;
  app.add_option("--peer-list-host", nfs_settings.peer_list_host,
                 "HOST[:PORT] of the CDN peer-list service")
      ->envname("VOD_PEER_LIST_HOST")
      ->check(check_host_port);
  app.add_option("--peer-metric-port", nfs_settings.peer_metric_port,
                 "port of the peer metric service on the origin node")
      ->envname("VOD_PEER_METRIC_PORT")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();

  host::ServeOptions serve_options;
  auto* serve = app.add_subcommand("serve", "load the modules, create the tables, serve the API");
  // Checked by serve before anything is loaded.
  serve->add_option("--listen", serve_options.listen, "HOST:PORT on a loopback address")
      ->capture_default_str();
  // The node serves at least two requests at a time; its calls of its own
  // API take no request thread (see serve).
  serve
      ->add_option("--threads", serve_options.threads,
                   "request threads at most (started on demand, ended when idle)")
      ->check(CLI::Range(2, 4096))
      ->capture_default_str();
  serve
      ->add_option("--answer-budget-mb", serve_options.answer_budget_mb,
                   "MiB of answers held in memory at most, however many clients read them")
      ->check(CLI::Range(16, 1 << 20))
      ->capture_default_str();
  serve
      ->add_option("--idle-sessions", serve_options.idle_sessions,
                   "database sessions kept open between requests (more are opened on demand)")
      ->check(CLI::Range(0, 256))
      ->capture_default_str();

  auto* migrate = app.add_subcommand("migrate", "create the media database tables and indexes");

  std::string settings_action;
  std::string settings_value;
  auto* settings =
      app.add_subcommand("settings", "engine settings: reload | iface|mode|origin VALUE");
  settings->add_option("action", settings_action, "reload, iface, mode or origin")->required();
  auto* value_opt = settings->add_option("value", settings_value, "the new value");

  std::string content_action;
  auto* content = app.add_subcommand("content", "content API commands: rebase");
  content->add_option("action", content_action, "rebase")->required();

  std::string nfs_action;
  std::string nfs_peer;
  auto* nfs =
      app.add_subcommand("nfs", "vod cloud NFS: mount [PEER_ID] | umount | choose | doctor");
  nfs->add_option("action", nfs_action, "mount, umount, choose or doctor")
      ->required()
      ->check(CLI::IsMember({"mount", "umount", "choose", "doctor"}));
  auto* nfs_peer_opt = nfs->add_option("peer_id", nfs_peer, "the peer to mount (mount only)");

  CLI11_PARSE(app, argc, argv);
  // Only a mount takes a peer: an argument after any other action is refused
  // like every other argument the command line does not expect.
  if (*nfs && nfs_action != "mount" && nfs_peer_opt->count())
    return app.exit(CLI::ExtrasError("The following argument was not expected: " + nfs_peer +
                                         "\nUsage: vodnode [OPTIONS] nfs mount [PEER_ID] | "
                                         "nfs umount | nfs choose | nfs doctor",
                                     CLI::ExitCodes::ExtrasError));

  platform::node_settings::set_addresses(addr);
  vod::nfs::set_settings(nfs_settings);

  try {
    // Absolute from here on: the backup's children run in other directories.
    platform::paths::set_root(root);
    if (*serve) return host::serve(serve_options);
    if (*migrate) return host::migrate();
    if (*settings)
      return host::settings(settings_action, value_opt->count() ? &settings_value : nullptr);
    if (*content) return host::content(content_action);
    if (*nfs) return host::nfs(nfs_action, nfs_peer_opt->count() ? &nfs_peer : nullptr);
  } catch (const std::exception& e) {
    std::cerr << "vodnode: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
