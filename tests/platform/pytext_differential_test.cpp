// Runs generated inputs through the pytext functions and through the dynamic
// language itself (Debian's python3, one process for the whole batch) and
// fails on any answer that differs, apart from the refusals the headers
// document. Generation is seeded: every run sees the same inputs.
#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/pytext.hpp"
#include "platform/text.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace pytext = qvn::platform::pytext;
using pytext::Json;

namespace {

// The reference side is run with this interpreter. Its exit status must be 0, or the test stops
// before comparing any answers.
constexpr const char* kPython = "/usr/bin/python3";

// Wraps one 64-bit Mersenne Twister seeded once. Every generator draws from the same instance in a
// fixed order, so adding, removing or reordering a single draw changes every input generated after
// it.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(seed) {}
  // n must be nonzero. The modulo makes the spread slightly uneven when n is not a power of two,
  // which does not matter for generating cases.
  std::uint64_t below(std::uint64_t n) { return g_() % n; }
  // For example, chance(30) is true when a draw in 0..99 is below 30, which happens about 30
  // percent of the time.
  bool chance(unsigned percent) { return below(100) < percent; }
  std::uint64_t bits() { return g_(); }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::mt19937_64 g_;
};

// Encodes one code point as UTF-8 through the engine's own text helper.
std::string utf8(char32_t c) {
  std::string out;
  qvn::platform::text::append_utf8(out, c);
  return out;
}

// ------------------------------------------------------------ generators

char32_t code_point(Rng& r) {
  // A fixed list of code points, chosen in one draw out of eight.
  static const std::vector<char32_t> special = {
      0x85,    0xA0,    0xAD,    0x600,   0x61C,   0x890,    0x1680, 0x180E,  0x2000,
      0x200B,  0x200F,  0x2028,  0x2029,  0x202F,  0x205F,   0x2060, 0x2066,  0x3000,
      0xE000,  0xF8FF,  0xFDD0,  0xFEFF,  0xFFF9,  0xFFFD,   0xFFFE, 0x110BD, 0x13430,
      0x1BCA0, 0x1D173, 0xE0001, 0xE0020, 0xF0000, 0x10FFFF, 0xE9,   0x4E2D,  0x1F600,
      0x660,   0xFF10,  0x1D7CE, 0x1FBF0, 0x16AC0};
  // Eight equally likely branches. Two give printable ASCII, one quotes, backslash and controls,
  // one C0 controls, one the 0x80..0xFF range, one the fixed list, one the rest of the BMP and one
  // the supplementary planes.
  switch (r.below(8)) {
    case 0:
    case 1:
      // 0x20 plus 0..0x5E covers 0x20..0x7E.
      return static_cast<char32_t>(0x20 + r.below(0x5F));
    case 2:
      return r.pick(std::vector<char32_t>{'\'', '"', '\\', '\t', '\n', '\r', 0x7F, '\0'});
    case 3:
      return static_cast<char32_t>(r.below(0x20));
    case 4:
      return static_cast<char32_t>(0x80 + r.below(0x80));
    case 5:
      return r.pick(special);
    case 6: {
      char32_t c = static_cast<char32_t>(0x100 + r.below(0x10000 - 0x100));
      // Surrogates cannot be encoded in UTF-8, so they are shifted up by 0x800 into
      // 0xE000..0xE7FF. For example, 0xD900 becomes 0xE100.
      return c >= 0xD800 && c <= 0xDFFF ? c + 0x800 : c;
    }
    default:
      // 0x10000 plus 0..0xFFFFF covers 0x10000..0x10FFFF, the whole supplementary range.
      return static_cast<char32_t>(0x10000 + r.below(0x100000));
  }
}

std::string random_text(Rng& r, std::size_t max_len) {
  std::string s;
  // The length is 0..max_len code points, not bytes.
  for (std::size_t n = r.below(max_len + 1); n > 0; --n) s += utf8(code_point(r));
  return s;
}

