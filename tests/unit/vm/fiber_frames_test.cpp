// A fiber's call frames allocated on demand: the first block with the
// fiber, growth up to the frame limit and its error, frame pointers that
// stay valid while a nested run pushes frames, and nothing leaked.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "core/fiber_frames.h"
#include "core/hash.h"
#include "support/assembler.h"
#include "vm/builtins.h"
#include "vm/call.h"

namespace kestro::test {
namespace {

class FiberFramesTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    saved_limits_ = *g_vm_limits;
  }
  void TearDown() override {
    VmTest::TearDown();
    *g_vm_limits = saved_limits_;
  }
  // New fibers get this frame limit.
  void SetFrameLimit(uint16_t limit) { g_vm_limits->frame_limit = limit; }

  // Defines the globals <prefix>0 .. <prefix>(n-1): each calls the next
  // with no arguments and returns its result; the last runs `last`. Returns
  // the function values, outermost first (held by the globals).
  std::vector<Value> DefineChain(const char* prefix, int n, void (*last)(Assembler&)) {
    std::vector<Value> fns;
    for (int i = 0; i < n; i++) {
      char name[32], next[32];
      std::snprintf(name, sizeof name, "%s%d", prefix, i);
      std::snprintf(next, sizeof next, "%s%d", prefix, i + 1);
      Assembler a;
      if (i + 1 < n) {
        a.CallGlobal(next, 0).Op(OP_RETURN);
      } else {
        last(a);
      }
      Value fn = a.Function(name, 0);
      DefineVariable(GlobalEnvironment, HashName(name), fn);
      fns.push_back(fn);
    }
    return fns;
  }

  LimitsBlock saved_limits_ = {};
};

TEST_F(FiberFramesTest, ANewFiberAllocatesOnlyTheFirstBlock) {
  Assembler a;
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  for (uint16_t limit : {64, 1024}) {
    SetFrameLimit(limit);
    const uint64_t before = heap_->allocated_bytes;
    Value fiber = NewFiber(fn);
    const uint64_t spent = heap_->allocated_bytes - before;
    const Fiber* f = FiberOf(fiber);
    EXPECT_EQ(f->frame_capacity, FIRST_FRAME_BLOCK) << limit;
    EXPECT_NE(f->frames, nullptr);
    EXPECT_EQ(f->try_handlers, nullptr) << "try handlers come with the first try";
    EXPECT_LE(spent, sizeof(Fiber) + sizeof(FrameStore) + sizeof(Value) * f->limits.stack_limit) << limit;
    ReleaseValue(fiber);
  }
  // The first block is cut at a smaller limit.
  SetFrameLimit(2);
  Value fiber = NewFiber(fn);
  EXPECT_EQ(FiberOf(fiber)->frame_capacity, FIRST_FRAME_BLOCK < 2 ? FIRST_FRAME_BLOCK : 2);
  ReleaseValue(fiber);
}

// rec(n, s) = rec(n + 1, s) through `call`: frame i holds n = i + 1 and s.
struct RecursionCase {
  const char* name;
  uint8_t call_op;
  uint32_t flags;
};

