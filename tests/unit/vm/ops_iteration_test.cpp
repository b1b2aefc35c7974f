// FOREACH over every kind it walks, the counted-loop instructions over
// small and boxed bounds, and YIELD / AWAIT with the scheduler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/array.h"
#include "core/class.h"
#include "core/layer_services.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "support/assembler.h"
#include "vm/compile_snippet.h"
#include "vm/ops_iteration.h"
#include "vm/scheduler_fixture.h"

namespace kestro::test {
namespace {

using IterationTest = SchedulerTest;

// f(iterable): index = -1; foreach (slot2 = value, slot3 = key or index)
// collect(value); collect(key); at the end collect(value) once more (nil
// when the loop cleared it). With second = false slot 3 is not used.
Value ForeachCollector(bool second) {
  Assembler a;
  // The index local starts at -1, which stands for "before the first element"; FOREACH moves it on
  // and keeps the loop's place in it between rounds.
  a.Op(OP_NEG_ONE).SetLocal(1);
  const uint32_t top = a.Here();
  // The operands are the value slot, the key slot or FOREACH_NO_SLOT, the slot of the iterable and
  // the index slot, followed by the 16-bit exit target.
  a.Op(OP_FOREACH).U8(2).U8(second ? 3 : FOREACH_NO_SLOT).U8(0).U8(1);
  const uint32_t end_hole = a.Hole16();
  a.GetLocal(2).CallGlobal("collect", 1).Op(OP_POP);
  if (second) a.GetLocal(3).CallGlobal("collect", 1).Op(OP_POP);
  // The jump goes back to FOREACH and not to the start of the function, because running NEG_ONE
  // again would reset the index and the loop would not end.
  a.Loop(top);
  a.Patch16(end_hole, a.Here());
  a.GetLocal(2).CallGlobal("collect", 1).Op(OP_POP);
  a.Op(OP_RETURN_NIL);
  return a.Function("walk", 1);
}

// The collected values as text: ints as digits, chars quoted, strings as
// they are, nil as "nil".
std::string CollectedText() {
  std::string out;
  // The list is read but not emptied: callers release the values and clear it themselves, after
  // the comparison.
  for (Value v : Collected()) {
    if (!out.empty()) out += ",";
    if (IsNil(v)) {
      out += "nil";
    } else if (IsChar(v)) {
      out.push_back('\'');
      out.push_back(static_cast<char>(ValueToChar(v)));
      out.push_back('\'');
    } else if (IsString(v)) {
      out += StringText(AsObject(v));
    } else if (IsInt(v)) {
      out += std::to_string(ValueToInt(v));
    } else if (IsFloat(v)) {
      // The fraction is cut off and an f appended, so 2.75 gives 2f and cannot be mistaken for the
      // int 2.
      out += std::to_string(static_cast<int>(FloatOf(AsObject(v)))) + "f";
    } else {
      // A value of another kind still leaves a mark, so it makes a comparison fail instead of
      // vanishing from the text.
      out += "?";
    }
  }
  return out;
}

// Adds an entry under a fresh key string. The hash stored with it must agree with HashName of the
// same text, since the tests later remove entries by HashName. Neither the key nor the value is
// released here.
void SetKey(Value object, const char* key, Value value) {
  Value k = MakeStringCopy(key);
  MapSet(ObjectMapOf(object), k, StringHashOf(AsObject(k)), value, 1);
}

TEST_F(IterationTest, ForeachWalksEachKind) {
  Value array = Keep(NewArray(4));
  for (int v : {10, 20, 30}) ArrayAppend(array, MakeInt(v), 0);
  Value ints = Keep(NewIntArray(2));
  // The elements go straight into the storage requested by NewIntArray(2), so no append has
  // counted them and the length must be set by hand below. More elements would need a larger
  // request.
  ArrayInts(AsObject(ints))[0] = 7;
  ArrayInts(AsObject(ints))[1] = 8;
  AsObject(ints)->length = 2;
  Value empty = Keep(NewArray(0));
  Value text = Keep(MakeStringCopy("ab"));
  Value object = Keep(NewObject());
  SetKey(object, "a", MakeInt(1));
  SetKey(object, "b", MakeInt(2));
  SetKey(object, "c", MakeInt(3));
  // Removing the middle entry leaves b out of the walk while a and c keep their insertion order,
  // hence 1,a,3,c.
  MapRemove(ObjectMapOf(object), HashName("b"), 1);
  // A class and an instance without members are accepted and give no rounds, unlike the scalars,
  // which raise an error.
  Value cls = Keep(NewClass());
  Value instance = Keep(NewInstance(cls));
  struct Case {
    const char* name;
    Value iterable;
    const char* expected;  // pairs of value, key/index; then the value after the loop
  } cases[] = {
      {"array", array, "10,0,20,1,30,2,nil"},
      {"int array", ints, "7,0,8,1,nil"},
      {"empty array", empty, "nil"},
      {"string", text, "'a',0,'b',1,nil"},
      {"object with a deleted entry", object, "1,a,3,c,nil"},
      {"instance", instance, "nil"},
      {"class", cls, "nil"},
  };
  // One function serves all the cases, so the same FOREACH instruction meets a different kind of
  // iterable on each run.
  Value fn = Keep(ForeachCollector(true));
  for (const Case& c : cases) {
    ASSERT_TRUE(RunToEnd(fn, {c.iterable})) << c.name;
    EXPECT_EQ(CollectedText(), c.expected) << c.name;
    DropFiber();
    // Collected values hold references that are dropped here, after CollectedText has read their
    // contents; clearing the list keeps them out of the next case's text.
    for (Value v : Collected()) ReleaseValue(v);
    Collected().clear();
  }
}

TEST_F(IterationTest, ForeachIndexHoldsTheMapPositionNotACount) {
  // Entries 0 and 1 deleted: the first live entry sits at position 2, and
  // the index local holds the position just past it.
  Value object = Keep(NewObject());
  SetKey(object, "a", MakeInt(1));
  SetKey(object, "b", MakeInt(2));
  SetKey(object, "c", MakeInt(3));
  MapRemove(ObjectMapOf(object), HashName("a"), 1);
  MapRemove(ObjectMapOf(object), HashName("b"), 1);
  Assembler a;
  a.Op(OP_NEG_ONE).SetLocal(1);
  a.Op(OP_FOREACH).U8(2).U8(FOREACH_NO_SLOT).U8(0).U8(1);
  const uint32_t end_hole = a.Hole16();
  // The body returns at once, so the result is the index local as it stands during the first
  // round.
  a.GetLocal(1).Op(OP_RETURN);
  a.Patch16(end_hole, a.Here());
  // If the loop found no live entry, this exit would return -1, which cannot be confused with the
  // expected position.
  a.Op(OP_NEG_ONE).Op(OP_RETURN);
  Value fn = Keep(a.Function("first", 1));
  ASSERT_TRUE(RunToEnd(fn, {object}));
  // Entry c sits at position 2, so the local holds 2 + 1 = 3. A count of the entries visited would
  // give 1 here.
  EXPECT_EQ(IntResult(), 3);
}

TEST_F(IterationTest, ForeachOverAScalarIsRefused) {
  Value fn = Keep(ForeachCollector(false));
  // An int, a bool and a char have nothing to walk. The run must stop with an error and not pass
  // for an empty loop.
  for (Value bad : {MakeInt(5), VALUE_TRUE, MakeChar('x')}) {
    EXPECT_FALSE(RunToEnd(fn, {bad}));
    EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
    DropFiber();
  }
}

// f(start, end): for i in start..end collect(i)  (locals 0 and 1)
Value RangeCollector() {
  Assembler a;
  // ITER_BEGIN checks the bounds once and jumps to the exit when the range is empty, so 5..4 never
  // reaches the body. Local 0 is both the start and the loop variable.
  a.Op(OP_ITER_BEGIN).U8(0).U8(1);
  const uint32_t exit_hole = a.Hole16();
  const uint32_t body = a.Here();
  a.GetLocal(0).CallGlobal("collect", 1).Op(OP_POP);
  // The test for another round sits at the bottom and jumps back to the body, past ITER_BEGIN. The
  // end is inclusive: for -1..1 the body sees -1, 0 and 1.
  a.Op(OP_ITER_NEXT).U8(0).U8(1).U16(body);
  a.Patch16(exit_hole, a.Here());
  a.Op(OP_RETURN_NIL);
  return a.Function("range", 2);
}

TEST_F(IterationTest, CountedLoopsOverSmallAndBoxedBounds) {
  const int64_t two60 = int64_t(1) << 60;
  struct Case {
    const char* name;
    int64_t start;
    int64_t end;
    std::vector<int64_t> expected;
  } cases[] = {
      {"5..5 runs once", 5, 5, {5}},
      {"5..4 runs no iteration", 5, 4, {}},
      {"-1..1", -1, 1, {-1, 0, 1}},
      {"across the boxed boundary", two60 - 2, two60 + 1, {two60 - 2, two60 - 1, two60, two60 + 1}},
      {"up to the largest int", INT64_MAX - 1, INT64_MAX, {INT64_MAX - 1, INT64_MAX}},
      {"from the smallest int", INT64_MIN, INT64_MIN + 1, {INT64_MIN, INT64_MIN + 1}},
  };
  // The case ending at INT64_MAX needs the loop to notice the end before it steps on, because one
  // more increment would overflow and the loop could not stop by comparing values.
  Value fn = Keep(RangeCollector());
  for (const Case& c : cases) {
    Value s = MakeInt(c.start);
    Value e = MakeInt(c.end);
    ASSERT_TRUE(RunToEnd(fn, {s, e})) << c.name;
    // The test releases its own references to the bounds once the run is over; large ints may be
    // heap values.
    ReleaseValue(s);
    ReleaseValue(e);
    std::vector<int64_t> got;
    for (Value v : Collected()) got.push_back(ValueToInt(v));
    EXPECT_EQ(got, c.expected) << c.name;
    DropFiber();
    for (Value v : Collected()) ReleaseValue(v);
    Collected().clear();
  }
}

TEST_F(IterationTest, RangeBoundsAndWidth) {
  // The widest range accepted spans 2^60 from start to end: 0..2^60 and -2^60..0 run, 0..2^60+1 is
  // refused. The distance from INT64_MIN to INT64_MAX does not even fit a signed 64-bit int, so
  // the width check must not overflow. A start above the end counts as empty whatever the
  // distance, as max..min shows.
  const int64_t two60 = int64_t(1) << 60;
  struct Case {
    const char* name;
    Value start;
    Value end;
    int expected;  // 1 runs, 0 empty, -1 refused
  } cases[] = {
      {"0..2^60 runs", MakeInt(0), MakeInt(two60), 1},
      {"0..2^60+1 is too wide", MakeInt(0), MakeInt(two60 + 1), -1},
      {"-2^60..0 runs", MakeInt(-two60), MakeInt(0), 1},
      {"the whole int range is too wide", MakeInt(INT64_MIN), MakeInt(INT64_MAX), -1},
      {"max..min is empty", MakeInt(INT64_MAX), MakeInt(INT64_MIN), 0},
      {"-1..2^62 is too wide", MakeInt(-1), MakeInt(int64_t(1) << 62), -1},
      {"a bool start", VALUE_TRUE, MakeInt(3), -1},
      {"a nil end", MakeInt(0), NilValue(), -1},
  };
  for (const Case& c : cases) {
    // Clearing first keeps an error left by an earlier case from satisfying the check below.
    ClearPendingError();
    EXPECT_EQ(IterRangeBegin(c.start, c.end), c.expected) << c.name;
    if (c.expected < 0) {
      EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS) << c.name;
    }
    ReleaseValue(c.start);
    ReleaseValue(c.end);
  }
}

TEST_F(IterationTest, ATooWideRangeStopsTheLoopBeforeTheBody) {
  Value fn = Keep(RangeCollector());
  // From INT64_MIN to 0 the width is 2^63, far above the 2^60 limit, although both bounds are
  // valid ints.
  Value s = MakeInt(INT64_MIN);
  Value e = MakeInt(0);
  EXPECT_FALSE(RunToEnd(fn, {s, e}));
  ReleaseValue(s);
  ReleaseValue(e);
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
  // An empty list shows that the error came from ITER_BEGIN, before the first collect.
  EXPECT_TRUE(Collected().empty());
}

// ---- YIELD and AWAIT ---------------------------------------------------------------

TEST_F(IterationTest, AwaitNilGivesUpTheSliceAndResumesWithNil) {
  Assembler a;
  a.Op(OP_NIL).Op(OP_AWAIT).CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NIL);
  Value v = SpawnQueued(Keep(a.Function("f", 0)));
  // A single step runs up to the await. The fiber then stays queued and in the running state, as
  // it waits for no other fiber, and the next slice carries on after the await.
  ASSERT_TRUE(Step());
  EXPECT_TRUE(Collected().empty());
  EXPECT_EQ(FiberOf(v)->state, FIBER_RUNNING);
  EXPECT_TRUE(FiberOf(v)->flags & QUEUED);
  RunToCompletion();
  EXPECT_EQ(CollectedText(), "nil");
  EXPECT_EQ(FiberOf(v)->state, FIBER_FINISHED);
}

