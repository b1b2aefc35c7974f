// The syntax-tree utilities: node creation against the per-file budget, deep
// copy, freeing, the child walkers, the static-truth test and the block
// append used when inline functions are expanded.
#include "frontend/ast.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/log.h"
#include "frontend/compile_error.h"
#include "frontend/lexer.h"

namespace kestro {

// Builds, copies, walks and frees the nodes of a syntax tree in which a parent owns its children,
// strings and arrays. Creation and copying both go through NewAstNode, which counts into this
// total and flags the compile when the per-file limit is passed. CloneAstNode and CloneFields call
// each other down the tree, as do FreeAst and FreeFields, while the two public walkers share one
// switch and hand out direct children only. Those switches must agree on what each kind owns, so a
// new owned field has to be added to copying, freeing and, if it is a child, walking.
uint64_t g_ast_node_count = 0;

namespace {

// Borrowed pointer, neither copied nor freed here, so the string must stay alive for as long as
// nodes are being created. Null is allowed and makes the limit message print "<source>".
const char* g_ast_file_name = nullptr;

// ---- copying helpers ------------------------------------------------------
// A failed allocation has already raised OutOfMemory; it also flags the
// compile so that a partly copied tree is never compiled.

char* CopyString(const char* text) {
  // Null stays null without flagging an error, so an absent name and an empty one remain distinct:
  // "" still gets a one-byte allocation.
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  // The zeroed extra byte is the terminator, because the copy below moves only n bytes. For "abc",
  // four bytes are allocated, three are copied and the fourth is already zero.
  char* copy = static_cast<char*>(AllocZeroed(n + 1));
  if (!copy) {
    FlagCompileError();
    return nullptr;
  }
  std::memcpy(copy, text, n);
  return copy;
}

// Copies flat data such as type ids or enum values, where the bytes hold no pointers that would
// need their own copies. A null source or a count of zero or less gives null and is not an error;
// only a failed allocation flags the compile.
void* CopyBlock(const void* data, int32_t count, size_t element_size) {
  if (!data || count <= 0) return nullptr;
  void* copy = AllocArray(element_size, static_cast<uint64_t>(count));
  if (!copy) {
    FlagCompileError();
    return nullptr;
  }
  std::memcpy(copy, data, element_size * static_cast<size_t>(count));
  return copy;
}

// An array of count owned strings (entries may be null).
char** CopyStrings(char* const* strings, int32_t count) {
  if (!strings || count <= 0) return nullptr;
  char** copy = static_cast<char**>(AllocArray(sizeof(char*), static_cast<uint64_t>(count)));
  if (!copy) {
    FlagCompileError();
    return nullptr;
  }
  // Positions are kept: a null entry, or one whose copy failed, stays as a null at the same index,
  // so parallel arrays such as parameter names and types still line up.
  for (int32_t i = 0; i < count; i++) copy[i] = CopyString(strings[i]);
  return copy;
}

// A list of count owned nodes.
AstNode** CloneList(AstNode* const* items, int32_t count) {
  if (!items || count <= 0) return nullptr;
  AstNode** copy = static_cast<AstNode**>(AllocArray(sizeof(AstNode*), static_cast<uint64_t>(count)));
  if (!copy) {
    FlagCompileError();
    return nullptr;
  }
  // Recurses through CloneAstNode, so each item brings its whole subtree. A child that could not
  // be copied leaves a null entry rather than shortening the list, which the walkers and FreeList
  // both tolerate.
  for (int32_t i = 0; i < count; i++) copy[i] = CloneAstNode(items[i]);
  return copy;
}

// ---- freeing helpers -------------------------------------------------------

void FreeStrings(char** strings, int32_t count) {
  // A null array is accepted whatever count says. Copies of functions, imports and enums keep the
  // source's count even when a string array came back null, so the count alone must not be trusted
  // to mean there are entries.
  if (!strings) return;
  for (int32_t i = 0; i < count; i++) std::free(strings[i]);
  std::free(strings);
}

// Frees every subtree in the list and then the array itself. The count must cover all filled
// entries, since anything beyond it would leak; null entries are harmless because FreeAst ignores
// them.
void FreeList(AstNode** items, int32_t count) {
  if (!items) return;
  for (int32_t i = 0; i < count; i++) FreeAst(items[i]);
  std::free(items);
}

// ---- the walk shared by both walkers ----------------------------------------

template <class Visit>
inline void VisitSlot(AstNode** slot, Visit& visit) {
  // Empty optional children, such as a missing else branch, are filtered here, so a visitor can
  // dereference the slot without a null test. It receives the address of the parent's pointer,
  // which is what lets a slot callback replace the child in place.
  if (*slot) visit(slot);
}

// The array pointer and count are taken by value before the first visit. A visitor may replace an
// entry, but it must not resize the list being walked, because the loop would carry on with the
// old array and the old count.
template <class Visit>
inline void VisitList(AstNode** items, int32_t count, Visit& visit) {
  if (!items) return;
  for (int32_t i = 0; i < count; i++) VisitSlot(&items[i], visit);
}

// Presents the direct children of one node in a fixed order and does not descend; a callback that
// wants the whole tree must call the walker again on each child. Kinds that share a union layout
// share a case, as return, throw and yield do. Non-owning links such as a call's resolved_callee
// are not children and are not visited.
template <class Visit>
void WalkChildren(AstNode* node, bool with_member_property, Visit& visit) {
  if (!node) return;
  switch (node->kind) {
    case AST_FUNCTION:
      VisitSlot(&node->function.body, visit);
      VisitSlot(&node->function.inline_expr, visit);
      break;
    case AST_LET:
      VisitSlot(&node->let.init, visit);
      break;
    case AST_CONST:
      VisitSlot(&node->const_.value, visit);
      break;
    case AST_BLOCK:
    case AST_ARRAY_LITERAL:
      VisitList(node->block.items, node->block.count, visit);
      break;
    case AST_RETURN:
    case AST_THROW:
    case AST_YIELD:
      VisitSlot(&node->return_.value, visit);
      break;
    case AST_EXPRESSION_STATEMENT:
    case AST_BREAKPOINT:
      VisitSlot(&node->expression_statement.expr, visit);
      break;
    case AST_GUARD:
    case AST_AWAIT:
      VisitSlot(&node->guard.operand, visit);
      break;
    case AST_MEMBER:
      VisitSlot(&node->member.object, visit);
      // The property is the one child on which the two walkers differ: ForEachAstChild reports
      // only the object of a member access, while ForEachAstChildSlot reports the object and then
      // the property.
      if (with_member_property) VisitSlot(&node->member.property, visit);
      break;
    case AST_IF:
      VisitSlot(&node->if_.cond, visit);
      VisitSlot(&node->if_.then_branch, visit);
      VisitSlot(&node->if_.else_branch, visit);
      break;
    case AST_TERNARY:
      VisitSlot(&node->ternary.cond, visit);
      VisitSlot(&node->ternary.then_expr, visit);
      VisitSlot(&node->ternary.else_expr, visit);
      break;
    case AST_WHILE:
      VisitSlot(&node->while_.cond, visit);
      VisitSlot(&node->while_.body, visit);
      break;
    case AST_INDEX:
      VisitSlot(&node->index.object, visit);
      VisitSlot(&node->index.index, visit);
      break;
    case AST_ASSIGN:
      VisitSlot(&node->assign.target, visit);
      VisitSlot(&node->assign.value, visit);
      break;
    case AST_FOR:
      VisitSlot(&node->for_.init, visit);
      VisitSlot(&node->for_.cond, visit);
      // The step is visited before the body, in field order and not in the order a loop runs, so a
      // callback that tracks execution order has to handle for loops itself.
      VisitSlot(&node->for_.step, visit);
      VisitSlot(&node->for_.body, visit);
      break;
    case AST_BINARY:
      VisitSlot(&node->binary.left, visit);
      VisitSlot(&node->binary.right, visit);
      break;
    case AST_UNARY:
      VisitSlot(&node->unary.operand, visit);
      break;
    case AST_CAST:
      VisitSlot(&node->cast.operand, visit);
      break;
    case AST_OBJECT_LITERAL:
      if (node->object_literal.entries) {
        for (int32_t i = 0; i < node->object_literal.count; i++) {
          VisitSlot(&node->object_literal.entries[i].value, visit);
        }
      }
      break;
    case AST_SWITCH:
      VisitSlot(&node->switch_.subject, visit);
      if (node->switch_.cases) {
        for (int32_t i = 0; i < node->switch_.case_count; i++) {
          SwitchCase* c = node->switch_.cases[i];
          // Case entries can be null, for example when copying one case ran out of memory, so they
          // are skipped here just as they are when freeing.
          if (!c) continue;
          VisitList(c->values, c->value_count, visit);
          VisitList(c->body, c->body_count, visit);
        }
      }
      VisitList(node->switch_.default_body, node->switch_.default_count, visit);
      break;
    case AST_FOREACH:
      VisitSlot(&node->foreach.iterable, visit);
      VisitSlot(&node->foreach.body, visit);
      break;
    case AST_CALL:
      VisitSlot(&node->call.callee, visit);
      VisitList(node->call.args, node->call.arg_count, visit);
      break;
    case AST_ITER:
      VisitSlot(&node->iter.from, visit);
      VisitSlot(&node->iter.to, visit);
      VisitSlot(&node->iter.body, visit);
      break;
    case AST_TRY:
      VisitSlot(&node->try_.body, visit);
      VisitSlot(&node->try_.catch_body, visit);
      VisitSlot(&node->try_.finally_body, visit);
      break;
    case AST_CLASS:
      VisitList(node->class_.members, node->class_.member_count, visit);
      VisitList(node->class_.fields, node->class_.field_count, visit);
      break;
    case AST_NEW:
      VisitSlot(&node->new_.class_expr, visit);
      VisitList(node->new_.args, node->new_.arg_count, visit);
      VisitSlot(&node->new_.init_block, visit);
      break;
    default:  // no children: literals, identifiers, jumps, imports, exports, enums, bad kinds
      break;
  }
}

// Fills the kind's fields of `copy` (whose union already holds a bitwise
// copy of the source's) with owned copies of everything the source owns.
void CloneFields(const AstNode* node, AstNode* copy) {
  // Until its case has run, the copy's pointers are still the source's own. Every owned pointer
  // must therefore be overwritten, even with null; one left out would be shared by both trees and
  // freed twice. Scalars need no line here unless the copy should start with a different value.
  switch (node->kind) {
    case AST_FUNCTION: {
      const AstFunctionFields& f = node->function;
      AstFunctionFields& c = copy->function;
      c.name = CopyString(f.name);
      c.param_names = CopyStrings(f.param_names, f.param_count);
      c.body = CloneAstNode(f.body);
      // Not carried over from the source: the copied function starts with this flag cleared,
      // whatever the original had recorded.
      c.falls_off_end = 0;
      c.inline_expr = CloneAstNode(f.inline_expr);
      c.param_types = static_cast<uint32_t*>(CopyBlock(f.param_types, f.param_count, sizeof(uint32_t)));
      c.param_type_names = CopyStrings(f.param_type_names, f.param_count);
      c.return_type_name = CopyString(f.return_type_name);
      break;
    }
    case AST_LET:
      copy->let.name = CopyString(node->let.name);
      copy->let.init = CloneAstNode(node->let.init);
      break;
    case AST_BLOCK:
    case AST_ARRAY_LITERAL:
      copy->block.items = CloneList(node->block.items, node->block.count);
      // The count came over with the bitwise copy, so it must be cleared when there is no array.
      // With a stale count of 3 and null items, AppendAstChild would grow the list to four entries
      // and store the new child at index 3, leaving three entries that were never filled.
      if (!copy->block.items) copy->block.count = 0;
      break;
    case AST_RETURN:
    case AST_THROW:
    case AST_YIELD:
      copy->return_.value = CloneAstNode(node->return_.value);
      break;
    case AST_IMPORT: {
      const AstImportFields& f = node->import_;
      AstImportFields& c = copy->import_;
      c.module = CopyString(f.module);
      c.import_types = static_cast<uint32_t*>(CopyBlock(f.import_types, f.count, sizeof(uint32_t)));
      c.version = CopyString(f.version);
      c.fingerprint = CopyString(f.fingerprint);
      c.names = CopyStrings(f.names, f.count);
      c.aliases = CopyStrings(f.aliases, f.count);
      break;
    }
    case AST_IF:
      copy->if_.cond = CloneAstNode(node->if_.cond);
      copy->if_.then_branch = CloneAstNode(node->if_.then_branch);
      copy->if_.else_branch = CloneAstNode(node->if_.else_branch);
      break;
    case AST_WHILE:
      copy->while_.cond = CloneAstNode(node->while_.cond);
      copy->while_.body = CloneAstNode(node->while_.body);
      break;
    case AST_FOR:
      copy->for_.init = CloneAstNode(node->for_.init);
      copy->for_.cond = CloneAstNode(node->for_.cond);
      copy->for_.step = CloneAstNode(node->for_.step);
      copy->for_.body = CloneAstNode(node->for_.body);
      break;
    case AST_EXPRESSION_STATEMENT:
    case AST_BREAKPOINT:
      copy->expression_statement.expr = CloneAstNode(node->expression_statement.expr);
      break;
    case AST_EXPORT: {
      const AstExportFields& f = node->export_;
      AstExportFields& c = copy->export_;
      // Cleared first so that the early exits below cannot leave the copy pointing at the source's
      // arrays.
      c.names = nullptr;
      c.aliases = nullptr;
      c.export_attributes = nullptr;
      if (f.count <= 0) {
        c.count = 0;
        break;
      }
      c.names = static_cast<char**>(AllocArray(sizeof(char*), static_cast<uint64_t>(f.count)));
      c.aliases = static_cast<char**>(AllocArray(sizeof(char*), static_cast<uint64_t>(f.count)));
      c.export_attributes =
          static_cast<uint32_t*>(AllocArray(sizeof(uint32_t), static_cast<uint64_t>(f.count)));
      // The three arrays run in parallel under one count, so they are kept all together or not at
      // all. Freeing the ones that failed is fine, as free accepts null, and the zero count makes
      // the copy a valid empty export.
      if (!c.names || !c.aliases || !c.export_attributes) {
        std::free(c.names);
        std::free(c.aliases);
        std::free(c.export_attributes);
        c.names = c.aliases = nullptr;
        c.export_attributes = nullptr;
        c.count = 0;
        FlagCompileError();
        break;
      }
      for (int32_t i = 0; i < f.count; i++) {
        const char* name = f.names ? f.names[i] : nullptr;
        const char* alias = f.aliases ? f.aliases[i] : nullptr;
        c.names[i] = CopyString(name);
        // An export without a separate alias may store the same pointer in both arrays. That
        // sharing is reproduced instead of making a second string, because FreeFields compares the
        // two pointers to decide whether one or two strings need freeing.
        c.aliases[i] = (alias == name) ? c.names[i] : CopyString(alias);
        if (f.export_attributes) c.export_attributes[i] = f.export_attributes[i];
      }
      break;
    }
    case AST_BINARY:
      copy->binary.left = CloneAstNode(node->binary.left);
      copy->binary.right = CloneAstNode(node->binary.right);
      break;
    case AST_UNARY:
      copy->unary.operand = CloneAstNode(node->unary.operand);
      break;
    case AST_LITERAL:
      copy->literal.text = CopyString(node->literal.text);
      break;
    case AST_OBJECT_LITERAL: {
      const AstObjectLiteralFields& f = node->object_literal;
      AstObjectLiteralFields& c = copy->object_literal;
      c.entries = nullptr;
      // An object literal with no entries gets a null array and a zero count, so the walker,
      // FreeFields and later readers of the count all see the same empty state.
      if (!f.entries || f.count <= 0) {
        c.count = 0;
        break;
      }
      c.entries = static_cast<ObjectEntry*>(AllocArray(sizeof(ObjectEntry), static_cast<uint64_t>(f.count)));
      if (!c.entries) {
        c.count = 0;
        FlagCompileError();
        break;
      }
      for (int32_t i = 0; i < f.count; i++) {
        c.entries[i].key = CopyString(f.entries[i].key);
        c.entries[i].value = CloneAstNode(f.entries[i].value);
      }
      break;
    }
    case AST_SWITCH: {
      const AstSwitchFields& f = node->switch_;
      AstSwitchFields& c = copy->switch_;
      c.subject = CloneAstNode(f.subject);
      // Dropping the source's pointer here lets the test below cover two situations at once: a
      // switch without cases and a failed allocation both arrive with null and get a case count of
      // zero.
      c.cases = nullptr;
      if (f.cases && f.case_count > 0) {
        c.cases = static_cast<SwitchCase**>(AllocArray(sizeof(SwitchCase*), static_cast<uint64_t>(f.case_count)));
        if (!c.cases) FlagCompileError();
      }
      if (c.cases) {
        for (int32_t i = 0; i < f.case_count; i++) {
          const SwitchCase* from = f.cases[i];
          // The slot is left unwritten for a null case, and likewise when the allocation below
          // fails. This counts on AllocArray returning zeroed memory, since walking and freeing
          // both test the entry for null.
          if (!from) continue;
          SwitchCase* to = static_cast<SwitchCase*>(AllocZeroed(sizeof(SwitchCase)));
          if (!to) {
            FlagCompileError();
            continue;
          }
          to->values = CloneList(from->values, from->value_count);
          // A new SwitchCase starts zeroed and not as a bitwise copy, so its counts have to be set
          // by hand. Taking them from the result of the copy keeps a count from outliving its
          // list.
          to->value_count = to->values ? from->value_count : 0;
          to->body = CloneList(from->body, from->body_count);
          to->body_count = to->body ? from->body_count : 0;
          c.cases[i] = to;
        }
      } else {
        c.case_count = 0;
      }
      c.default_body = CloneList(f.default_body, f.default_count);
      if (!c.default_body) c.default_count = 0;
      break;
    }
    case AST_FOREACH:
      copy->foreach.var_name = CopyString(node->foreach.var_name);
      copy->foreach.second_var_name = CopyString(node->foreach.second_var_name);
      copy->foreach.iterable = CloneAstNode(node->foreach.iterable);
      copy->foreach.body = CloneAstNode(node->foreach.body);
      break;
    case AST_CONST:
      copy->const_.name = CopyString(node->const_.name);
      copy->const_.value = CloneAstNode(node->const_.value);
      break;
    case AST_IDENTIFIER:
      copy->identifier.name = CopyString(node->identifier.name);
      // The copy begins with a zero hash instead of inheriting the source's value, so code that
      // reads the hash cannot assume it is filled in on a freshly cloned identifier.
      copy->identifier.name_hash = 0;
      break;
    case AST_CALL:
      // resolved_callee stays the very same reference.
      copy->call.callee = CloneAstNode(node->call.callee);
      copy->call.args = CloneList(node->call.args, node->call.arg_count);
      if (!copy->call.args) copy->call.arg_count = 0;
      break;
    case AST_MEMBER:
      copy->member.object = CloneAstNode(node->member.object);
      copy->member.property = CloneAstNode(node->member.property);
      break;
    case AST_INDEX:
      copy->index.object = CloneAstNode(node->index.object);
      copy->index.index = CloneAstNode(node->index.index);
      break;
    case AST_ITER:
      copy->iter.var_name = CopyString(node->iter.var_name);
      copy->iter.from = CloneAstNode(node->iter.from);
      copy->iter.to = CloneAstNode(node->iter.to);
      copy->iter.body = CloneAstNode(node->iter.body);
      break;
    case AST_GUARD:
    case AST_AWAIT:
      copy->guard.operand = CloneAstNode(node->guard.operand);
      break;
    case AST_CAST:
      copy->cast.operand = CloneAstNode(node->cast.operand);
      break;
    case AST_TRY:
      copy->try_.body = CloneAstNode(node->try_.body);
      copy->try_.catch_var = CopyString(node->try_.catch_var);
      copy->try_.catch_body = CloneAstNode(node->try_.catch_body);
      copy->try_.finally_body = CloneAstNode(node->try_.finally_body);
      break;
    case AST_TERNARY:
      copy->ternary.cond = CloneAstNode(node->ternary.cond);
      copy->ternary.then_expr = CloneAstNode(node->ternary.then_expr);
      copy->ternary.else_expr = CloneAstNode(node->ternary.else_expr);
      break;
    case AST_CLASS:
      copy->class_.name = CopyString(node->class_.name);
      copy->class_.members = CloneList(node->class_.members, node->class_.member_count);
      // Members and fields are separate lists with separate counts, so one can be empty or fail to
      // copy without affecting the other.
      if (!copy->class_.members) copy->class_.member_count = 0;
      copy->class_.fields = CloneList(node->class_.fields, node->class_.field_count);
      if (!copy->class_.fields) copy->class_.field_count = 0;
      copy->class_.base_name = CopyString(node->class_.base_name);
      break;
    case AST_ASSIGN:
      copy->assign.target = CloneAstNode(node->assign.target);
      copy->assign.value = CloneAstNode(node->assign.value);
      break;
    case AST_NEW:
      copy->new_.class_expr = CloneAstNode(node->new_.class_expr);
      copy->new_.args = CloneList(node->new_.args, node->new_.arg_count);
      if (!copy->new_.args) copy->new_.arg_count = 0;
      copy->new_.init_block = CloneAstNode(node->new_.init_block);
      break;
    case AST_ENUM:
      copy->enum_.name = CopyString(node->enum_.name);
      copy->enum_.member_names = CopyStrings(node->enum_.member_names, node->enum_.count);
      copy->enum_.member_values =
          static_cast<int32_t*>(CopyBlock(node->enum_.member_values, node->enum_.count, sizeof(int32_t)));
      break;
    default:  // AST_CONTINUE, AST_THIS, AST_BREAK: nothing owned
      break;
  }
}

// Releases what the node owns but not the node or its label, which FreeAst handles. Each case
// mirrors the matching one in CloneFields: whatever is duplicated there must be released here, and
// anything shared must be left alone.
void FreeFields(AstNode* node) {
  switch (node->kind) {
    case AST_FUNCTION: {
      AstFunctionFields& f = node->function;
      std::free(f.name);
      FreeStrings(f.param_names, f.param_count);
      FreeAst(f.body);
      FreeAst(f.inline_expr);
      std::free(f.param_types);
      FreeStrings(f.param_type_names, f.param_count);
      std::free(f.return_type_name);
      break;
    }
    case AST_LET:
      std::free(node->let.name);
      FreeAst(node->let.init);
      break;
    case AST_BLOCK:
    case AST_ARRAY_LITERAL:
      FreeList(node->block.items, node->block.count);
      break;
    case AST_RETURN:
    case AST_THROW:
    case AST_YIELD:
      FreeAst(node->return_.value);
      break;
    case AST_IMPORT: {
      AstImportFields& f = node->import_;
      std::free(f.module);
      std::free(f.import_types);
      std::free(f.version);
      std::free(f.fingerprint);
      FreeStrings(f.names, f.count);
      FreeStrings(f.aliases, f.count);
      break;
    }
    case AST_IF:
      FreeAst(node->if_.cond);
      FreeAst(node->if_.then_branch);
      FreeAst(node->if_.else_branch);
      break;
    case AST_WHILE:
      FreeAst(node->while_.cond);
      FreeAst(node->while_.body);
      break;
    case AST_FOR:
      FreeAst(node->for_.init);
      FreeAst(node->for_.cond);
      FreeAst(node->for_.step);
      FreeAst(node->for_.body);
      break;
    case AST_EXPRESSION_STATEMENT:
    case AST_BREAKPOINT:
      FreeAst(node->expression_statement.expr);
      break;
    case AST_EXPORT: {
      AstExportFields& f = node->export_;
      for (int32_t i = 0; i < f.count; i++) {
        char* name = f.names ? f.names[i] : nullptr;
        char* alias = f.aliases ? f.aliases[i] : nullptr;
        // When both entries are the same pointer the string is freed once, through name. With
        // names[0] and aliases[0] both pointing at one "run", only the second free happens; with
        // "run" and "start" as separate strings, both do.
        if (alias != name) std::free(alias);
        std::free(name);
      }
      std::free(f.names);
      std::free(f.aliases);
      std::free(f.export_attributes);
      break;
    }
    case AST_BINARY:
      FreeAst(node->binary.left);
      FreeAst(node->binary.right);
      break;
    case AST_UNARY:
      FreeAst(node->unary.operand);
      break;
    case AST_LITERAL:
      std::free(node->literal.text);
      break;
    case AST_OBJECT_LITERAL:
      if (node->object_literal.entries) {
        for (int32_t i = 0; i < node->object_literal.count; i++) {
          std::free(node->object_literal.entries[i].key);
          FreeAst(node->object_literal.entries[i].value);
        }
        std::free(node->object_literal.entries);
      }
      break;
    case AST_SWITCH: {
      AstSwitchFields& f = node->switch_;
      FreeAst(f.subject);
      if (f.cases) {
        for (int32_t i = 0; i < f.case_count; i++) {
          SwitchCase* c = f.cases[i];
          // A null case has no lists to release, and its count fields could not even be read.
          if (!c) continue;
          FreeList(c->values, c->value_count);
          FreeList(c->body, c->body_count);
          std::free(c);
        }
        std::free(f.cases);
      }
      FreeList(f.default_body, f.default_count);
      break;
    }
    case AST_FOREACH:
      std::free(node->foreach.var_name);
      std::free(node->foreach.second_var_name);
      FreeAst(node->foreach.iterable);
      FreeAst(node->foreach.body);
      break;
    case AST_CONST:
      std::free(node->const_.name);
      FreeAst(node->const_.value);
      break;
    case AST_IDENTIFIER:
      std::free(node->identifier.name);
      break;
    case AST_CALL:  // never resolved_callee
      FreeAst(node->call.callee);
      FreeList(node->call.args, node->call.arg_count);
      break;
    case AST_MEMBER:
      FreeAst(node->member.object);
      FreeAst(node->member.property);
      break;
    case AST_INDEX:
      FreeAst(node->index.object);
      FreeAst(node->index.index);
      break;
    case AST_ITER:
      std::free(node->iter.var_name);
      FreeAst(node->iter.from);
      FreeAst(node->iter.to);
      FreeAst(node->iter.body);
      break;
    case AST_GUARD:
    case AST_AWAIT:
      FreeAst(node->guard.operand);
      break;
    case AST_CAST:
      FreeAst(node->cast.operand);
      break;
    case AST_TRY:
      FreeAst(node->try_.body);
      std::free(node->try_.catch_var);
      FreeAst(node->try_.catch_body);
      FreeAst(node->try_.finally_body);
      break;
    case AST_TERNARY:
      FreeAst(node->ternary.cond);
      FreeAst(node->ternary.then_expr);
      FreeAst(node->ternary.else_expr);
      break;
    case AST_CLASS:
      std::free(node->class_.name);
      FreeList(node->class_.members, node->class_.member_count);
      FreeList(node->class_.fields, node->class_.field_count);
      std::free(node->class_.base_name);
      break;
    case AST_ASSIGN:
      FreeAst(node->assign.target);
      FreeAst(node->assign.value);
      break;
    case AST_NEW:
      FreeAst(node->new_.class_expr);
      FreeList(node->new_.args, node->new_.arg_count);
      FreeAst(node->new_.init_block);
      break;
    case AST_ENUM:
      std::free(node->enum_.name);
      FreeStrings(node->enum_.member_names, node->enum_.count);
      std::free(node->enum_.member_values);
      break;
    default:
      break;
  }
}

}  // namespace

// Returns a zeroed node, so all child pointers and counts start out empty and a half-filled node
// can already be passed to FreeAst. The caller owns the result and must handle null, which is
// returned only when the allocation fails.
AstNode* NewAstNode(uint32_t kind) {
  // Clones are counted as well, and FreeAst does not lower the total, so copies that are made and
  // later discarded still use up the budget.
  g_ast_node_count++;
  // The limit itself is still allowed; the first node beyond it triggers the message. Testing
  // CompileErrorFlag keeps the report from being repeated for every further node, or printed on
  // top of an earlier error. The node is created regardless, so callers see the failure through
  // the flag and not through a null result.
  if (g_ast_node_count > MAX_AST_NODES_PER_FILE && !CompileErrorFlag) {
    LogError(
        "%s: too many syntax nodes in one file (limit %d).\n"
        "  This budget is per source file and is not shared with imports.\n"
        "  Split this file into modules and import them.\n",
        g_ast_file_name ? g_ast_file_name : "<source>", static_cast<int>(MAX_AST_NODES_PER_FILE));
    FlagCompileError();
  }
  AstNode* node = static_cast<AstNode*>(AllocZeroed(sizeof(AstNode)));
  if (!node) {
    FlagCompileError();
    return nullptr;
  }
  node->kind = kind;
  return node;
}

// Makes an independent deep copy by recursion, so stack use grows with the nesting depth. A child
// that fails to copy becomes null while its parent is still returned, so a non-null result does
// not prove the copy is complete; the compile error flag does tell. The caller owns the returned
// tree.
AstNode* CloneAstNode(const AstNode* node) {
  if (!node) return nullptr;
  AstNode* copy = NewAstNode(node->kind);
  if (!copy) return nullptr;
  // The fields ahead of the union are set one at a time because the block copy further down begins
  // at the union. The label in particular needs its own string, since FreeAst releases it for
  // every node.
  copy->line = node->line;
  copy->column = node->column;
  copy->end_line = node->end_line;
  copy->end_column = node->end_column;
  copy->type = node->type;
  copy->label = CopyString(node->label);
  // With an unknown kind there is no telling which union bytes are owned pointers, so none are
  // copied. The caller gets a node with position, type and label but a zeroed body, which FreeAst
  // can release without touching the source.
  if (node->kind >= AST_KIND_COUNT) {
    LogError("Unhandled AST node type %d\n", static_cast<int>(node->kind));
    FlagCompileError();
    return copy;
  }
  // Scalars come over bitwise; CloneFields then replaces every owned pointer.
  std::memcpy(static_cast<void*>(&copy->function), &node->function, sizeof(AstNode) - offsetof(AstNode, function));
  // Must directly follow the block copy: until it has run, both nodes hold the same pointers, and
  // freeing the copy would destroy the source's children.
  CloneFields(node, copy);
  return copy;
}

// Frees the node and everything below it. Each node must have a single owner, because one
// reachable from two parents would be freed twice; a caller that detaches a child to keep it has
// to null the parent's slot first.
void FreeAst(AstNode* node) {
  if (!node) return;
  std::free(node->label);
  // The label can be freed for any kind, but the union cannot be interpreted for an unknown one,
  // so whatever it points to is left allocated and only the node itself is released.
  if (node->kind >= AST_KIND_COUNT) {
    std::printf("Warning: Unknown AST node type in FreeAst: %d\n", static_cast<int>(node->kind));
    std::free(node);
    return;
  }
  FreeFields(node);
  std::free(node);
}

// Passes each child by value, so the callback can inspect or change a child but cannot swap it for
// another node in the parent.
void ForEachAstChild(AstNode* node, AstChildCallback callback, void* context) {
  if (!node || !callback) return;
  auto visit = [callback, context](AstNode** slot) { callback(*slot, context); };
  WalkChildren(node, false, visit);
}

// Passes the address of each child pointer so the callback can replace the child. The walker does
// not free a node that is replaced, so the callback must dispose of it or keep it. A new node
// stored in the slot is not visited by this walk.
void ForEachAstChildSlot(AstNode* node, AstChildSlotCallback callback, void* context) {
  if (!node || !callback) return;
  auto visit = [callback, context](AstNode** slot) { callback(slot, context); };
  WalkChildren(node, true, visit);
}

// Answers whether a condition is known to be true without running anything. False means only "not
// proven", never "known to be false": a variable, or a literal that is neither an integer nor a
// boolean, gives false too. A null node counts as true, which suits a loop written without a
// condition.
bool IsTruthyLiteral(const AstNode* node) {
  if (!node) return true;
  if (node->kind != AST_LITERAL) return false;
  switch (node->literal.literal_kind) {
    case LIT_INT: {
      int64_t value = 0;
      // Text that does not parse is treated as not proven. "7" gives true, while "0" parses
      // successfully but fails the second test.
      return ParseIntLiteral(node->literal.text, &value) && value != 0;
    }
    case LIT_BOOL:
      return node->literal.text && std::strcmp(node->literal.text, "true") == 0;
    default:
      return false;
  }
}

void SetAstFileName(const char* name) { g_ast_file_name = name; }

// Adds child at the end of the list, taking ownership only when it returns true; on false the
// caller still has to free it. The kind is not checked, so block must be a node that uses the list
// layout, that is, a block or an array literal.
bool AppendAstChild(AstNode* block, AstNode* child) {
  if (!block) return false;
  AstListFields& list = block->block;
  // A negative count is treated as an empty list, which keeps the size calculation and the index
  // below in range.
  int32_t count = list.count < 0 ? 0 : list.count;
  AstNode** items = list.items;
  // Grows by exactly one pointer through a local variable, so the node's fields stay unchanged if
  // this fails. With a count of 2 it asks for three pointers, stores the child at index 2 and ends
  // with a count of 3.
  if (!ResizeAccounted(&items, (static_cast<uint64_t>(count) + 1) * sizeof(AstNode*))) return false;
  items[count] = child;
  list.items = items;
  list.count = count + 1;
  return true;
}

}  // namespace kestro
