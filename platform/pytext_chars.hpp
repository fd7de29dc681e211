// Character classes of the dynamic language, for one code point each: what
// repr() leaves as it is, what counts as white space, which characters are
// decimal digits. The tables cover the language's own Unicode data; code
// points it leaves unassigned count as printable, so they do not age.
//
// Every function is pure and thread-safe.
#pragma once

namespace qvn::platform::pytext {

// str.isprintable() of one character: false for control, format,
// separator (other than the ASCII space), surrogate and private-use
// characters and the noncharacters.
bool is_printable(char32_t c);

// str.isspace() of one character (U+001C..U+001F included).
bool is_space(char32_t c);

// The white space int() strips: ASCII's six and Unicode's beyond ASCII
// (the separators U+001C..U+001F do not count).
bool is_int_space(char32_t c);

// The value 0-9 of a Unicode decimal digit (ASCII's and every script's
// block of ten), or -1 for any other character.
int decimal_value(char32_t c);

}  // namespace qvn::platform::pytext
