// Documents for comparing the settings reader and writer with the YAML 1.1
// safe loader and writer of the language the settings files come from
// (python3 with python3-yaml, in the fast form built on libyaml): generated
// documents of every form, the inputs that once broke the reader, the
// canonical form both sides print values in, and the reference script run
// over a batch of them in one process. Every difference is a fault unless
// platform/yaml.hpp documents it (yaml_reference.py, beside this file,
// applies the documented ones).
// Thread-safety: a Generator belongs to one thread; the rest is stateless.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/yaml.hpp"

namespace qvn::platform::yaml::corpus {

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The engine's value in the reference script's canonical form.
inline std::string canonical(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "~";
    case Json::value_t::boolean:
      return v.get<bool>() ? "T" : "F";
    case Json::value_t::number_integer:
      return "i" + std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned:
      return "i" + std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (d != d) return "fnan";
      unsigned long long bits;
      std::memcpy(&bits, &d, sizeof bits);
      char buf[17];
      std::snprintf(buf, sizeof buf, "%016llx", bits);
      return std::string("f") + buf;
    }
    case Json::value_t::string:
      return "s" + hex(v.get<std::string>());
    case Json::value_t::binary: {
      auto text = timestamp_text(v);
      return text ? "t" + hex(*text) : "xbinary";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + canonical(v[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string, std::string>> items;
      for (const auto& [key, value] : v.items()) items.emplace_back(hex(key), canonical(value));
      std::sort(items.begin(), items.end());
      std::string out = "{";
      for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? "," : "") + items[i].first + ":" + items[i].second;
      }
      return out + "}";
    }
    default:
      return "x?";
  }
}

inline std::string engine_canonical(const std::string& text) {
  try {
    return canonical(parse(text));
  } catch (const YamlError&) {
    return "E";
  }
}

// The reference script's answers, one line per input line, and its exit
// status.
struct ReferenceRun {
  int exit_status = -1;
  std::vector<std::string> lines;
};