TEST_F(IterationTest, AwaitingAFinishedFiberTwiceGivesItsResultThenNil) {
  Assembler t;
  t.Op(OP_IMM8).U8(9).Op(OP_RETURN);
  Value target = SpawnQueued(Keep(t.Function("nine", 0)));
  RunToCompletion();
  ASSERT_EQ(FiberOf(target)->state, FIBER_FINISHED);
  // The global t gets a reference of its own.
  RetainValue(target);
  DefineGlobalValue("t", target);
  Assembler m;
  for (int i = 0; i < 2; i++) m.GetGlobal("t").Op(OP_AWAIT).CallGlobal("collect", 1).Op(OP_POP);
  m.Op(OP_RETURN_NIL);
  Value main = SpawnQueued(Keep(m.Function("m", 0)));
  // Both awaits continue at once: one slice finishes the fiber.
  ASSERT_TRUE(Step());
  EXPECT_EQ(FiberOf(main)->state, FIBER_FINISHED);
  // The result is handed over once: the first await takes the 9, and the second finds the fiber
  // finished with nothing left to give.
  EXPECT_EQ(CollectedText(), "9,nil");
}

TEST_F(IterationTest, AnAsyncFunctionRunsNothingUntilAwaited) {
  Assembler g;
  EmitCollectImm(g, 1);
  g.Op(OP_IMM8).U8(5).Op(OP_RETURN);
  DefineGlobalValue("g", g.Function("g", 0, -1, FN_ASYNC));
  Assembler m;
  // The call creates the fiber and stores it in local 0 without running any of g's code.
  m.GetGlobal("g").Call(0).SetLocal(0);
  EmitCollectImm(m, 0);
  m.GetLocal(0).Op(OP_AWAIT).CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NIL);
  Value fn = Keep(m.Function("m", 0));
  // Local 0 is not a parameter, so room for it has to be declared by hand.
  FunctionOf(fn)->local_count = 1;
  SpawnQueued(fn);
  RunToCompletion();
  // The 0 is collected between the call and the await, the 1 when the await lets g run, and the 5
  // is g's result coming back.
  EXPECT_EQ(CollectedText(), "0,1,5");
}

