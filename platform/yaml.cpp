#include "platform/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/pytext.hpp"
#include "platform/text.hpp"

namespace qvn::platform::yaml {
namespace {

// ---- plain scalar forms ----
//
// Hand-written matchers of the YAML 1.1 resolver patterns: linear in the
// length of the text whatever it holds (a backtracking regular expression
// recursed per character and overflowed the stack on long values).

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

template <class Pred>
bool all_nonempty(std::string_view s, Pred pred) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// A cursor over the text for the sequential patterns.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool end() const { return i == s.size(); }
  bool take(char c) {
    if (!end() && s[i] == c) return ++i, true;
    return false;
  }
  bool take_any(std::string_view set) {
    if (!end() && set.find(s[i]) != std::string_view::npos) return ++i, true;
    return false;
  }
  bool take_digit() {
    if (!end() && is_digit(s[i])) return ++i, true;
    return false;
  }
  // Digits and underscores, as many as there are.
  void skip_digits_underscores() {
    while (!end() && (is_digit(s[i]) || s[i] == '_')) ++i;
  }
  // ":" [0-5]?[0-9], one or more times; true when at least one was taken.
  bool take_sexagesimal_groups() {
    bool any = false;
    while (!end() && s[i] == ':') {
      std::size_t save = i++;
      if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && is_digit(s[i + 1])) {
        i += 2;
      } else if (take_digit()) {
      } else {
        i = save;
        break;
      }
      any = true;
    }
    return any;
  }
};

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

bool is_int_text(std::string_view text) {
  std::string_view s = strip_sign(text);
  if (s.empty()) return false;
  if (starts_with(s, "0b") &&
      all_nonempty(s.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; })) {
    return true;
  }
  if (starts_with(s, "0x") &&
      all_nonempty(s.substr(2), [](char c) { return is_hex(c) || c == '_'; })) {
    return true;
  }
  if (s[0] == '0') {
    return s.size() == 1 ||
           all_nonempty(s.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (s[0] < '1' || s[0] > '9') return false;
  Cursor c{s, 1};
  c.skip_digits_underscores();
  if (c.end()) return true;
  return c.take_sexagesimal_groups() && c.end();
}

bool take_exponent(Cursor& c) {
  std::size_t save = c.i;
  if (c.take_any("eE") && c.take_any("-+") && c.take_digit()) {
    while (c.take_digit()) {
    }
    return true;
  }
  c.i = save;
  return false;
}

bool is_float_text(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  // "." digit [0-9_]* exponent?, without a sign.
  if (text.size() >= 2 && text[0] == '.' && is_digit(text[1])) {
    Cursor c{text, 2};
    c.skip_digits_underscores();
    take_exponent(c);
    if (c.end()) return true;
  }
  std::string_view s = strip_sign(text);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.empty() || !is_digit(s[0])) return false;
  Cursor c{s, 1};
  c.skip_digits_underscores();
  if (c.take('.')) {
    c.skip_digits_underscores();
    take_exponent(c);
    return c.end();
  }
  if (!c.take_sexagesimal_groups() || !c.take('.')) return false;
  c.skip_digits_underscores();
  return c.end();
}

bool take_digits(Cursor& c, int min, int max) {
  int n = 0;
  while (n < max && c.take_digit()) ++n;
  return n >= min;
}

bool is_timestamp_form(std::string_view text) {
  Cursor c{text};
  if (!take_digits(c, 4, 4) || !c.take('-')) return false;
  if (text.size() == 10 && is_digit(text[5]) && is_digit(text[6]) && text[7] == '-' &&
      is_digit(text[8]) && is_digit(text[9])) {
    return true;
  }
  if (!take_digits(c, 1, 2) || !c.take('-') || !take_digits(c, 1, 2)) return false;
  if (!c.take_any("Tt")) {
    if (!c.take_any(" \t")) return false;
    while (c.take_any(" \t")) {
    }
  }
  if (!take_digits(c, 1, 2) || !c.take(':') || !take_digits(c, 2, 2) || !c.take(':') ||
      !take_digits(c, 2, 2)) {
    return false;
  }
  if (c.take('.')) {
    while (c.take_digit()) {
    }
  }
  if (c.end()) return true;
  while (c.take_any(" \t")) {
  }
  if (c.take('Z')) return c.end();
  if (!c.take_any("-+") || !take_digits(c, 1, 2)) return false;
  if (c.take(':') && !take_digits(c, 2, 2)) return false;
  return c.end();
}