double random_float(Rng& r) {
  // A fixed list of doubles, chosen in one draw out of four.
  static const std::vector<double> special = {0.0,
                                              -0.0,
                                              1e16,
                                              1e15,
                                              9999999999999998.0,
                                              1e-4,
                                              1e-5,
                                              0.1,
                                              0.5,
                                              1.5,
                                              2.5e-7,
                                              1e22,
                                              1e-7,
                                              5e-324,
                                              2.2250738585072014e-308,
                                              1.7976931348623157e308,
                                              123.0,
                                              1e300,
                                              -1.0,
                                              0.3,
                                              123456789012345678.0};
  switch (r.below(4)) {
    case 0:
      return r.pick(special);
    case 1: {  // random bits, finite only
      for (;;) {
        // Reinterprets 64 random bits as a double. The loop draws again for NaNs and infinities,
        // which have no JSON form.
        std::uint64_t b = r.bits();
        double d;
        std::memcpy(&d, &b, sizeof d);
        if (std::isfinite(d)) return d;
      }
    }
    case 2: {  // a short decimal times a power of ten
      double d =
          static_cast<double>(r.below(100000)) * std::pow(10.0, static_cast<int>(r.below(45)) - 22);
      return r.chance(30) ? -d : d;
    }
    default:
      // The top 53 bits divided by 2^53 give a fraction in [0, 1). That fraction is then scaled by
      // 2^-60 up to 2^59.
      return (static_cast<double>(r.bits() >> 11) / static_cast<double>(1ULL << 53)) *
             std::pow(2.0, static_cast<int>(r.below(120)) - 60);
  }
}

Json random_integer(Rng& r) {
  static const std::vector<std::int64_t> special = {
      0, 1, -1, 9, 10, 255, INT64_MAX, INT64_MIN, INT64_MIN + 1, INT64_MAX - 1};
  switch (r.below(4)) {
    case 0:
      return r.pick(special);
    case 1:
      // These values exceed INT64_MAX, so the Json holds them as unsigned integers.
      return UINT64_MAX - r.below(1000);
    default: {
      // Shifting by 0..63 bits spreads magnitudes from the full 64 bits down to 0 or 1. When the
      // top bit survives, the cast makes the value negative.
      auto v = static_cast<std::int64_t>(r.bits() >> r.below(64));
      return r.chance(50) ? -v : v;
    }
  }
}

Json random_json(Rng& r, int depth) {
  // At depth 0 only the six leaf kinds can be drawn, which ends the recursion. A starting depth of
  // 3 allows at most three levels of containers.
  switch (r.below(depth > 0 ? 9 : 6)) {
    case 0:
      return nullptr;
    case 1:
      return r.chance(50);
    case 2:
      return random_integer(r);
    case 3:
      return random_float(r);
    case 4:
    case 5:
      return random_text(r, 8);
    case 6:
    case 7: {
      Json list = Json::array();
      // Each list gets 0..3 items.
      for (std::size_t n = r.below(4); n > 0; --n) list.push_back(random_json(r, depth - 1));
      return list;
    }
    default: {
      Json dict = Json::object();
      for (std::size_t n = r.below(4); n > 0; --n)
        dict[random_text(r, 4)] = random_json(r, depth - 1);
      return dict;
    }
  }
}

