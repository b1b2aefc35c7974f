// The interpreter loop: immediates and constants, locals, globals and
// closures, the slice budget, the call and return instructions, built-in
// and host calls, and the handlers that are not there yet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/array.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/fiber_frames.h"
#include "core/object.h"
#include "core/operators.h"
#include "debug/debugger.h"
#include "support/assembler.h"
#include "vm/builtins.h"
#include "vm/call.h"

namespace kestro::test {
namespace {

class InterpreterTest : public VmTest {
 protected:
  // Runs a function of no parameters and returns its result (borrowed).
  Value Eval(Assembler& a) {
    Value fn = Keep(a.Function("eval", 0));
    EXPECT_TRUE(RunToEnd(fn));
    return Result();
  }
  // Ends a body with a LOOP onto itself: run with quantum 1, the slice
  // stops there with the frame intact.
  static void Pause(Assembler& a) { a.Loop(a.Here()); }
  Fiber* RunUntilPause(Value fn) {
    Fiber* f = StartFiber(fn);
    f->quantum = 1;
    Slice();
    EXPECT_EQ(PendingCode(), -1);
    return f;
  }
  std::string ErrorText() const {
    Value e = MemberGet(fiber_->pending_exception, HashName("Error"));
    return IsString(e) ? StringText(AsObject(e)) : "";
  }
};

// ---- Constants and immediates ---------------------------------------------

struct ImmediateCase {
  const char* name;
  std::vector<uint8_t> code;
  Value expected;
};

TEST_F(InterpreterTest, ImmediatesPushTheirValues) {
  const ImmediateCase cases[] = {
      {"NIL", {OP_NIL}, NilValue()},
      {"TRUE", {OP_TRUE}, VALUE_TRUE},
      {"FALSE", {OP_FALSE}, VALUE_FALSE},
      {"ONE", {OP_ONE}, MakeInt(1)},
      {"NEG_ONE", {OP_NEG_ONE}, MakeInt(-1)},
      {"IMM8 sign-extends", {OP_IMM8, 0xFB}, MakeInt(-5)},
      {"IMM16 sign-extends", {OP_IMM16, 0xD4, 0xFE}, MakeInt(-300)},
      {"IMM32", {OP_IMM32, 0x40, 0x42, 0x0F, 0x00}, MakeInt(1000000)},
      {"IMM_CHAR", {OP_IMM_CHAR, 0xE9, 0x00, 0x00, 0x00}, MakeChar(0xE9)},
  };
  for (const ImmediateCase& c : cases) {
    Assembler a;
    for (uint8_t b : c.code) a.U8(b);
    a.Op(OP_RETURN);
    EXPECT_EQ(Eval(a), c.expected) << c.name;
    DropFiber();
  }
}

TEST_F(InterpreterTest, StringConstantPushedTwiceGivesTwoStrings) {
  Assembler a;
  uint16_t c = a.Str("abcdefghij");  // longer than the inline text
  a.Op(OP_CONSTANT).U16(c).SetLocal(0).Op(OP_CONSTANT).U16(c).SetLocal(1);
  Pause(a);
  Value fn = Keep(a.Function("s", 0));
  Fiber* f = RunUntilPause(fn);
  Value s0 = f->frames[0].locals[0];
  Value s1 = f->frames[0].locals[1];
  Value constant = FunctionOf(fn)->chunk->constants[c];
  ASSERT_TRUE(IsString(s0));
  ASSERT_TRUE(IsString(s1));
  EXPECT_NE(s0, s1);
  EXPECT_NE(s0, constant);
  ASSERT_EQ(AsObject(s0)->ref_count, 1u);
  // An in-place append to one leaves the other and the constant alone.
  Value tail = Keep(MakeStringCopy("XYZ"));
  ASSERT_EQ(StringAppendInPlace(s0, tail), 1);
  EXPECT_STREQ(StringText(AsObject(s0)), "abcdefghijXYZ");
  EXPECT_STREQ(StringText(AsObject(s1)), "abcdefghij");
  EXPECT_STREQ(StringText(AsObject(constant)), "abcdefghij");
}

// ---- Locals --------------------------------------------------------------------

TEST_F(InterpreterTest, StoringASharedFloatCopiesItAndAnUnsharedOneIsKept) {
  // local0 = a float constant (shared with the pool: copied); local1 =
  // local0 (shared with local0: copied).
  Assembler a;
  a.Constant(MakeFloat(1.5)).SetLocal(0).GetLocal(0).SetLocal(1);
  Pause(a);
  Value fn = Keep(a.Function("f", 0));
  Fiber* f = RunUntilPause(fn);
  Value* locals = f->frames[0].locals;
  Value constant = FunctionOf(fn)->chunk->constants[0];
  ASSERT_TRUE(IsFloat(locals[0]));
  ASSERT_TRUE(IsFloat(locals[1]));
  EXPECT_NE(locals[0], constant);
  EXPECT_NE(locals[0], locals[1]);
  EXPECT_EQ(FloatOf(AsObject(locals[1])), 1.5);
  EXPECT_EQ(AsObject(locals[0])->ref_count, 1u);

  // A float whose only reference is on the stack is stored as that object.
  DropFiber();
  Assembler b;
  b.Op(OP_SET_LOCAL0);
  Pause(b);
  Value g = Keep(b.Function("g", 0));
  f = StartFiber(g);
  Value only = MakeFloat(2.5);
  StackPushOwned(only);
  f->quantum = 1;
  Slice();
  EXPECT_EQ(f->frames[0].locals[0], only);
}

TEST_F(InterpreterTest, ARunOfNilLocalsEmptiesEachSlotAndDropsItsReference) {
  // The stack holds an array the test also holds and a float only the stack
  // holds; locals 0..3 get the array, nothing, the float and a small int,
  // NIL_LOCAL 0..3 follow in a row, and local 4 is stored after the run.
  Assembler a;
  a.Op(OP_SET_LOCAL2).Op(OP_SET_LOCAL0).Op(OP_IMM8).U8(7).Op(OP_SET_LOCAL3);
  for (uint8_t s = 0; s < 4; s++) a.Op(OP_NIL_LOCAL).U8(s);
  a.Op(OP_IMM8).U8(9).SetLocal(4);
  Pause(a);
  Value fn = Keep(a.Function("n", 0));
  Fiber* f = StartFiber(fn);
  Value items = Keep(NewArray(4));
  Value only = MakeFloat(0.5);
  StackPush(items);
  StackPushOwned(only);
  f->quantum = 1;
  Slice();
  const Value* locals = f->frames[0].locals;
  for (int s = 0; s < 4; s++) EXPECT_EQ(locals[s], VALUE_NONE) << s;
  EXPECT_EQ(locals[4], MakeInt(9));
  EXPECT_EQ(AsObject(items)->ref_count, 1u);
  EXPECT_EQ(AsObject(only)->flags, HEAP_FREED);  // back in the number cache
}

TEST_F(InterpreterTest, IncrementAndDecrementLocals) {
  struct Case {
    Value start;
    uint8_t op;
    int64_t expected;
    bool boxed;
  };
  const Case cases[] = {
      {MakeInt(41), OP_INC_LOCAL, 42, false},
      {MakeInt(SMALL_INT_MAX), OP_INC_LOCAL, SMALL_INT_MAX + 1, true},
      {MakeInt(SMALL_INT_MIN), OP_DEC_LOCAL, SMALL_INT_MIN - 1, true},
      {MakeInt(-1), OP_INC_LOCAL, 0, false},
      {MakeInt(0), OP_DEC_LOCAL, -1, false},
      {MakeInt(SMALL_INT_MAX - 1), OP_INC_LOCAL, SMALL_INT_MAX, false},
      {MakeInt(SMALL_INT_MIN + 1), OP_DEC_LOCAL, SMALL_INT_MIN, false},
      {MakeInt(SMALL_INT_MAX), OP_DEC_LOCAL, SMALL_INT_MAX - 1, false},
      {MakeInt(SMALL_INT_MIN), OP_INC_LOCAL, SMALL_INT_MIN + 1, false},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.Op(c.op).U8(0).GetLocal(0).Op(OP_RETURN);
    Value fn = Keep(a.Function("inc", 1));
    ASSERT_TRUE(RunToEnd(fn, {c.start}));
    EXPECT_EQ(IntResult(), c.expected);
    EXPECT_EQ(IsHeapValue(Result()), c.boxed);
    DropFiber();
  }
  // A float changes in place when it is not shared.
  Assembler a;
  a.Op(OP_INC_LOCAL).U8(0).Op(OP_INC_LOCAL).U8(0).GetLocal(0).Op(OP_RETURN);
  Value fn = Keep(a.Function("incf", 1));
  Value x = MakeFloat(0.25);
  ASSERT_TRUE(RunToEnd(fn, {x}));
  EXPECT_EQ(ValueToFloat(Result()), 2.25);
  EXPECT_EQ(FloatOf(AsObject(x)), 0.25);  // the caller's float is untouched
  ReleaseValue(x);
}

TEST_F(InterpreterTest, IncrementOfANonNumberRaises) {
  const struct {
    Value v;
    uint8_t op;
    const char* text;
  } cases[] = {
      {VALUE_TRUE, OP_INC_LOCAL, "Cannot increment non-numeric value (got bool)"},
      {MakeChar('a'), OP_DEC_LOCAL, "Cannot decrement non-numeric value (got char)"},
  };
  for (const auto& c : cases) {
    Assembler a;
    a.Op(c.op).U8(0).Op(OP_RETURN_NIL);
    Value fn = Keep(a.Function("bad", 1));
    EXPECT_FALSE(RunToEnd(fn, {c.v}));
    EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
    EXPECT_EQ(ErrorText(), c.text);
    DropFiber();
  }
}

// ---- Globals ---------------------------------------------------------------------

TEST_F(InterpreterTest, GlobalsDefineGetAndSet) {
  Assembler a;
  a.Op(OP_IMM8).U8(1).DefineGlobal("g");
  a.Op(OP_IMM8).U8(2).DefineGlobal("g");  // rebound, with a warning
  a.Op(OP_IMM8).U8(3).SetGlobal("g");
  a.Op(OP_IMM8).U8(9).SetGlobal("undefined_one");  // warns, defines nothing
  a.GetGlobal("g").Op(OP_RETURN);
  EXPECT_EQ(Eval(a), MakeInt(3));
  EXPECT_EQ(LookupLocalVariable(GlobalEnvironment, HashName("undefined_one")), VALUE_NONE);
  DropFiber();

  Assembler b;
  b.GetGlobal("nothing_here").Op(OP_RETURN);
  EXPECT_EQ(Eval(b), NilValue());
}

TEST_F(InterpreterTest, SetGlobalRefusesAFrozenValue) {
  Assembler a;
  a.Op(OP_NIL).DefineGlobal("g");
  a.Constant(MakeStringCopy("frozen")).Op(OP_MAKE_CONST).SetGlobal("g").Op(OP_RETURN_NIL);
  Value fn = Keep(a.Function("f", 0));
  EXPECT_FALSE(RunToEnd(fn));
  EXPECT_EQ(PendingCode(), ERR_CONST_ASSIGN);
  EXPECT_TRUE(IsNil(LookupVariable(GlobalEnvironment, HashName("g"))));
  // Marking nil const leaves the shared nil storable.
  DropFiber();
  Assembler b;
  b.Op(OP_NIL).Op(OP_MAKE_CONST).SetGlobal("g").Op(OP_RETURN_NIL);
  Value g = Keep(b.Function("g", 0));
  EXPECT_TRUE(RunToEnd(g));
}

TEST_F(InterpreterTest, DefineGlobalInAChildNamespace) {
  // A global whose outer value is nil is shadowed without a warning; the
  // definition lands in the current namespace only.
  Environment* child = NewChildEnvironment(GlobalEnvironment);
  DefineVariable(GlobalEnvironment, HashName("shadowed"), MakeInt(5));
  DefineVariable(GlobalEnvironment, HashName("quiet"), NilValue());
  Assembler a;
  a.Op(OP_IMM8).U8(7).DefineGlobal("shadowed").Op(OP_IMM8).U8(8).DefineGlobal("quiet");
  a.GetGlobal("shadowed").Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 0));
  FunctionOf(fn)->globals = child;
  ASSERT_TRUE(RunToEnd(fn));
  EXPECT_EQ(Result(), MakeInt(7));
  EXPECT_EQ(LookupVariable(GlobalEnvironment, HashName("shadowed")), MakeInt(5));
  EXPECT_EQ(LookupLocalVariable(child, HashName("quiet")), MakeInt(8));
  DropFiber();
  ReleaseEnvironment(child);
}

