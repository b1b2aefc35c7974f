// The analyser's seventh pass, CHECK_TYPES, for what the scopes and the
// class table prove without inferred types: names that are not defined
// (with "did you mean" suggestions), `this`, `super` and `return` where
// they are not available, a bare `return` in a function with a declared
// return type, writes to constants, undeclared instance fields, members a
// built-in or host module lacks, calls of values that are no functions,
// assignments used as conditions, expressions without effect,
// self-assignment and methods hiding a module the class calls. It also
// fills each export's `export_attributes`.
#include <cstdio>
#include <cstring>

#include "core/environment.h"
#include "core/hash.h"
#include "core/property_map.h"
#include "core/value.h"
#include "frontend/analyser.h"
#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/token.h"
#include "vm/builtins.h"
#include "vm/host_modules.h"

namespace kestro {

const Environment* g_analysis_environment = nullptr;

namespace {

constexpr uint32_t kNameBytes = 64;

void Check(AnalysisState* state, AstNode* node);

void CheckChild(AstNode* child, void* context) { Check(static_cast<AnalysisState*>(context), child); }

inline bool IsThis(const AstNode* node) { return IsThisNode(node); }
inline const char* PropertyName(const AstNode* member) { return MemberPropertyName(member); }

// ---- Suggestions -------------------------------------------------------------

struct Suggestion {
  const char* name;
  const char* best;
  uint32_t best_distance;
  uint32_t limit;
};

Suggestion StartSuggestion(const char* name) {
  const size_t length = std::strlen(name);
  uint32_t limit = length < 4 ? 1 : static_cast<uint32_t>(length / 3);
  if (limit > 3) limit = 3;
  return Suggestion{name, nullptr, 0, limit};
}

// Levenshtein distance, or limit + 1 once a row's minimum exceeds the limit.
uint32_t EditDistance(const char* a, size_t la, const char* b, size_t lb, uint32_t limit) {
  uint32_t rows[2][kNameBytes + 1];
  for (size_t j = 0; j <= lb; j++) rows[0][j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= la; i++) {
    uint32_t* prev = rows[(i - 1) & 1];
    uint32_t* cur = rows[i & 1];
    cur[0] = static_cast<uint32_t>(i);
    uint32_t row_min = cur[0];
    for (size_t j = 1; j <= lb; j++) {
      const uint32_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      const uint32_t erase = prev[j] + 1;
      const uint32_t insert = cur[j - 1] + 1;
      uint32_t d = substitute < erase ? substitute : erase;
      if (insert < d) d = insert;
      cur[j] = d;
      if (d < row_min) row_min = d;
    }
    if (row_min > limit) return limit + 1;
  }
  return rows[la & 1][lb];
}

void UpdateBestSuggestion(Suggestion* s, const char* candidate) {
  if (!candidate || !*candidate || std::strcmp(candidate, s->name) == 0) return;
  const size_t lc = std::strlen(candidate);
  const size_t ln = std::strlen(s->name);
  if (lc > kNameBytes || ln > kNameBytes) return;
  if ((lc > ln ? lc - ln : ln - lc) > s->limit) return;
  const uint32_t d = EditDistance(s->name, ln, candidate, lc, s->limit);
  if (d > s->limit) return;
  if (!s->best || d < s->best_distance || (d == s->best_distance && std::strcmp(candidate, s->best) < 0)) {
    s->best = candidate;
    s->best_distance = d;
  }
}

// The " Did you mean '%s'?" suffix, or an empty text.
void SuggestionSuffix(const Suggestion& s, char* out, size_t size) {
  if (s.best) {
    std::snprintf(out, size, " Did you mean '%s'?", s.best);
  } else {
    out[0] = '\0';
  }
}

void SuggestSimilarName(const AnalysisState* state, const char* name, char* out, size_t size) {
  Suggestion s = StartSuggestion(name);
  for (const AnalysisScope* scope = state->current_scope; scope; scope = scope->parent) {
    uint32_t position = 0;
    while (MapEntry* e = MapNextEntry(scope->symbols, &position)) {
      UpdateBestSuggestion(&s, reinterpret_cast<const AnalysisSymbol*>(e->value)->name);
    }
  }
  SuggestionSuffix(s, out, size);
}

void SuggestModuleMember(int32_t module, const char* name, char* out, size_t size) {
  Suggestion s = StartSuggestion(name);
  const BuiltinModule* m = BuiltinModuleTable[module];
  char cut[kNameBytes + 1];
  // A cut candidate's buffer is reused, so the best one is kept as a copy.
  char best[kNameBytes + 1] = "";
  for (uint64_t e = 0; e < m->count; e++) {
    const char* entry = m->names[e];
    const char* dot = std::strchr(entry, '.');
    const char* candidate = entry;
    if (dot) {
      const size_t n = static_cast<size_t>(dot - entry);
      if (n > kNameBytes) continue;
      std::memcpy(cut, entry, n);
      cut[n] = '\0';
      candidate = cut;
    }
    const char* before = s.best;
    UpdateBestSuggestion(&s, candidate);
    if (s.best != before) {
      std::snprintf(best, sizeof best, "%s", s.best);
      s.best = best;
    }
  }
  SuggestionSuffix(s, out, size);
}

// ---- Classes ---------------------------------------------------------------

}  // namespace

ClassRecord* RecordOfClassNode(const AnalysisState* state, const AstNode* class_node) {
  if (!class_node) return nullptr;
  for (uint32_t i = 0; i < state->class_count; i++) {
    if (state->classes[i].node == class_node) return &state->classes[i];
  }
  return nullptr;
}

namespace {

ClassRecord* ClassRecordOfExpression(const AnalysisState* state, const AstNode* expression) {
  if (IsThis(expression)) return InInstanceMethod(state) ? RecordOfClassNode(state, state->current_class) : nullptr;
  if (!expression || expression->kind != AST_IDENTIFIER || !expression->identifier.name) return nullptr;
  const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, expression->identifier.name);
  return symbol ? RecordOfClassNode(state, symbol->class_node) : nullptr;
}

bool HasField(const ClassRecord* record, const char* name) {
  for (uint32_t i = 0; i < record->field_count; i++) {
    if (std::strcmp(record->field_names[i], name) == 0) return true;
  }
  return false;
}

}  // namespace

