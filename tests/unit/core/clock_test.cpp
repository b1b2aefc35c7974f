// The clocks and the architecture name: the monotonic clock never goes
// back and its two units agree, the wall clock is epoch milliseconds with a
// fraction, and the name matches the build target.
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>

#include "core/clock.h"
#include "platform/arch_name.h"

namespace kestro {
namespace {

TEST(Clocks, MonotonicNanosNeverDecreases) {
  int64_t previous = MonotonicNanos();
  EXPECT_GT(previous, 0);
  for (int i = 0; i < 10000; i++) {
    int64_t now = MonotonicNanos();
    ASSERT_GE(now, previous) << "call " << i;
    previous = now;
  }
}

TEST(Clocks, MonotonicMillisAndNanosReadTheSameClock) {
  double before = MonotonicMillis();
  int64_t nanos = MonotonicNanos();
  double after = MonotonicMillis();
  const double as_millis = static_cast<double>(nanos) / 1e6;
  EXPECT_LE(before, as_millis + 1e-3);
  EXPECT_GE(after, as_millis - 1e-3);
  EXPECT_LE(before, after);
}

TEST(Clocks, WallClockIsEpochMillisecondsWithAFraction) {
  const double seconds = static_cast<double>(time(nullptr));
  const double wall = WallClockMillis();
  EXPECT_NEAR(wall / 1000.0, seconds, 2.0);
  // A reading falls on a whole millisecond about once in a million.
  bool fractional = false;
  for (int i = 0; i < 100 && !fractional; i++) {
    double w = WallClockMillis();
    fractional = w != std::floor(w);
  }
  EXPECT_TRUE(fractional) << "no sub-millisecond precision";
}

TEST(ArchName, NamesTheBuildTarget) {
#if defined(__aarch64__)
  EXPECT_STREQ(GetArchName(), "arm64");
#else
  EXPECT_STREQ(GetArchName(), "x86_64");
#endif
}

}  // namespace
}  // namespace kestro
