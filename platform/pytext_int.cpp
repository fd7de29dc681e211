/*
 * Converts decoded JSON values and texts to integers as int() does, and keeps whole numbers of any
 * size as Whole: a sign flag and a decimal digit string. A text passes through Whole::parse, which
 * checks int()'s syntax, and then through Whole::value, which narrows the result to the long long
 * that to_int returns. page_bounds adds offset and limit as Whole values with operator+ before
 * slice_bounds places them, so the sum cannot overflow. Bounds beyond a long long clamp to either
 * end of the sequence.
 */
#include "platform/pytext_int.hpp"

#include <algorithm>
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

// The message shows the whole given text through text_repr, surrounding white space included.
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
      // Unsigned values above LLONG_MAX have no long long form.
      if (u > static_cast<std::uint64_t>(LLONG_MAX)) {
        throw ValueError("int() result out of range: " + std::to_string(u));
      }
      return static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      // trunc rounds toward zero: -2.7 gives -2, 2.7 gives 2.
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
      // Reached for null, lists, objects and binary values.
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a "
                                  "real number, not '") +
                      type_name(value) + "'");
  }
}

// The text is decoded to code points first, so white space and digits beyond ASCII are tested one
// character at a time; bytes that are not UTF-8 fail as an invalid literal.
Whole Whole::parse(std::string_view text) {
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
  Whole whole;
  bool negative = false;
  // At most one sign is taken: "+-1" leaves the '-' to the digit loop, which rejects it.
  if (b < e && (cps[b] == '+' || cps[b] == '-')) {
    negative = cps[b] == '-';
    ++b;
  }
  // An empty text, a text of only white space, and a lone sign all fail here.
  if (b == e) throw_invalid_int(text);
  std::string digits;
  bool previous_digit = false;
  for (std::size_t i = b; i < e; ++i) {
    if (cps[i] == '_') {
      // An underscore must follow a digit and be followed by one: "1_000" passes, while "_1",
      // "1__0", "1_" and "-_1" fail.
      if (!previous_digit || i + 1 == e) throw_invalid_int(text);
      previous_digit = false;
      continue;
    }
    int d = decimal_value(cps[i]);
    if (d < 0) throw_invalid_int(text);
    previous_digit = true;
    // Dropping leading zeros keeps digits_ free of them, which compare_magnitudes and value() rely
    // on.
    if (digits.empty() && d == 0) continue;  // leading zeros
    digits.push_back(static_cast<char>('0' + d));
  }
  // An all-zero text leaves the default "0" with a positive sign, so "-0" reads as 0 and zero is
  // never negative.
  if (!digits.empty()) {
    whole.digits_ = std::move(digits);
    whole.negative_ = negative;
  }
  return whole;
}

// The magnitude is taken in unsigned arithmetic: for LLONG_MIN, 0 minus its unsigned form wraps to
// 2^63.
Whole::Whole(long long value) : negative_(value < 0) {
  // The magnitude of LLONG_MIN does not fit a long long.
  const unsigned long long magnitude = negative_ ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
  digits_ = std::to_string(magnitude);
}

std::string Whole::text() const { return negative_ && digits_ != "0" ? "-" + digits_ : digits_; }

std::optional<long long> Whole::value() const {
  // 2^63 is the magnitude of the most negative value.
  static const std::string kLimit = "9223372036854775808";
  // With no leading zeros, fewer digits than kLimit always fit, and at equal length the text
  // comparison is numeric; 2^63 itself fits only as a negative number.
  const bool fits =
      digits_.size() < kLimit.size() ||
      (digits_.size() == kLimit.size() && (digits_ < kLimit || (negative_ && digits_ == kLimit)));
  if (!fits) return std::nullopt;
  const unsigned long long magnitude = std::stoull(digits_);
  if (!negative_) return static_cast<long long>(magnitude);
  // 2^63 maps to LLONG_MIN directly, because negating it as a long long would overflow.
  return magnitude == 9223372036854775808ULL ? LLONG_MIN : -static_cast<long long>(magnitude);
}

namespace {

// Magnitudes as decimal digit strings without leading zeros.
int compare_magnitudes(const std::string& a, const std::string& b) {
  // Without leading zeros, the longer digit string is the larger number; strings of equal length
  // compare as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Adds from the least significant digit, builds the result backwards, then reverses it: 95 + 7
// writes '2' carry 1, then '0' carry 1, then '1', giving "102".
std::string add_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
    int sum = carry;
    if (i < a.size()) sum += a[a.size() - 1 - i] - '0';
    if (i < b.size()) sum += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + sum % 10));
    carry = sum / 10;
  }
  return {out.rbegin(), out.rend()};
}

// a - b for a >= b.
std::string subtract_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = a[a.size() - 1 - i] - '0' - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0;
    // (d + 10) % 10 brings a negative column back into 0-9, and borrow carries the 1 over: 0 - 1 -
    // 9 = -10 gives digit 0 and a borrow.
    out.push_back(static_cast<char>('0' + (d + 10) % 10));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  // The loop above strips the reversed result's trailing zeros, which are the number's leading
  // ones, and keeps at least one digit: 100 - 99 gives "1".
  return {out.rbegin(), out.rend()};
}

}  // namespace

// Like signs add their magnitudes; unlike signs subtract the smaller magnitude from the larger and
// take the larger's sign, so 5 + -8 gives 8 - 5 = 3, negative. Equal magnitudes of opposite sign
// return the default zero.
Whole operator+(const Whole& a, const Whole& b) {
  Whole sum;
  if (a.negative_ == b.negative_) {
    sum.digits_ = add_magnitudes(a.digits_, b.digits_);
    sum.negative_ = a.negative_;
  } else {
    const int order = compare_magnitudes(a.digits_, b.digits_);
    if (order == 0) return sum;
    const Whole& larger = order > 0 ? a : b;
    const Whole& smaller = order > 0 ? b : a;
    sum.digits_ = subtract_magnitudes(larger.digits_, smaller.digits_);
    sum.negative_ = larger.negative_;
  }
  return sum;
}

std::pair<long long, long long> slice_bounds(long long size, const Whole& start,
                                             const std::optional<Whole>& stop) {
  // A bound beyond a long long lies beyond either end whatever `size` is.
  auto place = [size](const Whole& bound) {
    const auto value = bound.value();
    // A bound no long long holds lies beyond either end, so its sign alone picks 0 or size.
    if (!value) return bound.negative() ? 0LL : size;
    long long position = *value;
    // A negative bound counts back from the end once: with size 10, -3 gives 7 and -15 clamps to
    // 0.
    if (position < 0) position = position < -size ? 0 : position + size;
    return std::min(position, size);
  };
  const long long first = place(start);
  const long long last = stop ? place(*stop) : size;
  // last never falls below first: size 10, start 8 and stop 2 give [8, 8).
  return {first, std::max(first, last)};
}

std::pair<long long, long long> page_bounds(long long size, const Whole& offset,
                                            const std::optional<Whole>& limit) {
  // The stop is offset + limit in Whole arithmetic: offset 5 and limit 3 on 10 items give [5, 8).
  return slice_bounds(size, offset, limit ? std::optional<Whole>(offset + *limit) : std::nullopt);
}

long long to_int(std::string_view text) {
  const auto value = Whole::parse(text).value();
  // Unlike the invalid-literal message, the range message shows the text as given, unquoted.
  if (!value) throw ValueError("int() result out of range: " + std::string(text));
  return *value;
}

}  // namespace qvn::platform::pytext
