// Inline marks (optimisation only): a function whose body is a single
// `return` of a simple expression gets `inline_candidate` and a copy of
// that expression, which the compiler may expand at its call sites. Only
// expressions that cannot raise are marked: an error raised by an expanded
// body would miss the function's frame in its stack trace.
#include "compiler/compile_hooks.h"
#include "core/log.h"
#include "core/value.h"
#include "frontend/ast.h"
#include "frontend/token.h"

namespace kestro {
namespace {

// Walks the tree from the root through blocks and through class members and fields, handing each
// function it reaches to MarkFunction. That accepts a body only when the returned expression
// passes first the shape test and then CannotRaise, and stores a clone of it on the function node.
// The tree is changed in place and nothing is kept between calls.
bool IsInlineShape(const AstNode* e) {
  if (!e) return false;
  switch (e->kind) {
    case AST_BINARY:
    case AST_UNARY:
    case AST_LITERAL:
    case AST_OBJECT_LITERAL:
    case AST_IDENTIFIER:
    case AST_ARRAY_LITERAL:
    case AST_MEMBER:
    case AST_INDEX:
      return true;
    default:
      return false;
  }
}

// Types are bit sets: int, float or both pass, int-or-string fails because the string bit remains,
// and 0 (no type) fails too.
bool IsNumeric(const AstNode* e) { return e && e->type != 0 && (e->type & ~(TYPE_INT | TYPE_FLOAT)) == 0; }
bool IsString(const AstNode* e) { return e && e->type == TYPE_STRING; }

// Recurses through the operands, and a kind or operator that is not listed counts as able to
// raise. The root must not be null, which IsInlineShape checks before this runs.
bool CannotRaise(const AstNode* e) {
  switch (e->kind) {
    case AST_LITERAL:
    case AST_IDENTIFIER:
      return true;
    case AST_UNARY:
      if (!CannotRaise(e->unary.operand)) return false;
      return e->unary.op == TOKEN_BANG || (e->unary.op == TOKEN_MINUS && IsNumeric(e->unary.operand));
    case AST_BINARY: {
      const AstNode* l = e->binary.left;
      const AstNode* r = e->binary.right;
      if (!l || !r || !CannotRaise(l) || !CannotRaise(r)) return false;
      switch (e->binary.op) {
        case TOKEN_EQUAL_EQUAL:
        case TOKEN_BANG_EQUAL:
        case TOKEN_AND:
        case TOKEN_OR:
          return true;
        case TOKEN_PLUS:
          // A number plus a string matches neither pair, so it is refused.
          return (IsNumeric(l) && IsNumeric(r)) || (IsString(l) && IsString(r));
        case TOKEN_MINUS:
        case TOKEN_STAR:
        case TOKEN_LESS:
        case TOKEN_GREATER:
        case TOKEN_LESS_EQUAL:
        case TOKEN_GREATER_EQUAL:
          return IsNumeric(l) && IsNumeric(r);
        // Division and modulo end up here, so even x / 2 is not marked.
        default:
          return false;
      }
    }
    case AST_ARRAY_LITERAL:
      for (int32_t i = 0; i < e->array_literal.count; i++)
        if (!e->array_literal.items[i] || !CannotRaise(e->array_literal.items[i])) return false;
      return true;
    case AST_OBJECT_LITERAL:
      for (int32_t i = 0; i < e->object_literal.count; i++)
        if (!e->object_literal.entries[i].value || !CannotRaise(e->object_literal.entries[i].value)) return false;
      return true;
    default:
      return false;
  }
}

void MarkFunction(AstNode* fn) {
  AstFunctionFields& f = fn->function;
  const AstNode* body = f.body;
  // The count is tested before items[0] is read, so an empty block stops here.
  if (f.is_async || !body || body->kind != AST_BLOCK || body->block.count != 1) return;
  const AstNode* only = body->block.items[0];
  if (!only || only->kind != AST_RETURN || !IsInlineShape(only->return_.value) ||
      !CannotRaise(only->return_.value))
    return;
  AstNode* copy = CloneAstNode(only->return_.value);
  if (!copy) return;
  LogInfo("  - Marked function '%s'\n", f.name ? f.name : "");
  // The old copy goes only once the new one exists, so a failed clone leaves an earlier mark as it
  // was.
  FreeAst(f.inline_expr);
  f.inline_expr = copy;
  f.inline_candidate = 1;
}

void Mark(AstNode* node) {
  if (!node) return;
  switch (node->kind) {
    case AST_BLOCK:
      for (int32_t i = 0; i < node->block.count; i++) Mark(node->block.items[i]);
      return;
    case AST_CLASS:
      for (int32_t i = 0; i < node->class_.member_count; i++) Mark(node->class_.members[i]);
      for (int32_t i = 0; i < node->class_.field_count; i++) Mark(node->class_.fields[i]);
      return;
    // The body is not entered, so functions declared inside this one are not marked.
    case AST_FUNCTION:
      MarkFunction(node);
      return;
    default:
      return;
  }
}

}  // namespace

AstNode* MarkInlineFunctions(AstNode* root) {
  Mark(root);
  return root;
}

}  // namespace kestro
