/*
 * Returns the engine's current UTC time at microsecond precision, or the time fixed by set_fixed.
 * One mutex guards that fixed value, so threads can read and set it at the same time.
 */
#include "platform/clock.hpp"

#include <mutex>

namespace qvn::platform::clock {
namespace {
std::mutex mu;
std::optional<TimePoint> fixed_now;
}  // namespace

TimePoint now_utc() {
  {
    std::lock_guard lock(mu);
    if (fixed_now) return *fixed_now;
  }
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void set_fixed(std::optional<TimePoint> fixed) {
  std::lock_guard lock(mu);
  fixed_now = fixed;
}

}  // namespace qvn::platform::clock