// A name string whose hash is still pending, its stored hash word stale.
Value PendingName(const char* text) {
  const Value s = MakeStringCopy(text);
  AsObject(s)->aux = 0;
  AsObject(s)->flags |= HEAP_HASH_PENDING;
  return s;
}

// Name constants off the straight path of the global instructions: a
// string whose hash is still pending, and a constant of another kind, whose
// ValueKey keys the variable. Each reaches the variable the parent
// namespace holds on the get, set and call paths; a name nothing defines
// still reads nil.
TEST_F(InterpreterTest, GlobalNamesOffTheStraightPathReachTheirVariable) {
  struct Case {
    const char* label;
    Value (*name)();
    uint64_t key;
  };
  const Case cases[] = {
      {"known string", [] { return MakeStringCopy("shared"); }, HashName("shared")},
      {"pending string", [] { return PendingName("shared"); }, HashName("shared")},
      {"int constant", [] { return MakeInt(7); }, ValueKey(MakeInt(7))},
  };
  Assembler callee;
  callee.Op(OP_IMM8).U8(40).Op(OP_RETURN);
  DefineVariable(GlobalEnvironment, HashName("callee"), callee.Function("callee", 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Environment* child = NewChildEnvironment(GlobalEnvironment);
    DefineVariable(GlobalEnvironment, c.key, MakeInt(1));
    // get + (set 5; get) + the callee's 40
    Assembler a;
    a.Op(OP_GET_GLOBAL).U16(a.Const(c.name()));
    a.Op(OP_IMM8).U8(5).Op(OP_SET_GLOBAL).U16(a.Const(c.name()));
    a.Op(OP_GET_GLOBAL).U16(a.Const(c.name())).Op(OP_ADD);
    a.Op(OP_CALL_GLOBAL).U16(a.Const(PendingName("callee"))).U8(0).Op(OP_ADD);
    a.Op(OP_RETURN);
    Value fn = Keep(a.Function("f", 0));
    FunctionOf(fn)->globals = child;
    ASSERT_TRUE(RunToEnd(fn));
    EXPECT_EQ(Result(), MakeInt(1 + 5 + 40));
    EXPECT_EQ(LookupLocalVariable(GlobalEnvironment, c.key), MakeInt(5));
    EXPECT_EQ(LookupLocalVariable(child, c.key), VALUE_NONE);
    DropFiber();
    ReleaseEnvironment(child);
  }
  Assembler missing;
  missing.Op(OP_GET_GLOBAL).U16(missing.Const(PendingName("nothing_here"))).Op(OP_RETURN);
  EXPECT_EQ(Eval(missing), NilValue());
}

TEST_F(InterpreterTest, GuardRaisesOnNil) {
  Assembler a;
  a.Op(OP_NIL).Op(OP_GUARD).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 0));
  EXPECT_FALSE(RunToEnd(fn));
  EXPECT_EQ(PendingCode(), ERR_GUARD_CHECK);
  EXPECT_EQ(g_value_stack.count, 0u);
}

