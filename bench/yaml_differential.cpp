// The settings reader on the large differential corpus (tests/platform/
// yaml_corpus.hpp: 50,000 generated documents, 5,000 with a byte-order mark,
// 600 alias expansions around the reader's bounds, and the inputs that once
// broke it), against the reference library's own fast loader
// (python3-yaml's CSafeLoader, on libyaml) on the same documents.
//
// First every document is read by both sides and compared in canonical
// form, as the differential test does with a tenth of this corpus: exit
// status 1 on any difference that the reader does not document, or when the
// reference cannot run. Then each round reads the whole corpus with the
// engine, and with the reference loader timed inside one python process;
// the ratio of a round is engine time / reference time. Reports
// min/median/max of the ratios over the rounds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/yaml.hpp"
#include "tests/platform/yaml_corpus.hpp"

namespace {

using namespace qvn::platform;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr unsigned kSeed = 20261217u;
constexpr yaml::corpus::Sizes kSizes{.documents = 50000, .marked = 5000, .expansions = 600};

const char* kSnippet = R"PY(
import json, sys, time, yaml
texts = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
start = time.perf_counter()
for text in texts:
    try:
        yaml.load(text, Loader=yaml.CSafeLoader)
    except Exception:
        pass
print(time.perf_counter() - start)
)PY";

}  // namespace

int main() {
  const std::vector<std::string> texts = yaml::corpus::reader_corpus(kSeed, kSizes);
  std::printf("corpus: %zu documents\n", texts.size());

  const auto check_began = Clock::now();
  const yaml::corpus::ReferenceRun ref = yaml::corpus::reference(texts);
  if (ref.exit_status != 0 || ref.lines.size() != texts.size()) {
    std::printf("python3 with python3-yaml (libyaml) is needed\n");
    return 1;
  }
  std::size_t differences = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string engine = yaml::corpus::engine_canonical(texts[i]);
    if (yaml::corpus::agrees(engine, ref.lines[i])) continue;
    if (differences++ < 5) {
      std::printf("difference on document %zu:\n%s\nengine:    %s\nreference: %s\n", i,
                  texts[i].substr(0, 300).c_str(), engine.substr(0, 300).c_str(),
                  ref.lines[i].substr(0, 300).c_str());
    }
  }
  std::printf("differential check: %zu differences (%.1f s)\n", differences,
              std::chrono::duration<double>(Clock::now() - check_began).count());
  if (differences != 0) return 1;

  const auto dir = std::filesystem::temp_directory_path() /
                   ("yaml_differential_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "corpus.jsonl";
  {
    std::ofstream out(file);
    for (const auto& text : texts) out << yaml::Json(text).dump() << "\n";
  }
  process::RealRunner runner;
  process::Options options;
  options.capture_output = true;
  std::vector<double> ratios;
  int status = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto began = Clock::now();
    std::size_t refused = 0;
    for (const auto& text : texts) {
      try {
        (void)yaml::parse(text);
      } catch (const yaml::YamlError&) {
        ++refused;
      }
    }
    const double engine = std::chrono::duration<double>(Clock::now() - began).count();
    auto result = runner.run({"/usr/bin/python3", "-c", kSnippet, file.string()}, options);
    double reference = 0;
    std::istringstream in(result.output);
    if (result.exit_status != 0 || !(in >> reference) || reference <= 0) {
      std::printf("python3 with python3-yaml (libyaml) is needed\n");
      status = 1;
      break;
    }
    ratios.push_back(engine / reference);
    std::printf("round %d: engine %.2f s (%zu refused), reference %.2f s\n", round + 1, engine,
                refused, reference);
  }
  std::filesystem::remove_all(dir);
  if (status != 0) return status;
  std::sort(ratios.begin(), ratios.end());
  std::printf("read engine/reference time ratio: min %.3f median %.3f max %.3f (%d rounds)\n",
              ratios.front(), ratios[ratios.size() / 2], ratios.back(),
              static_cast<int>(ratios.size()));
  return 0;
}
