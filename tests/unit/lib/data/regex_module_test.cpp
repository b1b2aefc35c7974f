// Regex module entries: the table, successive matches, splitting and
// rewriting, captures, nil and invalid patterns, NUL bytes in texts and
// replacements, and ReplaceFn with script callbacks (through a VM made by
// the embedding interface).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestro.h"
#include "lib/builtin_fixture.h"
#include "lib/data/regex_engine.h"
#include "lib/data/regex_module.h"

namespace kestro::test {
namespace {

// Slot of the module in BuiltinModuleTable. Run hands this number to Call, and TableOrderAndFlags
// asserts that the slot holds RegexModule, so a reordered table is reported there.
constexpr int32_t kRegex = 18;

// Calls the entries directly, without a script, and compares the printed form of the result, so
// that strings, arrays, bools and nil can share one table of expected texts.
class RegexModuleTest : public BuiltinTest {
 protected:
  // Show puts strings in quotes, which keeps a nil result (nil) apart from an empty match (a pair
  // of quotes).
  std::string Run(const char* entry, std::vector<Value> args) { return Show(Call(kRegex, entry, args)); }
  Value Nil() { return NilValue(); }
};

// Pins the layout of the table: names by position, argument counts, flags and result types. No
// entry has optional arguments, so a caller that wants a default must pass nil explicitly.
TEST_F(RegexModuleTest, TableOrderAndFlags) {
  ASSERT_EQ(BuiltinModuleTable[kRegex], &RegexModule);
  // A fatal check, because the loop below indexes names and entries up to 6.
  ASSERT_EQ(RegexModule.count, 7u);
  const struct {
    const char* name;
    uint8_t required;
    uint32_t flags;
    uint32_t result;
  } want[] = {
      {"Match", 2, 0x182, TYPE_STRING},   {"Matches", 2, 0x2, TYPE_ARRAY}, {"Replace", 3, 0x182, TYPE_STRING},
      {"IsMatch", 2, 0x82, TYPE_BOOL},    {"Split", 2, 0x2, TYPE_ARRAY},   {"Capture", 2, 0x2, TYPE_ARRAY},
      {"ReplaceFn", 3, 0x2, TYPE_STRING},
  };
  for (int i = 0; i < 7; i++) {
    const BuiltinDef& d = RegexModule.entries[i].function;
    EXPECT_STREQ(RegexModule.names[i], want[i].name);
    EXPECT_EQ(d.required, want[i].required) << want[i].name;
    EXPECT_EQ(d.optional, 0) << want[i].name;
    EXPECT_EQ(d.flags, want[i].flags) << want[i].name;
    EXPECT_EQ(d.signature->result, want[i].result) << want[i].name;
  }
  // Entry 6 is ReplaceFn: its third argument must be declared callable, where Replace takes the
  // replacement text.
  EXPECT_EQ(RegexModule.entries[6].function.signature->args[2], TYPE_CALLABLE);
}

// Pins how empty matches end a search. With \d* on "a1b" the first match is empty at offset 0, so
// Matches returns no elements although a digit follows; Split and Replace likewise leave "abc"
// whole for ,* and x*. An empty match at the very end is not found either: $ fails on "abc", while
// b$ in NulBytes succeeds because it starts on a byte. In a Capture result, a group that took no
// part is nil and a group that matched nothing is the empty string.
TEST_F(RegexModuleTest, Entries) {
  const struct {
    const char* entry;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"Match", {S("xabcx"), S("(?i)ABC")}, "\"abc\""},
      {"Match", {S("abc"), S("b*")}, "\"\""},  // an empty match at offset 0
      {"Match", {S("abc"), S("z")}, "nil"},
      {"IsMatch", {S("abc"), S("$")}, "false"},
      {"IsMatch", {S("abc"), S("^")}, "true"},
      {"IsMatch", {S("a1"), S("\\d")}, "true"},
      {"Matches", {S("aaa"), S("a*")}, "[\"aaa\"]"},
      {"Matches", {S("abc"), S("x*")}, "[]"},  // the first match is empty
      {"Matches", {S("a1b22c333"), S("[0-9]+")}, "[\"1\", \"22\", \"333\"]"},
      {"Matches", {S("aab"), S("a|b")}, "[\"a\", \"a\", \"b\"]"},
      {"Matches", {S("ab ab"), S("^ab")}, "[\"ab\"]"},
      {"Matches", {S("a1b"), S("\\d*")}, "[]"},
      {"Split", {S("a,b,"), S(",")}, "[\"a\", \"b\", \"\"]"},
      {"Split", {S(""), S(",")}, "[\"\"]"},
      {"Split", {S("abc"), S(",*")}, "[\"abc\"]"},
      {"Split", {S("a, b ,c"), S("\\s*,\\s*")}, "[\"a\", \"b\", \"c\"]"},
      {"Split", {S(",a"), S(",")}, "[\"\", \"a\"]"},
      {"Replace", {S("a1b22"), S("[0-9]+"), S("#")}, "\"a#b#\""},
      {"Replace", {S("a1"), S("[0-9]"), S("$1")}, "\"a$1\""},  // taken literally
      {"Replace", {S("abc"), S("x*"), S("-")}, "\"abc\""},
      {"Replace", {S("aXbXc"), S("X"), S("")}, "\"abc\""},
      {"Replace", {S("a1b"), S("[0-9]"), Nil()}, "\"ab\""},
      {"Capture", {S("ab"), S("(a)(x)?")}, "[\"a\", \"a\", nil]"},
      {"Capture", {S("ab"), S("z")}, "nil"},
      {"Capture", {S("k=v"), S("(\\w+)=(\\w*)")}, "[\"k=v\", \"k\", \"v\"]"},
      {"Capture", {S(""), S("^(x?)$")}, "[\"\", \"\"]"},
  };
  // Runs the whole table with the start filter on and then off against the same expected texts, so
  // the filter may change how a match is looked for but not which one is found.
  for (bool filter : {true, false}) {
    RegexSetStartFilter(filter);
    for (const auto& c : cases) EXPECT_EQ(Run(c.entry, c.args), c.want) << c.entry << " filter " << filter;
  }
  // The switch is set through a free function and not through the fixture, so it is put back on
  // for the tests that follow.
  RegexSetStartFilter(true);
  // A missing match is an ordinary answer: none of the cases may leave an error code pending, and
  // -1 means there is none.
  EXPECT_EQ(TakePendingCode(), -1);
}

// Each (.) takes one character, so group n holds character n of the text, and a lost or shifted
// group shows up in the last element.
TEST_F(RegexModuleTest, CaptureReturnsAllThirtyOneGroups) {
  std::string pattern, text;
  for (int i = 0; i < 31; i++) {
    pattern += "(.)";
    // The letters wrap after Z: the last character has i = 30, and 30 % 26 = 4 gives 'E', the
    // value expected of group 31.
    text += static_cast<char>('A' + i % 26);
  }
  Value result = Call(kRegex, "Capture", {S(text), S(pattern)});
  ASSERT_TRUE(IsArray(result));
  // 32 elements are the whole match at index 0 and the 31 groups after it.
  ASSERT_EQ(AsObject(result)->length, 32u);
  EXPECT_EQ(Show(Keep(ArrayGetElement(result, 31))), "\"E\"");
}

// nil reads as the empty text wherever a string is expected.
TEST_F(RegexModuleTest, NilIsTheEmptyText) {
  // The patterns "u", "l" and "null" would match if a nil text were spelled out as the word null,
  // as String.Join does with nil elements. The last row differs from the second: an empty text is
  // matched by ^ but not by the empty pattern.
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"IsMatch", {Nil(), S("u")}, "false"},
      {"IsMatch", {Nil(), S("^")}, "true"},
      {"Match", {Nil(), S("^")}, "\"\""},
      {"Match", {Nil(), S("null")}, "nil"},
      {"Matches", {Nil(), S("l")}, "[]"},
      {"Split", {Nil(), S(",")}, "[\"\"]"},
      {"Replace", {Nil(), S("u"), S("x")}, "\"\""},
      {"Capture", {Nil(), S("^()")}, "[\"\", \"\"]"},
      {"IsMatch", {S("abc"), Nil()}, "true"},  // the empty pattern matches at 0
      {"Match", {S("abc"), Nil()}, "\"\""},
      {"Matches", {S("abc"), Nil()}, "[]"},
      {"Split", {S("abc"), Nil()}, "[\"abc\"]"},
      {"Replace", {S("abc"), Nil(), S("x")}, "\"abc\""},
      {"IsMatch", {Nil(), Nil()}, "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.entry, c.args), c.want) << c.entry;
}

// The four patterns are an open group, an open repeat count, an open class and a lone backslash.
// The text contains "(" on purpose: falling back to a literal search would find it and change the
// results. Each entry answers as it does for a valid pattern without a match, and no error is
// raised.
TEST_F(RegexModuleTest, InvalidPatternMatchesNothing) {
  for (const char* pattern : {"(", "a{2", "[x", "\\"}) {
    EXPECT_EQ(Run("Match", {S("a(b"), S(pattern)}), "nil") << pattern;
    EXPECT_EQ(Run("IsMatch", {S("a(b"), S(pattern)}), "false") << pattern;
    EXPECT_EQ(Run("Capture", {S("a(b"), S(pattern)}), "nil") << pattern;
    EXPECT_EQ(Run("Matches", {S("a(b"), S(pattern)}), "[]") << pattern;
    EXPECT_EQ(Run("Split", {S("a(b"), S(pattern)}), "[\"a(b\"]") << pattern;
    EXPECT_EQ(Run("Replace", {S("a(b"), S(pattern), S("x")}), "\"a(b\"") << pattern;
  }
  EXPECT_EQ(TakePendingCode(), -1);
}

// A text is searched and copied only up to its first NUL; a replacement is
// taken whole.
TEST_F(RegexModuleTest, NulBytes) {
  // The length is passed explicitly, since building the string from the literal alone would stop
  // at the NUL and leave two bytes.
  const std::string z("ab\0ab", 5);
  // The cut applies even when nothing matches: replacing "z" in the five-byte text returns "ab",
  // not the whole input.
  const struct {
    const char* entry;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"Matches", {S(z), S("b")}, "[\"b\"]"},
      {"Split", {S(std::string("a,b\0,c", 6)), S(",")}, "[\"a\", \"b\"]"},
      {"Replace", {S(z), S("b"), S("x")}, "\"ax\""},
      {"Replace", {S(z), S("z"), S("x")}, "\"ab\""},
      {"Match", {S(std::string("\0ab", 3)), S("a")}, "nil"},
      {"IsMatch", {S(z), S("b$")}, "true"},
      {"Replace", {S("a-b"), S("-"), S(std::string("\0", 1))}, std::string("\"a\0b\"", 5)},
      {"Match", {S("a\\0"), S(std::string("a\0b", 3))}, "\"a\""},  // the pattern ends at its NUL
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.entry, c.args), c.want) << c.entry;
}

