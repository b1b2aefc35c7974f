// The bytecode validator: proves a chunk (and every chunk nested in its
// constants) well formed before it runs -- known opcodes whose operands fit,
// local slots, constant indexes, argument counts, built-in references and
// jump targets in range, jumps onto instruction starts, one stack depth and
// one try-block nesting per instruction on every path (backward jumps and
// handler entries included), no underflow and no running off the end, and
// no two different string constants sharing a NameHash. It records the
// deepest stack it found in `max_stack`. The interpreter trusts what it
// accepts, so it never reads outside the code or the constant pool.
//
// Also the walk over a chunk tree (function constants, class members and
// the functions inside array and object constants), shared with the linker.
// VM thread only.
#pragma once

#include <cstdint>

#include "compiler/chunk.h"

namespace kestro {

// Chunks nested below the root: the chunk at this depth is still checked,
// one level deeper is refused.
inline constexpr int32_t MAX_CHUNK_NESTING = 256;
// Array, object and class constants nested inside one another deeper than
// this are refused (literals never nest deeper; it also stops cycles).
inline constexpr int32_t MAX_CONSTANT_NESTING = 64;
inline constexpr uint32_t MAX_STACK_RECORDED = 65535;
inline constexpr uint32_t CONCAT_N_MAX = 16;

// 1 when ValidateChunk(chunk, 0) and then LinkChunk(chunk) both succeed;
// the linker does not run after a validation failure.
int ValidateAndLinkChunk(Chunk* chunk);

// 1 when the chunk and every chunk nested in its constants are valid;
// otherwise logs one "[Validate Chunk] : " line for the first failing check
// and returns 0. An already validated chunk costs nothing. The flag is set
// before nested chunks are checked, so a failed tree must be discarded.
int ValidateChunk(Chunk* chunk, int32_t depth);

// The sort order of the collision check: -1, 0 or 1 as unsigned numbers.
int CompareNameHashes(uint64_t a, uint64_t b);

// Visits a chunk and then, depth first in constant order, the chunks of the
// function values held by its constants: functions, members of classes, and
// items of arrays and objects (nested up to MAX_CONSTANT_NESTING). The
// visitor gets each chunk with its nesting depth (the root has `depth`) and
// returns CHUNK_VISIT_FAIL (stop; the walk returns 0), CHUNK_VISIT_DESCEND
// (walk its constants) or CHUNK_VISIT_SKIP (leave its constants alone).
// Constants nested too deep log "<prefix>constants nested deeper than 64"
// and fail the walk.
inline constexpr int CHUNK_VISIT_FAIL = 0;
inline constexpr int CHUNK_VISIT_DESCEND = 1;
inline constexpr int CHUNK_VISIT_SKIP = 2;
using ChunkVisitor = int (*)(Chunk* chunk, int32_t depth);
int WalkChunkTree(Chunk* root, int32_t depth, ChunkVisitor visit, const char* prefix);

}  // namespace kestro
