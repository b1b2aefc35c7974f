// The JSON writer through Json.Stringify, Canonicalize and StringifyLines:
// every kind of value, string escapes by stored length, pretty and
// canonical forms, cycles against a container met twice, the depth limit,
// the output cap at exactly its size and one byte over, and round trips of
// floats and NUL bytes through the reader.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/class.h"
#include "core/compare.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/property_map.h"
#include "lib/data/json_fixture.h"
#include "lib/data/json_module.h"
#include "lib/data/json_writer.h"

namespace kestro::test {
namespace {

// Turns values into JSON text through the module's entries and compares the result byte for byte.
// The values come from the small builders here or from parsed text. A refused value must give nil,
// and the cycle, depth and size tests then read Code() to tell which kind of refusal it was, so
// that check follows its call directly. Values passed to Keep are left to the fixture, but the
// tests with cycles or very large strings also handle references by hand, and those steps depend
// on their order.
class JsonWriterTest : public JsonTest {
 protected:
  std::string Pretty(Value v) { return Str(J("Stringify", {v, VALUE_TRUE})); }
  std::string Canonical(Value v) { return Str(J("Canonicalize", {v})); }
  Value Ints(std::initializer_list<int64_t> items) {
    // NewIntArray takes the length, so the slots are filled through the raw int pointer with no
    // append.
    Value a = Keep(NewIntArray(static_cast<uint32_t>(items.size())));
    uint32_t i = 0;
    for (int64_t n : items) ArrayInts(AsObject(a))[i++] = n;
    return a;
  }
  Value Floats(std::initializer_list<double> items) {
    Value a = Keep(NewFloatArray(static_cast<uint32_t>(items.size())));
    uint32_t i = 0;
    for (double d : items) ArrayFloats(AsObject(a))[i++] = d;
    return a;
  }
  // Nested arrays n deep, the innermost empty.
  Value Nested(int n) {
    // The loop adds n - 1 wrappers around the empty array, so Nested(3) is [[[]]]. Appending with
    // 0 as the last argument hands the inner reference to the outer array, which is why just the
    // outermost one goes to Keep.
    Value inner = NewArray(0);
    for (int i = 1; i < n; i++) {
      Value outer = NewArray(1);
      ArrayAppend(outer, inner, 0);
      inner = outer;
    }
    return Keep(inner);
  }
};

TEST_F(JsonWriterTest, EveryKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The elements stay ordinary values while the type tag says string array, so the writer has to
  // accept that tag over generic storage.
  Value hinted = Arr({S("a"), S("b")});
  AsObject(hinted)->type = TYPE_STRING_ARRAY;
  Value block = Keep(NewBlock(4, 1));
  // Floats are expected with up to 17 significant digits, enough to restore the same double: 0.1
  // gives 0.10000000000000001, while 1.0 gives plain 1. Values without a JSON form, such as NaN,
  // infinities, a char, a block or a builtin function, become null and raise no error.
  const struct {
    Value v;
    std::string want;
  } cases[] = {
      {NilValue(), "null"},
      {VALUE_TRUE, "true"},
      {VALUE_FALSE, "false"},
      {I(0), "0"},
      {I(-5), "-5"},
      {I(INT64_MIN), "-9223372036854775808"},
      {I(INT64_MAX), "9223372036854775807"},
      {F(1.0), "1"},
      {F(-0.0), "-0"},
      {F(0.1), "0.10000000000000001"},
      {F(1e300), "1.0000000000000001e+300"},
      {F(1e17), "1e+17"},
      {F(-2.5e-7), "-2.4999999999999999e-07"},
      {F(nan), "null"},
      {F(-nan), "null"},
      {F(inf), "null"},
      {F(-inf), "null"},
      {MakeChar('x'), "null"},
      {S(""), "\"\""},
      {S("x"), "\"x\""},
      {block, "null"},
      {BuiltinEntryValue(&JsonModule.entries[0]), "null"},
      {Arr({}), "[]"},
      {Keep(NewObject()), "{}"},
      {Arr({I(1), S("two"), NilValue(), Arr({})}), "[1,\"two\",null,[]]"},
      {Ints({1, -2, INT64_MIN}), "[1,-2,-9223372036854775808]"},
      {Floats({0.5, 1.0, nan}), "[0.5,1,null]"},
      {hinted, "[\"a\",\"b\"]"},
      {Parse("{\"b\":1,\"a\":{\"c\":[true]}}"), "{\"b\":1,\"a\":{\"c\":[true]}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.v), c.want) << c.want;
  EXPECT_EQ(Code(), -1);
}

TEST_F(JsonWriterTest, StringEscapesByStoredLength) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x01\x1f\x0b", "\"\\u0001\\u001F\\u000B\""},
      {"\x7f\xc3\xa9\xff", "\"\x7f\xc3\xa9\xff\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {std::string("\0", 1), "\"\\u0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(S(c.text)), c.want) << c.want;
  // Keys are escaped the same way.
  Value o = Keep(NewObject());
  // The hash covers three bytes, the same length the key is stored with, so the part after the NUL
  // belongs to the key.
  MemberSetByValueKey(o, MakeStringLen("k\0\"", 3, Xxh64("k\0\"", 3, 0)), MakeInt(1));
  EXPECT_EQ(Text(o), "{\"k\\u0000\\\"\":1}");
}

TEST_F(JsonWriterTest, PrettyForm) {
  Value v = Parse("{\"b\":1,\"a\":[true]}");
  // Two spaces per level and one item per line; an empty container stays on its line as [] or {}.
  EXPECT_EQ(Pretty(v), "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}");
  EXPECT_EQ(Pretty(Parse("[[],{},[1]]")), "[\n  [],\n  {},\n  [\n    1\n  ]\n]");
  EXPECT_EQ(Pretty(I(3)), "3");
  // The second argument is read as a truth value: 2 selects the pretty form just as true does, and
  // it is not an indent width. 0 and false give the compact form.
  EXPECT_EQ(Str(J("Stringify", {v, I(2)})), Pretty(v));
  EXPECT_EQ(Str(J("Stringify", {v, I(0)})), "{\"b\":1,\"a\":[true]}");
  EXPECT_EQ(Str(J("Stringify", {v, VALUE_FALSE})), "{\"b\":1,\"a\":[true]}");
  // Indentation past one run of 128 spaces.
  std::string text = Pretty(Nested(100));
  // The innermost of 100 arrays sits at level 99, so its line starts with 198 spaces, more than
  // one run can supply. Being empty, it opens no line at level 100, hence no newline followed by
  // 200 spaces.
  const std::string deepest = "\n" + std::string(2 * 99, ' ') + "[]";
  EXPECT_NE(text.find(deepest), std::string::npos);
  EXPECT_EQ(text.find("\n" + std::string(2 * 100, ' ')), std::string::npos);
}

TEST_F(JsonWriterTest, CanonicalForm) {
  EXPECT_EQ(Canonical(Parse("{\"b\":1,\"a\":[true]}")), "{\"a\":[true],\"b\":1}");
  // Objects are sorted at every level, also inside arrays, while array items keep their order. The
  // order is by byte, not by alphabet: B (0x42) comes before a (0x61).
  EXPECT_EQ(Canonical(Parse("{\"b\":{\"z\":1,\"y\":2},\"B\":0,\"a\":[{\"d\":1,\"c\":2}]}")),
            "{\"B\":0,\"a\":[{\"c\":2,\"d\":1}],\"b\":{\"y\":2,\"z\":1}}");
  // All the key's bytes count, NUL included; a prefix sorts first.
  Value o = Keep(NewObject());
  // The key 0xC3 must come last, which holds only if bytes compare as unsigned; as a signed char
  // it would be negative and sort before a. The member values are the key lengths.
  for (const std::string& k : {std::string("a\0b", 3), std::string("a"), std::string("a\0a", 3), std::string("\xc3")})
    MemberSetByValueKey(o, MakeStringLen(k.data(), static_cast<uint32_t>(k.size()), Xxh64(k.data(), k.size(), 0)),
                        MakeInt(static_cast<int64_t>(k.size())));
  EXPECT_EQ(Canonical(o), "{\"a\":1,\"a\\u0000a\":3,\"a\\u0000b\":3,\"\xc3\":1}");
  // Numbers and strings keep Stringify's forms.
  EXPECT_EQ(Canonical(Parse("[1.0,0.1,\"\\u0001\"]")), "[1,0.10000000000000001,\"\\u0001\"]");
}

TEST_F(JsonWriterTest, CyclesAgainstSharedContainers) {
  Value a = Arr({I(1)});
  // The last argument 1 makes the array take a reference of its own to itself, which the two lines
  // after the checks undo.
  ArrayAppend(a, a, 1);
  EXPECT_TRUE(IsNil(J("Stringify", {a})));
  EXPECT_EQ(Code(), ERR_RUNTIME);
  EXPECT_TRUE(IsNil(J("Canonicalize", {a})));
  EXPECT_EQ(Code(), ERR_RUNTIME);
  EXPECT_TRUE(IsNil(J("StringifyLines", {Arr({I(1), a})})));
  EXPECT_EQ(Code(), ERR_RUNTIME);
  // The slot is overwritten without a release, so the reference taken by the append is still
  // counted and must be dropped by the next line.
  ArrayValues(AsObject(a))[1] = NilValue();  // break the cycle for the release
  ReleaseValue(a);

  Value o = Keep(NewObject());
  Value inner = Keep(NewObject());
  // The member set takes over a reference to its value. Both objects are also held by Keep, so
  // each set is paired with a retain.
  MemberSetByValueKey(inner, MakeStringCopy("up"), o);
  RetainValue(o);
  MemberSetByValueKey(o, MakeStringCopy("in"), inner);
  RetainValue(inner);
  EXPECT_TRUE(IsNil(J("Stringify", {o})));
  EXPECT_EQ(Code(), ERR_RUNTIME);
  // Removing one of the two links opens the cycle; otherwise the objects would keep each other
  // alive after the fixture lets go.
  MapRemove(ObjectMapOf(inner), HashName("up"), 1);

  // The same container twice side by side, and at two depths, is no cycle.
  Value shared = Arr({I(7)});
  // Just the containers still open on the current path may count as a cycle. A record of
  // everything visited so far would wrongly refuse the second [7].
  Value twice = Arr({shared, shared, Arr({shared})});
  EXPECT_EQ(Text(twice), "[[7],[7],[[7]]]");
}

TEST_F(JsonWriterTest, DepthLimit) {
  // The outermost array is at depth 0, so 257 arrays reach depth 256, the last one accepted. One
  // more gives ERR_NESTING, not the ERR_RUNTIME used for cycles and size.
  Value fits = Nested(257);
  EXPECT_EQ(Text(fits), std::string(257, '[') + std::string(257, ']'));
  Value deep = Nested(258);
  for (const char* entry : {"Stringify", "Canonicalize"}) {
    EXPECT_TRUE(IsNil(J(entry, {deep}))) << entry;
    EXPECT_EQ(Code(), ERR_NESTING) << entry;
  }
  EXPECT_TRUE(IsNil(J("StringifyLines", {Arr({deep})})));
  EXPECT_EQ(Code(), ERR_NESTING);
  // StringifyLines elements start at depth 0.
  EXPECT_TRUE(IsString(J("StringifyLines", {Arr({fits, fits})})));
}

TEST_F(JsonWriterTest, OutputCapExactlyAndOneByteOver) {
  // The two quotes bring the text to exactly JSON_MAX_OUTPUT bytes.
  std::string body(JSON_MAX_OUTPUT - 2, 'x');
  Value text = MakeStringLazyHash(body.data(), static_cast<uint32_t>(body.size()));
  Value exact = J("Stringify", {text});
  ReleaseValue(text);
  ASSERT_TRUE(IsString(exact));
  EXPECT_EQ(AsObject(exact)->length, JSON_MAX_OUTPUT);
  // The result is about as large as the limit, so it is freed early. Its entry must then leave
  // owned_, or the fixture would release it a second time.
  ReleaseValue(exact);
  owned_.pop_back();
  body.push_back('x');
  text = MakeStringLazyHash(body.data(), static_cast<uint32_t>(body.size()));
  body.clear();
  body.shrink_to_fit();
  for (const char* entry : {"Stringify", "Canonicalize"}) {
    EXPECT_TRUE(IsNil(J(entry, {text}))) << entry;
    EXPECT_EQ(Code(), ERR_RUNTIME) << entry;
  }
  ReleaseValue(text);
  // The separators of StringifyLines count too.
  const std::string half_body(JSON_MAX_OUTPUT / 2 - 2, 'y');
  Value half = MakeStringLazyHash(half_body.data(), static_cast<uint32_t>(half_body.size()));
  EXPECT_TRUE(IsString(J("StringifyLines", {Arr({half})})));
  EXPECT_TRUE(IsNil(J("StringifyLines", {Arr({half, half})})));
  EXPECT_EQ(Code(), ERR_RUNTIME);
  ReleaseValue(half);
}

TEST_F(JsonWriterTest, StringifyLines) {
  EXPECT_EQ(Str(J("StringifyLines", {Arr({I(1), Keep(NewObject()), S("x")})})), "1\n{}\n\"x\"");
  EXPECT_EQ(Str(J("StringifyLines", {Arr({})})), "");
  EXPECT_EQ(Str(J("StringifyLines", {Ints({4, 5})})), "4\n5");
  EXPECT_EQ(Str(J("StringifyLines", {Floats({0.5})})), "0.5");
  EXPECT_EQ(Str(J("StringifyLines", {NilValue()})), "nil");
  EXPECT_EQ(Code(), -1);
}

// Floats come back with the same bits (integral ones below 1e17 as ints of
// the same value); NUL bytes survive in values and keys.
TEST_F(JsonWriterTest, RoundTrips) {
  std::mt19937_64 random(20261219);
  std::vector<double> values = {0.1, 1.0 / 3, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                123456.789, -1.5e-7, 1e21, 1e17, 9007199254740993.0, -0.0, 0.0};
  // Random bit patterns spread over the whole exponent range; NaN and infinities are dropped
  // because they are written as null. The second push adds multiples of 1/64 between -15625 and
  // 15625, which are exact and sometimes integral, so the int branch below is reached too.
  for (int i = 0; i < 20000; i++) {
    double d;
    const uint64_t bits = random();
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000) - 1000000) / 64);
  }
  for (double d : values) {
    const std::string text = Text(F(d));
    Value back = J("Parse", {S(text)});
    // A float must match bit for bit, while an int is compared by value. For -0.0 the text is -0,
    // which reads back as the int 0, so the sign is lost and a bit comparison would fail there.
    if (IsFloat(back)) {
      const double r = FloatOf(AsObject(back));
      EXPECT_EQ(std::memcmp(&r, &d, sizeof d), 0) << text;
    } else {
      ASSERT_TRUE(IsInt(back)) << text;
      EXPECT_EQ(static_cast<double>(ValueToInt(back)), d) << text;
    }
  }
  const std::string nul("k\0ey", 4);
  Value o = Keep(NewObject());
  MemberSetByValueKey(o, MakeStringLen(nul.data(), 4, Xxh64(nul.data(), 4, 0)), MakeStringLazyHash("v\0\0", 3));
  Value back = J("Parse", {J("Stringify", {o})});
  EXPECT_TRUE(ValuesEqual(o, back));
  EXPECT_EQ(Str(MemberGet(back, Xxh64(nul.data(), 4, 0))), std::string("v\0\0", 3));
}

}  // namespace
}  // namespace kestro::test
