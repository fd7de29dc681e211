/*
 * Writes decoded JSON values as the language's str(), repr() and json.dumps() texts, and gives its
 * type names and truthiness. Each public function starts an empty string and hands it to an
 * append_ helper. The helpers recurse through containers by way of append_container, which takes
 * the key writer and the item writer as parameters. For str() and repr(), keys go through
 * append_text_repr and items through append_repr, so texts are quoted inside containers even where
 * str() leaves a top-level text bare. json_dumps pairs append_json_text with append_json in the
 * same way, and float_repr serves all three forms.
 */
#include "platform/pytext_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/pytext_chars.hpp"
#include "platform/text.hpp"

namespace qvn::platform::pytext {
namespace {

using text::append_utf8;
using text::kReplacement;
using text::next_code_point;

// Writes exactly `width` lowercase hex digits, most significant first, padding with zeros and
// dropping bits above the width: value 0x7 at width 2 shifts by 4 then 0 and gives "07".
void append_hex(std::string& out, unsigned long value, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

// float.__repr__: the shortest text that reads back to the same double,
// positional when the decimal point falls within -4 < exponent < 16.
std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same double;
  // the scientific form puts one digit before the point and an exponent with a sign and at least
  // two digits.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  // digits gathers the significant digits without the point: "1.2345e+02" gives "12345"; in
  // "1e+16" e is 1, so only the one digit is taken.
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  std::string_view exp_text = sci.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  int exp = 0;
  // The parse starts past the exponent's sign character, which the line above has already read
  // into exp_negative.
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  // Example: 123.45 gives digits "12345", exp 2 and point 3, so the last branch writes "123" + "."
  // + "45".
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // point <= -4 means exp <= -5: 1e-05 has point -4 and goes here, 0.0001 has point -3 and does
  // not; 1e16 has point 17 and gives "1e+16".
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int mag = exp < 0 ? -exp : exp;
    // The exponent is padded to two digits, as in "1e-05".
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

namespace {

// str.__repr__: single quotes unless the text holds a single quote and no
// double quote.
void append_text_repr(std::string& out, std::string_view s) {
  // Example: it's is written "it's", while a text holding both kinds of quote keeps single quotes
  // and escapes its single quote.
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    bool valid = true;
    // i moves past the code point, so s[start, i) are its own bytes, copied unchanged when it is
    // printable.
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

// Declared ahead because append_str writes container items through append_repr, which falls back
// to append_str for every value but a text.
void append_repr(std::string& out, const Json& v);

// A list or dict display: "[a, b]" or "{k: a}", keys and items written by
// the given forms.
template <class KeyForm, class ItemForm>
void append_container(std::string& out, const Json& v, KeyForm append_key, ItemForm append_item) {
  const bool object = v.is_object();
  out += object ? '{' : '[';
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it != v.begin()) out += ", ";
    if (object) {
      append_key(out, it.key());
      out += ": ";
    }
    append_item(out, *it);
  }
  out += object ? '}' : ']';
}

// Only the top-level call writes a text bare; items in a list or dict go through append_repr, so
// str() of ["a"] is "['a']".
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
    case Json::value_t::array:
    case Json::value_t::object:
      append_container(out, v, append_text_repr, append_repr);
      return;
    // Any other type, binary among them, has no form here.
    default:
      throw TypeError("str(): a value of type '" + std::string(v.type_name()) +
                      "' has no text form");
  }
}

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
    char32_t c = next_code_point(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        // continue here continues the for loop and skips the hex escapes below for these seven
        // characters.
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

void append_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    // Non-finite floats take json.dumps's own names instead of float_repr's inf and nan.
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
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      append_str(out, v);
      return;
    case Json::value_t::string:
      append_json_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      // Keys go through append_json_text, so they take double quotes like other texts.
      append_container(out, v, append_json_text, append_json);
      return;
    default:
      throw TypeError("json_dumps(): a value of type '" + std::string(v.type_name()) +
                      "' is not JSON serializable");
  }
}

}  // namespace

std::string text_repr(std::string_view text) {
  std::string out;
  append_text_repr(out, text);
  return out;
}

// Both integer kinds are named "int"; any other type falls back to the Json's own type name.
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
      // Containers and binary values are true when they hold anything.
      return !value.empty();
    default:
      return false;
  }
}

}  // namespace qvn::platform::pytext
