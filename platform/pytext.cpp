/*
 * Reproduces, over Json values and time points, the text forms and error messages of the
 * language's own str(), repr(), json.dumps(), int(), truth test, literal_eval() and
 * strptime()/strftime(). Unicode tables sorted by first code point back the escaping in repr() and
 * the digit and white-space rules of int(). str() and repr() share one recursive writer, and
 * json_dumps() has its own. LiteralReader is a one-shot recursive-descent parser that turns
 * literal text into Json, with tuples as arrays. The date functions compile a format into items,
 * match them by backtracking, collect the text of each directive into Fields and compose a UTC
 * time point from it.
 */
#include "platform/pytext.hpp"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace qvn::platform::pytext {
namespace {

using text::append_utf8;
using text::kReplacement;
using text::next_code_point;
using text::valid_utf8;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// ---------------------------------------------------------------- Unicode

struct Range {
  // Both bounds are inclusive. A table of Range must be sorted by first with no overlaps, because
  // find_range relies on that order.
  char32_t first;
  char32_t last;
};

// Characters above ASCII that repr() escapes: control, format, separator,
// surrogate and private-use characters and the noncharacters. Unassigned
// code points count as printable, so the table does not age with Unicode.
constexpr Range kNonPrintable[] = {
    {0x80, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF},
    {0x4FFFE, 0x4FFFF},  {0x5FFFE, 0x5FFFF}, {0x6FFFE, 0x6FFFF}, {0x7FFFE, 0x7FFFF},
    {0x8FFFE, 0x8FFFF},  {0x9FFFE, 0x9FFFF}, {0xAFFFE, 0xAFFFF}, {0xBFFFE, 0xBFFFF},
    {0xCFFFE, 0xCFFFF},  {0xDFFFE, 0xDFFFF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xEFFFE, 0x10FFFF},
};

// Blocks of decimal digits (each starts at its zero) that int() reads like
// ASCII digits.
constexpr Range kDecimalDigits[] = {
    {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},
    {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},
    {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},     {0xD66, 0xD6F},
    {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF29},
    {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},   {0x1810, 0x1819},
    {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
    {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},
    {0xA620, 0xA629},   {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},
    {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},   {0xFF10, 0xFF19},
    {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F}, {0x110F0, 0x110F9},
    {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
    {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739},
    {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59},
    {0x11DA0, 0x11DA9}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59},
    {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E950, 0x1E959},
    {0x1FBF0, 0x1FBF9},
};

// Binary search: upper_bound finds the first range starting after c, and the step back gives the
// only range that can hold it. With c = 0xAD the search lands on {0x600, 0x605} and steps back to
// {0xAD, 0xAD}, a hit; c = 0xAE reaches the same range but exceeds its last, so the answer is
// nullptr.
template <std::size_t N>
const Range* find_range(const Range (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  // Below the first range's start, so c is in no range.
  if (it == std::begin(table)) return nullptr;
  --it;
  return c <= it->last ? &*it : nullptr;
}

// In ASCII only 0x20..0x7E are printable. Above ASCII, everything outside kNonPrintable is
// printable.
bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  return find_range(kNonPrintable, c) == nullptr;
}

// str.isspace()
bool is_space(char32_t c) {
  // At or below 0x20, space, the five controls \t \n \v \f \r and the four separators 0x1C..0x1F
  // count as white space.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The white space int() strips: ASCII's six and Unicode's beyond ASCII
// (the separators U+001C..U+001F do not count).
bool is_int_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return is_space(c);
}

// Answers 0..9, or -1 for a non-digit. The % 10 matters for the 0x1D7CE..0x1D7FF block, which
// holds several runs of ten: 0x1D7D8 lies 10 past its start and reads as 0.
int decimal_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80) return -1;
  const Range* r = find_range(kDecimalDigits, c);
  return r ? static_cast<int>((c - r->first) % 10) : -1;
}

// Writes exactly `width` lowercase nibbles, most significant first, so width 2 takes shifts 4 and
// 0. Bits above the width are dropped, so callers pass values that fit.
void append_hex(std::string& out, unsigned long value, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// ---------------------------------------------------------------- str()

// float.__repr__: the shortest text that reads back to the same double,
// positional when the decimal point falls within -4 < exponent < 16.
std::string float_repr(double v) {
  // NaN and the infinities take the language's spelling, not to_chars'.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // With a format and no precision, to_chars gives the shortest digits that read back to the same
  // double. Scientific form makes the exponent explicit, so the layout below can be chosen from
  // it.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The mantissa digits lose their point. For "1.23e+02", digits becomes "123" and exp 2. For a
  // one-digit mantissa such as "1e-04", e is 1 and only sci[0] is taken.
  std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  std::string_view exp_text = sci.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  int exp = 0;
  // exp_text starts with its sign, which is skipped here and applied below.
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  // For 123.0, exp is 2, so point is 3, and three digits stand before the decimal point.
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // Scientific output uses at least two exponent digits: 1e16 gives point 17 and "1e+16", and
  // 1e-05 gives point -4 and "1e-05".
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// str.__repr__: single quotes unless the text holds a single quote and no
// double quote.
void append_text_repr(std::string& out, std::string_view s) {
  // The text it's becomes "it's" in double quotes. A text holding both kinds of quote keeps single
  // quotes and escapes the single ones.
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    bool valid = true;
    // The valid flag marks bytes that do not decode. Each failed decoding step writes one U+FFFD.
    char32_t c = next_code_point(s, i, &valid);
    if (!valid) {
      append_utf8(out, kReplacement);  // keeps the output valid UTF-8
    } else if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (is_printable(c)) {
      // A printable character is copied as its original UTF-8 bytes.
      out.append(s.substr(start, i - start));
    } else if (c <= 0xFF) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c <= 0xFFFF) {
      out += "\\u";
      append_hex(out, c, 4);
    } else {
      out += "\\U";
      append_hex(out, c, 8);
    }
  }
  out += quote;
}

void append_repr(std::string& out, const Json& v);

// A top-level text appears raw. Items inside containers always go through repr, so ["a", 1]
// becomes ['a', 1].
void append_str(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += float_repr(v.get<double>());
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    // Object keys are always texts and are shown in repr form, as a dict's keys would be.
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_text_repr(out, key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
    // Only binary and discarded values reach this branch.
    default:
      throw TypeError("str(): a value of type '" + std::string(v.type_name()) +
                      "' has no text form");
  }
}

// repr differs from str only for a text at the top level; containers recurse through append_repr
// for their items either way.
void append_repr(std::string& out, const Json& v) {
  if (v.is_string()) {
    append_text_repr(out, v.get_ref<const std::string&>());
  } else {
    append_str(out, v);
  }
}

