// The constant folder's rules: literal arithmetic and its limits, the
// identities, `in` chains, conditionals, logical
// operators, switch resolution, enums, constant propagation, type
// refinement and the depth limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/fold.h"
#include "frontend/ast_printer.h"
#include "frontend/lexer.h"
#include "compiler/compile_fixture.h"

namespace kestro {
namespace {

// Checks the folder by comparing printed trees: source text is parsed, given the types the test
// declared, folded, and the part of interest is printed and matched against an expected string.
// Table-driven tests run through these helpers, while tests that need exact literal text or
// hand-set types build or adjust the nodes themselves and call the folder directly. Globals must
// be declared before the source is folded, because their types decide which rewrites are allowed.
// The optimisation option is shared state of the fixture, so tests that switch it off do so after
// their other cases.
class FoldTest : public test::CompilerFixture {
 public:
  // Parses a script, types it as the test declared, folds it and returns
  // the root.
  AstNode* FoldedScript(const std::string& text) {
    AstNode* root = ParseScript(text);
    if (!root) return nullptr;
    Annotate(root);
    AstNode* folded = FoldConstants(root);
    // The root has to be folded in place: callers go on using the pointer they had, and the
    // helpers below walk the tree from it.
    EXPECT_EQ(folded, root);
    return folded;
  }

  static AstNode* MainBody(AstNode* root) {
    if (!root) return nullptr;
    for (int32_t i = 0; i < root->block.count; i++) {
      AstNode* item = root->block.items[i];
      if (item && item->kind == AST_FUNCTION && item->function.name && std::strcmp(item->function.name, "Main") == 0)
        return item->function.body;
    }
    return nullptr;
  }

  // The folded form of one expression statement of Main.
  std::string FoldExpr(const std::string& text) {
    AstNode* body = MainBody(FoldedScript(text + ";"));
    if (!body || body->block.count < 1) return "<none>";
    AstNode* statement = body->block.items[0];
    // If folding left something other than an expression statement in first place, the whole
    // statement is printed, so the mismatch shows up in the failure message instead of reading the
    // wrong union member.
    if (statement->kind != AST_EXPRESSION_STATEMENT) return test::PrintAst(statement);
    return test::PrintAst(statement->expression_statement.expr);
  }

  // The folded first statement of Main.
  std::string FoldStatement(const std::string& text) {
    AstNode* body = MainBody(FoldedScript(text));
    if (!body || body->block.count < 1) return "<none>";
    return test::PrintAst(body->block.items[0]);
  }