TEST_F(FiberFramesTest, RecursionFillsTheFramesUpToTheLimitAndThenRaises) {
  const RecursionCase kinds[] = {
      {"CALL_SELF, direct push", OP_CALL_SELF, 0},
      {"CALL_SELF, generic push", OP_CALL_SELF, FN_USES_THIS},
  };
  const uint16_t limits[] = {1, 3, 4, 5, 12, 60, 61, 100, 1024};
  for (const RecursionCase& k : kinds) {
    Assembler a;
    a.Op(OP_INC_LOCAL).U8(0).GetLocal(0).GetLocal(1).Op(k.call_op).U8(2).Op(OP_RETURN);
    Value fn = Keep(a.Function("rec", 2, -1, k.flags));
    Value s = Keep(MakeStringCopy("carried by every frame"));
    for (uint16_t limit : limits) {
      SetFrameLimit(limit);
      const uint32_t live = heap_->live_count;
      Fiber* f = StartFiber(fn, {MakeInt(0), s});
      f->quantum = 0x7fffffff;
      Slice();
      EXPECT_EQ(PendingCode(), ERR_STACK) << k.name << ", limit " << limit;
      ASSERT_EQ(f->frame_count, static_cast<int32_t>(limit)) << k.name;
      EXPECT_EQ(f->frame_capacity, static_cast<int32_t>(limit)) << k.name << ": never beyond the limit";
      for (int32_t i = 0; i < f->frame_count; i++) {
        const CallFrame* frame = FrameAt(f, i);
        ASSERT_EQ(frame->locals[0], MakeInt(i + 1)) << k.name << ", limit " << limit << ", frame " << i;
        ASSERT_EQ(frame->locals[1], s) << k.name << ", frame " << i;
        ASSERT_EQ(frame->function, fn);
      }
      EXPECT_EQ(AsObject(s)->ref_count, 2u + limit);  // and the failed call's argument on the stack
      DropFiber();
      EXPECT_EQ(AsObject(s)->ref_count, 1u) << k.name << ": every frame's locals were released";
      EXPECT_EQ(heap_->live_count, live) << k.name << ", limit " << limit;
    }
  }
}

TEST_F(FiberFramesTest, ABlockCutAtTheLimitIsTheLastEvenWhenTheLimitRises) {
  // Limit 10: the first block and a second one cut to 6 frames. Raising
  // the limit afterwards cannot extend that block in place, so the fiber
  // stays at 10 frames instead of indexing past the cut block.
  SetFrameLimit(10);
  Assembler a;
  a.Op(OP_CALL_SELF).U8(0).Op(OP_RETURN);
  Value fn = Keep(a.Function("deep", 0));
  Fiber* f = StartFiber(fn);
  f->quantum = 0x7fffffff;
  Slice();
  ASSERT_EQ(PendingCode(), ERR_STACK);
  ASSERT_EQ(f->frame_capacity, 10);
  ReleaseValue(f->pending_exception);
  f->pending_exception = 0;
  f->flags = 0;
  f->limits.frame_limit = 20;
  EXPECT_FALSE(GrowFrames(f));
  EXPECT_EQ(PendingCode(), ERR_STACK);
  EXPECT_EQ(f->frame_capacity, 10);
}

TEST_F(FiberFramesTest, TheNeighbourOfAFrameIsFoundAcrossBlockBoundaries) {
  // The call and return paths step to the frame above or below without the
  // index arithmetic of FrameAt: both must land on FrameAt's frame at every
  // index, block starts and the last frame of a cut block included.
  SetFrameLimit(200);
  Assembler a;
  a.Op(OP_RETURN_NIL);
  Fiber* f = StartFiber(Keep(a.Function("host", 0)));
  while (f->frame_capacity < 200) ASSERT_TRUE(GrowFrames(f));
  for (int32_t i = 1; i < f->frame_capacity; i++) {
    EXPECT_EQ(FrameAbove(f, FrameAt(f, i - 1), i), FrameAt(f, i)) << i;
    EXPECT_EQ(FrameBelow(f, FrameAt(f, i), i), FrameAt(f, i - 1)) << i;
  }
  EXPECT_EQ(FrameAbove(f, nullptr, 0), FrameAt(f, 0));
}

TEST_F(FiberFramesTest, PushesWithinTheReachedCapacityAllocateNothing) {
  SetFrameLimit(200);
  DefineChain("c", 150, [](Assembler& a) { a.Op(OP_IMM8).U8(9).Op(OP_RETURN); });
  Assembler l;
  const uint32_t top = l.Here();
  l.CallGlobal("c0", 0).Op(OP_POP).Loop(top);
  Value loop = Keep(l.Function("loop", 0));
  Fiber* f = StartFiber(loop);
  f->quantum = 2000;  // several runs down the chain and back
  Slice();
  ASSERT_EQ(PendingCode(), -1);
  const int32_t capacity = f->frame_capacity;
  EXPECT_GE(capacity, 151);
  EXPECT_LE(capacity, 200);
  const uint64_t spent = heap_->allocated_bytes;
  f->quantum = 20000;
  Slice();
  ASSERT_EQ(PendingCode(), -1);
  EXPECT_EQ(f->frame_capacity, capacity);
  EXPECT_EQ(heap_->allocated_bytes, spent);
}

