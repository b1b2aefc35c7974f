// Property, field and construction instructions: member reads and stores
// with their checks, the this-forms and their rewrites into slot forms,
// the slot forms meeting receivers they were not written for, object and
// array literals, NEW, SUPER and BIND_THIS.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/operators.h"
#include "core/property_map.h"
#include "vm/call.h"
#include "vm/class_fixture.h"
#include "vm/ops_members.h"

namespace kestro::test {
namespace {

// Gives the tests a small class to aim bytecode at. A test assembles a function, runs it with a
// chosen this and, where the instruction needs one, an owner class, then reads the result or the
// pending error code and often the bytes left in the chunk. Running can rewrite the chunk, so a
// function that has run once may carry a different opcode the next time; some tests depend on that
// and others build a new function per case. DropFiber comes between runs, after the result or
// error has been read.
class MembersTest : public ClassVmTest {
 protected:
  // A class Point { x; y = 7; const ORIGIN = 100; getX() uses this; twice() static }.
  void SetUp() override {
    ClassVmTest::SetUp();
    point_ = Class("Point");
    // Declaration order fixes the slots: x is slot 0 and y is slot 1. Tests below use those
    // numbers directly, so another field placed before these would break them.
    Field(point_, "x");
    Field(point_, "y", MakeInt(7));
    Constant(point_, "ORIGIN", MakeInt(100));
    Assembler get_x;
    // getX reads x by name, so its own chunk is subject to the same rewriting on its first run
    // with a Point as this.
    get_x.Op(OP_GET_THIS_PROP).U16(get_x.Str("x")).Op(OP_RETURN);
    get_x_ = Method(point_, "getX", get_x, 0);
    Assembler twice;
    twice.Op(OP_IMM8).U8(2).Op(OP_RETURN);
    // The last argument is the flags word. With 0 the method is not marked as using this, which is
    // why reading it gives the plain function and not a bound method.
    twice_ = Method(point_, "twice", twice, 0, 0);
  }
  // Only x is set, by slot; y keeps its default of 7. Tests that need to tell the two fields apart
  // count on the value for x being something else.
  Value NewPoint(int64_t x) {
    Value p = Keep(NewInstance(point_));
    InstanceFieldSetByIndex(p, 0, MakeInt(x));
    return p;
  }
  // A one-parameter function (local 0 is this) over the body.
  Value Body(const std::function<void(Assembler&)>& emit) {
    Assembler a;
    emit(a);
    return Keep(a.Function("body", 1));
  }
  // Points into the live chunk, not at a copy, so reading through it after a run shows what the
  // run rewrote.
  static const uint8_t* Code(Value fn) { return FunctionOf(fn)->chunk->code; }

