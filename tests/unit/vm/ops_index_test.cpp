// The indexing instructions: generic reads and writes of arrays, strings,
// blocks and objects, the array and block superinstructions, typed and
// hinted arrays, extension on write, string byte writes and their copy on
// write, and block element widths and arithmetic.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/object.h"
#include "core/operators.h"
#include "support/assembler.h"

namespace kestro::test {
namespace {

// Runs short functions built by hand with Assembler to check the indexing instructions. Most tests
// cross a table of instruction forms with a table of containers, indexes and values, so the
// specialised forms are held to the same results as GET_INDEX and SET_INDEX. Arguments become the
// first locals in order, usually container, index and value, and the bytecode names them by
// number. After a run the test reads the result, the error code and the error text, and then calls
// DropFiber before the next run. Keep holds the values a test goes on using after a run.
class OpsIndexTest : public VmTest {
 protected:
  // Runs a function of `params` parameters over the arguments; true when it
  // finished.
  bool Run(Assembler& a, uint8_t params, std::initializer_list<Value> args) {
    Value fn = Keep(a.Function("f", params));
    return RunToEnd(fn, args);
  }
  // Reads the "Error" member of the exception on the current fiber, so it must be called before
  // DropFiber. Without a fiber, an exception or a text it gives "".
  std::string ErrorText() const {
    if (!fiber_ || !fiber_->pending_exception) return "";
    Value e = MemberGet(fiber_->pending_exception, HashName("Error"));
    return IsString(e) ? StringText(AsObject(e)) : "";
  }
  // A generic array, whose items are Value words. Tests also use it empty, as the base for an
  // array with a type hint.
  Value Ints(std::vector<int64_t> items) {
    Value a = Keep(NewArray(0));
    for (int64_t n : items) ArrayAppend(a, MakeInt(n), 0);
    return a;
  }
  // The items are stored as raw 64-bit integers, not Values, so they are filled through ArrayInts.
  // Items() below must not be used on such an array.
  Value IntItems(std::vector<int64_t> items) {
    Value a = Keep(NewIntArray(static_cast<uint32_t>(items.size())));
    for (size_t i = 0; i < items.size(); i++) ArrayInts(AsObject(a))[i] = items[i];
    return a;
  }
  // The same with raw doubles; an item becomes a Value only when it is read.
  Value FloatItems(std::vector<double> items) {
    Value a = Keep(NewFloatArray(static_cast<uint32_t>(items.size())));
    for (size_t i = 0; i < items.size(); i++) ArrayFloats(AsObject(a))[i] = items[i];
    return a;
  }
  Value Str(const char* text) { return Keep(MakeStringCopy(text)); }
  Value Block(uint32_t count, uint32_t size) { return Keep(NewBlock(count, size)); }
  static std::string Text(Value s) { return IsString(s) ? std::string(StringText(AsObject(s)), AsObject(s)->length) : "?"; }
  // Copies the item words without taking references, so they are valid only while the array holds
  // them. Comparing them compares words: two boxed numbers with equal contents would differ.
  static std::vector<Value> Items(Value a) {
    const HeapObject* o = AsObject(a);
    return std::vector<Value>(ArrayValues(o), ArrayValues(o) + o->length);
  }
};

using Emit = std::function<void(Assembler&)>;

// ---- Reads -------------------------------------------------------------------------

// Every read form over container local 0 and index local 1.
struct ReadForm {
  const char* name;
  Emit emit;
};
// Each form leaves the item on the stack and the test adds the return. LOCAL_ARR_LL stores into
// local 2 instead, so its entry pushes that local afterwards.
const ReadForm kReadForms[] = {
    {"GET_INDEX", [](Assembler& a) { a.GetLocal(0).GetLocal(1).Op(OP_GET_INDEX); }},
    {"GET_INDEX_LOCAL", [](Assembler& a) { a.GetLocal(1).Op(OP_GET_INDEX_LOCAL).U8(0); }},
    {"GET_ARR_LL", [](Assembler& a) { a.Op(OP_GET_ARR_LL).U8(0).U8(1); }},
    {"GET_ARR_LI", [](Assembler& a) { a.GetLocal(1).Op(OP_GET_ARR_LI).U8(0); }},
    {"LOCAL_ARR_LL", [](Assembler& a) { a.Op(OP_LOCAL_ARR_LL).U8(2).U8(0).U8(1).GetLocal(2); }},
};

struct ReadCase {
  int64_t index;
  int64_t expected;         // when `error` is empty
  const char* error;
};

// A negative index counts from the end: with length 3, -1 becomes 2 and reads 30, -3 becomes 0 and
// reads 10, and -4 would become -1 and is refused. The error text names the index as given, before
// wrapping.
TEST_F(OpsIndexTest, ArrayReadsWrapNegativeIndexesAndRefuseOutOfRange) {
  const ReadCase cases[] = {
      {0, 10, ""},
      {2, 30, ""},
      {-1, 30, ""},
      {-3, 10, ""},
      {3, 0, "Index 3 out of bounds (length 3)"},
      {-4, 0, "Index -4 out of bounds (length 3)"},
  };
  // The same numbers as raw integers and as Value words must give equal results and errors.
  for (bool typed : {false, true}) {
    Value arr = typed ? IntItems({10, 20, 30}) : Ints({10, 20, 30});
    for (const ReadForm& form : kReadForms) {
      for (const ReadCase& c : cases) {
        SCOPED_TRACE(std::string(form.name) + (typed ? " int items" : " generic") + " index " +
                     std::to_string(c.index));
        Assembler a;
        form.emit(a);
        a.Op(OP_RETURN);
        const bool finished = Run(a, 2, {arr, MakeInt(c.index)});
        if (*c.error) {
          EXPECT_FALSE(finished);
          EXPECT_EQ(PendingCode(), ERR_OUT_OF_BOUNDS);
          EXPECT_EQ(ErrorText(), c.error);
        } else {
          ASSERT_TRUE(finished);
          EXPECT_EQ(Result(), MakeInt(c.expected));
        }
        DropFiber();
      }
    }
  }
}

// The index is an unsigned byte in the instruction, so there are no negative cases here. In a
// 3-item array, literal 1 reads 20 and literal 3 is the first refused.
TEST_F(OpsIndexTest, LiteralIndexReads) {
  Value arr = Ints({10, 20, 30});
  const Emit forms[] = {
      [](Assembler& a) { a.Op(OP_GET_ARR_LC).U8(0).U8(1); },
      [](Assembler& a) { a.Op(OP_LOCAL_ARR_LC).U8(2).U8(0).U8(1).GetLocal(2); },
  };
  const Emit out_of_range[] = {
      [](Assembler& a) { a.Op(OP_GET_ARR_LC).U8(0).U8(3); },
      [](Assembler& a) { a.Op(OP_LOCAL_ARR_LC).U8(2).U8(0).U8(3).GetLocal(2); },
  };
  for (const Emit& emit : forms) {
    Assembler a;
    emit(a);
    a.Op(OP_RETURN);
    ASSERT_TRUE(Run(a, 2, {arr, NilValue()}));
    EXPECT_EQ(Result(), MakeInt(20));
    DropFiber();
  }
  for (const Emit& emit : out_of_range) {
    Assembler a;
    emit(a);
    a.Op(OP_RETURN);
    EXPECT_FALSE(Run(a, 2, {arr, NilValue()}));
    EXPECT_EQ(PendingCode(), ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(ErrorText(), "Index 3 out of bounds (length 3)");
    DropFiber();
  }
}

TEST_F(OpsIndexTest, TypedReadsGiveNewValues) {
  Value floats = FloatItems({1.5, -2.25});
  // INT64_MIN does not fit an immediate integer, so reading it has to make a heap cell of
  // TYPE_INT.
  Value big = IntItems({INT64_MIN});
  Assembler a;
  a.GetLocal(0).GetLocal(1).Op(OP_GET_INDEX).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 2));
  ASSERT_TRUE(RunToEnd(fn, {floats, MakeInt(-1)}));
  // The array holds a raw double; the read boxes it.
  ASSERT_TRUE(IsFloat(Result()));
  EXPECT_EQ(FloatOf(AsObject(Result())), -2.25);
  DropFiber();
  ASSERT_TRUE(RunToEnd(fn, {big, MakeInt(0)}));
  EXPECT_TRUE(IsHeapOfType(Result(), TYPE_INT));
  EXPECT_EQ(ValueToInt(Result()), INT64_MIN);
}

TEST_F(OpsIndexTest, SuperinstructionsFallBackToTheGenericRead) {
  // A string in the array local, and a non-integer index on an array.
  Value s = Str("abc");
  for (const ReadForm& form : kReadForms) {
    // This form serves arrays only and raises on a string; ArrayOnlyFormsRefuseOtherValues covers
    // it.
    if (std::strcmp(form.name, "LOCAL_ARR_LL") == 0) continue;
    SCOPED_TRACE(form.name);
    Assembler a;
    form.emit(a);
    a.Op(OP_RETURN);
    // Strings wrap negative indexes as arrays do: -1 in "abc" is 'c'.
    ASSERT_TRUE(Run(a, 2, {s, MakeInt(-1)}));
    EXPECT_EQ(Result(), MakeChar('c'));
    DropFiber();
  }
  Assembler b;
  b.Op(OP_GET_ARR_LC).U8(0).U8(0).Op(OP_RETURN);
  ASSERT_TRUE(Run(b, 1, {s}));
  EXPECT_EQ(Result(), MakeChar('a'));
}

// GET_ARR_LL followed by JUMP_IF_FALSE or JUMP_IF_TRUE decides the jump
// itself for a bool item of a plain array; every other item, index and
// container must branch (or raise) as the general read and jump do.
TEST_F(OpsIndexTest, AnItemTestedByAJumpBranchesAsTheGeneralRead) {
  Value plain = Keep(NewArray(0));
  for (Value v : {VALUE_TRUE, VALUE_FALSE, MakeInt(0), MakeInt(1), NilValue(), Str(""), Str("x")}) {
    // ArrayAppend takes over a reference. The strings are also held by Keep, so the array needs
    // one of its own.
    RetainValue(v);
    ArrayAppend(plain, v, 0);
  }
  Value hinted = Keep(NewArray(2));
  // Sets the type by hand, giving bool items in an array that is not a plain one.
  AsObject(hinted)->type = TYPE_BOOL_ARRAY;
  ArrayAppend(hinted, VALUE_TRUE, 0);
  ArrayAppend(hinted, VALUE_FALSE, 0);
  Value frozen = Keep(NewArray(1));
  ArrayAppend(frozen, VALUE_FALSE, 0);
  // Freezing forbids writes only, so a read of this array must still succeed.
  AsObject(frozen)->flags |= HEAP_FROZEN;
  Value object = Keep(NewObject());
  MemberSetByValueKey(object, MakeStringCopy("k"), VALUE_FALSE);
  struct Case {
    Value container;
    Value index;
  };
  // The plain array has 7 items, so -7 wraps to the first item and -8 and 7 are out of range. The
  // float index, nil, string and object rows lead away from the plain array path.
  const Case cases[] = {
      {plain, MakeInt(0)},    {plain, MakeInt(1)},        {plain, MakeInt(2)},  {plain, MakeInt(3)},
      {plain, MakeInt(4)},    {plain, MakeInt(5)},        {plain, MakeInt(6)},  {plain, MakeInt(-7)},
      {plain, MakeInt(-6)},   {plain, MakeInt(7)},        {plain, MakeInt(-8)}, {plain, Keep(MakeFloat(1.0))},
      {IntItems({0, 3}), MakeInt(0)}, {IntItems({0, 3}), MakeInt(1)}, {hinted, MakeInt(0)},
      {hinted, MakeInt(1)},   {frozen, MakeInt(0)},       {Str("ab"), MakeInt(0)}, {NilValue(), MakeInt(0)},
      {object, Str("k")},
  };
  // The pair, or the general read of the same item before the jump: 1 when
  // it falls through, 2 when it jumps.
  const auto emit = [](Assembler& a, bool fused, uint8_t jump) {
    if (fused) {
      a.Op(OP_GET_ARR_LL).U8(0).U8(1);
    } else {
      a.GetLocal(0).GetLocal(1).Op(OP_GET_INDEX);
    }
    // The jump distance of 3 skips IMM8 with its operand and RETURN, landing on the IMM8 that
    // loads 2.
    a.Op(jump).U16(3).Op(OP_IMM8).U8(1).Op(OP_RETURN).Op(OP_IMM8).U8(2).Op(OP_RETURN);
  };
  for (const uint8_t jump : {OP_JUMP_IF_FALSE, OP_JUMP_IF_TRUE}) {
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      SCOPED_TRACE(testing::Message() << (jump == OP_JUMP_IF_TRUE ? "JUMP_IF_TRUE" : "JUMP_IF_FALSE") << " case " << i);
      Value outcome[2];
      int32_t code[2];
      // Run 0 uses the general read and run 1 the pair; the expected outcome is whatever run 0
      // gave, errors included.
      for (int fused = 0; fused < 2; fused++) {
        Assembler a;
        emit(a, fused, jump);
        const bool finished = Run(a, 2, {cases[i].container, cases[i].index});
        // 0 marks a run that raised, which no finished run returns here, since those give 1 or 2.
        outcome[fused] = finished ? Result() : 0;
        code[fused] = PendingCode();
        if (finished) {
          // The result alone may be left: an item that the jump did not pop would make this 2.
          EXPECT_EQ(g_value_stack.count, 1u);
        }
        DropFiber();
      }
      EXPECT_EQ(outcome[1], outcome[0]);
      EXPECT_EQ(code[1], code[0]);
    }
  }
}

