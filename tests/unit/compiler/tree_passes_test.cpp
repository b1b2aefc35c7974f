// The optimiser's tree passes on parsed programs: dead-code removal
// (literal branches and loops, empty ranges, statements after the end of
// the flow, bare-name statements), the self-assignment rewrite and the
// inline marks, each shown as the shape of the tree after the pass.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compile_fixture.h"
#include "compiler/compile_hooks.h"

namespace kestro {
namespace {

// A compact shape of a statement or expression: enough to tell what the
// passes removed, kept or rewrote.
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
    case AST_IF:
      out->append("if(");
      AppendShape(n->if_.then_branch, out);
      out->append(",");
      AppendShape(n->if_.else_branch, out);
      out->append(")");
      return;
    case AST_WHILE: out->append(n->while_.is_do_while ? "do" : "while"); return;
    case AST_FOR: out->append("for"); return;
    case AST_ITER: out->append("iter"); return;
    case AST_LET:
      out->append("let ");
      out->append(n->let.name);
      return;
    case AST_RETURN: out->append("return"); return;
    case AST_EXPRESSION_STATEMENT: AppendShape(n->expression_statement.expr, out); return;
    case AST_CALL:
      AppendShape(n->call.callee, out);
      out->append("()");
      return;
    case AST_IDENTIFIER: out->append(n->identifier.name); return;
    case AST_LITERAL: out->append(n->literal.text ? n->literal.text : "nil"); return;
    case AST_ASSIGN:
      AppendShape(n->assign.target, out);
      out->append(n->assign.op == TOKEN_EQUAL        ? "="
                  : n->assign.op == TOKEN_PLUS_EQUAL  ? "+="
                  : n->assign.op == TOKEN_MINUS_EQUAL ? "-="
                  : n->assign.op == TOKEN_STAR_EQUAL  ? "*="
                                                      : "op=");
      AppendShape(n->assign.value, out);
      return;
    case AST_BINARY:
      out->append("(");
      AppendShape(n->binary.left, out);
      out->append("?");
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

class TreePassTest : public test::CompilerFixture {
 protected:
  // The Main body of `body` (wrapped in fn Main) after the pass.
  std::string After(AstNode* (*pass)(AstNode*), const std::string& body) {
    AstNode* root = ParseScript("fn Main() {\n" + body + "\n}\n");
    if (!root) return "parse failed";
    Annotate(root);
    AstNode* out = pass(root);
    EXPECT_EQ(out, root);
    return Shape(root->block.items[0]->function.body);
  }
};

struct TreeCase {
  const char* source;
  const char* shape;
};

TEST_F(TreePassTest, DeadCodeRemoval) {
  const TreeCase cases[] = {
      {"return 1; x = 2;", "{return}"},
      {"if (false) { a(); } else { b(); }", "{{b()}}"},
      {"if (0) a(); c();", "{{} c()}"},
      {"if (true) a();", "{a()}"},
      {"if (x) { return 1; y(); }", "{if({return},_)}"},
      {"while (false) { a(); }", "{{}}"},
      {"do { a(); } while (false);", "{do}"},
      {"for (let i = 0; false; i++) { a(); }", "{{let i}}"},
      {"for (; false;) { a(); }", "{{}}"},
      {"iter (k from 10 to 1) { a(); }", "{{}}"},
      {"iter (k from 1 to 1) { a(); }", "{iter}"},
      // A bound that is not an int raises when the loop starts: kept.
      {"iter (k from 2.5 to 1) { a(); }", "{iter}"},
      {"x; 3; a();", "{a()}"},
      {"while (x) { break; a(); }", "{while}"},
  };
  for (const TreeCase& c : cases) EXPECT_EQ(After(EliminateDeadCode, c.source), c.shape) << c.source;
}

TEST_F(TreePassTest, DeadCodeBlockAfterBreakIsShrunk) {
  AstNode* root = ParseScript("fn Main() { while (x) { break; a(); b(); } }\n");
  ASSERT_NE(root, nullptr);
  EliminateDeadCode(root);
  const AstNode* loop = root->block.items[0]->function.body->block.items[0];
  ASSERT_EQ(loop->kind, static_cast<uint32_t>(AST_WHILE));
  EXPECT_EQ(Shape(loop->while_.body), "{#30}");
}

TEST_F(TreePassTest, SelfAssignmentRewrite) {
  Global("x", TYPE_INT);
  Global("f", TYPE_FLOAT);
  Global("s", TYPE_STRING);
  Global("y", TYPE_INT);
  const TreeCase cases[] = {
      {"x = x + 1;", "{x+=1}"},
      {"x = 1 + x;", "{x+=1}"},
      {"x = 2 * x;", "{x*=2}"},
      {"f = 0.5 * f;", "{f*=0.5}"},
      {"x = x - y;", "{x-=y}"},
      {"x = y - x;", "{x=(y?x)}"},
      {"s = s + y;", "{s+=y}"},
      // + on strings is not commutative.
      {"s = y + s;", "{s=(y?s)}"},
      {"x = x + a();", "{x=(x?a())}"},
      {"x = x == y;", "{x=(x?y)}"},
      {"for (x = 0; x < 3; x = x + 2) {}", "{for}"},
  };
  for (const TreeCase& c : cases) EXPECT_EQ(After(CanonicalizeSelfAssignments, c.source), c.shape) << c.source;
  AstNode* root = ParseScript("fn Main() { for (x = 0; x < 3; x = x + 2) {} }\n");
  CanonicalizeSelfAssignments(root);
  EXPECT_EQ(Shape(root->block.items[0]->function.body->block.items[0]->for_.step), "x+=2");
}

TEST_F(TreePassTest, InlineMarks) {
  Global("x", TYPE_INT);
  AstNode* root = ParseScript(
      "fn Square(x) { return x * x; }\n"
      "async fn Later(x) { return x * x; }\n"
      "fn Two(x) { let y = x; return y; }\n"
      "fn Halve(x) { return x / 2; }\n"
      "fn Field(p) { return p.name; }\n"
      "class C { fn Id(x) { return x; } }\n");
  ASSERT_NE(root, nullptr);
  Annotate(root);
  MarkInlineFunctions(root);
  auto marked = [](const AstNode* fn) { return fn->function.inline_candidate != 0 && fn->function.inline_expr; };
  EXPECT_TRUE(marked(root->block.items[0]));
  EXPECT_EQ(Shape(root->block.items[0]->function.inline_expr), "(x?x)");
  EXPECT_FALSE(marked(root->block.items[1])) << "async";
  EXPECT_FALSE(marked(root->block.items[2])) << "two statements";
  // Division and member reads can raise: an expanded body would lose the
  // function's frame from the error's trace.
  EXPECT_FALSE(marked(root->block.items[3])) << "division";
  EXPECT_FALSE(marked(root->block.items[4])) << "member read";
  EXPECT_TRUE(marked(root->block.items[5]->class_.members[0])) << "method";
  // Marking again replaces the copy without leaking it (the fixture checks).
  MarkInlineFunctions(root);
  EXPECT_TRUE(marked(root->block.items[0]));
}

}  // namespace
}  // namespace kestro