// Texts for int(): signs, white space, digits of several scripts,
// underscores and stray characters around numbers near the 64-bit limits.
std::string random_int_text(Rng& r) {
  // Separators that int() is expected to treat as surrounding white space, plus a few it should
  // not.
  static const std::vector<std::string> spaces = {
      " ",      "\t",     "\n",     "\r",     "\x0b",   "\x0c",   "\x1c",   "\x1f",
      "\u0085", "\u00a0", "\u2000", "\u200b", "\u2028", "\u3000", "\u180e", "\ufeff"};
  static const std::vector<std::string> near_limit = {
      "9223372036854775807",  "9223372036854775808",  "9223372036854775809",
      "18446744073709551616", "99999999999999999999", "0000000000000000000000001"};
  static const std::vector<char32_t> zeros = {'0',     0x660,   0x6F0,   0x966,   0xE50,  0xFF10,
                                              0x1D7CE, 0x1D7EC, 0x1FBF0, 0x16AC0, 0x104A0};
  static const std::vector<std::string> strays = {
      "_", "__", ".", "e", "x", "0x", "+", "-", "\u00b2", "\u2460", "\u0bf0", "a", "", "1_"};
  std::string s;
  // 0..2 leading separators, matched by 0..2 trailing ones at the end.
  for (std::size_t n = r.below(3); n > 0; --n) s += r.pick(spaces);
  if (r.chance(40)) s += r.chance(50) ? "-" : "+";
  if (r.chance(20)) {
    // One text in five uses a fixed number at or just past the 64-bit limits.
    s += r.pick(near_limit);
  } else {
    // Usually 1..6 digits. One time in five, up to 22 digits, which is enough to pass the signed
    // and unsigned 64-bit limits.
    for (std::size_t n = 1 + r.below(r.chance(20) ? 22 : 6); n > 0; --n) {
      unsigned digit = static_cast<unsigned>(r.below(10));
      s += r.chance(80) ? std::string(1, static_cast<char>('0' + digit))
                        : utf8(r.pick(zeros) + digit);
      if (r.chance(8)) s += "_";
    }
  }
  if (r.chance(10)) {
    std::string with = s;
    // The insertion point is a byte offset and can split a multibyte character. When that makes
    // the text invalid UTF-8, the stray is appended at the end instead.
    with.insert(r.below(s.size() + 1), r.pick(strays));
    // Only between characters: both sides read texts.
    s = qvn::platform::text::valid_utf8(with) ? with : s + r.pick(strays);
  }
  for (std::size_t n = r.below(3); n > 0; --n) s += r.pick(spaces);
  return s;
}

// A literal spelled in one of the many ways the reader must accept, with
// some randomly misspelled ones among them.
class LiteralWriter {
 public:
  // Keeps a reference to the shared Rng, so its draws interleave with those of generate().
  explicit LiteralWriter(Rng& r) : r_(r) {}

  std::string literal(int depth) {
    // At depth 0 only the six non-container branches can be drawn.
    switch (r_.below(depth > 0 ? 10 : 6)) {
      case 0:
        // Fixed spellings: plain constants alongside words and forms that are not plain constants.
        return r_.pick(std::vector<std::string>{"None", "True", "False", "none", "null", "...",
                                                "set()", "b'x'", "f'x'", "1j", "-2.5j", "1+2j",
                                                "1-2", "x", "()"});
      case 1:
      case 2:
        return number();
      case 3:
      case 4:
      case 5:
        return text();
      case 6:
      case 7:
        return sequence(depth, "[", "]");
      case 8:
        // Braces around a single literal give a set-like form rather than a dict.
        return r_.chance(70) ? sequence(depth, "(", ")") : "{" + literal(depth - 1) + "}";
      default:
        return dict(depth);
    }
  }

  std::string gap() {
    static const std::vector<std::string> gaps = {"",       " ",  "  ",   "\t",  "\n",
                                                  " # c\n", "\f", "\r\n", "\\\n"};
    // Six draws in ten add no gap at all.
    return r_.chance(60) ? "" : r_.pick(gaps);
  }

 private:
  // Produces 1..max characters from the first n_alpha letters of alphabet. An underscore may
  // follow any character except the last, so underscores are never trailing and never doubled.
  std::string digits(std::size_t max, const char* alphabet, std::size_t n_alpha) {
    std::string s;
    for (std::size_t n = 1 + r_.below(max); n > 0; --n) {
      s += alphabet[r_.below(n_alpha)];
      if (n > 1 && r_.chance(10)) s += "_";
    }
    return s;
  }

