// The Ffi built-in module (module 27): loading native plug-ins (optionally
// pinned to the SHA-256 of the library file), resolving their functions
// into FFI function values with optional typed signatures, direct and
// background calls, script callbacks and the last failure as text.
#pragma once

#include <cstdint>

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule FfiModule;

inline constexpr uint32_t FFI_ABI_VERSION = 2;

// Parses signature text ("fn(int, string|nil): bool") into the parameter
// count and masks and the return mask; false for malformed text.
bool ParseFfiSignature(const char* text, uint8_t* param_count, uint32_t param_types[16], uint32_t* return_type);

// Runs between hashing a pinned library and loading it (null: nothing).
// Tests use it to change the file in between.
extern void (*g_ffi_after_pin_hash)(const char* path);

}  // namespace kestro
