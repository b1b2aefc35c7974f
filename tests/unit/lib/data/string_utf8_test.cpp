// The String module's UTF-8 entries, edit distance, natural order, JSON
// re-indentation and background kernels: one table per entry with the
// invalid sequences (C3 28, a lone continuation byte, a cut 4-byte
// sequence, C0 80, ED A0 80), huge and negative indexes and U+0000.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "lib/builtin_fixture.h"
#include "lib/data/string_entries.h"

namespace kestro::test {
namespace {

// The same table slot as in the other String tests.
constexpr int32_t kString = 7;

// The invalid inputs every decoding entry must refuse.
const char* const kInvalid[] = {"\xC3\x28", "a\x80", "\xF0\x9F\x98", "\xC0\x80", "\xED\xA0\x80"};

class StringUtf8Test : public BuiltinTest {
 protected:
  std::string Str(const char* entry, std::vector<Value> args) { return Show(Call(kString, entry, args)); }
  Value Nil() { return NilValue(); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  Value Ch(uint32_t c) { return MakeChar(c); }
  // One row: the entry, its arguments and the printed result.
  struct Case {
    const char* entry;
    std::vector<Value> args;
    std::string want;
  };
  // Uses non-fatal checks, so one wrong row does not hide those after it.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Str(c.entry, c.args), c.want) << c.entry << " -> " << c.want;
  }
};

// Indexes count code points, and results of Utf8ByteIndexOf are byte offsets: the text has 5 code
// points in 6 bytes, so index 2 is byte 3, and 5, the end, is byte 6. Decoding stops once the
// index is reached: with C3 28 after "a", index 1 still answers and index 2 fails. Utf8Substr does
// not shorten a length that is too large, as Substr does, but returns nil. An index of 2^32 + 1
// must not wrap round to 1.
TEST_F(StringUtf8Test, CountingAndIndexing) {
  Check({
      {"Utf8Length", {S("h\xC3\xA9llo")}, "5"},
      {"Utf8Length", {S("")}, "0"},
      {"Utf8Length", {Nil()}, "0"},
      {"Utf8ByteIndexOf", {S("h\xC3\xA9llo"), I(2)}, "3"},
      {"Utf8ByteIndexOf", {S("h\xC3\xA9llo"), I(5)}, "6"},
      {"Utf8ByteIndexOf", {S("h\xC3\xA9llo"), I(6)}, "-1"},
      {"Utf8ByteIndexOf", {S("h\xC3\xA9llo"), I(-1)}, "-1"},
      // 4294967298 is code point 2 in its low 32 bits: still out of range.
      {"Utf8ByteIndexOf", {S("h\xC3\xA9llo"), I(4294967298)}, "-1"},
      {"Utf8ByteIndexOf", {S("h\xC3\xA9llo"), I(INT64_MIN)}, "-1"},
      {"Utf8ByteIndexOf", {S("a\xC3\x28z"), I(1)}, "1"},
      {"Utf8ByteIndexOf", {S("a\xC3\x28z"), I(2)}, "-1"},
      {"Utf8GetCharAt", {S("h\xC3\xA9llo"), I(1)}, "'233'"},
      {"Utf8GetCharAt", {S("h\xC3\xA9llo"), I(5)}, "nil"},
      {"Utf8GetCharAt", {S("h\xC3\xA9llo"), I(4294967297)}, "nil"},
      {"Utf8Substr", {S("h\xC3\xA9llo"), I(1), I(3)}, "\"\xC3\xA9ll\""},
      {"Utf8Substr", {S("h\xC3\xA9llo"), I(4), I(2)}, "nil"},
      {"Utf8Substr", {S("h\xC3\xA9llo"), I(5), I(0)}, "\"\""},
      {"Utf8Substr", {S("h\xC3\xA9llo"), I(-1), I(1)}, "nil"},
      {"Utf8Substr", {S("h\xC3\xA9llo"), I(1), I(INT64_MAX)}, "nil"},
      {"Utf8Substr", {Nil(), I(0), I(0)}, "nil"},
      {"Utf8CpAt", {S("\xC3\xA9"), I(1)}, "nil"},
      {"Utf8CpAt", {S("\xC3\xA9z"), I(1)}, "'122'"},
      {"Utf8CpAt", {S("\xC3\xA9"), I(0)}, "'233'"},
      {"Utf8CpAt", {S("\xC3\xA9"), I(-1)}, "nil"},
      {"Utf8CpNext", {S("\xC3\xA9"), I(0)}, "2"},
      {"Utf8CpNext", {S("\xC3\xA9"), I(1)}, "2"},
      {"Utf8CpNext", {S("\xC3\xA9"), I(9)}, "2"},
      {"Utf8CpNext", {S("\xC3\xA9"), I(-1)}, "nil"},
  });
  for (const char* bad : kInvalid) {
    EXPECT_EQ(Str("Utf8Length", {S(bad)}), "nil") << bad;
    EXPECT_EQ(Str("Utf8ToUpper", {S(bad)}), "nil") << bad;
    EXPECT_EQ(Str("Utf8ToLower", {S(bad)}), "nil") << bad;
    EXPECT_EQ(Str("ToAscii", {S(bad)}), "nil") << bad;
    // This entry reports bad input as -1, not nil. Were the bytes of the three-byte inputs counted
    // singly, index 3 would be their end and the answer 3.
    EXPECT_EQ(Str("Utf8ByteIndexOf", {S(bad), I(3)}), "-1") << bad;
  }
  EXPECT_EQ(Str("Utf8CpAt", {S("\xC0\x80"), I(0)}), "nil");
  EXPECT_EQ(Str("Utf8CpNext", {S("\xED\xA0\x80"), I(0)}), "nil");
}

// Upper and lower case are separate mappings and need not undo each other: U+03AC is raised to
// U+0386, but Utf8ToLower leaves U+0386 as it is. ToAscii puts one replacement character for each
// code point outside ASCII; it takes the first character of a text, or the low byte of an int, so
// 0x12B gives "+". Utf8Concat skips nil and invalid code points, but a code point of 0 ends the
// result, and the "b" after it is lost.
TEST_F(StringUtf8Test, CaseFoldingAndConcatenation) {
  Check({
      {"Utf8ToUpper", {S("stra\xC3\x9F" "e")}, "\"STRA\xC3\x9F" "E\""},
      {"Utf8ToLower", {S("\xCE\x86\xCE\x88")}, "\"\xCE\x86\xCE\x88\""},
      {"Utf8ToUpper", {S("\xCE\xAC\xCE\xAD")}, "\"\xCE\x86\xCE\x88\""},
      {"Utf8ToLower", {S("\xC4\xB0")}, "\"i\""},
      {"Utf8ToUpper", {S("\xC4\xB1")}, "\"I\""},
      {"Utf8ToUpper", {S("\xC5\xBF")}, "\"S\""},
      {"Utf8ToUpper", {S("\xC2\xB5")}, "\"\xCE\x9C\""},
      {"Utf8ToUpper", {Nil()}, "nil"},
      {"ToAscii", {S("na\xC3\xAFve")}, "\"na?ve\""},
      {"ToAscii", {S("na\xC3\xAFve"), S("*x")}, "\"na*ve\""},
      {"ToAscii", {S("na\xC3\xAFve"), Ch('e')}, "\"naeve\""},
      {"ToAscii", {S("na\xC3\xAFve"), I(0x12B)}, "\"na+ve\""},
      {"ToAscii", {S("na\xC3\xAFve"), S("")}, "nil"},
      {"Utf8Concat", {S("a"), I(0x263A), S("b")}, "\"a\xE2\x98\xBA" "b\""},
      {"Utf8Concat", {S("a"), I(0xD800), S("b")}, "\"ab\""},
      {"Utf8Concat", {S("a"), I(0), S("b")}, "\"a\""},
      {"Utf8Concat", {S("a"), Ch(0), S("b")}, "\"a\""},
      {"Utf8Concat", {S("a"), Nil(), Ch(0xE9)}, "\"a\xC3\xA9\""},
      // The int is the code point at its full width, never its low bits.
      {"Utf8Concat", {S("a"), I(4294967361), S("b")}, "\"ab\""},
      {"Utf8Concat", {S("a"), I(-191), S("b")}, "\"ab\""},
      {"Utf8Concat", {S("a"), I(0x110000), S("b")}, "\"ab\""},
  });
}

// The distance is counted in bytes: a two-byte letter against "e" costs 2, one substitution and
// one deletion.
TEST_F(StringUtf8Test, LevenshteinAndItsLimit) {
  Check({
      {"Levenshtein", {S("kitten"), S("sitting")}, "3"},
      {"Levenshtein", {S(""), S("abc")}, "3"},
      {"Levenshtein", {S("abc"), S("")}, "3"},
      {"Levenshtein", {S("\xC3\xA9"), S("e")}, "2"},
      {"Levenshtein", {S("flaw"), S("lawn")}, "2"},
      {"Levenshtein", {Nil(), S("a")}, "nil"},
  });
  // m = 0 answers before the size check, however long the other text.
  EXPECT_EQ(Str("Levenshtein", {S(std::string(200000, 'x')), S("")}), "200000");
  const std::string a(10000, 'a');
  std::string b(10000, 'a');
  // One changed byte in the middle makes the distance 1, while the lengths sit right at the limit
  // of 10000 by 10000.
  b[5000] = 'b';
  EXPECT_EQ(Str("Levenshtein", {S(a), S(b)}), "1");
  // One byte more on one side is refused with nil and a runtime error, which keeps the work of a
  // single call bounded.
  EXPECT_EQ(Str("Levenshtein", {S(a + "a"), S(b)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
}

// Runs of digits compare by value, so 2 comes before 10 and x9y before x10a, whatever letters
// follow. With equal values the longer run of zeros comes first: a01 before a1. The 30-digit
// numbers differ in the last digit and exceed 64 bits, so they cannot be compared by converting
// them to an integer. Upper case sorts before lower case.
TEST_F(StringUtf8Test, NaturalOrder) {
  Check({
      {"NaturalCompare", {S("file2"), S("file10")}, "-1"},
      {"NaturalCompare", {S("a01"), S("a1")}, "-1"},
      {"NaturalCompare", {S("a1"), S("a01")}, "1"},
      {"NaturalCompare", {S("abc"), S("ABC")}, "1"},
      {"NaturalCompare", {S("x"), S("x")}, "0"},
      {"NaturalCompare", {S(""), S("a")}, "-1"},
      {"NaturalCompare", {S("ab"), S("a")}, "1"},
      {"NaturalCompare", {S("v00000000000000000000012"), S("v13")}, "-1"},
      {"NaturalCompare", {S("n123456789012345678901234567890"), S("n123456789012345678901234567891")}, "-1"},
      {"NaturalCompare", {S("x9y"), S("x10a")}, "-1"},
      {"NaturalCompare", {S("Item7"), S("item7")}, "-1"},
      {"NaturalCompare", {Nil(), S("a")}, "nil"},
  });
}

// The text is re-indented character by character and not checked as JSON: "]]" is accepted, and
// its depth stays at 0. Whitespace outside strings is dropped, while inside them spaces and braces
// stay as they are, and an escaped quote does not end the string. An empty array still gets its
// inner line, which holds just the indent.
TEST_F(StringUtf8Test, JsonPretty) {
  Check({
      {"JsonPretty", {S("{\"a\":[1,2]}")}, "\"{\n  \"a\": [\n    1,\n    2\n  ]\n}\""},
      {"JsonPretty", {S("[]")}, "\"[\n  \n]\""},
      {"JsonPretty", {S(" { \"k\\\"{\" : \"a b\" } ")}, "\"{\n  \"k\\\"{\": \"a b\"\n}\""},
      {"JsonPretty", {S("]]")}, "\"\n]\n]\""},
      {"JsonPretty", {Nil()}, "nil"},
  });
}

}  // namespace
}  // namespace kestro::test
