// The call paths: type names, argument checks, the compiled-entry test,
// the generic call by callee kind (built-ins, bound methods, async and
// compiled functions), and the nested and guarded calls of native code.
#include <gtest/gtest.h>

#include <string>

#include "core/array.h"
#include "core/class.h"
#include "core/fiber_frames.h"
#include "core/hash.h"
#include "core/log.h"
#include "support/assembler.h"
#include "vm/call.h"

namespace kestro::test {
namespace {

class CallPathsTest : public VmTest {
 protected:
  // Runs body with a running fiber whose one frame does nothing.
  Fiber* HostFrame() {
    // Native calls need a current fiber to push their frames on. The frame made here is not run by
    // the tests; it makes frame_count 1, the value they expect again once a call has finished or
    // failed.
    Assembler a;
    a.Op(OP_RETURN_NIL);
    return StartFiber(Keep(a.Function("host", 0)));
  }
  std::string ErrorText() const {
    // The message is a member of the exception object, found by its name hash. It is returned as a
    // copied string, so it stays valid after the exception is cleared; a member that is no string
    // gives "".
    Value e = MemberGet(fiber_->pending_exception, HashName("Error"));
    return IsString(e) ? StringText(AsObject(e)) : "";
  }
};

TEST(TypeMaskNameTest, NamesMasks) {
  // Kinds are printed in a fixed order, so NIL | FLOAT | CHAR reads "float | nil | char". A bit
  // without a name is left out when others remain, and "unknown" is printed when nothing is left.
  const struct {
    uint32_t mask;
    const char* text;
  } cases[] = {
      {TYPE_ANY, "any"},
      {TYPE_NUMBER, "number"},
      {TYPE_ARRAY, "array"},
      {TYPE_CALLABLE, "fn"},
      {TYPE_ARRAY | TYPE_INT, "[int]"},
      {TYPE_ARRAY | TYPE_STRING, "[string]"},
      {TYPE_NIL, "nil"},
      {TYPE_BUILTIN, "builtin_function"},
      {TYPE_STREAM, "stream"},
      {TYPE_INT | TYPE_STRING, "int | string"},
      {TYPE_NIL | TYPE_FLOAT | TYPE_CHAR, "float | nil | char"},
      {TYPE_EXCEPTION | TYPE_INT, "int"},
      {TYPE_EXCEPTION, "unknown"},
      {0, "unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(TypeMaskName(c.mask), c.text) << std::hex << c.mask;
  // Four results can be used in one message.
  const char* a = TypeMaskName(TYPE_INT | TYPE_BOOL);
  const char* b = TypeMaskName(TYPE_STRING | TYPE_NIL);
  const char* c = TypeMaskName(TYPE_CLASS | TYPE_BLOCK);
  const char* d = TypeMaskName(TYPE_OBJECT | TYPE_FIBER);
  // Compared only after all four calls: with one shared buffer all four pointers would read
  // "object | fiber".
  EXPECT_STREQ(a, "int | bool");
  EXPECT_STREQ(b, "string | nil");
  EXPECT_STREQ(c, "class | block");
  EXPECT_STREQ(d, "object | fiber");
}

Value Identity(Value* args, int32_t) {
  // The result carries a reference of its own, separate from the one in the argument slot, so it
  // has to be retained before it is returned.
  RetainValue(args[0]);
  return args[0];
}

TEST_F(CallPathsTest, CheckArgumentsOfABuiltin) {
  HostFrame();
  static const TypeSignature sig = {TYPE_ANY, {TYPE_INT, TYPE_STRING | TYPE_NULLABLE, 0, 0, 0, 0}, 0};
  // One required and one optional argument, so counts 1 and 2 pass. The record begins with an
  // object header, which is why its address can serve as the callee value.
  static BuiltinDef record = {HEAP_STATIC, 0, TYPE_BUILTIN, 1, 1, 0, Identity, &sig};
  Value callee = ObjectValue(reinterpret_cast<HeapObject*>(&record));
  struct Case {
    const char* name;
    std::vector<Value> args;
    bool passes;
  };
  const Case cases[] = {
      {"one int", {MakeInt(1)}, true},
      {"int and nil for a typed parameter", {MakeInt(1), NilValue()}, true},
      {"int and string", {MakeInt(1), MakeStringCopy("s")}, true},
      {"too few", {}, false},
      {"too many", {MakeInt(1), NilValue(), NilValue()}, false},
      {"wrong type", {VALUE_TRUE}, false},
      {"null argument", {MakeInt(1), VALUE_NONE}, false},
  };
  for (const Case& c : cases) {
    // The checked words are a copy, but the reference of the string in the table is used up by
    // this pass: a failed check or the release below drops it. The rows can therefore be run once
    // only.
    std::vector<Value> args = c.args;
    bool ok = CheckArguments(callee, args.data(), static_cast<int32_t>(args.size()));
    EXPECT_EQ(ok, c.passes) << c.name;
    EXPECT_EQ(PendingCode(), c.passes ? -1 : ERR_INVALID_ARGUMENTS) << c.name;
    if (!c.passes) {
      for (Value v : args) EXPECT_EQ(v, VALUE_NONE) << c.name;  // released and cleared
    }
    // Drops what a passing check left in place. After a failed check the slots hold VALUE_NONE and
    // there is nothing more to release.
    ReleaseValueArray(args.data(), static_cast<int>(args.size()));
    ClearPendingError();
  }
}

TEST_F(CallPathsTest, CheckArgumentsOfOtherCallees) {
  HostFrame();
  // A variadic built-in takes 64 extra arguments, untyped.
  static const TypeSignature sig = {TYPE_ANY, {TYPE_INT, 0, 0, 0, 0, 0}, 0};
  static BuiltinDef variadic = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, BUILTIN_VARIADIC, 0, Identity, &sig};
  Value many[10] = {};
  for (Value& v : many) v = VALUE_TRUE;
  // Ten bools against a first mask of int: the count is within 64 and the masks of a variadic
  // record are not applied.
  EXPECT_TRUE(CheckArguments(ObjectValue(reinterpret_cast<HeapObject*>(&variadic)), many, 10));
  // A typed script function tests its required and optional parameters.
  Assembler a;
  a.Op(OP_RETURN_NIL);
  // Two parameters, of which the second can be left out. The masks are written into the function
  // object afterwards, as the assembler is given none.
  Value fn = Keep(a.Function("typed", 2, 1));
  FunctionOf(fn)->param_types[0] = TYPE_INT;
  FunctionOf(fn)->param_types[1] = TYPE_STRING | TYPE_NULLABLE;
  Value good[2] = {MakeInt(3), NilValue()};
  EXPECT_TRUE(CheckArguments(fn, good, 2));
  Value bad[2] = {MakeInt(3), MakeChar('c')};
  // The first argument fits and the char in second place does not, so the mask of an optional
  // parameter is tested when the argument is given.
  EXPECT_FALSE(CheckArguments(fn, bad, 2));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
  ClearPendingError();
  // Immediates and the null word as callees pass.
  EXPECT_TRUE(CheckArguments(MakeInt(1), bad, 0));
  EXPECT_TRUE(CheckArguments(VALUE_NONE, bad, 0));
}

TEST_F(CallPathsTest, ArgumentsMatchSignature) {
  Assembler a;
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("sig", 2));
  FunctionObject* f = FunctionOf(fn);
  Value boxed = Keep(MakeBoxedInt(int64_t(1) << 61));
  Value str = Keep(MakeStringCopy("x"));
  struct Case {
    const char* name;
    uint32_t t0, t1;
    Value a0, a1;
    bool match;
  };
  // This test is stricter than CheckArguments, which lets nil through for typed parameters and
  // accepts an int where the mask is number. Here the argument's kind must equal the mask, apart
  // from the nullable bit, and an int must be an immediate.
  const Case cases[] = {
      {"int, string", TYPE_INT, TYPE_STRING, MakeInt(1), str, true},
      {"nullable int takes an immediate", TYPE_INT | TYPE_NULLABLE, TYPE_STRING, MakeInt(1), str, true},
      {"boxed int is not an int parameter", TYPE_INT, TYPE_STRING, boxed, str, false},
      {"nil is not an int", TYPE_INT, TYPE_STRING, NilValue(), str, false},
      {"masks must be equal", TYPE_NUMBER, TYPE_STRING, MakeInt(1), str, false},
      {"bool and char", TYPE_BOOL, TYPE_CHAR, VALUE_FALSE, MakeChar('q'), true},
  };
  for (const Case& c : cases) {
    // One function serves all rows, with its masks rewritten each time; the test reads them from
    // the object at each call.
    f->param_types[0] = c.t0;
    f->param_types[1] = c.t1;
    Value args[2] = {c.a0, c.a1};
    EXPECT_EQ(ArgumentsMatchSignature(f, args, 2), c.match) << c.name;
  }
  Value args[1] = {MakeInt(1)};
  EXPECT_FALSE(ArgumentsMatchSignature(f, args, 1));  // the count must be equal
}

// ---- The generic call ------------------------------------------------------------

Value ReceiverAndArgument(Value* args, int32_t argc) {
  // argc counts the receiver: receiver * 100 + argument.
  return MakeInt(ValueToInt(args[0]) * 100 + (argc > 1 ? ValueToInt(args[1]) : 0));
}

TEST_F(CallPathsTest, BoundBuiltinGetsTheReceiverFirst) {
  HostFrame();
  Value builtin = Keep(MakeBuiltin(ReceiverAndArgument, 1, 0));
  Value bound = Keep(MakeBoundMethod(MakeInt(7), builtin));
  // Arguments are pushed first and the callee last. StackPushOwned hands its reference to the
  // stack, while a callee that the test keeps goes through StackPush.
  StackPushOwned(MakeInt(3));
  StackPush(bound);
  // The caller counts one argument and the built-in sees two, the receiver in front. 7 * 100 + 3
  // gives 703; the other order would give 307.
  Value r = CallFromStack(1);
  EXPECT_EQ(r, MakeInt(703));
}

TEST_F(CallPathsTest, BoundScriptMethodFrameLayout) {
  // The method pauses so its frame can be looked at.
  Assembler m;
  // A jump to itself. If CallValueGeneric ran the body it would not return, so reaching the checks
  // shows that it merely entered the frame.
  m.Loop(m.Here());
  Value method = Keep(m.Function("method", 2, 1));
  Value receiver = Keep(MakeStringCopy("receiver"));
  Value bound = Keep(MakeBoundMethod(receiver, method));
  Fiber* f = HostFrame();
  StackPushOwned(MakeInt(11));
  StackPush(bound);
  CallValueGeneric(1);
  ASSERT_EQ(f->frame_count, 2);
  CallFrame* frame = FrameAt(f, 1);
  // The layout is receiver, given argument, nil for the optional parameter left out, then the
  // method itself, which makes four live locals. The stack is empty afterwards because its
  // references moved into the frame.
  EXPECT_EQ(frame->locals[0], receiver);
  EXPECT_EQ(frame->locals[1], MakeInt(11));
  EXPECT_TRUE(IsNil(frame->locals[2]));
  EXPECT_EQ(frame->locals[3], method);
  EXPECT_EQ(frame->live_locals, 4);
  EXPECT_EQ(frame->function, method);
  EXPECT_EQ(g_value_stack.count, 0u);
}

TEST_F(CallPathsTest, MethodArityIsTestedBeforeArgumentsArePlaced) {
  Assembler m;
  m.Op(OP_RETURN_NIL);
  Value method = Keep(m.Function("method", 1));
  Value bound = Keep(MakeBoundMethod(Keep(MakeStringCopy("receiver")), method));
  Fiber* f = HostFrame();
  // Read after the fiber and the bound method exist and before the arguments are made, so an equal
  // count at the end means that all three strings were freed.
  const uint32_t live = g_heap->live_count;
  for (int i = 0; i < 3; i++) StackPushOwned(MakeStringCopy("argument"));
  StackPush(bound);
  CallValueGeneric(3);
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
  // The exception is a live object too. It has to be cleared before the live count is compared.
  ClearPendingError();
  EXPECT_EQ(f->frame_count, 1);
  EXPECT_EQ(g_value_stack.count, 0u);
  EXPECT_EQ(g_heap->live_count, live);
  // The next frame slot can be read only if the frame array is that large. Zero live locals there
  // means that no argument was placed before the count was refused, so nothing is left for a later
  // cleanup.
  if (f->frame_capacity > 1) {
    EXPECT_EQ(FrameAt(f, 1)->live_locals, 0);
  }
}

TEST_F(CallPathsTest, AsyncFunctionStartsAFiberWithoutRunningIt) {
  Assembler a;
  // The body would define the global "ran". Finding it nil at the end shows that the call created
  // the fiber and did not execute it.
  a.Op(OP_IMM8).U8(1).DefineGlobal("ran").Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("async", 2, 1, FN_ASYNC));
  HostFrame();
  StackPushOwned(MakeInt(5));
  StackPush(fn);
  CallValueGeneric(1);
  ASSERT_EQ(g_value_stack.count, 1u);
  Value fiber = Keep(StackPop());
  ASSERT_TRUE(IsFiber(fiber));
  Fiber* nf = FiberOf(fiber);
  // The new fiber already has its first frame filled: the argument moved into local 0, and the
  // missing optional one is nil.
  EXPECT_EQ(nf->frame_count, 1);
  EXPECT_EQ(nf->frames[0].locals[0], MakeInt(5));
  EXPECT_TRUE(IsNil(nf->frames[0].locals[1]));
  EXPECT_EQ(LookupVariable(GlobalEnvironment, HashName("ran")), NilValue());
}

TEST_F(CallPathsTest, AsyncArityIsTestedBeforeAFiberIsMade) {
  Assembler a;
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("async", 1, 1, FN_ASYNC));
  HostFrame();
  // The live count alone would miss a fiber that was made and freed again. The id counter would
  // have moved in that case.
  const uint32_t next_id = g_next_fiber_id;
  const uint32_t live = g_heap->live_count;
  StackPushOwned(MakeStringCopy("one"));
  StackPushOwned(MakeStringCopy("two"));
  StackPush(fn);
  CallValueGeneric(2);
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
  ClearPendingError();
  EXPECT_EQ(g_value_stack.count, 0u);
  EXPECT_EQ(g_next_fiber_id, next_id);
  EXPECT_EQ(g_heap->live_count, live);
}

