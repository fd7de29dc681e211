#include "platform/pytext_int.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/pytext_chars.hpp"
#include "platform/pytext_forms.hpp"
#include "platform/text.hpp"

namespace qvn::platform::pytext {
namespace {

using text::next_code_point;

[[noreturn]] void throw_invalid_int(std::string_view text) {
  std::string message = "invalid literal for int() with base 10: ";
  message += text_repr(text);
  throw ValueError(message);
}

}  // namespace

long long to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      std::uint64_t u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(LLONG_MAX)) {
        throw ValueError("int() result out of range: " + std::to_string(u));
      }
      return static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      double t = std::trunc(d);
      // 2^63 is exact in a double; the range is [-2^63, 2^63).
      if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        throw ValueError("int() result out of range: " + float_repr(d));
      }
      return static_cast<long long>(t);
    }
    case Json::value_t::string:
      return to_int(std::string_view(value.get_ref<const std::string&>()));
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a "
                                  "real number, not '") +
                      type_name(value) + "'");
  }
}

long long to_int(std::string_view text) {
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) {
    bool valid = true;
    char32_t c = next_code_point(text, i, &valid);
    if (!valid) throw_invalid_int(text);
    cps.push_back(c);
  }
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && is_int_space(cps[b])) ++b;
  while (e > b && is_int_space(cps[e - 1])) --e;
  bool negative = false;
  if (b < e && (cps[b] == '+' || cps[b] == '-')) {
    negative = cps[b] == '-';
    ++b;
  }
  if (b == e) throw_invalid_int(text);
  // Magnitude up to 2^63 so that the most negative value fits.
  constexpr unsigned long long kLimit = 9223372036854775808ULL;
  unsigned long long magnitude = 0;
  bool overflow = false;
  bool previous_digit = false;
  for (std::size_t i = b; i < e; ++i) {
    if (cps[i] == '_') {
      if (!previous_digit || i + 1 == e) throw_invalid_int(text);
      previous_digit = false;
      continue;
    }
    int d = decimal_value(cps[i]);
    if (d < 0) throw_invalid_int(text);
    previous_digit = true;
    if (!overflow) {
      if (magnitude > (kLimit - static_cast<unsigned long long>(d)) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + static_cast<unsigned long long>(d);
      }
    }
  }
  if (overflow || (!negative && magnitude == kLimit)) {
    throw ValueError("int() result out of range: " + std::string(text));
  }
  if (negative) return magnitude == kLimit ? LLONG_MIN : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

}  // namespace qvn::platform::pytext
