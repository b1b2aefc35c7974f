// The Json built-in module (module 4): its table of 14 entries and the
// entry functions that the reader, writer, path and merge files define
// (arguments borrowed, result a new reference).
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule JsonModule;

// Paths and raw selection.
Value JsonFind(Value* args, int32_t argc);
Value JsonExists(Value* args, int32_t argc);
Value JsonSet(Value* args, int32_t argc);
Value JsonRemove(Value* args, int32_t argc);
Value JsonFastSelect(Value* args, int32_t argc);

// Merge patches.
Value JsonMerge(Value* args, int32_t argc);
Value JsonDiffEntry(Value* args, int32_t argc);

}  // namespace kestro
