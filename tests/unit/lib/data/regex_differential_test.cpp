// The engine against Python 3's re (bytes patterns, run at test time by
// regex_reference.py) on generated patterns of the syntax both share:
// literals, '.', simple classes, \d \w \s \b, groups, alternation,
// quantifiers, ^ and $. Each pattern is written twice, the second time in
// Python's terms ('.' as [^\n\r], '$' as \Z); no quantifier wraps a
// subpattern that can match empty, where the two kinds of engine differ.
// Match and group spans must agree, with the start filter on and off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/data/regex_engine.h"
#include "lib/data/regex_test_support.h"

namespace kestro::test {
namespace {

// One piece of a pattern in both spellings. The two strings grow in step, so they keep the same
// group numbering.
struct Piece {
  std::string kestro;
  std::string python;
  bool can_be_empty;
  bool starts_with_bol;  // the program's first instruction after the start save is "^"
};

// Grows a pattern by recursive descent: Alternation, Sequence, Quantified, Atom, and back to
// Alternation one level deeper for a group. Patterns and texts draw from the same rng_, so an
// added or reordered draw changes all later cases.
class PatternGenerator {
 public:
  explicit PatternGenerator(uint32_t seed) : rng_(seed) {}

  // A pattern and whether it is anchored.
  Piece Pattern() {
    groups_ = 0;
    return Alternation(0);
  }

