// The regular-expression engine: compile limits at and past each bound,
// the pattern syntax and its deliberate readings, the bracket-class
// matcher, captures, the start filter (every search runs with it on and
// off), linear time on patterns that make backtracking engines explode,
// the generation-mark wrap, and a closure deep enough to need its own stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/data/regex_engine.h"
#include "lib/data/regex_test_support.h"
#include "lib/data/regex_program.h"

namespace kestro::test {
namespace {

// Runs the body once with the start filter on and once with it off.
template <class Body>
void WithAndWithoutFilter(Body body) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "start filter on" : "start filter off");
    RegexSetStartFilter(on);
    body();
  }
  RegexSetStartFilter(true);
}

// "start/length" of a search, "-1" for none.
std::string Search(const std::string& pattern, const std::string& text, int64_t offset = 0) {
  int64_t length = -5;
  const int64_t start = RegexSearch(pattern.c_str(), text.data(), static_cast<int64_t>(text.size()), offset, &length);
  if (start < 0) return length == 0 ? "-1" : "-1 with length " + std::to_string(length);
  return std::to_string(start) + "/" + std::to_string(length);
}

std::string Repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += unit;
  return out;
}

struct SearchCase {
  const char* pattern;
  std::string text;
  int64_t offset;
  const char* want;
};

void RunSearchTable(const std::vector<SearchCase>& cases) {
  WithAndWithoutFilter([&] {
    for (const SearchCase& c : cases) {
      EXPECT_EQ(Search(c.pattern, c.text, c.offset), c.want)
          << "pattern '" << c.pattern << "' text '" << c.text << "' offset " << c.offset;
    }
  });
}

TEST(RegexEngineTest, CompileLimitsAtAndPastEachBound) {
  const struct {
    std::string pattern;
    int32_t want;
  } cases[] = {
      {Repeat("a", 511), 1},
      {Repeat("a", 512), -1},
      {Repeat("(a)", 31), 32},
      {Repeat("(a)", 32), -1},
      {Repeat("(?:a)", 40), 1},  // non-capturing groups do not count
      {"a{1000}", 1},
      {"a{1001}", -1},
      {"a{0,1000}", 1},
      {"a{0,1001}", -1},
      {"a{00001000}", 1},
      {"a{3,2}", -1},
      {"a{2,2}", 1},
      {"a{3,}", 1},
      // 3 instructions frame the tree: 4093 characters make exactly 4096.
      {"a{1000}a{1000}a{1000}a{1000}a{93}", 1},
      {"a{1000}a{1000}a{1000}a{1000}a{94}", -1},
      {"(?:(?:a{1000}){1000}){1000}", -1},  // stops at the limit, not after 10^9 copies
      {"(?:(?:(?:){1000}){1000}){1000}", 1},  // an empty child is copied no more
      // The densest 511-byte patterns stay within the node and class pools.
      {Repeat("|", 511), 1},
      {Repeat("[]", 255), 1},
      {Repeat("(?:", 100) + Repeat(")", 100), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegexCompile(c.pattern.c_str()), c.want) << c.pattern.substr(0, 60);
  }
  ASSERT_EQ(RegexCompile("a{1000}a{1000}a{1000}a{1000}a{93}"), 1);
  EXPECT_EQ(g_regex.count, REGEX_MAX_INSTRUCTIONS);
  EXPECT_EQ(RegexCompile(nullptr), 1);  // read as ""
}

TEST(RegexEngineTest, InvalidPatternsMatchNothing) {
  const char* invalid[] = {"(", ")", "a)", "(a", "[a", "[^", "[", "\\", "a\\", "a{2", "a{2,", "a{2,x}", "a{1x}",
                           "[\\]", "(?:a"};
  for (const char* p : invalid) {
    EXPECT_EQ(RegexCompile(p), -1) << p;
    EXPECT_EQ(Search(p, "a(){}[]\\"), "-1") << p;
    EXPECT_EQ(RegexCaptureText(p, "a"), "none") << p;
    int32_t slots[REGEX_MAX_SLOTS];
    EXPECT_EQ(RegexExecute("a", 1, 0, slots), 0) << p;
  }
}

