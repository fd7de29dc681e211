// URL texts as the REST layer reads them: percent-decoding of path segments
// and of query or form fields, and splitting of url-encoded field lists.
//
// Every function is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::platform::rest::url {

// Strict percent-decoding of one path segment: nullopt when a '%' is not
// followed by two hex digits or the decoded bytes are not valid UTF-8
// ('+' stays '+' in a path).
std::optional<std::string> decode_segment(std::string_view text);

// Lenient decoding of a query or form field: '+' is a space, a bad escape
// stays as written and invalid UTF-8 becomes U+FFFD, so any input reads.
std::string decode_field(std::string_view text);

// "a=1&b=&c" -> [(a, 1), (b, ""), (c, "")], in arrival order; empty pieces
// are skipped.
std::vector<std::pair<std::string, std::string>> parse_fields(std::string_view text);

}  // namespace qvn::platform::rest::url
