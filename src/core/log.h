// Logging at four levels: LogError (0), LogWarning (1), LogInfo (2) and
// LogDetail (3), all printf-style. Callers end their formats with "\n"; the
// error and warning levels add their own level word.
#pragma once

#include <cstdint>

namespace kestro {

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestro
