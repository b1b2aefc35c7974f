// Host calls on the call fiber (arguments, results, exceptions, nesting,
// interrupts), running a loaded chunk in a namespace, and callbacks started
// on their own fibers.
#include <gtest/gtest.h>

#include "core/array.h"
#include "core/layer_services.h"
#include "core/string.h"
#include "support/assembler.h"
#include "vm/embedding.h"
#include "vm/scheduler_fixture.h"

namespace kestro::test {
namespace {

// The builtins are plain functions with no test object at hand, so they take their inputs from
// these globals and leave what they observe in them. g_inner is borrowed: the test that sets it
// holds the function through Keep, and nothing releases it through this variable.
Value g_inner = 0;
uint32_t g_ticks = 0;
uint32_t g_quantum_seen = 0;
uint32_t g_interrupt_after = 0;
int g_inner_status = 0;
KestroContext* g_owner_seen = nullptr;
uint32_t g_permissions_seen = 0;

Value DoubleBuiltin(Value* args, int32_t) { return MakeInt(ValueToInt(args[0]) * 2); }

// Calls g_inner(x) through a host call and returns its result + 100.
Value ReenterBuiltin(Value* args, int32_t) {
  Value r = 0;
  Value exception = 0;
  // A builtin can hand back only a Value, so the status of the nested call goes into a global for
  // the test to check. The caller's argument slots are passed straight on as the one argument.
  g_inner_status = HostCall(g_inner, args, 1, &r, &exception, nullptr, nullptr, nullptr);
  // The exception is dropped here, not raised again in the outer call, so a failure of the nested
  // call shows only in g_inner_status.
  ReleaseValue(exception);
  const int64_t n = ValueToInt(r);
  ReleaseValue(r);
  return MakeInt(n + 100);
}

Value TickBuiltin(Value*, int32_t) {
  g_ticks++;
  g_quantum_seen = g_current_fiber->quantum;
  g_owner_seen = g_current_fiber->owner;
  g_permissions_seen = g_current_fiber->permission.permissions;
  // Zero means no interrupt. The equality sets the flag on one tick only, on the fiber that is
  // running the builtin, so a further tick after it would show up in the count.
  if (g_interrupt_after && g_ticks == g_interrupt_after) g_current_fiber->flags |= HOST_INTERRUPT;
  return NilValue();
}

class HostCallTest : public SchedulerTest {
 protected:
  // The globals outlive a single test, so they are reset here. The builtins are defined after the
  // base SetUp because the test functions look them up by name when they run.
  void SetUp() override {
    SchedulerTest::SetUp();
    DefineBuiltin("double", DoubleBuiltin, 1);
    DefineBuiltin("reenter", ReenterBuiltin, 1);
    DefineBuiltin("tick", TickBuiltin, 0);
    g_ticks = 0;
    g_quantum_seen = 0;
    g_interrupt_after = 0;
    g_inner_status = 0;
    g_owner_seen = nullptr;
    g_permissions_seen = 0;
  }
  void TearDown() override {
    g_inner = 0;
    SchedulerTest::TearDown();
  }
  // The state a host call must leave as it found it.
  void ExpectNothingRunning() {
    EXPECT_EQ(g_current_fiber, nullptr);
    EXPECT_EQ(CurrentFiberValue(), 0u);
    // A host call runs on another fiber's value stack, so the stack in use must be switched back
    // to the one the fixture saved.
    EXPECT_EQ(g_value_stack.slots, saved_stack_.slots);
    Fiber* cf = FiberOf(CurrentSchedulerState()->call_fiber);
    // The frame checks apply only once a call fiber exists. It is reused from call to call, so a
    // frame or an open try handler (-1 is none) left behind would be seen by the next call.
    if (cf) {
      EXPECT_EQ(cf->frame_count, 0);
      EXPECT_EQ(cf->top_handler, -1);
    }
  }
};

// fn(x) = double(x)
Value DoublingFunction() {
  Assembler a;
  a.GetLocal(0).CallGlobal("double", 1).Op(OP_RETURN);
  return a.Function("twice", 1);
}

TEST_F(HostCallTest, ArgumentsAndCalleesAreChecked) {
  Value fn = Keep(DoublingFunction());
  // As large as the refused count of 17, so that case describes real values and is turned down for
  // its number alone.
  Value args[17];
  for (Value& a : args) a = MakeInt(1);
  Value array = Keep(NewArray(0));
  struct Case {
    const char* name;
    Value fn;
    const Value* args;
    int32_t argc;
    bool initialised;
    int expected;
  } cases[] = {
      {"no VM", fn, args, 1, false, -1},
      {"17 arguments", fn, args, 17, true, -3},
      {"null arguments", fn, nullptr, 1, true, -3},
      {"an int", MakeInt(3), args, 0, true, -2},
      {"an array", array, args, 0, true, -2},
      {"the zero word", 0, args, 0, true, -2},
  };
  for (const Case& c : cases) {
    // Set on every pass, so only the first case runs with the VM marked as not initialised; the
    // line after the loop turns it on again before the fixture cleans up.
    g_vm_initialised = c.initialised;
    // Both outputs start at 99, so finding zero shows that even a refused call clears them.
    Value result = MakeInt(99);
    Value exception = MakeInt(99);
    EXPECT_EQ(HostCall(c.fn, c.args, c.argc, &result, &exception, nullptr, nullptr, nullptr), c.expected) << c.name;
    EXPECT_EQ(result, 0u) << c.name;
    EXPECT_EQ(exception, 0u) << c.name;
  }
  g_vm_initialised = true;
  ExpectNothingRunning();
}

TEST_F(HostCallTest, ResultsExceptionsAndMissingResults) {
  Value twice = Keep(DoublingFunction());
  Assembler r;
  // The guard fails on nil and raises ERR_GUARD_CHECK, so the return after it is not reached.
  r.Op(OP_NIL).Op(OP_GUARD).Op(OP_RETURN);
  Value raises = Keep(r.Function("raises", 0));
  Assembler s;
  // Calling sleep makes the fiber leave the interpreter before the function has returned, which a
  // host call reports as -5.
  s.Imm(1000).CallGlobal("sleep", 1).Op(OP_RETURN);
  Value leaves = Keep(s.Function("leaves", 0));
  Value arg = MakeInt(21);
  Value result = 0;
  Value exception = 0;
  ASSERT_EQ(HostCall(twice, &arg, 1, &result, &exception, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ValueToInt(result), 42);
  ExpectNothingRunning();

  ASSERT_EQ(HostCall(raises, nullptr, 0, &result, &exception, nullptr, nullptr, nullptr), -4);
  int64_t code = -1;
  EXPECT_TRUE(ExceptionCodeOf(exception, &code));
  EXPECT_EQ(code, ERR_GUARD_CHECK);
  ReleaseValue(exception);
  ExpectNothingRunning();
  // Without an output the exception is released, and the next call is clean.
  EXPECT_EQ(HostCall(raises, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), -4);
  ASSERT_EQ(HostCall(twice, &arg, 1, &result, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ValueToInt(result), 42);

  // A callee that leaves the interpreter gives no result; the call fiber
  // is restored and usable.
  EXPECT_EQ(HostCall(leaves, nullptr, 0, &result, &exception, nullptr, nullptr, nullptr), -5);
  EXPECT_EQ(result, 0u);
  ExpectNothingRunning();
  Fiber* cf = FiberOf(CurrentSchedulerState()->call_fiber);
  // A leave flag or resume value left on the call fiber would carry over into the next call, which
  // reuses it; the final call checks that it still gives 42.
  EXPECT_FALSE(cf->flags & LEAVE);
  EXPECT_EQ(cf->resume_value, 0u);
  ASSERT_EQ(HostCall(twice, &arg, 1, &result, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ValueToInt(result), 42);
}

TEST_F(HostCallTest, AHostFunctionThatCallsBackIntoTheVm) {
  g_inner = Keep(DoublingFunction());
  Assembler a;
  a.GetLocal(0).CallGlobal("reenter", 1).Op(OP_RETURN);
  Value outer = Keep(a.Function("outer", 1));
  Value arg = MakeInt(5);
  Value result = 0;
  // The nested HostCall starts while the outer one is still active. With 5 the inner function
  // gives 10, reenter adds 100, and the outer call returns 110.
  ASSERT_EQ(HostCall(outer, &arg, 1, &result, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(g_inner_status, 0);
  EXPECT_EQ(ValueToInt(result), 110);
  ExpectNothingRunning();
}

TEST_F(HostCallTest, AHostCallFromInsideAFiberRestoresThatFiber) {
  g_inner = Keep(DoublingFunction());
  // A scheduled fiber calls reenter(4) and collects the result twice over
  // a value it keeps on its own stack.
  Assembler a;
  // The 7 lies below the nested call's operands. reenter(4) gives 4 * 2 + 100 = 108, collected
  // first; the second collect then takes the 7, which it can find only if the fiber's own stack
  // came back intact.
  a.Op(OP_IMM8).U8(7);
  a.Op(OP_IMM8).U8(4).CallGlobal("reenter", 1).CallGlobal("collect", 1).Op(OP_POP);
  a.CallGlobal("collect", 1).Op(OP_POP).Op(OP_RETURN_NIL);
  Value v = SpawnQueued(Keep(a.Function("f", 0)));
  RunToCompletion();
  EXPECT_EQ(CollectedInts(), (std::vector<int64_t>{108, 7}));
  EXPECT_EQ(FiberOf(v)->state, FIBER_FINISHED);
  EXPECT_EQ(FiberOf(v)->owner, nullptr);
}

TEST_F(HostCallTest, AnEndlessLoopIsNotSlicedButStopsOnAHostInterrupt) {
  Assembler a;
  const uint32_t top = a.Here();
  a.CallGlobal("tick", 0).Op(OP_POP).Loop(top);
  Value spin = Keep(a.Function("spin", 0));
  // Each pass of the loop ticks once, so the interrupt comes only after far more work than one
  // slice would allow.
  g_interrupt_after = 3 * DEFAULT_SLICE_BUDGET;
  Value result = 0;
  Value exception = 0;
  ASSERT_EQ(HostCall(spin, nullptr, 0, &result, &exception, nullptr, nullptr, nullptr), -4);
  int64_t code = -1;
  EXPECT_TRUE(ExceptionCodeOf(exception, &code));
  EXPECT_EQ(code, ERR_INTERRUPTED);
  ReleaseValue(exception);
  // An exact match: the interrupt is noticed before the loop can tick again.
  EXPECT_EQ(g_ticks, g_interrupt_after);
  EXPECT_EQ(g_quantum_seen, 0x7fffffffu);
  ExpectNothingRunning();
  // Both flags must be cleared, or the next call on this fiber could begin with a stale interrupt.
  EXPECT_FALSE(FiberOf(CurrentSchedulerState()->call_fiber)->flags & (HOST_INTERRUPT | ERROR_INJECTED));
}

TEST_F(HostCallTest, TheCallFiberCarriesTheGivenPermissionsAndOwner) {
  Assembler a;
  a.CallGlobal("tick", 0).Op(OP_RETURN);
  Value fn = Keep(a.Function("probe", 0));
  KestroContext record = {};  // the call reads its interrupt flag
  KestroContext* ctx = &record;
  PermissionBlock permission = {0, 0x3, 0};
  Value result = 0;
  ASSERT_EQ(HostCall(fn, nullptr, 0, &result, nullptr, &permission, ctx, nullptr), 0);
  ReleaseValue(result);
  // The tick builtin recorded the owner from inside the call, because it is back to null on the
  // fiber once the call returns.
  EXPECT_EQ(g_owner_seen, ctx);
  EXPECT_EQ(g_permissions_seen, 0x3u);
  Fiber* cf = FiberOf(CurrentSchedulerState()->call_fiber);
  EXPECT_EQ(cf->owner, nullptr);
  EXPECT_TRUE(cf->host_fiber);
  // The call fiber is never queued, whatever wakes it.
  EXPECT_EQ(EnqueueFiber(CurrentSchedulerState()->call_fiber), 1);
  EXPECT_EQ(ReadyQueueCount(), 0u);
}

Value NativeAddOne(Value* args, int32_t) { return MakeInt(ValueToInt(args[0]) + 1); }

TEST_F(HostCallTest, CompiledCodeIsEnteredDirectlyWhenTheArgumentsMatch) {
  // f(int x): the interpreted body answers -1, the compiled entry x + 1.
  auto make = [&](uint32_t flags) {
    Assembler a;
    a.Op(OP_NEG_ONE).Op(OP_RETURN);
    Value fn = Keep(a.Function("f", 1, -1, flags));
    FunctionOf(fn)->param_types[0] = TYPE_INT;
    FunctionOf(fn)->native_entry = reinterpret_cast<void*>(&NativeAddOne);
    return fn;
  };
  Value plain = make(0);
  Value async = make(FN_ASYNC);
  Value patched = make(0);
  FunctionOf(patched)->patch = Keep(DoublingFunction());
  // Keep accounts for one reference, and the patch field needs one of its own.
  RetainValue(FunctionOf(patched)->patch);
  struct Case {
    const char* name;
    Value fn;
    Value arg;
    bool native;
    int64_t expected;  // for results that are ints
  } cases[] = {
      {"matching int argument", plain, MakeInt(4), true, 5},
      {"a nil argument", plain, NilValue(), false, -1},
      {"a patched function", patched, MakeInt(4), false, 8},
  };
  for (const Case& c : cases) {
    // The counter is a running total, so only its change across the call counts.
    const uint64_t before = NativeEntryCount;
    Value result = 0;
    ASSERT_EQ(HostCall(c.fn, &c.arg, 1, &result, nullptr, nullptr, nullptr, nullptr), 0) << c.name;
    EXPECT_EQ(NativeEntryCount - before, c.native ? 1u : 0u) << c.name;
    EXPECT_EQ(ValueToInt(result), c.expected) << c.name;
    ReleaseValue(result);
    ExpectNothingRunning();
  }
  // An async function is started, not entered: the result is its fiber.
  Value arg = MakeInt(4);
  Value result = 0;
  ASSERT_EQ(HostCall(async, &arg, 1, &result, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(IsFiber(result));
  ReleaseValue(result);
  // The entry points to an ordinary function of this test, not to code the function objects own,
  // so it is taken out before they are released.
  for (Value fn : {plain, async, patched}) FunctionOf(fn)->native_entry = nullptr;
}

// ---- Loaded chunks --------------------------------------------------------------

// A top level that loops n times (through tick) and then defines "done".
Chunk* LoopingTopLevel(int32_t n) {
  Assembler a;
  // Local 0 is the counter and local 1 the bound, and the bound itself is included: a bound of n
  // gives n + 1 ticks.
  a.Imm(0).SetLocal(0).Imm(n).SetLocal(1);
  a.Op(OP_ITER_BEGIN).U8(0).U8(1);
  // The exit address is not known until the body has been emitted, so a 16-bit hole is left here
  // and patched afterwards.
  const uint32_t exit_hole = a.Hole16();
  const uint32_t body = a.Here();
  a.CallGlobal("tick", 0).Op(OP_POP);
  a.Op(OP_ITER_NEXT).U8(0).U8(1).U16(body);
  a.Patch16(exit_hole, a.Here());
  a.Op(OP_TRUE).DefineGlobal("done").Op(OP_RETURN_NONE);
  return a.Finish();
}

TEST_F(HostCallTest, RunChunkInContextResumesALongTopLevelToItsEnd) {
  Chunk* chunk = LoopingTopLevel(3 * DEFAULT_SLICE_BUDGET);
  // The namespace is a child of the global one, so the chunk finds tick through its parent, while
  // its own definition of done must stay in the child.
  Environment* ns = NewChildEnvironment(GlobalEnvironment);
  EXPECT_EQ(RunChunkInContext(chunk, ns, nullptr, nullptr, nullptr), 0);
  // More ticks than one slice budget covers, so the top level has to be resumed until it ends. The
  // extra one comes from the inclusive bound.
  EXPECT_EQ(g_ticks, 3 * DEFAULT_SLICE_BUDGET + 1);
  EXPECT_EQ(LookupLocalVariable(ns, HashName("done")), VALUE_TRUE);
  EXPECT_EQ(LookupLocalVariable(GlobalEnvironment, HashName("done")), 0u);
  ExpectNothingRunning();
  ReleaseEnvironment(ns);
  FreeChunk(chunk);
}

TEST_F(HostCallTest, RunChunkInContextFailures) {
  Assembler r;
  r.Op(OP_NIL).Op(OP_GUARD).Op(OP_RETURN_NONE);
  Chunk* raising = r.Finish();
  Chunk* fine = LoopingTopLevel(1);
  // A top level that raises gives -3; a null chunk, a null namespace or an uninitialised VM gives
  // -2.
  EXPECT_EQ(RunChunkInContext(raising, GlobalEnvironment, nullptr, nullptr, nullptr), -3);
  ExpectNothingRunning();
  EXPECT_EQ(RunChunkInContext(nullptr, GlobalEnvironment, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(RunChunkInContext(fine, nullptr, nullptr, nullptr, nullptr), -2);
  g_vm_initialised = false;
  EXPECT_EQ(RunChunkInContext(fine, GlobalEnvironment, nullptr, nullptr, nullptr), -2);
  g_vm_initialised = true;
  // The chunk that was refused twice above still runs normally.
  EXPECT_EQ(RunChunkInContext(fine, GlobalEnvironment, nullptr, nullptr, nullptr), 0);
  FreeChunk(raising);
  FreeChunk(fine);
}

// ---- Callbacks on their own fibers -------------------------------------------------

TEST_F(HostCallTest, SpawnHandlerFiberPassesAsManyArgumentsAsDeclared) {
  Assembler none;
  EmitCollectImm(none, 0);
  none.Op(OP_RETURN_NIL);
  Assembler two;
  two.GetLocal(0).CallGlobal("collect", 1).Op(OP_POP).GetLocal(1).CallGlobal("collect", 1).Op(OP_POP);
  two.Op(OP_RETURN_NIL);
  Value none_fn = Keep(none.Function("none", 0));
  Value two_fn = Keep(two.Function("two", 2));
  struct Case {
    const char* name;
    Value fn;
    const char* expected;
  } cases[] = {
      {"no parameters", none_fn, "0"},
      {"two parameters", two_fn, "1,second"},
      {"not a script function", MakeInt(1), ""},
  };
  for (const Case& c : cases) {
    Value second = MakeStringCopy("second");
    RetainValue(second);  // the test's own reference, to watch the count
    // The call takes over one reference to the string in each case, even when the callee declares
    // no parameters or is not a function at all.
    SpawnHandlerFiber(c.fn, MakeInt(1), second);
    RunToCompletion();
    std::string got;
    for (Value v : Collected()) {
      if (!got.empty()) got += ",";
      got += IsString(v) ? StringText(AsObject(v)) : std::to_string(ValueToInt(v));
    }
    EXPECT_EQ(got, c.expected) << c.name;
    // Collected values hold references of their own, so they are released before the count is
    // checked; otherwise the string would still show more than the test's single reference.
    for (Value v : Collected()) ReleaseValue(v);
    Collected().clear();
    EXPECT_EQ(AsObject(second)->ref_count, 1u) << c.name;  // handed over and released
    ReleaseValue(second);
    EXPECT_EQ(ReadyQueueCount(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace kestro::test
