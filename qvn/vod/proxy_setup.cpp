#include "qvn/vod/proxy_setup.hpp"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/net_names.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/broker_setup.hpp"

namespace qvn::vod::proxy_setup {
namespace {

namespace console = platform::console;
namespace paths = platform::paths;

std::once_flag load_once;

// The implicit types of plain scalars, as YAML 1.1 resolvers define them.
const std::regex& bool_re() {
  static const std::regex re(
      "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return re;
}
const std::regex& int_re() {
  static const std::regex re(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  return re;
}
const std::regex& float_re() {
  static const std::regex re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return re;
}
const std::regex& null_re() {
  static const std::regex re("~|null|Null|NULL|");
  return re;
}
const std::regex& timestamp_re() {
  static const std::regex re(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?");
  return re;
}

std::string strip_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Splits off the sign; returns -1 or 1.
int take_sign(std::string& s) {
  int sign = 1;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1;
    s.erase(0, 1);
  }
  return sign;
}

Json to_int(std::string_view text) {
  std::string s = strip_underscores(text);
  int sign = take_sign(s);
  errno = 0;
  long long value = 0;
  if (s == "0") {
    value = 0;
  } else if (s.rfind("0b", 0) == 0) {
    value = std::strtoll(s.c_str() + 2, nullptr, 2);
  } else if (s.rfind("0x", 0) == 0) {
    value = std::strtoll(s.c_str() + 2, nullptr, 16);
  } else if (s[0] == '0') {
    value = std::strtoll(s.c_str(), nullptr, 8);
  } else if (s.find(':') != std::string::npos) {
    // Base 60: "1:20" is 80.
    std::stringstream parts(s);
    std::string part;
    while (std::getline(parts, part, ':'))
      value = value * 60 + std::strtoll(part.c_str(), nullptr, 10);
  } else {
    value = std::strtoll(s.c_str(), nullptr, 10);
  }
  // Beyond 64 bits the value is kept as its text.
  if (errno == ERANGE) return std::string(text);
  return sign * value;
}

Json to_float(std::string_view text) {
  std::string s = strip_underscores(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int sign = take_sign(s);
  if (s == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (s.find(':') != std::string::npos) {
    double value = 0;
    std::stringstream parts(s);
    std::string part;
    while (std::getline(parts, part, ':')) value = value * 60 + std::strtod(part.c_str(), nullptr);
    return sign * value;
  }
  return sign * std::strtod(s.c_str(), nullptr);
}

Json resolve_plain(const std::string& text) {
  if (std::regex_match(text, null_re())) return nullptr;
  if (std::regex_match(text, bool_re())) {
    char c = text[0];
    return c == 'y' || c == 'Y' || c == 't' || c == 'T' || text == "on" || text == "On" ||
           text == "ON";
  }
  if (std::regex_match(text, int_re())) return to_int(text);
  if (std::regex_match(text, float_re())) return to_float(text);
  if (std::regex_match(text, timestamp_re())) return timestamp(text);
  return text;
}

Json convert(const YAML::Node& node);

Json convert_tagged_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "?") return resolve_plain(text);
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
  if (tag == "tag:yaml.org,2002:timestamp") return timestamp(text);
  if (tag == "tag:yaml.org,2002:null") return nullptr;
  if (tag == "tag:yaml.org,2002:bool" && std::regex_match(text, bool_re())) {
    return resolve_plain(text);
  }
  if (tag == "tag:yaml.org,2002:int" && std::regex_match(text, int_re())) return to_int(text);
  if (tag == "tag:yaml.org,2002:float" &&
      (std::regex_match(text, float_re()) || std::regex_match(text, int_re()))) {
    return to_float(text);
  }
  throw YamlError("cannot read the value '" + text + "' tagged " + tag);
}

void merge_into(Json& target, const Json& source) {
  if (!source.is_object()) throw YamlError("a merge key needs a mapping");
  for (const auto& [key, value] : source.items()) {
    if (!target.contains(key)) target[key] = value;
  }
}

Json convert_map(const YAML::Node& node) {
  Json out = Json::object();
  std::vector<Json> merges;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    if (key.IsNull()) {
      out[""] = convert(entry.second);
      continue;
    }
    if (!key.IsScalar()) throw YamlError("a mapping key must be a scalar");
    if (key.Tag() == "?" && key.Scalar() == "<<") {
      merges.push_back(convert(entry.second));
      continue;
    }
    out[key.Scalar()] = convert(entry.second);
  }
  for (const auto& merge : merges) {
    if (merge.is_array()) {
      for (const auto& m : merge) merge_into(out, m);
    } else {
      merge_into(out, merge);
    }
  }
  return out;
}

Json convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return convert_tagged_scalar(node);
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(convert(item));
      return out;
    }
    case YAML::NodeType::Map:
      return convert_map(node);
  }
  return nullptr;
}

// The text a settings value takes in the site: a text as it is, a number
// in decimal.
std::string server_name(const Json& iface) {
  std::string text = broker_setup::interface_text(iface);
  if (text.empty()) return "_";
  // A number's decimal text cannot end the directive; any other text must
  // be one address or host name.
  if (!iface.is_number() && !platform::net_names::is_address_or_host_name(text)) {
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

Json parse_yaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
  return convert(root);
}

bool is_timestamp_text(std::string_view text) {
  return std::regex_match(text.begin(), text.end(), timestamp_re());
}

Json timestamp(std::string_view text) {
  if (!is_timestamp_text(text)) throw YamlError("'" + std::string(text) + "' is not a timestamp");
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kTimestampSubtype);
}

std::optional<std::string> timestamp_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kTimestampSubtype) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> server8171(const Json& engine) {
  if (!engine.is_object()) throw std::runtime_error("the engine settings are not a mapping");
  if (!engine.contains("iface")) throw std::runtime_error("the engine settings have no 'iface'");
  const std::string name = server_name(engine.at("iface"));
  const std::string try_files = "        try_files  /html/customs/$host$uri $uri =404;";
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
    out += "\n    ";
    out += row;
  }
  out += "\n";
  return out;
}

void config() {
  const Json engine = parse_yaml(
      platform::files::read_file(paths::resolve(kEngineSettingsFile), kEngineSettingsFile));
  const std::string content = site_text(engine);
  platform::files::write_file_atomically(paths::resolve(kSiteFile), content, 0644);

  // Whatever already has the link's name (a link to anywhere, a file, a
  // directory) is the operator's and stays.
  const std::filesystem::path link = paths::resolve(kSiteLink);
  if (::symlink(kSiteFile, link.c_str()) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot link " + link.string());
  }

  auto result = platform::process::runner().run({"service", "nginx", "restart"});
  if (result.exit_status == 0) {
    console::line(" [OK]");
  } else {
    console::line("error service nginx restart exited with status " +
                  std::to_string(result.exit_status));
  }
}

}  // namespace qvn::vod::proxy_setup
