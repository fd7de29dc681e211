// The settings reader and writer against the YAML 1.1 safe loader and
// writer of the language the settings files come from, on a corpus of
// generated documents of every kind and the inputs that once broke the
// reader (tests/platform/yaml_corpus.hpp). The corpus here is sized to run
// in seconds; bench/yaml_differential.cpp runs a corpus ten times larger.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/yaml.hpp"
#include "tests/platform/yaml_corpus.hpp"

namespace qvn::platform::yaml {
namespace {

using namespace corpus;

// The reference script needs python3 with python3-yaml (scripts/install-deps).
constexpr const char* kNoReference = "python3 with python3-yaml is needed (scripts/install-deps)";

TEST(YamlDifferential, ReaderAgreesWithTheReferenceLoader) {
  // YAML_DIFFERENTIAL_SEED explores other documents than the fixed ones.
  const char* seed = std::getenv("YAML_DIFFERENTIAL_SEED");
  // Every kind of document, a tenth of the benchmark's corpus: most of the
  // time goes to the expansions, whose values run to megabytes.
  const std::vector<std::string> texts =
      reader_corpus(seed ? static_cast<unsigned>(std::atol(seed)) : 20261217u,
                    {.documents = 5000, .marked = 500, .expansions = 60});

  const ReferenceRun run = reference(texts);
  ASSERT_EQ(run.exit_status, 0) << kNoReference;
  const std::vector<std::string>& ref = run.lines;
  ASSERT_EQ(ref.size(), texts.size());
  int shown = 0;
  int differences = 0;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string engine = engine_canonical(texts[i]);
    if (engine == "E") ++refused;
    if (agrees(engine, ref[i])) continue;
    ++differences;
    if (shown++ < 15) {
      ADD_FAILURE() << "input:\n"
                    << texts[i] << "engine:    " << engine.substr(0, 300)
                    << "\nreference: " << ref[i].substr(0, 300);
    }
  }
  EXPECT_EQ(differences, 0);
  // The generator gives both files that read and files that are refused,
  // and expansions on both sides of the reader's bounds.
  EXPECT_GT(refused, texts.size() / 10);
  EXPECT_LT(refused, texts.size() - texts.size() / 10);
  EXPECT_GT(std::count(ref.begin(), ref.end(), "X"), 0);
  EXPECT_TRUE(std::any_of(ref.end() - 60, ref.end(), [](const auto& r) { return r[0] == '{'; }));
  std::printf("%zu documents, %zu refused by both\n", texts.size(), refused);
}

TEST(YamlDifferential, WriterWritesWhatTheReferenceWritesAndItReadsBack) {
  // Every mapping the engine reads, texts of every scalar form, and keys
  // and values of every awkward kind, written by both writers; the
  // reference loader reads the engine's text back as the same value.
  std::vector<Json> values;
  Generator generator(7);
  for (int i = 0; i < 8000 && values.size() < 4000; ++i) {
    try {
      Json value = parse(generator.document());
      if (value.is_object()) values.push_back(value);
    } catch (const YamlError&) {
    }
  }
  for (const auto& s : kScalars) values.push_back(Json{{s, s}, {"k", s}});
  for (const auto& s : kKeys) values.push_back(Json{{s, s}});
  for (const auto& s : kKnownInputs) values.push_back(Json{{"k", s}, {s.substr(0, 3000), 1}});
  const std::vector<std::string> awkward = {
      "",
      "\n",
      "a\nb",
      "a\n\nb\n",
      " lead",
      "trail ",
      "\t",
      repeated("word ", 40),
      repeated("word ", 40) + "\n" + repeated("more ", 30),
      std::string(129, 'k'),
      std::string(128, 'k'),
      std::string(127, 'k') + "\xc3\xa9",
      repeated("\xc3\xa9", 300),
      repeated("\xf0\x9f\x98\x80", 50),
      "\x01\x7f\xc2\x85\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf",
      "12\n",
      "null\n",
      "- x",
      "? x",
      ": x",
      "#x",
      "x #y",
      "x: y",
      "---",
      "...",
      "--- x",
      "'",
      "\"",
      "\\",
  };
  for (const auto& s : awkward) {
    values.push_back(Json{{s, s}});
    values.push_back(Json{{"k", Json::array({s, Json{{s, Json::array({s})}}})}});
  }
  values.push_back(Json::object());
  values.push_back(Json{{"e", Json::object()}, {"l", Json::array()}, {"n", nullptr}});
  values.push_back(Json{{"f", 1e17},
                        {"g", -0.0},
                        {"h", 1.5e-300},
                        {"i", LLONG_MIN},
                        {"j", ULLONG_MAX},
                        {"t", timestamp("2024-1-3\t10:00:00")}});

  std::vector<Json> lines;
  std::vector<std::string> texts;
  for (const auto& v : values) {
    texts.push_back(dump(v));
    lines.push_back(Json::array({canonical(v), texts.back()}));
  }
  const ReferenceRun run = run_reference("write", lines);
  ASSERT_EQ(run.exit_status, 0) << kNoReference;
  const std::vector<std::string>& ref = run.lines;
  ASSERT_EQ(ref.size(), texts.size());
  int shown = 0;
  int differences = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Json answer = Json::parse(ref[i]);
    const std::string ref_text = answer[0].get<std::string>();
    const std::string reread = answer[1].get<std::string>();
    if (ref_text == texts[i] && reread == canonical(values[i])) continue;
    ++differences;
    if (shown++ < 15) {
      ADD_FAILURE() << "engine wrote:\n"
                    << texts[i].substr(0, 500) << "reference wrote:\n"
                    << ref_text.substr(0, 500) << "reference read back: " << reread.substr(0, 300)
                    << "\nexpected:            " << canonical(values[i]).substr(0, 300);
    }
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace qvn::platform::yaml