// ---------------------------------------------------------------- json.dumps

void append_json_text(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Inside this switch, continue moves on to the next code point of the for loop; break falls
    // through to the generic handling below.
    char32_t c = next_code_point(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      out += "\\u";
      append_hex(out, c, 4);
    } else {
      char32_t v = c - 0x10000;
      out += "\\u";
      append_hex(out, 0xD800 + (v >> 10), 4);
      out += "\\u";
      append_hex(out, 0xDC00 + (v & 0x3FF), 4);
    }
  }
  out += '"';
}

// Follows json.dumps' defaults: ", " and ": " separators, NaN and Infinity allowed, and keys in
// the Json value's own iteration order, not sorted.
void append_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
      } else {
        out += float_repr(d);
      }
      return;
    }
    // Integers have the same text as str(), so both signed and unsigned forms go through
    // append_str.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      append_str(out, v);
      return;
    case Json::value_t::string:
      append_json_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_json_text(out, key);
        out += ": ";
        append_json(out, item);
      }
      out += '}';
      return;
    }
    default:
      throw TypeError("json_dumps(): a value of type '" + std::string(v.type_name()) +
                      "' is not JSON serializable");
  }
}

// ---------------------------------------------------------------- int()

}  // namespace

// Gives the language's type names for error messages. The default branch covers discarded and any
// other value type, falling back to the library's own name.
const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
    default:
      return v.type_name();
  }
}

namespace {

// The offending text is shown by the repr rules, e.g. invalid literal for int() with base 10: 'x'.
[[noreturn]] void throw_invalid_int(std::string_view text) {
  std::string message = "invalid literal for int() with base 10: ";
  append_text_repr(message, text);
  throw ValueError(message);
}

// ---------------------------------------------------------------- literal_eval

constexpr int kMaxNesting = 200;  // the depth the language's own parser allows

// Parses one literal from s_ by recursive descent. Each read_* method starts at the first
// character of its construct and leaves pos_ just past it. The reader does not own the text, and
// the text must outlive it. Tuples become Json arrays, dicts become objects with text keys, and
// None, True and False become null and booleans; sets, bytes, complex numbers and names are
// rejected with a position.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : s_(text) {}

  // NUL and invalid UTF-8 are refused before any parsing. After that, '\0' from peek() can only
  // mean the end of the text, and byte-wise copying into texts stays valid UTF-8.
  Json read() {
    if (s_.find('\0') != std::string_view::npos) {
      throw ValueError("malformed literal: the text contains a NUL character");
    }
    if (!valid_utf8(s_)) throw ValueError("malformed literal: the text is not valid UTF-8");
    skip_space();
    if (at_end()) fail("the text holds no literal");
    // Parsed as a sequence with top set, so "1, 2" at the top level becomes [1, 2].
    Json value = read_sequence(0, true);
    skip_space();
    // Anything left over is named in the error, e.g. "1 x" reports name 'x'.
    if (!at_end()) fail_here("unexpected " + describe_here() + " after the literal");
    return value;
  }

 private:
  // -- positions and errors