// ---- Functions and closures -----------------------------------------------------

std::vector<Value> g_collected;
Value CollectImpl(Value* args, int32_t) {
  RetainValue(args[0]);
  g_collected.push_back(args[0]);
  return 0;
}
BuiltinDef g_collect = {HEAP_STATIC, 0, TYPE_BUILTIN, 1, 0, 0, CollectImpl, nullptr};

TEST_F(InterpreterTest, ClosuresMadeInALoopCaptureThatIterationsValue) {
  // The closure body returns its captured name "v".
  Assembler body;
  body.GetGlobal("v").Op(OP_RETURN);
  Value inner = body.Function("inner", 0);

  // for (i = 0; ; i++) { let c = fn() { return i }; collect(c) } -- the
  // slice ends the loop after three passes.
  Assembler a;
  uint16_t fn_const = a.Const(inner);
  uint16_t name = a.Str("v");
  a.Op(OP_IMM8).U8(0).SetLocal(0);
  const uint32_t top = a.Here();
  a.Op(OP_FN_CAPTURE).U16(fn_const).U8(1).U16(name).U8(0).SetLocal(1);
  a.GetLocal(1).Op(OP_CALL1_HOST).U64(reinterpret_cast<uint64_t>(&g_collect));
  a.Op(OP_NIL_LOCAL).U8(1).Op(OP_INC_LOCAL).U8(0).Loop(top);
  Value fn = Keep(a.Function("loop", 0));
  Fiber* f = StartFiber(fn);
  f->quantum = 3;
  g_collected.clear();
  Slice();
  ASSERT_EQ(g_collected.size(), 3u);
  EXPECT_EQ(f->frames[0].locals[0], MakeInt(3));
  for (size_t i = 0; i < g_collected.size(); i++) {
    EXPECT_EQ(CallValueCatching(g_collected[i], nullptr, 0, "closure"), MakeInt(static_cast<int64_t>(i))) << i;
    ReleaseValue(g_collected[i]);
  }
  g_collected.clear();
}

TEST_F(InterpreterTest, FnSetsTheNamespaceAndRefusesANonFunction) {
  Assembler body;
  body.Op(OP_IMM8).U8(4).Op(OP_RETURN);
  Value inner = body.Function("inner", 0);
  Assembler a;
  a.Op(OP_FN).U16(a.Const(inner)).Call(0).Op(OP_RETURN);
  EXPECT_EQ(Eval(a), MakeInt(4));
  DropFiber();

  Assembler b;
  b.Op(OP_FN).U16(b.Const(MakeInt(3))).Op(OP_RETURN);
  Value fn = Keep(b.Function("bad", 0));
  EXPECT_FALSE(RunToEnd(fn));
  EXPECT_EQ(PendingCode(), ERR_RUNTIME);
}

TEST_F(InterpreterTest, CountingLoopWhoseCounterLeavesTheSmallIntsBoxesIt) {
  // for (i = SMALL_INT_MAX - 2; i < SMALL_INT_MAX + 3; i++) n++: the step
  // that INC_LOCAL runs into its LOOP boxes the counter past the top, and
  // the loop goes on with the boxed value.
  for (const bool boxed_limit : {false, true}) {
    Assembler a;
    a.Constant(MakeInt(SMALL_INT_MAX - 2)).SetLocal(0);
    a.Constant(MakeInt(boxed_limit ? SMALL_INT_MAX + 3 : SMALL_INT_MAX)).SetLocal(1);
    a.Op(OP_IMM8).U8(0).SetLocal(2);
    const uint32_t head = a.Here();
    a.Op(OP_CMP_JUMP_LL).U8(0).U8(1).U8(CMP_LT);
    const uint32_t exit_at = a.Hole16();
    const uint32_t body = a.Here();
    a.Op(OP_INC_LOCAL).U8(2).Op(OP_INC_LOCAL).U8(0).Loop(head);
    a.Patch16(exit_at, a.Here() - body);
    a.GetLocal(0).GetLocal(2).Op(OP_SUB).Op(OP_RETURN);
    Value fn = Keep(a.Function("count", 0));
    ASSERT_TRUE(RunToEnd(fn)) << boxed_limit;
    // i - n gives the start back: every step was counted once.
    EXPECT_EQ(IntResult(), SMALL_INT_MAX - 2) << boxed_limit;
    EXPECT_TRUE(IsSmallInt(Result())) << boxed_limit;
    DropFiber();
  }
}

// ---- The slice budget -------------------------------------------------------------

TEST_F(InterpreterTest, TenThousandthLoopEndsTheSliceAtTheTarget) {
  Assembler a;
  a.Op(OP_IMM8).U8(0).SetLocal(0);
  const uint32_t target = a.Here();
  a.Op(OP_INC_LOCAL).U8(0).Loop(target);
  Value fn = Keep(a.Function("spin", 0));
  Fiber* f = StartFiber(fn);
  Slice();
  EXPECT_NE(f->state, FIBER_FINISHED);
  EXPECT_EQ(f->frames[0].ip, target);
  EXPECT_EQ(f->frames[0].locals[0], MakeInt(10000));
  Slice();  // the next slice goes on from the target with a fresh budget
  EXPECT_EQ(f->frames[0].locals[0], MakeInt(20000));
  // A quantum of its own replaces the default.
  f->quantum = 7;
  Slice();
  EXPECT_EQ(f->frames[0].locals[0], MakeInt(20007));
}