AstNode* NewExpressionClass(const AnalysisState* state, const AstNode* node) {
  const AstNode* k = node->new_.class_expr;
  if (!k || k->kind != AST_IDENTIFIER || !k->identifier.name) return nullptr;
  const ClassRecord* record = FindClassRecord(state, k->identifier.name);
  if (!record) return nullptr;
  const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, k->identifier.name);
  if (symbol && symbol->node != record->node) return nullptr;
  return record->node;
}

namespace {

// A global an earlier load defined in the environment being compiled into.
bool DefinedBeforehand(uint64_t hash) {
  for (const Environment* env = g_analysis_environment; env; env = env->parent) {
    if (FindEnvironmentEntry(env, hash)) return true;
  }
  return false;
}

bool IsInitBlockMember(const AnalysisState* state, const char* name) {
  if (!state->in_init_block) return false;
  const AstNode* cls = state->current_class;
  if (!cls) return true;
  for (int32_t i = 0; i < cls->class_.field_count; i++) {
    if (std::strcmp(cls->class_.fields[i]->let.name, name) == 0) return true;
  }
  for (int32_t i = 0; i < cls->class_.member_count; i++) {
    const AstNode* m = cls->class_.members[i];
    const char* member = m->kind == AST_FUNCTION ? m->function.name : m->kind == AST_CONST ? m->const_.name : nullptr;
    if (member && std::strcmp(member, name) == 0) return true;
  }
  return false;
}

// ---- Modules ---------------------------------------------------------------

}  // namespace

bool IsShadowingName(const AnalysisState* state, const char* name) {
  const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, name);
  return symbol && symbol->kind != SYM_MODULE && symbol->kind != SYM_INTRINSIC && symbol->kind != SYM_BUILTIN_CLASS;
}

