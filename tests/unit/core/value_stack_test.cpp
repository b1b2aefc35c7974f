// The value stack: push retains, pop hands over, drop releases, peeks are
// borrowed; the full and empty faults; the dump's line format.
#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace kestro
