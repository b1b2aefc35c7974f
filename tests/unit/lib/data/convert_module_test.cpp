// Convert module entries: the width conversions over the integer reading at
// the i64 edges and for NaN, infinities and -0.0; bool, char and text
// conversions; the parsers' own rules and the strtoull quirks they keep;
// float text under a comma-decimal locale; and tables computed by Python's
// strict UTF-8 decoder and float formatting.
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "lib/data/data_module_fixture.h"
#include "lib/data/convert_module.h"

namespace kestro::test {
namespace {

// Both helpers of the fixture pass this index and an entry name to the module table, then turn the
// result into text with Show. The tests can therefore hold their expectations as strings: nil for
// a refusal, double quotes around text, and single quotes around a char's code point, as in '65'.
// An index that no longer matched the table would send every case to another module.
constexpr int32_t kConvert = 25;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class ConvertModuleTest : public DataModuleTest {
 protected:
  // Goes through Call, so the argument check runs before the entry does; an argument of a kind the
  // entry does not declare is refused there and the entry never sees it.
  std::string Run(const char* entry, std::vector<Value> args) { return Show(Call(kConvert, entry, args)); }
  // Without the argument check, as compiled code and direct callbacks call.
  std::string RunDirect(const char* entry, std::vector<Value> args) { return Show(Direct(kConvert, entry, args)); }
};

// Integers narrow by keeping their low bits: 300 is 256 + 44 and gives 44, 200 gives 200 - 256 =
// -56, and 40000 gives 40000 - 65536 = -25536. Floats are first read as an i64, cut toward zero,
// clamped at both ends and with NaN as 0, and only then narrowed, so 300.7 becomes 300 and then
// 44. ToUInt64 of -1 shows -1 because the result is still a signed 64-bit value.
TEST_F(ConvertModuleTest, NumericConversions) {
  const struct {
    const char* entry;
    // INT64_MAX has no exact double, so it cannot stand in this column; the extremes are passed as
    // int64_t after the loop.
    double arg;  // passed as a float unless integral and `as_int`
    bool as_int;
    const char* shown;
  } cases[] = {
      {"ToInt8", 300, true, "44"},
      {"ToInt8", 200, true, "-56"},
      {"ToInt8", -129, true, "127"},
      {"ToInt16", 40000, true, "-25536"},
      {"ToInt32", 4294967297.0, true, "1"},
      {"ToInt32", 2147483648.0, true, "-2147483648"},
      {"ToUInt8", -1, true, "255"},
      {"ToUInt16", -1, true, "65535"},
      {"ToUInt32", -1, true, "4294967295"},
      {"ToUInt64", -1, true, "-1"},
      {"ToInt", 1e300, false, "9223372036854775807"},
      {"ToInt", -1e300, false, "-9223372036854775808"},
      {"ToInt", 9223372036854775808.0, false, "9223372036854775807"},
      {"ToInt", -9223372036854775808.0, false, "-9223372036854775808"},
      {"ToInt", kInf, false, "9223372036854775807"},
      {"ToInt", -kInf, false, "-9223372036854775808"},
      {"ToInt", kNaN, false, "0"},
      {"ToInt", -kNaN, false, "0"},
      {"ToInt", -0.0, false, "0"},
      {"ToInt", -2.9, false, "-2"},
      {"ToInt8", 300.7, false, "44"},
      {"ToUInt8", -0.5, false, "0"},
      {"ToFloat", 3, true, "3"},
      {"ToBool", 0, true, "false"},
      {"ToBool", -3, true, "true"},
      {"ToBool", 0.0, false, "false"},
      {"ToBool", -0.0, false, "false"},
      {"ToBool", kNaN, false, "true"},
      {"ToChar", 65, true, "'65'"},
      {"ToChar", 0xD800, true, "'55296'"},
      {"ToChar", 0x10FFFF, true, "'1114111'"},
      {"ToChar", -1, true, "nil"},
      {"ToChar", 1114112, true, "nil"},
      {"ToChar", 66.9, false, "'66'"},
  };
  for (const auto& c : cases) {
    Value arg = c.as_int ? I(static_cast<int64_t>(c.arg)) : F(c.arg);
    EXPECT_EQ(Run(c.entry, {arg}), c.shown) << c.entry << "(" << c.arg << ")";
  }
  // The smallest and largest ints, boxed, through every width.
  Value min = I(INT64_MIN), max = I(INT64_MAX);
  EXPECT_EQ(Run("ToInt64", {min}), "-9223372036854775808");
  EXPECT_EQ(Run("ToUInt64", {max}), "9223372036854775807");
  // INT64_MIN has only its top bit set, so its low 8 bits are 0. INT64_MAX has its low 32 bits all
  // set, which reads as 4294967295 unsigned and as -1 signed.
  EXPECT_EQ(Run("ToInt8", {min}), "0");
  EXPECT_EQ(Run("ToUInt32", {max}), "4294967295");
  EXPECT_EQ(Run("ToInt32", {max}), "-1");
  // A double has 53 significant bits, so 2^63 - 1 rounds up to 2^63. The value is compared as a
  // number because that rounding is the point here.
  EXPECT_EQ(ValueToFloat(Call(kConvert, "ToFloat", {max})), 9223372036854775808.0);
  // Chars and bools read as their numbers; nil as 0.
  EXPECT_EQ(Run("ToInt8", {MakeChar(0x1F600)}), "0");
  // 0x1F600 keeps its low 16 bits, 0xF600, which is 62976; in the line before, its low byte is 0.
  EXPECT_EQ(Run("ToUInt16", {MakeChar(0x1F600)}), "62976");
  EXPECT_EQ(Run("ToInt", {VALUE_TRUE}), "1");
  EXPECT_EQ(Run("ToFloat", {VALUE_TRUE}), "1");
  EXPECT_EQ(Run("ToInt", {NilValue()}), "0");
  EXPECT_EQ(Run("ToBool", {NilValue()}), "false");
  EXPECT_EQ(Run("ToChar", {NilValue()}), "'0'");
  EXPECT_EQ(Run("ToBool", {MakeChar(0)}), "false");
}

// RunDirect lets the entry itself meet every kind of value, including the array, for which it
// gives nil. Floats are written with up to 17 significant digits, enough to tell any two doubles
// apart, which is why 0.1 appears as 0.10000000000000001. The sign of a NaN is dropped, while that
// of -0.0 is kept.
TEST_F(ConvertModuleTest, ToStringAndRadixText) {
  const struct {
    Value arg;
    const char* shown;
  } cases[] = {
      {VALUE_TRUE, "\"1\""},
      {VALUE_FALSE, "\"0\""},
      {MakeChar('A'), "\"65\""},
      {MakeInt(-42), "\"-42\""},
      {NilValue(), "\"nil\""},
      {F(0.1), "\"0.10000000000000001\""},
      {F(1e21), "\"1e+21\""},
      {F(-0.0), "\"-0\""},
      {F(kNaN), "\"nan\""},
      {F(-kNaN), "\"nan\""},
      {F(kInf), "\"inf\""},
      {F(-kInf), "\"-inf\""},
      {I(INT64_MIN), "\"-9223372036854775808\""},
      {S("same"), "\"same\""},
      {Arr({MakeInt(1)}), "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunDirect("ToString", {c.arg}), c.shown) << c.shown;
  // A string keeps every byte, NULs included, in a copy of its own.
  Value with_nul = S(std::string("a\0b", 3));
  // The inequality compares the two values as handles, not their contents, so returning the
  // argument itself would fail. A length of 3 shows that the NUL did not end the copy after one
  // byte.
  Value copy = Call(kConvert, "ToString", {with_nul});
  ASSERT_TRUE(IsString(copy));
  EXPECT_NE(copy, with_nul);
  EXPECT_EQ(AsObject(copy)->length, 3u);

  // Radixes 2 to 36 are accepted. Digits are lower case and a negative number is a minus sign
  // before its magnitude, not two's complement. INT64_MIN is the hard row: its magnitude 2^63 does
  // not fit an int64_t, and in base 2 it is a 1 followed by 63 zeros.
  const struct {
    int64_t n, radix;
    const char* shown;
  } radix[] = {
      {-255, 16, "\"-ff\""},
      {0, 2, "\"0\""},
      {35, 36, "\"z\""},
      {5, 2, "\"101\""},
      {INT64_MIN, 2, "\"-1000000000000000000000000000000000000000000000000000000000000000\""},
      {INT64_MAX, 36, "\"1y2p0ij32e8e7\""},
      {5, 1, "nil"},
      {5, 37, "nil"},
  };
  for (const auto& c : radix) EXPECT_EQ(Run("ToRadixString", {I(c.n), I(c.radix)}), c.shown) << c.n;
}

// The parsers on text, with what the Part's strtoull steps give.
TEST_F(ConvertModuleTest, IntegerParserQuirks) {
  // White space around the number is dropped, and a leading zero does not mean octal, so "010" is
  // 10. The limit depends on the sign: a magnitude of 2^63 is accepted after a minus and refused
  // without one. ParseUInt refuses any minus, even in "-0", and still stops at INT64_MAX because
  // its result is a signed value.
  const struct {
    const char* entry;
    const char* text;
    const char* shown;
  } cases[] = {
      {"ParseInt", " 0x1F ", "31"},
      {"ParseInt", "010", "10"},
      {"ParseInt", "-0b101", "-5"},
      {"ParseInt", "0o17", "15"},
      {"ParseInt", "0X1f", "31"},
      {"ParseInt", "+7", "7"},
      {"ParseInt", "12a", "nil"},
      {"ParseInt", "", "nil"},
      {"ParseInt", "   ", "nil"},
      {"ParseInt", "-", "nil"},
      {"ParseInt", "0x", "nil"},
      {"ParseInt", "0b2", "nil"},
      {"ParseInt", "0o8", "nil"},
      {"ParseInt", "9223372036854775807", "9223372036854775807"},
      {"ParseInt", "9223372036854775808", "nil"},
      {"ParseInt", "-9223372036854775808", "-9223372036854775808"},
      {"ParseInt", "-9223372036854775809", "nil"},
      {"ParseInt", "18446744073709551616", "nil"},
      {"ParseInt", "- 5", "-5"},        // strtoull skips white space after the sign
      {"ParseInt", "-+5", "-5"},        // and takes one more sign
      {"ParseInt", "--5", "nil"},       // which negates modulo 2^64: too large
      {"ParseInt", "+-5", "nil"},
      {"ParseInt", "0x0x1F", "31"},     // base 16 takes a second prefix
      {"ParseInt", "0b0b101", "nil"},   // no other base does, whatever the C library
      {"ParseInt", "0x-1", "nil"},
      {"ParseInt", "\t42\n", "42"},
      {"ParseInt", "4 2", "nil"},
      {"ParseUInt", "-0", "nil"},
      {"ParseUInt", "-0x5", "nil"},
      {"ParseUInt", "0x-5", "nil"},
      {"ParseUInt", "+5", "5"},
      {"ParseUInt", "0b11", "3"},
      {"ParseUInt", "9223372036854775807", "9223372036854775807"},
      {"ParseUInt", "9223372036854775808", "nil"},
      {"ParseRadix", "zz", "1295"},
      {"ParseRadix", "ZZ", "1295"},
      {"ParseRadix", "-ff", "-255"},
      {"ParseRadix", "0xff", "255"},
      {"ParseRadix", "0b101", "nil"},
      {"ParseRadix", "12", "nil"},
      {"ParseRadix", "  -8000000000000000  ", "-9223372036854775808"},
      {"ParseRadix", "8000000000000000", "nil"},
  };
  // One radix for each ParseRadix row, in table order; a ParseRadix row added above needs its
  // radix at the same place here. In base 36, "zz" is 35 * 36 + 35 = 1295.
  const int64_t radix_for[] = {36, 36, 16, 16, 2, 2, 16, 16};
  int r = 0;
  for (const auto& c : cases) {
    std::vector<Value> args = {S(c.text)};
    // The index moves only on ParseRadix rows, so rows of the other parsers may stand between
    // them.
    if (std::strcmp(c.entry, "ParseRadix") == 0) args.push_back(I(radix_for[r++]));
    EXPECT_EQ(Run(c.entry, args), c.shown) << c.entry << "(\"" << c.text << "\")";
  }
  EXPECT_EQ(Run("ParseRadix", {S("zz"), I(37)}), "nil");
  EXPECT_EQ(Run("ParseRadix", {S("1"), I(1)}), "nil");
  // Text ends at the first NUL byte.
  EXPECT_EQ(Run("ParseInt", {S(std::string("12\0" "34", 5))}), "12");
  // A nil argument gives nil here, whereas ToInt reads nil as 0.
  EXPECT_EQ(Run("ParseInt", {NilValue()}), "nil");
}

// ParseFloat refuses overflow and underflow alike: 1e400 is too large, and 1e-310 lies below the
// smallest normal double. ParseChar wants exactly one strictly encoded character, so it refuses an
// overlong form (C0 80), a surrogate (ED A0 80), a code point above 0x10FFFF (F4 90 80 80) and a
// cut sequence (C3). TryParseBool and TryParseChar only tell whether the text parses, so "false"
// gives true.
TEST_F(ConvertModuleTest, FloatBoolAndCharParsers) {
  const struct {
    const char* entry;
    std::string text;
    const char* shown;
  } cases[] = {
      {"ParseFloat", " 1.5 ", "1.5"},
      {"ParseFloat", "1e400", "nil"},
      {"ParseFloat", "-1e400", "nil"},
      {"ParseFloat", "1e-310", "nil"},
      {"ParseFloat", "0x1p3", "8"},
      {"ParseFloat", "inf", "inf"},
      {"ParseFloat", "-Infinity", "-inf"},
      {"ParseFloat", "nan", "nan"},
      {"ParseFloat", "1.5x", "nil"},
      {"ParseFloat", "1,5", "nil"},
      {"ParseFloat", "", "nil"},
      {"ParseFloat", ".", "nil"},
      {"ParseBool", " TRUE ", "true"},
      {"ParseBool", "False", "false"},
      {"ParseBool", "1", "true"},
      {"ParseBool", "\t0\n", "false"},
      {"ParseBool", "yes", "nil"},
      {"ParseBool", "truex", "nil"},
      {"ParseBool", "01", "nil"},
      {"ParseBool", "", "nil"},
      {"TryParseBool", "false", "true"},
      {"TryParseBool", "maybe", "false"},
      {"ParseChar", "\xC3\xA9", "'233'"},
      {"ParseChar", "A", "'65'"},
      {"ParseChar", "\xF0\x9F\x98\x80", "'128512'"},
      {"ParseChar", "ab", "nil"},
      {"ParseChar", "\xC0\x80", "nil"},
      {"ParseChar", "\xED\xA0\x80", "nil"},
      {"ParseChar", "\xF4\x90\x80\x80", "nil"},
      {"ParseChar", "\xC3", "nil"},
      {"ParseChar", "", "nil"},
      {"TryParseChar", "\xE2\x82\xAC", "true"},
      {"TryParseChar", "\xE2\x82", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.entry, {S(c.text)}), c.shown) << c.entry << "(\"" << c.text << "\")";
  // Compared as doubles, since the parse must give the very double the compiler makes of 0.1.
  EXPECT_EQ(ValueToFloat(Call(kConvert, "ParseFloat", {S("0.1")})), 0.1);
}

// These entries also take numbers, but only when called without the argument check, hence
// RunDirect. Floats are cut toward zero, so -2.7 gives -2, and TryParseUInt turns a negative
// number into nil.
TEST_F(ConvertModuleTest, TryParsersTakeNumbersAndText) {
  const struct {
    const char* entry;
    Value arg;
    const char* shown;
  } cases[] = {
      {"TryParseInt", F(-2.7), "-2"},
      {"TryParseInt", VALUE_TRUE, "1"},
      {"TryParseInt", MakeChar('a'), "97"},
      {"TryParseInt", S(" 0x10 "), "16"},
      {"TryParseInt", S("x"), "nil"},
      {"TryParseInt", NilValue(), "nil"},
      {"TryParseUInt", MakeInt(-1), "nil"},
      {"TryParseUInt", F(3.5), "3"},
      {"TryParseUInt", S("-1"), "nil"},
      {"TryParseUInt", S("12"), "12"},
      {"TryParseFloat", MakeInt(2), "2"},
      {"TryParseFloat", S("2.5"), "2.5"},
      {"TryParseFloat", S("two"), "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunDirect(c.entry, {c.arg}), c.shown) << c.entry << " " << c.shown;
  // Show prints a whole float without a point, so the "2" in the table cannot tell a float from an
  // int.
  EXPECT_TRUE(IsFloat(Direct(kConvert, "TryParseFloat", {MakeInt(2)})));
  // From scripts the argument check refuses them.
  EXPECT_EQ(Run("TryParseInt", {MakeInt(1)}), "nil");
  // Text that does not parse gives nil as well; the pending code is what marks this nil as a
  // refusal of the argument.
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
}

// A host may set a comma-decimal LC_NUMERIC: float text is read and written
// with a point all the same.
TEST_F(ConvertModuleTest, FloatTextIgnoresTheLocale) {
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // A later setlocale call may overwrite the string that the query returned, so the name is copied
  // before the locale changes.
  std::string restore = saved ? saved : "C";
  // The two spellings cover systems that name the locale differently. A failed setlocale changes
  // nothing, so skipping here leaves nothing to restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.utf8"))
    GTEST_SKIP() << "no comma-decimal locale (de_DE.UTF-8) installed";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");  // the locale is in force
  // The four calls run under the comma locale and their results are only held. The locale is put
  // back before any of them is checked, so the checks and later tests run under the earlier
  // setting.
  const Value parsed = Call(kConvert, "ParseFloat", {S("1.5")});
  const Value comma = Call(kConvert, "ParseFloat", {S("1,5")});
  const Value text = Call(kConvert, "ToString", {F(2.25)});
  const Value try_parsed = Call(kConvert, "TryParseFloat", {S("-0.5e1")});
  std::setlocale(LC_NUMERIC, restore.c_str());
  EXPECT_EQ(ValueToFloat(parsed), 1.5);
  EXPECT_EQ(Show(comma), "nil");
  EXPECT_EQ(Show(text), "\"2.25\"");
  EXPECT_EQ(ValueToFloat(try_parsed), -5.0);
}

TEST_F(ConvertModuleTest, SeventeenDigitTextRoundTrips) {
  // A fixed seed makes a failure repeatable. It must not be zero, because the shifts and xors
  // below would then give zero forever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; i++) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    double d;
    std::memcpy(&d, &state, sizeof d);
    // The random bits are taken as a double, so all magnitudes occur. NaNs are left out because
    // their payload bits do not survive as text; zero and the infinities stay in.
    if (std::isnan(d) || (d != 0 && std::fabs(d) < 2.2250738585072014e-308)) continue;  // subnormals underflow
    // The longest text is a sign, 17 digits, a point and an exponent such as e-308: 24 characters
    // and the NUL.
    char text[32];
    FormatFloatExact(d, text);
    double back = 0;
    ASSERT_TRUE(ParseFloatText(text, &back)) << text;
    // Comparing bytes rather than values also catches a lost sign on -0.0, which == would accept.
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

// ---- Python as the oracle ---------------------------------------------------------

void ReadLines(FILE* f, std::vector<std::string>* lines) {
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    // strcspn gives the length when there is no newline, so a last line without one is kept whole.
    line[std::strcspn(line, "\n")] = 0;
    lines->emplace_back(line);
  }
}

// The lines of an oracle table: the file the oracle test wrote before this
// binary ran (ctest orders them), else the script run here; empty (with the
// reason in *why) when neither is possible.
std::vector<std::string> OracleLines(const char* table, std::string* why) {
  std::vector<std::string> lines;
  const std::string file = std::string(KESTRO_ORACLE_DIR) + "/" + table + ".txt";
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    ReadLines(f, &lines);
    std::fclose(f);
    return lines;
  }
  if (std::getenv("KESTRO_UNDER_EMULATOR")) {
    *why = "no oracle table written and child processes do not run under qemu-user";
    return lines;
  }
  const std::string command =
      std::string("python3 ") + KESTRO_SOURCE_DIR + "/tests/unit/lib/data/oracles/convert_oracle.py " + table;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *why = "python3 could not be started";
    return lines;
  }
  // The output is read to its end before pclose, which waits for the child; a child with a full
  // pipe would otherwise never finish. On a nonzero exit status the lines are dropped, so half a
  // table is not taken for a whole one.
  ReadLines(p, &lines);
  if (pclose(p) != 0) {
    lines.clear();
    *why = "python3 failed";
  }
  return lines;
}

TEST_F(ConvertModuleTest, ParseCharAgreesWithPythonStrictDecoder) {
  std::string why;
  const std::vector<std::string> lines = OracleLines("chars", &why);
  if (lines.empty()) GTEST_SKIP() << why;
  // A table cut short would otherwise pass with few comparisons. Each line holds the bytes in hex,
  // a space, and the expected code point, with -1 for bytes that must be refused.
  ASSERT_GT(lines.size(), 65000u + 255u);
  int mismatches = 0;
  for (const std::string& line : lines) {
    const size_t space = line.find(' ');
    const std::string hex = line.substr(0, space);
    const long expected = std::strtol(line.c_str() + space + 1, nullptr, 10);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    uint32_t cp = 0;
    const long got = ParseCharText(bytes.c_str(), &cp) ? static_cast<long>(cp) : -1;
    // The counter is raised only for a mismatch, because && evaluates it last. The first ten are
    // reported in detail, and all of them count in the final check.
    if (got != expected && mismatches++ < 10) ADD_FAILURE() << hex << ": got " << got << ", Python " << expected;
  }
  EXPECT_EQ(mismatches, 0);
  // The entry itself over one of them.
  EXPECT_EQ(Run("ParseChar", {S("\xE2\x82\xAC")}), "'8364'");
}

TEST_F(ConvertModuleTest, FloatTextAgreesWithPython) {
  std::string why;
  const std::vector<std::string> lines = OracleLines("floats", &why);
  if (lines.empty()) GTEST_SKIP() << why;
  ASSERT_GT(lines.size(), 25000u);
  int mismatches = 0;
  for (const std::string& line : lines) {
    char text[64];
    unsigned long long bits = 0, back_bits = 0;
    // A line holds a double's bits, its text, and the bits that the text reads back as. The width
    // 63 leaves room for the NUL in text, and a line with fewer than three fields ends the test.
    ASSERT_EQ(std::sscanf(line.c_str(), "%llx %63s %llx", &bits, text, &back_bits), 3) << line;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    char ours[32];
    FormatFloatExact(d, ours);
    if (std::strcmp(ours, text) != 0 && mismatches++ < 10) ADD_FAILURE() << line << ": ours " << ours;
    double parsed = 0;
    const bool ok = ParseFloatText(text, &parsed);
    double back;
    std::memcpy(&back, &back_bits, sizeof back);
    // The parser refuses results below the smallest normal double, while the table still lists
    // their bits; for these rows a refusal is the right answer.
    const bool underflows = back != 0 && std::fabs(back) < 2.2250738585072014e-308;
    if (underflows) {
      if (ok && mismatches++ < 10) ADD_FAILURE() << text << " should underflow";
    } else if (!ok || (std::isnan(back) ? !std::isnan(parsed) : std::memcmp(&parsed, &back, sizeof back) != 0)) {
      // NaNs only need to be NaN on both sides; all other values must match bit for bit. The limit
      // of ten reports is shared with the two checks above.
      if (mismatches++ < 10) ADD_FAILURE() << text << ": parsed " << parsed;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kestro::test
