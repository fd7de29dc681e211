/*
 * Implements the key lookup, text cleanup and text-column conversion that the entity add methods
 * use, plus the purchase check that asks the level-9 broker.
 */
#include "qvn/vod/vod_entities/functions.hpp"

#include "qvn/vod/broker_setup.hpp"

namespace qvn::vod::vod_entities {

using platform::pytext::type_name;

const Json& lookup(const Json& object, std::string_view key) {
  // Null and every non-object, arrays included, are refused here before find is tried.
  if (!object.is_object()) {
    throw platform::pytext::TypeError(std::string("'") + type_name(object) +
                                      "' object is not subscriptable by '" + std::string(key) +
                                      "'");
  }
  auto it = object.find(std::string(key));
  if (it == object.end()) throw KeyError(key);
  return *it;
}

std::string sanitize_text(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 and the byte 0x7f are dropped one at a time; bytes of multibyte UTF-8
    // characters are all 0x80 or above and pass through.
    if (u < 0x20 || u == 0x7f) continue;
    out += c;
  }
  // Only spaces are trimmed, since tabs and newlines are already gone: "\t ab " becomes " ab " and
  // then "ab"; an all-space text gives "".
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  auto last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

std::optional<std::string> text_column(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array() || value.is_object()) {
    throw platform::pytext::TypeError(
        std::string("a ") + type_name(value) +
        " cannot be stored in a text column: " + platform::pytext::str(value));
  }
  return platform::pytext::str(value);
}

bool is_tvod_purchased(const std::string& vod_name) {
  return broker_setup::Broker().L9.sismember(kTvodPurchasedKey, vod_name);
}

namespace functions {
void load() { broker_setup::load(); }
}  // namespace functions

}  // namespace qvn::vod::vod_entities
