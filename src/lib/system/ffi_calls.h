// Calls into native plug-ins: the call protocol every caller on the VM
// thread follows (arguments lent, the guard, the current plug-in, the
// result taken over), the call of an FFI function value from bytecode, the
// script callbacks plug-ins call back into through the dispatcher, and the
// per-thread flag of Ffi.CallAsync bodies.
//
// VM thread only, except the async-body flag.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "ffi_object.h"

namespace kestro {

// Calls fn (a function of the plug-in `library`) with the argument values
// (borrowed), following the plug-in call protocol. The result is a new
// reference; nil with the exception pending when a callback raised.
Value CallPluginFunction(void* library, FfiPluginFunction fn, const Value* args, int32_t argc);

// True when v's kind is in the declared return mask (nil always is; a mask
// of 0 or all ones tests nothing).
bool ResultMatchesReturnType(Value v, uint32_t mask);

// ---- Callbacks -------------------------------------------------------------
// The key of (library handle, callback name).
uint64_t CallbackKey(void* library, const char* name);
// Registers fn (retained) under (library, name), replacing an earlier one;
// false when the table or its cell cannot be allocated.
bool RegisterFfiCallback(void* library, const char* name, Value fn);
// Whether any callback was ever registered (the table exists).
bool FfiCallbackTableExists();
// -1 when no callback was ever registered (no table yet), 0 when none is
// under the key, 1 when one was removed.
int RemoveFfiCallback(void* library, const char* name);
// Releases every registered callback and frees the table.
void FreeFfiCallbacks();

// The dispatcher handed to plug-ins.
FfiValue DispatchFfiCallback(const char* name, FfiValue* args, int32_t argc);

// Set on a worker thread while it runs an Ffi.CallAsync body.
void SetFfiAsyncBody(bool on);

}  // namespace kestro
