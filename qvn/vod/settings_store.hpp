// The engine settings store and the settings command.
//
// `CONF` is the content of "/usr/local/etc/vod/engine.yml" as last loaded
// (a mapping, or null); `HEADERS` carries the two headers every upstream
// request sends (`uuid`, the node identifier from "/etc/qvn/node.uuid";
// `Hostname`, the node name taken once at load).
//
// Thread-safety: `CONF` and `HEADERS` are guarded by one lock and handed out
// as copies; a reader sees a whole earlier or later value. load_settings(),
// save() and cli() may run concurrently with readers. Settings files are
// replaced atomically (temporary file and rename), and save() and the
// commands hold SetupLock, so that commands run at once in several
// processes each keep their change.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/yaml.hpp"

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
// Values take the reader's types: a timestamp is a platform::yaml::timestamp
// value.
Json CONF();

// A copy of the two request headers, `uuid` first, then `Hostname`.
Headers HEADERS();

// "engine": `CONF` as held (the file is not read). Any other name: the
// parsed "<path>/<module>.yml", read at each call. Throws
// std::invalid_argument for a name that is not only letters, digits, '_'
// and '-'; std::system_error or platform::yaml::YamlError for a missing or
// bad file.
Json get(std::string_view module = "engine");

// Writes `conf` (or `CONF` when null) as YAML to "<path>/engine.yml",
// atomically, mode 0644, holding SetupLock. `CONF` is unchanged. Throws std::system_error when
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
// any other action does nothing; the reload, change and save are one
// sequence under SetupLock. Throws std::invalid_argument for a missing
// argument or a value that fails its check (iface and origin: an IP
// address or host name; mode: one word), std::runtime_error when `CONF` is
// not a mapping (its message says why the file was refused, when it was);
// nothing is written then.
void cli(const Json& kwargs);

// Applies `CONF` to the node's services: prints "broker setup...", writes
// the level-9 and level-7 broker files, restarts vod-b9 then vod-b7 and
// regenerates the gateway site. Each step runs whatever the earlier ones
// did (a failed one prints an "error ..." line); then throws
// std::runtime_error when any failed. Throws before any step when `CONF`
// has no `iface`, and std::invalid_argument with check_iface_value's
// message when its `iface` is not the address or name of one interface
// (the message the engine set-up gives); throws at once when a restart cannot be started or the
// gateway site cannot be written.
void reload();

// True for a text without blanks, line breaks or control characters
// (valid UTF-8; the empty text too).
bool is_plain_word(std::string_view text);

// The node's network name as uname reports it now.
std::string node_name();

// The settings writer's errors and text (platform/yaml::dump), as
// "engine.yml" holds it.
using platform::yaml::YamlTextError;
std::string to_yaml(const Json& value);

// The lock that serialises read-modify-write sequences on "engine.yml" and
// `CONF` (settings commands, set-ups, save()): within the process a mutex,
// across processes a lock on the configuration directory, which every
// writer of "engine.yml" holds while it writes. Taking it removes the
// temporary files that writers killed in the middle of a save left behind.
// A thread that holds it may take it again. Use it with std::lock_guard.
class SetupLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::optional<platform::files::DirectoryLock> directory_;
};
SetupLock& setup_mutex();

// Throws std::invalid_argument "<name> must be an IP address or a host
// name" unless `value` is null, empty, an IP address or a host name (a
// number counts as its text).
void check_host_value(const char* name, const Json& value);
// check_host_value for `iface`, which the brokers bind to: a wildcard
// address, which would open them on every interface, is refused too with
// "iface must be the address or name of one interface".
void check_iface_value(const Json& value);

}  // namespace qvn::vod::engine_settings
