// Dead-code elimination over the syntax tree (optimisation only): loops and
// branches on literal conditions, empty `iter` ranges, statements after a
// return, throw, break or continue, and expression statements that are a
// bare name or literal.
#include <cstdlib>

#include "compiler/compile_hooks.h"
#include "compiler/fold.h"
#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "core/log.h"

namespace kestro {
namespace {

inline constexpr int32_t MAX_DCE_DEPTH = 256;

void EliminateDeadCodeAt(AstNode** slot, int32_t depth);

// Frees the node's label and contents and leaves an empty block in its place
// (same record, same line).
void MakeEmptyBlock(AstNode* node) {
  const uint32_t line = node->line, column = node->column, end_line = node->end_line, end_column = node->end_column;
  // The contents move into a scratch node, which FreeAst releases.
  AstNode* old = NewAstNode(node->kind);
  if (!old) return;
  *old = *node;
  FreeAst(old);
  *node = AstNode{};
  node->line = line;
  node->column = column;
  node->end_line = end_line;
  node->end_column = end_column;
  node->kind = AST_BLOCK;
}

struct Visit {
  int32_t depth;
};

void VisitChildSlot(AstNode** slot, void* context) {
  EliminateDeadCodeAt(slot, static_cast<Visit*>(context)->depth);
}

void VisitChildren(AstNode* node, int32_t depth) {
  Visit v{depth + 1};
  ForEachAstChildSlot(node, VisitChildSlot, &v);
}

bool EndsFlow(const AstNode* n) {
  return n && (n->kind == AST_RETURN || n->kind == AST_THROW || n->kind == AST_CONTINUE || n->kind == AST_BREAK);
}

// Declarations after the end of the flow stay: another part of the body
// may refer to them.
bool IsDeclaration(const AstNode* n) { return n && (n->kind == AST_FUNCTION || n->kind == AST_CLASS); }

bool IsPureStatement(const AstNode* n) {
  if (!n || n->kind != AST_EXPRESSION_STATEMENT) return false;
  const AstNode* e = n->expression_statement.expr;
  return e && (e->kind == AST_IDENTIFIER || e->kind == AST_LITERAL);
}

void ShrinkBlock(AstNode* node) {
  AstNode** items = node->block.items;
  const int32_t old_count = node->block.count;
  int32_t end = -1;
  for (int32_t i = 0; i < old_count && end < 0; i++)
    if (EndsFlow(items[i])) end = i;
  int32_t kept = 0;
  for (int32_t i = 0; i < old_count; i++) {
    if (end >= 0 && i > end && !IsDeclaration(items[i])) {
      FreeAst(items[i]);
      continue;
    }
    items[kept++] = items[i];
  }
  if (kept != old_count) LogInfo("   - block-statement shrunk to %d from %d\n", kept, old_count);
  node->block.count = kept;
  int32_t pure = 0;
  kept = 0;
  for (int32_t i = 0; i < node->block.count; i++) {
    if (IsPureStatement(items[i])) {
      FreeAst(items[i]);
      pure++;
      continue;
    }
    items[kept++] = items[i];
  }
  node->block.count = kept;
  if (pure) LogInfo("   - dropped %d pure expression statement(s)\n", pure);
}

// The literal's value as an int, when it is an int literal that parses.
bool IntLiteralValue(const AstNode* n, int64_t* out) {
  return n && n->kind == AST_LITERAL && n->literal.literal_kind == LIT_INT && n->literal.text &&
         ParseIntLiteral(n->literal.text, out);
}

void EliminateDeadCodeAt(AstNode** slot, int32_t depth) {
  AstNode* node = *slot;
  if (!node) return;
  if (depth > MAX_DCE_DEPTH) {
    LogInfo("[DCE] Max depth reached at line %d - skipping subtree\n", static_cast<int>(node->line));
    return;
  }
  switch (node->kind) {
    case AST_ITER: {
      EliminateDeadCodeAt(&node->iter.from, depth + 1);
      EliminateDeadCodeAt(&node->iter.to, depth + 1);
      // Only int bounds: any other bound raises when the loop starts.
      int64_t from = 0, to = 0;
      if (IntLiteralValue(node->iter.from, &from) && IntLiteralValue(node->iter.to, &to) && from > to) {
        LogInfo("   - iter-statement removed at line %d (empty range)\n", static_cast<int>(node->line));
        MakeEmptyBlock(node);
        return;
      }
      EliminateDeadCodeAt(&node->iter.body, depth + 1);
      return;
    }
    case AST_BLOCK:
      VisitChildren(node, depth);
      ShrinkBlock(node);
      return;
    case AST_IF: {
      const int truth = LiteralTruthiness(node->if_.cond);
      if (truth >= 0) {
        LogInfo("   - if-statement removed at line %d\n", static_cast<int>(node->line));
        AstNode** taken = truth ? &node->if_.then_branch : &node->if_.else_branch;
        AstNode* keep = *taken;
        *taken = nullptr;
        if (keep) {
          *slot = keep;
          FreeAst(node);
        } else {
          MakeEmptyBlock(node);
        }
        return;
      }
      EliminateDeadCodeAt(&node->if_.then_branch, depth + 1);
      EliminateDeadCodeAt(&node->if_.else_branch, depth + 1);
      return;
    }
    case AST_WHILE:
      if (!node->while_.is_do_while && LiteralTruthiness(node->while_.cond) == 0) {
        LogInfo("   - while-statement removed at line %d\n", static_cast<int>(node->line));
        MakeEmptyBlock(node);
        return;
      }
      EliminateDeadCodeAt(&node->while_.body, depth + 1);
      return;
    case AST_FOR:
      if (node->for_.cond && LiteralTruthiness(node->for_.cond) == 0) {
        AstNode* init = node->for_.init;
        node->for_.init = nullptr;
        MakeEmptyBlock(node);
        if (init && !AppendAstChild(node, init)) FreeAst(init);
        return;
      }
      VisitChildren(node, depth);
      return;
    default:
      VisitChildren(node, depth);
      return;
  }
}

}  // namespace

AstNode* EliminateDeadCode(AstNode* root) {
  EliminateDeadCodeAt(&root, 0);
  return root;
}

}  // namespace kestro
