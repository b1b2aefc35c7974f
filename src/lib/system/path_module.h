// The Path built-in module (module 13): fifteen functions that combine,
// split, normalise and resolve path texts and create temporary files.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule PathModule;

}  // namespace kestro
