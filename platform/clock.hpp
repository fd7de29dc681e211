// The engine's one source of "now", in UTC with microsecond precision.
// Tests fix it to make quarantine times, queue midnights and backup stamps
// predictable. Thread-safe.
#pragma once

#include <chrono>
#include <optional>

namespace qvn::platform::clock {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The current UTC time, or the fixed time when one is set.
TimePoint now_utc();

// Fixes "now" (nullopt returns to the system clock).
void set_fixed(std::optional<TimePoint> fixed);

}  // namespace qvn::platform::clock