const BuiltinDef* LookupBuiltinSignature(const char* module, const char* member) {
  const int32_t index = FindModuleIndex(module);
  if (index >= 0) {
    const int32_t entry = FindBuiltinIndex(index, member);
    if (entry < 0) return nullptr;
    const BuiltinEntry* e = &BuiltinModuleTable[index]->entries[entry];
    return e->function.type == TYPE_BUILTIN ? &e->function : nullptr;
  }
  const HostModule* host = FindHostModule(module);
  if (!host) return nullptr;
  const int32_t fn = FindHostFunctionIndex(host, member);
  return fn >= 0 ? &host->records[fn] : nullptr;
}

namespace {

bool CheckModuleMember(const AnalysisState* state, const AstNode* property, const AstNode* object, const char* name) {
  if (!object || object->kind != AST_IDENTIFIER || !object->identifier.name || !name) return false;
  const char* module = object->identifier.name;
  if (IsShadowingName(state, module)) return false;
  const int32_t index = FindModuleIndex(module);
  if (index >= 0) {
    const BuiltinModule* m = BuiltinModuleTable[index];
    // A module whose functions are not built yet has no table to check.
    if (!m->count) return false;
    const size_t length = std::strlen(name);
    for (uint64_t e = 0; e < m->count; e++) {
      const char* entry = m->names[e];
      if (std::strncmp(entry, name, length) == 0 && (entry[length] == '\0' || entry[length] == '.')) return false;
    }
    char suffix[128];
    SuggestModuleMember(index, name, suffix, sizeof suffix);
    ReportError(property, DIAG_UNDEFINED_SYMBOL, "Module '%s' has no member '%s'.%s\n", module, name, suffix);
    return true;
  }
  const HostModule* host = FindHostModule(module);
  if (!host) return false;
  if (FindHostFunctionIndex(host, name) >= 0) return false;
  char list[256];
  size_t used = 0;
  list[0] = '\0';
  for (uint32_t i = 0; i < host->count && used < 254; i++) {
    const int n = std::snprintf(list + used, 255 - used, "%s%s", i ? ", " : "", host->function_names[i]);
    if (n < 0) break;
    used += static_cast<size_t>(n);
    if (used > 254) used = 254;
  }
  ReportError(property, DIAG_UNDEFINED_SYMBOL, "Host module '%s' has no member '%s'. It exports: %s\n", module, name,
              list);
  return true;
}

// ---- Calls -----------------------------------------------------------------

// `M.f(...)` with M a module name no declaration hides: f must be one of
// its members, and a function.
void CheckMemberCall(AnalysisState* state, AstNode* callee) {
  AstNode* object = callee->member.object;
  const char* m = PropertyName(callee);
  if (!m || !object || object->kind != AST_IDENTIFIER || !object->identifier.name) return;
  const char* k = object->identifier.name;
  if (IsShadowingName(state, k) || LookupBuiltinSignature(k, m)) return;
  if (!CheckModuleMember(state, callee->member.property, object, m)) {
    const int32_t index = FindModuleIndex(k);
    if (index >= 0 && BuiltinModuleTable[index]->count) {
      ReportError(callee->member.property, DIAG_TYPE_ERROR, "'%s.%s' is not a function.\n", k, m);
    }
  }
}

void CheckFunctionCall(AnalysisState* state, AstNode* call, const char* name) {
  if (std::strcmp(name, "super") == 0 || std::strcmp(name, "this") == 0) return;
  const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, name);
  if (!symbol) {
    if (IsInitBlockMember(state, name) || DefinedBeforehand(HashName(name))) return;
    char suffix[128];
    SuggestSimilarName(state, name, suffix, sizeof suffix);
    ReportError(call, DIAG_UNDEFINED_SYMBOL, "Call to undefined function '%s'.%s\n", name, suffix);
    return;
  }
  if (symbol->kind == SYM_INTRINSIC || symbol->kind == SYM_FUNCTION) return;
  // Any other symbol: without an inferred type nothing is proven.
  const uint32_t t = symbol->declared_type ? symbol->declared_type : symbol->inferred_type;
  if (t == 0 || t == TYPE_UNKNOWN || t == TYPE_NIL || (t & TYPE_CALLABLE)) return;
  ReportError(call, DIAG_TYPE_ERROR, "'%s' is not a function.\n", name);
}

