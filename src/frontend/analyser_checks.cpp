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

// The longest name the suggestions compare, in bytes. It sizes the row buffers of EditDistance and
// the cut buffers of SuggestModuleMember, so the length tests there must use it too.
constexpr uint32_t kNameBytes = 64;

// Declared early because the walk is mutually recursive: Check sets the scope and calls CheckNode,
// whose helpers call Check for their children.
void Check(AnalysisState* state, AstNode* node);

// Adapter for ForEachAstChild, which carries the state as an untyped context.
void CheckChild(AstNode* child, void* context) { Check(static_cast<AnalysisState*>(context), child); }

inline bool IsThis(const AstNode* node) { return IsThisNode(node); }
inline const char* PropertyName(const AstNode* member) { return MemberPropertyName(member); }

// ---- Suggestions -------------------------------------------------------------

struct Suggestion {
  // The misspelt name; borrowed, as `best` is, so both texts must outlive the suggestion.
  const char* name;
  const char* best;
  // Has a meaning only once `best` is set.
  uint32_t best_distance;
  // The largest distance that still counts as similar.
  uint32_t limit;
};

// Short names tolerate fewer edits, or nearly any short name would match. Up to 5 letters allow 1
// edit, 6 to 8 allow 2, and from 9 on the limit stays at 3.
Suggestion StartSuggestion(const char* name) {
  const size_t length = std::strlen(name);
  uint32_t limit = length < 4 ? 1 : static_cast<uint32_t>(length / 3);
  if (limit > 3) limit = 3;
  return Suggestion{name, nullptr, 0, limit};
}

// Levenshtein distance, or limit + 1 once a row's minimum exceeds the limit.
uint32_t EditDistance(const char* a, size_t la, const char* b, size_t lb, uint32_t limit) {
  // Two rows are enough, since a cell needs only the row above and the cell to its left; row i
  // lives in rows[i & 1]. The caller must keep lb within kNameBytes.
  uint32_t rows[2][kNameBytes + 1];
  for (size_t j = 0; j <= lb; j++) rows[0][j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= la; i++) {
    uint32_t* prev = rows[(i - 1) & 1];
    uint32_t* cur = rows[i & 1];
    cur[0] = static_cast<uint32_t>(i);
    uint32_t row_min = cur[0];
    for (size_t j = 1; j <= lb; j++) {
      // A cell is the cheapest of replacing, dropping or adding a character. For "prnt" against
      // "print" the first two letters match at no cost, the "i" is added for 1, and the rest
      // matches, giving 1.
      const uint32_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      const uint32_t erase = prev[j] + 1;
      const uint32_t insert = cur[j - 1] + 1;
      uint32_t d = substitute < erase ? substitute : erase;
      if (insert < d) d = insert;
      cur[j] = d;
      if (d < row_min) row_min = d;
    }
    // A later row cannot fall below the minimum of the row before it, so the final distance would
    // exceed the limit as well.
    if (row_min > limit) return limit + 1;
  }
  // The last row written is row la; with an empty first name that is row 0, whose last cell is lb.
  return rows[la & 1][lb];
}

// Offers one candidate and keeps it if it beats the best so far. `best` then points at the
// candidate's own text, so a caller with a reused buffer must copy it.
void UpdateBestSuggestion(Suggestion* s, const char* candidate) {
  if (!candidate || !*candidate || std::strcmp(candidate, s->name) == 0) return;
  const size_t lc = std::strlen(candidate);
  const size_t ln = std::strlen(s->name);
  if (lc > kNameBytes || ln > kNameBytes) return;
  // The distance is at least the difference in length, so a candidate of 9 letters is ruled out
  // for a name of 5 without filling the table.
  if ((lc > ln ? lc - ln : ln - lc) > s->limit) return;
  const uint32_t d = EditDistance(s->name, ln, candidate, lc, s->limit);
  if (d > s->limit) return;
  // Equal distances are settled by alphabetical order, so the suggestion does not depend on the
  // order in which a map lists its entries.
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

// Candidates come from the current scope and those around it. Nearer scopes get no preference: the
// closest spelling wins wherever it is declared.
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
    // Of an entry with a dot only the part before it is a direct member of the module, so that
    // part is what gets suggested.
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
    // At this point `best` in the suggestion points into the cut buffer or the table. An earlier
    // winner points at the local copy, so a changed pointer means a new winner, which has to be
    // copied before the next round overwrites the cut text.
    if (s.best != before) {
      std::snprintf(best, sizeof best, "%s", s.best);
      s.best = best;
    }
  }
  SuggestionSuffix(s, out, size);
}

// The record lists inherited methods too, so a misspelt base method is also found.
void SuggestClassMember(const ClassRecord* record, const char* name, char* out, size_t size) {
  Suggestion s = StartSuggestion(name);
  for (uint32_t i = 0; i < record->field_count; i++) UpdateBestSuggestion(&s, record->field_names[i]);
  for (uint32_t i = 0; i < record->method_count; i++) UpdateBestSuggestion(&s, record->methods[i]->function.name);
  SuggestionSuffix(s, out, size);
}

// ---- Classes ---------------------------------------------------------------

}  // namespace

// Matches by node rather than by name, so two classes of the same name are told apart. A null node
// gives null, which lets callers pass on a failed lookup unchecked.
ClassRecord* RecordOfClassNode(const AnalysisState* state, const AstNode* class_node) {
  if (!class_node) return nullptr;
  for (uint32_t i = 0; i < state->class_count; i++) {
    if (state->classes[i].node == class_node) return &state->classes[i];
  }
  return nullptr;
}

namespace {

// A class is known for two expressions only: `this` where an instance method is being walked, and
// an identifier whose symbol carries a class node. Anything else gives null, and the member checks
// then stay silent.
ClassRecord* ClassRecordOfExpression(const AnalysisState* state, const AstNode* expression) {
  if (IsThis(expression)) return InInstanceMethod(state) ? RecordOfClassNode(state, state->current_class) : nullptr;
  if (!expression || expression->kind != AST_IDENTIFIER || !expression->identifier.name) return nullptr;
  const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, expression->identifier.name);
  return symbol ? RecordOfClassNode(state, symbol->class_node) : nullptr;
}

// Whether some class of the table derives from the record's class: then
// `this` in its methods may be an instance of that subclass, with members
// the base does not declare.
bool HasSubclass(const AnalysisState* state, const ClassRecord* record) {
  for (uint32_t i = 0; i < state->class_count; i++) {
    const ClassRecord* c = &state->classes[i];
    // Follows the chain of bases, so indirect subclasses count: with C extending B and B extending
    // A, starting from C reaches A on the second step. The depth bound ends the walk when classes
    // extend each other in a circle.
    for (uint32_t depth = 0; c && c->base_name && depth < state->class_count; depth++) {
      if (std::strcmp(c->base_name, record->name) == 0) return true;
      c = FindClassRecord(state, c->base_name);
    }
  }
  return false;
}