  // Zero to ten bytes; the - 1 keeps the array's terminating NUL out of the draw.
  std::string Text() {
    static const char kAlphabet[] = "aab x_1-\n.b";
    std::string text;
    const int n = Pick(11);
    for (int i = 0; i < n; i++) text += kAlphabet[Pick(sizeof kAlphabet - 1)];
    return text;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  Piece Alternation(int depth) {
    Piece p = Sequence(depth);
    if (depth < 3 && Pick(5) == 0) {
      Piece q = Sequence(depth);
      // One empty branch is enough to make the whole empty-capable. The choice between branches
      // comes before any "^", hence the false.
      p = Piece{p.kestro + "|" + q.kestro, p.python + "|" + q.python, p.can_be_empty || q.can_be_empty, false};
    }
    return p;
  }

  Piece Sequence(int depth) {
    Piece p = Quantified(depth);
    const int more = Pick(4);
    for (int i = 0; i < more; i++) {
      Piece q = Quantified(depth);
      // A sequence is empty only if both parts can be, and its first piece decides the flag: "^"
      // then "a" gives a non-empty piece that still starts with "^".
      p = Piece{p.kestro + q.kestro, p.python + q.python, p.can_be_empty && q.can_be_empty, p.starts_with_bol};
    }
    return p;
  }

  Piece Quantified(int depth) {
    Piece p = Atom(depth);
    // An empty-capable piece such as "(a*)" stays bare; of the others about one in three gets a
    // quantifier.
    if (p.can_be_empty || Pick(3) != 0) return p;
    static const char* kQuantifiers[] = {"*", "+", "?", "{2}", "{0,2}", "{1,3}", "{2,}", "{0}"};
    const std::string q = kQuantifiers[Pick(8)];
    // Lists the entries of kQuantifiers with a minimum of zero. One missing here would let an
    // enclosing group that can match empty be quantified.
    const bool empty = q == "*" || q == "?" || q == "{0,2}" || q == "{0}";
    return Piece{p.kestro + q, p.python + q, empty, false};
  }

  Piece Atom(int depth) {
    static const char* kLiterals[] = {"a", "b", "x", " ", "_", "1", "-", "\\.", "\\n"};
    static const char* kClasses[] = {"[ab]", "[^a]", "[a-c]", "[^\\n]", "[x-]", "[-a]", "[\\d_]",
                                     "[\\w-]", "[^\\s]", "[.]", "[0-9a]", "[^ab1]"};
    static const char* kEscapes[] = {"\\d", "\\w", "\\s", "\\D", "\\W", "\\S"};
    // At depth 3 only the six leaf cases remain, which ends the recursion.
    switch (depth < 3 ? Pick(12) : Pick(6)) {
      case 0:
      case 1:
      case 2: {
        const std::string l = kLiterals[Pick(9)];
        return Piece{l, l, false, false};
      }
      case 3: return Piece{".", "[^\\n\\r]", false, false};
      case 4: {
        const std::string c = kClasses[Pick(12)];
        return Piece{c, c, false, false};
      }
      case 5: {
        const std::string e = kEscapes[Pick(6)];
        return Piece{e, e, false, false};
      }
      case 6: return Piece{"^", "^", true, true};
      // Python's own "$" would also match before a final newline.
      case 7: return Piece{"$", "\\Z", true, false};
      case 8: return Piece{"\\b", "\\b", true, false};
      case 9:
      case 10: {
        if (groups_ >= 9) return Piece{"a", "a", false, false};
        // Counted before descending, so nested groups share the cap of nine.
        groups_++;
        Piece inner = Alternation(depth + 1);
        // A capturing group saves its start before an inner "^", so the flag is dropped; the
        // non-capturing group below passes it on.
        return Piece{"(" + inner.kestro + ")", "(" + inner.python + ")", inner.can_be_empty, false};
      }
      default: {
        Piece inner = Alternation(depth + 1);
        return Piece{"(?:" + inner.kestro + ")", "(?:" + inner.python + ")", inner.can_be_empty,
                     inner.starts_with_bol};
      }
    }
  }

  std::mt19937 rng_;
  int groups_ = 0;
};

// The leading "h" keeps an empty text a visible field, and hex keeps spaces and newlines from
// splitting the line: "a\n" becomes "h610a".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "h";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

struct Case {
  Piece pattern;
  std::string text;
};

TEST(RegexDifferentialTest, AgreesWithPythonRe) {
  if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "child processes do not run under qemu-user";
  PatternGenerator gen(20261219);
  std::vector<Case> cases;
  for (int i = 0; i < 1500; i++) {
    Piece p = gen.Pattern();
    if (p.kestro.size() >= 400) continue;  // well inside the pattern limit
    for (int t = 0; t < 4; t++) cases.push_back(Case{p, gen.Text()});
  }

  // mkstemp overwrites the X's with the real name, so this must be a writable array.
  char path[] = "/tmp/kestro-regex-diff-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* input = fdopen(fd, "w");
  ASSERT_NE(input, nullptr);
  for (const Case& c : cases) {
    std::fprintf(input, "%s %s %d\n", Hex(c.pattern.python).c_str(), Hex(c.text).c_str(),
                 c.pattern.starts_with_bol ? 1 : 0);
  }
  // Flushes the buffered cases before the child reads them, and closes fd too.
  std::fclose(input);

  const std::string command = "python3 " KESTRO_SOURCE_DIR "/tests/unit/lib/data/regex_reference.py " + std::string(path);
  FILE* reference = popen(command.c_str(), "r");
  ASSERT_NE(reference, nullptr);
  std::vector<std::string> want;
  char line[4096];
  while (std::fgets(line, sizeof line, reference)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    want.push_back(s);
  }
  const int status = pclose(reference);
  // Removed once the child has exited and before the checks, so a failing reference leaves no file
  // behind.
  std::remove(path);
  ASSERT_EQ(status, 0) << command;
  // Answers pair with cases by position; this also keeps want[i] in range below.
  ASSERT_EQ(want.size(), cases.size());

  // The generated cases must exercise matches and groups, not only misses.
  size_t matched = 0, grouped = 0;
  for (const std::string& w : want) {
    if (w != "none") matched++;
    // A space separates the whole span from the first group's, as in "0,1 0,1".
    if (w.find(' ') != std::string::npos) grouped++;
  }
  EXPECT_GT(matched, cases.size() / 5);
  EXPECT_GT(grouped, cases.size() / 20);

  int mismatches = 0;
  for (bool filter : {true, false}) {
    RegexSetStartFilter(filter);
    // The cap of 20 reports is shared by both filter passes.
    for (size_t i = 0; i < cases.size() && mismatches < 20; i++) {
      const std::string got = RegexCaptureText(cases[i].pattern.kestro, cases[i].text);
      if (got != want[i]) {
        mismatches++;
        ADD_FAILURE() << "pattern '" << cases[i].pattern.kestro << "' text '" << cases[i].text << "' filter "
                      << filter << ": got " << got << ", Python " << want[i];
      }
    }
  }
  // The filter setting is global and would carry over into later tests.
  RegexSetStartFilter(true);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kestro::test