  // The folded function named `name`'s body.
  std::string FoldFunction(const std::string& text, const char* name) {
    AstNode* root = FoldedScript(text);
    if (!root) return "<none>";
    for (int32_t i = 0; i < root->block.count; i++) {
      AstNode* item = root->block.items[i];
      // The first file-level function of that name wins. Functions nested in classes or other
      // functions are not searched.
      if (item && item->kind == AST_FUNCTION && item->function.name && std::strcmp(item->function.name, name) == 0)
        return test::PrintAst(item->function.body);
    }
    return "<none>";
  }
};

struct EdgeLiteral {
  uint32_t kind;
  const char* text;
};

AstNode* MakeLiteral(const EdgeLiteral& e) {
  AstNode* node = NewAstNode(AST_LITERAL);
  node->literal.literal_kind = e.kind;
  node->literal.text = DupString(e.text);
  // The type is set by hand because these nodes never pass through Annotate, and rules that depend
  // on operand types would otherwise see an untyped literal.
  node->type = e.kind == LIT_INT ? TYPE_INT : e.kind == LIT_FLOAT ? TYPE_FLOAT : e.kind == LIT_STRING ? TYPE_STRING : TYPE_BOOL;
  return node;
}

// ---- Folding rules ------------------------------------------------------------------

struct FoldCase {
  const char* source;
  const char* folded;
};

// Takes the folding helper as a member pointer so that one loop serves both expressions and
// statements. The helpers are public for this, since naming a protected member through the base
// class is refused even inside a derived test. Mismatches are not fatal, so the remaining rows
// still run.
void RunCases(FoldTest* test, const FoldCase* cases, size_t count,
              std::string (FoldTest::*fold)(const std::string&)) {
  for (size_t i = 0; i < count; i++) {
    SCOPED_TRACE(cases[i].source);
    EXPECT_EQ((test->*fold)(cases[i].source), cases[i].folded);
  }
}

TEST_F(FoldTest, LiteralArithmeticAndItsLimits) {
  // Integer results wrap to 64 bits: 4611686018427387904 is 2^62, times 4 is 2^64, which leaves 0.
  // Shift counts are reduced modulo 64, so 1 << 65 shifts by 1 and gives 2, and -1 >>> 60 keeps
  // the top four bits as 15. Division truncates toward zero and the remainder takes the sign of
  // the dividend: -7 / 2 is -3 and -7 % 2 is -1. Rows whose expected text is still an operator,
  // such as division by zero or 1.5 & 1, must be left for the run time.
  static const FoldCase kCases[] = {
      {"1 + 3 * 5", "16"},
      {"7 / 0", "(/ 7 0)"},
      {"7 % 0", "(% 7 0)"},
      {"7.0 / 0.0", "(/ f:7.0 f:0.0)"},
      {"7 / false", "(/ 7 false)"},
      {"1 / 2", "0"},
      {"1 / 2.0", "f:0.5"},
      {"-7 / 2", "-3"},
      {"-7 % 2", "-1"},
      {"7.5 % 2", "f:1.5"},
      {"2 * 3", "6"},
      {"4611686018427387904 * 4", "0"},
      {"1 << 65", "2"},
      {"-8 >> 1", "-4"},
      {"-1 >>> 60", "15"},
      {"1.5 & 1", "(& f:1.5 1)"},
      {"2 ^^ 10", "1024"},
      {"2 ^^ -1", "0"},
      {"0 ^^ 0", "1"},
      {"2.0 ^^ 0.5", "f:1.4142135623730951"},
      {"true + true", "2"},
      {"true + 1.5", "f:2.5"},
      {"true == 1", "true"},
      {"1 == 1.0", "true"},
      {"'a' == 97", "(== c:a 97)"},
      {"'a' + 1", "(+ c:a 1)"},
      {"\"ab\" + \"cd\"", "\"abcd\""},
      {"\"ab\" + 1", "(+ \"ab\" 1)"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-(-5)", "5"},
      {"-0.0", "f:-0"},
      {"~5", "-6"},
      {"!0", "true"},
      {"!\"\"", "true"},
      {"!0.0", "true"},
      {"!'a'", "false"},
      {"-true", "(pre- true)"},
      {"100 \u2248 100.9", "true"},
      {"100 \u2248 101.1", "false"},
      {"true \u2248 1", "(approx true 1)"},
  };
  RunCases(this, kCases, sizeof kCases / sizeof kCases[0], &FoldTest::FoldExpr);
  // Literal pairs fold in one pass without the optimisation option too.
  SetOptimize(false);
  EXPECT_EQ(FoldExpr("2 * 3"), "6");
}

// Folds one binary node of two literals made here.
AstNode* FoldPair(uint32_t op, const EdgeLiteral& x, const EdgeLiteral& y) {
  AstNode* node = NewAstNode(AST_BINARY);
  node->binary.op = op;
  node->binary.left = MakeLiteral(x);
  node->binary.right = MakeLiteral(y);
  // The caller owns the returned tree and frees it.
  return FoldConstants(node);
}

// The nodes are built directly so that text such as -inf or -1e999 forms one literal instead of a
// minus applied to another. 1e999 is beyond the range of a double and acts as infinity. Infinities
// match only with the same sign, NaN does not match itself, and near zero the tolerance is
// absolute: 0.000000001 counts as equal to 0 but 0.00000001 does not.
TEST_F(FoldTest, ApproximateEqualityOfInfinitiesAndNaN) {
  struct ApproxCase {
    EdgeLiteral x, y;
    const char* folded;
  };
  static const ApproxCase kCases[] = {
      {{LIT_FLOAT, "1e999"}, {LIT_FLOAT, "1e999"}, "true"},
      {{LIT_FLOAT, "1e999"}, {LIT_FLOAT, "-1e999"}, "false"},
      {{LIT_FLOAT, "1e999"}, {LIT_FLOAT, "5.0"}, "false"},
      {{LIT_FLOAT, "5.0"}, {LIT_FLOAT, "-inf"}, "false"},
      {{LIT_FLOAT, "nan"}, {LIT_FLOAT, "nan"}, "false"},
      {{LIT_INT, "0"}, {LIT_FLOAT, "0.000000001"}, "true"},
      {{LIT_INT, "0"}, {LIT_FLOAT, "0.00000001"}, "false"},
  };
  for (const ApproxCase& ac : kCases) {
    SCOPED_TRACE(std::string(ac.x.text) + " ~ " + ac.y.text);
    AstNode* folded = FoldPair(TOKEN_APPROX, ac.x, ac.y);
    EXPECT_EQ(test::PrintAst(folded), ac.folded);
    FreeAst(folded);
  }
}

TEST_F(FoldTest, ConcatenationBeyondTheLimitStaysAndSaysSo) {
  // Two halves make exactly 4194304 characters, which still folds. The second row adds one more
  // character, 4194305 in all, and has to stay a binary node. This pins the limit as inclusive.
  std::string half(MAX_FOLDED_STRING / 2, 'a');
  std::string over = half + "b";
  struct ConcatCase {
    const std::string* right;
    bool folds;
  };
  for (ConcatCase cc : {ConcatCase{&half, true}, ConcatCase{&over, false}}) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    AstNode* folded = FoldPair(TOKEN_PLUS, {LIT_STRING, half.c_str()}, {LIT_STRING, cc.right->c_str()});
    // Both captures end before any check runs, so failure messages reach the real streams. Joining
    // the two texts leaves open which stream carries the message.
    std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    bool said = out.find("String too large when concatenating in constant folding. Max size is 4194304\n") !=
                std::string::npos;
    if (cc.folds) {
      ASSERT_EQ(folded->kind, static_cast<uint32_t>(AST_LITERAL));
      EXPECT_EQ(std::strlen(folded->literal.text), MAX_FOLDED_STRING);
      EXPECT_FALSE(said);
    } else {
      EXPECT_EQ(folded->kind, static_cast<uint32_t>(AST_BINARY));
      EXPECT_TRUE(said);
    }
    FreeAst(folded);
  }
}

TEST_F(FoldTest, IdentitiesKeepTheResultExactly) {
  Global("x", TYPE_INT);
  Global("f", TYPE_FLOAT);
  Global("s", TYPE_STRING);
  // The declared types decide these rewrites. A multiplication by 8 becomes a shift by 3 for an
  // int, as 8 is 2^3, but 6 is no power of two and a float cannot be shifted. x * 0.0 is kept
  // because the result would be a float, and -0.0 for a negative x. The element x[0] has no proven
  // type and reading it could raise, so its product with 0 is kept as well.
  static const FoldCase kCases[] = {
      {"x + 0", "x"},
      {"0 + x", "x"},
      {"x - 0", "x"},
      {"x * 1", "x"},
      {"1 * x", "x"},
      {"x / 1", "x"},
      {"x * true", "x"},
      // -0.0 + 0 is 0.0: adding zero to a float is kept.
      {"f + 0", "(+ f 0)"},
      {"0 + f", "(+ 0 f)"},
      {"f - 0", "f"},
      {"f * 1", "f"},
      {"f / 1", "f"},
      {"x * 0", "0"},
      {"0 * x", "0"},
      {"x * false", "0"},
      // A float times zero may be -0.0 or NaN.
      {"f * 0", "(* f 0)"},
      {"x * 0.0", "(* x f:0.0)"},
      {"x * 8", "(<< x 3)"},
      {"8 * x", "(<< x 3)"},
      {"f * 8", "(* f 8)"},
      {"x * 6", "(* x 6)"},
      {"x ^^ 2", "(* x x)"},
      {"x ^^ 1", "x"},
      {"x ^^ 0", "1"},
      {"x ^^ true", "x"},
      {"f ^^ 2", "(^^ f 2)"},
      {"s + 0", "(+ s 0)"},
      {"x[0] * 0", "(* ([] x 0) 0)"},
  };
  RunCases(this, kCases, sizeof kCases / sizeof kCases[0], &FoldTest::FoldExpr);
}

TEST_F(FoldTest, SideEffectsAreNeverDropped) {
  Global("x", TYPE_INT);
  // Parsed without folding, because the operand types have to be set before the folder runs.
  AstNode* body = MainBody(ParseScript("g() * 0; g() ^^ 0; (x / 0) * 0; x++ * 0;"));
  ASSERT_NE(body, nullptr);
  // Typed int as the analyser would type them; still not side-effect free.
  ASSERT_EQ(body->block.count, 5) << test::PrintAst(body);  // and Main's return
  for (int32_t i = 0; i < 4; i++) {
    ASSERT_EQ(body->block.items[i]->kind, static_cast<uint32_t>(AST_EXPRESSION_STATEMENT)) << test::PrintAst(body);
    AstNode* e = body->block.items[i]->expression_statement.expr;
    ASSERT_EQ(e->kind, static_cast<uint32_t>(AST_BINARY)) << test::PrintAst(body);
    // Without a type the folder would keep these nodes for want of a proven int, and the test
    // would pass without reaching the side-effect rule. With int set, only the call, the division
    // by zero or the increment stands in the way of replacing the product with 0 or the power with
    // 1.
    e->binary.left->type = TYPE_INT;
  }
  FoldConstants(body);
  for (int32_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    // The expression is read again from its statement, since folding may have put another node in
    // that place after the first loop.
    EXPECT_EQ(body->block.items[i]->expression_statement.expr->kind, static_cast<uint32_t>(AST_BINARY));
  }
}

TEST_F(FoldTest, InChainsTernariesAndLogic) {
  Global("x", TYPE_INT);
  Global("c", TYPE_CHAR);
  Global("s", TYPE_STRING);
  // An `in` test becomes a chain of == only when the left side has a known type and the elements
  // are literals of that type; an untyped y, a 1.5 against an int, an empty list and a list of
  // nine all stay. A constant right side may decide && or || only if the left can be dropped: y &&
  // false becomes false, while g() && false still has to make the call. Truth follows the
  // literal's value, so the string "0" is true and "" is false.
  static const FoldCase kCases[] = {
      {"x in [1, 2, 3]", "(|| (|| (== x 1) (== x 2)) (== x 3))"},
      {"x in [5]", "(== x 5)"},
      {"c in ['a', 'b']", "(|| (== c c:a) (== c c:b))"},
      {"s in [\"a\", \"b\"]", "(|| (== s \"a\") (== s \"b\"))"},
      {"x in [1, 2, 3, 4, 5, 6, 7, 8, 9]", "(in x (array 1 2 3 4 5 6 7 8 9))"},
      {"x in [1, y]", "(in x (array 1 y))"},
      {"x in [1.5]", "(in x (array f:1.5))"},
      {"x in []", "(in x (array))"},
      {"y in [1]", "(in y (array 1))"},
      {"true ? a : b", "a"},
      {"0 ? a : b", "b"},
      {"\"\" ? a : b", "b"},
      {"\"0\" ? a : b", "a"},
      {"0.0 ? a : b", "b"},
      {"nil ? a : b", "b"},
      {"y ? a : b", "(?: y a b)"},
      {"false && g()", "false"},
      {"true && y", "y"},
      {"true || g()", "true"},
      {"false || y", "y"},
      {"y && false", "false"},
      {"y || true", "true"},
      {"g() && false", "(&& (call g) false)"},
      {"1 && y", "y"},
  };
  RunCases(this, kCases, sizeof kCases / sizeof kCases[0], &FoldTest::FoldExpr);
}

TEST_F(FoldTest, TypesOfNumericExpressionsAreRefined) {
  Global("i", TYPE_INT);
  Global("f", TYPE_FLOAT);
  Global("c", TYPE_CHAR);
  Global("b", TYPE_BOOL);
  Global("n", TYPE_CHAR | TYPE_NULLABLE);
  struct TypeCase {
    const char* source;
    uint32_t type;
  };
  // An expected type of 0 means the folder must claim nothing. In the last row s has no declared
  // type here, so the sum could be of more than one type. n is a nullable char, which gives n + n
  // no single numeric type either.
  static const TypeCase kCases[] = {
      {"i + f", TYPE_FLOAT}, {"i - i", TYPE_INT},  {"i < f", TYPE_BOOL}, {"i \u2248 f", TYPE_BOOL},
      {"i & i", TYPE_INT},   {"-f", TYPE_FLOAT},   {"-i", TYPE_INT},     {"!f", TYPE_BOOL},
      {"~i", TYPE_INT},      {"c + i", TYPE_INT},
      // Two chars add up to a string; negating a bool or a char raises.
      {"n + n", 0},          {"-b", 0},            {"-c", 0},            {"i + s", 0},
  };
  for (const TypeCase& tc : kCases) {
    SCOPED_TRACE(tc.source);
    AstNode* body = MainBody(FoldedScript(std::string(tc.source) + ";"));
    ASSERT_NE(body, nullptr);
    // The type is read from the node itself because the printed form of these expressions does not
    // show it.
    EXPECT_EQ(body->block.items[0]->expression_statement.expr->type, tc.type);
  }
}

TEST_F(FoldTest, SwitchOnALiteralBecomesTheStatementsThatWouldRun) {
  // In the first row 2 fails case 1 and matches case 2, then runs on into case 3 until its break,
  // which leaves the calls of b and c and drops the default. The break itself disappears because
  // no switch is left for it to end. Matching is wider than the folding of a written ==: 'a'
  // selects case 97 here, although 'a' == 97 is kept as an expression. Statements land in one flat
  // block unless a case declares a name, and then each case gets a block of its own.
  static const FoldCase kCases[] = {
      {"switch (2) { case 1: a(); case 2: b(); case 3: c(); break; default: d(); }",
       "(block (expr (call b)) (expr (call c)))"},
      // The last case falls through into the default body, as compiled.
      {"switch (3) { case 1: a(); case 3: c(); default: d(); }", "(block (expr (call c)) (expr (call d)))"},
      {"switch (9) { case 1: a(); default: d(); }", "(block (expr (call d)))"},
      {"switch (9) { case 1: a(); }", "(block)"},
      {"switch (1) { case 1: return 5; case 2: b(); }", "(block (return 5))"},
      {"switch (1) { case 1: throw e; default: d(); }", "(block (throw e))"},
      {"switch (1) { case 2, 1: a(); break; }", "(block (expr (call a)))"},
      // Matched by the run-time ==: a char equals its code point, 1 equals 1.0.
      {"switch ('a') { case 97: a(); break; default: d(); }", "(block (expr (call a)))"},
      {"switch (1.0) { case 1: a(); break; default: d(); }", "(block (expr (call a)))"},
      {"switch (\"k\") { case \"j\": a(); break; case \"k\": b(); break; }", "(block (expr (call b)))"},
      {"switch (nil) { case 0: a(); break; case nil: b(); break; }", "(block (expr (call b)))"},
      // A non-literal value before the match could match at run time.
      {"switch (2) { case y: a(); case 2: b(); }", "(switch 2 (case (y) (expr (call a))) (case (2) (expr (call b))))"},
      {"switch (9) { case 1: a(); case y: b(); default: d(); }",
       "(switch 9 (case (1) (expr (call a))) (case (y) (expr (call b))) (default (expr (call d))))"},
      // After the match it does not matter.
      {"switch (1) { case 1: a(); break; case y: b(); }", "(block (expr (call a)))"},
      // A break nested in an if leaves the switch from inside: left alone.
      {"switch (1) { case 1: if (q) { break; } a(); }",
       "(switch 1 (case (1) (if q (block (break))) (expr (call a))))"},
      // A break of a loop inside a case is the loop's own.
      {"switch (1) { case 1: while (q) { break; } a(); break; }",
       "(block (while q (block (break))) (expr (call a)))"},
      // Declarations of one case stay out of the next case's sight.
      {"switch (1) { case 1: let t = 1; case 2: b(t); }",
       "(block (block (let t type=0x0 1)) (block (expr (call b t))))"},
      {"switch (y) { case 1: a(); }", "(switch y (case (1) (expr (call a))))"},
  };
  RunCases(this, kCases, sizeof kCases / sizeof kCases[0], &FoldTest::FoldStatement);
}

TEST_F(FoldTest, EnumsAndConstantsPropagate) {
  struct ScriptCase {
    const char* source;
    const char* function;
    const char* body;
  };
  // A name is replaced only where it surely means the constant: reads before the declaration,
  // parameters or locals of the same name, and targets of assignment keep the identifier. Of two
  // file-level constants with one name the first counts. For a local constant, a second k in an
  // inner block or as a lambda parameter is enough to keep the outer return as k, whereas a lambda
  // that merely captures k receives 4. Strings spread from file level but not from a local. A
  // declared float type also turns an integer initialiser into a float literal.
  static const ScriptCase kCases[] = {
      {"enum Color { Red, Green = 5 } fn f() { return Color.Green + Color.Red; }", "f", "(block (return 5))"},
      {"enum Color { Red } fn f() { return Color.Blue; }", "f", "(block (return (. Color Blue)))"},
      {"enum Color { Red } fn f(Color) { return Color.Red; }", "f", "(block (return (. Color Red)))"},
      {"const N = 10; fn f() { return N * 2; }", "f", "(block (return 20))"},
      {"const N = 10; const N = 20; fn f() { return N; }", "f", "(block (return 10))"},
      {"const S = \"hi\"; fn f() { return S + \"!\"; }", "f", "(block (return \"hi!\"))"},
      {"fn f() { return N; } const N = 10;", "f", "(block (return N))"},
      {"const N = 10; fn f(N) { return N; }", "f", "(block (return N))"},
      {"const N = 10; fn f() { let N = 1; return N; }", "f", "(block (let N type=0x0 1) (return N))"},
      {"const N = 10; fn f() { N = 3; N++; }", "f", "(block (expr (= N 3)) (expr (post++ N)))"},
      {"const O = { a: 1 }; fn f() { return O.a; }", "f", "(block (return 1))"},
      {"fn f() { const k = 4; return k * 2; }", "f", "(block (const k type=0x0 4) (return 8))"},
      {"fn f() { const s = \"t\"; return s; }", "f", "(block (const s type=0x0 \"t\") (return s))"},
      {"fn f() { return k; const k = 4; }", "f", "(block (return k) (const k type=0x0 4))"},
      {"fn f() { const k = 4; if (q) { let k = 1; } return k; }", "f",
       "(block (const k type=0x0 4) (if q (block (let k type=0x0 1))) (return k))"},
      {"fn f() { const k = 4; let g = fn(k) => k; return k; }", "f",
       "(block (const k type=0x0 4) (let g type=0x0 (fn <lambda> (params (k 0xFFFFFFFF)) ret=0xFFFFFFFF (block (return k)))) "
       "(return k))"},
      {"fn f() { const k = 4; let g = fn() => k; }", "f",
       "(block (const k type=0x0 4) (let g type=0x0 (fn <lambda> (params) ret=0xFFFFFFFF (block (return 4)))))"},
      {"fn f() { if (q) { const k = 4; } return k; }", "f", "(block (if q (block (const k type=0x0 4))) (return k))"},
      {"fn f() { let y: float = 3; const z: float = -2; }", "f",
       "(block (let y type=0x4 f:3) (const z type=0x4 f:-2))"},
      {"class A { const K = 3; fn m() { return K; } } fn f() { return K; }", "f", "(block (return K))"},
  };
  for (const ScriptCase& sc : kCases) {
    SCOPED_TRACE(sc.source);
    EXPECT_EQ(FoldFunction(sc.source, sc.function), sc.body);
  }
  // Local constants are propagated only under the optimisation option.
  SetOptimize(false);
  EXPECT_EQ(FoldFunction("fn f() { const k = 4; return k * 2; }", "f"),
            "(block (const k type=0x0 4) (return (* k 2)))");
}

TEST_F(FoldTest, ClassConstantsReachTheirMethodsAndEnumsBecomeObjects) {
  // K is read from both a field initialiser and a method, so 3 has to reach the two separate lists
  // of the class: x becomes 3 and K + 1 becomes 4. The enum ends up as a constant object with P as
  // 0 and Q as 1.
  AstNode* root = FoldedScript("class A { const K = 3; let x = K; fn m() { return K + 1; } } enum E { P, Q }");
  ASSERT_NE(root, nullptr);
  AstNode* cls = root->block.items[0];
  ASSERT_EQ(cls->kind, static_cast<uint32_t>(AST_CLASS));
  EXPECT_EQ(test::PrintAst(cls->class_.members[1]->function.body), "(block (return 4))");
  EXPECT_EQ(test::PrintAst(cls->class_.fields[0]), "(let x type=0x0 3)");
  EXPECT_EQ(test::PrintAst(root->block.items[1]), "(const E type=0x0 (object (\"P\" 0) (\"Q\" 1)))");
}

TEST_F(FoldTest, FoldingStopsBelowTheDepthLimit) {
  struct DepthCase {
    int levels;
    bool folds;
  };
  for (DepthCase dc : {DepthCase{200, true}, DepthCase{300, false}}) {
    SCOPED_TRACE(dc.levels);
    AstNode* node = MakeLiteral({LIT_INT, "1"});
    for (int i = 0; i < dc.levels; i++) {
      AstNode* sum = NewAstNode(AST_BINARY);
      sum->binary.op = TOKEN_PLUS;
      sum->binary.left = node;
      sum->binary.right = MakeLiteral({LIT_INT, "1"});
      // Each sum becomes the left operand of the next, so the tree grows to one side and its depth
      // equals the number of levels.
      node = sum;
    }
    node = FoldConstants(node);
    if (dc.folds) {
      // 200 additions of 1 onto a first 1 give 201. A sum turns into a literal only when its left
      // side already is one, so at 300 levels the unfolded sums at the bottom keep everything
      // above them, up to the root, as binary nodes.
      EXPECT_EQ(test::PrintAst(node), std::to_string(dc.levels + 1));
    } else {
      EXPECT_EQ(node->kind, static_cast<uint32_t>(AST_BINARY));
    }
    FreeAst(node);
  }
}

TEST_F(FoldTest, LiteralTruthAndSideEffectTests) {
  struct TruthCase {
    EdgeLiteral literal;
    int truth;
  };
  // The integer text of twenty nines does not fit in 64 bits and counts as false, while NaN counts
  // as true because it is not equal to zero.
  static const TruthCase kCases[] = {
      {{LIT_INT, "0"}, 0},     {{LIT_INT, "0x10"}, 1},   {{LIT_INT, "99999999999999999999"}, 0},
      {{LIT_FLOAT, "0.0"}, 0}, {{LIT_FLOAT, "-0.0"}, 0}, {{LIT_FLOAT, "nan"}, 1},
      {{LIT_STRING, ""}, 0},   {{LIT_STRING, "x"}, 1},   {{LIT_BOOL, "false"}, 0},
      {{LIT_NIL, "nil"}, 0},   {{LIT_CHAR, "a"}, 1},
  };
  for (const TruthCase& tc : kCases) {
    SCOPED_TRACE(tc.literal.text);
    AstNode* node = MakeLiteral(tc.literal);
    EXPECT_EQ(LiteralTruthiness(node), tc.truth);
    FreeAst(node);
  }
  AstNode* body = MainBody(ParseScript("-x; x++; a ? b : c; x / 2; x / 0; x / y; f(); x.y;"));
  ASSERT_NE(body, nullptr);
  // One flag per statement above, in order; a new statement needs a new flag and a higher loop
  // bound. Division is free of effects only with a divisor known to be nonzero, since x / 0 raises
  // and x / y might. Calls and member reads are never taken as free.
  const bool kFree[] = {true, false, true, true, false, false, false, false};
  for (int32_t i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(IsSideEffectFree(body->block.items[i]->expression_statement.expr), kFree[i]);
  }
  // The argument is the statement, not the expression inside it. A node that is no literal has no
  // known truth, which is reported as -1, apart from 0 for false and 1 for true.
  EXPECT_EQ(LiteralTruthiness(body->block.items[0]), -1);
}

}  // namespace
}  // namespace kestro
