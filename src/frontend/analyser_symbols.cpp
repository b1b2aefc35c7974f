// The analyser's first two passes: CREATE_SCOPES (one scope per function,
// class, `for` statement and block) and DECLARE_SYMBOLS (predeclared
// modules, intrinsics and Exception; every declaration of the program;
// imports checked against the module's exports; base classes, the class
// table with inheritance cycles and override arity, and class-typed
// signatures).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/compile_hooks.h"
#include "compiler/module_loader.h"
#include "core/alloc.h"
#include "core/hash.h"
#include "core/property_map.h"
#include "core/value.h"
#include "frontend/analyser.h"
#include "frontend/ast.h"
#include "vm/builtins.h"
#include "vm/host_modules.h"

namespace kestro {

// Builds the tree of scopes and then fills it with symbols. The two passes meet in scope_map: the
// first stores a scope under the address of a node, a switch arm or the default_body field, and
// the second must ask with the same address or the names land in the enclosing scope.
// state->current_scope holds the position of the declaration walk, and code that moves it puts it
// back. The class steps come last, as they need the finished declarations and then the class
// table. Imports are checked through this replaceable lister; null turns the check off.
ModuleExportLister g_module_export_lister = ListModuleExports;

namespace {

// ---- Pass 1 ----------------------------------------------------------------

bool MakesScope(const AstNode* node) {
  // Switches, `foreach` and `iter` are absent because CreateScopes gives scopes to their arms and
  // bodies instead of to the statement itself.
  return node->kind == AST_BLOCK || node->kind == AST_FUNCTION || node->kind == AST_FOR ||
         node->kind == AST_CLASS;
}

struct ScopeWalk {
  AnalysisState* state;
  // Parent of the next scope. A function that moves it restores it before returning.
  AnalysisScope* current;
};

void CreateScopes(AstNode* node, void* context);

// A scope keyed by an address that is not a scope-making node (a switch arm,
// a single-statement loop body); the walk of `items` runs inside it.
void CreateScopeFor(ScopeWalk* walk, const void* key, AstNode** items, int32_t count) {
  AnalysisScope* saved = walk->current;
  AnalysisScope* scope = NewAnalysisScope(walk->state, saved, 0);
  // Without a scope the statements are still walked, in the enclosing one. The second pass then
  // finds no entry for the key and declares their names there too.
  if (scope) {
    MapSet(walk->state->scope_map, 0, reinterpret_cast<uint64_t>(key), reinterpret_cast<Value>(scope), 0);
    walk->current = scope;
  }
  for (int32_t i = 0; i < count; i++) {
    if (items[i]) CreateScopes(items[i], walk);
  }
  walk->current = saved;
}

// A loop body that is a single statement gets a scope of its own, as a
// block body does, so that its loop variables end with the loop.
void CreateLoopBodyScope(ScopeWalk* walk, AstNode* body) {
  if (!body) return;
  // Such a body gets its scope from CreateScopes, under this same address. Making one here as well
  // would give one key two scopes.
  if (MakesScope(body)) {
    CreateScopes(body, walk);
    return;
  }
  // The address of the parameter serves as a list of one item, while the body node itself is the
  // key.
  CreateScopeFor(walk, body, &body, 1);
}

// Handles switch, `foreach` and `iter` by hand, because the plain child walk would not keep their
// subjects and bounds apart from the scopes of their bodies.
void CreateScopes(AstNode* node, void* context) {
  ScopeWalk* walk = static_cast<ScopeWalk*>(context);
  switch (node->kind) {
    case AST_SWITCH: {
      // Each arm, and the default statements, has a scope of its own.
      AstSwitchFields& sw = node->switch_;
      if (sw.subject) CreateScopes(sw.subject, walk);
      for (int32_t c = 0; c < sw.case_count; c++) {
        SwitchCase* arm = sw.cases[c];
        // Case values belong to the scope around the switch, not to the arm they select.
        for (int32_t v = 0; v < arm->value_count; v++) CreateScopes(arm->values[v], walk);
        CreateScopeFor(walk, arm, arm->body, arm->body_count);
      }
      // The key is the address of the field, which exists even when the switch has no default
      // statements.
      CreateScopeFor(walk, &sw.default_body, sw.default_body, sw.default_count);
      return;
    }
    case AST_FOREACH:
      // Walked outside the body's scope, so the iterable does not see the loop variable.
      if (node->foreach.iterable) CreateScopes(node->foreach.iterable, walk);
      CreateLoopBodyScope(walk, node->foreach.body);
      return;
    case AST_ITER:
      if (node->iter.from) CreateScopes(node->iter.from, walk);
      if (node->iter.to) CreateScopes(node->iter.to, walk);
      CreateLoopBodyScope(walk, node->iter.body);
      return;
    default:
      break;
  }
  AnalysisScope* saved = walk->current;
  if (MakesScope(node)) {
    // For a `for` statement this scope covers the header, and a block body gets a further scope
    // inside it.
    AnalysisScope* scope = NewAnalysisScope(walk->state, saved, node->kind == AST_CLASS ? 1 : 0);
    if (scope) {
      MapSet(walk->state->scope_map, 0, reinterpret_cast<uint64_t>(node), reinterpret_cast<Value>(scope), 0);
      walk->current = scope;
    }
  }
  ForEachAstChild(node, CreateScopes, walk);
  walk->current = saved;
}

// ---- Pass 2: predeclared names ------------------------------------------

struct Intrinsic {
  const char* name;
  // Goes to the symbol's result_type; the declared type of the symbol itself is TYPE_BUILTIN.
  uint32_t result_type;
};

// The sized integer names, u8 to i32, all have the plain result TYPE_INT, so their width is not
// tracked here.
const Intrinsic kIntrinsics[] = {
    {"len", TYPE_INT},     {"type", TYPE_INT},    {"int", TYPE_INT},         {"u8", TYPE_INT},
    {"i8", TYPE_INT},      {"u16", TYPE_INT},     {"i16", TYPE_INT},         {"u32", TYPE_INT},
    {"i32", TYPE_INT},     {"is_nil", TYPE_BOOL}, {"is_array", TYPE_BOOL},   {"is_object", TYPE_BOOL},
    {"str", TYPE_STRING},  {"float", TYPE_FLOAT}, {"char", TYPE_CHAR},
};

// These names have no declaration in the source, so the root serves as their node. The one write
// records that they have a value from the start. The result can be null, which callers test.
AnalysisSymbol* Predeclare(AnalysisState* state, const char* name, uint32_t kind, uint32_t type) {
  AnalysisSymbol* symbol = DeclareSymbol(state, state->global_scope, state->root, name, kind);
  if (symbol) {
    symbol->declared_type = type;
    symbol->writes = 1;
  }
  return symbol;
}

// Runs before the program's own declarations, so these names are already in the global scope when
// the walk meets the first of them.
void PredeclareNames(AnalysisState* state) {
  for (int32_t m = 0; m < BUILTIN_MODULE_COUNT; m++) {
    const BuiltinModule* module = BuiltinModuleTable[m];
    // Entries of the table may be null or have no name; those are skipped.
    if (module && module->name) Predeclare(state, module->name, SYM_MODULE, TYPE_MODULE);
  }
  for (HostModule* host = FirstHostModule(); host; host = host->next) {
    Predeclare(state, host->name, SYM_MODULE, TYPE_MODULE);
  }
  for (const Intrinsic& intrinsic : kIntrinsics) {
    AnalysisSymbol* symbol = Predeclare(state, intrinsic.name, SYM_INTRINSIC, TYPE_BUILTIN);
    if (symbol) symbol->result_type = intrinsic.result_type;
  }
  // Exception gets a symbol but no class record. A class that extends it therefore passes
  // CheckBaseClasses, yet CheckOverrideArity sets base_missing on it, unless the program has a
  // class of that name.
  AnalysisSymbol* exception = Predeclare(state, "Exception", SYM_BUILTIN_CLASS, TYPE_CLASS);
  if (exception) exception->inferred_type = TYPE_CLASS;
}

// ---- Pass 2: declarations --------------------------------------------------

void Declare(AnalysisState* state, AstNode* node);

void DeclareChild(AstNode* child, void* context) { Declare(static_cast<AnalysisState*>(context), child); }

// Walks the node's children with its own scope current (when it has one).
void DeclareChildrenIn(AnalysisState* state, AstNode* node) {
  AnalysisScope* saved = state->current_scope;
  // A node without a scope leaves the current one in place, so what it declares lands in the
  // enclosing scope.
  if (AnalysisScope* own = ScopeOfNode(state, node)) state->current_scope = own;
  ForEachAstChild(node, DeclareChild, state);
  state->current_scope = saved;
}

// For symbols that have a value from the start, hence the one write. `let` and `const` do not come
// through here, as their write depends on an initialiser.
AnalysisSymbol* DeclareWritten(AnalysisState* state, AnalysisScope* scope, AstNode* node, const char* name,
                               uint32_t kind, uint32_t type) {
  AnalysisSymbol* symbol = DeclareSymbol(state, scope, node, name, kind);
  if (symbol) {
    symbol->declared_type = type;
    symbol->writes = 1;
  }
  return symbol;
}

// A loop or catch variable goes into the body's scope; a body without one
// shares the current scope, where an existing name is not declared again.
void DeclareBodyVariable(AnalysisState* state, AstNode* decl, AstNode* body, const char* name, uint32_t kind,
                         uint32_t type) {
  if (!name || !*name) return;
  AnalysisScope* scope = body ? ScopeOfNode(state, body) : nullptr;
  if (!scope) {
    scope = state->current_scope;
    // In a shared scope a second loop with the same variable name reuses the symbol that the first
    // one declared.
    if (MapGet(scope->symbols, HashName(name))) return;
  }
  DeclareWritten(state, scope, decl, name, kind, type);
}

// Declares the node with the scope keyed by `key` current (when there is
// one): a loop body or a switch arm.
void DeclareInScope(AnalysisState* state, AstNode* node, const void* key) {
  AnalysisScope* saved = state->current_scope;
  // For a block body this is the scope that DeclareChildrenIn selects again, which changes
  // nothing. For a single-statement body or a switch arm it is the one place where the scope is
  // entered.
  if (AnalysisScope* own = ScopeOfKey(state, key)) state->current_scope = own;
  Declare(state, node);
  state->current_scope = saved;
}

// Has to mirror CreateScopes: subject and case values in the enclosing scope, an arm's statements
// under the arm's address, the default statements under that of default_body. With another key the
// names would land in the enclosing scope.
void DeclareSwitch(AnalysisState* state, AstNode* node) {
  AstSwitchFields& sw = node->switch_;
  Declare(state, sw.subject);
  for (int32_t c = 0; c < sw.case_count; c++) {
    SwitchCase* arm = sw.cases[c];
    for (int32_t v = 0; v < arm->value_count; v++) Declare(state, arm->values[v]);
    for (int32_t i = 0; i < arm->body_count; i++) DeclareInScope(state, arm->body[i], arm);
  }
  for (int32_t i = 0; i < sw.default_count; i++) DeclareInScope(state, sw.default_body[i], &sw.default_body);
}

void DeclareFunction(AnalysisState* state, AstNode* node) {
  AstFunctionFields& fn = node->function;
  // Every function is held to the limit, lambdas included.
  if (fn.param_count > MAX_FUNCTION_PARAMETERS) {
    // The walk goes on after this error, so the parameters are still declared and the body is
    // still examined.
    ReportError(node, DIAG_ARG_COUNT, "Function '%s' has %d parameters; the maximum is %d.\n",
                fn.name ? fn.name : "<anonymous>", static_cast<int>(fn.param_count),
                static_cast<int>(MAX_FUNCTION_PARAMETERS));
  }
  if (fn.name) {
    // The function's name belongs to the enclosing scope, its parameters to its own.
    DeclareWritten(state, state->current_scope, node, fn.name, SYM_FUNCTION, TYPE_FUNCTION);
    // Only a Main at global level counts as an entry point for the usage pass.
    if (state->current_scope == state->global_scope && std::strcmp(fn.name, "Main") == 0) state->has_main = 1;
  }
  AnalysisScope* own = ScopeOfNode(state, node);
  if (!own) own = state->current_scope;
  for (int32_t i = 0; i < fn.param_count; i++) {
    const uint32_t written = fn.param_types ? fn.param_types[i] : TYPE_ANY;
    // The nullable bit is dropped, so a nullable int is recorded as int. TYPE_ANY stays whole: its
    // word contains that bit, and without it the value would no longer compare equal to TYPE_ANY.
    const uint32_t type = written == TYPE_ANY ? TYPE_ANY : (written & ~TYPE_NULLABLE);
    DeclareWritten(state, own, node, fn.param_names[i], SYM_PARAMETER, type);
  }
  DeclareChildrenIn(state, node);
}

void DeclareLoop(AnalysisState* state, AstNode* node) {
  AstNode* body;
  if (node->kind == AST_FOREACH) {
    Declare(state, node->foreach.iterable);
    body = node->foreach.body;
    // The variables go in before the body is walked. The element type of a `foreach` is not known
    // here, hence 0, while the `iter` variable is given TYPE_INT.
    DeclareBodyVariable(state, node, body, node->foreach.var_name, SYM_LOOP_VARIABLE, 0);
    // With a single loop variable this name is null or empty, and nothing is declared.
    DeclareBodyVariable(state, node, body, node->foreach.second_var_name, SYM_LOOP_VARIABLE, 0);
  } else {
    Declare(state, node->iter.from);
    Declare(state, node->iter.to);
    body = node->iter.body;
    DeclareBodyVariable(state, node, body, node->iter.var_name, SYM_LOOP_VARIABLE, TYPE_INT);
  }
  DeclareInScope(state, body, body);
}

void DeclareExport(AnalysisState* state, AstNode* node) {
  const AstExportFields& ex = node->export_;
  for (int32_t i = 0; i < ex.count; i++) {
    // The lookup sees only what the walk has declared so far, so a name has to be declared ahead
    // of its export.
    AnalysisSymbol* symbol = LookupSymbol(state->current_scope, ex.names[i]);
    if (!symbol) {
      ReportError(node, DIAG_UNDEFINED_SYMBOL, "Exported symbol '%s' is not declared.\n", ex.names[i]);
      continue;
    }
    // Set only once a name is found. A list of unknown names leaves it as it was, so the entry
    // check in the usage pass can still fail.
    state->has_export = 1;
    symbol->exported = 1;
    symbol->reads++;
  }
}

bool EqualIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; a++, b++) {
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  // True only if both strings end together. For "len" and "length" it compares the terminator with
  // 'g' and gives false.
  return *a == *b;
}

// The export names joined by ", " into 256 bytes; a name that does not fit
// ends the list with "...".
void JoinExportNames(const ModuleExportEntry* exports, int32_t count, char* out, size_t size) {
  size_t length = 0;
  out[0] = '\0';
  for (int32_t i = 0; i < count; i++) {
    const char* separator = i ? ", " : "";
    const size_t need = std::strlen(separator) + std::strlen(exports[i].name);
    // The >= keeps a byte for the terminator. With size 256, length 250 and a five-letter name,
    // need is 7 and 257 is too much, so ", ..." is written instead and ends at 255.
    if (length + need >= size) {
      // With less room than that, snprintf cuts the mark short and still terminates the string.
      std::snprintf(out + length, size - length, "%s...", separator);
      return;
    }
    length += static_cast<size_t>(std::snprintf(out + length, size - length, "%s%s", separator, exports[i].name));
  }
}

// DeclareImport reports no missing export for such a module. The prefix is compared as written, in
// lower case.
bool IsRemoteModule(const char* module) {
  return std::strncmp(module, "http://", 7) == 0 || std::strncmp(module, "https://", 8) == 0;
}

// The lister hands over an array and its name strings, which this function owns and frees at the
// end. `found`, `near` and the names they hold point into that array, so they must not be kept
// beyond it.
void DeclareImport(AnalysisState* state, AstNode* node) {
  const AstImportFields& im = node->import_;
  const char* module = im.module ? im.module : "";
  ModuleExportEntry* exports = nullptr;
  // A count of 0 means that there is nothing to check against, and the names are declared with no
  // error.
  const int32_t export_count = g_module_export_lister && im.module ? g_module_export_lister(module, &exports) : 0;
  for (int32_t i = 0; i < im.count; i++) {
    const char* name = im.names[i];
    // An empty alias counts as none, and the export's own name is used.
    const char* local = im.aliases && im.aliases[i] && im.aliases[i][0] ? im.aliases[i] : name;
    uint32_t type = im.import_types ? im.import_types[i] : TYPE_UNKNOWN;
    if (export_count > 0) {
      const ModuleExportEntry* found = nullptr;
      for (int32_t e = 0; e < export_count && !found; e++) {
        if (std::strcmp(exports[e].name, name) == 0) found = &exports[e];
      }
      if (found) {
        // A type written in the import wins. The module's type is taken only when none was given
        // and its word is not 0.
        if ((type == 0 || type == TYPE_ANY || type == TYPE_UNKNOWN) && found->attributes) type = found->attributes;
      } else if (!IsRemoteModule(module)) {
        char list[256];
        JoinExportNames(exports, export_count, list, sizeof list);
        const ModuleExportEntry* near = nullptr;
        // Reached only after the exact comparison has failed, so a match here differs in case
        // alone. It serves the message and does not bind the import.
        for (int32_t e = 0; e < export_count && !near; e++) {
          if (EqualIgnoringCase(exports[e].name, name)) near = &exports[e];
        }
        if (near) {
          ReportError(node, DIAG_IMPORT_RESOLUTION, "Library '%s' has no export '%s' - did you mean '%s'? (exports: %s)\n",
                      module, name, near->name, list);
        } else {
          ReportError(node, DIAG_IMPORT_RESOLUTION, "Library '%s' has no export '%s'. Exports: %s\n", module, name,
                      list);
        }
      }
    }
    // Declared even after an error, so later uses of the name still find a symbol.
    AnalysisSymbol* symbol = DeclareWritten(state, state->current_scope, node, local, SYM_IMPORT, type);
    if (symbol) symbol->inferred_type = type;
  }
  for (int32_t e = 0; e < export_count; e++) std::free(exports[e].name);
  std::free(exports);
}

// Null is accepted, so callers can pass absent parts such as a missing initialiser or finally body
// without a test.
void Declare(AnalysisState* state, AstNode* node) {
  if (!node) return;
  switch (node->kind) {
    case AST_FUNCTION:
      DeclareFunction(state, node);
      return;
    case AST_LET: {
      // A `let` marked global goes to the global scope however deep it stands.
      AnalysisScope* scope = node->let.is_global ? state->global_scope : state->current_scope;
      AnalysisSymbol* symbol = DeclareSymbol(state, scope, node, node->let.name, SYM_VARIABLE);
      if (symbol) {
        symbol->declared_type = node->let.declared_type;
        // Without an initialiser the declaration is no write. The usage pass relies on this count
        // to find single-assignment variables.
        if (node->let.init) symbol->writes = 1;
      }
      Declare(state, node->let.init);
      return;
    }
    case AST_CONST: {
      AnalysisSymbol* symbol = DeclareSymbol(state, state->current_scope, node, node->const_.name, SYM_CONSTANT);
      if (symbol) symbol->declared_type = node->const_.declared_type;
      if (!node->const_.value) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW, "const '%s' must have an initializer.\n",
                    node->const_.name ? node->const_.name : "");
      } else {
        if (symbol) symbol->writes = 1;
        Declare(state, node->const_.value);
      }
      return;
    }
    case AST_FOREACH:
    case AST_ITER:
      DeclareLoop(state, node);
      return;
    case AST_SWITCH:
      DeclareSwitch(state, node);
      return;
    case AST_TRY:
      Declare(state, node->try_.body);
      // Declared before the catch body is walked and, when that body has a scope, into it, so the
      // try and finally bodies do not see the name.
      DeclareBodyVariable(state, node, node->try_.catch_body, node->try_.catch_var, SYM_CATCH_VARIABLE,
                          TYPE_INSTANCE);
      Declare(state, node->try_.catch_body);
      Declare(state, node->try_.finally_body);
      return;
    case AST_CLASS:
      // The class name belongs to the enclosing scope, its members to the scope of the class.
      if (node->class_.name) DeclareWritten(state, state->current_scope, node, node->class_.name, SYM_CLASS, TYPE_CLASS);
      DeclareChildrenIn(state, node);
      return;
    case AST_ENUM:
      // Only the enum's name becomes a symbol; its members are not walked.
      if (node->enum_.name) DeclareWritten(state, state->current_scope, node, node->enum_.name, SYM_ENUM, TYPE_OBJECT);
      return;
    case AST_EXPORT:
      DeclareExport(state, node);
      return;
    case AST_IMPORT:
      DeclareImport(state, node);
      return;
    default:
      // Blocks and `for` statements declare into their own scope; every
      // other kind passes the walk on.
      DeclareChildrenIn(state, node);
      return;
  }
}

