// Method invocation instructions: the inline caches of INVOKE_MEMBER,
// INVOKE_INSTANCE and INVOKE_GLOBAL_CACHED, the this- and super-forms and
// their rewritten slot forms (also when shared code meets another
// receiver), tail invocations that reuse their frame, calls on classes,
// the generic path for receivers of every kind with the built-in module
// methods, and CALL_WITH_THIS.
#include <gtest/gtest.h>

#include <functional>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/property_map.h"
#include "core/operators.h"
#include "vm/builtins.h"
#include "vm/call.h"
#include "vm/class_fixture.h"
#include "vm/ops_invoke.h"

namespace kestro::test {
namespace {

// ---- A String and an Object module for the receiver methods -----------------------

// String.Measure(s, extra?): the byte length plus the number of arguments.
Value Measure(Value* args, int32_t argc) {
  return MakeInt(static_cast<int64_t>(AsObject(args[0])->length) * 10 + argc);
}
// Object.Size(o): the entry count.
Value Size(Value* args, int32_t) { return MakeInt(MapCount(ObjectMapOf(args[0]))); }
// Object.Plain(x): a function without the method mark.
Value Plain(Value*, int32_t) { return MakeInt(-1); }

const TypeSignature kStringMethod = {TYPE_INT, {TYPE_STRING, 0, 0, 0, 0, 0}, SIG_METHOD};
const TypeSignature kObjectMethod = {TYPE_INT, {TYPE_OBJECT, 0, 0, 0, 0, 0}, SIG_METHOD};
const TypeSignature kNotMethod = {TYPE_INT, {0, 0, 0, 0, 0, 0}, 0};
const BuiltinEntry kStringEntries[] = {BuiltinFunctionEntry(&Measure, 1, 1, 0, &kStringMethod)};
const char* const kStringNames[] = {"Measure"};
const BuiltinModule kStringModule = {"String", kStringEntries, kStringNames, 1};
const BuiltinEntry kObjectEntries[] = {BuiltinFunctionEntry(&Size, 1, 0, 0, &kObjectMethod),
                                       BuiltinFunctionEntry(&Plain, 1, 0, 0, &kNotMethod)};
const char* const kObjectNames[] = {"Size", "Plain"};
const BuiltinModule kObjectModule = {"Object", kObjectEntries, kObjectNames, 2};
constexpr int kStringIndex = 7;
constexpr int kObjectIndex = 0;

// Array.Measure(a, extra?) at another index than String's, and
// Array.Scale(a, int): the item count times the int.
Value ArrayMeasure(Value* args, int32_t argc) {
  return MakeInt(static_cast<int64_t>(AsObject(args[0])->length) * 100 + argc);
}
Value Scale(Value* args, int32_t) { return MakeInt(static_cast<int64_t>(AsObject(args[0])->length) * ValueToInt(args[1])); }
const TypeSignature kArrayMethod = {TYPE_INT, {TYPE_ARRAY, 0, 0, 0, 0, 0}, SIG_METHOD};
const TypeSignature kArrayIntMethod = {TYPE_INT, {TYPE_ARRAY, TYPE_INT, 0, 0, 0, 0}, SIG_METHOD};
const BuiltinEntry kArrayEntries[] = {BuiltinIntConstant(5), BuiltinFunctionEntry(&ArrayMeasure, 1, 1, 0, &kArrayMethod),
                                      BuiltinFunctionEntry(&Scale, 2, 0, 0, &kArrayIntMethod)};
const char* const kArrayNames[] = {"Five", "Measure", "Scale"};
const BuiltinModule kArrayModule = {"Array", kArrayEntries, kArrayNames, 3};
constexpr int kArrayIndex = 2;
// A String module that moved Measure behind a constant.
const BuiltinEntry kMovedStringEntries[] = {BuiltinIntConstant(9), BuiltinFunctionEntry(&Measure, 1, 1, 0, &kStringMethod)};
const char* const kMovedStringNames[] = {"Measure2", "Measure"};
const BuiltinModule kMovedStringModule = {"String", kMovedStringEntries, kMovedStringNames, 2};

// The tail-recursion probe: counts its calls, remembers the most frames
// it saw, and ends the run with an error when its argument reaches 0.
int32_t g_most_frames = 0;
Value Tick(Value* args, int32_t) {
  if (g_current_fiber->frame_count > g_most_frames) g_most_frames = g_current_fiber->frame_count;
  if (args[0] == MakeInt(0)) RaiseException(ERR_RUNTIME, "done");
  return NilValue();
}

class InvokeTest : public ClassVmTest {
 protected:
  void SetUp() override {
    ClassVmTest::SetUp();
    saved_string_ = BuiltinModuleTable[kStringIndex];
    saved_object_ = BuiltinModuleTable[kObjectIndex];
    saved_array_ = BuiltinModuleTable[kArrayIndex];
    BuiltinModuleTable[kStringIndex] = &kStringModule;
    BuiltinModuleTable[kObjectIndex] = &kObjectModule;
    BuiltinModuleTable[kArrayIndex] = &kArrayModule;
  }
  void TearDown() override {
    BuiltinModuleTable[kStringIndex] = saved_string_;
    BuiltinModuleTable[kObjectIndex] = saved_object_;
    BuiltinModuleTable[kArrayIndex] = saved_array_;
    ClassVmTest::TearDown();
  }
  // A method returning the constant k.
  Value Returns(Value cls, const char* name, int8_t k, uint32_t flags = FN_USES_THIS) {
    Assembler a;
    a.Op(OP_IMM8).U8(static_cast<uint8_t>(k)).Op(OP_RETURN);
    return Method(cls, name, a, 0, flags);
  }
  // GET_LOCAL0; INVOKE_MEMBER name with argc arguments pushed first
  // (the ints 1..argc); RETURN. Local 0 is the receiver.
  Value MemberCall(const char* name, int argc = 0) {
    Assembler a;
    for (int i = 1; i <= argc; i++) a.Op(OP_IMM8).U8(static_cast<uint8_t>(i));
    a.GetLocal(0).Op(OP_INVOKE_MEMBER).U16(a.Str(name)).U8(static_cast<uint8_t>(argc)).U8(0).U32(0).U16(0);
    a.Op(OP_RETURN);
    return Keep(a.Function("site", 1));
  }
  static const uint8_t* Code(Value fn) { return FunctionOf(fn)->chunk->code; }
  static uint32_t ClassId(Value cls) { return ClassOf(cls)->class_id; }
  // The layout index of a member.
  static uint16_t LayoutIndex(Value cls, const char* name) {
    return static_cast<uint16_t>(ClassMemberFind(cls, HashName(name)) - ClassOf(cls)->layout);
  }

