/*
 * Decodes UTF-8 one code point at a time. valid_utf8 uses the decoder to check a whole string, and
 * sanitize_utf8 uses it to copy well-formed sequences and put U+FFFD for every bad starting byte;
 * append_utf8 encodes a code point back.
 */
#include "platform/text.hpp"

namespace qvn::platform::text {

char32_t next_code_point(std::string_view s, std::size_t& i, bool* valid) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    extra = -1;
  }
  // The last continuation byte is s[i + extra], so it must lie below the size; a lead that is
  // itself a continuation byte or above 0xF7 has extra -1 and fails here.
  bool ok = extra > 0 && i + extra < s.size();
  for (int k = 1; ok && k <= extra; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) ok = false;
    c = (c << 6) | (b & 0x3F);
  }
  // The per-length minimum rejects overlong forms: C0 80 decodes to 0, below 0x80; surrogates and
  // values past U+10FFFF fail too.
  if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
  if (!ok) {
    if (valid) *valid = false;
    // Only one byte is skipped, so the bytes after a bad lead are read again as possible starts.
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return c;
}

bool valid_utf8(std::string_view s) {
  bool valid = true;
  for (std::size_t i = 0; i < s.size() && valid;) next_code_point(s, i, &valid);
  return valid;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    bool valid = true;
    next_code_point(s, i, &valid);
    if (valid) {
      // A well-formed sequence is copied as its original bytes, not re-encoded.
      out.append(s.substr(start, i - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

}  // namespace qvn::platform::text