// The output grows geometrically: replacing every byte of 1 MB stays
// linear.
TEST_F(RegexModuleTest, ReplaceEveryByteOfAMegabyte) {
  const std::string text(1 << 20, 'a');
  const auto started = std::chrono::steady_clock::now();
  Value result = Call(kRegex, "Replace", {S(text), S("a"), S("aa")});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(IsString(result));
  // Each of the 2^20 bytes becomes two, so the result has 2^21 bytes.
  EXPECT_EQ(AsObject(result)->length, 2u << 20);
  // A loose bound that leaves room for slow machines. Output that was reallocated and copied for
  // each of the million replacements would move about 10^12 bytes.
  EXPECT_LT(seconds, 20.0);
}

// ReplaceFn runs script callbacks, so it is tested on a VM of its own.
class RegexReplaceFnTest : public ::testing::Test {
 protected:
  // The order is fixed: the context needs a running VM, and the source is loaded into that
  // context. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(KestroInitVM(nullptr), KESTRO_OK);
    ASSERT_EQ(KestroCreateContext(nullptr, &ctx_), KESTRO_OK);
    // Each script function wraps one kind of callback: returning a string, using Regex itself,
    // raising, returning an int, and returning nil. Caught runs Number inside try, to show that
    // the error reaches script code.
    ASSERT_EQ(KestroLoadSourceText(ctx_,
                                   "fn Upper(t) { return Regex.ReplaceFn(t, \"[a-z]+\", fn(m) { return String.ToUpper(m); }); }\n"
                                   "fn Nested(t) { return Regex.ReplaceFn(t, \"[0-9]+\", fn(m) {\n"
                                   "  return Regex.Replace(m, \"[0-4]\", \"<\") + \"|\" + Regex.Match(m, \"[5-9]+\"); }); }\n"
                                   "fn Raising(t) { return Regex.ReplaceFn(t, \"b\", fn(m) { throw(41, \"no b\"); }); }\n"
                                   "fn Number(t) { return Regex.ReplaceFn(t, \"b\", fn(m) { return 5; }); }\n"
                                   "fn Delete(t) { return Regex.ReplaceFn(t, \"[aeiou]\", fn(m) { return nil; }); }\n"
                                   "fn Caught(t) { try { return Number(t); } catch (e) { return str(e.Code) + \" \" + e.Error; } }\n",
                                   "replace_fn.ks"),
              KESTRO_OK);
  }
  void TearDown() override { KestroShutdownVM(0); }

  // The result text, or "raised CODE: message".
  std::string CallWith(const char* name, const std::string& text) {
    KestroValue arg = KestroStringN(text.data(), text.size());
    KestroValue result = 0;
    char err[256] = "";
    const int rc = KestroCall(ctx_, name, &arg, 1, &result, err, sizeof err);
    // Released before rc is looked at, so that the failure path gives the argument back too.
    KestroReleaseValue(arg);
    if (rc != KESTRO_OK) return std::string("raised ") + err;
    std::string out;
    if (KestroIsString(result)) {
      size_t n = 0;
      // The bytes are copied with their length before result is released, so the returned text
      // does not depend on the value and keeps any NUL.
      const char* bytes = KestroAsString(result, &n);
      out.assign(bytes, n);
    } else {
      out = KestroIsNil(result) ? "nil" : "?";
    }
    KestroReleaseValue(result);
    return out;
  }

  KestroContext* ctx_ = nullptr;
};

