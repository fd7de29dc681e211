// Byte-text helpers shared by the platform layers: ASCII case-insensitive
// comparison (header names, media types), trimming, and UTF-8 decoding, validation
// and repair (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF).
//
// Every function is pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvn::platform::text {

// U+FFFD, which stands for every byte that starts no well-formed sequence.
inline constexpr char32_t kReplacement = 0xFFFD;

// True when `a` and `b` are equal ignoring ASCII case (header names).
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `s` without the bytes of `blanks` at either end (header values).
inline std::string_view trim(std::string_view s, std::string_view blanks = " \t") {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Decodes the code point starting at s[i] (i < s.size()) and moves i past
// it. A byte that starts no well-formed sequence yields kReplacement, moves
// i by one and sets *valid to false (when given); so every byte string has
// a reading.
char32_t next_code_point(std::string_view s, std::size_t& i, bool* valid = nullptr);

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// Appends the UTF-8 form of code point `c` (c <= U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

}  // namespace qvn::platform::text
