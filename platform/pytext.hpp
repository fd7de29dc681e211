// Texts and conversions with the exact behaviour of the dynamic language the
// node's peers and stored data were built around: str() of values, the
// default json.dumps layout, int(), truthiness, a safe literal-list reader,
// strptime-style parsing and the date layouts the engine stores and shows.
//
// Every function is pure and thread-safe.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvn::platform::pytext {

using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// A value of the wrong kind (int() of a list, a literal that is not a list...).
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A value of the right kind that cannot be converted ("12.5" to int...).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// str() of a decoded JSON value: None, True/False, 3, 3.0, 1e+16, 1e-05,
// inf, nan, 'text' inside containers, [1, 'a'], {'k': None}. A top-level
// text is unchanged. Texts inside containers are quoted as repr() does:
// single quotes unless the text holds a single quote and no double quote;
// \t \n \r \\ and \xhh/\uhhhh/\Uhhhhhhhh for control, format, separator
// and private-use characters; other non-ASCII characters as they are.
// Throws TypeError for a binary value.
std::string str(const Json& value);

// repr() of a decoded JSON value ('text' quoted at top level too).
std::string repr(const Json& value);

// The language's name of the value's type, as its error messages show it:
// NoneType, bool, int, float, str, list, dict, bytes.
const char* type_name(const Json& value);

// json.dumps(value) with its defaults: ", " and ": " separators, non-ASCII
// written as \uXXXX (surrogate pairs beyond the BMP), keys in stored order,
// floats as repr() writes them, NaN, Infinity and -Infinity for the
// non-finite ones. Throws TypeError for a binary value.
std::string json_dumps(const Json& value);

// int(value): integers as they are, floats truncated toward zero, booleans
// 0/1, texts by int()'s rules (surrounding whitespace, Unicode's too, sign,
// underscores between digits, leading zeros, Unicode decimal digits).
// Throws ValueError for a bad text, inf, nan or a result beyond long long
// (messages as int() words them), TypeError for null, lists and objects.
long long to_int(const Json& value);
long long to_int(std::string_view text);
inline long long to_int(const char* text) { return to_int(std::string_view(text)); }
inline long long to_int(const std::string& text) { return to_int(std::string_view(text)); }

// Python truthiness: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

// ast.literal_eval restricted to the literals JSON-like data needs: lists,
// tuples (read as lists), dicts with text keys, quoted texts (single, double
// or triple quotes, u/r prefixes, escapes, adjacent texts joined), integers
// (underscores, 0x/0o/0b), floats, True, False, None, and one unary minus or
// plus on a number. Surrounding whitespace and comments are allowed. Nothing
// is ever evaluated: any name, call, operator, attribute, subscript, set,
// bytes, f-string or trailing text throws ValueError naming what was found
// and where. Integers beyond 64 bits, dict keys that are not texts and lone
// surrogate escapes throw ValueError too (a JSON value cannot hold them);
// a \uXXXX surrogate pair is joined into one character. Reads back every
// str() of a JSON value, and JSON texts made only of arrays, objects,
// strings and numbers.
Json literal_eval(std::string_view text);
inline Json literal_eval(const char* text) { return literal_eval(std::string_view(text)); }
inline Json literal_eval(const std::string& text) { return literal_eval(std::string_view(text)); }
// The same for a decoded value: a text is read as above; anything else
// (null included) is no literal text and throws ValueError.
Json literal_eval(const Json& value);

// strptime(text, format) for the directives %Y %m %d %H %M %S %f %z %% and
// literal characters, with Python's rules: the whole text must match; %Y
// takes exactly four digits, other fields one or two (hours 0-23, minutes
// 0-59), %f one to six digits (right-padded); letters match either case
// ("T" also matches "t"); white space in the format matches one or more
// white-space characters. Throws ValueError when the text does not match,
// the date is not in the calendar, the second is 60 or 61, or the format
// holds another directive. %z ("+HH:MM", "+HHMM", optional seconds and
// fraction, or "Z") converts the result to UTC; without it the result is
// the naive time as written.
TimePoint strptime(std::string_view text, std::string_view format);

// str() of a naive datetime: "YYYY-MM-DD HH:MM:SS" plus ".ffffff" only when
// the microseconds are not zero.
std::string str_datetime(TimePoint t);

// The stored form: "YYYY-MM-DD HH:MM:SS.ffffff" (always six digits).
std::string db_datetime(TimePoint t);
// Reads the stored form: "YYYY-MM-DD", optionally followed by " HH:MM:SS"
// or "THH:MM:SS" and ".f" (one to six digits). Throws ValueError otherwise,
// and for a date or time not on the clock or calendar.
TimePoint parse_db_datetime(std::string_view text);

// RFC 822 in UTC: "Mon, 03 Jun 2024 10:00:00 -0000".
std::string rfc822(TimePoint t);

// strftime-style formatting in UTC for %Y %m %d %H %M %S %f %% and
// literals (%Y unpadded below year 1000, as the C library writes it).
// Throws ValueError for any other directive.
std::string strftime(TimePoint t, std::string_view format);

}  // namespace qvn::platform::pytext
