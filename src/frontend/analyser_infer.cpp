// The analyser's type and return inference (passes 4 and 5): the TypeMask
// of every expression, the types variables are given, nil narrowing inside
// conditions that test for nil, and the return type of functions written
// without one. Results go into the tree: node `type` words, function
// `return_type`, and the `resolved_callee`, `pure_call` and
// `numeric_builtin` marks of calls. Identifier reads and writes are counted
// here for the usage pass.
//
// Symbol types are unions over every assignment the walk meets, and the walk
// is repeated until they stop growing, so a read sees every kind the
// variable may hold wherever in the program (or a later iteration of a loop)
// the assignment stands. A variable that may still be nil keeps nil.
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/builtin_record.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/property_map.h"
#include "frontend/analyser.h"
#include "frontend/ast.h"
#include "frontend/literals.h"
#include "frontend/token.h"

namespace kestro {

namespace {

// The walk is repeated until no symbol type grows; past this many rounds
// every variable is taken as unknown.
constexpr uint32_t kMaxRounds = 16;
// Facts beyond the eighth are dropped. That only costs precision: the variable keeps its nil.
constexpr uint32_t kMaxFacts = 8;
constexpr uint32_t kMaxFactDepth = 16;

inline bool IsThis(const AstNode* node) { return IsThisNode(node); }
inline const char* PropertyName(const AstNode* member) { return MemberPropertyName(member); }

// TYPE_ANY is compared as a whole word and TYPE_UNKNOWN as a bit, so a union with one unknown part
// is vague as a whole.
inline bool IsVague(uint32_t t) { return t == TYPE_ANY || (t & TYPE_UNKNOWN) != 0; }

// ---- Narrowing --------------------------------------------------------------

struct Facts {
  AnalysisSymbol* symbols[kMaxFacts];
  uint32_t count;
};

// Only plain names can be narrowed. A member or index expression has no symbol whose type words
// could be changed, so it is passed over.
void AddFact(AnalysisState* state, Facts* facts, AstNode* identifier) {
  if (!identifier || identifier->kind != AST_IDENTIFIER || facts->count == kMaxFacts) return;
  if (AnalysisSymbol* symbol = IdentifierSymbol(state, identifier)) facts->symbols[facts->count++] = symbol;
}

inline bool IsNilLiteral(const AstNode* node) {
  return node && node->kind == AST_LITERAL && node->literal.literal_kind == LIT_NIL;
}

// `polarity` is the outcome the condition is assumed to have. For `!(a == nil || b == nil)` taken
// as true, the `!` turns it to false, a false `||` means both sides are false, and a false `==
// nil` makes both a and b facts.
void CollectNilFacts(AnalysisState* state, AstNode* cond, bool polarity, Facts* facts, uint32_t depth) {
  if (!cond || depth > kMaxFactDepth) return;
  if (cond->kind == AST_BINARY) {
    const uint32_t op = cond->binary.op;
    AstNode* l = cond->binary.left;
    AstNode* r = cond->binary.right;
    if ((op == TOKEN_BANG_EQUAL && polarity) || (op == TOKEN_EQUAL_EQUAL && !polarity)) {
      if (IsNilLiteral(r)) AddFact(state, facts, l);
      else if (IsNilLiteral(l)) AddFact(state, facts, r);
    } else if ((op == TOKEN_AND && polarity) || (op == TOKEN_OR && !polarity)) {
      CollectNilFacts(state, l, polarity, facts, depth + 1);
      CollectNilFacts(state, r, polarity, facts, depth + 1);
    }
  } else if (cond->kind == AST_UNARY && cond->unary.op == TOKEN_BANG) {
    CollectNilFacts(state, cond->unary.operand, !polarity, facts, depth + 1);
  } else if (cond->kind == AST_CALL && !polarity && cond->call.arg_count == 1 &&
             IsIdentifierNamed(cond->call.callee, "is_nil")) {
    // The name must resolve to the intrinsic. A user function also called is_nil proves nothing
    // about its argument.
    const AnalysisSymbol* callee = LookupSymbol(state->current_scope, "is_nil");
    if (callee && callee->kind == SYM_INTRINSIC) AddFact(state, facts, cond->call.args[0]);
  }
}

// A word that holds nil with other (definite) bits loses the nil.
inline bool Narrowable(uint32_t t) { return (t & TYPE_NIL) && t != TYPE_NIL && !IsVague(t); }

// The caller notes narrowing_depth beforehand and hands it to UndoNarrowings when the region ends;
// nothing here ends a narrowing.
void ApplyNilNarrowing(AnalysisState* state, AstNode* cond, bool polarity) {
  Facts facts;
  facts.count = 0;
  CollectNilFacts(state, cond, polarity, &facts, 0);
  for (uint32_t i = 0; i < facts.count; i++) {
    AnalysisSymbol* s = facts.symbols[i];
    // This also skips a symbol collected twice, as in `x != nil && x != nil`: after the first
    // round of the loop its nil is gone.
    if (!Narrowable(s->declared_type) && !Narrowable(s->inferred_type)) continue;
    // Narrowing without a stack entry could not be undone, so a full stack ends the work and the
    // remaining symbols keep their nil.
    if (state->narrowing_depth == MAX_NARROWINGS) return;
    state->narrowings[state->narrowing_depth++] = NarrowingEntry{s, s->declared_type, s->inferred_type};
    if (Narrowable(s->declared_type)) s->declared_type &= ~TYPE_NIL;
    if (Narrowable(s->inferred_type)) s->inferred_type &= ~TYPE_NIL;
  }
}

// ---- Expressions --------------------------------------------------------------

uint32_t LiteralType(const AstNode* node) {
  switch (node->literal.literal_kind) {
    case LIT_NIL: return TYPE_NIL;
    case LIT_STRING: return TYPE_STRING;
    case LIT_INT: return TYPE_INT;
    case LIT_FLOAT: return TYPE_FLOAT;
    case LIT_CHAR: return TYPE_CHAR;
    case LIT_BOOL: return TYPE_BOOL;
    default: return TYPE_UNKNOWN;
  }
}

// `++` and `--` pass true and turn a char into an int. Other unary operators pass false, so a
// negated char is only TYPE_NUMBER, as is a mixed word such as int or float.
uint32_t NegatedType(uint32_t t, bool chars_are_ints) {
  if (IsVague(t)) return TYPE_UNKNOWN;
  if (t == TYPE_INT || (chars_are_ints && t == TYPE_CHAR)) return TYPE_INT;
  if (t == TYPE_FLOAT) return TYPE_FLOAT;
  return TYPE_NUMBER;
}

uint32_t IdentifierType(AnalysisState* state, AstNode* node) {
  const char* name = node->identifier.name;
  if (!name) return TYPE_UNKNOWN;
  if (std::strcmp(name, "this") == 0) return InInstanceMethod(state) ? TYPE_INSTANCE : TYPE_UNKNOWN;
  if (std::strcmp(name, "super") == 0) return InInstanceMethod(state) ? TYPE_FUNCTION : TYPE_UNKNOWN;
  if (AnalysisSymbol* symbol = IdentifierSymbol(state, node)) {
    // InferExpressionType stores the result on the node and this function never returns 0, so one
    // identifier node adds at most one read here per round.
    symbol->reads++;
    const uint32_t declared = symbol->declared_type;
    // A usable declared type wins over the inferred one. The result is TYPE_UNKNOWN rather than 0,
    // because 0 on a node means it has not been typed yet.
    if (declared != 0 && declared != TYPE_UNKNOWN) return declared;
    return symbol->inferred_type ? symbol->inferred_type : TYPE_UNKNOWN;
  }
  // Reached only when no symbol was found, so locals and parameters hide fields of the same name.
  if (InInstanceMethod(state)) {
    const uint32_t field = ClassFieldType(state->current_class, name);
    if (field) return field;
  }
  return TYPE_UNKNOWN;
}

uint32_t IndexType(AnalysisState* state, AstNode* node) {
  const uint32_t object = InferExpressionType(state, node->index.object);
  InferExpressionType(state, node->index.index);
  if (object == 0 || IsVague(object)) return TYPE_UNKNOWN;
  if (object == TYPE_STRING) return TYPE_CHAR;
  if (object & TYPE_ARRAY) {
    // The element kind shares the word with the array bit. TYPE_ARRAY | TYPE_INT gives TYPE_INT,
    // while a bare TYPE_ARRAY leaves 0 and becomes TYPE_UNKNOWN.
    const uint32_t element = object & 0xFFFFu & ~TYPE_ARRAY;
    return element ? element : TYPE_UNKNOWN;
  }
  if ((object & ~TYPE_NULLABLE) == TYPE_BLOCK) return TYPE_INT;
  return TYPE_UNKNOWN;
}

// "Array"."Create"(n, Type.X): the typed array's mask, else 0.
uint32_t TypedArrayCreation(AnalysisState* state, const AstNode* call) {
  if (call->call.arg_count < 2) return 0;
  const AstNode* kind = call->call.args[1];
  // The element kind is taken only from a literal `Type.X` argument whose `Type` is not shadowed
  // by a name of the program. Anything else returns 0, and the caller falls back on the builtin's
  // declared result.
  if (!kind || kind->kind != AST_MEMBER || !IsIdentifierNamed(kind->member.object, "Type")) return 0;
  if (IsShadowingName(state, "Type")) return 0;
  const char* element = PropertyName(kind);
  if (!element) return 0;
  static const struct {
    const char* name;
    uint32_t type;
  } kElements[] = {{"Int", TYPE_INT}, {"Float", TYPE_FLOAT}, {"Char", TYPE_CHAR}, {"Bool", TYPE_BOOL},
                   {"String", TYPE_STRING}};
  for (const auto& e : kElements) {
    if (std::strcmp(element, e.name) == 0) return TYPE_ARRAY | e.type;
  }
  return 0;
}

uint32_t MemberCallType(AnalysisState* state, AstNode* call, AstNode* callee) {
  AstNode* object = callee->member.object;
  const char* m = PropertyName(callee);
  if (!m) return TYPE_UNKNOWN;
  // A method of the class being walked is tried first. When it has no definite return type,
  // control goes on to the module lookup instead of returning TYPE_ANY.
  if (IsThis(object) && InInstanceMethod(state)) {
    if (const ClassRecord* record = RecordOfClassNode(state, state->current_class)) {
      if (const AstNode* method = FindClassMethod(record, m)) {
        if (method->kind == AST_FUNCTION) {
          // Calling an async function yields a fiber at once, whatever its body returns later.
          if (method->function.is_async) return TYPE_FIBER;
          const uint32_t r = method->function.return_type;
          if (r != 0 && r != TYPE_ANY) return r;
        }
      }
    }
  }
  if (!object || object->kind != AST_IDENTIFIER || !object->identifier.name) return TYPE_UNKNOWN;
  const char* module = object->identifier.name;
  // A program name equal to the module's name hides the module, so its builtin signature must not
  // be used for the call or its marks.
  if (IsShadowingName(state, module)) return TYPE_UNKNOWN;
  const BuiltinDef* def = LookupBuiltinSignature(module, m);
  if (!def) return TYPE_UNKNOWN;
  call->call.pure_call = (def->flags & BUILTIN_JIT_PURE) ? 1 : 0;
  const uint32_t largest = def->required + static_cast<uint32_t>(def->optional);
  // The argument bound comes first, because the loop reads signature->args[i] for each i below
  // `largest`. With one required and one optional parameter `largest` is 2, and both must be
  // TYPE_NUMBER for the mark to be set.
  bool numeric = def->required >= 1 && largest >= 1 && largest <= SIGNATURE_ARGS && def->signature;
  for (uint32_t i = 0; numeric && i < largest; i++) numeric = def->signature->args[i] == TYPE_NUMBER;
  call->call.numeric_builtin = numeric ? 1 : 0;
  if (std::strcmp(module, "Array") == 0 && std::strcmp(m, "Create") == 0) {
    if (const uint32_t typed = TypedArrayCreation(state, call)) return typed;
  }
  const uint32_t result = def->signature ? def->signature->result : 0;
  return result ? result : TYPE_UNKNOWN;
}

uint32_t CallType(AnalysisState* state, AstNode* call) {
  AstNode* callee = call->call.callee;
  if (!callee) return TYPE_UNKNOWN;
  if (callee->kind == AST_MEMBER) return MemberCallType(state, call, callee);
  if (callee->kind != AST_IDENTIFIER) return TYPE_UNKNOWN;
  // ClearTypes does not reset this field, so it is cleared here before the callee is resolved
  // anew.
  call->call.resolved_callee = nullptr;
  AnalysisSymbol* symbol = IdentifierSymbol(state, callee);
  if (!symbol) return TYPE_UNKNOWN;
  symbol->reads++;
  if (symbol->kind == SYM_INTRINSIC) return symbol->result_type ? symbol->result_type : TYPE_UNKNOWN;
  // Only a declared function has a node to resolve to. A call through a variable that holds a
  // function gives TYPE_UNKNOWN.
  if (symbol->kind == SYM_FUNCTION && symbol->node && symbol->node->kind == AST_FUNCTION) {
    AstNode* fn = symbol->node;
    call->call.resolved_callee = fn;
    if (fn->function.is_async) return TYPE_FIBER;
    // InferReturnsPass may have filled in this return type since the last run, which is how its
    // findings reach callers.
    return fn->function.return_type ? fn->function.return_type : TYPE_UNKNOWN;
  }
  return TYPE_UNKNOWN;
}

// Computes one node's type and infers only the parts it needs. Call arguments, for example, are
// not visited here; WalkNode walks the children afterwards.
uint32_t ComputeType(AnalysisState* state, AstNode* node) {
  switch (node->kind) {
    case AST_FUNCTION:
      return TYPE_FUNCTION;
    case AST_BINARY: {
      const uint32_t l = InferExpressionType(state, node->binary.left);
      const uint32_t r = InferExpressionType(state, node->binary.right);
      switch (node->binary.op) {
        case TOKEN_EQUAL_EQUAL: case TOKEN_BANG_EQUAL: case TOKEN_LESS: case TOKEN_GREATER:
        case TOKEN_LESS_EQUAL: case TOKEN_GREATER_EQUAL: case TOKEN_AND: case TOKEN_OR:
        case TOKEN_IS:
          // Operands were still inferred above, so their reads are counted even though they can't
          // change the result.
          return TYPE_BOOL;
        case TOKEN_PLUS:
          return AddResultType(l, r);
        case TOKEN_MINUS: case TOKEN_STAR: case TOKEN_SLASH: case TOKEN_PERCENT: case TOKEN_POWER:
          return ArithResultType(l, r);
        case TOKEN_CARET: case TOKEN_PIPE: case TOKEN_AMPERSAND: case TOKEN_SHIFT_LEFT: case TOKEN_SHIFT_RIGHT:
        case TOKEN_USHIFT_RIGHT:
          return TYPE_INT;
        case TOKEN_NIL_COALESCE:
          return UnionType(l, r);
        default:
          return TYPE_UNKNOWN;
      }
    }
    case AST_UNARY: {
      const uint32_t op = node->unary.op;
      if (op == TOKEN_BANG) {
        InferExpressionType(state, node->unary.operand);
        return TYPE_BOOL;
      }
      if (op == TOKEN_TILDE) {
        InferExpressionType(state, node->unary.operand);
        return TYPE_INT;
      }
      if (op == TOKEN_PLUS_PLUS || op == TOKEN_MINUS_MINUS) {
        AstNode* operand = node->unary.operand;
        // Inferring the operand counts a read and the line below counts a write, so `i++` is both.
        // The result is stored on the node, so neither is repeated within a round.
        const uint32_t t = InferExpressionType(state, operand);
        if (operand && operand->kind == AST_IDENTIFIER && !IsThis(operand) && !IsIdentifierNamed(operand, "super")) {
          if (AnalysisSymbol* symbol = IdentifierSymbol(state, operand)) symbol->writes++;
        }
        return NegatedType(t, true);
      }
      return NegatedType(InferExpressionType(state, node->unary.operand), false);
    }
    case AST_LITERAL:
      return LiteralType(node);
    case AST_THIS:
      return InInstanceMethod(state) ? TYPE_INSTANCE : TYPE_UNKNOWN;
    case AST_OBJECT_LITERAL:
      return TYPE_OBJECT;
    case AST_IDENTIFIER:
      return IdentifierType(state, node);
    case AST_CALL:
      return CallType(state, node);
    case AST_ARRAY_LITERAL:
      // The items are typed for their own sake; their kinds are not joined into the array's word,
      // which stays a plain TYPE_ARRAY.
      for (int32_t i = 0; i < node->array_literal.count; i++) InferExpressionType(state, node->array_literal.items[i]);
      return TYPE_ARRAY;
    case AST_MEMBER: {
      // Only `this.name` in an instance method can be looked up, since the class of another object
      // is not tracked by its type word.
      if (IsThis(node->member.object) && InInstanceMethod(state) && PropertyName(node)) {
        const uint32_t field = ClassFieldType(state->current_class, PropertyName(node));
        return field ? field : TYPE_UNKNOWN;
      }
      return TYPE_UNKNOWN;
    }
    case AST_INDEX:
      return IndexType(state, node);
    case AST_CAST:
      // The result does not matter to the cast, but the operand's reads have to be counted.
      InferExpressionType(state, node->cast.operand);
      return node->cast.target_type;
    case AST_TERNARY:
      InferExpressionType(state, node->ternary.cond);
      return UnionType(InferExpressionType(state, node->ternary.then_expr),
                       InferExpressionType(state, node->ternary.else_expr));
    case AST_NEW:
      return TYPE_INSTANCE;
    default:
      return TYPE_UNKNOWN;
  }
}

// ---- Statements ---------------------------------------------------------------

void Walk(AnalysisState* state, AstNode* node);

void WalkChild(AstNode* child, void* context) { Walk(static_cast<AnalysisState*>(context), child); }

void WalkList(AnalysisState* state, AstNode** items, int32_t count) {
  for (int32_t i = 0; i < count; i++) Walk(state, items[i]);
}

// Statements with the scope keyed by `key` current; narrowings made inside
// are undone at the end.
void WalkInScope(AnalysisState* state, const void* key, AstNode** items, int32_t count) {
  AnalysisScope* saved = state->current_scope;
  const uint32_t depth = state->narrowing_depth;
  if (AnalysisScope* own = ScopeOfKey(state, key)) state->current_scope = own;
  WalkList(state, items, count);
  UndoNarrowings(state, depth);
  state->current_scope = saved;
}

void WalkBlockItems(AnalysisState* state, AstNode* block) {
  const uint32_t depth = state->narrowing_depth;
  WalkList(state, block->block.items, block->block.count);
  // An if with an early exit leaves its narrowing active on purpose. This is where such a
  // narrowing ends.
  UndoNarrowings(state, depth);
}

void WalkLet(AnalysisState* state, AstNode* node, const char* name, AstNode* init, bool cast_rule) {
  // Without an initialiser the node's type stays 0, which ClassFieldType reports as TYPE_UNKNOWN
  // for a field.
  if (!init) return;
  Walk(state, init);
  // Walk has normally typed the initialiser already, so this mostly reads back the stored word.
  const uint32_t t = InferExpressionType(state, init);
  AnalysisSymbol* symbol = LookupSymbol(state->current_scope, name);
  // The name may resolve to a different declaration, or to none. Then only this node gets the
  // type, and the other symbol is not disturbed.
  if (!symbol || symbol->node != node) {
    node->type = t;
    return;
  }
  // A `let` whose initialiser is a cast takes the cast's target as its declared type. A `const`
  // passes false and only gets it as inferred type.
  if (cast_rule && init->kind == AST_CAST) symbol->declared_type = init->cast.target_type;
  symbol->class_node = init->kind == AST_NEW ? NewExpressionClass(state, init) : nullptr;
  // Joined with what earlier rounds found, because an assignment further down may already have
  // widened the symbol. Types may only grow, or the rounds would not settle.
  symbol->inferred_type = UnionType(symbol->inferred_type, t);
  node->type = symbol->inferred_type;
}

void WalkAssign(AnalysisState* state, AstNode* node) {
  AstNode* target = node->assign.target;
  AstNode* value = node->assign.value;
  // A plain name being written is not read.
  if (target && target->kind != AST_IDENTIFIER) Walk(state, target);
  Walk(state, value);
  const uint32_t t = InferExpressionType(state, value);
  if (!target || target->kind != AST_IDENTIFIER || IsThis(target)) return;
  AnalysisSymbol* symbol = IdentifierSymbol(state, target);
  if (!symbol) return;
  const uint32_t op = node->assign.op;
  AstNode* cls = op == TOKEN_EQUAL && value && value->kind == AST_NEW ? NewExpressionClass(state, value) : nullptr;
  // The class is kept only while each plain assignment creates an instance of that same class. Any
  // other value, or a compound operator, clears it.
  if (cls != symbol->class_node) symbol->class_node = nullptr;
  symbol->writes++;
  if (op == TOKEN_EQUAL && value && value->kind == AST_CAST) {
    // Assigning a cast declares the type, which reads prefer from then on. The target also goes
    // into the inferred union, and the target node takes it alone.
    symbol->declared_type = value->cast.target_type;
    symbol->inferred_type = UnionType(symbol->inferred_type, value->cast.target_type);
    target->type = value->cast.target_type;
    return;
  }
  // With a declared type the inferred word still collects what is assigned, computed from the
  // declared type as the old value. Reads go on seeing the declared one.
  if (symbol->declared_type != 0) {
    symbol->inferred_type = UnionType(symbol->inferred_type, AssignedType(op, symbol->declared_type, t));
    return;
  }
  const uint32_t r = AssignedType(op, symbol->inferred_type, t);
  // Joined, never replaced: a variable that started out nil may still be
  // nil wherever the assignment has not run.
  symbol->inferred_type = UnionType(symbol->inferred_type, r);
  // The node gets the type of this assignment, not the union. If x was nil and `x = 5` is walked,
  // the target node is TYPE_INT while the symbol holds int and nil.
  target->type = r;
}

// Walks an init block as if it stood in the class being created, so names in it can resolve to
// that class's fields. All four fields are put back, because such blocks may nest or stand inside
// a method.
void WithClassContext(AnalysisState* state, AstNode* cls, uint32_t in_static, uint32_t in_init, AstNode* body) {
  const uint32_t saved_class = state->in_class, saved_static = state->in_static_method;
  const uint32_t saved_init = state->in_init_block;
  AstNode* saved_current = state->current_class;
  state->in_class = 1;
  state->in_static_method = in_static;
  state->current_class = cls;
  state->in_init_block = in_init;
  Walk(state, body);
  state->in_class = saved_class;
  state->in_static_method = saved_static;
  state->current_class = saved_current;
  state->in_init_block = saved_init;
}

void WalkClass(AnalysisState* state, AstNode* node) {
  const uint32_t saved_class = state->in_class, saved_static = state->in_static_method;
  AstNode* saved_current = state->current_class;
  state->in_class = 1;
  state->current_class = node;
  state->in_static_method = 0;
  // Fields come before the members, so that ClassFieldType finds their node types already set when
  // method bodies ask for them in the same round.
  WalkList(state, node->class_.fields, node->class_.field_count);
  for (int32_t i = 0; i < node->class_.member_count; i++) {
    AstNode* m = node->class_.members[i];
    // Set anew for each member, since a static method must not see `this` as an instance while the
    // next member may.
    state->in_static_method = m->kind == AST_FUNCTION && m->function.is_static ? 1 : 0;
    Walk(state, m);
  }
  state->in_class = saved_class;
  state->in_static_method = saved_static;
  state->current_class = saved_current;
}

void WalkIf(AnalysisState* state, AstNode* node) {
  AstNode* cond = node->if_.cond;
  Walk(state, cond);
  uint32_t depth = state->narrowing_depth;
  ApplyNilNarrowing(state, cond, true);
  Walk(state, node->if_.then_branch);
  // The facts of the true outcome must be gone before those of the false outcome are applied, or
  // the else branch would be walked with both.
  UndoNarrowings(state, depth);
  ApplyNilNarrowing(state, cond, false);
  Walk(state, node->if_.else_branch);
  UndoNarrowings(state, depth);
  // After an if whose one part cannot finish, the other part's facts hold
  // for the rest of the enclosing block.
  if (NeverCompletes(node->if_.then_branch)) {
    ApplyNilNarrowing(state, cond, false);
  } else if (node->if_.else_branch && NeverCompletes(node->if_.else_branch)) {
    ApplyNilNarrowing(state, cond, true);
  }
}

void WalkNode(AnalysisState* state, AstNode* node) {
  switch (node->kind) {
    case AST_FUNCTION: {
      node->type = TYPE_FUNCTION;
      const uint32_t depth = state->narrowing_depth;
      ForEachAstChild(node, WalkChild, state);
      UndoNarrowings(state, depth);
      return;
    }
    case AST_LET:
      WalkLet(state, node, node->let.name, node->let.init, true);
      return;
    case AST_CONST:
      WalkLet(state, node, node->const_.name, node->const_.value, false);
      return;
    case AST_BLOCK:
      WalkBlockItems(state, node);
      return;
    case AST_FOR:
    case AST_WHILE:
    case AST_FOREACH:
    case AST_ITER: {
      const uint32_t depth = state->narrowing_depth;
      if (node->kind == AST_FOREACH || node->kind == AST_ITER) {
        AstNode* body = node->kind == AST_FOREACH ? node->foreach.body : node->iter.body;
        if (node->kind == AST_FOREACH) {
          // The iterable and the range bounds are evaluated outside the loop, so they are walked
          // before the scope that belongs to the body becomes current.
          Walk(state, node->foreach.iterable);
        } else {
          Walk(state, node->iter.from);
          Walk(state, node->iter.to);
        }
        WalkInScope(state, body, &body, 1);
      } else {
        ForEachAstChild(node, WalkChild, state);
      }
      // A loop body without braces can be an if with an early exit, whose narrowing would
      // otherwise spill into the code after the loop.
      UndoNarrowings(state, depth);
      return;
    }
    case AST_IF:
      WalkIf(state, node);
      return;
    case AST_BINARY: case AST_UNARY: case AST_LITERAL: case AST_THIS: case AST_OBJECT_LITERAL:
    case AST_IDENTIFIER: case AST_CALL: case AST_ARRAY_LITERAL: case AST_MEMBER: case AST_INDEX:
    case AST_CAST: case AST_TERNARY: case AST_AWAIT:
      // The node is typed first and its children are walked afterwards. Children already typed
      // return their stored word, so the walk adds the parts ComputeType left out, such as call
      // arguments and bodies of lambdas.
      InferExpressionType(state, node);
      ForEachAstChild(node, WalkChild, state);
      return;
    case AST_SWITCH: {
      // This has to be a reference: the default arm's scope is keyed by the address of the
      // default_body field, and a copy would have another address.
      AstSwitchFields& sw = node->switch_;
      Walk(state, sw.subject);
      for (int32_t c = 0; c < sw.case_count; c++) {
        SwitchCase* arm = sw.cases[c];
        WalkList(state, arm->values, arm->value_count);
        WalkInScope(state, arm, arm->body, arm->body_count);
      }
      WalkInScope(state, &sw.default_body, sw.default_body, sw.default_count);
      return;
    }
    case AST_CLASS:
      WalkClass(state, node);
      return;
    case AST_ASSIGN:
      WalkAssign(state, node);
      return;
    case AST_NEW:
      InferExpressionType(state, node);
      Walk(state, node->new_.class_expr);
      WalkList(state, node->new_.args, node->new_.arg_count);
      if (node->new_.init_block) WithClassContext(state, NewExpressionClass(state, node), 0, 1, node->new_.init_block);
      return;
    default:
      ForEachAstChild(node, WalkChild, state);
      return;
  }
}

void Walk(AnalysisState* state, AstNode* node) {
  if (!node) return;
  state->nodes_visited++;
  AnalysisScope* saved = state->current_scope;
  // Only these kinds have a scope looked up by their own node. Scopes of switch arms and of range
  // loops are entered through WalkInScope.
  if (node->kind == AST_BLOCK || node->kind == AST_FUNCTION || node->kind == AST_FOR || node->kind == AST_CLASS) {
    if (AnalysisScope* own = ScopeOfNode(state, node)) state->current_scope = own;
  }
  WalkNode(state, node);
  state->current_scope = saved;
}

// Drops the stored types so that the next round computes them from the symbols' grown unions; with
// the old words in place nothing would be recomputed. Function return types are left alone.
void ClearTypes(AstNode* node, void*) {
  // A cast's type is its target, whoever asks.
  node->type = node->kind == AST_CAST ? node->cast.target_type : 0;
  // MemberCallType sets these marks only when it gets as far as a builtin, so an old mark would
  // survive if they were not cleared first.
  if (node->kind == AST_CALL) {
    node->call.pure_call = 0;
    node->call.numeric_builtin = 0;
  }
  ForEachAstChild(node, ClearTypes, nullptr);
}

// Snapshots are compared word by word by position, so their use depends on this walk giving the
// symbols in the same order each time.
template <typename Fn>
void ForEachSymbol(AnalysisState* state, Fn fn) {
  for (uint32_t i = 0; i < state->scope_count; i++) {
    uint32_t position = 0;
    while (MapEntry* e = MapNextEntry(state->scopes[i]->symbols, &position)) {
      fn(reinterpret_cast<AnalysisSymbol*>(e->value));
    }
  }
}

// The type words of every symbol, in scope order, into a growing buffer;
// false when it cannot grow (the caller then stops iterating).
struct TypeSnapshot {
  // Owned by RunInference, which frees both buffers at its end.
  uint64_t* words;
  uint32_t count;
  uint32_t capacity;
};

bool TakeSnapshot(AnalysisState* state, TypeSnapshot* snapshot) {
  snapshot->count = 0;
  bool ok = true;
  ForEachSymbol(state, [&](const AnalysisSymbol* s) {
    // The callback can't stop the iteration, so after a failed resize it ignores the remaining
    // symbols.
    if (!ok) return;
    if (snapshot->count == snapshot->capacity) {
      // The buffer starts at 256 words and doubles. It is kept between rounds, with only the count
      // going back to 0.
      const uint32_t capacity = snapshot->capacity ? snapshot->capacity * 2 : 256;
      if (!ResizeAccounted(&snapshot->words, sizeof(uint64_t) * capacity)) {
        ok = false;
        return;
      }
      snapshot->capacity = capacity;
    }
    // Declared type in the high 32 bits, inferred type in the low 32, so a change in either makes
    // the snapshots differ.
    snapshot->words[snapshot->count++] = static_cast<uint64_t>(s->declared_type) << 32 | s->inferred_type;
  });
  return ok;
}

bool SameSnapshot(const TypeSnapshot& a, const TypeSnapshot& b) {
  return a.count == b.count && std::memcmp(a.words, b.words, sizeof(uint64_t) * a.count) == 0;
}

void WalkRound(AnalysisState* state, AstNode* root) {
  ForEachSymbol(state, [](AnalysisSymbol* s) {
    // Each round starts from the counts the declaring passes left. Otherwise the usage pass would
    // get the sum over all rounds instead of the counts of the last one.
    s->reads = s->base_reads;
    s->writes = s->base_writes;
  });
  ClearTypes(root, nullptr);
  state->current_scope = state->global_scope;
  state->in_class = state->in_static_method = state->in_init_block = 0;
  state->current_class = nullptr;
  Walk(state, root);
  // Gives back any nil still narrowed away at the top level, since the snapshot taken next must
  // see the full types.
  UndoNarrowings(state, 0);
}

// One inference run: the symbols start from what the declaring passes gave
// them and the walk repeats until their types stop growing.
void RunInference(AnalysisState* state, AstNode* root) {
  ForEachSymbol(state, [](AnalysisSymbol* s) {
    s->declared_type = s->base_declared_type;
    s->inferred_type = s->base_inferred_type;
  });
  // The node-to-symbol map is rebuilt for each run and then shared by its rounds, because scopes
  // don't change while types are inferred.
  MapFree(state->identifier_symbols);
  state->identifier_symbols = MapNew();
  TypeSnapshot before = {nullptr, 0, 0};
  TypeSnapshot after = {nullptr, 0, 0};
  bool tracked = TakeSnapshot(state, &before);
  for (uint32_t round = 0; tracked; round++) {
    WalkRound(state, root);
    tracked = TakeSnapshot(state, &after);
    // Equal snapshots mean the round just walked used the final types throughout, so the words now
    // in the tree can stand. A program whose types change in the first round therefore needs at
    // least one more to confirm them.
    if (tracked && SameSnapshot(before, after)) break;
    // After the sixteenth round without agreement the loop ends as if tracking had failed, and one
    // further walk follows below, making seventeen at most.
    if (round + 1 == kMaxRounds) tracked = false;
    // The buffers trade places rather than being copied, so both stay allocated and each round
    // reuses the older one.
    TypeSnapshot swap = before;
    before = after;
    after = swap;
  }
  if (!tracked) {
    // No fixpoint in sight (or no memory to look for one): every variable
    // is taken as unknown, which the last walk then spreads.
    ForEachSymbol(state, [](AnalysisSymbol* s) {
      if (s->kind == SYM_VARIABLE || s->kind == SYM_CONSTANT) s->inferred_type = TYPE_UNKNOWN;
    });
    WalkRound(state, root);
    // The walk above joined assigned types into the variables again, so they are set back to
    // exactly TYPE_UNKNOWN. Declared types are not touched.
    ForEachSymbol(state, [](AnalysisSymbol* s) {
      if (s->kind == SYM_VARIABLE || s->kind == SYM_CONSTANT) s->inferred_type = TYPE_UNKNOWN;
    });
  }
  std::free(before.words);
  std::free(after.words);
}

// ---- Return inference -----------------------------------------------------------

struct ReturnSummary {
  // Union of the types of all returned values; 0 while none has been met.
  uint32_t type;
  uint32_t with_value;
  bool bare;
};

void CollectReturns(AstNode* node, void* context) {
  // Returns of a nested function belong to that function and must not mix with those of the outer
  // one.
  if (node->kind == AST_FUNCTION) return;
  ReturnSummary* summary = static_cast<ReturnSummary*>(context);
  if (node->kind == AST_RETURN) {
    if (node->return_.value) {
      // Read straight from the node, so an inference run must have typed the tree first. An
      // untyped value counts as unknown, which keeps the function from being given a type.
      const uint32_t t = node->return_.value->type;
      summary->type = UnionType(summary->type, t ? t : TYPE_UNKNOWN);
      summary->with_value++;
    } else {
      summary->bare = true;
    }
  }
  ForEachAstChild(node, CollectReturns, context);
}

void InferFunctionReturn(AstNode* node, void* context) {
  AnalysisState* state = static_cast<AnalysisState*>(context);
  if (node->kind == AST_FUNCTION) {
    AstFunctionFields& fn = node->function;
    // Return types other than TYPE_ANY are left as they are, including those found by an earlier
    // call, so a repeat reports only new findings.
    if (fn.return_type == TYPE_ANY && fn.body && !fn.is_async) {
      ReturnSummary summary = {0, 0, false};
      ForEachAstChild(fn.body, CollectReturns, &summary);
      const uint32_t t = summary.type;
      // The union must be exactly one plain kind. A function returning 1 in one place and 2.5 in
      // another gives int and float together, equals none of these, and stays TYPE_ANY.
      const bool single =
          t == TYPE_CHAR || t == TYPE_FLOAT || t == TYPE_INT || t == TYPE_STRING || t == TYPE_BOOL;
      // A bare return or a reachable end would finish the call without a value of that type, so
      // either one blocks the inference. falls_off_end comes from the reachability pass.
      if (single && summary.with_value > 0 && !summary.bare && !fn.falls_off_end) {
        fn.return_type = t;
        state->returns_inferred++;
        LogInfo("[INFER_RETURNS] '%s' returns 0x%x (line %d)\n", fn.name ? fn.name : "<anon>", t,
                static_cast<int>(node->line));
      }
    }
  }
  // Goes on below the function as well, so lambdas and methods inside it get their own inference.
  ForEachAstChild(node, InferFunctionReturn, context);
}

uint32_t InferReturnsOnce(AnalysisState* state, AstNode* root) {
  state->returns_inferred = 0;
  InferFunctionReturn(root, state);
  return state->returns_inferred;
}

// ---- HasBreakOut ------------------------------------------------------------------

struct BreakSearch {
  uint32_t kind;       // AST_BREAK or AST_CONTINUE
  const char* label;   // the examined loop's label, or null
  bool found;
};

bool IsLoop(const AstNode* n) {
  return n->kind == AST_WHILE || n->kind == AST_FOR || n->kind == AST_FOREACH || n->kind == AST_ITER;
}

void SearchBreaks(AstNode* node, BreakSearch* search, bool nested);

struct BreakWalk {
  BreakSearch* search;
  bool nested;
};

void SearchBreakChild(AstNode* child, void* context) {
  BreakWalk* walk = static_cast<BreakWalk*>(context);
  SearchBreaks(child, walk->search, walk->nested);
}

void SearchBreaks(AstNode* node, BreakSearch* search, bool nested) {
  // Jumps inside a function can't leave it, and those in a `new` expression are not searched
  // either. Once a match is found the rest of the walk returns here at once.
  if (!node || search->found || node->kind == AST_FUNCTION || node->kind == AST_NEW) return;
  if (node->kind == search->kind) {
    // A labelled jump counts at any depth, but only if it names the examined loop. An unlabelled
    // one counts only while no inner statement would take it.
    if (node->label) {
      if (search->label && std::strcmp(node->label, search->label) == 0) search->found = true;
    } else if (!nested) {
      search->found = true;
    }
    return;
  }
  // A switch catches an unlabelled break but not a continue, so it makes the search nested only
  // when breaks are looked for.
  const bool inner = nested || IsLoop(node) || (search->kind == AST_BREAK && node->kind == AST_SWITCH);
  BreakWalk walk = {search, inner};
  ForEachAstChild(node, SearchBreakChild, &walk);
}

bool HasBreakOut(const AstNode* statement, uint32_t kind, const char* label) {
  BreakSearch search = {kind, label, false};
  BreakWalk walk = {&search, false};
  // Starts at the children, because passing the loop itself to SearchBreaks would count it as an
  // inner loop and hide its own breaks. The cast only suits the visitor's signature; the search
  // changes no node.
  ForEachAstChild(const_cast<AstNode*>(statement), SearchBreakChild, &walk);
  return search.found;
}

bool ListNeverCompletes(AstNode** items, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    // One such statement is enough, since whatever follows it can't be reached.
    if (NeverCompletes(items[i])) return true;
  }
  return false;
}

// Whether some statement before the first that never completes breaks out
// of the switch; *ends set when such a statement was found.
bool BreaksBeforeEnd(AstNode** items, int32_t count, bool* ends) {
  *ends = false;
  for (int32_t i = 0; i < count; i++) {
    BreakSearch search = {AST_BREAK, nullptr, false};
    // Searched before NeverCompletes is asked. In `{ if (a) break; return 1; }` the block never
    // completes, yet the break leaves the switch, and the other order would miss it.
    SearchBreaks(items[i], &search, false);
    if (search.found) return true;
    if (NeverCompletes(items[i])) {
      *ends = true;
      return false;
    }
  }
  return false;
}

}  // namespace

