// The start-up and shutdown steps of parts not in the runtime yet: none of
// them has anything to do.
#include "vm/vm_hooks.h"

namespace kestro {

void SendDebugExitEvents(int32_t) {}
void JitLoadChunk(Chunk*) {}
void PrintJitStatistics() {}

}  // namespace kestro
