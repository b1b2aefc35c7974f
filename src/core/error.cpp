// The error-code table, the raising functions, per-thread error capture,
// the no-fiber pending slot, the report of an exception raised with no
// handler, and the compile-error flag.
#include "core/error.h"

#include <cstdio>
#include <cstdlib>

#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/layer_services.h"
#include "core/log.h"
#include "core/options.h"
#include "core/value_stack.h"

namespace kestro {

bool HostMode = false;
int32_t g_unhandled_exit_status = 0;
PendingErrorSlot g_no_fiber_error = {0, 0, false};
Fiber* g_current_fiber = nullptr;
bool CompileErrorFlag = false;

namespace {

constexpr uint32_t kWithValueBytes = 192;   // 191 bytes and the NUL
constexpr uint32_t kIndexMessageBytes = 96;  // 95 bytes and the NUL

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

// Capture state of this thread. The raised flag tells "nothing raised" from
// "NullPtr (0) raised".
thread_local bool t_capturing = false;
thread_local bool t_raised = false;
thread_local int32_t t_captured = 0;

// Set while an exception for a raise is being built: a raise from inside
// the building (an allocation failing) is dropped, as the outer raise
// replaces it anyway.
thread_local bool t_building = false;

// The pending value of a raise: an Exception instance, or the bare code
// when none can be made (no heap, or no memory for one).
Value MakePendingValue(int32_t code, const char* message) {
  t_building = true;
  Value exception = NewException(code, message);
  t_building = false;
  return exception ? exception : MakeInt(code);
}

int32_t CodeOfPending(Value exception) {
  if (IsInt(exception)) return static_cast<int32_t>(ValueToInt(exception));
  int64_t code = 0;
  if (ExceptionCodeOf(exception, &code)) return static_cast<int32_t>(code);
  return -1;
}

void SetFiberPending(Fiber* fiber, Value exception) {
  Value previous = fiber->pending_exception;
  fiber->pending_exception = exception;
  fiber->flags |= EXCEPTION_PENDING;
  ReleaseValue(previous);
}

// A raise on a fiber with no try handler, outside host mode: report it,
// tear the fiber down and end the process.
[[noreturn]] void EndWithUnhandled(Fiber* fiber, int32_t code, const char* message) {
  const CallFrame* top = TopFrame(fiber);
  std::printf("Unhandled exception! IP=%d Line: %d Code: %d, Message: '%s'\n", top ? static_cast<int>(top->ip) : 0,
              top ? static_cast<int>(top->line) : 0, static_cast<int>(code), message ? message : "");
  Value exception = MakePendingValue(code, message);
  SetFiberPending(fiber, exception);
  PrintStackTraceLines(exception);
  if (g_vm_options->word & VM_OPTION_DETAIL) StackDump();
  UnwindCurrentFiber();
  g_current_fiber = nullptr;
  ExitVm(UnhandledExitStatus(code));
}

}  // namespace

const char* ErrorMessage(int32_t code) {
  if (code < 0 || code >= ERROR_CODE_COUNT) return "Unknown error";
  return kErrorMessages[code];
}

void RaiseError(int32_t code) { RaiseException(code, ErrorMessage(code)); }

void RaiseException(int32_t code, const char* message) {
  if (t_capturing) {
    if (!t_raised) {
      t_raised = true;
      t_captured = code;
    }
    return;
  }
  if (t_building) return;
  Fiber* fiber = g_current_fiber;
  if (!fiber) {
    LogError("No current fiber to raise exception on - exception (code %d): %s\n", code, message ? message : "");
    if (!HostMode) ExitVm(UnhandledExitStatus(code));
    // In host mode the code waits in the no-fiber slot for the caller. No
    // instance is made: with no fiber there is no trace to capture, and
    // the heap is left as the failed operation left it.
    Value previous = g_no_fiber_error.exception;
    g_no_fiber_error = {VALUE_NONE, code, true};
    ReleaseValue(previous);
    return;
  }
  if (fiber->top_handler >= 0 || HostMode) {
    SetFiberPending(fiber, MakePendingValue(code, message));
    return;
  }
  EndWithUnhandled(fiber, code, message);
}

void RaiseErrorWithValue(int32_t code, const char* text, Value value) {
  char message[kWithValueBytes];
  std::snprintf(message, sizeof message, "%s (got %s)", text ? text : "", ValueTypeName(value));
  RaiseException(code, message);
}

void RaiseIndexError(int64_t index, int64_t length) {
  char message[kIndexMessageBytes];
  std::snprintf(message, sizeof message, "Index %lld out of bounds (length %lld)", static_cast<long long>(index),
                static_cast<long long>(length));
  RaiseException(ERR_OUT_OF_BOUNDS, message);
}

void BeginErrorCapture() {
  t_capturing = true;
  t_raised = false;
  t_captured = 0;
}

bool EndErrorCaptureRaised(int32_t* code) {
  const bool raised = t_raised;
  if (code) *code = t_captured;
  t_capturing = false;
  t_raised = false;
  t_captured = 0;
  return raised;
}

int32_t EndErrorCapture() {
  int32_t code = 0;
  EndErrorCaptureRaised(&code);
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
  if (!g_no_fiber_error.set) return -1;
  if (g_no_fiber_error.exception) return CodeOfPending(g_no_fiber_error.exception);
  return g_no_fiber_error.code;
}

void ClearPendingError() {
  if (g_current_fiber) {
    Value previous = g_current_fiber->pending_exception;
    g_current_fiber->pending_exception = 0;
    g_current_fiber->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
    ReleaseValue(previous);
    return;
  }
  Value previous = g_no_fiber_error.exception;
  g_no_fiber_error = {0, 0, false};
  ReleaseValue(previous);
}

void FlagCompileError() { CompileErrorFlag = true; }

}  // namespace kestro
