// The JSON reader through Json.Parse, IsValid and ParseLines: a conformance
// table of accepted, refused and implementation-defined texts, numbers at
// the int and float boundaries, strings with escapes, surrogates and NUL,
// the depth and node limits on both sides, and numbers under a host locale.
#include <clocale>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/class.h"
#include "core/hash.h"
#include "lib/data/json_fixture.h"

namespace kestro::test {
namespace {

class JsonReaderTest : public JsonTest {
 protected:
  // The compact text of what Parse gives, or "nil" (no error may be left).
  std::string Read(const std::string& text) {
    Value v = J("Parse", {S(text)});
    EXPECT_EQ(Code(), -1) << text;
    if (IsNil(v)) return "nil";
    return Text(v);
  }
  bool Valid(const std::string& text) {
    Value v = J("IsValid", {S(text)});
    EXPECT_EQ(Code(), -1) << text;
    return v == VALUE_TRUE;
  }
};

// y_: accepted, with the compact text the value writes back as.
TEST_F(JsonReaderTest, AcceptedTexts) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {" \t\r\n[ ]\r\n", "[]"},
      {"  [1, 2.5, \"x\", true, null]  ", "[1,2.5,\"x\",true,null]"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"b\" : [ {} , [] ] , \"a\" :\"\"}", "{\"b\":[{},[]],\"a\":\"\"}"},
      {"1", "1"},
      {"\"top\"", "\"top\""},
      {"true", "true"},
      {"[-0]", "[0]"},
      {"[-0.0]", "[-0]"},
      {"[0.5,-1.25,1E2,1e+2,1.5e-3]", "[0.5,-1.25,100,100,0.0015]"},
      {"[0e999]", "[0]"},
      {"[123456789012345678]", "[123456789012345678]"},
      {"[1234567890123456789]", "[1234567890123456789]"},
      {"[9223372036854775807,-9223372036854775808]", "[9223372036854775807,-9223372036854775808]"},
      {"[9223372036854775808]", "[9.2233720368547758e+18]"},
      {"[-9223372036854775809]", "[-9.2233720368547758e+18]"},
      {"[5e-324]", "[4.9406564584124654e-324]"},
      {"[2.2250738585072011e-308]", "[2.2250738585072009e-308]"},
      {"[1.7976931348623157e308]", "[1.7976931348623157e+308]"},
      {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\"]"},
      {"[\"\\u00e9\\u00E9\\u20ac\"]", "[\"\xc3\xa9\xc3\xa9\xe2\x82\xac\"]"},
      {"[\"\\ud83d\\ude00\"]", "[\"\xf0\x9f\x98\x80\"]"},
      {"[\"\\uDBFF\\uDFFF\"]", "[\"\xf4\x8f\xbf\xbf\"]"},
      {"[\"caf\xc3\xa9 \x7f\"]", "[\"caf\xc3\xa9 \x7f\"]"},
      {"{\"\\u0061\":1}", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.text), c.want) << c.text;
    EXPECT_TRUE(Valid(c.text)) << c.text;
  }
}

