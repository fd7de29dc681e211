// Random heads and bodies, cut at random points and sent over loopback to
// servers with random head bounds, framed as a plain model frames them
// (tests/fixtures/framing_fuzz.hpp). A longer run: bench/framing_fuzz.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "tests/fixtures/framing_fuzz.hpp"

namespace qvn::platform::rest {
namespace {

TEST(FramingFuzz, ServerFramesEveryRequestAsTheModelDoes) {
  const auto seed =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const std::string differs = qvn::testing::framing::run(seed, 3.0);
  EXPECT_EQ(differs, "") << "replay with this seed: " << seed;
}

}  // namespace
}  // namespace qvn::platform::rest