// ---- plain scalar values ----

std::string strip_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Accumulates digits of `base` into `value`; false on overflow of 64 bits.
bool accumulate(unsigned long long& value, std::string_view digits, unsigned base) {
  for (char ch : digits) {
    unsigned d = is_digit(ch) ? unsigned(ch - '0') : unsigned((ch | 0x20) - 'a' + 10);
    if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, d, &value)) {
      return false;
    }
  }
  return true;
}

Json to_int(std::string_view text) {
  std::string s = strip_underscores(text);
  const bool negative = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') s.erase(0, 1);
  std::string_view v = s;
  unsigned long long magnitude = 0;
  bool fits = true;
  if (v.size() >= 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'x')) {
    if (v.size() == 2) throw YamlError("the integer '" + std::string(text) + "' has no digits");
    fits = accumulate(magnitude, v.substr(2), v[1] == 'b' ? 2 : 16);
  } else if (v[0] == '0') {
    fits = accumulate(magnitude, v, 8);
  } else if (v.find(':') != std::string_view::npos) {
    // Base 60: "1:20" is 80.
    std::size_t start = 0;
    while (fits) {
      std::size_t colon = v.find(':', start);
      unsigned long long part = 0;
      accumulate(part, v.substr(start, colon - start), 10);
      fits = !__builtin_mul_overflow(magnitude, 60ULL, &magnitude) &&
             !__builtin_add_overflow(magnitude, part, &magnitude);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else {
    fits = accumulate(magnitude, v, 10);
  }
  constexpr unsigned long long kMinMagnitude = 1ULL << 63;
  if (fits && negative && magnitude <= kMinMagnitude) {
    return magnitude == kMinMagnitude ? std::numeric_limits<long long>::min()
                                      : -static_cast<long long>(magnitude);
  }
  if (fits && !negative) {
    if (magnitude <= static_cast<unsigned long long>(LLONG_MAX)) {
      return static_cast<long long>(magnitude);
    }
    return magnitude;
  }
  // Beyond 64 bits the value is kept as its text.
  return std::string(text);
}

// The exact power 60^k as the nearest double (60^k = 2^2k * 15^k).
double power_of_60(std::size_t k) {
  if (k <= 32) {
    unsigned __int128 odd = 1;
    for (std::size_t i = 0; i < k; ++i) odd *= 15;
    return std::ldexp(static_cast<double>(odd), static_cast<int>(2 * k));
  }
  return std::pow(60.0, static_cast<double>(k));
}

Json to_float(std::string_view text) {
  std::string s = strip_underscores(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const double sign = s[0] == '-' ? -1.0 : 1.0;
  if (s[0] == '-' || s[0] == '+') s.erase(0, 1);
  if (s == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (s.find(':') == std::string::npos) return sign * std::strtod(s.c_str(), nullptr);
  // Sexagesimal, summed from the last part up as the reference loader does.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = s.find(':', start);
    parts.push_back(s.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  double value = 0.0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    value += std::strtod(parts[parts.size() - 1 - k].c_str(), nullptr) * power_of_60(k);
  }
  return sign * value;
}

bool is_bool_text(std::string_view t) {
  static constexpr std::string_view kWords[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                                "true", "True", "TRUE", "false", "False", "FALSE",
                                                "on",   "On",   "ON",   "off",   "Off",   "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), t) != std::end(kWords);
}

bool bool_value(std::string_view t) {
  return t[0] == 'y' || t[0] == 'Y' || t[0] == 't' || t[0] == 'T' || t == "on" || t == "On" ||
         t == "ON";
}

// ---- documents ----

// Repairs what yaml-cpp makes of the escapes "\N" and "\_": a lone byte
// 0x85 or 0xA0 instead of the code point's UTF-8. The document is valid
// UTF-8 and every other escape gives whole sequences, so a lone byte can
// only come from these two.
std::string repair_escapes(const std::string& text) {
  if (text.find_first_of("\x85\xA0") == std::string::npos) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    bool valid = true;
    char32_t cp = platform::text::next_code_point(text, i, &valid);
    if (valid) {
      out.append(text, start, i - start);
    } else {
      unsigned char byte = static_cast<unsigned char>(text[start]);
      i = start + 1;
      if (byte == 0x85 || byte == 0xA0) {
        platform::text::append_utf8(out, byte);
      } else {
        platform::text::append_utf8(out, cp);
      }
    }
  }
  return out;
}

// A node that holds an alias of itself.
class SelfReference : public YamlError {
 public:
  SelfReference() : YamlError("an alias refers to a node that holds it") {}
};

class Converter {
 public:
  explicit Converter(std::string_view source) : source_(source) {}

  Json convert(const YAML::Node& node) {
    if (++count_ > kMaxNodes) {
      throw YamlError("the document expands to more than " + std::to_string(kMaxNodes) + " values");
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
    }
    check_collection_tag(node);
    // An alias met inside its own anchor's node would expand forever.
    for (const auto& open : open_) {
      if (open.is(node)) throw SelfReference();
    }
    open_.push_back(node);
    Json out = node.IsSequence() ? sequence(node) : mapping(node);
    open_.pop_back();
    return out;
  }

 private:
  static void check_collection_tag(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    if (tag == "?" || tag == "!" || tag.empty() || tag == "tag:yaml.org,2002:seq" ||
        tag == "tag:yaml.org,2002:map") {
      return;
    }
    throw YamlError("cannot read a collection tagged " + tag);
  }

  static Json scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string text = repair_escapes(node.Scalar());
    if (tag == "?") {
      // A tab ends a plain scalar for a YAML 1.1 loader and then starts no
      // token: the document is refused there.
      if (text.find('\t') != std::string::npos) throw YamlError("a tab in a plain value");
      return plain_value(text);
    }
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
    if (tag == "tag:yaml.org,2002:timestamp") return timestamp(text);
    if (tag == "tag:yaml.org,2002:null") return nullptr;
    const PlainType type = plain_type(text);
    if (tag == "tag:yaml.org,2002:bool" && type == PlainType::Bool) return bool_value(text);
    if (tag == "tag:yaml.org,2002:int" && type == PlainType::Int) return to_int(text);
    if (tag == "tag:yaml.org,2002:float" && (type == PlainType::Float || type == PlainType::Int)) {
      return to_float(text);
    }
    throw YamlError("cannot read the value '" + text + "' tagged " + tag);
  }

  static std::string key_text(const YAML::Node& key) {
    if (key.IsNull()) return "";
    if (!key.IsScalar()) throw YamlError("a mapping key must be a scalar");
    return repair_escapes(key.Scalar());
  }

  // Whether a key with no value stands in the source without the ':'
  // after it (yaml-cpp then places the value where the key is).
  bool lacks_colon(const YAML::Node& key, const YAML::Node& value) const {
    const YAML::Mark k = key.Mark();
    const YAML::Mark v = value.Mark();
    if (k.line != v.line || k.column != v.column || k.pos < 0) return false;
    std::size_t i = static_cast<std::size_t>(k.pos);
    auto at = [&](std::size_t n) { return n < source_.size() ? source_[n] : '\n'; };
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Properties: a tag or an anchor, then blanks.
    while (at(i) == '!' || at(i) == '&') {
      while (i < source_.size() && !blank(at(i)) && at(i) != '\n') ++i;
      while (blank(at(i))) ++i;
    }
    if (at(i) == '"' || at(i) == '\'') {
      const char quote = at(i++);
      while (i < source_.size()) {
        if (quote == '"' && at(i) == '\\') {
          i += 2;
        } else if (at(i) == quote && quote == '\'' && at(i + 1) == '\'') {
          i += 2;
        } else if (at(i) == quote) {
          ++i;
          break;
        } else {
          ++i;
        }
      }
      while (blank(at(i))) ++i;
      return at(i) != ':';
    }
    // A plain key ends at ':' followed by a blank or the line's end.
    for (; i < source_.size() && at(i) != '\n'; ++i) {
      if (at(i) == ':' && (blank(at(i + 1)) || at(i + 1) == '\n' || at(i + 1) == '\r'))
        return false;
    }
    return true;
  }

  // Whether a scalar value on a line below its key starts no further right
  // than the key: yaml-cpp takes it as the value, a YAML 1.1 loader refuses
  // the document.
  static bool value_not_indented(const YAML::Node& key, const YAML::Node& value) {
    if (!value.IsScalar()) return false;
    const YAML::Mark k = key.Mark();
    const YAML::Mark v = value.Mark();
    return v.line > k.line && v.column <= k.column;
  }

  static bool is_merge_key(const YAML::Node& key) {
    return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<";
  }

  // The pairs of a mapping with its merge keys applied as the reference
  // loader applies them: merged pairs first (of a list of mappings, the
  // last first), then the mapping's own; a later pair wins.
  // Returns how many of the pairs added came from merge keys.
  std::size_t flatten(const YAML::Node& node,
                      std::vector<std::pair<std::string, YAML::Node>>& out) {
    std::vector<std::pair<std::string, YAML::Node>> merged;
    std::vector<std::pair<std::string, YAML::Node>> own;
    const bool block = node.Style() == YAML::EmitterStyle::Block;
    for (const auto& entry : node) {
      // yaml-cpp takes a line of a block mapping without ':' for a key
      // with no value, placed where the key is; a YAML 1.1 loader refuses
      // it (it is content after the node, or a broken line).
      if (block && entry.second.IsNull() && lacks_colon(entry.first, entry.second)) {
        throw YamlError("line " + std::to_string(entry.first.Mark().line + 1) +
                        " of a mapping has no ':'");
      }
      if (block && value_not_indented(entry.first, entry.second)) {
        throw YamlError("line " + std::to_string(entry.second.Mark().line + 1) +
                        " is not indented under its key");
      }
      if (++count_ > kMaxNodes) {
        throw YamlError("the document expands to more than " + std::to_string(kMaxNodes) +
                        " values");
      }
      if (!is_merge_key(entry.first)) {
        own.emplace_back(key_text(entry.first), entry.second);
        continue;
      }
      const YAML::Node& value = entry.second;
      if (value.IsMap()) {
        flatten_merged(value, merged);
      } else if (value.IsSequence()) {
        std::vector<std::vector<std::pair<std::string, YAML::Node>>> parts;
        for (const auto& item : value) {
          if (!item.IsMap()) throw YamlError("a merge key needs a mapping or a list of mappings");
          parts.emplace_back();
          flatten_merged(item, parts.back());
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
          merged.insert(merged.end(), it->begin(), it->end());
        }
      } else {
        throw YamlError("a merge key needs a mapping or a list of mappings");
      }
    }
    out.insert(out.end(), merged.begin(), merged.end());
    out.insert(out.end(), own.begin(), own.end());
    return merged.size();
  }

  void flatten_merged(const YAML::Node& node,
                      std::vector<std::pair<std::string, YAML::Node>>& out) {
    for (const auto& open : open_) {
      if (open.is(node)) throw SelfReference();
    }
    open_.push_back(node);
    flatten(node, out);
    open_.pop_back();
  }

  // Of pairs with the same key the last wins.
  Json mapping(const YAML::Node& node) {
    std::vector<std::pair<std::string, YAML::Node>> pairs;
    const std::size_t merged = flatten(node, pairs);
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < pairs.size(); ++i) last[pairs[i].first] = i;
    // The mapping's own keys come first, in their order, then merged ones.
    Json out = Json::object();
    for (std::size_t i = merged; i < pairs.size(); ++i) out[pairs[i].first];
    for (std::size_t i = 0; i < merged; ++i) out[pairs[i].first];
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (last[pairs[i].first] == i) {
        out[pairs[i].first] = convert(pairs[i].second);
        continue;
      }
      // An overridden value is still read, so that what is wrong in it
      // refuses the document, but it may hold its own mapping.
      try {
        convert(pairs[i].second);
      } catch (const SelfReference&) {
      }
    }
    return out;
  }

  Json sequence(const YAML::Node& node) {
    Json out = Json::array();
    for (const auto& item : node) out.push_back(convert(item));
    return out;
  }

  std::string_view source_;
  std::size_t count_ = 0;
  std::vector<YAML::Node> open_;
};

