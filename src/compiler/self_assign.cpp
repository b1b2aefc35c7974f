// Self-assignments (optimisation only): `x = x op y` becomes `x op= y`, and
// `x = y op x` too for the commutative operators when both sides are known
// numbers, so that the compiler can use its compound-assignment forms.
#include "compiler/compile_hooks.h"
#include "core/value.h"
#include "frontend/ast.h"
#include "frontend/token.h"

#include <cstring>

namespace kestro {
namespace {

// Walks the tree and turns plain self-assignments into compound ones, in place. Visit looks at
// expression statements and `for` steps, the places where the assignment's own value is not used,
// and hands each to CanonicalizeSelfAssignment. That matches the shape, asks CompoundOf for the
// operator (0 means there is none) and lets Rewrite change the node.
uint32_t CompoundOf(uint32_t op) {
  switch (op) {
    case TOKEN_PLUS: return TOKEN_PLUS_EQUAL;
    case TOKEN_MINUS: return TOKEN_MINUS_EQUAL;
    case TOKEN_STAR: return TOKEN_STAR_EQUAL;
    case TOKEN_SLASH: return TOKEN_SLASH_EQUAL;
    case TOKEN_PERCENT: return TOKEN_PERCENT_EQUAL;
    case TOKEN_POWER: return TOKEN_POWER_EQUAL;
    case TOKEN_CARET: return TOKEN_CARET_EQUAL;
    case TOKEN_PIPE: return TOKEN_PIPE_EQUAL;
    case TOKEN_AMPERSAND: return TOKEN_AMPERSAND_EQUAL;
    case TOKEN_SHIFT_LEFT: return TOKEN_SHIFT_LEFT_EQUAL;
    case TOKEN_SHIFT_RIGHT: return TOKEN_SHIFT_RIGHT_EQUAL;
    case TOKEN_USHIFT_RIGHT: return TOKEN_USHIFT_RIGHT_EQUAL;
    default: return 0;
  }
}

bool IsCommutative(uint32_t op) {
  return op == TOKEN_PLUS || op == TOKEN_STAR || op == TOKEN_CARET || op == TOKEN_PIPE || op == TOKEN_AMPERSAND;
}

bool IsName(const AstNode* n, const char* name) {
  return n && n->kind == AST_IDENTIFIER && n->identifier.name && std::strcmp(n->identifier.name, name) == 0;
}

// Limits the other operand to a bare name or literal, so `x = x + f()` stays as written.
bool IsSimpleOperand(const AstNode* n) { return n && (n->kind == AST_IDENTIFIER || n->kind == AST_LITERAL); }

bool IsPlainNumber(uint32_t type) { return type == TYPE_INT || type == TYPE_FLOAT; }

// Takes `keep` out of the binary value, frees the rest and makes the
// assignment `target op= keep`.
void Rewrite(AstNode* assign, uint32_t compound, AstNode** keep) {
  // The operand leaves its slot before FreeAst runs; otherwise it would be freed with the binary
  // node and the assignment would keep a dangling pointer.
  AstNode* value = assign->assign.value;
  AstNode* operand = *keep;
  *keep = nullptr;
  FreeAst(value);
  assign->assign.value = operand;
  assign->assign.op = compound;
}

void CanonicalizeSelfAssignment(AstNode* node) {
  if (!node || node->kind != AST_ASSIGN || node->assign.op != TOKEN_EQUAL) return;
  AstNode* target = node->assign.target;
  AstNode* value = node->assign.value;
  if (!target || target->kind != AST_IDENTIFIER || !target->identifier.name || !value || value->kind != AST_BINARY)
    return;
  const uint32_t compound = CompoundOf(value->binary.op);
  if (!compound) return;
  const char* name = target->identifier.name;
  // `x = x - 3` becomes `x -= 3`; the operand order is unchanged, so no types are needed.
  if (IsName(value->binary.left, name) && IsSimpleOperand(value->binary.right)) {
    Rewrite(node, compound, &value->binary.right);
    return;
  }
  // `x = 2 * x` becomes `x *= 2`. This swaps the operands, which is wrong for `-` and for `+` on
  // strings, where "a" + x differs from x + "a"; hence the operator and type tests.
  if (IsCommutative(value->binary.op) && IsName(value->binary.right, name) && IsSimpleOperand(value->binary.left) &&
      IsPlainNumber(target->type) && IsPlainNumber(value->binary.left->type)) {
    Rewrite(node, compound, &value->binary.left);
  }
}

void Visit(AstNode* node, void*) {
  if (!node) return;
  if (node->kind == AST_EXPRESSION_STATEMENT) CanonicalizeSelfAssignment(node->expression_statement.expr);
  if (node->kind == AST_FOR) CanonicalizeSelfAssignment(node->for_.step);
  // Children are visited after the rewrite, so the walk never touches the freed binary node.
  ForEachAstChild(node, Visit, nullptr);
}

}  // namespace

AstNode* CanonicalizeSelfAssignments(AstNode* root) {
  Visit(root, nullptr);
  return root;
}

}  // namespace kestro
