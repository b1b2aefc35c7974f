// The analyser's diagnostics: catalogue and id lookups, suppression
// comments, recording with caps and clean-up of message text, and the
// sorted listing.
#include "frontend/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/log.h"
#include "frontend/ast.h"

namespace kestro {

// Turns findings reported against syntax-tree nodes into a capped, sorted listing on stderr. A run
// starts by setting g_diagnostic_context and having CollectSuppressions scan the source text, so
// that ReportWarning can look up the node's line before it records anything. ReportError and
// ReportWarning apply their filters and caps, then pass the format arguments to Record, which
// formats, escapes and stores the message. PrintDiagnostics sorts, prints and frees what was
// stored, so suppressions and records last for one listing. The two global counters stand apart
// from the records: they also rise in quiet runs and beyond the caps.
const DiagnosticInfo DiagnosticCatalogue[DIAGNOSTIC_CATALOGUE_SIZE] = {
    {1000, "type-error", SEVERITY_ERROR},
    {1001, "arg-count", SEVERITY_ERROR},
    {1002, "invalid-return", SEVERITY_ERROR},
    {1003, "undefined-symbol", SEVERITY_ERROR},
    {1009, "import-resolution", SEVERITY_ERROR},
    {1004, "redeclaration", SEVERITY_ERROR},
    {1005, "const-assign", SEVERITY_ERROR},
    {1006, "invalid-control-flow", SEVERITY_ERROR},
    {1007, "invalid-throw", SEVERITY_ERROR},
    {1010, "class-this-usage", SEVERITY_ERROR},
    {1011, "async-await-misuse", SEVERITY_ERROR},
    {1012, "missing-entry", SEVERITY_ERROR},
    {1013, "invalid-assign", SEVERITY_ERROR},
    {1014, "undeclared-field", SEVERITY_ERROR},
    {1015, "circular-inheritance", SEVERITY_ERROR},
    {1016, "missing-receiver", SEVERITY_ERROR},
    {1017, "division-by-zero", SEVERITY_ERROR},
    {2000, "unused-symbol", SEVERITY_WARNING},
    {2001, "possible-nil-flow", SEVERITY_WARNING},
    {2002, "float-eq", SEVERITY_WARNING},
    {2003, "oob-index", SEVERITY_WARNING},
    {2004, "infinite-loop", SEVERITY_WARNING},
    {2006, "unreachable-code", SEVERITY_WARNING},
    {2008, "shadowed-variable", SEVERITY_WARNING},
    {2009, "empty-block", SEVERITY_WARNING},
    {2011, "no-effect", SEVERITY_WARNING},
    {2013, "duplicate-key", SEVERITY_WARNING},
    {2014, "duplicate-case", SEVERITY_WARNING},
    {2015, "override-mismatch", SEVERITY_WARNING},
    {2016, "class-shadows-module", SEVERITY_WARNING},
    {2017, "nil-argument", SEVERITY_WARNING},
    {2018, "mismatched-compare", SEVERITY_WARNING},
    {2019, "self-assign", SEVERITY_WARNING},
    {2020, "self-compare", SEVERITY_WARNING},
};

// These count past MAX_ANALYSIS_ERRORS and MAX_ANALYSIS_WARNINGS, so they can exceed the number of
// stored records. PrintDiagnostics leaves them alone, so the totals can still be read after the
// listing.
uint32_t g_analysis_error_count = 0;
uint32_t g_analysis_warning_count = 0;
DiagnosticContext* g_diagnostic_context = nullptr;

namespace {

// Borrowed from the caller of SetAnalysisSourceText and never freed here.
const char* g_source_text = nullptr;

constexpr const char kIgnoreKeyword[] = "kestro-ignore";
// The size of the array includes its NUL, hence the minus one: 13 bytes are compared.
constexpr size_t kIgnoreKeywordLength = sizeof(kIgnoreKeyword) - 1;
// Bytes of a list item that count.
constexpr size_t kIgnoreItemBytes = 63;
// Bytes kept of a cleaned message, NUL included.
constexpr size_t kCleanMessageBytes = 2048;

// A linear search, so the catalogue's rows need not be in code order (1009 sits before 1004).
const DiagnosticInfo* FindInfo(uint32_t code) {
  for (const DiagnosticInfo& info : DiagnosticCatalogue) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

// The parameter is unsigned so that bytes from 0x80 up compare as large values and pass through,
// which keeps UTF-8 text intact. Tab and newline do count as control bytes.
bool IsControlByte(unsigned char b) { return b < 0x20 || b == 0x7F; }

// Copies text into out (size bytes with the NUL), control bytes as "\xNN".
void EscapeControlBytes(const char* text, size_t length, char* out, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (size_t i = 0; i < length; i++) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (IsControlByte(b)) {
      // An escape takes four bytes and the NUL needs one more. Stopping here when they don't fit
      // means the output never ends in half an escape. Byte 0x1B, for example, becomes the four
      // characters \x1B.
      if (o + 4 >= size) break;
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[b >> 4];
      out[o++] = kHex[b & 0xF];
    } else {
      if (o + 1 >= size) break;
      out[o++] = static_cast<char>(b);
    }
  }
  out[o] = '\0';
}

// Entries are appended without a check for duplicates, which merely repeat a match in
// IsSuppressed. Capacity goes 16, 32, 64 and is raised only once the resize has succeeded.
void AddSuppression(DiagnosticContext* context, uint32_t line, uint32_t code) {
  if (context->suppression_count == context->suppression_capacity) {
    const uint32_t capacity = context->suppression_capacity ? context->suppression_capacity * 2 : 16;
    if (!ResizeAccounted(&context->suppressions, sizeof(SuppressionEntry) * capacity)) return;  // dropped
    context->suppression_capacity = capacity;
  }
  context->suppressions[context->suppression_count++] = SuppressionEntry{line, code};
}

// One source line [line, end): the suppression entries it adds.
void ScanSuppressionLine(DiagnosticContext* context, const char* line, const char* end, uint32_t number) {
  const char* at = nullptr;
  // The bound keeps the comparison inside this line, which ends at a newline rather than a NUL.
  // The search stops at the first keyword, so a second one on the same line has no effect.
  for (const char* p = line; p + kIgnoreKeywordLength <= end; p++) {
    if (*p == 'k' && std::memcmp(p, kIgnoreKeyword, kIgnoreKeywordLength) == 0) {
      at = p;
      break;
    }
  }
  if (!at) return;
  bool own_line = true;
  for (const char* p = line; p < at; p++) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '/') {
      own_line = false;
      break;
    }
  }
  const uint32_t target = own_line ? number + 1 : number;
  const char* p = at + kIgnoreKeywordLength;
  // The bracket must follow the keyword directly. Without it the entry gets code 0, which matches
  // every warning on the target line.
  if (p >= end || *p != '[') {
    AddSuppression(context, target, 0);
    return;
  }
  p++;
  // An unclosed list ends with the line, and an empty one adds nothing.
  while (p < end && *p != ']') {
    if (*p == ',' || *p == ' ') {
      p++;
      continue;
    }
    const char* item = p;
    while (p < end && *p != ' ' && *p != ',' && *p != ']') p++;
    char text[kIgnoreItemBytes + 1];
    // The item is copied because ParseDiagnosticId needs a NUL-terminated string. Longer items are
    // cut to 63 bytes, well above the length of any catalogue id.
    const size_t n = std::min(static_cast<size_t>(p - item), kIgnoreItemBytes);
    std::memcpy(text, item, n);
    text[n] = '\0';
    const int32_t code = ParseDiagnosticId(text);
    // Drops unknown items, which parse as -1, and error codes, so errors can't be suppressed by a
    // comment.
    if (code >= 2000) AddSuppression(context, target, static_cast<uint32_t>(code));
  }
}