  bool at_end() const { return pos_ >= s_.size(); }
  // Answers '\0' past the end, so a look-ahead test never needs a bounds check.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError("malformed literal: " + what);
  }
  [[noreturn]] void fail_at(std::size_t at, const std::string& what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at && i < s_.size();) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
        ++i;
      } else {
        next_code_point(s_, i);
        ++column;
      }
    }
    throw ValueError("malformed literal: " + what + " at line " + std::to_string(line) +
                     " column " + std::to_string(column));
  }
  [[noreturn]] void fail_here(const std::string& what) const { fail_at(pos_, what); }

  // Shows a whole identifier as "name 'foo'", or otherwise the single character in repr form, such
  // as '@'.
  std::string describe_here() const {
    if (at_end()) return "end of text";
    if (is_name_start(peek())) {
      std::size_t end = pos_;
      while (end < s_.size() && is_name_char(s_[end])) ++end;
      return "name '" + std::string(s_.substr(pos_, end - pos_)) + "'";
    }
    std::size_t i = pos_;
    next_code_point(s_, i);
    std::string shown;
    append_text_repr(shown, s_.substr(pos_, i - pos_));
    return shown;
  }

  // Every byte from 0x80 up counts, so a non-ASCII identifier reads as one name rather than as
  // stray bytes.
  static bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // -- white space: blanks, comments, line joins; a line break outside
  // brackets ends the literal, so only white space may follow it.

  void skip_space() {
    // Takes line breaks freely, unlike skip_blanks. It is used only at the outer edges of the
    // literal, and to prove that nothing but white space follows a line break.
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n' && peek() != '\r') ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        // A backslash before a line end joins the lines. A \r\n pair is three bytes with its
        // backslash.
        pos_ += (peek(1) == '\r' && peek(2) == '\n') ? 3 : 2;
      } else {
        return;
      }
    }
  }

  // Inside brackets (depth > 0) a line break is plain white space. At depth 0 it ends the literal.
  void skip_blanks(int depth) {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\f') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n' && peek() != '\r') ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        pos_ += (peek(1) == '\r' && peek(2) == '\n') ? 3 : 2;
      } else if (c == '\n' || c == '\r') {
        if (depth > 0) {
          ++pos_;
          continue;
        }
        std::size_t line_end = pos_;
        skip_space();
        if (!at_end()) fail_at(line_end, "a line break inside the literal");
        return;
      } else {
        return;
      }
    }
  }

  // -- grammar

  // A comma-separated run: a tuple when a comma shows, else the single value.
  Json read_sequence(int depth, bool top) {
    // The top flag decides where a trailing comma may end the sequence. Without a comma the single
    // value comes back bare, so "(1)" is just 1.
    Json first = read_value(depth);
    skip_blanks(depth);
    if (peek() != ',') return first;
    Json items = Json::array();
    items.push_back(std::move(first));
    while (peek() == ',') {
      ++pos_;
      skip_blanks(depth);
      // "1," at the top level gives [1], and "(1,)" gives [1] through the ')' test. At the top a
      // ')' is not accepted here and fails in read_value.
      if (at_end() || (!top && peek() == ')')) break;
      items.push_back(read_value(depth));
      skip_blanks(depth);
    }
    return items;
  }

  // Dispatches on the first character. Each branch is tried in an order where no two can both
  // apply.
  Json read_value(int depth) {
    skip_blanks(depth);
    if (at_end()) fail_here("unexpected end of text");
    char c = peek();
    if (c == '-' || c == '+') return read_signed(depth);
    if (c == '[') return read_list(depth);
    if (c == '(') return read_parenthesised(depth);
    if (c == '{') return read_dict(depth);
    if (c == '\'' || c == '"') return read_texts(depth);
    // ".5" is a number, but a lone '.' is not.
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return read_number();
    if (is_name_start(c)) {
      std::size_t start = pos_;
      while (!at_end() && is_name_char(peek())) ++pos_;
      std::string_view name = s_.substr(start, pos_ - start);
      // A name touching a quote is a string prefix such as r or u. The reader rewinds so that
      // read_texts checks the prefix and reads the text.
      if (peek() == '\'' || peek() == '"') {
        pos_ = start;
        return read_texts(depth);
      }
      if (name == "None") return nullptr;
      if (name == "True") return true;
      if (name == "False") return false;
      fail_at(start, "name '" + std::string(name) + "' is not a literal");
    }
    if (c == '.' && peek(1) == '.' && peek(2) == '.') fail_here("'...' is not a literal");
    fail_here("unexpected " + describe_here());
  }

  // depth counts the brackets opened so far. The check runs before the bracket is consumed, so
  // recursion stops at kMaxNesting levels whatever the text holds.
  void enter(int depth) const {
    if (depth >= kMaxNesting) fail_here("brackets nested too deeply");
  }

  // A trailing comma is allowed, so "[1,]" gives [1]. "[,]" fails in read_value, and a missing ']'
  // is reported as "expected ',' or ']' but found end of text".
  Json read_list(int depth) {
    enter(depth);
    ++pos_;
    Json items = Json::array();
    skip_blanks(depth + 1);
    while (peek() != ']') {
      items.push_back(read_value(depth + 1));
      skip_blanks(depth + 1);
      if (peek() == ',') {
        ++pos_;
        skip_blanks(depth + 1);
      } else if (peek() != ']') {
        fail_here("expected ',' or ']' but found " + describe_here());
      }
    }
    ++pos_;
    return items;
  }

  // "()" is the empty tuple and becomes an empty array. A single value without a comma is only
  // grouped, while "(1,)" is a one-item tuple.
  Json read_parenthesised(int depth) {
    enter(depth);
    ++pos_;
    skip_blanks(depth + 1);
    if (peek() == ')') {
      ++pos_;
      return Json::array();
    }
    Json value = read_sequence(depth + 1, false);
    skip_blanks(depth + 1);
    if (peek() != ')') fail_here("expected ')' but found " + describe_here());
    ++pos_;
    return value;
  }

  // The value is read before the key's type is checked, so an error inside the value is reported
  // before a wrong key type.
  Json read_dict(int depth) {
    enter(depth);
    ++pos_;
    Json dict = Json::object();
    skip_blanks(depth + 1);
    while (peek() != '}') {
      // Unpacking with ** is rejected explicitly, so it is not misread as a key.
      if (peek() == '*' && peek(1) == '*') fail_here("'**' is not a literal");
      std::size_t key_at = pos_;
      Json key = read_value(depth + 1);
      skip_blanks(depth + 1);
      // A key followed by ',' or '}' means braces without colons, so "{1}" and "{1, 2}" are
      // refused as sets.
      if (peek() == ',' || peek() == '}') fail_at(key_at, "a set is not a supported literal");
      if (peek() != ':') fail_here("expected ':' but found " + describe_here());
      ++pos_;
      Json value = read_value(depth + 1);
      // Json objects need text keys, so {1: 2} is refused at the position of the key.
      if (!key.is_string()) {
        fail_at(key_at, "a dict key must be a text, not " + repr(key));
      }
      // A repeated key keeps its first place and takes the last value.
      dict[key.get<std::string>()] = std::move(value);
      skip_blanks(depth + 1);
      if (peek() == ',') {
        ++pos_;
        skip_blanks(depth + 1);
      } else if (peek() != '}') {
        fail_here("expected ',' or '}' but found " + describe_here());
      }
    }
    ++pos_;
    return dict;
  }

  // One sign on a number, optionally in parentheses: "-1", "- 1", "-(1)".
  Json read_signed(int depth) {
    // Only a number may follow the sign, perhaps inside parentheses. "-True", "--1" and "-[1]" are
    // rejected at the sign, and '+' returns the number unchanged.
    std::size_t sign_at = pos_;
    bool negative = peek() == '-';
    ++pos_;
    skip_blanks(depth);
    std::size_t open = 0;
    while (peek() == '(') {
      // Each parenthesis counts toward the nesting limit, as a bracket would.
      enter(depth + static_cast<int>(open));
      ++pos_;
      ++open;
      skip_blanks(depth + static_cast<int>(open));
    }
    int inner = depth + static_cast<int>(open);
    if (!(is_digit(peek()) || (peek() == '.' && is_digit(peek(1))))) {
      fail_at(sign_at, "a sign applies only to a number, not to " + describe_here());
    }
    Json number = read_number();
    for (; open > 0; --open) {
      skip_blanks(inner);
      if (peek() != ')') fail_here("expected ')' but found " + describe_here());
      ++pos_;
      --inner;
    }
    if (!negative) return number;
    // Negating a float keeps the IEEE sign, so "-0.0" becomes negative zero.
    if (number.is_number_float()) return -number.get<double>();
    // A number stored as int64 is never negative here, so its negation cannot overflow.
    if (number.is_number_integer() && !number.is_number_unsigned()) {
      return -number.get<std::int64_t>();
    }
    // Only unsigned values above the int64 maximum remain. "-9223372036854775808" arrives as 2^63
    // and gives the minimum; anything larger fails.
    std::uint64_t magnitude = number.get<std::uint64_t>();
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude > kMinMagnitude) fail_at(sign_at, "integer beyond 64 bits");
    if (magnitude == kMinMagnitude) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }

  // Digits with single underscores between them; returns the digits alone.
  std::string read_digit_run(bool (*is_ok)(char), const char* kind) {
    // At least one digit is required, and a single underscore may stand between digits: "1_000"
    // gives "1000". For "1__0" the run stops after "1", and check_number_end then rejects the
    // underscore.
    std::string digits;
    while (true) {
      if (!is_ok(peek())) fail_here("invalid " + std::string(kind));
      while (is_ok(peek())) digits += s_[pos_++];
      if (peek() == '_' && is_ok(peek(1))) {
        ++pos_;
        continue;
      }
      return digits;
    }
  }

  // Reads a prefixed integer, a decimal integer or a float. Underscores are removed before any
  // value is computed.
  Json read_number() {
    std::size_t start = pos_;
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                          peek(1) == 'b' || peek(1) == 'B')) {
      // OR-ing with 0x20 lowercases the prefix letter, so 0X and 0x are handled alike.
      char kind = static_cast<char>(peek(1) | 0x20);
      pos_ += 2;
      // One underscore may follow the prefix directly, as in "0x_ff".
      if (peek() == '_') ++pos_;
      std::string digits;
      int base = 10;
      if (kind == 'x') {
        base = 16;
        digits = read_digit_run(
            [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            },
            "hexadecimal literal");
      } else if (kind == 'o') {
        base = 8;
        digits = read_digit_run([](char c) { return c >= '0' && c <= '7'; }, "octal literal");
      } else {
        base = 2;
        digits = read_digit_run([](char c) { return c == '0' || c == '1'; }, "binary literal");
      }
      check_number_end(start);
      return integer_value(digits, base, start);
    }

    std::string int_part;
    std::string frac_part;
    std::string exp_part;
    bool has_point = false;
    bool has_exp = false;
    // ".5" has an empty integer part, which float_value turns into "0".
    if (peek() != '.') int_part = read_digit_run(dec, "decimal literal");
    if (peek() == '.') {
      has_point = true;
      ++pos_;
      // "1." is a float with an empty fraction.
      if (dec(peek())) frac_part = read_digit_run(dec, "decimal literal");
    }
    // The exponent is taken only when digits follow it. "1e" leaves the 'e', which
    // check_number_end turns into "invalid number".
    if ((peek() == 'e' || peek() == 'E') &&
        (dec(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && dec(peek(2))))) {
      has_exp = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') exp_part += s_[pos_++];
      exp_part += read_digit_run(dec, "exponent");
    }
    if (peek() == 'j' || peek() == 'J')
      fail_at(start, "a complex number is not a supported literal");
    check_number_end(start);

    if (!has_point && !has_exp) {
      // A decimal integer may not start with zero unless it is all zeros: "007" is refused, while
      // "0" and "000" give 0.
      if (int_part.size() > 1 && int_part[0] == '0' &&
          int_part.find_first_not_of('0') != std::string::npos) {
        fail_at(start, "leading zeros in a decimal integer");
      }
      return integer_value(int_part, 10, start);
    }
    return float_value(int_part, frac_part, exp_part);
  }

  // "1abc", "1_", "1.2.3" and "0x" are malformed numbers, not a number
  // followed by something.
  void check_number_end(std::size_t start) const {
    if (is_name_char(peek()) || peek() == '.') fail_at(start, "invalid number");
  }

  // from_chars fails with result_out_of_range above 2^64 - 1. Values above the int64 maximum stay
  // unsigned, so the Json number keeps its full range.
  Json integer_value(const std::string& digits, int base, std::size_t start) const {
    std::uint64_t value = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
      fail_at(start, "integer beyond 64 bits");
    }
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
    return value;
  }

  // Rebuilds the number in a plain form from_chars reads, with no underscores and no empty parts:
  // ".5" becomes "0.5e0" and "1." becomes "1.0e0".
  static Json float_value(const std::string& int_part, const std::string& frac_part,
                          const std::string& exp_part) {
    std::string text = (int_part.empty() ? "0" : int_part) + "." +
                       (frac_part.empty() ? "0" : frac_part) + "e" +
                       (exp_part.empty() ? "0" : exp_part);
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports both overflow and underflow as result_out_of_range, so the code below has
    // to tell them apart.
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond the double range: the language reads inf, below it 0.0.
      std::string all = int_part + frac_part;
      std::size_t first = all.find_first_not_of('0');
      long long exp = 0;
      const char* exp_begin = exp_part.data() + (!exp_part.empty() && exp_part[0] == '+');
      if (std::from_chars(exp_begin, exp_part.data() + exp_part.size(), exp).ec != std::errc()) {
        // An exponent too long for long long is taken as ±2^40, far beyond any double's range
        // either way.
        exp = exp_part[0] == '-' ? -(1LL << 40) : (1LL << 40);
      }
      // A mantissa of only zeros reads as 0.0 whatever its exponent.
      if (first == std::string::npos) return 0.0;
      long long magnitude =
          static_cast<long long>(int_part.size()) - static_cast<long long>(first) + exp;
      value = magnitude > 0 ? HUGE_VAL : 0.0;
    }
    return value;
  }

  // Adjacent texts are joined, as the language does: 'a' "b" is 'ab'.
  Json read_texts(int depth) {
    // Reads texts one after another with skip_blanks between them. The loop stops at the first
    // thing that is neither a quote nor a name touching a quote, restoring pos_ to it.
    std::string joined;
    bool any = false;
    while (true) {
      std::size_t save = pos_;
      std::size_t start = pos_;
      while (!at_end() && is_name_char(peek())) ++pos_;
      std::string prefix(s_.substr(start, pos_ - start));
      if (!(peek() == '\'' || peek() == '"')) {
        pos_ = save;
        break;
      }
      std::string lower = prefix;
      // OR-ing with 0x20 lowercases the letters, so "R", "Rb" and "F" are judged like "r", "rb"
      // and "f".
      for (char& ch : lower) ch = static_cast<char>(ch | 0x20);
      bool raw = false;
      // No prefix and u both mean an ordinary text.
      if (lower.empty() || lower == "u") {
      } else if (lower == "r") {
        raw = true;
      } else if (lower.find('b') != std::string::npos && lower.size() <= 2 &&
                 (lower == "b" || lower == "br" || lower == "rb")) {
        fail_at(start, "bytes are not a supported literal");
      } else if (lower == "f" || lower == "fr" || lower == "rf") {
        fail_at(start, "an f-string is not a literal");
      } else {
        fail_at(start, "name '" + prefix + "' is not a literal");
      }
      read_one_text(joined, raw);
      any = true;
      // Inside brackets, texts on separate lines are joined too. At the top a line break ends the
      // literal.
      skip_blanks(depth);
    }
    if (!any) fail_here("unexpected " + describe_here());
    return joined;
  }

  void read_one_text(std::string& out, bool raw) {
    std::size_t open_at = pos_;
    char quote = peek();
    // Two quotes followed by something else are an empty text, not the start of a triple-quoted
    // one.
    bool triple = peek(1) == quote && peek(2) == quote;
    pos_ += triple ? 3 : 1;
    while (true) {
      if (at_end()) fail_at(open_at, "unterminated text");
      char c = peek();
      if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
        pos_ += triple ? 3 : 1;
        return;
      }
      // A single-quoted text may not span a line break.
      if (c == '\n' || c == '\r') {
        if (!triple) fail_at(open_at, "unterminated text");
        // Line ends inside a text read as "\n" whatever their spelling.
        pos_ += (c == '\r' && peek(1) == '\n') ? 2 : 1;
        out += '\n';
        continue;
      }
      // Bytes are copied one at a time. read() checked the UTF-8 beforehand, so the result is
      // valid.
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      // A backslash as the last character leaves the text unclosed.
      if (pos_ + 1 >= s_.size()) fail_at(open_at, "unterminated text");
      char e = peek(1);
      if (raw) {
        // A backslash keeps the next character from closing the text but
        // stays in it; a line end after it is still read as "\n".
        out += '\\';
        ++pos_;
        if (e == '\r' || e == '\n') {
          pos_ += (e == '\r' && peek(1) == '\n') ? 2 : 1;
          out += '\n';
        } else {
          // Copies the whole code point after the backslash, so a raw "\'" keeps both characters
          // and does not close the text.
          std::size_t i = pos_;
          next_code_point(s_, i);
          out.append(s_.substr(pos_, i - pos_));
          pos_ = i;
        }
        continue;
      }
      read_escape(out);
    }
  }

  // Reads `count` hex digits starting at `at`. An error is reported at pos_, which callers set to
  // the backslash first. Past the end the digit is '\0', so "\x4" at the end counts as truncated.
  int hex_digits(std::size_t at, int count, const char* kind) const {
    int value = 0;
    for (int k = 0; k < count; ++k) {
      char h = at + k < s_.size() ? s_[at + k] : '\0';
      int d = (h >= '0' && h <= '9')   ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) fail_at(pos_, std::string("truncated ") + kind + " escape");
      value = value * 16 + d;
    }
    return value;
  }

  // pos_ is at the backslash on entry. The escape and its letter are skipped at once, and longer
  // escapes set pos_ again.
  void read_escape(std::string& out) {
    char e = peek(1);
    std::size_t at = pos_;
    pos_ += 2;
    switch (e) {
      // A backslash before a line end continues the text and adds nothing.
      case '\n':
        return;
      case '\r':
        if (peek() == '\n') ++pos_;
        return;
      case '\\':
        out += '\\';
        return;
      case '\'':
        out += '\'';
        return;
      case '"':
        out += '"';
        return;
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'v':
        out += '\v';
        return;
      case 'x': {
        pos_ = at;
        int v = hex_digits(at + 2, 2, "\\xXX");
        pos_ = at + 4;
        // \x gives a code point up to 0xFF, stored as UTF-8, so "\xe9" adds two bytes.
        append_utf8(out, static_cast<char32_t>(v));
        return;
      }
      case 'u':
      case 'U': {
        int width = e == 'u' ? 4 : 8;
        pos_ = at;
        long v = 0;
        if (width == 4) {
          v = hex_digits(at + 2, 4, "\\uXXXX");
        } else {
          // The eight digits are read as two groups of four and combined into one value.
          v = (static_cast<long>(hex_digits(at + 2, 4, "\\UXXXXXXXX")) << 16) |
              hex_digits(at + 6, 4, "\\UXXXXXXXX");
        }
        pos_ = at + 2 + width;
        if (v > 0x10FFFF) fail_at(at, "illegal Unicode character in \\U escape");
        if (v >= 0xD800 && v <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
          std::size_t low_at = pos_;
          pos_ = low_at;
          int low = hex_digits(low_at + 2, 4, "\\uXXXX");
          if (low >= 0xDC00 && low <= 0xDFFF) {
            pos_ = low_at + 6;
            append_utf8(out,
                        static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00)));
            return;
          }
        }
        if (v >= 0xD800 && v <= 0xDFFF)
          fail_at(at, "a lone surrogate cannot be held in a JSON text");
        append_utf8(out, static_cast<char32_t>(v));
        return;
      }
      case 'N':
        fail_at(at, "named Unicode escapes (\\N{...}) are not supported");
      default:
        break;
    }
    // An octal escape takes up to three digits: "\101" is 'A', "\0" is U+0000 and "\777" is
    // U+01FF, stored as UTF-8.
    if (e >= '0' && e <= '7') {
      int v = e - '0';
      for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) v = v * 8 + (s_[pos_++] - '0');
      append_utf8(out, static_cast<char32_t>(v));
      return;
    }
    // An unknown escape keeps its backslash.
    out += '\\';
    // The backslash is kept and pos_ steps back to the escape's letter, so the next pass copies
    // that letter as an ordinary character.
    pos_ = at + 1;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- dates

