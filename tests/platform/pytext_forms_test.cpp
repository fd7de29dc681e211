/*
 * Checks that pytext writes Json values the way the reference language's str(), repr(),
 * json.dumps() and truth test would. Most cases start from JSON text read by Json::parse; values
 * that JSON text cannot spell, such as NaN, infinities and binary data, are built as Json
 * directly. Each table row streams its input on failure so the failing row can be found.
 */
#include "platform/pytext_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pytext = qvn::platform::pytext;
using pytext::Json;

namespace {

// Expected texts below were taken from the reference language's own str(), repr()
// and json.dumps().

// ------------------------------------------------------------------ str / repr

struct StrCase {
  // JSON text given to Json::parse; str and repr are the texts pytext::str and pytext::repr must
  // produce for that value.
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
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(pytext::str(v), c.str) << c.json;
    EXPECT_EQ(pytext::repr(v), c.repr) << c.json;
  }
}

// Infinities and NaN are bare inf, -inf and nan with no .0, and inside a list each float keeps its
// own form.
TEST(PytextStr, WritesNonFiniteFloats) {
  EXPECT_EQ(pytext::str(Json(std::numeric_limits<double>::infinity())), "inf");
  EXPECT_EQ(pytext::str(Json(-std::numeric_limits<double>::infinity())), "-inf");
  EXPECT_EQ(pytext::str(Json(std::nan(""))), "nan");
  EXPECT_EQ(pytext::str(Json::array({1.0, 1e22, 1e-7})), "[1.0, 1e+22, 1e-07]");
}

// Binary Json values are refused by both str and json_dumps with TypeError.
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
  for (const auto& [in, out] : cases) EXPECT_EQ(pytext::json_dumps(Json::parse(in)), out) << in;
}

// Non-finite floats come out as the bare tokens NaN, Infinity and -Infinity, which strict JSON
// readers do not accept; keys keep insertion order.
TEST(PytextJsonDumps, WritesNonFiniteFloatsAsTheLanguageDoes) {
  Json v = Json::object();
  v["n"] = std::nan("");
  v["i"] = std::numeric_limits<double>::infinity();
  v["-i"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(pytext::json_dumps(v), R"({"n": NaN, "i": Infinity, "-i": -Infinity})");
}
// ------------------------------------------------------------------ truthiness

TEST(PytextTruthy, FollowsTheLanguage) {
  // Null, false, zero of any kind including -0.0, and empty texts, arrays and objects are false;
  // any other value is true, so "0" and " " count as true.
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false}, {"true", true},     {"0", false},
      {"-1", true},    {"0.0", false},   {"-0.0", false},    {"0.5", true},
      {"\"\"", false}, {"\"0\"", true},  {"\" \"", true},    {"[]", false},
      {"[0]", true},   {"{}", false},    {"{\"\":0}", true}, {"18446744073709551615", true},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(pytext::truthy(Json::parse(json)), expected) << json;
  }
  // NaN is true because it is not zero.
  EXPECT_TRUE(pytext::truthy(Json(std::nan(""))));
}

}  // namespace