TEST_F(InterpreterTest, CallsAndReturnsSpendTheBudget) {
  // callee returns at once; the caller calls it in an endless loop: each
  // pass costs a call, a return and a LOOP.
  Assembler c;
  c.Op(OP_RETURN_NIL);
  Value callee = Keep(c.Function("callee", 0));
  DefineVariable(GlobalEnvironment, HashName("callee"), callee);
  RetainValue(callee);
  Assembler a;
  const uint32_t target = a.Here();
  a.Op(OP_INC_LOCAL).U8(0).CallGlobal("callee", 0).Op(OP_POP).Loop(target);
  Value fn = Keep(a.Function("caller", 1));
  Fiber* f = StartFiber(fn, {MakeInt(0)});
  f->quantum = 9;
  Slice();
  EXPECT_EQ(f->frames[0].locals[0], MakeInt(3));
  EXPECT_EQ(f->frame_count, 1);
  EXPECT_EQ(f->frames[0].ip, target);
}

// ---- Calls and returns --------------------------------------------------------------

TEST_F(InterpreterTest, MissingParametersAreNilOnEveryCallPath) {
  // Returns its second parameter.
  Assembler c;
  c.GetLocal(1).Op(OP_RETURN);
  Value second = Keep(c.Function("second", 2, 1));
  DefineVariable(GlobalEnvironment, HashName("second"), second);
  RetainValue(second);

  struct PathCase {
    const char* name;
    void (*emit)(Assembler&, Value fn);
    bool takes_constant;  // the pool takes a reference to fn
  };
  const PathCase cases[] = {
      {"CALL", [](Assembler& a, Value fn) { a.Op(OP_IMM8).U8(1).Constant(fn).Call(1).Op(OP_RETURN); }, true},
      {"CALL_TYPED",
       [](Assembler& a, Value fn) { a.Op(OP_IMM8).U8(1).Constant(fn).Op(OP_CALL_TYPED).U8(1).Op(OP_RETURN); }, true},
      {"CALL_GLOBAL", [](Assembler& a, Value) { a.Op(OP_IMM8).U8(1).CallGlobal("second", 1).Op(OP_RETURN); }, false},
      {"TAIL_CALL", [](Assembler& a, Value fn) { a.Op(OP_IMM8).U8(1).Constant(fn).Op(OP_TAIL_CALL).U8(1); }, true},
  };
  for (const PathCase& p : cases) {
    Assembler a;
    if (p.takes_constant) RetainValue(second);
    p.emit(a, second);
    EXPECT_EQ(Eval(a), NilValue()) << p.name;
    DropFiber();
  }
  // The generic path (a patched function calls its patch) and the nested
  // call from native code.
  Assembler patched_body;
  patched_body.Op(OP_IMM8).U8(0).Op(OP_RETURN);
  Value patched = Keep(patched_body.Function("patched", 0));
  RetainValue(second);
  FunctionOf(patched)->patch = second;
  Assembler a;
  a.Op(OP_IMM8).U8(1).Constant(patched).Call(1).Op(OP_RETURN);
  RetainValue(patched);
  EXPECT_EQ(Eval(a), NilValue()) << "generic";
  DropFiber();

  Assembler host;
  host.Op(OP_RETURN_NIL);
  StartFiber(Keep(host.Function("host", 0)));
  StackPushOwned(MakeInt(1));
  StackPush(second);
  Value r = CallFromStack(1);
  EXPECT_EQ(r, NilValue()) << "CallFromStack";
}

TEST_F(InterpreterTest, ArityIsTestedBeforeArgumentsArePlaced) {
  Assembler c;
  c.Op(OP_RETURN_NIL);
  Value one = Keep(c.Function("one", 1));
  const struct {
    const char* name;
    uint8_t argc;
  } cases[] = {{"too few", 0}, {"too many", 2}};
  for (const auto& k : cases) {
    Assembler a;
    for (uint8_t i = 0; i < k.argc; i++) a.Constant(MakeStringCopy("argument"));
    a.Constant(one).Call(k.argc).Op(OP_RETURN);
    RetainValue(one);
    Value fn = Keep(a.Function("caller", 0));
    uint32_t live = g_heap->live_count;
    EXPECT_FALSE(RunToEnd(fn)) << k.name;
    EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS) << k.name;
    EXPECT_EQ(fiber_->frame_count, 1) << k.name;  // no frame was pushed
    DropFiber();
    EXPECT_LE(g_heap->live_count, live) << k.name;
  }
}

TEST_F(InterpreterTest, ConstructorReturningAnotherValueGivesTheInstance) {
  Value cls = Keep(NewClass());
  Assembler c;
  c.Op(OP_IMM8).U8(99).Op(OP_RETURN);
  Value ctor = Keep(c.Function("Constructor", 1, 1, FN_CONSTRUCTOR));
  Value instance = Keep(NewInstance(cls));
  Assembler a;
  a.Constant(instance).Constant(ctor).Call(1).Op(OP_RETURN);
  RetainValue(instance);
  RetainValue(ctor);
  EXPECT_EQ(Eval(a), instance);
}

TEST_F(InterpreterTest, CallSelfRecursesUntilTheFrameLimit) {
  Assembler a;
  a.Op(OP_CALL_SELF).U8(0).Op(OP_RETURN);
  Value fn = Keep(a.Function("deep", 0));
  Fiber* f = StartFiber(fn);
  f->quantum = 0x7fffffff;
  Slice();
  EXPECT_EQ(PendingCode(), ERR_STACK);
  EXPECT_EQ(f->frame_count, static_cast<int32_t>(f->limits.frame_limit));
}

// deep(n) = n == 0 ? 7 : deep(n - 1), through CALL_SELF; argc_at_zero is
// the count its last self call passes (1 fits, 0 or 2 do not).
Value SelfRecursion(uint8_t argc_at_zero = 1) {
  Assembler a;
  a.GetLocal(0).Op(OP_JUMP_IF_FALSE);
  const uint32_t base = a.Hole16();
  a.Op(OP_ARITH_L_IMM8).U8(0).U8(ARITH_SUB).U8(1).Op(OP_CALL_SELF).U8(1).Op(OP_RETURN);
  a.Patch16(base, a.Here() - (base + 2));
  if (argc_at_zero == 1) {
    a.Op(OP_IMM8).U8(7).Op(OP_RETURN);
  } else {
    for (uint8_t i = 0; i < argc_at_zero; i++) a.Op(OP_ONE);
    a.Op(OP_CALL_SELF).U8(argc_at_zero).Op(OP_RETURN);
  }
  return a.Function("deep", 1);
}

TEST_F(InterpreterTest, SelfCallsReturnThroughEveryFrame) {
  Value fn = Keep(SelfRecursion());
  const uint32_t refs = AsObject(fn)->ref_count;
  ASSERT_TRUE(RunToEnd(fn, {MakeInt(40)}));
  EXPECT_EQ(Result(), MakeInt(7));
  // The self frames borrowed the function: its count is back where it was.
  EXPECT_EQ(AsObject(fn)->ref_count, refs);
}