// Runs the reference script in `mode` ("read" or "write") over JSON lines,
// in one process.
inline ReferenceRun run_reference(const std::string& mode, const std::vector<Json>& lines) {
  static int runs = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("yaml-reference." + std::to_string(::getpid()) + "." + std::to_string(++runs));
  std::filesystem::create_directories(dir);
  const auto input = dir / "inputs.jsonl";
  {
    std::ofstream out(input);
    for (const auto& line : lines) out << line.dump() << "\n";
  }
  const auto script = std::filesystem::path(__FILE__).parent_path() / "yaml_reference.py";
  process::Options options;
  options.capture_output = true;
  process::RealRunner runner;
  auto result =
      runner.run({"/usr/bin/python3", script.string(), mode, input.string(),
                  std::to_string(kMaxNodes), std::to_string(kMaxDepth), std::to_string(kMaxSize)},
                 options);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  ReferenceRun run;
  run.exit_status = result.exit_status;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

// The canonical form of each text as the reference loader reads it.
inline ReferenceRun reference(const std::vector<std::string>& texts) {
  return run_reference("read", std::vector<Json>(texts.begin(), texts.end()));
}

// Whether the engine's answer is the reference's, or a difference the
// header documents.
inline bool agrees(const std::string& engine, const std::string& ref) {
  if (engine == ref) return true;
  if (engine != "E") return false;
  // Self-referencing and over-large documents are refused, and so are
  // values of the types the settings do not carry (binary, set, pairs).
  return ref == "R" || ref == "X" || ref.find('x') != std::string::npos;
}

// ---- generated documents ----

// Scalars of every YAML 1.1 type and the edges of their forms.
const std::vector<std::string> kScalars = {
    // integers
    "0",
    "7",
    "-7",
    "+3",
    "012",
    "0_7",
    "08",
    "0o7",
    "0x1F",
    "0xff_ff",
    "-0x10",
    "0b101",
    "-0b1_0",
    "1_000",
    "1:20",
    "-1:30:00",
    "190:20:30",
    "1:60",
    "0:30",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "0x8000000000000000",
    "0xFFFFFFFFFFFFFFFF",
    "0x10000000000000000",
    "0b_",
    "0x_",
    "-0b__",
    "0__",
    "00",
    "1:2:3:4:5:6:7:8:9:10:11:12:13",
    "1__",
    "1_",
    "+0",
    // floats
    "1.5",
    "-0.0",
    "1.",
    "-1.",
    ".5",
    "-.5",
    "+.5",
    "1.e+5",
    "1.5e5",
    "1.5E-3",
    "1.5e+400",
    "1e5",
    "0.1_5",
    ".inf",
    "-.Inf",
    "+.INF",
    ".nan",
    ".NaN",
    ".NAN",
    "-.nan",
    "inf",
    "1:20.5",
    "-1:20:30.25",
    "1:2.",
    "._",
    "._5",
    ".5_",
    "1_0.0_1",
    "0.0000000000000000000000001",
    "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000.0",
    // booleans and null
    "yes",
    "Yes",
    "YES",
    "yEs",
    "no",
    "NO",
    "true",
    "True",
    "TRUE",
    "tRUE",
    "false",
    "on",
    "ON",
    "off",
    "Off",
    "y",
    "n",
    "Y",
    "N",
    "~",
    "null",
    "Null",
    "NULL",
    "nUll",
    // timestamps
    "2024-01-31",
    "2024-1-31",
    "2001-12-14 21:59:43.10 -5",
    "2001-12-14t21:59:43.10-05:00",
    "2024-1-3 10:00:00Z",
    "2024-1-3\t10:00:00 +01:30",
    "2024-02-30",
    "2024-01-31 1:00:00",
    "2024-01-31T10:00",
    "12024-01-31",
    "2024-01-31 10:00:00.",
    "2024-01-31 10:00:00 Z",
    // texts
    "edge",
    "a b",
    "a:b",
    "x#y",
    "-x",
    "a,b",
    "node-1.example",
    "10.1.2.3",
    "caf\xc3\xa9",
    "'single'",
    "'it''s'",
    "\"double\"",
    "\"esc \\n\\t\\x41\\u00e9\\U0001F600\"",
    "\"\\N\\_\\L\\P\"",
    "\"\\0\\a\\b\\e\\f\\r\\v\\\"\\\\ \\/\"",
    "\"\\xA0\\x85\"",
    "\"caf\\u00e9\\N\"",
    "'yes'",
    "\"12\"",
    "''",
    "\"\"",
    "\"2024-01-31\"",
    "!!str 12",
    "!!str yes",
    "!!int 12",
    "!!float 1.5",
    "!!float 12",
    "!!null ''",
    "!!bool true",
    "!!timestamp 2024-01-31",
    "\"a\\\n  b\"",
    "<<",
    "=",
    // tags the settings read, and the ones they refuse
    "! 12",
    "! yes",
    "! \"12\"",
    "!",
    "!!bool yEs",
    "!!bool maybe",
    "!!float 0x1F",
    "!!float 012",
    "!!int 1.5",
    "!!binary aGk=",
    "!!set {a: ~}",
    "!!omap [a: 1]",
    "!!map [1]",
    "!!seq {a: 1}",
    "!!str [1]",
    "!local x",
    "!!merge x",
    // line breaks and control characters in quoted and plain scalars
    "\"x\xc2\x85y\"",
    "'x\ry'",
    "\"x\r\ny\"",
    "'x\xe2\x80\xa8y'",
    "b\x01"
    "c",
    "b\xc2\x85"
    "c",
    "b\xe2\x80\xa8"
    "c",
    "b\xe2\x80\xa9"
    "c",
    "a\tb",
    "\"tab\there\"",
    // broken flow and quotes
    "[,]",
    "[a,]",
    "{,}",
    "\"open",
    "'open",
    ",",
    "*nowhere",
    "&x: y",
};

inline std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

const std::vector<std::string> kKeys = {
    "iface", "mode", "origin", "a", "b", "x-y", "'q k'", "\"dq\"", "1", "yes", "~", "null", "=",
    "'<<'", "caf\xc3\xa9", "2024-01-31", "1.5", "\"\\N\"", "''", "! k", "!!int k",
    // long keys: a simple key may not pass 1024 characters
    std::string(1100, 'k'), std::string(1000, 'k'), repeated("\xc3\xa9", 600),
    "\"" + repeated("\\xE9", 300) + "\""};

// Characters that break or change YAML syntax, for mutated documents.
const std::vector<std::string> kSyntax = {",",
                                          "[",
                                          "]",
                                          "{",
                                          "}",
                                          ":",
                                          "?",
                                          "-",
                                          "\"",
                                          "'",
                                          "#",
                                          "&",
                                          "*",
                                          "!",
                                          "|",
                                          ">",
                                          "%",
                                          "\t",
                                          "\n",
                                          " ",
                                          "\r",
                                          "\xc2\x85",
                                          "\xe2\x80\xa8",
                                          "\x01",
                                          "...",
                                          "---",
                                          ": ",
                                          "? "};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // A document saved with a byte-order mark, as some editors save files.
  std::string marked_document() { return "\xef\xbb\xbf" + document(); }

  // A document whose aliases repeat long texts or nest anchored collections
  // in each other, on both sides of the reader's bounds.
  std::string expansion_document() {
    std::string doc = chance(4) ? "\xef\xbb\xbf" : "";
    switch (pick(3)) {
      case 0: {
        // Aliases of one long text, in a list or as mapping values.
        const std::size_t size = 1 + pick(200000);
        const std::size_t count = 1 + pick(60);
        const bool quoted = chance(2);
        doc += "t: &t " + std::string(quoted ? "\"" : "") + std::string(size, 'x') +
               (quoted ? "\"" : "") + "\n";
        for (std::size_t i = 0; i < count; ++i) {
          doc +=
              chance(2) ? "k" + std::to_string(i) + ": *t\n" : "l" + std::to_string(i) + ": [*t]\n";
        }
        break;
      }
      case 1: {
        // Anchored collections, each holding the one before at its deepest.
        const std::size_t links = 1 + pick(14);
        const std::size_t depth = 1 + pick(997);
        for (std::size_t i = 0; i < links; ++i) {
          const bool mapping = chance(2);
          std::string inner = i == 0 ? scalar() : "*a" + std::to_string(i - 1);
          std::string open;
          std::string close;
          for (std::size_t d = 0; d < depth; ++d) {
            open += mapping ? "{k: " : "[";
            close += mapping ? "}" : "]";
          }
          doc += "l" + std::to_string(i) + ": &a" + std::to_string(i) + " " + open + inner + close +
                 "\n";
        }
        break;
      }
      default: {
        // Each anchor repeats the one before: values multiply.
        const std::size_t links = 1 + pick(8);
        const std::size_t width = 1 + pick(12);
        doc += "l0: &a0 " + std::string(1 + pick(3000), 'y') + "\n";
        for (std::size_t i = 1; i <= links; ++i) {
          std::string items;
          for (std::size_t j = 0; j < width; ++j) {
            items += (j ? ", " : "") +
                     std::string(chance(3) ? "k" + std::to_string(j) + ": " : "") + "*a" +
                     std::to_string(i - 1);
          }
          const bool mapping = items.find(':') != std::string::npos;
          if (mapping) {
            // Keys must differ, so that no value is overridden.
            items.clear();
            for (std::size_t j = 0; j < width; ++j) {
              items += (j ? ", " : "") + ("k" + std::to_string(j)) + ": *a" + std::to_string(i - 1);
            }
          }
          doc += "l" + std::to_string(i) + ": &a" + std::to_string(i) + " " +
                 (mapping ? "{" + items + "}" : "[" + items + "]") + "\n";
        }
      }
    }
    return doc;
  }

  std::string document() {
    anchors_.clear();
    next_anchor_ = 0;
    std::string doc;
    if (chance(8)) doc += "---\n";
    if (chance(10)) doc += "# comment\n";
    if (chance(200)) doc += "...\n";
    const std::size_t kind = pick(6);
    bool top_scalar = kind == 0;
    switch (kind) {
      case 0:
        doc += scalar() + "\n";
        break;
      case 1: {
        const std::string node = flow(2);
        top_scalar = node.back() != ']' && node.back() != '}';
        doc += node + "\n";
        break;
      }
      case 2:
        doc += block_seq(0, 2);
        break;
      default:
        doc += block_map(0, 2);
    }
    // What may follow the node: an end marker, a stray marker, more content.
    switch (pick(20)) {
      case 0:
        doc += "...\n";
        break;
      case 1:
        doc += "---\n";
        break;
      case 2:
        doc += "...\n" + key() + ": " + scalar() + "\n";
        break;
      case 3:
        doc += "---\n" + scalar() + "\n";
        break;
      // After a top-level scalar these continue it.
      case 4:
        if (!top_scalar) doc += scalar() + "\n";
        break;
      case 5:
        if (!top_scalar) doc += "]\n";
        break;
      case 6:
        doc += chance(2) ? ",\n" : "# c\n,";
        break;
      case 7:
        doc += chance(2) ? "%\n" : ": a\n";
        break;
      default:
        break;
    }
    if (chance(4)) mutate(doc);
    return doc;
  }

 private:
  bool chance(int n) { return pick(n) == 0; }
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::string scalar() { return kScalars[pick(kScalars.size())]; }

  // Inserts, removes or replaces a character or two at ASCII positions,
  // keeping the text valid UTF-8.
  void mutate(std::string& doc) {
    for (std::size_t n = 1 + pick(2); n > 0 && !doc.empty(); --n) {
      const std::size_t at = pick(doc.size());
      if (static_cast<unsigned char>(doc[at]) >= 0x80) continue;
      const std::string& piece = kSyntax[pick(kSyntax.size())];
      switch (pick(3)) {
        case 0:
          doc.insert(at, piece);
          break;
        case 1:
          doc.erase(at, 1);
          break;
        default:
          doc.replace(at, 1, piece);
      }
    }
  }
  std::string key() { return kKeys[pick(kKeys.size())]; }

  // An anchor for a node about to be written; aliases may name it once the
  // node is complete (self-references are in the table of known inputs).
  std::string anchor(std::string* name) {
    name->clear();
    if (!chance(5)) return "";
    // Now and then an anchor defined twice.
    if (!anchors_.empty() && chance(15)) return "&" + anchors_[pick(anchors_.size())] + " ";
    *name = "a" + std::to_string(next_anchor_++);
    return "&" + *name + " ";
  }
  void complete(const std::string& name) {
    if (!name.empty()) anchors_.push_back(name);
  }
  std::string alias() { return "*" + anchors_[pick(anchors_.size())]; }

  // A flow value: scalar, alias, [..] or {..}.
  std::string flow(int depth) {
    if (!anchors_.empty() && chance(6)) return alias();
    const std::size_t kind = depth > 0 ? pick(4) : 0;
    std::string name;
    std::string out;
    if (kind == 1) {
      out = anchor(&name) + "[";
      for (std::size_t i = 0, n = pick(4); i < n; ++i) out += (i ? ", " : "") + flow(depth - 1);
      out += "]";
    } else if (kind == 2) {
      out = anchor(&name) + "{";
      for (std::size_t i = 0, n = pick(4); i < n; ++i) {
        out += (i ? ", " : "") + key() + ": " + flow(depth - 1);
      }
      out += "}";
    } else {
      std::string s = scalar();
      if (s.rfind("!!", 0) == 0) return s;
      out = anchor(&name) + s;
    }
    complete(name);
    return out;
  }

  // A value after "key:" at `indent`: inline flow, or a nested block.
  std::string block_value(int indent, int depth) {
    if (depth > 0 && chance(4)) return "\n" + block_map(indent + 2, depth - 1);
    if (depth > 0 && chance(6)) return "\n" + block_seq(indent + (chance(2) ? 0 : 2), depth - 1);
    if (chance(12)) return "";
    if (chance(12)) {
      // A literal or folded block scalar, its lines indented under the key.
      static const char* kIndicators[] = {"|", "|-", "|+", ">", ">-", ">+", "|2"};
      static const char* kLines[] = {"x", "a b", "  more", "", "#not a comment"};
      std::string out = std::string(" ") + kIndicators[pick(7)] + "\n";
      for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) {
        out += std::string(indent + 2, ' ') + kLines[pick(5)] + "\n";
      }
      if (chance(2)) out += "\n";
      return out;
    }
    std::string out = " " + flow(depth);
    if (chance(10)) out += " # note";
    return out + "\n";
  }

  std::string block_map(int indent, int depth) {
    const std::string pad(indent, ' ');
    std::string out;
    for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) {
      if (!anchors_.empty() && chance(8)) {
        out += pad + "<<: " + (chance(3) ? "[" + alias() + ", " + alias() + "]" : alias()) + "\n";
        continue;
      }
      std::string value = block_value(indent, depth);
      if (value.empty()) value = "\n";
      if (chance(8)) {
        // An explicit key, with or without its value line.
        out += pad + "? " + key() + "\n";
        if (!chance(5)) out += pad + ":" + value;
        continue;
      }
      out += pad + key() + ":" + value;
    }
    return out;
  }

  std::string block_seq(int indent, int depth) {
    const std::string pad(indent, ' ');
    std::string out;
    for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) {
      if (depth > 0 && chance(5)) {
        out += pad + "-\n" + block_map(indent + 2, depth - 1);
      } else {
        out += pad + "- " + flow(depth) + "\n";
      }
    }
    return out;
  }

  std::mt19937 rng_;
  std::vector<std::string> anchors_;
  int next_anchor_ = 0;
};

