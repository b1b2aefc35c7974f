// The value word: encoding, boxing at the small-int boundaries, conversions,
// truthiness, type names and the text of type masks.
#include <cmath>
#include <limits>

#include "core/property_map.h"
#include "core/value.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::HeapTest;

// Most tests here are tables: each case builds a value, passes it to a converter, predicate or
// text function, and compares the answer. Numbers made by MakeFloat, MakeBoxedInt or MakeInt may
// own a heap cell, so the tests give those references back with ReleaseValue. Other heap kinds are
// faked by HeapObject records on the C++ stack, marked HEAP_STATIC and wrapped with ObjectValue;
// they are never released and must outlive the value that points at them.
class ValueTest : public HeapTest {};

TEST_F(ValueTest, MakeIntBoxesExactlyOutsideTheSmallRange) {
  struct Case {
    int64_t n;
    bool immediate;
  } cases[] = {
      {0, true},
      {-1, true},
      {SMALL_INT_MAX, true},
      {SMALL_INT_MIN, true},
      {SMALL_INT_MAX + 1, false},
      {SMALL_INT_MIN - 1, false},
      {INT64_MAX, false},
      {INT64_MIN, false},
  };
  for (const Case& c : cases) {
    Value v = MakeInt(c.n);
    EXPECT_EQ(IsSmallInt(v), c.immediate) << c.n;
    EXPECT_TRUE(IsInt(v)) << c.n;
    EXPECT_EQ(ValueToInt(v), c.n);
    EXPECT_TRUE(IsScalar(v));
    ReleaseValue(v);
  }
  // Four of the eight cases allocate a cell, and the loop releases every value without asking
  // which kind it is. A count above zero means that a boxed number outlived its only reference.
  EXPECT_EQ(heap_->live_count, 0u);
}

TEST_F(ValueTest, ImmediateEncodings) {
  // The low two bits are the tag and the payload sits above them: 0x41 << 2 is 0x104, and tag 3
  // makes it 0x107. An int uses tag 1, so 3 becomes 13.
  EXPECT_EQ(MakeChar(0x41), 0x107u);
  EXPECT_EQ(MakeBool(5), VALUE_TRUE);
  EXPECT_EQ(MakeBool(0), VALUE_FALSE);
  EXPECT_EQ(MakeInt(3), (3u << 2) | 1);
  EXPECT_TRUE(IsChar(MakeChar(0x1F600)));
  EXPECT_EQ(ValueToChar(MakeChar(0x1F600)), 0x1F600u);
  // Equal numbers can therefore be different words: MakeInt(5) is the word 21, while this one
  // refers to a cell. Code that wants any integer has to ask IsInt, since IsSmallInt is false
  // here.
  Value b = MakeBoxedInt(5);  // a boxed cell may hold a small-range number
  EXPECT_FALSE(IsSmallInt(b));
  EXPECT_TRUE(IsInt(b));
  EXPECT_EQ(ValueToInt(b), 5);
  ReleaseValue(b);
}

TEST_F(ValueTest, OnlyTagOneWordsAreSmallInts) {
  // The answer depends on the two lowest bits alone. Words with many high bits set are included so
  // that a test of the sign or of a wider mask would fail.
  struct Case {
    Value word;
    bool small_int;
  } cases[] = {
      {0, false},                       // no value
      {1, true},                        // 0
      {MakeInt(-1), true},              // all ones but the tag
      {0x8000000000000001u, true},      // the top bit set
      {VALUE_FALSE, false},
      {VALUE_TRUE, false},
      {MakeChar(0x41), false},
      {~Value{0}, false},               // tag 11
      {0xFFFFFFFFFFFFFFFEu, false},     // tag 10
      {0xFFFFFFFFFFFFFFFCu, false},     // tag 00
  };
  for (const Case& c : cases) EXPECT_EQ(IsSmallInt(c.word), c.small_int) << std::hex << c.word;
}

TEST_F(ValueTest, FloatToIntSaturates) {
  // A C++ cast of an out-of-range double is undefined, so the limits must be checked first.
  // 9223372036854775808.0 is 2^63, one more than INT64_MAX, and is clamped; -2^63 is exactly
  // INT64_MIN and fits. Fractions are cut towards zero: -2.9 gives -2, where rounding down would
  // give -3.
  struct Case {
    double d;
    int64_t want;
  } cases[] = {
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {std::nan(""), 0},
      {-2.9, -2},
      {2.9, 2},
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
      {-std::numeric_limits<double>::infinity(), INT64_MIN},
  };
  for (const Case& c : cases) {
    Value f = MakeFloat(c.d);
    EXPECT_EQ(ValueToInt(f), c.want) << c.d;
    EXPECT_EQ(CoerceToInt(f), c.want) << c.d;
    ReleaseValue(f);
  }
}

