// The bytecode validator (operand pass, target pass, stack and try-block
// model, constant-pool collision check) and the walk over nested chunks.
//
// The stack model is a work list over instruction starts. Each reached
// start carries one state: the operand-stack depth and the innermost try
// block opened in this frame on the way there (the offset of its TRY_BEGIN,
// or none). Every path must bring the same state to an instruction, so
// code reached only by a backward jump is checked too, and a join with two
// depths is refused. A TRY_BEGIN's own state doubles as the record of its
// handler: the depth the handler restores and the handler below it.
#include "compiler/validator.h"

#include <cstdlib>
#include <cstring>

#include "compiler/linker.h"
#include "compiler/opcodes.h"
#include "core/alloc.h"
#include "core/array.h"
#include "core/class.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/log.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "vm/builtins.h"

namespace kestro {

namespace {

// Checks the bytecode of a chunk and of the chunks nested in its constants, then hands the result
// to the linker. WalkChunkTree calls ValidateOneChunk for each chunk it meets, which runs three
// passes over one shared Work. OperandPass decodes the code in a line, marks instruction starts
// and collects jump targets; TargetPass compares those targets with the marks; StackPass follows
// the paths. The order matters, because each pass reads operands and indexes arrays without
// repeating the bounds checks of the one before. A chunk that passes gets its stack need and its
// validated mark.
constexpr uint32_t NO_HANDLER = 0xFFFFFFFFu;
// Cannot be mistaken for a real depth, since Flow refuses negative ones.
constexpr int32_t NO_DEPTH = -1;

// ---- Pending jump targets --------------------------------------------------

struct PendingTarget {
  uint32_t source;
  // Signed and wider than an offset, so a backward jump past the start shows as a negative number
  // instead of wrapping.
  int64_t target;
  // Used only in the error text; points to a string that is not freed here.
  const char* label;
};

struct TargetList {
  PendingTarget* items;
  uint32_t count;
  uint32_t capacity;
};

// Grows the list from 16 entries by doubling: 16, 32, 64. On failure the capacity is left as it
// was and the old items stay in the list for FreeWork to release.
bool AddTarget(TargetList* list, uint32_t source, int64_t target, const char* label) {
  if (list->count == list->capacity) {
    uint32_t wanted = list->capacity ? list->capacity * 2 : 16;
    if (!list->items) {
      list->items = static_cast<PendingTarget*>(AllocArray(sizeof(PendingTarget), wanted));
      if (!list->items) return false;
    } else if (!ResizeAccounted(&list->items, uint64_t(wanted) * sizeof(PendingTarget))) {
      return false;
    }
    list->capacity = wanted;
  }
  list->items[list->count++] = PendingTarget{source, target, label};
  return true;
}

// ---- Working data of one chunk ---------------------------------------------

struct Work {
  uint8_t* starts;     // 1 where an instruction starts
  int32_t* depth;      // per code byte: stack depth, NO_DEPTH until reached
  uint32_t* handler;   // per code byte: innermost open TRY_BEGIN of this frame
  uint32_t* pending;   // work list of reached starts not yet followed
  // Flow queues an offset only when it first gives it a depth, so `pending` never needs more than
  // code_length entries.
  uint32_t pending_count;
  TargetList targets;
  int32_t max_depth;
};

// Also correct after a partly failed allocation: Work starts zeroed and free accepts null.
void FreeWork(Work* w) {
  std::free(w->starts);
  std::free(w->depth);
  std::free(w->handler);
  std::free(w->pending);
  std::free(w->targets.items);
}

// The index must already be known to be in range.
bool IsStringConstant(const Chunk* c, uint32_t index) {
  return IsHeapOfType(c->constants[index], TYPE_STRING);
}

// ---- Built-in references ---------------------------------------------------

enum BuiltinRef { BUILTIN_REF_FUNCTION, BUILTIN_REF_CONSTANT, BUILTIN_REF_INVALID };

// Tests the module number before the table lookup and the entry number before the entry is read. A
// valid entry that is not a function is a constant: it may be pushed but not called.
BuiltinRef ClassifyBuiltinRef(uint32_t module, uint32_t entry) {
  if (module >= static_cast<uint32_t>(BUILTIN_MODULE_COUNT)) return BUILTIN_REF_INVALID;
  const BuiltinModule* m = BuiltinModuleTable[module];
  if (!m || !m->entries || entry >= m->count) return BUILTIN_REF_INVALID;
  return HeapTypeOf(BuiltinEntryValue(&m->entries[entry])) == TYPE_BUILTIN ? BUILTIN_REF_FUNCTION
                                                                            : BUILTIN_REF_CONSTANT;
}

// ---- Operand pass ----------------------------------------------------------

bool CheckLocal(uint8_t slot, uint32_t ip, uint8_t op) {
  if (slot < static_cast<uint32_t>(MAX_LOCALS)) return true;
  LogError("[Validate Chunk] : local slot %u out of range (MAX_LOCALS=%u) at ip=%u op=%s\n", slot,
           static_cast<uint32_t>(MAX_LOCALS), ip, OPCODE_INFO[op].name);
  return false;
}

bool CheckConst(const Chunk* c, uint32_t index, uint32_t ip, uint8_t op) {
  if (index < c->const_count) return true;
  LogError("[Validate Chunk] : const index %u out of range %u at ip=%u op=%s\n", index, c->const_count, ip,
           OPCODE_INFO[op].name);
  return false;
}

bool CheckStringConst(const Chunk* c, uint32_t index, uint32_t ip, uint8_t op) {
  // The range check comes first because the type test reads the constant itself.
  if (!CheckConst(c, index, ip, op)) return false;
  if (IsStringConstant(c, index)) return true;
  LogError("[Validate Chunk] : property key const[%u] is not a string at ip=%u op=%s\n", index, ip,
           OPCODE_INFO[op].name);
  return false;
}

// Checks the operands whose kind carries a common rule: local slots,
// constant indexes (string or any) and argument counts.
bool CheckCommonOperands(const Chunk* c, uint32_t ip, uint8_t op) {
  const OpcodeInfo& info = OPCODE_INFO[op];
  const uint8_t* at = c->code + ip;
  // Operands start after the opcode byte, and each kind moves the offset on by its width. After a
  // two-byte constant index, for example, the next operand is at offset 3.
  uint32_t offset = 1;
  for (uint32_t k = 0; k < info.operand_count; k++) {
    uint8_t kind = info.operands[k];
    switch (kind) {
      case OPK_LOCAL:
        if (!CheckLocal(at[offset], ip, op)) return false;
        break;
      case OPK_CONST:
        // OP_EXPORT is left to CheckSpecial, which tests its two indexes together and reports them
        // with its own message.
        if (op != OP_EXPORT && !CheckConst(c, ReadU16At(at + offset), ip, op)) return false;
        break;
      case OPK_STR_CONST:
        if (!CheckStringConst(c, ReadU16At(at + offset), ip, op)) return false;
        break;
      case OPK_ARGC:
        if (at[offset] > static_cast<uint32_t>(MAX_CALL_ARGUMENTS)) {
          LogError("[Validate Chunk] : call arg count %u exceeds MAX_CALL_ARGUMENTS=%u at ip=%u op=%s\n", at[offset],
                   static_cast<uint32_t>(MAX_CALL_ARGUMENTS), ip, info.name);
          return false;
        }
        break;
      default:
        break;
    }
    offset += OperandWidth(kind);
  }
  return true;
}

// The opcode's own checks; records its jump targets. `n` is code_length.
bool CheckSpecial(Chunk* c, Work* w, uint32_t ip, uint8_t op) {
  const uint8_t* at = c->code + ip;
  const uint32_t n = c->code_length;
  const char* name = OPCODE_INFO[op].name;
  switch (op) {
    case OP_JUMP_IF_FALSE:
    case OP_JUMP_IF_TRUE:
    case OP_JUMP:
    case OP_LOOP: {
      // The distance counts from the end of the three-byte instruction. At ip=20, a forward
      // distance of 5 leads to 28, and a LOOP distance of 13 leads back to 10.
      int64_t distance = ReadU16At(at + 1);
      int64_t target = op == OP_LOOP ? int64_t(ip) + 3 - distance : int64_t(ip) + 3 + distance;
      // A target equal to the code length gets through here, but TargetPass refuses it because no
      // instruction starts there.
      if (target < 0 || target > n) {
        LogError("[Validate Chunk] : jump target %d out of range at ip=%u op=%s\n", static_cast<int>(target), ip,
                 name);
        return false;
      }
      return AddTarget(&w->targets, ip, target, name);
    }
    case OP_CMP_JUMP_LL:
    case OP_CMP_JUMP_LC:
    case OP_CMP_JUMP_LC32: {
      // The instruction's length, which is also where the distance counts from; the distance sits
      // in the last two bytes. A CMP_JUMP_LC32 at ip=10 with distance 4 reads it at offset 7 and
      // leads to 10 + 9 + 4 = 23. These jumps only go forward, so there is no test for a negative
      // target.
      uint32_t end = op == OP_CMP_JUMP_LC32 ? 9 : 6;
      int64_t target = int64_t(ip) + end + ReadU16At(at + end - 2);
      const char* kind = op == OP_CMP_JUMP_LL ? "CMP_JUMP_LL" : op == OP_CMP_JUMP_LC ? "CMP_JUMP_LC" : "CMP_JUMP_LC32";
      if (target > n) {
        LogError("[Validate Chunk] : %s target %d out of range at ip=%u\n", kind, static_cast<int>(target), ip);
        return false;
      }
      const char* label = op == OP_CMP_JUMP_LL ? "cmp-jump-ll" : op == OP_CMP_JUMP_LC ? "cmp-jump-lc" : "cmp-jump-lc32";
      return AddTarget(&w->targets, ip, target, label);
    }
    case OP_JUMP_TABLE: {
      if (ReadI32At(at + 5) < ReadI32At(at + 1)) {
        LogError("[Validate Chunk] : OP_JUMP_TABLE max < min at ip=%u\n", ip);
        return false;
      }
      // The operands are the minimum (4 bytes), the maximum (4 bytes), the case count (1 byte),
      // then one two-byte address per case and one for the default. These addresses are absolute,
      // unlike the distances above. OperandPass has already made sure that the whole table lies
      // inside the code.
      uint32_t cases = at[9];
      for (uint32_t i = 0; i < cases; i++) {
        uint32_t target = ReadU16At(at + 10 + 2 * i);
        if (target >= n) {
          LogError("[Validate Chunk] : OP_JUMP_TABLE case addr=%u out of range at ip=%u\n", target, ip);
          return false;
        }
        if (!AddTarget(&w->targets, ip, target, "jump-table")) return false;
      }
      // The default follows the last case: with 3 cases it is at offset 16, and the instruction is
      // 18 bytes long.
      uint32_t fallback = ReadU16At(at + 10 + 2 * cases);
      if (fallback >= n) {
        LogError("[Validate Chunk] : OP_JUMP_TABLE default addr=%u out of range at ip=%u\n", fallback, ip);
        return false;
      }
      return AddTarget(&w->targets, ip, fallback, "jump-table-default");
    }
    case OP_PUSH_BUILTIN:
    case OP_CALL0_BUILTIN:
    case OP_CALL1_BUILTIN:
    case OP_CALL2_BUILTIN:
    case OP_CALL3_BUILTIN:
    case OP_CALL4_BUILTIN:
    case OP_CALL5_BUILTIN: {
      BuiltinRef ref = ClassifyBuiltinRef(at[1], at[2]);
      if (ref == BUILTIN_REF_INVALID) {
        LogError("[Validate Chunk] : invalid builtin ref mod=%u fn=%u at ip=%u\n", at[1], at[2], ip);
        return false;
      }
      if (op != OP_PUSH_BUILTIN && ref != BUILTIN_REF_FUNCTION) {
        LogError("[Validate Chunk] : builtin ref mod=%u fn=%u is not a function at ip=%u\n", at[1], at[2], ip);
        return false;
      }
      return true;
    }
    case OP_TRY_BEGIN: {
      if (at[3] >= static_cast<uint32_t>(MAX_LOCALS)) {
        LogError("[Validate Chunk] : OP_TRY_BEGIN catch_slot=%u out of range at ip=%u\n", at[3], ip);
        return false;
      }
      // Both addresses are absolute, and both must lie inside the code: every try block has a
      // finally target, which FollowInstruction relies on when it ends the try body or the catch
      // block.
      uint32_t catch_ip = ReadU16At(at + 1);
      uint32_t finally_ip = ReadU16At(at + 4);
      if (catch_ip >= n || finally_ip >= n) {
        LogError("[Validate Chunk] : OP_TRY_BEGIN catch_ip=%u/finally_ip=%u out of range at ip=%u\n", catch_ip,
                 finally_ip, ip);
        return false;
      }
      return AddTarget(&w->targets, ip, catch_ip, "try-catch") && AddTarget(&w->targets, ip, finally_ip, "try-finally");
    }
    case OP_TRY_LEAVE: {
      if (at[1] > TRY_LEAVE_CONTINUE) {
        LogError("[Validate Chunk] : OP_TRY_LEAVE kind=%u unknown at ip=%u\n", at[1], ip);
        return false;
      }
      // The target must be valid for every kind, even for a return, whose path in
      // FollowInstruction ends without using it.
      uint32_t target = ReadU16At(at + 3);
      if (target >= n) {
        LogError("[Validate Chunk] : OP_TRY_LEAVE target=%u out of range at ip=%u\n", target, ip);
        return false;
      }
      return AddTarget(&w->targets, ip, target, "try-leave");
    }
    case OP_FOREACH: {
      const uint32_t limit = static_cast<uint32_t>(MAX_LOCALS);
      // The second slot may hold FOREACH_NO_SLOT instead of a local; the other three must be real
      // slots.
      if (at[1] >= limit || at[3] >= limit || at[4] >= limit || (at[2] >= limit && at[2] != FOREACH_NO_SLOT)) {
        LogError("[Validate Chunk] : FOREACH local slot out of range at ip=%u\n", ip);
        return false;
      }
      uint32_t end = ReadU16At(at + 5);
      if (end >= n) {
        LogError("[Validate Chunk] : FOREACH end=%u out of range at ip=%u\n", end, ip);
        return false;
      }
      return AddTarget(&w->targets, ip, end, "foreach-end");
    }
    case OP_ITER_BEGIN:
    case OP_ITER_NEXT: {
      const char* text = op == OP_ITER_BEGIN ? "OP_ITER_BEGIN" : "OP_ITER_NEXT";
      if (at[1] >= static_cast<uint32_t>(MAX_LOCALS) || at[2] >= static_cast<uint32_t>(MAX_LOCALS)) {
        LogError("[Validate Chunk] : %s local slot out of range at ip=%u\n", text, ip);
        return false;
      }
      uint32_t target = ReadU16At(at + 3);
      if (target >= n) {
        LogError("[Validate Chunk] : %s target=%u out of range at ip=%u\n", text, target, ip);
        return false;
      }
      return AddTarget(&w->targets, ip, target, op == OP_ITER_BEGIN ? "iter-begin-exit" : "iter-next-body");
    }
    case OP_ARITH_FMA_LLL:
      for (uint32_t i = 1; i <= 4; i++) {
        if (at[i] >= static_cast<uint32_t>(MAX_LOCALS)) {
          LogError("[Validate Chunk] : ARITH_FMA_LLL slot out of range at ip=%u\n", ip);
          return false;
        }
      }
      return true;
    case OP_CONCAT_N:
      if (at[1] < 2 || at[1] > CONCAT_N_MAX) {
        LogError("[Validate Chunk] : CONCAT_N operand count %u outside 2..%u at ip=%u\n", at[1], CONCAT_N_MAX, ip);
        return false;
      }
      return true;
    case OP_EXPORT:
      if (ReadU16At(at + 1) >= c->const_count || ReadU16At(at + 3) >= c->const_count) {
        LogError("[Validate Chunk] : OP_EXPORT const index out of range at ip=%u\n", ip);
        return false;
      }
      return true;
    default:
      // Besides checking, this records in the chunk that a host call occurs. The mark is only set
      // here, never cleared.
      if (OPCODE_INFO[op].flags & OPF_HOST_CALL) c->has_host_calls = 1;
      return true;
  }
}

// Decodes from offset 0 without gaps, so an instruction start is whatever this pass lands on,
// reachable or not. For each instruction the truncation test comes before its operands are read.
bool OperandPass(Chunk* c, Work* w) {
  const uint8_t* code = c->code;
  const uint64_t n = c->code_length;
  uint32_t ip = 0;
  while (ip < n) {
    w->starts[ip] = 1;
    uint8_t op = code[ip];
    // Must precede every use of OPCODE_INFO[op], which has no entry for larger values.
    if (op >= OPCODE_COUNT || (OPCODE_INFO[op].flags & OPF_REFUSED)) {
      LogError("[Validate Chunk] : unknown opcode %u at ip=%u\n", op, ip);
      return false;
    }
    uint32_t consumed;
    if (op == OP_JUMP_TABLE) {
      // The nine fixed operand bytes are tested first, because the last of them is the case count
      // needed for the full length. The sums are 64-bit so that they cannot wrap near the top of
      // the 32-bit range.
      if (uint64_t(ip) + 1 + 9 > n) {
        LogError("[Validate Chunk] : bytecode truncation at ip=%u (needed %u bytes)\n", ip + 1, 9u);
        return false;
      }
      // Nine fixed bytes, two for the default and two per case: 3 cases give 17, and with the
      // opcode 18.
      uint32_t after = 11 + 2u * code[ip + 9];
      if (uint64_t(ip) + 1 + after > n) {
        LogError("[Validate Chunk] : bytecode truncation at ip=%u (needed %u bytes)\n", ip + 1, after);
        return false;
      }
      consumed = 1 + after;
    } else if (op == OP_FN_CAPTURE) {
      if (uint64_t(ip) + 4 > n) {
        LogError("[Validate Chunk] : bytecode truncation at ip=%u (needed %u bytes)\n", ip + 1, 3u);
        return false;
      }
      // Opcode, two-byte function constant and count byte; each capture then adds a two-byte name
      // constant and a one-byte parent slot. Two captures make 4 + 2 * 3 = 10 bytes.
      consumed = 4;
      uint32_t captures = code[ip + 3];
      for (uint32_t i = 0; i < captures; i++) {
        uint32_t entry = ip + 4 + 3 * i;
        if (uint64_t(entry) + 3 > n) {
          LogError("[Validate Chunk] : bytecode truncation at ip=%u (needed %u bytes)\n", entry, 3u);
          return false;
        }
        if (!CheckConst(c, ReadU16At(code + entry), ip, op)) return false;
        if (code[entry + 2] >= static_cast<uint32_t>(MAX_LOCALS)) {
          LogError("[Validate Chunk] : FN_CAPTURE parent slot %u out of range at ip=%u\n", code[entry + 2], ip);
          return false;
        }
        consumed += 3;
      }
    } else {
      consumed = OPCODE_INFO[op].length;
      if (uint64_t(ip) + consumed > n) {
        LogError("[Validate Chunk] : bytecode truncation at ip=%u (needed %u bytes)\n", ip + 1, consumed - 1);
        return false;
      }
    }
    // Both checks read operands straight from the code, which is in bounds only because the
    // truncation tests above have passed.
    if (!CheckCommonOperands(c, ip, op) || !CheckSpecial(c, w, ip, op)) return false;
    // The stack pass steps by InstructionLength. If it disagreed with the length decoded here,
    // that pass would continue at an offset this one never checked.
    uint32_t length = InstructionLength(code, c->code_length, ip);
    if (length != consumed) {
      LogError("[Validate Chunk] : opcode %u length mismatch (validator consumed %d, instruction_length=%d) at ip=%u\n",
               op, static_cast<int>(consumed), static_cast<int>(length), ip);
      return false;
    }
    ip += consumed;
  }
  return true;
}

// ---- Target pass -----------------------------------------------------------

bool TargetPass(const Chunk* c, const Work* w) {
  // Runs only after the whole chunk is decoded, since a forward target has no mark yet when its
  // jump is read.
  for (uint32_t i = 0; i < w->targets.count; i++) {
    const PendingTarget& t = w->targets.items[i];
    // The range test must come first: `starts` has one entry per code byte.
    if (t.target < 0 || t.target >= c->code_length) {
      LogError("[Validate Chunk] : jump target %d out of range from ip=%d\n", static_cast<int>(t.target),
               static_cast<int>(t.source));
      return false;
    }
    if (!w->starts[t.target]) {
      LogError("[Validate Chunk] : jump target %d is not an instruction boundary (from ip=%d kind=%s)\n",
               static_cast<int>(t.target), static_cast<int>(t.source), t.label ? t.label : "?");
      return false;
    }
  }
  return true;
}

// ---- Stack and try-block model ---------------------------------------------

// Brings the state (depth, handler) from the instruction at `from` to the
// instruction start `target`: the first path sets it and queues the
// target, every later one must agree.
bool Flow(Work* w, uint32_t from, uint32_t target, int32_t depth, uint32_t handler) {
  // Callers pass the depth after the pops, so a JUMP_IF_FALSE on an empty stack arrives as -1.
  // Storing that would also make the target look unreached.
  if (depth < 0) {
    LogError("[Validate Chunk] : stack underflow at ip=%u (op pops past empty stack)\n", from);
    return false;
  }
  if (w->depth[target] == NO_DEPTH) {
    w->depth[target] = depth;
    w->handler[target] = handler;
    w->pending[w->pending_count++] = target;
    return true;
  }
  if (w->depth[target] != depth) {
    LogError("[Validate Chunk] : stack depth %d from ip=%u disagrees with depth %d at ip=%u\n", depth, from,
             w->depth[target], target);
    return false;
  }
  // Without this rule the code at a join could not know which finally block its TRY_END or
  // FINALLY_END belongs to.
  if (w->handler[target] != handler) {
    LogError("[Validate Chunk] : try blocks open at ip=%u differ on the path from ip=%u\n", target, from);
    return false;
  }
  return true;
}

// The finally target of the try block opened at `handler`.
uint32_t FinallyTarget(const Chunk* c, uint32_t handler) { return ReadU16At(c->code + handler + 4); }

// The successors of the instruction at `ip`, reached with (d, h).
bool FollowInstruction(const Chunk* c, Work* w, uint32_t ip, int32_t d, uint32_t h) {
  const uint8_t* at = c->code + ip;
  const uint8_t op = at[0];
  const OpcodeInfo& info = OPCODE_INFO[op];
  const uint32_t next = ip + InstructionLength(c->code, c->code_length, ip);
  // An opcode of kind STACK_END has no following instruction on its path; its jumps, if it has
  // some, are followed in the switch.
  bool falls = info.stack.kind != STACK_END;

  switch (op) {
    case OP_JUMP_IF_FALSE:
    case OP_JUMP_IF_TRUE:
      // The condition is gone on the taken path, hence d - 1; the path that does not jump takes
      // its change from StackChange at the end.
      if (!Flow(w, ip, ip + 3 + ReadU16At(at + 1), d - 1, h)) return false;
      break;
    case OP_JUMP:
      return Flow(w, ip, ip + 3 + ReadU16At(at + 1), d, h);
    case OP_LOOP:
      return Flow(w, ip, ip + 3 - ReadU16At(at + 1), d, h);
    case OP_CMP_JUMP_LL:
    case OP_CMP_JUMP_LC:
      if (!Flow(w, ip, ip + 6 + ReadU16At(at + 4), d, h)) return false;
      break;
    case OP_CMP_JUMP_LC32:
      if (!Flow(w, ip, ip + 9 + ReadU16At(at + 7), d, h)) return false;
      break;
    case OP_JUMP_TABLE: {
      uint32_t cases = at[9];
      // Runs one past the last case on purpose: entry number `cases` is the default address. The
      // switch value is popped on each of these paths.
      for (uint32_t i = 0; i <= cases; i++)
        if (!Flow(w, ip, ReadU16At(at + 10 + 2 * i), d - 1, h)) return false;
      return true;
    }
    case OP_FOREACH:
      if (!Flow(w, ip, ReadU16At(at + 5), d, h)) return false;
      break;
    case OP_ITER_BEGIN:
    case OP_ITER_NEXT:
      if (!Flow(w, ip, ReadU16At(at + 3), d, h)) return false;
      break;
    case OP_TRY_BEGIN:
      // The handler opened here restores depth d; its catch block gets the
      // exception on top, its finally block the bare depth.
      if (!Flow(w, ip, ReadU16At(at + 1), d + 1, ip) || !Flow(w, ip, ReadU16At(at + 4), d, ip)) return false;
      // The try body that follows runs with this block as its innermost handler.
      h = ip;
      break;
    case OP_TRY_END:
      // With a handler of this frame open, the try body ends in its finally
      // block; with none, the instruction does nothing.
      if (h != NO_HANDLER) return Flow(w, ip, FinallyTarget(c, h), d, h);
      break;
    case OP_CATCH_END:
      if (h == NO_HANDLER) {
        LogError("[Validate Chunk] : CATCH_END outside a try block at ip=%u\n", ip);
        return false;
      }
      // The try block stays open while its finally block runs; FINALLY_END is what closes it.
      return Flow(w, ip, FinallyTarget(c, h), d, h);
    case OP_FINALLY_END: {
      if (h == NO_HANDLER) {
        LogError("[Validate Chunk] : FINALLY_END outside a try block at ip=%u\n", ip);
        return false;
      }
      // A finally block ends at the depth its try began with: a pending
      // break or continue leaves from here at the depth TRY_LEAVE gave it.
      if (d != w->depth[h]) {
        LogError("[Validate Chunk] : stack depth %d from ip=%u disagrees with depth %d at ip=%u\n", d, ip,
                 w->depth[h], h);
        return false;
      }
      // A pending return pushes its value before it returns.
      if (d + 1 > w->max_depth) w->max_depth = d + 1;
      // The state stored at the TRY_BEGIN holds the handler that was open before it, so this goes
      // back to the enclosing try block or to NO_HANDLER.
      h = w->handler[h];
      break;
    }
    case OP_TRY_LEAVE: {
      if (h == NO_HANDLER) {
        LogError("[Validate Chunk] : OP_TRY_LEAVE outside a try block at ip=%u\n", ip);
        return false;
      }
      // A return takes its value along; every finally block on the way
      // runs at the depth that is left.
      int32_t left = at[1] == TRY_LEAVE_RETURN ? d - 1 : d;
      // A level count of 0 is treated as 1.
      uint32_t levels = at[2] ? at[2] : 1;
      uint32_t open = h;
      // Goes from the innermost try block outwards, and each finally block is entered with its own
      // block still open. A break over two levels at depth 3 reaches both finally blocks at depth
      // 3, then its target with the handler that was open outside both. A return at depth 3
      // reaches them at depth 2 and has no further target.
      for (uint32_t i = 0; i < levels; i++) {
        if (open == NO_HANDLER) {
          LogError("[Validate Chunk] : OP_TRY_LEAVE levels=%u exceeds the %u open try blocks at ip=%u\n", at[2], i,
                   ip);
          return false;
        }
        if (!Flow(w, ip, FinallyTarget(c, open), left, open)) return false;
        open = w->handler[open];
      }
      if (at[1] == TRY_LEAVE_RETURN) return true;
      return Flow(w, ip, ReadU16At(at + 3), left, open);
    }
    default:
      break;
  }
  if (!falls) return true;
  // StackChange is used only for these two kinds. An opcode of another kind that falls through is
  // refused instead of being given a guessed depth.
  if (info.stack.kind != STACK_FIXED && info.stack.kind != STACK_OPERAND) {
    LogError("[Validate Chunk] : opcode %u not modeled in stack-depth pass at ip=%u\n", op, ip);
    return false;
  }
  // Must come before Flow, which indexes its arrays with `next`.
  if (next >= c->code_length) {
    LogError("[Validate Chunk] : code falls off end at ip=%u\n", ip);
    return false;
  }
  return Flow(w, ip, next, d + StackChange(at), h);
}

bool StackPass(const Chunk* c, Work* w) {
  // The entry instruction starts at depth 0 with no try block open. ValidateOneChunk has already
  // refused empty code, so offset 0 exists. The handler and pending entries need no clearing,
  // since both are written before they are read.
  for (uint32_t i = 0; i < c->code_length; i++) w->depth[i] = NO_DEPTH;
  w->depth[0] = 0;
  w->handler[0] = NO_HANDLER;
  w->pending[0] = 0;
  w->pending_count = 1;
  w->max_depth = 0;
  // Ends because each offset is queued at most once, loops included: a backward jump to a known
  // start is compared, not queued again.
  while (w->pending_count) {
    uint32_t ip = w->pending[--w->pending_count];
    int32_t d = w->depth[ip];
    // Depth is taken on entry to each instruction. What an instruction leaves behind is counted on
    // entry to its successor.
    if (d > w->max_depth) w->max_depth = d;
    if (!FollowInstruction(c, w, ip, d, w->handler[ip])) return false;
  }
  return true;
}

// ---- Constant pool ---------------------------------------------------------

struct HashedConstant {
  uint64_t hash;
  uint16_t index;
};

int CompareHashedConstants(const void* a, const void* b) {
  return CompareNameHashes(static_cast<const HashedConstant*>(a)->hash, static_cast<const HashedConstant*>(b)->hash);
}

// Refuses two different strings with the same hash in one pool; the same text stored twice is
// allowed. Sorting puts equal hashes side by side, so comparing neighbours is enough: if all
// neighbours in a run match, the whole run is one text.
bool CheckCollisions(const Chunk* c) {
  uint32_t strings = 0;
  for (uint32_t i = 0; i < c->const_count; i++) strings += IsStringConstant(c, i);
  if (strings < 2) return true;
  HashedConstant* pairs = static_cast<HashedConstant*>(AllocArray(sizeof(HashedConstant), strings));
  // Without memory for the check the chunk is refused, not passed unchecked.
  if (!pairs) return false;
  uint32_t count = 0;
  for (uint32_t i = 0; i < c->const_count; i++)
    if (IsStringConstant(c, i))
      pairs[count++] = HashedConstant{StringHashOf(AsObject(c->constants[i])), static_cast<uint16_t>(i)};
  std::qsort(pairs, count, sizeof(HashedConstant), CompareHashedConstants);
  bool ok = true;
  for (uint32_t i = 1; i < count && ok; i++) {
    if (pairs[i].hash != pairs[i - 1].hash) continue;
    const HeapObject* a = AsObject(c->constants[pairs[i - 1].index]);
    const HeapObject* b = AsObject(c->constants[pairs[i].index]);
    if (a->length != b->length || std::memcmp(StringText(a), StringText(b), a->length) != 0) {
      LogError("[Validate Chunk] : const pool hash collision: '%s' vs '%s'\n", StringText(a), StringText(b));
      ok = false;
    }
  }
  std::free(pairs);
  return ok;
}

// ---- One chunk -------------------------------------------------------------

int ValidateOneChunk(Chunk* c, int32_t depth) {
  // Tested before everything else, so the limit holds for null and already validated chunks too.
  if (depth > MAX_CHUNK_NESTING) {
    LogError("[Validate Chunk] : function nesting exceeds %d\n", MAX_CHUNK_NESTING);
    return CHUNK_VISIT_FAIL;
  }
  if (!c) {
    LogError("[Validate Chunk] : chunk is empty\n");
    return CHUNK_VISIT_FAIL;
  }
  // SKIP counts as success, but the walk does not enter this chunk's constants again.
  if (c->validated) return CHUNK_VISIT_SKIP;
  if (!c->code || c->code_length == 0) {
    LogError("[Validate Chunk] : chunk has no code\n");
    return CHUNK_VISIT_FAIL;
  }
  if (c->const_count > 0 && !c->constants) {
    LogError("[Validate Chunk] : chunk has const_count=%u but constants is empty\n", c->const_count);
    return CHUNK_VISIT_FAIL;
  }
  if (!CheckCollisions(c)) return CHUNK_VISIT_FAIL;

  // Zeroed so that FreeWork may run whichever of the allocations below fails.
  Work w{};
  const uint32_t n = c->code_length;
  w.starts = static_cast<uint8_t*>(AllocArray(1, n));
  w.depth = static_cast<int32_t*>(AllocArray(sizeof(int32_t), n));
  w.handler = static_cast<uint32_t*>(AllocArray(sizeof(uint32_t), n));
  w.pending = static_cast<uint32_t*>(AllocArray(sizeof(uint32_t), n));
  // The chain stops at the first failure, so no pass runs on data an earlier one has refused.
  bool ok = w.starts && w.depth && w.handler && w.pending && OperandPass(c, &w) && TargetPass(c, &w) &&
            StackPass(c, &w);
  if (ok) {
    // Depths above MAX_STACK_RECORDED are stored as that limit, so a record equal to it means "at
    // least this much".
    c->max_stack = static_cast<uint16_t>(
        static_cast<uint32_t>(w.max_depth) > MAX_STACK_RECORDED ? MAX_STACK_RECORDED : w.max_depth);
    // Set before the walk enters the chunk's constants. A chunk that its own constants lead back
    // to is therefore skipped on the second visit instead of being walked forever.
    c->validated = 1;
  }
  FreeWork(&w);
  return ok ? CHUNK_VISIT_DESCEND : CHUNK_VISIT_FAIL;
}

// ---- The walk over nested chunks -------------------------------------------

enum FrameKind : uint8_t { FRAME_CHUNK, FRAME_ARRAY, FRAME_OBJECT, FRAME_CLASS };

// One container being read, with the place to go on from. Frames live on an explicit heap stack,
// so deep nesting does not use up the native one.
struct WalkFrame {
  void* owner;        // Chunk*, array or object HeapObject*, ClassObject*
  uint32_t position;  // next item; for objects the map position
  int32_t depth;      // nesting depth of the chunk these constants belong to
  uint8_t kind;
  uint8_t level;      // container nesting inside that chunk's constant
};

struct WalkStack {
  WalkFrame* frames;
  uint32_t count;
  uint32_t capacity;
};

// Growing may move the array, so a WalkFrame pointer taken before this call must not be used after
// it.
bool PushFrame(WalkStack* s, WalkFrame frame) {
  if (s->count == s->capacity) {
    uint32_t wanted = s->capacity ? s->capacity * 2 : 32;
    if (!s->frames) {
      s->frames = static_cast<WalkFrame*>(AllocArray(sizeof(WalkFrame), wanted));
      if (!s->frames) return false;
    } else if (!ResizeAccounted(&s->frames, uint64_t(wanted) * sizeof(WalkFrame))) {
      return false;
    }
    s->capacity = wanted;
  }
  s->frames[s->count++] = frame;
  return true;
}

// The next value a frame holds, or false when it is exhausted.
bool NextValue(WalkFrame* f, Value* out) {
  // Moves the frame's own position on, so a container resumes where it stopped once everything
  // below it has been walked.
  switch (f->kind) {
    case FRAME_CHUNK: {
      const Chunk* c = static_cast<const Chunk*>(f->owner);
      if (f->position >= c->const_count) return false;
      *out = c->constants[f->position++];
      return true;
    }
    case FRAME_ARRAY: {
      const HeapObject* a = static_cast<const HeapObject*>(f->owner);
      // Raw items are not Values and cannot lead to a chunk, so such an array counts as exhausted.
      if (ArrayHasRawItems(a) || !ArrayValues(a) || f->position >= a->length) return false;
      *out = ArrayValues(a)[f->position++];
      return true;
    }
    case FRAME_OBJECT: {
      // MapNextEntry is given the position itself to move on, so it is not incremented here.
      MapEntry* e = MapNextEntry(static_cast<PropertyMap*>(f->owner), &f->position);
      if (!e) return false;
      *out = e->value;
      return true;
    }
    case FRAME_CLASS: {
      const ClassObject* k = static_cast<const ClassObject*>(f->owner);
      if (!k->members || f->position >= k->member_count) return false;
      *out = k->members[f->position++].value;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Compares instead of subtracting, because the difference of two 64-bit hashes does not fit an
// int.
int CompareNameHashes(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Visits the root, then everything its constants lead to, depth first. The visitor decides for
// each chunk: FAIL ends the walk with 0, SKIP leaves its constants alone, and DESCEND puts it on
// the stack. Returns 1 when nothing failed, including when the root itself is skipped.
int WalkChunkTree(Chunk* root, int32_t depth, ChunkVisitor visit, const char* prefix) {
  int first = visit(root, depth);
  if (first != CHUNK_VISIT_DESCEND) return first != CHUNK_VISIT_FAIL;
  WalkStack s{};
  bool ok = PushFrame(&s, WalkFrame{root, 0, depth, FRAME_CHUNK, 0});
  while (ok && s.count) {
    // Fetched again in every round, since a push may have moved the frames.
    WalkFrame* top = &s.frames[s.count - 1];
    Value v;
    if (!NextValue(top, &v)) {
      s.count--;
      continue;
    }
    if (!IsHeapValue(v)) continue;
    const int32_t owner_depth = top->depth;
    const uint8_t level = top->level;
    HeapObject* o = AsObject(v);
    uint8_t kind;
    void* owner;
    if (o->type == TYPE_FUNCTION) {
      Chunk* inner = FunctionOf(v)->chunk;
      if (!inner) continue;
      // A nested function is one level deeper than the chunk holding it, however many arrays,
      // objects or classes lie between. Its container level starts again at 0.
      int r = visit(inner, owner_depth + 1);
      if (r == CHUNK_VISIT_FAIL) ok = false;
      if (r == CHUNK_VISIT_DESCEND) ok = PushFrame(&s, WalkFrame{inner, 0, owner_depth + 1, FRAME_CHUNK, 0});
      continue;
    } else if (IsArray(v) && !ArrayHasRawItems(o)) {
      kind = FRAME_ARRAY;
      owner = o;
    } else if (o->type == TYPE_OBJECT) {
      kind = FRAME_OBJECT;
      // The frame owns a reference to the property map, not to the object, and NextValue casts it
      // back as such.
      owner = ObjectMapOf(v);
      if (!owner) continue;
    } else if (o->type == TYPE_CLASS) {
      kind = FRAME_CLASS;
      owner = ClassOf(v);
    } else {
      continue;
    }
    // A chunk's frame has level 0 and a container directly in its constants level 1, so
    // MAX_CONSTANT_NESTING containers may lie inside each other and one more fails. The limit also
    // ends the walk when containers refer to each other in a circle, since visited containers are
    // not remembered.
    if (level >= MAX_CONSTANT_NESTING) {
      LogError("%sconstants nested deeper than %d\n", prefix, MAX_CONSTANT_NESTING);
      ok = false;
      break;
    }
    ok = PushFrame(&s, WalkFrame{owner, 0, owner_depth, kind, static_cast<uint8_t>(level + 1)});
  }
  std::free(s.frames);
  return ok ? 1 : 0;
}

int ValidateChunk(Chunk* chunk, int32_t depth) {
  return WalkChunkTree(chunk, depth, ValidateOneChunk, "[Validate Chunk] : ");
}

// Linking starts only when the whole tree has passed. The result is 1 only if both steps succeed.
int ValidateAndLinkChunk(Chunk* chunk) { return ValidateChunk(chunk, 0) && LinkChunk(chunk); }

}  // namespace kestro