TEST_F(CallPathsTest, NonCallableValuesAreRefused) {
  const struct {
    Value v;
    const char* text;
  } cases[] = {
      {MakeInt(4), "Call to non-callable value (got int)"},
      {Keep(MakeStringCopy("s")), "Call to non-callable value (got string)"},
      {NilValue(), "Call to non-callable value (got nil)"},
  };
  for (const auto& c : cases) {
    HostFrame();
    StackPushOwned(MakeInt(1));
    StackPushOwned(MakeInt(2));
    StackPush(c.v);
    // A failed call gives VALUE_NONE, which differs from nil, so a caller can tell it from a
    // function that returned nil.
    EXPECT_EQ(CallFromStack(2), VALUE_NONE);
    EXPECT_EQ(PendingCode(), ERR_RUNTIME);
    EXPECT_EQ(ErrorText(), c.text);
    EXPECT_EQ(g_value_stack.count, 0u);  // the arguments were dropped
    // The exception is still pending on this fiber, so each row gets a fresh one.
    DropFiber();
  }
}

TEST_F(CallPathsTest, GenericCallTestsTheFrameLimit) {
  Assembler a;
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  Fiber* f = HostFrame();
  // The host frame already uses up the limit of 1, so the very next frame is refused and the count
  // stays at 1.
  f->limits.frame_limit = 1;
  StackPush(fn);
  CallValueGeneric(0);
  EXPECT_EQ(PendingCode(), ERR_STACK);
  EXPECT_EQ(f->frame_count, 1);
}