// The class whose members `expression` must have: none for `this` in a
// class that others extend.
const ClassRecord* MemberCheckedClass(const AnalysisState* state, const AstNode* expression) {
  const ClassRecord* c = ClassRecordOfExpression(state, expression);
  // A class with a missing base may inherit members nobody can list, so nothing can be called
  // absent from it.
  if (!c || c->base_missing || (IsThis(expression) && HasSubclass(state, c))) return nullptr;
  return c;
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
  // The name may be hidden by another declaration, such as a parameter spelled like the class;
  // then the class is not what gets constructed. A name without any symbol is accepted.
  if (symbol && symbol->node != record->node) return nullptr;
  return record->node;
}

namespace {

// A global an earlier load defined in the environment being compiled into.
bool DefinedBeforehand(uint64_t hash) {
  // Enclosing environments count as well, so the walk goes on through the parents.
  for (const Environment* env = g_analysis_environment; env; env = env->parent) {
    if (FindEnvironmentEntry(env, hash)) return true;
  }
  return false;
}

// Inside a `new K { }` block a bare name may mean a member of K, which is in no scope; the
// undefined-name checks ask here before they report.
bool IsInitBlockMember(const AnalysisState* state, const char* name) {
  if (!state->in_init_block) return false;
  const AstNode* cls = state->current_class;
  // The constructed class is not in the table, so its members are unknown and any name has to be
  // allowed.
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

// Built-in names are themselves symbols, so finding one is not enough: its kind decides whether
// the program has put something else in front of the module.
bool IsShadowingName(const AnalysisState* state, const char* name) {
  const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, name);
  return symbol && symbol->kind != SYM_MODULE && symbol->kind != SYM_INTRINSIC && symbol->kind != SYM_BUILTIN_CLASS;
}

const BuiltinDef* LookupBuiltinSignature(const char* module, const char* member) {
  const int32_t index = FindModuleIndex(module);
  // A built-in module takes precedence: if it lacks the member, a host module of the same name is
  // not tried.
  if (index >= 0) {
    const int32_t entry = FindBuiltinIndex(index, member);
    if (entry < 0) return nullptr;
    const BuiltinEntry* e = &BuiltinModuleTable[index]->entries[entry];
    // An entry that is no function gives null, just as an unknown member does. CheckModuleCall
    // separates the two cases afterwards.
    return e->function.type == TYPE_BUILTIN ? &e->function : nullptr;
  }
  const HostModule* host = FindHostModule(module);
  if (!host) return nullptr;
  const int32_t fn = FindHostFunctionIndex(host, member);
  return fn >= 0 ? &host->records[fn] : nullptr;
}

namespace {

// True means that an error was reported here, so the caller should not add another for the same
// member. False covers a valid member as well as an object that is no module or whose name is
// hidden.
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
      // Matches a whole entry or its part before a dot: an entry "a.b" accepts "a", while "ab"
      // does not. Reading entry[length] stays within the text because equal prefixes prove that
      // the entry is at least that long.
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
  // The list is cut when full. snprintf returns the length it wanted rather than what it wrote, so
  // `used` is clamped to 254 and the size passed on stays positive.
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

// ---- Types -------------------------------------------------------------------

// String, object, array, block and every reference kind: such a type
// accepts nil.
constexpr uint32_t kReferenceMask = 0x7F70170;
constexpr uint32_t kBitOperandMask = 0x8A;

// Whether the type can prove an error. Zero (nothing inferred), any, and a type with the unknown
// bit cannot.
inline bool IsKnownType(uint32_t t) { return t != 0 && t != TYPE_ANY && !(t & TYPE_UNKNOWN); }

// Holds the text of a type for one message. A temporary lives to the end of the full expression,
// so its `text` may be passed straight to a report but not kept.
struct TypeText {
  char text[256];
  explicit TypeText(uint32_t t) { TypeMaskToText(t, text, sizeof text); }
};

// The low 16 bits of an array type without the array bit.
inline uint32_t ElementPart(uint32_t t) { return t & 0xFFFFu & ~TYPE_ARRAY; }

// An empty element part means that the elements are not known, which fits any array. Otherwise one
// shared kind is enough: int|string elements fit string elements, int elements do not.
bool ArraysCompatible(uint32_t a, uint32_t b) {
  if (!(a & TYPE_ARRAY) || !(b & TYPE_ARRAY)) return false;
  return ElementPart(a) == 0 || ElementPart(b) == 0 || (ElementPart(a) & ElementPart(b)) != 0;
}

// Strict direction check: every kind the source may have must be accepted by the target.
// int|string into int leaves the string bit over and fails.
bool IsTypeAssignable(uint32_t from, uint32_t to) {
  if (to == TYPE_ANY || (from & TYPE_UNKNOWN)) return true;
  if ((from & TYPE_ARRAY) || (to & TYPE_ARRAY)) return ArraysCompatible(from, to);
  // The implicit widenings, int to float and char to int, are taken out of the source first, so
  // int into float leaves nothing to object to.
  if ((from & TYPE_INT) && (to & TYPE_FLOAT)) from &= ~TYPE_INT;
  if ((to & TYPE_INT) && (from & TYPE_CHAR)) from &= ~TYPE_CHAR;
  return (from & ~to) == 0;
}

// Looser than IsTypeAssignable: one common kind is enough, so an int|string argument passes for an
// int parameter because the call may succeed.
bool IsArgTypeCompatible(uint32_t actual, uint32_t expected) {
  if (actual & TYPE_UNKNOWN) return true;
  if ((actual & TYPE_ARRAY) || (expected & TYPE_ARRAY)) return ArraysCompatible(actual, expected);
  return (actual & expected) != 0;
}

// A declared type's check of a value of type t (nil goes into references).
bool AcceptsValue(uint32_t t, uint32_t declared) {
  if (t == TYPE_NIL && (declared & kReferenceMask)) return true;
  return IsTypeAssignable(t, declared);
}

// ---- Calls -----------------------------------------------------------------

// The fewest arguments a function takes: parameters written nullable (and
// untyped ones, whose word is TYPE_ANY) may be left out.
int32_t MinimumArguments(const AstFunctionFields& fn) {
  // Without a type list nothing is marked nullable, so all parameters are required.
  if (!fn.param_types) return fn.param_count;
  int32_t minimum = 0;
  for (int32_t i = 0; i < fn.param_count; i++) {
    if (!(fn.param_types[i] & TYPE_NULLABLE)) minimum++;
  }
  return minimum;
}

// For (int, int, int?) the minimum is 2 and the maximum 3, so 1 and 4 arguments are refused.
bool ArgumentCountFits(const AstFunctionFields& fn, int32_t count) {
  return count >= MinimumArguments(fn) && count <= fn.param_count;
}

void ReportMethodArity(const AstNode* call, const char* cls, const char* m, const AstFunctionFields& fn) {
  const int32_t count = call->call.arg_count;
  const int minimum = MinimumArguments(fn), maximum = fn.param_count;
  if (minimum == maximum) {
    ReportError(call, DIAG_ARG_COUNT, "Method '%s.%s' expects %d arguments, got %d.\n", cls, m, maximum,
                static_cast<int>(count));
  } else {
    ReportError(call, DIAG_ARG_COUNT, "Method '%s.%s' expects %d-%d arguments, got %d.\n", cls, m, minimum, maximum,
                static_cast<int>(count));
  }
}

// A record's method list may hold nodes of other kinds, and the callers read the `function`
// fields, so anything else is turned into null here.
AstNode* FunctionMethod(const ClassRecord* record, const char* name) {
  AstNode* m = FindClassMethod(record, name);
  return m && m->kind == AST_FUNCTION ? m : nullptr;
}

void SuggestClassMember(const ClassRecord* record, const char* name, char* out, size_t size);

// `x.m(...)` on a value of a known class.
bool CheckInstanceMethodCall(AnalysisState* state, AstNode* call, AstNode* callee, const char* m) {
  const ClassRecord* c = MemberCheckedClass(state, callee->member.object);
  if (!c) return false;
  if (const AstNode* method = FunctionMethod(c, m)) {
    if (!ArgumentCountFits(method->function, call->call.arg_count)) ReportMethodArity(call, c->name, m, method->function);
  } else if (!HasField(c, m)) {
    char suffix[128];
    SuggestClassMember(c, m, suffix, sizeof suffix);
    ReportError(callee, DIAG_UNDECLARED_FIELD, "Class '%s' has no method '%s'.%s\n", c->name, m, suffix);
  }
  return true;
}

// `K.m(...)` with K a class of the table.
bool CheckClassMethodCall(AnalysisState* state, AstNode* call, const char* k, const char* m) {
  const ClassRecord* c = FindClassRecord(state, k);
  if (!c || c->base_missing) return false;
  const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, k);
  // The name must still mean the class at this point; a local declaration spelled the same hides
  // it and leaves the call unjudged.
  if (!symbol || symbol->node != c->node) return false;
  const AstNode* method = FunctionMethod(c, m);
  // Not reported here: false lets CheckMemberCall go on to its module check.
  if (!method) return false;
  // The missing receiver is reported in place of the argument count, so one mistake gives one
  // error.
  if (!method->function.is_static) {
    ReportError(call, DIAG_MISSING_RECEIVER,
                "'%s.%s' is an instance method and needs a receiver. Call it on an instance, or declare it 'fn static "
                "%s(...)'.\n",
                k, m, m);
  } else if (!ArgumentCountFits(method->function, call->call.arg_count)) {
    ReportMethodArity(call, k, m, method->function);
  }
  return true;
}

// `M.f(...)` with M a module name no declaration hides: f must be one of
// its members, a function, and given the arguments it takes.
void CheckModuleCall(AnalysisState* state, AstNode* call, AstNode* callee, const char* k, const char* m) {
  if (const BuiltinDef* def = LookupBuiltinSignature(k, m)) {
    const int32_t count = call->call.arg_count;
    // Counts from `required` to `required + optional` are accepted; with 1 and 2, that is 1 to 3
    // arguments.
    const int required = def->required;
    const int largest = def->required + def->optional;
    if (count < required) {
      ReportError(call, DIAG_ARG_COUNT, "%s.%s expects at least %d arguments, got %d.\n", k, m, required,
                  static_cast<int>(count));
    } else if (count > largest) {
      if (largest == 0) {
        ReportError(call, DIAG_ARG_COUNT, "%s.%s takes no arguments, got %d.\n", k, m, static_cast<int>(count));
      } else {
        ReportError(call, DIAG_ARG_COUNT, "%s.%s expects at most %d arguments, got %d.\n", k, m, largest,
                    static_cast<int>(count));
      }
    }
    if (!def->signature) return;
    // Only required arguments are compared with the signature, and no further than its fixed table
    // reaches. A wrong count does not stop this: the arguments that were given are still judged.
    for (int32_t i = 0; i < count && i < required && i < SIGNATURE_ARGS; i++) {
      const uint32_t expected = def->signature->args[i];
      const AstNode* arg = call->call.args[i];
      const uint32_t t = arg ? arg->type : 0;
      // A type that may be nil is let through, since the value at run time may well be of the
      // expected kind.
      if (expected == 0 || expected == TYPE_ANY || !IsKnownType(t) || (t & TYPE_NIL)) continue;
      if (!IsArgTypeCompatible(t, expected)) {
        ReportError(arg, DIAG_TYPE_ERROR, "Argument %d to %s.%s: expected %s, got %s.\n", static_cast<int>(i + 1), k,
                    m, TypeText(expected).text, TypeText(t).text);
      }
    }
    return;
  }
  // No function was found, for one of two reasons. A missing member is reported inside
  // CheckModuleMember; if that returns false and the module has a table, the member exists but
  // cannot be called.
  if (!CheckModuleMember(state, callee->member.property, callee->member.object, m)) {
    const int32_t index = FindModuleIndex(k);
    if (index >= 0 && BuiltinModuleTable[index]->count) {
      ReportError(callee->member.property, DIAG_TYPE_ERROR, "'%s.%s' is not a function.\n", k, m);
    }
  }
}

// Tries the meanings of `k.m(...)` from the most certain to the least: an instance of a known
// class, a class of the table, then a module whose name is not hidden. A computed property has no
// name to check.
void CheckMemberCall(AnalysisState* state, AstNode* call, AstNode* callee) {
  const char* m = PropertyName(callee);
  if (!m) return;
  if (CheckInstanceMethodCall(state, call, callee, m)) return;
  AstNode* object = callee->member.object;
  if (!object || object->kind != AST_IDENTIFIER || !object->identifier.name) return;
  const char* k = object->identifier.name;
  if (CheckClassMethodCall(state, call, k, m)) return;
  if (!IsShadowingName(state, k)) CheckModuleCall(state, call, callee, k, m);
}

void ReportFunctionArity(const AstNode* call, const char* name, int minimum, int maximum) {
  const int count = call->call.arg_count;
  if (minimum == maximum) {
    ReportError(call, DIAG_ARG_COUNT, "Function '%s' expects %d arguments, got %d.\n", name, maximum, count);
  } else {
    ReportError(call, DIAG_ARG_COUNT, "Function '%s' expects %d-%d arguments, got %d.\n", name, minimum, maximum,
                count);
  }
}

void CheckFunctionArguments(AstNode* call, const char* name, const AstFunctionFields& fn) {
  if (!ArgumentCountFits(fn, call->call.arg_count)) {
    ReportFunctionArity(call, name, MinimumArguments(fn), fn.param_count);
  }
  if (!fn.param_types) return;
  // Bounded by both counts, because this also runs after the arity has been reported.
  for (int32_t i = 0; i < call->call.arg_count && i < fn.param_count; i++) {
    const uint32_t e = fn.param_types[i];
    const AstNode* arg = call->call.args[i];
    if (e == TYPE_ANY || !arg) continue;
    // A literal nil is judged by the parameter's type alone and gives only a warning; a parameter
    // that includes nil, is nullable or is unknown takes it silently.
    if (arg->kind == AST_LITERAL && arg->literal.literal_kind == LIT_NIL) {
      if (e != 0 && !(e & (TYPE_NIL | TYPE_UNKNOWN | TYPE_NULLABLE))) {
        ReportWarning(arg, DIAG_NIL_ARGUMENT,
                      "Argument %d to '%s': nil passed to a parameter typed %s, which does not include nil.\n",
                      static_cast<int>(i + 1), name, TypeText(e).text);
      }
      continue;
    }
    const uint32_t t = arg->type;
    if (!IsKnownType(t) || (t & TYPE_NIL)) continue;
    // Overlap is enough, as in IsArgTypeCompatible: int|string passes for int, while string alone
    // is an error.
    const bool fits = ((t | e) & TYPE_ARRAY) ? ArraysCompatible(t, e) : (t & e) != 0;
    if (!fits) {
      ReportError(call, DIAG_TYPE_ERROR, "Argument %d to '%s': expected %s, got %s.\n", static_cast<int>(i + 1), name,
                  TypeText(e).text, TypeText(t).text);
    }
  }
}

void CheckFunctionCall(AnalysisState* state, AstNode* call, const char* name) {
  // `this` and `super` are no symbols; CheckNode sends them to CheckIdentifier instead.
  if (std::strcmp(name, "super") == 0 || std::strcmp(name, "this") == 0) return;
  const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, name);
  if (!symbol) {
    // Two sources of names that the scopes do not know: members of the object under construction,
    // and globals of earlier loads.
    if (IsInitBlockMember(state, name) || DefinedBeforehand(HashName(name))) return;
    char suffix[128];
    SuggestSimilarName(state, name, suffix, sizeof suffix);
    ReportError(call, DIAG_UNDEFINED_SYMBOL, "Call to undefined function '%s'.%s\n", name, suffix);
    return;
  }
  if (symbol->kind == SYM_INTRINSIC) {
    if (call->call.arg_count > 1) ReportFunctionArity(call, name, 0, 1);
    return;
  }
  if (symbol->kind == SYM_FUNCTION) {
    // A function name assigned elsewhere may hold any function by now.
    if (symbol->node && symbol->node->kind == AST_FUNCTION && symbol->writes == symbol->base_writes) {
      CheckFunctionArguments(call, name, symbol->node->function);
    }
    return;
  }
  // Any other symbol must be able to hold a function. A variable whose
  // type is not tracked (0: loop and catch variables) proves nothing.
  const uint32_t t = symbol->declared_type ? symbol->declared_type : symbol->inferred_type;
  if (t == 0 || t == TYPE_UNKNOWN || t == TYPE_NIL || (t & TYPE_CALLABLE)) return;
  ReportError(call, DIAG_TYPE_ERROR, "'%s' is not a function.\n", name);
}

