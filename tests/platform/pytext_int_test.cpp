/*
 * Checks to_int, pytext's counterpart of int(), on texts and on Json values, and Whole, a whole
 * number read from text of any size, which page_bounds turns into slice bounds. Failures throw
 * ValueError for bad or out-of-range values and TypeError for kinds int() does not take, with the
 * reference's messages. to_int is bound to the long long range, while Whole keeps larger numbers
 * and only value() reports them as out of range.
 */
#include "platform/pytext_int.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pytext = qvn::platform::pytext;
using pytext::Json;

namespace {

// Expected texts below were taken from the reference language's own int().

// ------------------------------------------------------------------ int()

TEST(PytextToInt, ReadsTextsByIntRules) {
  // Accepted forms: surrounding whitespace including Unicode spaces, one sign, leading zeros,
  // single underscores between digits, and non-ASCII decimal digits, read here as 12.
  const std::pair<const char*, long long> ok[] = {
      {"12", 12},
      {" 12 ", 12},
      {"\t\n+12\r\f", 12},
      {"-12", -12},
      {"007", 7},
      {"-0", 0},
      {"1_000_000", 1000000},
      {"0_0", 0},
      {"\u00a012\u3000", 12},
      {"\u0661\u0662", 12},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
  };
  // Each text goes through the const char*, std::string and Json string overloads, which must all
  // agree.
  for (const auto& [text, expected] : ok) {
    EXPECT_EQ(pytext::to_int(text), expected) << text;
    EXPECT_EQ(pytext::to_int(std::string(text)), expected) << text;
    EXPECT_EQ(pytext::to_int(Json(text)), expected) << text;
  }
}

TEST(PytextToInt, RefusesBadTextsWithValueError) {
  // Refused: blank text, a point, base prefixes, exponents, underscores at an edge or doubled,
  // inner spaces, a lone or doubled sign, inf and nan, digits mixed with other characters, True,
  // and values one past the long long range on either side.
  const char* bad[] = {"",
                       " ",
                       "12.5",
                       "0x10",
                       "1e3",
                       "+_1",
                       "1__2",
                       "_1",
                       "1_",
                       "- 1",
                       "1 2",
                       "--1",
                       "inf",
                       "nan",
                       "١x",
                       "12a",
                       "+",
                       "１２.",
                       "True",
                       "9223372036854775808",
                       "-9223372036854775809",
                       "99999999999999999999999",
                       "\x1c"
                       "5\x1f"};
  for (const char* text : bad) {
    EXPECT_THROW(pytext::to_int(std::string_view(text)), pytext::ValueError) << text;
  }
  // The message quotes the text as given, in the reference int() form.
  try {
    pytext::to_int(std::string_view("12.5"));
    FAIL();
  } catch (const pytext::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '12.5'");
  }
}

TEST(PytextToInt, ConvertsDecodedValues) {
  // Floats truncate toward zero, so 12.9 gives 12 and -12.9 gives -12; booleans give 1 and 0. The
  // double -9.2233720368547758e18 equals the long long minimum, so it still fits.
  const std::pair<Json, long long> ok[] = {
      {Json(12.9), 12},
      {Json(-12.9), -12},
      {Json(0.5), 0},
      {Json(-0.0), 0},
      {Json(true), 1},
      {Json(false), 0},
      {Json(42), 42},
      {Json(std::uint64_t{7}), 7},
      {Json(-9.2233720368547758e18), std::numeric_limits<long long>::min()},
  };
  for (const auto& [v, expected] : ok) EXPECT_EQ(pytext::to_int(v), expected) << v.dump();

  // Infinity, NaN, 1e19 and the largest unsigned value give ValueError, the last two because they
  // exceed long long; so does a Json string that is no integer text.
  const Json value_errors[] = {Json(std::numeric_limits<double>::infinity()), Json(std::nan("")),
                               Json(1e19), Json(std::uint64_t{18446744073709551615ULL}),
                               Json("12.5")};
  for (const auto& v : value_errors) {
    EXPECT_THROW(pytext::to_int(v), pytext::ValueError) << v.dump();
  }
  // Null, arrays and objects are kinds int() refuses, hence TypeError; the message names null by
  // the reference type name NoneType.
  const Json type_errors[] = {Json(nullptr), Json::array({1}), Json::object({{"a", 1}})};
  for (const auto& v : type_errors) EXPECT_THROW(pytext::to_int(v), pytext::TypeError) << v.dump();
  try {
    pytext::to_int(Json(nullptr));
    FAIL();
  } catch (const pytext::TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "int() argument must be a string, a bytes-like object or a real number, not "
                 "'NoneType'");
  }
}