TEST_F(IterationTest, AwaitPassesTheTargetsExceptionToTheAwaiter) {
  Assembler t;
  // GUARD raises on the nil, so g ends with an exception and never reaches its return.
  t.Op(OP_NIL).Op(OP_GUARD).Op(OP_RETURN);
  DefineGlobalValue("g", t.Function("g", 0, -1, FN_ASYNC));
  // try { await g() } catch (e) { collect(1) }
  Assembler m;
  // TRY_BEGIN takes the catch target, a byte and the finally target in that order. Both targets
  // lie ahead, so they are left as holes and patched once their blocks are placed.
  m.Op(OP_TRY_BEGIN);
  const uint32_t catch_hole = m.Hole16();
  m.U8(0);
  const uint32_t finally_hole = m.Hole16();
  m.GetGlobal("g").Call(0).Op(OP_AWAIT).Op(OP_POP);
  m.Op(OP_TRY_END);
  m.Patch16(catch_hole, m.Here());
  m.Op(OP_CATCH_BEGIN);
  EmitCollectImm(m, 1);
  m.Op(OP_CATCH_END);
  m.Patch16(finally_hole, m.Here());
  m.Op(OP_FINALLY_BEGIN).Op(OP_FINALLY_END).Op(OP_RETURN_NIL);
  Value fn = Keep(m.Function("m", 0));
  FunctionOf(fn)->local_count = 1;
  Value v = SpawnQueued(fn);
  RunToCompletion();
  EXPECT_EQ(CollectedText(), "1");
  // With the exception caught, the flag must be gone from the awaiter, or it would count as still
  // failing after its handler ran.
  EXPECT_FALSE(FiberOf(v)->flags & EXCEPTION_PENDING);
}