struct Fields {
  // The defaults give the language's strptime result for fields the format leaves out: year 1900,
  // January 1, midnight.
  int year = 1900;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int micro = 0;
  // Set only when %z matched. Without it the fields are taken as UTC.
  std::optional<microseconds> offset;
};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Does no checks of its own. Callers pass only ASCII digits, as candidates() and the checks in
// parse_db_datetime ensure.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// ok() checks that the month is 1..12 and the day exists in that month, leap years included.
bool valid_date(int year, int month, int day) {
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  return ymd.ok();
}

// The %S pattern accepts 60 and 61, but they are refused here. An offset is subtracted to reach
// UTC: 12:00 with +02:00 gives 10:00.
TimePoint compose(const Fields& f) {
  if (f.year < 1) throw ValueError("year " + std::to_string(f.year) + " is out of range");
  if (!valid_date(f.year, f.month, f.day)) throw ValueError("day is out of range for month");
  if (f.second > 59) throw ValueError("second must be in 0..59");
  date::year_month_day ymd{date::year{f.year}, date::month{static_cast<unsigned>(f.month)},
                           date::day{static_cast<unsigned>(f.day)}};
  TimePoint t = date::sys_days{ymd} + hours{f.hour} + minutes{f.minute} + seconds{f.second} +
                microseconds{f.micro};
  if (f.offset) t -= *f.offset;
  return t;
}

