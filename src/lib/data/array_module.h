// The Array built-in module (module 2): plain, raw int, raw float and
// hinted arrays, element admission, and the entries that create, grow,
// shrink, fill and query arrays.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule ArrayModule;

}  // namespace kestro