TEST_F(IterationTest, AwaitRefusesValuesThatAreNotFibers) {
  // Nil is not in this list, because awaiting it is allowed and gives up the slice.
  for (Value bad : {MakeInt(1), VALUE_FALSE}) {
    Assembler a;
    a.Constant(bad).Op(OP_AWAIT).Op(OP_RETURN);
    Value fn = Keep(a.Function("f", 0));
    EXPECT_FALSE(RunToEnd(fn));
    EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
    DropFiber();
  }
}

TEST_F(IterationTest, AFiberCannotAwaitItself) {
  // f(self): await self
  Assembler a;
  a.GetLocal(0).Op(OP_AWAIT).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 1));
  // The argument is the fiber itself, which exists only after Spawn, so its first frame is filled
  // in by hand here.
  Value v = Spawn(fn);
  Fiber* f = FiberOf(v);
  CallFrame* frame = &f->frames[0];
  frame->chunk = FunctionOf(fn)->chunk;
  frame->ip = 0;
  // The frame holds its own references to the function and to local 0, so each is retained before
  // it is stored.
  RetainValue(fn);
  frame->function = fn;
  frame->namespace_env = GlobalEnvironment;
  RetainValue(v);
  frame->locals[0] = v;  // a cycle the unwinding below breaks
  // Marks local 0 as holding a value, so that unwinding the frame releases it.
  frame->live_locals = 1;
  f->frame_count = 1;
  ASSERT_EQ(EnqueueFiber(v), 1);
  // A fiber waiting for itself could never be woken. The time limit catches a scheduler that idles
  // on it instead of raising an error at the await.
  const double start = MonotonicMillis();
  RunToCompletion();
  EXPECT_LT(MonotonicMillis() - start, 1000.0);
  EXPECT_EQ(f->state, FIBER_FINISHED);
  EXPECT_EQ(f->frame_count, 0);
}