// The deliberate readings of the syntax.
TEST(RegexEngineTest, SyntaxAndItsReadings) {
  RunSearchTable({
      {"(?i)ABC", "xabcx", 0, "1/3"},
      {"(?i)abc", "xxABC", 0, "2/3"},
      {"(?I)abc", "?Iabc", 0, "0/5"},      // not a prefix: a group of "?" and "I"
      {"a(?i)b", "a?ib", 0, "0/4"},        // only as the first four bytes
      {"a*?", "aaa", 0, "0/3"},            // no lazy quantifiers
      {"a+?", "aaa", 0, "0/3"},
      {"$", "abc", 0, "-1"},               // a match at the end of the text is none
      {"x*", "", 0, "-1"},
      {"x*", "abc", 0, "0/0"},
      {"x*", "abc", 3, "-1"},
      {"^$", "", 0, "0/0"},                // ... unless the pattern begins with "^"
      {"^", "abc", 0, "0/0"},
      {"(^)", "", 0, "-1"},
      {"^b", "ab", 1, "-1"},               // the subject start is the text's start
      {"\\bb", "ab", 1, "-1"},
      {"\\Bb", "ab", 1, "1/1"},
      {"\\b-", "a-", 0, "1/1"},
      {"\\b", "", 0, "-1"},
      {".", "\n\rx", 0, "2/1"},            // '.' excludes LF and CR
      {"[^]", "\n", 0, "0/1"},             // an empty negated class takes any byte
      {"[]a]", "a]", 0, "-1"},             // "[]" is an empty class, then "a]"
      {"x|[]a]", "a]x", 0, "2/1"},
      {"*a", "x*a", 0, "1/2"},             // a quantifier where an atom is expected
      {"a|*", "*", 0, "0/1"},
      {"(*)", "**", 0, "0/1"},
      {"**", "b", 0, "0/0"},
      {"?", "a?", 0, "1/1"},
      {"a{x", "a{x", 0, "0/3"},            // "{" without a digit is a literal
      {"a{,2}", "a{,2}", 0, "0/5"},
      {"{1}", "{1}", 0, "0/3"},
      {"a{2}", "aaa", 0, "0/2"},
      {"a{2,}", "aaaa", 0, "0/4"},
      {"a{1,2}", "aaa", 0, "0/2"},
      {"a{0}", "b", 0, "0/0"},
      {"\\n\\r\\t", "x\n\r\t", 0, "1/3"},
      {"\\.", "a.", 0, "1/1"},
      {"\\\\", "a\\", 0, "1/1"},
      {"\\q", "q", 0, "0/1"},              // no numeric escapes or back-references
      {"\\1", "1", 0, "0/1"},
      {"a|ab", "ab", 0, "0/1"},            // leftmost-first
      {"ab|a", "ab", 0, "0/2"},
      {"b|ab", "ab", 0, "0/2"},
      {"(a|b)*c", "xababc", 0, "1/5"},
      {"\\d+", "ab123c", 0, "2/3"},
      {"\\D\\W\\S", "a1-", 0, "-1"},
      {"\\D\\W\\S", "a-b", 0, "0/3"},
      {"\\s\\w", "a  b", 0, "2/2"},
      {"[a-c]+", "xxcabz", 1, "2/3"},
      {"a", "aaa", 3, "-1"},
      {"a", "aaa", 4, "-1"},               // an offset beyond the text
      {"a", "aaa", -1, "-1"},
      {"", "ab", 0, "0/0"},
      {"", "", 0, "-1"},
  });
}

