// The ready queue, the wait rule, fiber slices, cancellation, context
// tear-down and running a program to its exit code.
#include <gtest/gtest.h>

#include <cmath>

#include "core/clock.h"
#include "core/fiber_frames.h"
#include "core/layer_services.h"
#include "support/assembler.h"
#include "vm/embedding.h"
#include "vm/scheduler_fixture.h"

namespace kestro::test {
namespace {

const bool kEmulated = std::getenv("KESTRO_UNDER_EMULATOR") != nullptr;
// Upper bounds on waits are loose: a loaded machine or an emulator wakes late.
const double kLateMs = kEmulated ? 2000.0 : 500.0;

Value ReturnNilFunction(const char* name) {
  Assembler a;
  a.Op(OP_RETURN_NIL);
  return a.Function(name, 0);
}

// ---- The ready queue ------------------------------------------------------------

TEST_F(SchedulerTest, EnqueueIgnoresWhatCannotOrNeedNotBeQueued) {
  Value fn = Keep(ReturnNilFunction("f"));
  Value queued = Spawn(fn);
  ASSERT_EQ(EnqueueFiber(queued), 1);
  Value parked = Spawn(fn);
  FiberOf(parked)->state = FIBER_WAIT_IO;
  Value host = Keep(NewHostFiber(0));
  struct Case {
    const char* name;
    Value value;
  } cases[] = {
      {"null", 0}, {"not a fiber", MakeInt(3)}, {"already queued", queued},
      {"wait-io without a result", parked}, {"a fiber the host drives", host},
  };
  for (const Case& c : cases) {
    const uint32_t refs = IsHeapValue(c.value) ? AsObject(c.value)->ref_count : 0;
    EXPECT_EQ(EnqueueFiber(c.value), 1) << c.name;
    EXPECT_EQ(ReadyQueueCount(), 1u) << c.name;
    if (IsHeapValue(c.value)) {
      EXPECT_EQ(AsObject(c.value)->ref_count, refs) << c.name;
    }
  }
  // With a result to deliver, the parked fiber is queued.
  FiberOf(parked)->resume_value = MakeInt(1);
  EXPECT_EQ(EnqueueFiber(parked), 1);
  EXPECT_EQ(ReadyQueueCount(), 2u);
  EXPECT_TRUE(FiberOf(parked)->flags & QUEUED);
}

TEST_F(SchedulerTest, AFullRingGrowsAndKeepsTheOrder) {
  Value fn = Keep(ReturnNilFunction("f"));
  const uint32_t capacity = ReadyQueueCapacity();
  ASSERT_EQ(capacity, 4u);
  std::vector<Value> order;
  // Wrap the ring first so that growing has to unwrap it.
  for (int i = 0; i < 3; i++) SpawnQueued(fn);
  for (int i = 0; i < 3; i++) ReleaseValue(DequeueRunnable());
  for (uint32_t i = 0; i < 3 * capacity; i++) order.push_back(SpawnQueued(fn));
  EXPECT_EQ(ReadyQueueCount(), 3 * capacity);
  EXPECT_GE(ReadyQueueCapacity(), 3 * capacity);
  for (Value expected : order) {
    Value got = DequeueRunnable();
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(FiberOf(got)->flags & QUEUED);
    ReleaseValue(got);
  }
  EXPECT_EQ(DequeueRunnable(), 0u);
}

TEST_F(SchedulerTest, MoreFibersThanRingSlotsAllRunToCompletion) {
  // Each fiber gives up its slice twice (await nil), so the ring is full
  // while all of them are cycling through it.
  Assembler a;
  a.Op(OP_NIL).Op(OP_AWAIT).Op(OP_POP).Op(OP_NIL).Op(OP_AWAIT).Op(OP_POP);
  a.GetLocal(0).CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("worker", 1, 0));
  constexpr int kFibers = 40;
  for (int i = 0; i < kFibers; i++) {
    Value v = Spawn(fn);
    // Start it with its number as the argument.
    Fiber* f = FiberOf(v);
    CallFrame* frame = FrameAt(f, 0);
    frame->chunk = FunctionOf(fn)->chunk;
    frame->ip = 0;
    RetainValue(fn);
    frame->function = fn;
    frame->namespace_env = GlobalEnvironment;
    frame->locals[0] = MakeInt(i);
    frame->live_locals = 1;
    f->frame_count = 1;
    ASSERT_EQ(EnqueueFiber(v), 1);
  }
  RunToCompletion();
  ASSERT_EQ(Collected().size(), static_cast<size_t>(kFibers));
  std::vector<int64_t> got = CollectedInts();
  for (int i = 0; i < kFibers; i++) EXPECT_EQ(got[i], i);
  for (Value v : fibers_) EXPECT_EQ(FiberOf(v)->state, FIBER_FINISHED);
  EXPECT_EQ(ReadyQueueCount(), 0u);
}

TEST_F(SchedulerTest, AFiberThatCannotGoBackOnAFullRingIsStoppedAndNotLeaked) {
  // The fiber gives up its slice (await nil) while the ring is full and
  // may not grow: it is finished instead of lost, and the slice's
  // reference to it is dropped.
  Assembler a;
  a.Op(OP_NIL).Op(OP_AWAIT).Op(OP_POP);
  EmitCollectImm(a, 1);
  a.Op(OP_RETURN_NIL);
  Value v = SpawnQueued(Keep(a.Function("yielder", 0)));
  Value running = DequeueRunnable();
  ASSERT_EQ(running, v);
  Value filler = Keep(ReturnNilFunction("filler"));
  const uint32_t saved_limit = g_ready_ring_limit;
  g_ready_ring_limit = ReadyQueueCapacity();
  while (ReadyQueueCount() < ReadyQueueCapacity()) SpawnQueued(filler);
  RunFiberSlice(running, MonotonicMillis());
  g_ready_ring_limit = saved_limit;
  EXPECT_EQ(FiberOf(v)->state, FIBER_FINISHED);
  EXPECT_FALSE(FiberOf(v)->flags & QUEUED);
  EXPECT_TRUE(Collected().empty()) << "it never ran past the await";
  while (Value f = DequeueRunnable()) ReleaseValue(f);
}

TEST_F(SchedulerTest, DequeueDropsFinishedFibersAndParksBlockedAwaiters) {
  Value fn = Keep(ReturnNilFunction("f"));
  Value done = SpawnQueued(fn);
  FiberOf(done)->state = FIBER_FINISHED;
  Value target = Spawn(fn);
  Value waiter = Spawn(fn);
  FiberOf(waiter)->state = FIBER_WAIT_FIBER;
  FiberOf(waiter)->awaited_fiber = FiberOf(target);
  FiberOf(target)->awaiting_fiber = FiberOf(waiter);
  ASSERT_EQ(EnqueueFiber(waiter), 1);
  // The finished fiber goes; the waiter leaves the queue, parked with the
  // queue's reference, so that blocked fibers are not scanned again.
  EXPECT_EQ(DequeueRunnable(), 0u);
  EXPECT_EQ(ReadyQueueCount(), 0u);
  EXPECT_EQ(FiberOf(waiter)->parked, waiter);
  int ms = -1;
  EXPECT_FALSE(ReadyFiberWaitTime(&ms));
  // The target's slice ends it and puts the waiter back, with the result.
  RetainValue(target);
  RunFiberSlice(target, MonotonicMillis());
  EXPECT_EQ(FiberOf(target)->state, FIBER_FINISHED);
  EXPECT_EQ(FiberOf(waiter)->parked, 0u);
  EXPECT_EQ(ReadyQueueCount(), 1u);
  Value got = DequeueRunnable();
  EXPECT_EQ(got, waiter);
  EXPECT_TRUE(IsNil(FiberOf(waiter)->resume_value));
  ReleaseValue(got);
}

// A parked awaiter whose target is stopped from outside (cancelled before
// it ever ran) is not lost: it goes back on the queue and runs with nil.
TEST_F(SchedulerTest, AParkedAwaiterWakesWhenItsTargetIsCancelled) {
  Value fn = Keep(ReturnNilFunction("f"));
  Value target = Spawn(fn);
  Value waiter = Spawn(fn);
  FiberOf(waiter)->state = FIBER_WAIT_FIBER;
  FiberOf(waiter)->awaited_fiber = FiberOf(target);
  FiberOf(target)->awaiting_fiber = FiberOf(waiter);
  ASSERT_EQ(EnqueueFiber(waiter), 1);
  EXPECT_EQ(DequeueRunnable(), 0u);
  ASSERT_EQ(FiberOf(waiter)->parked, waiter);
  EXPECT_TRUE(CancelFiber(target, ERR_RUNTIME));
  EXPECT_EQ(FiberOf(waiter)->parked, 0u);
  Value got = DequeueRunnable();
  EXPECT_EQ(got, waiter);
  EXPECT_TRUE(IsNil(FiberOf(waiter)->resume_value));
  EXPECT_EQ(FiberOf(waiter)->awaited_fiber, nullptr);
  ReleaseValue(got);
}

// An awaiter that got its result and ran on keeps no link to the fiber it
// waited on, nor that fiber to it: either record may go first afterwards.
TEST_F(SchedulerTest, AResumedAwaiterAndItsTargetForgetEachOther) {
  Assembler t;
  t.Op(OP_IMM8).U8(42).Op(OP_RETURN);
  Value target = Spawn(Keep(t.Function("target", 0)));
  DefineGlobalValue("target", target);
  Assembler w;
  w.GetGlobal("target").Op(OP_AWAIT).CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NIL);
  Value waiter = SpawnQueued(Keep(w.Function("waiter", 0)));
  RunToCompletion();
  EXPECT_EQ(CollectedInts(), std::vector<int64_t>{42});
  EXPECT_EQ(FiberOf(waiter)->state, FIBER_FINISHED);
  EXPECT_EQ(FiberOf(waiter)->awaited_fiber, nullptr);
  EXPECT_EQ(FiberOf(target)->awaiting_fiber, nullptr);
}

