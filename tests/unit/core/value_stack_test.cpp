// The value stack: push retains, pop hands over, drop releases, peeks are
// borrowed; the full and empty faults; the dump's line format; the running
// fiber's stack made by its first push and grown up to its limit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fiber.h"
#include "core/value_stack.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::HeapTest;

// A four-slot stack installed for each test; the heap's live count must be
// back where it started at the end.
class ValueStackTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    saved_ = g_value_stack;
    g_value_stack = {slots_, 0, 4};
    live_before_ = heap_->live_count;
  }
  void TearDown() override {
    while (g_value_stack.count) StackDrop();
    g_value_stack = saved_;
    EXPECT_EQ(heap_->live_count, live_before_);
    HeapTest::TearDown();
  }
  Value slots_[4] = {};
  ValueStack saved_{};
  uint32_t live_before_ = 0;
};

uint32_t Refs(Value v) { return AsObject(v)->ref_count; }

TEST_F(ValueStackTest, PushRetainsPopHandsOver) {
  Value f = MakeFloat(1.5);
  StackPush(f);
  EXPECT_EQ(Refs(f), 2u);
  EXPECT_EQ(g_value_stack.count, 1u);
  Value popped = StackPop();
  EXPECT_EQ(popped, f);
  EXPECT_EQ(Refs(f), 2u);  // the stack's reference is now ours
  EXPECT_EQ(g_value_stack.count, 0u);
  ReleaseValue(popped);
  StackPushOwned(f);  // our last reference goes to the stack
  EXPECT_EQ(Refs(f), 1u);
  StackDrop();  // and the drop frees it
  EXPECT_EQ(heap_->live_count, live_before_);
  EXPECT_FALSE(HasPendingError());
}

