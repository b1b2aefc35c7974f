// The Buffer module's entry functions (arguments borrowed, result a new
// reference) and the small argument helpers its files share. Offsets are
// byte offsets whatever the element size; multi-byte values are
// little-endian unless the optional big-endian flag is true.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule BufferModule;

// Creation and conversion.
Value BufferCreate(Value* args, int32_t argc);
Value BufferCopy(Value* args, int32_t argc);
Value BufferFill(Value* args, int32_t argc);
Value BufferFromArray(Value* args, int32_t argc);
Value BufferToArray(Value* args, int32_t argc);
Value BufferSlice(Value* args, int32_t argc);
Value BufferGetAddress(Value* args, int32_t argc);
Value BufferChangeToString(Value* args, int32_t argc);
Value BufferFromString(Value* args, int32_t argc);
Value BufferToString(Value* args, int32_t argc);
Value BufferCopyBytesToArray(Value* args, int32_t argc);
Value BufferStringToArray(Value* args, int32_t argc);
Value BufferProcessCallback(Value* args, int32_t argc);
Value BufferProcessEvent(Value* args, int32_t argc);

// Element access and codecs.
Value BufferReadU8At(Value* args, int32_t argc);
Value BufferReadI8At(Value* args, int32_t argc);
Value BufferReadU16At(Value* args, int32_t argc);
Value BufferReadI16At(Value* args, int32_t argc);
Value BufferReadU32At(Value* args, int32_t argc);
Value BufferReadI32At(Value* args, int32_t argc);
Value BufferReadU64At(Value* args, int32_t argc);
Value BufferReadFloat32At(Value* args, int32_t argc);
Value BufferReadFloat64At(Value* args, int32_t argc);
Value BufferWriteU8At(Value* args, int32_t argc);
Value BufferWriteU16At(Value* args, int32_t argc);
Value BufferWriteU32At(Value* args, int32_t argc);
Value BufferWriteU64At(Value* args, int32_t argc);
Value BufferWriteFloat32At(Value* args, int32_t argc);
Value BufferWriteFloat64At(Value* args, int32_t argc);
Value BufferWriteVarintAt(Value* args, int32_t argc);
Value BufferReadVarintAt(Value* args, int32_t argc);
Value BufferCopyStringAt(Value* args, int32_t argc);

// Bulk operations.
Value BufferReserve(Value* args, int32_t argc);
Value BufferFillRange(Value* args, int32_t argc);
Value BufferIndexOf(Value* args, int32_t argc);
Value BufferCompare(Value* args, int32_t argc);
Value BufferEquals(Value* args, int32_t argc);
Value BufferFill16(Value* args, int32_t argc);
Value BufferFill32(Value* args, int32_t argc);
Value BufferFill64(Value* args, int32_t argc);
Value BufferFillPattern(Value* args, int32_t argc);
Value BufferReverse(Value* args, int32_t argc);
Value BufferCopyWithin(Value* args, int32_t argc);
Value BufferConcat(Value* args, int32_t argc);
Value BufferAppend(Value* args, int32_t argc);

// Whether the optional flag argument i is given and truthy.
inline bool FlagArg(const Value* args, int32_t argc, int32_t i) { return i < argc && IsTruthy(args[i]); }

// Whether n bytes from offset o lie inside `size` bytes (o, n >= 0, and
// o + n <= size, without overflow).
inline bool RangeInside(int64_t o, int64_t n, uint64_t size) {
  return o >= 0 && n >= 0 && static_cast<uint64_t>(n) <= size && static_cast<uint64_t>(o) <= size - static_cast<uint64_t>(n);
}

}  // namespace kestro
