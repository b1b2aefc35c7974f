// The error-code table and the raising functions. A raise lands on the
// running fiber as its pending exception, or in the process-wide no-fiber
// slot; capture mode (per thread) records only the first code.
#include "core/error.h"

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "vm/fiber.h"

namespace kestro {

bool HostMode = false;
PendingErrorSlot g_no_fiber_error = {0, 0, false};
Fiber* g_current_fiber = nullptr;

namespace {

const char* const kErrorMessages[ERROR_CODE_COUNT] = {
    "Null-pointer access",
    "Division by zero",
    "Modulo by zero",
    "Invalid argument(s) - type or length mismatch",
    "Index out of bounds",
    "I/O-error",
    "Runtime-error",
    "Invalid state",
    "Out of memory",
    "Forbidden/Invalid memory-access",
    "Array/Object: maximum items exceeded",
    "Guard-check",
    "Stack full or empty",
    "Low-level I/O-error (descriptor error)",
    "Unsafe memory access is not enabled. Use --unsafe to allow.",
    "Nesting-level too deep",
    "Illegal instruction execution",
    "Out-of-chunk memory execution",
    "VM has run out of fibers",
    "Invalid assignment of const-object",
    "Checksum mismatch",
    "Attempt to call non-static method on class",
    "Type mismatch: value incompatible with typed array element type",
    "Assertion failed",
    "Instance field not declared - declare it with var/let in the class body",
    "Module disabled by the host application",
    "Fiber cancelled",
    "Execution interrupted by the host application",
};

thread_local bool t_capturing = false;
thread_local int32_t t_captured = 0;

// The exception value for a raise. Until the Exception class exists the
// pending value is the code itself.
Value MakePendingValue(int32_t code, const char*) { return MakeInt(code); }

int32_t CodeOfPending(Value exception) {
  if (IsInt(exception)) return static_cast<int32_t>(ValueToInt(exception));
  return -1;
}

}  // namespace

const char* ErrorMessage(int32_t code) {
  if (code < 0 || code >= ERROR_CODE_COUNT) return "Unknown error";
  return kErrorMessages[code];
}

void RaiseError(int32_t code) { RaiseException(code, ErrorMessage(code)); }

void RaiseException(int32_t code, const char* message) {
  if (t_capturing) {
    if (t_captured == 0) t_captured = code;
    return;
  }
  Fiber* fiber = g_current_fiber;
  if (!fiber) {
    LogError("No current fiber to raise exception on - exception (code %d): %s\n", code, message);
    if (!HostMode) ExitVm(code);
    // In host mode the error waits in the no-fiber slot for the caller.
    ReleaseValue(g_no_fiber_error.exception);
    g_no_fiber_error.exception = MakePendingValue(code, message);
    g_no_fiber_error.code = code;
    g_no_fiber_error.set = true;
    return;
  }
  Value exception = MakePendingValue(code, message);
  ReleaseValue(fiber->pending_exception);
  fiber->pending_exception = exception;
  fiber->flags |= EXCEPTION_PENDING;
}

void BeginErrorCapture() {
  t_capturing = true;
  t_captured = 0;
}

int32_t EndErrorCapture() {
  t_capturing = false;
  int32_t code = t_captured;
  t_captured = 0;
  return code;
}

bool HasPendingError() {
  if (g_current_fiber) return (g_current_fiber->flags & EXCEPTION_PENDING) != 0;
  return g_no_fiber_error.set;
}

int32_t PendingErrorCode() {
  if (g_current_fiber) {
    if (!(g_current_fiber->flags & EXCEPTION_PENDING)) return -1;
    return CodeOfPending(g_current_fiber->pending_exception);
  }
  return g_no_fiber_error.set ? g_no_fiber_error.code : -1;
}

void ClearPendingError() {
  if (g_current_fiber) {
    ReleaseValue(g_current_fiber->pending_exception);
    g_current_fiber->pending_exception = 0;
    g_current_fiber->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
    return;
  }
  ReleaseValue(g_no_fiber_error.exception);
  g_no_fiber_error = {0, 0, false};
}

void ExitVm(int32_t code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace kestro
