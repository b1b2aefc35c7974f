// Try, catch, finally and throw: handlers and their limit, completions
// carried through finally blocks, throw checks, the leave path in nested
// mode, and injected errors that run finally blocks only.
#include <gtest/gtest.h>

#include <string>

#include "core/class.h"
#include "core/hash.h"
#include "support/assembler.h"
#include "vm/call.h"

namespace kestro::test {
namespace {

// The order in which marked places of a test program ran.
std::string g_trace;

// Assembles small programs by hand, runs them in the VM and judges them by the marks left in
// g_trace, the error left pending and the result. Try lays out one try statement; Catch, Finally
// and End must be called in that order, since the first two fill in jump targets with the position
// reached so far. The nested-mode tests hand a callee to a builtin through g_probe and read back
// what it saw there.
Value MarkImpl(Value* args, int32_t) {
  g_trace += static_cast<char>(ValueToInt(args[0]));
  // A program that keeps passing its marks is stuck in a loop: stop it
  // through an interrupt, so that the test fails on its trace, not by hanging.
  if (g_trace.size() > 64) g_current_fiber->flags |= HOST_INTERRUPT;
  return 0;
}
// Mark puts the address of this object into the bytecode as a 64-bit operand, so it must stay in
// place while programs run.
BuiltinDef g_mark = {HEAP_STATIC, 0, TYPE_BUILTIN, 1, 0, 0, MarkImpl, nullptr};

// Sets the interrupt flag from inside a running program, so the interrupt falls at a known
// instruction instead of depending on timing.
Value InterruptImpl(Value*, int32_t) {
  g_current_fiber->flags |= HOST_INTERRUPT;
  return 0;
}
BuiltinDef g_interrupt = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, InterruptImpl, nullptr};

// Emits a try statement piece by piece: Try t(a, slot); body; t.Catch();
// catch body; t.Finally(); finally body; t.End().
class Try {
 public:
  // TRY_BEGIN takes the catch target, the local slot for the error and the finally target, in that
  // order. Both targets lie ahead, so they are left as holes.
  Try(Assembler& a, uint8_t slot) : a_(a) {
    a_.Op(OP_TRY_BEGIN);
    catch_hole_ = a_.Hole16();
    a_.U8(slot);
    finally_hole_ = a_.Hole16();
  }
  // TRY_END is emitted before the hole is patched, so an error jumps to CATCH_BEGIN, past the
  // instruction that closes a body which ran through.
  void Catch() {
    a_.Op(OP_TRY_END);
    a_.Patch16(catch_hole_, a_.Here());
    a_.Op(OP_CATCH_BEGIN);
  }
  // The same order as in Catch: the finally target is the FINALLY_BEGIN after CATCH_END.
  void Finally() {
    a_.Op(OP_CATCH_END);
    a_.Patch16(finally_hole_, a_.Here());
    a_.Op(OP_FINALLY_BEGIN);
  }
  void End() { a_.Op(OP_FINALLY_END); }

