// The log functions, the host log sink and the display switches. A line on
// the standard error stream is written in pieces: level word, location,
// colour reset, message. A host line is one buffer of 2048 bytes.
#include "core/log.h"

#include <cstdio>
#include <cstring>

#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/layer_services.h"
#include "core/options.h"
#include "kestro.h"

namespace kestro {

bool QuietDiagnostics = false;
bool ColorOutput = true;
bool ConsoleEffects = true;
ChunkNameFn g_log_chunk_name = ChunkSourceName;

namespace {

constexpr uint32_t NO_LINE = 0xFFFFFFFF;

constexpr const char* kRed = "\033[31m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kBrightCyan = "\033[96m";
constexpr const char* kReset = "\033[0m";
constexpr const char* kErrorEmoji = "\u274C ";
constexpr const char* kWarningEmoji = "\u26A0\uFE0F ";

KestroLogHandler g_log_handler = nullptr;
void* g_log_user = nullptr;

// The innermost frame's file name and line; file is null when its chunk has
// none. False when no fiber runs or it has no frame.
bool CurrentLocation(const char** file, uint32_t* line) {
  Fiber* fiber = g_current_fiber;
  const CallFrame* frame = TopFrame(fiber);
  if (!frame) return false;
  *file = frame->chunk ? g_log_chunk_name(frame->chunk) : nullptr;
  *line = frame->line;
  return true;
}

// snprintf of the location prefix into buffer; the would-be length, 0 when
// there is no prefix.
int FormatLocation(char* buffer, size_t size) {
  const char* file;
  uint32_t line;
  if (!CurrentLocation(&file, &line)) return 0;
  if (file) return std::snprintf(buffer, size, "[%s:%d] ", file, static_cast<int>(line));
  if (line != NO_LINE) return std::snprintf(buffer, size, "[Line %d] ", static_cast<int>(line));
  return 0;
}

void WriteLocation(FILE* out) {
  const char* file;
  uint32_t line;
  if (!CurrentLocation(&file, &line)) return;
  if (file) {
    std::fprintf(out, "[%s:%d] ", file, static_cast<int>(line));
  } else if (line != NO_LINE) {
    std::fprintf(out, "[Line %d] ", static_cast<int>(line));
  }
}

// An error or warning line on the standard error stream.
void WriteProblem(const char* colour, const char* emoji, bool error, const char* format, va_list args) {
  const char* c = ColorOutput ? colour : "";
  const char* e = ConsoleEffects ? emoji : "";
  std::fprintf(stderr, error ? "%s%sError: " : "%s%sWarning: ", c, e);
  WriteLocation(stderr);
  if (ColorOutput) std::fputs(kReset, stderr);
  std::vfprintf(stderr, format, args);
}

// An info or detail line on the standard error stream.
void WriteInfo(const char* format, va_list args) {
  std::fprintf(stderr, "%sInfo: %s", ColorOutput ? kBrightCyan : "", ColorOutput ? kReset : "");
  std::vfprintf(stderr, format, args);
}

}  // namespace

void LogToHost(int level, const char* format, va_list args) {
  KestroLogHandler handler = g_log_handler;
  if (!handler) return;
  char line[LOG_HOST_LINE_BYTES];
  line[0] = '\0';
  int prefix = FormatLocation(line, sizeof line);
  size_t used = 0;
  if (prefix > 0 && static_cast<size_t>(prefix) < sizeof line) used = static_cast<size_t>(prefix);
  line[used] = '\0';  // a prefix that did not fit is dropped
  std::vsnprintf(line + used, sizeof line - used, format, args);
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  handler(level, line, g_log_user);
}

void LogError(const char* format, ...) {
  if (QuietDiagnostics) return;
  va_list args;
  va_start(args, format);
  if (g_log_handler) {
    LogToHost(LOG_LEVEL_ERROR, format, args);
  } else {
    WriteProblem(kRed, kErrorEmoji, true, format, args);
  }
  va_end(args);
}

void LogWarning(const char* format, ...) {
  if (QuietDiagnostics) return;
  va_list args;
  va_start(args, format);
  if (g_log_handler) {
    LogToHost(LOG_LEVEL_WARNING, format, args);
  } else {
    WriteProblem(kYellow, kWarningEmoji, false, format, args);
  }
  va_end(args);
}

void LogInfo(const char* format, ...) {
  if (!(g_vm_options->word & VM_OPTION_VERBOSE)) return;
  va_list args;
  va_start(args, format);
  if (g_log_handler) {
    LogToHost(LOG_LEVEL_INFO, format, args);
  } else {
    WriteInfo(format, args);
  }
  va_end(args);
}

void LogDetail(const char* format, ...) {
  if (!(g_vm_options->word & VM_OPTION_DETAIL)) return;
  va_list args;
  va_start(args, format);
  if (g_log_handler) {
    LogToHost(LOG_LEVEL_DETAIL, format, args);
  } else {
    WriteInfo(format, args);
  }
  va_end(args);
}

}  // namespace kestro

extern "C" void KestroSetLogHandler(KestroLogHandler handler, void* user) {
  kestro::g_log_handler = handler;
  kestro::g_log_user = user;
}