void CheckCall(AnalysisState* state, AstNode* call) {
  AstNode* callee = call->call.callee;
  if (!callee) return;
  if (callee->kind == AST_MEMBER) {
    CheckMemberCall(state, call, callee);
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
      // Increment and decrement write to their operand, so they are the unary operators with an
      // effect of their own.
      return e->unary.op != TOKEN_PLUS_PLUS && e->unary.op != TOKEN_MINUS_MINUS && HasNoEffect(e->unary.operand);
    default:
      return false;
  }
}

// Compares names and member chains by spelling: `a.b` equals `a.b`. Indexing and calls never
// match, because two evaluations need not give the same place.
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
    // Rebuilds the chain from the inside out, so `a.b.c` is written as "a.b" and then ".c". Long
    // chains are cut to the buffer; parts without a name show as "?".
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
  // `this` and `super` arrive as plain identifiers, so they are handled before the scope lookup,
  // which would report them as undefined.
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
  // The hash is computed once and stored in the node; 0 stands for not yet computed.
  if (!node->identifier.name_hash) node->identifier.name_hash = HashName(name);
  if (LookupSymbolHash(state->current_scope, node->identifier.name_hash)) return;
  if (IsInitBlockMember(state, name) || DefinedBeforehand(node->identifier.name_hash)) return;
  char suffix[128];
  SuggestSimilarName(state, name, suffix, sizeof suffix);
  ReportError(node, DIAG_UNDEFINED_SYMBOL, "'%s' is not defined.%s\n", name, suffix);
}

