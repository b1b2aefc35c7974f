// Instruction lengths and sub-operand names over the opcode table.
#include "compiler/opcodes.h"

namespace kestro {

namespace {

// Full lengths of the fixed-length opcodes (0 for the two with a tail),
// built once from the table so that the common case is one load.
struct LengthTable {
  uint8_t bytes[256];
};

constexpr LengthTable BuildLengths() {
  LengthTable t{};
  for (uint32_t i = 0; i < OPCODE_COUNT; i++) t.bytes[i] = OPCODE_INFO[i].length;
  t.bytes[OP_JUMP_TABLE] = 0;
  t.bytes[OP_FN_CAPTURE] = 0;
  return t;
}

constexpr LengthTable LENGTHS = BuildLengths();

const char* const ARITH_OP_NAMES[ARITH_SUBOP_COUNT] = {"ADD", "SUB", "MUL", "DIV", "MOD", "POW",
                                                       "AND", "OR",  "XOR", "SHL", "SHR", "USHR"};

}  // namespace

uint32_t InstructionLength(const uint8_t* code, uint32_t code_length, uint32_t offset) {
  if (!code || offset >= code_length) return 0;
  uint8_t op = code[offset];
  uint32_t fixed = LENGTHS.bytes[op];
  if (fixed) return fixed;
  if (op == OP_JUMP_TABLE) {
    // opcode, i32 min, i32 max, u8 n, n case targets, default target. A
    // table is at least 12 bytes, so one whose count byte is the last byte
    // of the code is cut off as surely as one without a count byte.
    if (uint64_t(offset) + 10 >= code_length) return 0;
    return 12 + 2u * code[offset + 9];
  }
  if (op == OP_FN_CAPTURE) {
    // opcode, u16 function constant, u8 n, n x (u16 name, u8 slot)
    if (uint64_t(offset) + 3 >= code_length) return 0;
    return 4 + 3u * code[offset + 3];
  }
  return 0;  // above 197
}

const char* ArithOpName(uint32_t op) { return op < ARITH_SUBOP_COUNT ? ARITH_OP_NAMES[op] : "?"; }

}  // namespace kestro