TEST(RegexEngineTest, CapturesAndGroups) {
  WithAndWithoutFilter([] {
    const struct {
      const char* pattern;
      const char* text;
      const char* want;
    } cases[] = {
        {"(x)?b", "ab", "1,2 -1,-1"},
        {"(a)(x)?", "ab", "0,1 0,1 -1,-1"},
        {"(a*)(a*)", "aaa", "0,3 0,3 3,3"},
        {"(a|b)+", "abba", "0,4 3,4"},             // the last iteration
        {"(?:(a)|(b))+", "ab", "0,2 0,1 1,2"},
        {"((a)(b))", "ab", "0,2 0,2 0,1 1,2"},
        {"(?I)", "?I", "0,2 0,2"},
        {"z", "ab", "none"},
        {"(a)|(b)", "b", "0,1 -1,-1 0,1"},
    };
    for (const auto& c : cases) EXPECT_EQ(RegexCaptureText(c.pattern, c.text), c.want) << c.pattern;
  });
  // All 31 groups come back.
  const std::string pattern = Repeat("(a)", 31);
  const std::string text = Repeat("a", 31);
  int64_t offsets[64];
  ASSERT_EQ(RegexCapture(pattern.c_str(), text.data(), 31, offsets, 32), 32);
  EXPECT_EQ(offsets[62], 30);
  EXPECT_EQ(offsets[63], 31);
  // The caller's maximum bounds what is written.
  ASSERT_EQ(RegexCapture(pattern.c_str(), text.data(), 31, offsets, 2), 2);
  EXPECT_EQ(offsets[3], 1);
}

// Each class is tested against every byte 1..255: the bytes in `yes` match,
// those in `no` do not (the rest are not checked).
TEST(RegexEngineTest, ClassMatcher) {
  const struct {
    const char* pattern;
    const char* yes;
    const char* no;
  } cases[] = {
      {"[a-c]", "abc", "d`-"},
      {"[a-c-e]", "abcde", "-f"},
      {"[-a]", "-a", "b"},
      {"[a-]", "a-", "b"},
      {"[a-z_-]", "am_z-", "A0"},
      {"[a-z]", "az", "-A"},
      {"[+--]", "+,-", "./"},
      {"[^a-c]", "d\n-", "abc"},
      {"[^-a]", "b", "-a"},
      {"[]", "", "a]"},
      {"[^]", "a\n]", ""},
      {"[[:digit:]]", "09", "a"},
      {"[[:alpha:]]", "aZ", "0_"},
      {"[[:alnum:]]", "aZ9_", "-"},
      {"[[:upper:]]", "AZ", "a"},
      {"[[:lower:]]", "az", "A"},
      {"[[:space:]x]", " \n\t\v\f\rx", "a"},
      {"[[:blank:]]", " \t", "\n"},
      {"[[:punct:]]", "!_-~", "a "},
      {"[[:print:]]", " a~", "\n"},
      {"[[:graph:]]", "a~", " "},
      {"[[:cntrl:]]", "\n\x7f", "a"},
      {"[[:xdigit:]]", "0fF", "gG"},
      {"[[:bogus:]a]", "a", ":bgo"},
      {"[[:a]", "[:a", "]"},                   // no ":]": plain bytes
      {"[\\d]", "05", "d"},
      {"[\\D]", "aD", "5"},
      {"[\\w]", "aw_9", "-"},
      {"[\\W]", "-", "Wa"},
      {"[\\s]", " \t\n", "s"},
      {"[\\S]", "S.", " "},
      {"[\\s\\S]", "\n a\x80\xff", ""},       // any byte
      {"[\\n\\t]", "\n\t", "nt"},
      {"[\\]x]", "]x", "\\"},
      {"[\\\\]", "\\", "]"},
      {"[\\-]", "-", "\\"},
      {"(?i)[a-c]", "aBC", "d"},
      {"(?i)[X]", "xX", "y"},
      {"(?i)[\\Q]", "qQ", "r"},
      {"(?i)[[:upper:]]", "A", "a"},
      // Range ends compare as signed bytes: 0x80..0x7F spans every byte,
      // and "a" up to a byte above 0x7F is empty.
      {"[\x80-\x7f]", "\x80\xff\x01" "a", ""},
      {"[a-\xe9]", "\xe9", "ab"},  // y is tested again as an item, x is not
      {"[\xe0-\xef]", "\xe0\xe9\xef", "\xdf\xf0" "a"},
  };
  WithAndWithoutFilter([&] {
    for (const auto& c : cases) {
      for (int b = 1; b < 256; b++) {
        const char byte = static_cast<char>(b);
        const bool yes = std::strchr(c.yes, b) != nullptr;
        const bool no = std::strchr(c.no, b) != nullptr;
        if (!yes && !no) continue;
        const std::string text(1, byte);
        EXPECT_EQ(Search(c.pattern, text), yes ? "0/1" : "-1") << c.pattern << " byte " << b;
      }
    }
  });
}

