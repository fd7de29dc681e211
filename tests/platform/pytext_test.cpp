/*
 * Checks that the pytext helpers reproduce the language's text behaviour on JSON values. It covers
 * str() and repr() writing, json.dumps layout, int() conversion, truthiness, literal_eval reading,
 * and strptime/strftime together with the stored date forms. Most tests are tables of input and
 * expected output run through a loop, with each failure tagged by its input through the streamed
 * message. literal_eval is checked against fixed texts and also as the inverse of str(), using a
 * seeded generator so every run draws the same 2000 values. Date expectations are built with at(),
 * which counts from midnight of a UTC system day.
 */
#include "platform/pytext.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace pytext = qvn::platform::pytext;
using pytext::Json;
using pytext::TimePoint;

namespace {

// Builds a time point by adding hours, minutes, seconds and microseconds to the day's midnight;
// the time fields are not range-checked, so an hour value of 25 would roll into the next day.
TimePoint at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long us = 0) {
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} +
         std::chrono::minutes{mm} + std::chrono::seconds{ss} + std::chrono::microseconds{us};
}

// Expected texts below were taken from the reference language's own str(),
// repr(), json.dumps(), int() and strptime().

// ------------------------------------------------------------------ str / repr

struct StrCase {
  // json is the input for Json::parse; str and repr are the exact texts the two writers must
  // produce for it.
  std::string json;
  std::string str;
  std::string repr;
};

TEST(PytextStr, WritesDecodedValuesAsTheLanguagePrintsThem) {
  const StrCase cases[] = {
      {"null", "None", "None"},
      {"true", "True", "True"},
      {"false", "False", "False"},
      {"0", "0", "0"},
      {"-7", "-7", "-7"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"3.0", "3.0", "3.0"},
      {"0.1", "0.1", "0.1"},
      {"1e16", "1e+16", "1e+16"},
      {"1e15", "1000000000000000.0", "1000000000000000.0"},
      {"1e-5", "1e-05", "1e-05"},
      {"0.0001", "0.0001", "0.0001"},
      {"-0.0", "-0.0", "-0.0"},
      {"1.5e300", "1.5e+300", "1.5e+300"},
      {"5e-324", "5e-324", "5e-324"},
      {"123456.789", "123456.789", "123456.789"},
      {"2.5e-7", "2.5e-07", "2.5e-07"},
      {"0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {"123456789012345678.0", "1.2345678901234568e+17", "1.2345678901234568e+17"},
      {R"("plain")", "plain", "'plain'"},
      {R"("it's")", "it's", R"("it's")"},
      {R"("say \"hi\"")", R"(say "hi")", R"('say "hi"')"},
      {R"("both ' and \"")", R"(both ' and ")", R"('both \' and "')"},
      {R"("tab\tnl\nback\\")", "tab\tnl\nback\\", R"('tab\tnl\nback\\')"},
      {R"("\r\u0000\u001f\u007f")", std::string("\r\0\x1f\x7f", 4), R"('\r\x00\x1f\x7f')"},
      {R"("\u0085\u00a0\u00ad")", "\u0085\u00a0\u00ad", R"('\x85\xa0\xad')"},
      {R"("é中😀")", "é中😀", "'é中😀'"},
      {R"("\u2028\ufeff\ue000\udbc0\udc00")", "\u2028\ufeff\ue000\U00100000",
       R"('\u2028\ufeff\ue000\U00100000')"},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      {R"([1, "a", null, true, 2.5])", "[1, 'a', None, True, 2.5]", "[1, 'a', None, True, 2.5]"},
      {R"({"k": null, "b": [{"x": "it's"}]})", R"({'k': None, 'b': [{'x': "it's"}]})",
       R"({'k': None, 'b': [{'x': "it's"}]})"},
      {R"({"z": 1, "a": 2})", "{'z': 1, 'a': 2}", "{'z': 1, 'a': 2}"},
  };
  // Each case checks both writers on the same decoded value.
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(pytext::str(v), c.str) << c.json;
    EXPECT_EQ(pytext::repr(v), c.repr) << c.json;
  }
}

// Non-finite floats print as bare inf, -inf and nan, and floats inside an array keep their repr
// form, so 1.0 keeps its ".0" and 1e22 becomes "1e+22".
TEST(PytextStr, WritesNonFiniteFloats) {
  EXPECT_EQ(pytext::str(Json(std::numeric_limits<double>::infinity())), "inf");
  EXPECT_EQ(pytext::str(Json(-std::numeric_limits<double>::infinity())), "-inf");
  EXPECT_EQ(pytext::str(Json(std::nan(""))), "nan");
  EXPECT_EQ(pytext::str(Json::array({1.0, 1e22, 1e-7})), "[1.0, 1e+22, 1e-07]");
}

// Binary values have no counterpart in the language, so both writers must raise TypeError rather
// than print something.
TEST(PytextStr, RefusesBinaryValues) {
  EXPECT_THROW(pytext::str(Json::binary({1, 2})), pytext::TypeError);
  EXPECT_THROW(pytext::json_dumps(Json::binary({1, 2})), pytext::TypeError);
}

// ------------------------------------------------------------------ json.dumps

TEST(PytextJsonDumps, UsesTheDefaultLayout) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a": [1, 2.0, null, true, "é😀\u007f\u0000\"\\/"], "e": [], "o": {}})",
       R"({"a": [1, 2.0, null, true, "\u00e9\ud83d\ude00\u007f\u0000\"\\/"], "e": [], "o": {}})"},
      {R"({"z":{"y":[{"x":"Ação"}]},"a":1e16})",
       R"({"z": {"y": [{"x": "A\u00e7\u00e3o"}]}, "a": 1e+16})"},
      {R"(["\b\f\n\r\t", "\u001b", "\u2028"])", R"(["\b\f\n\r\t", "\u001b", "\u2028"])"},
      {R"({"é": -0.0})", R"({"\u00e9": -0.0})"},
      {"\"plain\"", "\"plain\""},
      {"18446744073709551615", "18446744073709551615"},
      {"[[[]]]", "[[[]]]"},
  };
  // Every input is compact or spaced JSON, so the output checks the fixed separators as well as
  // the escaping.
  for (const auto& [in, out] : cases) EXPECT_EQ(pytext::json_dumps(Json::parse(in)), out) << in;
}

