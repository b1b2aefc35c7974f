// Loop-invariant hoisting on analysed programs: invariant lets and
// subexpressions move in front of their loop (one shared temporary per
// distinct expression), and nothing moves that could raise, that a loop
// variable or a write changes, or that has an effect; the rewritten
// programs print what they printed before.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compile_fixture.h"
#include "compiler/compile_hooks.h"
#include "core/fiber.h"
#include "frontend/analyser.h"

namespace kestro {
namespace {

const char* OperatorText(uint32_t op) {
  switch (op) {
    case TOKEN_PLUS: return "+";
    case TOKEN_MINUS: return "-";
    case TOKEN_STAR: return "*";
    case TOKEN_SLASH: return "/";
    case TOKEN_LESS: return "<";
    case TOKEN_EQUAL: return "=";
    case TOKEN_PLUS_EQUAL: return "+=";
    case TOKEN_PLUS_PLUS: return "++";
    default: return "?";
  }
}

// Statements and expressions written back compactly: loops by kind (their
// bodies in braces), lets with their values, binary nodes in parentheses.
void AppendShape(const AstNode* n, std::string* out) {
  if (!n) {
    out->append("_");
    return;
  }
  switch (n->kind) {
    case AST_BLOCK:
      out->append("{");
      for (int32_t i = 0; i < n->block.count; i++) {
        if (i) out->append(" ");
        AppendShape(n->block.items[i], out);
      }
      out->append("}");
      return;
    case AST_WHILE:
      out->append("while ");
      AppendShape(n->while_.cond, out);
      AppendShape(n->while_.body, out);
      return;
    case AST_FOR:
      out->append("for ");
      AppendShape(n->for_.body, out);
      return;
    case AST_FOREACH:
      out->append("foreach ");
      AppendShape(n->foreach.body, out);
      return;
    case AST_ITER:
      out->append("iter ");
      AppendShape(n->iter.body, out);
      return;
    case AST_IF:
      out->append("if ");
      AppendShape(n->if_.then_branch, out);
      return;
    case AST_LET:
      out->append("let ");
      out->append(n->let.name);
      out->append("=");
      AppendShape(n->let.init, out);
      return;
    case AST_RETURN: out->append("return"); return;
    case AST_EXPRESSION_STATEMENT: AppendShape(n->expression_statement.expr, out); return;
    case AST_CALL:
      AppendShape(n->call.callee, out);
      out->append("(");
      for (int32_t i = 0; i < n->call.arg_count; i++) {
        if (i) out->append(",");
        AppendShape(n->call.args[i], out);
      }
      out->append(")");
      return;
    case AST_MEMBER:
      AppendShape(n->member.object, out);
      out->append(".");
      out->append(n->member.property->literal.text);
      return;
    case AST_IDENTIFIER: out->append(n->identifier.name); return;
    case AST_LITERAL: out->append(n->literal.text ? n->literal.text : "nil"); return;
    case AST_ASSIGN:
      AppendShape(n->assign.target, out);
      out->append(OperatorText(n->assign.op));
      AppendShape(n->assign.value, out);
      return;
    case AST_UNARY:
      AppendShape(n->unary.operand, out);
      out->append(OperatorText(n->unary.op));
      return;
    case AST_BINARY:
      out->append("(");
      AppendShape(n->binary.left, out);
      out->append(OperatorText(n->binary.op));
      AppendShape(n->binary.right, out);
      out->append(")");
      return;
    default:
      out->append("#");
      out->append(std::to_string(n->kind));
      return;
  }
}

std::string Shape(const AstNode* n) {
  std::string s;
  AppendShape(n, &s);
  return s;
}

class LoopHoistingTest : public test::CompilerFixture {
 protected:
  // Parses and analyses the program, runs the hoisting and gives the shape
  // of the body of its first function.
  std::string Hoisted(const std::string& program) {
    AstNode* root = ParseScript(program);
    if (!root) return "parse failed";
    return HoistedIn(root, program, 0);
  }

  // The same for a parsed program, giving the body of its item `index`.
  std::string HoistedIn(AstNode* root, const std::string& program, int32_t index) {
    Analyse(root, program);
    EXPECT_EQ(HoistLoopInvariants(root), root);
    return Shape(root->block.items[index]->function.body);
  }

