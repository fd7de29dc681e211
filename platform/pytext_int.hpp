// int() of decoded JSON values and of texts, as the dynamic language reads
// them, limited to what a long long holds.
//
// Every function is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/pytext_types.hpp"

namespace qvn::platform::pytext {

// int(value): integers as they are, floats truncated toward zero, booleans
// 0/1, texts by int()'s rules (surrounding whitespace, Unicode's too, sign,
// underscores between digits, leading zeros, Unicode decimal digits).
// Throws ValueError for a bad text, inf, nan or a result beyond long long
// (messages as int() words them; the language itself has no such limit and
// answers the big number), TypeError for null, lists and objects.
long long to_int(const Json& value);
long long to_int(std::string_view text);
inline long long to_int(const char* text) { return to_int(std::string_view(text)); }
inline long long to_int(const std::string& text) { return to_int(std::string_view(text)); }

}  // namespace qvn::platform::pytext