  std::string number() {
    std::string s;
    switch (r_.below(6)) {
      case 0:
        s = digits(r_.chance(10) ? 25 : 8, "0123456789", 10);
        break;
      case 1:
        s = r_.pick(std::vector<std::string>{"0x", "0X", "0o", "0O", "0b", "0x_"});
        // s[1] selects the alphabet: binary after "0b", octal after "0o" or "0O", and hex
        // otherwise, which covers "0x", "0X" and "0x_".
        s += s[1] == 'b'                  ? digits(20, "01", 2)
             : s[1] == 'o' || s[1] == 'O' ? digits(22, "01234567", 8)
                                          : digits(17, "0123456789abcdefABCDEF", 22);
        break;
      case 2:
        s = digits(4, "0123456789", 10) + "." + (r_.chance(70) ? digits(6, "0123456789", 10) : "");
        break;
      case 3:
        s = (r_.chance(50) ? digits(3, "0123456789", 10) : "") + "." + digits(4, "0123456789", 10) +
            r_.pick(std::vector<std::string>{"e", "E", "e-", "e+"}) + digits(3, "0123456789", 10);
        break;
      case 4:
        // Texts with up to 399 zeros after the point or up to 400 nines before it, along with
        // fixed boundary values and misspellings.
        s = r_.pick(std::vector<std::string>{"0." + std::string(r_.below(400), '0') + "1",
                                             std::string(1 + r_.below(400), '9') + ".0",
                                             "1e-400",
                                             "1e400",
                                             "4.9e-324",
                                             "2.4703282292062328e-324",
                                             "2.4703282292062327e-324",
                                             "1.7976931348623158e308",
                                             "00",
                                             "007",
                                             "0_0",
                                             "1__0",
                                             "1_",
                                             "0x",
                                             "0b2",
                                             "0o8",
                                             "9223372036854775808",
                                             "18446744073709551616",
                                             "1.2.3",
                                             "1e",
                                             "1ee3",
                                             "0xg"});
        break;
      default:
        s = std::to_string(static_cast<std::int64_t>(r_.bits() >> r_.below(64)));
        break;
    }
    if (r_.chance(25)) {
      std::string sign = r_.chance(60) ? "-" : "+";
      // One signed number in five is put in parentheses with optional gaps, for example "-( 7)".
      s = r_.chance(20) ? sign + "(" + gap() + s + gap() + ")" : sign + gap() + s;
    }
    return s;
  }

  std::string text() {
    static const std::vector<std::string> escapes = {
        "\\n",     "\\t",     "\\\\",        "\\'",     "\\\"",   "\\x41",        "\\x4",
        "\\101",   "\\0",     "\\777",       "\\u00e9", "\\u00e", "\\U0001F600",  "\\ud83d\\ude00",
        "\\ud83d", "\\udc00", "\\U00110000", "\\d",     "\\\n",   "\\a\\b\\f\\v", "\\r\\n",
        "\\x00"};
    // The empty prefix appears four times, so plain strings are picked most often.
    std::string prefix = r_.pick(
        std::vector<std::string>{"", "", "", "", "u", "U", "r", "R", "b", "rb", "f", "ur", "br"});
    std::string quote = r_.pick(std::vector<std::string>{"'", "\"", "'''", "\"\"\""});
    std::string body;
    for (std::size_t n = r_.below(6); n > 0; --n) {
      switch (r_.below(4)) {
        case 0:
          body += r_.pick(escapes);
          break;
        case 1:
          body += r_.pick(std::vector<std::string>{"'", "\"", "\n", "#", "é", "中", "😀", "\t"});
          break;
        default: {
          char32_t c = code_point(r_);
          // A NUL code point is written as the escape "\0" rather than as a raw byte.
          body += c == 0 ? std::string("\\0") : utf8(c);
        }
      }
    }
    std::string s = prefix + quote + body + quote;
    // Each text has a one-in-ten chance of being followed by another one, so chains of adjacent
    // texts get rarer with length.
    if (r_.chance(10)) s += gap() + text();  // adjacent texts are joined
    return s;
  }