// ---- Shared rules -----------------------------------------------------------------

bool IsIdentifierNamed(const AstNode* node, const char* name) {
  return node && node->kind == AST_IDENTIFIER && node->identifier.name && std::strcmp(node->identifier.name, name) == 0;
}

// Accepts both forms of the receiver: the dedicated node and an identifier spelled `this`.
bool IsThisNode(const AstNode* node) { return node && (node->kind == AST_THIS || IsIdentifierNamed(node, "this")); }

const char* MemberPropertyName(const AstNode* member) {
  const AstNode* p = member->member.property;
  // A property written as a name is held as a string literal. For anything else the result is
  // null, and callers must treat the member as unknown.
  return p && p->kind == AST_LITERAL && p->literal.literal_kind == LIT_STRING ? p->literal.text : nullptr;
}

uint32_t AddResultType(uint32_t left, uint32_t right) {
  if (IsVague(left) || IsVague(right)) return TYPE_UNKNOWN;
  const uint32_t l = left & ~TYPE_NULLABLE, r = right & ~TYPE_NULLABLE;
  // Two chars are joined to text rather than added, so this comes before the numeric case, which
  // would give TYPE_INT.
  if (l == TYPE_CHAR && r == TYPE_CHAR) return TYPE_STRING;
  const uint32_t both = left | right;
  constexpr uint32_t kNumeric = TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL | TYPE_NULLABLE;
  if ((both & ~kNumeric) == 0) {
    // Checked in this order, int + float gives TYPE_FLOAT, char + int gives TYPE_INT, and bool +
    // int gives TYPE_NUMBER because bool is in neither integer mask.
    const bool ints = (left & (TYPE_CHAR | TYPE_INT)) && (right & (TYPE_CHAR | TYPE_INT));
    if (both & TYPE_FLOAT) return TYPE_FLOAT;
    return ints ? TYPE_INT : TYPE_NUMBER;
  }
  // Equal array words keep their element kind. An int array plus a float array gives a plain
  // TYPE_ARRAY, which promises nothing about its elements.
  if (left & TYPE_ARRAY) return l == r ? left : TYPE_ARRAY;
  if (left == TYPE_OBJECT && right == TYPE_OBJECT) return TYPE_OBJECT;
  // Both sides have some other kind besides the numeric one here, so the sum could be a number or
  // something else and no single answer holds.
  if ((left & TYPE_NUMERIC) && (right & TYPE_NUMERIC) && !(right & TYPE_ARRAY)) return TYPE_UNKNOWN;
  if (!((left & TYPE_OBJECT) && (right & TYPE_OBJECT))) return TYPE_STRING;
  return TYPE_UNKNOWN;
}

