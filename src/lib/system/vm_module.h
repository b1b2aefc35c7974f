// The VM built-in module (module 1): compiling and evaluating source at run
// time, module imports, leaving the process, heap counters, script signal
// handlers, function patches, reflection over callables and built-in
// modules, host notifications and the runtime version.
#pragma once

#include <cstdint>

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule VmModule;

// The runtime version reported by VM.Version: 1.0.3.0, one byte each.
inline constexpr int64_t VM_VERSION = 0x01000300;

// Whether VM.Import may look for a module under this path: not empty, not
// absolute ('/', '\\' or a drive letter and ':'), no leading '.' other than
// "./" or ".\\", and no ".." segment.
bool ImportPathAllowed(const char* path);

// The signature text "fn NAME(T1, T2?) - R" of a callable with `required`
// and `optional` parameters, at most `cap` of them shown, masks[i] their
// types (null: all "any"), into buffer (512 bytes make room for any).
void FormatFunctionSignature(char* buffer, uint64_t size, const char* name, uint32_t required, uint32_t optional,
                             const uint32_t* masks, uint32_t cap, uint32_t result);

// The anonymous-function counter VM.Compile names its functions by.
extern uint32_t g_anonymous_function_counter;

}  // namespace kestro
