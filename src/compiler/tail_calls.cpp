// The tail-call pass: a call whose result is returned at once reuses the
// caller's frame (TAIL_SELF, TAIL_CALL, TAIL_THIS_INVOKE), so recursion in
// tail position runs in constant frame depth. Constructors keep their
// calls (`new` must still receive the instance), and so do async
// functions, whose frame is the one their fiber completes through.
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

// The tail form of a call opcode, or NOP when it has none.
uint8_t TailFormOf(uint8_t op) {
  switch (op) {
    case OP_CALL_SELF:
      return OP_TAIL_SELF;
    case OP_CALL:
    case OP_CALL_TYPED:
      return OP_TAIL_CALL;
    case OP_THIS_INVOKE:
      return OP_TAIL_THIS_INVOKE;
    default:
      return OP_NOP;
  }
}

void RewriteTailCalls(Chunk* chunk) {
  const uint32_t n = chunk->code_length;
  uint8_t* map = BuildJumpTargetMap(chunk->code, n);
  uint32_t ip = 0;
  while (ip < n) {
    const uint32_t length = InstructionLength(chunk->code, n, ip);
    if (length == 0) break;
    const uint32_t next = ip + length;
    const uint8_t op = chunk->code[ip];
    const uint8_t tail = TailFormOf(op);
    if (tail != OP_NOP && next < n && chunk->code[next] == OP_RETURN) {
      PatchChunkByte(chunk, ip, tail);
      if (tail == OP_TAIL_THIS_INVOKE)
        LogInfo("    [Optimization] Tail-this-invoke inserted at ip: %u\n", ip);
      else
        LogInfo("    [Optimization] %s inserted at ip: %u\n", tail == OP_TAIL_SELF ? "Tail-self" : "Tail-call", ip);
      // A RETURN another path jumps to still returns for that path.
      if (!map || !map[next]) PatchChunkByte(chunk, next, OP_NOP);
    }
    ip = next;
  }
  std::free(map);
}

Chunk* ChunkOfCallable(Value v) {
  return IsFunction(v) ? FunctionOf(v)->chunk : nullptr;
}

bool KeepsItsFrame(Value fn) { return (FunctionOf(fn)->flags & (FN_ASYNC | FN_CONSTRUCTOR)) != 0; }

void OptimizeTailCallsIn(Chunk* chunk, bool rewrite) {
  if (rewrite) RewriteTailCalls(chunk);
  for (uint32_t i = 0; i < chunk->const_count; i++) {
    const Value v = chunk->constants[i];
    if (Chunk* inner = ChunkOfCallable(v)) {
      OptimizeTailCallsIn(inner, !KeepsItsFrame(v));
      continue;
    }
    if (!IsHeapOfType(v, TYPE_CLASS)) continue;
    const ClassObject* k = ClassOf(v);
    for (uint32_t m = 0; m < k->member_count; m++) {
      const ClassMember& member = k->members[m];
      if (member.kind != MEMBER_METHOD) continue;
      if (Chunk* inner = ChunkOfCallable(member.value))
        OptimizeTailCallsIn(inner, member.name_hash != CONSTRUCTOR_HASH && !KeepsItsFrame(member.value));
    }
  }
}

}  // namespace

void OptimizeTailCalls(Chunk* chunk) {
  if (chunk) OptimizeTailCallsIn(chunk, true);
}

}  // namespace kestro