TEST_F(InterpreterTest, SelfCallFromASelfFrameStillChecksItsArity) {
  // The deepest self call passes a wrong count from a frame that a self
  // call pushed: the arity error, and nothing of the call placed.
  for (uint8_t argc : {0, 2}) {
    Value fn = Keep(SelfRecursion(argc));
    Fiber* f = StartFiber(fn, {MakeInt(3)});
    f->quantum = 0x7fffffff;
    Slice();
    EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS) << int(argc);
    EXPECT_EQ(f->frame_count, 4) << int(argc);
    DropFiber();
  }
}

TEST_F(InterpreterTest, SelfCallOfAFunctionReplacedMidRecursionReachesTheReplacement) {
  // deep(5) stops after three self calls; replaced then, the next self
  // call (from a self call's frame) runs the replacement, whose result
  // comes back through every frame.
  Value fn = Keep(SelfRecursion());
  Assembler r;
  r.Op(OP_IMM8).U8(100).Op(OP_RETURN);
  Value replacement = Keep(r.Function("flat", 1));
  Fiber* f = StartFiber(fn, {MakeInt(5)});
  f->quantum = 3;
  Slice();
  ASSERT_EQ(f->frame_count, 4);
  RetainValue(replacement);
  FunctionOf(fn)->patch = replacement;
  f->quantum = 0x7fffffff;
  Slice();
  EXPECT_EQ(PendingCode(), -1);
  EXPECT_EQ(f->state, FIBER_FINISHED);
  EXPECT_EQ(Result(), MakeInt(100));
  FunctionOf(fn)->patch = 0;
  ReleaseValue(replacement);
}

TEST_F(InterpreterTest, NestedRunEndsAtTheReturnOfTheSelfFrameItEnteredIn) {
  // A slice of 3 units stops with deep(2), a self call's frame, on top; a
  // nested run entered there gives its result back when that frame
  // returns, and leaves the frames below it to the next slice.
  Value fn = Keep(SelfRecursion());
  Fiber* f = StartFiber(fn, {MakeInt(5)});
  f->quantum = 3;
  Slice();
  ASSERT_EQ(PendingCode(), -1);
  ASSERT_EQ(f->frame_count, 4);
  const uint32_t depth = g_value_stack.count;
  f->quantum = 0x7fffffff;
  RunInterpreter(true);
  EXPECT_EQ(PendingCode(), -1);
  EXPECT_EQ(f->frame_count, 3);
  EXPECT_EQ(g_value_stack.count, depth + 1);
  EXPECT_EQ(Result(), MakeInt(7));
  Slice();
  EXPECT_EQ(f->frame_count, 0);
  EXPECT_EQ(f->state, FIBER_FINISHED);
  EXPECT_EQ(Result(), MakeInt(7));
}

TEST_F(InterpreterTest, TailSelfReusesTheFrame) {
  // f(n, s) = f(n + 1) forever: the second parameter becomes nil on the
  // first tail call, the frame count stays 1 and old values are released.
  Assembler a;
  a.Op(OP_INC_LOCAL).U8(0).GetLocal(0).Op(OP_TAIL_SELF).U8(1);
  Value fn = Keep(a.Function("f", 2, 1));
  Value s = MakeStringCopy("held by the first frame only");
  Fiber* f = StartFiber(fn, {MakeInt(0), s});
  ReleaseValue(s);
  uint32_t live = g_heap->live_count;
  f->quantum = 100;
  Slice();
  EXPECT_EQ(f->frame_count, 1);
  EXPECT_EQ(f->frames[0].locals[0], MakeInt(100));
  EXPECT_TRUE(IsNil(f->frames[0].locals[1]));
  EXPECT_EQ(g_heap->live_count, live - 1);  // the string went with the old locals
}

TEST_F(InterpreterTest, ReturnFromTheLastFrameFinishesAndHandsTheResultToTheAwaiter) {
  Assembler a;
  a.Op(OP_IMM8).U8(42).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 0));
  Fiber* f = StartFiber(fn);
  Fiber awaiting = {};
  f->awaiting_fiber = &awaiting;
  Slice();
  EXPECT_EQ(f->state, FIBER_FINISHED);
  EXPECT_TRUE(f->flags & LEAVE);
  EXPECT_EQ(f->entry_function, VALUE_NONE);
  EXPECT_EQ(awaiting.resume_value, MakeInt(42));
  EXPECT_EQ(g_value_stack.count, 0u);
  f->awaiting_fiber = nullptr;
}

TEST_F(InterpreterTest, ReturnLocalMovesTheLocal) {
  Assembler a;
  a.Constant(MakeStringCopy("moved out")).SetLocal(3).Op(OP_RETURN_L).U8(3);
  Value r = Eval(a);
  ASSERT_TRUE(IsString(r));
  EXPECT_EQ(AsObject(r)->ref_count, 1u);
}

TEST_F(InterpreterTest, NestedRunReturnsToTheNativeCaller) {
  Assembler c;
  c.Op(OP_IMM8).U8(5).Op(OP_RETURN);
  Value five = Keep(c.Function("five", 0));
  Assembler outer;
  outer.Op(OP_RETURN_NIL);
  Fiber* f = StartFiber(Keep(outer.Function("outer", 0)));
  StackPush(five);
  Value r = CallNested(0);
  EXPECT_EQ(r, MakeInt(5));
  EXPECT_EQ(f->frame_count, 1);
  EXPECT_EQ(f->quantum, 0u);  // restored
  EXPECT_EQ(g_current_namespace, GlobalEnvironment);
}

TEST_F(InterpreterTest, ReturnNoneEndsTheRunOfATopLevelChunk) {
  Assembler a;
  a.Op(OP_IMM8).U8(1).DefineGlobal("top").Op(OP_RETURN_NONE);
  Value fn = Keep(a.Function("top", 0));
  Fiber* f = StartFiber(fn);
  Slice();
  EXPECT_EQ(f->frame_count, 0);
  EXPECT_EQ(g_value_stack.count, 0u);
  EXPECT_EQ(LookupVariable(GlobalEnvironment, HashName("top")), MakeInt(1));
}

TEST_F(InterpreterTest, EntryRefusesAChunkWhoseStackDoesNotFit) {
  Assembler a;
  a.Op(OP_RETURN_NIL);
  Value fn = Keep(NewFunction("big", 0, a.Finish(60000)));
  Fiber* f = StartFiber(fn);
  Slice();
  EXPECT_EQ(PendingCode(), ERR_STACK);
  EXPECT_EQ(f->frames[0].ip, 0u);
}