TEST_F(ValueTest, ConversionsOfOtherKinds) {
  EXPECT_EQ(ValueToInt(VALUE_TRUE), 1);
  EXPECT_EQ(ValueToInt(VALUE_FALSE), 0);
  EXPECT_EQ(ValueToInt(MakeChar('A')), 65);
  EXPECT_EQ(ValueToInt(0), 0);
  EXPECT_EQ(ValueToInt(NilValue()), 0);
  EXPECT_EQ(ValueToFloat(MakeInt(-3)), -3.0);
  EXPECT_EQ(ValueToFloat(VALUE_TRUE), 1.0);
  EXPECT_EQ(ValueToFloat(NilValue()), 0.0);
  EXPECT_EQ(ValueToBool(VALUE_TRUE), 1);
  // ValueToBool is no truth test: an int gives 0 even when it is 1. IsTruthy is the one that
  // judges other kinds by their content.
  EXPECT_EQ(ValueToBool(MakeInt(1)), 0);
  EXPECT_EQ(CoerceToInt(ObjectValue(&EMPTY_STRING_OBJECT)), 0);
}

// A string cell with inline text, enough for the string-reading conversions.
HeapObject InlineString(const char* text) {
  // The text lies in the record itself, so returning the record by value carries it along. The
  // copy is unchecked: text and closing NUL must fit in the payload. The longest text used here, "
  // -42x", takes six bytes.
  HeapObject o = {HEAP_STATIC | HEAP_INLINE, 0xFFFFFFFF, TYPE_STRING, 0, 0, 0};
  std::memcpy(&o.payload, text, std::strlen(text) + 1);
  o.length = static_cast<uint32_t>(std::strlen(text));
  return o;
}

TEST_F(ValueTest, CoerceToIntReadsLeadingDigitsOfStrings) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{" -42x", -42}, {"+7", 7}, {"abc", 0}, {"\t12", 12}, {"", 0}};
  // Leading blanks and one sign are accepted, then digits are read up to the first other
  // character: " -42x" skips the space and stops at x, giving -42. Text without leading digits
  // gives 0 and no separate sign of failure.
  for (const Case& c : cases) {
    HeapObject s = InlineString(c.text);
    EXPECT_EQ(CoerceToInt(ObjectValue(&s)), c.want) << c.text;
  }
}

TEST_F(ValueTest, Truthiness) {
  Value nan = MakeFloat(std::nan(""));
  Value zero = MakeFloat(0.0);
  Value negzero = MakeFloat(-0.0);
  Value boxed_zero = MakeBoxedInt(0);
  HeapObject a = InlineString("a");
  // An empty string that is not the shared EMPTY_STRING_OBJECT, so comparing addresses with that
  // object would not be enough to find it falsy.
  HeapObject nul = InlineString("");
  HeapObject empty_array = {HEAP_STATIC, 0, TYPE_ARRAY | TYPE_INT, 0, 0, 0};
  HeapObject one_item = {HEAP_STATIC, 0, TYPE_ARRAY, 1, 1, 0};
  PropertyMap no_entries = {};
  PropertyMap one_entry = {};
  // The count is set with no entry stored behind it, so truthiness has to come from live_count and
  // not from a walk over the entries.
  one_entry.live_count = 1;
  HeapObject obj_empty = {HEAP_STATIC, 0, TYPE_OBJECT, 0, 0, reinterpret_cast<uint64_t>(&no_entries)};
  HeapObject obj_full = {HEAP_STATIC, 0, TYPE_OBJECT, 0, 0, reinterpret_cast<uint64_t>(&one_entry)};
  HeapObject klass = {HEAP_STATIC, 0, TYPE_CLASS, 0, 0, 0};
  struct Case {
    Value v;
    bool truthy;
    const char* what;
  } cases[] = {
      {0, false, "zero word"},
      {NilValue(), false, "nil"},
      {VALUE_FALSE, false, "false"},
      {VALUE_TRUE, true, "true"},
      {MakeInt(0), false, "int 0"},
      {boxed_zero, false, "boxed 0"},
      {MakeInt(-1), true, "int -1"},
      {MakeChar(0), false, "char 0"},
      {MakeChar('x'), true, "char x"},
      {zero, false, "0.0"},
      {negzero, false, "-0.0"},
      {nan, true, "NaN"},
      {ObjectValue(&EMPTY_STRING_OBJECT), false, "empty string"},
      {ObjectValue(&nul), false, "string starting with NUL"},
      {ObjectValue(&a), true, "string a"},
      {ObjectValue(&empty_array), false, "empty typed array"},
      {ObjectValue(&one_item), true, "array of one"},
      {ObjectValue(&obj_empty), false, "object without entries"},
      {ObjectValue(&obj_full), true, "object with an entry"},
      {ObjectValue(&klass), true, "class"},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTruthy(c.v), c.truthy) << c.what;
  // Just these four own heap cells. The rest of the table is immediates, nil and static records,
  // which hold no reference to give back.
  for (Value v : {nan, zero, negzero, boxed_zero}) ReleaseValue(v);
}

