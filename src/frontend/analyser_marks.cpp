// The analyser's marks that later stages rely on: pure functions and the
// calls that reach them (pass 6, MARK_PURE), single-assignment `let`s, the
// entry-point error and unused-name warnings (pass 8, CHECK_USAGE), the
// calls whose typed arguments are proven to fit (which alone may skip the
// run-time argument check), and the JIT signature marks the compile driver
// asks for after the optimiser.
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/property_map.h"
#include "frontend/analyser.h"
#include "frontend/ast.h"
#include "frontend/token.h"

namespace kestro {

// Proves facts about functions, calls and variables and writes them as flags on the AST; where a
// proof fails, the flag is withheld. Purity is found by repeated sweeps over a flat list of
// functions, since one function's mark can unlock its callers, and is then copied to the call
// nodes. The usage pass works from finished symbol counts: it drops callee bindings that could
// change, proves argument types, marks variables and last prints warnings. The JIT decision reads
// only a function's signature and body, and the recorder, when set, is told of each function
// decided, eligible or not.
JitEligibilityRecorder g_jit_eligibility_recorder = nullptr;

namespace {

// A function with more distinct names than this fails the purity test, as its set of locals would
// be incomplete.
constexpr uint32_t kMaxLocalNames = 256;
// Bounds the sweeps in MarkPureFunctions. A call chain that needs more leaves its remaining
// callers unmarked, so they are treated as impure.
constexpr uint32_t kPureSweeps = 8;

// ---- MARK_PURE ----------------------------------------------------------------

struct FunctionList {
  AstNode** items;
  uint32_t count;
  uint32_t capacity;
  // Set when growth fails. The functions gathered so far are still examined; later ones are not
  // added and stay unmarked.
  bool failed;
};

// Gathers functions in walk order, an outer function before those nested in it.
void CollectFunctions(AstNode* node, void* context) {
  FunctionList* list = static_cast<FunctionList*>(context);
  if (node->kind == AST_FUNCTION && !list->failed) {
    if (list->count == list->capacity) {
      // Capacity runs 64, 128, 256 and so on. It is stored only after the resize succeeds, so
      // count stays within the real room.
      const uint32_t capacity = list->capacity ? list->capacity * 2 : 64;
      if (!ResizeAccounted(&list->items, sizeof(AstNode*) * capacity)) {
        list->failed = true;
        return;
      }
      list->capacity = capacity;
    }
    list->items[list->count++] = node;
  }
  ForEachAstChild(node, CollectFunctions, context);
}

struct LocalNames {
  const char* names[kMaxLocalNames];
  uint32_t count;
  bool overflow;
};

// Keeps the pointer and not a copy, so the AST must outlive the set. Null, empty and repeated
// names take no slot.
void AddLocalName(LocalNames* set, const char* name) {
  if (!name || !*name || set->overflow) return;
  for (uint32_t i = 0; i < set->count; i++) {
    if (std::strcmp(set->names[i], name) == 0) return;
  }
  // The duplicate test comes first, so a full set overflows only on a 257th distinct name.
  if (set->count == kMaxLocalNames) {
    set->overflow = true;
    return;
  }
  set->names[set->count++] = name;
}

bool HasLocalName(const LocalNames* set, const char* name) {
  if (!name) return false;
  for (uint32_t i = 0; i < set->count; i++) {
    if (std::strcmp(set->names[i], name) == 0) return true;
  }
  return false;
}

// Gathers names from the whole body without regard to blocks or order, so a name declared in one
// block counts as local throughout the function. ExaminePurity makes up for this by refusing names
// that also exist globally.
void CollectDeclaredNames(AstNode* node, void* context) {
  LocalNames* set = static_cast<LocalNames*>(context);
  switch (node->kind) {
    case AST_LET: AddLocalName(set, node->let.name); break;
    case AST_CONST: AddLocalName(set, node->const_.name); break;
    case AST_FOREACH:
      AddLocalName(set, node->foreach.var_name);
      AddLocalName(set, node->foreach.second_var_name);
      break;
    case AST_ITER: AddLocalName(set, node->iter.var_name); break;
    case AST_TRY: AddLocalName(set, node->try_.catch_var); break;
    default: break;
  }
  ForEachAstChild(node, CollectDeclaredNames, context);
}

struct PurityCheck {
  const AstNode* function;
  const LocalNames* locals;
  bool pure;
};

bool IsPure(PurityCheck* check, const AstNode* node);

bool AllPure(PurityCheck* check, AstNode* const* items, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    if (!IsPure(check, items[i])) return false;
  }
  return true;
}

bool IsLocalIdentifier(const PurityCheck* check, const AstNode* node) {
  return node && node->kind == AST_IDENTIFIER && HasLocalName(check->locals, node->identifier.name);
}

// Accepts a node only when its kind is listed and its parts pass. An absent part, such as a
// missing else or the value of a bare return, counts as pure. Other kinds, among them `foreach`,
// try and nested functions, reach the default and make the function impure.
bool IsPure(PurityCheck* check, const AstNode* node) {
  if (!node) return true;
  switch (node->kind) {
    case AST_LITERAL:
    case AST_BREAK:
    case AST_CONTINUE:
      return true;
    case AST_IDENTIFIER:
      // A name that is not local may be a global, whose value can differ between two calls with
      // equal arguments.
      return IsLocalIdentifier(check, node);
    case AST_LET:
      return IsPure(check, node->let.init);
    case AST_CONST:
      return IsPure(check, node->const_.value);
    case AST_RETURN:
      return IsPure(check, node->return_.value);
    case AST_EXPRESSION_STATEMENT:
      return IsPure(check, node->expression_statement.expr);
    case AST_BLOCK:
      return AllPure(check, node->block.items, node->block.count);
    case AST_IF:
      return IsPure(check, node->if_.cond) && IsPure(check, node->if_.then_branch) &&
             IsPure(check, node->if_.else_branch);
    case AST_TERNARY:
      return IsPure(check, node->ternary.cond) && IsPure(check, node->ternary.then_expr) &&
             IsPure(check, node->ternary.else_expr);
    case AST_WHILE:
      return IsPure(check, node->while_.cond) && IsPure(check, node->while_.body);
    case AST_FOR:
      return IsPure(check, node->for_.init) && IsPure(check, node->for_.cond) && IsPure(check, node->for_.step) &&
             IsPure(check, node->for_.body);
    case AST_ITER:
      return IsPure(check, node->iter.from) && IsPure(check, node->iter.to) && IsPure(check, node->iter.body);
    case AST_SWITCH: {
      const AstSwitchFields& sw = node->switch_;
      if (!IsPure(check, sw.subject)) return false;
      for (int32_t c = 0; c < sw.case_count; c++) {
        if (!AllPure(check, sw.cases[c]->values, sw.cases[c]->value_count)) return false;
        if (!AllPure(check, sw.cases[c]->body, sw.cases[c]->body_count)) return false;
      }
      return AllPure(check, sw.default_body, sw.default_count);
    }
    case AST_BINARY:
      return IsPure(check, node->binary.left) && IsPure(check, node->binary.right);
    case AST_CAST:
      return IsPure(check, node->cast.operand);
    case AST_UNARY:
      // These two operators write to their operand, so it must be a plain local name; the others
      // only need a pure operand.
      if (node->unary.op == TOKEN_PLUS_PLUS || node->unary.op == TOKEN_MINUS_MINUS) {
        return IsLocalIdentifier(check, node->unary.operand);
      }
      return IsPure(check, node->unary.operand);
    case AST_ASSIGN:
      // A store to an element or a member could be seen outside the function, so only a plain
      // local name may be the target.
      return IsLocalIdentifier(check, node->assign.target) && IsPure(check, node->assign.value);
    case AST_CALL: {
      if (!node->call.pure_call) {
        // A call to the function under test passes, so direct recursion does not block the mark;
        // the rest of the body must still pass. Two functions that call each other stay unmarked,
        // as neither can be marked first.
        const AstNode* f = node->call.resolved_callee;
        if (!f || f->kind != AST_FUNCTION || (f != check->function && !f->function.is_pure)) return false;
      }
      return AllPure(check, node->call.args, node->call.arg_count);
    }
    default:
      return false;
  }
}

// Builds the set of parameters and declared names, then checks the body against it. False can also
// mean that memory ran out or that the set overflowed, so it reads as "not proven" rather than
// "impure".
bool ExaminePurity(AnalysisState* state, AstNode* fn) {
  const AstFunctionFields& f = fn->function;
  // Zeroed memory is a valid empty set: count 0 and overflow false.
  LocalNames* locals = static_cast<LocalNames*>(std::calloc(1, sizeof(LocalNames)));
  if (!locals) return false;
  for (int32_t i = 0; i < f.param_count; i++) AddLocalName(locals, f.param_names[i]);
  if (f.body) CollectDeclaredNames(f.body, locals);
  bool pure = !locals->overflow;
  for (uint32_t i = 0; pure && i < locals->count; i++) {
    // The set ignores scopes, so a local that shares its name with a global could mean the global
    // at some use. Such a function is refused.
    if (MapGet(state->global_scope->symbols, HashName(locals->names[i]))) pure = false;
  }
  if (pure) {
    PurityCheck check = {fn, locals, true};
    pure = IsPure(&check, f.body);
  }
  std::free(locals);
  return pure;
}

// Runs after the last sweep, when is_pure is final, so calls to functions that were marked late
// are covered as well.
void MarkPureCalls(AstNode* node, void*) {
  if (node->kind == AST_CALL && !node->call.pure_call) {
    const AstNode* f = node->call.resolved_callee;
    if (f && f->kind == AST_FUNCTION && f->function.is_pure) node->call.pure_call = 1;
  }
  ForEachAstChild(node, MarkPureCalls, nullptr);
}

// ---- CHECK_USAGE ----------------------------------------------------------------

const char* KindWord(uint32_t kind) {
  switch (kind) {
    case SYM_FUNCTION: return "Function";
    case SYM_CLASS: return "Class";
    case SYM_ENUM: return "Enum";
    // ReportUnused passes only the three kinds above, so it does not get this null.
    default: return nullptr;
  }
}

// Loop and catch variables, modules and intrinsics fall to the default and are passed over without
// a warning.
void ReportUnused(const AnalysisState* state, const AnalysisScope* scope, const AnalysisSymbol* s) {
  if (!s->name || !*s->name || s->reads || s->exported || s->name[0] == '_' || std::strstr(s->name, "__anon__")) {
    return;
  }
  const bool global = scope == state->global_scope;
  switch (s->kind) {
    case SYM_VARIABLE:
    case SYM_CONSTANT:
      if (global) {
        ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Global '%s' is never read.\n", s->name);
      } else {
        ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Local '%s' is never read (prefix with '_' to suppress).\n",
                      s->name);
      }
      return;
    case SYM_PARAMETER:
      ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Parameter '%s' is never used (prefix with '_' to suppress).\n",
                    s->name);
      return;
    case SYM_FUNCTION:
      // A global Main is the entry point, so having no reads is normal for it. A nested Main is
      // warned about like any other function.
      if (global && std::strcmp(s->name, "Main") == 0) return;
      [[fallthrough]];
    case SYM_CLASS:
    case SYM_ENUM:
      ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "%s '%s' is never used.\n", KindWord(s->kind), s->name);
      return;
    case SYM_IMPORT:
      ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Import '%s' is never used.\n", s->name);
      return;
    default:
      return;
  }
}

