// Text forms of decoded JSON values as the dynamic language writes them:
// str(), repr(), the type names of its messages, the default json.dumps
// layout and truthiness.
//
// Every function is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/pytext_types.hpp"

namespace qvn::platform::pytext {

// str() of a decoded JSON value: None, True/False, 3, 3.0, 1e+16, 1e-05,
// inf, nan, 'text' inside containers, [1, 'a'], {'k': None}. A top-level
// text is unchanged. Texts inside containers are quoted as repr() does:
// single quotes unless the text holds a single quote and no double quote;
// \t \n \r \\ and \xhh/\uhhhh/\Uhhhhhhhh for control, format, separator
// and private-use characters; other non-ASCII characters as they are
// (also code points the language's Unicode tables leave unassigned, which
// the language escapes: see pytext_chars). Bytes that are not UTF-8 (which
// a JSON text never holds) are written as U+FFFD. Throws TypeError for a
// binary value.
std::string str(const Json& value);

// repr() of a decoded JSON value ('text' quoted at top level too).
std::string repr(const Json& value);

// repr() of a text.
std::string text_repr(std::string_view text);

// repr() of a float: the shortest text that reads back to the same double,
// positional when -4 <= exponent < 16 ("0.0001", "1e-05", "1e+16",
// "1000000000000000.0"), and inf, -inf, nan.
std::string float_repr(double value);

// The language's name of the value's type, as its error messages show it:
// NoneType, bool, int, float, str, list, dict, bytes.
const char* type_name(const Json& value);

// json.dumps(value) with its defaults: ", " and ": " separators, non-ASCII
// written as \uXXXX (surrogate pairs beyond the BMP), keys in stored order,
// floats as repr() writes them, NaN, Infinity and -Infinity for the
// non-finite ones. Throws TypeError for a binary value.
std::string json_dumps(const Json& value);

// Python truthiness: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

}  // namespace qvn::platform::pytext
