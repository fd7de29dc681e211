// The engine set-up and backup: the function and resource behind POST
// /engine, and the archive of the settings and databases behind GET
// /backup.
//
// Thread-safety: set-ups run one at a time within the process (with the
// settings commands), and so do backups.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/rest/request_parser.hpp"
#include "platform/rest/resource.hpp"

namespace qvn::vod::engine_settings {

using Json = nlohmann::ordered_json;

// The engine set-up behind POST /engine: validates both values, prints
// them, saves `{"iface": iface}`, writes the level-9 broker file, starts
// vod-b9, writes the level-7 file, starts vod-b7 and loads the settings.
// Throws std::invalid_argument, before anything is printed or written, for
// an `iface` that is null or a wildcard ("iface must be the address or name
// of one interface") and for a value that is neither empty, an IP address
// nor a host name (`origin` may be null); another exception when a write
// fails or a start cannot run or exits non-zero (later steps do not run
// then).
void engine_setup(const Json& iface, const Json& origin);

struct BackupArchive {
  std::shared_ptr<const platform::rest::FileBody> file;  // the compressed archive, open
  std::string stamp;                                     // "%Y%m%dT%H%M%SZ"
  std::string filename;                                  // "<node name>.vod.<stamp>.tar.gz"
};

// Builds "/var/backups/vod/vod.<stamp>.tar.gz" from the settings files
// (*.yml, *.json) and fresh copies of the databases (*.db), 0600, after
// removing any archive of the same stamp. Throws when a listing fails, a
// child cannot start or exits non-zero, or the archive cannot be read;
// the uncompressed archive built so far stays behind then, a compressed
// one only when gzip completed it.
BackupArchive make_backup();

inline constexpr const char* kEngineBodyMessage =
    "the request body must be a JSON object sent as application/json";

// Why a POST /engine body cannot be taken: nullopt for no body, or a JSON
// object sent with a JSON media type (application/json, */*+json); the
// message otherwise (malformed JSON, an array or other value, a form,
// text, no content type).
std::optional<std::string> engine_body_error(const platform::rest::Request& request);

// POST answers 400 {"status": "400", "message": ...} for a body that is
// not a JSON object or an invalid value, before anything changes; any
// other failure escapes (the REST layer's 500).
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