// ---- A nested run under a live frame pointer ------------------------------

struct NestedProbe {
  Value callee;
  bool same_frame;
  bool same_local;
  int32_t capacity_before;
  int32_t capacity_inside;
  Value result;
};
NestedProbe g_probe;

// Holds the caller's frame and a pointer into its locals across a nested
// run that pushes frames past the capacity.
Value NestedImpl(Value*, int32_t) {
  Fiber* f = g_current_fiber;
  CallFrame* caller = TopFrame(f);
  Value* local = &caller->locals[0];
  const Value held = *local;
  g_probe.capacity_before = f->frame_capacity;
  StackPush(g_probe.callee);
  g_probe.result = CallNested(0);
  g_probe.same_frame = TopFrame(f) == caller;
  g_probe.same_local = *local == held && caller->locals[0] == held;
  return g_probe.result;
}
BuiltinDef g_nested = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, NestedImpl, nullptr};

// At the bottom of the nested chain: every frame of the fiber, outermost
// first.
std::vector<Value> g_seen;
Value WalkImpl(Value*, int32_t) {
  const Fiber* f = g_current_fiber;
  g_probe.capacity_inside = f->frame_capacity;
  g_seen.clear();
  for (int32_t i = 0; i < f->frame_count; i++) g_seen.push_back(FrameAt(f, i)->function);
  return 0;
}
BuiltinDef g_walk = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, WalkImpl, nullptr};

TEST_F(FiberFramesTest, ANestedRunThatGrowsTheFramesLeavesTheOuterFramesInPlace) {
  SetFrameLimit(256);
  // The nested run: 40 frames, the last one walks the fiber's frames.
  std::vector<Value> inner = DefineChain("in", 40, [](Assembler& a) {
    a.Op(OP_CALL0_HOST).U64(reinterpret_cast<uint64_t>(&g_walk)).Op(OP_IMM8).U8(7).Op(OP_RETURN);
  });
  // The outer run: five frames down, then a frame with a string in local 0
  // calls the native code that makes the nested run, and returns that
  // local afterwards (read through the interpreter's held locals).
  std::vector<Value> outer = DefineChain("out", 6, [](Assembler& a) {
    a.Constant(MakeStringCopy("held by the outer frame")).SetLocal(0);
    a.Op(OP_CALL0_HOST).U64(reinterpret_cast<uint64_t>(&g_nested)).Op(OP_POP);
    a.GetLocal(0).Op(OP_RETURN);
  });
  g_probe = {inner[0], false, false, 0, 0, 0};
  g_seen.clear();
  const uint32_t live = heap_->live_count;
  ASSERT_TRUE(RunToEnd(outer[0]));
  ASSERT_EQ(PendingCode(), -1);
  ASSERT_TRUE(IsString(Result()));
  EXPECT_STREQ(StringText(AsObject(Result())), "held by the outer frame");
  EXPECT_EQ(g_probe.result, MakeInt(7));
  EXPECT_LT(g_probe.capacity_before, 46);
  EXPECT_GE(g_probe.capacity_inside, 46) << "the nested run grew the frames";
  EXPECT_TRUE(g_probe.same_frame);
  EXPECT_TRUE(g_probe.same_local);
  std::vector<Value> expected = outer;
  expected.insert(expected.end(), inner.begin(), inner.end());
  EXPECT_EQ(g_seen, expected);
  DropFiber();
  EXPECT_EQ(heap_->live_count, live);
}

}  // namespace
}  // namespace kestro::test