TEST_F(SchedulerTest, WaitTimeIsTheNearestDeadline) {
  Value fn = Keep(ReturnNilFunction("f"));
  const double now = MonotonicMillis();
  FiberOf(SpawnQueued(fn))->deadline = now + 70;
  FiberOf(SpawnQueued(fn))->deadline = now + 30;
  int ms = 0;
  ASSERT_TRUE(ReadyFiberWaitTime(&ms));
  EXPECT_LE(ms, 30);
  EXPECT_GE(ms, 1);
  // A fiber without a wait makes the queue runnable.
  SpawnQueued(fn);
  EXPECT_FALSE(ReadyFiberWaitTime(&ms));
}

TEST_F(SchedulerTest, NoWorkMeansNoWait) {
  EXPECT_FALSE(HasWork());
  const double start = MonotonicMillis();
  EXPECT_EQ(WaitForNextRunnable(), 0u);
  RunToCompletion();
  EXPECT_LT(MonotonicMillis() - start, kLateMs);
  Value fn = Keep(ReturnNilFunction("f"));
  Value v = SpawnQueued(fn);
  EXPECT_TRUE(HasWork());
  Value got = WaitForNextRunnable();
  EXPECT_EQ(got, v);
  ReleaseValue(got);
  EXPECT_FALSE(HasWork());
}