// The forms that serve arrays only (beside the containers the general
// routines serve) refuse everything else, naming the container: the local
// reads with NullPtr, the element updates with InvalidArguments (an object
// by an int key, which the literal forms always use, nil, a number, a
// string by a string key), reading and storing nothing.
TEST_F(OpsIndexTest, ArrayOnlyFormsRefuseOtherValues) {
  struct Case {
    Emit emit;
    Value container;
    Value index;
    int32_t code;
    const char* error;
  };
  Value arr = Ints({1});
  Value obj = Keep(NewObject());
  MemberSetByValueKey(obj, MakeStringCopy("k"), MakeInt(10));
  // Builds an emitter for one update opcode. Operand 1 is the index, a local for ELC and ELL and a
  // literal for EIC and EIL; operand 2 is likewise a local or a literal.
  const auto update = [](uint8_t opcode) {
    return [opcode](Assembler& a) { a.Op(opcode).U8(0).U8(1).U8(ARITH_ADD).U8(2); };
  };
  // The shared start of the update errors. Their rows hold only the ending, while the NullPtr rows
  // hold the whole text.
  const char* const refused = "Indexed arithmetic requires an array and integer index";
  const Case cases[] = {
      {[](Assembler& a) { a.Op(OP_LOCAL_ARR_LC).U8(2).U8(0).U8(0); }, MakeInt(4), MakeInt(0), ERR_NULL_PTR,
       "Cannot index non-array value (got int)"},
      {[](Assembler& a) { a.Op(OP_LOCAL_ARR_LL).U8(2).U8(0).U8(1); }, MakeInt(4), MakeInt(0), ERR_NULL_PTR,
       "Indexed read requires an array and integer index (got int)"},
      {[](Assembler& a) { a.Op(OP_LOCAL_ARR_LL).U8(2).U8(0).U8(1); }, arr, MakeChar('x'), ERR_NULL_PTR,
       "Indexed read requires an array and integer index (got array)"},
      {update(OP_ARITH_ELC), obj, MakeInt(1), ERR_INVALID_ARGUMENTS, "(got object)"},
      {update(OP_ARITH_EIC), obj, MakeInt(1), ERR_INVALID_ARGUMENTS, "(got object)"},
      {update(OP_ARITH_ELL), NilValue(), MakeInt(0), ERR_INVALID_ARGUMENTS, "(got nil)"},
      {update(OP_ARITH_EIL), MakeInt(4), MakeInt(0), ERR_INVALID_ARGUMENTS, "(got int)"},
      {update(OP_ARITH_ELC), Str("abc"), Str("k"), ERR_INVALID_ARGUMENTS, "(got string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Assembler a;
    c.emit(a);
    a.Op(OP_NIL).Op(OP_RETURN);
    // The third argument is the operand of the updates whose operand is a local.
    EXPECT_FALSE(Run(a, 3, {c.container, c.index, MakeInt(3)}));
    EXPECT_EQ(PendingCode(), c.code);
    EXPECT_EQ(ErrorText(), c.code == ERR_NULL_PTR ? std::string(c.error) : std::string(refused) + " " + c.error);
    DropFiber();
  }
  // A refused update must not have added an entry for the int key 1.
  EXPECT_EQ(MapCount(ObjectMapOf(obj)), 1u);
}

TEST_F(OpsIndexTest, StringAndObjectReads) {
  Value obj = Keep(NewObject());
  MemberSet(obj, HashName("k"), MakeInt(5));
  struct Case {
    Value container;
    Value key;
    Value expected;
  };
  // Byte 0xFF must read as the character 255, not as a negative one, and a missing key gives nil
  // without an error.
  const Case cases[] = {
      {Str("abc"), MakeInt(1), MakeChar('b')},
      {Str("a\xff"), MakeInt(-1), MakeChar(0xFF)},
      {obj, Str("k"), MakeInt(5)},
      {obj, Str("missing"), NilValue()},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.GetLocal(0).GetLocal(1).Op(OP_GET_INDEX).Op(OP_RETURN);
    ASSERT_TRUE(Run(a, 2, {c.container, c.key}));
    EXPECT_EQ(Result(), c.expected);
    DropFiber();
  }
  Assembler b;
  b.GetLocal(0).GetLocal(1).Op(OP_GET_INDEX).Op(OP_RETURN);
  // Unlike a missing key of an object, an index past the end of a string raises, with the same
  // text as for arrays.
  EXPECT_FALSE(Run(b, 2, {Str("abc"), MakeInt(3)}));
  EXPECT_EQ(ErrorText(), "Index 3 out of bounds (length 3)");
}

TEST_F(OpsIndexTest, ReadingANonIndexableValueLogsAndGivesNil) {
  struct Case {
    Value container;
    bool logged;
  };
  // Indexing nil gives nil silently; the other values also write a line to the log.
  const Case cases[] = {{NilValue(), false}, {MakeInt(7), true}, {VALUE_TRUE, true}};
  const bool quiet = QuietDiagnostics;
  // The log line reaches stderr only with this off; the previous setting is put back at the end.
  QuietDiagnostics = false;
  for (const Case& c : cases) {
    Assembler a;
    // OP_LINE sets the line number that the message must quote.
    a.Op(OP_LINE).U16(42).GetLocal(0).Op(OP_IMM8).U8(0).Op(OP_GET_INDEX).Op(OP_RETURN);
    testing::internal::CaptureStderr();
    const bool finished = Run(a, 1, {c.container});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(IsNil(Result()));
    const std::string line = std::string("Attempt to index non-indexable type '") + ValueTypeName(c.container) +
                             "' for key 'int' at line 42";
    // Compared with c.logged in both directions, so a message for nil fails the test too.
    EXPECT_EQ(err.find(line) != std::string::npos, c.logged) << err;
    DropFiber();
  }
  QuietDiagnostics = quiet;
}

// ---- Array writes --------------------------------------------------------------------

// Every write form over array local 0, index local 1 and value local 2; it
// returns the array.
struct WriteForm {
  const char* name;
  bool literal;  // the index is a literal operand
  // The forms that take the index from a local ignore this parameter.
  std::function<void(Assembler&, uint8_t literal)> emit;
};
// The push order matters: SET_INDEX takes container, index and value from the stack,
// SET_INDEX_LOCAL just index and value, and the ARR forms at most the value.
const WriteForm kWriteForms[] = {
    {"SET_INDEX", false, [](Assembler& a, uint8_t) { a.GetLocal(0).GetLocal(1).GetLocal(2).Op(OP_SET_INDEX); }},
    {"SET_INDEX_LOCAL", false, [](Assembler& a, uint8_t) { a.GetLocal(1).GetLocal(2).Op(OP_SET_INDEX_LOCAL).U8(0); }},
    {"SET_ARR_LL", false, [](Assembler& a, uint8_t) { a.GetLocal(2).Op(OP_SET_ARR_LL).U8(0).U8(1); }},
    {"SET_ARR_LLL", false, [](Assembler& a, uint8_t) { a.Op(OP_SET_ARR_LLL).U8(0).U8(1).U8(2); }},
    {"SET_ARR_LC", true, [](Assembler& a, uint8_t i) { a.GetLocal(2).Op(OP_SET_ARR_LC).U8(0).U8(i); }},
    {"SET_ARR_LLC", true, [](Assembler& a, uint8_t i) { a.Op(OP_SET_ARR_LLC).U8(0).U8(i).U8(2); }},
};

// Writing at or past the end extends the array: index 5 into {1, 2} fills positions 2 to 4 with
// nil and stores 7 at 5. A negative index never extends, so -1 into an empty array is refused.
TEST_F(OpsIndexTest, ArrayWritesReplaceWrapAndExtendWithNil) {
  struct Case {
    int64_t index;
    std::vector<int64_t> start;
    std::vector<int64_t> expected;  // -1 marks nil
    const char* error;
  };
  const Case cases[] = {
      {1, {1, 2}, {1, 7}, ""},
      {-1, {1, 2}, {1, 7}, ""},
      {2, {1, 2}, {1, 2, 7}, ""},
      {5, {1, 2}, {1, 2, -1, -1, -1, 7}, ""},
      {-3, {1, 2}, {}, "Index -3 out of bounds (length 2)"},
      {-1, {}, {}, "Index -1 out of bounds (length 0)"},
      {10000000, {1}, {}, "Index 10000000 out of bounds (length 1; arrays hold at most 10000000 items)"},
  };
  for (const WriteForm& form : kWriteForms) {
    for (const Case& c : cases) {
      // A literal index is one byte, so the negative rows and 10000000 cannot be written in these
      // forms.
      if (form.literal && (c.index < 0 || c.index > 255)) continue;
      SCOPED_TRACE(std::string(form.name) + " index " + std::to_string(c.index));
      Value arr = Ints(c.start);
      Assembler a;
      form.emit(a, static_cast<uint8_t>(c.index));
      a.GetLocal(0).Op(OP_RETURN);
      const bool finished = Run(a, 3, {arr, MakeInt(c.index), MakeInt(7)});
      if (*c.error) {
        EXPECT_FALSE(finished);
        EXPECT_EQ(PendingCode(), ERR_OUT_OF_BOUNDS);
        EXPECT_EQ(ErrorText(), c.error);
        // A refused write must not have extended the array first.
        EXPECT_EQ(AsObject(arr)->length, c.start.size());
      } else {
        ASSERT_TRUE(finished);
        std::vector<Value> expected;
        for (int64_t n : c.expected) expected.push_back(n < 0 ? NilValue() : MakeInt(n));
        EXPECT_EQ(Items(arr), expected);
      }
      DropFiber();
    }
  }
}

// Writes to index 0. The arrays that start empty are extended by the write, so the kind check has
// to hold for a new item as well as for a replaced one.
TEST_F(OpsIndexTest, HintedAndTypedArraysCheckTheElementKind) {
  struct Case {
    const char* name;
    std::function<Value()> make;
    Value value;
    // -1 is also what PendingCode gives when no error is pending.
    int32_t error;  // -1: stored
  };
  auto strings = [this] {
    Value a = Ints({});
    // The type alone makes the hint; the items are still Value words, unlike those of int and
    // float arrays.
    AsObject(a)->type = TYPE_STRING_ARRAY;
    return a;
  };
  const Case cases[] = {
      {"int into float items", [this] { return FloatItems({0.0}); }, MakeInt(3), -1},
      {"float into int items", [this] { return IntItems({0}); }, Keep(MakeFloat(2.5)), ERR_TYPE_MISMATCH},
      {"string into int items", [this] { return IntItems({0}); }, Str("x"), ERR_TYPE_MISMATCH},
      {"bool into float items", [this] { return FloatItems({0.0}); }, VALUE_TRUE, ERR_TYPE_MISMATCH},
      {"int into string-hinted", strings, MakeInt(1), ERR_TYPE_MISMATCH},
      {"string into string-hinted", strings, Str("x"), -1},
      {"anything into a generic array", [this] { return Ints({}); }, VALUE_TRUE, -1},
  };
  for (const WriteForm& form : kWriteForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.name);
      // Made anew for each run, because the stores change it.
      Value arr = c.make();
      Assembler a;
      form.emit(a, 0);
      a.GetLocal(0).Op(OP_RETURN);
      const bool finished = Run(a, 3, {arr, MakeInt(0), c.value});
      if (c.error >= 0) {
        EXPECT_FALSE(finished);
        EXPECT_EQ(PendingCode(), c.error);
      } else {
        ASSERT_TRUE(finished);
        Value item = ArrayGetElement(arr, 0);
        // An int stored among float items is converted, 3 becoming 3.0, so the comparison is by
        // number and not by word.
        if (AsObject(arr)->flags & HEAP_FLOAT_ITEMS) {
          EXPECT_TRUE(IsFloat(item));
          EXPECT_EQ(ValueToFloat(item), ValueToFloat(c.value));
        } else {
          EXPECT_EQ(item, c.value);
        }
        // ArrayGetElement hands over a reference: a new cell for float items, one more count on a
        // stored heap value.
        ReleaseValue(item);
      }
      DropFiber();
    }
  }
}