// ---- Proven argument types ----------------------------------------------------------

constexpr uint32_t kProofDepth = 8;
// Kinds a proof may name: a class-typed or array parameter keeps its
// run-time check, which also tests the class or the element type.
constexpr uint32_t kProvableTypes = TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL;

// Gives the type bits an expression surely yields, or 0 when nothing is proven. Depth counts the
// steps through operands and initialisers; past kProofDepth the answer is 0, which also ends a
// chain of initialisers that leads back to itself.
uint32_t ProvenType(AnalysisState* state, const AstNode* e, uint32_t depth);

// What a symbol surely holds (nil aside): a typed parameter never written
// (its value was checked on entry), or a variable written once by its
// initialiser.
uint32_t ProvenSymbolType(AnalysisState* state, const AnalysisSymbol* s, uint32_t depth) {
  // A write beyond the base count could have stored another type, so nothing is proven.
  if (s->writes != s->base_writes) return 0;
  if (s->kind == SYM_PARAMETER) {
    const uint32_t t = s->base_declared_type & ~TYPE_NULLABLE;
    // A parameter that takes several types returns several bits: int or float gives both. A single
    // bit outside kProvableTypes spoils the whole proof.
    return t != 0 && (t & ~kProvableTypes) == 0 ? t : 0;
  }
  // With one write and an initialiser in the declaration, that write is the initialiser, so its
  // type is the variable's type. Exported symbols stay unproven.
  if ((s->kind == SYM_VARIABLE || s->kind == SYM_CONSTANT) && s->writes == 1 && s->node && !s->exported) {
    if (s->node->kind == AST_LET && s->node->let.init) return ProvenType(state, s->node->let.init, depth + 1);
    if (s->node->kind == AST_CONST && s->node->const_.value) return ProvenType(state, s->node->const_.value, depth + 1);
  }
  return 0;
}