TEST_F(InterpreterTest, CallingANonCallableValue) {
  Assembler a;
  a.Op(OP_IMM8).U8(1).Op(OP_IMM8).U8(2).Call(1).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 0));
  EXPECT_FALSE(RunToEnd(fn));
  EXPECT_EQ(PendingCode(), ERR_RUNTIME);
  EXPECT_EQ(ErrorText(), "Call to non-callable value (got int)");
  EXPECT_EQ(g_value_stack.count, 0u);  // the argument was dropped
  DropFiber();

  // CALL with too few stack values, and a null callee.
  Assembler b;
  b.Call(3).Op(OP_RETURN);
  Value g = Keep(b.Function("g", 0));
  EXPECT_FALSE(RunToEnd(g));
  EXPECT_EQ(PendingCode(), ERR_STACK);
  DropFiber();
  Assembler c;
  c.GetLocal(5).Call(0).Op(OP_RETURN);
  Value h = Keep(c.Function("h", 0));
  EXPECT_FALSE(RunToEnd(h));
  EXPECT_EQ(PendingCode(), ERR_TYPE_MISMATCH);
}

// ---- Built-in and host calls ----------------------------------------------------------

Value SumArgs(Value* args, int32_t argc) {
  int64_t s = 0;
  for (int32_t i = 0; i < argc; i++) s = s * 10 + ValueToInt(args[i]);
  return MakeInt(s);
}
Value NothingToPush(Value*, int32_t) { return 0; }

TEST_F(InterpreterTest, HostCallsPassArgumentsInOrder) {
  static BuiltinDef record = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 5, 0, SumArgs, nullptr};
  Assembler a;
  a.Op(OP_IMM8).U8(1).Op(OP_IMM8).U8(2).Op(OP_IMM8).U8(3);
  a.Op(OP_CALL3_HOST).U64(reinterpret_cast<uint64_t>(&record)).Op(OP_RETURN);
  EXPECT_EQ(Eval(a), MakeInt(123));
  DropFiber();

  static BuiltinDef quiet = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, NothingToPush, nullptr};
  Assembler b;
  b.Op(OP_IMM8).U8(7).Op(OP_CALL0_HOST).U64(reinterpret_cast<uint64_t>(&quiet)).Op(OP_RETURN);
  EXPECT_EQ(Eval(b), MakeInt(7));  // nothing pushed by the call
  DropFiber();

  // A built-in value called through CALL.
  Value builtin = Keep(MakeBuiltin(SumArgs, 2, 0));
  Assembler c;
  c.Op(OP_IMM8).U8(4).Op(OP_IMM8).U8(5).Constant(builtin).Call(2).Op(OP_RETURN);
  RetainValue(builtin);
  EXPECT_EQ(Eval(c), MakeInt(45));
}

// ---- Debug information ------------------------------------------------------

// Host functions that switch the line hooks, and one that notes the line
// of the running frame.
std::vector<uint32_t> g_lines_seen;
Value HooksOn(Value*, int32_t) {
  SetDebugHooksActive(1);
  return 0;
}
Value HooksOff(Value*, int32_t) {
  SetDebugHooksActive(0);
  return 0;
}
Value NoteLine(Value*, int32_t) {
  g_lines_seen.push_back(FrameAt(g_current_fiber, g_current_fiber->frame_count - 1)->line);
  return 0;
}

TEST_F(InterpreterTest, LinesAreKeptWhileDebugHooksAreSwitchedByTheRunningProgram) {
  static BuiltinDef on = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, HooksOn, nullptr};
  static BuiltinDef off = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, HooksOff, nullptr};
  static BuiltinDef note = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, NoteLine, nullptr};
  auto host = [](Assembler& a, BuiltinDef* d) -> Assembler& {
    return a.Op(OP_CALL0_HOST).U64(reinterpret_cast<uint64_t>(d));
  };
  auto line = [](Assembler& a, uint16_t n) -> Assembler& { return a.Op(OP_LINE).U16(n); };
  // Lines 3 (plain), 5 and 6 (hooked, switched on by the program itself), 8
  // (plain again), then a counting loop over lines 10 and 11 with the hooks
  // switched on and off inside it.
  Assembler a;
  host(line(a, 3), &note);
  host(line(host(a, &on), 5), &note);
  host(host(line(a, 6), &note), &off);
  host(line(a, 8), &note);
  a.Op(OP_IMM8).U8(0).SetLocal(0);
  const uint32_t head = a.Here();
  a.Op(OP_CMP_JUMP_LC).U8(0).U8(CMP_LT).U8(2);
  const uint32_t exit = a.Hole16();
  host(host(line(a, 10), &on), &note);
  host(host(line(a, 11), &note), &off);
  a.Op(OP_INC_LOCAL).U8(0).Loop(head);
  a.Patch16(exit, a.Here() - (exit + 2));
  a.Op(OP_IMM8).U8(1).Op(OP_RETURN);
  g_lines_seen.clear();
  EXPECT_EQ(Eval(a), MakeInt(1));
  EXPECT_EQ(g_lines_seen, (std::vector<uint32_t>{3, 5, 6, 8, 10, 11, 10, 11}));
  EXPECT_EQ(debug_hooks_active, 0u);
  DropFiber();

  // A plain write of the flag takes effect from the next run on.
  debug_hooks_active = 1;
  Assembler b;
  host(line(b, 4), &note);
  host(line(host(line(b, 7), &off), 9), &note);
  b.Op(OP_IMM8).U8(2).Op(OP_RETURN);
  g_lines_seen.clear();
  EXPECT_EQ(Eval(b), MakeInt(2));
  EXPECT_EQ(g_lines_seen, (std::vector<uint32_t>{4, 9}));
  EXPECT_EQ(debug_hooks_active, 0u);
}

TEST_F(InterpreterTest, BuiltinCallsTestTheDisabledModuleMask) {
  Assembler a;
  a.Op(OP_IMM8).U8(1).Op(OP_CALL1_BUILTIN).U8(5).U8(0).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 0));
  Fiber* f = StartFiber(fn);
  f->permission.disabled_modules = uint64_t(1) << 5;
  Slice();
  EXPECT_EQ(PendingCode(), ERR_MODULE_DENIED);
  DropFiber();

  Assembler b;
  b.Op(OP_PUSH_BUILTIN).U8(2).U8(0).Op(OP_RETURN);
  Value g = Keep(b.Function("g", 0));
  f = StartFiber(g);
  f->permission.disabled_modules = uint64_t(1) << 2;
  Slice();
  EXPECT_EQ(PendingCode(), ERR_MODULE_DENIED);
}

Value Pair(Value* args, int32_t argc) { return MakeInt(ValueToInt(args[0]) * 10 + (argc > 1 ? ValueToInt(args[1]) : 0)); }
Value Seven(Value*, int32_t) { return MakeInt(7); }

// The count and which of the two optional words past it read as zero:
// argc * 100 + 10 * (args[1] is 0) + (args[2] is 0).
Value Optional(Value* args, int32_t argc) {
  return MakeInt(argc * 100 + (argc < 2 && args[1] == 0 ? 10 : 0) + (argc < 3 && args[2] == 0 ? 1 : 0));
}
// Pushes enough values to move the stack (it grows from a few slots), drops
// them, then answers from its arguments: args[0] * 10 + args[1].
Value Grow(Value* args, int32_t) {
  const uint32_t depth = g_value_stack.count;
  for (int32_t i = 0; i < 300; i++) StackPush(MakeInt(i));
  while (g_value_stack.count > depth) StackDrop();
  return MakeInt(ValueToInt(args[0]) * 10 + ValueToInt(args[1]));
}
// Raises IndexError (4) and gives nil, as the entries do.
Value Refuse(Value*, int32_t) {
  RaiseError(ERR_OUT_OF_BOUNDS);
  return NilValue();
}

