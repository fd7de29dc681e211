// The gateway site generator and the process logger set-up.
//
// config() turns the `iface` of the engine settings file into the nginx
// site "/etc/nginx/sites-available/vod" (a server on port 8171 over
// /var/www with on-the-fly artwork resizing), enables it and restarts
// nginx. Loading the module configures the process logger.
//
// The generator reads "engine.yml" itself rather than the settings held in
// memory.
//
// Thread-safety: config() takes no lock and blocks until the restart ends.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::vod::proxy_setup {

using Json = nlohmann::ordered_json;

inline constexpr const char* kEngineSettingsFile = "/usr/local/etc/vod/engine.yml";
inline constexpr const char* kSiteFile = "/etc/nginx/sites-available/vod";
inline constexpr const char* kSiteLink = "/etc/nginx/sites-enabled/vod";

// The process-wide logger as the engine's modules use it: warnings and
// errors as "LEVEL:root:message" lines on standard error.
struct Logger {
  void warning(std::string_view message) const;
  void error(std::string_view message) const;
};
extern const Logger logger;

// Loads the module: sets up the process logger with its defaults.
// Idempotent.
void load();

// The 21 rows of the server block's body. `engine` must be a mapping with
// an `iface` (text, number or boolean; null or empty gives the catch-all
// name "_"). Throws std::runtime_error for a missing key or a value other
// than a number that is not an address or a host name.
std::vector<std::string> server8171(const Json& engine);

// The whole site file (24 lines, each ending in "\n").
std::string site_text(const Json& engine);

// Reads the engine settings file, writes the site file (atomically, 0644),
// links it into sites-enabled unless something already has the link's
// name, runs `service nginx restart` and prints " [OK]" when it exits 0,
// else "error service nginx restart exited with status N". Returns whether
// the restart exited 0. Throws on a missing or bad settings file (nothing
// touched), a failed write (no link, no restart), a failed link (no
// restart) or a restart that cannot start.
bool config();

}  // namespace qvn::vod::proxy_setup
