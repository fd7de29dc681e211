// Shaping an answer by a field map.
//
// A field map is an ordered list of answer keys with a kind each. shape()
// builds an object with exactly the map's keys, in the map's order, taking
// each value from the body (missing keys read as null) and converting it:
// - Text: the value as text (numbers and booleans by str()), null stays null;
// - DateTime: RFC 822 in UTC ("Mon, 03 Jun 2024 10:00:00 -0000"); the value
//   is a stored date-time text; null or missing gives null;
// - Integer: int() of the value; null or missing gives 0.
// A list body gives the list of its shaped items; any other body that is
// not an object (null, a number...) shapes every key as missing.
// Conversion failures (a date-time that is not a stored date-time text, an
// integer field holding "abc") throw the pytext error; the server answers
// them 500 like any failure escaping a handler.
//
// Thread-safety: pure functions; maps are read-only once built.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/rest/resource.hpp"

namespace qvn::platform::rest {

enum class FieldKind { Text, DateTime, Integer };
using FieldMap = std::vector<std::pair<std::string, FieldKind>>;

// Returns the shaped body; throws pytext::ValueError / TypeError (above).
Json shape(const Json& body, const FieldMap& map);

// Shapes the body of a JSON answer (an empty body counts as null), keeping
// its status and headers; a raw answer passes unchanged.
Response shape(Response response, const FieldMap& map);

}  // namespace qvn::platform::rest