 private:
  // Held by reference: the assembler must outlive the Try. Nested Try objects write to the same
  // one, so the order of their calls is the nesting of the code.
  Assembler& a_;
  uint32_t catch_hole_;
  uint32_t finally_hole_;
};

class ExceptionsTest : public VmTest {
 protected:
  void SetUp() override {
    // g_trace is a global and would otherwise still hold the marks of the test before.
    VmTest::SetUp();
    g_trace.clear();
  }
  // Emits a call that adds c to g_trace. It leaves nothing on the stack, so a mark can go between
  // a pushed value and the RETURN that takes it.
  static void Mark(Assembler& a, char c) {
    a.Op(OP_IMM8).U8(static_cast<uint8_t>(c)).Op(OP_CALL1_HOST).U64(reinterpret_cast<uint64_t>(&g_mark));
  }
  // Nil is what makes the guard fail.
  static void Raise(Assembler& a) { a.Op(OP_NIL).Op(OP_GUARD); }  // GuardCheck (11)
  std::string ErrorText(Value exception) const {
    Value e = MemberGet(exception, HashName("Error"));
    return IsString(e) ? StringText(AsObject(e)) : "";
  }
  int64_t CodeOf(Value exception) const {
    // Stays -1 if ExceptionCodeOf stores no code, so the comparison in the test fails.
    int64_t code = -1;
    ExceptionCodeOf(exception, &code);
    return code;
  }
  Value Global(const char* name) { return LookupVariable(GlobalEnvironment, HashName(name)); }
};

TEST_F(ExceptionsTest, CatchTakesTheErrorAndTheVariableIsNilAfterwards) {
  Assembler a;
  Try t(a, 4);
  Mark(a, 'a');
  Raise(a);
  Mark(a, 'x');
  t.Catch();
  Mark(a, 'c');
  // The error is copied to a global inside the catch block, because local 4 reads nil once the try
  // statement is over.
  a.GetLocal(4).DefineGlobal("caught");
  t.Finally();
  Mark(a, 'f');
  t.End();
  Mark(a, 'e');
  a.GetLocal(4).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 0));
  ASSERT_TRUE(RunToEnd(fn));
  // The x after the raise is missing: body, catch, finally and the code behind run in turn.
  EXPECT_EQ(g_trace, "acfe");
  EXPECT_EQ(CodeOf(Global("caught")), ERR_GUARD_CHECK);
  EXPECT_TRUE(IsNil(Result()));
  EXPECT_EQ(fiber_->top_handler, -1);
}

TEST_F(ExceptionsTest, UnwindingPopsFramesAndStackValues) {
  // The callee raises two frames down; the caller's handler gets it with
  // the stack back at the depth of its try.
  Assembler inner;
  // Two values left on the callee's stack, so that unwinding has something to drop in both frames.
  inner.Op(OP_IMM8).U8(1).Op(OP_IMM8).U8(2);
  Raise(inner);
  Value raiser = Keep(inner.Function("raiser", 0));
  Assembler a;
  a.Op(OP_IMM8).U8(50);  // below the try: stays
  Try t(a, 0);
  // At the raise the stack holds the 50, the 60 and the callee's 1 and 2; the catch block must
  // find the 50 alone.
  a.Op(OP_IMM8).U8(60).Constant(raiser).Call(0);
  t.Catch();
  Mark(a, 'c');
  t.Finally();
  t.End();
  a.Op(OP_RETURN);
  // Constant takes over a reference, and Keep holds the one from creation, so the function needs a
  // second.
  RetainValue(raiser);
  Value fn = Keep(a.Function("f", 0));
  ASSERT_TRUE(RunToEnd(fn));
  EXPECT_EQ(Result(), MakeInt(50));
  EXPECT_EQ(g_value_stack.count, 1u);
  EXPECT_EQ(g_trace, "c");
}

TEST_F(ExceptionsTest, ReturnInsideTryRunsFinallyThenReturnsTheValue) {
  Assembler a;
  Try t(a, 0);
  // TRY_LEAVE takes the kind of exit, the number of trys to leave and a jump target, which is 0
  // here as a return does not jump. The 7 has to survive the finally block, which pushes a 9 of
  // its own and stores it in local 1.
  a.Op(OP_IMM8).U8(7).Op(OP_TRY_LEAVE).U8(TRY_LEAVE_RETURN).U8(1).U16(0);
  t.Catch();
  t.Finally();
  Mark(a, 'f');
  a.Op(OP_IMM8).U8(9).SetLocal(1);
  t.End();
  Mark(a, 'x');
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  ASSERT_TRUE(RunToEnd(fn));
  EXPECT_EQ(Result(), MakeInt(7));
  EXPECT_EQ(g_trace, "f");
}

TEST_F(ExceptionsTest, BreakOutOfTwoTrysRunsBothFinallyBlocksInnerFirst) {
  Assembler a;
  Try outer(a, 0);
  Try inner(a, 1);
  // Two trys to leave. The target is patched behind the end of the outer one, so x and y, which
  // follow the inner and outer statements, are skipped.
  a.Op(OP_TRY_LEAVE).U8(TRY_LEAVE_BREAK).U8(2);
  uint32_t target_hole = a.Hole16();
  inner.Catch();
  inner.Finally();
  Mark(a, '1');
  inner.End();
  Mark(a, 'x');
  outer.Catch();
  outer.Finally();
  Mark(a, '2');
  outer.End();
  Mark(a, 'y');
  a.Patch16(target_hole, a.Here());
  Mark(a, 'b');
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  ASSERT_TRUE(RunToEnd(fn));
  EXPECT_EQ(g_trace, "12b");
}

