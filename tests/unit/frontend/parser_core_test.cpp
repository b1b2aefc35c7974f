// Parser core: module and script entry points, the exact error line format
// with and without colour, quiet diagnostics, the 100-error cap, the nesting
// limit, stopping on the compile-error flag and the node budget, recovery,
// the example programs, and randomised and pathological inputs (no crash,
// no hang, no leak).
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "frontend/ast.h"
#include "frontend/ast_printer.h"
#include "frontend/compile_error.h"
#include "frontend/parser.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::ParseOutcome;
using test::ParserTest;

using ParserCoreTest = ParserTest;

// The bytes E2 9D 8C are the UTF-8 form of the cross mark. This is the plain prefix; with
// ColorOutput on, escape codes surround it, so ErrorLineFormat spells that variant out.
const std::string kErr = "\xE2\x9D\x8C Error: ";

TEST_F(ParserCoreTest, ModuleWithoutDeclarations) {
  // The bad statement is reported once at its start. As no declaration survives, a second error
  // follows at end of file, column 7 after the six characters of the source.
  EXPECT_EQ(Errors("x = 1;", true),
            kErr + "t.ks:1:1: Unexpected top-level statement - only fn, class, enum, const, global, "
                   "import and export are allowed at top level.\n" +
                kErr + "t.ks:1:7: Code contains no valid statements\n");
  // Stray semicolons are skipped without a report, so only the closing error at end of file
  // remains.
  EXPECT_EQ(Errors(";;;", true), kErr + "t.ks:1:4: Code contains no valid statements\n");
  ParseOutcome out = Parse("", true);
  EXPECT_EQ(out.tree, "<null>");
  EXPECT_TRUE(out.had_error);
}

TEST_F(ParserCoreTest, ModuleKeepsGoodDeclarationsAroundBadOnes) {
  // Only `x = 1;` counts as an error. The lone semicolon is free, and the surviving declarations
  // suppress the "no valid statements" report, hence a count of one.
  ParseOutcome out = Parse("fn a() {}\nx = 1;\nfn b() {}\n;\nconst C = 3;", true);
  EXPECT_EQ(out.error_count, 1u);
  EXPECT_EQ(out.tree,
            "(block (fn a (params) ret=0xFFFFFFFF (block)) (fn b (params) ret=0xFFFFFFFF (block)) "
            "(const C type=0x0 3))");
}

TEST_F(ParserCoreTest, ErrorLineFormat) {
  // ColorOutput is a global, so it must be switched back before the plain-format checks below.
  // EXPECT_EQ doesn't leave the test on failure, so the reset still runs.
  ColorOutput = true;
  EXPECT_EQ(Errors("x = ;"), "\033[31m\xE2\x9D\x8C Error:\033[0m t.ks:1:5: Unexpected ';' in expression.\n");
  ColorOutput = false;
  ParserState state = {};
  ::testing::internal::CaptureStderr();
  // The parser is driven directly here because the test needs a null file name, which is printed
  // as "unknown". The tree is freed before the parser state, as in the other direct uses.
  InitParser(&state, "x = ;", nullptr);
  FreeAst(ParseMainScript(&state));
  FreeParser(&state);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            kErr + "unknown:1:5: Unexpected ';' in expression.\n");
  // Source text with format directives is printed as it stands.
  EXPECT_EQ(Errors("x = %s%n;"), kErr + "t.ks:1:5: Unexpected '%' in expression.\n");
}

TEST_F(ParserCoreTest, QuietDiagnosticsStillCount) {
  QuietDiagnostics = true;
  ParseOutcome out = Parse("x = ;\ny = ;");
  // Restored before the checks, so that later tests in the same process print their diagnostics
  // again.
  QuietDiagnostics = false;
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(out.error_count, 2u);
  EXPECT_TRUE(out.had_error);
}

TEST_F(ParserCoreTest, LexicalErrorReportedOnceThenQuoted) {
  ParseOutcome out = Parse("x = 1 @ 2;");
  EXPECT_GE(out.error_count, 1u);
  // A later syntactic message quotes the bad token.
  EXPECT_NE(out.stderr_text.find("Found '@'."), std::string::npos) << out.stderr_text;
}

std::string Repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += piece;
  return s;
}