uint32_t ArithResultType(uint32_t left, uint32_t right) {
  if (IsVague(left) || IsVague(right)) return TYPE_UNKNOWN;
  // One float bit on either side decides for TYPE_FLOAT. Otherwise int or char on both sides gives
  // TYPE_INT, and a bool with an int gives TYPE_NUMBER.
  const bool floats = ((left | right) & TYPE_FLOAT) != 0;
  if (!floats && (left & (TYPE_CHAR | TYPE_INT)) && (right & (TYPE_CHAR | TYPE_INT))) return TYPE_INT;
  return floats ? TYPE_FLOAT : TYPE_NUMBER;
}

// Gives the type of the stored value alone. The caller joins it to the symbol's union, so a plain
// assignment returning just `value` doesn't lose earlier kinds.
uint32_t AssignedType(uint32_t op, uint32_t old_type, uint32_t value) {
  if (op == TOKEN_EQUAL) return value;
  if (op == TOKEN_NIL_COALESCE_EQUAL) return UnionType(old_type, value);
  if (op == TOKEN_PLUS_EQUAL) return AddResultType(old_type, value);
  if (value == TYPE_UNKNOWN || IsVague(old_type)) return TYPE_UNKNOWN;
  return ArithResultType(old_type, value);
}

AnalysisSymbol* IdentifierSymbol(AnalysisState* state, AstNode* node) {
  if (!node || node->kind != AST_IDENTIFIER || !node->identifier.name) return nullptr;
  // The node's address is the key, so the first successful lookup fixes the symbol for the rest of
  // the run. That first lookup must happen with the node's own scope current.
  const uint64_t key = reinterpret_cast<uint64_t>(node);
  if (state->identifier_symbols) {
    if (Value known = MapGet(state->identifier_symbols, key)) return reinterpret_cast<AnalysisSymbol*>(known);
  }
  // A zero hash means it has not been computed yet; it is stored on the node so that later rounds
  // and runs skip the work.
  if (!node->identifier.name_hash) node->identifier.name_hash = HashName(node->identifier.name);
  AnalysisSymbol* symbol = LookupSymbolHash(state->current_scope, node->identifier.name_hash);
  // Failed lookups are not remembered and are repeated on each call.
  if (symbol && state->identifier_symbols) {
    MapSet(state->identifier_symbols, 0, key, reinterpret_cast<Value>(symbol), 0);
  }
  return symbol;
}

