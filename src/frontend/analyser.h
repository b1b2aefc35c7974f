// The static analyser: the state one run shares among its passes (scopes,
// symbols, the class table, the flow context), the entry point that runs
// the passes in order, the first three passes (CREATE_SCOPES,
// DECLARE_SYMBOLS and FLOW_REACHABILITY) and the name, call and member
// checks of CHECK_TYPES.
//
// Scopes, symbols and class records belong to the run and are freed when it
// ends. Names are borrowed from the tree or from static tables, never
// copied. VM thread only.
#pragma once

#include <cstdint>

#include "frontend/diagnostics.h"

namespace kestro {

struct AstNode;
struct Environment;
struct PropertyMap;

// The most parameters a function may declare.
inline constexpr int32_t MAX_FUNCTION_PARAMETERS = 16;

enum SymbolKind : uint32_t {
  SYM_VARIABLE = 0,
  SYM_CONSTANT = 1,
  SYM_PARAMETER = 2,
  SYM_FUNCTION = 3,
  SYM_CLASS = 4,
  SYM_ENUM = 5,
  SYM_IMPORT = 6,
  SYM_LOOP_VARIABLE = 7,
  SYM_CATCH_VARIABLE = 8,
  SYM_MODULE = 9,
  SYM_INTRINSIC = 10,
  SYM_BUILTIN_CLASS = 11,
};

struct AnalysisSymbol {
  AstNode* node;         // declaring node; the program root for predeclared names
  const char* name;      // borrowed
  uint64_t hash;         // NameHash of the name
  AstNode* class_node;   // a class-typed parameter's AST_CLASS, else null
  uint32_t declared_type;
  uint32_t inferred_type;
  uint32_t result_type;  // an intrinsic's result
  uint32_t line;
  uint32_t column;
  uint32_t scope_id;
  uint32_t reads;
  uint32_t writes;
  uint32_t kind;         // SymbolKind
  uint8_t read_only;
  uint8_t exported;
};

struct AnalysisScope {
  PropertyMap* symbols;  // NameHash -> AnalysisSymbol*
  AnalysisScope* parent;
  uint32_t id;
  uint32_t is_class_scope;
};

struct ClassRecord {
  const char* name;       // borrowed from the node
  const char* base_name;  // borrowed, or null
  AstNode* node;
  const char** field_names;
  uint32_t field_count;
  AstNode** methods;      // own methods, then the inherited ones not overridden
  uint32_t method_count;
  uint32_t base_missing;
  uint32_t resolved;
  uint32_t resolving;
};

struct FlowResult {
  uint32_t reachable;
  uint32_t falls_through;
  uint32_t returns;
  uint32_t throws;
  uint32_t breaks;
  uint32_t continues;
};

struct LabelEntry {
  const char* label;  // null for an unlabelled loop
  uint32_t break_hit;
  uint32_t continue_hit;
};

// One export of a compiled module as the module search lists it.
struct ModuleExportEntry {
  char* name;  // owned by the list's receiver
  uint32_t attributes;
};
// Fills *out with a malloc'ed array of the module's exports and returns
// their count (0 and null when the module is not found).
using ModuleExportLister = int32_t (*)(const char* module, ModuleExportEntry** out);
// What import declarations are checked against; tests install their own.
extern ModuleExportLister g_module_export_lister;

struct SymbolArena;

struct AnalysisState {
  AnalysisOptions options;
  DiagnosticContext* diagnostics;
  AstNode* root;

  AnalysisScope** scopes;  // every scope of the run, in creation order
  uint32_t scope_count;
  uint32_t scope_capacity;
  AnalysisScope* global_scope;
  AnalysisScope* current_scope;
  PropertyMap* scope_map;  // node address -> AnalysisScope*
  uint32_t next_scope_id;
  SymbolArena* symbols;    // storage of every symbol

  uint32_t has_main;
  uint32_t has_export;

  ClassRecord* classes;
  uint32_t class_count;
  uint32_t class_capacity;

  uint32_t in_loop;
  uint32_t in_switch;
  uint32_t in_finally;
  uint32_t in_init_block;
  LabelEntry* labels;
  uint32_t label_count;
  uint32_t label_capacity;
  uint32_t label_floor;  // entries below it belong to an enclosing function, finally or init block

  // The class context of the later passes.
  AstNode* current_function;  // the innermost AST_FUNCTION, null at the top level
  uint32_t in_class;
  uint32_t in_static_method;
  AstNode* current_class;     // an AST_CLASS or null

  uint32_t nodes_visited;  // node visits of type inference
};

// Runs the eight passes over the program's AST_BLOCK; true when it may be
// compiled. Prints the diagnostics and the summary counts.
bool RunStaticAnalysis(AstNode* root, const char* file_name, const AnalysisOptions* options);

void CreateScopesPass(AnalysisState* state, AstNode* root);
void DeclareSymbolsPass(AnalysisState* state, AstNode* root);
void FlowReachabilityPass(FlowResult* result, AnalysisState* state, AstNode* node, uint32_t reachable);
// The environment a loader compiles into, or null: names that earlier
// loads defined there count as declared.
extern const Environment* g_analysis_environment;

// Pass 7, CHECK_TYPES: the statement walk from the root.
void CheckStatementTypes(AnalysisState* state, AstNode* node);

// A new scope, listed and given the next id; null when it cannot be made.
AnalysisScope* NewAnalysisScope(AnalysisState* state, AnalysisScope* parent, uint32_t is_class_scope);
// The scope a function, class, `for` or block node makes, or null. A
// single-statement body of `foreach` or `iter` has one too, keyed by the
// statement, and so has every switch arm: keyed by its SwitchCase, the
// default statements by the address of the switch's `default_body` field.
AnalysisScope* ScopeOfKey(const AnalysisState* state, const void* key);
inline AnalysisScope* ScopeOfNode(const AnalysisState* state, const AstNode* node) { return ScopeOfKey(state, node); }
// Declares a name in the scope (null after reporting a redeclaration).
AnalysisSymbol* DeclareSymbol(AnalysisState* state, AnalysisScope* scope, AstNode* node, const char* name,
                              uint32_t kind);
// The first symbol of the name from the scope outward, or null.
AnalysisSymbol* LookupSymbol(const AnalysisScope* scope, const char* name);
AnalysisSymbol* LookupSymbolHash(const AnalysisScope* scope, uint64_t hash);
// The first class record of exactly that name, or null.
ClassRecord* FindClassRecord(const AnalysisState* state, const char* name);

// Frees the scopes, symbols and class records of the run.
void FreeAnalysisState(AnalysisState* state);

}  // namespace kestro
