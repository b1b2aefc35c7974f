// Stand-in for the debugger until it is built: post-mortem mode returns at
// once, as if the user continued.
#include "debug/debugger.h"

namespace kestro {

void DebuggerPostMortem(CallFrame*, Value) {}

}  // namespace kestro