  std::string sequence(int depth, const char* open, const char* close) {
    std::string s = open;
    std::size_t n = r_.below(4);
    for (std::size_t k = 0; k < n; ++k) {
      s += gap() + literal(depth - 1) + gap();
      // Commas go between items. The last item gets a trailing comma three times in ten.
      if (k + 1 < n || r_.chance(30)) s += ",";
    }
    return s + gap() + close;
  }

  std::string dict(int depth) {
    std::string s = "{";
    std::size_t n = r_.below(4);
    for (std::size_t k = 0; k < n; ++k) {
      // The other keys are drawn with literal(0), which only produces leaves, so a key is never a
      // list or a dict.
      std::string key = r_.chance(85) ? text() : literal(0);
      s += gap() + key + gap() + ":" + gap() + literal(depth - 1) + gap();
      if (k + 1 < n || r_.chance(30)) s += ",";
    }
    return s + "}";
  }

  Rng& r_;
};

// One random change: a character inserted, removed or replaced.
std::string mutate(Rng& r, std::string s) {
  // Characters that tend to change how a literal or a date is read.
  static const std::string pool = "[](){},:'\"\\#\n -+._0x1jeEburfN%TZ:9";
  // at ranges over 0..size. At size, removal and replacement do nothing, and only insertion
  // changes the text.
  std::size_t at = r.below(s.size() + 1);
  switch (r.below(3)) {
    case 0:
      s.insert(at, 1, pool[r.below(pool.size())]);
      break;
    case 1:
      if (at < s.size()) s.erase(at, 1);
      break;
    default:
      if (at < s.size()) s[at] = pool[r.below(pool.size())];
      break;
  }
  // Never leave a broken UTF-8 sequence behind: both sides read texts only.
  return qvn::platform::text::valid_utf8(s) ? s : qvn::platform::text::sanitize_utf8(s);
}

// A strptime format from the engine's directives, each at most once, and
// a text written for it from a random date, sometimes damaged.
struct DateCase {
  // The text handed to strptime.
  std::string text;
  // The format the text was written for, before any damage.
  std::string format;
};