// NaN, Infinity and -Infinity are written as bare tokens, which strict JSON does not allow but the
// language's default writer emits.
TEST(PytextJsonDumps, WritesNonFiniteFloatsAsTheLanguageDoes) {
  // The expected text relies on the object keeping insertion order: n, then i, then -i.
  Json v = Json::object();
  v["n"] = std::nan("");
  v["i"] = std::numeric_limits<double>::infinity();
  v["-i"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(pytext::json_dumps(v), R"({"n": NaN, "i": Infinity, "-i": -Infinity})");
}

// ------------------------------------------------------------------ int()

TEST(PytextToInt, ReadsTextsByIntRules) {
  // int() strips surrounding whitespace, including U+00A0 and U+3000, takes one sign and leading
  // zeros, allows single underscores between digits, and reads non-ASCII decimal digits such as
  // the Arabic-Indic pair meaning 12. Results must fit in long long, so both of its bounds are
  // tested.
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
  // The same text goes through the C-string, std::string and Json-string overloads, which must all
  // agree.
  for (const auto& [text, expected] : ok) {
    EXPECT_EQ(pytext::to_int(text), expected) << text;
    EXPECT_EQ(pytext::to_int(std::string(text)), expected) << text;
    EXPECT_EQ(pytext::to_int(Json(text)), expected) << text;
  }
}

// Refused texts include stray or doubled underscores, a sign followed by a space, inner spaces, a
// doubled sign, float, hex and exponent forms, special names, and any value outside the long long
// range.
TEST(PytextToInt, RefusesBadTextsWithValueError) {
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
  // The message quotes the offending text inside single quotes, in the language's wording.
  try {
    pytext::to_int(std::string_view("12.5"));
    FAIL();
  } catch (const pytext::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '12.5'");
  }
}

// Floats are truncated toward zero (12.9 gives 12, -12.9 gives -12) and booleans become 1 or 0.
// The float -9.2233720368547758e18 is exactly -2^63, so it still fits.
TEST(PytextToInt, ConvertsDecodedValues) {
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

  // Infinity, NaN, 1e19 and the largest unsigned value cannot be held in long long, and a
  // float-shaped string is not an int literal, so each raises ValueError.
  const Json value_errors[] = {Json(std::numeric_limits<double>::infinity()), Json(std::nan("")),
                               Json(1e19), Json(std::uint64_t{18446744073709551615ULL}),
                               Json("12.5")};
  for (const auto& v : value_errors) {
    EXPECT_THROW(pytext::to_int(v), pytext::ValueError) << v.dump();
  }
  // Null, arrays and objects are the wrong kind of argument altogether, so they raise TypeError
  // instead; the message names null by the language's type name.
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

// ------------------------------------------------------------------ truthiness

TEST(PytextTruthy, FollowsTheLanguage) {
  // Zero numbers, including -0.0, are false, as are empty strings, arrays and objects; everything
  // else is true, including the string "0" and a single space.
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false}, {"true", true},     {"0", false},
      {"-1", true},    {"0.0", false},   {"-0.0", false},    {"0.5", true},
      {"\"\"", false}, {"\"0\"", true},  {"\" \"", true},    {"[]", false},
      {"[0]", true},   {"{}", false},    {"{\"\":0}", true}, {"18446744073709551615", true},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(pytext::truthy(Json::parse(json)), expected) << json;
  }
  // NaN is truthy because it is not equal to zero.
  EXPECT_TRUE(pytext::truthy(Json(std::nan(""))));
}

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
  // Each literal is read and then written with json_dumps, so tuples show up as arrays and None as
  // null. The cases cover trailing commas, comments, backslash line continuation, bare tuples, and
  // a parenthesised single value that stays scalar. Duplicate keys let the last value win at the
  // first key's position. Octal escapes are covered too: \777 is 511, which is U+01FF. CR and CRLF
  // inside triple-quoted strings become \n. An exception is reported with its input instead of
  // ending the test.
  for (const auto& [text, expected] : cases) {
    try {
      EXPECT_EQ(pytext::json_dumps(pytext::literal_eval(text)), expected) << text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << text << " threw " << e.what();
    }
  }
}