void CheckCall(AnalysisState* state, AstNode* call) {
  AstNode* callee = call->call.callee;
  if (!callee) return;
  if (callee->kind == AST_MEMBER) {
    CheckMemberCall(state, callee);
  } else if (callee->kind == AST_IDENTIFIER && callee->identifier.name) {
    CheckFunctionCall(state, call, callee->identifier.name);
  }
}

// ---- Expressions -----------------------------------------------------------

bool HasNoEffect(const AstNode* e) {
  if (!e) return true;
  switch (e->kind) {
    case AST_LITERAL:
    case AST_IDENTIFIER:
    case AST_THIS:
      return true;
    case AST_BINARY:
      return HasNoEffect(e->binary.left) && HasNoEffect(e->binary.right);
    case AST_INDEX:
      return HasNoEffect(e->index.object) && HasNoEffect(e->index.index);
    case AST_TERNARY:
      return HasNoEffect(e->ternary.cond) && HasNoEffect(e->ternary.then_expr) && HasNoEffect(e->ternary.else_expr);
    case AST_OBJECT_LITERAL:
      for (int32_t i = 0; i < e->object_literal.count; i++) {
        if (!HasNoEffect(e->object_literal.entries[i].value)) return false;
      }
      return true;
    case AST_ARRAY_LITERAL:
      for (int32_t i = 0; i < e->array_literal.count; i++) {
        if (!HasNoEffect(e->array_literal.items[i])) return false;
      }
      return true;
    case AST_MEMBER:
      return HasNoEffect(e->member.object);
    case AST_CAST:
      return HasNoEffect(e->cast.operand);
    case AST_UNARY:
      return e->unary.op != TOKEN_PLUS_PLUS && e->unary.op != TOKEN_MINUS_MINUS && HasNoEffect(e->unary.operand);
    default:
      return false;
  }
}

bool IsSameLvalue(const AstNode* a, const AstNode* b) {
  if (!a || !b || a->kind != b->kind) return false;
  if (a->kind == AST_IDENTIFIER) {
    return a->identifier.name && b->identifier.name && std::strcmp(a->identifier.name, b->identifier.name) == 0;
  }
  if (a->kind == AST_MEMBER) {
    const char* pa = PropertyName(a);
    const char* pb = PropertyName(b);
    return pa && pb && std::strcmp(pa, pb) == 0 && IsSameLvalue(a->member.object, b->member.object);
  }
  return false;
}

void LvalueText(const AstNode* node, char* out, size_t size) {
  if (node && node->kind == AST_IDENTIFIER && node->identifier.name) {
    std::snprintf(out, size, "%s", node->identifier.name);
  } else if (node && node->kind == AST_MEMBER && PropertyName(node)) {
    char object[96];
    LvalueText(node->member.object, object, sizeof object);
    std::snprintf(out, size, "%s.%s", object, PropertyName(node));
  } else {
    std::snprintf(out, size, "?");
  }
}