// ---- writer ----

std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  bool valid = true;
  for (std::size_t i = 0; i < s.size() && valid;) {
    out.push_back(platform::text::next_code_point(s, i, &valid));
  }
  if (!valid) return std::nullopt;
  return out;
}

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
  // Booleans of the YAML 1.1 type set that readers disagree on.
  if (text == "y" || text == "Y" || text == "n" || text == "N") return false;
  // Whatever a YAML 1.1 reader types (numbers of any size, booleans, null,
  // timestamps, merge and value keys) stays text only when quoted.
  if (plain_type(text) != PlainType::Str) return false;
  // Older YAML 1.1 readers also take "." followed by digits or underscores
  // ("._") for a float.
  if (text.size() >= 2 && text[0] == '.') {
    Cursor c{text, 1};
    c.skip_digits_underscores();
    if (c.i > 1) {
      take_exponent(c);
      if (c.end()) return false;
    }
  }
  try {
    Json back = parse("k: " + text);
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
      if (auto text = timestamp_text(v); text && is_timestamp_text(*text)) {
        // A tab cannot stand in a plain scalar; tagged, the quoted text
        // stays a timestamp.
        if (text->find('\t') != std::string::npos) {
          return "!!timestamp " + double_quoted(*decode_utf8(*text));
        }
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

}  // namespace

PlainType plain_type(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return PlainType::Null;
  }
  if (is_bool_text(text)) return PlainType::Bool;
  if (is_float_text(text)) return PlainType::Float;
  if (is_int_text(text)) return PlainType::Int;
  if (text == "<<") return PlainType::Merge;
  if (is_timestamp_form(text)) return PlainType::Timestamp;
  if (text == "=") return PlainType::Value;
  return PlainType::Str;
}

Json plain_value(std::string_view text) {
  switch (plain_type(text)) {
    case PlainType::Null:
      return nullptr;
    case PlainType::Bool:
      return bool_value(text);
    case PlainType::Int:
      return to_int(text);
    case PlainType::Float:
      return to_float(text);
    case PlainType::Timestamp:
      return timestamp(text);
    case PlainType::Value:
    case PlainType::Merge:
      // Only keys may be "=" or "<<"; as values a YAML 1.1 loader has no
      // type for them.
      throw YamlError("the plain value '" + std::string(text) + "' is only a key");
    case PlainType::Str:
      break;
  }
  return std::string(text);
}

Json parse(std::string_view text) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
  if (documents.empty()) return nullptr;
  // A second document (after "---", "..." or content past the first
  // node's end) would otherwise be dropped, and the next save lose it.
  if (documents.size() > 1) throw YamlError("the file holds more than one document");
  return Converter(text).convert(documents.front());
}

bool is_timestamp_text(std::string_view text) { return is_timestamp_form(text); }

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

std::string dump(const Json& value) {
  std::string out;
  emit_node(out, value, 0);
  return out;
}

}  // namespace qvn::platform::yaml
