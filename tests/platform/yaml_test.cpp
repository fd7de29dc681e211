// The settings YAML reader and writer: the inputs that once crashed, hung
// or half-read the reader, or that the writer wrote so that a YAML 1.1
// reader read them back as another type.
#include "platform/yaml.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/sanitizers.hpp"

namespace qvn::platform::yaml {
namespace {

// How long a read may take before it counts as a hang: far beyond any read
// the tests make, even on a machine busy with other work.
constexpr std::chrono::seconds kHang{60};

const std::string kByteOrderMark = "\xef\xbb\xbf";

// Anchored collections `depth` deep, `links` of them, each holding the one
// before it through its alias at its innermost level.
std::string anchor_chain(int links, int depth, bool mappings) {
  std::string out;
  for (int i = 0; i < links; ++i) {
    std::string inner = i == 0 ? "1" : "*a" + std::to_string(i - 1);
    for (int d = 0; d < depth; ++d) inner = mappings ? "{k: " + inner + "}" : "[" + inner + "]";
    out += "l" + std::to_string(i) + ": &a" + std::to_string(i) + " " + inner + "\n";
  }
  return out;
}

// `count` aliases of one anchored text of `size` bytes.
std::string text_aliases(std::size_t size, int count) {
  std::string out = "t: &t " + std::string(size, 'x') + "\nl: [*t";
  for (int i = 1; i < count; ++i) out += ", *t";
  return out + "]\n";
}

// What the reader made of a file, read in a child process under a deadline
// and a memory cap so that a reader that hangs fails the test instead of
// stalling it: the value, or nullopt for a refused file. A hang or a crash
// fails the test.
std::optional<Json> read_in_time(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Sanitizer runtimes reserve far more address space than any memory cap
    // allows (ThreadSanitizer cannot start under one at all).
    if (!qvn::testing::kUnderSanitizer) {
      const rlimit cap{1ULL << 30, 1ULL << 30};
      ::setrlimit(RLIMIT_AS, &cap);
    }
    std::string answer;
    try {
      answer = "V" + parse(text).dump();
    } catch (const YamlError& e) {
      answer = std::string("E") + e.what();
    } catch (...) {
      ::_exit(1);  // out of memory under the cap, or worse
    }
    for (std::size_t sent = 0; sent < answer.size();) {
      const ssize_t n = ::write(fds[1], answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  bool done = false;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      done = true;
    } else {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (!done) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!done || !WIFEXITED(status) || answer.empty()) {
    ADD_FAILURE() << (done ? "the reader crashed" : "the reader did not answer in time");
    return std::nullopt;
  }
  if (answer[0] == 'E') return std::nullopt;
  return Json::parse(answer.substr(1));
}

std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(YamlPlainScalars, LongValuesAreTypedWithoutRecursion) {
  const std::string digits(50000, '7');
  struct Case {
    std::string text;
    PlainType type;
  };
  const std::vector<Case> cases = {
      {digits, PlainType::Int},
      {"1" + digits + ".5", PlainType::Float},
      {"1" + digits + ":30", PlainType::Int},
      {"0x" + std::string(50000, 'f'), PlainType::Int},
      {"2024-01-31 10:00:00." + digits, PlainType::Timestamp},
      {"x" + digits, PlainType::Str},
      {digits + "x", PlainType::Str},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_type(c.text), c.type) << c.text.substr(0, 20);
  // Beyond 64 bits an integer stays its text.
  EXPECT_EQ(parse("mode: " + digits + "\n"), (Json{{"mode", digits}}));
  EXPECT_EQ(parse("mode: x" + digits + "\n"), (Json{{"mode", "x" + digits}}));
}

TEST(YamlPlainScalars, FormsOfEachType) {
  struct Case {
    std::string text;
    PlainType type;
  };
  const std::vector<Case> cases = {
      {"", PlainType::Null},
      {"~", PlainType::Null},
      {"NULL", PlainType::Null},
      {"nUll", PlainType::Str},
      {"Yes", PlainType::Bool},
      {"oFF", PlainType::Str},
      {"y", PlainType::Str},
      {"0b1_0", PlainType::Int},
      {"0b", PlainType::Str},
      {"0b_", PlainType::Int},
      {"-0x1F", PlainType::Int},
      {"017", PlainType::Int},
      {"08", PlainType::Str},
      {"1:59", PlainType::Int},
      {"1:60", PlainType::Str},
      {"0:30", PlainType::Str},
      {"1:5:", PlainType::Str},
      {"1.5", PlainType::Float},
      {"-.5", PlainType::Str},
      {".5", PlainType::Float},
      {"._", PlainType::Str},
      {"1.5e5", PlainType::Str},
      {"1.5e+5", PlainType::Float},
      {"1:2.5", PlainType::Float},
      {"+.inf", PlainType::Float},
      {"-.nan", PlainType::Str},
      {".NaN", PlainType::Float},
      {"2024-01-31", PlainType::Timestamp},
      {"2024-1-31", PlainType::Str},
      {"2024-1-3 1:00:00", PlainType::Timestamp},
      {"2024-1-3T10:00:00.5 +01:30", PlainType::Timestamp},
      {"2024-1-3T10:00:00 +01:3", PlainType::Str},
      {"<<", PlainType::Merge},
      {"=", PlainType::Value},
      {"*", PlainType::Yaml},
      {"&", PlainType::Yaml},
      {"!", PlainType::Yaml},
      {"*a", PlainType::Str},
      {"edge", PlainType::Str},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_type(c.text), c.type) << c.text;
}

TEST(YamlPlainScalars, IntegersAtTheEdgesOf64Bits) {
  struct Case {
    std::string text;
    Json value;
  };
  const std::vector<Case> cases = {
      {"9223372036854775807", LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN},
      {"-9223372036854775809", "-9223372036854775809"},
      {"18446744073709551615", ULLONG_MAX},
      {"18446744073709551616", "18446744073709551616"},
      {"0x8000000000000000", 0x8000000000000000ULL},
      {"-0x8000000000000000", LLONG_MIN},
      {"0x10000000000000000", "0x10000000000000000"},
      // Base 60 past 64 bits once overflowed a signed value.
      {"99999999999:59:59:59:59:59:59:59", "99999999999:59:59:59:59:59:59:59"},
      {"-15:15:13:34:32:31:55:20:15:30:8", LLONG_MIN},
      {"15:15:13:34:32:31:55:20:15:30:8", 0x8000000000000000ULL},
      {"1:20", 80},
      {"-1_0:00", -600},
      {"1_0:0_0", "1_0:0_0"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_value(c.text), c.value) << c.text;
  for (const char* text : {"0b_", "0x__", "-0b", "=", "<<"}) {
    if (plain_type(text) == PlainType::Str) continue;
    EXPECT_THROW(plain_value(text), YamlError) << text;
  }
}

TEST(YamlReader, RefusesRecursiveAndExplosiveAliases) {
  std::string laughs = "a: &a [1,1,1,1,1,1,1,1,1]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" +
              prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
  }
  for (const std::string& text :
       {std::string("a: &x [*x]\n"), std::string("a: &x {b: *x}\n"),
        std::string("a: &x\n  b: [1, {c: *x}]\n"), std::string("a: &x {<<: *x}\n"), laughs}) {
    EXPECT_THROW(parse(text), YamlError) << text;
  }
  // Aliases within the bound are expanded.
  EXPECT_EQ(parse("a: &x [1, 2]\nb: [*x, *x]\n"), (Json{{"a", {1, 2}}, {"b", {{1, 2}, {1, 2}}}}));
}

TEST(YamlReader, AFileIsOneWholeDocument) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"iface: 10.1.2.3\nmode: edge\n", true},
      {"---\niface: 10.1.2.3\n", true},
      {"iface: 10.1.2.3\n...\n", true},
      {"iface: 10.1.2.3\n---\nmode: edge\n", false},
      {"iface: 10.1.2.3\n...\nmode: edge\n", false},
      {"iface: 10.1.2.3\n---\n", false},
      {"--- {iface: 10.1.2.3}\n--- {}\n", false},
      {"[1]\nmode: edge\n", false},
      {"{iface: 10.1.2.3}\nmode: edge\n", false},
      {"iface: 10.1.2.3\nmode\n", false},
      {"iface: 10.1.2.3\nmode", false},
      {"iface: 10.1.2.3\nmode:", true},
      {"? mode\n", true},
      {"{mode, iface: 1}", true},
      {"mode: a\tb\n", true},
      {"iface: 1\n\"mode\"\n", false},
      {"iface: 1\n!!int 12\n", false},
      {"iface: 1\nNULL\n", false},
      {"iface: 1\n&a mode\n", false},
      {"iface:\n\"\"\n", false},
      {"iface:\nmode\n", false},
      {"iface:\n- a\n", true},
      {"iface:\n  \"a\"\n", true},
      {"\"mo:de\": 1\n'it''s': 2\n\"a\\\"b\" : 3\n!!str 4: 5\n&k x: 6\n~: 7\n", true},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(parse(c.text)) << c.text;
    } else {
      EXPECT_THROW(parse(c.text), YamlError) << c.text;
    }
  }
}