// One element of a strptime format.
struct FormatItem {
  // kSpace stands for a whole run of white space. ch holds the first character of that run and is
  // not used when matching.
  enum Kind { kLiteral, kSpace, kDirective } kind;
  char32_t ch;  // the literal character or the directive letter
};

// Unsupported and repeated directives fail here, before any text is looked at, so a bad format
// always fails the same way. %% becomes a literal '%'.
std::vector<FormatItem> compile_format(std::string_view format) {
  std::vector<FormatItem> items;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] == '%') {
      if (i + 1 >= format.size()) {
        throw ValueError("stray % in format '" + std::string(format) + "'");
      }
      char d = format[i + 1];
      i += 2;
      if (d == '%') {
        items.push_back({FormatItem::kLiteral, U'%'});
        continue;
      }
      if (std::string_view("YmdHMSfz").find(d) == std::string_view::npos) {
        throw ValueError("'" + std::string(1, d) +
                         "' is a bad or unsupported directive in format '" + std::string(format) +
                         "'");
      }
      for (const FormatItem& p : items) {
        if (p.kind == FormatItem::kDirective && p.ch == static_cast<char32_t>(d)) {
          throw ValueError("directive %" + std::string(1, d) + " repeated in format '" +
                           std::string(format) + "'");
        }
      }
      items.push_back({FormatItem::kDirective, static_cast<char32_t>(d)});
      continue;
    }
    char32_t c = next_code_point(format, i);
    if (is_space(c)) {
      // A run of white space in the format matches one or more in the text.
      if (items.empty() || items.back().kind != FormatItem::kSpace)
        items.push_back({FormatItem::kSpace, c});
      continue;
    }
    items.push_back({FormatItem::kLiteral, c});
  }
  return items;
}