// ---- Compiled entries ----------------------------------------------------------------

Value CompiledDouble(Value* args, int32_t argc) {
  EXPECT_EQ(argc, 1);
  // Compiled code is given one word beyond its arguments, set to VALUE_NONE. CallFunctionFast is
  // called below with an array of a single word, so it has to provide the extra one itself.
  EXPECT_EQ(args[1], VALUE_NONE);  // the extra word
  return MakeInt(ValueToInt(args[0]) * 2);
}

TEST_F(CallPathsTest, MatchingArgumentsEnterCompiledCode) {
  Assembler body;
  // The interpreted and the compiled body give different results on purpose, so the result tells
  // which one ran: 0 for the interpreter, twice the argument for the native entry.
  body.Op(OP_IMM8).U8(0).Op(OP_RETURN);  // the interpreted body gives 0
  Value fn = Keep(body.Function("twice", 1));
  FunctionObject* f = FunctionOf(fn);
  f->param_types[0] = TYPE_INT;
  f->native_entry = reinterpret_cast<void*>(&CompiledDouble);

  const uint64_t before = NativeEntryCount;
  Assembler a;
  a.Op(OP_IMM8).U8(21).Constant(fn).Call(1).Op(OP_RETURN);
  // The constant in the calling function holds a reference to fn besides the one the test keeps,
  // and this supplies it.
  RetainValue(fn);
  ASSERT_TRUE(RunToEnd(Keep(a.Function("caller", 0))));
  EXPECT_EQ(Result(), MakeInt(42));
  // The counter confirms the route independently of the result, and it must stay as it is when the
  // interpreter takes the call.
  EXPECT_EQ(NativeEntryCount, before + 1);
  DropFiber();

  // A nil argument does not match: the interpreter runs the body.
  Assembler b;
  b.Op(OP_NIL).Constant(fn).Call(1).Op(OP_RETURN);
  RetainValue(fn);
  ASSERT_TRUE(RunToEnd(Keep(b.Function("caller2", 0))));
  EXPECT_EQ(Result(), MakeInt(0));
  EXPECT_EQ(NativeEntryCount, before + 1);
  DropFiber();

  // CallFunctionFast takes the same test.
  HostFrame();
  Value args[1] = {MakeInt(5)};
  EXPECT_EQ(CallFunctionFast(fn, args, 1), MakeInt(10));
  EXPECT_EQ(NativeEntryCount, before + 2);
  // nil passes the argument check but is not an exact match.
  Value nils[1] = {NilValue()};
  EXPECT_EQ(CallFunctionFast(fn, nils, 1), MakeInt(0));
  EXPECT_EQ(NativeEntryCount, before + 2);
  // The entry was set by hand and points at an ordinary function of this program, so it is removed
  // before fn is released.
  f->native_entry = nullptr;
}