TEST_F(IterationTest, AYieldedFiberLeavesTheQueueAndResumesWithAValue) {
  Assembler a;
  a.Op(OP_IMM8).U8(1).Op(OP_YIELD).CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NIL);
  Value v = SpawnQueued(Keep(a.Function("gen", 0)));
  // This returns although the fiber has not finished: a yield takes it out of the queue, while
  // awaiting nil leaves it there.
  RunToCompletion();
  Fiber* f = FiberOf(v);
  EXPECT_EQ(f->state, FIBER_YIELDED);
  EXPECT_FALSE(f->flags & QUEUED);
  EXPECT_TRUE(Collected().empty());
  // Resuming puts it back; the yield expression gives nil.
  ASSERT_EQ(EnqueueFiber(v), 1);
  RunToCompletion();
  EXPECT_EQ(CollectedText(), "nil");
  EXPECT_EQ(f->state, FIBER_FINISHED);
}

TEST_F(IterationTest, AYieldReachesAFiberThatResumedIt) {
  // A fiber waiting on the generator without AWAITED on it (the way a
  // resume waits) receives the yielded value; the generator stays yielded.
  Assembler gen;
  gen.Op(OP_IMM8).U8(3).Op(OP_YIELD).Op(OP_POP).Op(OP_IMM8).U8(4).Op(OP_RETURN);
  Value g = Spawn(Keep(gen.Function("gen", 0)));
  Assembler w;
  // The waiter's own code does not matter here; the test reads what the generator puts into its
  // resume_value.
  w.Op(OP_RETURN_NIL);
  Value waiter = Spawn(Keep(w.Function("w", 0)));
  Fiber* wf = FiberOf(waiter);
  // The two fibers are linked in both directions and the waiter is put in its waiting state by
  // hand, as no instruction has done it.
  FiberOf(g)->awaiting_fiber = wf;
  wf->awaited_fiber = FiberOf(g);
  wf->state = FIBER_WAIT_FIBER;
  ASSERT_EQ(EnqueueFiber(g), 1);
  ASSERT_TRUE(Step());
  EXPECT_EQ(FiberOf(g)->state, FIBER_YIELDED);
  EXPECT_FALSE(FiberOf(g)->flags & QUEUED);
  // Without AWAITED, the yield itself delivers its 3 to the waiter and ends the generator's slice.
  EXPECT_EQ(ValueToInt(wf->resume_value), 3);
  // Awaited, the generator runs on to its end and its result follows.
  FiberOf(g)->flags |= AWAITED;
  // The links are not set again, so the yield must have left them in place for the result 4 to
  // reach the same waiter.
  ASSERT_EQ(EnqueueFiber(g), 1);
  ASSERT_TRUE(Step());
  EXPECT_EQ(FiberOf(g)->state, FIBER_FINISHED);
  EXPECT_EQ(ValueToInt(wf->resume_value), 4);
  // The hand-made wait is undone so that the waiter does not keep pointing at the generator.
  wf->awaited_fiber = nullptr;
  wf->state = FIBER_SUSPENDED;
}

}  // namespace
}  // namespace kestro::test