TEST_F(OpsIndexTest, TypedArrayWritesExtendWithZeros) {
  // The array once held more items than its length now says: the gap still
  // reads as zeros.
  Value arr = IntItems({4, 5, 6});
  // Cuts the length by hand while 5 and 6 stay in the storage. The write at 3 must clear positions
  // 1 and 2, or the old 5 and 6 would be read there.
  AsObject(arr)->length = 1;
  Assembler a;
  a.GetLocal(1).GetLocal(2).Op(OP_SET_INDEX_LOCAL).U8(0).GetLocal(0).Op(OP_RETURN);
  ASSERT_TRUE(Run(a, 3, {arr, MakeInt(3), MakeInt(9)}));
  const HeapObject* o = AsObject(arr);
  ASSERT_EQ(o->length, 4u);
  EXPECT_EQ(std::vector<int64_t>(ArrayInts(o), ArrayInts(o) + 4), (std::vector<int64_t>{4, 0, 0, 9}));
}

// Two refusals with different codes: a frozen array gives ConstAssign and keeps its item, while a
// container that cannot be indexed gives NullPtr with a text that names its type.
TEST_F(OpsIndexTest, WritesIntoFrozenContainersAndOtherValuesAreRefused) {
  Value frozen = Ints({1});
  AsObject(frozen)->flags |= HEAP_FROZEN;
  for (const WriteForm& form : kWriteForms) {
    SCOPED_TRACE(form.name);
    Assembler a;
    form.emit(a, 0);
    a.GetLocal(0).Op(OP_RETURN);
    EXPECT_FALSE(Run(a, 3, {frozen, MakeInt(0), MakeInt(2)}));
    EXPECT_EQ(PendingCode(), ERR_CONST_ASSIGN);
    EXPECT_EQ(Items(frozen), std::vector<Value>{MakeInt(1)});
    DropFiber();

    Assembler b;
    form.emit(b, 0);
    b.GetLocal(0).Op(OP_RETURN);
    // The container is now the int 5. The array forms must notice this themselves, as they read
    // the local without checking it beforehand in the bytecode.
    EXPECT_FALSE(Run(b, 3, {MakeInt(5), MakeInt(0), MakeInt(2)}));
    EXPECT_EQ(PendingCode(), ERR_NULL_PTR);
    EXPECT_EQ(ErrorText(), "Cannot assign by index into value (got int)");
    DropFiber();
  }
}