// ---- Pass 2: classes ------------------------------------------------------

struct ClassWalk {
  AnalysisState* state;
  AnalysisScope* enclosing;  // the scope around the node being walked
};

// Runs once the names are declared, so a class may extend one that stands later in the source.
void CheckBaseClasses(AstNode* node, void* context) {
  ClassWalk* walk = static_cast<ClassWalk*>(context);
  AnalysisScope* saved = walk->enclosing;
  if (node->kind == AST_CLASS && node->class_.base_name) {
    AnalysisSymbol* base = LookupSymbol(walk->enclosing, node->class_.base_name);
    if (base) {
      // Being extended counts as a use, which keeps the base out of the unused-name warnings.
      base->reads++;
    } else {
      ReportError(node, DIAG_UNDEFINED_SYMBOL, "Base class '%s' not found.\n", node->class_.base_name);
    }
  }
  // The own scope applies to the children only. The base was looked up outside it, so a member
  // cannot pass for the base class.
  if (AnalysisScope* own = ScopeOfNode(walk->state, node)) walk->enclosing = own;
  ForEachAstChild(node, CheckBaseClasses, walk);
  walk->enclosing = saved;
}

// Growing the table may move it, so pointers to records are taken only after this walk is over.
void CollectClasses(AstNode* node, void* context) {
  AnalysisState* state = static_cast<AnalysisState*>(context);
  if (node->kind == AST_CLASS && node->class_.name) {
    if (state->class_count == state->class_capacity) {
      const uint32_t capacity = state->class_capacity ? state->class_capacity * 2 : 16;
      if (ResizeAccounted(&state->classes, sizeof(ClassRecord) * capacity)) state->class_capacity = capacity;
    }
    if (state->class_count < state->class_capacity) {  // else the record is skipped
      ClassRecord* record = &state->classes[state->class_count++];
      // CheckOverrideArity relies on the counts and the resolved and resolving flags starting at
      // 0.
      std::memset(record, 0, sizeof *record);
      record->name = node->class_.name;
      record->base_name = node->class_.base_name;
      record->node = node;
    }
  }
  ForEachAstChild(node, CollectClasses, state);
}

