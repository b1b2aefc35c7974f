// The Random built-in module (module 31): Random.New, the maker of seeded
// generator objects.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule RandomModule;

}  // namespace kestro