// ---- Slices and the wait rule -------------------------------------------------------

// A yield without a deadline: the fiber goes back as a head that can run
// at once.
Value YieldBuiltin(Value*, int32_t) {
  Fiber* f = g_current_fiber;
  f->deadline = 0;
  ReleaseValue(f->resume_value);
  f->resume_value = NilValue();
  f->state = FIBER_SUSPENDED;
  f->flags |= LEAVE;
  return 0;
}

TEST_F(SchedulerTest, RunToCompletionLeavesWhatRunsAroundItAsItWas) {
  // Two fibers alternate through yields and zero-length sleeps (a head
  // taken at once, then one with a deadline), run from the top with
  // nothing around and from inside another fiber with its own stack.
  DefineBuiltin("yield", YieldBuiltin, 0);
  Assembler a;
  EmitCollectImm(a, 1);
  a.CallGlobal("yield", 0).Op(OP_POP);
  EmitCollectImm(a, 3);
  EmitSleep(a, 0);
  EmitCollectImm(a, 5);
  a.Op(OP_RETURN_NIL);
  Assembler b;
  EmitCollectImm(b, 2);
  b.CallGlobal("yield", 0).Op(OP_POP);
  EmitCollectImm(b, 4);
  EmitSleep(b, 0);
  EmitCollectImm(b, 6);
  b.Op(OP_RETURN_NIL);
  Value fa = Keep(a.Function("a", 0));
  Value fb = Keep(b.Function("b", 0));
  Value around = Spawn(Keep(ReturnNilFunction("around")));
  Value around_stack[4] = {MakeInt(7), MakeInt(8), 0, 0};
  Environment* const around_namespace = g_current_namespace;
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside a fiber" : "from the top");
    Collected().clear();
    SpawnQueued(fa);
    SpawnQueued(fb);
    if (inside) {
      g_current_fiber = FiberOf(around);
      SetCurrentFiberValue(around);
      g_value_stack = ValueStack{around_stack, 2, 4};
    } else {
      g_current_fiber = nullptr;
      SetCurrentFiberValue(0);
      g_value_stack = ValueStack{nullptr, 0, 0};
    }
    RunToCompletion();
    EXPECT_EQ(CollectedInts(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(g_current_fiber, inside ? FiberOf(around) : nullptr);
    EXPECT_EQ(CurrentFiberValue(), inside ? around : 0u);
    EXPECT_EQ(g_value_stack.slots, inside ? around_stack : nullptr);
    EXPECT_EQ(g_value_stack.count, inside ? 2u : 0u);
    EXPECT_EQ(g_value_stack.capacity, inside ? 4u : 0u);
    EXPECT_EQ(g_current_namespace, around_namespace);
    EXPECT_EQ(around_stack[1], MakeInt(8));
  }
  g_current_fiber = nullptr;
  SetCurrentFiberValue(0);
  g_value_stack = ValueStack{nullptr, 0, 0};
}

TEST_F(SchedulerTest, ASleeperBesideAReadyFiberWaitsForItsDeadline) {
  Assembler s;
  EmitCollectImm(s, 0);
  EmitSleep(s, 100);
  EmitCollectImm(s, 1);
  s.Op(OP_RETURN_NIL);
  Assembler r;
  EmitCollectImm(r, 2);
  r.Op(OP_RETURN_NIL);
  const double start = MonotonicMillis();
  SpawnQueued(Keep(s.Function("sleeper", 0)));
  SpawnQueued(Keep(r.Function("ready", 0)));
  RunToCompletion();
  EXPECT_EQ(CollectedInts(), (std::vector<int64_t>{0, 2, 1}));
  ASSERT_EQ(CollectTimes().size(), 3u);
  EXPECT_GE(CollectTimes()[2] - start, 99.0);
  EXPECT_LT(CollectTimes()[2] - start, 100.0 + kLateMs);
  // The ready fiber did not wait for the sleeper.
  EXPECT_LT(CollectTimes()[1] - start, 90.0);
}

TEST_F(SchedulerTest, DeadlinesWakeInOrder) {
  struct Sleeper {
    int32_t ms;
  } sleepers[] = {{70}, {30}};
  const double start = MonotonicMillis();
  for (const Sleeper& sl : sleepers) {
    Assembler a;
    EmitSleep(a, sl.ms);
    EmitCollectImm(a, sl.ms);
    a.Op(OP_RETURN_NIL);
    SpawnQueued(Keep(a.Function("sleeper", 0)));
  }
  RunToCompletion();
  ASSERT_EQ(CollectedInts(), (std::vector<int64_t>{30, 70}));
  EXPECT_GE(CollectTimes()[0] - start, 29.0);
  EXPECT_LT(CollectTimes()[0] - start, 30.0 + kLateMs);
  EXPECT_GE(CollectTimes()[1] - start, 69.0);
  EXPECT_LT(CollectTimes()[1] - start, 70.0 + kLateMs);
}

TEST_F(SchedulerTest, ASliceEndsWithTheBudgetAndTheFiberGoesBack) {
  // An endless loop gives up the VM after one slice budget.
  Assembler a;
  const uint32_t top = a.Here();
  a.Op(OP_NOP).Loop(top);
  Value v = SpawnQueued(Keep(a.Function("spin", 0)));
  ASSERT_TRUE(Step());
  Fiber* f = FiberOf(v);
  EXPECT_EQ(f->state, FIBER_RUNNING);
  EXPECT_TRUE(f->flags & QUEUED);
  EXPECT_EQ(g_current_fiber, nullptr);  // between slices nothing runs
  EXPECT_EQ(CurrentFiberValue(), 0u);
  ASSERT_TRUE(CancelFiber(v, ERR_CANCELLED));
  RunToCompletion();
  EXPECT_EQ(f->state, FIBER_FINISHED);
}

TEST_F(SchedulerTest, AFinishedFiberKeepsItsResultUnlessDetached) {
  Assembler a;
  a.Op(OP_IMM8).U8(42).Op(OP_RETURN);
  Value fn = Keep(a.Function("answer", 0));
  Value kept = SpawnQueued(fn);
  Value detached = Spawn(fn);
  FiberOf(detached)->flags |= DETACHED;
  ASSERT_EQ(EnqueueFiber(detached), 1);
  RunToCompletion();
  EXPECT_EQ(ValueToInt(FiberOf(kept)->resume_value), 42);
  EXPECT_EQ(FiberOf(detached)->resume_value, 0u);
  EXPECT_EQ(FiberOf(kept)->saved_depth, 0u);
}

// ---- Cancellation -------------------------------------------------------------

// try { <wait>; collect(0) } catch { collect(1) } finally { collect(2) }
Value GuardedWaiter(const char* wait_call, int32_t arg) {
  Assembler a;
  a.Op(OP_TRY_BEGIN);
  const uint32_t catch_hole = a.Hole16();
  a.U8(0);
  const uint32_t finally_hole = a.Hole16();
  if (arg >= 0) a.Imm(arg);
  a.CallGlobal(wait_call, arg >= 0 ? 1 : 0).Op(OP_POP);
  EmitCollectImm(a, 0);
  a.Op(OP_TRY_END);
  a.Patch16(catch_hole, a.Here());
  a.Op(OP_CATCH_BEGIN);
  EmitCollectImm(a, 1);
  a.Op(OP_CATCH_END);
  a.Patch16(finally_hole, a.Here());
  a.Op(OP_FINALLY_BEGIN);
  EmitCollectImm(a, 2);
  a.Op(OP_FINALLY_END).Op(OP_RETURN_NIL);
  Value fn = a.Function("waiter", 0);
  FunctionOf(fn)->local_count = 1;
  return fn;
}

TEST_F(SchedulerTest, CancellingAParkedFiberRunsItsFinallyButNotItsCatch) {
  struct Case {
    const char* name;
    const char* wait;
    int32_t arg;
    uint32_t parked_state;
  } cases[] = {
      {"sleeping", "sleep", 100000, FIBER_SUSPENDED},
      {"waiting on I/O", "park", -1, FIBER_WAIT_IO},
  };
  for (const Case& c : cases) {
    Value v = SpawnQueued(Keep(GuardedWaiter(c.wait, c.arg)));
    Fiber* f = FiberOf(v);
    const uint32_t refs = AsObject(v)->ref_count;
    ASSERT_TRUE(Step()) << c.name;
    ASSERT_EQ(f->state, c.parked_state) << c.name;
    if (c.parked_state == FIBER_WAIT_IO) {
      EXPECT_EQ(f->parked, v) << c.name;
      EXPECT_FALSE(f->flags & QUEUED) << c.name;
    }
    const double start = MonotonicMillis();
    EXPECT_TRUE(CancelFiber(v, ERR_CANCELLED)) << c.name;
    EXPECT_EQ(f->parked, 0u) << c.name;
    RunToCompletion();
    EXPECT_LT(MonotonicMillis() - start, kLateMs) << c.name;
    EXPECT_EQ(CollectedInts(), (std::vector<int64_t>{2})) << c.name;
    EXPECT_EQ(f->state, FIBER_FINISHED) << c.name;
    EXPECT_FALSE(f->flags & EXCEPTION_PENDING) << c.name;
    EXPECT_EQ(AsObject(v)->ref_count, refs - 1) << c.name;  // only the test's reference is left
    EXPECT_FALSE(CancelFiber(v, ERR_CANCELLED)) << c.name;
    for (Value x : Collected()) ReleaseValue(x);
    Collected().clear();
    CollectTimes().clear();
  }
}

// A host interrupt found at the start of a slice turns into Interrupted
// in the fiber before it runs on: only its finally runs, neither the rest
// of its try block nor its catch. Without one the slice goes on where the
// fiber left.
TEST_F(SchedulerTest, AnInterruptPendingAtASlicesStartRaisesInTheFiber) {
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "not interrupted");
    Value v = SpawnQueued(Keep(GuardedWaiter("sleep", 0)));
    ASSERT_TRUE(Step());  // up to the sleep
    Fiber* f = FiberOf(v);
    ASSERT_EQ(f->state, FIBER_SUSPENDED);
    if (interrupt) f->flags |= HOST_INTERRUPT;
    RunToCompletion();
    EXPECT_EQ(f->state, FIBER_FINISHED);
    EXPECT_FALSE(f->flags & HOST_INTERRUPT);
    EXPECT_EQ(CollectedInts(), interrupt ? (std::vector<int64_t>{2}) : (std::vector<int64_t>{0, 2}));
    for (Value c : Collected()) ReleaseValue(c);
    Collected().clear();
  }
}

