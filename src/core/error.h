// Runtime error codes and raising. Raising never unwinds the native stack:
// it records the exception as pending (on the running fiber, or in the
// process-wide slot when no fiber runs) and returns; the raising function
// returns a neutral value and its callers test the pending state.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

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

// The fixed message of a code; "Unknown error" for any code outside 0..27.
const char* ErrorMessage(int32_t code);

void RaiseError(int32_t code);
void RaiseException(int32_t code, const char* message);

// Capture mode (per thread): raising records only the first code.
void BeginErrorCapture();
int32_t EndErrorCapture();

// Set while a host drives the VM: failures that would end the process
// finish the fiber or fail the operation instead.
extern bool HostMode;

// Where a raise lands when no fiber runs.
struct PendingErrorSlot {
  Value exception;  // the exception value, or 0 while none could be made
  int32_t code;
  bool set;
};
extern PendingErrorSlot g_no_fiber_error;

// Whether an error is pending on the running fiber, or in the no-fiber slot.
bool HasPendingError();
// The code of the pending error (-1 when none).
int32_t PendingErrorCode();
// Drops the pending error of the running fiber or of the no-fiber slot.
void ClearPendingError();

// Ends the VM and the process with the given status.
[[noreturn]] void ExitVm(int32_t code);

}  // namespace kestro