  // Runs the analyser (quietly) and starts the temporaries' numbers at 0.
  void Analyse(AstNode* root, const std::string& program) {
    AnalysisOptions options = DefaultAnalysisOptions();
    options.require_entry = 0;
    options.warnings_enabled = 0;
    SetAnalysisSourceText(program.c_str());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool ok = RunStaticAnalysis(root, "t.ks", &options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    SetAnalysisSourceText(nullptr);
    EXPECT_TRUE(ok) << err;
    g_compiler.temp_counter = 0;
  }
};

struct HoistCase {
  const char* body;   // of F, after `let a = 3; let b = 4; let i = 0;`
  const char* shape;  // of what stands between those lets and the return
};

// The program around a case: F's locals a, b and i are ints declared once
// and (but for i) never written; its parameter n is a typed int.
std::string CaseProgram(const char* body) {
  return std::string("fn F(n: int) {\nlet a = 3; let b = 4; let i = 0;\n") + body + "\nreturn i;\n}\n";
}

// The part of F's body between the three lets and the return.
std::string Middle(const std::string& body_shape) {
  const std::string prefix = "{let a=3 let b=4 let i=0 ";
  const std::string suffix = " return}";
  if (body_shape.size() < prefix.size() + suffix.size() || body_shape.compare(0, prefix.size(), prefix) != 0 ||
      body_shape.compare(body_shape.size() - suffix.size(), suffix.size(), suffix) != 0)
    return body_shape;
  return body_shape.substr(prefix.size(), body_shape.size() - prefix.size() - suffix.size());
}

TEST_F(LoopHoistingTest, InvariantsMoveInFrontOfTheLoop) {
  const HoistCase cases[] = {
      // The declaration of k moves; what it computes is used as before.
      {"while (i < n) { let k = a * b; i += k; }", "{let k=(a*b) while (i<n){i+=k}}"},
      // One temporary for both copies of the same expression.
      {"while (i < n) { i += a * b + a - b; i += a * b + a - b; }",
       "{let __cse_0=(((a*b)+a)-b) while (i<n){i+=__cse_0 i+=__cse_0}}"},
      // Different expressions get different temporaries, in order.
      {"while (i < n) { i += a * b + a; i += a - b * a; }",
       "{let __cse_0=((a*b)+a) let __cse_1=(a-(b*a)) while (i<n){i+=__cse_0 i+=__cse_1}}"},
      // The condition and the step of a `for` are searched too.
      {"for (let j = 0; j < a * b + a; j += a * b + a) { i++; }", "{let __cse_0=((a*b)+a) for {i++}}"},
      // A pure numeric built-in call of invariant numbers is a candidate on
      // its own.
      {"while (i < n) { i += Math.Floor(Math.Sqrt(a * 1.0)); }",
       "{let __cse_0=Math.Floor(Math.Sqrt((a*1.0))) while (i<n){i+=__cse_0}}"},
      // A hoisted let is in scope for the subexpressions of the same loop.
      {"while (i < n) { let k = a * b; i += k * k + a; }",
       "{let k=(a*b) {let __cse_0=((k*k)+a) while (i<n){i+=__cse_0}}}"},
      // Concatenation of invariant strings.
      {"let s = \"x\"; while (i < n) { i += len(s + s + s + s); }",
       "let s=x {let __cse_0=(((s+s)+s)+s) while (i<n){i+=len(__cse_0)}}"},
  };
  for (const HoistCase& c : cases) EXPECT_EQ(Middle(Hoisted(CaseProgram(c.body))), c.shape) << c.body;
}

TEST_F(LoopHoistingTest, NothingMovesThatMayRaiseChangeOrAct) {
  const HoistCase cases[] = {
      // The loop variable changes the value.
      {"while (i < n) { i += i * a + b; }", "while (i<n){i+=((i*a)+b)}"},
      // Declared in the loop.
      {"while (i < n) { let d = i; i += d * a + b; }", "while (i<n){let d=i i+=((d*a)+b)}"},
      // A call of a script function may have an effect.
      {"while (i < n) { let k = Next(a, b); i += k; }", "while (i<n){let k=Next(a,b) i+=k}"},
      // Division by a variable may raise: only the dividend moves.
      {"while (i < n) { i += (a * b + a) / b; }", "{let __cse_0=((a*b)+a) while (i<n){i+=(__cse_0/b)}}"},
      // A parameter's type is not certain (a typed one still takes nil).
      {"while (i < n) { i += n * a + b; }", "while (i<n){i+=((n*a)+b)}"},
      // A global may change between iterations.
      {"while (i < n) { i += g * a + b; }", "while (i<n){i+=((g*a)+b)}"},
      // A name written anywhere in the function.
      {"let c = 5; while (i < n) { i += c * a + b; } c = 6;", "let c=5 while (i<n){i+=((c*a)+b)} c=6"},
      // Narrowed to an int only inside the test for nil: in front of the
      // loop it may be nil, and `p * a` would raise there.
      {"let p = n > 100 ? 7 : nil; while (i < n) { if (p != nil) { i += p * a + b; } i++; }",
       "let p=#31 while (i<n){if {i+=((p*a)+b)} i++}"},
      // A let assigned in the loop, and one that uses another invariant let
      // (that one waits for a later pass).
      {"while (i < n) { let k = a * b; k = k + i; i += k; }", "while (i<n){let k=(a*b) k=(k+i) i+=k}"},
      {"while (i < n) { let k = a * b; let m = k * 2; i += m; }", "{let k=(a*b) while (i<n){let m=(k*2) i+=m}}"},
      // Read in the condition before its declaration in the body: in front
      // of the loop it would hide the global of the same name.
      {"while (i < h) { let h = a * b; i += h; }", "while (i<h){let h=(a*b) i+=h}"},
      // Expressions inside a try or a nested function stay.
      {"while (i < n) { try { i += a * b + a; } catch (e) { i = n; } }", "while (i<n){#29}"},
  };
  for (const HoistCase& c : cases) {
    const std::string program = std::string("global g = 2;\nglobal h = 9;\n") + CaseProgram(c.body) +
                                "fn Next(x, y) { g = g + 1; return x + y + g; }\n";
    AstNode* root = ParseScript(program);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Middle(HoistedIn(root, program, 2)), c.shape) << c.body;
  }
}

TEST_F(LoopHoistingTest, SixteenTemporariesAtMost) {
  std::string body = "while (i < n) {";
  for (int k = 0; k < 17; k++) body += " i += a * b + " + std::to_string(k + 10) + ";";
  body += " }";
  const std::string shape = Middle(Hoisted(CaseProgram(body.c_str())));
  EXPECT_NE(shape.find("let __cse_15=((a*b)+25)"), std::string::npos) << shape;
  EXPECT_EQ(shape.find("__cse_16"), std::string::npos) << shape;
  EXPECT_NE(shape.find("i+=((a*b)+26)"), std::string::npos) << "the 17th stays in the loop: " << shape;
}

TEST_F(LoopHoistingTest, FunctionWithTooManyNamesIsLeftAlone) {
  std::string program = "fn F(n: int) {\nlet a = 3; let b = 4; let i = 0;\n";
  for (int k = 0; k < 260; k++) program += "let v" + std::to_string(k) + " = " + std::to_string(k) + ";\n";
  program += "while (i < n) { let k = a * b; i += k; }\nreturn i;\n}\n";
  const std::string shape = Hoisted(program);
  EXPECT_NE(shape.find("while (i<n){let k=(a*b) i+=k}"), std::string::npos) << shape;
}

TEST_F(LoopHoistingTest, BuiltInCallsStayWhileAModuleIsSwitchedOff) {
  // A switched-off module makes its calls raise: hoisting one out of a
  // loop that never calls it would raise where the program did not.
  Fiber fiber{};
  fiber.permission.disabled_modules = 1;
  Fiber* saved = g_current_fiber;
  g_current_fiber = &fiber;
  const std::string shape = Middle(Hoisted(CaseProgram("while (i < n) { i += Math.Floor(Math.Sqrt(a * 1.0)); }")));
  g_current_fiber = saved;
  EXPECT_EQ(shape, "while (i<n){i+=Math.Floor(Math.Sqrt((a*1.0)))}");
}

TEST_F(LoopHoistingTest, ReportsWhatItMovedUnderVerbose) {
  const std::string program = CaseProgram("while (i < n) { let k = a * b; i += k * k + a; i += k * k + a; }");
  AstNode* root = ParseScript(program);
  ASSERT_NE(root, nullptr);
  Analyse(root, program);
  g_vm_options->word |= VM_OPTION_VERBOSE;
  ::testing::internal::CaptureStderr();
  HoistLoopInvariants(root);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[LICM] Processing function 'F'"), std::string::npos) << log;
  EXPECT_NE(log.find("[LICM] Hoisted 1 invariant let(s) from loop at line 3"), std::string::npos) << log;
  EXPECT_NE(log.find("[LICM] Hoisted 1 invariant subexpression(s) from loop at line 3"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestro
