#include "qvn/vod/engine_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/net_names.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pytext.hpp"
#include "platform/text.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/proxy_setup.hpp"

namespace qvn::vod::engine_settings {
namespace {

namespace console = platform::console;
namespace paths = platform::paths;
namespace process = platform::process;
namespace rest = platform::rest;
namespace fs = std::filesystem;

constexpr const char* kConfigDir = "/usr/local/etc/vod";
constexpr const char* kNodeUuidFile = "/etc/qvn/node.uuid";
constexpr const char* kBackupDir = "/var/backups/vod";
constexpr const char* kDatabaseDir = "/var/db/vod";

// Guards `loaded`; held across a whole module load.
std::mutex load_mu;
bool loaded = false;
// Guards conf and headers; held only to copy or replace them.
std::mutex state_mu;
Json conf = nullptr;
Headers headers;
// Serialises the read-modify-write sequences on engine.yml and `conf`
// (settings commands, set-ups) within the process, and backups, which
// share file names.
std::mutex setup_mu;
std::mutex backup_mu;

// ---- text helpers ----

// Decodes UTF-8; nullopt for invalid input (overlongs, surrogates, > U+10FFFF).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  bool valid = true;
  for (std::size_t i = 0; i < s.size() && valid;) out.push_back(platform::text::next_code_point(s, i, &valid));
  if (!valid) return std::nullopt;
  return out;
}

std::string encode_utf8(const std::vector<char32_t>& cps, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) platform::text::append_utf8(out, cps[i]);
  return out;
}

// White space as Unicode (and str.strip()) defines it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Reads a whole file at a canonical path; the error names the canonical path.
std::string read_file(const std::string& canonical) {
  return platform::files::read_file(paths::resolve(canonical), canonical);
}

// The parsed YAML of a settings file that must be valid UTF-8 text.
Json read_settings_file(const std::string& canonical) {
  std::string text = read_file(canonical);
  if (!decode_utf8(text)) throw std::runtime_error(canonical + " is not valid UTF-8 text");
  try {
    return proxy_setup::parse_yaml(text);
  } catch (const proxy_setup::YamlError& e) {
    throw proxy_setup::YamlError(canonical + ": " + e.what());
  }
}

// The node identifier: the first line (LF, CR or CRLF ends it), stripped.
std::string read_node_uuid() {
  std::string text = read_file(kNodeUuidFile);
  auto cps = decode_utf8(text);
  if (!cps) throw std::runtime_error("not valid UTF-8");
  std::size_t end = 0;
  while (end < cps->size() && (*cps)[end] != U'\n' && (*cps)[end] != U'\r') ++end;
  std::size_t begin = 0;
  while (begin < end && is_unicode_space((*cps)[begin])) ++begin;
  while (end > begin && is_unicode_space((*cps)[end - 1])) --end;
  return encode_utf8(*cps, begin, end);
}

// The text form of a value in a URL: a text as it is, a number in decimal.
std::string url_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return platform::pytext::str(value);
}

// ---- YAML writer ----

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether `text` written plain reads back as the same text to a YAML 1.1
// reader: in block context, as a value, as a key at the start of a line or
// as a whole document.
bool plain_is_safe(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  if (text.front() == ' ' || text.back() == ' ') return false;
  // Indicators that never start a plain scalar; "-", "?" and ":" do when a
  // non-blank follows ("-x", "?x", ":x").
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) {
    return false;
  }
  if (std::string_view("-?:").find(text.front()) != std::string_view::npos &&
      (text.size() == 1 || text[1] == ' ')) {
    return false;
  }
  // Document markers where a key or a document starts a line.
  if (text == "---" || text == "..." || starts_with(text, "--- ") || starts_with(text, "... ")) {
    return false;
  }
  if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos) return false;
  if (text.back() == ':') return false;
  // Booleans of the YAML 1.1 type set that our reader, like most, keeps as
  // text; the merge and value keys.
  if (text == "y" || text == "Y" || text == "n" || text == "N") return false;
  if (text == "<<" || text == "=") return false;
  // Whatever the reader types otherwise (numbers, booleans, null,
  // timestamps) stays text only when quoted.
  try {
    Json back = proxy_setup::parse_yaml("k: " + text);
    return back.is_object() && back.contains("k") && back["k"].is_string() &&
           back["k"].get<std::string>() == text;
  } catch (const std::exception&) {
    return false;
  }
}