// Returns 0 only when there is no such field, and TYPE_UNKNOWN for a field whose type isn't known,
// so callers can tell the two apart.
uint32_t ClassFieldType(const AstNode* class_node, const char* name) {
  if (!class_node || class_node->kind != AST_CLASS || !name) return 0;
  for (int32_t i = 0; i < class_node->class_.field_count; i++) {
    const AstNode* field = class_node->class_.fields[i];
    if (field->kind != AST_LET || !field->let.name || std::strcmp(field->let.name, name) != 0) continue;
    if (field->let.declared_type) return field->let.declared_type;
    // A field that starts as nil is expected to be given something else later, so it is reported
    // as unknown instead of as nil.
    return field->type == TYPE_NIL || field->type == 0 ? TYPE_UNKNOWN : field->type;
  }
  return 0;
}

// A constant member can match as well as a function, so callers must check the kind before they
// use function fields.
AstNode* FindClassMethod(const ClassRecord* record, const char* name) {
  if (!record || !name) return nullptr;
  for (uint32_t i = 0; i < record->method_count; i++) {
    AstNode* m = record->methods[i];
    const char* n = m->kind == AST_FUNCTION ? m->function.name : m->kind == AST_CONST ? m->const_.name : nullptr;
    if (n && std::strcmp(n, name) == 0) return m;
  }
  return nullptr;
}