// Lengths the directive may take at `pos`, in the order the language's
// pattern tries them.
std::vector<std::size_t> candidates(char d, std::string_view s, std::size_t pos) {
  // at() answers '\0' past the end, so no pattern test matches beyond the text.
  auto at = [&](std::size_t k) { return pos + k < s.size() ? s[pos + k] : '\0'; };
  auto digit = [&](std::size_t k) { return ascii_digit(at(k)); };
  auto in = [&](std::size_t k, char lo, char hi) { return at(k) >= lo && at(k) <= hi; };
  std::vector<std::size_t> out;
  switch (d) {
    case 'Y':
      if (digit(0) && digit(1) && digit(2) && digit(3)) out.push_back(4);
      break;
    // Alternatives come longest first where the pattern lists them that way: "12" offers 2 then 1,
    // while "13" offers only 1, because 13 is no month.
    case 'm':  // 1[0-2] | 0[1-9] | [1-9]
      if (at(0) == '1' && in(1, '0', '2')) out.push_back(2);
      if (at(0) == '0' && in(1, '1', '9')) out.push_back(2);
      if (in(0, '1', '9')) out.push_back(1);
      break;
    case 'd':  // 3[01] | [12]\d | 0[1-9] | [1-9] | " "[1-9]
      if (at(0) == '3' && in(1, '0', '1')) out.push_back(2);
      if (in(0, '1', '2') && digit(1)) out.push_back(2);
      if (at(0) == '0' && in(1, '1', '9')) out.push_back(2);
      if (in(0, '1', '9')) out.push_back(1);
      // A day may be a space and one digit, as in " 5". strptime strips the space later.
      if (at(0) == ' ' && in(1, '1', '9')) out.push_back(2);
      break;
    case 'H':  // 2[0-3] | [0-1]\d | \d
      if (at(0) == '2' && in(1, '0', '3')) out.push_back(2);
      if (in(0, '0', '1') && digit(1)) out.push_back(2);
      if (digit(0)) out.push_back(1);
      break;
    case 'M':  // [0-5]\d | \d
      if (in(0, '0', '5') && digit(1)) out.push_back(2);
      if (digit(0)) out.push_back(1);
      break;
    case 'S':  // 6[0-1] | [0-5]\d | \d
      if (at(0) == '6' && in(1, '0', '1')) out.push_back(2);
      if (in(0, '0', '5') && digit(1)) out.push_back(2);
      if (digit(0)) out.push_back(1);
      break;
    case 'f': {  // [0-9]{1,6}
      // Up to six digits, offered longest first, so "1234567" takes six and leaves the seventh.
      std::size_t n = 0;
      while (n < 6 && digit(n)) ++n;
      for (; n > 0; --n) out.push_back(n);
      break;
    }
    // Each offered length runs from pos. For "+05:30", colon1 gives minutes at 4..5 and r = 6. No
    // seconds follow, so the answer is just 6.
    case 'z': {  // [+-]\d\d:?[0-5]\d(:?[0-5]\d(\.\d{1,6})?)? | Z
      if (at(0) == 'Z') {
        out.push_back(1);
        break;
      }
      if (!((at(0) == '+' || at(0) == '-') && digit(1) && digit(2))) break;
      // The form with a colon after the hours is tried first, matching the order of the pattern's
      // alternatives.
      for (std::size_t colon1 : {std::size_t{1}, std::size_t{0}}) {
        if (colon1 && at(3) != ':') continue;
        std::size_t q = 3 + colon1;
        if (!(in(q, '0', '5') && digit(q + 1))) continue;
        std::size_t r = q + 2;
        for (std::size_t colon2 : {std::size_t{1}, std::size_t{0}}) {
          if (colon2 && at(r) != ':') continue;
          std::size_t t = r + colon2;
          if (!(in(t, '0', '5') && digit(t + 1))) continue;
          std::size_t u = t + 2;
          if (at(u) == '.') {
            std::size_t n = 0;
            while (n < 6 && digit(u + 1 + n)) ++n;
            // With seconds present, lengths with 6 down to 1 fraction digits come before the
            // length without a fraction.
            for (; n > 0; --n) out.push_back(u + 1 + n);
          }
          out.push_back(u);
        }
        out.push_back(r);
      }
      break;
    }
    default:
      break;
  }
  return out;
}

// Only ASCII letters are folded. It serves the case-insensitive match of literal format
// characters.
char ascii_lower(char32_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// The first match of the items from `k` on, as the language's pattern
// finds it (backtracking, not anchored at the end). Records each
// directive's text.
bool match_from(const std::vector<FormatItem>& items, std::size_t k, std::string_view s,
                std::size_t pos, std::vector<std::pair<char, std::string_view>>& found,
                std::size_t& end) {
  // All items matched: end records how far the text was used. The text may go on past it, and
  // strptime deals with the rest.
  if (k == items.size()) {
    end = pos;
    return true;
  }
  const FormatItem& p = items[k];
  switch (p.kind) {
    case FormatItem::kLiteral: {
      if (pos >= s.size()) return false;
      std::size_t i = pos;
      char32_t c = next_code_point(s, i);
      // ASCII letters in the format match either case, so a 'T' in the format also matches 't'.
      bool same = c == p.ch || (c < 0x80 && p.ch < 0x80 && ascii_lower(c) == ascii_lower(p.ch));
      return same && match_from(items, k + 1, s, i, found, end);
    }
    // At least one white-space character is required, because an empty run leaves stops empty and
    // fails. Longer runs are tried first.
    case FormatItem::kSpace: {
      std::vector<std::size_t> stops;
      for (std::size_t i = pos; i < s.size();) {
        char32_t c = next_code_point(s, i);
        if (!is_space(c)) break;
        stops.push_back(i);
      }
      for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
        if (match_from(items, k + 1, s, *it, found, end)) return true;
      }
      return false;
    }
    // found holds the texts of the directives on the current path. An entry is popped when its
    // choice fails, so on success found lists exactly the matched directives.
    case FormatItem::kDirective: {
      char d = static_cast<char>(p.ch);
      for (std::size_t len : candidates(d, s, pos)) {
        found.emplace_back(d, s.substr(pos, len));
        if (match_from(items, k + 1, s, pos + len, found, end)) return true;
        found.pop_back();
      }
      return false;
    }
  }
  return false;
}