TEST_F(ValueStackTest, PeeksAreBorrowedAndCountFromTheTop) {
  Value f = MakeFloat(2.5);
  StackPush(MakeInt(10));
  StackPush(NilValue());
  StackPushOwned(f);
  EXPECT_EQ(StackPeek(), f);
  EXPECT_EQ(StackPeekAt(0), StackPeek());
  EXPECT_EQ(StackPeekAt(1), NilValue());
  EXPECT_EQ(StackPeekAt(2), MakeInt(10));
  EXPECT_EQ(Refs(f), 1u);
  EXPECT_EQ(slots_[0], MakeInt(10));  // slot i is the i-th from the bottom
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(StackPeekAt(3), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
  EXPECT_EQ(StackPeekAt(UINT32_MAX), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
  EXPECT_EQ(g_value_stack.count, 3u);
}

TEST_F(ValueStackTest, FullStackRefusesPushes) {
  for (int i = 0; i < 4; i++) StackPush(MakeInt(i));
  Value f = MakeFloat(3.5);
  StackPush(f);
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
  EXPECT_EQ(Refs(f), 1u);  // not retained
  EXPECT_EQ(g_value_stack.count, 4u);
  EXPECT_EQ(StackPeek(), MakeInt(3));
  // An owned push hands its reference over even when refused, so the stack
  // drops it rather than leaking it.
  RetainValue(f);
  StackPushOwned(f);
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
  EXPECT_EQ(Refs(f), 1u);
  EXPECT_EQ(g_value_stack.count, 4u);
  ReleaseValue(f);
}

TEST_F(ValueStackTest, EmptyStackFaults) {
  EXPECT_EQ(StackPop(), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
  StackDrop();
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
  EXPECT_EQ(StackPeek(), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
  EXPECT_EQ(StackPeekAt(0), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
  EXPECT_EQ(g_value_stack.count, 0u);
}

TEST_F(ValueStackTest, NoStackInstalledFaultsInsteadOfCrashing) {
  g_value_stack = {nullptr, 0, 0};
  StackPush(MakeInt(1));
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
  EXPECT_EQ(StackPop(), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_STACK);
}

TEST_F(ValueStackTest, DumpPrintsFromTheTopDown) {
  Value f = MakeFloat(0.25);
  StackPush(MakeInt(5));
  StackPush(NilValue());
  StackPushOwned(f);
  char expected[256];
  std::snprintf(expected, sizeof expected, " %p  [2] Value=0.25\n %p  [1] Value=nil\n %p  [0] Value=5\n",
                reinterpret_cast<void*>(f), reinterpret_cast<void*>(NilValue()),
                reinterpret_cast<void*>(MakeInt(5)));
  testing::internal::CaptureStdout();
  StackDump();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(g_value_stack.count, 3u);
  EXPECT_EQ(Refs(f), 1u);
}

// A running fiber with no stack yet, installed as the scheduler installs
// one: g_value_stack is the fiber's (empty) record.
class ValueStackGrowthTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    saved_ = g_value_stack;
    saved_fiber_ = g_current_fiber;
    fiber_ = static_cast<Fiber*>(std::calloc(1, sizeof(Fiber)));
    fiber_->state = FIBER_RUNNING;
    fiber_->top_handler = -1;
    fiber_->limits = LimitsBlock{DEFAULT_STACK_SLOTS, 8, 0, 0};
    g_current_fiber = fiber_;
    g_value_stack = {fiber_->value_stack, 0, fiber_->capacity};
    live_before_ = heap_->live_count;
  }
  void TearDown() override {
    while (g_value_stack.count) StackDrop();
    ClearPendingError();
    g_current_fiber = saved_fiber_;
    g_value_stack = saved_;
    std::free(fiber_->value_stack);
    std::free(fiber_);
    EXPECT_EQ(heap_->live_count, live_before_);
    HeapTest::TearDown();
  }
  // The installed record and the fiber's own agree.
  void ExpectInSync() const {
    EXPECT_EQ(g_value_stack.slots, fiber_->value_stack);
    EXPECT_EQ(g_value_stack.capacity, fiber_->capacity);
  }
  Fiber* fiber_ = nullptr;
  Fiber* saved_fiber_ = nullptr;
  ValueStack saved_{};
  uint32_t live_before_ = 0;
};

TEST_F(ValueStackGrowthTest, TheFirstPushAllocatesThenFullStacksDoubleKeepingEveryValue) {
  EXPECT_EQ(fiber_->value_stack, nullptr);
  StackPush(MakeInt(0));
  ASSERT_NE(fiber_->value_stack, nullptr);
  EXPECT_EQ(fiber_->capacity, FIRST_STACK_SLOTS);
  ExpectInSync();
  // Boxed values too, so that a lost or doubled reference shows.
  std::vector<uint32_t> capacities = {FIRST_STACK_SLOTS};
  const uint32_t n = 20 * FIRST_STACK_SLOTS + 3;
  for (uint32_t i = 1; i < n; i++) {
    if (i % 2) StackPushOwned(MakeFloat(i + 0.5));
    else StackPush(MakeInt(i));
    if (g_value_stack.capacity != capacities.back()) capacities.push_back(g_value_stack.capacity);
  }
  EXPECT_FALSE(HasPendingError());
  ExpectInSync();
  for (size_t k = 1; k < capacities.size(); k++) EXPECT_EQ(capacities[k], 2 * capacities[k - 1]) << k;
  ASSERT_EQ(g_value_stack.count, n);
  for (uint32_t i = 0; i < n; i++) {
    const Value v = g_value_stack.slots[i];
    if (i % 2) {
      ASSERT_TRUE(IsFloat(v)) << i;
      EXPECT_EQ(FloatOf(AsObject(v)), i + 0.5) << i;
      EXPECT_EQ(Refs(v), 1u) << i;
    } else {
      EXPECT_EQ(v, MakeInt(i)) << i;
    }
  }
}

TEST_F(ValueStackGrowthTest, AtTheLimitPushesStillRaiseStackError) {
  // Below, at and past the first allocation, and a limit no doubling hits.
  for (uint32_t limit : {1u, FIRST_STACK_SLOTS - 1, FIRST_STACK_SLOTS, FIRST_STACK_SLOTS + 1, 100u}) {
    while (g_value_stack.count) StackDrop();
    std::free(fiber_->value_stack);
    fiber_->value_stack = nullptr;
    fiber_->capacity = 0;
    fiber_->limits.stack_limit = limit;
    g_value_stack = {nullptr, 0, 0};
    EXPECT_EQ(StackRoom(), limit) << "room counts to the limit, not to the slots allocated";
    for (uint32_t i = 0; i < limit; i++) StackPush(MakeInt(i));
    EXPECT_FALSE(HasPendingError()) << limit;
    EXPECT_EQ(g_value_stack.capacity, limit) << "the last growth is cut at the limit";
    ExpectInSync();
    EXPECT_EQ(StackRoom(), 0u);
    EXPECT_EQ(StackLimit(), limit);

    Value f = MakeFloat(3.5);
    StackPush(f);
    EXPECT_EQ(TakePendingCode(), ERR_STACK) << limit;
    EXPECT_EQ(Refs(f), 1u) << "not retained";
    RetainValue(f);
    StackPushOwned(f);
    EXPECT_EQ(TakePendingCode(), ERR_STACK) << limit;
    EXPECT_EQ(Refs(f), 1u) << "the owned reference is dropped, not leaked";
    ReleaseValue(f);
    EXPECT_EQ(g_value_stack.count, limit);
    EXPECT_EQ(g_value_stack.capacity, limit);
    EXPECT_EQ(StackPeek(), MakeInt(limit - 1));
  }
}

TEST_F(ValueStackGrowthTest, OnlyTheRunningFibersOwnStackGrows) {
  // A stack installed without its owner running (or with no fiber at all)
  // keeps its capacity as its limit.
  Value slots[2] = {};
  for (Fiber* running : {fiber_, static_cast<Fiber*>(nullptr)}) {
    g_current_fiber = running;
    g_value_stack = {slots, 0, 2};
    EXPECT_EQ(StackLimit(), 2u);
    StackPush(MakeInt(1));
    StackPush(MakeInt(2));
    StackPush(MakeInt(3));
    EXPECT_EQ(TakePendingCode(), ERR_STACK);
    EXPECT_EQ(g_value_stack.slots, slots);
    EXPECT_EQ(g_value_stack.capacity, 2u);
    EXPECT_EQ(g_value_stack.count, 2u);
    g_value_stack.count = 0;
  }
  g_current_fiber = fiber_;
  g_value_stack = {fiber_->value_stack, 0, fiber_->capacity};
  EXPECT_EQ(fiber_->value_stack, nullptr);
}

}  // namespace
}  // namespace kestro