TEST_F(ExceptionsTest, ReturnInsideFinallyIsRefused) {
  Assembler a;
  Try t(a, 0);
  t.Catch();
  t.Finally();
  // The try body is empty, so the finally body is entered without an error, and the refusal is the
  // first one. The 1 pushed as a return value must be gone afterwards, as the stack count of 0
  // checks.
  a.Op(OP_IMM8).U8(1).Op(OP_TRY_LEAVE).U8(TRY_LEAVE_RETURN).U8(1).U16(0);
  t.End();
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  EXPECT_FALSE(RunToEnd(fn));
  EXPECT_EQ(PendingCode(), ERR_RUNTIME);
  EXPECT_EQ(ErrorText(fiber_->pending_exception), "control may not leave a finally body");
  EXPECT_EQ(fiber_->top_handler, -1);
  EXPECT_EQ(g_value_stack.count, 0u);
}

// A return from a catch block of a try statement that sits in the finally
// body of another: the jump would leave that finally body too, so it is
// refused, and the finally body does not start over. The refusal then
// travels like any exception: through the inner finally to the outer catch.
TEST_F(ExceptionsTest, ReturnFromATryInsideAFinallyBodyIsRefused) {
  Assembler a;
  Try outer(a, 0);
  {
    Try middle(a, 1);
    middle.Catch();
    middle.Finally();
    Mark(a, 'm');
    {
      Try inner(a, 2);
      Raise(a);
      inner.Catch();
      a.Op(OP_IMM8).U8(5).Op(OP_TRY_LEAVE).U8(TRY_LEAVE_RETURN).U8(2).U16(0);
      inner.Finally();
      Mark(a, 'i');
      inner.End();
    }
    middle.End();
  }
  outer.Catch();
  Mark(a, 'c');
  outer.Finally();
  outer.End();
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  ASSERT_TRUE(RunToEnd(fn));
  // m as the middle finally starts, i from the inner finally after the refusal, c in the outer
  // catch. A second m would mean that the middle finally had started over.
  EXPECT_EQ(g_trace, "mic");
  EXPECT_EQ(fiber_->top_handler, -1);
}

TEST_F(ExceptionsTest, TwentyFourOpenTrysWorkAndTheTwentyFifthRaises) {
  for (int open : {24, 25}) {
    Assembler a;
    std::vector<uint32_t> catch_holes;
    for (int i = 0; i < open; i++) {
      a.Op(OP_TRY_BEGIN);
      // Only the catch target is kept for patching; the finally target stays 0. The body leaves by
      // a plain RETURN, not by TRY_LEAVE, so no finally block is run on the way out.
      catch_holes.push_back(a.Hole16());
      a.U8(0).U16(0);
    }
    Mark(a, 'b');
    a.Op(OP_IMM8).U8(1).Op(OP_RETURN);
    const uint32_t handler = a.Here();
    a.Op(OP_CATCH_BEGIN);
    Mark(a, 'c');
    a.GetLocal(0).Op(OP_RETURN);
    // The trys share one handler, so the trace is the same whichever of them catches.
    for (uint32_t hole : catch_holes) a.Patch16(hole, handler);
    Value fn = Keep(a.Function("f", 0));
    // SetUp clears the trace once per test, but this loop runs two programs.
    g_trace.clear();
    ASSERT_TRUE(RunToEnd(fn)) << open;
    if (open == 24) {
      EXPECT_EQ(g_trace, "b");
      EXPECT_EQ(Result(), MakeInt(1));
    } else {
      // Raised before the body, caught by the innermost open try.
      EXPECT_EQ(g_trace, "c");
      EXPECT_EQ(CodeOf(Result()), ERR_RUNTIME);
    }
    EXPECT_EQ(fiber_->top_handler, -1);  // the return popped them all
    DropFiber();
  }
}

