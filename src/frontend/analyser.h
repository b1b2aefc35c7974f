// The static analyser: the state one run shares among its passes (scopes,
// symbols, the class table, the flow context, the narrowing stack), the
// entry point that runs the passes in order, and the passes themselves:
// CREATE_SCOPES, DECLARE_SYMBOLS, FLOW_REACHABILITY, INFER_TYPES,
// INFER_RETURNS, MARK_PURE, CHECK_TYPES and CHECK_USAGE, with the JIT
// signature marks the compile driver asks for after the optimiser.
//
// Scopes, symbols and class records belong to the run and are freed when it
// ends. Names are borrowed from the tree or from static tables, never
// copied. VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "frontend/diagnostics.h"

namespace kestro {

struct AstNode;
struct Environment;
struct PropertyMap;
struct BuiltinDef;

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
  // What the declaring passes left, restored before each inference run.
  uint32_t base_declared_type;
  uint32_t base_inferred_type;
  uint32_t base_reads;
  uint32_t base_writes;
};

// One nil narrowing: the symbol's type words before it was narrowed.
struct NarrowingEntry {
  AnalysisSymbol* symbol;
  uint32_t declared_type;
  uint32_t inferred_type;
};
inline constexpr uint32_t MAX_NARROWINGS = 256;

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

  NarrowingEntry narrowings[MAX_NARROWINGS];
  uint32_t narrowing_depth;
  uint32_t inference_repeat;   // 0 in the first INFER_TYPES run, 1 or 2 in its repeats
  uint32_t returns_inferred;   // return types inferred by one INFER_RETURNS run
  PropertyMap* identifier_symbols;  // identifier node address -> the AnalysisSymbol it names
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

// Pass 4, INFER_TYPES: every expression's TypeMask, the types variables
// are given and nil narrowing. Runs the walk to a fixpoint, so a read in a
// loop sees what later statements of the loop assign.
void InferTypesPass(AnalysisState* state, AstNode* root);
// The node's TypeMask (cached in its `type`).
uint32_t InferExpressionType(AnalysisState* state, AstNode* node);
// Pass 5, INFER_RETURNS, with the repeats of INFER_TYPES it needs.
void InferReturnsPass(AnalysisState* state, AstNode* root);
// Pops narrowings down to `depth`.
void UndoNarrowings(AnalysisState* state, uint32_t depth);
// Whether the statement can never finish normally.
bool NeverCompletes(const AstNode* statement);
// Pass 6, MARK_PURE.
void MarkPureFunctions(AnalysisState* state, AstNode* root);
// Pass 7, CHECK_TYPES: the statement walk from the root.
void CheckStatementTypes(AnalysisState* state, AstNode* node);
// Pass 8, CHECK_USAGE: single-assignment marks, the entry point and unused
// names; it also marks the calls whose typed arguments are proven.
void CheckUsagePass(AnalysisState* state, AstNode* root);

// Node shapes the passes share.
bool IsIdentifierNamed(const AstNode* node, const char* name);
// `this`, as a node or as the identifier.
bool IsThisNode(const AstNode* node);
// The member name of an AST_MEMBER whose property is a string literal, or null.
const char* MemberPropertyName(const AstNode* member);
inline bool InInstanceMethod(const AnalysisState* state) { return state->in_class && !state->in_static_method; }

// Type rules the inference and the checks share.
uint32_t AddResultType(uint32_t left, uint32_t right);
uint32_t ArithResultType(uint32_t left, uint32_t right);
uint32_t AssignedType(uint32_t op, uint32_t old_type, uint32_t value);
inline uint32_t UnionType(uint32_t a, uint32_t b) { return a == TYPE_ANY || b == TYPE_ANY ? TYPE_ANY : a | b; }

// The symbol an identifier node names (recorded by type inference, else
// looked up from the current scope), or null.
AnalysisSymbol* IdentifierSymbol(AnalysisState* state, AstNode* node);
// A symbol named like the module that is not a module, intrinsic or
// built-in class hides it.
bool IsShadowingName(const AnalysisState* state, const char* name);
// The built-in (or host) function M.f, or null.
const BuiltinDef* LookupBuiltinSignature(const char* module, const char* member);
// `new K(...)` with K an identifier naming a class of the table that the
// name's first symbol declares: that class's node, else null.
AstNode* NewExpressionClass(const AnalysisState* state, const AstNode* node);
ClassRecord* RecordOfClassNode(const AnalysisState* state, const AstNode* class_node);
// The class's own field: its declared type, else its inferred one (nil
// counting as unknown); 0 when the class has no such field.
uint32_t ClassFieldType(const AstNode* class_node, const char* name);
// The first method of the name among the record's methods, or null.
AstNode* FindClassMethod(const ClassRecord* record, const char* name);

// Marks functions whose signature the JIT can compile. `g_jit_eligibility_recorder`,
// when set, receives each decision (a null reason for an eligible function).
void MarkJitEligibleFunctions(AstNode* root);
void CheckJitSignature(AstNode* node);
using JitEligibilityRecorder = void (*)(AstNode* function, const char* reason);
extern JitEligibilityRecorder g_jit_eligibility_recorder;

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