DateCase random_date_case(Rng& r) {
  static const std::vector<std::string> formats = {"%Y-%m-%d %H:%M:%S",
                                                   "%Y-%m-%dT%H:%M:%S.%f",
                                                   "%Y-%m-%dT%H:%M:%S%z",
                                                   "%Y-%m-%d",
                                                   "%d/%m/%Y %H:%M",
                                                   "%Y%m%d%H%M%S",
                                                   "%H:%M",
                                                   "%Y-%m-%d %H:%M:%S.%f%z",
                                                   "%Y-%m-%dT%H:%M:%SZ",
                                                   "%d.%m.%Y",
                                                   "%Y %m %d",
                                                   "%Y-%m-%d %H:%M:%S.%f"};
  std::vector<std::string> tokens;
  // Six times in ten a fixed format is split into tokens. Otherwise 1..8 distinct directives are
  // drawn with random separators between them.
  if (r.chance(60)) {
    const std::string& f = r.pick(formats);
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] == '%') {
        // A "%x" token takes two characters, and ++i skips the letter.
        tokens.push_back(f.substr(i, 2));
        ++i;
      } else {
        tokens.push_back(f.substr(i, 1));
      }
    }
  } else {
    std::vector<std::string> directives = {"%Y", "%m", "%d", "%H", "%M", "%S", "%f", "%z"};
    static const std::vector<std::string> separators = {"",  "",  "-", ":",  " ", "  ",    "T",
                                                        "t", ".", "/", "%%", "x", "\u3000"};
    // Each directive picked is erased from the pool, so no directive appears twice.
    for (std::size_t n = 1 + r.below(directives.size()); n > 0; --n) {
      std::size_t k = r.below(directives.size());
      tokens.push_back(directives[k]);
      directives.erase(directives.begin() + static_cast<std::ptrdiff_t>(k));
      std::string sep = r.pick(separators);
      if (!sep.empty()) tokens.push_back(sep);
    }
  }

  // Years 1000..9998, always four digits.
  int year = 1000 + static_cast<int>(r.below(8999));
  unsigned month = 1 + static_cast<unsigned>(r.below(12));
  // Days up to 28 are valid in every month. One draw in ten goes up to 31 and can produce dates
  // such as February 30.
  unsigned day = 1 + static_cast<unsigned>(r.below(r.chance(10) ? 31 : 28));
  // Hours, minutes and seconds sometimes go past their ranges, for example hour 24..29 one time in
  // twenty.
  unsigned hour = static_cast<unsigned>(r.below(r.chance(5) ? 30 : 24));
  unsigned minute = static_cast<unsigned>(r.below(r.chance(5) ? 70 : 60));
  unsigned second = static_cast<unsigned>(r.below(r.chance(5) ? 62 : 60));
  auto num = [&](unsigned v, bool may_shorten) {
    std::string s = std::to_string(v);
    // Single digits are zero-padded, except that four in ten of the shortenable ones are left
    // bare. For example, month 3 becomes "3" or "03".
    if (s.size() < 2 && !(may_shorten && r.chance(40))) s.insert(0, 1, '0');
    return s;
  };
  std::string format;
  std::string text;
  for (const std::string& t : tokens) {
    format += t;
    if (t == "%Y") {
      text += std::to_string(year);
    } else if (t == "%m") {
      text += num(month, true);
    } else if (t == "%d") {
      // One day in twenty is written with a leading space and no padding.
      text += r.chance(5) ? " " + std::to_string(day) : num(day, true);
    } else if (t == "%H") {
      text += num(hour, true);
    } else if (t == "%M") {
      text += num(minute, true);
    } else if (t == "%S") {
      text += num(second, true);
    } else if (t == "%f") {
      // A number below one million is cut to its first 1..7 characters. For example, 4821 might
      // become "48", or stay "4821" when the cut is longer than the text.
      text += std::to_string(r.below(1000000)).substr(0, 1 + r.below(7));
    } else if (t == "%z") {
      text += r.pick(std::vector<std::string>{"Z", "+00:00", "+0530", "-08:00", "+01:30:45",
                                              "-013045", "+05:30:15.25", "+0530:15", "+24:00",
                                              "+23:59", "-0000", "+1", "z", "+05:3"});
    } else if (t == "%%") {
      text += "%";
    } else if (t == " " || t == "  " || t == "\u3000") {
      // A white-space separator in the format is written as one or two white-space characters of
      // several kinds.
      for (std::size_t n = 1 + r.below(2); n > 0; --n)
        text += r.pick(std::vector<std::string>{" ", "\t", "\n", "\x0b", "\u3000", "\u00a0"});
    } else if (t == "T" || t == "t" || t == "x" || t == "Z") {
      // XOR 0x20 flips the case of an ASCII letter, so 'T' becomes 't' and 't' becomes 'T'.
      text += r.chance(50) ? t : std::string(1, static_cast<char>(t[0] ^ 0x20));
    } else {
      text += t;
    }
  }
  // Four texts in ten get one or two random mutations after being written.
  for (std::size_t n = r.chance(40) ? 1 + r.below(2) : 0; n > 0; --n) text = mutate(r, text);
  return {text, format};
}

std::string random_strftime_format(Rng& r) {
  static const std::vector<std::string> parts = {"%Y", "%m", "%d", "%H", "%M", "%S", "%f",
                                                 "%%", "-",  ":",  " ",  "T",  "at", "."};
  std::string f;
  // Produces 1..8 parts, which may repeat.
  for (std::size_t n = 1 + r.below(8); n > 0; --n) f += r.pick(parts);
  return f;
}

// ------------------------------------------------------------ both sides

struct Outcome {
  // Names the exception the way the language does, so both sides can be compared by kind.
  std::string kind;  // "ok", "ValueError", "TypeError"
  std::string text;  // the answer or the error message
};

struct Case {
  // The call is written to the reference process as one JSON line.
  Json call;  // ["function", arguments...]
  Outcome engine;
};