bool IsSuppressed(const DiagnosticContext* context, uint32_t line, uint32_t code) {
  for (uint32_t i = 0; i < context->suppression_count; i++) {
    const SuppressionEntry& e = context->suppressions[i];
    if (e.line == line && (e.code == 0 || e.code == code)) return true;
  }
  return false;
}

// Stores one diagnostic and counts it. Callers have already applied the filters and caps; the
// argument list is read at most once, and the caller ends it.
void Record(uint32_t severity, const AstNode* node, uint32_t code, const char* format, va_list args) {
  uint32_t* counter = severity == SEVERITY_ERROR ? &g_analysis_error_count : &g_analysis_warning_count;
  DiagnosticContext* context = g_diagnostic_context;
  // Quiet runs, and errors reported outside a run, are counted without formatting or storing a
  // message.
  if (QuietDiagnostics || !context) {
    (*counter)++;
    return;
  }
  char raw[DIAGNOSTIC_MESSAGE_BYTES];
  std::vsnprintf(raw, sizeof raw, format, args);
  // Trailing line breaks are trimmed before escaping, as they would otherwise show up as a literal
  // \x0A at the end of the message.
  size_t length = std::strlen(raw);
  while (length > 0 && (raw[length - 1] == '\n' || raw[length - 1] == '\r')) length--;
  // Large enough for the worst case: 511 message bytes, all escaped, take 2044 bytes plus the NUL.
  char clean[kCleanMessageBytes];
  EscapeControlBytes(raw, length, clean, sizeof clean);

  if (context->record_count == context->record_capacity) {
    const uint32_t capacity = context->record_capacity ? context->record_capacity * 2 : 64;
    if (!ResizeAccounted(&context->records, sizeof(DiagnosticRecord) * capacity)) return;  // dropped
    context->record_capacity = capacity;
  }
  // The text is duplicated before the slot is filled, so a failed copy leaves record_count
  // unchanged and no record without a message.
  char* message = DupString(clean);
  if (!message) return;
  DiagnosticRecord& r = context->records[context->record_count];
  r.severity = severity;
  r.code = code;
  r.line = node ? node->line : 0;
  r.column = node ? node->column : 0;
  r.end_line = node ? node->end_line : 0;
  r.end_column = node ? node->end_column : 0;
  // Unique within the list, so it settles ties between otherwise equal records; std::sort does not
  // keep their order by itself.
  r.sequence = context->record_count;
  r.message = message;
  context->record_count++;
  (*counter)++;
}

}  // namespace