TEST_F(ValueTest, PredicatesRejectTheZeroWord) {
  // The zero word means no value and is distinct from nil, even though both are falsy and both
  // convert to 0. Each predicate has to turn it down before looking for an object behind it.
  EXPECT_FALSE(IsNil(0));
  EXPECT_FALSE(IsInt(0));
  EXPECT_FALSE(IsString(0));
  EXPECT_FALSE(IsScalar(0));
  EXPECT_FALSE(IsStaticValue(0));
  EXPECT_FALSE(IsCallable(0));
  EXPECT_FALSE(IsObjectLike(0));
  EXPECT_TRUE(IsNil(NilValue()));
  EXPECT_TRUE(IsStaticValue(NilValue()));
  EXPECT_TRUE(IsStaticValue(MakeInt(1)));
  HeapObject ex = {HEAP_STATIC, 0, TYPE_EXCEPTION, 0, 0, 0};
  HeapObject mod = {HEAP_STATIC, 0, TYPE_MODULE, 0, 0, 0};
  EXPECT_TRUE(IsObjectLike(ObjectValue(&ex)));
  EXPECT_FALSE(IsObjectLike(ObjectValue(&mod)));
  EXPECT_EQ(FiberOf(NilValue()), nullptr);
}

TEST_F(ValueTest, TypeNames) {
  HeapObject stream = {HEAP_STATIC, 0, TYPE_STREAM, 0, 0, 0};
  // The element kind shares the type word with the array bit, so the name lookup must not compare
  // the whole word with TYPE_ARRAY.
  HeapObject typed = {HEAP_STATIC, 0, TYPE_ARRAY | TYPE_FLOAT, 0, 0, 0};
  HeapObject bound = {HEAP_STATIC, 0, TYPE_BOUND_METHOD, 0, 0, 0};
  HeapObject ffi = {HEAP_STATIC, 0, TYPE_FFI_FUNCTION, 0, 0, 0};
  struct Case {
    Value v;
    const char* name;
  } cases[] = {
      {0, "<unknown>"},
      {ObjectValue(&stream), "<unknown>"},
      {MakeInt(1), "int"},
      {VALUE_TRUE, "bool"},
      {MakeChar('c'), "char"},
      {NilValue(), "nil"},
      {ObjectValue(&EMPTY_STRING_OBJECT), "string"},
      {ObjectValue(&typed), "array"},
      {ObjectValue(&bound), "bound-method"},
      {ObjectValue(&ffi), "FFI-function"},
  };
  for (const Case& c : cases) EXPECT_STREQ(ValueTypeName(c.v), c.name);
}

TEST_F(ValueTest, TypeMaskText) {
  // Bits are named one by one and joined with "|", with exceptions. Under the array bit 0x40 the
  // low bits name elements, so 0x48 is "[int]" while 0xC is "int|float". 0x930000 as a whole
  // prints "fn", but 0x820000, a part of it, lists its two kinds.
  struct Case {
    uint32_t mask;
    const char* text;
  } cases[] = {
      {0, "none"},
      {TYPE_NULLABLE, "none"},
      {0x930000, "fn"},
      {0xFFFFFFFF, "any"},
      {0xC, "int|float"},
      {0x48, "[int]"},
      {0x40, "array"},
      {0x60, "[object]"},
      {0x1000001, "nil|class"},
      {0x50 | 0x400000, "[string]|fiber"},
      {0x1 | 0x50, "[nil|string]"},  // with the array bit, low bits are element kinds
      {0x4000000 | 0x80000, "exception|stream"},
      {0x20000 | 0x800000, "builtin_function|ffi_function"},
  };
  for (const Case& c : cases) {
    char buffer[128];
    TypeMaskToText(c.mask, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.text) << std::hex << c.mask;
  }
  // Five bytes hold four characters and the closing NUL, so "int|float" becomes "int|".
  char small[5];
  TypeMaskToText(0xC, small, sizeof small);
  EXPECT_STREQ(small, "int|");  // cut at the buffer, never overrun
}

TEST_F(ValueTest, UnshareCopiesSharedBoxedNumbers) {
  Value f = MakeFloat(1.5);
  RetainValue(f);  // count 2
  // The call takes over the reference passed in: f drops from 2 to 1, and the result carries a
  // reference of its own.
  Value mine = UnshareValue(f);
  EXPECT_NE(mine, f);
  EXPECT_EQ(AsObject(f)->ref_count, 1u);
  EXPECT_EQ(FloatOf(AsObject(mine)), 1.5);
  ReleaseValue(mine);
  // A sole reference is kept as it is.
  EXPECT_EQ(UnshareValue(f), f);
  ReleaseValue(f);
  // A frozen cell is copied even with one reference.
  Value g = MakeBoxedInt(SMALL_INT_MAX + 5);
  AsObject(g)->flags |= HEAP_FROZEN;
  // Only the copy is released below, as the call used up the one reference to g. From here on g is
  // compared as a word and not read.
  Value copy = UnshareValue(g);
  EXPECT_NE(copy, g);
  EXPECT_EQ(ValueToInt(copy), SMALL_INT_MAX + 5);
  ReleaseValue(copy);
  EXPECT_EQ(UnshareValue(MakeInt(9)), MakeInt(9));
}

}  // namespace
}  // namespace kestro