// A name declared with a type must keep a value of that type.
void CheckAssignedType(AnalysisState* state, AstNode* node) {
  AstNode* target = node->assign.target;
  AstNode* value = node->assign.value;
  // Only plain names are judged; members and indexed places have no symbol whose declared type
  // could be compared.
  if (!target || target->kind != AST_IDENTIFIER || !value) return;
  const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, target->identifier.name);
  // A name that may not be written at all is refused as such.
  if (!symbol || (symbol->read_only && symbol->kind != SYM_LOOP_VARIABLE)) return;
  // The type as written: `declared_type` may have been changed by inference or nil narrowing,
  // while the base copy keeps what the declaration said.
  const uint32_t declared = symbol->base_declared_type;
  if (declared == 0 || declared == TYPE_ANY) return;
  // A cast states the conversion outright, so plain assignment accepts it. A compound one such as
  // `+=` is still judged by its result.
  if (node->assign.op == TOKEN_EQUAL && value->kind == AST_CAST) return;
  // For a compound operator this is the type of the result, not of the right side. A value without
  // a type counts as unknown, which AcceptsValue lets pass.
  const uint32_t r = AssignedType(node->assign.op, declared, value->type ? value->type : TYPE_UNKNOWN);
  if (AcceptsValue(r, declared)) return;
  ReportError(node, DIAG_TYPE_ERROR, "Cannot assign %s to '%s' declared as %s.\n", TypeText(r).text, symbol->name,
              TypeText(declared).text);
}

// Checks both sides first, then the assignment as a whole: self-assignment, constants and the
// declared type.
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
        // The target is not walked after this report, since CheckMember could report the same
        // missing member again.
        examined = true;
      }
    }
  }
  // Still runs when `this` is not available here: no record is found then, and this walk gives the
  // proper error.
  if (!examined) Check(state, target);
  Check(state, node->assign.value);
  if (node->assign.op == TOKEN_EQUAL && IsSameLvalue(target, node->assign.value)) {
    char text[128];
    LvalueText(target, text, sizeof text);
    ReportWarning(node, DIAG_SELF_ASSIGN, "'%s' is assigned to itself.\n", text);
  }
  // Steps down to the name the place starts from: `a.b[0].c` leads to `a`. A constant therefore
  // protects what is reached through it too, not just the name.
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
  CheckAssignedType(state, node);
}