void CheckIdentifier(AnalysisState* state, AstNode* node) {
  const char* name = node->identifier.name;
  if (!name) return;
  if (std::strcmp(name, "this") == 0) {
    if (!InInstanceMethod(state)) ReportError(node, DIAG_CLASS_THIS_USAGE, "`this` is not available here.\n");
    return;
  }
  if (std::strcmp(name, "super") == 0) {
    if (!InInstanceMethod(state)) {
      ReportError(node, DIAG_INVALID_CONTROL_FLOW, "`super` is not available here.\n");
    } else if (state->in_init_block) {
      ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                  "`super` is not available in a `new ... { }` init block. Call the method through `this`, or move "
                  "the work into a constructor.\n");
    }
    return;
  }
  if (!node->identifier.name_hash) node->identifier.name_hash = HashName(name);
  if (LookupSymbolHash(state->current_scope, node->identifier.name_hash)) return;
  if (IsInitBlockMember(state, name) || DefinedBeforehand(node->identifier.name_hash)) return;
  char suffix[128];
  SuggestSimilarName(state, name, suffix, sizeof suffix);
  ReportError(node, DIAG_UNDEFINED_SYMBOL, "'%s' is not defined.%s\n", name, suffix);
}

void CheckAssign(AnalysisState* state, AstNode* node) {
  AstNode* target = node->assign.target;
  bool examined = false;
  if (target && target->kind == AST_MEMBER && IsThis(target->member.object) && PropertyName(target)) {
    const ClassRecord* record = ClassRecordOfExpression(state, target->member.object);
    if (record && !record->base_missing) {
      if (!HasField(record, PropertyName(target))) {
        ReportError(target, DIAG_UNDECLARED_FIELD,
                    "Instance field 'this.%s' is not declared in class '%s'. Declare it with var/let in the class "
                    "body.\n",
                    PropertyName(target), record->name);
        examined = true;
      }
    }
  }
  if (!examined) Check(state, target);
  Check(state, node->assign.value);
  if (node->assign.op == TOKEN_EQUAL && IsSameLvalue(target, node->assign.value)) {
    char text[128];
    LvalueText(target, text, sizeof text);
    ReportWarning(node, DIAG_SELF_ASSIGN, "'%s' is assigned to itself.\n", text);
  }
  const AstNode* base = target;
  while (base && (base->kind == AST_MEMBER || base->kind == AST_INDEX)) {
    base = base->kind == AST_MEMBER ? base->member.object : base->index.object;
  }
  if (base && base->kind == AST_IDENTIFIER && base->identifier.name) {
    const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, base->identifier.name);
    // Loop variables may be written: that moves the loop on.
    if (symbol && symbol->read_only && symbol->kind != SYM_LOOP_VARIABLE) {
      ReportError(node, DIAG_CONST_ASSIGN, "Cannot modify const '%s' or its properties.\n", symbol->name);
    }
  }
}

void CheckNew(AnalysisState* state, AstNode* node) {
  Check(state, node->new_.class_expr);
  for (int32_t i = 0; i < node->new_.arg_count; i++) Check(state, node->new_.args[i]);
  AstNode* cls = NewExpressionClass(state, node);
  if (node->new_.init_block) {
    const uint32_t in_class = state->in_class, in_static = state->in_static_method, in_init = state->in_init_block;
    AstNode* current = state->current_class;
    state->in_class = 1;
    state->in_static_method = 0;
    state->current_class = cls;
    state->in_init_block = 1;
    Check(state, node->new_.init_block);
    state->in_class = in_class;
    state->in_static_method = in_static;
    state->current_class = current;
    state->in_init_block = in_init;
  }
}

// ---- Statements ------------------------------------------------------------

void CheckFunction(AnalysisState* state, AstNode* node) {
  AstNode* saved = state->current_function;
  state->current_function = node;
  Check(state, node->function.body);
  state->current_function = saved;
}

void CheckCondition(AnalysisState* state, AstNode* cond, const char* statement) {
  Check(state, cond);
  if (cond && cond->kind == AST_ASSIGN) {
    ReportError(cond, DIAG_INVALID_ASSIGN, "Assignment used as the '%s' condition; use '==' to compare.\n", statement);
  }
}

// Statements with the scope keyed by `key` current.
void CheckInScope(AnalysisState* state, const void* key, AstNode** items, int32_t count) {
  AnalysisScope* saved = state->current_scope;
  if (AnalysisScope* own = ScopeOfKey(state, key)) state->current_scope = own;
  for (int32_t i = 0; i < count; i++) Check(state, items[i]);
  state->current_scope = saved;
}

