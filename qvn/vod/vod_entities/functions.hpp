// Conversions the entity tables apply to values of upstream records, with
// the dynamic language's int()/str() semantics, and the plain key lookup
// every `add` uses.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/pytext.hpp"

namespace qvn::vod::vod_entities {

using Json = nlohmann::ordered_json;
using TimePoint = platform::pytext::TimePoint;

// A key the record object lacks. what() is the key quoted: 'id'.
class KeyError : public std::out_of_range {
 public:
  explicit KeyError(std::string_view key) : std::out_of_range("'" + std::string(key) + "'") {}
};

// object[key] with no default. Throws KeyError for a missing key and
// pytext::TypeError when `object` is null or not a mapping.
const Json& lookup(const Json& object, std::string_view key);

// The integer conversion: int() of a JSON value (12.9 -> 12, True -> 1,
// " 42 " -> 42). Throws pytext::ValueError / pytext::TypeError.
struct AsInt {
  long long operator()(const Json& v) const { return platform::pytext::to_int(v); }
  long long operator()(long long v) const { return v; }
  long long operator()(std::string_view v) const { return platform::pytext::to_int(v); }
};
// The text conversion: str() of a value ("True", "3.0", a date-time as
// "YYYY-MM-DD HH:MM:SS" with ".ffffff" only when not zero).
struct AsStr {
  std::string operator()(const Json& v) const { return platform::pytext::str(v); }
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(const char* v) const { return v; }
  std::string operator()(bool v) const { return v ? "True" : "False"; }
  std::string operator()(long long v) const { return std::to_string(v); }
  std::string operator()(double v) const { return platform::pytext::str(Json(v)); }
  std::string operator()(TimePoint v) const { return platform::pytext::str_datetime(v); }
};
inline constexpr AsInt as_int{};
inline constexpr AsStr as_str{};

// What a true `sanitize` does to a converted text: control characters
// (U+0000-U+001F, U+007F) are dropped and surrounding blanks trimmed.
std::string sanitize_text(std::string text);

namespace detail {
template <class R>
R sanitized(R value, bool sanitize) {
  if constexpr (std::is_same_v<R, std::string>) {
    if (sanitize) return sanitize_text(std::move(value));
  }
  return value;
}
}  // namespace detail

// Null for a null value, otherwise conversion(value); the conversion's error
// reaches the caller. A text result is passed through sanitize_text when
// `sanitize` is true.
template <class F>
auto applyFunctionIfNotNull(F conversion, const Json& value, bool sanitize = false)
    -> std::optional<std::decay_t<decltype(conversion(value))>> {
  if (value.is_null()) return std::nullopt;
  return detail::sanitized(conversion(value), sanitize);
}
template <class F, class T>
auto applyFunctionIfNotNull(F conversion, const std::optional<T>& value, bool sanitize = false)
    -> std::optional<std::decay_t<decltype(conversion(*value))>> {
  if (!value) return std::nullopt;
  return detail::sanitized(conversion(*value), sanitize);
}

// How an entity stores a record value in a text column: null stays null, a
// text as it is, a number or truth value as its str() text ("12", "3.5",
// "True"). A list or mapping has no text form here: pytext::TypeError.
std::optional<std::string> text_column(const Json& value);

// The level-9 broker set of the names of vods that a subscriber bought; the
// node's purchase service keeps it.
inline constexpr const char* kTvodPurchasedKey = "tvod:purchased";

// Whether a subscriber bought the vod named `vod_name`: SISMEMBER on
// "tvod:purchased" through `Broker().L9`. Throws platform::redis::Error when
// the broker cannot answer (a bought vod must never look unbought).
bool is_tvod_purchased(const std::string& vod_name);

// Idempotent: loads broker_setup; the module holds no state.
namespace functions {
void load();
}

}  // namespace qvn::vod::vod_entities