  Value point_ = 0;
  Value get_x_ = 0;
  Value twice_ = 0;
};

// ---- Reads through this ---------------------------------------------------------

TEST_F(MembersTest, FieldReadRewritesItselfToTheSlotForm) {
  Value fn = Body([](Assembler& a) { a.Op(OP_GET_THIS_PROP).U16(a.Str("y")).Op(OP_RETURN); });
  Value p = NewPoint(1);
  ASSERT_TRUE(RunWithThis(fn, p, point_));
  EXPECT_EQ(IntResult(), 7);
  // The rewrite happens in place: the opcode byte changes and the two operand bytes after it,
  // which held the index of the name, now hold the slot. The instruction keeps its length, so
  // nothing behind it moves.
  EXPECT_EQ(Code(fn)[0], OP_GET_THIS_SLOT);
  EXPECT_EQ(ReadU16At(Code(fn) + 1), 1);  // y is the second field
  DropFiber();
  // The rewritten form reads the slot of the next instance.
  Value q = NewPoint(1);
  // 42 differs from the default of 7, so the second run can only pass by reading this instance's
  // slot, not by repeating an earlier answer.
  InstanceFieldSetByIndex(q, 1, MakeInt(42));
  ASSERT_TRUE(RunWithThis(fn, q, point_));
  EXPECT_EQ(IntResult(), 42);
}

TEST_F(MembersTest, ThisReadsByMemberKind) {
  struct Case {
    const char* name;
    uint8_t rewritten;  // the opcode left in the chunk
    std::function<void(Value result, Value self)> check;
  };
  // Of these kinds only the constant gets a form of its own. A missing name, a method that uses
  // this and a static method all leave the by-name opcode in the chunk.
  const Case cases[] = {
      {"ORIGIN", OP_GET_THIS_CONST, [](Value r, Value) { EXPECT_EQ(r, MakeInt(100)); }},
      {"missing", OP_GET_THIS_PROP, [](Value r, Value) { EXPECT_EQ(r, NilValue()); }},
      {"getX", OP_GET_THIS_PROP,
       [](Value r, Value self) {
         // ASSERT_TRUE returns from the lambda alone, so a failure here still lets the loop go on
         // to the opcode check.
         ASSERT_TRUE(IsHeapOfType(r, TYPE_BOUND_METHOD));
         EXPECT_EQ(BoundMethodOf(r)->receiver, self);
       }},
      {"twice", OP_GET_THIS_PROP, [this](Value r, Value) { EXPECT_EQ(r, twice_); }},
  };
  for (const Case& c : cases) {
    const char* name = c.name;
    // A new function for each member name, since the run may rewrite the one instruction in it.
    Value fn = Body([name](Assembler& a) { a.Op(OP_GET_THIS_PROP).U16(a.Str(name)).Op(OP_RETURN); });
    Value p = NewPoint(3);
    ASSERT_TRUE(RunWithThis(fn, p, point_)) << name;
    c.check(Result(), p);
    EXPECT_EQ(Code(fn)[0], c.rewritten) << name;
    DropFiber();
  }
  // The constant form holds the layout index of ORIGIN.
  Value fn = Body([](Assembler& a) { a.Op(OP_GET_THIS_PROP).U16(a.Str("ORIGIN")).Op(OP_RETURN); });
  ASSERT_TRUE(RunWithThis(fn, NewPoint(0), point_));
  const ClassMember* origin = ClassMemberFind(point_, HashName("ORIGIN"));
  // The operand counts entries of the class layout, which holds constants and methods as well as
  // fields. It is therefore found by pointer distance from the start of the layout and is not a
  // field slot.
  EXPECT_EQ(ReadU16At(Code(fn) + 1), static_cast<uint16_t>(origin - ClassOf(point_)->layout));
}

TEST_F(MembersTest, ThisReadsOfObjectsClassesAndOtherValues) {
  Value object = Keep(NewObject());
  MemberSet(object, HashName("k"), MakeInt(5));
  // Child declares nothing itself, so finding ORIGIN through it requires the lookup to go on to
  // Point.
  Value child = Class("Child", point_);
  Value fn_k = Body([](Assembler& a) { a.Op(OP_GET_THIS_PROP).U16(a.Str("k")).Op(OP_RETURN); });
  ASSERT_TRUE(RunWithThis(fn_k, object));
  EXPECT_EQ(IntResult(), 5);
  DropFiber();
  // A class this reads its parent's members.
  Value fn_o = Body([](Assembler& a) { a.Op(OP_GET_THIS_PROP).U16(a.Str("ORIGIN")).Op(OP_RETURN); });
  // Here this is the class value itself and not an instance of it.
  ASSERT_TRUE(RunWithThis(fn_o, child));
  EXPECT_EQ(IntResult(), 100);
  DropFiber();
  // The same function that just served a class must still check its receiver: an int is refused
  // with an error naming its type. Nil below raises the same code.
  EXPECT_FALSE(RunWithThis(fn_o, MakeInt(3)));
  EXPECT_EQ(PendingCode(), ERR_NULL_PTR);
  EXPECT_EQ(ErrorText(), "Expected object/class/instance/exception but got int");
  DropFiber();
  EXPECT_FALSE(RunWithThis(fn_o, NilValue()));
  EXPECT_EQ(PendingCode(), ERR_NULL_PTR);
}

// ---- Stores through this ----------------------------------------------------------

TEST_F(MembersTest, ThisStores) {
  Value store_x = Body([](Assembler& a) { a.Op(OP_IMM8).U8(9).Op(OP_SET_THIS_PROP).U16(a.Str("x")).Op(OP_RETURN_NIL); });
  Value p = NewPoint(1);
  ASSERT_TRUE(RunWithThis(store_x, p, point_));
  EXPECT_EQ(FieldOf(p, "x"), MakeInt(9));
  EXPECT_EQ(Code(store_x)[0], OP_IMM8);
  // OP_IMM8 and its byte take offsets 0 and 1, so the store sits at offset 2.
  EXPECT_EQ(Code(store_x)[2], OP_SET_THIS_SLOT);
  DropFiber();

  Value undeclared =
      Body([](Assembler& a) { a.Op(OP_IMM8).U8(9).Op(OP_SET_THIS_PROP).U16(a.Str("z")).Op(OP_RETURN_NIL); });
  // An instance takes only declared fields. The failed store must also leave the instruction
  // usable by name, because the same function later adds z to a plain object.
  EXPECT_FALSE(RunWithThis(undeclared, NewPoint(1), point_));
  EXPECT_EQ(PendingCode(), ERR_FIELD_UNDECLARED);
  DropFiber();

  Value frozen = NewPoint(1);
  // The flag is set straight on the heap header. Since store_x already carries the slot form, this
  // shows that the quick form checks for frozen receivers too, and x must still be 1 afterwards.
  AsObject(frozen)->flags |= HEAP_FROZEN;
  EXPECT_FALSE(RunWithThis(store_x, frozen, point_));  // the slot form by now
  EXPECT_EQ(PendingCode(), ERR_CONST_ASSIGN);
  EXPECT_EQ(FieldOf(frozen, "x"), MakeInt(1));
  DropFiber();

  Value object = Keep(NewObject());
  // A plain object has no declared fields, so the store that failed on a Point creates the entry
  // here.
  ASSERT_TRUE(RunWithThis(undeclared, object));
  EXPECT_EQ(MemberGet(object, HashName("z")), MakeInt(9));
}

TEST_F(MembersTest, ThisArithmeticUpdatesFieldsAndRewrites) {
  Value p = NewPoint(10);
  // The immediate is a signed byte: -3 is written as 253 and read back as -3, so the first run
  // gives 10 - 3 = 7. The second run, through the slot form, gives 7 - 3 = 4.
  Value add = Body([](Assembler& a) {
    a.Op(OP_THIS_ARITH_C).U16(a.Str("x")).U8(ARITH_ADD).U8(static_cast<uint8_t>(-3)).Op(OP_RETURN_NIL);
  });
  ASSERT_TRUE(RunWithThis(add, p, point_));
  EXPECT_EQ(FieldOf(p, "x"), MakeInt(7));
  EXPECT_EQ(Code(add)[0], OP_THIS_ARITH_SLOT_C);
  DropFiber();
  ASSERT_TRUE(RunWithThis(add, p, point_));
  EXPECT_EQ(FieldOf(p, "x"), MakeInt(4));
  DropFiber();

  // A string field takes an appended local in place.
  Value name_class = Class("Named");
  Field(name_class, "text");
  Value named = Keep(NewInstance(name_class));
  InstanceFieldSetByIndex(named, 0, MakeStringCopy("ab"));
  // The body fills local 1 with "cd" itself, and the L form names that local in its last operand
  // byte.
  Value append = Body([](Assembler& a) {
    a.Constant(MakeStringCopy("cd")).SetLocal(1);
    a.Op(OP_THIS_ARITH_L).U16(a.Str("text")).U8(ARITH_ADD).U8(1).Op(OP_RETURN_NIL);
  });
  ASSERT_TRUE(RunWithThis(append, named, name_class));
  EXPECT_STREQ(StringText(AsObject(FieldOf(named, "text"))), "abcd");
  DropFiber();

  // `add` is the instance slot form by now: an object this is refused.
  Value object = Keep(NewObject());
  MemberSet(object, HashName("x"), MakeInt(1));
  EXPECT_FALSE(RunWithThis(add, object));
  EXPECT_EQ(PendingCode(), ERR_RUNTIME);
  DropFiber();
  // Code that only ever met objects updates the entry an object has and
  // refuses one it lacks.
  Value on_objects = Body([](Assembler& a) {
    a.Op(OP_THIS_ARITH_C).U16(a.Str("x")).U8(ARITH_ADD).U8(static_cast<uint8_t>(-3)).Op(OP_RETURN_NIL);
  });
  ASSERT_TRUE(RunWithThis(on_objects, object));
  // 1 - 3 = -2 also shows that the refused run just before left the entry at 1. The opcode stays
  // the by-name one, since an object has no fixed slots to rewrite to.
  EXPECT_EQ(MemberGet(object, HashName("x")), MakeInt(-2));
  EXPECT_EQ(Code(on_objects)[0], OP_THIS_ARITH_C);
  DropFiber();
  EXPECT_FALSE(RunWithThis(on_objects, Keep(NewObject())));
  EXPECT_EQ(PendingCode(), ERR_FIELD_UNDECLARED);
  DropFiber();

  struct ErrorCase {
    const char* name;
    const char* field;
    uint8_t op;
    int8_t imm;
    int32_t code;
  };
  const ErrorCase errors[] = {
      {"division by zero", "x", ARITH_DIV, 0, ERR_DIV_BY_ZERO},
      {"modulo by zero", "x", ARITH_MOD, 0, ERR_MOD_BY_ZERO},
      {"undeclared", "nope", ARITH_ADD, 1, ERR_FIELD_UNDECLARED},
  };
  // Each case gets its own function and its own Point, so neither a rewritten opcode nor a changed
  // field carries over. Capturing e by reference works because Body calls the lambda before it
  // returns.
  for (const ErrorCase& e : errors) {
    Value fn = Body([&e](Assembler& a) {
      a.Op(OP_THIS_ARITH_C).U16(a.Str(e.field)).U8(e.op).U8(static_cast<uint8_t>(e.imm)).Op(OP_RETURN_NIL);
    });
    EXPECT_FALSE(RunWithThis(fn, NewPoint(5), point_)) << e.name;
    EXPECT_EQ(PendingCode(), e.code) << e.name;
    DropFiber();
  }
}

// Whether two results are the same value: numbers by kind and value,
// strings by text, anything else by word.
bool SameValue(Value a, Value b) {
  // Kinds are compared first, so the int 3 and the float 3.0 count as different: an update that
  // gives the right number in the wrong kind fails.
  if (ValueKind(a) != ValueKind(b)) return false;
  // Compares the numbers and not the words, since an int outside the small range lives in a heap
  // box and two boxes with the same number have different words.
  if (IsInt(a)) return ValueToInt(a) == ValueToInt(b);
  // Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal a NaN with the same bits, neither
  // of which == would do.
  if (IsFloat(a)) return std::bit_cast<uint64_t>(ValueToFloat(a)) == std::bit_cast<uint64_t>(ValueToFloat(b));
  if (IsString(a)) return std::string(StringText(AsObject(a))) == StringText(AsObject(b));
  return a == b;
}

TEST_F(MembersTest, FieldUpdatesAgreeWithTheGeneralOperators) {
  // THIS_ARITH_SLOT_L on field 0 with the operand in local 1; each result
  // must be what the operator itself gives, whether the update takes the
  // inline path or declines it.
  Value acc = Class("Acc");
  Field(acc, "v");
  // One function per operator, indexed by the operator's number, so those numbers must run from 0
  // to ARITH_OP_COUNT - 1. The functions are shared by all the cases below.
  Value update[ARITH_OP_COUNT];
  for (int op = 0; op < ARITH_OP_COUNT; op++) {
    update[op] = Body([op](Assembler& a) {
      // The slot form is emitted directly, so no by-name run is needed first. Slot 0 is v, the
      // only field of Acc.
      a.Op(OP_THIS_ARITH_SLOT_L).U16(0).U8(static_cast<uint8_t>(op)).U8(1).Op(OP_RETURN_NIL);
    });
  }
  const Value f = Keep(MakeFloat(0.5));
  struct Case {
    const char* name;
    Value field;
    int32_t op;
    Value operand;
  };
  // Expected values are not listed: the loop asks BinaryOp for them, so the test proves agreement
  // and not arithmetic. The cases sit where a quick path may go astray, such as 2^40 * 2^22 =
  // 2^62, which fits 64 bits but not a small int, or an int field that has to become a float.
  const Case cases[] = {
      {"small ints", MakeInt(5), ARITH_ADD, MakeInt(3)},
      {"sum leaves the small range", MakeInt(SMALL_INT_MAX), ARITH_ADD, MakeInt(1)},
      {"difference leaves the small range", MakeInt(SMALL_INT_MIN), ARITH_SUB, MakeInt(1)},
      {"product leaves the small range", MakeInt(int64_t(1) << 40), ARITH_MUL, MakeInt(int64_t(1) << 22)},
      {"boxed field wraps", Keep(MakeInt(INT64_MAX)), ARITH_ADD, MakeInt(1)},
      {"negative modulo", MakeInt(-7), ARITH_MOD, MakeInt(2)},
      {"bitwise and", MakeInt(12), ARITH_AND, MakeInt(10)},
      {"shift", MakeInt(1), ARITH_SHL, MakeInt(4)},
      {"power", MakeInt(3), ARITH_POW, MakeInt(4)},
      {"int field plus a float", MakeInt(3), ARITH_ADD, f},
      {"float plus float", Keep(MakeFloat(1.25)), ARITH_ADD, Keep(MakeFloat(2.5))},
      {"float times int", Keep(MakeFloat(1.5)), ARITH_MUL, MakeInt(4)},
      {"float divided", Keep(MakeFloat(1.0)), ARITH_DIV, Keep(MakeFloat(4.0))},
      {"float modulo", Keep(MakeFloat(7.5)), ARITH_MOD, Keep(MakeFloat(2.0))},
      {"string appends an int", Keep(MakeStringCopy("n=")), ARITH_ADD, MakeInt(7)},
      {"string appends a string", Keep(MakeStringCopy("ab")), ARITH_ADD, Keep(MakeStringCopy("cd"))},
  };
  for (const Case& c : cases) {
    // Computed before the run and from the case's own value, so an update that changes its field
    // in place cannot alter what it is compared with.
    Value expected = Keep(BinaryOp(c.field, c.operand, c.op));
    // The field gets a copy of heap values: the case's own stays shared.
    Value start = IsString(c.field) ? MakeStringCopy(StringText(AsObject(c.field)))
                  : IsFloat(c.field) ? MakeFloat(ValueToFloat(c.field))
                                     : (RetainValue(c.field), c.field);
    Value instance = Keep(NewInstance(acc));
    // The store takes over the reference it is given. That is why start is either a new copy or a
    // value retained just before.
    InstanceFieldSetByIndex(instance, 0, start);
    ASSERT_TRUE(RunWithThis(update[c.op], instance, acc, {c.operand})) << c.name;
    EXPECT_TRUE(SameValue(FieldOf(instance, "v"), expected)) << c.name;
    DropFiber();
  }

  // A float field the instance alone holds is updated in its cell; a shared
  // one is replaced and the other holder's value stays.
  Value alone = Keep(NewInstance(acc));
  InstanceFieldSetByIndex(alone, 0, MakeFloat(2.0));
  // Remembers the word without taking a reference. The field has to stay the sole holder, or the
  // update could not reuse the cell.
  const Value cell = FieldOf(alone, "v");
  ASSERT_TRUE(RunWithThis(update[ARITH_ADD], alone, acc, {f}));
  // The same word with a new number, 2.0 + 0.5 = 2.5, shows that the cell was written in place.
  EXPECT_EQ(FieldOf(alone, "v"), cell);
  EXPECT_EQ(ValueToFloat(cell), 2.5);
  DropFiber();
  Value shared_value = Keep(MakeFloat(2.0));
  Value shared = Keep(NewInstance(acc));
  // The extra reference is for the field, and the test keeps its own. With two holders an in-place
  // write would change shared_value as well, so the sum must go into another cell.
  RetainValue(shared_value);
  InstanceFieldSetByIndex(shared, 0, shared_value);
  ASSERT_TRUE(RunWithThis(update[ARITH_ADD], shared, acc, {f}));
  EXPECT_EQ(ValueToFloat(FieldOf(shared, "v")), 2.5);
  EXPECT_EQ(ValueToFloat(shared_value), 2.0);
  DropFiber();

  // The inline path declines what must fail.
  const struct {
    const char* name;
    Value field;
    int32_t op;
    Value operand;
    bool frozen;
    int32_t code;
  } errors[] = {
      {"float division by zero", Keep(MakeFloat(1.0)), ARITH_DIV, Keep(MakeFloat(0.0)), false, ERR_DIV_BY_ZERO},
      {"int division by zero", MakeInt(1), ARITH_DIV, MakeInt(0), false, ERR_DIV_BY_ZERO},
      {"frozen instance", MakeInt(1), ARITH_ADD, MakeInt(1), true, ERR_CONST_ASSIGN},
  };
  for (const auto& e : errors) {
    Value instance = Keep(NewInstance(acc));
    RetainValue(e.field);
    InstanceFieldSetByIndex(instance, 0, e.field);
    if (e.frozen) AsObject(instance)->flags |= HEAP_FROZEN;
    EXPECT_FALSE(RunWithThis(update[e.op], instance, acc, {e.operand})) << e.name;
    EXPECT_EQ(PendingCode(), e.code) << e.name;
    // Compared by word: a refused update must leave the very same value in the field, not an equal
    // replacement.
    EXPECT_EQ(FieldOf(instance, "v"), e.field) << e.name;
    DropFiber();
  }
}

TEST_F(MembersTest, LocalPropertyReadsFollowTheReceiver) {
  // GET_LOCAL_PROP x on local 0 at one site, fed receivers whose x lies
  // elsewhere or is not a field at all.
  Value read = Body([](Assembler& a) { a.Op(OP_GET_LOCAL_PROP).U8(0).U16(a.Str("x")).Op(OP_RETURN); });
  // The address of the instruction is the key under which its field site entry is found. The read
  // is the first instruction, so that is the start of the chunk.
  const uint8_t* site = Code(read);
  Value other = Class("Other");
  Field(other, "pad");
  // The pad field pushes x to slot 1 here, while Point has it in slot 0. A slot remembered from
  // Point would read pad instead.
  Field(other, "x", MakeInt(9));
  Value with_method = Class("WithMethod");
  Assembler body;
  body.Op(OP_IMM8).U8(1).Op(OP_RETURN);
  Method(with_method, "x", body, 0);
  Value with_constant = Class("WithConstant");
  Constant(with_constant, "x", MakeInt(12));
  Value object = Keep(NewObject());
  MemberSet(object, HashName("x"), MakeInt(11));
  // The order matters: each receiver meets whatever the ones before it left at the site. Returning
  // to Point after Other checks that a slot can be learned, replaced and learned again.
  const struct {
    const char* name;
    Value receiver;
    Value expected;  // 0: a bound method
  } runs[] = {
      {"field", NewPoint(4), MakeInt(4)},
      {"warm", NewPoint(5), MakeInt(5)},
      {"unset field", Keep(NewInstance(point_)), NilValue()},
      {"field at another slot", Keep(NewInstance(other)), MakeInt(9)},
      {"back to the first class", NewPoint(6), MakeInt(6)},
      {"object entry", object, MakeInt(11)},
      {"method", Keep(NewInstance(with_method)), 0},
      {"constant", Keep(NewInstance(with_constant)), MakeInt(12)},
      {"int", MakeInt(3), NilValue()},
  };
  for (const auto& r : runs) {
    ASSERT_TRUE(RunWithThis(read, r.receiver)) << r.name;
    // The marker 0 works because nil is a word other than 0, so the runs that expect nil still
    // compare their result.
    if (r.expected) {
      EXPECT_EQ(Result(), r.expected) << r.name;
    } else {
      EXPECT_TRUE(IsHeapOfType(Result(), TYPE_BOUND_METHOD)) << r.name;
    }
    DropFiber();
  }
  ASSERT_TRUE(RunWithThis(read, NewPoint(7)));
  // Whatever the earlier receivers left behind, a run on a Point field makes the entry describe
  // Point again.
  EXPECT_EQ(FieldSiteOf(site).class_id, ClassOf(point_)->class_id);
  DropFiber();
  // An entry noted for another name (a site sharing the entry) or for
  // instances of another class id or field count is not believed: each
  // points at y (7), the read must give x.
  const FieldSiteEntry noted = FieldSiteOf(site);
  // The made-up entries below point at slot 1, so they prove something only if the right slot is
  // 0.
  ASSERT_EQ(noted.slot, 0u);
  FieldSiteEntry stale[3] = {noted, noted, noted};
  // Each copy is wrong in exactly one part of what identifies it, so a check left out of the
  // lookup makes its own case read 7 where 8 is expected.
  stale[0].name_hash = HashName("y");
  stale[1].field_count = static_cast<uint8_t>(noted.field_count + 1);
  stale[2].class_id = noted.class_id + 1;
  for (FieldSiteEntry& entry : stale) entry.slot = 1;
  for (const FieldSiteEntry& entry : stale) {
    // Writes into the live table entry. It has to be planted anew before each run, since the run
    // before may have replaced it.
    FieldSiteOf(site) = entry;
    ASSERT_TRUE(RunWithThis(read, NewPoint(8))) << entry.slot;
    EXPECT_EQ(Result(), MakeInt(8)) << entry.slot;
    DropFiber();
  }
  // A move of the layout epoch (a layout dropped, a heap made or
  // selected) empties the table.
  ASSERT_NE(FieldSiteOf(site).class_id, 0u);
  MoveLayoutEpoch();
  EXPECT_EQ(FieldSiteOf(site).class_id, 0u);
  // The field turned into a constant at run time.
  Constant(point_, "x", MakeInt(40));
  ASSERT_TRUE(RunWithThis(read, NewPoint(8)));
  EXPECT_EQ(Result(), MakeInt(40));
}

// ---- Slot forms and the receivers they meet -------------------------------------

TEST_F(MembersTest, RewrittenFormsMeetingAPlainObjectRaiseRuntimeError) {
  struct Case {
    const char* name;
    std::function<void(Assembler&)> emit;
    uint8_t rewritten;
    uint32_t at;  // offset of the rewritten instruction
  };
  // The offset is the length of what comes before: OP_ONE takes one byte and setting a local two,
  // so a store after one push is at 1 and the array forms are at 3.
  const Case cases[] = {
      {"GET_THIS_PROP", [](Assembler& a) { a.Op(OP_GET_THIS_PROP).U16(a.Str("y")).Op(OP_RETURN); }, OP_GET_THIS_SLOT, 0},
      {"SET_THIS_PROP",
       [](Assembler& a) { a.Op(OP_ONE).Op(OP_SET_THIS_PROP).U16(a.Str("y")).Op(OP_RETURN_NIL); }, OP_SET_THIS_SLOT, 1},
      {"THIS_ARITH_C",
       [](Assembler& a) { a.Op(OP_THIS_ARITH_C).U16(a.Str("y")).U8(ARITH_ADD).U8(1).Op(OP_RETURN_NIL); },
       OP_THIS_ARITH_SLOT_C, 0},
      {"GET_THIS_ARR_L",
       [](Assembler& a) { a.Op(OP_ONE).SetLocal(1).Op(OP_GET_THIS_ARR_L).U16(a.Str("y")).U8(1).Op(OP_RETURN); },
       OP_GET_THIS_ARR_SLOT_L, 3},
      {"SET_THIS_ARR_LL",
       [](Assembler& a) {
         a.Op(OP_ONE).SetLocal(1).Op(OP_SET_THIS_ARR_LL).U16(a.Str("y")).U8(1).U8(1).Op(OP_RETURN_NIL);
       },
       OP_SET_THIS_ARR_SLOT_LL, 3},
  };
  for (const Case& c : cases) {
    Value fn = Body(c.emit);
    Value p = NewPoint(0);
    // y holds the array [0, 1, 2] so that the array forms have something to index; they use local
    // 1, which is 1. The other forms meet the same array, and their runs must finish as well.
    Value items = NewArray(4);
    for (int i = 0; i < 3; i++) ArrayAppend(items, MakeInt(i), 0);
    InstanceFieldSetByIndex(p, 1, items);
    EXPECT_TRUE(RunWithThis(fn, p, point_)) << c.name;
    EXPECT_EQ(Code(fn)[c.at], c.rewritten) << c.name;
    DropFiber();
    // The shared code now meets a plain object with a member of that name.
    Value object = Keep(NewObject());
    // The object does have a y, so the refusal comes from the kind of receiver and not from a
    // missing name.
    MemberSet(object, HashName("y"), MakeInt(1));
    EXPECT_FALSE(RunWithThis(fn, object)) << c.name;
    EXPECT_EQ(PendingCode(), ERR_RUNTIME) << c.name;
    DropFiber();
    // Nil is told apart from a wrong kind of receiver: the same rewritten code raises the null
    // error here and the runtime error for the object.
    EXPECT_FALSE(RunWithThis(fn, NilValue())) << c.name;
    EXPECT_EQ(PendingCode(), ERR_NULL_PTR) << c.name;
    DropFiber();
  }
}

TEST_F(MembersTest, SlotFormsRefuseSlotsBeyondTheInstance) {
  struct Case {
    const char* name;
    std::function<void(Assembler&)> emit;
  };
  // A Point has slots 0 and 1, so 2 is the first one out of range and catches a bound that is off
  // by one. The slot forms are emitted directly, since a rewrite from a name would give a slot
  // that exists.
  const Case cases[] = {
      {"GET_THIS_SLOT", [](Assembler& a) { a.Op(OP_GET_THIS_SLOT).U16(2).Op(OP_RETURN); }},
      {"SET_THIS_SLOT", [](Assembler& a) { a.Op(OP_ONE).Op(OP_SET_THIS_SLOT).U16(200).Op(OP_RETURN_NIL); }},
      {"GET_THIS_CONST", [](Assembler& a) { a.Op(OP_GET_THIS_CONST).U16(500).Op(OP_RETURN); }},
      {"THIS_ARITH_SLOT_L",
       [](Assembler& a) { a.Op(OP_ONE).SetLocal(1).Op(OP_THIS_ARITH_SLOT_L).U16(9).U8(ARITH_ADD).U8(1).Op(OP_RETURN_NIL); }},
      {"GET_THIS_ARR_SLOT_L",
       [](Assembler& a) { a.Op(OP_ONE).SetLocal(1).Op(OP_GET_THIS_ARR_SLOT_L).U16(2).U8(1).Op(OP_RETURN); }},
      {"SET_THIS_ARR_SLOT_L",
       [](Assembler& a) {
         a.Op(OP_ONE).SetLocal(1).Op(OP_ONE).Op(OP_SET_THIS_ARR_SLOT_L).U16(2).U8(1).Op(OP_RETURN_NIL);
       }},
  };
  for (const Case& c : cases) {
    Value fn = Body(c.emit);
    EXPECT_FALSE(RunWithThis(fn, NewPoint(0), point_)) << c.name;  // two fields
    EXPECT_EQ(PendingCode(), ERR_RUNTIME) << c.name;
    DropFiber();
  }
}

// ---- Properties of any value ----------------------------------------------------

TEST_F(MembersTest, PropertyReads) {
  Value object = Keep(NewObject());
  MemberSet(object, HashName("k"), MakeInt(5));
  Value p = NewPoint(4);
  struct Case {
    const char* name;
    Value receiver;
    const char* key;
    Value expected;  // 0: checked below
  };
  // Reading a property is lenient: a value without members gives nil and so does an absent key.
  // Stores, tested further down, refuse an int and an undeclared field.
  const Case cases[] = {
      {"int", MakeInt(3), "k", NilValue()},
      {"string", Keep(MakeStringCopy("text")), "k", NilValue()},
      {"object entry", object, "k", MakeInt(5)},
      {"object missing", object, "q", NilValue()},
      {"instance field", p, "x", MakeInt(4)},
      {"class constant", point_, "ORIGIN", MakeInt(100)},
      {"class static method", point_, "twice", twice_},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.Constant(c.receiver).Op(OP_GET_PROPERTY).U16(a.Str(c.key)).Op(OP_RETURN);
    Value fn = Keep(a.Function("read", 0));
    ASSERT_TRUE(RunToEnd(fn)) << c.name;
    // Compared by word, so for the static method the result has to be the function itself and not
    // a wrapper around it.
    EXPECT_EQ(Result(), c.expected) << c.name;
    DropFiber();
  }
}

TEST_F(MembersTest, MethodReadThroughAnInstanceIsBoundAndCallableLater) {
  Value p = NewPoint(31);
  Assembler a;
  // The bound method goes through a local before the call, so the receiver has to travel inside
  // the value. Nothing at the call names p, yet getX returns its 31.
  a.Constant(p).Op(OP_GET_PROPERTY).U16(a.Str("getX")).SetLocal(0);
  a.GetLocal(0).Call(0).Op(OP_RETURN);
  Value fn = Keep(a.Function("later", 0));
  ASSERT_TRUE(RunToEnd(fn));
  EXPECT_EQ(IntResult(), 31);
}

TEST_F(MembersTest, PropertyReadErrors) {
  // A method that uses this, read through its class.
  Assembler a;
  // There is no instance to bind, so the read itself fails. The static method twice can be read
  // through the class because its flags do not mark it as using this.
  a.Constant(point_).Op(OP_GET_PROPERTY).U16(a.Str("getX")).Op(OP_RETURN);
  EXPECT_FALSE(RunToEnd(Keep(a.Function("unbound", 0))));
  EXPECT_EQ(PendingCode(), ERR_CLASS_NON_STATIC_CALL);
  DropFiber();

  // Module exports: present, missing, no export map at all.
  ModuleRecord* record = static_cast<ModuleRecord*>(AllocZeroed(sizeof(ModuleRecord)));
  record->exports = MapNew();
  Value key = MakeStringCopy("answer");
  MapSet(record->exports, key, ValueKey(key), MakeInt(42), 1);
  Value module = Keep(MakeModule(record));
  // The record is zeroed and exports is not set, so this module has a null map. It must give the
  // same error as a map that lacks the name.
  ModuleRecord* bare = static_cast<ModuleRecord*>(AllocZeroed(sizeof(ModuleRecord)));
  Value bare_module = Keep(MakeModule(bare));
  struct Case {
    Value module;
    const char* name;
    // PendingCode is -1 when no error is pending, so a negative code stands for success here and
    // in the other tables.
    int32_t code;
  };
  const Case cases[] = {{module, "answer", -1}, {module, "question", ERR_RUNTIME}, {bare_module, "answer", ERR_RUNTIME}};
  for (const Case& c : cases) {
    Assembler m;
    m.Constant(c.module).Op(OP_GET_PROPERTY).U16(m.Str(c.name)).Op(OP_RETURN);
    const bool finished = RunToEnd(Keep(m.Function("export", 0)));
    EXPECT_EQ(finished, c.code < 0) << c.name;
    EXPECT_EQ(PendingCode(), c.code) << c.name;
    if (finished) {
      EXPECT_EQ(IntResult(), 42);
    }
    DropFiber();
  }
}

TEST_F(MembersTest, PropertyStores) {
  Value object = Keep(NewObject());
  Value frozen = Keep(NewObject());
  AsObject(frozen)->flags |= HEAP_FROZEN;
  struct Case {
    const char* name;
    Value target;
    const char* key;
    int32_t code;
  };
  // An undeclared field and a frozen target have different codes, and an int shares the null error
  // with this-reads of a wrong receiver.
  const Case cases[] = {
      {"object", object, "k", -1},
      {"instance field", NewPoint(0), "x", -1},
      {"instance undeclared", NewPoint(0), "nope", ERR_FIELD_UNDECLARED},
      {"frozen", frozen, "k", ERR_CONST_ASSIGN},
      {"int", MakeInt(1), "k", ERR_NULL_PTR},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.Constant(c.target).Op(OP_IMM8).U8(8).Op(OP_SET_PROPERTY).U16(a.Str(c.key)).Op(OP_RETURN_NIL);
    EXPECT_EQ(RunToEnd(Keep(a.Function("store", 0))), c.code < 0) << c.name;
    EXPECT_EQ(PendingCode(), c.code) << c.name;
    if (c.code < 0) {
      // MemberGet reads object entries and instance fields alike, so one check serves both kinds
      // of target.
      EXPECT_EQ(MemberGet(c.target, HashName(c.key)), MakeInt(8)) << c.name;
    }
    if (c.code == ERR_NULL_PTR) {
      EXPECT_EQ(ErrorText(), "Cannot set property on non-object (got int)");
    }
    DropFiber();
  }
}

TEST_F(MembersTest, CompoundFieldUpdateSitesFollowTheReceiver) {
  // local0.x += 1 in the compiler's shape (GET_LOCAL, DUP, GET_PROPERTY,
  // ADD, SET_PROPERTY), then local0.x read back: one set of sites, warm
  // after the first run, fed receivers it was not warmed with.
  Value update = Body([](Assembler& a) {
    const uint16_t x = a.Str("x");
    // DUP is needed because GET_PROPERTY uses up one copy of the receiver and SET_PROPERTY still
    // needs the other below the sum. The read at the end uses its own site for the same name.
    a.GetLocal(0).Op(OP_DUP).Op(OP_GET_PROPERTY).U16(x).Op(OP_ONE).Op(OP_ADD).Op(OP_SET_PROPERTY).U16(x);
    a.Op(OP_GET_LOCAL_PROP).U8(0).U16(x).Op(OP_RETURN);
  });
  Value other = Class("Other");
  Field(other, "pad");
  Field(other, "x", MakeInt(9));
  Value frozen = NewPoint(3);
  AsObject(frozen)->flags |= HEAP_FROZEN;
  Value object = Keep(NewObject());
  MemberSet(object, HashName("x"), MakeInt(11));
  Value shared = Keep(MakeFloat(1.5));
  Value with_float = NewPoint(0);
  RetainValue(shared);
  InstanceFieldSetByIndex(with_float, 0, shared);  // the test holds the cell too
  // The runs share one function and build on each other. The frozen Point comes after the sites
  // have met other instances, so its refusal cannot depend on a cold site.
  const struct {
    const char* name;
    Value receiver;
    Value expected;  // 0: ConstAssign
  } runs[] = {
      {"cold", NewPoint(4), MakeInt(5)},
      {"warm", NewPoint(5), MakeInt(6)},
      {"field at another slot", Keep(NewInstance(other)), MakeInt(10)},
      {"frozen", frozen, 0},
      {"object entry", object, MakeInt(12)},
      {"back to the first class", NewPoint(6), MakeInt(7)},
  };
  for (const auto& r : runs) {
    EXPECT_EQ(RunWithThis(update, r.receiver), r.expected != 0) << r.name;
    if (r.expected) {
      EXPECT_EQ(Result(), r.expected) << r.name;
    } else {
      EXPECT_EQ(PendingCode(), ERR_CONST_ASSIGN) << r.name;
    }
    DropFiber();
  }
  // The refused store must not have let the sum of 4 through.
  EXPECT_EQ(InstanceFieldGetByIndex(frozen, 0), MakeInt(3));
  // A float field whose cell another holder shares: the sum is a new cell.
  ASSERT_TRUE(RunWithThis(update, with_float));
  EXPECT_EQ(ValueToFloat(Result()), 2.5);
  // The result is 1.5 + 1 = 2.5 in another cell. Had the add reused the shared one, the test's own
  // value would have changed too.
  EXPECT_NE(Result(), shared);
  EXPECT_EQ(FloatOf(AsObject(shared)), 1.5);
  // Replacing the field gave back its reference, leaving just the one the test keeps. A higher
  // count would mean a leak, a lower one a release too many.
  EXPECT_EQ(AsObject(shared)->ref_count, 1u);
}

TEST_F(MembersTest, LocalObjectForms) {
  // o = {}; o.n = 2 (SET_OBJ_L); o.m = local 2 (SET_OBJ_LL); o.n *= local 2
  // (OBJ_ARITH_L); o.copy = o.n read through GET_LOCAL_PROP.
  Assembler a;
  // The values work out as n = 2, local 2 = 5, m = 5, n = 2 * 5 = 10 and copy = 10. SET_OBJ_L
  // takes its value from the stack, while the LL form names a local for it.
  a.Op(OP_BUILD_OBJECT).U16(0).SetLocal(1);
  a.Op(OP_IMM8).U8(2).Op(OP_SET_OBJ_L).U8(1).U16(a.Str("n"));
  a.Op(OP_IMM8).U8(5).SetLocal(2);
  a.Op(OP_SET_OBJ_LL).U8(1).U16(a.Str("m")).U8(2);
  a.Op(OP_OBJ_ARITH_L).U8(1).U16(a.Str("n")).U8(ARITH_MUL).U8(2);
  a.Op(OP_GET_LOCAL_PROP).U8(1).U16(a.Str("n")).SetLocal(3);
  a.Op(OP_SET_OBJ_LL).U8(1).U16(a.Str("copy")).U8(3);
  a.GetLocal(1).Op(OP_RETURN);
  ASSERT_TRUE(RunToEnd(Keep(a.Function("locals", 0))));
  Value o = Result();
  EXPECT_EQ(MemberGet(o, HashName("n")), MakeInt(10));
  EXPECT_EQ(MemberGet(o, HashName("m")), MakeInt(5));
  EXPECT_EQ(MemberGet(o, HashName("copy")), MakeInt(10));

  // The update form on an instance field that is not declared.
  DropFiber();
  // The update form must not create a field on an instance: nope is refused just as a plain store
  // of it would be.
  Assembler b;
  b.Constant(NewPoint(1)).SetLocal(1).Op(OP_ONE).SetLocal(2);
  b.Op(OP_OBJ_ARITH_L).U8(1).U16(b.Str("nope")).U8(ARITH_ADD).U8(2).Op(OP_RETURN_NIL);
  EXPECT_FALSE(RunToEnd(Keep(b.Function("undeclared", 0))));
  EXPECT_EQ(PendingCode(), ERR_FIELD_UNDECLARED);
}

// ---- Literals ---------------------------------------------------------------------

TEST_F(MembersTest, ObjectLiteralKeepsTheLastOfARepeatedKey) {
  Assembler a;
  a.Constant(MakeStringCopy("k")).Op(OP_IMM8).U8(1);
  a.Constant(MakeStringCopy("j")).Op(OP_IMM8).U8(2);
  a.Constant(MakeStringCopy("k")).Op(OP_IMM8).U8(3);
  a.Op(OP_BUILD_OBJECT).U16(3).Op(OP_RETURN);
  ASSERT_TRUE(RunToEnd(Keep(a.Function("object", 0))));
  Value o = Result();
  ASSERT_TRUE(IsObject(o));
  // Three pairs but two keys: the second k replaces the first, giving 3 and not 1.
  EXPECT_EQ(MapCount(ObjectMapOf(o)), 2u);
  EXPECT_EQ(MemberGet(o, HashName("k")), MakeInt(3));
  EXPECT_EQ(MemberGet(o, HashName("j")), MakeInt(2));
  // All six pushed words are used up and only the object is left, so the replaced value has not
  // stayed on the stack.
  EXPECT_EQ(g_value_stack.count, 1u);
}

TEST_F(MembersTest, ArrayLiterals) {
  struct Case {
    const char* name;
    std::function<void(Assembler&)> push;  // items, last item first
    uint16_t count;
    uint16_t hint;
    int32_t code;
    uint32_t type;
  };
  // Items are pushed in reverse, so the top of the stack is item 0: pushing true, 2, 1 builds [1,
  // 2, true]. With the float hint, ints are converted; with the int hint, a bool is refused and
  // not turned into 1. Both failing cases have a good item 0 and a bad item 1, so checking the
  // first item alone would miss them.
  const Case cases[] = {
      {"plain", [](Assembler& a) { a.Op(OP_TRUE).Op(OP_IMM8).U8(2).Op(OP_ONE); }, 3, 0, -1, TYPE_ARRAY},
      {"int", [](Assembler& a) { a.Op(OP_IMM8).U8(3).Op(OP_IMM8).U8(2).Op(OP_ONE); }, 3, TYPE_INT, -1, TYPE_INT_ARRAY},
      {"int with a bool", [](Assembler& a) { a.Op(OP_TRUE).Op(OP_ONE); }, 2, TYPE_INT, ERR_TYPE_MISMATCH, 0},
      {"float", [](Assembler& a) { a.Op(OP_IMM8).U8(3).Op(OP_IMM8).U8(2).Op(OP_ONE); }, 3, TYPE_FLOAT, -1,
       TYPE_FLOAT_ARRAY},
      {"string hint", [](Assembler& a) { a.Constant(MakeStringCopy("b")).Constant(MakeStringCopy("a")); }, 2,
       TYPE_STRING, -1, TYPE_STRING_ARRAY},
      {"string hint with an int", [](Assembler& a) { a.Op(OP_ONE).Constant(MakeStringCopy("a")); }, 2, TYPE_STRING,
       ERR_TYPE_MISMATCH, 0},
      {"empty", [](Assembler&) {}, 0, 0, -1, TYPE_ARRAY},
  };
  for (const Case& c : cases) {
    Assembler a;
    c.push(a);
    a.Op(OP_BUILD_ARRAY).U16(c.count).U16(c.hint).Op(OP_RETURN);
    EXPECT_EQ(RunToEnd(Keep(a.Function("array", 0))), c.code < 0) << c.name;
    EXPECT_EQ(PendingCode(), c.code) << c.name;
    if (c.code < 0) {
      Value r = Result();
      ASSERT_TRUE(IsArray(r)) << c.name;
      EXPECT_EQ(AsObject(r)->type, c.type) << c.name;
      EXPECT_EQ(AsObject(r)->length, c.count) << c.name;
      if (c.count == 3 && c.hint == TYPE_INT) {
        EXPECT_EQ(ArrayInts(AsObject(r))[2], 3);
      }
      if (c.count == 3 && c.hint == TYPE_FLOAT) {
        EXPECT_EQ(ArrayFloats(AsObject(r))[1], 2.0);
      }
      if (c.count == 3 && c.hint == 0) {
        EXPECT_EQ(ArrayValues(AsObject(r))[2], VALUE_TRUE);
      }
      if (c.hint == TYPE_STRING) {
        EXPECT_STREQ(StringText(AsObject(ArrayValues(AsObject(r))[0])), "a");
      }
    } else {
      // A refused literal must not leave its items on the stack.
      EXPECT_EQ(g_value_stack.count, 0u) << c.name;
    }
    DropFiber();
  }
}

TEST_F(MembersTest, LiteralNestingLimit) {
  // depth 63 (62 arrays around an int) is built; depth 64 is refused.
  for (int arrays : {62, 63}) {
    Assembler a;
    a.Op(OP_ONE);
    // Each instruction wraps the one value on the stack in another array. With 62 of them around
    // an int the depth is 62 + 1 = 63; one more makes 64.
    for (int i = 0; i < arrays; i++) a.Op(OP_BUILD_ARRAY).U16(1).U16(0);
    a.Op(OP_RETURN);
    const bool built = RunToEnd(Keep(a.Function("nest", 0)));
    EXPECT_EQ(built, arrays == 62) << arrays;
    if (!built) {
      EXPECT_EQ(PendingCode(), ERR_NESTING);
    }
    DropFiber();
  }
  // An object literal counts one more level than its values.
  for (int arrays : {61, 62}) {
    // The key stays below while the arrays wrap the value above it. 61 arrays around an int are 62
    // levels and the object makes 63; with 62 arrays it would be 64.
    Assembler b;
    b.Constant(MakeStringCopy("k")).Op(OP_ONE);
    for (int i = 0; i < arrays; i++) b.Op(OP_BUILD_ARRAY).U16(1).U16(0);
    b.Op(OP_BUILD_OBJECT).U16(1).Op(OP_RETURN);
    const bool built = RunToEnd(Keep(b.Function("nest", 0)));
    EXPECT_EQ(built, arrays == 61) << arrays;
    DropFiber();
  }
}

TEST_F(MembersTest, LiteralsWithTooFewStackValues) {
  // Written as raw bytes, operands included. Either literal asks for more values than the single
  // one pushed, and must notice that before it takes anything from below the stack.
  const std::vector<uint8_t> bodies[] = {{OP_ONE, OP_BUILD_OBJECT, 1, 0}, {OP_ONE, OP_BUILD_ARRAY, 2, 0, 0, 0}};
  for (const auto& body : bodies) {
    Assembler a;
    for (uint8_t byte : body) a.U8(byte);
    a.Op(OP_RETURN);
    EXPECT_FALSE(RunToEnd(Keep(a.Function("short", 0))));
    EXPECT_EQ(PendingCode(), ERR_STACK);
    DropFiber();
  }
}

// ---- NEW, SUPER and BIND_THIS --------------------------------------------------------

TEST_F(MembersTest, NewWithoutConstructorGivesDefaultsAndDropsArguments) {
  for (int argc : {0, 2}) {
    Assembler a;
    // Arguments go on the stack first and the class on top of them.
    for (int i = 0; i < argc; i++) a.Op(OP_ONE);
    a.Constant(point_).Op(OP_NEW).U8(static_cast<uint8_t>(argc)).Op(OP_RETURN);
    ASSERT_TRUE(RunToEnd(Keep(a.Function("make", 0)))) << argc;
    Value p = Result();
    ASSERT_TRUE(IsInstance(p));
    EXPECT_EQ(FieldOf(p, "x"), NilValue());
    EXPECT_EQ(FieldOf(p, "y"), MakeInt(7));
    // With two arguments and no constructor to take them, NEW has to drop both, leaving only the
    // instance.
    EXPECT_EQ(g_value_stack.count, 1u) << argc;
    DropFiber();
  }
}

// Each instance NEW makes keeps one reference of its class, whichever way
// it was built: the quick form for nil defaults takes over the stack's
// reference, the general form (a default to copy) retains and drops it.
TEST_F(MembersTest, NewLeavesOneClassReferencePerInstance) {
  Value nils = Class("Nils");
  Field(nils, "a");
  Field(nils, "b");
  for (Value cls : {nils, point_}) {
    Assembler a;
    a.Constant(cls).Op(OP_NEW).U8(0).Op(OP_RETURN);
    Value make = Keep(a.Function("make", 0));
    // Once to build the layout, then counted.
    ASSERT_TRUE(RunToEnd(make));
    DropFiber();
    const uint32_t before = AsObject(cls)->ref_count;
    ASSERT_TRUE(RunToEnd(make));
    Value p = Result();
    ASSERT_TRUE(IsInstance(p));
    // DropFiber gives up the result, so p needs a reference of its own to outlive it. What the
    // class count then shows is the instance's hold alone, with nothing left over from the fiber.
    RetainValue(p);
    DropFiber();
    EXPECT_EQ(AsObject(cls)->ref_count, before + 1) << StringText(AsObject(ClassOf(cls)->name));
    // Point has x and Nils has a. A word of 0 from FieldOf is taken as no such field, so the check
    // falls back to the other name.
    EXPECT_EQ(FieldOf(p, "x") ? FieldOf(p, "x") : FieldOf(p, "a"), NilValue());
    ReleaseValue(p);
    // Freeing the instance must give back its one class reference, bringing the count to where it
    // began.
    EXPECT_EQ(AsObject(cls)->ref_count, before);
  }
}

TEST_F(MembersTest, NewRunsTheConstructor) {
  // Constructor(v) { this.x = v }
  Value cls = Class("Box");
  Field(cls, "x");
  Assembler ctor;
  // Local 0 is this, so the first argument is local 1.
  ctor.GetLocal(1).Op(OP_SET_THIS_PROP).U16(ctor.Str("x")).Op(OP_RETURN_NIL);
  Method(cls, "Constructor", ctor, 1, FN_USES_THIS | FN_CONSTRUCTOR);
  struct Case {
    int argc;
    int32_t code;
  };
  // The constructor takes one argument, and both too few and too many are refused. A class without
  // a constructor accepts any number, as the earlier test shows for 0 and 2.
  for (const Case& c : {Case{1, -1}, Case{0, ERR_INVALID_ARGUMENTS}, Case{2, ERR_INVALID_ARGUMENTS}}) {
    Assembler a;
    for (int i = 0; i < c.argc; i++) a.Op(OP_IMM8).U8(static_cast<uint8_t>(11 + i));
    a.Constant(cls).Op(OP_NEW).U8(static_cast<uint8_t>(c.argc)).Op(OP_RETURN);
    EXPECT_EQ(RunToEnd(Keep(a.Function("make", 0))), c.code < 0) << c.argc;
    EXPECT_EQ(PendingCode(), c.code) << c.argc;
    if (c.code < 0) {
      ASSERT_TRUE(IsInstance(Result()));
      // The constructor returns nil, yet the value NEW leaves is the instance. Its x is 11, the
      // first argument pushed.
      EXPECT_EQ(FieldOf(Result(), "x"), MakeInt(11));
      EXPECT_EQ(g_value_stack.count, 1u);
    }
    DropFiber();
  }
}

Value SetXBuiltin(Value* args, int32_t argc) {
  // The instance comes in as args[0] and counts towards argc, so one script argument makes argc 2.
  // Only an argument of 5 stores 50, so finding 50 later proves that both the receiver and the
  // argument arrived in place.
  if (argc == 2) InstanceFieldSetByIndex(args[0], 0, args[1] == MakeInt(5) ? MakeInt(50) : NilValue());
  return NilValue();
}

TEST_F(MembersTest, NewWithABuiltinConstructorAndOfANonClass) {
  Value cls = Class("Native");
  Field(cls, "x");
  Value builtin = MakeBuiltin(&SetXBuiltin, 1, 0);
  // Entered under the constructor's hash, which is how NEW finds it. A builtin has no bytecode to
  // run, so this covers a path apart from script constructors.
  ClassMemberSet(cls, CONSTRUCTOR_HASH, MEMBER_METHOD, builtin, MakeStringCopy("Constructor"));
  Assembler a;
  a.Op(OP_IMM8).U8(5).Constant(cls).Op(OP_NEW).U8(1).Op(OP_RETURN);
  ASSERT_TRUE(RunToEnd(Keep(a.Function("make", 0))));
  ASSERT_TRUE(IsInstance(Result()));
  EXPECT_EQ(FieldOf(Result(), "x"), MakeInt(50));
  EXPECT_EQ(g_value_stack.count, 1u);
  DropFiber();

  Assembler b;
  // The value on top is the int 1 where NEW expects a class.
  b.Op(OP_ONE).Op(OP_NEW).U8(0).Op(OP_RETURN);
  EXPECT_FALSE(RunToEnd(Keep(b.Function("bad", 0))));
  EXPECT_EQ(PendingCode(), ERR_RUNTIME);
}

TEST_F(MembersTest, SuperBindsTheParentConstructor) {
  Value base = Class("Base");
  Field(base, "x");
  Assembler ctor;
  ctor.GetLocal(1).Op(OP_SET_THIS_PROP).U16(ctor.Str("x")).Op(OP_RETURN_NIL);
  Method(base, "Constructor", ctor, 1, FN_USES_THIS | FN_CONSTRUCTOR);
  Value derived = Class("Derived", base);
  Value d = Keep(NewInstance(derived));
  // super(77), run from a method of Derived.
  Value fn = Body([](Assembler& a) { a.Op(OP_IMM8).U8(77).Op(OP_SUPER).Call(1).Op(OP_POP).Op(OP_RETURN_NIL); });
  // The owner tells SUPER where to start: it takes the parent of Derived, binds its constructor to
  // this and leaves the bound method for the call. The argument 77 was pushed before it, as calls
  // expect.
  ASSERT_TRUE(RunWithThis(fn, d, derived));
  EXPECT_EQ(FieldOf(d, "x"), MakeInt(77));
  DropFiber();

  // What SUPER needs is missing: no owner class, a class without parent, a parent
  // without a script constructor.
  Value lone = Class("Lone");
  Value child_of_point = Class("PointChild", point_);
  // this is the same valid instance in all three runs, so the owner alone causes the failure.
  // SUPER looks at the class owning the running code and not at the class of the instance.
  const Value owners[] = {0, lone, child_of_point};
  for (Value owner : owners) {
    Value s = Body([](Assembler& a) { a.Op(OP_SUPER).Op(OP_RETURN); });
    EXPECT_FALSE(RunWithThis(s, d, owner));
    EXPECT_EQ(PendingCode(), ERR_NULL_PTR);
    DropFiber();
  }
}

TEST_F(MembersTest, BindThisMakesABoundMethodOfLocalZero) {
  Value p = NewPoint(12);
  // get_x_ is the bare function, which has no receiver of its own. BIND_THIS supplies local 0, so
  // the call needs no arguments and returns the x of p, 12.
  Value fn = Body([this](Assembler& a) { a.Constant(get_x_).Op(OP_BIND_THIS).Call(0).Op(OP_RETURN); });
  ASSERT_TRUE(RunWithThis(fn, p, point_));
  EXPECT_EQ(IntResult(), 12);
}

}  // namespace
}  // namespace kestro::test
