// Value texts and printing: the two float formats (integral floats as
// digits, NaN without a sign), every i64, the text of each kind, the
// printed forms of containers, classes, instances and blocks, the depth
// limit on cyclic data, the reference-count options, the dump line, and a
// golden table of both texts that must read the same on every target.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "container_fixture.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/options.h"
#include "core/print.h"
#include "core/string.h"

namespace kestro {
namespace {

using test::ContainerTest;

// Captures what the printing functions write to stdout and compares it with literal texts, or with
// texts built by snprintf where a hash or an address is part of them. Values registered with Own
// stay alive until TearDown releases them. The option word is saved and put back around each test,
// so a test may overwrite it. TearDown also checks that g_print_depth is back at 0, since a print
// that left it raised would make later prints reach the depth limit too early.
class PrintTest : public ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    saved_options_ = g_vm_options->word;
  }
  void TearDown() override {
    g_vm_options->word = saved_options_;
    for (Value v : owned_) ReleaseValue(v);
    EXPECT_EQ(g_print_depth, 0);
    ContainerTest::TearDown();
  }
  // Takes over the caller's reference and gives the value back for use in place. A test must not
  // release an owned value itself, unless it retained it once more.
  Value Own(Value v) {
    owned_.push_back(v);
    return v;
  }
  Value Str(const char* s) { return Own(MakeStringCopy(s)); }
  Value Flt(double d) { return Own(MakeFloat(d)); }
  Value Arr(std::initializer_list<Value> items) {
    Value a = NewArray(0);
    // The last argument 1 makes the array take a reference of its own, so an item that is also in
    // owned_ is released once by the array and once by TearDown.
    for (Value v : items) ArrayAppend(a, v, 1);
    return Own(a);
  }
  // What PrintValue writes for v.
  static std::string Printed(Value v) {
    // Googletest allows one stdout capture at a time, so Printed must not be called between
    // another CaptureStdout and its GetCapturedStdout.
    testing::internal::CaptureStdout();
    PrintValue(v);
    return testing::internal::GetCapturedStdout();
  }
  std::vector<Value> owned_;
  uint16_t saved_options_ = 0;
};

// Integral values are written as digits while they fit an int64: -9e18 does, while 9.5e18 is above
// the largest int64 (about 9.22e18) and falls back to the short form. That form keeps six
// significant digits, so -1234567.5 becomes -1.23457e+06.
TEST_F(PrintTest, FormatFloatWritesIntegralValuesAsDigits) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {1e18, "1000000000000000000"},
      {1e16, "10000000000000000"},
      {-9e18, "-9000000000000000000"},
      {9.5e18, "9.5e+18"},
      {1e19, "1e+19"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333"},
      {2.5, "2.5"},
      {-1234567.5, "-1.23457e+06"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    // Filling the buffer first makes a missing terminator show up as trailing x characters instead
    // of passing on a stray zero byte.
    std::memset(buffer, 'x', sizeof buffer);
    FormatFloat(buffer, sizeof buffer, c.x);
    EXPECT_STREQ(buffer, c.text) << c.x;
  }
}

// The size counts the terminator: 4 bytes leave room for three characters, so 123456 gives 123,
// and a minus sign uses one of the three. With size 1 there is room for the terminator alone.
TEST_F(PrintTest, TextsAreCutAtTheBufferSize) {
  char buffer[4];
  FormatFloat(buffer, sizeof buffer, 123456.0);
  EXPECT_STREQ(buffer, "123");
  FormatFloat(buffer, sizeof buffer, 0.123456);
  EXPECT_STREQ(buffer, "0.1");
  EXPECT_STREQ(FormatValue(MakeInt(-98765), buffer, sizeof buffer), "-98");
  EXPECT_STREQ(FormatValue(Flt(-2.5), buffer, 1), "");
}