// ---- Guarded calls ----------------------------------------------------------------------

TEST_F(CallPathsTest, CallValueCatchingSwallowsAnException) {
  Assembler a;
  // The guard raises on nil, so the return behind it is not reached.
  a.Op(OP_NIL).Op(OP_GUARD).Op(OP_RETURN);
  Value raiser = Keep(a.Function("raiser", 0));
  Fiber* f = HostFrame();
  // The swallowed exception is reported on stdout, where the test looks for its code. The caller
  // sees nil, no pending flag, and the frame and the stack as they were before.
  testing::internal::CaptureStdout();
  Value r = CallValueCatching(raiser, nullptr, 0, "label");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, NilValue());
  EXPECT_FALSE(f->flags & EXCEPTION_PENDING);
  EXPECT_EQ(f->frame_count, 1);
  EXPECT_EQ(g_value_stack.count, 0u);
  EXPECT_NE(out.find("Exception (code 11)"), std::string::npos) << out;

  // Without a fiber nothing is called.
  DropFiber();
  EXPECT_EQ(CallValueCatching(raiser, nullptr, 0, "label"), NilValue());
}

TEST_F(CallPathsTest, CallValueCatchingPassesArgumentsAndResult) {
  Assembler a;
  a.GetLocal(1).Op(OP_RETURN);
  Value second = Keep(a.Function("second", 2));
  HostFrame();
  Value s = Keep(MakeStringCopy("kept"));
  Value args[2] = {MakeInt(1), s};
  Value r = CallValueCatching(second, args, 2, nullptr);
  // Compares the words, so it is the same string object and not an equal copy. The result comes
  // with its own reference, released next; the count of 1 after that shows that the call kept
  // none.
  EXPECT_EQ(r, s);
  ReleaseValue(r);
  EXPECT_EQ(AsObject(s)->ref_count, 1u);  // the caller's reference only
  // Starts at -1, so that the 0 expected below can only have been written by the call.
  int raised = -1;
  r = CallValueProtected(second, args, 2, "p", &raised);
  EXPECT_EQ(raised, 0);
  ReleaseValue(r);
}

