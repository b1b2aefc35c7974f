// The compile pipeline's steps that belong to parts not in the runtime yet:
// the static analyser and its options, the optimisation-only tree passes,
// the JIT's marking, lowering and report, and the bytecode passes. Until
// those parts arrive each step leaves its input as it is and reports
// success.
#pragma once

#include <cstdint>

namespace kestro {

struct AstNode;
struct Chunk;

// The analyser's six switches.
struct AnalysisOptions {
  uint32_t warnings;            // warnings on
  uint32_t float_equality;      // float-equality warning on
  uint32_t entry_point_required;
  uint32_t warnings_as_errors;
  uint32_t disabled_warnings;   // bit (code - 2000)
  uint32_t promoted_warnings;   // bit (code - 2000)
};

// 1, 1, 1, 0, 0, 0.
AnalysisOptions DefaultAnalysisOptions();

// Hands the source text to the analyser for its suppression comments;
// null takes it back.
void SetAnalysisSourceText(const char* text);
// Runs the analyser over the tree; false when it found errors.
bool RunStaticAnalysis(AstNode* root, const char* file_name, const AnalysisOptions* options);

// Optimisation-only tree passes; each returns the (possibly new) root.
AstNode* EliminateDeadCode(AstNode* root);
AstNode* CanonicalizeSelfAssignments(AstNode* root);
AstNode* HoistLoopInvariants(AstNode* root);
AstNode* MarkInlineFunctions(AstNode* root);

// JIT eligibility marks on the tree, lowering of the eligible functions and
// the eligibility report.
void MarkJitEligibleFunctions(AstNode* root);
void LowerJitCandidates(Chunk* chunk);
void PrintJitEligibility();

// Bytecode passes over a compiled chunk.
void OptimizeTailCalls(Chunk* chunk);
void RunPeephole(Chunk* chunk);

}  // namespace kestro