// Only ValueError and TypeError become outcomes. Any other exception propagates out of generate()
// and fails the test.
template <class F>
Outcome outcome(F f) {
  try {
    return {"ok", f()};
  } catch (const pytext::ValueError& e) {
    return {"ValueError", e.what()};
  } catch (const pytext::TypeError& e) {
    return {"TypeError", e.what()};
  }
}

// Microseconds since 0001-01-01 00:00, the argument the date functions take.
pytext::TimePoint from_micros(std::int64_t us) {
  // us = 0 is 0001-01-01 00:00:00, and one day later is 86400000000.
  return date::sys_days{date::year{1} / 1 / 1} + std::chrono::microseconds{us};
}

std::vector<Case> generate() {
  // The fixed seed gives the same batch of inputs on every run.
  Rng r(20240603);
  std::vector<Case> cases;
  // The engine's answer is computed right away inside add. That is why the [&] lambdas below may
  // capture variables that only live for one loop iteration.
  auto add = [&](Json call, std::function<std::string()> f) {
    cases.push_back({std::move(call), outcome(f)});
  };

  for (int i = 0; i < 700; ++i) {
    Json v = random_json(r, 3);
    add(Json::array({"str", v}), [&] { return pytext::str(v); });
    add(Json::array({"repr", v}), [&] { return pytext::repr(v); });
    add(Json::array({"json_dumps", v}), [&] { return pytext::json_dumps(v); });
    add(Json::array({"truthy", v}),
        [&] { return std::string(pytext::truthy(v) ? "True" : "False"); });
  }

  for (int i = 0; i < 1500; ++i) {
    std::string t = random_int_text(r);
    add(Json::array({"to_int", t}), [&] { return std::to_string(pytext::to_int(t)); });
  }
  for (int i = 0; i < 300; ++i) {
    // Seven times in ten the value is a float, and half of those are scaled by 1e-300 to reach
    // tiny and subnormal values. The rest are random Json values.
    Json v =
        r.chance(70) ? Json(random_float(r) * (r.chance(50) ? 1e-300 : 1.0)) : random_json(r, 1);
    add(Json::array({"to_int", v}), [&] { return std::to_string(pytext::to_int(v)); });
  }

  LiteralWriter writer(r);
  for (int i = 0; i < 2500; ++i) {
    std::string t;
    // A quarter of the texts are str() of a random value, a quarter are literals wrapped in gaps,
    // and half are literals that get 0..2 mutations.
    switch (r.below(4)) {
      case 0:
        t = pytext::str(random_json(r, 3));
        break;
      case 1:
        t = writer.gap() + writer.literal(3) + writer.gap();
        break;
      default:
        t = writer.literal(3);
        for (std::size_t n = r.chance(35) ? 1 + r.below(2) : 0; n > 0; --n) t = mutate(r, t);
        break;
    }
    add(Json::array({"literal_eval", t}),
        [&] { return pytext::json_dumps(pytext::literal_eval(t)); });
  }

  for (int i = 0; i < 1500; ++i) {
    DateCase d = random_date_case(r);
    add(Json::array({"strptime", d.text, d.format}),
        [&] { return pytext::db_datetime(pytext::strptime(d.text, d.format)); });
  }

  // 0001-01-01 up to 9999-12-31 23:59:59.999999.
  const auto span = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          date::sys_days{date::year{10000} / 1 / 1} - date::sys_days{date::year{1} / 1 / 1})
          .count());
  for (int i = 0; i < 400; ++i) {
    // One draw in five is limited to the first thousandth of the span, which covers the earliest
    // years.
    auto us = static_cast<std::int64_t>(r.chance(20) ? r.below(span / 1000) : r.below(span));
    // Three in ten are cut to whole seconds, so the fractional part is absent.
    if (r.chance(30)) us -= us % 1000000;  // whole seconds
    pytext::TimePoint t = from_micros(us);
    add(Json::array({"str_datetime", us}), [&] { return pytext::str_datetime(t); });
    add(Json::array({"rfc822", us}), [&] { return pytext::rfc822(t); });
    std::string f = random_strftime_format(r);
    add(Json::array({"strftime", us, f}), [&] { return pytext::strftime(t, f); });
  }
  return cases;
}

