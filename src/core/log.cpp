// The log functions: error and warning lines on the standard error stream
// with their level word; info and detail lines are gated by the VM option
// word once a VM exists.
#include "core/log.h"

#include <cstdarg>
#include <cstdio>

namespace kestro {

namespace {

void WriteLine(const char* word, const char* format, va_list args) {
  std::fputs(word, stderr);
  std::vfprintf(stderr, format, args);
}

}  // namespace

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine("Error: ", format, args);
  va_end(args);
}

void LogWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine("Warning: ", format, args);
  va_end(args);
}

void LogInfo(const char*, ...) {}

void LogDetail(const char*, ...) {}

}  // namespace kestro