TEST_F(SchedulerTest, CancellingAFiberThatNeverRanFinishesIt) {
  Assembler a;
  EmitCollectImm(a, 1);
  a.Op(OP_RETURN_NIL);
  Value v = SpawnQueued(Keep(a.Function("never", 0)));
  EXPECT_TRUE(CancelFiber(v, ERR_CANCELLED));
  EXPECT_EQ(FiberOf(v)->state, FIBER_FINISHED);
  RunToCompletion();
  EXPECT_TRUE(Collected().empty());
  EXPECT_FALSE(CancelFiber(v, ERR_CANCELLED));
}

TEST_F(SchedulerTest, AWaiterOfACancelledFiberIsNotLeftHanging) {
  // The awaited fiber sleeps; its awaiter gets the cancellation's end.
  Assembler t;
  EmitSleep(t, 100000);
  t.Op(OP_IMM8).U8(5).Op(OP_RETURN);
  Value target = Spawn(Keep(t.Function("target", 0)));
  RetainValue(target);
  DefineGlobalValue("t", target);
  Assembler w;
  w.GetGlobal("t").Op(OP_AWAIT).CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NIL);
  Value waiter = SpawnQueued(Keep(w.Function("waiter", 0)));
  for (int i = 0; i < 4 && FiberOf(target)->state != FIBER_SUSPENDED; i++) Step();
  ASSERT_EQ(FiberOf(target)->state, FIBER_SUSPENDED);
  ASSERT_EQ(FiberOf(waiter)->state, FIBER_WAIT_FIBER);
  const double start = MonotonicMillis();
  ASSERT_TRUE(CancelFiber(target, ERR_CANCELLED));
  RunToCompletion();
  EXPECT_LT(MonotonicMillis() - start, kLateMs);
  // The cancellation reached the awaiter as its exception: it ended there.
  EXPECT_TRUE(Collected().empty());
  EXPECT_EQ(FiberOf(target)->state, FIBER_FINISHED);
  EXPECT_EQ(FiberOf(waiter)->state, FIBER_FINISHED);
}