// Messages the engine words exactly as the language does.
bool same_message_expected(const std::string& function, const std::string& message) {
  // rfind(prefix, 0) == 0 checks whether the message starts with the prefix.
  if (function == "to_int") return message.rfind("invalid literal for int()", 0) == 0;
  if (function == "strptime") {
    return message.rfind("time data ", 0) == 0 || message.rfind("unconverted data remains", 0) == 0;
  }
  return false;
}

// Why the engine's answer does not match the language's, or "" when it does.
std::string difference(const Case& c, const Json& reference) {
  const std::string function = c.call[0].get<std::string>();
  const Outcome& e = c.engine;
  // Each answer line holds "ok", "refused", or "err" with "msg".
  if (reference.contains("ok")) {
    std::string expected = reference["ok"].get<std::string>();
    if (e.kind == "ok" && e.text == expected) return "";
    return "language answers " + expected + "; engine " + e.kind + ": " + e.text;
  }
  if (reference.contains("refused")) {
    // Documented: the engine refuses with ValueError what a JSON value cannot hold.
    if (e.kind == "ValueError") return "";
    return "language's answer holds " + reference["refused"].get<std::string>() +
           ", which the engine refuses; engine " + e.kind + ": " + e.text;
  }
  // Neither "ok" nor "refused" was present, so the language raised an error.
  std::string kind = reference["err"].get<std::string>();
  std::string message = reference["msg"].get<std::string>();
  // Every failure of the literal reader is a ValueError (syntax errors too).
  std::string expected_kind = function == "literal_eval" ? "ValueError" : kind;
  if (e.kind != expected_kind) {
    return "language raises " + kind + ": " + message + "; engine " + e.kind + ": " + e.text;
  }
  // Messages are compared only for the prefixes listed in same_message_expected. For every other
  // error, matching the kind is enough.
  if (same_message_expected(function, message) && e.text != message) {
    return "language says " + message + "; engine says " + e.text;
  }
  return "";
}

TEST(PytextDifferential, AnswersAsTheLanguageItselfDoes) {
  std::vector<Case> cases = generate();
  qvn::testing::TempRoot scratch;
  const auto in = scratch.dir() / "calls.jsonl";
  const auto out = scratch.dir() / "answers.jsonl";
  {
    // Binary mode writes each '\n' unchanged, one call per line.
    std::ofstream calls(in, std::ios::binary);
    // The answers are matched back to the cases by line order, so this order must stay the same as
    // the order of cases.
    for (const Case& c : cases) calls << c.call.dump() << '\n';
    ASSERT_TRUE(calls.good());
  }

  qvn::platform::process::RealRunner runner;
  auto result =
      runner.run({kPython, std::string(SOURCE_ROOT) + "/tests/platform/pytext_reference.py",
                  in.string(), out.string()});
  ASSERT_EQ(result.exit_status, 0) << kPython << " (installed by scripts/install-deps) failed";

  std::ifstream answers(out, std::ios::binary);
  std::string line;
  std::size_t index = 0;
  std::size_t differences = 0;
  std::ostringstream report;
  // Stops at the end of the answers or after the last case, whichever comes first.
  while (std::getline(answers, line) && index < cases.size()) {
    const Case& c = cases[index++];
    std::string why = difference(c, Json::parse(line));
    if (why.empty()) continue;
    // Every difference is counted, but only the first 30 are written into the report.
    if (++differences <= 30) report << c.call.dump() << "\n    " << why << "\n";
  }
  // Fewer lines than cases means the reference side stopped early.
  ASSERT_EQ(index, cases.size()) << "the language answered fewer calls than were asked";
  EXPECT_EQ(differences, 0u) << differences << " of " << cases.size()
                             << " calls answered differently; the first ones:\n"
                             << report.str();
}

}  // namespace