TEST(YamlReader, NextLineAndNoBreakSpaceEscapes) {
  EXPECT_EQ(parse("mode: \"\\N\\_\"\n"), (Json{{"mode", "\xc2\x85\xc2\xa0"}}));
  EXPECT_EQ(parse("\"\\N\": \"caf\xc3\xa9\\_\xc3\x85\\x85\"\n"),
            (Json{{"\xc2\x85", "caf\xc3\xa9\xc2\xa0\xc3\x85\xc2\x85"}}));
  EXPECT_EQ(parse("mode: \"\\L\\P\"\n"), (Json{{"mode", "\xe2\x80\xa8\xe2\x80\xa9"}}));
  // What the writer makes of them reads back the same.
  const Json conf = {{"mode", "\xc2\x85 \xc2\xa0"}};
  EXPECT_EQ(parse(dump(conf)), conf);
}

TEST(YamlReader, MergeKeysAndRepeatedKeys) {
  EXPECT_EQ(parse("b: &b {x: 1, y: 2}\nc: &c {x: 3, z: 4}\nn:\n  <<: [*b, *c]\n  y: 5\n")["n"],
            (Json{{"y", 5}, {"x", 1}, {"z", 4}}));
  // The last of repeated keys wins, also over a merged one.
  EXPECT_EQ(parse("b: &b {x: 1}\nn: {<<: *b, x: 2, x: 3}\n")["n"], (Json{{"x", 3}}));
  // A refused value refuses the document even where a later key overrides it.
  EXPECT_THROW(parse("a: 0x_\na: 1\n"), YamlError);
  EXPECT_THROW(parse("a: {<<: 1}\n"), YamlError);
}