uint32_t InferExpressionType(AnalysisState* state, AstNode* node) {
  if (!node) return TYPE_UNKNOWN;
  // A non-zero word ends the work here, so reads and writes counted by ComputeType are not
  // repeated. The first visit in a round decides the type, under the narrowing active at that
  // moment.
  if (node->type) return node->type;
  const uint32_t t = ComputeType(state, node);
  node->type = t;
  return t;
}

void UndoNarrowings(AnalysisState* state, uint32_t depth) {
  // Entries come off in reverse order, so a symbol narrowed more than once ends with its outermost
  // saved word. If int or nil was narrowed to int and the region assigned a float, undoing gives
  // int, float and nil.
  while (state->narrowing_depth > depth) {
    const NarrowingEntry& e = state->narrowings[--state->narrowing_depth];
    // What the narrowed region assigned stays: the saved words only get
    // their nil back.
    e.symbol->declared_type = UnionType(e.declared_type, e.symbol->declared_type);
    e.symbol->inferred_type = UnionType(e.inferred_type, e.symbol->inferred_type);
  }
}

// A purely structural answer used for narrowing. It needs no flow results, and false means only
// that completion could not be ruled out.
bool NeverCompletes(const AstNode* s) {
  if (!s) return false;
  switch (s->kind) {
    case AST_BLOCK:
      return ListNeverCompletes(s->block.items, s->block.count);
    case AST_RETURN:
    case AST_THROW:
      return true;
    case AST_IF:
      return s->if_.else_branch && NeverCompletes(s->if_.then_branch) && NeverCompletes(s->if_.else_branch);
    case AST_WHILE:
      // A do-while body runs at least once, so a body that never completes is enough unless a
      // break or a continue gets out of it. The continue matters because it reaches the condition,
      // which may end the loop.
      if (s->while_.is_do_while && NeverCompletes(s->while_.body) && !HasBreakOut(s, AST_BREAK, s->label) &&
          !HasBreakOut(s, AST_CONTINUE, s->label)) {
        return true;
      }
      return IsTruthyLiteral(s->while_.cond) && !HasBreakOut(s, AST_BREAK, s->label);
    case AST_FOR:
      // A `for` without a condition runs on like one with a truthy literal, so only a break can
      // end it.
      return (!s->for_.cond || IsTruthyLiteral(s->for_.cond)) && !HasBreakOut(s, AST_BREAK, s->label);
    case AST_SWITCH: {
      const AstSwitchFields& sw = s->switch_;
      // Without a default arm the subject may match nothing and control passes the switch.
      if (!sw.default_body && sw.default_count == 0) return false;
      bool ends = false;
      for (int32_t c = 0; c < sw.case_count; c++) {
        // Each call overwrites `ends`, so for the cases only the returned break matters. The value
        // that counts at the end is the one from the default arm.
        if (BreaksBeforeEnd(sw.cases[c]->body, sw.cases[c]->body_count, &ends)) return false;
      }
      if (BreaksBeforeEnd(sw.default_body, sw.default_count, &ends)) return false;
      return ends;
    }
    case AST_TRY:
      // A throw in the body may reach the handler, so a handler that can complete makes the whole
      // statement able to complete.
      return NeverCompletes(s->try_.body) && (!s->try_.catch_body || NeverCompletes(s->try_.catch_body));
    default:
      return false;
  }
}

