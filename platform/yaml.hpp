// The YAML reader and writer of the settings files.
//
// The reader takes one YAML 1.1 document as the settings files hold it and
// gives the values the language's safe loader gives: plain scalars take
// the YAML 1.1 types (integer, float, boolean, null, timestamp; anything
// else stays text), quoted scalars are text, "<<" merge keys are applied,
// an empty document is null. The writer gives block YAML that such a
// reader reads back as the same values.
//
// Where the reader deliberately differs from that loader:
// - mapping keys keep their scalar text ("1: a" has the key "1"); a null
//   key ("~", "null", empty) is the empty text;
// - an integer outside 64 bits stays its text;
// - a timestamp stays its text (kTimestampSubtype), not checked as a date;
// - a document whose aliases refer to themselves, or whose expansion would
//   pass kMaxNodes values, is refused (a self-referring value that a later
//   equal key overrides is skipped, without looking further into it);
// - only the tags !!str, !!null, !!bool, !!int, !!float and !!timestamp
//   are read ("!" too), and !!bool, !!int and !!float only on text of
//   their plain form (no !!binary, !!set, !!omap); a key that is a
//   collection is refused;
// - the syntax is read by yaml-cpp (YAML 1.2): a tab between tokens
//   ("a:<tab>b", a tab after a value) is taken as a blank where the 1.1
//   loader refuses the document, and "?" or ":" directly followed by text
//   inside a flow collection ("[?x]") is refused where the 1.1 loader reads
//   a key. A tab inside a plain value and a block mapping line without ':'
//   are refused, as the 1.1 loader refuses them.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvn::platform::yaml {

using Json = nlohmann::ordered_json;

// A document that is not valid YAML, holds more than one document or more
// than kMaxNodes values after alias expansion, refers to itself, or holds
// what the settings cannot carry (a collection as a key, an unknown tag).
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value the writer cannot express (invalid UTF-8 text, binary data).
class YamlTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most values (scalars and collections, aliases counted each time they
// are expanded) a document may hold.
inline constexpr std::size_t kMaxNodes = 100000;

// Parses one YAML document. Throws YamlError.
Json parse(std::string_view text);

// The YAML 1.1 type a plain scalar of this text takes.
enum class PlainType { Null, Bool, Int, Float, Timestamp, Merge, Value, Str };
PlainType plain_type(std::string_view text);

// The value of a plain scalar (its PlainType). Throws YamlError for "="
// and "<<", which a YAML 1.1 loader cannot construct as values, and for an
// integer form without digits ("0x_").
Json plain_value(std::string_view text);

// A YAML timestamp ("2024-01-31", "2001-12-14 21:59:43.10 -5") is held as
// binary data of this subtype whose bytes are the scalar's own text: it is
// never taken for text, and the writer writes it back unchanged and plain.
inline constexpr std::uint8_t kTimestampSubtype = 0x74;

// True for a text of the YAML 1.1 timestamp form (not checked as a date).
bool is_timestamp_text(std::string_view text);

// The timestamp value of `text`. Throws YamlError for a text that is not
// of the timestamp form.
Json timestamp(std::string_view text);

// The text of a timestamp value; nullopt for any other value.
std::optional<std::string> timestamp_text(const Json& value);

// The YAML text of a value: block mappings with keys in ascending order,
// "{}" for an empty mapping, texts plain only where a YAML 1.1 reader reads
// them back as the same text, else quoted (double quotes with escapes for
// non-ASCII and control characters), timestamps plain as they were read, a
// final line feed. Throws YamlTextError.
std::string dump(const Json& value);

}  // namespace qvn::platform::yaml
