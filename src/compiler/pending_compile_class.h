// What the class compiler needs from the function and closure compiler:
// compiling a body into a chunk of its own, the analyses that find the
// enclosing locals a closure captures, and the instruction that makes a
// closure value.
#pragma once

#include <cstdint>

#include "compiler/chunk.h"
#include "compiler/compiler.h"
#include "frontend/ast.h"

namespace kestro {

// Captured variables per closure.
inline constexpr int32_t MAX_CAPTURES = 64;

// One captured variable: its name (borrowed from the tree) and its slot in
// the enclosing function.
struct CaptureEntry {
  const char* name;
  int32_t slot;
};

// A new chunk holding the body compiled over `scope` (FILENAME and FUNCNAME
// markers under the debug-names option, a root jump context, the self name
// and last line saved around it), ending in RETURN_NIL.
Chunk* CompileFunctionBody(AstNode* body, LocalScope* scope, const char* self_name, const char* function_name,
                           const char* file_name);

// FN of the function constant without an enclosing scope or captures;
// otherwise FN_CAPTURE with each capture's name constant and slot.
void EmitClosure(Chunk* chunk, uint16_t function_constant, const LocalScope* enclosing,
                 const CaptureEntry* captures, int32_t capture_count);

// Appends the names declared in the subtree (not entering functions or
// classes) and returns the new count; a full list sets *overflow.
int32_t CollectDeclaredNames(AstNode* node, const char** list, int32_t count, int32_t capacity, bool* overflow);

// The enclosing locals the body refers to, in the order of their first
// reference; more than MAX_CAPTURES (or too many shadowing names) sets
// *overflow. Returns the capture count.
int32_t FindCaptures(AstNode* body, const LocalScope* function_scope, const LocalScope* enclosing,
                     const char* const* declared, int32_t declared_count, CaptureEntry* captures, bool* overflow);

}  // namespace kestro