// A plain integer reads as signed, a dotted number as float, and an integer above the signed range
// as unsigned. Quoted digits stay a string.
TEST(PytextLiteralEval, KeepsIntegerAndFloatKinds) {
  EXPECT_TRUE(pytext::literal_eval("3").is_number_integer());
  EXPECT_TRUE(pytext::literal_eval("3.0").is_number_float());
  EXPECT_TRUE(pytext::literal_eval("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(pytext::literal_eval("'3'").is_string());
}

// Refused: names, calls, subscripts, binary operators, conditionals, lambdas, comprehensions,
// sets, non-string dict keys, bytes and f-strings, complex numbers, unary operators other than a
// sign on a number, JSON spellings, several expressions, unbalanced or empty items, unterminated
// strings, bad escapes, "0123", misplaced underscores, empty or comment-only text, and a leading
// non-ASCII space. Negative values may reach the signed minimum and positive ones the unsigned
// maximum, so one past either bound fails.
TEST(PytextLiteralEval, RefusesAnythingThatIsNoLiteral) {
  const char* bad[] = {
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
  // The explicit length keeps an embedded NUL inside the text; the next line puts a byte that is
  // invalid UTF-8 inside a string.
  EXPECT_THROW(pytext::literal_eval(std::string_view("[1\0]", 4)), pytext::ValueError);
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

// 199 nested lists must still read, while 100000 levels must fail with ValueError rather than run
// out of stack. The parenthesis case checks that the same holds for nesting under a unary minus.
TEST(PytextLiteralEval, RefusesDeepNesting) {
  std::string deep = std::string(199, '[') + std::string(199, ']');
  EXPECT_NO_THROW(pytext::literal_eval(deep));
  std::string deeper = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(pytext::literal_eval(deeper), pytext::ValueError);
  std::string parens = "-" + std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_THROW(pytext::literal_eval(parens), pytext::ValueError);
}

// Only a string value is read as a literal; any other kind raises ValueError here, unlike to_int,
// which raises TypeError.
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
  // The fixed values sit on the quoting, escaping and number-format edges from the str table.
  const char* fixed[] = {
      R"([{"vod_id": "it's", "title_metadata": 5, "x": [null, true, false, -0.0, 1e-7]}])",
      R"({"q": "both ' and \"", "b": "back\\slash\ttab\nline\u0000\u007f\u0085\u00a0", "u": "é中😀\u2028"})",
      R"([18446744073709551615, -9223372036854775808, 1e16, 123456789012345678.0, 5e-324])",
      R"([[], {}, [[{}]], ""])",
  };
  for (const char* json : fixed) {
    Json v = Json::parse(json);
    Json back = pytext::literal_eval(pytext::str(v));
    // Comparing json_dumps texts also checks number kinds and the sign of zero, which may compare
    // equal as Json values.
    EXPECT_EQ(pytext::json_dumps(back), pytext::json_dumps(v)) << json;
    EXPECT_EQ(back, v) << json;
  }

  // Random values: texts drawn from quotes, backslashes, controls and
  // characters from every UTF-8 length; numbers from random bit patterns.
  std::mt19937_64 rng(20240603);
  // The alphabet mixes quotes, backslash, controls, characters that str() escapes, one character
  // of each UTF-8 length up to U+10FFFF, and '#' and '{', which mean something in literal syntax.
  // It holds no surrogates, so each draw is valid UTF-8.
  const char32_t alphabet[] = {'a',    '\'',   '"',    '\\',    '\n',     '\r', '\t',   0x00,
                               0x1f,   0x7f,   0x80,   0xa0,    0xe9,     0xad, 0x4e2d, 0x2028,
                               0xfeff, 0xe000, 0xffff, 0x1f600, 0x10ffff, ' ',  '#',    '{'};
  auto text = [&]() {
    std::string s;
    // Texts are 0 to 5 characters long, so empty strings are drawn too.
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      char32_t c = alphabet[rng() % std::size(alphabet)];
      std::string enc;
      // One byte below 0x80, two below 0x800 (0xE9 gives C3 A9), three below 0x10000 (0x4E2D gives
      // E4 B8 AD), four beyond that.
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
  // Random bit patterns cover subnormals, both zeros and both signs. memcpy reinterprets the bits
  // without aliasing issues. Infinity and NaN are redrawn, roughly one pattern in 2048, because
  // they have no literal form.
  auto finite_double = [&]() {
    while (true) {
      std::uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  };
  // std::function lets the lambda call itself. Past depth 3 only the scalar cases 0 to 5 are
  // drawn, so nesting stops after four container levels.
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (rng() % (depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        // Casting a raw 64-bit draw gives signed integers across the whole range, negatives
        // included.
        return static_cast<std::int64_t>(rng());
      case 3:
        return finite_double();
      case 4:
        // Dividing by 8 gives exact binary fractions such as 12.375; the other branch yields
        // unsigned 64-bit integers.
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
        // Random keys may repeat, and assignment then overwrites the earlier value.
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) o[text()] = make(depth + 1);
        return o;
      }
    }
  };
  // Each value is wrapped in an array, so the top level is always a list. A read failure is
  // reported and skipped, while a mismatch stops the test through ASSERT.
  for (int i = 0; i < 2000; ++i) {
    Json v = Json::array({make(0)});
    std::string written = pytext::str(v);
    Json back;
    try {
      back = pytext::literal_eval(written);
    } catch (const std::exception& e) {
      ADD_FAILURE() << written << " threw " << e.what();
      continue;
    }
    ASSERT_EQ(pytext::json_dumps(back), pytext::json_dumps(v)) << written;
    // Writing the read value again must reproduce the same text exactly.
    ASSERT_EQ(pytext::str(back), written);
  }
}

// ------------------------------------------------------------------ strptime

struct ParseCase {
  const char* text;
  const char* format;
  // The expected texts use db_datetime's six-digit fraction, so microseconds are compared as well.
  const char* expected;  // db_datetime of the result (UTC), or nullptr for ValueError
};

// Numeric fields take fewer digits, and a day may be a space plus one digit. %Y needs exactly four
// digits, leftover text fails, calendars are checked, T matches either case, and %f takes 1 to 6
// digits padded on the right (".5" gives 500000). Whitespace in a format matches one or more
// whitespace characters. %Y%m%d splits greedily, so "...111" gives month 11 and day 1. Missing
// fields default to 1900-01-01, which is why 02-29 fails. %z results are moved to UTC: 10:00 at
// +02:00 gives 08:00, and +02:00:30.5 gives 07:59:29.5.
TEST(PytextStrptime, FollowsTheLanguageRules) {
  const char* date = "%Y-%m-%d";
  const char* stamp = "%Y-%m-%dT%H:%M:%S.%f";
  const char* zoned = "%Y-%m-%dT%H:%M:%S%z";
  const ParseCase cases[] = {
      {"2021-03-05", date, "2021-03-05 00:00:00.000000"},
      {"2021-3-5", date, "2021-03-05 00:00:00.000000"},
      {"2024-06- 3", date, "2024-06-03 00:00:00.000000"},
      {"2020-02-29", date, "2020-02-29 00:00:00.000000"},
      {"2021-02-29", date, nullptr},
      {"2021-02-30", date, nullptr},
      {"2021-04-31", date, nullptr},
      {"21-03-05", date, nullptr},
      {"02021-03-05", date, nullptr},
      {"2021-03-05T00:00:00", date, nullptr},
      {"2021-03-05 00:00:00", date, nullptr},
      {"2021-03-05 ", date, nullptr},
      {" 2021-03-05", date, nullptr},
      {"", date, nullptr},
      {"2021-13-01", date, nullptr},
      {"2021-00-01", date, nullptr},
      {"2021-01-00", date, nullptr},
      {"0000-01-01", date, nullptr},
      {"2024-06-03T10:00:00.5", stamp, "2024-06-03 10:00:00.500000"},
      {"2024-06-03t10:00:00.123456", stamp, "2024-06-03 10:00:00.123456"},
      {"2024-6-3T1:2:3.000001", stamp, "2024-06-03 01:02:03.000001"},
      {"2024-06-03T23:59:59.999999", stamp, "2024-06-03 23:59:59.999999"},
      {"2024-06-03T10:00:00", stamp, nullptr},
      {"2024-06-03T10:00:00.", stamp, nullptr},
      {"2024-06-03T10:00:00.1234567", stamp, nullptr},
      {"2024-06-03T10:00:00.5Z", stamp, nullptr},
      {"2024-06-03T10:00:00.5+00:00", stamp, nullptr},
      {"2024-06-03T24:00:00.0", stamp, nullptr},
      {"2024-06-03T10:60:00.0", stamp, nullptr},
      {"2024-06-03T10:00:60.0", stamp, nullptr},
      {"2024-06-03T10:00:61.0", stamp, nullptr},
      {"2024-06-03 10:00:00.0", stamp, nullptr},
      {"2024-06-03 10:00", "%Y-%m-%d %H:%M", "2024-06-03 10:00:00.000000"},
      {"2024-06-03 \t 10:00", "%Y-%m-%d %H:%M", "2024-06-03 10:00:00.000000"},
      {"2024-06-0310:00", "%Y-%m-%d %H:%M", nullptr},
      {"20240603", "%Y%m%d", "2024-06-03 00:00:00.000000"},
      {"2024111", "%Y%m%d", "2024-11-01 00:00:00.000000"},
      {"2024123", "%Y%m%d", "2024-12-03 00:00:00.000000"},
      {"1000%", "%Y%%", "1000-01-01 00:00:00.000000"},
      {"100%", "%Y%%", nullptr},
      {"10:20", "%H:%M", "1900-01-01 10:20:00.000000"},
      {"02-29", "%m-%d", nullptr},
      {"2024-06-03T10:00:00+02:00", zoned, "2024-06-03 08:00:00.000000"},
      {"2024-06-03T10:00:00-0130", zoned, "2024-06-03 11:30:00.000000"},
      {"2024-06-03T10:00:00Z", zoned, "2024-06-03 10:00:00.000000"},
      {"2024-06-03T10:00:00+02:00:30.5", zoned, "2024-06-03 07:59:29.500000"},
      {"2024-01-01T00:30:00+01:00", zoned, "2023-12-31 23:30:00.000000"},
      {"2024-06-03T10:00:00z", zoned, nullptr},
      {"2024-06-03T10:00:00+01:0030", zoned, nullptr},
      {"2024-06-03T10:00:00+2400", zoned, nullptr},
      {"2024-06-03T10:00:00+02", zoned, nullptr},
      {"2024-06-03T10:00:00", zoned, nullptr},
  };
  // A null expectation means the text must raise ValueError; any other exception in a success case
  // becomes a tagged failure.
  for (const auto& c : cases) {
    if (c.expected) {
      try {
        EXPECT_EQ(pytext::db_datetime(pytext::strptime(c.text, c.format)), c.expected)
            << c.text << " / " << c.format;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.text << " / " << c.format << " threw " << e.what();
      }
    } else {
      EXPECT_THROW(pytext::strptime(c.text, c.format), pytext::ValueError)
          << c.text << " / " << c.format;
    }
  }
}

// A mismatch names the text and the format, leftover text follows "unconverted data remains: ",
// and range errors on fields the pattern accepted get their own wording.
TEST(PytextStrptime, ExplainsFailuresAsTheLanguageDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"2021-13-01", "time data '2021-13-01' does not match format '%Y-%m-%d'"},
      {"2021-03-05T00:00", "unconverted data remains: T00:00"},
      {"2021-02-30", "day is out of range for month"},
  };
  for (const auto& [text, message] : cases) {
    try {
      pytext::strptime(text, "%Y-%m-%d");
      ADD_FAILURE() << text;
    } catch (const pytext::ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  try {
    pytext::strptime("2024-06-03T10:00:60.0", "%Y-%m-%dT%H:%M:%S.%f");
    ADD_FAILURE();
  } catch (const pytext::ValueError& e) {
    EXPECT_STREQ(e.what(), "second must be in 0..59");
  }
}

TEST(PytextStrptime, RefusesFormatsItCannotRead) {
  // Month names, unknown directives, a lone % and a repeated directive are all refused with
  // ValueError.
  const char* formats[] = {"%Y-%b", "%", "%Y %Y", "%Q"};
  for (const char* f : formats) {
    EXPECT_THROW(pytext::strptime("2024", f), pytext::ValueError) << f;
  }
}

// ------------------------------------------------------------------ date texts

TEST(PytextDates, WritesStrAndStoredForms) {
  // str leaves out the fraction when it is zero; db always writes six fractional digits.
  struct Case {
    TimePoint t;
    const char* str;
    const char* db;
  };
  // The 1969 case checks that a time before the epoch keeps its 23:59:59 second and .999999
  // fraction, and year 5 is padded to four digits.
  const Case cases[] = {
      {at(2024, 6, 3, 10), "2024-06-03 10:00:00", "2024-06-03 10:00:00.000000"},
      {at(2024, 6, 3, 10, 0, 0, 500000), "2024-06-03 10:00:00.500000",
       "2024-06-03 10:00:00.500000"},
      {at(2024, 6, 3, 23, 59, 59, 1), "2024-06-03 23:59:59.000001", "2024-06-03 23:59:59.000001"},
      {at(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31 23:59:59.999999",
       "1969-12-31 23:59:59.999999"},
      {at(5, 1, 2), "0005-01-02 00:00:00", "0005-01-02 00:00:00.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pytext::str_datetime(c.t), c.str);
    EXPECT_EQ(pytext::db_datetime(c.t), c.db);
    // parse_db_datetime must read back both written forms to the same instant.
    EXPECT_EQ(pytext::parse_db_datetime(c.db), c.t) << c.db;
    EXPECT_EQ(pytext::parse_db_datetime(c.str), c.t) << c.str;
  }
}

// Stored forms allow a space or T separator, 1 to 6 fraction digits, or a date alone. Unlike
// strptime, they need two-digit fields and refuse zones, leading spaces, out-of-range fields and
// year 0.
TEST(PytextDates, ReadsStoredForms) {
  const std::pair<const char*, TimePoint> ok[] = {
      {"2024-06-03 10:00:00", at(2024, 6, 3, 10)},
      {"2024-06-03T10:00:00", at(2024, 6, 3, 10)},
      {"2024-06-03 10:00:00.5", at(2024, 6, 3, 10, 0, 0, 500000)},
      {"2024-06-03 10:00:00.000123", at(2024, 6, 3, 10, 0, 0, 123)},
      {"2024-06-03", at(2024, 6, 3)},
  };
  for (const auto& [text, t] : ok) EXPECT_EQ(pytext::parse_db_datetime(text), t) << text;
  const char* bad[] = {"",
                       "2024-06-03 10:00",
                       "2024-6-3 10:00:00",
                       "2024-06-03 10:00:00.",
                       "2024-06-03 10:00:00.1234567",
                       "2024-06-03 10:00:00Z",
                       "2024-02-30 10:00:00",
                       "2024-06-03 24:00:00",
                       "2024-06-03 10:60:00",
                       "2024-06-03 10:00:60",
                       "2024-06-03x10:00:00",
                       "0000-01-01 00:00:00",
                       " 2024-06-03 10:00:00"};
  for (const char* text : bad) {
    EXPECT_THROW(pytext::parse_db_datetime(text), pytext::ValueError) << text;
  }
}

// Output is always UTC with "-0000", and the weekday is derived from the date. Microseconds are
// dropped, not rounded, so .999999 leaves the second at 05.
TEST(PytextDates, WritesRfc822InUtc) {
  EXPECT_EQ(pytext::rfc822(at(2024, 6, 3, 10)), "Mon, 03 Jun 2024 10:00:00 -0000");
  EXPECT_EQ(pytext::rfc822(at(2024, 1, 5, 13, 4, 5, 999999)), "Fri, 05 Jan 2024 13:04:05 -0000");
  EXPECT_EQ(pytext::rfc822(at(2000, 2, 29, 23, 59, 59)), "Tue, 29 Feb 2000 23:59:59 -0000");
  EXPECT_EQ(pytext::rfc822(at(1969, 12, 31)), "Wed, 31 Dec 1969 00:00:00 -0000");
}

// %f writes six digits, so 42 microseconds becomes 000042, %% writes a single %, and other
// characters are copied as they are. The output must read back through strptime to the same
// instant, and an unknown directive or a trailing lone % raises ValueError.
TEST(PytextDates, FormatsWithStrftimeDirectives) {
  TimePoint t = at(2024, 1, 31, 23, 59, 59, 42);
  EXPECT_EQ(pytext::strftime(t, "%Y%m%dT%H%M%SZ"), "20240131T235959Z");
  EXPECT_EQ(pytext::strftime(t, "%Y-%m-%d %H:%M:%S.%f 100%%"), "2024-01-31 23:59:59.000042 100%");
  EXPECT_EQ(pytext::strftime(at(2024, 6, 3), "%d/%m"), "03/06");
  EXPECT_EQ(pytext::strptime(pytext::strftime(t, "%Y-%m-%dT%H:%M:%S.%f"), "%Y-%m-%dT%H:%M:%S.%f"),
            t);
  EXPECT_THROW(pytext::strftime(t, "%Q"), pytext::ValueError);
  EXPECT_THROW(pytext::strftime(t, "100%"), pytext::ValueError);
}

}  // namespace
