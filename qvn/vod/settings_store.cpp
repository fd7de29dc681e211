#include "qvn/vod/settings_store.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/net_names.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pytext_chars.hpp"
#include "platform/text.hpp"
#include "platform/yaml.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/proxy_setup.hpp"

namespace qvn::vod::engine_settings {
namespace {

namespace console = platform::console;
namespace paths = platform::paths;
namespace process = platform::process;

constexpr const char* kConfigDir = "/usr/local/etc/vod";
constexpr const char* kNodeUuidFile = "/etc/qvn/node.uuid";

// Guards `loaded`; held across a whole module load.
std::mutex load_mu;
bool loaded = false;
// Guards conf and headers; held only to copy or replace them.
std::mutex state_mu;
Json conf = nullptr;
// Why the last read of engine.yml failed; empty after a successful one.
std::string conf_problem;
Headers headers;
SetupLock setup_mu;
// How many times this thread holds setup_mu.
thread_local int setup_depth = 0;

// ---- text helpers ----

// Decodes UTF-8; nullopt for invalid input (overlongs, surrogates, > U+10FFFF).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  bool valid = true;
  for (std::size_t i = 0; i < s.size() && valid;)
    out.push_back(platform::text::next_code_point(s, i, &valid));
  if (!valid) return std::nullopt;
  return out;
}

std::string encode_utf8(const std::vector<char32_t>& cps, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) platform::text::append_utf8(out, cps[i]);
  return out;
}

// Reads a whole file at a canonical path; the error names the canonical path.
std::string read_file(const std::string& canonical) {
  return platform::files::read_file(paths::resolve(canonical), canonical);
}

// The parsed YAML of a settings file that must be valid UTF-8 text.
Json read_settings_file(const std::string& canonical) {
  std::string text = read_file(canonical);
  if (!platform::text::valid_utf8(text))
    throw std::runtime_error(canonical + " is not valid UTF-8 text");
  try {
    return platform::yaml::parse(text);
  } catch (const platform::yaml::YamlError& e) {
    throw platform::yaml::YamlError(canonical + ": " + e.what());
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
  while (begin < end && platform::pytext::is_space((*cps)[begin])) ++begin;
  while (end > begin && platform::pytext::is_space((*cps)[end - 1])) --end;
  return encode_utf8(*cps, begin, end);
}

void check_value(const std::string& action, const Json& value) {
  if (action == "mode") {
    if (!value.is_null() && !is_plain_word(broker_setup::interface_text(value))) {
      throw std::invalid_argument(
          "mode must be one word (no blanks, line breaks or control characters)");
    }
    return;
  }
  if (action == "iface") {
    check_iface_value(value);
    return;
  }
  check_host_value(action.c_str(), value);
}

// Runs one step of a reload and counts it when it fails; the next step
// still runs. A step that cannot run at all (a restart that cannot start)
// ends the reload.
template <class Step>
void reload_step(int& failures, Step step) {
  if (!step()) ++failures;
}

bool restart(const std::string& service) {
  auto result = process::runner().run({"service", service, "restart"});
  if (result.exit_status != 0) {
    console::line("error service " + service + " restart exited with status " +
                  std::to_string(result.exit_status));
    return false;
  }
  return true;
}

void init_state() {
  std::string hostname = node_name();
  std::lock_guard lock(state_mu);
  conf = nullptr;
  conf_problem.clear();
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
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || platform::pytext::is_space(c))
      return false;
  }
  return true;
}

std::string to_yaml(const Json& value) { return platform::yaml::dump(value); }

void SetupLock::lock() {
  if (setup_depth++ > 0) return;
  mu_.lock();
  try {
    directory_.emplace(paths::resolve(kConfigDir));
    // Every writer of engine.yml holds this lock while its temporary file
    // exists: any such file now is a dead writer's.
    if (directory_->held()) {
      platform::files::remove_stale_temporaries(
          paths::resolve(std::string(kConfigDir) + "/engine.yml"));
    }
  } catch (...) {
    directory_.reset();
    mu_.unlock();
    --setup_depth;
    throw;
  }
}

void SetupLock::unlock() {
  if (--setup_depth > 0) return;
  directory_.reset();
  mu_.unlock();
}

SetupLock& setup_mutex() { return setup_mu; }

void check_host_value(const char* name, const Json& value) {
  if (value.is_null()) return;
  // A number given here is taken as its text, like any other value.
  if (!platform::net_names::is_interface_name(broker_setup::interface_text(value), false)) {
    throw std::invalid_argument(std::string(name) + " must be an IP address or a host name");
  }
}

void check_iface_value(const Json& value) {
  // Every spelling of a wildcard gets the same answer, "0.0" as "0.0.0.0".
  if (broker_setup::is_wildcard_interface(value)) {
    throw std::invalid_argument(broker_setup::kWildcardInterfaceMessage);
  }
  check_host_value("iface", value);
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
  std::lock_guard writer(setup_mu);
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
    conf_problem.clear();
  } catch (const std::exception& e) {
    console::line(std::string("system not activated? ") + e.what());
    std::lock_guard lock(state_mu);
    conf_problem = e.what();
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
      // The command's caller sees why the file was refused, not only that.
      if (!conf_problem.empty())
        throw std::runtime_error("cannot set " + action + ": " + conf_problem);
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
  // The file is written by hand too: a value the engine set-up would refuse
  // (a wildcard, or an unquoted IPv6 address that the reader takes as a
  // base-60 number) is refused here with the same message, before any
  // broker file or service changes.
  check_iface_value(settings.at("iface"));
  // Every step runs whatever the earlier ones did; the reload fails after
  // them when any failed.
  int failures = 0;
  reload_step(failures,
              [&] { return broker_setup::BrokerConfig::setup(9, true, settings.at("iface")); });
  reload_step(failures, [] {
    return broker_setup::BrokerConfig::setup(7, true, CONF().value("iface", Json(nullptr)));
  });
  reload_step(failures, [] { return restart("vod-b9"); });
  reload_step(failures, [] { return restart("vod-b7"); });
  reload_step(failures, [] { return proxy_setup::config(); });
  if (failures > 0) {
    throw std::runtime_error("reload: " + std::to_string(failures) + " of 5 steps failed");
  }
}

}  // namespace qvn::vod::engine_settings
