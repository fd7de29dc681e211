#include "platform/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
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
  if (s.starts_with("0b") &&
      all_nonempty(s.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; })) {
    return true;
  }
  if (s.starts_with("0x") &&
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

// The resolver's form; with `date_alone`, the constructor's, which also
// takes a date alone with one-digit month or day ("2024-1-3").
bool is_timestamp_form(std::string_view text, bool date_alone = false) {
  Cursor c{text};
  if (!take_digits(c, 4, 4) || !c.take('-')) return false;
  if (text.size() == 10 && is_digit(text[5]) && is_digit(text[6]) && text[7] == '-' &&
      is_digit(text[8]) && is_digit(text[9])) {
    return true;
  }
  if (!take_digits(c, 1, 2) || !c.take('-') || !take_digits(c, 1, 2)) return false;
  if (date_alone && c.end()) return true;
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

constexpr std::size_t kMaxSexagesimalParts = 174;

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
  // The loader converts each power of 60 to a float; past 60^173 it cannot.
  if (parts.size() > kMaxSexagesimalParts) {
    throw YamlError("the float '" + std::string(text) + "' is too large");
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

// The value of a boolean word in any case ("yEs" tagged !!bool is true).
std::optional<bool> bool_value(std::string_view t) {
  std::string lower(t);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "no" || lower == "false" || lower == "off") return false;
  return std::nullopt;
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

// ---- reading ----

constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kSeqTag = "tag:yaml.org,2002:seq";
constexpr const char* kMapTag = "tag:yaml.org,2002:map";
constexpr const char* kMergeTag = "tag:yaml.org,2002:merge";
constexpr const char* kNullTag = "tag:yaml.org,2002:null";

// The tag the resolver gives a plain scalar, in the order of PlainType.
constexpr const char* kImplicitTags[] = {kNullTag,
                                         "tag:yaml.org,2002:bool",
                                         "tag:yaml.org,2002:int",
                                         "tag:yaml.org,2002:float",
                                         "tag:yaml.org,2002:timestamp",
                                         kMergeTag,
                                         "tag:yaml.org,2002:value",
                                         "tag:yaml.org,2002:yaml",
                                         kStrTag};

const char* implicit_tag(PlainType type) { return kImplicitTags[static_cast<int>(type)]; }

// The bounds of kMaxNodes, kMaxDepth and kMaxSize, measured alike on the
// reader's expansion and on the writer's value, so that whatever the writer
// writes the reader takes back. `Error` is the exception a passed bound
// throws; `subject` names what is measured in its message.
template <class Error>
class Bounds {
 public:
  explicit Bounds(const char* subject) : subject_(subject) {}

  // A value inside `depth` collections.
  void value(std::size_t depth) {
    count();
    grow(depth);
  }
  // A mapping key of `bytes`.
  void key(std::size_t bytes) {
    count();
    grow(bytes);
  }
  // The bytes of a text value or a timestamp.
  void text(std::size_t bytes) { grow(bytes); }
  // A collection opened inside `depth` others.
  void nest(std::size_t depth, const char* how = "") const {
    if (depth >= kMaxDepth) {
      throw Error(subject_ + " nests deeper than " + std::to_string(kMaxDepth) + " levels" + how);
    }
  }

 private:
  void count() {
    if (++values_ > kMaxNodes) {
      throw Error(subject_ + " expands to more than " + std::to_string(kMaxNodes) + " values");
    }
  }
  void grow(std::size_t bytes) {
    size_ += bytes;
    if (size_ > kMaxSize) {
      throw Error(subject_ + " expands to more than " + std::to_string(kMaxSize) + " bytes");
    }
  }

  std::string subject_;
  std::size_t values_ = 0;
  std::size_t size_ = 0;
};

// The bytes a text or timestamp value adds to a document's size.
std::size_t text_bytes(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  if (value.is_binary()) return value.get_binary().size();
  return 0;
}

// A node of the document as the parser's events give it; an alias is the
// index of the node its anchor names, so a node may have several parents.
struct Node {
  enum Kind { Scalar, Sequence, Mapping } kind;
  std::string tag;                 // resolved: a plain scalar carries the type it reads as
  std::string value;               // of a scalar
  std::vector<std::size_t> items;  // of a mapping: key, value, key, value...
};

struct Event {
  yaml_event_t e{};
  ~Event() { yaml_event_delete(&e); }
};

std::string mark_text(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string parser_problem(const yaml_parser_t& parser) {
  const char* problem = parser.problem ? parser.problem : "cannot parse the document";
  if (parser.error == YAML_READER_ERROR) {
    return std::string(problem) + " at byte " + std::to_string(parser.problem_offset);
  }
  if (parser.error == YAML_MEMORY_ERROR) return "out of memory reading the document";
  std::string out;
  if (parser.context)
    out = std::string(parser.context) + " at " + mark_text(parser.context_mark) + ": ";
  return out + problem + " at " + mark_text(parser.problem_mark);
}

// Builds the node graph of the one document from the parser's events.
class Composer {
 public:
  explicit Composer(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw YamlError("out of memory reading the document");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    // libyaml consumes a leading byte-order mark, as the reference reads a
    // file, only while it detects the encoding itself; any other start is
    // read as UTF-8, so that no stray bytes select UTF-16.
    if (!text.starts_with("\xef\xbb\xbf")) yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Composer() { yaml_parser_delete(&parser_); }
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  // The index of the root node; nullopt for an empty file.
  std::optional<std::size_t> compose() {
    std::size_t documents = 0;
    std::optional<std::size_t> root;
    for (;;) {
      Event event;
      if (!yaml_parser_parse(&parser_, &event.e)) throw YamlError(parser_problem(parser_));
      const yaml_event_t& e = event.e;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          return root;
        case YAML_DOCUMENT_START_EVENT:
          // A second document would otherwise be dropped, and the next
          // save lose it.
          if (++documents > 1) {
            throw YamlError("the file holds more than one document (" + mark_text(e.start_mark) +
                            ")");
          }
          break;
        case YAML_ALIAS_EVENT: {
          const std::string name = text_of(e.data.alias.anchor);
          auto it = anchors_.find(name);
          if (it == anchors_.end()) {
            throw YamlError("the alias '" + name + "' names no anchor (" + mark_text(e.start_mark) +
                            ")");
          }
          attach(it->second, &root);
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& s = e.data.scalar;
          Node node{Node::Scalar,
                    text_of(s.tag),
                    std::string(reinterpret_cast<const char*>(s.value), s.length),
                    {}};
          // No tag, or the non-specific "!": the resolver decides, from the
          // text only where the parser allows it.
          if (node.tag.empty() || node.tag == "!") {
            node.tag = s.plain_implicit ? implicit_tag(plain_type(node.value)) : kStrTag;
          }
          attach(add(std::move(node), s.anchor, e.start_mark), &root);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          Node node{seq ? Node::Sequence : Node::Mapping,
                    text_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag),
                    {},
                    {}};
          if (node.tag.empty() || node.tag == "!") node.tag = seq ? kSeqTag : kMapTag;
          const std::size_t index =
              add(std::move(node), seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor,
                  e.start_mark);
          attach(index, &root);
          if (open_.size() >= kMaxDepth) {
            throw YamlError("the document nests deeper than " + std::to_string(kMaxDepth) +
                            " levels (" + mark_text(e.start_mark) + ")");
          }
          open_.push_back(index);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          open_.pop_back();
          break;
        default:
          break;
      }
    }
  }

  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  static std::string text_of(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  }

  std::size_t add(Node node, const yaml_char_t* anchor, const yaml_mark_t& mark) {
    // Each node is read at least once, a mapping's key and value together
    // (counted by the converter's bounds): past this the document is refused anyway,
    // and refused here before the graph grows with the file.
    if (nodes_.size() > 2 * kMaxNodes) {
      throw YamlError("the document expands to more than " + std::to_string(kMaxNodes) + " values");
    }
    nodes_.push_back(std::move(node));
    const std::size_t index = nodes_.size() - 1;
    if (anchor) {
      // Registered before the node's content, so that an alias inside it
      // names the node itself.
      if (!anchors_.emplace(text_of(anchor), index).second) {
        throw YamlError("the anchor '" + text_of(anchor) + "' is defined twice (" +
                        mark_text(mark) + ")");
      }
    }
    return index;
  }

  void attach(std::size_t index, std::optional<std::size_t>* root) {
    if (open_.empty()) {
      *root = index;
    } else {
      nodes_[open_.back()].items.push_back(index);
    }
  }

  yaml_parser_t parser_;
  std::vector<Node> nodes_;
  std::vector<std::size_t> open_;
  std::unordered_map<std::string, std::size_t> anchors_;
};

bool is_unsupported_tag(const std::string& tag) {
  return tag == "tag:yaml.org,2002:binary" || tag == "tag:yaml.org,2002:set" ||
         tag == "tag:yaml.org,2002:omap" || tag == "tag:yaml.org,2002:pairs";
}

// The value of a scalar's text under its (resolved) tag.
Json tagged_value(const std::string& tag, const std::string& text) {
  if (tag == kStrTag) return text;
  if (tag == kNullTag) return nullptr;
  if (tag == "tag:yaml.org,2002:timestamp") return timestamp(text);
  if (tag == "tag:yaml.org,2002:bool") {
    if (auto value = bool_value(text)) return *value;
  }
  const PlainType type = plain_type(text);
  if (tag == "tag:yaml.org,2002:int" && type == PlainType::Int) return to_int(text);
  // A float is read from any decimal form, not from a binary or
  // hexadecimal integer.
  if (tag == "tag:yaml.org,2002:float" &&
      (type == PlainType::Float ||
       (type == PlainType::Int && text.find_first_of("xb") == std::string::npos))) {
    return to_float(text);
  }
  if (tag == kMergeTag || tag == "tag:yaml.org,2002:value") {
    // Only keys may be "=" or "<<"; as values a YAML 1.1 loader has no type
    // for them.
    throw YamlError("the plain value '" + text + "' is only a key");
  }
  throw YamlError("cannot read the value '" + text + "' tagged " + tag);
}

// Turns the node graph into values as the safe loader constructs them.
class Converter {
 public:
  explicit Converter(const std::vector<Node>& nodes) : nodes_(nodes) {}

  Json convert(std::size_t index) {
    bounds_.value(open_.size());
    const Node& node = nodes_[index];
    if (node.kind == Node::Scalar) {
      Json value = scalar(node);
      bounds_.text(text_bytes(value));
      return value;
    }
    if (is_unsupported_tag(node.tag)) return unsupported(node.tag);
    if (node.tag != (node.kind == Node::Sequence ? kSeqTag : kMapTag)) {
      throw YamlError("cannot read a " +
                      std::string(node.kind == Node::Sequence ? "sequence" : "mapping") +
                      " tagged " + node.tag);
    }
    // An alias met inside its own anchor's node would expand forever.
    if (std::find(open_.begin(), open_.end(), index) != open_.end()) {
      if (skipping_ > 0) return nullptr;
      throw YamlError("an alias refers to a node that holds it");
    }
    bounds_.nest(open_.size(), kThroughAliases);
    open_.push_back(index);
    Json out = node.kind == Node::Sequence ? sequence(node) : mapping(node);
    open_.pop_back();
    return out;
  }

 private:
  // The document itself nests at most kMaxDepth deep; only aliases take a
  // value deeper.
  static constexpr const char* kThroughAliases = " through its aliases";

  // A value of a type the loader constructs and the settings do not carry:
  // refused, unless a later equal key overrides it.
  Json unsupported(const std::string& tag) const {
    if (skipping_ > 0) return nullptr;
    throw YamlError("cannot read a value tagged " + tag);
  }

  Json scalar(const Node& node) const {
    if (is_unsupported_tag(node.tag)) return unsupported(node.tag);
    return tagged_value(node.tag, node.value);
  }

  std::string key_text(std::size_t index) const {
    const Node& key = nodes_[index];
    if (key.kind != Node::Scalar) throw YamlError("a mapping key must be a scalar");
    return key.tag == kNullTag ? std::string() : key.value;
  }

  bool is_merge_key(std::size_t index) const {
    return nodes_[index].kind == Node::Scalar && nodes_[index].tag == kMergeTag;
  }

  using Pairs = std::vector<std::pair<std::string, std::size_t>>;

  // The pairs of a mapping with its merge keys applied as the reference
  // loader applies them: merged pairs first (of a list of mappings, the
  // last first), then the mapping's own; a later pair wins.
  // Returns how many of the pairs added came from merge keys.
  std::size_t flatten(const Node& node, Pairs& out) {
    Pairs merged;
    Pairs own;
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const std::size_t key = node.items[i];
      const std::size_t value = node.items[i + 1];
      if (!is_merge_key(key)) {
        own.emplace_back(key_text(key), value);
        bounds_.key(own.back().first.size());
        continue;
      }
      bounds_.key(0);
      const Node& target = nodes_[value];
      if (target.kind == Node::Mapping) {
        flatten_merged(value, merged);
      } else if (target.kind == Node::Sequence) {
        std::vector<Pairs> parts;
        for (std::size_t item : target.items) {
          if (nodes_[item].kind != Node::Mapping) {
            throw YamlError("a merge key needs a mapping or a list of mappings");
          }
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

  void flatten_merged(std::size_t index, Pairs& out) {
    if (std::find(open_.begin(), open_.end(), index) != open_.end()) {
      throw YamlError("a merge key refers to a mapping that holds it");
    }
    bounds_.nest(open_.size(), kThroughAliases);
    open_.push_back(index);
    flatten(nodes_[index], out);
    open_.pop_back();
  }

  // Of pairs with the same key the last wins.
  Json mapping(const Node& node) {
    Pairs pairs;
    const std::size_t merged = flatten(node, pairs);
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < pairs.size(); ++i) last[pairs[i].first] = i;
    std::vector<Json> values(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (last[pairs[i].first] == i) {
        values[i] = convert(pairs[i].second);
        continue;
      }
      // An overridden value is still read, so that what is wrong in it
      // refuses the document, but it may hold its own mapping or a type
      // that the loader reads and the settings do not carry.
      ++skipping_;
      convert(pairs[i].second);
      --skipping_;
    }
    // The mapping's own keys come first, in their order, then merged ones;
    // the keys are unique here, so they are appended without a lookup.
    Json out = Json::object();
    auto& entries = out.get_ref<Json::object_t&>();
    auto take = [&](std::size_t i) {
      std::size_t& at = last[pairs[i].first];
      if (at == SIZE_MAX) return;
      entries.emplace_back(pairs[i].first, std::move(values[at]));
      at = SIZE_MAX;
    };
    for (std::size_t i = merged; i < pairs.size(); ++i) take(i);
    for (std::size_t i = 0; i < merged; ++i) take(i);
    return out;
  }

  Json sequence(const Node& node) {
    Json out = Json::array();
    for (std::size_t item : node.items) out.push_back(convert(item));
    return out;
  }

  const std::vector<Node>& nodes_;
  Bounds<YamlError> bounds_{"the document"};
  std::size_t skipping_ = 0;  // inside overridden values
  std::vector<std::size_t> open_;
};

// ---- writing ----

// The emitter's events as the reference writer's serializer gives them:
// block collections, keys in ascending order, and a scalar plain only where
// the resolver reads its text back as the value's own type.
class Writer {
 public:
  Writer() {
    if (!yaml_emitter_initialize(&emitter_)) throw YamlTextError("out of memory writing the value");
    yaml_emitter_set_output(&emitter_, &Writer::append, &out_);
    yaml_emitter_set_unicode(&emitter_, 0);
  }
  ~Writer() { yaml_emitter_delete(&emitter_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::string write(const Json& value) {
    yaml_event_t e;
    emit(e, yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING));
    emit(e, yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1));
    node(value, 0);
    emit(e, yaml_document_end_event_initialize(&e, 1));
    emit(e, yaml_stream_end_event_initialize(&e));
    return std::move(out_);
  }

 private:
  static int append(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // Emits an event that `initialized` says was made (the initializers
  // fail only when out of memory).
  void emit(yaml_event_t& e, int initialized) {
    if (!initialized) throw YamlTextError("out of memory writing the value");
    if (!yaml_emitter_emit(&emitter_, &e)) {
      throw YamlTextError(emitter_.problem ? emitter_.problem : "cannot write the value");
    }
  }

  void scalar(const char* tag, const std::string& text, bool plain, bool quoted) {
    yaml_event_t e;
    if (text.size() > INT_MAX) throw YamlTextError("cannot write the value");
    emit(e, yaml_scalar_event_initialize(&e, nullptr, reinterpret_cast<const yaml_char_t*>(tag),
                                         reinterpret_cast<const yaml_char_t*>(text.data()),
                                         static_cast<int>(text.size()), plain, quoted,
                                         YAML_ANY_SCALAR_STYLE));
  }

  // Texts that YAML 1.1's own types take for booleans ("y", "n") or floats
  // ("." then digits or underscores, "._") where the resolver does not.
  static bool typed_by_yaml11(std::string_view s) {
    if (s == "y" || s == "Y" || s == "n" || s == "N") return true;
    if (s.size() < 2 || s[0] != '.') return false;
    Cursor c{s, 1};
    c.skip_digits_underscores();
    if (c.i == 1) return false;
    take_exponent(c);
    return c.end();
  }

  // Our representer: a text is plain only where the resolver, and any YAML
  // 1.1 reader, reads it back as text; the emitter quotes it where its
  // syntax needs it.
  void text(const std::string& s) {
    if (!platform::text::valid_utf8(s)) throw YamlTextError("a text value is not valid UTF-8");
    scalar(kStrTag, s, plain_type(s) == PlainType::Str && !typed_by_yaml11(s), true);
  }

  void typed(PlainType type, const std::string& s) { scalar(implicit_tag(type), s, true, false); }

  // `v` inside `depth` collections.
  void node(const Json& v, std::size_t depth) {
    bounds_.value(depth);
    bounds_.text(text_bytes(v));
    yaml_event_t e;
    switch (v.type()) {
      case Json::value_t::object: {
        bounds_.nest(depth);
        emit(e, yaml_mapping_start_event_initialize(&e, nullptr,
                                                    reinterpret_cast<const yaml_char_t*>(kMapTag),
                                                    1, YAML_BLOCK_MAPPING_STYLE));
        std::vector<const Json::object_t::value_type*> entries;
        for (const auto& entry : v.get_ref<const Json::object_t&>()) entries.push_back(&entry);
        // Byte order of UTF-8 is code-point order.
        std::sort(entries.begin(), entries.end(),
                  [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* entry : entries) {
          bounds_.key(entry->first.size());
          text(entry->first);
          node(entry->second, depth + 1);
        }
        emit(e, yaml_mapping_end_event_initialize(&e));
        return;
      }
      case Json::value_t::array:
        bounds_.nest(depth);
        emit(e, yaml_sequence_start_event_initialize(&e, nullptr,
                                                     reinterpret_cast<const yaml_char_t*>(kSeqTag),
                                                     1, YAML_BLOCK_SEQUENCE_STYLE));
        for (const auto& item : v) node(item, depth + 1);
        emit(e, yaml_sequence_end_event_initialize(&e));
        return;
      case Json::value_t::null:
        return typed(PlainType::Null, "null");
      case Json::value_t::boolean:
        return typed(PlainType::Bool, v.get<bool>() ? "true" : "false");
      case Json::value_t::number_integer:
        return typed(PlainType::Int, std::to_string(v.get<long long>()));
      case Json::value_t::number_unsigned:
        return typed(PlainType::Int, std::to_string(v.get<unsigned long long>()));
      case Json::value_t::number_float:
        return typed(PlainType::Float, yaml_float(v.get<double>()));
      case Json::value_t::string:
        return text(v.get_ref<const std::string&>());
      case Json::value_t::binary:
        // A timestamp as it was read: plain where it reads back as one,
        // else tagged.
        if (auto stamp = timestamp_text(v); stamp && is_timestamp_text(*stamp)) {
          return scalar(implicit_tag(PlainType::Timestamp), *stamp,
                        plain_type(*stamp) == PlainType::Timestamp, false);
        }
        throw YamlTextError("a binary value has no YAML form");
      default:
        throw YamlTextError("a value has no YAML form");
    }
  }

  yaml_emitter_t emitter_;
  std::string out_;
  Bounds<YamlTextError> bounds_{"the value"};
};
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
  if (text == "*" || text == "&" || text == "!") return PlainType::Yaml;
  return PlainType::Str;
}

Json plain_value(std::string_view text) {
  return tagged_value(implicit_tag(plain_type(text)), std::string(text));
}

Json parse(std::string_view text) {
  Composer composer(text);
  const std::optional<std::size_t> root = composer.compose();
  if (!root) return nullptr;
  return Converter(composer.nodes()).convert(*root);
}

bool is_timestamp_text(std::string_view text) { return is_timestamp_form(text, true); }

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

std::string dump(const Json& value) { return Writer().write(value); }

}  // namespace qvn::platform::yaml