// z has one of the shapes offered by candidates(). "+05:30" becomes "+0530", giving 5 h 30 min,
// and a leading '-' negates the total.
microseconds parse_offset(std::string_view z) {
  if (z == "Z") return microseconds{0};
  std::string compact(z);
  // A colon after the hours means a colon must also separate minutes from seconds, and a colon
  // only there is refused as well. "+05:30:00" is accepted, while "+0530:00" is refused.
  if (compact[3] == ':') {
    compact.erase(3, 1);
    if (compact.size() > 5) {
      if (compact[5] != ':') throw ValueError("Inconsistent use of : in " + std::string(z));
      compact.erase(5, 1);
    }
  } else if (compact.size() > 5 && !ascii_digit(compact[5])) {
    throw ValueError("Inconsistent use of : in " + std::string(z));
  }
  int h = digits_value(std::string_view(compact).substr(1, 2));
  int m = digits_value(std::string_view(compact).substr(3, 2));
  int sec = compact.size() >= 7 ? digits_value(std::string_view(compact).substr(5, 2)) : 0;
  int frac = 0;
  // In the compact form, sign, HH, MM and SS take indices 0..6, '.' is at 7 and the fraction
  // starts at 8. ".5" is padded to 500000 µs.
  if (compact.size() > 8) {
    std::string f = compact.substr(8);
    f.resize(6, '0');
    frac = digits_value(f);
  }
  microseconds off = hours{h} + minutes{m} + seconds{sec} + microseconds{frac};
  // The pattern lets HH reach 99, so offsets such as "+24:00" are refused here.
  if (off >= hours{24}) {
    throw ValueError(
        "offset must be a timedelta strictly between -timedelta(hours=24) and "
        "timedelta(hours=24), not " +
        std::string(z));
  }
  return compact[0] == '-' ? -off : off;
}

// Pads a value below 10 to two digits and never shortens a longer one.
std::string two(unsigned v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

struct Civil {
  date::year_month_day ymd;
  date::hh_mm_ss<microseconds> time;
};

// floor(), unlike truncation, keeps the time of day positive for instants before the epoch.
Civil civil(TimePoint t) {
  auto day = date::floor<date::days>(t);
  return {date::year_month_day{day}, date::hh_mm_ss<microseconds>{t - day}};
}

// Pads the magnitude to four digits and puts the sign in front: year 5 gives "0005", and -5 gives
// "-0005".
std::string four_digit_year(const date::year_month_day& ymd) {
  int y = static_cast<int>(ymd.year());
  std::string s = std::to_string(y < 0 ? -y : y);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return y < 0 ? "-" + s : s;
}

// Pads the microseconds to six digits with leading zeros: 5 gives "000005".
std::string six(long long micro) {
  std::string s = std::to_string(micro);
  return std::string(6 - std::min<std::size_t>(6, s.size()), '0') + s;
}

// Sunday comes first, matching weekday::c_encoding(), which counts Sunday as 0.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// ---------------------------------------------------------------- public

std::string str(const Json& value) {
  std::string out;
  append_str(out, value);
  return out;
}

std::string repr(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string json_dumps(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// bool gives 0 or 1, floats are truncated toward zero, texts are parsed by the overload below, and
// null or containers raise TypeError.
long long to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      std::uint64_t u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(LLONG_MAX)) {
        throw ValueError("int() result out of range: " + std::to_string(u));
      }
      return static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      // trunc() rounds toward zero, so -2.7 gives -2 and 2.7 gives 2.
      double t = std::trunc(d);
      // 2^63 is exact in a double; the range is [-2^63, 2^63).
      if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        throw ValueError("int() result out of range: " + float_repr(d));
      }
      return static_cast<long long>(t);
    }
    case Json::value_t::string:
      return to_int(std::string_view(value.get_ref<const std::string&>()));
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a "
                                  "real number, not '") +
                      type_name(value) + "'");
  }
}

// Decodes the whole text first, so invalid UTF-8 is reported as an invalid literal, like any other
// bad character.
long long to_int(std::string_view text) {
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) {
    bool valid = true;
    char32_t c = next_code_point(text, i, &valid);
    if (!valid) throw_invalid_int(text);
    cps.push_back(c);
  }
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && is_int_space(cps[b])) ++b;
  while (e > b && is_int_space(cps[e - 1])) --e;
  bool negative = false;
  if (b < e && (cps[b] == '+' || cps[b] == '-')) {
    negative = cps[b] == '-';
    ++b;
  }
  if (b == e) throw_invalid_int(text);
  // Magnitude up to 2^63 so that the most negative value fits.
  constexpr unsigned long long kLimit = 9223372036854775808ULL;
  unsigned long long magnitude = 0;
  bool overflow = false;
  bool previous_digit = false;
  for (std::size_t i = b; i < e; ++i) {
    // An underscore must follow a digit and come before another digit. "1_000" gives 1000, while
    // "_1", "1_", "1__0" and "-_1" fail.
    if (cps[i] == '_') {
      if (!previous_digit || i + 1 == e) throw_invalid_int(text);
      previous_digit = false;
      continue;
    }
    // Unicode decimal digits read like ASCII ones: U+0661 U+0662 gives 12. Leading zeros are
    // allowed, so "007" gives 7.
    int d = decimal_value(cps[i]);
    if (d < 0) throw_invalid_int(text);
    previous_digit = true;
    // After an overflow the loop keeps scanning, so a bad character later in the text is still
    // reported as an invalid literal, not as out of range.
    if (!overflow) {
      // The test keeps magnitude * 10 + d within 2^63 without overflowing unsigned arithmetic.
      if (magnitude > (kLimit - static_cast<unsigned long long>(d)) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + static_cast<unsigned long long>(d);
      }
    }
  }
  // 2^63 fits only with a minus sign, so "9223372036854775808" is out of range while
  // "-9223372036854775808" gives LLONG_MIN.
  if (overflow || (!negative && magnitude == kLimit)) {
    throw ValueError("int() result out of range: " + std::string(text));
  }
  if (negative) return magnitude == kLimit ? LLONG_MIN : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

// Follows the language's truth test: zero numbers and empty texts and containers are false, and
// null and discarded values are false.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // nan is true
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
    default:
      return false;
  }
}

Json literal_eval(std::string_view text) { return LiteralReader(text).read(); }

// Only a text can hold a literal. Any other Json value is refused, with its repr shown.
Json literal_eval(const Json& value) {
  if (!value.is_string()) {
    throw ValueError("malformed node or string: " + repr(value));
  }
  return literal_eval(std::string_view(value.get_ref<const std::string&>()));
}