std::string hex_escape(char prefix, char32_t cp, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*X", prefix, digits, static_cast<unsigned>(cp));
  return buf;
}

std::string double_quoted(const std::vector<char32_t>& cps) {
  std::string out = "\"";
  for (char32_t cp : cps) {
    switch (cp) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\0':
        out += "\\0";
        break;
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\v':
        out += "\\v";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          out += static_cast<char>(cp);
        } else if (cp <= 0xFF) {
          out += hex_escape('x', cp, 2);
        } else if (cp <= 0xFFFF) {
          out += hex_escape('u', cp, 4);
        } else {
          out += hex_escape('U', cp, 8);
        }
    }
  }
  return out + "\"";
}

std::string yaml_text(const std::string& text) {
  auto cps = decode_utf8(text);
  if (!cps) throw YamlTextError("a text value is not valid UTF-8");
  if (plain_is_safe(text)) return text;
  bool printable =
      std::all_of(cps->begin(), cps->end(), [](char32_t c) { return c >= 0x20 && c <= 0x7E; });
  if (printable) {
    std::string out = "'";
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  return double_quoted(*cps);
}

std::string yaml_float(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::string s = platform::pytext::str(Json(v));
  // "1e+17" would read back as text: YAML 1.1 floats need a fraction dot.
  if (s.find('.') == std::string::npos && s.find('e') != std::string::npos) {
    s.insert(s.find('e'), ".0");
  }
  return s;
}

std::string yaml_scalar(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float:
      return yaml_float(v.get<double>());
    case Json::value_t::string:
      return yaml_text(v.get<std::string>());
    case Json::value_t::object:
      return "{}";
    case Json::value_t::array:
      return "[]";
    case Json::value_t::binary:
      // A timestamp as it was read, plain, so that it stays a timestamp.
      if (auto text = proxy_setup::timestamp_text(v);
          text && proxy_setup::is_timestamp_text(*text)) {
        return *text;
      }
      throw YamlTextError("a binary value has no YAML form");
    default:
      throw YamlTextError("a value has no YAML form");
  }
}

bool is_nonempty_collection(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void emit_node(std::string& out, const Json& v, std::size_t indent);

void emit_map(std::string& out, const Json& map, std::size_t indent) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());  // byte order of UTF-8 is code-point order
  for (const auto& key : keys) {
    const Json& value = map.at(key);
    out += std::string(indent, ' ') + yaml_text(key) + ":";
    if (value.is_object() && !value.empty()) {
      out += "\n";
      emit_map(out, value, indent + 2);
    } else if (value.is_array() && !value.empty()) {
      out += "\n";
      emit_node(out, value, indent);
    } else {
      out += " " + yaml_scalar(value) + "\n";
    }
  }
}

// Sequence items start with "- " at `indent`; a nested collection opens on
// the item's own line.
void emit_seq(std::string& out, const Json& seq, std::size_t indent) {
  for (const auto& item : seq) {
    if (is_nonempty_collection(item)) {
      std::string nested;
      emit_node(nested, item, indent + 2);
      nested.replace(indent, 2, "- ");
      out += nested;
    } else {
      out += std::string(indent, ' ') + "- " + yaml_scalar(item) + "\n";
    }
  }
}

void emit_node(std::string& out, const Json& v, std::size_t indent) {
  if (v.is_object() && !v.empty()) {
    emit_map(out, v, indent);
  } else if (v.is_array() && !v.empty()) {
    emit_seq(out, v, indent);
  } else {
    out += std::string(indent, ' ') + yaml_scalar(v) + "\n";
  }
}

// ---- value checks ----

void check_host_value(const char* name, const Json& value) {
  if (value.is_null()) return;
  std::string text = broker_setup::interface_text(value);
  if (!text.empty() && !platform::net_names::is_address_or_host_name(text)) {
    throw std::invalid_argument(std::string(name) + " must be an IP address or a host name");
  }
}

