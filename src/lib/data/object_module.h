// The Object built-in module (module 0): inspection and transforms of
// plain objects, the field slots of classes and instances, deep copies,
// freezing and nil tests.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule ObjectModule;

}  // namespace kestro
