// The monotonic and wall clocks, read with clock_gettime.
#include "core/clock.h"

#include <time.h>

namespace kestro {

namespace {

// Each reading comes from the system as seconds plus nanoseconds and is folded into a single
// number; a failed read counts as zero on both parts, so callers get 0, not an error.
inline timespec ReadClock(clockid_t id) {
  timespec ts;
  if (clock_gettime(id, &ts) != 0) {
    ts.tv_sec = 0;
    ts.tv_nsec = 0;
  }
  return ts;
}

inline double ToMillis(const timespec& ts) {
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

}  // namespace

double MonotonicMillis() { return ToMillis(ReadClock(CLOCK_MONOTONIC)); }

int64_t MonotonicNanos() {
  const timespec ts = ReadClock(CLOCK_MONOTONIC);
  // Unsigned arithmetic makes an overflow wrap, not undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec));
}

double WallClockMillis() { return ToMillis(ReadClock(CLOCK_REALTIME)); }

}  // namespace kestro