Value InjectImpl(Value*, int32_t) {
  Fiber* f = g_current_fiber;
  // The exception already pending, if there is one, is released before it is overwritten,
  // otherwise its reference would be lost. Both flags are set together: the injected one is what
  // makes the callback boundary let the error through.
  ReleaseValue(f->pending_exception);
  f->pending_exception = NewException(ERR_CANCELLED, ErrorMessage(ERR_CANCELLED));
  f->flags |= EXCEPTION_PENDING | ERROR_INJECTED;
  return 0;
}
// Global, because its address is written into the bytecode below as a 64-bit operand and must stay
// valid while that code can run.
BuiltinDef g_inject = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, InjectImpl, nullptr};

TEST_F(CallPathsTest, AnInjectedErrorIsNotSwallowedAtACallbackBoundary) {
  Assembler a;
  a.Op(OP_CALL0_HOST).U64(reinterpret_cast<uint64_t>(&g_inject)).Op(OP_RETURN_NIL);
  Value cancelled = Keep(a.Function("cancelled", 0));
  Fiber* f = HostFrame();
  Value r = CallValueCatching(cancelled, nullptr, 0, "cb");
  EXPECT_EQ(r, NilValue());
  // Unlike the ordinary exception above, this one stays pending after the call has returned nil,
  // so a cancellation still reaches the code that made the callback.
  EXPECT_TRUE(f->flags & EXCEPTION_PENDING);
  EXPECT_TRUE(f->flags & ERROR_INJECTED);
  EXPECT_EQ(PendingCode(), ERR_CANCELLED);
  EXPECT_EQ(f->frame_count, 1);  // the callback's frame is gone
}

TEST_F(CallPathsTest, DestructorsRunScriptMethods) {
  // Destructor() { defines the global "destroyed" }
  Assembler d;
  d.Op(OP_TRUE).DefineGlobal("destroyed").Op(OP_RETURN_NIL);
  // Not wrapped in Keep: this reference is handed to the class together with the one of the name
  // string.
  Value destructor = d.Function("Destructor", 0);
  Value cls = Keep(NewClass());
  ClassMemberSet(cls, DESTRUCTOR_HASH, MEMBER_METHOD, destructor, MakeStringCopy("Destructor"));
  HostFrame();
  Value instance = NewInstance(cls);
  // Drops the last reference, and the destructor runs within this call, on the current fiber,
  // which is why HostFrame comes first. The global is there right afterwards, and the frame and
  // the stack are back at their starting values.
  ReleaseValue(instance);
  EXPECT_EQ(LookupVariable(GlobalEnvironment, HashName("destroyed")), VALUE_TRUE);
  EXPECT_EQ(fiber_->frame_count, 1);
  EXPECT_EQ(g_value_stack.count, 0u);
}

}  // namespace
}  // namespace kestro::test