TEST_F(ExceptionsTest, ThrowInsideFinallyDropsWhatItCarriedAndGoesOutward) {
  Value exception = Keep(NewException(42, "from finally"));
  Assembler a;
  Try outer(a, 0);
  Try inner(a, 1);
  // A string, so that the value being carried is a heap object and losing it would show in the
  // live count.
  a.Constant(MakeStringCopy("carried return value")).Op(OP_TRY_LEAVE).U8(TRY_LEAVE_RETURN).U8(1).U16(0);
  inner.Catch();
  inner.Finally();
  Mark(a, 'f');
  a.Constant(exception).Op(OP_THROW);
  inner.End();
  outer.Catch();
  Mark(a, 'c');
  a.GetLocal(0).DefineGlobal("caught");
  outer.Finally();
  outer.End();
  a.Op(OP_IMM8).U8(8).Op(OP_RETURN);
  RetainValue(exception);
  Value fn = Keep(a.Function("f", 0));
  // Counted once the function and its constants exist, and compared after DropFiber, so that
  // neither the program nor the fiber shows up as a difference.
  uint32_t live = g_heap->live_count;
  ASSERT_TRUE(RunToEnd(fn));
  EXPECT_EQ(g_trace, "fc");
  EXPECT_EQ(Result(), MakeInt(8));
  EXPECT_EQ(Global("caught"), exception);
  DropFiber();
  EXPECT_EQ(g_heap->live_count, live);  // the carried string is gone
}

TEST_F(ExceptionsTest, ThrowRequiresAnExceptionInstance) {
  // It has no parent, so its instances do not descend from Exception.
  Value plain_class = Keep(NewClass());
  const struct {
    const char* name;
    Value v;
  } refused[] = {
      {"nil", NilValue()},
      {"string", Keep(MakeStringCopy("text"))},
      {"class", plain_class},
      {"instance of another class", Keep(NewInstance(plain_class))},
  };
  for (const auto& c : refused) {
    Assembler a;
    // Keep or the fixture still refers to the value after the function has taken over its
    // reference.
    RetainValue(c.v);
    a.Constant(c.v).Op(OP_THROW);
    Value fn = Keep(a.Function("f", 0));
    EXPECT_FALSE(RunToEnd(fn)) << c.name;
    EXPECT_EQ(PendingCode(), ERR_TYPE_MISMATCH) << c.name;
    EXPECT_EQ(ErrorText(fiber_->pending_exception), "throw requires an Exception (or subclass) instance") << c.name;
    DropFiber();
  }
}

TEST_F(ExceptionsTest, SubclassesSevenLevelsDownAreThrowableEightAreNot) {
  // chain[n] is n parent links below the Exception class, which is chain[0].
  std::vector<Value> chain = {ExceptionClass()};
  for (int depth = 1; depth <= 8; depth++) {
    Value c = Keep(NewClass());
    // The parent field owns a reference, apart from the one Keep holds.
    RetainValue(chain.back());
    ClassOf(c)->parent = chain.back();
    chain.push_back(c);
  }
  // From chain[7] the check reaches Exception after seven links, and the instance itself becomes
  // the pending exception. From chain[8] it would take eight, so the throw ends in a type
  // mismatch.
  for (int depth : {7, 8}) {
    Value instance = Keep(NewInstance(chain[depth]));
    Assembler a;
    RetainValue(instance);
    a.Constant(instance).Op(OP_THROW);
    Value fn = Keep(a.Function("f", 0));
    EXPECT_FALSE(RunToEnd(fn));
    if (depth == 7) {
      EXPECT_EQ(fiber_->pending_exception, instance);
    } else {
      EXPECT_EQ(PendingCode(), ERR_TYPE_MISMATCH);
    }
    DropFiber();
  }
}

