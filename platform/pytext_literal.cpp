/*
 * Reads one literal written in the language's syntax into a Json value: None, True, False,
 * integers, floats, texts with their prefixes and escapes, lists, tuples as arrays, and dicts with
 * text keys. LiteralReader is a recursive-descent parser over a view of the text with one cursor,
 * pos_. Each read_ method starts at the cursor and leaves it just past what it consumed. The
 * nesting depth is passed down every call, both to cap it at kMaxNesting and to let skip_blanks
 * accept line breaks only inside brackets. Failures throw ValueError, most with a line and column
 * from fail_at.
 */
#include "platform/pytext_literal.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/pytext_forms.hpp"
#include "platform/text.hpp"

namespace qvn::platform::pytext {
namespace {

using text::append_utf8;
using text::next_code_point;
using text::valid_utf8;

constexpr int kMaxNesting = 200;  // the depth the language's own parser allows

// One reader serves one read() call; s_ is a view, so the text must outlive it, which literal_eval
// ensures by reading in the same expression.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : s_(text) {}

  Json read() {
    if (s_.find('\0') != std::string_view::npos) {
      throw ValueError("malformed literal: the text contains a NUL character");
    }
    // Checking UTF-8 here lets the rest of the reader step through code points without validity
    // flags.
    if (!valid_utf8(s_)) throw ValueError("malformed literal: the text is not valid UTF-8");
    skip_space();
    if (at_end()) fail("the text holds no literal");
    // At the top a comma makes a tuple: "1, 2" reads as [1, 2] and "1," as [1].
    Json value = read_sequence(0, true);
    skip_space();
    if (!at_end()) fail_here("unexpected " + describe_here() + " after the literal");
    return value;
  }