void check_value(const std::string& action, const Json& value) {
  if (action == "mode") {
    if (!value.is_null() && !is_plain_word(broker_setup::interface_text(value))) {
      throw std::invalid_argument(
          "mode must be one word (no blanks, line breaks or control characters)");
    }
    return;
  }
  check_host_value(action.c_str(), value);
}

void restart(const std::string& service) {
  auto result = process::runner().run({"service", service, "restart"});
  if (result.exit_status != 0) {
    console::line("error service " + service + " restart exited with status " +
                  std::to_string(result.exit_status));
  }
}

void start(const std::string& service) {
  auto result = process::runner().run({"service", service, "start"});
  if (result.exit_status != 0) {
    throw std::runtime_error("service " + service + " start exited with status " +
                             std::to_string(result.exit_status));
  }
}

void init_state() {
  std::string hostname = node_name();
  std::lock_guard lock(state_mu);
  conf = nullptr;
  headers = {{"uuid", ""}, {"Hostname", hostname}};
}

}  // namespace

// ---- module ----

namespace {
// Called with load_mu held.
void load_module() {
  broker_setup::load();
  proxy_setup::load();
  init_state();
  load_settings();
  loaded = true;
}
}  // namespace

void load() {
  std::lock_guard lock(load_mu);
  if (!loaded) load_module();
}

void reset_for_tests() {
  std::lock_guard lock(load_mu);
  load_module();
}

std::string path() { return kConfigDir; }

Json CONF() {
  std::lock_guard lock(state_mu);
  return conf;
}

Headers HEADERS() {
  std::lock_guard lock(state_mu);
  return headers;
}

std::string node_name() {
  struct utsname u;
  if (::uname(&u) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return u.nodename;
}

bool is_plain_word(std::string_view text) {
  auto cps = decode_utf8(text);
  if (!cps) return false;
  for (char32_t c : *cps) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || is_unicode_space(c)) return false;
  }
  return true;
}

std::string to_yaml(const Json& value) {
  std::string out;
  emit_node(out, value, 0);
  return out;
}

Json get(std::string_view module) {
  if (module == "engine") return CONF();
  bool plain = !module.empty() && std::all_of(module.begin(), module.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!plain) {
    throw std::invalid_argument("settings name must be letters, digits, '_' or '-'");
  }
  return read_settings_file(path() + "/" + std::string(module) + ".yml");
}

void save(const Json& conf_to_save) {
  const Json data = conf_to_save.is_null() ? CONF() : conf_to_save;
  const std::string text = to_yaml(data);
  platform::files::write_file_atomically(paths::resolve(path() + "/engine.yml"), text, 0644);
}

void load_settings() {
  try {
    std::string uuid = read_node_uuid();
    std::lock_guard lock(state_mu);
    for (auto& [key, value] : headers) {
      if (key == "uuid") value = uuid;
    }
  } catch (const std::exception&) {
    console::line("node uuid invalid");
  }
  try {
    Json loaded = read_settings_file(path() + "/engine.yml");
    std::lock_guard lock(state_mu);
    conf = std::move(loaded);
  } catch (const std::exception& e) {
    console::line(std::string("system not activated? ") + e.what());
  }
}

void cli(const Json& kwargs) {
  if (!kwargs.is_object() || !kwargs.contains("action")) {
    throw std::invalid_argument("missing required argument: 'action'");
  }
  const Json& action_value = kwargs.at("action");
  const std::string action = action_value.is_string() ? action_value.get<std::string>() : "";
  if (action == "reload") {
    reload();
    return;
  }
  if (action != "iface" && action != "mode" && action != "origin") return;

  std::lock_guard sequence(setup_mu);
  load_settings();
  if (!kwargs.contains("value")) throw std::invalid_argument("missing required argument: 'value'");
  const Json& value = kwargs.at("value");
  check_value(action, value);
  {
    std::lock_guard lock(state_mu);
    if (!conf.is_object()) {
      throw std::runtime_error("the engine settings are not a mapping; cannot set " + action);
    }
    conf[action] = value;
  }
  save();
}

void reload() {
  console::line("broker setup...");
  const Json settings = CONF();
  if (!settings.is_object()) throw std::runtime_error("the engine settings are not a mapping");
  if (!settings.contains("iface")) throw std::runtime_error("the engine settings have no 'iface'");
  broker_setup::BrokerConfig::setup(9, true, settings.at("iface"));
  broker_setup::BrokerConfig::setup(7, true, CONF().value("iface", Json(nullptr)));
  restart("vod-b9");
  restart("vod-b7");
  proxy_setup::config();
}