void CheckNew(AnalysisState* state, AstNode* node) {
  Check(state, node->new_.class_expr);
  for (int32_t i = 0; i < node->new_.arg_count; i++) Check(state, node->new_.args[i]);
  // Null when the class is not in the table or its name is hidden; the argument checks below are
  // then skipped.
  AstNode* cls = NewExpressionClass(state, node);
  const ClassRecord* record = RecordOfClassNode(state, cls);
  if (record && !record->base_missing) {
    // An inherited constructor is found as well, because the record's methods include those of its
    // bases.
    const AstNode* constructor = FunctionMethod(record, "Constructor");
    const int32_t count = node->new_.arg_count;
    if (!constructor) {
      if (count > 0) {
        ReportError(node, DIAG_ARG_COUNT, "Class '%s' has no Constructor, but is constructed with %d argument(s).\n",
                    record->name, static_cast<int>(count));
      }
    } else if (!ArgumentCountFits(constructor->function, count)) {
      const int minimum = MinimumArguments(constructor->function), maximum = constructor->function.param_count;
      if (minimum == maximum) {
        ReportError(node, DIAG_ARG_COUNT, "Constructor of '%s' expects %d arguments, got %d.\n", record->name, maximum,
                    static_cast<int>(count));
      } else {
        ReportError(node, DIAG_ARG_COUNT, "Constructor of '%s' expects %d-%d arguments, got %d.\n", record->name,
                    minimum, maximum, static_cast<int>(count));
      }
    }
  }
  if (node->new_.init_block) {
    // The block runs on the new object, so the class context changes for it alone and is put back
    // afterwards. The arguments were checked above, still in the outer context.
    const uint32_t in_class = state->in_class, in_static = state->in_static_method, in_init = state->in_init_block;
    AstNode* current = state->current_class;
    state->in_class = 1;
    // Cleared so that `this` is available in the block even when the `new` stands in a static
    // method.
    state->in_static_method = 0;
    // May be null for an unknown class; IsInitBlockMember then accepts any name.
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

inline bool IsEmptyBlock(const AstNode* node) { return node && node->kind == AST_BLOCK && node->block.count == 0; }

// A null body draws no warning: a missing part such as `finally` is not an empty one.
void WarnEmpty(const AstNode* body, const char* what) {
  if (IsEmptyBlock(body)) ReportWarning(body, DIAG_EMPTY_BLOCK, "Empty '%s' body.\n", what);
}

// The declared type's check of an initialiser.
void CheckDeclaration(const char* name, uint32_t declared, const AstNode* init) {
  if (declared == 0 || declared == TYPE_ANY || !init) return;
  // A missing type becomes unknown, which any declared type accepts, so only a proven mismatch is
  // reported.
  const uint32_t t = init->type ? init->type : TYPE_UNKNOWN;
  if (AcceptsValue(t, declared)) return;
  ReportError(init, DIAG_TYPE_ERROR, "Type mismatch for '%s' (expected compatible with declared type).\n", name);
}

// Literal case values seen so far, to find repeats.
void CheckDuplicateCases(const AstSwitchFields& sw) {
  for (int32_t c = 0; c < sw.case_count; c++) {
    for (int32_t v = 0; v < sw.cases[c]->value_count; v++) {
      const AstNode* value = sw.cases[c]->values[v];
      // Only literals can be compared before the program runs. The comparison is by kind and
      // source text, so the int 1 and the string "1" are different cases.
      if (!value || value->kind != AST_LITERAL || !value->literal.text) continue;
      bool repeated = false;
      for (int32_t pc = 0; pc <= c && !repeated; pc++) {
        // Looks through all values of earlier cases but only those before v in the current one, so
        // a value is not compared with itself and its first occurrence gets no warning.
        const int32_t last = pc == c ? v : sw.cases[pc]->value_count;
        for (int32_t pv = 0; pv < last && !repeated; pv++) {
          const AstNode* earlier = sw.cases[pc]->values[pv];
          repeated = earlier && earlier->kind == AST_LITERAL && earlier->literal.text &&
                     earlier->literal.literal_kind == value->literal.literal_kind &&
                     std::strcmp(earlier->literal.text, value->literal.text) == 0;
        }
      }
      if (repeated) {
        ReportWarning(value, DIAG_DUPLICATE_CASE, "Duplicate case value '%s'; only the first matching case runs.\n",
                      value->literal.text);
      }
    }
  }
}

void CheckFunction(AnalysisState* state, AstNode* node) {
  // Saved because functions nest: after an inner function, a `return` belongs to the outer one
  // again.
  AstNode* saved = state->current_function;
  state->current_function = node;
  Check(state, node->function.body);
  state->current_function = saved;
  if (IsEmptyBlock(node->function.body)) ReportWarning(node, DIAG_EMPTY_BLOCK, "Empty function body.\n");
}

// Only an assignment that is the condition itself is refused; one deeper inside, as in a
// comparison, passes.
void CheckCondition(AnalysisState* state, AstNode* cond, const char* statement) {
  Check(state, cond);
  if (cond && cond->kind == AST_ASSIGN) {
    ReportError(cond, DIAG_INVALID_ASSIGN, "Assignment used as the '%s' condition; use '==' to compare.\n", statement);
  }
}

// Statements with the scope keyed by `key` current.
void CheckInScope(AnalysisState* state, const void* key, AstNode** items, int32_t count) {
  AnalysisScope* saved = state->current_scope;
  // Bodies without a scope of their own keep the surrounding one. The caller's scope is restored
  // in either case.
  if (AnalysisScope* own = ScopeOfKey(state, key)) state->current_scope = own;
  for (int32_t i = 0; i < count; i++) Check(state, items[i]);
  state->current_scope = saved;
}

void CheckSwitch(AnalysisState* state, AstNode* node) {
  // Must stay a reference: the default statements' scope is keyed by the address of `default_body`
  // in the tree, and a copy would have another address and find no scope.
  AstSwitchFields& sw = node->switch_;
  Check(state, sw.subject);
  for (int32_t c = 0; c < sw.case_count; c++) {
    SwitchCase* arm = sw.cases[c];
    // Case values are checked in the scope around the switch, so names declared in an arm are not
    // visible to them.
    for (int32_t v = 0; v < arm->value_count; v++) Check(state, arm->values[v]);
    CheckInScope(state, arm, arm->body, arm->body_count);
  }
  CheckInScope(state, &sw.default_body, sw.default_body, sw.default_count);
  CheckDuplicateCases(sw);
}

// Whether some member of the class reads a member of an identifier spelled
// `name`.
struct ModuleUse {
  // Borrowed from the method being examined.
  const char* name;
  bool found;
};

void FindModuleUse(AstNode* node, void* context) {
  ModuleUse* use = static_cast<ModuleUse*>(context);
  // One use is enough, so the rest of the walk is cut short once it is found.
  if (use->found) return;
  if (node->kind == AST_MEMBER && IsIdentifierNamed(node->member.object, use->name)) {
    use->found = true;
    return;
  }
  ForEachAstChild(node, FindModuleUse, use);
}

// Saves and restores the class context because classes can be walked while another context is
// active. The shadowing check comes first, then the methods, then the fields.
void CheckClass(AnalysisState* state, AstNode* node) {
  const uint32_t in_class = state->in_class, in_static = state->in_static_method;
  AstNode* current = state->current_class;
  state->in_class = 1;
  state->current_class = node;
  AstClassFields& cls = node->class_;
  for (int32_t i = 0; i < cls.member_count; i++) {
    AstNode* m = cls.members[i];
    // Static methods are left out: the warning itself names making the method static as a cure.
    if (m->kind != AST_FUNCTION || m->function.is_static || !m->function.name) continue;
    if (FindModuleIndex(m->function.name) < 0) continue;
    ModuleUse use{m->function.name, false};
    // All members are searched, not just the method itself, since a call in any of them would be
    // affected.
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
    // Set anew for each method, so `this` is refused in a static one and accepted in the next
    // instance method.
    state->in_static_method = m->function.is_static;
    Check(state, m);
  }
  // The last method may have been static; field initialisers have to see the instance context.
  state->in_static_method = 0;
  for (int32_t i = 0; i < cls.field_count; i++) Check(state, cls.fields[i]);
  state->in_class = in_class;
  state->in_static_method = in_static;
  state->current_class = current;
}

// Exports whose name has no symbol keep the attributes they had.
void CheckExport(AnalysisState* state, AstNode* node) {
  AstExportFields& ex = node->export_;
  for (int32_t i = 0; i < ex.count; i++) {
    const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, ex.names[i]);
    if (!symbol || !ex.export_attributes) continue;
    const uint32_t declared = symbol->declared_type;
    // The declared type is used when it says something; a missing, any or unknown one gives way to
    // what inference found.
    ex.export_attributes[i] =
        declared == 0 || declared == TYPE_ANY || declared == TYPE_UNKNOWN ? symbol->inferred_type : declared;
  }
}

// ---- Operators ----------------------------------------------------------------

// An array type counts as the array kind; nullability is not a kind.
inline uint32_t OperandKinds(uint32_t t) { return (t & TYPE_ARRAY) ? TYPE_ARRAY : t & ~TYPE_NULLABLE; }

void CheckUnary(AnalysisState* state, AstNode* node) {
  AstNode* operand = node->unary.operand;
  const uint32_t op = node->unary.op;
  // A literal is no place to write to. The operand is still walked, but the type checks below are
  // skipped to avoid a second error.
  if ((op == TOKEN_PLUS_PLUS || op == TOKEN_MINUS_MINUS) && operand && operand->kind == AST_LITERAL) {
    ReportError(node, DIAG_TYPE_ERROR, "'%s' requires an lvalue.\n", op == TOKEN_PLUS_PLUS ? "++" : "--");
    Check(state, operand);
    return;
  }
  Check(state, operand);
  const uint32_t t = operand ? operand->type : 0;
  const bool vague = t == 0 || t == TYPE_ANY || (t & TYPE_UNKNOWN);
  if (op == TOKEN_MINUS || op == TOKEN_TILDE) {
    const uint32_t wanted = op == TOKEN_MINUS ? TYPE_INT | TYPE_FLOAT : TYPE_INT;
    // One accepted kind is enough: `-x` with x of int|string passes. Arrays are excluded first
    // because their element bits could look like a number.
    if (vague || (!(t & TYPE_ARRAY) && (t & wanted))) return;
    const TypeText text(OperandKinds(t));
    if (op == TOKEN_MINUS) {
      ReportError(node, DIAG_TYPE_ERROR, "Operator '-' does not accept %s as its operand.\n", text.text);
    } else {
      ReportError(node, DIAG_TYPE_ERROR, "Operator '~' requires an int operand, got %s.\n", text.text);
    }
    return;
  }
  if (op != TOKEN_PLUS_PLUS && op != TOKEN_MINUS_MINUS) return;
  uint32_t judged = t;
  // The expression's own type says nothing, but the variable's may: fall back on the symbol, and
  // give up if that is vague too.
  if (t == TYPE_UNKNOWN || t == TYPE_ANY) {
    if (!operand || operand->kind != AST_IDENTIFIER) return;
    const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, operand->identifier.name);
    if (!symbol) return;
    judged = symbol->declared_type ? symbol->declared_type : symbol->inferred_type;
    if (judged == TYPE_ANY || judged == TYPE_UNKNOWN || judged == 0 || (judged & TYPE_UNKNOWN)) return;
  }
  if (judged & (TYPE_INT | TYPE_FLOAT)) return;
  ReportError(node, DIAG_TYPE_ERROR, "'%s' operator requires numeric type, got %s.\n",
              op == TOKEN_PLUS_PLUS ? "++" : "--", TypeText(judged).text);
}