AnalysisOptions DefaultAnalysisOptions() { return AnalysisOptions{1, 1, 1, 0, 0, 0}; }

// Catalogue names are tried first, then a decimal number that must fill the whole string:
// "self-assign" and "2019" both give 2019, while "2019x" and "5000" give -1.
int32_t ParseDiagnosticId(const char* text) {
  if (!text || !*text) return -1;
  for (const DiagnosticInfo& info : DiagnosticCatalogue) {
    if (std::strcmp(info.id, text) == 0) return static_cast<int32_t>(info.code);
  }
  // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would make a
  // valid number look out of range.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < 1 || value > 0xFFFFFFFFll) return -1;
  // Only codes found in the catalogue get through, so the narrowing to int32_t cannot change the
  // value.
  return FindInfo(static_cast<uint32_t>(value)) ? static_cast<int32_t>(value) : -1;
}

const char* DiagnosticIdName(uint32_t code) {
  const DiagnosticInfo* info = FindInfo(code);
  return info ? info->id : nullptr;
}

int DisableWarning(AnalysisOptions* options, const char* id) {
  const int32_t code = ParseDiagnosticId(id);
  // The mask has 64 bits, one for each code from 2000 to 2063. Error codes and the -1 of a failed
  // parse fall below the range; "self-compare" (2020) sets bit 20.
  if (!options || code < 2000 || code > 2063) return 0;
  options->disabled_warnings |= uint64_t(1) << (code - 2000);
  return 1;
}

// The text must stay alive for as long as the pointer is set here.
void SetAnalysisSourceText(const char* text) { g_source_text = text; }
const char* AnalysisSourceText() { return g_source_text; }

// Lines are numbered from 1 to match AstNode::line. Entries are added to those already in the
// context, and a last line without a newline is scanned too.
void CollectSuppressions(DiagnosticContext* context, const char* text) {
  if (!context || !text) return;
  uint32_t number = 1;
  const char* line = text;
  for (;;) {
    const char* newline = std::strchr(line, '\n');
    const char* end = newline ? newline : line + std::strlen(line);
    ScanSuppressionLine(context, line, end, number);
    if (!newline) break;
    line = newline + 1;
    number++;
  }
}

void ReportError(const AstNode* node, uint32_t code, const char* format, ...) {
  DiagnosticContext* context = g_diagnostic_context;
  // From the 101st error on, only the totals grow: the message is not formatted, and
  // dropped_errors feeds the closing line of the listing.
  if (g_analysis_error_count >= MAX_ANALYSIS_ERRORS) {
    g_analysis_error_count++;
    if (context) context->dropped_errors++;
    return;
  }
  va_list args;
  va_start(args, format);
  Record(SEVERITY_ERROR, node, code, format, args);
  va_end(args);
}

