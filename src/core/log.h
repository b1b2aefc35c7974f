// Logging at four levels, all printf-style: LogError (0), LogWarning (1),
// LogInfo (2, only under VM_OPTION_VERBOSE) and LogDetail (3, only under
// VM_OPTION_DETAIL). Lines go to the host's log handler when one is
// installed (KestroSetLogHandler), else to the standard error stream with
// colour, emoji and the location of the running frame. Callers end their
// formats with "\n" and pass no level word of their own; script text is
// always an argument, never the format.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace kestro {

struct Chunk;

inline constexpr int LOG_LEVEL_ERROR = 0;
inline constexpr int LOG_LEVEL_WARNING = 1;
inline constexpr int LOG_LEVEL_INFO = 2;
inline constexpr int LOG_LEVEL_DETAIL = 3;

// Size of the buffer a host line is formatted into, NUL included.
inline constexpr size_t LOG_HOST_LINE_BYTES = 2048;

// Silences LogError and LogWarning (and the compiler's diagnostics).
extern bool QuietDiagnostics;
// ANSI colours in log lines and diagnostics.
extern bool ColorOutput;
// The emoji of error and warning lines and the Console module's effects.
extern bool ConsoleEffects;

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats the location prefix and the message into one 2048-byte line,
// strips its trailing line breaks and hands it to the host handler. Does
// nothing when no handler is installed.
void LogToHost(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// How the location prefix names a frame's chunk: ChunkSourceName, or a
// stand-in that a test installs.
using ChunkNameFn = const char* (*)(const Chunk* chunk);
extern ChunkNameFn g_log_chunk_name;

}  // namespace kestro