// ---- Registry and contexts ---------------------------------------------------------

TEST_F(SchedulerTest, FiberByIdFindsLiveFibersOnly) {
  Value fn = Keep(ReturnNilFunction("f"));
  Value v = Spawn(fn);
  const uint32_t id = FiberOf(v)->id;
  Value found = FiberById(id);
  EXPECT_EQ(found, v);
  ReleaseValue(found);
  EXPECT_TRUE(IsNil(FiberById(id + 1000)));
  FiberOf(v)->state = FIBER_FINISHED;
  EXPECT_TRUE(IsNil(FiberById(id)));
  // A released fiber leaves the registry.
  Value gone = NewFiber(fn);
  const uint32_t gone_id = FiberOf(gone)->id;
  ReleaseValue(gone);
  EXPECT_TRUE(IsNil(FiberById(gone_id)));
  EXPECT_EQ(MapGet(FiberRegistry(), gone_id), 0u);
}

TEST_F(SchedulerTest, KillContextWorkFinishesOnlyThatContextsFibers) {
  Value fn = Keep(ReturnNilFunction("f"));
  KestroContext record = {};
  KestroContext* ctx = &record;
  Value mine = SpawnQueued(fn);
  FiberOf(mine)->owner = ctx;
  Value parked = Spawn(fn);
  FiberOf(parked)->owner = ctx;
  FiberOf(parked)->state = FIBER_WAIT_IO;
  RetainValue(parked);
  FiberOf(parked)->parked = parked;  // the reference a parked slice keeps
  Value other = SpawnQueued(fn);
  EXPECT_TRUE(ContextHasWork(ctx, nullptr));
  EXPECT_EQ(KillContextWork(ctx, nullptr), 2);
  EXPECT_FALSE(ContextHasWork(ctx, nullptr));
  EXPECT_EQ(FiberOf(mine)->state, FIBER_FINISHED);
  EXPECT_EQ(FiberOf(parked)->state, FIBER_FINISHED);
  EXPECT_EQ(FiberOf(parked)->parked, 0u);
  EXPECT_EQ(AsObject(parked)->ref_count, 1u);
  EXPECT_NE(FiberOf(other)->state, FIBER_FINISHED);
}