// ---- VOD ----

VOD::VOD() {
  const std::string text = read_file(path() + "/vod.json");
  Json doc = Json::parse(text);
  if (!doc.is_object()) throw std::out_of_range("vod.json does not hold an object");
  if (!doc.contains("host")) throw std::out_of_range("vod.json has no 'host'");
  if (!doc.contains("port")) throw std::out_of_range("vod.json has no 'port'");
  host = doc.at("host");
  port = doc.at("port");
}

Headers VOD::getHeadersUcat() { return HEADERS(); }

std::string VOD::base() const { return "http://" + url_text(host) + ":" + url_text(port); }

std::string VOD::getUrlMinimalUcat(const std::optional<std::string>& offset,
                                   const std::optional<std::string>& limit) const {
  std::string query;
  if (offset) query += "?offset=" + *offset;
  if (offset && limit) query += "&";
  if (limit) query += (offset ? "" : "?") + std::string("limit=") + *limit;
  return base() + "/info/minimal" + query;
}

std::string VOD::getUrlCount() const { return base() + "/info/count"; }

std::string VOD::getUrlVodUcat(std::string_view vodName) const {
  return base() + "/info/full/" + platform::http::quote_path_segment(vodName);
}

std::string VOD::getUrlCategoriesUcat() const { return base() + "/categories"; }

std::string VOD::getUrlMultimediaUcat(long long idMultimedia) const {
  return base() + "/multimedia/" + std::to_string(idMultimedia);
}

std::string VOD::getUrlMultimediaUcat(const Json& idMultimedia) const {
  return base() + "/multimedia/" + platform::http::quote_path_segment(url_text(idMultimedia));
}

std::string VOD::getUrlAvailablesUcat() const { return base() + "/availables"; }

std::string VOD::getUrlQuarantineUcat() const { return base() + "/quarantine"; }

// ---- engine set-up ----

void engine_setup(const Json& iface, const Json& origin) {
  check_host_value("iface", iface);
  check_host_value("origin", origin);
  console::line(platform::pytext::str(Json{{"iface", iface}, {"origin", origin}}));

  std::lock_guard sequence(setup_mu);
  // The set-up replaces the whole file: only `iface` stays.
  save(Json{{"iface", iface}});
  if (!broker_setup::BrokerConfig::setup(9, true, iface)) {
    throw std::runtime_error("the level-9 broker configuration could not be written");
  }
  start("vod-b9");
  if (!broker_setup::BrokerConfig::setup(7, true, iface)) {
    throw std::runtime_error("the level-7 broker configuration could not be written");
  }
  start("vod-b7");
  load_settings();
}

// ---- backup ----

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names in listing order (the directory's own order, not sorted).
std::vector<std::string> list_names(const std::string& canonical) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(paths::resolve(canonical), ec);
  if (ec) throw std::system_error(ec, "cannot list " + canonical);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw std::system_error(ec, "cannot list " + canonical);
  return names;
}

// A database name the SQLite shell's ".backup" takes literally and that no
// tool reads as an option.
bool is_safe_database_name(const std::string& name) {
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
}

void run_checked(const process::Argv& argv, const fs::path& cwd) {
  process::Options options;
  options.cwd = cwd;
  auto result = process::runner().run(argv, options);
  if (result.exit_status != 0) {
    throw std::runtime_error(argv[0] + " exited with status " + std::to_string(result.exit_status));
  }
}

// What a failed backup leaves: the uncompressed archive built so far stays
// (unless nothing was added to it: then it is only the empty file made at
// the start); a compressed archive stays only once gzip has completed it,
// so a half-written one is never left to be served.
class BackupCleanup {
 public:
  BackupCleanup(fs::path tar, fs::path gz) : tar_(std::move(tar)), gz_(std::move(gz)) {}
  BackupCleanup(const BackupCleanup&) = delete;
  BackupCleanup& operator=(const BackupCleanup&) = delete;
  ~BackupCleanup() {
    if (done_) return;
    std::error_code ec;
    if (!compressed_) fs::remove(gz_, ec);
    if (fs::is_regular_file(tar_, ec) && fs::file_size(tar_, ec) == 0 && !ec) fs::remove(tar_, ec);
  }
  void compressed() { compressed_ = true; }
  void done() { done_ = true; }

