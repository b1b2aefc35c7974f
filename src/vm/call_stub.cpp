// Stand-in for the VM's call machinery until the interpreter exists: only
// built-in records can be called, directly or as the callable of a bound
// method (its receiver passed as argument 0). A script function or any
// other callable is not run and gives nil. The interpreter's call module
// replaces this file.
#include "vm/call.h"

#include "core/array.h"
#include "core/callable_values.h"
#include "core/error.h"
#include "core/log.h"
#include "vm/fiber.h"

namespace kestro {

namespace {

constexpr int32_t kMaxArgs = 17;  // 16 arguments and a receiver

}  // namespace

Value CallValueCatching(Value fn, const Value* args, int32_t argc, const char* label) {
  if (!g_current_fiber || argc < 0 || argc >= kMaxArgs) return NilValue();
  Value receiver = 0;
  Value callee = fn;
  if (IsHeapOfType(fn, TYPE_BOUND_METHOD)) {
    receiver = BoundMethodOf(fn)->receiver;
    callee = BoundMethodOf(fn)->callable;
  }
  if (!IsHeapOfType(callee, TYPE_BUILTIN)) return NilValue();
  Value call_args[kMaxArgs + 1] = {};
  int32_t n = 0;
  if (receiver) call_args[n++] = receiver;
  for (int32_t i = 0; i < argc; i++) call_args[n++] = args[i];
  for (int32_t i = 0; i < n; i++) RetainValue(call_args[i]);
  Value result = BuiltinOf(callee)->implementation(call_args, n);
  ReleaseValueArray(call_args, n);
  if (HasPendingError()) {
    if (label) {
      LogWarning("[boundary] '%s' callback raised (swallowed)\n", label);
    } else {
      LogWarning("[boundary] callback raised exception (swallowed)\n");
    }
    ClearPendingError();
    ReleaseValue(result);
    return NilValue();
  }
  return result ? result : NilValue();
}

}  // namespace kestro
