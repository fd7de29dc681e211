/*
 * Builds the nginx site from the `iface` in engine.yml. server_name turns the value into the
 * server name, server8171 lays out the server block's rows around it, and site_text joins them
 * under "server {". config then writes that text, links it into sites-enabled and restarts nginx.
 * The same module sets up the process logger once, through load().
 */
#include "qvn/vod/proxy_setup.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/net_names.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/yaml.hpp"
#include "qvn/vod/broker_setup.hpp"

namespace qvn::vod::proxy_setup {
namespace {

namespace console = platform::console;
namespace paths = platform::paths;

// Makes setup_logger run only once, even when several threads call load() at the same time.
std::once_flag load_once;

// The text a settings value takes in the site: a text as it is, a number
// in decimal.
std::string server_name(const Json& iface) {
  std::string text = broker_setup::interface_text(iface);
  // An empty text becomes nginx's catch-all server name, so the directive stays valid.
  if (text.empty()) return "_";
  // A number's decimal text cannot end the directive; any other text must
  // be one address or host name.
  if (!platform::net_names::is_interface_name(text, iface.is_number())) {
    throw std::runtime_error("iface '" + text + "' is not an IP address or a host name");
  }
  return text;
}

}  // namespace

void Logger::warning(std::string_view message) const { console::warning(message); }
void Logger::error(std::string_view message) const { console::error(message); }
const Logger logger{};

void load() {
  std::call_once(load_once, [] { console::setup_logger(); });
}

std::vector<std::string> server8171(const Json& engine) {
  if (!engine.is_object()) throw std::runtime_error("the engine settings are not a mapping");
  if (!engine.contains("iface")) throw std::runtime_error("the engine settings have no 'iface'");
  const std::string name = server_name(engine.at("iface"));
  // Shared by both image locations: a per-host copy under /html/customs is tried before the URI
  // itself, else 404.
  const std::string try_files = "        try_files  /html/customs/$host$uri $uri =404;";
  // The first two rows already end in "\n", so site_text adds a blank line after each of them. The
  // regex location serves resized artwork: "/images/a.jpg_200_100" is rewritten to "/images/a.jpg"
  // and resized to 200 by 100.
  return {
      "    listen 8171;\n",
      "    listen [::]:8171 ipv6only=on;\n",
      "       server_name " + name + ";",
      "    root /var/www;",
      "    location / {",
      "        autoindex on;",
      "        autoindex_exact_size on;",
      "    }",
      "    location /images/ {",
      try_files,
      "    }",
      "    location ~ /images/(.+)\\.(jpg|gif|png|ioc|jpeg)_(\\d+)_(\\d+)$ {",
      try_files,
      "        autoindex on;",
      "        set $w $3;",
      "        set $h $4;",
      "        rewrite /images/(.+)\\.(jpg|gif|png|ioc|jpeg)_(\\d+)_(\\d+)$ /images/$1.$2 break;",
      "        image_filter resize $w $h;",
      "        image_filter_buffer 200M;",
      "    }",
      "}",
  };
}

std::string site_text(const Json& engine) {
  std::string out = "server {";
  for (const auto& row : server8171(engine)) {
    // Each row gets four more spaces on top of its own, so "    listen" ends up indented by eight.
    out += "\n    ";
    out += row;
  }
  // Ends the closing brace's line. With "server {", 21 rows and the two embedded breaks, that
  // makes 24 lines.
  out += "\n";
  return out;
}

bool config() {
  // The settings are read and parsed before anything is written, so a bad file changes nothing.
  const Json engine = platform::yaml::parse(
      platform::files::read_file(paths::resolve(kEngineSettingsFile), kEngineSettingsFile));
  const std::string content = site_text(engine);
  // The file is written before the link exists, so the link never points at a partial site.
  platform::files::write_file_atomically(paths::resolve(kSiteFile), content, 0644);

  // Whatever already has the link's name (a link to anywhere, a file, a
  // directory) is the operator's and stays.
  const std::filesystem::path link = paths::resolve(kSiteLink);
  // The link's target is the canonical path text, while the link itself is made at the resolved
  // location. EEXIST is tolerated, so a rerun still goes on to the restart.
  if (::symlink(kSiteFile, link.c_str()) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot link " + link.string());
  }

  auto result = platform::process::runner().run({"service", "nginx", "restart"});
  if (result.exit_status == 0) {
    console::line(" [OK]");
    return true;
  }
  // A non-zero exit is reported and returned as false, not thrown, so the caller decides what a
  // failed restart means.
  console::line("error service nginx restart exited with status " +
                std::to_string(result.exit_status));
  return false;
}

}  // namespace qvn::vod::proxy_setup
