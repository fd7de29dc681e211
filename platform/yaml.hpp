// The YAML reader and writer of the settings files.
//
// The reader parses one YAML 1.1 document with libyaml, the parser of the
// reference loader (python3-yaml's safe loader in its fast form), and gives
// the values that loader gives: plain scalars take the YAML 1.1 types
// (integer, float, boolean, null, timestamp; anything else stays text),
// quoted scalars are text, "<<" merge keys are applied, an empty document
// is null. The writer emits, with libyaml's emitter and the reference
// writer's defaults (block style, keys in ascending order, width 80,
// non-ASCII escaped), the text the reference's fast writer gives, byte for
// byte but for the quoting below; the reader and the reference read it back
// as the same values.
//
// Where the reader deliberately differs from the reference loader, and why:
// - mapping keys keep their scalar text ("1: a" has the key "1"); a null
//   key ("~", "null", empty) is the empty text; keys are not checked
//   against their tag ("!!int x: 1" has the key "x"): the settings are a
//   mapping from texts, and a save writes the keys back as texts;
// - an integer outside 64 bits stays its text, which the settings values
//   can carry and a save writes back quoted;
// - a timestamp stays its text (kTimestampSubtype), not checked as a date,
//   so that a save writes it back as it was read;
// - a document whose aliases refer to themselves, or whose expansion would
//   pass kMaxNodes values (keys counted), kMaxSize bytes or kMaxDepth
//   nested collections, is refused, so that the reader's time, memory and
//   stack, and the file a save writes, stay bounded; values that a later
//   equal key overrides and the pairs of merged mappings count too;
// - only the tags !!str, !!null, !!bool, !!int, !!float and !!timestamp
//   are read (no !!binary, !!set, !!omap, !!pairs, no local tags): the
//   settings have no value for the others; !!int only on text of the plain
//   integer form, !!float on text of the plain float or decimal integer
//   form (the loader's other spellings, "!!int 0o7", are not settings'); a
//   key that is a collection is refused; a value that a later equal key
//   overrides is still read, so that what is wrong in it refuses the file,
//   but a self-reference or a tag the settings do not carry in it is
//   skipped, without looking further in, since nothing of it is kept;
// - a leading byte-order mark is not part of the document, as the
//   reference reads a file (libyaml consumes it while it detects the
//   encoding); any other text is read as UTF-8;
// - the resolver's patterns match the whole text: the loader's also match
//   a text ending in one line break, which only a quoted scalar under the
//   tag "!" can be ("! \"12\\n\"" is the number 12 to the loader, text
//   here); no writer writes that form.
// Where the language's pure loader differs from its fast one, the reader
// follows the fast one, whose parser it shares: a tab within or after a
// plain value ("a:<tab>b", "a<tab>b") is read, where the pure loader
// refuses the file; a bare "!" with no value is the empty text, where the
// pure loader gives null. Likewise the pure writer writes an empty key as
// "? ''", folds long double-quoted keys and tags a timestamp holding a tab
// "!!timestamp" where the fast writer writes "!"; both read back the same.
//
// Where the writer differs from the reference writer: it also quotes the
// texts that YAML 1.1's own boolean and float types take as such and the
// resolver keeps as texts ("y", "Y", "n", "N", "._"), so that every YAML
// 1.1 reader reads them back as texts.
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

// A document that is not valid YAML, holds more than one document, passes
// kMaxNodes, kMaxSize or kMaxDepth after alias expansion,
// refers to itself, or holds what the settings cannot carry (a collection
// as a key, an unknown tag). The message says what and where.
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value the writer cannot express (invalid UTF-8 text, binary data) or
// the reader would refuse (past kMaxNodes, kMaxSize or kMaxDepth).
class YamlTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most values (scalars, collections and mapping keys, aliases counted
// each time they are expanded) a document may hold.
inline constexpr std::size_t kMaxNodes = 100000;

// The largest size a document may expand to: the bytes of its texts
// (values, keys and timestamps) plus, for each value, the number of
// collections it is nested in (the indentation a writer gives it).
inline constexpr std::size_t kMaxSize = std::size_t{4} << 20;

// The deepest nesting of collections a document may have; the reader's
// stack stays bounded whatever the file holds.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses one YAML document. Throws YamlError.
Json parse(std::string_view text);

// The YAML 1.1 type a plain scalar of this text takes.
// Yaml is the loader's type of "*", "&" and "!", which has no value.
enum class PlainType { Null, Bool, Int, Float, Timestamp, Merge, Value, Yaml, Str };
PlainType plain_type(std::string_view text);

// The value of a plain scalar (its PlainType). Throws YamlError for "=",
// "<<", "*", "&" and "!", which a YAML 1.1 loader cannot construct as
// values, for an integer form without digits ("0x_") and for a base-60
// float of more than 174 parts, whose powers of 60 the loader cannot
// convert to a float.
Json plain_value(std::string_view text);

// A YAML timestamp ("2024-01-31", "2001-12-14 21:59:43.10 -5") is held as
// binary data of this subtype whose bytes are the scalar's own text: it is
// never taken for text, and the writer writes it back unchanged and plain.
inline constexpr std::uint8_t kTimestampSubtype = 0x74;

// True for a text of the YAML 1.1 timestamp form as a tagged value may
// hold it: the resolver's form, or a date alone with one-digit month or day
// ("2024-1-3"); not checked as a date.
bool is_timestamp_text(std::string_view text);

// The timestamp value of `text`. Throws YamlError for a text that is not
// of the timestamp form.
Json timestamp(std::string_view text);

// The text of a timestamp value; nullopt for any other value.
std::optional<std::string> timestamp_text(const Json& value);

// The YAML text of a value: block mappings with keys in ascending order,
// "{}" for an empty mapping, texts plain only where a YAML 1.1 reader reads
// them back as the same text, else quoted (double quotes with escapes for
// non-ASCII and control characters), lines folded past 80 columns, keys
// that cannot be simple keys (long or multi-line) written as explicit "? "
// keys, timestamps plain as they were read, a final line feed. Throws
// YamlTextError, also for a value past the bounds the reader keeps (the
// writer measures the value as the reader measures what it reads).
std::string dump(const Json& value);

}  // namespace qvn::platform::yaml
