// The compile pipeline's steps that belong to parts not in the runtime yet:
// each leaves its input unchanged and reports success.
#include "compiler/compile_hooks.h"

namespace kestro {

void LowerJitCandidates(Chunk*) {}
void PrintJitEligibility() {}


}  // namespace kestro
