// String module entries: slicing, case, trimming, splitting, joining,
// searching, padding, predicates and composite formatting, with nil
// arguments and NUL bytes inside strings.
#include <cstdint>
#include <string>

#include "lib/builtin_fixture.h"
#include "lib/data/string_entries.h"

namespace kestro::test {
namespace {

// Slot of the String module, which Str and the direct calls below pass to Call.
constexpr int32_t kString = 7;

// Compares printed results. Strings appear in quotes, characters as their number in single quotes,
// and nil bare, so the expected text also fixes the type of the result.
class StringModuleTest : public BuiltinTest {
 protected:
  std::string Str(const char* entry, std::vector<Value> args) { return Show(Call(kString, entry, args)); }
  Value Nil() { return NilValue(); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  Value Ch(uint32_t c) { return MakeChar(c); }
};

// Scripts reach entries through the table, so the positions of a few names are pinned along with
// the count. The last entry, 56, is read as a constant where the regex table has functions.
TEST_F(StringModuleTest, TableOrderAndEmptyConstant) {
  // Fatal, because the lines below index as far as entry 56.
  ASSERT_EQ(StringModule.count, 57u);
  EXPECT_STREQ(StringModule.names[26], "Format");
  EXPECT_STREQ(StringModule.names[37], "FormatArray");
  EXPECT_STREQ(StringModule.names[53], "Fields");
  const BuiltinConstant& empty = StringModule.entries[56].constant;
  EXPECT_EQ(empty.type, TYPE_STRING);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.payload, 0xEF46DB3751D8E999ull);
}

// Substr takes a start and an optional length. A negative start becomes 0 and does not count from
// the end: -3 on "hello" gives the whole text. A length past the end is cut to what remains; with
// start 1 and INT64_MAX, start plus length would overflow, so the remaining 4 bytes must be the
// measure. Leaving the length out means up to the end, but an explicit nil means 0.
TEST_F(StringModuleTest, Slicing) {
  const struct {
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {{S("hello"), I(-3)}, "\"hello\""},
      {{S("hello"), I(3)}, "\"lo\""},
      {{S("hello"), I(1), I(100)}, "\"ello\""},
      {{S("hello"), I(1), I(INT64_MAX)}, "\"ello\""},
      {{S("hello"), I(9)}, "\"\""},
      {{S("hello"), I(2), I(0)}, "\"\""},
      {{S("hello"), I(2), Nil()}, "\"\""},
      {{S("hello"), I(INT64_MIN)}, "\"hello\""},
      {{Nil(), I(1)}, "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str("Substr", c.args), std::string(c.want)) << c.want;
  // Slicing goes by length and not by terminator: from offset 1 the NUL and the "b" both survive.
  EXPECT_EQ(Show(Call(kString, "Substr", {S(std::string("a\0b", 3)), I(1)})), std::string("\"\0b\"", 4));
}

// ToUpper and ToLower change ASCII letters and leave other bytes alone; the Utf8 entries are
// tested apart from these.
TEST_F(StringModuleTest, CaseTrimReplace) {
  // The literals are split before "e" because a hex escape takes in every hex digit that follows
  // it.
  EXPECT_EQ(Str("ToUpper", {S("stra\xc3\x9f" "e")}), "\"STRA\xc3\x9f" "E\"");
  // The "C" after the NUL is lowered too, so the conversion runs over the full length.
  EXPECT_EQ(Str("ToLower", {S(std::string("AB\0C", 4))}), std::string("\"ab\0c\"", 6));
  EXPECT_EQ(Str("ToLower", {Nil()}), "nil");
  // The second argument of Trim is a set of characters, not a prefix: "ab" strips "abcba" down to
  // "c", and nil falls back to whitespace. TrimLeft ends its result at the first NUL. Replace
  // works from left to right without overlap, so "aaa" with "aa" gives "ba". Its count limits the
  // replacements: 2 gives "bba", 0 changes nothing and -1 sets no limit. An empty search text
  // returns the input, a nil one returns nil.
  const struct {
    const char* entry;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"Trim", {S("  a b  ")}, "\"a b\""},
      {"Trim", {S("xxaxx"), S("x")}, "\"a\""},
      {"Trim", {S("abcba"), S("ab")}, "\"c\""},
      {"Trim", {S("   ")}, "\"\""},
      {"Trim", {S("--a--"), Ch('-')}, "\"a\""},
      {"Trim", {S("  a  "), Nil()}, "\"a\""},
      {"TrimLeft", {S(std::string("  a\0b", 5))}, "\"a\""},
      {"TrimRight", {S("a  \t")}, "\"a\""},
      {"TrimRight", {S("")}, "\"\""},
      {"Replace", {S("aaa"), S("a"), S("b"), I(2)}, "\"bba\""},
      {"Replace", {S("aaa"), S("aa"), S("b")}, "\"ba\""},
      {"Replace", {S("abc"), S(""), S("x")}, "\"abc\""},
      {"Replace", {S("abc"), S("b"), S("x"), I(-1)}, "\"axc\""},
      {"Replace", {S("abc"), S("b"), S("x"), I(0)}, "\"abc\""},
      {"Replace", {S("abc"), Nil(), S("x")}, "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.entry, c.args), c.want) << c.entry << " " << c.want;
}

// Split keeps empty parts, so "" still yields one part, and its limit counts parts: with 2,
// "a,b,c" gives "a" and the unsplit rest "b,c". SplitLines takes \r\n as one break and a lone \r
// as another, and a break at the end opens no further line, so "a\n" is one line and "" is none.
// Fields drops the empty pieces between runs of whitespace. Length counts bytes past a NUL.
TEST_F(StringModuleTest, Splitting) {
  const struct {
    const char* entry;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"Split", {S("a,b,,c"), S(",")}, "[\"a\", \"b\", \"\", \"c\"]"},
      {"Split", {S(",a,"), S(",")}, "[\"\", \"a\", \"\"]"},
      {"Split", {S(""), S(",")}, "[\"\"]"},
      {"Split", {S("a,b,c"), S(","), I(2)}, "[\"a\", \"b,c\"]"},
      {"Split", {S("a,b,c"), S(","), I(1)}, "[\"a,b,c\"]"},
      {"Split", {S("a::b"), S("::")}, "[\"a\", \"b\"]"},
      {"Split", {S("a b"), Ch(' ')}, "[\"a\", \"b\"]"},
      {"Split", {S("a"), S("")}, "nil"},
      {"Split", {Nil(), S(",")}, "nil"},
      {"SplitLines", {S("a\r\n\r\nb")}, "[\"a\", \"\", \"b\"]"},
      {"SplitLines", {S("a\n")}, "[\"a\"]"},
      {"SplitLines", {S("\n\n")}, "[\"\", \"\"]"},
      {"SplitLines", {S("")}, "[]"},
      {"SplitLines", {S("x\ry")}, "[\"x\", \"y\"]"},
      {"Fields", {S("  one two\tthree ")}, "[\"one\", \"two\", \"three\"]"},
      {"Fields", {S("   ")}, "[]"},
      {"Length", {S(std::string("a\0b", 3))}, "3"},
      {"Length", {Nil()}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.entry, c.args), c.want) << c.entry << " " << c.want;
}

TEST_F(StringModuleTest, SplitPartLimit) {
  if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "ten million parts take too long under emulation";
  // Ten million commas separate 10,000,001 empty parts, one above the limit, so the call must give
  // nil and leave a runtime error pending.
  std::string many(10000000, ',');
  Value result = Call(kString, "Split", {S(many), S(",")});
  EXPECT_TRUE(IsNil(result));
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  // One comma less gives exactly 10,000,000 parts, the largest count that is accepted.
  many.pop_back();
  result = Call(kString, "Split", {S(many), S(",")});
  ASSERT_TRUE(IsArray(result));
  EXPECT_EQ(AsObject(result)->length, 10000000u);
}

// Separators that nearly match at every position: the search must find the
// real occurrences (and only those) wherever they are.
TEST_F(StringModuleTest, NearlyMatchingSeparators) {
  const std::string run(5000, 'a');
  // The separator is 1001 bytes, a thousand "a" and a "b". Inside a run of "a" a comparison agrees
  // for up to 1000 bytes before it fails, which is the hard case for a search that restarts at the
  // next byte.
  const std::string sep = std::string(1000, 'a') + "b";
  const struct {
    std::string text;
    // Expected length of each part. In a run of 5000 "a" followed by "b", the separator can only
    // end at that "b", so it starts at 4000 and leaves parts of 4000 and 0 bytes.
    std::vector<size_t> part_lengths;
  } cases[] = {
      {run, {5000}},
      {run + "b", {4000, 0}},
      {"b" + run + "b" + run + "b", {4001, 4000, 0}},
      {sep + sep, {0, 0, 0}},
      {std::string(999, 'a') + "b", {1000}},
      {run + "ab", {4001, 0}},
  };
  for (const auto& c : cases) {
    Value parts = Call(kString, "Split", {S(c.text), S(sep)});
    ASSERT_TRUE(IsArray(parts)) << c.text.size();
    // Fatal, since the loop below reads as many elements as part_lengths has.
    ASSERT_EQ(AsObject(parts)->length, c.part_lengths.size()) << c.text.size();
    for (size_t i = 0; i < c.part_lengths.size(); i++) {
      Value part = ArrayValues(AsObject(parts))[i];
      EXPECT_EQ(AsObject(part)->length, c.part_lengths[i]) << c.text.size() << " part " << i;
    }
    // n parts come from n - 1 separators. Replacing those with nothing must remove 1001 bytes
    // each: the third text has 10003 bytes and two hits, which leaves 8001, the sum of its parts
    // 4001, 4000 and 0. This checks Replace against the same positions as Split.
    const size_t hits = c.part_lengths.size() - 1;
    Value replaced = Call(kString, "Replace", {S(c.text), S(sep), S("")});
    ASSERT_TRUE(IsString(replaced));
    EXPECT_EQ(AsObject(replaced)->length, c.text.size() - hits * sep.size()) << c.text.size();
  }
}

// Searches return byte offsets, and -1 when nothing is found. An empty needle has its own answer
// in each entry: IndexOf gives 0, IndexOfFrom gives the start unless that is the end of the text,
// LastIndexOf gives the length, Count gives 0 and Contains gives true. Count does not overlap, so
// "aaaa" holds "aa" twice.
TEST_F(StringModuleTest, JoiningAndSearching) {
  // Contains stops at a NUL and misses the "bc" behind it, while LastIndexOf reads on and finds
  // "ab" at 2. CharAt returns a byte, 195 for the first half of a two-byte letter, and 0 when the
  // index is out of range. EqualsIgnoreCase folds ASCII letters, so accented letters that differ
  // in case stay different. Join writes nil as null and the float 3.0 as 3.
  const struct {
    const char* entry;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"Join", {Arr({MakeInt(1), F(2.5), NilValue(), VALUE_TRUE, MakeChar('x'), S("s")}), S(", ")},
       "\"1, 2.5, null, true, x, s\""},
      {"Join", {Arr({}), S(",")}, "\"\""},
      {"Join", {Arr({S("a")}), S(",")}, "\"a\""},
      {"Join", {Arr({F(1e20)}), S("")}, "\"1e+20\""},
      {"Join", {Arr({F(3.0)}), S("")}, "\"3\""},
      {"Join", {Arr({S("a"), S("b")}), MakeChar('-')}, "\"a-b\""},
      {"Join", {Nil(), S(",")}, "nil"},
      {"IndexOf", {S("hello"), S("ll")}, "2"},
      {"IndexOf", {S("hello"), S("")}, "0"},
      {"IndexOf", {Nil(), S("a")}, "-1"},
      {"IndexOfFrom", {S("abcabc"), S("bc"), I(2)}, "4"},
      {"IndexOfFrom", {S("abc"), S(""), I(1)}, "1"},
      {"IndexOfFrom", {S("abc"), S(""), I(3)}, "-1"},
      {"IndexOfAnyFrom", {S("hello"), S("lo"), I(0)}, "2"},
      {"IndexOfAnyFrom", {S("hello"), S(""), I(0)}, "-1"},
      {"LastIndexOf", {S("abcabc"), S("bc")}, "4"},
      {"LastIndexOf", {S("abc"), S("")}, "3"},
      {"LastIndexOf", {S(std::string("x\0ab", 4)), S("ab")}, "2"},
      {"LastIndexOfAny", {S("a.b.c"), S(".")}, "3"},
      {"Count", {S("aaaa"), S("aa")}, "2"},
      {"Count", {S("abc"), S("")}, "0"},
      {"Contains", {S("abc"), S("")}, "true"},
      {"Contains", {S(std::string("a\0bc", 4)), S("bc")}, "false"},
      {"StartsWith", {S("hello"), S("he")}, "true"},
      {"StartsWith", {S("hello"), S("")}, "true"},
      {"EndsWith", {S("hello"), S("lo")}, "true"},
      {"EndsWith", {S("lo"), S("hello")}, "false"},
      {"EqualsIgnoreCase", {S("ABC"), S("abc")}, "true"},
      {"EqualsIgnoreCase", {S("\xc3\x84" "B"), S("\xc3\xa4" "b")}, "false"},
      {"EqualsIgnoreCase", {Nil(), Nil()}, "true"},
      {"EqualsIgnoreCase", {Nil(), S("a")}, "false"},
      {"CharAt", {S("\xc3\xa9"), I(0)}, "'195'"},
      {"CharAt", {S("abc"), I(3)}, "'0'"},
      {"CharAt", {Nil(), I(0)}, "'0'"},
      {"Left", {S("hello"), I(2)}, "\"he\""},
      {"Left", {S("hello"), I(-1)}, "\"\""},
      {"Right", {S("hello"), I(3)}, "\"llo\""},
      {"Right", {S("hello"), I(99)}, "\"hello\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.entry, c.args), c.want) << c.entry << " " << c.want;
}

TEST_F(StringModuleTest, BuildingPaddingPredicates) {
  Value same = S("abc");
  // Compares the values themselves and not their texts: when the width is already reached, PadLeft
  // must hand back the same string and make no copy.
  EXPECT_EQ(Call(kString, "PadLeft", {same, I(2)}), same);
  // Truncate counts the dots within the limit, so 8 leaves "hello" and three dots, but a limit of
  // 2 still returns all three. Sizes far too large, such as 400 million bytes from Repeat, give
  // nil. Create fills with spaces when the character is left out but returns nil for an explicit
  // nil or for 300, which is no byte. The padding entries use the first character of the fill
  // text. IsUpper needs at least one letter, so "123" is false.
  const struct {
    const char* entry;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"Truncate", {S("hello world"), I(8)}, "\"hello...\""},
      {"Truncate", {S("hello"), I(2)}, "\"...\""},
      {"Truncate", {S("hello"), I(5)}, "\"hello\""},
      {"Create", {I(3), MakeChar('x')}, "\"xxx\""},
      {"Create", {I(2), I(300)}, "nil"},
      {"Create", {I(0)}, "\"\""},
      {"Create", {I(2)}, "\"  \""},
      {"Create", {I(2), Nil()}, "nil"},
      {"Repeat", {S("ab"), I(3)}, "\"ababab\""},
      {"Repeat", {S("ab"), I(0)}, "\"\""},
      {"Repeat", {S("ab"), I(200000000)}, "nil"},
      {"PadLeft", {S("7"), I(3), S("0")}, "\"007\""},
      {"PadRight", {S("ab"), I(5), S("-=")}, "\"ab---\""},
      {"PadLeft", {S("a"), I(3), Nil()}, "\"  a\""},
      {"PadRight", {S("a"), I(3), MakeChar('.')}, "\"a..\""},
      {"PadLeft", {S("a"), I(0x10000001)}, "nil"},
      {"Insert", {S("held"), I(2), S("llo wor")}, "\"hello world\""},
      {"Insert", {S("ab"), I(-5), S("x")}, "\"xab\""},
      {"Reverse", {S("abc")}, "\"cba\""},
      {"Sanitize", {S("a-b_c d!1")}, "\"ab_cd1\""},
      {"IsUpper", {S("ABC1")}, "true"},
      {"IsUpper", {S("123")}, "false"},
      {"IsLower", {S("abc!")}, "true"},
      {"IsNumeric", {S("-1")}, "false"},
      {"IsNumeric", {S("0123")}, "true"},
      {"IsNumeric", {S("")}, "false"},
      {"IsAlpha", {S("abC")}, "true"},
      {"IsAlnum", {S("ab1")}, "true"},
      {"IsWhitespace", {S(" \t\n")}, "true"},
      {"IsWhitespace", {Nil()}, "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.entry, c.args), c.want) << c.entry << " " << c.want;
}

TEST_F(StringModuleTest, CompositeFormatting) {
  // An array that stores plain doubles where Arr holds values; FormatArray must read its elements
  // from either kind.
  Value floats = Keep(NewFloatArray(1));
  ArrayFloats(AsObject(floats))[0] = 1.5;
  // Doubled braces stand for one, so "{{{0}}}" is a brace, the argument and a brace. A positive
  // width aligns right, a negative one left, and text that is too long is not cut. The sign counts
  // towards D5: -42 gives "-0042". Hex shows the 64-bit pattern, so -1 is sixteen "f". F and F0
  // both print six decimals, while .0f rounds 2.7 to "3". Malformed placeholders, missing
  // arguments and the surrogate 0xD800 make the whole result nil.
  const struct {
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {{S("{0} + {0} = {1}"), I(2), I(4)}, "\"2 + 2 = 4\""},
      {{S("{{{0}}}"), I(7)}, "\"{7}\""},
      {{S("a}}b")}, "\"a}b\""},
      {{S("[{0,5}|{0,-5}]"), S("ab")}, "\"[   ab|ab   ]\""},
      {{S("{0,2}"), S("abcd")}, "\"abcd\""},
      {{S("{0:D5}"), I(42)}, "\"00042\""},
      {{S("{0:D5}"), I(-42)}, "\"-0042\""},
      {{S("{0:d5}"), I(42)}, "\"42\""},
      {{S("{0:D5}"), S("x")}, "nil"},
      {{S("{0:X4}"), I(255)}, "\"00FF\""},
      {{S("{0:x}"), I(-1)}, "\"ffffffffffffffff\""},
      {{S("{0:x2}"), F(2.0)}, "nil"},
      {{S("{0:F2}"), F(3.14159)}, "\"3.14\""},
      {{S("{0:F}"), I(2)}, "\"2.000000\""},
      {{S("{0:F0}"), F(2.5)}, "\"2.500000\""},
      {{S("{0:.0f}"), F(2.7)}, "\"3\""},
      {{S("{0:F2}"), S("x")}, "\"x\""},
      {{S("{0:.3}"), F(2.0)}, "\"2.000\""},
      {{S("{0:.3}"), I(7)}, "\"7\""},
      {{S("{0}"), F(1234567.0)}, "\"1.23457e+06\""},
      {{S("{0:E3}"), F(0.5)}, "\"0.5\""},
      {{S("{0}"), Nil()}, "\"nil\""},
      {{S("{0}"), VALUE_TRUE}, "\"true\""},
      {{S("{0}"), Arr({MakeInt(1)})}, "\"<object>\""},
      {{S("{0}"), MakeChar(0xE9)}, "\"\xc3\xa9\""},
      {{S("{0}"), MakeChar(0xD800)}, "nil"},
      {{S("{0}"), S(std::string("a\0b", 3))}, std::string("\"a\0b\"", 5)},
      {{S("}")}, "nil"},
      {{S("{")}, "nil"},
      {{S("{0")}, "nil"},
      {{S("{1}"), I(5)}, "nil"},
      {{S("{ 0}"), I(5)}, "nil"},
      {{S("{0:5}"), I(5)}, "nil"},
      {{S("{0,x}"), I(5)}, "nil"},
      {{S("{0:.}"), I(5)}, "nil"},
      {{S("{00}"), I(5)}, "\"5\""},
      {{Nil()}, "nil"},
  };
  // The failure message shows the format string, because the expected text of many rows is just
  // nil.
  for (const auto& c : cases) EXPECT_EQ(Str("Format", c.args), c.want) << Show(c.args[0]);
  // Placeholders index the elements of the array, not the arguments of the call, so an empty array
  // leaves even {0} without a value.
  EXPECT_EQ(Str("FormatArray", {S("{1}-{0}"), Arr({MakeInt(1), MakeInt(2)})}), "\"2-1\"");
  EXPECT_EQ(Str("FormatArray", {S("{0:F1}"), floats}), "\"1.5\"");
  EXPECT_EQ(Str("FormatArray", {S("{0}"), Arr({})}), "nil");
  EXPECT_EQ(Str("FormatArray", {S("{0}"), Nil()}), "nil");
  Value wide = Call(kString, "Format", {S("{0,2000000}"), I(1)});
  ASSERT_TRUE(IsString(wide));
  // The requested width of two million is held to one million, so the single digit comes out
  // padded to exactly that length.
  EXPECT_EQ(AsObject(wide)->length, 1000000u);
}

}  // namespace
}  // namespace kestro::test
