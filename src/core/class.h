// Classes and instances.
#pragma once

#include "core/value.h"

namespace kestro {

// Runs the destructors of an instance's class chain before its cell is
// released.
void CallDestructor(HeapObject* instance);

}  // namespace kestro