// The match takes the first way through the format that the backtracking finds. Text left after it
// is an error of its own: format "%H" on "123" matches "12" and reports the unconverted "3".
TimePoint strptime(std::string_view text, std::string_view format) {
  std::vector<FormatItem> items = compile_format(format);
  std::vector<std::pair<char, std::string_view>> found;
  std::size_t end = 0;
  if (!match_from(items, 0, text, 0, found, end)) {
    std::string message = "time data ";
    append_text_repr(message, text);
    message += " does not match format ";
    append_text_repr(message, format);
    throw ValueError(message);
  }
  if (end != text.size()) {
    throw ValueError("unconverted data remains: " + std::string(text.substr(end)));
  }
  Fields f;
  for (const auto& [d, v] : found) {
    switch (d) {
      case 'Y':
        f.year = digits_value(v);
        break;
      case 'm':
        f.month = digits_value(v);
        break;
      case 'd':
        // A day written as " 5" loses its leading space before it is read.
        f.day = digits_value(v.front() == ' ' ? v.substr(1) : v);
        break;
      case 'H':
        f.hour = digits_value(v);
        break;
      case 'M':
        f.minute = digits_value(v);
        break;
      case 'S':
        f.second = digits_value(v);
        break;
      case 'f': {
        std::string padded(v);
        // Fraction digits are padded on the right to microseconds, so "5" gives 500000.
        padded.resize(6, '0');
        f.micro = digits_value(padded);
        break;
      }
      case 'z':
        f.offset = parse_offset(v);
        break;
      default:
        break;
    }
  }
  return compose(f);
}

// Drops an all-zero fraction as str() of a datetime would: a time with 0 µs has no fraction, and
// one with 1 µs keeps ".000001".
std::string str_datetime(TimePoint t) {
  std::string out = db_datetime(t);
  if (out.size() > 7 && out.compare(out.size() - 7, 7, ".000000") == 0) out.resize(out.size() - 7);
  return out;
}

// Always writes six fraction digits, so stored texts have one fixed width and sort as text in time
// order within years 1..9999.
std::string db_datetime(TimePoint t) {
  Civil c = civil(t);
  return four_digit_year(c.ymd) + "-" + two(static_cast<unsigned>(c.ymd.month())) + "-" +
         two(static_cast<unsigned>(c.ymd.day())) + " " +
         two(static_cast<unsigned>(c.time.hours().count())) + ":" +
         two(static_cast<unsigned>(c.time.minutes().count())) + ":" +
         two(static_cast<unsigned>(c.time.seconds().count())) + "." +
         six(c.time.subseconds().count());
}

TimePoint parse_db_datetime(std::string_view text) {
  auto bad = [&]() -> ValueError {
    std::string message = "invalid stored date-time: ";
    append_text_repr(message, text);
    return ValueError(message);
  };
  auto digits_at = [&](std::size_t at, std::size_t n) {
    if (at + n > text.size()) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!ascii_digit(text[at + k])) return false;
    }
    return true;
  };
  // YYYY-MM-DD[( |T)HH:MM:SS[.f{1,6}]]
  if (!(digits_at(0, 4) && text.size() >= 10 && text[4] == '-' && digits_at(5, 2) &&
        text[7] == '-' && digits_at(8, 2))) {
    throw bad();
  }
  Fields f;
  f.year = digits_value(text.substr(0, 4));
  f.month = digits_value(text.substr(5, 2));
  f.day = digits_value(text.substr(8, 2));
  if (text.size() > 10) {
    if (!((text[10] == ' ' || text[10] == 'T') && text.size() >= 19 && digits_at(11, 2) &&
          text[13] == ':' && digits_at(14, 2) && text[16] == ':' && digits_at(17, 2))) {
      throw bad();
    }
    f.hour = digits_value(text.substr(11, 2));
    f.minute = digits_value(text.substr(14, 2));
    f.second = digits_value(text.substr(17, 2));
    if (text.size() > 19) {
      std::string_view frac = text.substr(20);
      if (text[19] != '.' || frac.empty() || frac.size() > 6 || !digits_at(20, frac.size())) {
        throw bad();
      }
      std::string padded(frac);
      padded.resize(6, '0');
      f.micro = digits_value(padded);
    }
  }
  // Checked before compose, so an hour of 24 or a month of 13 fails here with the stored-text
  // message.
  if (f.month < 1 || f.month > 12 || f.hour > 23 || f.minute > 59 || f.second > 59) throw bad();
  // compose's own errors, such as day 30 of month 2 or year 0, are turned into the same
  // stored-text message.
  try {
    return compose(f);
  } catch (const ValueError&) {
    throw bad();
  }
}

// Always written in UTC with "-0000", a two-digit day and a four-digit year. The day and month
// names come from fixed English tables, not from the locale.
std::string rfc822(TimePoint t) {
  Civil c = civil(t);
  date::weekday wd{date::sys_days{c.ymd}};
  return std::string(kDayNames[wd.c_encoding()]) + ", " + two(static_cast<unsigned>(c.ymd.day())) +
         " " + kMonthNames[static_cast<unsigned>(c.ymd.month()) - 1] + " " +
         four_digit_year(c.ymd) + " " + two(static_cast<unsigned>(c.time.hours().count())) + ":" +
         two(static_cast<unsigned>(c.time.minutes().count())) + ":" +
         two(static_cast<unsigned>(c.time.seconds().count())) + " -0000";
}

// Supports the same directives as strptime except %z, which a time point without an offset has
// nothing to fill. Other bytes are copied one at a time, so UTF-8 in the format passes through
// unchanged.
std::string strftime(TimePoint t, std::string_view format) {
  Civil c = civil(t);
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 >= format.size()) {
      throw ValueError("stray % in format '" + std::string(format) + "'");
    }
    char d = format[++i];
    switch (d) {
      // The C library behind the language's strftime does not pad %Y.
      case 'Y':
        out += std::to_string(static_cast<int>(c.ymd.year()));
        break;
      case 'm':
        out += two(static_cast<unsigned>(c.ymd.month()));
        break;
      case 'd':
        out += two(static_cast<unsigned>(c.ymd.day()));
        break;
      case 'H':
        out += two(static_cast<unsigned>(c.time.hours().count()));
        break;
      case 'M':
        out += two(static_cast<unsigned>(c.time.minutes().count()));
        break;
      case 'S':
        out += two(static_cast<unsigned>(c.time.seconds().count()));
        break;
      case 'f':
        out += six(c.time.subseconds().count());
        break;
      case '%':
        out += '%';
        break;
      default:
        throw ValueError("'" + std::string(1, d) + "' is an unsupported directive in format '" +
                         std::string(format) + "'");
    }
  }
  return out;
}

}  // namespace qvn::platform::pytext