TEST_F(ParserCoreTest, ErrorCap) {
  // Each `x = ;` costs exactly one error, since recovery ends at its semicolon. A hundred of them
  // therefore reach the cap without crossing it, and the parse runs to the end.
  ParseOutcome hundred = Parse(Repeat("x = ;\n", 100));
  EXPECT_EQ(hundred.error_count, 100u);
  EXPECT_FALSE(hundred.stopped);

  // The 101st error is replaced by the giving-up line. The 20 trailing statements must add
  // nothing, which leaves 100 ordinary lines and one final line.
  ParseOutcome out = Parse(Repeat("x = ;\n", 101) + Repeat("y = ;\n", 20));
  std::vector<std::string> lines;
  std::istringstream in(out.stderr_text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // This has to be an ASSERT, because the checks below index lines[99] and lines[100].
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[99], kErr + "t.ks:100:5: Unexpected ';' in expression.");
  EXPECT_EQ(lines[100], kErr + "t.ks:101:5: Too many errors (100); giving up on this unit.");
  EXPECT_TRUE(out.stopped);
  EXPECT_TRUE(out.had_error);
}

TEST_F(ParserCoreTest, NestingLimitOnParentheses) {
  // A script statement's expression starts at depth 3; each parenthesis level costs seven.
  auto nested = [](int n) { return Repeat("(", n) + "a" + Repeat(")", n) + ";"; };
  // With 35 levels the inner expression starts at 3 + 35 * 7 = 248, which leaves room for `a`.
  // With 36 it starts at 255, and `a` at column 37 takes the depth to 257.
  ParseOutcome ok = Parse(nested(35));
  EXPECT_EQ(ok.stderr_text, "");
  EXPECT_FALSE(ok.stopped);

  // The faulty second line shows that nothing after the stop is parsed or reported.
  ParseOutcome deep = Parse(nested(36) + "\nx = ;");
  EXPECT_EQ(deep.stderr_text,
            kErr + "t.ks:1:37: Too much nesting (depth=257, limit=256); every operand of an operator "
                   "chain counts one level, so split a long expression into statements or build an "
                   "array.\n");
  EXPECT_TRUE(deep.stopped);

  ParseOutcome forty = Parse(nested(40));
  // Leaving forty open levels must not add a missing-parenthesis error for each of them.
  EXPECT_EQ(forty.error_count, 1u);

  // Inside a function body the statement sits two levels deeper.
  auto in_body = [&](int n) { return "fn f() { " + nested(n) + " }"; };
  // The two extra levels don't move the boundary: 5 + 35 * 7 = 250 still leaves room, while 5 + 36
  // * 7 = 257 is over the limit.
  EXPECT_EQ(Parse(in_body(35), true).stderr_text, "");
  EXPECT_TRUE(Parse(in_body(36), true).stopped);
}

TEST_F(ParserCoreTest, NestingLimitOnChains) {
  // Joins the given number of operands with one operator fewer, so chain(3, "+") gives "a + a +
  // a;".
  auto chain = [](int operands, const char* op) {
    std::string s = "a";
    for (int i = 1; i < operands; i++) s += std::string(" ") + op + " a";
    return s + ";";
  };
  // A flat chain has no brackets but still counts a level per operand, so 248 operands pass and
  // 249 stop the parse.
  EXPECT_EQ(Parse(chain(248, "+")).stderr_text, "");
  EXPECT_TRUE(Parse(chain(249, "+")).stopped);
  EXPECT_TRUE(Parse(chain(100000, "*")).stopped);
  // The space after each minus matters: without it the lexer would see `--` instead of two prefix
  // operators.
  EXPECT_EQ(Parse(Repeat("- ", 248) + "a;").stderr_text, "");
  EXPECT_TRUE(Parse(Repeat("- ", 249) + "a;").stopped);
  EXPECT_TRUE(Parse(Repeat("{", 300) + Repeat("}", 300)).stopped);
  // Unclosed brackets in great number must hit the limit, not exhaust the call stack.
  EXPECT_TRUE(Parse("x = " + Repeat("[", 100000)).stopped);
  // Array types nest through the type annotation grammar rather than through expressions, and that
  // path must respect the limit too.
  EXPECT_TRUE(Parse("fn f(a: " + Repeat("[", 1000) + "int" + Repeat("]", 1000) + ") {}", true).stopped);
  EXPECT_TRUE(Parse(Repeat("if (a) ", 300) + "b;").stopped);
  // A hole can hold another interpolated string, so strings nested in holes have to count towards
  // the limit as well.
  EXPECT_TRUE(Parse("x = " + Repeat("$\"{", 60) + "a" + Repeat("}\"", 60) + ";").stopped);
}