// The inputs that once crashed, hung or half-read the reader, or that the
// writer wrote so that they read back as something else.
const std::vector<std::string> kKnownInputs = {
    "mode: " + std::string(50000, '7') + "\n",
    "mode: 1" + std::string(50000, '0') + ".5\n",
    "mode: " + std::string(50000, '1') + ":30\n",
    "mode: x" + std::string(50000, '9') + "\n",
    "a: &x [*x]\n",
    "a: &x {b: *x}\n",
    "a: &x\n  b: *x\n",
    "a: &a [1,1,1,1,1,1,1,1,1]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c "
    "[*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
    "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
    "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e]\ng: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f]\n",
    "t: 99999999999:59:59:59:59:59:59:59\n",
    "t: -106751991167300:15:30:08\n",
    "t: -9223372036854775808\n",
    "t: 9223372036854775808\n",
    "iface: 10.1.2.3\n---\nmode: edge\n",
    "iface: 10.1.2.3\n...\nmode: edge\n",
    "iface: 10.1.2.3\n...\n",
    "--- {iface: 10.1.2.3}\n--- {}\n",
    "[1]\nmode: edge\n",
    "{iface: 10.1.2.3}\nmode: edge\n",
    "mode: \"\\N\\_\"\n",
    "\"\\N\": \"x\\_y\"\n",
    "mode: \"caf\xc3\xa9\\_\\N\\x85\"\n",
    ",",
    "[a]\n,",
    "# c\n,",
    "'':}y\n? ",
    "mode: \"edge\niface: 10.0.0.1\n",
    "? iface\n: 10.1.2.3\n",
    "a: |+\n  x\n\n",
    "a: &x 1\nb: &x 2\n",
    "a: 1\n%\n",
    "a: &x: 1\n",
    "...\n",
    ": a\n",
    "\xef\xbb\xbfiface: 10.1.2.3\nmode: edge\n",
    "\xef\xbb\xbf"
    "a:\n  b: 1\n  c: 2\n",
    "\xef\xbb\xbf\xef\xbb\xbf"
    "a: 1\nb: 2\n",
    "a: ! \"*\"\n",
    "a: ! \"&\"\nb: 1\n",
    "! \"!\": 1\n",
    "a: 1" + repeated(":0", 174) + ".5\n",
    "a: 1" + repeated(":0", 173) + ".5\n",
    "a: 59" + repeated(":59", 173) + ".5\n",
};

// How many documents of each kind a corpus holds besides the known inputs.
struct Sizes {
  int documents = 0;   // Generator::document()
  int marked = 0;      // Generator::marked_document()
  int expansions = 0;  // Generator::expansion_document()
};

// The known inputs, then generated documents of every kind. `seed` picks
// the documents; the same seed and sizes give the same corpus.
inline std::vector<std::string> reader_corpus(unsigned seed, const Sizes& sizes) {
  std::vector<std::string> texts = kKnownInputs;
  Generator generator(seed);
  for (int i = 0; i < sizes.documents; ++i) texts.push_back(generator.document());
  Generator more(seed + 1);
  for (int i = 0; i < sizes.marked; ++i) texts.push_back(more.marked_document());
  for (int i = 0; i < sizes.expansions; ++i) texts.push_back(more.expansion_document());
  return texts;
}

}  // namespace qvn::platform::yaml::corpus
