// The in-place bytecode passes over finished chunks: tail calls and the
// peephole rules, with the jump-target map both consult so that no byte a
// jump lands on is rewritten. Neither pass moves an instruction or changes
// a chunk's length; freed bytes become NOP.
#pragma once

#include <cstdint>

namespace kestro {

struct Chunk;

// One byte per code byte plus one, 1 where some instruction can jump to;
// null when the code cannot be walked or a target lies outside it.
// The caller frees it with std::free.
uint8_t* BuildJumpTargetMap(const uint8_t* code, uint32_t code_length);

// Writes `value` at `position` of the chunk's code, or logs an internal
// error and sets CompileErrorFlag when the position is outside.
void PatchChunkByte(Chunk* chunk, uint32_t position, uint8_t value);

// The peephole rules; each returns the bytes it rewrote at `offset`, or 0.
uint32_t FuseThisArrayRead(uint8_t* code, uint32_t offset, uint32_t code_length, const uint8_t* map);
uint32_t FuseGlobalCall(uint8_t* code, uint32_t offset, uint32_t code_length, const uint8_t* map);

}  // namespace kestro
