// Parser expressions: the precedence table, assignment and `?:`, prefix
// operators and `^^`, postfix chains with optional chaining, `new`, casts,
// literals, lambdas and interpolated strings, as golden trees; and the
// expression error messages.
#include <string>

#include "support/heap_fixture.h"
#include "frontend/ast_printer.h"

namespace kestro {
namespace {

using test::ParseOutcome;
using test::ParserTest;

// The sources have no closing semicolon; they are passed to Expr, not parsed as whole statements
// like those in the error tables.
struct ExprCase {
  const char* source;
  const char* tree;
};

class ParserExprTest : public ParserTest {
 protected:
  // The count is passed separately because the array decays to a pointer. A mismatch names its
  // source, and the loop goes on to the remaining rows.
  void CheckTable(const ExprCase* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(Expr(cases[i].source), cases[i].tree) << cases[i].source;
    }
  }
};

TEST_F(ParserExprTest, PrecedenceAndAssociativity) {
  // `^^` groups from the right and binds tighter than a prefix operator on its left, so `-2 ^^ 2`
  // negates the power; on its right a prefix operator is allowed. Unary plus leaves no node. An
  // assignment inside another expression prints `:used`, because its value is needed, while the
  // outermost one doesn't.
  static const ExprCase kCases[] = {
      {"a = b += 1", "(= a (+= b 1 :used))"},
      {"a = b = c", "(= a (= b c :used))"},
      {"x ?? y ?? z", "(?? (?? x y) z)"},
      {"a || b && c", "(|| a (&& b c))"},
      {"a or b and c", "(|| a (&& b c))"},
      {"a == b < c", "(== a (< b c))"},
      {"1 + 2 * 3 ^ 4", "(+ 1 (^ (* 2 3) 4))"},
      {"a & b == c", "(== (& a b) c)"},
      {"a + b << 2", "(+ a (<< b 2))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b % c >>> d", "(>>> (% (/ a b) c) d)"},
      {"a | b >> c", "(>> (| a b) c)"},
      {"a <= b != c >= d", "(!= (<= a b) (>= c d))"},
      {"x is int", "(is x int)"},
      {"k in map", "(in k map)"},
      {"a ?? b || c", "(?? a (|| b c))"},
      {"2 ^^ 3 ^^ 2", "(^^ 2 (^^ 3 2))"},
      {"-2 ^^ 2", "(pre- (^^ 2 2))"},
      {"a ^^ -b", "(^^ a (pre- b))"},
      {"a.b ^^ c[0]", "(^^ (. a b) ([] c 0))"},
      {"a * b ^^ c", "(* a (^^ b c))"},
      {"!a == b", "(== (pre! a) b)"},
      {"~a", "(pre~ a)"},
      {"+a", "a"},
      {"- -a", "(pre- (pre- a))"},
      {"++a", "(pre++ a)"},
      {"a++ + --b", "(+ (post++ a) (pre-- b))"},
      {"c ? a : b", "(?: c a b)"},
      {"a ? b : c = d", "(?: a b (= c d :used))"},
      {"a ? b ? c : d : e", "(?: a (?: b c d) e)"},
      {"x = a ?? b", "(= x (?? a b))"},
      {"x ?\?= y", "(?\?= x y)"},
      {"x <<= 1", "(<<= x 1)"},
      {"x >>>= 1", "(>>>= x 1)"},
      {"x ^^= 2", "(^^= x 2)"},
      {"x |= y", "(|= x y)"},
      {"x &= y", "(&= x y)"},
      {"x ^= y", "(^= x y)"},
      {"x %= y", "(%= x y)"},
      {"a \xE2\x89\x88 b", "(approx a b)"},
  };
  CheckTable(kCases, sizeof(kCases) / sizeof(kCases[0]));
}

// In a longer chain that starts with `?.`, the `!end` mark sits on the last link: on `.c` in
// `a?.b.c`, but on the call in `a?.b.c(d)`. After a dot, keywords such as `class`, `in` and `and`
// are ordinary property names.
TEST_F(ParserExprTest, PostfixChains) {
  static const ExprCase kCases[] = {
      {"f(a, b)(c)", "(call (call f a b) c)"},
      {"f()", "(call f)"},
      {"a[1][2]", "([] ([] a 1) 2)"},
      {"a.b.c(d)", "(call (. (. a b) c) d)"},
      {"a?.b.c", "(.!end (?. a b) c)"},
      {"a?.b.c(d)", "(call!end (. (?. a b) c) d)"},
      {"a?.[i]", "(?[]!end a i)"},
      {"a?.b++", "(post++ (?. a b))"},
      {"obj.class", "(. obj class)"},
      {"obj.in", "(. obj in)"},
      {"obj.is", "(. obj is)"},
      {"obj.and.or", "(. (. obj and) or)"},
      {"obj.default", "(. obj default)"},
      {"this.x", "(. this x)"},
      {"super.m()", "(call (. super m))"},
      {"a.b--", "(post-- (. a b))"},
  };
  CheckTable(kCases, sizeof(kCases) / sizeof(kCases[0]));
}

// A parenthesised name is a cast only if it is a castable type, so `(x) + 1` remains a sum. A cast
// covers the whole postfix expression after it, and several casts nest from the right. `guard`
// takes the entire sum `a + b`, while `await` is shown around a call. Object keys print as
// strings, whether written as names, keywords or quoted text.
TEST_F(ParserExprTest, PrimaryForms) {
  static const ExprCase kCases[] = {
      {"42", "42"},
      {"0x1_F", "0x1F"},
      {"1.5", "f:1.5"},
      {"'c'", "c:c"},
      {"\"hi\\n\"", "\"hi\n\""},
      {"true", "true"},
      {"false", "false"},
      {"nil", "nil"},
      {"[1, 2,]", "(array 1 2)"},
      {"[]", "(array)"},
      {"[[1], [2, 3]]", "(array (array 1) (array 2 3))"},
      {"x = { if: 1, \"two words\": 2, }", "(= x (object (\"if\" 1) (\"two words\" 2)))"},
      {"x = {}", "(= x (object))"},
      {"x = { and: 1, in: 2 }", "(= x (object (\"and\" 1) (\"in\" 2)))"},
      {"(int) f(x)", "(cast 0x8 (call f x))"},
      {"(float) -y", "(cast 0x4 (pre- y))"},
      {"(x) + 1", "(+ x 1)"},
      {"(class) v", "(cast 0x1000000 v)"},
      {"(u8) b", "(cast 0x8 b)"},
      {"(string) (block) b", "(cast 0x10 (cast 0x100 b))"},
      {"(a + b) * c", "(* (+ a b) c)"},
      {"await f()", "(await (call f))"},
      {"guard a + b", "(guard (+ a b))"},
      {"default + from", "(+ default from)"},
      {"x = iter", "(= x iter)"},
      {"x = return 5", "(= x 5)"},
  };
  CheckTable(kCases, sizeof(kCases) / sizeof(kCases[0]));
}

// After `new`, the dotted path up to the first `(` names the class, and whatever follows the
// arguments applies to the new object: `new Cls().m()` calls m on the result. A brace after the
// arguments becomes an init block of ordinary statements.
TEST_F(ParserExprTest, NewAndLambdas) {
  static const ExprCase kCases[] = {
      {"new Point(1, 2) { x = 3; }",
       "(new Point 1 2 init (block (expr (= x 3))))"},
      {"new ns.Point()", "(new (. ns Point))"},
      {"new a.b.Cls(1)", "(new (. (. a b) Cls) 1)"},
      {"new Cls().m()", "(call (. (new Cls) m))"},
      {"new Cls() ^^ 2", "(^^ (new Cls) 2)"},
      {"fn(x) => x * 2", "(fn <lambda> (params (x 0xFFFFFFFF)) ret=0xFFFFFFFF (block (return (* x 2))))"},
      {"f = fn(a: int): int { return a; }",
       "(= f (fn <lambda> (params (a 0x8)) ret=0x8 (block (return a))))"},
      {"fn() {}", "(fn <lambda> (params) ret=0xFFFFFFFF (block))"},
      {"x = async fn() {}", "(= x (fn <lambda> (params) ret=0xFFFFFFFF (block)))"},
  };
  CheckTable(kCases, sizeof(kCases) / sizeof(kCases[0]));
}

// A string with holes becomes a call to String.Format. Holes are numbered from 0, and alignment
// and format stay in the format text, so `{name,-8}` turns into `{0,-8}`. Doubled braces remain
// doubled for Format to resolve, but a string without holes is a plain literal, so they are
// reduced here. A comma inside parentheses, as in `f(a, b)`, belongs to the expression.
TEST_F(ParserExprTest, InterpolatedStrings) {
  static const ExprCase kCases[] = {
      {"$\"{a}{b}\"", "(call (. String Format) \"{0}{1}\" a b)"},
      {"$\"{name,-8}: {score:F2}\"", "(call (. String Format) \"{0,-8}: {1:F2}\" name score)"},
      {"$\"no holes {{ok}}\"", "\"no holes {ok}\""},
      {"$\"{f(a, b)}\"", "(call (. String Format) \"{0}\" (call f a b))"},
      {"$\"x={x + 1}!\"", "(call (. String Format) \"x={0}!\" (+ x 1))"},
      {"$\"{{{a}}}\"", "(call (. String Format) \"{{{0}}}\" a)"},
      {"$\"\"", "\"\""},
  };
  CheckTable(kCases, sizeof(kCases) / sizeof(kCases[0]));
}

TEST_F(ParserExprTest, InterpolationHolePositionsPointIntoTheHole) {
  ParseOutcome out = Parse("x = 1;\ny = $\"ab{c d}\";");
  EXPECT_EQ(out.stderr_text,
            "\xE2\x9D\x8C Error: t.ks:2:12: Unexpected token in interpolation hole - parenthesize an "
            "expression that contains ',' or ':'.\n");
  std::string tree = Statements("y = $\"ab{c}\";", true);
  EXPECT_NE(tree.find("c@1:10-1:11"), std::string::npos) << tree;
}

TEST_F(ParserExprTest, InterpolationErrors) {
  // Faults in alignment, format or hole count are reported at the start of the string, column 5,
  // unlike syntax errors inside a hole, which have their own position.
  const std::string prefix = "\xE2\x9D\x8C Error: t.ks:1:5: ";
  EXPECT_EQ(Errors("x = $\"{x,left}\";"),
            prefix + "Interpolation alignment must be an optional '-' followed by digits, e.g. "
                     "{x,-10}.\n");
  EXPECT_EQ(Errors("x = $\"{x:}\";"),
            prefix + "Interpolation format spec must be non-empty and brace-free, e.g. {x:X4} or "
                     "{x:F2}.\n");
  // The alignment is still passed on as written.
  ParseOutcome out = Parse("x = $\"{a, b}\";");
  EXPECT_NE(out.tree.find("\"{0,b}\" a"), std::string::npos) << out.tree;
  EXPECT_EQ(out.error_count, 1u);

  // One hole above the maximum of 15. The error is reported once, and the call keeps the first 15
  // arguments.
  std::string sixteen = "x = $\"";
  for (int i = 0; i < 16; i++) sixteen += "{a}";
  sixteen += "\";";
  out = Parse(sixteen);
  EXPECT_EQ(out.stderr_text, prefix + "Too many interpolation holes (maximum 15).\n");
  size_t args = 0;
  // Each argument prints as a space and the name `a`, which occurs nowhere else in this tree, so
  // counting " a" counts the arguments.
  for (size_t p = out.tree.find(" a"); p != std::string::npos; p = out.tree.find(" a", p + 1)) args++;
  EXPECT_EQ(args, 15u) << out.tree;

  // More parts than the splitter has room for: one report, a nil in place.
  std::string many = "x = $\"";
  // Forty holes with a dash after each make 80 parts.
  for (int i = 0; i < 40; i++) many += "{a}-";
  many += "\";";
  out = Parse(many);
  EXPECT_EQ(out.error_count, 1u) << out.stderr_text;
  // rfind with position 0 tests whether the text starts with the prefix. The wording is left open
  // on purpose; only place and number of reports are fixed.
  EXPECT_EQ(out.stderr_text.rfind(prefix, 0), 0u) << out.stderr_text;
  EXPECT_NE(out.tree.find("(= x nil)"), std::string::npos) << out.tree;
}

TEST_F(ParserExprTest, ErrorMessages) {
  struct Case {
    const char* source;
    const char* message;
  };
  // Calls don't allow a trailing comma, although array and object literals do. The last two rows
  // fix how long tokens are quoted: a name of 40 characters appears in full, while one of 47 is
  // cut to its first 40 and followed by three dots.
  static const Case kCases[] = {
      {"f(a,);", "1:5: Unexpected ')' in expression."},
      {"x = ;", "1:5: Unexpected ';' in expression."},
      {"x = 1 +", "1:8: Unexpected end of file in expression."},
      {"new Point;", "1:10: Expected '(' after the class name in 'new'. Found ';'."},
      {"a?.(x);", "1:4: Expected property name after '?.'. Found '('."},
      {"obj.&&;", "1:5: Expected property name after '.' Found '&&'."},
      {"x = { 1: 2 };", "1:7: Expected identifier or string as object key."},
      {"x = c ? a b;", "1:11: Expected ':' after true branch of ternary expression. Found 'b'."},
      {"x = (a;", "1:7: Expected ')' after expression. Found ';'."},
      {"f(a;", "1:4: Expected ')' after function arguments. Found ';'."},
      {"a[1;", "1:4: Expected ']' after array index. Found ';'."},
      {"x = [1 2];", "1:8: Expected ']' after array literal. Found '2'."},
      {"x = {a: 1 b: 2};", "1:11: Expected '}' after object literal. Found 'b'."},
      {"x = {a 1};", "1:8: Expected ':' after key in object literal. Found '1'."},
      {"new a.(1);", "1:7: Expected class name after '.' in 'new'. Found '('."},
      {"x = fn x;", "1:8: Expected '(' after 'fn'. Found 'x'."},
      {"(number) x;", "1:10: Expected ';' after expression. Found 'x'."},
      {"x = a y012345678901234567890123456789012345678;",
       "1:7: Expected ';' after expression. Found 'y012345678901234567890123456789012345678'."},
      {"x = a y0123456789012345678901234567890123456789012345;",
       "1:7: Expected ';' after expression. Found 'y012345678901234567890123456789012345678...'."},
  };
  for (const Case& c : kCases) {
    std::string err = Errors(c.source);
    std::string want = std::string("\xE2\x9D\x8C Error: t.ks:") + c.message + "\n";
    // Only the first error line is compared, so further errors after it don't fail the row.
    EXPECT_EQ(err.substr(0, want.size()), want) << c.source;
  }
}

// The malformed number is reported by itself and stands in the tree as nil, so the addition still
// has two operands and no second error arises. The next statement is unaffected.
TEST_F(ParserExprTest, LexicalErrorBecomesNilWithoutCascade) {
  ParseOutcome out = Parse("x = 1 + 0b102;\ny = 2;");
  EXPECT_EQ(out.error_count, 1u) << out.stderr_text;
  EXPECT_NE(out.tree.find("(= x (+ 1 nil))"), std::string::npos) << out.tree;
  EXPECT_NE(out.tree.find("(= y 2)"), std::string::npos) << out.tree;
}

}  // namespace
}  // namespace kestro
