// Timer slots: the 64-slot limit, ids, cancellation, firing one-shot and
// periodic timers, missed periods, and a full ready queue.
#include <cmath>

#include "core/clock.h"
#include "vm/async_fixture.h"

namespace kestro::test {
namespace {

class TimersTest : public AsyncTest {};

TEST_F(TimersTest, SixtyFourTimersFitAndTheNextIsRefused) {
  Value fn = Fn("tick");
  for (int k = 0; k < 64; k++) EXPECT_EQ(AddTimer(fn, 1e12, 0), k + 1);
  EXPECT_EQ(ActiveTimerCount(), 64u);
  EXPECT_EQ(AddTimer(fn, 1e12, 0), -1);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  // A freed slot is reused, with a fresh id.
  CancelTimer(FindTimer(10));
  EXPECT_EQ(FindTimer(10), -1);
  EXPECT_EQ(AddTimer(fn, 1e12, 0), 65);
  EXPECT_EQ(FindTimer(65), 9);
}

TEST_F(TimersTest, EarliestDueFollowsAddsAndCancels) {
  Value fn = Fn("tick");
  EXPECT_TRUE(std::isinf(NearestTimerDue()));
  AddTimer(fn, 5000, 0);
  int64_t early = AddTimer(fn, 3000, 0);
  EXPECT_EQ(NearestTimerDue(), 3000);
  CancelTimer(FindTimer(static_cast<uint32_t>(early)));
  EXPECT_EQ(NearestTimerDue(), 5000);
  CancelTimer(-1);
  CancelTimer(64);
}

TEST_F(TimersTest, FiringStartsDetachedFibersAndFreesOneShots) {
  Value fn = Fn("tick");
  const double now = MonotonicMillis();
  AddTimer(fn, now - 1, 0);          // due, once
  AddTimer(fn, now + 100000, 0);     // not yet due
  AddTimer(NilValue(), now - 1, 0);  // no function: freed without a fiber
  FireDueTimers();
  EXPECT_EQ(ActiveTimerCount(), 1u);
  Value fiber = DequeueRunnable();
  ASSERT_TRUE(IsFiber(fiber));
  EXPECT_TRUE(FiberOf(fiber)->flags & DETACHED);
  EXPECT_EQ(FiberOf(fiber)->entry_function, fn);
  ReleaseValue(fiber);
  EXPECT_EQ(DequeueRunnable(), 0u);
}

TEST_F(TimersTest, PeriodicTimerSkipsMissedPeriods) {
  Value fn = Fn("tick");
  const double now = MonotonicMillis();
  // A 10 ms timer whose turn came 35 ms late fires once, then at now + 10.
  const int64_t id = AddTimer(fn, now - 35, 10);
  FireDueTimers();
  EXPECT_EQ(DrainQueue(), 1);
  const TimerSlot& slot = timers_->slots[FindTimer(static_cast<uint32_t>(id))];
  EXPECT_GE(slot.due, now + 10);
  EXPECT_LT(slot.due, MonotonicMillis() + 10.5);
  FireDueTimers();
  EXPECT_EQ(DrainQueue(), 0);
  // A timer behind by less than its period moves on by exactly one period.
  timers_->slots[FindTimer(static_cast<uint32_t>(id))].due = MonotonicMillis() - 4;
  const double due = timers_->slots[FindTimer(static_cast<uint32_t>(id))].due;
  timers_->earliest_due = INFINITY;
  FireDueTimers();
  EXPECT_EQ(DrainQueue(), 1);
  EXPECT_EQ(timers_->slots[FindTimer(static_cast<uint32_t>(id))].due, due + 10);
  EXPECT_EQ(ActiveTimerCount(), 1u);
}

TEST_F(TimersTest, FullReadyQueueKeepsTheTimerDue) {
  Value fn = Fn("tick");
  const int capacity = FillQueue(fn);
  ASSERT_GT(capacity, 0);
  AddTimer(fn, MonotonicMillis() - 1, 0);
  FireDueTimers();
  EXPECT_EQ(ActiveTimerCount(), 1u) << "the callback must not be lost";
  EXPECT_EQ(DrainQueue(), capacity);
  FireDueTimers();
  EXPECT_EQ(ActiveTimerCount(), 0u);
  EXPECT_EQ(DrainQueue(), 1);
}

}  // namespace
}  // namespace kestro::test