uint32_t ProvenType(AnalysisState* state, const AstNode* e, uint32_t depth) {
  if (!e || depth > kProofDepth) return 0;
  switch (e->kind) {
    case AST_LITERAL:
      switch (e->literal.literal_kind) {
        case LIT_STRING: return TYPE_STRING;
        case LIT_INT: return TYPE_INT;
        case LIT_FLOAT: return TYPE_FLOAT;
        case LIT_CHAR: return TYPE_CHAR;
        case LIT_BOOL: return TYPE_BOOL;
        default: return 0;
      }
    case AST_IDENTIFIER: {
      if (!state->identifier_symbols) return 0;
      const Value known = MapGet(state->identifier_symbols, reinterpret_cast<uint64_t>(e));
      // A missing entry reads as 0, so an identifier without a symbol proves nothing.
      return known ? ProvenSymbolType(state, reinterpret_cast<const AnalysisSymbol*>(known), depth) : 0;
    }
    case AST_UNARY: {
      const uint32_t t = ProvenType(state, e->unary.operand, depth + 1);
      // The result is a bool whatever the operand holds, so t is not consulted.
      if (e->unary.op == TOKEN_BANG) return TYPE_BOOL;
      if (e->unary.op == TOKEN_MINUS && (t == TYPE_INT || t == TYPE_FLOAT)) return t;
      return 0;
    }
    case AST_BINARY: {
      const uint32_t l = ProvenType(state, e->binary.left, depth + 1);
      const uint32_t r = ProvenType(state, e->binary.right, depth + 1);
      // Both sides must be proven even for == and !=, although their result type does not depend
      // on l or r.
      if (!l || !r) return 0;
      switch (e->binary.op) {
        case TOKEN_PLUS:
          // Two strings give a string; a string with a number falls through and ends at 0. Two
          // ints stay int, and one float makes the result float, as in 2 * 1.5.
          if (l == TYPE_STRING && r == TYPE_STRING) return TYPE_STRING;
          [[fallthrough]];
        case TOKEN_MINUS:
        case TOKEN_STAR:
          if (l == TYPE_INT && r == TYPE_INT) return TYPE_INT;
          if ((l == TYPE_FLOAT || l == TYPE_INT) && (r == TYPE_FLOAT || r == TYPE_INT)) return TYPE_FLOAT;
          return 0;
        case TOKEN_EQUAL_EQUAL:
        case TOKEN_BANG_EQUAL:
          return TYPE_BOOL;
        default:
          return 0;
      }
    }
    default:
      return 0;
  }
}

