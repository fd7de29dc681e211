// A longer run of the framing differential check than the test suite's,
// with the server's own waits (5 s for a client's bytes, 2 s between
// requests) and more connections pausing across them:
// `bench_framing_fuzz [seconds] [seed]` (60 s and a seed from the clock by
// default). Prints the seed, and the first disagreement if any; exits 1
// then.
#include "tests/fixtures/framing_fuzz.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::uint64_t seed =
      argc > 2
          ? std::strtoull(argv[2], nullptr, 10)
          : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::cout << "framing fuzz: seed " << seed << ", " << seconds << " s" << std::endl;
  const qvn::platform::rest::ServerOptions defaults;
  const qvn::testing::framing::Waits waits{defaults.read_timeout_seconds,
                                           defaults.keep_alive_seconds, 2};
  const std::string differs = qvn::testing::framing::run(seed, seconds, waits);
  if (!differs.empty()) {
    std::cout << differs << std::endl;
    return 1;
  }
  std::cout << "no disagreement" << std::endl;
  return 0;
}
