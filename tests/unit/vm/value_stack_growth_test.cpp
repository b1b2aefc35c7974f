// Value stacks that come with a fiber's first push and grow: a fiber that
// never ran has none, a deep operand stack grows (and moves) it with every
// value kept, the stack limit still raises StackError with its message,
// and a nested host call that grows the call fiber's stack leaves the
// caller's values readable where it returns.
#include <gtest/gtest.h>

#include <string>

#include "compiler/chunk.h"
#include "core/class.h"
#include "core/value_stack.h"
#include "vm/scheduler_fixture.h"

namespace kestro::test {
namespace {

Value g_inner = 0;

// Calls g_inner as the host does (on the call fiber, here nested in the
// call already running on it); its result.
Value NestedHostCallBuiltin(Value*, int32_t) {
  Value result = 0;
  Value exception = 0;
  if (HostCall(g_inner, nullptr, 0, &result, &exception, nullptr, nullptr, nullptr) != 0) {
    ReleaseValue(exception);
    return NilValue();
  }
  return result;
}

class StackGrowthTest : public SchedulerTest {
 protected:
  void TearDown() override {
    g_inner = 0;
    SchedulerTest::TearDown();
  }
  // Pushes the int 1 `depth` times and adds them all up: `depth` values on
  // the stack at once.
  static void EmitDeepSum(Assembler& a, int depth) {
    for (int i = 0; i < depth; i++) a.Imm(1);
    for (int i = 1; i < depth; i++) a.Op(OP_ADD);
  }
  // A function that collects the deep sum.
  Value CollectingDeepSum(int depth) {
    Assembler a;
    EmitDeepSum(a, depth);
    a.CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NIL);
    return Keep(a.Function("deep", 0));
  }
  // A function returning the deep sum, its recorded depth what the
  // validator would find.
  Value ReturningDeepSum(int depth) {
    Assembler a;
    EmitDeepSum(a, depth);
    a.Op(OP_RETURN);
    Value fn = Keep(a.Function("fits", 0));
    FunctionOf(fn)->chunk->max_stack = static_cast<uint16_t>(depth);
    return fn;
  }
  // A function that pushes `depth` values and returns the top one, its
  // recorded depth left at 0: the pushes meet the limit, as in a frame
  // that a call entered, not the check made when a run starts.
  Value PushingTooMany(int depth) {
    Assembler a;
    for (int i = 0; i < depth; i++) a.Imm(1);
    a.Op(OP_RETURN);
    Value fn = Keep(a.Function("over", 0));
    FunctionOf(fn)->chunk->max_stack = 0;
    return fn;
  }
  std::string ErrorText() const {
    Value e = MemberGet(fiber_->pending_exception, HashName("Error"));
    return IsString(e) ? StringText(AsObject(e)) : "";
  }
  // The capacity is the first allocation doubled some number of times, or
  // the limit it was cut at.
  static bool GrownByDoubling(const Fiber* f) {
    if (f->capacity == f->limits.stack_limit) return true;
    const uint32_t q = f->capacity / FIRST_STACK_SLOTS;
    return f->capacity % FIRST_STACK_SLOTS == 0 && q != 0 && (q & (q - 1)) == 0;
  }
};

TEST_F(StackGrowthTest, AFiberGetsItsStackWhenItRunsAndGrowsItToWhatItNeeds) {
  Value fn = CollectingDeepSum(300);
  Value idle = Spawn(fn);
  Value runs = SpawnQueued(fn);
  for (Value v : {idle, runs}) {
    EXPECT_EQ(FiberOf(v)->value_stack, nullptr);
    EXPECT_EQ(FiberOf(v)->capacity, 0u);
  }
  RunToCompletion();
  EXPECT_EQ(CollectedInts(), std::vector<int64_t>{300});
  const Fiber* f = FiberOf(runs);
  EXPECT_EQ(f->state, FIBER_FINISHED);
  EXPECT_NE(f->value_stack, nullptr);
  EXPECT_GE(f->capacity, 300u);
  EXPECT_LT(f->capacity, f->limits.stack_limit);
  EXPECT_TRUE(GrownByDoubling(f)) << f->capacity;
  EXPECT_EQ(FiberOf(idle)->value_stack, nullptr) << "a fiber that never ran still has no stack";
}

TEST_F(StackGrowthTest, TheLimitStillRaisesStackErrorWithItsMessage) {
  // Limits below, at and above the first allocation, and one that no
  // doubling reaches exactly.
  for (uint32_t limit : {FIRST_STACK_SLOTS - 1, FIRST_STACK_SLOTS, FIRST_STACK_SLOTS + 1, 100u}) {
    Fiber* f = StartFiber(ReturningDeepSum(static_cast<int>(limit)));
    f->limits.stack_limit = limit;
    Slice();
    EXPECT_EQ(PendingCode(), -1) << limit;
    EXPECT_EQ(f->state, FIBER_FINISHED) << limit;
    EXPECT_EQ(IntResult(), limit) << limit;
    EXPECT_EQ(f->capacity, limit) << "the last growth is cut at the limit";

    f = StartFiber(PushingTooMany(static_cast<int>(limit) + 1));
    f->limits.stack_limit = limit;
    Slice();
    EXPECT_EQ(PendingCode(), ERR_STACK) << limit;
    EXPECT_EQ(ErrorText(), ErrorMessage(ERR_STACK)) << limit;
    EXPECT_EQ(f->capacity, limit) << limit;
  }
}

TEST_F(StackGrowthTest, ANestedHostCallThatGrowsTheStackLeavesTheCallersValuesInPlace) {
  // The inner call needs far more than the first allocation: its growth
  // moves the stack under the fifty values the outer call left on it.
  Assembler inner;
  EmitDeepSum(inner, 300);
  inner.Op(OP_RETURN);
  g_inner = Keep(inner.Function("inner", 0));
  DefineBuiltin("nested", NestedHostCallBuiltin, 0);

  Assembler outer;
  for (int i = 0; i < 50; i++) outer.Imm(7);
  outer.CallGlobal("nested", 0);
  for (int i = 0; i < 50; i++) outer.Op(OP_ADD);
  outer.CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NONE);
  Chunk* chunk = outer.Finish();
  EXPECT_EQ(RunChunkInContext(chunk, GlobalEnvironment, nullptr, nullptr, nullptr), 0);
  FreeChunk(chunk);
  EXPECT_EQ(CollectedInts(), std::vector<int64_t>{50 * 7 + 300});
}

TEST_F(StackGrowthTest, AContextsLowerLimitBoundsTheCallFibersStack) {
  // One chunk whose recorded depth is over the limit (refused when its run
  // starts) and one whose pushes run into it.
  Assembler deep;
  EmitDeepSum(deep, 100);
  deep.CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NONE);
  Chunk* recorded = deep.Finish(100);
  Assembler many;
  for (int i = 0; i < 81; i++) many.Imm(1);
  many.Op(OP_RETURN_NONE);
  Chunk* pushes = many.Finish(0);
  const LimitsBlock roomy = {4096, 64, 0, 0};
  const LimitsBlock tight = {80, 64, 0, 0};
  for (Chunk* chunk : {recorded, pushes}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunChunkInContext(chunk, GlobalEnvironment, nullptr, nullptr, &tight), -3);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(ErrorMessage(ERR_STACK)), std::string::npos) << printed;
    EXPECT_EQ(RunChunkInContext(chunk, GlobalEnvironment, nullptr, nullptr, &roomy), 0);
    FreeChunk(chunk);
  }
  EXPECT_EQ(CollectedInts(), std::vector<int64_t>{100});
}

}  // namespace
}  // namespace kestro::test
