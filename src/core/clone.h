// Deep copies of values and the nesting depth of literals.
//
// A copy walks a value by its kind: immediates and nil stay as they are,
// boxed numbers and strings get fresh cells, arrays, objects, classes and
// instances are copied item by item; functions, built-ins, modules and
// exceptions are shared. Nested copies count one process-wide depth
// counter (also used by instance field defaults and the copying
// operators); beyond MAX_CLONE_DEPTH a copy raises NestingError (15) and
// gives nil in that place. VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

inline constexpr uint32_t MAX_CLONE_DEPTH = 512;

// Nested copies now running.
extern uint32_t g_clone_depth;

// The copy by kind, without the depth guard (new reference). Nested copies
// inside it go through the guard.
Value clone_object(Value v);

// clone_object under the depth guard: below MAX_CLONE_DEPTH the counter is
// raised around the copy; at the limit NestingError is raised (with the
// counter at 0 meanwhile, so that making the exception may copy) and the
// result is nil.
Value CloneValue(Value v);

// How deeply a value nests, counting the value itself: 0 for the zero word
// or a limit below 1; 1 for immediates, typed arrays, empty containers and
// every kind without children; else 1 + the deepest child measured with
// limit - 1 (the scan stops once a child reaches that). Never above limit.
int32_t ValueNestingDepth(Value v, int32_t limit);

}  // namespace kestro