// Files that hung the reader, were half read, refused although valid, or
// read leniently: each is read as the reference loader reads it, or refused.
TEST(YamlReader, ReadsOrRefusesEveryFileAsTheReferenceDoes) {
  struct Case {
    std::string text;
    std::optional<Json> value;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      // once hung, allocating without bound
      {",", std::nullopt},
      {"[a]\n,", std::nullopt},
      {"# c\n,", std::nullopt},
      {"'':}y\n? ", std::nullopt},
      // an unterminated quote swallowed the next line
      {"mode: \"edge\niface: 10.0.0.1\n", std::nullopt},
      {"mode: 'edge\niface: 10.0.0.1\n", std::nullopt},
      // explicit keys, as the reference writer writes them
      {"? iface\n: 10.1.2.3\n", Json{{"iface", "10.1.2.3"}}},
      {"? ''\n: ''\n? 'a\n\n  b'\n: 1\n", Json{{"", ""}, {"a\nb", 1}}},
      {"mode: edge\n? iface\n:\n  - 1\n", Json{{"mode", "edge"}, {"iface", Json::array({1})}}},
      // once accepted
      {"mode: b\x01"
       "c\n",
       std::nullopt},
      {"mode: b\xc2\x85"
       "c\n",
       std::nullopt},
      {"mode: b\xe2\x80\xa8"
       "c\n",
       std::nullopt},
      {"mode: b\xe2\x80\xa9"
       "c\n",
       std::nullopt},
      {": a\n", std::nullopt},
      {"...\n", std::nullopt},
      {"a: [,]\n", std::nullopt},
      {"a: &x 1\nb: &x 2\n", std::nullopt},
      {"!!map [1]\n", std::nullopt},
      {"a: !!seq {b: 1}\n", std::nullopt},
      {"a: 1\n%\n", std::nullopt},
      {"a: &x: 1\n", std::nullopt},
      {"a: *nowhere\n", std::nullopt},
      // once read as other values
      {"a: |+\n  x\n\n", Json{{"a", "x\n\n"}}},
      {"a: \"x\xc2\x85y\"\n", Json{{"a", "x y"}}},
      {"a: \"x\ry\"\n", Json{{"a", "x y"}}},
      {"a: 'x\ry'\n", Json{{"a", "x y"}}},
      {"a: ! 12\n", Json{{"a", 12}}},
      {"a: !\n", Json{{"a", ""}}},
      {"a: !!float 0x1F\n", std::nullopt},
      {"a: !!bool yEs\n", Json{{"a", true}}},
      // the loader's type of "*", "&" and "!", which has no value
      {"a: ! \"*\"\n", std::nullopt},
      {"a: ! '&'\n", std::nullopt},
      {"a: ! \"!\"\n", std::nullopt},
      {"a: \"*\"\n", Json{{"a", "*"}}},
      // base 60 past the largest float: the loader cannot convert its 60^174
      {"a: 1" + repeated(":0", 174) + ".5\n", std::nullopt},
      {"a: !!float 1" + repeated(":0", 174) + "\n", std::nullopt},
      {"a: 1" + repeated(":0", 173) + ".5\n", Json{{"a", 4.170290573391028e+307}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_in_time(c.text), c.value);
  }
}

TEST(YamlReader, RefusalsSayWhatIsWrongAndWhere) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"mode: \"edge\niface: 10.0.0.1\n",
       "while scanning a quoted scalar at line 1, column 7: found unexpected end of stream at "
       "line 3, column 1"},
      {"iface: 1\n---\nmode: edge\n", "the file holds more than one document (line 2, column 1)"},
      {"a: &x 1\nb: &x 2\n", "the anchor 'x' is defined twice (line 2, column 4)"},
      {"a: *nowhere\n", "the alias 'nowhere' names no anchor (line 1, column 4)"},
      {"mode: b\x01", "control characters are not allowed at byte 7"},
      {"mode: \xff\n", "invalid leading UTF-8 octet at byte 6"},
      {"a: !!binary aGk=\n", "cannot read a value tagged tag:yaml.org,2002:binary"},
      {"a: &x [*x]\n", "an alias refers to a node that holds it"},
      // positions count from after a byte-order mark
      {kByteOrderMark + "a: *nowhere\n", "the alias 'nowhere' names no anchor (line 1, column 4)"},
      {text_aliases(100000, 50), "the document expands to more than 4194304 bytes"},
      {anchor_chain(2, 600, false),
       "the document nests deeper than 1000 levels through its aliases"},
      {anchor_chain(2, 600, true),
       "the document nests deeper than 1000 levels through its aliases"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const YamlError& e) {
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
}

