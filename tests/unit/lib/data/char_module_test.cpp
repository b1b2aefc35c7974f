// The Char module and the character tables behind it: the edge list, the
// letter table against the Unicode letter categories, the digit table
// against the Nd ranges, and a sweep of the BMP comparing every classifier
// and case mapping with a fixture made offline from Python's unicodedata
// (tests/data/unicode/bmp_properties.tsv, scripts/gen_unicode_tables.py).
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/builtin_fixture.h"
#include "lib/data/char_classes.h"
#include "lib/data/char_module.h"

namespace kestro::test {
namespace {

// Two routes lead to the same character data. The module tests go through Call with the number
// kChar and compare the text Show makes of the result, while the table tests call the C++ helpers
// and range tables directly. The table tests share a fixture that LoadFixture parses on first use
// and keeps for the rest of the process. They assert that it has ranges before looking anything
// up, because a lookup in an empty fixture would throw.
constexpr int32_t kChar = 30;

struct Fixture {
  std::map<std::string, std::vector<CodePointRange>> ranges;  // letter, digit, upper, lower
  std::map<uint32_t, std::vector<uint32_t>> lower, upper;     // full mappings
  // Both ends of a range count as inside. An unknown kind makes at() throw instead of passing for
  // "not in the set".
  bool In(const std::string& kind, uint32_t c) const {
    for (const CodePointRange& r : ranges.at(kind))
      if (c >= r.first && c <= r.last) return true;
    return false;
  }
};

// The loaded flag is set before the file is opened, so a file that can't be opened leaves an empty
// fixture that later calls return as it is. Callers check for that with ASSERT_FALSE on ranges.
const Fixture& LoadFixture() {
  static Fixture f;
  static bool loaded = false;
  if (loaded) return f;
  loaded = true;
  std::ifstream in(std::string(KESTRO_SOURCE_DIR) + "/tests/data/unicode/bmp_properties.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream row(line);
    std::string what, kind, a, b;
    std::getline(row, what, '\t');
    std::getline(row, kind, '\t');
    std::getline(row, a, '\t');
    std::getline(row, b, '\t');
    // Code points are written in hexadecimal: a range row with 0660 and 0669 in its last two
    // columns becomes the pair {0x660, 0x669}.
    const uint32_t first = static_cast<uint32_t>(std::stoul(a, nullptr, 16));
    if (what == "range") {
      f.ranges[kind].push_back({first, static_cast<uint32_t>(std::stoul(b, nullptr, 16))});
    } else {
      // The last column of a mapping row holds code points separated by spaces, so "0069 0307"
      // becomes two entries in order. The order matters because the sweep compares with the first
      // one. A kind other than "lower" is filed under upper.
      std::vector<uint32_t> mapped;
      std::stringstream cps(b);
      std::string cp;
      while (cps >> cp) mapped.push_back(static_cast<uint32_t>(std::stoul(cp, nullptr, 16)));
      (kind == "lower" ? f.lower : f.upper)[first] = mapped;
    }
  }
  return f;
}

class CharModuleTest : public BuiltinTest {
 protected:
  // Show turns booleans, integers and characters into text, so one table of strings can hold every
  // expected result. A character appears as its decimal code in quotes: U+0386 is '902'.
  std::string Run(const char* entry, Value arg) { return Show(Call(kChar, entry, {arg})); }
};

TEST_F(CharModuleTest, EdgeList) {
  // Several rows pin answers a reader may not expect. U+0386 is not upper case for IsUpper
  // although ToUpper(U+03AC) yields it, U+0085 is a newline but no space, and unassigned U+0378
  // counts as printable. Nil acts as code 0, and a lone surrogate such as U+D800 still has a UTF-8
  // length of 3.
  const struct {
    const char* entry;
    Value arg;
    const char* want;
  } cases[] = {
      {"IsAlpha", MakeChar(0xE9), "true"},     {"IsAlpha", MakeChar(0x436), "true"},
      {"IsAlpha", MakeChar('7'), "false"},     {"IsAlpha", MakeChar(0xD7), "false"},
      {"IsAlpha", MakeChar(0x4E2D), "true"},   {"IsAlpha", MakeChar(0x2EC), "true"},
      {"IsAlpha", MakeChar(0x37A), "true"},    {"IsDigit", MakeChar(0x663), "true"},
      {"DigitValue", MakeChar(0x663), "3"},    {"DigitValue", MakeChar('x'), "-1"},
      {"DigitValue", MakeChar(0xFF19), "9"},   {"DigitValue", MakeChar('7'), "7"},
      {"IsUpper", MakeChar(0x386), "false"},   {"ToUpper", MakeChar(0x3AC), "'902'"},
      {"IsUpper", MakeChar(0x10A0), "true"},   {"ToLower", MakeChar(0x10A0), "'4256'"},
      {"SwapCase", MakeChar('a'), "'65'"},     {"SwapCase", MakeChar(0xDF), "'223'"},
      {"SwapCase", MakeChar('1'), "'49'"},     {"IsSpace", MakeChar(0x85), "false"},
      {"IsNewline", MakeChar(0x85), "true"},   {"IsSpace", MakeChar(0xFEFF), "true"},
      {"IsPrint", MakeChar(0x378), "true"},    {"IsPunct", MakeChar(0xBF), "false"},
      {"IsPunct", MakeChar('!'), "true"},      {"IsPrint", MakeChar(0x9F), "false"},
      {"IsPrint", MakeChar(0xFFFFFFFFu), "true"}, {"IsControl", MakeChar(0x9F), "true"},
      {"Utf8Len", MakeChar(0x20AC), "3"},      {"Utf8Len", MakeChar(0xD800), "3"},
      {"Code", NilValue(), "0"},               {"IsAlNum", NilValue(), "false"},
      {"IsCased", MakeChar(0x10C7), "true"},   {"IsAscii", MakeChar(0x80), "false"},
      {"IsXDigit", MakeChar(0xFF21), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.entry, c.arg), c.want) << c.entry << " " << Show(c.arg);
  // FromInt keeps the low 32 bits and does no Unicode range check: -1 becomes 0xFFFFFFFF, and
  // 0x100000041 loses bit 32 and leaves 0x41.
  Value any = Call(kChar, "FromInt", {MakeInt(-1)});
  EXPECT_EQ(ValueToChar(any), 0xFFFFFFFFu);
  EXPECT_EQ(Run("Utf8Len", any), "4");
  EXPECT_EQ(ValueToChar(Call(kChar, "FromInt", {MakeInt(0x100000041)})), 0x41u);
}

TEST_F(CharModuleTest, EveryEntryIsPureAndTakesOneArgument) {
  ASSERT_EQ(CharModule.count, 20u);
  for (uint64_t i = 0; i < CharModule.count; i++) {
    const BuiltinDef& d = CharModule.entries[i].function;
    // HEAP_STATIC is masked out, so its presence doesn't matter here; a further flag beside
    // BUILTIN_JIT_PURE would fail the test.
    EXPECT_EQ(d.flags & ~HEAP_STATIC, BUILTIN_JIT_PURE) << CharModule.names[i];
    EXPECT_EQ(d.required, 1) << CharModule.names[i];
    EXPECT_EQ(d.optional, 0) << CharModule.names[i];
  }
}

TEST(CharTables, LetterAndDigitTablesAreTheUnicodeRanges) {
  const Fixture& f = LoadFixture();
  ASSERT_FALSE(f.ranges.empty()) << "fixture missing";
  const auto& letters = f.ranges.at("letter");
  // The sizes must match before the loop, which indexes both tables with the same i. Ranges are
  // compared by position, so their order and the way they are split count too.
  ASSERT_EQ(CharLetterRangeCount, letters.size());
  for (uint32_t i = 0; i < CharLetterRangeCount; i++) {
    EXPECT_EQ(CharLetterRanges[i].first, letters[i].first) << i;
    EXPECT_EQ(CharLetterRanges[i].last, letters[i].last) << i;
  }
  const auto& digits = f.ranges.at("digit");
  ASSERT_EQ(digits.size(), CHAR_DIGIT_RANGE_COUNT);
  for (uint32_t i = 0; i < CHAR_DIGIT_RANGE_COUNT; i++) {
    EXPECT_EQ(CharDigitRanges[i].first, digits[i].first) << i;
    EXPECT_EQ(CharDigitRanges[i].last, digits[i].last) << i;
    EXPECT_EQ(CharDigitValue(digits[i].first), 0);
    EXPECT_EQ(CharDigitValue(digits[i].last), 9);
    // With 0 at the first code point and 9 at the last, -1 just after the end also means that no
    // digit range may start right behind another.
    EXPECT_EQ(CharDigitValue(digits[i].last + 1), -1);
  }
}

// Over U+0080..U+FFFF: the classifiers agree with Unicode, the case sets lie
// inside Unicode's, and each case mapping leaves the code point or gives
// its Unicode mapping (the first code point of a full mapping, as for
// U+0130).
TEST(CharTables, BmpSweepAgainstUnicode) {
  const Fixture& f = LoadFixture();
  ASSERT_FALSE(f.ranges.empty()) << "fixture missing";
  // An unchanged code point passes even when Unicode has a mapping for it, so this check alone
  // would accept a helper that maps nothing. The totals after the loop close that gap. For a full
  // mapping of 0069 0307, a result of 0x69 passes.
  const auto mapped_ok = [](const std::map<uint32_t, std::vector<uint32_t>>& table, uint32_t c, uint32_t got) {
    if (got == c) return true;
    auto it = table.find(c);
    return it != table.end() && it->second[0] == got;
  };
  uint32_t lower_mapped = 0, upper_mapped = 0;
  for (uint32_t c = 0x80; c <= 0xFFFF; c++) {
    // Letters below U+0100 are left to the fixed rule in the last loop.
    if (c >= 0x100) {
      ASSERT_EQ(CharIsAlpha(c), f.In("letter", c)) << std::hex << c;
    }
    ASSERT_EQ(CharIsDigit(c), f.In("digit", c)) << std::hex << c;
    // This holds in one direction: a code point the helper calls upper case must be so in Unicode,
    // but the helper may leave Unicode upper-case letters out.
    if (IsUpperCodePoint(c)) {
      ASSERT_TRUE(f.In("upper", c)) << std::hex << c;
    }
    if (IsLowerCodePoint(c)) {
      ASSERT_TRUE(f.In("lower", c)) << std::hex << c;
    }
    const uint32_t lo = ToLowerCodePoint(c);
    const uint32_t up = ToUpperCodePoint(c);
    ASSERT_TRUE(mapped_ok(f.lower, c, lo)) << std::hex << c << " -> " << lo;
    ASSERT_TRUE(mapped_ok(f.upper, c, up)) << std::hex << c << " -> " << up;
    lower_mapped += lo != c;
    upper_mapped += up != c;
    // Above ASCII nothing in the BMP counts as punctuation, and printing starts at U+00A0, so
    // U+0080 to U+009F are excluded.
    ASSERT_FALSE(CharIsPunct(c));
    ASSERT_EQ(CharIsPrint(c), c >= 0xA0);
  }
  // Exactly the rows map, no other code point: the lower-case rows hold
  // 331 code points above 127, the upper-case rows 341 (U+0149 is listed
  // as unchanged).
  EXPECT_EQ(lower_mapped, 331u);
  EXPECT_EQ(upper_mapped, 341u);
  // Latin-1 letters by the fixed rule.
  for (uint32_t c = 0x80; c < 0x100; c++)
    EXPECT_EQ(CharIsAlpha(c), c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7)) << c;
}

}  // namespace
}  // namespace kestro::test