  // The cache words of a MemberCall site.
  struct CacheWords {
    uint8_t mode;
    uint32_t guard;
    uint16_t slot;
  };
  static CacheWords CacheOf(Value site, int argc) {
    const uint8_t* insn = Code(site) + 2 * argc + 2;  // after the IMM8s and GET_LOCAL 0
    return {insn[4], ReadU32At(insn + 5), ReadU16At(insn + 9)};
  }

  const BuiltinModule* saved_string_ = nullptr;
  const BuiltinModule* saved_object_ = nullptr;
  const BuiltinModule* saved_array_ = nullptr;
};

// ---- Inline caches ---------------------------------------------------------------

TEST_F(InvokeTest, MemberCacheFollowsTheReceiversClass) {
  Value a = Class("A");
  Value b = Class("B");
  Field(b, "pad");  // the classes' layouts differ
  Returns(a, "id", 1);
  Returns(b, "id", 2);
  Value site = MemberCall("id");
  Value ia = Keep(NewInstance(a));
  Value ib = Keep(NewInstance(b));
  const struct {
    Value receiver;
    Value cls;
    int64_t expected;
  } runs[] = {{ia, a, 1}, {ib, b, 2}, {ia, a, 1}, {ia, a, 1}, {ib, b, 2}};
  for (const auto& r : runs) {
    ASSERT_TRUE(RunWithThis(site, r.receiver));
    EXPECT_EQ(IntResult(), r.expected);
    // After the call the cache names the class just seen.
    const uint8_t* insn = Code(site) + 2;
    EXPECT_EQ(insn[4], 1);
    EXPECT_EQ(ReadU32At(insn + 5), ClassId(r.cls));
    EXPECT_EQ(ReadU16At(insn + 9), LayoutIndex(r.cls, "id"));
    DropFiber();
  }
}

Value Double(Value* args, int32_t) { return MakeInt(ValueToInt(args[0]) * 2); }

TEST_F(InvokeTest, MemberCacheOnAFieldHoldingACallable) {
  Value cls = Class("Holder");
  Field(cls, "pad");
  Field(cls, "cb");
  const TypeSignature* plain = &kNotMethod;
  static const BuiltinDef double_def = {HEAP_STATIC, 0, TYPE_BUILTIN, 1, 0, 0, &Double, plain};
  Value h = Keep(NewInstance(cls));
  InstanceFieldSetByIndex(h, 1, ObjectValue(reinterpret_cast<const HeapObject*>(&double_def)));
  Value site = MemberCall("cb", 1);
  for (int run = 0; run < 2; run++) {
    ASSERT_TRUE(RunWithThis(site, h));
    EXPECT_EQ(IntResult(), 2);
    const uint8_t* insn = Code(site) + 4;  // after IMM8 1 and GET_LOCAL 0
    EXPECT_EQ(insn[4], 2);
    EXPECT_EQ(ReadU16At(insn + 9), 1);  // field slot of cb
    DropFiber();
  }
}

TEST_F(InvokeTest, InstanceCacheNeverCallsAnotherMember) {
  // The cached slot of A.id is the slot of B.other.
  Value a = Class("A");
  Value b = Class("B");
  Returns(a, "id", 1);
  Returns(b, "other", 9);
  Returns(b, "id", 2);
  Assembler s;
  s.GetLocal(0).Op(OP_INVOKE_INSTANCE).U16(s.Str("id")).U8(0).U16(0xFFFF).Op(OP_RETURN);
  Value site = Keep(s.Function("site", 1));
  const struct {
    Value cls;
    int64_t expected;
  } runs[] = {{a, 1}, {b, 2}, {a, 1}};
  for (const auto& r : runs) {
    ASSERT_TRUE(RunWithThis(site, Keep(NewInstance(r.cls))));
    EXPECT_EQ(IntResult(), r.expected);
    EXPECT_EQ(ReadU16At(Code(site) + 2 + 4), LayoutIndex(r.cls, "id"));
    DropFiber();
  }
}

TEST_F(InvokeTest, ReceiverModuleCacheFollowsTheReceiversKind) {
  // One site meets strings, arrays, an instance and an int with the same
  // method name: each kind calls its own function, and the cache names the
  // kind and entry of the last built-in receiver.
  Value text = Keep(MakeStringCopy("hello"));
  Value items = Keep(NewArray(0));
  ArrayAppend(items, MakeInt(1), 0);
  ArrayAppend(items, MakeInt(2), 0);
  Value cls = Class("Measured");
  Assembler seven;
  seven.Op(OP_IMM8).U8(7).Op(OP_RETURN);
  Method(cls, "Measure", seven, 1);
  Value instance = Keep(NewInstance(cls));
  Value site = MemberCall("Measure", 1);
  const struct {
    const char* what;
    Value receiver;
    Value expected;
    CacheWords cache;
  } runs[] = {
      {"string fills", text, MakeInt(52), {3, TYPE_STRING, 0}},
      {"string warm", text, MakeInt(52), {3, TYPE_STRING, 0}},
      {"array refills", items, MakeInt(202), {3, TYPE_ARRAY, 1}},
      {"array warm", items, MakeInt(202), {3, TYPE_ARRAY, 1}},
      {"instance", instance, MakeInt(7), {1, ClassId(cls), LayoutIndex(cls, "Measure")}},
      {"string again", text, MakeInt(52), {3, TYPE_STRING, 0}},
      {"int: no function, cache kept", MakeInt(3), NilValue(), {3, TYPE_STRING, 0}},
      {"string after the int", text, MakeInt(52), {3, TYPE_STRING, 0}},
  };
  for (const auto& r : runs) {
    ASSERT_TRUE(RunWithThis(site, r.receiver)) << r.what;
    EXPECT_EQ(Result(), r.expected) << r.what;
    EXPECT_EQ(g_value_stack.count, 1u) << r.what;
    const CacheWords c = CacheOf(site, 1);
    EXPECT_EQ(c.mode, r.cache.mode) << r.what;
    EXPECT_EQ(c.guard, r.cache.guard) << r.what;
    EXPECT_EQ(c.slot, r.cache.slot) << r.what;
    DropFiber();
  }
  // Nothing leaked or over-released: the receivers keep one reference each
  // (the test's own).
  EXPECT_EQ(AsObject(text)->ref_count, 1u);
  EXPECT_EQ(AsObject(items)->ref_count, 1u);
}

TEST_F(InvokeTest, WarmReceiverModuleSiteChecksEveryCall) {
  Value text = Keep(MakeStringCopy("hello"));
  Value items = Keep(NewArray(0));
  ArrayAppend(items, MakeInt(1), 0);
  // The site: Scale(local 1) on local 0.
  Assembler a;
  a.GetLocal(1).GetLocal(0).Op(OP_INVOKE_MEMBER).U16(a.Str("Scale")).U8(1).U8(0).U32(0).U16(0).Op(OP_RETURN);
  Value scale = Keep(a.Function("scale", 2));
  ASSERT_TRUE(RunWithThis(scale, items, 0, {MakeInt(4)}));
  EXPECT_EQ(IntResult(), 4);
  DropFiber();
  // A warm site still tests the argument kinds...
  EXPECT_FALSE(RunWithThis(scale, items, 0, {text}));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
  DropFiber();
  // ... and the permission of the running fiber.
  Fiber* f = StartFiber(scale, {items, MakeInt(2)});
  f->permission.disabled_modules = uint64_t(1) << kArrayIndex;
  Slice();
  EXPECT_EQ(PendingCode(), ERR_MODULE_DENIED);
  DropFiber();
  EXPECT_EQ(AsObject(items)->ref_count, 1u);
  EXPECT_EQ(AsObject(text)->ref_count, 1u);

  // A module whose cached entry is no longer that function: the name is
  // looked up again and the cache refilled.
  Value site = MemberCall("Measure");
  ASSERT_TRUE(RunWithThis(site, text));
  EXPECT_EQ(IntResult(), 51);
  DropFiber();
  BuiltinModuleTable[kStringIndex] = &kMovedStringModule;
  ASSERT_TRUE(RunWithThis(site, text));
  EXPECT_EQ(IntResult(), 51);
  EXPECT_EQ(CacheOf(site, 0).slot, 1);
  DropFiber();
}

TEST_F(InvokeTest, ClassMemberCacheAfterTheClassChanged) {
  Value base = Class("Base");
  Returns(base, "Hello", 1);
  Value derived = Class("Derived", base);
  Returns(derived, "Own", 2);
  Value d = Keep(NewInstance(derived));
  Value member_site = MemberCall("Own");
  Assembler s;
  s.GetLocal(0).Op(OP_INVOKE_INSTANCE).U16(s.Str("Own")).U8(0).U16(0xFFFF).Op(OP_RETURN);
  Value instance_site = Keep(s.Function("instance_site", 1));
  auto run_both = [&](int64_t expected, const char* what) {
    for (Value site : {member_site, instance_site}) {
      ASSERT_TRUE(RunWithThis(site, d)) << what;
      EXPECT_EQ(IntResult(), expected) << what;
      DropFiber();
    }
  };
  run_both(2, "cold");
  run_both(2, "warm");
  // The parent gains a member: the derived layout moves Own one place on.
  Constant(base, "Extra", MakeInt(5));
  run_both(2, "after the parent gained a member");
  // The method is replaced at run time.
  Returns(derived, "Own", 3);
  run_both(3, "after the method was replaced");
}

// ---- Calls on classes --------------------------------------------------------------

TEST_F(InvokeTest, ClassNonStaticCall) {
  Value cls = Class("Point");
  Returns(cls, "norm", 5);                 // uses this
  Returns(cls, "origin", 7, 0);            // static
  const struct {
    const char* name;
    int32_t code;
    int64_t expected;
  } cases[] = {{"norm", ERR_CLASS_NON_STATIC_CALL, 0}, {"origin", -1, 7}};
  for (const auto& c : cases) {
    // Through the cached global form and through the member form.
    Assembler g;
    g.Op(OP_INVOKE_GLOBAL_CACHED).U16(g.Str("Point")).U16(g.Str(c.name)).U8(0).U8(0).U32(0).U16(0).Op(OP_RETURN);
    Value by_global = Keep(g.Function("global", 0));
    for (int run = 0; run < 2; run++) {
      EXPECT_EQ(RunToEnd(by_global), c.code < 0) << c.name;
      EXPECT_EQ(PendingCode(), c.code) << c.name;
      if (c.code < 0) {
        EXPECT_EQ(IntResult(), c.expected);
      }
      EXPECT_EQ(Code(by_global)[6], 1) << c.name;  // mode 1: a class member
      EXPECT_EQ(ReadU32At(Code(by_global) + 7), ClassId(cls));
      DropFiber();
    }
    Value by_member = MemberCall(c.name);
    EXPECT_EQ(RunWithThis(by_member, cls), c.code < 0) << c.name;
    EXPECT_EQ(PendingCode(), c.code) << c.name;
    DropFiber();
  }
}

TEST_F(InvokeTest, CachedGlobalOfAnotherKindTakesTheGenericPath) {
  Value object = NewObject();
  MemberSet(object, HashName("k"), MakeInt(1));
  DefineVariable(GlobalEnvironment, HashName("settings"), object);
  Assembler g;
  g.Op(OP_INVOKE_GLOBAL_CACHED).U16(g.Str("settings")).U16(g.Str("Size")).U8(0).U8(0).U32(0).U16(0);
  g.Op(OP_RETURN);
  ASSERT_TRUE(RunToEnd(Keep(g.Function("global", 0))));
  EXPECT_EQ(IntResult(), 1);
}

// ---- this and super ---------------------------------------------------------------

TEST_F(InvokeTest, SubclassOverrideThroughTheRewrittenSlotForm) {
  // Base.run() { return this.name() }; Base.name() 1; Derived.name() 2.
  Value base = Class("Base");
  Assembler run;
  run.Op(OP_THIS_INVOKE).U16(run.Str("name")).U8(0).Op(OP_RETURN);
  Value run_fn = Method(base, "run", run, 0);
  Returns(base, "name", 1);
  Value derived = Class("Derived", base);
  Returns(derived, "name", 2);
  Value site = MemberCall("run");
  const struct {
    Value cls;
    int64_t expected;
  } runs[] = {{derived, 2}, {base, 1}, {derived, 2}};
  for (const auto& r : runs) {
    ASSERT_TRUE(RunWithThis(site, Keep(NewInstance(r.cls))));
    EXPECT_EQ(IntResult(), r.expected);
    EXPECT_EQ(Code(run_fn)[0], OP_THIS_INVOKE_SLOT);
    EXPECT_EQ(ReadU16At(Code(run_fn) + 1), LayoutIndex(base, "name"));
    DropFiber();
  }
}

TEST_F(InvokeTest, RewrittenInvokeFormsMeetingOtherReceivers) {
  Value base = Class("Base");
  Assembler run;
  run.Op(OP_THIS_INVOKE).U16(run.Str("name")).U8(0).Op(OP_RETURN);
  Value run_fn = Method(base, "run", run, 0);
  Value pad = Keep(MakeStringCopy("pad"));
  Constant(base, "c1", pad);
  Constant(base, "c2", pad);
  Returns(base, "name", 1);
  Assembler tail;
  tail.Op(OP_TAIL_THIS_INVOKE).U16(tail.Str("name")).U8(0);
  Value tail_fn = Method(base, "tail", tail, 0);
  Value derived = Class("Derived", base);
  Assembler sup;
  sup.Op(OP_SUPER_INVOKE).U16(sup.Str("name")).U8(0).Op(OP_RETURN);
  Value super_fn = Method(derived, "viaSuper", sup, 0);
  Value instance = Keep(NewInstance(derived));
  for (Value fn : {run_fn, tail_fn, super_fn}) {
    ASSERT_TRUE(RunWithThis(fn, instance, FunctionOf(fn)->owner_class));
    EXPECT_EQ(IntResult(), 1);
    DropFiber();
  }
  EXPECT_EQ(Code(run_fn)[0], OP_THIS_INVOKE_SLOT);
  EXPECT_EQ(Code(tail_fn)[0], OP_TAIL_THIS_INVOKE_SLOT);
  EXPECT_EQ(Code(super_fn)[0], OP_SUPER_INVOKE_SLOT);

  // The same code run on a plain object, on an instance of a class with a
  // shorter layout, and on nil.
  Value object = Keep(NewObject());
  MemberSet(object, HashName("name"), MakeInt(3));
  Value small = Class("Small");
  Value small_instance = Keep(NewInstance(small));
  const struct {
    const char* what;
    Value self;
    int32_t code;
  } receivers[] = {{"plain object", object, ERR_RUNTIME},
                   {"short layout", small_instance, ERR_RUNTIME},
                   {"nil", NilValue(), ERR_NULL_PTR}};
  for (const auto& r : receivers) {
    for (Value fn : {run_fn, tail_fn}) {
      EXPECT_FALSE(RunWithThis(fn, r.self, base)) << r.what;
      EXPECT_EQ(PendingCode(), r.code) << r.what;
      DropFiber();
    }
  }
  // The super slot form with an owner whose parent's layout is shorter.
  Value other = Class("Other", small);
  EXPECT_FALSE(RunWithThis(super_fn, instance, other));
  EXPECT_EQ(PendingCode(), ERR_RUNTIME);
  DropFiber();
  EXPECT_FALSE(RunWithThis(super_fn, instance, 0));
  EXPECT_EQ(PendingCode(), ERR_RUNTIME);
}

TEST_F(InvokeTest, SuperMethodNotFound) {
  Value base = Class("Base");
  Value derived = Class("Derived", base);
  Assembler sup;
  sup.Op(OP_SUPER_INVOKE).U16(sup.Str("missing")).U8(0).Op(OP_RETURN);
  Value fn = Method(derived, "viaSuper", sup, 0);
  EXPECT_FALSE(RunWithThis(fn, Keep(NewInstance(derived)), derived));
  EXPECT_EQ(PendingCode(), ERR_RUNTIME);
  EXPECT_EQ(ErrorText(), "super: method not found on base class");
  EXPECT_EQ(Code(fn)[0], OP_SUPER_INVOKE);
}

TEST_F(InvokeTest, TailInvokeRecursionRunsInOneFrame) {
  // count(n) { Tick(n); this.ticks += 1; n--; return this.count(n) }
  Value cls = Class("Counter");
  Field(cls, "ticks", MakeInt(0));
  DefineVariable(GlobalEnvironment, HashName("Tick"), MakeBuiltin(&Tick, 1, 0));
  Assembler a;
  a.GetLocal(1).CallGlobal("Tick", 1).Op(OP_POP);
  a.Op(OP_THIS_ARITH_C).U16(a.Str("ticks")).U8(ARITH_ADD).U8(1);
  a.Op(OP_DEC_LOCAL).U8(1);
  a.GetLocal(1);
  const uint32_t tail_at = a.Here();
  a.Op(OP_TAIL_THIS_INVOKE).U16(a.Str("count")).U8(1);
  Value count = Method(cls, "count", a, 1);
  Value counter = Keep(NewInstance(cls));
  g_most_frames = 0;
  EXPECT_FALSE(RunWithThis(count, counter, cls, {MakeInt(100000)}, 100000));
  EXPECT_EQ(ErrorText(), "done");
  EXPECT_EQ(FieldOf(counter, "ticks"), MakeInt(100000));
  EXPECT_EQ(g_most_frames, 1);
  EXPECT_EQ(Code(count)[tail_at], OP_TAIL_THIS_INVOKE_SLOT);
}

TEST_F(InvokeTest, TailInvokeOfOtherCalleesReturnsTheirResult) {
  // tail() { return this.Measure() } on a string this: a built-in callee.
  Assembler a;
  a.Op(OP_TAIL_THIS_INVOKE).U16(a.Str("Measure")).U8(0);
  Value fn = Keep(a.Function("tail", 0));
  ASSERT_TRUE(RunWithThis(fn, Keep(MakeStringCopy("abc"))));
  EXPECT_EQ(IntResult(), 31);
  EXPECT_EQ(g_value_stack.count, 1u);
  DropFiber();
  // An arity error of a reused frame.
  Value cls = Class("C");
  Assembler t;
  t.Op(OP_TAIL_THIS_INVOKE).U16(t.Str("two")).U8(0);
  Value tail = Method(cls, "tail", t, 0);
  Assembler two;
  two.Op(OP_RETURN_NIL);
  Method(cls, "two", two, 2);
  EXPECT_FALSE(RunWithThis(tail, Keep(NewInstance(cls)), cls));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
}

// ---- The generic path -----------------------------------------------------------------

TEST_F(InvokeTest, MemberCallsOnReceiversOfEveryKind) {
  Value object = Keep(NewObject());
  MemberSet(object, HashName("a"), MakeInt(1));
  MemberSet(object, HashName("b"), MakeInt(2));
  // An object member that is a method of the object.
  Assembler get_a;
  get_a.Op(OP_GET_THIS_PROP).U16(get_a.Str("a")).Op(OP_RETURN);
  Value own = get_a.Function("own", 0, -1, FN_USES_THIS);
  MemberSet(object, HashName("own"), own);
  Value text = Keep(MakeStringCopy("hello"));
  struct Case {
    const char* what;
    Value receiver;
    const char* name;
    int argc;
    Value expected;
  };
  const Case cases[] = {
      {"string borrows String", text, "Measure", 0, MakeInt(51)},
      {"string with an argument", text, "Measure", 1, MakeInt(52)},
      {"string without such function", text, "Nothing", 0, NilValue()},
      {"object member method", object, "own", 0, MakeInt(1)},
      {"object borrows Object", object, "Size", 0, MakeInt(3)},
      {"object: function without the method mark", object, "Plain", 0, NilValue()},
      {"object: nothing of that name", object, "Nothing", 0, NilValue()},
      {"object: member that is not callable", object, "a", 0, NilValue()},
      {"int", MakeInt(4), "Measure", 0, NilValue()},
      {"nil", NilValue(), "Measure", 0, NilValue()},
  };
  for (const Case& c : cases) {
    Value site = MemberCall(c.name, c.argc);
    ASSERT_TRUE(RunWithThis(site, c.receiver)) << c.what;
    EXPECT_EQ(Result(), c.expected) << c.what;
    EXPECT_EQ(g_value_stack.count, 1u) << c.what;
    DropFiber();
  }
}

TEST_F(InvokeTest, MemberCallErrors) {
  Value text = Keep(MakeStringCopy("hello"));
  Value object = Keep(NewObject());
  // Arity of a borrowed function (one optional argument at most).
  Value site = MemberCall("Measure", 2);
  EXPECT_FALSE(RunWithThis(site, text));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
  DropFiber();
  // Disabled modules.
  const struct {
    Value receiver;
    const char* name;
    int module;
  } denied[] = {{text, "Measure", kStringIndex}, {object, "Size", kObjectIndex}};
  for (const auto& d : denied) {
    Value s = MemberCall(d.name);
    Fiber* f = StartFiber(s, {d.receiver});
    f->permission.disabled_modules = uint64_t(1) << d.module;
    Slice();
    EXPECT_EQ(PendingCode(), ERR_MODULE_DENIED) << d.name;
    DropFiber();
  }
  // A class built-in method called with too many arguments.
  Value cls = Class("Native");
  ClassMemberSet(cls, HashName("one"), MEMBER_METHOD, MakeBuiltin(&Plain, 0, 1), MakeStringCopy("one"));
  Value call = MemberCall("one", 2);
  EXPECT_FALSE(RunWithThis(call, Keep(NewInstance(cls))));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
}

TEST_F(InvokeTest, ScriptMethodsGetReceiverAndArguments) {
  // pick(a, b) { return b } with b optional: missing arguments are nil.
  Value cls = Class("Picker");
  Assembler pick;
  pick.GetLocal(2).Op(OP_RETURN);
  Method(cls, "pick", pick, 2);
  FunctionOf(ClassMemberFind(cls, HashName("pick"))->value)->required_count = 1;
  Value p = Keep(NewInstance(cls));
  const struct {
    int argc;
    Value expected;
  } cases[] = {{2, MakeInt(2)}, {1, NilValue()}};
  for (const auto& c : cases) {
    ASSERT_TRUE(RunWithThis(MemberCall("pick", c.argc), p));
    EXPECT_EQ(Result(), c.expected);
    DropFiber();
  }
  EXPECT_FALSE(RunWithThis(MemberCall("pick", 0), p));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
}

TEST_F(InvokeTest, MethodOfAnotherNamespaceReturnsIntoTheCallersNamespace) {
  // The method reads "where" in its own namespace (2); back in the site's
  // frame the same name reads the root's (1): method() * 10 + where.
  Environment* child = NewChildEnvironment(GlobalEnvironment);
  DefineVariable(GlobalEnvironment, HashName("where"), MakeInt(1));
  DefineVariable(child, HashName("where"), MakeInt(2));
  Value cls = Class("Elsewhere");
  Assembler body;
  body.GetGlobal("where").Op(OP_RETURN);
  Value m = Method(cls, "where", body, 0);
  FunctionOf(m)->globals = child;
  Assembler a;
  a.GetLocal(0).Op(OP_INVOKE_MEMBER).U16(a.Str("where")).U8(0).U8(0).U32(0).U16(0);
  a.Op(OP_IMM8).U8(10).Op(OP_MUL).GetGlobal("where").Op(OP_ADD).Op(OP_RETURN);
  Value site = Keep(a.Function("site", 1));
  Value e = Keep(NewInstance(cls));
  // The cold call fills the cache; the later ones take the warm push.
  for (int run = 0; run < 3; run++) {
    ASSERT_TRUE(RunWithThis(site, e));
    EXPECT_EQ(IntResult(), 21) << "run " << run;
    EXPECT_EQ(g_current_namespace, GlobalEnvironment);
    DropFiber();
  }
  ReleaseEnvironment(child);
}

TEST_F(InvokeTest, PatchedAndAsyncMethods) {
  Value cls = Class("Kinds");
  Value original = Returns(cls, "patched", 1);
  Assembler replacement;
  replacement.Op(OP_IMM8).U8(2).Op(OP_RETURN);
  FunctionOf(original)->patch = replacement.Function("replacement", 0);
  Assembler later;
  later.Op(OP_IMM8).U8(3).Op(OP_RETURN);
  Method(cls, "later", later, 0, FN_USES_THIS | FN_ASYNC);
  Value k = Keep(NewInstance(cls));
  ASSERT_TRUE(RunWithThis(MemberCall("patched"), k));
  EXPECT_EQ(IntResult(), 2);
  DropFiber();
  // An async method gives a fiber that has not run yet.
  ASSERT_TRUE(RunWithThis(MemberCall("later"), k));
  ASSERT_TRUE(IsFiber(Result()));
  EXPECT_EQ(FiberOf(Result())->state, static_cast<uint32_t>(FIBER_NEW));
}

TEST_F(InvokeTest, ModuleExportsAsMembers) {
  static const BuiltinDef double_def = {HEAP_STATIC, 0, TYPE_BUILTIN, 1, 0, 0, &Double, &kNotMethod};
  ModuleRecord* record = static_cast<ModuleRecord*>(AllocZeroed(sizeof(ModuleRecord)));
  record->exports = MapNew();
  Value key = MakeStringCopy("twice");
  MapSet(record->exports, key, ValueKey(key), ObjectValue(reinterpret_cast<const HeapObject*>(&double_def)), 1);
  Value module = Keep(MakeModule(record));
  Value bare = Keep(MakeModule(static_cast<ModuleRecord*>(AllocZeroed(sizeof(ModuleRecord)))));
  ASSERT_TRUE(RunWithThis(MemberCall("twice", 1), module));
  EXPECT_EQ(IntResult(), 2);
  DropFiber();
  ASSERT_TRUE(RunWithThis(MemberCall("missing"), module));
  EXPECT_EQ(Result(), NilValue());
  DropFiber();
  EXPECT_FALSE(RunWithThis(MemberCall("twice", 1), bare));
  EXPECT_EQ(PendingCode(), ERR_RUNTIME);
}

TEST_F(InvokeTest, CallWithThis) {
  Value cls = Class("Init");
  Field(cls, "x");
  Value instance = Keep(NewInstance(cls));
  // An initialiser block run as a method: this.x = argument.
  Assembler init;
  init.GetLocal(1).Op(OP_SET_THIS_PROP).U16(init.Str("x")).Op(OP_RETURN_NIL);
  Value block = Keep(init.Function("init", 1, -1, FN_USES_THIS));
  Assembler a;
  a.Constant(instance).Op(OP_IMM8).U8(6).Constant(block).Op(OP_CALL_WITH_THIS).U8(1).Op(OP_RETURN);
  ASSERT_TRUE(RunToEnd(Keep(a.Function("run", 0))));
  EXPECT_EQ(FieldOf(instance, "x"), MakeInt(6));
  EXPECT_EQ(g_value_stack.count, 1u);
  DropFiber();

  const struct {
    const char* what;
    std::function<void(Assembler&)> emit;
    int32_t code;
  } errors[] = {
      {"callee not a script function", [&](Assembler& e) { e.Constant(instance).Op(OP_ONE).Op(OP_ONE); },
       ERR_TYPE_MISMATCH},
      {"too few values", [&](Assembler& e) { e.Op(OP_ONE).Constant(block); }, ERR_STACK},
  };
  for (const auto& e : errors) {
    Assembler b;
    e.emit(b);
    b.Op(OP_CALL_WITH_THIS).U8(1).Op(OP_RETURN);
    EXPECT_FALSE(RunToEnd(Keep(b.Function("bad", 0)))) << e.what;
    EXPECT_EQ(PendingCode(), e.code) << e.what;
    DropFiber();
  }
}

TEST_F(InvokeTest, BoundMethodMembersCallWithTheirOwnReceiver) {
  Value cls = Class("Src");
  Field(cls, "v", MakeInt(8));
  Assembler get_v;
  get_v.Op(OP_GET_THIS_PROP).U16(get_v.Str("v")).Op(OP_RETURN);
  Value getter = Method(cls, "get", get_v, 0);
  Value src = Keep(NewInstance(cls));
  Value object = Keep(NewObject());
  MemberSet(object, HashName("cb"), MakeBoundMethod(src, getter));
  ASSERT_TRUE(RunWithThis(MemberCall("cb"), object));
  EXPECT_EQ(IntResult(), 8);
}

}  // namespace
}  // namespace kestro::test