// Follows the base names upward from each class and reports the class if the walk comes back to
// it. If A extends B and B extends A, both are reported, once each. A class that merely extends A
// is not, since its walk circles without returning to it.
void FindInheritanceCycles(AnalysisState* state) {
  for (uint32_t i = 0; i < state->class_count; i++) {
    ClassRecord* record = &state->classes[i];
    const ClassRecord* step = record;
    // The limit of class_count steps ends a walk that is caught in a cycle further up.
    for (uint32_t n = 0; n < state->class_count && step->base_name; n++) {
      step = FindClassRecord(state, step->base_name);
      if (!step) break;
      if (step == record) {
        ReportError(record->node, DIAG_CIRCULAR_INHERITANCE, "Class '%s' is part of a circular inheritance chain.\n",
                    record->name);
        // With resolved set, CheckOverrideArity returns at once for this record, which keeps its
        // recursion out of the cycle. The base_missing mark passes on to classes that extend it.
        record->base_missing = 1;
        record->resolved = 1;
        break;
      }
    }
  }
}

AstNode* FindMethod(const ClassRecord* record, uint32_t own_count, const char* name) {
  // Only the first own_count entries are searched, as inherited methods are being appended behind
  // them. Each entry has a name, since unnamed functions are not added.
  for (uint32_t i = 0; i < own_count; i++) {
    if (std::strcmp(record->methods[i]->function.name, name) == 0) return record->methods[i];
  }
  return nullptr;
}