// Doubles as the list of operators whose operands CheckBinary judges. Null means not judged there;
// `+` is among those.
const char* ArithmeticOperatorText(uint32_t op) {
  switch (op) {
    case TOKEN_MINUS: return "-";
    case TOKEN_STAR: return "*";
    case TOKEN_SLASH: return "/";
    case TOKEN_PERCENT: return "%";
    case TOKEN_POWER: return "^^";
    case TOKEN_CARET: return "^";
    case TOKEN_PIPE: return "|";
    case TOKEN_AMPERSAND: return "&";
    case TOKEN_SHIFT_LEFT: return "<<";
    case TOKEN_SHIFT_RIGHT: return ">>";
    case TOKEN_USHIFT_RIGHT: return ">>>";
    default: return nullptr;
  }
}

// Recognises zero by value, so 0 and 0.0 both count. An integer that cannot be parsed does not.
bool IsZeroLiteral(const AstNode* node) {
  if (!node || node->kind != AST_LITERAL || !node->literal.text) return false;
  if (node->literal.literal_kind == LIT_INT) {
    int64_t value = 0;
    return ParseIntLiteral(node->literal.text, &value) && value == 0;
  }
  if (node->literal.literal_kind == LIT_FLOAT) {
    return ParseFloatLiteral(node->literal.text) == 0.0;
  }
  return false;
}

bool IsComparison(uint32_t op) {
  return op == TOKEN_EQUAL_EQUAL || op == TOKEN_BANG_EQUAL || op == TOKEN_LESS || op == TOKEN_GREATER ||
         op == TOKEN_LESS_EQUAL || op == TOKEN_GREATER_EQUAL;
}

// The comparability classes of a type: numeric, string, array, object,
// reference.
uint32_t ComparisonClasses(uint32_t t) {
  uint32_t classes = 0;
  if (t & TYPE_NUMERIC) classes |= 1;
  if (t & TYPE_STRING) classes |= 2;
  if (t & TYPE_ARRAY) classes |= 4;
  if (t & TYPE_OBJECT) classes |= 8;
  if (t & ~0x1FFu) classes |= 16;
  return classes;
}

