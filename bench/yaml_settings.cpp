// Reading and writing a settings file of 10,000 keys: the engine's reader
// and writer against the reference library's own fast loader and dumper
// (python3-yaml's CSafeLoader and CSafeDumper, both on libyaml), timed
// in-process by a python snippet on the same file and the same value.
//
// A timed driver: each round times a batch of engine reads and writes, then
// a batch of the reference's in one python process; the ratio of a round is
// engine median / reference median. Reports min/median/max of the ratios
// over the rounds. Exit status 1 when the reference cannot run or the two
// sides disagree on the file.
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

namespace {

using namespace qvn::platform;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 10000;
constexpr int kRounds = 7;
constexpr int kRepsPerRound = 5;

// Settings as files hold them: texts plain and quoted, numbers, booleans,
// null, non-ASCII and long texts, a few nested mappings.
Json settings() {
  Json conf = Json::object();
  for (int i = 0; i < kKeys; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "key%05d", i);
    switch (i % 8) {
      case 0:
        conf[key] = "10.1." + std::to_string(i % 256) + "." + std::to_string(i % 97);
        break;
      case 1:
        conf[key] = i;
        break;
      case 2:
        conf[key] = i * 0.25;
        break;
      case 3:
        conf[key] = i % 3 == 0;
        break;
      case 4:
        conf[key] = std::to_string(i);  // quoted, to stay text
        break;
      case 5:
        conf[key] = "caf\xc3\xa9 n\xc2\xb0" + std::to_string(i);
        break;
      case 6:
        conf[key] = Json{{"iface", "node-" + std::to_string(i) + ".example"}, {"mode", "edge"}};
        break;
      default:
        conf[key] = nullptr;
    }
  }
  return conf;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* kSnippet = R"PY(
import sys, time, yaml
path, reps = sys.argv[1], int(sys.argv[2])
text = open(path, encoding="utf-8").read()
value = yaml.load(text, Loader=yaml.CSafeLoader)
same = yaml.dump(value, Dumper=yaml.CSafeDumper) == text
reads, writes = [], []
for _ in range(reps):
    t = time.perf_counter(); yaml.load(text, Loader=yaml.CSafeLoader); reads.append(time.perf_counter() - t)
    t = time.perf_counter(); yaml.dump(value, Dumper=yaml.CSafeDumper); writes.append(time.perf_counter() - t)
print(int(same), *sorted(reads)[len(reads) // 2:len(reads) // 2 + 1], *sorted(writes)[len(writes) // 2:len(writes) // 2 + 1])
)PY";

}  // namespace

int main() {
  const Json conf = settings();
  const std::string text = yaml::dump(conf);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("yaml_settings_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "engine.yml";
  std::ofstream(file) << text;
  std::printf("settings file: %d keys, %zu bytes\n", kKeys, text.size());
  if (yaml::parse(text) != conf) {
    std::printf("the engine does not read back what it wrote\n");
    return 1;
  }

  process::RealRunner runner;
  process::Options options;
  options.capture_output = true;
  std::vector<double> read_ratios;
  std::vector<double> write_ratios;
  int status = 0;
  for (int round = 0; round < kRounds && status == 0; ++round) {
    std::vector<double> reads;
    std::vector<double> writes;
    for (int rep = 0; rep < kRepsPerRound; ++rep) {
      auto t0 = Clock::now();
      Json value = yaml::parse(text);
      auto t1 = Clock::now();
      std::string out = yaml::dump(value);
      auto t2 = Clock::now();
      if (out != text) status = 1;
      reads.push_back(std::chrono::duration<double>(t1 - t0).count());
      writes.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    auto result = runner.run(
        {"/usr/bin/python3", "-c", kSnippet, file.string(), std::to_string(kRepsPerRound)},
        options);
    int same = 0;
    double ref_read = 0;
    double ref_write = 0;
    std::istringstream in(result.output);
    if (result.exit_status != 0 || !(in >> same >> ref_read >> ref_write)) {
      std::printf("python3 with python3-yaml (libyaml) is needed\n");
      status = 1;
      break;
    }
    if (!same) {
      std::printf("the reference dumper writes another text than the engine\n");
      status = 1;
    }
    read_ratios.push_back(median(reads) / ref_read);
    write_ratios.push_back(median(writes) / ref_write);
    std::printf(
        "round %d: read engine %.2f ms, reference %.2f ms; write engine %.2f ms, "
        "reference %.2f ms\n",
        round + 1, median(reads) * 1e3, ref_read * 1e3, median(writes) * 1e3, ref_write * 1e3);
  }
  std::filesystem::remove_all(dir);
  if (status != 0) return status;
  auto spread = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s engine/reference time ratio: min %.3f median %.3f max %.3f (%d rounds)\n", what,
                v.front(), v[v.size() / 2], v.back(), static_cast<int>(v.size()));
  };
  spread("read ", read_ratios);
  spread("write", write_ratios);
  return 0;
}
