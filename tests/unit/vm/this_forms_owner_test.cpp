// The this-forms' rewrites into slot forms when one method runs on
// instances of several subclasses: a method may rewrite only for members its
// own class has at that place, because sibling subclasses keep their own
// fields and constants at other slots.
#include <gtest/gtest.h>

#include <functional>

#include "core/array.h"
#include "core/operators.h"
#include "vm/call.h"
#include "vm/class_fixture.h"

namespace kestro::test {
namespace {

class ThisFormsOwnerTest : public ClassVmTest {
 protected:
  // Base { tag } with two subclasses that declare `extra` (and a constant
  // LIMIT) at different places: A { extra; LIMIT = 1 }, B { pad; more;
  // extra; OTHER; LIMIT = 2 }.
  void SetUp() override {
    ClassVmTest::SetUp();
    base_ = Class("Base");
    Field(base_, "tag", MakeInt(0));
    a_ = Class("A", base_);
    Field(a_, "extra", MakeInt(0));
    Constant(a_, "LIMIT", MakeInt(1));
    b_ = Class("B", base_);
    Field(b_, "pad", MakeInt(-1));
    Field(b_, "more", MakeInt(-2));
    Field(b_, "extra", MakeInt(0));
    Constant(b_, "OTHER", MakeInt(-3));
    Constant(b_, "LIMIT", MakeInt(2));
  }
  // An instance whose `extra` holds v.
  Value Make(Value cls, Value v) {
    Value p = Keep(NewInstance(cls));
    MemberSetByValueKey(p, MakeStringCopy("extra"), v);
    return p;
  }
  Value Body(const std::function<void(Assembler&)>& emit) {
    Assembler a;
    emit(a);
    return Keep(a.Function("body", 2));
  }
  Value Items(int64_t first) {
    Value items = NewArray(4);
    for (int i = 0; i < 3; i++) ArrayAppend(items, MakeInt(first + i), 0);
    return items;
  }
  static const uint8_t* Code(Value fn) { return FunctionOf(fn)->chunk->code; }