TEST_F(PrintTest, FormatIntCoversEveryInt64) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0"}, {-5, "-5"}, {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"}};
  for (const Case& c : cases) {
    // FormatInt is given no size, so the caller must provide the room: INT64_MIN takes 20
    // characters with its sign, plus the terminator. The result is the length without the
    // terminator.
    char buffer[21];
    EXPECT_EQ(FormatInt(c.n, buffer), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST_F(PrintTest, FormatValueGivesTheShortTextOfEachKind) {
  Value fn = Own(NewFunction("handler", 1, nullptr));
  Value anonymous = Own(NewFunction(nullptr, 0, nullptr));
  Value exception = Own(NewObject());
  // Changes the type word alone; the payload is still the one NewObject made.
  AsObject(exception)->type = TYPE_EXCEPTION;
  // The zero word and nil share one text here, whereas PrintValue tells them apart. Characters
  // come out as UTF-8: 0xE9 splits into 00011 and 101001, giving the bytes C3 A9. Code points that
  // UTF-8 cannot carry, surrogates and those above 0x10FFFF, become a question mark.
  struct Case {
    const char* what;
    Value v;
    const char* text;
  } cases[] = {
      {"zero word", 0, "null"},
      {"nil", NilValue(), "null"},
      {"int", MakeInt(42), "42"},
      {"boxed int", Own(MakeInt(INT64_MIN)), "-9223372036854775808"},
      {"true", VALUE_TRUE, "true"},
      {"false", VALUE_FALSE, "false"},
      {"char", MakeChar('a'), "a"},
      {"two-byte char", MakeChar(0xE9), "\xC3\xA9"},
      {"above U+10FFFF", MakeChar(0x110000), "?"},
      {"surrogate", MakeChar(0xD800), "?"},
      {"integral float", Flt(1e16), "10000000000000000"},
      {"float", Flt(2.5), "2.5"},
      {"array", Arr({}), "[array]"},
      {"int array", Own(NewIntArray(2)), "[array]"},
      {"object", Own(NewObject()), "[object]"},
      {"exception", exception, "[exception]"},
      {"function", fn, "handler"},
      {"function without a name", anonymous, "null"},
      {"block", Own(NewBlock(1, 1)), "[unknown]"},
      {"class", Own(NewClass()), "[unknown]"},
  };
  for (const Case& c : cases) {
    char buffer[24];
    EXPECT_STREQ(FormatValue(c.v, buffer, sizeof buffer), c.text) << c.what;
  }
  // A string gives its own text, not a copy.
  Value s = Str("a string longer than the buffer given");
  char small[4];
  // EXPECT_EQ on char pointers compares addresses, not text. The result points into the string
  // itself, so the small buffer cuts nothing, and the pointer is good only while the string lives.
  EXPECT_EQ(FormatValue(s, small, sizeof small), StringText(AsObject(s)));
  EXPECT_EQ(ValueToCString(s), StringText(AsObject(s)));
  // A value that is not a string is written to the shared ValueTextScratch, so a caller has to use
  // the text before the next such call replaces it.
  EXPECT_EQ(ValueToCString(MakeInt(7)), ValueTextScratch);
  EXPECT_STREQ(ValueTextScratch, "7");
}

TEST_F(PrintTest, PrintValueWritesEachKind) {
  Value block8 = Own(NewBlock(2, 1));
  BlockData(AsObject(block8))[0] = 0x0A;
  BlockData(AsObject(block8))[1] = 0xFF;
  // Elements are read with the lowest byte first: the bytes 34 12 print as 0x1234, and the digits
  // are padded to the element's width.
  Value block16 = Own(NewBlock(1, 2));
  BlockData(AsObject(block16))[0] = 0x34;
  BlockData(AsObject(block16))[1] = 0x12;
  Value block32 = Own(NewBlock(1, 4));
  // Sets one byte of four; the expected 0x00000001 also depends on NewBlock handing out zeroed
  // bytes.
  BlockData(AsObject(block32))[0] = 0x01;
  Value block64 = Own(NewBlock(1, 8));
  BlockData(AsObject(block64))[7] = 0x80;
  // Three bytes match no native integer size, so this covers elements put together byte by byte:
  // 01 02 03 gives 0x030201.
  Value block24 = Own(NewBlock(2, 3));
  for (int i = 0; i < 6; i++) BlockData(AsObject(block24))[i] = static_cast<uint8_t>(i + 1);
  Value ints = Own(NewIntArray(2));
  ArrayInts(AsObject(ints))[0] = 1;
  ArrayInts(AsObject(ints))[1] = -2;
  Value floats = Own(NewFloatArray(2));
  ArrayFloats(AsObject(floats))[0] = 0.5;
  ArrayFloats(AsObject(floats))[1] = std::nan("");
  Value object = Own(NewObject());
  // The key string is handed over to the object, which is why it is not passed to Own.
  MemberSetByValueKey(object, MakeStringCopy("a"), MakeInt(1));
  Value inner = Arr({Str("x")});
  RetainValue(inner);  // one reference for the object, one for the test
  MemberSetByValueKey(object, MakeStringCopy("b"), inner);
  // The expected text is a std::string so that the case with an embedded NUL keeps its three
  // bytes. Floats print with 15 significant digits here: 1/3 shows fifteen threes, 0.1 stays
  // short, and 1e16 takes the exponent form that FormatValue avoids.
  struct Case {
    const char* what;
    Value v;
    std::string text;
  } cases[] = {
      {"zero word", 0, ""},
      {"int", MakeInt(-42), "-42"},
      {"boxed int", Own(MakeInt(INT64_MAX)), "9223372036854775807"},
      {"bool", VALUE_FALSE, "false"},
      {"char", MakeChar(0x263A), "\xE2\x98\xBA"},
      {"unencodable char", MakeChar(0xDFFF), "?"},
      {"2.5", Flt(2.5), "2.5"},
      {"1e16", Flt(1e16), "1e+16"},
      {"1/3", Flt(1.0 / 3), "0.333333333333333"},
      {"3.0", Flt(3.0), "3"},
      {"0.1", Flt(0.1), "0.1"},
      {"NaN", Flt(-std::nan("")), "nan"},
      {"nil", NilValue(), "nil"},
      {"string", Str("plain"), "plain"},
      {"empty string", Str(""), ""},
      {"string with NUL", Own(MakeStringLen("a\0b", 3, 0)), std::string("a\0b", 3)},
      {"array", Arr({MakeInt(1), Str("a"), Arr({MakeInt(2)}), NilValue()}), "[1, a, [2], nil]"},
      {"empty array", Arr({}), "[]"},
      {"int array", ints, "[1, -2]"},
      {"float array", floats, "[0.5, nan]"},
      {"object", object, "{a: 1, b: [x]}"},
      {"empty object", Own(NewObject()), "{}"},
      {"bytes", block8, "[0x0A, 0xFF]"},
      {"u16 elements", block16, "[0x1234]"},
      {"u32 elements", block32, "[0x00000001]"},
      {"u64 elements", block64, "[0x8000000000000000]"},
      {"3-byte elements", block24, "[0x030201, 0x060504]"},
      {"stream", Own(MakeStream(-1, STREAM_PIPE)), "<stream FD: -1>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printed(c.v), c.text) << c.what;
}

TEST_F(PrintTest, RecordKindsPrintTheirSummaries) {
  Value fn = Own(NewFunction("run", 2, nullptr));
  FunctionOf(fn)->flags = FN_ASYNC | FN_STATIC;
  char expected[96];
  // The hash is computed, not written out, and the cast matches %llX whatever type uint64_t is on
  // the target. Flags:5 is FN_ASYNC and FN_STATIC combined.
  std::snprintf(expected, sizeof expected, "<fn(2) Flags:5 Hash:%llX>",
                static_cast<unsigned long long>(HashName("run")));
  EXPECT_EQ(Printed(fn), expected);
  Value receiver = Own(NewObject());
  Value bound = Own(MakeBoundMethod(receiver, fn));
  EXPECT_EQ(Printed(bound), "<bound method>");
  Value dead = Own(NewObject());
  // The map is freed by hand while the object still has its own type; once the type is changed,
  // releasing the object can no longer be expected to free it.
  MapFree(reinterpret_cast<PropertyMap*>(AsObject(dead)->payload));
  AsObject(dead)->payload = 0;
  AsObject(dead)->type = TYPE_DEAD;
  EXPECT_EQ(Printed(dead), "<unknown/unused>");
  // An unknown type number is printed in decimal: 0x12345 is 65536 + 8192 + 768 + 64 + 5 = 74565.
  AsObject(dead)->type = 0x12345;
  EXPECT_EQ(Printed(dead), "[Unknown 74565]");
  AsObject(dead)->type = TYPE_NIL;  // nothing left to finalise
}

// A class lists the values of its members in the order they were set, methods included and without
// member names. An instance lists its fields alone and starts from the class's values, hence {0}
// before the field is set.
TEST_F(PrintTest, ClassesAndInstancesPrintTheirMembers) {
  Value point = Own(NewClass());
  ClassOf(point)->name = MakeStringCopy("Point");
  ClassMemberSet(point, HashName("x"), MEMBER_FIELD, MakeInt(0), MakeStringCopy("x"));
  Value move = NewFunction("move", 1, nullptr);
  ClassMemberSet(point, HashName("move"), MEMBER_METHOD, move, MakeStringCopy("move"));
  char fn_text[64];
  std::snprintf(fn_text, sizeof fn_text, "<fn(1) Flags:0 Hash:%llX>",
                static_cast<unsigned long long>(HashName("move")));
  EXPECT_EQ(Printed(point), std::string("Class: Point, {0, ") + fn_text + "}");

  Value p = Own(NewInstance(point));
  ASSERT_TRUE(IsInstance(p));
  EXPECT_EQ(Printed(p), "Instance: Point, {0}");
  InstanceFieldSetByIndex(p, 0, MakeStringCopy("moved"));
  EXPECT_EQ(Printed(p), "Instance: Point, {moved}");

  Value child = Own(NewClass());
  ClassOf(child)->parent_hash = HashName("Point");
  // The child keeps a reference to its parent, separate from the one that owned_ gives back.
  RetainValue(point);
  ClassOf(child)->parent = point;
  char proto[48];
  std::snprintf(proto, sizeof proto, "{}. Proto (%llX)=Class: Point, ",
                static_cast<unsigned long long>(HashName("Point")));
  // rfind with position 0 can match only at the start, so this is a prefix test. The parent's
  // member list that follows is left unchecked.
  EXPECT_EQ(Printed(child).rfind(proto, 0), 0u) << "an unnamed class prints no name";
}

TEST_F(PrintTest, CyclicArraysStopAtTheDepthLimit) {
  Value a = NewArray(1);
  // The array now holds a reference to itself, so its count is two and it takes two releases at
  // the end. It is not passed to Own, because the cycle must be broken before the first of them.
  ArrayAppend(a, a, 1);
  std::string expected;
  for (int i = 0; i < MAX_PRINT_DEPTH; i++) expected += "[";
  expected += "...";
  for (int i = 0; i < MAX_PRINT_DEPTH; i++) expected += "]";
  EXPECT_EQ(Printed(a), expected);
  EXPECT_EQ(g_print_depth, 0);
  ArrayValues(AsObject(a))[0] = NilValue();  // break the cycle
  ReleaseValue(a);
  ReleaseValue(a);
}

// The string shows R:2, one reference from owned_ and one from the array. Assigning the whole
// option word switches one option on and the others off, so the two modes are seen apart.
TEST_F(PrintTest, OptionsAddReferenceCounts) {
  Value s = Str("s");
  Value a = Arr({s, MakeInt(1)});
  g_vm_options->word = VM_OPTION_DETAIL;
  EXPECT_EQ(Printed(MakeInt(3)), "R:1 3");
  EXPECT_EQ(Printed(a), "R:1 [R:2 s, R:1 1]");
  g_vm_options->word = VM_OPTION_VERBOSE;
  testing::internal::CaptureStdout();
  PrintArray(a);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " R:1 [ R:2 s,  R:-12 1]");
}

TEST_F(PrintTest, PrintArrayAndPrintObjectRefuseWhatTheyCannotPrint) {
  // One capture spans three calls: the object gives <not-an-array>, the null map gives nothing,
  // and the map with a keyless entry gives {}.
  testing::internal::CaptureStdout();
  PrintArray(Own(NewObject()));
  PrintObject(nullptr);
  Value object = Own(NewObject());
  MapSet(ObjectMapOf(object), 0, 77, MakeInt(5), 1);  // an entry without a key is skipped
  PrintObject(ObjectMapOf(object));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<not-an-array>{}");
}

TEST_F(PrintTest, DebugDumpValueWritesOneLine) {
  auto dump = [](Value v) {
    testing::internal::CaptureStdout();
    DebugDumpValue(v);
    return testing::internal::GetCapturedStdout();
  };
  char expected[160];
  EXPECT_EQ(dump(0), "Value is NULL\n");
  // The address is formatted by the same C library as the dump, because the text of %p differs
  // between libraries.
  std::snprintf(expected, sizeof expected, "DBG-VAL: [%p] type char. Value: 97\n",
                reinterpret_cast<void*>(MakeChar('a')));
  EXPECT_EQ(dump(MakeChar('a')), expected);
  std::snprintf(expected, sizeof expected, "DBG-VAL: [%p] type bool. Value: true\n",
                reinterpret_cast<void*>(VALUE_TRUE));
  EXPECT_EQ(dump(VALUE_TRUE), expected);
  // This needs both MakeInt(12) calls to yield the same word; an int with heap storage of its own
  // would have another address each time.
  std::snprintf(expected, sizeof expected, "DBG-VAL: [%p] type int <boxed>. Value:12\n",
                reinterpret_cast<void*>(MakeInt(12)));
  EXPECT_EQ(dump(MakeInt(12)), expected);
  Value s = Str("text");
  std::snprintf(expected, sizeof expected, "DBG-VAL: [%p] type string. Refs 1 Static 0. Alloc: 1 Value:text\n",
                reinterpret_cast<void*>(s));
  EXPECT_EQ(dump(s), expected);
  std::snprintf(expected, sizeof expected, "DBG-VAL: [%p] type nil. Refs -1 Static 2. Alloc: 0 Value:nil\n",
                reinterpret_cast<void*>(NilValue()));
  EXPECT_EQ(dump(NilValue()), expected);
}

// The texts of both forms for the values whose printing differs most
// between C libraries and targets: the table must hold on x86_64 and
// aarch64 alike (NaN has no sign, whatever the division produced).
TEST_F(PrintTest, GoldenTextsOfBothForms) {
  volatile double zero = 0.0;  // computed at run time, not folded
  Value point = Own(NewClass());
  ClassOf(point)->name = MakeStringCopy("Point");
  ClassMemberSet(point, HashName("x"), MEMBER_FIELD, MakeInt(0), MakeStringCopy("x"));
  ClassMemberSet(point, HashName("y"), MEMBER_FIELD, MakeStringCopy("up"), MakeStringCopy("y"));
  Value instance = Own(NewInstance(point));
  ASSERT_TRUE(IsInstance(instance));
  // Builds from the inside out: depth 1 is a lone empty array and each round wraps it once more.
  // The append flag 0 hands the inner reference over, so only the outermost array goes to Own.
  auto chain = [this](int depth) {
    Value inner = NewArray(0);
    for (int i = 1; i < depth; i++) {
      Value outer = NewArray(1);
      ArrayAppend(outer, inner, 0);
      inner = outer;
    }
    return Own(inner);
  };
  auto brackets = [](int open, const char* middle) {
    return std::string(static_cast<size_t>(open), '[') + middle + std::string(static_cast<size_t>(open), ']');
  };
  // Both forms of one value stand side by side. They part at 1e16, at -0.0, whose sign only
  // PrintValue keeps, and at the embedded NUL. The nested arrays fix the depth limit at 64: the
  // 65th level prints as three dots.
  struct Case {
    const char* what;
    Value v;
    std::string formatted;  // FormatValue
    std::string printed;    // PrintValue
  } cases[] = {
      {"2.5", Flt(2.5), "2.5", "2.5"},
      {"1e16", Flt(1e16), "10000000000000000", "1e+16"},
      {"1e19", Flt(1e19), "1e+19", "1e+19"},
      {"0.1", Flt(0.1), "0.1", "0.1"},
      {"1/3", Flt(1.0 / 3), "0.333333", "0.333333333333333"},
      {"-0.0", Flt(-0.0), "0", "-0"},
      {"inf", Flt(1.0 / zero), "inf", "inf"},
      {"-inf", Flt(-1.0 / zero), "-inf", "-inf"},
      {"0.0/0.0", Flt(zero / zero), "nan", "nan"},
      {"-(0.0/0.0)", Flt(-(zero / zero)), "nan", "nan"},
      {"INT64_MIN", Own(MakeInt(INT64_MIN)), "-9223372036854775808", "-9223372036854775808"},
      {"INT64_MAX", Own(MakeInt(INT64_MAX)), "9223372036854775807", "9223372036854775807"},
      {"embedded NUL", Own(MakeStringLen("a\0b", 3, 0)), "a", std::string("a\0b", 3)},
      {"instance", instance, "[unknown]", "Instance: Point, {0, up}"},
      {"64 nested arrays", chain(64), "[array]", brackets(64, "")},
      {"65 nested arrays", chain(65), "[array]", brackets(64, "...")},
  };
  for (const Case& c : cases) {
    char buffer[64];
    // Building a std::string from a char pointer stops at the first NUL, which is why the
    // formatted text of the three-byte string is just a.
    EXPECT_EQ(std::string(FormatValue(c.v, buffer, sizeof buffer)), c.formatted) << c.what;
    EXPECT_EQ(Printed(c.v), c.printed) << c.what;
  }
}

}  // namespace
}  // namespace kestro