 private:
  // -- positions and errors

  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end peek returns '\0', which read() has ruled out as a real character, so it can only
  // mean the end of text.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError("malformed literal: " + what);
  }
  [[noreturn]] void fail_at(std::size_t at, const std::string& what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at && i < s_.size();) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
        ++i;
      } else {
        next_code_point(s_, i);
        ++column;
      }
    }
    throw ValueError("malformed literal: " + what + " at line " + std::to_string(line) +
                     " column " + std::to_string(column));
  }
  [[noreturn]] void fail_here(const std::string& what) const { fail_at(pos_, what); }

  // A name is shown whole ("name 'foo'"); anything else is shown as the repr of its one code
  // point, such as '@'.
  std::string describe_here() const {
    if (at_end()) return "end of text";
    if (is_name_start(peek())) {
      std::size_t end = pos_;
      while (end < s_.size() && is_name_char(s_[end])) ++end;
      return "name '" + std::string(s_.substr(pos_, end - pos_)) + "'";
    }
    std::size_t i = pos_;
    next_code_point(s_, i);
    return text_repr(s_.substr(pos_, i - pos_));
  }

  // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so a non-ASCII name is scanned
  // whole as a name.
  static bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // -- white space: blanks, comments, line joins; a line break outside
  // brackets ends the literal, so only white space may follow it.

  // A backslash at the end of a line joins the next one, which must exist.
  void skip_line_join() {
    // pos_ is at the backslash; the step skips it and the LF, CR or CRLF after it, and a join at
    // the very end fails pointing at the backslash.
    std::size_t at = pos_;
    pos_ += (peek(1) == '\r' && peek(2) == '\n') ? 3 : 2;
    if (at_end()) fail_at(at, "unexpected end of text after a line continuation");
  }

  // Line breaks count as blanks here; read() uses this only before and after the whole literal.
  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n' && peek() != '\r') ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        skip_line_join();
      } else {
        return;
      }
    }
  }

  void skip_blanks(int depth) {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\f') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n' && peek() != '\r') ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        skip_line_join();
      } else if (c == '\n' || c == '\r') {
        if (depth > 0) {
          ++pos_;
          continue;
        }
        std::size_t line_end = pos_;
        skip_space();
        // The error points at the line break, not at what follows it.
        if (!at_end()) fail_at(line_end, "a line break inside the literal");
        return;
      } else {
        return;
      }
    }
  }

  // -- grammar

  // A comma-separated run: a tuple when a comma shows, else the single value.
  Json read_sequence(int depth, bool top) {
    // Without a comma the single value is returned as it is, so "(1)" reads as 1 while "(1,)"
    // reads as [1].
    Json first = read_value(depth);
    skip_blanks(depth);
    if (peek() != ',') return first;
    Json items = Json::array();
    items.push_back(std::move(first));
    while (peek() == ',') {
      ++pos_;
      skip_blanks(depth);
      // A trailing comma ends the run: at the top the end of text does, inside parentheses the
      // ')'.
      if (at_end() || (!top && peek() == ')')) break;
      items.push_back(read_value(depth));
      skip_blanks(depth);
    }
    return items;
  }

  Json read_value(int depth) {
    skip_blanks(depth);
    if (at_end()) fail_here("unexpected end of text");
    char c = peek();
    if (c == '-' || c == '+') return read_signed(depth);
    if (c == '[') return read_list(depth);
    if (c == '(') return read_parenthesised(depth);
    if (c == '{') return read_dict(depth);
    if (c == '\'' || c == '"') return read_texts(depth);
    // ".5" is a number; a lone '.' falls through to the errors below.
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return read_number();
    if (is_name_start(c)) {
      std::size_t start = pos_;
      while (!at_end() && is_name_char(peek())) ++pos_;
      std::string_view name = s_.substr(start, pos_ - start);
      // A name touching a quote is a text prefix such as r or u; the cursor goes back so
      // read_texts reads the prefix and the text together.
      if (peek() == '\'' || peek() == '"') {
        pos_ = start;
        return read_texts(depth);
      }
      if (name == "None") return nullptr;
      if (name == "True") return true;
      if (name == "False") return false;
      fail_at(start, "name '" + std::string(name) + "' is not a literal");
    }
    if (c == '.' && peek(1) == '.' && peek(2) == '.') fail_here("'...' is not a literal");
    fail_here("unexpected " + describe_here());
  }

  void enter(int depth) const {
    // The check uses the depth outside the bracket about to open, so at most kMaxNesting brackets
    // nest.
    if (depth >= kMaxNesting) fail_here("brackets nested too deeply");
  }

  Json read_list(int depth) {
    enter(depth);
    ++pos_;
    Json items = Json::array();
    skip_blanks(depth + 1);
    // A text that ends inside the list reaches read_value, which fails with "unexpected end of
    // text", so the loop cannot run past the end.
    while (peek() != ']') {
      // "[1,]" is accepted, while "[,]" fails in read_value on the comma.
      items.push_back(read_value(depth + 1));
      skip_blanks(depth + 1);
      if (peek() == ',') {
        ++pos_;
        skip_blanks(depth + 1);
      } else if (peek() != ']') {
        fail_here("expected ',' or ']' but found " + describe_here());
      }
    }
    ++pos_;
    return items;
  }

  Json read_parenthesised(int depth) {
    enter(depth);
    ++pos_;
    skip_blanks(depth + 1);
    // "()" is the empty tuple, written as an empty array.
    if (peek() == ')') {
      ++pos_;
      return Json::array();
    }
    Json value = read_sequence(depth + 1, false);
    skip_blanks(depth + 1);
    if (peek() != ')') fail_here("expected ')' but found " + describe_here());
    ++pos_;
    return value;
  }

  Json read_dict(int depth) {
    enter(depth);
    ++pos_;
    Json dict = Json::object();
    skip_blanks(depth + 1);
    while (peek() != '}') {
      if (peek() == '*' && peek(1) == '*') fail_here("'**' is not a literal");
      std::size_t key_at = pos_;
      Json key = read_value(depth + 1);
      skip_blanks(depth + 1);
      // A key followed by ',' or '}' is a set display such as "{1}" or "{1, 2}", and the error is
      // reported at the key.
      if (peek() == ',' || peek() == '}') fail_at(key_at, "a set is not a supported literal");
      if (peek() != ':') fail_here("expected ':' but found " + describe_here());
      ++pos_;
      Json value = read_value(depth + 1);
      // The key is read as any literal and checked only after its value: "{1: 2}" fails with "a
      // dict key must be a text, not 1" at the key.
      if (!key.is_string()) {
        fail_at(key_at, "a dict key must be a text, not " + repr(key));
      }
      // A repeated key keeps its first place and takes the last value.
      dict[key.get<std::string>()] = std::move(value);
      skip_blanks(depth + 1);
      if (peek() == ',') {
        ++pos_;
        skip_blanks(depth + 1);
      } else if (peek() != '}') {
        fail_here("expected ',' or '}' but found " + describe_here());
      }
    }
    ++pos_;
    return dict;
  }

  // One sign on a number, optionally in parentheses: "-1", "- 1", "-(1)".
  Json read_signed(int depth) {
    // Signs do not repeat: in "--1" the second '-' is not a digit and fails below. Each
    // parenthesis around the number counts toward the nesting limit, and forms such as "-(1)" and
    // "+((2.5))" are read.
    std::size_t sign_at = pos_;
    bool negative = peek() == '-';
    ++pos_;
    skip_blanks(depth);
    std::size_t open = 0;
    while (peek() == '(') {
      enter(depth + static_cast<int>(open));
      ++pos_;
      ++open;
      skip_blanks(depth + static_cast<int>(open));
    }
    int inner = depth + static_cast<int>(open);
    if (!(is_digit(peek()) || (peek() == '.' && is_digit(peek(1))))) {
      fail_at(sign_at, "a sign applies only to a number, not to " + describe_here());
    }
    Json number = read_number();
    for (; open > 0; --open) {
      skip_blanks(inner);
      if (peek() != ')') fail_here("expected ')' but found " + describe_here());
      ++pos_;
      --inner;
    }
    if (!negative) return number;
    if (number.is_number_float()) return -number.get<double>();
    // A signed integer that is not unsigned fits int64 and is negated directly.
    if (number.is_number_integer() && !number.is_number_unsigned()) {
      return -number.get<std::int64_t>();
    }
    // Only integers above INT64_MAX reach here, since integer_value stores them unsigned, and of
    // those only 2^63 negates into range: "-9223372036854775808" reads, "-9223372036854775809"
    // fails.
    std::uint64_t magnitude = number.get<std::uint64_t>();
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude > kMinMagnitude) fail_at(sign_at, "integer beyond 64 bits");
    if (magnitude == kMinMagnitude) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }

  // Digits with single underscores between them; returns the digits alone.
  std::string read_digit_run(bool (*is_ok)(char), const char* kind) {
    // A run must start with a digit, and every underscore it consumes is followed by one; an
    // underscore without a digit after it stays at the cursor for check_number_end, so "1_" and
    // "1__2" fail as invalid numbers.
    std::string digits;
    while (true) {
      if (!is_ok(peek())) fail_here("invalid " + std::string(kind));
      while (is_ok(peek())) digits += s_[pos_++];
      if (peek() == '_' && is_ok(peek(1))) {
        ++pos_;
        continue;
      }
      return digits;
    }
  }

  Json read_number() {
    std::size_t start = pos_;
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                          peek(1) == 'b' || peek(1) == 'B')) {
      // OR with 0x20 lowercases the letter, so 'X' and 'x' both give 'x'.
      char kind = static_cast<char>(peek(1) | 0x20);
      pos_ += 2;
      // One underscore may follow the prefix: "0x_ff" reads as 255.
      if (peek() == '_') ++pos_;
      std::string digits;
      int base = 10;
      if (kind == 'x') {
        base = 16;
        digits = read_digit_run(
            [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            },
            "hexadecimal literal");
      } else if (kind == 'o') {
        base = 8;
        digits = read_digit_run([](char c) { return c >= '0' && c <= '7'; }, "octal literal");
      } else {
        base = 2;
        digits = read_digit_run([](char c) { return c == '0' || c == '1'; }, "binary literal");
      }
      // "0x" with no digits fails in read_digit_run, while "0xfg" reads "f" and fails here on the
      // 'g'.
      check_number_end(start);
      return integer_value(digits, base, start);
    }

    std::string int_part;
    std::string frac_part;
    std::string exp_part;
    bool has_point = false;
    bool has_exp = false;
    if (peek() != '.') int_part = read_digit_run(dec, "decimal literal");
    if (peek() == '.') {
      has_point = true;
      ++pos_;
      // "1." has a point without a fraction and reads as 1.0.
      if (dec(peek())) frac_part = read_digit_run(dec, "decimal literal");
    }
    // An 'e' counts as an exponent only when digits follow it, optionally after a sign; otherwise
    // it stays, and check_number_end rejects "1e" and "1e+" as invalid numbers.
    if ((peek() == 'e' || peek() == 'E') &&
        (dec(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && dec(peek(2))))) {
      has_exp = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') exp_part += s_[pos_++];
      exp_part += read_digit_run(dec, "exponent");
    }
    if (peek() == 'j' || peek() == 'J')
      fail_at(start, "a complex number is not a supported literal");
    check_number_end(start);

    if (!has_point && !has_exp) {
      // "007" fails while "000" reads as 0; a float such as "007.5" is not checked.
      if (int_part.size() > 1 && int_part[0] == '0' &&
          int_part.find_first_not_of('0') != std::string::npos) {
        fail_at(start, "leading zeros in a decimal integer");
      }
      return integer_value(int_part, 10, start);
    }
    return float_value(int_part, frac_part, exp_part);
  }

  // "1abc", "1_", "1.2.3" and "0x" are malformed numbers, not a number
  // followed by something.
  void check_number_end(std::size_t start) const {
    if (is_name_char(peek()) || peek() == '.') fail_at(start, "invalid number");
  }

  Json integer_value(const std::string& digits, int base, std::size_t start) const {
    std::uint64_t value = 0;
    // from_chars fails above 2^64 - 1; values above INT64_MAX are kept unsigned so that
    // read_signed can tell them apart.
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
      fail_at(start, "integer beyond 64 bits");
    }
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
    return value;
  }

  static Json float_value(const std::string& int_part, const std::string& frac_part,
                          const std::string& exp_part) {
    // Each part gets a default so that from_chars always sees a full form: ".5" becomes "0.5e0",
    // "1e3" becomes "1.0e3", "1." becomes "1.0e0".
    std::string text = (int_part.empty() ? "0" : int_part) + "." +
                       (frac_part.empty() ? "0" : frac_part) + "e" +
                       (exp_part.empty() ? "0" : exp_part);
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond the double range: the language reads inf, below it 0.0.
      std::string all = int_part + frac_part;
      std::size_t first = all.find_first_not_of('0');
      // Without an exponent the scale is the digits' own; an exponent too
      // large for a long long only needs its sign.
      long long exp = 0;
      if (!exp_part.empty()) {
        const char* exp_begin = exp_part.data() + (exp_part[0] == '+');
        if (std::from_chars(exp_begin, exp_part.data() + exp_part.size(), exp).ec != std::errc()) {
          exp = exp_part[0] == '-' ? -(1LL << 40) : (1LL << 40);
        }
      }
      // An all-zero mantissa gives 0.0 whatever its exponent.
      if (first == std::string::npos) return 0.0;
      // magnitude is where the decimal point falls relative to the first nonzero digit: "1e400"
      // gives 1 - 0 + 400 = 401, so inf; "1e-400" gives -399, so 0.0.
      long long magnitude =
          static_cast<long long>(int_part.size()) - static_cast<long long>(first) + exp;
      value = magnitude > 0 ? HUGE_VAL : 0.0;
    }
    return value;
  }

  // Adjacent texts are joined, as the language does: 'a' "b" is 'ab'.
  Json read_texts(int depth) {
    // Each round reads an optional prefix and one text, then blanks; the first thing that is not a
    // quoted text rewinds the cursor to where its round began and ends the join. 'a' r"\d" gives
    // a\d.
    std::string joined;
    bool any = false;
    while (true) {
      std::size_t save = pos_;
      std::size_t start = pos_;
      while (!at_end() && is_name_char(peek())) ++pos_;
      std::string prefix(s_.substr(start, pos_ - start));
      if (!(peek() == '\'' || peek() == '"')) {
        pos_ = save;
        break;
      }
      std::string lower = prefix;
      // ORing each byte with 0x20 lowercases letters while digits keep their value, so prefixes
      // such as "u8" fall to the error for names.
      for (char& ch : lower) ch = static_cast<char>(ch | 0x20);
      bool raw = false;
      // No prefix and u both read a plain text; a prefix such as "ur" matches none of the cases
      // and fails as a name.
      if (lower.empty() || lower == "u") {
      } else if (lower == "r") {
        raw = true;
      } else if (lower.find('b') != std::string::npos && lower.size() <= 2 &&
                 (lower == "b" || lower == "br" || lower == "rb")) {
        fail_at(start, "bytes are not a supported literal");
      } else if (lower == "f" || lower == "fr" || lower == "rf") {
        fail_at(start, "an f-string is not a literal");
      } else {
        fail_at(start, "name '" + prefix + "' is not a literal");
      }
      read_one_text(joined, raw);
      any = true;
      // At depth 0 a line break between texts ends the literal, so adjacent texts on separate
      // lines join only inside brackets.
      skip_blanks(depth);
    }
    if (!any) fail_here("unexpected " + describe_here());
    return joined;
  }

  void read_one_text(std::string& out, bool raw) {
    std::size_t open_at = pos_;
    char quote = peek();
    // A triple-quoted text may span lines and hold lone quote characters; a single-quoted text
    // must end on its line.
    bool triple = peek(1) == quote && peek(2) == quote;
    pos_ += triple ? 3 : 1;
    while (true) {
      if (at_end()) fail_at(open_at, "unterminated text");
      char c = peek();
      if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
        pos_ += triple ? 3 : 1;
        return;
      }
      if (c == '\n' || c == '\r') {
        if (!triple) fail_at(open_at, "unterminated text");
        // Line ends inside a text read as "\n" whatever their spelling.
        pos_ += (c == '\r' && peek(1) == '\n') ? 2 : 1;
        out += '\n';
        continue;
      }
      if (c != '\\') {
        // Bytes are copied one at a time; since the text is valid UTF-8, a multi-byte character is
        // copied whole over successive rounds.
        out += c;
        ++pos_;
        continue;
      }
      // A backslash as the last character leaves nothing to escape.
      if (pos_ + 1 >= s_.size()) fail_at(open_at, "unterminated text");
      char e = peek(1);
      if (raw) {
        // A backslash keeps the next character from closing the text but
        // stays in it; a line end after it is still read as "\n".
        out += '\\';
        ++pos_;
        if (e == '\r' || e == '\n') {
          pos_ += (e == '\r' && peek(1) == '\n') ? 2 : 1;
          out += '\n';
        } else {
          // The whole code point after the backslash is copied, so r'\'' holds a backslash and a
          // quote and does not end at that quote.
          std::size_t i = pos_;
          next_code_point(s_, i);
          out.append(s_.substr(pos_, i - pos_));
          pos_ = i;
        }
        continue;
      }
      read_escape(out);
    }
  }

  // Reads `count` hex digits starting at `at`; a position past the end reads '\0' and fails. The
  // error is placed at pos_, which callers first move to the escape's backslash.
  int hex_digits(std::size_t at, int count, const char* kind) const {
    int value = 0;
    for (int k = 0; k < count; ++k) {
      char h = at + k < s_.size() ? s_[at + k] : '\0';
      int d = (h >= '0' && h <= '9')   ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) fail_at(pos_, std::string("truncated ") + kind + " escape");
      value = value * 16 + d;
    }
    return value;
  }

  void read_escape(std::string& out) {
    // pos_ is at the backslash; after the switch it stands past the escape.
    char e = peek(1);
    std::size_t at = pos_;
    pos_ += 2;
    switch (e) {
      // A backslash before a line end drops both and joins the lines.
      case '\n':
        return;
      case '\r':
        if (peek() == '\n') ++pos_;
        return;
      case '\\':
        out += '\\';
        return;
      case '\'':
        out += '\'';
        return;
      case '"':
        out += '"';
        return;
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'v':
        out += '\v';
        return;
      case 'x': {
        pos_ = at;
        int v = hex_digits(at + 2, 2, "\\xXX");
        pos_ = at + 4;
        // \xhh stands for the code point U+00hh, written as UTF-8: '\xe9' becomes the two bytes of
        // é.
        append_utf8(out, static_cast<char32_t>(v));
        return;
      }
      case 'u':
      case 'U': {
        int width = e == 'u' ? 4 : 8;
        pos_ = at;
        long v = 0;
        if (width == 4) {
          v = hex_digits(at + 2, 4, "\\uXXXX");
        } else {
          // \U's eight digits are read as two halves of four: \U0001F600 gives 0x0001 << 16 |
          // 0xF600.
          v = (static_cast<long>(hex_digits(at + 2, 4, "\\UXXXXXXXX")) << 16) |
              hex_digits(at + 6, 4, "\\UXXXXXXXX");
        }
        pos_ = at + 2 + width;
        if (v > 0x10FFFF) fail_at(at, "illegal Unicode character in \\U escape");
        if (v >= 0xD800 && v <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
          std::size_t low_at = pos_;
          pos_ = low_at;
          int low = hex_digits(low_at + 2, 4, "\\uXXXX");
          if (low >= 0xDC00 && low <= 0xDFFF) {
            pos_ = low_at + 6;
            append_utf8(out,
                        static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00)));
            return;
          }
        }
        if (v >= 0xD800 && v <= 0xDFFF)
          fail_at(at, "a lone surrogate cannot be held in a JSON text");
        append_utf8(out, static_cast<char32_t>(v));
        return;
      }
      case 'N':
        fail_at(at, "named Unicode escapes (\\N{...}) are not supported");
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      // Up to three octal digits are taken: '\101' gives 'A', and '\777' gives U+01FF.
      int v = e - '0';
      for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) v = v * 8 + (s_[pos_++] - '0');
      append_utf8(out, static_cast<char32_t>(v));
      return;
    }
    // An unknown escape keeps its backslash.
    out += '\\';
    // The cursor returns to the character after the backslash, which is then read as ordinary
    // content: '\d' stays "\d".
    pos_ = at + 1;
  }

  // The text being read, not owned; pos_ is the byte offset of the next unread character.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Json literal_eval(std::string_view text) { return LiteralReader(text).read(); }

// Only a JSON text can hold a literal; any other value fails with its repr in the message.
Json literal_eval(const Json& value) {
  if (!value.is_string()) {
    throw ValueError("malformed node or string: " + repr(value));
  }
  return literal_eval(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace qvn::platform::pytext
