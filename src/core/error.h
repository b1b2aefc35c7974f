// Runtime error codes, raising, error capture, stack traces, the reports of
// unhandled exceptions, the built-in Exception class and the compile-error
// flag.
//
// Raising never unwinds the native stack: it records a new Exception
// instance as pending on the running fiber (with no fiber, in host mode,
// its code in the process-wide no-fiber slot) and returns; the raising function returns a
// neutral value and its callers test the pending state. A raise on a fiber
// without a try handler outside host mode reports and ends the process.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct Chunk;

enum ErrorCode : int32_t {
  ERR_NULL_PTR = 0,
  ERR_DIV_BY_ZERO = 1,
  ERR_MOD_BY_ZERO = 2,
  ERR_INVALID_ARGUMENTS = 3,
  ERR_OUT_OF_BOUNDS = 4,
  ERR_IO = 5,
  ERR_RUNTIME = 6,
  ERR_INVALID_STATE = 7,
  ERR_OUT_OF_MEMORY = 8,
  ERR_INVALID_MEMORY_ACCESS = 9,
  ERR_SIZE_LIMIT = 10,
  ERR_GUARD_CHECK = 11,
  ERR_STACK = 12,
  ERR_LOW_LEVEL_IO = 13,
  ERR_UNSAFE_OPERATION = 14,
  ERR_NESTING = 15,
  ERR_ILLEGAL_INSTRUCTION = 16,
  ERR_EXEC_OUT_OF_MEMORY = 17,
  ERR_OUT_OF_FIBERS = 18,
  ERR_CONST_ASSIGN = 19,
  ERR_CHECKSUM = 20,
  ERR_CLASS_NON_STATIC_CALL = 21,
  ERR_TYPE_MISMATCH = 22,
  ERR_ASSERTION_FAILED = 23,
  ERR_FIELD_UNDECLARED = 24,
  ERR_MODULE_DENIED = 25,
  ERR_CANCELLED = 26,
  ERR_INTERRUPTED = 27,
};
inline constexpr int32_t ERROR_CODE_COUNT = 28;

// The exit status of a process ended by an unhandled exception whose code
// is not a usable status (0, or outside 1..255).
inline constexpr int32_t UNHANDLED_FALLBACK_STATUS = ERR_RUNTIME;

// The fixed message of a code; "Unknown error" for any code outside 0..27.
const char* ErrorMessage(int32_t code);

// ---- Raising -----------------------------------------------------------------
// RaiseException with the code's own message.
void RaiseError(int32_t code);
// Captured (capture mode), pending on the running fiber (try handler or
// host mode), pending in the no-fiber slot (host mode, no fiber), or
// reported as unhandled and the process ended. A second raise before the
// first is taken replaces (and releases) it.
void RaiseException(int32_t code, const char* message);
// Raises with "<text> (got <type name of value>)", cut to 191 bytes.
void RaiseErrorWithValue(int32_t code, const char* text, Value value);
// Raises OutOfBounds (4) with "Index <i> out of bounds (length <n>)", cut
// to 95 bytes.
void RaiseIndexError(int64_t index, int64_t length);

// ---- Capture mode (per thread) ---------------------------------------------
// While on, a raise on this thread records only the first code and raises
// nothing; raises on other threads are not affected.
void BeginErrorCapture();
// Leaves capture mode; the first code raised meanwhile, or 0 when none was
// raised (also 0 when the first raise was NullPtr: use the call below to
// tell the two apart).
int32_t EndErrorCapture();
// Leaves capture mode; true when anything was raised meanwhile, with the
// first code in *code (0 when nothing was raised). code may be null.
bool EndErrorCaptureRaised(int32_t* code);

// ---- Exceptions --------------------------------------------------------------
// A new Exception instance: Code = code, Error = a copy of the message (nil
// for a null message), StackTrace = CaptureStackTrace(). The class is built
// for the current heap on first need. The zero word when no heap exists or
// the instance cannot be made.
Value NewException(int32_t code, const char* message);
// A new array of "at NAME (FILE) [ip=N, line=M]" strings for the running
// fiber's frames, outermost first; nil when no fiber runs.
Value CaptureStackTrace();
// Prints "Exception (code %lld): %s\n" on the standard output; nothing for
// the zero word.
void PrintException(Value exception);
// Reports the running fiber's pending exception (or its absence), stops in
// the debugger's post-mortem mode in debugger mode, unwinds the fiber, then
// ends the process (outside host mode) or finishes the fiber.
void ReportUnhandledException();

// The int Code of an exception value into *code; false when it has none
// (not object-like, no Code, or Code not an int).
bool ExceptionCodeOf(Value exception, int64_t* code);
// The exit status for an unhandled exception of that code: the code when
// it is 1..255, else UNHANDLED_FALLBACK_STATUS (a failure never ends the
// process with status 0, nor with a status the system would cut to 0).
int32_t UnhandledExitStatus(int64_t code);
// Prints "Stack trace (depth: %d):\n" with the length of the exception's
// StackTrace, then each line as "  %s\n", on the standard output.
void PrintStackTraceLines(Value exception);

// The process-wide cell of the Exception class (a static class object).
// Builds its members and registers it with the current heap when that has
// not happened yet (every heap gets its own class id).
Value ExceptionClass();
// Builds the class for the current heap and defines the global "Exception"
// in the GlobalEnvironment (VM start-up, after the environment exists).
void InitExceptionClass();

// ---- Host mode and the no-fiber slot -----------------------------------------
// Set while a host drives the VM: failures that would end the process
// finish the fiber or fail the operation instead.
extern bool HostMode;

// Where a raise lands when no fiber runs (host mode): the code; the
// exception word stays 0 (no instance is made without a fiber) unless a
// caller stores one there.
struct PendingErrorSlot {
  Value exception;  // an exception value the slot owns, or 0
  int32_t code;
  bool set;
};
extern PendingErrorSlot g_no_fiber_error;

// Whether an error is pending on the running fiber, or in the no-fiber slot.
bool HasPendingError();
// The Code of the pending exception (-1 when none is pending, or when the
// pending value carries no int Code).
int32_t PendingErrorCode();
// Drops the pending error of the running fiber or of the no-fiber slot.
void ClearPendingError();

// Ends the VM and the process with the given status.
[[noreturn]] void ExitVm(int32_t code);

// The exit status (UnhandledExitStatus) of the first unhandled exception
// reported in host mode since the last reset to 0; 0 when none was. A host
// run that ends after such a report has failed.
extern int32_t g_unhandled_exit_status;

// ---- Compile errors ----------------------------------------------------------
// Set by any compile error; while it is set the parser stops at its next
// token and every code emitter does nothing. The compile driver clears it
// when a compilation starts.
extern bool CompileErrorFlag;
// Sets CompileErrorFlag.
void FlagCompileError();

}  // namespace kestro