TEST_F(OpsIndexTest, SharedBoxedNumbersAreStoredAsCopies) {
  // Boxed numbers have value semantics: the array gets its own cell, which
  // later in-place arithmetic may overwrite without reaching the caller's.
  Value shared = Keep(MakeFloat(1.5));
  for (const WriteForm& form : kWriteForms) {
    SCOPED_TRACE(form.name);
    Value arr = Ints({0});
    Assembler a;
    form.emit(a, 0);
    a.GetLocal(0).Op(OP_RETURN);
    ASSERT_TRUE(Run(a, 3, {arr, MakeInt(0), shared}));
    Value item = ArrayValues(AsObject(arr))[0];
    // A different word with an equal number behind it shows that a new cell was stored.
    EXPECT_NE(item, shared);
    ASSERT_TRUE(IsFloat(item));
    EXPECT_EQ(FloatOf(AsObject(item)), 1.5);
    DropFiber();
  }
}

// An update reads, computes and stores; the frozen check must hold on this path too, for a local
// index (ELC) and a literal one (EIL). Local 1 holds 0, serving as the index in the first and the
// operand in the second.
TEST_F(OpsIndexTest, ElementUpdatesOfAFrozenArrayAreRefused) {
  const Emit forms[] = {
      [](Assembler& a) { a.Op(OP_ARITH_ELC).U8(0).U8(1).U8(ARITH_ADD).U8(1); },
      [](Assembler& a) { a.Op(OP_ARITH_EIL).U8(0).U8(0).U8(ARITH_ADD).U8(1); },
  };
  Value frozen = Ints({1});
  AsObject(frozen)->flags |= HEAP_FROZEN;
  for (const Emit& emit : forms) {
    Assembler a;
    emit(a);
    a.Op(OP_NIL).Op(OP_RETURN);
    EXPECT_FALSE(Run(a, 2, {frozen, MakeInt(0)}));
    EXPECT_EQ(PendingCode(), ERR_CONST_ASSIGN);
    EXPECT_EQ(Items(frozen), std::vector<Value>{MakeInt(1)});
    DropFiber();
  }
}

