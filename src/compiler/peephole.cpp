// The peephole pass: fuses `this.items[i]` reads into GET_THIS_ARR_L and a
// global's call into CALL_GLOBAL, in place, never across a jump target.
#include <cstdlib>

#include "compiler/bytecode_passes.h"
#include "compiler/chunk.h"
#include "compiler/compile_hooks.h"
#include "compiler/opcodes.h"
#include "core/class.h"
#include "core/function.h"
#include "core/log.h"

namespace kestro {
namespace {

// Rewrites bytecode in place without changing its length, so jump offsets stay valid. RunPeephole
// descends through function and class constants, and PeepholeChunk then walks each chunk one
// instruction at a time with a map of jump targets. Both fusers are offered the current offset and
// return the bytes they consumed, or 0 to decline. A jump into the middle of a pattern prevents
// fusion.
bool AnyTarget(const uint8_t* map, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i <= to; i++)
    if (map[i]) return true;
  return false;
}

void PeepholeChunk(Chunk* chunk) {
  const uint32_t n = chunk->code_length;
  uint8_t* map = BuildJumpTargetMap(chunk->code, n);
  // Without a map the chunk is simply left unfused.
  if (!map) return;
  uint32_t ip = 0;
  while (ip < n) {
    uint32_t done = FuseThisArrayRead(chunk->code, ip, n, map);
    if (!done) done = FuseGlobalCall(chunk->code, ip, n, map);
    if (!done) done = InstructionLength(chunk->code, n, ip);
    // An undecodable instruction ends the pass; a step of 0 would loop forever.
    if (!done) break;
    ip += done;
  }
  std::free(map);
}

void RunPeepholeIn(Chunk* chunk) {
  for (uint32_t i = 0; i < chunk->const_count; i++) {
    const Value v = chunk->constants[i];
    if (IsFunction(v)) {
      if (Chunk* inner = FunctionOf(v)->chunk) RunPeepholeIn(inner);
      continue;
    }
    if (!IsHeapOfType(v, TYPE_CLASS)) continue;
    const ClassObject* k = ClassOf(v);
    for (uint32_t m = 0; m < k->member_count; m++) {
      const Value member = k->members[m].value;
      if (IsFunction(member) && FunctionOf(member)->chunk) RunPeepholeIn(FunctionOf(member)->chunk);
    }
  }
  PeepholeChunk(chunk);
}

}  // namespace

uint32_t FuseThisArrayRead(uint8_t* code, uint32_t offset, uint32_t code_length, const uint8_t* map) {
  const uint32_t p = offset;
  if (p + 3 >= code_length || code[p] != OP_GET_THIS_PROP) return 0;
  uint32_t slot;
  uint32_t local_length;
  switch (code[p + 3]) {
    case OP_GET_LOCAL:
      if (p + 4 >= code_length) return 0;
      slot = code[p + 4];
      local_length = 2;
      break;
    case OP_GET_LOCAL0:
    case OP_GET_LOCAL1:
    case OP_GET_LOCAL2:
    case OP_GET_LOCAL3:
      // Relies on the four short opcodes being consecutive: OP_GET_LOCAL2 gives slot 2.
      slot = static_cast<uint32_t>(code[p + 3] - OP_GET_LOCAL0);
      local_length = 1;
      break;
    default:
      return 0;
  }
  const uint32_t index_at = p + 3 + local_length;
  if (index_at >= code_length || code[index_at] != OP_GET_INDEX) return 0;
  // Starts at p + 1, since a jump to p itself still runs the whole fused read.
  if (AnyTarget(map, p + 1, index_at)) return 0;
  code[p] = OP_GET_THIS_ARR_L;
  code[p + 3] = static_cast<uint8_t>(slot);
  // With slot 7 in the long form, bytes p + 3 to p + 5 become 7, NOP, NOP and 6 is returned; the
  // short form leaves one NOP and returns 5. The property operand at p + 1 and p + 2 stays put.
  for (uint32_t i = p + 4; i <= index_at; i++) code[i] = OP_NOP;
  LogInfo("    [Peephole] GET_THIS_ARR_L at offset %d\n", static_cast<int>(p));
  return index_at + 1 - p;
}

uint32_t FuseGlobalCall(uint8_t* code, uint32_t offset, uint32_t code_length, const uint8_t* map) {
  const uint32_t p = offset;
  // Widened to 64 bits so that p + 5 cannot wrap.
  if (uint64_t(p) + 5 > code_length || code[p] != OP_GET_GLOBAL || code[p + 3] != OP_CALL) return 0;
  if (AnyTarget(map, p + 1, p + 4)) return 0;
  code[p] = OP_CALL_GLOBAL;
  // The call's operand must move down before its old byte is overwritten with a NOP.
  code[p + 3] = code[p + 4];
  code[p + 4] = OP_NOP;
  LogInfo("    [Peephole] CALL_GLOBAL at offset %d\n", static_cast<int>(p));
  return 5;
}

void RunPeephole(Chunk* chunk) {
  if (chunk) RunPeepholeIn(chunk);
}

}  // namespace kestro
