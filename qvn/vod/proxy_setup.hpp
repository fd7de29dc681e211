// The gateway site generator and the process logger set-up.
//
// config() turns the `iface` of the engine settings file into the nginx
// site "/etc/nginx/sites-available/vod" (a server on port 8171 over
// /var/www with on-the-fly artwork resizing), enables it and restarts
// nginx. Loading the module configures the process logger.
//
// The module also holds the engine settings' YAML reader (YAML 1.1 typing
// of plain scalars), since this generator reads "engine.yml" itself rather
// than the settings held in memory.
//
// Thread-safety: config() takes no lock and blocks until the restart ends;
// the reader functions are pure.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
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

// A document that is not valid YAML, or holds what the settings cannot
// carry (a non-scalar key, an unknown tag).
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one YAML document. Plain scalars take the YAML 1.1 types (integer,
// float, boolean, null; anything else, timestamps included, stays text);
// quoted scalars are text; "<<" merge keys are applied; an empty document
// gives null. Mapping keys keep their text. Throws YamlError.
Json parse_yaml(std::string_view text);

// Reads and parses a whole file (a resolved path). Throws
// std::system_error when it cannot be read, YamlError when it cannot be
// parsed.
Json read_yaml_file(const std::filesystem::path& path);

// The 21 rows of the server block's body. `engine` must be a mapping with
// an `iface` (text, number or boolean; null or empty gives the catch-all
// name "_"). Throws std::runtime_error for a missing key or a value that is
// not an address or a host name.
std::vector<std::string> server8171(const Json& engine);

// The whole site file (24 lines, each ending in "\n").
std::string site_text(const Json& engine);

// Reads the engine settings file, writes the site file (atomically, 0644),
// links it into sites-enabled unless something already has the link's
// name, runs `service nginx restart` and prints " [OK]" when it exits 0,
// else "error service nginx restart exited with status N". Throws on a
// missing or bad settings file (nothing touched), a failed write (no link,
// no restart), a failed link (no restart) or a restart that cannot start.
void config();

}  // namespace qvn::vod::proxy_setup
