/*
 * Percent-decodes URL text in two modes and splits url-encoded field lists. decode_segment refuses
 * malformed escapes and non-UTF-8 results, while decode_field keeps bad escapes as written and
 * repairs bytes through text::sanitize_utf8; parse_fields runs every name and value through
 * decode_field.
 */
#include "platform/rest/url.hpp"

#include "platform/text.hpp"

namespace qvn::platform::rest::url {
namespace {

// Yields 0 to 15 for a hex digit in either case, or -1 for any other byte, which both decoders
// read as a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4" (size 2), i + 2 is 2, so the segment is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int h = hex_value(text[i + 1]);
    int l = hex_value(text[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    // Escapes are decoded byte by byte, so "%C3%A9" gives two bytes that are checked as UTF-8 only
    // once the whole segment is built.
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  if (!platform::text::valid_utf8(out)) return std::nullopt;
  return out;
}

std::string decode_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return platform::text::sanitize_utf8(out);
}

std::vector<std::pair<std::string, std::string>> parse_fields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  // The <= lets the piece after the last '&' be read; an empty text or a trailing '&' gives an
  // empty piece, skipped below.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        fields.emplace_back(decode_field(piece), std::string());
      } else {
        fields.emplace_back(decode_field(piece.substr(0, eq)), decode_field(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace qvn::platform::rest::url