// Editors save files with a UTF-8 byte-order mark: it is not part of the
// first line.
TEST(YamlReader, AByteOrderMarkIsReadAsTheReferenceReadsIt) {
  const std::string& bom = kByteOrderMark;
  struct Case {
    std::string text;
    Json value;
  };
  const std::vector<Case> cases = {
      {bom + "iface: 10.1.2.3\nmode: edge\n", Json{{"iface", "10.1.2.3"}, {"mode", "edge"}}},
      {bom + "a:\n  b: 1\n  c: 2\n", Json{{"a", {{"b", 1}, {"c", 2}}}}},
      {bom + "  a: 1\n  b: 2\n", Json{{"a", 1}, {"b", 2}}},
      {bom + "- a\n- b\n", Json::array({"a", "b"})},
      {bom + "---\na: 1\n", Json{{"a", 1}}},
      {bom + "# note\na: 1\n", Json{{"a", 1}}},
      {bom, nullptr},
      // elsewhere it is a character of the text
      {"a: " + bom + "x\n", Json{{"a", bom + "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_in_time(c.text), c.value);
  }
}

// A small file whose aliases repeat long texts or deep collections would
// expand past what the reader's memory and stack take, and a save would
// write it out whole: it is refused, whatever the cap on the process.
TEST(YamlReader, AliasExpansionIsBoundedInSizeAndDepth) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"aliases of one long text", text_aliases(100000, 2000)},
      {"many aliases of a longer text", text_aliases(700000, 150000)},
      {"chained deep sequences", anchor_chain(13, 997, false)},
      {"chained deep mappings", anchor_chain(9, 997, true)},
      {"a deep mapping under a deep sequence", anchor_chain(2, 501, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_in_time(c.text), std::nullopt);
  }
  // Within the bounds aliases are expanded.
  const std::optional<Json> shallow = read_in_time(anchor_chain(2, 499, false));
  ASSERT_TRUE(shallow.has_value());
  Json innermost = (*shallow)["l1"];
  for (int d = 0; d < 499; ++d) innermost = innermost.at(0);
  EXPECT_EQ(innermost, (*shallow)["l0"]);
  EXPECT_EQ(read_in_time(text_aliases(1000, 40)).value_or(Json())["l"].size(), 40u);
}

TEST(YamlReader, DeepNestingIsRefusedNotACrash) {
  std::string dashes;
  for (int i = 0; i < 100000; ++i) dashes += "- ";
  EXPECT_FALSE(read_in_time("a: " + std::string(200000, '[')).has_value());
  EXPECT_FALSE(read_in_time(dashes + "x\n").has_value());
  // Nesting as settings use it reads.
  EXPECT_EQ(read_in_time("a: " + std::string(50, '[') + std::string(50, ']') + "\n"),
            parse("a: " + std::string(50, '[') + std::string(50, ']') + "\n"));
}

// Keys and values of every awkward kind, written and read back: each file
// the writer makes is one the reader takes.
TEST(YamlWriter, WrittenFilesReadBack) {
  std::string e_acute;
  for (int i = 0; i < 300; ++i) e_acute += "\xc3\xa9";
  const std::vector<Json> cases = {
      Json{{e_acute, "x"}, {"iface", "10.1.2.3"}},
      Json{{std::string(2000, 'k'), std::string(2000, 'v')}},
      Json{{std::string(129, 'k'), 1}, {std::string(128, 'k'), 2}},
      Json{{"", ""}, {"mode", "edge"}},
      Json{{"caf\xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80"}},
      Json{{"a\nb", "c\nd\n"}, {"\n", "\n\n"}, {" lead", "trail "}},
      Json{{"long", std::string(500, 'w') + " " + std::string(100, 'x')}},
      Json{{"words",
            [] {
              std::string s;
              for (int i = 0; i < 60; ++i) s += "word ";
              return s;
            }()}},
      Json{{"n", {{"deep", {{"er", Json::array({1, Json::object(), Json::array()})}}}}}},
  };
  for (const auto& conf : cases) {
    const std::string text = dump(conf);
    SCOPED_TRACE(text);
    const std::optional<Json> back = read_in_time(text);
    ASSERT_TRUE(back.has_value());
    // Keys come back in the written (ascending) order.
    EXPECT_EQ(nlohmann::json::parse(back->dump()), nlohmann::json::parse(conf.dump()));
  }
  // A key written past the reader's limit of a simple key is written as an
  // explicit key.
  EXPECT_EQ(dump(Json{{e_acute, 1}}).substr(0, 2), "? ");
  EXPECT_EQ(dump(Json{{"a\nb", 1}}), "? 'a\n\n  b'\n: 1\n");
}

// What the writer writes, the reader takes back: a value past the reader's
// bounds is refused before anything is written.
TEST(YamlWriter, WritesOnlyWhatTheReaderTakesBack) {
  Json deepest = 1;
  for (std::size_t d = 0; d < kMaxDepth; ++d) deepest = Json::array({deepest});
  EXPECT_EQ(read_in_time(dump(deepest)), deepest);
  EXPECT_THROW(dump(Json::array({deepest})), YamlTextError);
  EXPECT_THROW(dump(Json{{"k", deepest}}), YamlTextError);

  // One key of one byte at depth 1 and its text fill the size bound.
  const Json largest = {{"k", std::string(kMaxSize - 2, 'x')}};
  EXPECT_EQ(read_in_time(dump(largest)), largest);
  EXPECT_THROW(dump(Json{{"k", std::string(kMaxSize - 1, 'x')}}), YamlTextError);
  EXPECT_THROW(dump(Json{{"kk", std::string(kMaxSize - 2, 'x')}}), YamlTextError);

  Json many = Json::array();
  for (std::size_t i = 0; i + 1 < kMaxNodes; ++i) many.push_back(i);
  EXPECT_EQ(read_in_time(dump(many)), many);
  many.push_back(0);
  EXPECT_THROW(dump(many), YamlTextError);
}

TEST(YamlWriter, QuotesEveryTextAYaml11ReaderWouldType) {
  for (const std::string text : {"0x8000000000000000", "-9223372036854775808",
                                 "99999999999999999999999", "0b_", "1:2:3:4:5:6:7:8:9:10:11:12:13",
                                 "-0x10000000000000000", "._", ".5_", "=", "<<", "y", "N"}) {
    const std::string written = dump(Json{{"mode", text}});
    EXPECT_TRUE(written[6] == '\'' || written[6] == '"') << written;
    EXPECT_EQ(parse(written), (Json{{"mode", text}})) << written;
  }
  // Numbers at the edges stay numbers.
  for (const Json& number : {Json(LLONG_MIN), Json(ULLONG_MAX), Json(LLONG_MAX)}) {
    EXPECT_EQ(parse(dump(Json{{"n", number}})), (Json{{"n", number}})) << number;
  }
}

TEST(YamlWriter, TimestampWithATabStaysATimestamp) {
  const Json conf = {{"d", timestamp("2024-1-3\t10:00:00")}};
  // Quoted under the non-specific tag, the resolver still reads a timestamp.
  EXPECT_EQ(dump(conf), "d: ! \"2024-1-3\\t10:00:00\"\n");
  EXPECT_EQ(parse(dump(conf)), conf);
}

}  // namespace
}  // namespace qvn::platform::yaml