void InferTypesPass(AnalysisState* state, AstNode* root) {
  // The declaring passes' words are where every run starts from.
  for (uint32_t i = 0; i < state->scope_count; i++) {
    uint32_t position = 0;
    while (MapEntry* e = MapNextEntry(state->scopes[i]->symbols, &position)) {
      AnalysisSymbol* s = reinterpret_cast<AnalysisSymbol*>(e->value);
      // Saved once, before the first run. InferReturnsPass starts its runs from the same words, so
      // this pass has to come first; otherwise one run's unions would leak into the next.
      s->base_declared_type = s->declared_type;
      s->base_inferred_type = s->inferred_type;
      s->base_reads = s->reads;
      s->base_writes = s->writes;
    }
  }
  state->inference_repeat = 0;
  RunInference(state, root);
}

void InferReturnsPass(AnalysisState* state, AstNode* root) {
  // Without a new return type no call can change its type, so the results of the previous run
  // stand.
  if (InferReturnsOnce(state, root) == 0) return;
  // If g returns 1 and f returns g(), the first call above types g, the run here types the call in
  // f, and the next InferReturnsOnce types f. Two repeats therefore follow such a chain three
  // functions deep.
  for (uint32_t repeat = 1; repeat <= 2; repeat++) {
    state->inference_repeat = repeat;
    RunInference(state, root);
    if (InferReturnsOnce(state, root) == 0) break;
  }
  state->inference_repeat = 0;
}

}  // namespace kestro