TEST_F(SchedulerTest, FunctionInModuleFollowsTheNamespaceChain) {
  Environment* child = NewChildEnvironment(GlobalEnvironment);
  Value fn = Keep(ReturnNilFunction("f"));
  FunctionOf(fn)->globals = child;
  EXPECT_TRUE(FunctionInModule(fn, child));
  EXPECT_TRUE(FunctionInModule(fn, GlobalEnvironment));
  Environment* sibling = NewChildEnvironment(GlobalEnvironment);
  EXPECT_FALSE(FunctionInModule(fn, sibling));
  EXPECT_FALSE(FunctionInModule(MakeInt(1), GlobalEnvironment));
  FunctionOf(fn)->globals = nullptr;
  ReleaseEnvironment(sibling);
  ReleaseEnvironment(child);
}

// ---- Running a program ------------------------------------------------------------

// A program whose top level defines Main (with the given body) and the
// global "ran".
Chunk* ProgramWithMain(Value main_fn) {
  Assembler top;
  const uint16_t c = top.Const(main_fn);
  top.Op(OP_FN).U16(c).DefineGlobal("Main");
  top.Op(OP_TRUE).DefineGlobal("ran");
  top.Op(OP_RETURN_NONE);
  return top.Finish();
}

TEST_F(SchedulerTest, RunProgramGivesMainsResultAsTheExitCode) {
  struct Case {
    const char* name;
    int kind;  // 0 return 7, 1 return 3, 2 raise GuardCheck
    int expected;
  } cases[] = {{"returns 7", 0, 7}, {"returns 3", 1, 3}, {"raises", 2, ERR_GUARD_CHECK}};
  for (const Case& c : cases) {
    Assembler m;
    if (c.kind == 2) {
      m.Op(OP_NIL).Op(OP_GUARD).Op(OP_RETURN);
    } else {
      m.Op(OP_IMM8).U8(c.kind == 0 ? 7 : 3).Op(OP_RETURN);
    }
    Chunk* program = ProgramWithMain(m.Function("Main", 0));
    EXPECT_EQ(RunProgram(program, HashName("Main")), c.expected) << c.name;
    EXPECT_EQ(FiberOf(MainFiberValue())->state, FIBER_FINISHED) << c.name;
    SetMainFiberValue(0);
    g_program_chunk = nullptr;
    FreeChunk(program);
  }
}

TEST_F(SchedulerTest, RunProgramWithoutMainRunsNothing) {
  Assembler m;
  m.Op(OP_RETURN_NIL);
  Chunk* program = ProgramWithMain(m.Function("Other", 0));
  EXPECT_EQ(RunProgram(program, HashName("Main")), -1);
  EXPECT_EQ(LookupVariable(GlobalEnvironment, HashName("ran")), NilValue());
  EXPECT_EQ(RunProgram(nullptr, HashName("Main")), -2);
  g_program_chunk = nullptr;
  FreeChunk(program);
}

}  // namespace
}  // namespace kestro::test
