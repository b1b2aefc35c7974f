// Stand-in for the debugger until it is built: no debugger is ever attached,
// so the line hook stays off, a breakpoint does not stop and post-mortem
// mode returns at once, as if the user continued.
#include "debug/debugger.h"

namespace kestro {

uint32_t debug_hooks_active = 0;

void DebuggerPostMortem(CallFrame*, Value) {}

void DebugCheckLine(CallFrame*) {}

void HandleBreakpointInstruction(CallFrame*, uint16_t) {}

}  // namespace kestro