// Beyond 64 distinct classes a class has no table and is tested while
// matching; results do not change.
TEST(RegexEngineTest, ClassTablesPastTheSixtyFourth) {
  std::string alternatives;
  const std::string bytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#";
  ASSERT_EQ(bytes.size(), 64u);
  for (char c : bytes) alternatives += std::string("[") + c + "]|";
  const std::string pattern65 = "(?:" + alternatives + "[^A-Za-z0-9!#])+";
  const std::string pattern64_repeat = "(?:" + alternatives + "[A])+";

  ASSERT_EQ(RegexCompile(pattern64_repeat.c_str()), 1);
  EXPECT_EQ(g_regex.bitmap_count, 64);
  for (int32_t i = 0; i < g_regex.count; i++) {
    if (g_regex.code[i].opcode == RX_CLASS) {
      EXPECT_NE(g_regex.code[i].bitmap, nullptr);
    }
  }
  ASSERT_EQ(RegexCompile(pattern65.c_str()), 1);
  int32_t without_table = 0;
  for (int32_t i = 0; i < g_regex.count; i++) {
    if (g_regex.code[i].opcode == RX_CLASS && !g_regex.code[i].bitmap) without_table++;
  }
  EXPECT_EQ(without_table, 1);
  EXPECT_EQ(g_regex.filter_mode, RF_NONE);  // a class without a table may begin a match

  RunSearchTable({
      {pattern65.c_str(), "   ", 0, "0/3"},
      {pattern65.c_str(), "---Ab@#\n~", 0, "0/9"},
      {pattern65.c_str(), "", 0, "-1"},
      {pattern64_repeat.c_str(), " - zA9", 0, "3/3"},
      {"(?i)[a][b][c][d][e][f][g][h][i][j][k][l][m][n][o][p][q][r][s][t][u][v][w][x][y][z][0][1][2][3][4][5][6]"
       "[7][8][9][!][#][$][%][&][(][)][*][+][,][.][/][:][;][<][=][>][?][@][`][{][|][}][~][ ][\t][\n][\r][x-z]",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&()*+,./:;<=>?@`{|}~ \t\n\rY", 0, "0/65"},
  });
}

TEST(RegexEngineTest, StartFilter) {
  const struct {
    const char* pattern;
    int32_t mode;
    bool word_boundary;
  } cases[] = {
      {"abc", RF_BYTE, false},
      {"(?i)abc", RF_SET, false},
      {"a|b", RF_SET, false},
      {"\\d+x", RF_SET, false},
      {"\\bfoo", RF_BYTE, true},
      {"\\b(?:foo|bar)", RF_SET, true},
      {"\\bfoo|bar", RF_SET, false},
      {"\\b\\Bfoo", RF_BYTE, false},
      {"a*b", RF_SET, false},
      {"x|$", RF_BYTE, false},   // "$" alone can only match at the end
      {"^abc", RF_NONE, false},  // anchored
      {".a", RF_NONE, false},
      {"a?", RF_NONE, false},    // may match empty
      {"[^a]", RF_NONE, false},  // more than 128 bytes
  };
  for (const auto& c : cases) {
    ASSERT_GT(RegexCompile(c.pattern), 0) << c.pattern;
    EXPECT_EQ(g_regex.filter_mode, c.mode) << c.pattern;
    if (c.mode != RF_NONE) {
      EXPECT_EQ(g_regex.filter_word_boundary, c.word_boundary) << c.pattern;
    }
  }
  RunSearchTable({
      {"\\bfoo", "afoo foo", 0, "5/3"},
      {"\\bfoo", "foo", 0, "0/3"},
      {"\\b(?:foo|bar)", "xbar-foo", 0, "5/3"},
      {"(?i)abc", "xxxxxxxaBc", 0, "7/3"},
      {"x|$", "abc", 0, "-1"},
      {"(^|a)b", "b", 0, "0/1"},
      {"(^|a)b", "cb", 0, "-1"},
      {"\\bc", "a \xf6\x9e" "c", 0, "4/1"},
      {"(\\b+c)", "a\xf6\x9e" "c", 0, "3/1"},
  });
}

// Backtracking engines take exponential time on these; here each search
// is a single linear pass.
TEST(RegexEngineTest, LinearTimeOnPathologicalPatterns) {
  const std::string a30 = Repeat("a", 30);
  const std::string a100k(100000, 'a');
  const std::string x100k(100000, 'x');
  const auto started = std::chrono::steady_clock::now();
  RunSearchTable({
      {"(a?){30}a{30}", a30, 0, "0/30"},
      {"(a*)*b", a30, 0, "-1"},
      {"(a*)*b", a100k, 0, "-1"},
      {"(x+x+)+y", x100k, 0, "-1"},
      {"(a|aa)*c", a100k, 0, "-1"},
      {"(a*)*$", a100k, 0, "0/100000"},
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 20.0);
}

// The generation counter wraps after 2^32 lists; marks left from long ago
// must not then look current (here every instruction carries the mark of
// the first list after the wrap).
TEST(RegexEngineTest, GenerationWrapClearsMarks) {
  ASSERT_EQ(RegexCompile("(ab|b)+c"), 2);
  for (uint32_t& mark : g_regex.marks) mark = 1;
  g_regex.generation = UINT32_MAX;
  EXPECT_EQ(Search("(ab|b)+c", "abbabc"), "0/6");
  EXPECT_LT(g_regex.generation, 100u);
  EXPECT_EQ(RegexCaptureText("(ab|b)+c", "abbabc"), "0,6 3,5");
}

// The closure of this program runs through about 2000 chained splits and
// jumps; walked recursively it would need a deep native stack.
void* DeepClosure(void* result) {
  const std::string pattern = "(?:|a){1000}b";
  const std::string text = "aaaaab";
  int64_t length = 0;
  *static_cast<int64_t*>(result) = RegexSearch(pattern.c_str(), text.data(), 6, 0, &length) * 10 + length;
  return nullptr;
}

TEST(RegexEngineTest, DeepClosureRunsOnASmallStack) {
  ASSERT_EQ(RegexCompile("(?:|a){1000}b"), 1);
  if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "threads hang under qemu-user";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  int64_t result = -99;
  ASSERT_EQ(pthread_create(&thread, &attr, DeepClosure, &result), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result, 6);  // match at 0, length 6
}

TEST(RegexEngineTest, CacheFollowsThePattern) {
  ASSERT_EQ(RegexCompile("(a)(b)"), 3);
  EXPECT_EQ(RegexCompile("(a)(b)"), 3);
  EXPECT_EQ(Search("b+", "aabbb"), "2/3");
  EXPECT_EQ(RegexCaptureText("(a)(b)", "xab"), "1,3 1,2 2,3");
  // A failed compile leaves nothing cached: the previous pattern compiles again.
  EXPECT_EQ(RegexCompile("("), -1);
  EXPECT_EQ(g_regex.cached_result, -1);
  EXPECT_EQ(RegexCompile("(a)(b)"), 3);
  // A pattern that shares the cached one's first bytes is another pattern.
  EXPECT_EQ(Search("(a)(b)c", "ab"), "-1");
}

}  // namespace
}  // namespace kestro::test
