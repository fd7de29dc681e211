// int() of decoded JSON values and of texts, as the dynamic language reads
// them, limited to what a long long holds.
//
// Every function is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A whole number of any size, as int() reads it from a text: paging bounds
// take any whole number, however far beyond what a long long holds.
class Whole {
 public:
  Whole() = default;
  Whole(long long value);  // NOLINT: a long long is a whole number

  // int(text) without a range limit. Throws ValueError for a bad text, with
  // the message to_int gives.
  static Whole parse(std::string_view text);

  bool negative() const { return negative_; }
  // The value when a long long holds it.
  std::optional<long long> value() const;
  // str() of the number: decimal digits, "-" before a negative one.
  std::string text() const;

  friend Whole operator+(const Whole& a, const Whole& b);

 private:
  bool negative_ = false;
  std::string digits_ = "0";  // decimal, most significant first, no leading zero
};

// The bounds [first, last) that seq[start:stop] takes from a sequence of
// `size` items (stop absent: the end): a negative bound counts back from
// the end once, then both are clamped to [0, size]; last never precedes
// first.
std::pair<long long, long long> slice_bounds(long long size, const Whole& start,
                                             const std::optional<Whole>& stop);

// The page rows[offset : offset + limit] (limit absent: to the end) of a
// sequence of `size` items, for bounds of any size.
std::pair<long long, long long> page_bounds(long long size, const Whole& offset,
                                            const std::optional<Whole>& limit);

}  // namespace qvn::platform::pytext
