/*
 * Checks pytext::literal_eval, which reads the reference language's literal syntax into Json:
 * None, True, False, integers, floats, strings, lists, tuples and dicts. Results are compared
 * through json_dumps, so tuples show as arrays and non-finite floats as Infinity. Further tests
 * cover refusals and their messages, deep nesting, the Json overload, and round trips in which
 * pytext::str output for fixed and random values must read back to the same value.
 */
#include "platform/pytext_literal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/pytext_forms.hpp"

namespace pytext = qvn::platform::pytext;
using pytext::Json;

namespace {

// Expected texts below were taken from the reference language's own ast.literal_eval().

// ------------------------------------------------------------------ literal_eval

TEST(PytextLiteralEval, ReadsLiterals) {
  // literal text -> the value, written by json_dumps
  const std::pair<const char*, const char*> cases[] = {
      {"[{'vod_id': 'a', 'title_metadata': 1}]", R"([{"vod_id": "a", "title_metadata": 1}])"},
      {R"([{"vod_id": "a"}, {"vod_id": 'b'}])", R"([{"vod_id": "a"}, {"vod_id": "b"}])"},
      {"None", "null"},
      {"True", "true"},
      {"False", "false"},
      {"[None, True, False]", "[null, true, false]"},
      {"  \t[1, 2,]\n\n", "[1, 2]"},
      {"\n\n[1]  # trailing comment", "[1]"},
      {"[1,\n 2  # inside\n]", "[1, 2]"},
      {"1, \\\r\n2", "[1, 2]"},
      {"1\\\n  ", "1"},
      {"\\\n[1]", "[1]"},
      {"(1, 2)", "[1, 2]"},
      {"(1,)", "[1]"},
      {"()", "[]"},
      {"( )", "[]"},
      {"1, 2", "[1, 2]"},
      {"1,", "[1]"},
      {"((1, 2),)", "[[1, 2]]"},
      {"(1)", "1"},
      {"((['x']))", R"(["x"])"},
      {"{}", "{}"},
      {"{'a': 1, 'a': 2, 'b': 3}", R"({"a": 2, "b": 3})"},
      {"{'z': {}, 'a': [], }", R"({"z": {}, "a": []})"},
      {"-1", "-1"},
      {"- 1", "-1"},
      {"+1", "1"},
      {"-(1)", "-1"},
      {"(-1)", "-1"},
      {"-2.5", "-2.5"},
      {"-0.0", "-0.0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1_000", "1000"},
      {"00", "0"},
      {"0x_1F", "31"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"1.", "1.0"},
      {".5", "0.5"},
      {"01.5", "1.5"},
      {"1e3", "1000.0"},
      {"1E-3", "0.001"},
      {"1_0.2_5e1_0", "102500000000.0"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"'a' \"b\" '''c'''", R"("abc")"},
      {"u'x'", R"("x")"},
      {"R'\\d'", R"("\\d")"},
      {"r'\\''", R"("\\'")"},
      {"'\\d'", R"("\\d")"},
      {R"('\a\b\f\n\r\t\v\\\'\"')", R"("\u0007\b\f\n\r\t\u000b\\'\"")"},
      {R"('\x41\101\7\777')", R"("AA\u0007\u01ff")"},
      {R"('\u00e9\U0001F600')", R"("\u00e9\ud83d\ude00")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"'é中😀'", R"("\u00e9\u4e2d\ud83d\ude00")"},
      {"'a\\\nb'", R"("ab")"},
      {"'''a\r\nb\rc'''", R"("a\nb\nc")"},
      {"\"\"\"x'y\"z\"\"\"", R"("x'y\"z")"},
      {"''", R"("")"},
      {R"({"k": [1.5, -2, "s"], "n": {"m": None}})", R"({"k": [1.5, -2, "s"], "n": {"m": null}})"},
  };
  // Each row is wrapped in try/catch so a throwing row is reported with its text while the
  // remaining rows still run. The rows show that tuples become arrays while one parenthesized
  // value stays itself, a repeated dict key keeps its last value in its first place, adjacent
  // strings join, triple-quoted text turns \r\n and \r into \n, and an octal escape takes up to
  // three digits, so \777 is U+01FF.
  for (const auto& [text, expected] : cases) {
    try {
      EXPECT_EQ(pytext::json_dumps(pytext::literal_eval(text)), expected) << text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << text << " threw " << e.what();
    }
  }
}

TEST(PytextLiteralEval, ReadsDecimalsBeyondTheDoubleRangeAsTheLanguageDoes) {
  const std::string zeros(330, '0');
  // Decimals must round as if from all their digits: 0. followed by 330 zeros and 1 is 1e-331, too
  // small for a double, yet times 1e320 it gives exactly 1e-11. An exponent too large for any
  // integer type still yields infinity or zero, and 2e-324 and 3e-324 round to opposite sides of
  // the smallest subnormal.
  const std::pair<std::string, std::string> cases[] = {
      {"0." + zeros + "1", "0.0"},
      {"-0." + zeros + "1", "-0.0"},
      {"." + zeros + "1", "0.0"},
      {"0." + zeros + "1e5", "0.0"},
      {"0." + zeros + "1e320", "1e-11"},
      {"1" + zeros + ".5", "Infinity"},
      {"1" + zeros + "e-300", "1e+30"},
      {"0." + zeros + "1e99999999999999999999", "Infinity"},
      {"1e-99999999999999999999", "0.0"},
      {"2e-324", "0.0"},
      {"3e-324", "5e-324"},
  };
  for (const auto& [text, expected] : cases) {
    try {
      EXPECT_EQ(pytext::json_dumps(pytext::literal_eval(text)), expected) << text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << text << " threw " << e.what();
    }
  }
}

// Integer texts stay integers and floats stay floats even when whole; a positive integer beyond
// the signed range is kept as unsigned.
TEST(PytextLiteralEval, KeepsIntegerAndFloatKinds) {
  EXPECT_TRUE(pytext::literal_eval("3").is_number_integer());
  EXPECT_TRUE(pytext::literal_eval("3.0").is_number_float());
  EXPECT_TRUE(pytext::literal_eval("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(pytext::literal_eval("'3'").is_string());
}

TEST(PytextLiteralEval, RefusesAnythingThatIsNoLiteral) {
  // Refused: names, calls, subscripts and operators; sets, dicts with non-string keys and
  // unpacking; bytes, f-strings and complex numbers; a sign before anything but a number, or
  // twice; the JSON spellings true and null; two expressions side by side; unclosed brackets or
  // strings; bad escapes; decimal integers with leading zeros; integers outside -2^63 to 2^64-1;
  // empty or comment-only text; and a leading no-break space.
  const char* bad[] = {
      // A line continuation needs a next line.
      "1\\\n",
      "[]\\\r\n",
      "'a' \\\n",
      "__import__('os')",
      "__import__('os').system('true')",
      "os.system('true')",
      "open('/etc/passwd')",
      "[1, 2][0]",
      "'abc'.upper()",
      "1 + 2",
      "2 * 3",
      "1 if 1 else 2",
      "lambda: 1",
      "[x for x in 'ab']",
      "{1, 2}",
      "{'a'}",
      "{1: 'a'}",
      "{**{'a': 1}}",
      "b'bytes'",
      "rb'x'",
      "f'{1}'",
      "1j",
      "1+2j",
      "-True",
      "--1",
      "-'a'",
      "-(1,)",
      "not 1",
      "~1",
      "...",
      "true",
      "null",
      "[true, null]",
      "name",
      "1 2",
      "[1] [2]",
      "[1]\n[2]",
      "1\n, 2",
      "[1",
      "[1,,]",
      "[,]",
      "(,)",
      "{'a' 1}",
      "{'a': }",
      "'unterminated",
      "'line\nbreak'",
      "'''open",
      R"('\x4')",
      R"('\u12')",
      R"('\U00110000')",
      R"('\ud800')",
      R"('\N{BULLET}')",
      "0123",
      "1_",
      "1__0",
      "0x",
      "1.2.3",
      "1abc",
      "1e",
      "",
      "   ",
      "# only a comment",
      "\u00a0[1]",
      "99999999999999999999",
      "-9223372036854775809",
      "[1] x",
      "a = 1",
      "@",
  };
  for (const char* text : bad) {
    EXPECT_THROW(pytext::literal_eval(text), pytext::ValueError) << text;
  }
  // The explicit length keeps the NUL byte inside the text, which must then be refused.
  EXPECT_THROW(pytext::literal_eval(std::string_view("[1\0]", 4)), pytext::ValueError);
  // A lone 0xff byte is not valid UTF-8 and is refused.
  EXPECT_THROW(pytext::literal_eval(std::string("['\xff']")), pytext::ValueError);
}

TEST(PytextLiteralEval, NamesWhatItRefusedAndWhere) {
  try {
    pytext::literal_eval("__import__('os')");
    FAIL();
  } catch (const pytext::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "malformed literal: name '__import__' is not a literal at line 1 column 1");
  }
  try {
    pytext::literal_eval("[1,\n 2 + 3]");
    FAIL();
  } catch (const pytext::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "malformed literal: expected ',' or ']' but found '+' at line 2 column 4");
  }
}

TEST(PytextLiteralEval, RefusesDeepNesting) {
  // 199 nested lists are still read; 100000 nested lists, or 100000 parentheses under a minus
  // sign, must be refused with ValueError.
  std::string deep = std::string(199, '[') + std::string(199, ']');
  EXPECT_NO_THROW(pytext::literal_eval(deep));
  std::string deeper = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(pytext::literal_eval(deeper), pytext::ValueError);
  std::string parens = "-" + std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_THROW(pytext::literal_eval(parens), pytext::ValueError);
}

// Only Json strings are read as literal text; other kinds give ValueError, not the TypeError that
// to_int throws.
TEST(PytextLiteralEval, ReadsOnlyTextsFromDecodedValues) {
  EXPECT_EQ(pytext::literal_eval(Json("[1, 'a']")), Json::parse(R"([1, "a"])"));
  const Json not_texts[] = {Json(nullptr), Json(1), Json(true), Json::array({1}),
                            Json::object({{"a", 1}})};
  for (const auto& v : not_texts) {
    EXPECT_THROW(pytext::literal_eval(v), pytext::ValueError) << v.dump();
  }
}

// str() of a JSON value always reads back to the same value.
TEST(PytextLiteralEval, ReadsBackStrOfJsonValues) {
  // Fixed values cover both quote kinds, escapes, unprintable and non-ASCII characters, integer
  // and float extremes, and empty containers; each must match both by json_dumps text and by Json
  // equality.
  const char* fixed[] = {
      R"([{"vod_id": "it's", "title_metadata": 5, "x": [null, true, false, -0.0, 1e-7]}])",
      R"({"q": "both ' and \"", "b": "back\\slash\ttab\nline\u0000\u007f\u0085\u00a0", "u": "é中😀\u2028"})",
      R"([18446744073709551615, -9223372036854775808, 1e16, 123456789012345678.0, 5e-324])",
      R"([[], {}, [[{}]], ""])",
  };
  for (const char* json : fixed) {
    Json v = Json::parse(json);
    Json back = pytext::literal_eval(pytext::str(v));
    EXPECT_EQ(pytext::json_dumps(back), pytext::json_dumps(v)) << json;
    EXPECT_EQ(back, v) << json;
  }

  // Random values: texts drawn from quotes, backslashes, controls and
  // characters from every UTF-8 length; numbers from random bit patterns.
  std::mt19937_64 rng(20240603);
  // Characters whose UTF-8 forms take one to four bytes, mixed with quotes, backslash, controls
  // and characters that have meaning in literal syntax.
  const char32_t alphabet[] = {'a',    '\'',   '"',    '\\',    '\n',     '\r', '\t',   0x00,
                               0x1f,   0x7f,   0x80,   0xa0,    0xe9,     0xad, 0x4e2d, 0x2028,
                               0xfeff, 0xe000, 0xffff, 0x1f600, 0x10ffff, ' ',  '#',    '{'};
  // Builds 0 to 5 characters, encoding each by hand: below 0x80 one byte, below 0x800 two, below
  // 0x10000 three, else four. For 0xe9 the bytes are 0xC0|(0xe9>>6) = 0xC3 and 0x80|(0xe9&0x3F) =
  // 0xA9.
  auto text = [&]() {
    std::string s;
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      char32_t c = alphabet[rng() % std::size(alphabet)];
      std::string enc;
      if (c < 0x80) {
        enc += static_cast<char>(c);
      } else if (c < 0x800) {
        enc += static_cast<char>(0xC0 | (c >> 6));
        enc += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        enc += static_cast<char>(0xE0 | (c >> 12));
        enc += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        enc += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        enc += static_cast<char>(0xF0 | (c >> 18));
        enc += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        enc += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        enc += static_cast<char>(0x80 | (c & 0x3F));
      }
      s += enc;
    }
    return s;
  };
  // Reinterprets 64 random bits as a double, covering subnormals, -0.0 and extreme exponents; NaN
  // and infinities are drawn again.
  auto finite_double = [&]() {
    while (true) {
      std::uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  };
  // Past depth 3 only the six scalar kinds are drawn, which ends nesting; arrays and objects get 0
  // to 3 members.
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (rng() % (depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        return static_cast<std::int64_t>(rng());
      case 3:
        return finite_double();
      case 4:
        // Either a multiple of 1/8 below 125, exact in a double, or a full 64-bit unsigned value
        // that may exceed the signed range.
        return rng() % 2 ? Json(static_cast<double>(rng() % 1000) / 8) : Json(rng());
      case 5:
        return text();
      case 6: {
        Json a = Json::array();
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // A repeated random key overwrites, so an object may end up with fewer members.
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) o[text()] = make(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    Json v = Json::array({make(0)});
    std::string written = pytext::str(v);
    Json back;
    try {
      // A throwing text is reported and skipped so the remaining rounds still run.
      back = pytext::literal_eval(written);
    } catch (const std::exception& e) {
      ADD_FAILURE() << written << " threw " << e.what();
      continue;
    }
    ASSERT_EQ(pytext::json_dumps(back), pytext::json_dumps(v)) << written;
    // Writing the read value again must give the very same text.
    ASSERT_EQ(pytext::str(back), written);
  }
}

}  // namespace