const TypeSignature kPairSignature = {TYPE_INT, {TYPE_INT, TYPE_INT, 0, 0, 0, 0}, 0};
const TypeSignature kOptionalSignature = {TYPE_INT, {TYPE_INT, TYPE_INT, TYPE_INT, 0, 0, 0}, 0};
const BuiltinEntry kTestEntries[] = {
    BuiltinFunctionEntry(Seven, 0, 0, 0, &kDefaultBuiltinSignature),
    BuiltinFunctionEntry(Pair, 2, 0, 0, &kPairSignature),
    BuiltinIntConstant(314),
    BuiltinFunctionEntry(Optional, 1, 2, 0, &kOptionalSignature),
    BuiltinFunctionEntry(Grow, 2, 0, 0, &kPairSignature),
    BuiltinFunctionEntry(Refuse, 1, 0, 0, &kDefaultBuiltinSignature),
};
const char* const kTestNames[] = {"Seven", "Pair", "PI", "Optional", "Grow", "Refuse"};
const BuiltinModule kTestModule = {"Test", kTestEntries, kTestNames, 6};

class BuiltinCallTest : public InterpreterTest {
 protected:
  static constexpr uint8_t kSlot = 30;
  void SetUp() override {
    InterpreterTest::SetUp();
    saved_ = BuiltinModuleTable[kSlot];
    BuiltinModuleTable[kSlot] = &kTestModule;
  }
  void TearDown() override {
    BuiltinModuleTable[kSlot] = saved_;
    InterpreterTest::TearDown();
  }
  const BuiltinModule* saved_ = nullptr;
};

TEST_F(BuiltinCallTest, BuiltinInstructionsCallTheModuleEntries) {
  Assembler a;
  a.Op(OP_IMM8).U8(4).Op(OP_IMM8).U8(2).Op(OP_CALL2_BUILTIN).U8(kSlot).U8(1).Op(OP_RETURN);
  EXPECT_EQ(Eval(a), MakeInt(42));
  DropFiber();

  Assembler b;
  b.Op(OP_CALL0_BUILTIN).U8(kSlot).U8(0).Op(OP_RETURN);
  EXPECT_EQ(Eval(b), MakeInt(7));
  DropFiber();

  // PUSH_BUILTIN pushes the static entry: a function to call, or a constant.
  Assembler c;
  c.Op(OP_IMM8).U8(1).Op(OP_IMM8).U8(5).Op(OP_PUSH_BUILTIN).U8(kSlot).U8(1).Call(2).Op(OP_RETURN);
  EXPECT_EQ(Eval(c), MakeInt(15));
  DropFiber();
  Assembler d;
  d.Op(OP_PUSH_BUILTIN).U8(kSlot).U8(2).Op(OP_RETURN);
  Value pi = Eval(d);
  ASSERT_TRUE(IsInt(pi));
  EXPECT_EQ(ValueToInt(pi), 314);
}

TEST_F(BuiltinCallTest, BuiltinArgumentErrors) {
  // CALL0 of an entry that requires arguments; a wrongly typed argument.
  Assembler a;
  a.Op(OP_CALL0_BUILTIN).U8(kSlot).U8(1).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 0));
  EXPECT_FALSE(RunToEnd(fn));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
  DropFiber();
  Assembler b;
  b.Op(OP_TRUE).Op(OP_IMM8).U8(2).Op(OP_CALL2_BUILTIN).U8(kSlot).U8(1).Op(OP_RETURN);
  Value g = Keep(b.Function("g", 0));
  EXPECT_FALSE(RunToEnd(g));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
  EXPECT_EQ(g_value_stack.count, 0u);
}

// The argument words of a call: an entry with optional parameters finds
// the ones past the count zero, whatever the stack held above its operands,
// on the common path and on the full check (another module disabled).
TEST_F(BuiltinCallTest, WordsPastTheCountAreZeroForAnEntryWithOptionalParameters) {
  for (const uint64_t disabled : {uint64_t(0), uint64_t(1) << 5}) {
    for (const int32_t argc : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(argc) + (disabled ? " arguments, full check" : " arguments"));
      Assembler a;
      // Stale values in the slots the call's words would cover.
      a.Op(OP_IMM8).U8(9).Op(OP_IMM8).U8(8).Op(OP_IMM8).U8(7).Op(OP_POP).Op(OP_POP).Op(OP_POP);
      for (int32_t i = 0; i < argc; i++) a.Op(OP_IMM8).U8(static_cast<uint8_t>(i + 1));
      a.Op(static_cast<uint8_t>(OP_CALL1_BUILTIN + argc - 1)).U8(kSlot).U8(3).Op(OP_RETURN);
      Value fn = Keep(a.Function("optional", 0));
      Fiber* f = StartFiber(fn);
      f->permission.disabled_modules = disabled;
      Slice();
      EXPECT_EQ(PendingCode(), -1);
      EXPECT_EQ(Result(), MakeInt(argc * 100 + (argc < 2 ? 10 : 0) + (argc < 3 ? 1 : 0)));
      DropFiber();
    }
  }
}

// One call site run with arguments that fit, then with one of the wrong
// kind: the entry that moves the stack still reads its own arguments, and
// the refusal leaves the stack as it was, on both paths of the check.
TEST_F(BuiltinCallTest, ACallSiteThatMovesTheStackThenGetsAWrongKind) {
  Assembler a;
  a.GetLocal(0).GetLocal(1).Op(OP_CALL2_BUILTIN).U8(kSlot).U8(4).Op(OP_RETURN);
  Value fn = Keep(a.Function("grow", 2));
  const Value text = Keep(MakeStringCopy("seven"));
  for (const uint64_t disabled : {uint64_t(0), uint64_t(1) << 5}) {
    SCOPED_TRACE(disabled ? "full check" : "common path");
    Fiber* f = StartFiber(fn, {MakeInt(4), MakeInt(2)});
    f->permission.disabled_modules = disabled;
    Slice();
    EXPECT_EQ(PendingCode(), -1);
    EXPECT_EQ(Result(), MakeInt(42));
    DropFiber();

    f = StartFiber(fn, {MakeInt(4), text});
    f->permission.disabled_modules = disabled;
    Slice();
    EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
    EXPECT_EQ(g_value_stack.count, 0u);
    DropFiber();
    EXPECT_EQ(AsObject(text)->ref_count, 1u);
  }
}