// ---- Loops compiled from source -------------------------------------------------------

namespace kestro::test {
namespace {

// Compiles a script's statements and runs them as a loaded top level;
// false when they did not compile or did not run to their end.
bool RunCompiled(const char* source) {
  Chunk* chunk = CompileMainBody(source);
  if (!chunk) {
    ADD_FAILURE() << "did not compile: " << source;
    return false;
  }
  // The result is checked with EXPECT, which does not leave the function, so the chunk is freed
  // after a failed run too.
  const int rc = RunChunkInContext(chunk, GlobalEnvironment, nullptr, nullptr, nullptr);
  EXPECT_EQ(rc, 0) << source;
  FreeChunk(chunk);
  return rc == 0;
}

TEST_F(IterationTest, CompiledLoopsRunAsWritten) {
  // Each program counts its iterations in n and leaves n and the last loop
  // value in the globals out_n and out_last. In foreach (a, b in x) the
  // first name takes the element, the second its index or key.
  struct Case {
    const char* source;
    int64_t count;
    const char* last;
  } cases[] = {
      {"let n = 0; iter (i from 5 to 5) { n++; out_last = i; } out_n = n;", 1, "5"},
      {"let n = 0; iter (i from 5 to 4) { n++; out_last = i; } out_n = n;", 0, "nil"},
      {"let n = 0; iter (i from 1 to 3) { n++; out_last = i; } out_n = n;", 3, "3"},
      {"let n = 0; foreach (c in \"hey\") { n++; out_last = c; } out_n = n;", 3, "'y'"},
      {"let n = 0; foreach (c, i in \"ab\") { n++; out_last = i; } out_n = n;", 2, "1"},
      {"let n = 0; foreach (c, i in \"ab\") { n++; out_last = c; } out_n = n;", 2, "'b'"},
      {"let n = 0; foreach (c in \"\") { n++; out_last = c; } out_n = n;", 0, "nil"},
  };
  for (const Case& c : cases) {
    // Both globals are set to nil before each program. The scripts assign them without declaring
    // them, and out_last stays nil when the body never runs, so a value from an earlier program
    // cannot pass for a result.
    DefineGlobalValue("out_n", NilValue());
    DefineGlobalValue("out_last", NilValue());
    ASSERT_TRUE(RunCompiled(c.source)) << c.source;
    Value n = LookupVariable(GlobalEnvironment, HashName("out_n"));
    EXPECT_EQ(ValueToInt(n), c.count) << c.source;
    Value last = LookupVariable(GlobalEnvironment, HashName("out_last"));
    // The global keeps its own reference; this one belongs to the Collected list and is dropped by
    // the release loop below.
    RetainValue(last);
    // Putting the value in the list lets CollectedText format it, so a char appears as 'y' and an
    // index as 1.
    Collected().push_back(last);
    EXPECT_EQ(CollectedText(), c.last) << c.source;
    for (Value v : Collected()) ReleaseValue(v);
    Collected().clear();
  }
}

}  // namespace
}  // namespace kestro::test