// Unlike errors, warnings outside a run are not even counted. A run's context must have its
// options set, since they are read without a null check.
void ReportWarning(const AstNode* node, uint32_t code, const char* format, ...) {
  DiagnosticContext* context = g_diagnostic_context;
  if (!context) return;
  const AnalysisOptions* options = context->options;
  // Codes outside 2000 to 2063 get an empty mask, which matches neither option word and avoids an
  // out-of-range shift.
  const uint64_t bit = code >= 2000 && code <= 2063 ? uint64_t(1) << (code - 2000) : 0;
  if (!options->warnings_enabled) return;
  if (options->disabled_warnings & bit) return;
  if (code == DIAG_FLOAT_EQ && !options->float_eq_warning) return;
  // Filtered warnings return before any counter moves, so they don't use up the cap. A warning
  // without a node has no line to match and can't be suppressed by a comment.
  if (node && IsSuppressed(context, node->line, code)) return;
  // Counted ahead of the cap, so a warning chosen to fail the analysis is still noted when its
  // message is dropped.
  if (options->error_warnings & bit) context->promoted_warnings++;
  if (g_analysis_warning_count >= MAX_ANALYSIS_WARNINGS) {
    g_analysis_warning_count++;
    context->dropped_warnings++;
    return;
  }
  va_list args;
  va_start(args, format);
  Record(SEVERITY_WARNING, node, code, format, args);
  va_end(args);
}

// Fields are compared with < rather than subtracted, because a difference of unsigned values would
// wrap. Zero results only when the sequence numbers are equal as well.
int CompareDiagnostics(const DiagnosticRecord* a, const DiagnosticRecord* b) {
  if (a->line != b->line) return a->line < b->line ? -1 : 1;
  if (a->column != b->column) return a->column < b->column ? -1 : 1;
  if (a->code != b->code) return a->code < b->code ? -1 : 1;
  const int text = std::strcmp(a->message, b->message);
  if (text != 0) return text < 0 ? -1 : 1;
  if (a->sequence != b->sequence) return a->sequence < b->sequence ? -1 : 1;
  return 0;
}

void PrintDiagnostics(DiagnosticContext* context) {
  if (!context) return;
  const char* name = context->file_name ? context->file_name : "<source>";
  const size_t name_length = std::strlen(name);
  // Four bytes per character hold a name made up entirely of control bytes. If the allocation
  // fails, the name is printed unescaped.
  char* printable = static_cast<char*>(std::malloc(name_length * 4 + 1));
  if (printable) EscapeControlBytes(name, name_length, printable, name_length * 4 + 1);
  const char* shown = printable ? printable : name;

  DiagnosticRecord* records = context->records;
  const uint32_t count = context->record_count;
  if (count >= 2) {
    std::sort(records, records + count, [](const DiagnosticRecord& a, const DiagnosticRecord& b) {
      return CompareDiagnostics(&a, &b) < 0;
    });
  }
  for (uint32_t i = 0; i < count; i++) {
    const DiagnosticRecord& r = records[i];
    const bool error = r.severity == SEVERITY_ERROR;
    // With ColorOutput off, both colour strings are empty and the same format serves either way.
    const char* colour = ColorOutput ? (error ? "\033[31m" : "\033[33m") : "";
    const char* label = error ? "\xE2\x9D\x8C Error: " : "\xE2\x9A\xA0\xEF\xB8\x8F Warning: ";
    std::fprintf(stderr, "%s%s%s%s:%d:%d: %d: %s\n", colour, label, ColorOutput ? "\033[0m" : "", shown,
                 static_cast<int>(r.line), static_cast<int>(r.column), static_cast<int>(r.code), r.message);
  }
  // Quiet runs record nothing; their over-cap totals stay silent too.
  if (!QuietDiagnostics) {
    if (context->dropped_errors) {
      std::fprintf(stderr, "Too many errors; %d further diagnostic(s) suppressed.\n",
                   static_cast<int>(context->dropped_errors));
    }
    if (context->dropped_warnings) {
      std::fprintf(stderr, "Too many warnings; %d further warning(s) suppressed.\n",
                   static_cast<int>(context->dropped_warnings));
    }
  }
  std::free(printable);
  for (uint32_t i = 0; i < count; i++) std::free(records[i].message);
  std::free(records);
  std::free(context->suppressions);
  // Clearing the pointers and counts makes a second call print no records and free nothing twice.
  // promoted_warnings is kept, so it can still be read after the listing.
  context->records = nullptr;
  context->record_count = 0;
  context->record_capacity = 0;
  context->suppressions = nullptr;
  context->suppression_count = 0;
  context->suppression_capacity = 0;
  context->dropped_errors = 0;
  context->dropped_warnings = 0;
}

}  // namespace kestro