void CheckSwitch(AnalysisState* state, AstNode* node) {
  AstSwitchFields& sw = node->switch_;
  Check(state, sw.subject);
  for (int32_t c = 0; c < sw.case_count; c++) {
    SwitchCase* arm = sw.cases[c];
    for (int32_t v = 0; v < arm->value_count; v++) Check(state, arm->values[v]);
    CheckInScope(state, arm, arm->body, arm->body_count);
  }
  CheckInScope(state, &sw.default_body, sw.default_body, sw.default_count);
}

// Whether some member of the class reads a member of an identifier spelled
// `name`.
struct ModuleUse {
  const char* name;
  bool found;
};

void FindModuleUse(AstNode* node, void* context) {
  ModuleUse* use = static_cast<ModuleUse*>(context);
  if (use->found) return;
  if (node->kind == AST_MEMBER && IsIdentifierNamed(node->member.object, use->name)) {
    use->found = true;
    return;
  }
  ForEachAstChild(node, FindModuleUse, use);
}

void CheckClass(AnalysisState* state, AstNode* node) {
  const uint32_t in_class = state->in_class, in_static = state->in_static_method;
  AstNode* current = state->current_class;
  state->in_class = 1;
  state->current_class = node;
  AstClassFields& cls = node->class_;
  for (int32_t i = 0; i < cls.member_count; i++) {
    AstNode* m = cls.members[i];
    if (m->kind != AST_FUNCTION || m->function.is_static || !m->function.name) continue;
    if (FindModuleIndex(m->function.name) < 0) continue;
    ModuleUse use{m->function.name, false};
    for (int32_t j = 0; j < cls.member_count && !use.found; j++) FindModuleUse(cls.members[j], &use);
    if (use.found) {
      const char* n = m->function.name;
      ReportWarning(m, DIAG_CLASS_SHADOWS_MODULE,
                    "method '%s' hides the built-in namespace '%s', which this class also calls - '%s.<fn>(...)' "
                    "here resolves to the method, not the namespace, and yields nil. Make it static, rename it, or "
                    "reach the namespace from a module-level function.\n",
                    n, n, n);
    }
  }
  for (int32_t i = 0; i < cls.member_count; i++) {
    AstNode* m = cls.members[i];
    if (m->kind != AST_FUNCTION) continue;
    state->in_static_method = m->function.is_static;
    Check(state, m);
  }
  state->in_static_method = 0;
  for (int32_t i = 0; i < cls.field_count; i++) Check(state, cls.fields[i]);
  state->in_class = in_class;
  state->in_static_method = in_static;
  state->current_class = current;
}

void CheckExport(AnalysisState* state, AstNode* node) {
  AstExportFields& ex = node->export_;
  for (int32_t i = 0; i < ex.count; i++) {
    const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, ex.names[i]);
    if (!symbol || !ex.export_attributes) continue;
    const uint32_t declared = symbol->declared_type;
    ex.export_attributes[i] =
        declared == 0 || declared == TYPE_ANY || declared == TYPE_UNKNOWN ? symbol->inferred_type : declared;
  }
}