bool InClassScope(const AnalysisState* state, const AnalysisSymbol* s) {
  // A scope's id is one above its index: id 1 is scopes[0]. An id of 0 wraps to the largest
  // uint32_t and fails the range test.
  const uint32_t index = s->scope_id - 1;
  return index < state->scope_count && state->scopes[index]->id == s->scope_id && state->scopes[index]->is_class_scope;
}

struct CallMarking {
  AnalysisState* state;
};

// Binds only what cannot change: a function name that is never assigned
// and is no method. Then a call whose every typed parameter gets a proven
// fit is marked, so the compiler may skip the run-time argument check.
void MarkCalls(AstNode* node, void* context) {
  AnalysisState* state = static_cast<CallMarking*>(context)->state;
  if (node->kind == AST_CALL) {
    AstNode* callee = node->call.callee;
    // Reset first, so a call that ends up without a bound function carries no mark.
    node->call.typed_args_proven = 0;
    if (node->call.resolved_callee && callee && callee->kind == AST_IDENTIFIER) {
      const Value known = state->identifier_symbols
                              ? MapGet(state->identifier_symbols, reinterpret_cast<uint64_t>(callee))
                              : 0;
      const AnalysisSymbol* s = reinterpret_cast<const AnalysisSymbol*>(known);
      // This has to come before the proof below, which reads the parameter types of the bound
      // function.
      if (!s || s->writes != s->base_writes || InClassScope(state, s)) node->call.resolved_callee = nullptr;
    }
    const AstNode* f = node->call.resolved_callee;
    if (f && f->kind == AST_FUNCTION) {
      bool proven = true;
      // Untyped parameters are skipped, and a missing argument leaves t at 0 and fails. The proven
      // bits must all lie inside the wanted ones: an int passes for a parameter taking int or
      // float, while a value that may be int or float fails for one taking only int.
      for (int32_t i = 0; proven && i < f->function.param_count; i++) {
        const uint32_t word = f->function.param_types ? f->function.param_types[i] : TYPE_ANY;
        const uint32_t want = word & ~TYPE_NULLABLE;
        if (word == 0 || word == TYPE_ANY || want == (TYPE_ANY & ~TYPE_NULLABLE) || want == 0) continue;
        const uint32_t t = i < node->call.arg_count ? ProvenType(state, node->call.args[i], 0) : 0;
        proven = t != 0 && (want & ~kProvableTypes) == 0 && (t & ~want) == 0;
      }
      node->call.typed_args_proven = proven ? 1 : 0;
    }
  }
  ForEachAstChild(node, MarkCalls, context);
}

