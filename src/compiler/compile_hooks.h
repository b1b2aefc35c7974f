// The compile pipeline's steps that belong to parts not in the runtime yet:
// the module export listing the analyser checks imports against, the
// optimisation-only tree passes, the JIT's lowering and report,
// and the bytecode passes. Until those parts arrive each step leaves its
// input as it is and reports success. The analyser itself lives in
// frontend/analyser.h.
#pragma once

#include <cstdint>

#include "frontend/analyser.h"

namespace kestro {

struct AstNode;
struct Chunk;

// Optimisation-only tree passes; each returns the (possibly new) root.
AstNode* EliminateDeadCode(AstNode* root);
AstNode* CanonicalizeSelfAssignments(AstNode* root);
AstNode* HoistLoopInvariants(AstNode* root);
AstNode* MarkInlineFunctions(AstNode* root);

// Lowering of the eligible functions and the eligibility report (the
// marks themselves are the analyser's, frontend/analyser.h).
void LowerJitCandidates(Chunk* chunk);
void PrintJitEligibility();

// Bytecode passes over a compiled chunk.
void OptimizeTailCalls(Chunk* chunk);
void RunPeephole(Chunk* chunk);

}  // namespace kestro