void CheckComparison(const AnalysisState* state, AstNode* node, uint32_t l, uint32_t r) {
  const uint32_t op = node->binary.op;
  if (IsSameLvalue(node->binary.left, node->binary.right)) {
    // A float can be NaN, which is unequal to itself, so the result is not fixed. In an array type
    // the float bit describes the elements and does not count here.
    if (((l & TYPE_FLOAT) && !(l & TYPE_ARRAY)) || !IsKnownType(l)) return;
    char text[128];
    LvalueText(node->binary.left, text, sizeof text);
    // Of a value and itself the operators that include equality hold; the other three do not.
    const bool always = op == TOKEN_EQUAL_EQUAL || op == TOKEN_LESS_EQUAL || op == TOKEN_GREATER_EQUAL;
    ReportWarning(node, DIAG_SELF_COMPARE, "'%s' is compared with itself; the result is always %s.\n", text,
                  always ? "true" : "false");
    return;
  }
  if (IsKnownType(l) && IsKnownType(r)) {
    const uint32_t a = OperandKinds(l), b = OperandKinds(r);
    // Nil and blocks are left out, since a comparison with them can be meaningful whatever the
    // other side is.
    if (!((a | b) & (TYPE_NIL | TYPE_BLOCK)) && !(ComparisonClasses(a) & ComparisonClasses(b))) {
      ReportWarning(node, DIAG_MISMATCHED_COMPARE,
                    "Comparing %s with %s is always %s; values of these types never compare equal.\n",
                    TypeText(a).text, TypeText(b).text, op == TOKEN_BANG_EQUAL ? "true" : "false");
    }
  }
  // Both types must be exactly float; a type that merely includes float draws no warning.
  if (state->options.float_eq_warning && (op == TOKEN_EQUAL_EQUAL || op == TOKEN_BANG_EQUAL) && l == TYPE_FLOAT &&
      r == TYPE_FLOAT) {
    ReportWarning(node, DIAG_FLOAT_EQ, "Exact float %s comparison; use the approximate operator (≈) instead.\n",
                  op == TOKEN_EQUAL_EQUAL ? "==" : "!=");
  }
}

void CheckBinary(AnalysisState* state, AstNode* node) {
  Check(state, node->binary.left);
  Check(state, node->binary.right);
  const uint32_t op = node->binary.op;
  // Read after both sides were walked, because the walk can change a type: a cast sets its node's
  // type when checked.
  const uint32_t l = node->binary.left ? node->binary.left->type : 0;
  const uint32_t r = node->binary.right ? node->binary.right->type : 0;
  if (const char* text = ArithmeticOperatorText(op)) {
    // Whatever is not one of these five arithmetic operators in the table works on bits and takes
    // the narrower operand set.
    const bool bits = op != TOKEN_MINUS && op != TOKEN_STAR && op != TOKEN_SLASH && op != TOKEN_PERCENT &&
                      op != TOKEN_POWER;
    const uint32_t accepted = bits ? kBitOperandMask : TYPE_NUMERIC;
    const uint32_t sides[2] = {l, r};
    for (int side = 0; side < 2; side++) {
      const uint32_t t = sides[side];
      // Reported only when none of the operand's possible kinds fits. Each side is judged
      // separately, so a single expression can give two errors.
      if (IsKnownType(t) && !(OperandKinds(t) & accepted)) {
        ReportError(node, DIAG_TYPE_ERROR, "Operator '%s' does not accept %s as its %s operand.\n", text,
                    TypeText(OperandKinds(t)).text, side == 0 ? "left" : "right");
      }
    }
  }
  if ((op == TOKEN_SLASH || op == TOKEN_PERCENT) && IsZeroLiteral(node->binary.right)) {
    ReportError(node, DIAG_DIVISION_BY_ZERO, "%s by constant zero always raises.\n",
                op == TOKEN_SLASH ? "Division" : "Modulo");
  }
  if (IsComparison(op)) CheckComparison(state, node, l, r);
}

// ---- Other expressions ------------------------------------------------------------

void CheckObjectLiteral(AnalysisState* state, AstNode* node) {
  const AstObjectLiteralFields& ob = node->object_literal;
  for (int32_t i = 0; i < ob.count; i++) Check(state, ob.entries[i].value);
  for (int32_t i = 0; i < ob.count; i++) {
    const char* key = ob.entries[i].key;
    if (!key) continue;
    // Looks only at earlier entries and stops at the first match, so a key written three times
    // gives two warnings.
    for (int32_t j = 0; j < i; j++) {
      if (ob.entries[j].key && std::strcmp(ob.entries[j].key, key) == 0) {
        ReportWarning(node, DIAG_DUPLICATE_KEY, "Duplicate key '%s' in object literal; the first value is kept.\n",
                      key);
        break;
      }
    }
  }
}

void CheckIndex(AnalysisState* state, AstNode* node) {
  Check(state, node->index.object);
  Check(state, node->index.index);
  const AstNode* array = node->index.object;
  const AstNode* index = node->index.index;
  // Only a literal index into a literal array is judged, as both the length and the position are
  // then known.
  if (!array || array->kind != AST_ARRAY_LITERAL || !index || index->kind != AST_LITERAL ||
      index->literal.literal_kind != LIT_INT) {
    return;
  }
  int64_t n = 0;
  if (!ParseIntLiteral(index->literal.text, &n)) return;
  const int64_t count = array->array_literal.count;
  // Negative indexes count from the end, so an array of 3 accepts -3 to 2; 3 and -4 are outside.
  if (n >= count || n < -count) {
    ReportWarning(node, DIAG_OOB_INDEX, "Index %lld is out of bounds for an array of length %ld.\n",
                  static_cast<long long>(n), static_cast<long>(count));
  }
}

void CheckMember(AnalysisState* state, AstNode* node) {
  AstNode* object = node->member.object;
  Check(state, object);
  const char* m = PropertyName(node);
  // Modules come first; a true result means that the missing member has already been reported.
  if (!m || CheckModuleMember(state, node->member.property, object, m)) return;
  const ClassRecord* c = MemberCheckedClass(state, object);
  // Methods are valid members as well as fields: one may be read without being called.
  if (!c || HasField(c, m) || FindClassMethod(c, m)) return;
  char suffix[128];
  SuggestClassMember(c, m, suffix, sizeof suffix);
  ReportError(node, DIAG_UNDECLARED_FIELD, "Class '%s' has no member '%s'.%s\n", c->name, m, suffix);
}

// An `await` in a plain function waits on the fiber that runs it (Main's
// included), so only what is awaited is judged: a fiber, or nil, which is
// what a background entry returns and whose await claims the job's value.
void CheckAwait(AnalysisState* state, AstNode* node) {
  AstNode* operand = node->await.operand;
  Check(state, operand);
  const uint32_t t = operand ? operand->type : 0;
  // One fitting kind is enough, and an operand without a type is not judged.
  if (t != 0 && !(t & (TYPE_FIBER | TYPE_NIL | TYPE_UNKNOWN))) {
    ReportError(node, DIAG_ASYNC_AWAIT_MISUSE, "`await` expects a fiber value.\n");
  }
}

