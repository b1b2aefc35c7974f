// The Type built-in module (module 29): 24 TypeMask constants and the
// functions that name and test the kinds of values.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule TypeModule;

// The kind of a value as Type.Is, Type.Of and Type.Assert see it: nil for
// the zero word, int, bool or char for an immediate, the heap type word
// with every array (plain, raw or hinted) folded to TYPE_ARRAY.
inline uint32_t TypeKindOf(Value v) { return v == 0 ? TYPE_NIL : ValueKind(v); }

}  // namespace kestro