// ---- JIT signature ----------------------------------------------------------------

bool IsJitType(uint32_t t) {
  // TYPE_ANY is turned away as a whole word, before its single bits are looked at.
  if (t == TYPE_ANY) return false;
  const uint32_t plain = t & ~TYPE_NULLABLE;
  if (plain == TYPE_INSTANCE) return true;
  if (t & TYPE_ARRAY) {
    // Besides the array mark, only the low 16 bits, which name the element, may be set. The
    // element must be exactly one type: an array of int passes, while an array of strings or of
    // mixed int and float does not.
    if (t & ~(TYPE_ARRAY | 0xFFFFu)) return false;
    const uint32_t element = t & 0xFFFFu & ~TYPE_ARRAY;
    return element == TYPE_CHAR || element == TYPE_FLOAT || element == TYPE_INT || element == TYPE_BOOL;
  }
  constexpr uint32_t kScalars = TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL | TYPE_BLOCK;
  // Scalars may be combined, so int or float passes. A word that is empty without its nullable bit
  // does not.
  return (plain & kScalars) != 0 && (plain & ~kScalars) == 0;
}

// A word made only of the unknown and nullable bits says nothing about the type.
inline bool HasDefiniteBit(uint32_t t) { return (t & ~(TYPE_UNKNOWN | TYPE_NULLABLE)) != 0; }

void FindValueReturn(AstNode* node, void* context) {
  bool* found = static_cast<bool*>(context);
  // Returns inside a nested function belong to that function, so the search stops there. It also
  // stops once one is found.
  if (*found || node->kind == AST_FUNCTION) return;
  if (node->kind == AST_RETURN && node->return_.value) {
    *found = true;
    return;
  }
  ForEachAstChild(node, FindValueReturn, context);
}

constexpr const char kReturnReason[] =
    "return type not annotated, or not a JIT type (int/float/bool/char/string/block, or a typed array)";
constexpr const char kParameterReason[] =
    "a parameter is untyped, or not a JIT type (int/float/bool/char/string/block, or a typed array)";

// Returns null for an eligible function, else the first reason that applies. The reasons are
// string constants, so the pointer stays valid.
const char* JitDeclineReason(const AstNode* node) {
  const AstFunctionFields& fn = node->function;
  if (fn.is_async) return "async function";
  if (!fn.body) return "no body";
  const uint32_t r = fn.return_type;
  if (r == TYPE_ANY) {
    // A function without an annotated return type is still eligible if it returns no value. It may
    // then fall off its end, which an annotated one may not.
    bool found = false;
    ForEachAstChild(fn.body, FindValueReturn, &found);
    if (found) return kReturnReason;
  } else {
    if (!IsJitType(r) || !HasDefiniteBit(r)) return kReturnReason;
    if (fn.falls_off_end) {
      return "a code path can fall off the end (implicit nil return) - end every path with return/throw";
    }
  }
  if (fn.param_count == 0) return nullptr;
  if (!fn.param_types) return "parameters have no declared types";
  for (int32_t i = 0; i < fn.param_count; i++) {
    const uint32_t t = fn.param_types[i];
    if (!HasDefiniteBit(t) || !IsJitType(t)) return kParameterReason;
  }
  return nullptr;
}

