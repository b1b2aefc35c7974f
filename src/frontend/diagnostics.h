// The static analyser's diagnostics: the options record, the catalogue of
// the 34 codes with their ids and severities, the recording of errors and
// warnings with their caps, "kestro-ignore" suppression comments, and the
// sorted listing on the standard error stream.
//
// All state is process-wide and belongs to the VM thread: the counters of
// the current run, the source text scanned for suppression comments and
// the context of the run in progress (reporting outside a run records
// nothing).
#pragma once

#include <cstdint>

namespace kestro {

struct AstNode;

// The analyser's switches.
struct AnalysisOptions {
  uint32_t warnings_enabled;    // 0 drops every warning
  uint32_t float_eq_warning;    // 0 drops warning 2002 alone
  uint32_t require_entry;       // error 1012 without a Main and an export
  uint32_t warnings_as_errors;  // any recorded warning fails the analysis
  uint64_t disabled_warnings;   // bit (code - 2000): that warning is dropped
  uint64_t error_warnings;      // bit (code - 2000): that warning fails the analysis
};

// 1, 1, 1, 0, 0, 0.
AnalysisOptions DefaultAnalysisOptions();

inline constexpr uint32_t SEVERITY_ERROR = 0;
inline constexpr uint32_t SEVERITY_WARNING = 1;

inline constexpr uint32_t MAX_ANALYSIS_ERRORS = 100;
inline constexpr uint32_t MAX_ANALYSIS_WARNINGS = 200;
// Formatted messages are cut to this many bytes, NUL included.
inline constexpr uint32_t DIAGNOSTIC_MESSAGE_BYTES = 512;

// Error codes.
inline constexpr uint32_t DIAG_TYPE_ERROR = 1000;
inline constexpr uint32_t DIAG_ARG_COUNT = 1001;
inline constexpr uint32_t DIAG_INVALID_RETURN = 1002;
inline constexpr uint32_t DIAG_UNDEFINED_SYMBOL = 1003;
inline constexpr uint32_t DIAG_REDECLARATION = 1004;
inline constexpr uint32_t DIAG_CONST_ASSIGN = 1005;
inline constexpr uint32_t DIAG_INVALID_CONTROL_FLOW = 1006;
inline constexpr uint32_t DIAG_INVALID_THROW = 1007;
inline constexpr uint32_t DIAG_IMPORT_RESOLUTION = 1009;
inline constexpr uint32_t DIAG_CLASS_THIS_USAGE = 1010;
inline constexpr uint32_t DIAG_ASYNC_AWAIT_MISUSE = 1011;
inline constexpr uint32_t DIAG_MISSING_ENTRY = 1012;
inline constexpr uint32_t DIAG_INVALID_ASSIGN = 1013;
inline constexpr uint32_t DIAG_UNDECLARED_FIELD = 1014;
inline constexpr uint32_t DIAG_CIRCULAR_INHERITANCE = 1015;
inline constexpr uint32_t DIAG_MISSING_RECEIVER = 1016;
inline constexpr uint32_t DIAG_DIVISION_BY_ZERO = 1017;
// Warning codes.
inline constexpr uint32_t DIAG_UNUSED_SYMBOL = 2000;
inline constexpr uint32_t DIAG_POSSIBLE_NIL_FLOW = 2001;
inline constexpr uint32_t DIAG_FLOAT_EQ = 2002;
inline constexpr uint32_t DIAG_OOB_INDEX = 2003;
inline constexpr uint32_t DIAG_INFINITE_LOOP = 2004;
inline constexpr uint32_t DIAG_UNREACHABLE_CODE = 2006;
inline constexpr uint32_t DIAG_SHADOWED_VARIABLE = 2008;
inline constexpr uint32_t DIAG_EMPTY_BLOCK = 2009;
inline constexpr uint32_t DIAG_NO_EFFECT = 2011;
inline constexpr uint32_t DIAG_DUPLICATE_KEY = 2013;
inline constexpr uint32_t DIAG_DUPLICATE_CASE = 2014;
inline constexpr uint32_t DIAG_OVERRIDE_MISMATCH = 2015;
inline constexpr uint32_t DIAG_CLASS_SHADOWS_MODULE = 2016;
inline constexpr uint32_t DIAG_NIL_ARGUMENT = 2017;
inline constexpr uint32_t DIAG_MISMATCHED_COMPARE = 2018;
inline constexpr uint32_t DIAG_SELF_ASSIGN = 2019;
inline constexpr uint32_t DIAG_SELF_COMPARE = 2020;

// One catalogue row.
struct DiagnosticInfo {
  uint32_t code;
  const char* id;
  uint32_t severity;
};
inline constexpr uint32_t DIAGNOSTIC_CATALOGUE_SIZE = 34;
extern const DiagnosticInfo DiagnosticCatalogue[DIAGNOSTIC_CATALOGUE_SIZE];

// One recorded diagnostic.
struct DiagnosticRecord {
  uint32_t severity;
  uint32_t code;
  uint32_t line;
  uint32_t column;
  uint32_t end_line;
  uint32_t end_column;
  uint32_t sequence;  // its index in the list when recorded
  char* message;      // owned
};

// A warning suppressed on a line; code 0 suppresses every warning there.
struct SuppressionEntry {
  uint32_t line;
  uint32_t code;
};

// The state of one analysis run.
struct DiagnosticContext {
  const char* file_name;  // "<source>" when none was given
  const AnalysisOptions* options;
  SuppressionEntry* suppressions;
  uint32_t suppression_count;
  uint32_t suppression_capacity;
  DiagnosticRecord* records;
  uint32_t record_count;
  uint32_t record_capacity;
  uint32_t dropped_errors;
  uint32_t dropped_warnings;
  uint32_t promoted_warnings;
};

// Counters of the current run (RunStaticAnalysis sets both to 0).
extern uint32_t g_analysis_error_count;
extern uint32_t g_analysis_warning_count;
// The context of the run in progress, or null.
extern DiagnosticContext* g_diagnostic_context;

// The code of an id ("unused-symbol") or of a decimal catalogue code
// ("2019", leading blanks and a sign allowed); -1 for anything else.
int32_t ParseDiagnosticId(const char* text);
// The catalogue id of a code, or null.
const char* DiagnosticIdName(uint32_t code);
// Sets the disabled bit of a warning named by id or code (2000..2063) and
// returns 1; 0, changing nothing, for anything else.
int DisableWarning(AnalysisOptions* options, const char* id);

// Stores (without copying) the text the next analysis scans for
// suppression comments; null takes it back.
void SetAnalysisSourceText(const char* text);
const char* AnalysisSourceText();
// Adds the suppression entries of a source text to the context.
void CollectSuppressions(DiagnosticContext* context, const char* text);

// The only ways the passes report; node may be null (position 0).
void ReportError(const AstNode* node, uint32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ReportWarning(const AstNode* node, uint32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The listing order: line, column, code, message bytes, sequence.
int CompareDiagnostics(const DiagnosticRecord* a, const DiagnosticRecord* b);
// Sorts and prints the records with the over-cap totals, then frees the
// records and the suppression entries (the file name and options stay).
void PrintDiagnostics(DiagnosticContext* context);

}  // namespace kestro
