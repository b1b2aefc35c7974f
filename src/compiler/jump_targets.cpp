// The jump-target map of a chunk's code, and the checked byte patch the
// bytecode passes write through.
#include <cstdlib>

#include "compiler/bytecode_passes.h"
#include "compiler/chunk.h"
#include "compiler/opcodes.h"
#include "core/alloc.h"
#include "core/log.h"

namespace kestro {
namespace {

// Builds one flag per code position by stepping from instruction to instruction: MarkInstruction
// decodes the targets and Mark range-checks each before setting its flag. One bad target or
// instruction discards the whole map. PatchChunkByte works apart from the map, on the chunk's own
// code.
bool Mark(uint8_t* map, uint32_t code_length, int64_t target) {
  if (target < 0 || target > static_cast<int64_t>(code_length)) return false;
  map[target] = 1;
  return true;
}

// Marks the targets of the instruction at `ip` (of `length` bytes, known to fit).
bool MarkInstruction(const uint8_t* code, uint32_t n, uint32_t ip, uint8_t* map) {
  const uint8_t* at = code + ip;
  // Signed 64-bit, so a loop reaching before the start turns negative and is refused: ip 2 with
  // operand 9 gives 2 + 3 - 9 = -4.
  const int64_t start = ip;
  switch (at[0]) {
    case OP_JUMP_IF_FALSE:
    case OP_JUMP_IF_TRUE:
    case OP_JUMP:
      return Mark(map, n, start + 3 + ReadU16At(at + 1));
    case OP_LOOP:
      return Mark(map, n, start + 3 - ReadU16At(at + 1));
    case OP_CMP_JUMP_LL:
    case OP_CMP_JUMP_LC:
      return Mark(map, n, start + 6 + ReadU16At(at + 4));
    case OP_CMP_JUMP_LC32:
      return Mark(map, n, start + 9 + ReadU16At(at + 7));
    case OP_JUMP_TABLE: {
      const uint32_t cases = at[9];
      // Reads one target more than the count, as absolute positions: 3 cases use offsets 10, 12,
      // 14 and 16.
      for (uint32_t i = 0; i <= cases; i++)
        if (!Mark(map, n, ReadU16At(at + 10 + 2 * i))) return false;
      return true;
    }
    case OP_TRY_BEGIN:
      return Mark(map, n, ReadU16At(at + 1)) && Mark(map, n, ReadU16At(at + 4));
    case OP_TRY_LEAVE:
    case OP_ITER_BEGIN:
    case OP_ITER_NEXT:
      return Mark(map, n, ReadU16At(at + 3));
    case OP_FOREACH:
      return Mark(map, n, ReadU16At(at + 5));
    default:
      return true;
  }
}

}  // namespace

uint8_t* BuildJumpTargetMap(const uint8_t* code, uint32_t code_length) {
  // The extra entry is for a jump to the position just past the last byte.
  uint8_t* map = static_cast<uint8_t*>(AllocArray(1, uint64_t(code_length) + 1));
  if (!map) return nullptr;
  for (uint32_t i = 0; i <= code_length; i++) map[i] = 0;
  uint32_t ip = 0;
  while (ip < code_length) {
    const uint32_t length = InstructionLength(code, code_length, ip);
    // The length checks come first because MarkInstruction reads operands without bounds checks; a
    // length of 0 would also stall the walk.
    if (length == 0 || uint64_t(ip) + length > code_length || !MarkInstruction(code, code_length, ip, map)) {
      std::free(map);
      return nullptr;
    }
    ip += length;
  }
  return map;
}

// A position out of range leaves the code unchanged; besides the log, CompileErrorFlag is the only
// sign of it.
void PatchChunkByte(Chunk* chunk, uint32_t position, uint8_t value) {
  if (position >= chunk->code_length) {
    LogError("[Compiler] Internal: byte patch at %d outside the %d-byte chunk.\n", static_cast<int>(position),
             static_cast<int>(chunk->code_length));
    CompileErrorFlag = true;
    return;
  }
  chunk->code[position] = value;
}

}  // namespace kestro