TEST_F(ParserCoreTest, CompileErrorFlagStopsSilently) {
  // With the flag already set on entry, even the plain syntax error in `f` stays unreported, and
  // the parse counts as stopped.
  CompileErrorFlag = true;
  ParseOutcome out = Parse("fn f() { x = ; } fn g() {}", true);
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_TRUE(out.stopped);
}

TEST_F(ParserCoreTest, NodeBudgetStopsTheParse) {
  // Three nodes are left, but the first statement alone needs five: the assignment, `x`, the sum
  // and its two operands. The budget therefore runs out at once.
  g_ast_node_count = MAX_AST_NODES_PER_FILE - 3;
  ParseOutcome out = Parse(Repeat("x = 1 + 2;\n", 50));
  EXPECT_TRUE(CompileErrorFlag);
  EXPECT_TRUE(out.stopped);
  // Running out of nodes is signalled through CompileErrorFlag and must not show up as a parser
  // error line for t.ks.
  EXPECT_EQ(out.stderr_text.find("Error: t.ks"), std::string::npos) << out.stderr_text;
}

TEST_F(ParserCoreTest, RecoveryStopsAtStatementKeywords) {
  // After `)` recovery skips `y z w` and stops before `let`; after `]` it stops before `while`.
  // Both keywords start statements that must survive, so there are two errors and two good
  // statements.
  ParseOutcome out = Parse("x = ) y z w let q = 1; r = ] while (q) {}");
  EXPECT_EQ(out.error_count, 2u) << out.stderr_text;
  EXPECT_NE(out.tree.find("(block (let q type=0x0 1) (while q (block)) (return 0))"), std::string::npos)
      << out.tree;
}

// Returns an empty string if the file can't be opened. RandomisedInputs checks for that before it
// mutates the example.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(ParserCoreTest, ExamplesParse) {
  std::string dir = std::string(KESTRO_SOURCE_DIR) + "/examples";
  DIR* d = opendir(dir.c_str());
  // An ASSERT, since readdir must not be called with a null directory.
  ASSERT_NE(d, nullptr) << dir;
  int parsed = 0;
  while (struct dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    // The length test comes first because size() - 3 would wrap round for names such as ".", and
    // substr would then throw.
    if (name.size() < 3 || name.substr(name.size() - 3) != ".ks") continue;
    std::string text = ReadFile(dir + "/" + name);
    // Blanks a leading `#!` line but keeps its newline, so "#!run\na();" becomes "\na();" and line
    // numbers still match the file. Without a newline the whole text goes.
    if (text.compare(0, 2, "#!") == 0) text.replace(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n'), "");
    ParseOutcome out = Parse(text, false, false, name.c_str());
    EXPECT_EQ(out.stderr_text, "") << name;
    EXPECT_NE(out.tree, "<null>") << name;
    parsed++;
  }
  closedir(d);
  // Without this check, a directory with no matching files would pass unnoticed.
  EXPECT_GT(parsed, 0);
}

// A small deterministic generator (xorshift) for the randomised inputs.
struct Random {
  uint64_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 32);
  }
};

const char* const kFragments[] = {
    "fn", "let", "var", "const", "class", "enum", "import", "export", "global", "if", "else",
    "while", "do", "for", "foreach", "iter", "from", "to", "in", "is", "switch", "case", "default",
    "try", "catch", "finally", "throw", "return", "break", "continue", "yield", "breakpoint", "new",
    "guard", "await", "async", "static", "inline", "library", "as", "this", "super", "nil", "true",
    "(", ")", "{", "}", "[", "]", ",", ";", ":", ".", "?.", "?", "=>", "=", "+=", "?\?=", "+", "-",
    "*", "/", "^^", "&&", "||", "and", "or", "!", "~", "++", "--", "<", ">>>", "==", "??", "x",
    "y", "Point", "int", "string", "1", "2.5", "'c'", "\"s\"", "$\"{a}\"", "$\"{a,-3:F2}{b}\"",
    "$\"{", "\"", "'", "0b2", "@", "/*", "*/", "//", "\n", " ", "(int)", "(class)", "throw(",
};

