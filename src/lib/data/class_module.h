// The Class built-in module (module 26): reflection over classes and
// instances, method lookup and invocation by name, instance creation with
// and without the constructor, and field-only classes defined at run time.
#pragma once

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule ClassModule;

// Superclass links IsSubclassOf follows at most.
inline constexpr int32_t SUBCLASS_WALK_STEPS = 8;

// Whether `target` is c or one of its ancestors, comparing c and then at
// most SUBCLASS_WALK_STEPS - 1 bound superclasses (each bound as the walk
// reaches it): eight classes in all. False for a null or non-class c.
bool IsSubclassOf(Value c, Value target);

}  // namespace kestro