// Builds the full list of fields and methods of a class, own ones first, after doing the same for
// its base. The resolved flag makes it run once per class however often it is reached, and
// resolving stops it from entering itself.
void CheckOverrideArity(AnalysisState* state, ClassRecord* record) {
  if (record->resolved || record->resolving) return;
  record->resolving = 1;
  const AstClassFields& cls = record->node->class_;
  // These counts size the arrays, so they must use the same tests as the copying loops below,
  // which do not check for room.
  uint32_t own_methods = 0;
  for (int32_t i = 0; i < cls.member_count; i++) {
    if (cls.members[i]->kind == AST_FUNCTION && cls.members[i]->function.name) own_methods++;
  }
  uint32_t own_fields = static_cast<uint32_t>(cls.field_count);
  for (int32_t i = 0; i < cls.member_count; i++) {
    if (cls.members[i]->kind == AST_CONST) own_fields++;
  }
  ClassRecord* base = nullptr;
  if (record->base_name) {
    base = FindClassRecord(state, record->base_name);
    if (!base) record->base_missing = 1;
  }
  if (base) {
    // The base must be complete before its counts and lists are read.
    CheckOverrideArity(state, base);
    if (base->base_missing) record->base_missing = 1;
  }
  // The arrays take the own names plus everything the base may hand down.
  const uint32_t field_room = own_fields + (base ? base->field_count : 0);
  // An upper bound: with 2 own methods and 3 in the base, one of them overridden, the room is 5
  // and 4 are filled.
  const uint32_t method_room = own_methods + (base ? base->method_count : 0);
  if (field_room) record->field_names = static_cast<const char**>(AllocArray(sizeof(const char*), field_room));
  if (method_room) record->methods = static_cast<AstNode**>(AllocArray(sizeof(AstNode*), method_room));
  if ((field_room && !record->field_names) || (method_room && !record->methods)) {
    // Marked resolved with its counts still 0, so it is not tried again and a derived class takes
    // no names from it.
    record->resolving = 0;
    record->resolved = 1;
    return;
  }
  for (int32_t i = 0; i < cls.field_count; i++) record->field_names[record->field_count++] = cls.fields[i]->let.name;
  for (int32_t i = 0; i < cls.member_count; i++) {
    if (cls.members[i]->kind == AST_CONST) record->field_names[record->field_count++] = cls.members[i]->const_.name;
  }
  for (int32_t i = 0; i < cls.member_count; i++) {
    AstNode* member = cls.members[i];
    if (member->kind == AST_FUNCTION && member->function.name) record->methods[record->method_count++] = member;
  }
  if (base) {
    // A field name that the base also has is listed twice; only methods are merged by name.
    for (uint32_t i = 0; i < base->field_count; i++) record->field_names[record->field_count++] = base->field_names[i];
    for (uint32_t i = 0; i < base->method_count; i++) {
      AstNode* inherited = base->methods[i];
      const char* name = inherited->function.name;
      // The base's list is already merged, so the comparison is with the nearest version up the
      // chain, even when the direct base does not define the method itself.
      AstNode* own = FindMethod(record, own_methods, name);
      if (!own) {
        record->methods[record->method_count++] = inherited;
        continue;
      }
      // A constructor may take other parameters than the base's, so its arity is not compared.
      if (std::strcmp(name, "Constructor") != 0 && own->function.param_count != inherited->function.param_count) {
        ReportWarning(own, DIAG_OVERRIDE_MISMATCH, "'%s.%s' takes %d parameter(s) but overrides '%s.%s' which takes %d.\n",
                      record->name, name, static_cast<int>(own->function.param_count), base->name, name,
                      static_cast<int>(inherited->function.param_count));
      }
    }
  }
  record->resolving = 0;
  record->resolved = 1;
}