// An entry that raises: its arguments are released, no result stays on
// the stack, whether the call's value is used or dropped by a POP.
TEST_F(BuiltinCallTest, AnEntryThatRaisesReleasesItsArguments) {
  const Value text = Keep(MakeStringCopy("refused"));
  for (const bool statement : {false, true}) {
    SCOPED_TRACE(statement ? "statement" : "value");
    Assembler a;
    a.GetLocal(0).Op(OP_CALL1_BUILTIN).U8(kSlot).U8(5);
    if (statement) a.Op(OP_POP).Op(OP_IMM8).U8(1);
    a.Op(OP_RETURN);
    Value fn = Keep(a.Function("refuse", 1));
    StartFiber(fn, {text});
    Slice();
    EXPECT_EQ(PendingCode(), ERR_OUT_OF_BOUNDS);
    DropFiber();
    EXPECT_EQ(AsObject(text)->ref_count, 1u);
  }
}

// A built-in or host call right before JUMP_IF_FALSE / JUMP_IF_TRUE: a
// bool result decides the jump without its push; ints, nil and strings
// take the jump's general truth test. Both branches leave the stack as the
// plain sequence does.
Value Identity(Value* args, int32_t) {
  RetainValue(args[0]);
  return args[0];
}
BuiltinDef g_identity_host = {HEAP_STATIC, 0, TYPE_BUILTIN, 1, 0, 0, Identity, nullptr};

TEST_F(InterpreterTest, ACallResultDecidesTheJumpAfterIt) {
  const Value text = Keep(MakeStringCopy("x"));
  const Value empty = Keep(MakeStringCopy(""));
  const Value values[] = {VALUE_TRUE, VALUE_FALSE, MakeInt(0), MakeInt(3), NilValue(), text, empty};
  for (const Value v : values) {
    for (const uint8_t jump : {uint8_t{OP_JUMP_IF_FALSE}, uint8_t{OP_JUMP_IF_TRUE}}) {
      // Expected: the plain truth test of v.
      Assembler plain;
      plain.GetLocal(0).Op(jump);
      uint32_t hole = plain.Hole16();
      plain.Op(OP_IMM8).U8(1).Op(OP_RETURN);
      plain.Patch16(hole, plain.Here() - (hole + 2));
      plain.Op(OP_IMM8).U8(2).Op(OP_RETURN);
      StartFiber(Keep(plain.Function("plain", 1)), {v});
      Slice();
      ASSERT_EQ(PendingCode(), -1);
      const Value expected = Result();
      const uint32_t depth = g_value_stack.count;
      DropFiber();

      Assembler a;
      a.GetLocal(0).Op(OP_CALL1_HOST).U64(reinterpret_cast<uint64_t>(&g_identity_host)).Op(jump);
      hole = a.Hole16();
      a.Op(OP_IMM8).U8(1).Op(OP_RETURN);
      a.Patch16(hole, a.Here() - (hole + 2));
      a.Op(OP_IMM8).U8(2).Op(OP_RETURN);
      SCOPED_TRACE(std::string(jump == OP_JUMP_IF_TRUE ? "JUMP_IF_TRUE " : "JUMP_IF_FALSE ") + std::to_string(v));
      StartFiber(Keep(a.Function("called", 1)), {v});
      Slice();
      ASSERT_EQ(PendingCode(), -1);
      EXPECT_EQ(Result(), expected);
      EXPECT_EQ(g_value_stack.count, depth);
      DropFiber();
    }
  }
  EXPECT_EQ(AsObject(text)->ref_count, 1u);
}

// Array.Append through CALL2_BUILTIN: the in-place common case and every
// way out of it to the full entry give the same array, counts and errors,
// with the result kept (RETURN) or dropped by the statement's POP.
struct AppendCase {
  const char* name;
  Value (*array)();
  Value (*value)();
  uint64_t disabled;  // the fiber's disabled-module mask
  int32_t code;       // the pending error, -1 for none
  uint32_t length;    // the array's length afterwards
};

Value RoomyArray() { return NewArray(4); }
Value FullArray() { return NewArray(0); }
Value IntItemsArray() { return NewIntArray(0); }
Value HintedArray() {
  Value a = NewArray(4);
  AsObject(a)->type = TYPE_STRING_ARRAY;
  return a;
}
Value FrozenArray() {
  Value a = NewArray(4);
  AsObject(a)->flags |= HEAP_FROZEN;
  return a;
}
Value NotAnArray() { return MakeInt(3); }
Value Text() { return MakeStringCopy("item"); }
Value SmallInt() { return MakeInt(5); }
Value Float() { return MakeFloat(1.5); }

TEST_F(InterpreterTest, AppendCallsFallBackToTheFullEntry) {
  constexpr uint8_t kArray = 2;
  const AppendCase cases[] = {
      {"room left", RoomyArray, Text, 0, -1, 1},
      {"full storage grows", FullArray, Text, 0, -1, 1},
      {"a boxed number is copied", RoomyArray, Float, 0, -1, 1},
      {"raw int items", IntItemsArray, SmallInt, 0, -1, 1},
      {"a hinted array tests the kind", HintedArray, SmallInt, 0, ERR_TYPE_MISMATCH, 0},
      {"a const array refuses", FrozenArray, Text, 0, ERR_CONST_ASSIGN, 0},
      {"another module disabled", RoomyArray, Text, uint64_t(1) << 5, -1, 1},
      {"the Array module disabled", RoomyArray, Text, uint64_t(1) << kArray, ERR_MODULE_DENIED, 0},
      {"not an array", NotAnArray, Text, 0, ERR_INVALID_ARGUMENTS, 0},
  };
  for (const AppendCase& c : cases) {
    for (bool statement : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (statement ? " (statement)" : " (value)"));
      const Value array = Keep(c.array());
      const Value value = Keep(c.value());
      Assembler a;
      a.GetLocal(0).GetLocal(1).Op(OP_CALL2_BUILTIN).U8(kArray).U8(0);
      if (statement) a.Op(OP_POP).GetLocal(0);
      a.Op(OP_RETURN);
      Value fn = Keep(a.Function("append", 2));
      Fiber* f = StartFiber(fn, {array, value});
      f->permission.disabled_modules = c.disabled;
      Slice();
      EXPECT_EQ(PendingCode(), c.code);
      if (IsArray(array)) {
        HeapObject* o = AsObject(array);
        EXPECT_EQ(o->length, c.length);
        if (c.length && !ArrayHasRawItems(o)) {
          const Value item = ArrayValues(o)[0];
          // Boxed numbers go in as copies, everything else as itself.
          if (IsFloat(value)) {
            EXPECT_NE(item, value);
            EXPECT_EQ(FloatOf(AsObject(item)), 1.5);
          } else {
            EXPECT_EQ(item, value);
          }
        } else if (c.length) {
          EXPECT_EQ(ArrayInts(o)[0], 5);
        }
      }
      if (c.code < 0) {
        // The result is the array itself, held once by the stack beside
        // this test's reference.
        EXPECT_EQ(Result(), array);
        EXPECT_EQ(AsObject(array)->ref_count, 2u);
        EXPECT_EQ(g_value_stack.count, 1u);
      }
      DropFiber();
      if (IsArray(array)) {
        EXPECT_EQ(AsObject(array)->ref_count, 1u);
      }
      if (IsString(value)) {
        EXPECT_EQ(AsObject(value)->ref_count, c.code < 0 ? 2u : 1u);
      }
    }
  }
}

}  // namespace
}  // namespace kestro::test