  Value base_ = 0;
  Value a_ = 0;
  Value b_ = 0;
};

struct Case {
  const char* name;
  std::function<void(Assembler&)> emit;
  uint32_t at;        // offset of the this-form
  uint8_t written;    // its opcode as compiled
  uint8_t rewritten;  // its slot form
  bool array;         // `extra` holds an array
  // The expected result and `extra` afterwards, from the value it held.
  std::function<void(Value result, Value extra, int64_t start)> check;
};

std::vector<Case> Cases() {
  return {
      {"GET_THIS_PROP", [](Assembler& a) { a.Op(OP_GET_THIS_PROP).U16(a.Str("extra")).Op(OP_RETURN); }, 0,
       OP_GET_THIS_PROP, OP_GET_THIS_SLOT, false,
       [](Value r, Value, int64_t start) { EXPECT_EQ(r, MakeInt(start)); }},
      {"SET_THIS_PROP",
       [](Assembler& a) { a.Op(OP_IMM8).U8(9).Op(OP_SET_THIS_PROP).U16(a.Str("extra")).Op(OP_RETURN_NIL); }, 2,
       OP_SET_THIS_PROP, OP_SET_THIS_SLOT, false, [](Value, Value extra, int64_t) { EXPECT_EQ(extra, MakeInt(9)); }},
      {"THIS_ARITH_C",
       [](Assembler& a) { a.Op(OP_THIS_ARITH_C).U16(a.Str("extra")).U8(ARITH_ADD).U8(5).Op(OP_RETURN_NIL); }, 0,
       OP_THIS_ARITH_C, OP_THIS_ARITH_SLOT_C, false,
       [](Value, Value extra, int64_t start) { EXPECT_EQ(extra, MakeInt(start + 5)); }},
      {"GET_THIS_ARR_L",
       [](Assembler& a) { a.Op(OP_ONE).SetLocal(1).Op(OP_GET_THIS_ARR_L).U16(a.Str("extra")).U8(1).Op(OP_RETURN); },
       3, OP_GET_THIS_ARR_L, OP_GET_THIS_ARR_SLOT_L, true,
       [](Value r, Value, int64_t start) { EXPECT_EQ(r, MakeInt(start + 1)); }},
      {"SET_THIS_ARR_LL",
       [](Assembler& a) {
         a.Op(OP_ONE).SetLocal(1).Op(OP_SET_THIS_ARR_LL).U16(a.Str("extra")).U8(1).U8(1).Op(OP_RETURN_NIL);
       },
       3, OP_SET_THIS_ARR_LL, OP_SET_THIS_ARR_SLOT_LL, true,
       [](Value, Value extra, int64_t start) {
         ASSERT_TRUE(IsArray(extra));
         EXPECT_EQ(ArrayGetElement(extra, 0), MakeInt(start));
         EXPECT_EQ(ArrayGetElement(extra, 1), MakeInt(1));
       }},
  };
}

// A method of Base (or a lambda, with no owner) meets A and B in turn: each
// run reaches its own instance's field and the code keeps the named form.
TEST_F(ThisFormsOwnerTest, MemberOnlySubclassesDeclareIsLookedUpEveryTime) {
  for (const Case& c : Cases()) {
    for (Value owner : {base_, Value(0)}) {
      Value fn = Body(c.emit);
      int64_t start = 10;
      for (Value cls : {a_, b_, a_, b_}) {
        Value self = Make(cls, c.array ? Items(start) : MakeInt(start));
        ASSERT_TRUE(RunWithThis(fn, self, owner)) << c.name;
        c.check(Result(), MemberGet(self, HashName("extra")), start);
        EXPECT_EQ(Code(fn)[c.at], c.written) << c.name;
        EXPECT_EQ(MemberGet(self, HashName("tag")), MakeInt(0)) << c.name;
        if (cls == b_) {
          EXPECT_EQ(MemberGet(self, HashName("pad")), MakeInt(-1)) << c.name;
        }
        DropFiber();
        start += 100;
      }
    }
  }
}

// A method of A itself rewrites on its first run.
TEST_F(ThisFormsOwnerTest, MemberOfTheOwnerRewrites) {
  for (const Case& c : Cases()) {
    Value fn = Body(c.emit);
    Value self = Make(a_, c.array ? Items(10) : MakeInt(10));
    ASSERT_TRUE(RunWithThis(fn, self, a_)) << c.name;
    c.check(Result(), MemberGet(self, HashName("extra")), 10);
    EXPECT_EQ(Code(fn)[c.at], c.rewritten) << c.name;
    EXPECT_EQ(ReadU16At(Code(fn) + c.at + 1), 1) << c.name;  // extra follows tag
    DropFiber();
  }
}

// The same for constants: Base's method reading LIMIT keeps the named form;
// A's own method rewrites to the constant form.
TEST_F(ThisFormsOwnerTest, ConstantsOfSubclasses) {
  Value fn = Body([](Assembler& a) { a.Op(OP_GET_THIS_PROP).U16(a.Str("LIMIT")).Op(OP_RETURN); });
  const int64_t expected[] = {1, 2, 1, 2};
  int i = 0;
  for (Value cls : {a_, b_, a_, b_}) {
    ASSERT_TRUE(RunWithThis(fn, Keep(NewInstance(cls)), base_));
    EXPECT_EQ(Result(), MakeInt(expected[i++]));
    EXPECT_EQ(Code(fn)[0], OP_GET_THIS_PROP);
    DropFiber();
  }
  Value own = Body([](Assembler& a) { a.Op(OP_GET_THIS_PROP).U16(a.Str("LIMIT")).Op(OP_RETURN); });
  ASSERT_TRUE(RunWithThis(own, Keep(NewInstance(a_)), a_));
  EXPECT_EQ(Result(), MakeInt(1));
  EXPECT_EQ(Code(own)[0], OP_GET_THIS_CONST);
}

}  // namespace
}  // namespace kestro::test