// Builds 0 to 59 pieces, about one in ten a random byte from 1 to 255. Zero is left out because
// the parser gets the text through c_str(), where it would end the input early. The space after a
// fragment keeps neighbours from joining into another token.
std::string RandomText(Random* rng) {
  std::string text;
  uint32_t pieces = rng->Next() % 60;
  for (uint32_t i = 0; i < pieces; i++) {
    uint32_t roll = rng->Next() % 10;
    if (roll == 0) {
      text += static_cast<char>(1 + rng->Next() % 255);
    } else {
      text += kFragments[rng->Next() % (sizeof(kFragments) / sizeof(kFragments[0]))];
      text += ' ';
    }
  }
  return text;
}

TEST_F(ParserCoreTest, RandomisedInputs) {
  QuietDiagnostics = true;
  // The fixed seed gives the same sequence of texts on each run, so a failure can be repeated.
  Random rng = {0x9E3779B97F4A7C15ull};
  std::string example = ReadFile(std::string(KESTRO_SOURCE_DIR) + "/examples/hello.ks");
  for (int i = 0; i < 3000; i++) {
    std::string text = RandomText(&rng);
    if (i % 3 == 0 && !example.empty()) {
      // A mutated copy of a real program: cut, duplicate or splice fragments.
      text = example;
      for (int k = 0; k < 3; k++) {
        // The position may equal text.size(), which erase and insert both accept; anything larger
        // would throw.
        size_t at = rng.Next() % (text.size() + 1);
        size_t len = rng.Next() % 8;
        if (rng.Next() % 2) {
          text.erase(at, len);
        } else {
          // Inserts at most 4 to 11 characters, so the cut may fall in the middle of a token.
          text.insert(at, RandomText(&rng).substr(0, len + 4));
        }
      }
    }
    for (int mode = 0; mode < 2; mode++) {
      // Both globals outlive a parse. If the first mode set the flag or used up the node budget,
      // the second would stop early and test little.
      CompileErrorFlag = false;
      g_ast_node_count = 0;
      ParserState state = {};
      InitParser(&state, text.c_str(), "r.ks");
      AstNode* root = mode ? ParseModule(&state) : ParseMainScript(&state);
      // A null root is acceptable only if an error was recorded; a silent null would hide a failed
      // parse from the caller.
      if (!root) {
        EXPECT_TRUE(state.had_error) << text;
      }
      // The one above the cap leaves room for the giving-up report itself.
      EXPECT_LE(state.error_count, MAX_PARSE_ERRORS + 1);
      FreeAst(root);
      FreeParser(&state);
    }
    TakePendingCode();
  }
  QuietDiagnostics = false;
}

TEST_F(ParserCoreTest, PathologicalInputsFinish) {
  QuietDiagnostics = true;
  // Each text repeats one construct thousands of times, so recovery that made no progress, or
  // rescanned the rest after each error, would show here. No time limit is set: a hang appears as
  // a test that doesn't end.
  const std::string inputs[] = {
      Repeat("throw ( [ ", 5000),
      Repeat("throw ( () ", 5000),
      "f(" + Repeat(",", 50000) + ")",
      "fn f(" + Repeat(",", 50000) + ") {}",
      "switch (x) {" + Repeat("case 1, ", 20000) + "}",
      "enum E {" + Repeat("A, ", 20000) + "}",
      "x = [" + Repeat("1 ", 50000) + "];",
      "x = {" + Repeat("a: ", 50000) + "};",
      "import {" + Repeat("a, ", 20000) + "} from library(\"m\", \"1\");",
      Repeat("class A { ", 2000),
      Repeat("if if if ", 30000),
      Repeat("a.", 50000) + "b;",
      Repeat("x: ", 30000),
      Repeat("} ", 50000),
  };
  for (const std::string& text : inputs) {
    for (int mode = 0; mode < 2; mode++) {
      CompileErrorFlag = false;
      g_ast_node_count = 0;
      ParserState state = {};
      InitParser(&state, text.c_str(), "p.ks");
      FreeAst(mode ? ParseModule(&state) : ParseMainScript(&state));
      // Each input is invalid both as a script and as a module, so a clean result would mean that
      // errors were lost. The message shows 40 characters to keep it readable.
      EXPECT_TRUE(state.had_error) << text.substr(0, 40);
      FreeParser(&state);
    }
    TakePendingCode();
  }
  QuietDiagnostics = false;
}

}  // namespace
}  // namespace kestro