// ------------------------------------------------------- whole numbers

// Expected bounds are those of the reference language's seq[start:stop].
TEST(PytextWhole, PageBoundsForBoundsOfAnySize) {
  // size is the sequence length, offset and limit are texts for Whole::parse, and first and last
  // give the expected half-open range. The stop is offset plus limit, summed at full size before
  // clamping: size 10, offset 2 and limit -1 give stop 1, raised to the start, so 2..2; offset
  // -9223372036854775809 and limit 9223372036854775812 sum to 3 and the start clamps to 0, so
  // 0..3.
  struct Case {
    long long size;
    const char* offset;
    const char* limit;  // null: none
    long long first, last;
  } cases[] = {
      {10, "2", "3", 2, 5},
      {10, "-3", nullptr, 7, 10},
      {10, "2", "-1", 2, 2},
      {10, "1", "9223372036854775807", 1, 10},
      {10, "-9223372036854775808", "-1", 0, 0},
      {10, "0", "99999999999999999999", 0, 10},
      {10, "3", "99999999999999999999", 3, 10},
      {10, "0", "-99999999999999999999", 0, 0},
      {10, "-2", "99999999999999999999", 8, 10},
      {10, "99999999999999999999", nullptr, 10, 10},
      {10, "-99999999999999999999", nullptr, 0, 10},
      {10, "-100000000000000000000000", "99999999999999999999998", 0, 8},
      {10, "100000000000000000000000", "-99999999999999999999997", 10, 10},
      {10, "99999999999999999999", "-99999999999999999999", 10, 10},
      {10, "-9223372036854775809", "9223372036854775812", 0, 3},
      {10, " -0_0 ", "1_0", 0, 10},
      {0, "-1", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    // Labels each failure with its offset and limit texts.
    SCOPED_TRACE(std::string(c.offset) + " " + (c.limit ? c.limit : "none"));
    std::optional<pytext::Whole> limit;
    if (c.limit) limit = pytext::Whole::parse(c.limit);
    EXPECT_EQ(pytext::page_bounds(c.size, pytext::Whole::parse(c.offset), limit),
              std::make_pair(c.first, c.last));
  }
}

// value() is empty past the long long range, "-0" is zero and not negative, and text() drops
// whitespace, underscores, leading zeros and a + sign. Sums are exact at any size:
// 99999999999999999999 + -1 stays too large, while -99999999999999999999 + 100000000000000000005
// is 6. Text with an exponent or a point is refused with int()'s message.
TEST(PytextWhole, ValuesAndRefusals) {
  EXPECT_EQ(pytext::Whole::parse("-9223372036854775808").value(),
            std::numeric_limits<long long>::min());
  EXPECT_EQ(pytext::Whole::parse("9223372036854775807").value(),
            std::numeric_limits<long long>::max());
  EXPECT_EQ(pytext::Whole::parse("9223372036854775808").value(), std::nullopt);
  EXPECT_EQ(pytext::Whole::parse("-0").value(), 0);
  EXPECT_FALSE(pytext::Whole::parse("-0").negative());
  EXPECT_EQ(pytext::Whole::parse(" -0_012 ").text(), "-12");
  EXPECT_EQ(pytext::Whole::parse("-0").text(), "0");
  EXPECT_EQ(pytext::Whole::parse("+99999999999999999999").text(), "99999999999999999999");
  EXPECT_EQ((pytext::Whole::parse("99999999999999999999") + pytext::Whole(-1)).value(),
            std::nullopt);
  EXPECT_EQ((pytext::Whole::parse("-99999999999999999999") +
             pytext::Whole::parse("100000000000000000005"))
                .value(),
            6);
  try {
    pytext::Whole::parse("1e30");
    FAIL();
  } catch (const pytext::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '1e30'");
  }
  EXPECT_THROW(pytext::Whole::parse("99999999999999999999.0"), pytext::ValueError);
}

}  // namespace