void CheckNode(AnalysisState* state, AstNode* node) {
  switch (node->kind) {
    case AST_FUNCTION:
      CheckFunction(state, node);
      return;
    case AST_RETURN: {
      Check(state, node->return_.value);
      const AstNode* fn = state->current_function;
      if (!fn) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW, "return used outside function.\n");
      } else if (!node->return_.value && fn->function.return_type != 0 && fn->function.return_type != TYPE_ANY) {
        char type[256];
        TypeMaskToText(fn->function.return_type, type, sizeof type);
        ReportError(node, DIAG_INVALID_RETURN, "Function expects return type %s but got nothing.\n", type);
      }
      return;
    }
    case AST_IF:
      CheckCondition(state, node->if_.cond, "if");
      Check(state, node->if_.then_branch);
      Check(state, node->if_.else_branch);
      return;
    case AST_WHILE:
      CheckCondition(state, node->while_.cond, "while");
      Check(state, node->while_.body);
      return;
    case AST_FOR:
      Check(state, node->for_.init);
      CheckCondition(state, node->for_.cond, "for");
      Check(state, node->for_.step);
      Check(state, node->for_.body);
      return;
    case AST_EXPRESSION_STATEMENT:
      Check(state, node->expression_statement.expr);
      if (HasNoEffect(node->expression_statement.expr)) {
        ReportWarning(node, DIAG_NO_EFFECT, "Expression has no effect.\n");
      }
      return;
    case AST_EXPORT:
      CheckExport(state, node);
      return;
    case AST_SWITCH:
      CheckSwitch(state, node);
      return;
    case AST_FOREACH:
      Check(state, node->foreach.iterable);
      CheckInScope(state, node->foreach.body, &node->foreach.body, 1);
      return;
    case AST_ITER:
      Check(state, node->iter.from);
      Check(state, node->iter.to);
      CheckInScope(state, node->iter.body, &node->iter.body, 1);
      return;
    case AST_TRY:
      Check(state, node->try_.body);
      Check(state, node->try_.catch_body);
      Check(state, node->try_.finally_body);
      return;
    case AST_CLASS:
      CheckClass(state, node);
      return;
    case AST_BREAKPOINT:
    case AST_IMPORT:
    case AST_ENUM:
      return;
    case AST_THIS:
      if (!InInstanceMethod(state)) ReportError(node, DIAG_CLASS_THIS_USAGE, "`this` is not available here.\n");
      return;
    case AST_IDENTIFIER:
      CheckIdentifier(state, node);
      return;
    case AST_UNARY:
      if ((node->unary.op == TOKEN_PLUS_PLUS || node->unary.op == TOKEN_MINUS_MINUS) && node->unary.operand &&
          node->unary.operand->kind == AST_LITERAL) {
        ReportError(node, DIAG_TYPE_ERROR, "'%s' requires an lvalue.\n",
                    node->unary.op == TOKEN_PLUS_PLUS ? "++" : "--");
      }
      Check(state, node->unary.operand);
      return;
    case AST_CALL: {
      AstNode* callee = node->call.callee;
      if (callee && callee->kind == AST_MEMBER) {
        Check(state, callee->member.object);
      } else if (callee && callee->kind == AST_IDENTIFIER) {
        if (IsIdentifierNamed(callee, "this") || IsIdentifierNamed(callee, "super")) Check(state, callee);
      } else {
        Check(state, callee);
      }
      for (int32_t i = 0; i < node->call.arg_count; i++) Check(state, node->call.args[i]);
      CheckCall(state, node);
      return;
    }
    case AST_MEMBER: {
      AstNode* object = node->member.object;
      Check(state, object);
      const char* m = PropertyName(node);
      if (m) CheckModuleMember(state, node->member.property, object, m);
      return;
    }
    case AST_CAST:
      Check(state, node->cast.operand);
      node->type = node->cast.target_type;
      return;
    case AST_NEW:
      CheckNew(state, node);
      return;
    case AST_ASSIGN:
      CheckAssign(state, node);
      return;
    default:
      ForEachAstChild(node, CheckChild, state);
      return;
  }
}

void Check(AnalysisState* state, AstNode* node) {
  if (!node) return;
  AnalysisScope* saved = state->current_scope;
  if (node->kind == AST_BLOCK || node->kind == AST_FUNCTION || node->kind == AST_FOR || node->kind == AST_CLASS) {
    if (AnalysisScope* own = ScopeOfNode(state, node)) state->current_scope = own;
  }
  CheckNode(state, node);
  state->current_scope = saved;
}

}  // namespace

void CheckStatementTypes(AnalysisState* state, AstNode* node) {
  state->current_scope = state->global_scope;
  state->current_function = nullptr;
  state->in_class = state->in_static_method = state->in_init_block = 0;
  state->current_class = nullptr;
  Check(state, node);
}

}  // namespace kestro
