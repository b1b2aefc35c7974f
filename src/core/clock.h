// The clocks in the units the scheduler, timers and built-ins use: the
// monotonic clock (CLOCK_MONOTONIC) in milliseconds and nanoseconds, and
// the wall clock (CLOCK_REALTIME) in milliseconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace kestro {

// Seconds x 1000 + nanoseconds / 1,000,000 of the monotonic clock.
double MonotonicMillis();
// Seconds x 1,000,000,000 + nanoseconds of the monotonic clock.
int64_t MonotonicNanos();
// Milliseconds since the Unix epoch, with the sub-millisecond fraction.
double WallClockMillis();

}  // namespace kestro
