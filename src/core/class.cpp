// Classes and instances: destructors run when an instance is released.
#include "core/class.h"

namespace kestro {

// No class declares a destructor until classes can be built.
void CallDestructor(HeapObject*) {}

}  // namespace kestro