// The nullable mark of a written type; TYPE_ANY (a class name the type
// table does not know) carries none, although its word has the bit.
uint32_t NullableBit(uint32_t type) { return type == TYPE_ANY ? 0 : (type & TYPE_NULLABLE); }

void ResolveClassTypedSignatures(AstNode* node, void* context) {
  AnalysisState* state = static_cast<AnalysisState*>(context);
  if (node->kind == AST_FUNCTION) {
    AstFunctionFields& fn = node->function;
    if (fn.return_type_name && FindClassRecord(state, fn.return_type_name)) {
      // The word now names an instance, which IsJitType accepts. The nullable mark is read from
      // the old word before it is replaced.
      fn.return_type = TYPE_INSTANCE | NullableBit(fn.return_type);
    }
    AnalysisScope* own = ScopeOfNode(state, node);
    for (int32_t i = 0; fn.param_type_names && i < fn.param_count; i++) {
      char* type_name = fn.param_type_names[i];
      if (!type_name) continue;
      const ClassRecord* record = FindClassRecord(state, type_name);
      if (!record) {
        // The signature owns this string. The slot is nulled with the free, so after this pass a
        // name that is present stands for a class in the table.
        std::free(type_name);
        fn.param_type_names[i] = nullptr;
        continue;
      }
      if (fn.param_types) fn.param_types[i] = TYPE_INSTANCE | NullableBit(fn.param_types[i]);
      AnalysisSymbol* param = own ? reinterpret_cast<AnalysisSymbol*>(MapGet(own->symbols, HashName(fn.param_names[i])))
                                  : nullptr;
      // The entry under this name may be another kind of symbol, so the kind is tested before the
      // class is attached.
      if (param && param->kind == SYM_PARAMETER) param->class_node = record->node;
    }
  }
  ForEachAstChild(node, ResolveClassTypedSignatures, state);
}

}  // namespace

void CreateScopesPass(AnalysisState* state, AstNode* root) {
  // The root shares the global scope, and the walk starts at its children. Passing a root block
  // itself to CreateScopes would give it a second scope under the same key.
  MapSet(state->scope_map, 0, reinterpret_cast<uint64_t>(root), reinterpret_cast<Value>(state->global_scope), 0);
  ScopeWalk walk{state, state->global_scope};
  ForEachAstChild(root, CreateScopes, &walk);
}

// The order matters. Base checks need the declarations, cycles need the class table, and the arity
// check recurses into bases and so must run after cycles are marked. Signatures look class names
// up in the same table.
void DeclareSymbolsPass(AnalysisState* state, AstNode* root) {
  PredeclareNames(state);
  state->current_scope = state->global_scope;
  DeclareChildrenIn(state, root);
  ClassWalk walk{state, state->global_scope};
  ForEachAstChild(root, CheckBaseClasses, &walk);
  ForEachAstChild(root, CollectClasses, state);
  FindInheritanceCycles(state);
  for (uint32_t i = 0; i < state->class_count; i++) CheckOverrideArity(state, &state->classes[i]);
  ResolveClassTypedSignatures(root, state);
}

}  // namespace kestro