// n_: refused without an error.
TEST_F(JsonReaderTest, RefusedTexts) {
  const char* cases[] = {
      "", " ", "[1,]", "{\"a\":1,}", "01", "-01", "1.", ".5", "[.5]", "+1", "[1e]", "[1e+]", "[-]", "[--1]",
      "1 2", "[1 2]", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{a:1}", "{'a':1}", "{\"a\":}", "{,}", "[,1]", "{\"a\":1}x",
      "[1]]", "[", "{", "[\"abc", "\"\\", "[tru]", "[nul]", "[fals]", "[NaN]", "[Infinity]", "[-Infinity]",
      "[0x10]", "[1e999]", "[-1e999]", "[1e-999]", "[\"\\x\"]", "[\"\\u12G4\"]", "[\"\\u12\"]", "[\"\\ud83d\"]",
      "[\"\\ude00\"]", "[\"\\ud83d\\u0041\"]", "[\"\\ud83dx\"]", "[\"a\tb\"]", "[\"a\nb\"]", "[\"\x01\"]", "\xef\xbb\xbf[]",
      "[1,2", "{\"a\":[}", "nulls", "[true false]", "{\"a\":1,,\"b\":2}",
  };
  for (const char* text : cases) {
    EXPECT_EQ(Read(text), "nil") << text;
    EXPECT_FALSE(Valid(text)) << text;
  }
}

// i_: what this reader does where JSON leaves it open.
TEST_F(JsonReaderTest, ImplementationDefinedTexts) {
  // Bytes above 0x7F are copied without UTF-8 validation.
  EXPECT_EQ(Read("[\"\xff\xfe\"]"), "[\"\xff\xfe\"]");
  // \u0000 gives a NUL byte inside the string, written back as \u0000.
  Value v = J("Parse", {S("\"a\\u0000b\"")});
  ASSERT_TRUE(IsString(v));
  EXPECT_EQ(Str(v), std::string("a\0b", 3));
  EXPECT_EQ(Text(v), "\"a\\u0000b\"");
  // Integers too long for an int become floats; too large for a float fail.
  EXPECT_EQ(Read("[100000000000000000000000000000]"), "[9.9999999999999991e+28]");
  EXPECT_EQ(Read("[1" + std::string(400, '0') + "]"), "nil");
  // A NUL byte inside the text is an ordinary byte: refused outside strings.
  EXPECT_EQ(Read(std::string("[1]\0", 4)), "nil");
  EXPECT_EQ(Read(std::string("[\"\0\"]", 5)), "nil");
}

TEST_F(JsonReaderTest, NullIsNilButValid) {
  EXPECT_TRUE(IsNil(J("Parse", {S("null")})));
  EXPECT_TRUE(Valid("null"));
  EXPECT_TRUE(Valid(" null "));
  EXPECT_TRUE(IsNil(J("Parse", {NilValue()})));
  EXPECT_FALSE(Valid(""));
}

TEST_F(JsonReaderTest, NumberKinds) {
  Value i = J("Parse", {S("123456789012345678")});
  EXPECT_TRUE(IsInt(i));
  EXPECT_EQ(ValueToInt(i), 123456789012345678);
  Value big = J("Parse", {S("9223372036854775807")});
  EXPECT_TRUE(IsInt(big));
  EXPECT_EQ(ValueToInt(big), INT64_MAX);
  Value over = J("Parse", {S("9223372036854775808")});
  ASSERT_TRUE(IsFloat(over));
  EXPECT_EQ(FloatOf(AsObject(over)), 9223372036854775808.0);
  Value f = J("Parse", {S("1.0")});
  ASSERT_TRUE(IsFloat(f));
  EXPECT_EQ(FloatOf(AsObject(f)), 1.0);
  Value neg_zero = J("Parse", {S("-0.0")});
  ASSERT_TRUE(IsFloat(neg_zero));
  EXPECT_TRUE(std::signbit(FloatOf(AsObject(neg_zero))));
  Value sub = J("Parse", {S("5e-324")});
  ASSERT_TRUE(IsFloat(sub));
  EXPECT_EQ(FloatOf(AsObject(sub)), 4.9406564584124654e-324);
}

TEST_F(JsonReaderTest, NumbersIgnoreTheHostLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.utf8"))
    GTEST_SKIP() << "no German locale installed";
  EXPECT_EQ(Read("[1.5,2e-1]"), "[1.5,0.20000000000000001]");
  EXPECT_EQ(Read("[1,5]"), "[1,5]");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_F(JsonReaderTest, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Valid(nested(257)));
  Value v = J("Parse", {S(nested(257))});
  ASSERT_TRUE(IsArray(v));
  EXPECT_EQ(Read(nested(258)), "nil");
  EXPECT_FALSE(Valid(nested(258)));
  // A scalar is a value too: at depth 257 it is refused.
  EXPECT_TRUE(Valid(std::string(256, '[') + "1" + std::string(256, ']')));
  EXPECT_FALSE(Valid(std::string(257, '[') + "1" + std::string(257, ']')));
  auto objects = [](int n) {
    std::string text;
    for (int i = 0; i < n; i++) text += "{\"k\":";
    text.push_back('1');
    text.append(static_cast<size_t>(n), '}');
    return text;
  };
  EXPECT_TRUE(Valid(objects(256)));
  EXPECT_FALSE(Valid(objects(257)));
  // Unterminated opening brackets far past the limit fail without a crash.
  EXPECT_EQ(Read(std::string(100000, '[')), "nil");
  EXPECT_EQ(Read(std::string(100000, '{')), "nil");
}

// Nodes: one per value, one more per element or member. An array of n
// scalars costs 1 + 2n; the limit is 4,194,304.
TEST_F(JsonReaderTest, NodeLimitBothWays) {
  auto zeros = [](uint32_t n) {
    std::string text = "[";
    text.reserve(2 * n + 2);
    for (uint32_t i = 0; i < n; i++) text += i ? ",0" : "0";
    return text + "]";
  };
  const std::string fits = zeros(2097151);
  Value v = J("Parse", {S(fits)});
  ASSERT_TRUE(IsArray(v));
  EXPECT_EQ(AsObject(v)->length, 2097151u);
  EXPECT_EQ(Code(), -1);

  const std::string over = zeros(2097152);
  EXPECT_TRUE(IsNil(J("Parse", {S(over)})));
  EXPECT_EQ(Code(), ERR_RUNTIME);
  EXPECT_FALSE(Valid(over));  // never raises
  // ParseLines refuses the line without an error.
  EXPECT_TRUE(IsNil(J("ParseLines", {S("1\n" + over)})));
  EXPECT_EQ(Code(), -1);
  // Members count like elements: {"k":[...]} costs 3 more than the array.
  EXPECT_TRUE(Valid("{\"k\":" + zeros(2097150) + "}"));
  EXPECT_FALSE(Valid("{\"k\":" + zeros(2097151) + "}"));
}

TEST_F(JsonReaderTest, LongStringsCopiedWhole) {
  std::string body(100000, 'x');
  body[50000] = '\xc3';
  body[50001] = '\xa9';
  Value v = J("Parse", {S("\"" + body + "\"")});
  EXPECT_EQ(Str(v), body);
  // Escapes spread over a long string keep every byte between them.
  std::string escaped, want;
  for (int i = 0; i < 2000; i++) {
    escaped += "ab\\n\\u00e9";
    want += "ab\n\xc3\xa9";
  }
  EXPECT_EQ(Str(J("Parse", {S("\"" + escaped + "\"")})), want);
}

// Keys repeat across records and share slots of the reader's key reuse:
// every member must keep its own name and value.
TEST_F(JsonReaderTest, RepeatedKeysAcrossRecords) {
  std::string text = "[";
  for (int r = 0; r < 50; r++) {
    text += r ? ",{" : "{";
    for (int k = 0; k < 150; k++) {
      if (k) text += ",";
      text += "\"key" + std::to_string(k) + (k % 3 == 0 ? std::string(40, 'x') : "") + "\":" + std::to_string(r * 1000 + k);
    }
    text += "}";
  }
  text += "]";
  Value v = J("Parse", {S(text)});
  ASSERT_TRUE(IsArray(v));
  ASSERT_EQ(AsObject(v)->length, 50u);
  for (int r = 0; r < 50; r += 7) {
    Value record = ArrayValues(AsObject(v))[r];
    for (int k = 0; k < 150; k++) {
      const std::string key = "key" + std::to_string(k) + (k % 3 == 0 ? std::string(40, 'x') : "");
      Value member = MemberGet(record, HashName(key.c_str()));
      ASSERT_TRUE(IsInt(member)) << key;
      EXPECT_EQ(ValueToInt(member), r * 1000 + k) << key;
    }
  }
  EXPECT_EQ(Text(J("Parse", {J("Stringify", {v})})), Text(v));
}

TEST_F(JsonReaderTest, ParseLines) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"1\r\n\r\n  \n[2]", "[1,[2]]"},
      {"", "[]"},
      {"\n\n \t\n", "[]"},
      {"{\"a\":1}\n{\"a\":2}\r", "[{\"a\":1},{\"a\":2}]"},
      {"1 \t\n2\t", "[1,2]"},
      {"null\n1", "[null,1]"},
      {"1\nx", "nil"},
      {"1\n[1,\n2]", "nil"},
      {"1 2", "nil"},
      {"1\r\r\n2", "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run("ParseLines", {S(c.text)}), c.want) << c.text;
  EXPECT_EQ(Run("ParseLines", {NilValue()}), "nil");
  EXPECT_EQ(Code(), -1);
}

}  // namespace
}  // namespace kestro::test