// The write uses the string "k" as an index key and the check looks up the hash of the name, so
// both ways have to reach a single entry.
TEST_F(OpsIndexTest, ObjectIndexAndPropertyReachTheSameEntry) {
  Value obj = Keep(NewObject());
  Assembler a;
  a.GetLocal(1).GetLocal(2).Op(OP_SET_INDEX_LOCAL).U8(0).Op(OP_NIL).Op(OP_RETURN);
  ASSERT_TRUE(Run(a, 3, {obj, Str("k"), MakeInt(8)}));
  EXPECT_EQ(MemberGet(obj, HashName("k")), MakeInt(8));
}

// ---- String byte writes ------------------------------------------------------------------

TEST_F(OpsIndexTest, StringByteWritesChangeAnUnsharedStringInPlace) {
  for (const char* text : {"abc", "a longer text"}) {
    SCOPED_TRACE(text);
    Assembler a;
    // Local 0 is not a parameter here: the function stores the constant there itself before
    // writing.
    a.Constant(MakeStringCopy(text)).SetLocal(0);
    a.Op(OP_IMM8).U8(0).Op(OP_IMM_CHAR).U32('x').Op(OP_SET_INDEX_LOCAL).U8(0);
    // IMM8 is signed, so 0xFF pushes -1 and the write goes to the last byte.
    a.Op(OP_IMM8).U8(0xFF).Op(OP_IMM_CHAR).U32('!').Op(OP_SET_INDEX_LOCAL).U8(0);
    a.GetLocal(0).Op(OP_RETURN);
    ASSERT_TRUE(Run(a, 0, {}));
    std::string expected = text;
    expected[0] = 'x';
    expected.back() = '!';
    EXPECT_EQ(Text(Result()), expected);
    // The hash follows the new bytes.
    EXPECT_EQ(StringHashOf(AsObject(Result())), HashName(expected.c_str()));
    DropFiber();
  }
  Assembler b;
  // Strings do not grow on a write as arrays do: index 3, equal to the length, is refused.
  b.Op(OP_IMM8).U8(3).Op(OP_IMM_CHAR).U32('x').Op(OP_SET_INDEX_LOCAL).U8(0).Op(OP_NIL).Op(OP_RETURN);
  EXPECT_FALSE(Run(b, 1, {Str("abc")}));
  EXPECT_EQ(PendingCode(), ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(ErrorText(), "Index 3 out of bounds (length 3)");
}

TEST_F(OpsIndexTest, StringByteWriteLeavesASharedConstantAlone) {
  // The function's parameter receives the chunk's own constant cell: the
  // write goes into the local's private copy, so every run starts from
  // the constant's original text.
  Assembler a;
  // Keeps the constant's number, so that the test can pass the chunk's own cell as the argument.
  const uint16_t c = a.Str("hello");
  a.Op(OP_IMM8).U8(0).Op(OP_IMM_CHAR).U32('j').Op(OP_SET_INDEX_LOCAL).U8(0);
  a.GetLocal(0).Op(OP_RETURN);
  Value fn = Keep(a.Function("f", 1));
  const Value constant = FunctionOf(fn)->chunk->constants[c];
  // The second run would start from "jello" if the first had written into the constant.
  for (int run = 0; run < 2; run++) {
    ASSERT_TRUE(RunToEnd(fn, {constant}));
    EXPECT_EQ(Text(Result()), "jello");
    EXPECT_NE(Result(), constant);
    EXPECT_EQ(Text(constant), "hello");
    DropFiber();
  }
}

TEST_F(OpsIndexTest, StringByteWriteThroughAVariableReachesItsHolder) {
  // A global's string written through SET_INDEX is changed where it is
  // held; a string shared by two locals is copied for the one written.
  Value s = MakeStringCopy("abc");
  DefineVariable(GlobalEnvironment, HashName("g"), s);
  Assembler a;
  // SET_INDEX has the string on the stack and no local to store a copy into, so the change must
  // reach the cell that the global holds.
  a.GetGlobal("g").Op(OP_IMM8).U8(1).Op(OP_IMM_CHAR).U32('X').Op(OP_SET_INDEX).Op(OP_NIL).Op(OP_RETURN);
  ASSERT_TRUE(Run(a, 0, {}));
  EXPECT_EQ(Text(LookupVariable(GlobalEnvironment, HashName("g"))), "aXc");
  DropFiber();

  Value shared = Str("abc");
  Assembler check;
  check.Op(OP_IMM8).U8(0).Op(OP_IMM_CHAR).U32('z').Op(OP_SET_INDEX_LOCAL).U8(0);
  check.GetLocal(1).Op(OP_RETURN);
  // Both locals hold one cell. The write goes through local 0 and the function returns local 1,
  // which must still read "abc".
  ASSERT_TRUE(Run(check, 2, {shared, shared}));
  EXPECT_EQ(Text(Result()), "abc");
  EXPECT_EQ(Text(shared), "abc");
}

// ---- Array element updates ----------------------------------------------------------------

TEST_F(OpsIndexTest, ArrayElementArithmeticInPlace) {
  struct Case {
    const char* name;
    // Makes the array for each case, since the update changes it.
    std::function<Value()> make;
    int64_t index;
    int32_t op;
    Value operand;
    int32_t error;  // -1: none
    std::string expected;
  };
  // Floats get an "f" in front, so that 3.0 prints as "f3" and cannot pass for the int 3.
  auto text_of = [](Value v) -> std::string {
    if (IsString(v)) return Text(v);
    if (IsFloat(v)) {
      char buffer[48];
      std::snprintf(buffer, sizeof buffer, "f%g", FloatOf(AsObject(v)));
      return buffer;
    }
    return std::to_string(ValueToInt(v));
  };
  // An update that fails must leave the item as it was, so the error rows expect the starting
  // number. Int items keep integer results, 7 / 2 giving 3, and refuse 7 + 0.5, which would not
  // fit the storage. A string item with ADD appends the operand's decimal text or its bytes.
  const Case cases[] = {
      {"generic sub", [this] { return Ints({10}); }, 0, ARITH_SUB, MakeInt(3), -1, "7"},
      {"generic last", [this] { return Ints({1, 2}); }, -1, ARITH_MUL, MakeInt(5), -1, "10"},
      {"generic div by zero keeps the item", [this] { return Ints({10}); }, 0, ARITH_DIV, MakeInt(0),
       ERR_DIV_BY_ZERO, "10"},
      {"int items divide as ints", [this] { return IntItems({7}); }, 0, ARITH_DIV, MakeInt(2), -1, "3"},
      {"int items refuse a float result", [this] { return IntItems({7}); }, 0, ARITH_ADD, Keep(MakeFloat(0.5)),
       ERR_TYPE_MISMATCH, "7"},
      {"float items", [this] { return FloatItems({1.5}); }, 0, ARITH_MUL, MakeInt(2), -1, "f3"},
      {"string item appends an int", [this] {
         Value a = Ints({});
         ArrayAppend(a, MakeStringCopy("ab"), 0);
         return a;
       },
       0, ARITH_ADD, MakeInt(-12), -1, "ab-12"},
      {"string item appends a string", [this] {
         Value a = Ints({});
         ArrayAppend(a, MakeStringCopy("ab"), 0);
         return a;
       },
       0, ARITH_ADD, Str("cd"), -1, "abcd"},
      {"out of range", [this] { return Ints({1}); }, 1, ARITH_ADD, MakeInt(1), ERR_OUT_OF_BOUNDS, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value arr = c.make();
    Assembler a;
    a.Op(OP_ARITH_ELL).U8(0).U8(1).U8(static_cast<uint8_t>(c.op)).U8(2).Op(OP_NIL).Op(OP_RETURN);
    const bool finished = Run(a, 3, {arr, MakeInt(c.index), c.operand});
    EXPECT_EQ(finished, c.error < 0);
    EXPECT_EQ(PendingCode(), c.error);
    const int64_t length = AsObject(arr)->length;
    // After an out-of-range error there is no item at the index, so item 0 is checked as the
    // unchanged one. Otherwise a negative index wraps: -1 with length 2 reads item 1.
    const int64_t at = c.error == ERR_OUT_OF_BOUNDS ? 0 : (c.index < 0 ? c.index + length : c.index);
    Value item = ArrayGetElement(arr, static_cast<uint32_t>(at));
    EXPECT_EQ(text_of(item), c.expected);
    ReleaseValue(item);
    DropFiber();
  }
}

TEST_F(OpsIndexTest, ArrayElementArithmeticForms) {
  struct Form {
    const char* name;
    Emit emit;  // array local 0, index local 1 (holding 1), operand local 2 (holding 3)
  };
  // Literal operands repeat what the locals hold, index 1 and operand 3, so all the forms turn {1,
  // 10} into {1, 13}.
  const Form forms[] = {
      {"ARITH_ELC", [](Assembler& a) { a.Op(OP_ARITH_ELC).U8(0).U8(1).U8(ARITH_ADD).U8(3); }},
      {"ARITH_ELL", [](Assembler& a) { a.Op(OP_ARITH_ELL).U8(0).U8(1).U8(ARITH_ADD).U8(2); }},
      {"ARITH_EIC", [](Assembler& a) { a.Op(OP_ARITH_EIC).U8(0).U8(1).U8(ARITH_ADD).U8(3); }},
      {"ARITH_EIL", [](Assembler& a) { a.Op(OP_ARITH_EIL).U8(0).U8(1).U8(ARITH_ADD).U8(2); }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    Value arr = Ints({1, 10});
    Assembler a;
    f.emit(a);
    a.Op(OP_NIL).Op(OP_RETURN);
    ASSERT_TRUE(Run(a, 3, {arr, MakeInt(1), MakeInt(3)}));
    EXPECT_EQ(Items(arr), (std::vector<Value>{MakeInt(1), MakeInt(13)}));
    DropFiber();

    Assembler b;
    f.emit(b);
    b.Op(OP_NIL).Op(OP_RETURN);
    // The same code with an int in place of the array: each form must refuse it.
    EXPECT_FALSE(Run(b, 3, {MakeInt(4), MakeInt(1), MakeInt(3)}));
    EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
    EXPECT_EQ(ErrorText(), "Indexed arithmetic requires an array and integer index (got int)");
    DropFiber();
  }
  // The index local must hold an integer.
  Assembler c;
  c.Op(OP_ARITH_ELC).U8(0).U8(1).U8(ARITH_ADD).U8(3).Op(OP_NIL).Op(OP_RETURN);
  // A char is not accepted as an integer index.
  EXPECT_FALSE(Run(c, 3, {Ints({1}), MakeChar('a'), NilValue()}));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
}

// An element update through an object, string or block local is the plain
// read, operator and store: word counts by a key local, byte updates.
TEST_F(OpsIndexTest, ElementArithmeticOnOtherContainersTakesTheGeneralPath) {
  struct Case {
    const char* name;
    uint8_t opcode;  // ARITH_ELC .. ARITH_EIL over local 0, index local 1 or literal 1
    uint8_t op;
    uint8_t last;    // imm8, or operand local 2 (holding 3)
  };
  const Case cases[] = {
      {"ELC add", OP_ARITH_ELC, ARITH_ADD, 5},
      {"ELL mul", OP_ARITH_ELL, ARITH_MUL, 2},
      {"EIC sub", OP_ARITH_EIC, ARITH_SUB, 1},
      {"EIL or", OP_ARITH_EIL, ARITH_OR, 2},
  };
  // What 10 becomes: 10 + 5 = 15, 10 * 3 = 30, 10 - 1 = 9 and 10 | 3 = 11. The last two belong to
  // the literal forms, for which the object part is skipped.
  const int64_t object_after[] = {15, 30, 9, 11};
  // The byte 'b' is 98, and the result is cut to a byte: 98 + 5 = 103 is 'g', 98 * 3 = 294 keeps
  // 38, which is '&', 98 - 1 is 'a' and 98 | 3 = 99 is 'c'.
  const char* string_after[] = {"agc", "a&c", "aac", "acc"};
  for (size_t n = 0; n < std::size(cases); n++) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const bool literal_index = c.opcode == OP_ARITH_EIC || c.opcode == OP_ARITH_EIL;
    // An object: the literal forms read key 1 as an int, which objects do
    // not hold, so only the local-index forms reach an entry.
    if (!literal_index) {
      Value obj = Keep(NewObject());
      MemberSet(obj, HashName("k"), MakeInt(10));
      Assembler a;
      a.Op(c.opcode).U8(0).U8(1).U8(c.op).U8(c.last).Op(OP_GET_LOCAL0).Op(OP_RETURN);
      ASSERT_TRUE(Run(a, 3, {obj, Str("k"), MakeInt(3)}));
      // Read while the fiber is still there; the update changed the object in place, so no result
      // is needed from the function.
      EXPECT_EQ(ValueToInt(MemberGet(obj, HashName("k"))), object_after[n]);
      DropFiber();
    }
    // A string: the byte at 1 ('b') is updated in place of the local.
    Assembler b;
    b.Op(c.opcode).U8(0).U8(1).U8(c.op).U8(c.last).Op(OP_GET_LOCAL0).Op(OP_RETURN);
    // Local 1 holds 1, the same position the literal forms name, so one expected text serves
    // either kind of index.
    ASSERT_TRUE(Run(b, 3, {Str("abc"), MakeInt(1), MakeInt(3)}));
    EXPECT_EQ(Text(Result()), string_after[n]);
    DropFiber();
  }
  // A failing operator leaves the entry as it was.
  Value obj = Keep(NewObject());
  MemberSet(obj, HashName("k"), MakeInt(10));
  Assembler d;
  // Dividing by the literal 0 raises before anything is stored, so the entry keeps its 10.
  d.Op(OP_ARITH_ELC).U8(0).U8(1).U8(ARITH_DIV).U8(0).Op(OP_NIL).Op(OP_RETURN);
  EXPECT_FALSE(Run(d, 2, {obj, Str("k")}));
  EXPECT_EQ(PendingCode(), ERR_DIV_BY_ZERO);
  EXPECT_EQ(ValueToInt(MemberGet(obj, HashName("k"))), 10);
  DropFiber();
}

// ---- Blocks --------------------------------------------------------------------------------

TEST_F(OpsIndexTest, BlockElementsReadAsSignedIntegersOfTheirWidth) {
  struct Case {
    uint32_t size;
    int64_t stored;
    int64_t read;
  };
  // A store keeps the low bytes and a read extends their sign. In 1 byte 0x17F keeps 0x7F, which
  // is 127; in 2 bytes 0x12345 keeps 0x2345; in 4 bytes 0x180000000 keeps 0x80000000, which reads
  // as INT32_MIN.
  const Case cases[] = {
      {1, 0xFF, -1},         {1, 0x17F, 127},         {2, 0xFFFF, -1},
      {2, 0x12345, 0x2345},  {4, 0xFFFFFFFF, -1},     {4, 0x7FFFFFFF, 0x7FFFFFFF},
      {4, 0x180000000, INT32_MIN}, {8, INT64_MIN, INT64_MIN}, {8, -2, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " stored " + std::to_string(c.stored));
    Value blk = Block(3, c.size);
    Assembler a;
    // One function stores and reads back. The index local holds -1, so both instructions also have
    // to wrap it, to element 2 of 3.
    a.Op(OP_SET_BLK_LLL).U8(0).U8(1).U8(2).Op(OP_GET_BLK_LL).U8(0).U8(1).Op(OP_RETURN);
    ASSERT_TRUE(Run(a, 3, {blk, MakeInt(-1), MakeInt(c.stored)}));
    EXPECT_EQ(ValueToInt(Result()), c.read);
    // Only the last element's bytes were written.
    const HeapObject* o = AsObject(blk);
    // The first two elements, 2 * size bytes, must still be zero, as they were in the new block. A
    // store of the wrong width or position would show here.
    const std::vector<uint8_t> untouched(2 * c.size, 0);
    EXPECT_EQ(std::memcmp(BlockData(o), untouched.data(), untouched.size()), 0);
    DropFiber();
  }
}

TEST_F(OpsIndexTest, BlockInstructionForms) {
  // Every write form stores -2 into element 1 of a block of 2-byte
  // elements; every read form reads it back.
  const Emit writes[] = {
      [](Assembler& a) { a.GetLocal(2).Op(OP_SET_BLK_LC).U8(0).U8(1); },
      [](Assembler& a) { a.GetLocal(2).Op(OP_SET_BLK_LL).U8(0).U8(1); },
      [](Assembler& a) { a.Op(OP_SET_BLK_LLC).U8(0).U8(1).U8(2); },
      [](Assembler& a) { a.Op(OP_SET_BLK_LLL).U8(0).U8(1).U8(2); },
      [](Assembler& a) { a.GetLocal(0).GetLocal(1).GetLocal(2).Op(OP_SET_INDEX); },
      [](Assembler& a) { a.GetLocal(1).GetLocal(2).Op(OP_SET_INDEX_LOCAL).U8(0); },
  };
  // The LOCAL_BLK forms store into local 3, past the three parameters, and that local is then
  // pushed.
  const Emit reads[] = {
      [](Assembler& a) { a.Op(OP_GET_BLK_LC).U8(0).U8(1); },
      [](Assembler& a) { a.Op(OP_GET_BLK_LL).U8(0).U8(1); },
      [](Assembler& a) { a.GetLocal(1).Op(OP_GET_BLK_LI).U8(0); },
      [](Assembler& a) { a.Op(OP_LOCAL_BLK_LC).U8(3).U8(0).U8(1).GetLocal(3); },
      [](Assembler& a) { a.Op(OP_LOCAL_BLK_LL).U8(3).U8(0).U8(1).GetLocal(3); },
      [](Assembler& a) { a.GetLocal(0).GetLocal(1).Op(OP_GET_INDEX); },
  };
  for (size_t w = 0; w < std::size(writes); w++) {
    for (size_t r = 0; r < std::size(reads); r++) {
      SCOPED_TRACE("write form " + std::to_string(w) + ", read form " + std::to_string(r));
      // A new block for each pair, so a write form that stores nothing reads back as 0 and not as
      // the -2 of an earlier pair.
      Value blk = Block(2, 2);
      Assembler a;
      writes[w](a);
      reads[r](a);
      a.Op(OP_RETURN);
      ASSERT_TRUE(Run(a, 3, {blk, MakeInt(1), MakeInt(-2)}));
      EXPECT_EQ(Result(), MakeInt(-2));
      DropFiber();
    }
  }
}

TEST_F(OpsIndexTest, BlockErrors) {
  struct Case {
    const char* name;
    Emit emit;  // block local 0, index local 1
    uint32_t count;
    uint32_t size;
    int64_t index;
    int32_t error;
  };
  // Index 3 and -4 both fall outside 3 elements. The element sizes 3 and 5 are refused although
  // index 0 is in range, because no integer of that width can be read or written.
  const Case cases[] = {
      {"read out of range", [](Assembler& a) { a.Op(OP_GET_BLK_LL).U8(0).U8(1); }, 3, 1, 3, ERR_OUT_OF_BOUNDS},
      {"write out of range", [](Assembler& a) { a.Op(OP_SET_BLK_LLL).U8(0).U8(1).U8(1); }, 3, 1, -4,
       ERR_OUT_OF_BOUNDS},
      {"read of a 3-byte element", [](Assembler& a) { a.Op(OP_GET_BLK_LL).U8(0).U8(1); }, 3, 3, 0, ERR_RUNTIME},
      {"write of a 3-byte element", [](Assembler& a) { a.Op(OP_SET_BLK_LLL).U8(0).U8(1).U8(1); }, 3, 3, 0,
       ERR_RUNTIME},
      {"local read of a 5-byte element", [](Assembler& a) { a.Op(OP_LOCAL_BLK_LL).U8(2).U8(0).U8(1); }, 1, 5, 0,
       ERR_RUNTIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembler a;
    c.emit(a);
    a.Op(OP_NIL).Op(OP_RETURN);
    EXPECT_FALSE(Run(a, 2, {Block(c.count, c.size), MakeInt(c.index)}));
    EXPECT_EQ(PendingCode(), c.error);
    DropFiber();
  }
  // Every block form refuses a local that is not a block.
  const Emit forms[] = {
      [](Assembler& a) { a.Op(OP_GET_BLK_LC).U8(0).U8(0); },
      [](Assembler& a) { a.Op(OP_GET_BLK_LL).U8(0).U8(1); },
      [](Assembler& a) { a.GetLocal(1).Op(OP_GET_BLK_LI).U8(0); },
      [](Assembler& a) { a.GetLocal(1).Op(OP_SET_BLK_LC).U8(0).U8(0); },
      [](Assembler& a) { a.GetLocal(1).Op(OP_SET_BLK_LL).U8(0).U8(1); },
      [](Assembler& a) { a.Op(OP_SET_BLK_LLC).U8(0).U8(0).U8(1); },
      [](Assembler& a) { a.Op(OP_SET_BLK_LLL).U8(0).U8(1).U8(1); },
      [](Assembler& a) { a.Op(OP_LOCAL_BLK_LC).U8(2).U8(0).U8(0); },
      [](Assembler& a) { a.Op(OP_LOCAL_BLK_LL).U8(2).U8(0).U8(1); },
      [](Assembler& a) { a.Op(OP_ARITH_BLK_LC).U8(0).U8(1).U8(ARITH_ADD).U8(1); },
      [](Assembler& a) { a.Op(OP_ARITH_BLK_LL).U8(0).U8(1).U8(ARITH_ADD).U8(1); },
      [](Assembler& a) { a.Op(OP_ARITH_BLK_IC).U8(0).U8(0).U8(ARITH_ADD).U8(1); },
      [](Assembler& a) { a.Op(OP_ARITH_BLK_IL).U8(0).U8(0).U8(ARITH_ADD).U8(1); },
  };
  for (size_t i = 0; i < std::size(forms); i++) {
    SCOPED_TRACE("form " + std::to_string(i));
    Assembler a;
    forms[i](a);
    a.Op(OP_NIL).Op(OP_RETURN);
    EXPECT_FALSE(Run(a, 2, {Ints({1}), MakeInt(0)}));
    EXPECT_EQ(PendingCode(), ERR_TYPE_MISMATCH);
    DropFiber();
  }
}

TEST_F(OpsIndexTest, BlockAccessPassesTheRawAccessCheck) {
  // A block whose element count claims more than its data: the element
  // past the registered range is refused, reads give 0 and writes store
  // nothing.
  Value blk = Block(2, 4);
  HeapObject* o = AsObject(blk);
  // The data is 2 * 4 = 8 bytes, but the bounds check now sees 1000 elements. Index 999 therefore
  // passes it and must be stopped by the check on the address range.
  o->length = 1000;
  Assembler a;
  a.Op(OP_GET_BLK_LL).U8(0).U8(1).Op(OP_RETURN);
  EXPECT_FALSE(Run(a, 2, {blk, MakeInt(999)}));
  EXPECT_EQ(PendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // The refused read still leaves 0 as the result.
  EXPECT_EQ(Result(), MakeInt(0));
  DropFiber();
  Assembler b;
  b.Op(OP_SET_BLK_LLL).U8(0).U8(1).U8(1).Op(OP_NIL).Op(OP_RETURN);
  // Element 2 starts at byte 8, the first one past the data.
  EXPECT_FALSE(Run(b, 2, {blk, MakeInt(2)}));
  EXPECT_EQ(PendingCode(), ERR_INVALID_MEMORY_ACCESS);
  DropFiber();
  // Puts the true count back while the block is still kept, so that nothing run later works from
  // the false size.
  o->length = 2;
}

TEST_F(OpsIndexTest, BlockElementArithmeticUsesTheWrappingIntegerRules) {
  struct Case {
    uint32_t size;
    int64_t start;
    int32_t op;
    int64_t operand;
    int32_t error;  // -1: none
    int64_t expected;
  };
  // INT64_MIN / -1 and its remainder overflow in C++, so the instructions must handle them apart,
  // giving INT64_MIN and 0. Results are cut to the element's width: 127 + 1 in one byte is 0x80,
  // read as -128. The remainder takes the sign of the dividend, -7 % 2 giving -1. Operator number
  // 12 is not accepted and raises a runtime error.
  const Case cases[] = {
      {8, INT64_MIN, ARITH_DIV, -1, -1, INT64_MIN},
      {8, INT64_MIN, ARITH_MOD, -1, -1, 0},
      {8, INT64_MAX, ARITH_ADD, 1, -1, INT64_MIN},
      {1, 127, ARITH_ADD, 1, -1, -128},
      {2, 3, ARITH_SHL, 4, -1, 48},
      {4, -7, ARITH_MOD, 2, -1, -1},
      {4, 7, ARITH_DIV, 0, ERR_DIV_BY_ZERO, 7},
      {4, 7, ARITH_MOD, 0, ERR_MOD_BY_ZERO, 7},
      {4, 7, 12, 1, ERR_RUNTIME, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " op " + std::to_string(c.op));
    Value blk = Block(2, c.size);
    Assembler a;
    // Stores the starting number first, so the update works on an element written at its own
    // width. In the error rows this store has already happened, which is why they expect the start
    // value.
    a.Op(OP_SET_BLK_LLL).U8(0).U8(1).U8(2);
    a.Op(OP_ARITH_BLK_LL).U8(0).U8(1).U8(static_cast<uint8_t>(c.op)).U8(3).Op(OP_NIL).Op(OP_RETURN);
    // MakeInt has to box the extreme values, so Keep holds the start and the operand.
    const bool finished = Run(a, 4, {blk, MakeInt(1), Keep(MakeInt(c.start)), Keep(MakeInt(c.operand))});
    EXPECT_EQ(finished, c.error < 0);
    EXPECT_EQ(PendingCode(), c.error);
    int64_t n = 0;
    ClearPendingError();
    // Copies element 1, which starts c.size bytes into the data. The bytes land in the low end of
    // n on a little-endian machine, and the rest of n stays 0.
    std::memcpy(&n, BlockData(AsObject(blk)) + c.size, c.size);
    // Extends the sign from the element's width: for 1 byte both shifts are by 56, turning 0x80
    // into -128. With 8 bytes nothing is left to extend.
    if (c.size < 8) n = (n << (64 - 8 * c.size)) >> (64 - 8 * c.size);
    EXPECT_EQ(n, c.expected);
    DropFiber();
  }
}

TEST_F(OpsIndexTest, BlockElementArithmeticForms) {
  struct Form {
    Emit emit;  // block local 0, index local 1 (holding -1), operand local 2 (holding 5)
  };
  // Local and literal operands are both 5 and the new block holds zeros, so each form leaves 0 - 5
  // = -5, which the read returns.
  const Form forms[] = {
      {[](Assembler& a) { a.Op(OP_ARITH_BLK_LC).U8(0).U8(1).U8(ARITH_SUB).U8(5); }},
      {[](Assembler& a) { a.Op(OP_ARITH_BLK_LL).U8(0).U8(1).U8(ARITH_SUB).U8(2); }},
      {[](Assembler& a) { a.Op(OP_ARITH_BLK_IC).U8(0).U8(1).U8(ARITH_SUB).U8(5); }},
      {[](Assembler& a) { a.Op(OP_ARITH_BLK_IL).U8(0).U8(1).U8(ARITH_SUB).U8(2); }},
  };
  for (size_t i = 0; i < std::size(forms); i++) {
    SCOPED_TRACE("form " + std::to_string(i));
    Value blk = Block(2, 4);
    Assembler a;
    forms[i].emit(a);
    a.Op(OP_GET_BLK_LC).U8(0).U8(1).Op(OP_RETURN);
    // The literal forms take index 1; the local ones -1, the same element.
    ASSERT_TRUE(Run(a, 3, {blk, MakeInt(-1), MakeInt(5)}));
    EXPECT_EQ(Result(), MakeInt(-5));
    DropFiber();
  }
  // A local operand must be an integer.
  Assembler b;
  b.Op(OP_ARITH_BLK_LL).U8(0).U8(1).U8(ARITH_ADD).U8(2).Op(OP_NIL).Op(OP_RETURN);
  // Even 1.0, which equals an integer, is refused as an operand.
  EXPECT_FALSE(Run(b, 3, {Block(1, 4), MakeInt(0), Keep(MakeFloat(1.0))}));
  EXPECT_EQ(PendingCode(), ERR_TYPE_MISMATCH);
}

}  // namespace
}  // namespace kestro::test
