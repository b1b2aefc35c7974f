// Parser statements: every statement form as a golden tree (labels, loops,
// switch arms, try forms, both throw forms, jumps), positions of statement
// nodes, and the statement error messages and their recovery.
#include <string>

#include "frontend/ast_printer.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::ParseOutcome;
using test::ParserTest;

using ParserStmtTest = ParserTest;

// Runs short source snippets through the parser and compares what comes back, as text, with exact
// expected strings. The table tests get trees from Statements and diagnostics from Errors, while
// the recovery tests call Parse and check the messages or error count together with the tree that
// survived. StmtCase rows feed two tables, one printed without positions and one with them.
// Because the comparison is textual, a change to the tree printer's notation breaks rows here even
// where the parser still builds the same nodes.
struct StmtCase {
  const char* source;
  const char* tree;
};

// Notation to know before adding a row: `_` stands for an omitted `for` clause, and a do-while
// prints its condition before its body. An expression statement is wrapped in `(expr ...)`, but
// the step of a `for` is a bare expression, so `i = 0` as initializer prints `(expr (= i 0))`
// while `i += 1` as step prints `(+= i 1)`.
TEST_F(ParserStmtTest, StatementForms) {
  // Several rows pin a choice between similar forms. `throw(404, "not found")` has a comma
  // directly inside its parentheses and becomes a new Exception; in `throw (f(a, b))` the comma
  // belongs to the inner call, so the operand stays an ordinary expression. Empty case arms merge
  // with the next, hence `case 3: case 4:` gives `(3 4)`. A `try` with only `finally` gains a
  // catch that rethrows. A lone `;` is an empty block, yet extra semicolons after a statement add
  // nothing.
  static const StmtCase kCases[] = {
      {"let x = 1;", "(let x type=0x0 1)"},
      {"var s: string | nil = \"a\";", "(let s type=0x11 \"a\")"},
      {"if (a) x(); else if (b) y(); else z();",
       "(if a (expr (call x)) (if b (expr (call y)) (expr (call z))))"},
      {"if (a) { b = 1; }", "(if a (block (expr (= b 1))))"},
      {"while (i < 3) i++;", "(while (< i 3) (expr (post++ i)))"},
      {"do x++; while (x < 3);", "(do-while (< x 3) (expr (post++ x)))"},
      {"do { x++; } while (x);", "(do-while x (block (expr (post++ x))))"},
      {"for (;;) {}", "(for _ _ _ (block))"},
      {"for (i = 0; ; i += 1) {}", "(for (expr (= i 0)) _ (+= i 1) (block))"},
      {"for (let i = 0; i < n; i++) f(i);",
       "(for (let i type=0x0 0) (< i n) (post++ i) (expr (call f i)))"},
      {"for (global g = 0; g < 1; ) {}", "(for (let g global type=0x0 0) (< g 1) _ (block))"},
      {"foreach (k, v in obj) {}", "(foreach k v obj (block))"},
      {"foreach (item in list) print(item);", "(foreach item list (expr (call print item)))"},
      {"foreach (from in xs) {}", "(foreach from xs (block))"},
      {"iter (i from 0 to n - 1) {}", "(iter i 0 (- n 1) (block))"},
      {"outer: for (let i = 0; i < 3; i++) { inner: while (true) { break outer; } }",
       "(for label=outer (let i type=0x0 0) (< i 3) (post++ i) (block (while label=inner true "
       "(block (break outer)))))"},
      {"l: do {} while (x);", "(do-while label=l x (block))"},
      {"l: iter (i from 1 to 2) { continue l; }", "(iter label=l i 1 2 (block (continue l)))"},
      {"l: foreach (x in y) { break; continue; }",
       "(foreach label=l x y (block (break) (continue)))"},
      {"switch (x) { case 1, 2: a(); case 3: case 4: b(); default: c(); }",
       "(switch x (case (1 2) (expr (call a))) (case (3 4) (expr (call b))) (default (expr (call c))))"},
      {"switch (x) {}", "(switch x)"},
      {"switch (x) { case 1: case 2: }", "(switch x (case (1 2)))"},
      {"try { a(); } catch (e) { b(e); }",
       "(try (block (expr (call a))) catch e (block (expr (call b e))))"},
      {"try { } finally { f(); }",
       "(try (block) catch __rethrow (block (throw __rethrow)) finally (block (expr (call f))))"},
      {"try { } catch (default) { } finally { }", "(try (block) catch default (block) finally (block))"},
      {"throw(404, \"not found\");", "(throw (new Exception 404 \"not found\"))"},
      {"throw (e);", "(throw e)"},
      {"throw (f(a, b));", "(throw (call f a b))"},
      {"throw f(a, b);", "(throw (call f a b))"},
      {"throw ([1, 2])[0];", "(throw ([] (array 1 2) 0))"},
      {"return;", "(return)"},
      {"return a + 1;", "(return (+ a 1))"},
      {"yield;", "(yield)"},
      {"yield v;", "(yield v)"},
      {"breakpoint x > 1;", "(breakpoint (> x 1))"},
      {";", "(block)"},
      {"{ a; { b; } }", "(block (expr a) (block (expr b)))"},
      {"x = 1;;;", "(expr (= x 1))"},
      {"a.b = c;", "(expr (= (. a b) c))"},
      {"fn(x) { return x; }(1);",
       "(expr (call (fn <lambda> (params (x 0xFFFFFFFF)) ret=0xFFFFFFFF (block (return x))) 1))"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed source
  // tells which row failed.
  for (const StmtCase& c : kCases) EXPECT_EQ(Statements(c.source), c.tree) << c.source;
}

// The leading `f();` has to stay first, since it is what puts the declarations after it on the
// statement path.
TEST_F(ParserStmtTest, ScriptStatementsAfterTheFirstStayInMain) {
  // After the first statement, const, enum, export and global are statements.
  EXPECT_EQ(Statements("f(); const A = 1; enum E { X } export A; global g = 2;"),
            "(expr (call f)) (const A type=0x0 1) (enum E (X 0)) (export A) (let g global type=0x0 2)");
}

// Spans print as `@line:column-line:column`, counted from 1, with the end column just past the
// last character. Statements cover their semicolon and their label. Binary operators start at the
// operator token, not at the left operand, while calls, indexing and array literals carry only
// their closing bracket.
TEST_F(ParserStmtTest, Positions) {
  // In `x = a + b;` the `+` sits in column 7 and `b` in column 9, so the sum is 1:7-1:10; the
  // statement has ten characters and ends at 1:11. In `f(a)[0].m;` the call is 1:4-1:5, its `)`,
  // and the member access is 1:9-1:10, the name `m`.
  static const StmtCase kCases[] = {
      {"x = a + b;", "(expr@1:1-1:11 (=@1:3-1:10 x@1:1-1:2 (+@1:7-1:10 a@1:5-1:6 b@1:9-1:10)))"},
      {"if (a)\n  b();",
       "(if@1:1-2:7 a@1:5-1:6 (expr@2:3-2:7 (call@2:5-2:6 b@2:3-2:4)))"},
      {"lbl: while (c) {}", "(while@1:1-1:18 label=lbl c@1:13-1:14 (block@1:16-1:18))"},
      {"f(a)[0].m;", "(expr@1:1-1:11 (.@1:9-1:10 ([]@1:7-1:8 (call@1:4-1:5 f@1:1-1:2 a@1:3-1:4) 0@1:6-1:7) m))"},
      {"x = [1];", "(expr@1:1-1:9 (=@1:3-1:8 x@1:1-1:2 (array@1:7-1:8 1@1:6-1:7)))"},
      {"return -a;", "(return@1:1-1:11 (pre-@1:8-1:10 a@1:9-1:10))"},
  };
  for (const StmtCase& c : kCases) EXPECT_EQ(Statements(c.source, true), c.tree) << c.source;
}

// Positions name the token where parsing stopped, not the start of the statement. `do x++; while
// (x < 3)` is 21 characters long, so its missing semicolon is reported at column 22, the end of
// input. A duplicate `default` is reported at the colon that follows it, column 35 in that row.
TEST_F(ParserStmtTest, ErrorMessages) {
  struct Case {
    const char* source;
    // Holds only the text from the line number on; the loop adds the common prefix and the
    // newline.
    const char* message;
  };
  static const Case kCases[] = {
      {"x: y = 1;", "1:4: A label must precede a while, do, for, iter or foreach loop."},
      {"do x++; while (x < 3)", "1:22: Expected ';' after do-while. Found end of file."},
      {"do x++; until (x);", "1:9: Expected 'while' after 'do' block."},
      {"foreach (v of list) {}", "1:12: Expected 'in' after the foreach variable. Found 'of'."},
      {"foreach (1 in x) {}", "1:10: Expected iteration variable name. Found '1'."},
      {"foreach (a, 2 in x) {}", "1:13: Expected second variable name. Found '2'."},
      {"foreach (a in x; {}", "1:16: Expected ')' after the foreach iterable. Found ';'."},
      {"iter (i in 1 to 2) {}", "1:9: Expected 'from' after iterator variable."},
      {"iter (i from 1 until 2) {}", "1:16: Expected 'to' after start expression."},
      {"iter (1 from 1 to 2) {}", "1:7: Expected loop variable name after 'iter ('. Found '1'."},
      {"iter (i from 1 to 2 {}", "1:21: Expected ')' after the iter range. Found '{'."},
      {"switch (x) { default: c(); default: d(); }",
       "1:35: Duplicate 'default' clause in switch."},
      {"switch (x) { foo; }", "1:14: Expected 'case' or 'default' in switch."},
      {"switch x) {}", "1:8: Expected '(' after 'switch'. Found 'x'."},
      {"switch (x {}", "1:11: Expected ')' after switch expression. Found '{'."},
      {"switch (x) case", "1:12: Expected '{' to start switch block. Found 'case'."},
      {"switch (x) { case 1 a(); }", "1:21: Expected ':' after case value. Found 'a'."},
      {"switch (x) { default a(); }", "1:22: Expected ':' after 'default'. Found 'a'."},
      {"switch (x) { case 1: a();", "1:26: Expected '}' after switch block. Found end of file."},
      {"try { }", "1:8: Expected 'catch' or 'finally' after try block."},
      {"try x", "1:5: Expected '{'. Found 'x'."},
      {"try { } catch e) { }", "1:15: Expected '(' after 'catch'. Found 'e'."},
      {"try { } catch (1) { }", "1:16: Expected error variable name in catch(<varname>). Found '1'."},
      {"try { } catch (e { }", "1:18: Expected ')' after error variable. Found '{'."},
      {"throw(1 2, 3);", "1:9: Expected ',' between code and message in throw(code, msg). Found '2'."},
      {"throw(1, 2;", "1:11: Expected ')' after throw arguments. Found ';'."},
      {"throw x", "1:8: Expected ';' after throw statement. Found end of file."},
      {"throw;", "1:6: Unexpected ';' in expression."},
      {"return 1 2;", "1:10: Expected ';' after return value. Found '2'."},
      {"yield 1 2;", "1:9: Expected ';' after 'yield'. Found '2'."},
      {"break 1;", "1:7: Expected ';' after 'break' or its label. Found '1'."},
      {"continue l m;", "1:12: Expected ';' after 'continue' or its label. Found 'm'."},
      {"breakpoint;", "1:11: Unexpected ';' in expression."},
      {"breakpoint x y;", "1:14: Expected ';' after breakpoint. Found 'y'."},
      {"if a) {}", "1:4: Expected '(' after 'if'. Found 'a'."},
      {"if (a {}", "1:7: Expected ')' after condition. Found '{'."},
      {"while a) {}", "1:7: Expected '(' after 'while'. Found 'a'."},
      {"for i = 0; i; i) {}", "1:5: Expected '(' after 'for'. Found 'i'."},
      {"for (i = 0 i; i) {}", "1:12: Expected ';' after loop initializer. Found 'i'."},
      {"for (; i i) {}", "1:10: Expected ';' after loop condition. Found 'i'."},
      {"for (;; i {}", "1:11: Expected ')' after increment. Found '{'."},
      {"let = 1;", "1:5: Expected variable name. Found '='."},
      {"let x;", "1:6: Expected '=' and an initial value after the variable name."},
      {"let x = 1", "1:10: Expected ';' after variable declaration. Found end of file."},
      {"x = 1 y = 2;", "1:7: Expected ';' after expression. Found 'y'."},
      {"l: lbl: for(;;){}", "1:4: A label must precede a while, do, for, iter or foreach loop."},
  };
  for (const Case& c : kCases) {
    std::string err = Errors(c.source);
    // The three escaped bytes are the UTF-8 form of U+274C. The space after `\x8C` also ends the
    // escape, which would otherwise take in a following hex digit.
    std::string want = std::string("\xE2\x9D\x8C Error: t.ks:") + c.message + "\n";
    // Only the start of the output is compared, because one mistake may lead to further messages.
    // The newline in `want` still makes the first message match to its end, and output shorter
    // than `want`, even empty, fails the comparison without throwing.
    EXPECT_EQ(err.substr(0, want.size()), want) << c.source << "\n" << err;
  }
}

// The body of the rejected function is still parsed: the second message, at column 25, comes from
// the missing semicolon after `x` inside `inner`.
TEST_F(ParserStmtTest, NamedFunctionInsideABodyIsReportedAndDropped) {
  ParseOutcome out = Parse("fn f() { fn inner() { x } y(); }", true);
  // Compared in full, so an additional message or a different order fails too.
  EXPECT_EQ(out.stderr_text,
            "\xE2\x9D\x8C Error: t.ks:1:10: A named function cannot be declared inside a body; bind a "
            "lambda instead: let name = fn(...) { ... };\n"
            "\xE2\x9D\x8C Error: t.ks:1:25: Expected ';' after expression. Found '}'.\n");
  // An empty block takes the place of `inner`, and `y()` after it is kept.
  EXPECT_EQ(out.tree, "(block (fn f (params) ret=0xFFFFFFFF (block (block) (expr (call y)))))");
}

TEST_F(ParserStmtTest, UnclosedBlockKeepsItsStatements) {
  ParseOutcome out = Parse("{ let a = 1; ");
  // Column 14 is the end of input: the source has 13 characters, counting the trailing space.
  EXPECT_EQ(out.stderr_text, "\xE2\x9D\x8C Error: t.ks:1:14: Expected '}' before end of file.\n");
  EXPECT_NE(out.tree.find("(block (let a type=0x0 1))"), std::string::npos) << out.tree;
}

// The second `default` is an error, but its statements are appended to the first one's list, so
// `c()` and `d()` end up in one arm in source order.
TEST_F(ParserStmtTest, DuplicateDefaultJoinsTheDefaultList) {
  ParseOutcome out = Parse("switch (x) { case 1, 2: a(); case 3: case 4: b(); default: c(); default: d(); }");
  EXPECT_EQ(out.error_count, 1u);
  EXPECT_NE(out.tree.find("(switch x (case (1 2) (expr (call a))) (case (3 4) (expr (call b))) "
                          "(default (expr (call c)) (expr (call d))))"),
            std::string::npos)
      << out.tree;
}

TEST_F(ParserStmtTest, RecoverySkipsToTheNextStatement) {
  // The bad statement is skipped up to its ';'; the later ones survive.
  ParseOutcome out = Parse("a = ) b c;\nlet y = 2;\nif (y) { z = ]; w(); }");
  // One error per bad statement. If parsing resumed right after `)`, the leftover `b c` could
  // raise a further one for its missing semicolon.
  EXPECT_EQ(out.error_count, 2u) << out.stderr_text;
  // Inside the `if` body the skip ends at the semicolon after `]`, so `w()` and the closing brace
  // are still parsed as part of that block.
  EXPECT_NE(out.tree.find("(let y type=0x0 2) (if y (block (expr (call w))))"), std::string::npos)
      << out.tree;
}

}  // namespace
}  // namespace kestro
