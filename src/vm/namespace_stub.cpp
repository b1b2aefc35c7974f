// Stand-in definition of the current namespace until the interpreter owns
// it: no namespace is current yet. The interpreter replaces this file.
#include "vm/namespace.h"

namespace kestro {

Environment* g_current_namespace = nullptr;

}  // namespace kestro