void CheckReturn(AnalysisState* state, AstNode* node) {
  AstNode* value = node->return_.value;
  Check(state, value);
  const AstNode* fn = state->current_function;
  // The value was walked first, so mistakes in it are reported even when the `return` itself is
  // misplaced.
  if (!fn) {
    ReportError(node, DIAG_INVALID_CONTROL_FLOW, "return used outside function.\n");
    return;
  }
  const uint32_t r = fn->function.return_type;
  // Without a declared return type, a bare `return` and any value are both fine.
  if (r == 0 || r == TYPE_ANY) return;
  if (!value) {
    ReportError(node, DIAG_INVALID_RETURN, "Function expects return type %s but got nothing.\n", TypeText(r).text);
    return;
  }
  // Nil passes for reference types and unknown types pass for all, as in declarations and
  // assignments.
  const uint32_t t = value->type ? value->type : TYPE_UNKNOWN;
  if (AcceptsValue(t, r)) return;
  ReportError(node, DIAG_TYPE_ERROR, "Return type mismatch: expected %s, got %s.\n", TypeText(r).text,
              TypeText(t).text);
}

// One case for each kind with rules of its own; children are reached through Check, which
// tolerates null, so optional parts need no test here. The current scope was set by Check before
// this call.
void CheckNode(AnalysisState* state, AstNode* node) {
  switch (node->kind) {
    case AST_FUNCTION:
      CheckFunction(state, node);
      return;
    case AST_LET:
      Check(state, node->let.init);
      // A cast initialiser is taken at its word, as in CheckAssignedType.
      if (node->let.init && node->let.init->kind != AST_CAST) {
        const AnalysisSymbol* symbol = LookupSymbol(state->current_scope, node->let.name);
        // The symbol may belong to another declaration, for instance after a refused
        // redeclaration; the type written in this node is used then.
        const uint32_t declared = symbol && symbol->node == node ? symbol->base_declared_type : node->let.declared_type;
        CheckDeclaration(node->let.name, declared, node->let.init);
      }
      return;
    case AST_CONST:
      Check(state, node->const_.value);
      CheckDeclaration(node->const_.name, node->const_.declared_type, node->const_.value);
      return;
    case AST_RETURN:
      CheckReturn(state, node);
      return;
    case AST_IF:
      CheckCondition(state, node->if_.cond, "if");
      Check(state, node->if_.then_branch);
      Check(state, node->if_.else_branch);
      WarnEmpty(node->if_.then_branch, "if");
      if (IsEmptyBlock(node->if_.else_branch)) {
        ReportWarning(node->if_.else_branch, DIAG_EMPTY_BLOCK, "Empty 'else' body.\n");
      }
      return;
    case AST_WHILE:
      CheckCondition(state, node->while_.cond, "while");
      Check(state, node->while_.body);
      WarnEmpty(node->while_.body, "while");
      return;
    case AST_FOR:
      Check(state, node->for_.init);
      // Stands after the initialiser, in source order, and in the scope that Check made current
      // for the `for` node.
      CheckCondition(state, node->for_.cond, "for");
      Check(state, node->for_.step);
      Check(state, node->for_.body);
      WarnEmpty(node->for_.body, "for");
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
    case AST_THROW: {
      AstNode* value = node->throw_.value;
      Check(state, value);
      const uint32_t t = value ? value->type : 0;
      // Only a type that is known and cannot be an instance is refused; a union that includes an
      // instance passes.
      if (t != 0 && !(t & TYPE_INSTANCE) && t != TYPE_UNKNOWN) {
        ReportError(node, DIAG_INVALID_THROW, "throw requires an Exception (or subclass) instance.\n");
      }
      return;
    }
    case AST_SWITCH:
      CheckSwitch(state, node);
      return;
    case AST_FOREACH:
      Check(state, node->foreach.iterable);
      // The iterable was checked before entering the body's scope, so the names declared there are
      // not visible to it.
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
      WarnEmpty(node->try_.body, "try");
      WarnEmpty(node->try_.catch_body, "catch");
      WarnEmpty(node->try_.finally_body, "finally");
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
      CheckUnary(state, node);
      return;
    case AST_BINARY:
      CheckBinary(state, node);
      return;
    case AST_OBJECT_LITERAL:
      CheckObjectLiteral(state, node);
      return;
    case AST_INDEX:
      CheckIndex(state, node);
      return;
    case AST_GUARD:
      if (node->guard.operand && node->guard.operand->type == TYPE_NIL) {
        ReportWarning(node, DIAG_POSSIBLE_NIL_FLOW, "guard expression is always nil; the guard will raise.\n");
      }
      Check(state, node->guard.operand);
      return;
    case AST_AWAIT:
      CheckAwait(state, node);
      return;
    case AST_CALL: {
      AstNode* callee = node->call.callee;
      if (callee && callee->kind == AST_MEMBER) {
        // Only the object is walked. The member is left to CheckMemberCall, whose messages speak
        // of methods and functions; walking it too could report the same name twice.
        Check(state, callee->member.object);
      } else if (callee && callee->kind == AST_IDENTIFIER) {
        // Other names are judged by CheckFunctionCall, which has its own message for an undefined
        // one. These two it skips, so they are checked here.
        if (IsIdentifierNamed(callee, "this") || IsIdentifierNamed(callee, "super")) Check(state, callee);
      } else {
        Check(state, callee);
      }
      for (int32_t i = 0; i < node->call.arg_count; i++) Check(state, node->call.args[i]);
      // Runs after the arguments were walked, because the argument checks read their types.
      CheckCall(state, node);
      return;
    }
    case AST_MEMBER:
      CheckMember(state, node);
      return;
    case AST_CAST:
      Check(state, node->cast.operand);
      // Parents look at a child's type after checking it, so from here on they see the cast's
      // target.
      node->type = node->cast.target_type;
      return;
    case AST_NEW:
      CheckNew(state, node);
      return;
    case AST_ASSIGN:
      CheckAssign(state, node);
      return;
    default:
      // Kinds without rules of their own are only passed through, so that everything inside them
      // is still checked.
      ForEachAstChild(node, CheckChild, state);
      return;
  }
}

// The single way into a node: enters its scope, dispatches, and restores the caller's scope, so no
// helper has to undo it. Null is accepted and ignored.
void Check(AnalysisState* state, AstNode* node) {
  if (!node) return;
  AnalysisScope* saved = state->current_scope;
  // These kinds key their scope by the node itself. Switch arms and the bodies of `foreach` and
  // `iter` are entered through CheckInScope instead.
  if (node->kind == AST_BLOCK || node->kind == AST_FUNCTION || node->kind == AST_FOR || node->kind == AST_CLASS) {
    if (AnalysisScope* own = ScopeOfNode(state, node)) state->current_scope = own;
  }
  CheckNode(state, node);
  state->current_scope = saved;
}

}  // namespace

// The state is shared by all passes, so the walk's context is reset rather than taken from the
// pass before. It starts at the top level: global scope, no function and no class.
void CheckStatementTypes(AnalysisState* state, AstNode* node) {
  state->current_scope = state->global_scope;
  state->current_function = nullptr;
  state->in_class = state->in_static_method = state->in_init_block = 0;
  state->current_class = nullptr;
  Check(state, node);
}

}  // namespace kestro
