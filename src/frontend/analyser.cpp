// The analyser's driver (the eight passes in order, the summary and the
// result) and the storage of one run: the scope list and scope map, the
// symbol arena, scope lookups and the freeing of it all.
#include "frontend/analyser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/clock.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/property_map.h"
#include "frontend/ast.h"

namespace kestro {

namespace {

// Symbols live in slabs of this many records.
constexpr uint32_t kSymbolsPerSlab = 256;

// Symbols are carved from these slabs and never move, so pointers to them kept in the scope maps
// stay good until the run is freed. The newest slab heads the list and is the only one with free
// records; `next` leads to older, full ones. The state knows the list only as the opaque
// SymbolArena.
struct SymbolSlab {
  SymbolSlab* next;
  uint32_t used;
  AnalysisSymbol symbols[kSymbolsPerSlab];
};

constexpr const char kSeparator[] = "==============================================\n";
constexpr uint32_t kPassCount = 8;

using PassFn = void (*)(AnalysisState* state, AstNode* root);

// Fits the flow pass to PassFn: the root counts as reachable (the 1), and the result for the whole
// program is dropped because the driver does not use it.
void RunFlowPass(AnalysisState* state, AstNode* root) {
  FlowResult result;
  FlowReachabilityPass(&result, state, root, 1);
}

struct PassEntry {
  const char* name;
  PassFn run;
};

// The order is a dependency: symbols need scopes to be declared in, and CHECK_TYPES reads the
// types that INFER_TYPES left in the nodes. Keep kPassCount equal to the number of rows, since a
// missing row would leave a null `run` for the driver to call.
const PassEntry kPasses[kPassCount] = {
    {"CREATE_SCOPES", CreateScopesPass},
    {"DECLARE_SYMBOLS", DeclareSymbolsPass},
    {"FLOW_REACHABILITY", RunFlowPass},
    {"INFER_TYPES", InferTypesPass},
    {"INFER_RETURNS", InferReturnsPass},
    {"MARK_PURE", MarkPureFunctions},
    {"CHECK_TYPES", CheckStatementTypes},
    {"CHECK_USAGE", CheckUsagePass},
};

// The first call finds no slab and makes one; symbol 257 finds it full and puts a second in front.
// Null when memory runs out, with the list left as it was.
AnalysisSymbol* NewSymbolRecord(AnalysisState* state) {
  SymbolSlab* slab = reinterpret_cast<SymbolSlab*>(state->symbols);
  if (!slab || slab->used == kSymbolsPerSlab) {
    // Each record is zeroed as it is handed out: the slab's untouched
    // records cost no pages.
    SymbolSlab* fresh = static_cast<SymbolSlab*>(AllocUninitialised(sizeof(SymbolSlab)));
    if (!fresh) return nullptr;
    // The slab comes uninitialised, so its count and link must be set before it becomes the head
    // of the list.
    fresh->used = 0;
    fresh->next = slab;
    state->symbols = reinterpret_cast<SymbolArena*>(fresh);
    slab = fresh;
  }
  AnalysisSymbol* symbol = &slab->symbols[slab->used++];
  std::memset(symbol, 0, sizeof *symbol);
  return symbol;
}

// Looks in this one scope only; LookupSymbolHash adds the walk outward. The hash must come from
// HashName, as the keys in DeclareSymbol do.
inline AnalysisSymbol* SymbolIn(const AnalysisScope* scope, uint64_t hash) {
  return reinterpret_cast<AnalysisSymbol*>(MapGet(scope->symbols, hash));
}

bool ReadOnlyKind(uint32_t kind) {
  return kind == SYM_CONSTANT || kind == SYM_IMPORT || kind == SYM_LOOP_VARIABLE || kind == SYM_MODULE ||
         kind == SYM_INTRINSIC || kind == SYM_BUILTIN_CLASS;
}

// Names that exist without a declaration in the program. Hiding one draws no shadow warning from
// DeclareSymbol.
bool PredeclaredKind(uint32_t kind) {
  return kind == SYM_MODULE || kind == SYM_INTRINSIC || kind == SYM_BUILTIN_CLASS;
}

}  // namespace

// Ids follow creation order, so the global scope, made first by RunStaticAnalysis, gets 1. The
// list holds 64 scopes at first and then doubles (128, 256); being listed is what lets
// FreeAnalysisState find a scope.
AnalysisScope* NewAnalysisScope(AnalysisState* state, AnalysisScope* parent, uint32_t is_class_scope) {
  AnalysisScope* scope = static_cast<AnalysisScope*>(AllocZeroed(sizeof(AnalysisScope)));
  if (!scope) return nullptr;
  scope->symbols = MapNew();
  if (!scope->symbols) {
    std::free(scope);
    return nullptr;
  }
  scope->parent = parent;
  scope->id = state->next_scope_id++;
  scope->is_class_scope = is_class_scope;
  if (state->scope_count == state->scope_capacity) {
    const uint32_t capacity = state->scope_capacity ? state->scope_capacity * 2 : 64;
    if (!ResizeAccounted(&state->scopes, sizeof(AnalysisScope*) * capacity)) {
      // The scope is used without being listed (and so never freed).
      std::fputs("FATAL: Failed to allocate memory for scopes\n", stderr);
      return scope;
    }
    state->scope_capacity = capacity;
  }
  state->scopes[state->scope_count++] = scope;
  return scope;
}

AnalysisScope* ScopeOfKey(const AnalysisState* state, const void* key) {
  return reinterpret_cast<AnalysisScope*>(MapGet(state->scope_map, reinterpret_cast<uint64_t>(key)));
}

// The innermost match wins, which is how an inner declaration hides an outer one. A null scope
// gives null.
AnalysisSymbol* LookupSymbolHash(const AnalysisScope* scope, uint64_t hash) {
  for (; scope; scope = scope->parent) {
    if (AnalysisSymbol* symbol = SymbolIn(scope, hash)) return symbol;
  }
  return nullptr;
}

AnalysisSymbol* LookupSymbol(const AnalysisScope* scope, const char* name) {
  return name ? LookupSymbolHash(scope, HashName(name)) : nullptr;
}

// Only a second declaration in the same scope is an error; the same name further out is at most a
// warning. Callers must accept null, which also comes back for a missing scope or name and,
// without a report, when no record can be allocated.
AnalysisSymbol* DeclareSymbol(AnalysisState* state, AnalysisScope* scope, AstNode* node, const char* name,
                              uint32_t kind) {
  if (!scope || !name) return nullptr;
  const uint64_t hash = HashName(name);
  if (SymbolIn(scope, hash)) {
    ReportError(node, DIAG_REDECLARATION, "Redeclaration of '%s'.\n", name);
    return nullptr;
  }
  // Parameters and the members of a class scope may reuse outer names without a warning. For the
  // rest only the nearest outer symbol of the name is judged, then the search stops, even if that
  // symbol is a predeclared one.
  if (kind != SYM_PARAMETER && !scope->is_class_scope) {
    for (const AnalysisScope* outer = scope->parent; outer; outer = outer->parent) {
      const AnalysisSymbol* hidden = SymbolIn(outer, hash);
      if (!hidden) continue;
      if (!PredeclaredKind(hidden->kind)) {
        ReportWarning(node, DIAG_SHADOWED_VARIABLE, "'%s' shadows declaration at line %d.\n", name,
                      static_cast<int>(hidden->line));
      }
      break;
    }
  }
  AnalysisSymbol* symbol = NewSymbolRecord(state);
  if (!symbol) return nullptr;
  symbol->node = node;
  symbol->name = name;
  symbol->hash = hash;
  // Predeclared names stand at the root but have no position of their own.
  const bool positioned = node && node != state->root;
  symbol->line = positioned ? node->line : 0;
  symbol->column = positioned ? node->column : 0;
  symbol->scope_id = scope->id;
  symbol->kind = kind;
  symbol->read_only = ReadOnlyKind(kind) ? 1 : 0;
  MapSet(scope->symbols, 0, hash, reinterpret_cast<Value>(symbol), 0);
  return symbol;
}

// The record points into the class array, so do not keep it across anything that may reallocate
// that array.
ClassRecord* FindClassRecord(const AnalysisState* state, const char* name) {
  if (!name) return nullptr;
  for (uint32_t i = 0; i < state->class_count; i++) {
    if (std::strcmp(state->classes[i].name, name) == 0) return &state->classes[i];
  }
  return nullptr;
}

// Frees the containers and the symbol slabs but not names or nodes, which are borrowed. Pointers
// and counts are reset as it goes, so the state holds nothing dangling afterwards.
void FreeAnalysisState(AnalysisState* state) {
  for (uint32_t i = 0; i < state->scope_count; i++) {
    MapFree(state->scopes[i]->symbols);
    std::free(state->scopes[i]);
  }
  std::free(state->scopes);
  state->scopes = nullptr;
  state->scope_count = state->scope_capacity = 0;
  state->global_scope = state->current_scope = nullptr;
  MapFree(state->scope_map);
  state->scope_map = nullptr;
  MapFree(state->identifier_symbols);
  state->identifier_symbols = nullptr;
  SymbolSlab* slab = reinterpret_cast<SymbolSlab*>(state->symbols);
  while (slab) {
    // The link lies inside the slab, so it is read before the slab is freed.
    SymbolSlab* next = slab->next;
    std::free(slab);
    slab = next;
  }
  state->symbols = nullptr;
  for (uint32_t i = 0; i < state->class_count; i++) {
    std::free(state->classes[i].field_names);
    std::free(state->classes[i].methods);
  }
  std::free(state->classes);
  state->classes = nullptr;
  state->class_count = state->class_capacity = 0;
  std::free(state->labels);
  state->labels = nullptr;
  state->label_count = state->label_capacity = 0;
}

bool RunStaticAnalysis(AstNode* root, const char* file_name, const AnalysisOptions* options) {
  g_analysis_error_count = 0;
  g_analysis_warning_count = 0;
  AnalysisState state;
  std::memset(&state, 0, sizeof state);
  state.options = options ? *options : DefaultAnalysisOptions();
  DiagnosticContext context;
  std::memset(&context, 0, sizeof context);
  context.file_name = file_name ? file_name : "<source>";
  context.options = &state.options;
  state.diagnostics = &context;
  state.root = root;
  // The global points at a local of this function, so each return path below has to clear it.
  g_diagnostic_context = &context;
  CollectSuppressions(&context, AnalysisSourceText());

  // Nothing has been allocated for the run yet, so this exit needs no FreeAnalysisState, unlike
  // the next one.
  if (!root || root->kind != AST_BLOCK) {
    ReportError(root, DIAG_INVALID_CONTROL_FLOW, "Invalid AST root.\n");
    PrintDiagnostics(&context);
    g_diagnostic_context = nullptr;
    return false;
  }

  state.next_scope_id = 1;
  state.scope_map = MapNew();
  state.global_scope = state.scope_map ? NewAnalysisScope(&state, nullptr, 0) : nullptr;
  if (!state.global_scope) {
    // Nothing can be analysed without the global scope.
    ReportError(root, DIAG_INVALID_CONTROL_FLOW, "Invalid AST root.\n");
    PrintDiagnostics(&context);
    FreeAnalysisState(&state);
    g_diagnostic_context = nullptr;
    return false;
  }
  state.current_scope = state.global_scope;

  LogInfo(kSeparator);
  LogInfo("Multi-Pass Static Analysis\n");
  LogInfo(kSeparator);
  const double start = MonotonicMillis();
  for (uint32_t pass = 0; pass < kPassCount; pass++) {
    LogInfo("Pass %d/%d: %s\n", static_cast<int>(pass + 1), static_cast<int>(kPassCount), kPasses[pass].name);
    kPasses[pass].run(&state, root);
    // The limit is tested between passes, so a pass runs to its end even when it goes past the
    // limit itself.
    if (g_analysis_error_count >= MAX_ANALYSIS_ERRORS) {
      if (!QuietDiagnostics) std::fputs("Too many errors, stopping analysis.\n", stderr);
      break;
    }
  }
  PrintDiagnostics(&context);
  LogInfo(kSeparator);
  LogInfo("Analysis complete in %.2f ms\n", MonotonicMillis() - start);
  // Counts visits, not distinct nodes: repeated inference runs can visit a node more than once.
  LogInfo("Nodes analyzed: %d\n", static_cast<int>(state.nodes_visited));
  if (!QuietDiagnostics) {
    if (g_analysis_error_count) std::printf("Errors detected: %d\n", static_cast<int>(g_analysis_error_count));
    if (g_analysis_warning_count) {
      std::printf("Warnings detected: %d\n", static_cast<int>(g_analysis_warning_count));
    }
    LogInfo(kSeparator);
  }
  FreeAnalysisState(&state);

  // The options and the diagnostic context are still read here, which works because
  // FreeAnalysisState touches neither. With no errors and 2 warnings, the run passes by default
  // and fails under warnings_as_errors or when one of the two was promoted.
  const bool werror = state.options.warnings_as_errors && g_analysis_warning_count > 0;
  const bool ok = g_analysis_error_count == 0 && !werror && context.promoted_warnings == 0;
  // Explains a failure that has no error behind it; otherwise the user would see only warnings and
  // a refused program.
  if (!ok && g_analysis_error_count == 0 && !QuietDiagnostics) {
    if (state.options.warnings_as_errors) {
      std::fprintf(stderr, "%d warning(s) treated as errors (-Werror).\n", static_cast<int>(g_analysis_warning_count));
    } else {
      std::fprintf(stderr, "%d warning(s) treated as errors (-Werror=<name>).\n",
                   static_cast<int>(context.promoted_warnings));
    }
  }
  g_diagnostic_context = nullptr;
  return ok;
}

}  // namespace kestro