 private:
  fs::path tar_;
  fs::path gz_;
  bool compressed_ = false;
  bool done_ = false;
};

}  // namespace

BackupArchive make_backup() {
  std::lock_guard lock(backup_mu);
  BackupArchive archive;
  archive.stamp = platform::pytext::strftime(platform::clock::now_utc(), "%Y%m%dT%H%M%SZ");
  const std::string tar_name = "vod." + archive.stamp + ".tar";
  const std::string gz_name = tar_name + ".gz";
  const fs::path work = paths::resolve(kBackupDir);
  if (!fs::is_directory(work)) {
    throw std::runtime_error(std::string("the backup directory ") + kBackupDir + " is missing");
  }
  // An archive left by an earlier backup of the same second is never served
  // nor appended to.
  std::error_code ec;
  fs::remove(work / tar_name, ec);
  fs::remove(work / gz_name, ec);
  BackupCleanup cleanup(work / tar_name, work / gz_name);

  // The archive exists from the start with its final mode; gzip keeps it.
  int fd = ::open((work / tar_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tar_name);
  ::fchmod(fd, 0600);
  ::close(fd);

  const std::string root = paths::root().string();
  std::size_t members = 0;
  for (const auto& name : list_names(kConfigDir)) {
    if (!ends_with(name, ".yml") && !ends_with(name, ".json")) continue;
    // Added relative to the root, so members are "usr/local/etc/vod/<name>".
    run_checked(
        {"tar", "-rf", tar_name, "-C", root, "--", std::string(kConfigDir + 1) + "/" + name}, work);
    ++members;
  }
  for (const auto& name : list_names(kDatabaseDir)) {
    if (!ends_with(name, ".db")) continue;
    if (!is_safe_database_name(name)) {
      throw std::runtime_error("cannot back up the database file '" + name +
                               "': unsupported characters in its name");
    }
    const fs::path db = paths::resolve(std::string(kDatabaseDir) + "/" + name);
    run_checked({"sqlite3", db.string(), ".backup " + name}, work);
    fs::permissions(work / name, fs::perms::owner_read | fs::perms::owner_write, ec);
    run_checked({"tar", "-rf", tar_name, "--", name}, work);
    ++members;
  }
  if (members == 0) throw std::runtime_error("nothing to back up");
  run_checked({"gzip", tar_name}, work);
  cleanup.compressed();

  // Opened under the lock: a later backup of the same second replaces the name.
  archive.file = std::make_shared<const platform::rest::FileBody>(work / gz_name, gz_name);
  archive.filename = node_name() + ".vod." + archive.stamp + ".tar.gz";
  cleanup.done();
  return archive;
}

// ---- resources ----

Engine::Engine() {
  parser_.add_argument("iface", rest::ArgType::Str, false, rest::Location::Json);
  parser_.add_argument("origin", rest::ArgType::Str, false, rest::Location::Json);
}

rest::Response Engine::options(const rest::Request&) {
  rest::Response response = rest::Response::empty(200);
  response.headers = {{"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Headers", "Accept,Content-Type"},
                      {"Access-Control-Allow-Methods", "GET,PUT,POST,DELETE"}};
  return response;
}

// Any other failure escapes to the REST layer, which answers 500 without
// the failure's text (it names paths and exit statuses).
rest::Response Engine::post(const rest::Request& request) {
  Json args = parser_.parse_args(request);
  try {
    engine_setup(args["iface"], args["origin"]);
  } catch (const std::invalid_argument& e) {
    throw rest::HttpError(400, Json{{"status", "400"}, {"message", e.what()}}, e.what());
  }
  return rest::Response::json(nullptr, 200);
}

rest::Response Backup::get(const rest::Request&) {
  BackupArchive archive = make_backup();
  return rest::Response::file_body(
      std::move(archive.file), "application/gzip",
      {{"Content-Disposition", "attachment; filename=" + archive.filename}});
}

}  // namespace qvn::vod::engine_settings
