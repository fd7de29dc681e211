// The safe literal reader of the dynamic language (ast.literal_eval),
// restricted to what a decoded JSON value can hold.
//
// Every function is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/pytext_types.hpp"

namespace qvn::platform::pytext {

// ast.literal_eval restricted to the literals JSON-like data needs: lists,
// tuples (read as lists), dicts with text keys, quoted texts (single, double
// or triple quotes, u/r prefixes, escapes, adjacent texts joined), integers
// (underscores, 0x/0o/0b), floats (inf beyond the double range, 0.0 below
// it), True, False, None, and one unary minus or plus on a number.
// Surrounding whitespace and comments are allowed. Nothing is ever
// evaluated: any name, call, operator, attribute, subscript, set, bytes,
// f-string or trailing text throws ValueError naming what was found and
// where. A \uXXXX surrogate pair is joined into one character.
//
// Refused here although the language accepts them (each throws ValueError):
// integers beyond 64 bits, dict keys that are not texts, lone surrogates
// (a JSON value cannot hold them); complex numbers, sums and differences of
// numbers ("1+2j", "1-2"), sets, bytes and empty-set calls, which no JSON
// value has; named escapes (\N{...}); a NUL character or bytes that are
// not UTF-8 anywhere in the text; nesting deeper than 200 brackets. Each
// is refused where it is read, even when a repeated dict key would drop it
// from the value.
//
// Reads back every str() of a JSON value, and JSON texts made only of
// arrays, objects, strings and numbers.
Json literal_eval(std::string_view text);
inline Json literal_eval(const char* text) { return literal_eval(std::string_view(text)); }
inline Json literal_eval(const std::string& text) { return literal_eval(std::string_view(text)); }
// The same for a decoded value: a text is read as above; anything else
// (null included) is no literal text and throws ValueError.
Json literal_eval(const Json& value);

}  // namespace qvn::platform::pytext