TEST_F(ExceptionsTest, HandlerInstructionsWithoutAHandler) {
  const uint8_t raising[] = {OP_CATCH_END, OP_FINALLY_BEGIN};
  for (uint8_t op : raising) {
    Assembler a;
    a.Op(op).Op(OP_RETURN_NIL);
    Value fn = Keep(a.Function("f", 0));
    EXPECT_FALSE(RunToEnd(fn)) << OPCODE_INFO[op].name;
    EXPECT_EQ(PendingCode(), ERR_RUNTIME) << OPCODE_INFO[op].name;
    DropFiber();
  }
  Assembler b;
  // With no handler open these three do nothing and execution falls through to the 3. Following
  // the jump target of 0 would start the program over instead.
  b.Op(OP_FINALLY_END).Op(OP_TRY_END).Op(OP_TRY_LEAVE).U8(1).U8(1).U16(0).Op(OP_IMM8).U8(3).Op(OP_RETURN);
  Value fn = Keep(b.Function("g", 0));
  ASSERT_TRUE(RunToEnd(fn));
  EXPECT_EQ(Result(), MakeInt(3));
}

// ---- Injected errors --------------------------------------------------------------

TEST_F(ExceptionsTest, HostInterruptInsideTryCatchRunsOnlyFinally) {
  Assembler a;
  Try t(a, 0);
  // The builtin returns normally and only leaves a flag behind; the VM turns that into the error
  // before the x can be marked.
  a.Op(OP_CALL0_HOST).U64(reinterpret_cast<uint64_t>(&g_interrupt));
  Mark(a, 'x');
  t.Catch();
  Mark(a, 'c');
  t.Finally();
  Mark(a, 'f');
  t.End();
  Mark(a, 'y');
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  EXPECT_FALSE(RunToEnd(fn));
  EXPECT_EQ(g_trace, "f");
  EXPECT_EQ(PendingCode(), ERR_INTERRUPTED);
  // The mark of an injected error: catch blocks are passed over, and the propagation below ends
  // the fiber quietly.
  EXPECT_TRUE(fiber_->flags & ERROR_INJECTED);
  testing::internal::CaptureStdout();
  PropagateFiberException(fiber_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no unhandled report
  EXPECT_EQ(fiber_->state, FIBER_FINISHED);
  EXPECT_FALSE(fiber_->flags & (EXCEPTION_PENDING | ERROR_INJECTED));
  EXPECT_EQ(fiber_->frame_count, 0);
}

TEST_F(ExceptionsTest, CancellationOfAParkedFiberRunsFinallyBlocksOnly) {
  // The fiber is parked inside two nested trys; an injected Cancelled
  // error runs both finally blocks and neither catch block.
  Assembler a;
  Try outer(a, 0);
  Try inner(a, 1);
  // Jumps to itself, so the program stays inside both trys until an error is injected.
  a.Loop(a.Here());
  inner.Catch();
  Mark(a, 'c');
  inner.Finally();
  Mark(a, '1');
  inner.End();
  outer.Catch();
  Mark(a, 'C');
  outer.Finally();
  Mark(a, '2');
  outer.End();
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  Fiber* f = StartFiber(fn);
  // With a quantum of 1, Slice gives up the endless loop and returns to the test.
  f->quantum = 1;
  Slice();
  // Handlers are numbered from 0, so 1 means that both trys are open.
  ASSERT_EQ(f->top_handler, 1);
  f->pending_exception = NewException(ERR_CANCELLED, ErrorMessage(ERR_CANCELLED));
  // Both flags are needed: the first makes the next slice unwind, the second keeps it out of the
  // catch blocks.
  f->flags |= EXCEPTION_PENDING | ERROR_INJECTED;
  Slice();
  EXPECT_EQ(g_trace, "12");
  EXPECT_EQ(PendingCode(), ERR_CANCELLED);
  testing::internal::CaptureStdout();
  PropagateFiberException(f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(f->state, FIBER_FINISHED);
}

TEST_F(ExceptionsTest, AnUncaughtExceptionIsReported) {
  Assembler a;
  Raise(a);
  Value fn = Keep(a.Function("f", 0));
  EXPECT_FALSE(RunToEnd(fn));
  // Capturing starts after the run, so the text can only come from PropagateFiberException.
  testing::internal::CaptureStdout();
  PropagateFiberException(fiber_);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unhandled exception (code 11): Guard-check"), std::string::npos) << out;
  EXPECT_EQ(fiber_->state, FIBER_FINISHED);  // host mode: the fiber ends, the process goes on
}

TEST_F(ExceptionsTest, AnAwaiterInheritsTheException) {
  Assembler a;
  Raise(a);
  Value fn = Keep(a.Function("f", 0));
  EXPECT_FALSE(RunToEnd(fn));
  // A zeroed fiber that never runs; its waiting state and the link to it are set by hand, and only
  // what propagation writes into it is looked at.
  Fiber awaiting = {};
  awaiting.state = FIBER_WAIT_FIBER;
  fiber_->awaiting_fiber = &awaiting;
  PropagateFiberException(fiber_);
  EXPECT_TRUE(awaiting.flags & EXCEPTION_PENDING);
  EXPECT_EQ(CodeOf(awaiting.pending_exception), ERR_GUARD_CHECK);
  EXPECT_EQ(fiber_->state, FIBER_FINISHED);
  EXPECT_EQ(fiber_->awaiting_fiber, nullptr);
  // The awaiter received a reference of its own, and a fiber on the C++ stack has nobody else to
  // release it.
  ReleaseValue(awaiting.pending_exception);
}

// ---- Nested mode ------------------------------------------------------------------

struct NestedProbe {
  Value callee;
  // The top handler index just after the nested run came back. Tests start it at -2, which is
  // neither a handler index nor the -1 for none open.
  int32_t handler_seen;
  bool pending_seen;
  // What CallNested returned: VALUE_NONE when the callee ended in an exception.
  Value result;
};
// The builtin is called without arguments, so the test and CallNestedImpl meet here. Each nested
// test fills it in before running.
NestedProbe g_probe;

// Runs the callee with no arguments in nested mode and notes the fiber's state before returning,
// since the outer run may catch the exception and change that state as soon as it has control
// again.
Value CallNestedImpl(Value*, int32_t) {
  StackPush(g_probe.callee);
  g_probe.result = CallNested(0);
  g_probe.handler_seen = g_current_fiber->top_handler;
  g_probe.pending_seen = (g_current_fiber->flags & EXCEPTION_PENDING) != 0;
  return g_probe.result;
}
BuiltinDef g_call_nested = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, CallNestedImpl, nullptr};

TEST_F(ExceptionsTest, NestedRunLeavesTheOuterHandlersToTheCaller) {
  Assembler inner;
  Mark(inner, 'i');
  Raise(inner);
  // The starting -2 and false differ from the values expected below, so a builtin that was never
  // called fails the test.
  g_probe = {Keep(inner.Function("inner", 0)), -2, false, 1};

  Assembler a;
  Try t(a, 0);
  a.Op(OP_CALL0_HOST).U64(reinterpret_cast<uint64_t>(&g_call_nested));
  Mark(a, 'x');
  t.Catch();
  Mark(a, 'c');
  t.Finally();
  t.End();
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  ASSERT_TRUE(RunToEnd(fn));
  // Inside the native caller: the exception pending, the outer handler
  // still open, no result.
  EXPECT_EQ(g_probe.result, VALUE_NONE);
  EXPECT_TRUE(g_probe.pending_seen);
  // Index 0 is the try of the outer program: the nested run failed without closing it or jumping
  // to its catch block.
  EXPECT_EQ(g_probe.handler_seen, 0);
  // Back in the outer run, its handler caught it.
  EXPECT_EQ(g_trace, "ic");
}

TEST_F(ExceptionsTest, NestedRunCatchesInsideItsOwnFrames) {
  Assembler inner;
  Try t(inner, 0);
  Raise(inner);
  t.Catch();
  Mark(inner, 'c');
  t.Finally();
  t.End();
  inner.Op(OP_IMM8).U8(5).Op(OP_RETURN);
  g_probe = {Keep(inner.Function("inner", 0)), -2, false, 0};
  Assembler a;
  // The builtin passes on the callee's 5, which becomes the value that this RETURN hands back.
  a.Op(OP_CALL0_HOST).U64(reinterpret_cast<uint64_t>(&g_call_nested)).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 0));
  ASSERT_TRUE(RunToEnd(fn));
  EXPECT_EQ(Result(), MakeInt(5));
  EXPECT_EQ(g_trace, "c");
  // The callee's own try dealt with the error, so the builtin sees an ordinary return.
  EXPECT_FALSE(g_probe.pending_seen);
}

}  // namespace
}  // namespace kestro::test
