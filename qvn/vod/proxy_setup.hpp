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

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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
// float, boolean, null, timestamp; anything else stays text); quoted
// scalars are text; "<<" merge keys are applied; an empty document gives
// null. Mapping keys keep their text. Throws YamlError.
Json parse_yaml(std::string_view text);

// A YAML timestamp ("2024-01-31", "2001-12-14 21:59:43.10 -5") is held as
// binary data of this subtype whose bytes are the scalar's own text: it is
// never taken for text, and the settings writer writes it back unchanged
// and plain.
inline constexpr std::uint8_t kTimestampSubtype = 0x74;

// True for a text of the YAML 1.1 timestamp form (not checked as a date).
bool is_timestamp_text(std::string_view text);

// The timestamp value of `text`. Throws YamlError for a text that is not
// of the timestamp form.
Json timestamp(std::string_view text);

// The text of a timestamp value; nullopt for any other value.
std::optional<std::string> timestamp_text(const Json& value);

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
// else "error service nginx restart exited with status N". Throws on a
// missing or bad settings file (nothing touched), a failed write (no link,
// no restart), a failed link (no restart) or a restart that cannot start.
void config();

}  // namespace qvn::vod::proxy_setup