void DecideJit(AstNode* node) {
  const char* reason = JitDeclineReason(node);
  // Written in both cases, so an earlier answer does not survive.
  node->function.jit_eligible = reason ? 0 : 1;
  if (!reason) {
    LogInfo("[JIT] signature-eligible: %s (line %d)\n", node->function.name ? node->function.name : "<anon>",
            static_cast<int>(node->line));
  }
  // A null reason tells the recorder that the function is eligible.
  if (g_jit_eligibility_recorder) g_jit_eligibility_recorder(node, reason);
}

}  // namespace

// Sweeps until nothing new is marked or the bound is met. Say a calls b, b calls c, and they are
// listed in that order: the first sweep marks c, the second b, the third a, and the fourth finds
// nothing and stops. Listed as c, b, a they need one marking sweep, since a mark counts at once.
void MarkPureFunctions(AnalysisState* state, AstNode* root) {
  FunctionList list = {nullptr, 0, 0, false};
  CollectFunctions(root, &list);
  for (uint32_t sweep = 0; sweep < kPureSweeps; sweep++) {
    bool marked = false;
    for (uint32_t i = 0; i < list.count; i++) {
      AstNode* fn = list.items[i];
      if (fn->function.is_pure || fn->function.is_async || !fn->function.body) continue;
      if (!ExaminePurity(state, fn)) continue;
      fn->function.is_pure = 1;
      marked = true;
      LogInfo("   - pure: %s\n", fn->function.name ? fn->function.name : "<anon>");
    }
    if (!marked) break;
  }
  std::free(list.items);
  MarkPureCalls(root, nullptr);
}

// Needs the read and write counts and the callee bindings to be in place already. The marks and
// the entry error do not depend on the warnings option; only the last loop does.
void CheckUsagePass(AnalysisState* state, AstNode* root) {
  CallMarking marking = {state};
  MarkCalls(root, &marking);
  for (uint32_t i = 0; i < state->scope_count; i++) {
    const AnalysisScope* scope = state->scopes[i];
    if (scope == state->global_scope || scope->is_class_scope) continue;
    uint32_t position = 0;
    while (MapEntry* e = MapNextEntry(scope->symbols, &position)) {
      const AnalysisSymbol* s = reinterpret_cast<const AnalysisSymbol*>(e->value);
      AstNode* decl = s->node;
      // One write plus an initialiser means the value is set at the declaration and stays. A `let`
      // without an initialiser that is assigned once later can also have one write, so init is
      // tested too.
      if (s->kind == SYM_VARIABLE && !s->exported && s->writes == 1 && decl && decl->kind == AST_LET &&
          decl->let.init && !decl->let.is_global) {
        decl->let.single_assignment = 1;
      }
    }
  }
  if (state->options.require_entry && !state->has_export && !state->has_main) {
    ReportError(nullptr, DIAG_MISSING_ENTRY,
                "The program has no Main-function (fn Main) and no export-statements ( export {...} ) - no "
                "entry-point defined or library structure\n");
  }
  if (!state->options.warnings_enabled) return;
  for (uint32_t i = 0; i < state->scope_count; i++) {
    const AnalysisScope* scope = state->scopes[i];
    // Class scopes hold members, which get no unused-name warning.
    if (scope->is_class_scope) continue;
    uint32_t position = 0;
    while (MapEntry* e = MapNextEntry(scope->symbols, &position)) {
      ReportUnused(state, scope, reinterpret_cast<const AnalysisSymbol*>(e->value));
    }
  }
}

// Reaches functions through blocks and class members only. A function inside another function's
// body or under an if is not decided here, and its flag stays as it was.
void CheckJitSignature(AstNode* node) {
  if (!node) return;
  if (node->kind == AST_FUNCTION) {
    DecideJit(node);
  } else if (node->kind == AST_BLOCK) {
    for (int32_t i = 0; i < node->block.count; i++) CheckJitSignature(node->block.items[i]);
  } else if (node->kind == AST_CLASS) {
    for (int32_t i = 0; i < node->class_.member_count; i++) CheckJitSignature(node->class_.members[i]);
  }
}

void MarkJitEligibleFunctions(AstNode* root) {
  LogInfo("Marking JIT signature-eligible functions (post-optimization)...\n");
  CheckJitSignature(root);
}

}  // namespace kestro
