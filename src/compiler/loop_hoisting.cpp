// Loop-invariant code motion over the syntax tree (optimisation only): in
// every function, `let` declarations of a loop body whose value does not
// change between iterations move in front of the loop, and invariant
// subexpressions that a loop evaluates are computed once into "__cse_%d"
// temporaries declared in front of it, one temporary per distinct
// expression.
//
// Moving an expression in front of a loop evaluates it even when the loop
// runs no iteration, and before whatever the first iteration does ahead of
// it. So only expressions that can neither raise nor have an effect move:
// the analyser's types alone do not prove that (nil narrowing and types
// joined in walk order describe the loop body, not the loop entry), so
// every name such an expression reads must be a local declared once,
// in scope at the loop, never written again, whose initial value has a
// type known for certain; built-in calls move only while the host has
// switched no module off.
#include <cstdio>
#include <cstring>

#include "compiler/compile_hooks.h"
#include "compiler/compiler.h"
#include "core/alloc.h"
#include "core/fiber.h"
#include "core/log.h"
#include "core/value.h"
#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/token.h"
#include "vm/embedding.h"
#include "vm/vm_instance.h"

namespace kestro {
namespace {

inline constexpr int32_t LOOP_NAME_CAPACITY = 128;
inline constexpr int32_t MAX_KNOWN_NAMES = 256;
inline constexpr int32_t MAX_HOISTED = 16;
inline constexpr int32_t NODE_COUNT_STOP = 65;
inline constexpr int32_t MIN_CANDIDATE_NODES = 4;
// Hoisted temporaries take local slots, which are never reused: a function
// gets new ones only while its own declarations leave this many of the 128
// slots free for the compiler's temporaries.
inline constexpr int32_t RESERVED_SLOTS = 32;
inline constexpr uint32_t TYPE_SCALARS = 0x9E;  // char, float, int, string, bool

// ---- Name lists ----------------------------------------------------------------

// Borrowed name texts of the tree, at most LOOP_NAME_CAPACITY.
struct NameList {
  const char* names[LOOP_NAME_CAPACITY];
  int32_t count;
  bool overflow;
};

struct LoopNames {
  NameList assigned;  // every name the loop may change
  NameList declared;  // every name the loop declares
};

bool SameName(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool ListHas(const NameList* list, const char* name) {
  for (int32_t i = 0; i < list->count; i++)
    if (SameName(list->names[i], name)) return true;
  return false;
}

void ListAdd(NameList* list, const char* name) {
  if (!name || !*name || ListHas(list, name)) return;
  if (list->count == LOOP_NAME_CAPACITY) {
    list->overflow = true;
    return;
  }
  list->names[list->count++] = name;
}

void ListRemove(NameList* list, const char* name) {
  for (int32_t i = 0; i < list->count; i++) {
    if (!SameName(list->names[i], name)) continue;
    for (int32_t j = i + 1; j < list->count; j++) list->names[j - 1] = list->names[j];
    list->count--;
    return;
  }
}

// The variable an assignment or ++/-- changes: the root identifier of the
// target, through member and index access.
const char* RootName(const AstNode* target) {
  while (target) {
    if (target->kind == AST_IDENTIFIER) return target->identifier.name;
    if (target->kind == AST_MEMBER) {
      target = target->member.object;
    } else if (target->kind == AST_INDEX) {
      target = target->index.object;
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

bool IsIncDec(const AstNode* n) {
  return n->kind == AST_UNARY && (n->unary.op == TOKEN_PLUS_PLUS || n->unary.op == TOKEN_MINUS_MINUS);
}

void CollectLoopNames(AstNode* node, void* context) {
  LoopNames* names = static_cast<LoopNames*>(context);
  switch (node->kind) {
    case AST_LET:
    case AST_CONST: {
      const char* name = node->kind == AST_LET ? node->let.name : node->const_.name;
      if (ListHas(&names->declared, name)) ListAdd(&names->assigned, name);
      ListAdd(&names->declared, name);
      break;
    }
    case AST_UNARY:
      if (IsIncDec(node)) ListAdd(&names->assigned, RootName(node->unary.operand));
      break;
    case AST_ASSIGN: ListAdd(&names->assigned, RootName(node->assign.target)); break;
    case AST_FOREACH:
      ListAdd(&names->assigned, node->foreach.var_name);
      ListAdd(&names->assigned, node->foreach.second_var_name);
      break;
    case AST_ITER: ListAdd(&names->assigned, node->iter.var_name); break;
    case AST_TRY: ListAdd(&names->assigned, node->try_.catch_var); break;
    default: break;
  }
  ForEachAstChild(node, CollectLoopNames, context);
}

// ---- What the function knows of its names ------------------------------------------

// One name a function declares (a parameter or a declaration of its body).
struct NameFact {
  const char* name;       // borrowed
  int32_t declarations;   // parameters and declarations outside nested functions
  bool written;           // assigned, stepped or a loop or catch variable, nested functions included
  bool visible;           // declared in front of the statement being handled, in an enclosing block
  uint32_t certain_type;  // the one type every value of the name has; 0 when not known for certain
};

// The function's known names with what the hoisting needs of each.
struct FunctionFacts {
  NameFact names[MAX_KNOWN_NAMES];
  int32_t count;
  bool overflow;
  int32_t slots;       // local slots the function's own declarations take
  int32_t temporaries;  // hoisted temporaries added so far
  bool calls_allowed;  // built-in calls may move
};

NameFact* FindFact(FunctionFacts* facts, const char* name) {
  if (!name) return nullptr;
  for (int32_t i = 0; i < facts->count; i++)
    if (SameName(facts->names[i].name, name)) return &facts->names[i];
  return nullptr;
}

void DeclareName(FunctionFacts* facts, const char* name, bool written) {
  if (!name || !*name) return;
  facts->slots++;
  NameFact* fact = FindFact(facts, name);
  if (!fact) {
    if (facts->count == MAX_KNOWN_NAMES) {
      facts->overflow = true;
      return;
    }
    fact = &facts->names[facts->count++];
    *fact = NameFact{name, 0, false, false, 0};
  }
  fact->declarations++;
  if (written) fact->written = true;
}

// Declarations of a body, not entering nested functions or classes.
void CollectDeclarations(AstNode* node, void* context) {
  FunctionFacts* facts = static_cast<FunctionFacts*>(context);
  switch (node->kind) {
    case AST_FUNCTION:
    case AST_CLASS:
      return;
    case AST_LET: DeclareName(facts, node->let.name, node->let.is_global != 0); break;
    case AST_CONST: DeclareName(facts, node->const_.name, false); break;
    case AST_FOREACH:
      DeclareName(facts, node->foreach.var_name, true);
      DeclareName(facts, node->foreach.second_var_name, true);
      facts->slots += 2;  // the iteration state
      break;
    case AST_ITER:
      DeclareName(facts, node->iter.var_name, true);
      facts->slots += 1;  // the bound
      break;
    case AST_TRY: DeclareName(facts, node->try_.catch_var, true); break;
    default: break;
  }
  ForEachAstChild(node, CollectDeclarations, context);
}

void MarkWritten(FunctionFacts* facts, const char* name) {
  if (NameFact* fact = FindFact(facts, name)) fact->written = true;
}

// Writes anywhere in the body, nested functions included.
void CollectWrites(AstNode* node, void* context) {
  FunctionFacts* facts = static_cast<FunctionFacts*>(context);
  if (IsIncDec(node)) MarkWritten(facts, RootName(node->unary.operand));
  if (node->kind == AST_ASSIGN) MarkWritten(facts, RootName(node->assign.target));
  ForEachAstChild(node, CollectWrites, context);
}

bool AnyModuleDisabled() {
  uint64_t mask = g_current_fiber ? g_current_fiber->permission.disabled_modules : 0;
  if (g_current_vm) mask |= g_current_vm->permission.disabled_modules;
  for (const KestroContext* c = g_context_list; c; c = c->next) mask |= c->permission.disabled_modules;
  return mask != 0;
}

void BuildFacts(AstNode* fn, FunctionFacts* facts) {
  facts->count = 0;
  facts->overflow = false;
  facts->slots = 1;  // the callee or receiver
  facts->temporaries = 0;
  facts->calls_allowed = !AnyModuleDisabled();
  const AstFunctionFields& f = fn->function;
  for (int32_t i = 0; i < f.param_count; i++) {
    DeclareName(facts, f.param_names[i], false);
    // A typed parameter still takes nil: no parameter has a certain type.
    if (NameFact* p = FindFact(facts, f.param_names[i])) p->visible = true;
  }
  CollectDeclarations(f.body, facts);
  CollectWrites(f.body, facts);
}

// ---- Which expressions may move ------------------------------------------------

bool IsNumberType(uint32_t t) { return t != 0 && (t & ~TYPE_NUMBER) == 0; }
bool IsExactly(const AstNode* n, uint32_t t) { return n && n->type == t; }
bool HasNumberType(const AstNode* n) { return n && IsNumberType(n->type); }

bool IsNonZeroNumberLiteral(const AstNode* n, bool allow_bool) {
  if (!n || n->kind != AST_LITERAL || !n->literal.text) return false;
  switch (n->literal.literal_kind) {
    case LIT_INT: {
      int64_t v = 0;
      if (ParseIntLiteral(n->literal.text, &v)) return v != 0;
      return ParseFloatLiteral(n->literal.text) != 0.0;
    }
    case LIT_FLOAT: return ParseFloatLiteral(n->literal.text) != 0.0;
    case LIT_BOOL: return allow_bool && std::strcmp(n->literal.text, "true") == 0;
    default: return false;
  }
}

bool IsPureNumericCall(const AstNode* e) {
  return e->kind == AST_CALL && e->call.pure_call && e->call.numeric_builtin && e->type != 0 &&
         (e->type & ~TYPE_SCALARS) == 0;
}

// Whether the expression may leave the loop by the typed rules.
bool IsHoistable(const AstNode* e) {
  if (!e) return true;
  switch (e->kind) {
    case AST_LITERAL:
    case AST_IDENTIFIER:
      return true;
    case AST_UNARY: {
      const AstNode* x = e->unary.operand;
      if (e->unary.is_postfix || !IsHoistable(x)) return false;
      if (e->unary.op == TOKEN_BANG) return true;
      if (e->unary.op == TOKEN_TILDE) return IsExactly(x, TYPE_INT);
      if (e->unary.op == TOKEN_MINUS) return HasNumberType(x);
      return false;
    }
    case AST_TERNARY:
      return IsHoistable(e->ternary.cond) && IsHoistable(e->ternary.then_expr) && IsHoistable(e->ternary.else_expr);
    case AST_BINARY: {
      const AstNode* l = e->binary.left;
      const AstNode* r = e->binary.right;
      if (!IsHoistable(l) || !IsHoistable(r)) return false;
      switch (e->binary.op) {
        case TOKEN_EQUAL_EQUAL:
        case TOKEN_BANG_EQUAL:
        case TOKEN_AND:
        case TOKEN_OR:
          return true;
        case TOKEN_LESS:
        case TOKEN_GREATER:
        case TOKEN_LESS_EQUAL:
        case TOKEN_GREATER_EQUAL:
        case TOKEN_APPROX:
        case TOKEN_MINUS:
        case TOKEN_STAR:
        case TOKEN_POWER:
          return HasNumberType(l) && HasNumberType(r);
        case TOKEN_PLUS:
          return (HasNumberType(l) && HasNumberType(r)) || (IsExactly(l, TYPE_STRING) && IsExactly(r, TYPE_STRING));
        case TOKEN_SLASH:
        case TOKEN_PERCENT:
          return HasNumberType(l) && IsNonZeroNumberLiteral(r, true);
        case TOKEN_CARET:
        case TOKEN_PIPE:
        case TOKEN_AMPERSAND:
        case TOKEN_SHIFT_LEFT:
        case TOKEN_SHIFT_RIGHT:
        case TOKEN_USHIFT_RIGHT:
          return IsExactly(l, TYPE_INT) && IsExactly(r, TYPE_INT);
        default:
          return false;
      }
    }
    case AST_CALL:
      if (!IsPureNumericCall(e)) return false;
      for (int32_t i = 0; i < e->call.arg_count; i++) {
        const AstNode* a = e->call.args[i];
        if (!a || !HasNumberType(a) || !IsHoistable(a)) return false;
      }
      return true;
    default:
      return false;
  }
}

uint32_t ArithType(uint32_t l, uint32_t r) {
  if (l == TYPE_INT && r == TYPE_INT) return TYPE_INT;
  if (l == TYPE_NUMBER || r == TYPE_NUMBER) return TYPE_NUMBER;
  return TYPE_FLOAT;
}

// The type the expression's value has for certain, when evaluating it can
// neither raise nor change anything; 0 otherwise. TYPE_NUMBER stands for
// "an int or a float". Names count only when visible and certain.
uint32_t SafeType(const AstNode* e, FunctionFacts* facts) {
  if (!e) return 0;
  switch (e->kind) {
    case AST_LITERAL:
      switch (e->literal.literal_kind) {
        case LIT_NIL: return TYPE_NIL;
        case LIT_STRING: return TYPE_STRING;
        case LIT_INT: return TYPE_INT;
        case LIT_FLOAT: return TYPE_FLOAT;
        case LIT_CHAR: return TYPE_CHAR;
        case LIT_BOOL: return TYPE_BOOL;
        default: return 0;
      }
    case AST_IDENTIFIER: {
      const NameFact* fact = FindFact(facts, e->identifier.name);
      return fact && fact->visible ? fact->certain_type : 0;
    }
    case AST_UNARY: {
      if (e->unary.is_postfix) return 0;
      const uint32_t t = SafeType(e->unary.operand, facts);
      if (!t) return 0;
      if (e->unary.op == TOKEN_BANG) return TYPE_BOOL;
      if (e->unary.op == TOKEN_TILDE) return t == TYPE_INT ? TYPE_INT : 0;
      if (e->unary.op == TOKEN_MINUS) return IsNumberType(t) ? t : 0;
      return 0;
    }
    case AST_TERNARY: {
      const uint32_t c = SafeType(e->ternary.cond, facts);
      const uint32_t a = SafeType(e->ternary.then_expr, facts);
      const uint32_t b = SafeType(e->ternary.else_expr, facts);
      return c && a && b ? (a | b) : 0;
    }
    case AST_BINARY: {
      const uint32_t l = SafeType(e->binary.left, facts);
      const uint32_t r = SafeType(e->binary.right, facts);
      if (!l || !r) return 0;
      switch (e->binary.op) {
        case TOKEN_EQUAL_EQUAL:
        case TOKEN_BANG_EQUAL:
          return TYPE_BOOL;
        case TOKEN_AND:
        case TOKEN_OR:
          // The result is false or true, or the right operand.
          return TYPE_BOOL | r;
        case TOKEN_LESS:
        case TOKEN_GREATER:
        case TOKEN_LESS_EQUAL:
        case TOKEN_GREATER_EQUAL:
        case TOKEN_APPROX:
          return IsNumberType(l) && IsNumberType(r) ? TYPE_BOOL : 0;
        case TOKEN_MINUS:
        case TOKEN_STAR:
        case TOKEN_POWER:
          return IsNumberType(l) && IsNumberType(r) ? ArithType(l, r) : 0;
        case TOKEN_PLUS:
          if (IsNumberType(l) && IsNumberType(r)) return ArithType(l, r);
          return l == TYPE_STRING && r == TYPE_STRING ? TYPE_STRING : 0;
        case TOKEN_SLASH:
        case TOKEN_PERCENT:
          return IsNumberType(l) && IsNumberType(r) && IsNonZeroNumberLiteral(e->binary.right, false)
                     ? ArithType(l, r)
                     : 0;
        case TOKEN_CARET:
        case TOKEN_PIPE:
        case TOKEN_AMPERSAND:
        case TOKEN_SHIFT_LEFT:
        case TOKEN_SHIFT_RIGHT:
        case TOKEN_USHIFT_RIGHT:
          return l == TYPE_INT && r == TYPE_INT ? TYPE_INT : 0;
        default:
          return 0;
      }
    }
    case AST_CALL: {
      // A pure numeric built-in with number arguments: the call cannot fail
      // unless its module is switched off. Its result is some number (or a
      // bool where the built-in answers a question).
      if (!facts->calls_allowed || !IsPureNumericCall(e) || !e->call.callee || e->call.callee->kind != AST_MEMBER)
        return 0;
      for (int32_t i = 0; i < e->call.arg_count; i++)
        if (!IsNumberType(SafeType(e->call.args[i], facts))) return 0;
      if (IsNumberType(e->type)) return TYPE_NUMBER;
      return e->type == TYPE_BOOL ? TYPE_BOOL : 0;
    }
    default:
      return 0;
  }
}

// Whether an identifier in the expression names an entry of the list.
bool ReferencesAnyName(const AstNode* e, const NameList* list) {
  if (!e) return false;
  switch (e->kind) {
    case AST_IDENTIFIER: return ListHas(list, e->identifier.name);
    case AST_BINARY: return ReferencesAnyName(e->binary.left, list) || ReferencesAnyName(e->binary.right, list);
    case AST_UNARY: return ReferencesAnyName(e->unary.operand, list);
    case AST_CALL:
      if (ReferencesAnyName(e->call.callee, list)) return true;
      for (int32_t i = 0; i < e->call.arg_count; i++)
        if (ReferencesAnyName(e->call.args[i], list)) return true;
      return false;
    case AST_MEMBER: return ReferencesAnyName(e->member.object, list);
    case AST_TERNARY:
      return ReferencesAnyName(e->ternary.cond, list) || ReferencesAnyName(e->ternary.then_expr, list) ||
             ReferencesAnyName(e->ternary.else_expr, list);
    default: return false;
  }
}

bool UsesOnlyKnownNames(const AstNode* e, FunctionFacts* facts) {
  if (!e) return true;
  switch (e->kind) {
    case AST_LITERAL: return true;
    case AST_IDENTIFIER: return FindFact(facts, e->identifier.name) != nullptr;
    case AST_BINARY: return UsesOnlyKnownNames(e->binary.left, facts) && UsesOnlyKnownNames(e->binary.right, facts);
    case AST_UNARY: return UsesOnlyKnownNames(e->unary.operand, facts);
    case AST_TERNARY:
      return UsesOnlyKnownNames(e->ternary.cond, facts) && UsesOnlyKnownNames(e->ternary.then_expr, facts) &&
             UsesOnlyKnownNames(e->ternary.else_expr, facts);
    case AST_CALL:
      for (int32_t i = 0; i < e->call.arg_count; i++)
        if (!UsesOnlyKnownNames(e->call.args[i], facts)) return false;
      return true;
    default: return false;
  }
}

// Whether any identifier anywhere in the subtree (nested functions
// included) has the name.
bool MentionsName(AstNode* node, const char* name) {
  if (!node) return false;
  if (node->kind == AST_IDENTIFIER && SameName(node->identifier.name, name)) return true;
  struct Search {
    const char* name;
    bool found;
  } search{name, false};
  ForEachAstChild(
      node,
      [](AstNode* child, void* context) {
        Search* s = static_cast<Search*>(context);
        if (!s->found && MentionsName(child, s->name)) s->found = true;
      },
      &search);
  return search.found;
}

struct NodeCount {
  int32_t nodes;
  bool has_call;
};

void CountNodes(AstNode* node, void* context) {
  NodeCount* c = static_cast<NodeCount*>(context);
  if (c->nodes >= NODE_COUNT_STOP) return;
  c->nodes++;
  if (node->kind == AST_CALL) c->has_call = true;
  ForEachAstChild(node, CountNodes, context);
}

bool ExprEquals(const AstNode* a, const AstNode* b) {
  if (a == b) return true;
  if (!a || !b || a->kind != b->kind) return false;
  switch (a->kind) {
    case AST_BINARY:
      return a->binary.op == b->binary.op && ExprEquals(a->binary.left, b->binary.left) &&
             ExprEquals(a->binary.right, b->binary.right);
    case AST_UNARY:
      return a->unary.op == b->unary.op && a->unary.is_postfix == b->unary.is_postfix &&
             ExprEquals(a->unary.operand, b->unary.operand);
    case AST_LITERAL:
      if (a->literal.literal_kind != b->literal.literal_kind) return false;
      if (!a->literal.text || !b->literal.text) return !a->literal.text && !b->literal.text;
      return std::strcmp(a->literal.text, b->literal.text) == 0;
    case AST_IDENTIFIER: return SameName(a->identifier.name, b->identifier.name);
    case AST_CALL:
      if (a->call.arg_count != b->call.arg_count || !ExprEquals(a->call.callee, b->call.callee)) return false;
      for (int32_t i = 0; i < a->call.arg_count; i++)
        if (!ExprEquals(a->call.args[i], b->call.args[i])) return false;
      return true;
    case AST_MEMBER:
      return ExprEquals(a->member.object, b->member.object) && ExprEquals(a->member.property, b->member.property);
    case AST_TERNARY:
      return ExprEquals(a->ternary.cond, b->ternary.cond) && ExprEquals(a->ternary.then_expr, b->ternary.then_expr) &&
             ExprEquals(a->ternary.else_expr, b->ternary.else_expr);
    default: return false;
  }
}

// ---- Rewriting -----------------------------------------------------------------

// A `let` of the name (owned copy) with the value, at the node's position.
AstNode* NewLet(const char* name, AstNode* value, const AstNode* at) {
  AstNode* let = NewAstNode(AST_LET);
  if (!let) return nullptr;
  let->line = at->line;
  let->column = at->column;
  let->end_line = at->end_line;
  let->end_column = at->end_column;
  let->let.name = DupString(name);
  if (!let->let.name) {
    FreeAst(let);
    return nullptr;
  }
  let->let.init = value;
  let->type = value ? value->type : 0;
  return let;
}

// Puts a new block holding `lets` (count of them) and then the loop in the
// loop's slot; returns the slot that now holds the loop. On failure
// (memory) nothing changes and null is returned.
AstNode** WrapLoop(AstNode** slot, AstNode** lets, int32_t count) {
  AstNode* loop = *slot;
  AstNode* block = NewAstNode(AST_BLOCK);
  if (!block) return nullptr;
  block->line = loop->line;
  block->column = loop->column;
  block->end_line = loop->end_line;
  block->end_column = loop->end_column;
  AstNode** items = nullptr;
  if (!ResizeAccounted(&items, uint64_t(count + 1) * sizeof(AstNode*))) {
    FreeAst(block);
    return nullptr;
  }
  for (int32_t i = 0; i < count; i++) items[i] = lets[i];
  items[count] = loop;
  block->block.items = items;
  block->block.count = count + 1;
  *slot = block;
  return &items[count];
}

// The loop's parts in their fields.
struct LoopParts {
  AstNode** header[3];  // condition, step or iterable, init or bounds
  AstNode** body;
};

LoopParts PartsOf(AstNode* loop) {
  LoopParts p{{nullptr, nullptr, nullptr}, nullptr};
  switch (loop->kind) {
    case AST_WHILE:
      p.header[0] = &loop->while_.cond;
      p.body = &loop->while_.body;
      break;
    case AST_FOR:
      p.header[0] = &loop->for_.cond;
      p.header[1] = &loop->for_.step;
      p.header[2] = &loop->for_.init;
      p.body = &loop->for_.body;
      break;
    case AST_FOREACH:
      p.header[0] = &loop->foreach.iterable;
      p.body = &loop->foreach.body;
      break;
    case AST_ITER:
      p.header[0] = &loop->iter.from;
      p.header[1] = &loop->iter.to;
      p.body = &loop->iter.body;
      break;
    default: break;
  }
  return p;
}

bool IsLoop(const AstNode* n) {
  return n && (n->kind == AST_WHILE || n->kind == AST_FOR || n->kind == AST_FOREACH || n->kind == AST_ITER);
}

struct Hoister {
  FunctionFacts facts;
  LoopNames names;
};

bool NameIsFree(Hoister* h, const AstNode* e) {
  return !ReferencesAnyName(e, &h->names.assigned) && !ReferencesAnyName(e, &h->names.declared) &&
         UsesOnlyKnownNames(e, &h->facts);
}

// Step 2: the invariant lets of the loop's body move in front of it.
// Returns the slot that holds the loop afterwards.
AstNode** HoistInvariantLets(Hoister* h, AstNode** slot, int32_t* hoisted_count, AstNode** hoisted) {
  AstNode* loop = *slot;
  LoopParts parts = PartsOf(loop);
  AstNode* body = *parts.body;
  *hoisted_count = 0;
  if (!body || body->kind != AST_BLOCK || body->block.count < 1) return slot;
  bool take[LOOP_NAME_CAPACITY] = {};
  int32_t count = 0;
  for (int32_t i = 0; i < body->block.count && i < LOOP_NAME_CAPACITY; i++) {
    AstNode* item = body->block.items[i];
    if (!item || item->kind != AST_LET || !item->let.init || item->let.is_global) continue;
    const char* name = item->let.name;
    const NameFact* fact = FindFact(&h->facts, name);
    if (!IsHoistable(item->let.init) || ListHas(&h->names.assigned, name) || !NameIsFree(h, item->let.init))
      continue;
    // Declared nowhere else and read nowhere in the loop ahead of the let:
    // in front of the loop the name cannot hide another one.
    if (!fact || fact->declarations != 1 || fact->written || !SafeType(item->let.init, &h->facts)) continue;
    bool mentioned = false;
    for (AstNode** part : parts.header)
      if (part && MentionsName(*part, name)) mentioned = true;
    for (int32_t j = 0; j < i && !mentioned; j++) mentioned = MentionsName(body->block.items[j], name);
    if (mentioned) continue;
    take[i] = true;
    count++;
  }
  if (!count) return slot;
  for (int32_t i = 0; i < body->block.count && i < LOOP_NAME_CAPACITY; i++)
    if (take[i]) hoisted[(*hoisted_count)++] = body->block.items[i];
  AstNode** moved = WrapLoop(slot, hoisted, *hoisted_count);
  if (!moved) {
    *hoisted_count = 0;
    return slot;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < body->block.count; i++)
    if (i >= LOOP_NAME_CAPACITY || !take[i]) body->block.items[kept++] = body->block.items[i];
  body->block.count = kept;
  for (int32_t i = 0; i < *hoisted_count; i++) ListRemove(&h->names.declared, hoisted[i]->let.name);
  LogInfo("   [LICM] Hoisted %d invariant let(s) from loop at line %d\n", *hoisted_count,
          static_cast<int>(loop->line));
  return moved;
}

struct CseState {
  Hoister* hoister;
  AstNode* exprs[MAX_HOISTED];  // owned until placed in their lets
  char names[MAX_HOISTED][24];
  int32_t count;
  bool full;
};

void HoistSubexpressions(AstNode** slot, void* context);

void HoistChildren(AstNode* node, CseState* s) { ForEachAstChildSlot(node, HoistSubexpressions, s); }

bool IsCandidate(AstNode* e, CseState* s) {
  if (!IsHoistable(e) || e->type == 0 || (e->type & ~TYPE_SCALARS) != 0) return false;
  NodeCount c{0, false};
  CountNodes(e, &c);
  if (c.nodes < MIN_CANDIDATE_NODES && !c.has_call) return false;
  const uint32_t t = SafeType(e, &s->hoister->facts);
  return t != 0 && (t & ~TYPE_SCALARS) == 0 && NameIsFree(s->hoister, e);
}

void HoistSubexpressions(AstNode** slot, void* context) {
  CseState* s = static_cast<CseState*>(context);
  AstNode* e = *slot;
  if (!e || s->full) return;
  switch (e->kind) {
    case AST_FUNCTION:
    case AST_TRY:
    case AST_CLASS:
      return;
    case AST_ASSIGN:
      HoistChildren(e->assign.target, s);
      HoistSubexpressions(&e->assign.value, s);
      return;
    default: break;
  }
  if (IsIncDec(e)) {
    HoistChildren(e->unary.operand, s);
    return;
  }
  if (!IsCandidate(e, s)) {
    HoistChildren(e, s);
    return;
  }
  int32_t index = -1;
  for (int32_t i = 0; i < s->count && index < 0; i++)
    if (ExprEquals(s->exprs[i], e)) index = i;
  FunctionFacts* facts = &s->hoister->facts;
  if (index < 0) {
    if (s->count == MAX_HOISTED || facts->slots + facts->temporaries >= MAX_LOCALS - RESERVED_SLOTS) {
      s->full = true;
      return;
    }
    index = s->count++;
    facts->temporaries++;
    std::snprintf(s->names[index], sizeof s->names[index], "__cse_%u", g_compiler.temp_counter++);
  }
  AstNode* name = NewAstNode(AST_IDENTIFIER);
  if (!name || !(name->identifier.name = DupString(s->names[index]))) {
    FreeAst(name);
    if (index == s->count - 1 && !s->exprs[index]) s->count--;
    s->full = true;
    return;
  }
  name->line = e->line;
  name->column = e->column;
  name->end_line = e->end_line;
  name->end_column = e->end_column;
  name->type = e->type;
  *slot = name;
  if (s->exprs[index]) {
    FreeAst(e);
  } else {
    s->exprs[index] = e;
  }
}

// Step 3: the invariant subexpressions of the loop, each computed once in
// front of it. Returns the slot that holds the loop afterwards.
AstNode** HoistLoopSubexpressions(Hoister* h, AstNode** slot, int32_t* cse_count, AstNode** cse_lets) {
  AstNode* loop = *slot;
  *cse_count = 0;
  CseState s{};
  s.hoister = h;
  switch (loop->kind) {
    case AST_WHILE:
      if (!loop->while_.body) return slot;
      HoistSubexpressions(&loop->while_.cond, &s);
      HoistSubexpressions(&loop->while_.body, &s);
      break;
    case AST_FOR:
      if (!loop->for_.body) return slot;
      HoistSubexpressions(&loop->for_.cond, &s);
      HoistSubexpressions(&loop->for_.step, &s);
      HoistSubexpressions(&loop->for_.body, &s);
      break;
    case AST_FOREACH: HoistSubexpressions(&loop->foreach.body, &s); break;
    case AST_ITER: HoistSubexpressions(&loop->iter.body, &s); break;
    default: return slot;
  }
  if (!s.count) return slot;
  for (int32_t i = 0; i < s.count; i++) {
    cse_lets[i] = NewLet(s.names[i], s.exprs[i], loop);
    if (!cse_lets[i]) {
      // Out of memory: the compile has failed already; keep the tree whole.
      for (int32_t j = 0; j < i; j++) FreeAst(cse_lets[j]);
      for (int32_t j = i; j < s.count; j++) FreeAst(s.exprs[j]);
      return slot;
    }
  }
  AstNode** moved = WrapLoop(slot, cse_lets, s.count);
  if (!moved) {
    for (int32_t i = 0; i < s.count; i++) FreeAst(cse_lets[i]);
    return slot;
  }
  *cse_count = s.count;
  LogInfo("   [LICM] Hoisted %d invariant subexpression(s) from loop at line %d\n", s.count,
          static_cast<int>(loop->line));
  return moved;
}

void HandleStatement(Hoister* h, AstNode** slot);

// A declaration passed in its block: the name is visible from here on,
// with a certain type when it is declared once and never written.
void Declared(Hoister* h, const char* name, const AstNode* value) {
  NameFact* fact = FindFact(&h->facts, name);
  if (!fact) return;
  fact->visible = true;
  if (fact->declarations == 1 && !fact->written && value) fact->certain_type = SafeType(value, &h->facts);
}

void Undeclared(Hoister* h, const char* name) {
  NameFact* fact = FindFact(&h->facts, name);
  if (fact && fact->declarations == 1) {
    fact->visible = false;
    fact->certain_type = 0;
  }
}

void HoistInBlock(Hoister* h, AstNode* block) {
  for (int32_t i = 0; i < block->block.count; i++) {
    AstNode* item = block->block.items[i];
    if (!item) continue;
    HandleStatement(h, &block->block.items[i]);
    item = block->block.items[i];
    if (item->kind == AST_LET && !item->let.is_global) Declared(h, item->let.name, item->let.init);
    if (item->kind == AST_CONST) Declared(h, item->const_.name, item->const_.value);
  }
  for (int32_t i = 0; i < block->block.count; i++) {
    const AstNode* item = block->block.items[i];
    if (item && item->kind == AST_LET) Undeclared(h, item->let.name);
    if (item && item->kind == AST_CONST) Undeclared(h, item->const_.name);
  }
}

void HandleLoop(Hoister* h, AstNode** slot) {
  AstNode* loop = *slot;
  std::memset(&h->names, 0, sizeof h->names);
  CollectLoopNames(loop, &h->names);
  AstNode** loop_slot = slot;
  AstNode* lets[LOOP_NAME_CAPACITY];
  int32_t let_count = 0;
  AstNode* cse_lets[MAX_HOISTED];
  int32_t cse_count = 0;
  if (!h->names.assigned.overflow && !h->names.declared.overflow) {
    loop_slot = HoistInvariantLets(h, loop_slot, &let_count, lets);
    for (int32_t i = 0; i < let_count; i++) Declared(h, lets[i]->let.name, lets[i]->let.init);
    loop_slot = HoistLoopSubexpressions(h, loop_slot, &cse_count, cse_lets);
  }
  // The loop's own declarations: a `for` init is in scope in its body.
  AstNode* for_init = loop->kind == AST_FOR ? loop->for_.init : nullptr;
  if (for_init && for_init->kind == AST_LET && !for_init->let.is_global)
    Declared(h, for_init->let.name, for_init->let.init);
  LoopParts parts = PartsOf(loop);
  if (parts.body && *parts.body) HandleStatement(h, parts.body);
  if (for_init && for_init->kind == AST_LET) Undeclared(h, for_init->let.name);
  for (int32_t i = 0; i < let_count; i++) Undeclared(h, lets[i]->let.name);
}

void HandleStatement(Hoister* h, AstNode** slot) {
  AstNode* node = *slot;
  if (!node) return;
  switch (node->kind) {
    case AST_BLOCK: HoistInBlock(h, node); return;
    case AST_IF:
      HandleStatement(h, &node->if_.then_branch);
      HandleStatement(h, &node->if_.else_branch);
      return;
    case AST_TRY:
      HandleStatement(h, &node->try_.body);
      HandleStatement(h, &node->try_.catch_body);
      HandleStatement(h, &node->try_.finally_body);
      return;
    default:
      if (IsLoop(node)) HandleLoop(h, slot);
      return;
  }
}

void HoistFunction(AstNode* fn) {
  AstFunctionFields& f = fn->function;
  if (!f.body || f.body->kind != AST_BLOCK || f.body->block.count < 1) return;
  // One function at a time: nested functions are handled after their
  // enclosing one, so one process-wide record serves them all.
  static Hoister hoister;
  Hoister* h = &hoister;
  std::memset(h, 0, sizeof *h);
  BuildFacts(fn, &h->facts);
  if (h->facts.overflow) return;
  LogInfo("   [LICM] Processing function '%s'\n", f.name ? f.name : "<anon>");
  HoistInBlock(h, f.body);
}

void FindFunctions(AstNode* node) {
  if (!node) return;
  switch (node->kind) {
    case AST_BLOCK:
      for (int32_t i = 0; i < node->block.count; i++) FindFunctions(node->block.items[i]);
      return;
    case AST_LET: FindFunctions(node->let.init); return;
    case AST_CONST: FindFunctions(node->const_.value); return;
    case AST_CLASS:
      for (int32_t i = 0; i < node->class_.member_count; i++) FindFunctions(node->class_.members[i]);
      for (int32_t i = 0; i < node->class_.field_count; i++) FindFunctions(node->class_.fields[i]);
      return;
    case AST_FUNCTION:
      HoistFunction(node);
      FindFunctions(node->function.body);
      return;
    default: return;
  }
}

}  // namespace

AstNode* HoistLoopInvariants(AstNode* root) {
  FindFunctions(root);
  return root;
}

}  // namespace kestro