// In Nested, the match "19" becomes "<9" from Replace, then "|", then "9" from Match; "305"
// becomes "<<5|5". The outer search must still resume at the right place after those inner calls.
TEST_F(RegexReplaceFnTest, Callbacks) {
  EXPECT_EQ(CallWith("Upper", "ab1cd"), "AB1CD");
  EXPECT_EQ(CallWith("Upper", "ab-cd"), "AB-CD");
  EXPECT_EQ(CallWith("Upper", ""), "");
  // The callback's own patterns replace the cached program each time.
  EXPECT_EQ(CallWith("Nested", "x19y305z"), "x<9|9y<<5|5z");
  // A nil from the callback stands for the empty string, so the vowels are dropped.
  EXPECT_EQ(CallWith("Delete", "education"), "dctn");
  EXPECT_EQ(CallWith("Raising", "abc"), "raised 41: no b");
  // Without a match the callback is not run, so nothing is raised.
  EXPECT_EQ(CallWith("Raising", "ac"), "ac");
  EXPECT_EQ(CallWith("Number", "abc"), "raised 3: Regex.ReplaceFn callback must return a string or nil (got int)");
  // The wrong return type is a normal script error with code 3 that try can catch, not a failure
  // that ends the call.
  EXPECT_EQ(CallWith("Caught", "b"), "3 Regex.ReplaceFn callback must return a string or nil (got int)");
}

}  // namespace
}  // namespace kestro::test
