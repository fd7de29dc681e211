// The engine settings store, the node identity, the upstream catalogue
// client and the engine set-up and backup resources.
//
// `CONF` is the content of "/usr/local/etc/vod/engine.yml" as last loaded
// (a mapping, or null); `HEADERS` carries the two headers every upstream
// request sends (`uuid`, the node identifier from "/etc/qvn/node.uuid";
// `Hostname`, the node name taken once at load). `VOD` builds the upstream
// catalogue URLs from "vod.json", read anew by each object.
//
// Thread-safety: `CONF` and `HEADERS` are guarded by one lock and handed out
// as copies; a reader sees a whole earlier or later value. load_settings(),
// save(), cli() and the set-up may run concurrently with readers; the
// set-up and backup each run one at a time within the process. Settings
// files are replaced atomically (temporary file and rename).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/rest/request_parser.hpp"
#include "platform/rest/resource.hpp"

namespace qvn::vod::engine_settings {

using Json = nlohmann::ordered_json;
using Headers = platform::http::Headers;

// Loads the module: the broker and proxy modules, then `CONF` (null) and
// `HEADERS` (empty `uuid`, the node name), then load_settings(). Idempotent.
// Throws when the node name cannot be obtained.
void load();

// Re-creates `CONF` and `HEADERS` as a fresh load would and reads the
// settings again. Tests only.
void reset_for_tests();

// The configuration directory, "/usr/local/etc/vod", whatever the
// environment holds (files in it are resolved under the path root).
std::string path();

// A copy of the settings as last loaded (null until a load succeeds).
// Values take the reader's types: a timestamp is a proxy_setup::timestamp
// value.
Json CONF();

// A copy of the two request headers, `uuid` first, then `Hostname`.
Headers HEADERS();

// "engine": `CONF` as held (the file is not read). Any other name: the
// parsed "<path>/<module>.yml", read at each call. Throws
// std::invalid_argument for a name that is not only letters, digits, '_'
// and '-'; std::system_error or proxy_setup::YamlError for a missing or
// bad file.
Json get(std::string_view module = "engine");

// Writes `conf` (or `CONF` when null) as YAML to "<path>/engine.yml",
// atomically, mode 0644. `CONF` is unchanged. Throws std::system_error when
// the file cannot be written, YamlTextError when a value cannot be written.
void save(const Json& conf = nullptr);

// Reads the node identifier into `HEADERS` ("node uuid invalid" on standard
// output when it cannot) and "engine.yml" into `CONF` ("system not
// activated? <description>" when it cannot); a failed read keeps the
// earlier value. Never throws. (The settings store's `load`; the module
// loader is load().)
void load_settings();

// The settings command handler. `kwargs` holds the named arguments:
// "action" (required) and "value" (required by "iface", "mode", "origin");
// others are ignored. "reload" runs reload(); "iface", "mode" and "origin"
// reload the settings, set that entry of `CONF` to `value` and save;
// any other action does nothing. Throws std::invalid_argument for a
// missing argument or a value that fails its check (iface and origin: an
// IP address or host name; mode: one word), std::runtime_error when `CONF`
// is not a mapping; nothing is written then.
void cli(const Json& kwargs);

// Applies `CONF` to the node's services: prints "broker setup...", writes
// the level-9 and level-7 broker files, restarts vod-b9 then vod-b7 (an
// "error ..." line for a restart that exits non-zero; the next step still
// runs) and regenerates the gateway site. Throws when `CONF` has no
// `iface`, when a restart cannot be started, or when the gateway site
// fails.
void reload();

// True for a text without blanks, line breaks or control characters
// (valid UTF-8; the empty text too).
bool is_plain_word(std::string_view text);

// The node's network name as uname reports it now.
std::string node_name();

// A value the YAML writer cannot express (invalid UTF-8 text).
class YamlTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The YAML text of a value as "engine.yml" holds it: block mappings with
// keys in ascending order, "{}" for an empty mapping, texts plain only where
// a YAML 1.1 reader reads them back as the same text, else quoted (double
// quotes with escapes for non-ASCII and control characters), timestamps
// (proxy_setup::timestamp) plain as they were read, a final line feed.
// Throws YamlTextError.
std::string to_yaml(const Json& value);

// The upstream catalogue client: URLs built from the `host` and `port` of
// "<path>/vod.json" read at construction.
class VOD {
 public:
  // Throws std::system_error (file missing or unreadable),
  // nlohmann::json::parse_error (not JSON) or std::out_of_range (not an
  // object, or no `host` / `port`).
  VOD();

  Json host = "";
  Json port = "";

  // A copy of `HEADERS`, as every upstream request sends them.
  static Headers getHeadersUcat();

  // "/info/minimal" with "?offset=O", "&", "limit=L" for the given values
  // (appended as they are; an empty text counts as given).
  std::string getUrlMinimalUcat(const std::optional<std::string>& offset,
                                const std::optional<std::string>& limit) const;
  std::string getUrlCount() const;
  // The name as one percent-encoded path segment.
  std::string getUrlVodUcat(std::string_view vodName) const;
  std::string getUrlCategoriesUcat() const;
  std::string getUrlMultimediaUcat(long long idMultimedia) const;
  std::string getUrlMultimediaUcat(const Json& idMultimedia) const;
  std::string getUrlAvailablesUcat() const;
  std::string getUrlQuarantineUcat() const;

 private:
  std::string base() const;
};

// The engine set-up behind POST /engine: validates both values, prints
// them, saves `{"iface": iface}`, writes the level-9 broker file, starts
// vod-b9, writes the level-7 file, starts vod-b7 and loads the settings.
// Throws std::invalid_argument, before anything is written, for a value
// that is neither null, empty, an IP address nor a host name; another
// exception when a write fails or a start cannot run or exits non-zero
// (later steps do not run then).
void engine_setup(const Json& iface, const Json& origin);

struct BackupArchive {
  std::shared_ptr<const platform::rest::FileBody> file;  // the compressed archive, open
  std::string stamp;     // "%Y%m%dT%H%M%SZ"
  std::string filename;  // "<node name>.vod.<stamp>.tar.gz"
};

// Builds "/var/backups/vod/vod.<stamp>.tar.gz" from the settings files
// (*.yml, *.json) and fresh copies of the databases (*.db), 0600, after
// removing any archive of the same stamp. Throws when a listing fails, a
// child cannot start or exits non-zero, or the archive cannot be read;
// the uncompressed archive built so far stays behind then, a compressed
// one only when gzip completed it.
BackupArchive make_backup();

// POST answers 400 {"status": "400", "message": ...} for an invalid value;
// any other failure escapes (the REST layer's 500).
class Engine : public platform::rest::Resource {
 public:
  Engine();
  platform::rest::Response options(const platform::rest::Request& request) override;
  platform::rest::Response post(const platform::rest::Request& request) override;

 private:
  platform::rest::RequestParser parser_;
};

// GET answers the archive of make_backup(); a failure escapes (the REST
// layer's 500).
class Backup : public platform::rest::Resource {
 public:
  platform::rest::Response get(const platform::rest::Request& request) override;
};

}  // namespace qvn::vod::engine_settings
