// The bytecode instruction set: the one opcode table (an X-macro list of
// name, number, byte length, stack effect, flags and operand kinds) that the
// compiler, the validator, the interpreter's dispatch table and the
// disassembler are all built from, plus the instruction-length function and
// the little-endian operand readers every bytecode walker uses.
//
// An instruction is one opcode byte (0..197) followed by its operands,
// packed with no alignment, multi-byte operands little-endian. Because
// packages carry bytecode, every number, length and operand order below is
// a file format.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/compare.h"

namespace kestro {

inline constexpr uint32_t OPCODE_COUNT = 198;

// ---- Operand kinds ---------------------------------------------------------
// The width of each kind is fixed (OperandWidth) except for the two
// variable tails, whose entry count is the preceding OPK_COUNT8 byte.
enum OperandKind : uint8_t {
  OPK_NONE = 0,
  OPK_CONST,           // u16 constant-pool index (any kind of constant)
  OPK_STR_CONST,       // u16 constant-pool index that must name a string
  OPK_LOCAL,           // u8 local slot, under the common slot check (0..127)
  OPK_LOCAL_OWN,       // u8 local slot that its opcode checks with its own message
  OPK_LOCAL_OPT,       // u8 local slot, or 255 for none (FOREACH's second variable)
  OPK_INDEX_LIT,       // u8 literal element index
  OPK_ARGC,            // u8 argument count (0..16)
  OPK_COUNT8,          // u8 count (CONCAT_N operands, JUMP_TABLE cases, FN_CAPTURE captures)
  OPK_COUNT16,         // u16 count (BUILD_OBJECT pairs, BUILD_ARRAY items)
  OPK_I8,              // signed immediates
  OPK_I16,
  OPK_I32,
  OPK_CODE_POINT,      // u32 character code point
  OPK_ARITH_OP,        // u8 arithmetic sub-operand (ARITH_* values)
  OPK_CMP,             // u8 comparison sub-operand (CMP_* values)
  OPK_JUMP_FWD,        // u16 forward offset from the end of the instruction
  OPK_JUMP_BACK,       // u16 backward offset from the end of the instruction
  OPK_JUMP_ABS,        // u16 absolute code offset
  OPK_CASE_TARGETS,    // n x u16 absolute case targets (JUMP_TABLE)
  OPK_CAPTURES,        // n x (u16 name const, u8 parent slot) (FN_CAPTURE)
  OPK_FIELD_SLOT,      // u16 field slot of a class layout (run-time forms)
  OPK_MEMBER_SLOT,     // u16 member slot of a class layout (run-time forms)
  OPK_BUILTIN_MODULE,  // u8 built-in module index
  OPK_BUILTIN_ENTRY,   // u8 entry index in that module
  OPK_HOST_MODULE_ID,  // u32 low half of the host module name's hash
  OPK_HOST_FUNCTION_ID,// u32 low half of the host function name's hash
  OPK_CACHE_MODE,      // u8 inline-cache word
  OPK_CACHE_GUARD,     // u32 inline-cache word
  OPK_CACHE_SLOT,      // u16 inline-cache word
  OPK_TYPE_HINT,       // u16 TypeMask bits of a typed array literal, 0 for plain
  OPK_ATTRIBUTES,      // u32 export attribute word
  OPK_LINE,            // u16 source line
  OPK_CODE16,          // u16 breakpoint code
  OPK_TRY_KIND,        // u8 0 return, 1 break, 2 continue
  OPK_LEVELS,          // u8 number of try blocks left
};

// Bytes of one operand of a kind; 0 for the variable tails and OPK_NONE.
constexpr uint32_t OperandWidth(uint8_t kind) {
  switch (kind) {
    case OPK_LOCAL:
    case OPK_LOCAL_OWN:
    case OPK_LOCAL_OPT:
    case OPK_INDEX_LIT:
    case OPK_ARGC:
    case OPK_COUNT8:
    case OPK_I8:
    case OPK_ARITH_OP:
    case OPK_CMP:
    case OPK_BUILTIN_MODULE:
    case OPK_BUILTIN_ENTRY:
    case OPK_CACHE_MODE:
    case OPK_TRY_KIND:
    case OPK_LEVELS:
      return 1;
    case OPK_CONST:
    case OPK_STR_CONST:
    case OPK_COUNT16:
    case OPK_I16:
    case OPK_JUMP_FWD:
    case OPK_JUMP_BACK:
    case OPK_JUMP_ABS:
    case OPK_FIELD_SLOT:
    case OPK_MEMBER_SLOT:
    case OPK_CACHE_SLOT:
    case OPK_TYPE_HINT:
    case OPK_LINE:
    case OPK_CODE16:
      return 2;
    case OPK_I32:
    case OPK_CODE_POINT:
    case OPK_HOST_MODULE_ID:
    case OPK_HOST_FUNCTION_ID:
    case OPK_CACHE_GUARD:
    case OPK_ATTRIBUTES:
      return 4;
    default:
      return 0;
  }
}

// Bytes of one entry of a variable tail.
constexpr uint32_t TailEntryWidth(uint8_t kind) {
  return kind == OPK_CASE_TARGETS ? 2 : kind == OPK_CAPTURES ? 3 : 0;
}

// ---- Sub-operands ----------------------------------------------------------
// `op`: 0 ADD .. 11 USHR, the order of the opcodes ADD .. USHR and of
// ArithOp in core/operators.h.
inline constexpr uint8_t ARITH_SUBOP_COUNT = 12;

// `cmp`: ==, !=, <, >, <=, >= (CompareOp of core/compare.h).

// `kind` of TRY_LEAVE.
inline constexpr uint8_t TRY_LEAVE_RETURN = 0;
inline constexpr uint8_t TRY_LEAVE_BREAK = 1;
inline constexpr uint8_t TRY_LEAVE_CONTINUE = 2;

// FOREACH's second slot when the loop has no second variable.
inline constexpr uint8_t FOREACH_NO_SLOT = 255;

// ---- Stack effects ---------------------------------------------------------
// The net change of the operand-stack depth in the validator's model:
// a fixed number; base + scale * (the unsigned operand of `width` bytes at
// `offset` from the instruction start); "end" (control does not fall
// through); or not modelled (run-time forms the validator refuses first).
enum StackKind : uint8_t { STACK_FIXED = 0, STACK_OPERAND, STACK_END, STACK_UNMODELED };

struct StackEffect {
  uint8_t kind;
  int8_t base;
  int8_t scale;
  uint8_t offset;
  uint8_t width;
};

constexpr StackEffect StackFixed(int delta) { return {STACK_FIXED, static_cast<int8_t>(delta), 0, 0, 0}; }
constexpr StackEffect StackByOperand(int base, int scale, int offset, int width) {
  return {STACK_OPERAND, static_cast<int8_t>(base), static_cast<int8_t>(scale), static_cast<uint8_t>(offset),
          static_cast<uint8_t>(width)};
}
inline constexpr StackEffect STACK_END_EFFECT = {STACK_END, 0, 0, 0, 0};
inline constexpr StackEffect STACK_NONE_EFFECT = {STACK_UNMODELED, 0, 0, 0, 0};

// ---- Flags -----------------------------------------------------------------
inline constexpr uint8_t OPF_RUNTIME_FORM = 0x1;  // written only by the interpreter, in place of another opcode
inline constexpr uint8_t OPF_REFUSED = 0x2;       // refused by the validator in its input
inline constexpr uint8_t OPF_HOST_CALL = 0x4;     // PUSH_HOST, CALL0_HOST .. CALL5_HOST (linked to record pointers)

#define KESTRO_RT (OPF_RUNTIME_FORM)
#define KESTRO_RT_REFUSED (OPF_RUNTIME_FORM | OPF_REFUSED)
#define KESTRO_HOST_OPERANDS OPK_HOST_MODULE_ID, OPK_HOST_FUNCTION_ID
#define KESTRO_BUILTIN_OPERANDS OPK_BUILTIN_MODULE, OPK_BUILTIN_ENTRY

// X(name, number, bytes, stack effect, flags, operand kinds...)
// `bytes` is the full length; for JUMP_TABLE and FN_CAPTURE it is the
// length without their variable tail (12 + 2n and 4 + 3n in all).
#define KESTRO_OPCODES(X)                                                                           \
  X(NOP, 0, 1, StackFixed(0), 0)                                                                         \
  X(CONSTANT, 1, 3, StackFixed(+1), 0, OPK_CONST)                                                        \
  X(NIL, 2, 1, StackFixed(+1), 0)                                                                        \
  X(TRUE, 3, 1, StackFixed(+1), 0)                                                                       \
  X(FALSE, 4, 1, StackFixed(+1), 0)                                                                      \
  X(ONE, 5, 1, StackFixed(+1), 0)                                                                        \
  X(NEG_ONE, 6, 1, StackFixed(+1), 0)                                                                    \
  X(IMM8, 7, 2, StackFixed(+1), 0, OPK_I8)                                                               \
  X(IMM16, 8, 3, StackFixed(+1), 0, OPK_I16)                                                             \
  X(IMM32, 9, 5, StackFixed(+1), 0, OPK_I32)                                                             \
  X(IMM_CHAR, 10, 5, StackFixed(+1), 0, OPK_CODE_POINT)                                                  \
  X(POP, 11, 1, StackFixed(-1), 0)                                                                       \
  X(DUP, 12, 1, StackFixed(+1), 0)                                                                       \
  X(NEG, 13, 1, StackFixed(0), 0)                                                                        \
  X(NOT, 14, 1, StackFixed(0), 0)                                                                        \
  X(BITNOT, 15, 1, StackFixed(0), 0)                                                                     \
  X(ADD, 16, 1, StackFixed(-1), 0)                                                                       \
  X(SUB, 17, 1, StackFixed(-1), 0)                                                                       \
  X(MUL, 18, 1, StackFixed(-1), 0)                                                                       \
  X(DIV, 19, 1, StackFixed(-1), 0)                                                                       \
  X(MOD, 20, 1, StackFixed(-1), 0)                                                                       \
  X(POW, 21, 1, StackFixed(-1), 0)                                                                       \
  X(AND, 22, 1, StackFixed(-1), 0)                                                                       \
  X(OR, 23, 1, StackFixed(-1), 0)                                                                        \
  X(XOR, 24, 1, StackFixed(-1), 0)                                                                       \
  X(SHL, 25, 1, StackFixed(-1), 0)                                                                       \
  X(SHR, 26, 1, StackFixed(-1), 0)                                                                       \
  X(USHR, 27, 1, StackFixed(-1), 0)                                                                      \
  X(IS_NIL, 28, 1, StackFixed(0), 0)                                                                     \
  X(IS_NOT_NIL, 29, 1, StackFixed(0), 0)                                                                 \
  X(EQUAL, 30, 1, StackFixed(-1), 0)                                                                     \
  X(NOT_EQUAL, 31, 1, StackFixed(-1), 0)                                                                 \
  X(LESS, 32, 1, StackFixed(-1), 0)                                                                      \
  X(LESS_EQUAL, 33, 1, StackFixed(-1), 0)                                                                \
  X(GREATER, 34, 1, StackFixed(-1), 0)                                                                   \
  X(GREATER_EQUAL, 35, 1, StackFixed(-1), 0)                                                             \
  X(APPROX_EQ, 36, 1, StackFixed(-1), 0)                                                                 \
  X(CMP_IS, 37, 1, StackFixed(-1), 0)                                                                    \
  X(JUMP_IF_FALSE, 38, 3, StackFixed(-1), 0, OPK_JUMP_FWD)                                               \
  X(JUMP_IF_TRUE, 39, 3, StackFixed(-1), 0, OPK_JUMP_FWD)                                                \
  X(JUMP, 40, 3, STACK_END_EFFECT, 0, OPK_JUMP_FWD)                                                 \
  X(LOOP, 41, 3, STACK_END_EFFECT, 0, OPK_JUMP_BACK)                                                \
  X(JUMP_TABLE, 42, 12, STACK_END_EFFECT, 0, OPK_I32, OPK_I32, OPK_COUNT8, OPK_CASE_TARGETS,        \
    OPK_JUMP_ABS)                                                                                   \
  X(CMP_JUMP_LL, 43, 6, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_CMP, OPK_JUMP_FWD)                   \
  X(CMP_JUMP_LC, 44, 6, StackFixed(0), 0, OPK_LOCAL, OPK_CMP, OPK_I8, OPK_JUMP_FWD)                      \
  X(DEFINE_GLOBAL, 45, 3, StackFixed(-1), 0, OPK_CONST)                                                  \
  X(GET_GLOBAL, 46, 3, StackFixed(+1), 0, OPK_CONST)                                                     \
  X(SET_GLOBAL, 47, 3, StackFixed(-1), 0, OPK_CONST)                                                     \
  X(GET_LOCAL, 48, 2, StackFixed(+1), 0, OPK_LOCAL)                                                      \
  X(SET_LOCAL, 49, 2, StackFixed(-1), 0, OPK_LOCAL)                                                      \
  X(GET_LOCAL0, 50, 1, StackFixed(+1), 0)                                                                \
  X(GET_LOCAL1, 51, 1, StackFixed(+1), 0)                                                                \
  X(GET_LOCAL2, 52, 1, StackFixed(+1), 0)                                                                \
  X(GET_LOCAL3, 53, 1, StackFixed(+1), 0)                                                                \
  X(SET_LOCAL0, 54, 1, StackFixed(-1), 0)                                                                \
  X(SET_LOCAL1, 55, 1, StackFixed(-1), 0)                                                                \
  X(SET_LOCAL2, 56, 1, StackFixed(-1), 0)                                                                \
  X(SET_LOCAL3, 57, 1, StackFixed(-1), 0)                                                                \
  X(INC_LOCAL, 58, 2, StackFixed(0), 0, OPK_LOCAL)                                                       \
  X(DEC_LOCAL, 59, 2, StackFixed(0), 0, OPK_LOCAL)                                                       \
  X(ARITH_LC, 60, 4, StackFixed(0), 0, OPK_LOCAL, OPK_ARITH_OP, OPK_I8)                                  \
  X(ARITH_LL, 61, 4, StackFixed(0), 0, OPK_LOCAL, OPK_ARITH_OP, OPK_LOCAL)                               \
  X(ARITH_L, 62, 3, StackFixed(-1), 0, OPK_LOCAL, OPK_ARITH_OP)                                          \
  X(ARITH_IMM8, 63, 3, StackFixed(0), 0, OPK_ARITH_OP, OPK_I8)                                           \
  X(ARITH_L_IMM8, 64, 4, StackFixed(+1), 0, OPK_LOCAL, OPK_ARITH_OP, OPK_I8)                             \
  X(ARITH_LL_PUSH, 65, 4, StackFixed(+1), 0, OPK_LOCAL, OPK_ARITH_OP, OPK_LOCAL)                         \
  X(GET_PROPERTY, 66, 3, StackFixed(0), 0, OPK_STR_CONST)                                                \
  X(SET_PROPERTY, 67, 3, StackFixed(-2), 0, OPK_STR_CONST)                                               \
  X(GET_INDEX, 68, 1, StackFixed(-1), 0)                                                                 \
  X(SET_INDEX, 69, 1, StackFixed(-3), 0)                                                                 \
  X(GET_ARR_LC, 70, 3, StackFixed(+1), 0, OPK_LOCAL, OPK_INDEX_LIT)                                      \
  X(GET_ARR_LL, 71, 3, StackFixed(+1), 0, OPK_LOCAL, OPK_LOCAL)                                          \
  X(GET_ARR_LI, 72, 2, StackFixed(0), 0, OPK_LOCAL)                                                      \
  X(GET_INDEX_LOCAL, 73, 2, StackFixed(0), 0, OPK_LOCAL)                                                 \
  X(SET_ARR_LC, 74, 3, StackFixed(-1), 0, OPK_LOCAL, OPK_INDEX_LIT)                                      \
  X(SET_ARR_LL, 75, 3, StackFixed(-1), 0, OPK_LOCAL, OPK_LOCAL)                                          \
  X(SET_ARR_LLC, 76, 4, StackFixed(0), 0, OPK_LOCAL, OPK_INDEX_LIT, OPK_LOCAL)                           \
  X(SET_ARR_LLL, 77, 4, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_LOCAL)                               \
  X(SET_INDEX_LOCAL, 78, 2, StackFixed(-2), 0, OPK_LOCAL)                                                \
  X(ARITH_ELC, 79, 5, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_ARITH_OP, OPK_I8)                      \
  X(ARITH_ELL, 80, 5, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_ARITH_OP, OPK_LOCAL)                   \
  X(ARITH_EIC, 81, 5, StackFixed(0), 0, OPK_LOCAL, OPK_INDEX_LIT, OPK_ARITH_OP, OPK_I8)                  \
  X(ARITH_EIL, 82, 5, StackFixed(0), 0, OPK_LOCAL, OPK_INDEX_LIT, OPK_ARITH_OP, OPK_LOCAL)               \
  X(SET_OBJ_L, 83, 4, StackFixed(-1), 0, OPK_LOCAL, OPK_CONST)                                           \
  X(SET_OBJ_LL, 84, 5, StackFixed(0), 0, OPK_LOCAL, OPK_CONST, OPK_LOCAL)                                \
  X(GET_THIS_PROP, 85, 3, StackFixed(+1), 0, OPK_CONST)                                                  \
  X(SET_THIS_PROP, 86, 3, StackFixed(-1), 0, OPK_CONST)                                                  \
  X(THIS_ARITH_L, 87, 5, StackFixed(0), 0, OPK_CONST, OPK_ARITH_OP, OPK_LOCAL)                           \
  X(THIS_ARITH_C, 88, 5, StackFixed(0), 0, OPK_CONST, OPK_ARITH_OP, OPK_I8)                              \
  X(LOCAL_ARR_LC, 89, 4, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_INDEX_LIT)                          \
  X(LOCAL_ARR_LL, 90, 4, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_LOCAL)                              \
  X(BUILD_OBJECT, 91, 3, StackByOperand(1, -2, 1, 2), 0, OPK_COUNT16)                               \
  X(BUILD_ARRAY, 92, 5, StackByOperand(1, -1, 1, 2), 0, OPK_COUNT16, OPK_TYPE_HINT)                 \
  X(MAKE_CONST, 93, 1, StackFixed(0), 0)                                                                 \
  X(CALL, 94, 2, StackByOperand(0, -1, 1, 1), 0, OPK_ARGC)                                          \
  X(CALL_TYPED, 95, 2, StackByOperand(0, -1, 1, 1), 0, OPK_ARGC)                                    \
  X(CALL_SELF, 96, 2, StackByOperand(1, -1, 1, 1), 0, OPK_ARGC)                                     \
  X(TAIL_SELF, 97, 2, STACK_END_EFFECT, 0, OPK_ARGC)                                                \
  X(TAIL_CALL, 98, 2, STACK_END_EFFECT, 0, OPK_ARGC)                                                \
  X(RETURN, 99, 1, STACK_END_EFFECT, 0)                                                             \
  X(RETURN_NONE, 100, 1, STACK_END_EFFECT, 0)                                                       \
  X(RETURN_NIL, 101, 1, STACK_END_EFFECT, 0)                                                        \
  X(RETURN_L, 102, 2, STACK_END_EFFECT, 0, OPK_LOCAL)                                               \
  X(FN, 103, 3, StackFixed(+1), 0, OPK_CONST)                                                            \
  X(FN_CAPTURE, 104, 4, StackFixed(+1), 0, OPK_CONST, OPK_COUNT8, OPK_CAPTURES)                          \
  X(YIELD, 105, 1, StackFixed(0), 0)                                                                     \
  X(AWAIT, 106, 1, StackFixed(0), 0)                                                                     \
  X(THIS_INVOKE, 107, 4, StackByOperand(1, -1, 3, 1), 0, OPK_STR_CONST, OPK_ARGC)                   \
  X(BIND_THIS, 108, 1, StackFixed(0), 0)                                                                 \
  X(PUSH_BUILTIN, 109, 3, StackFixed(+1), 0, KESTRO_BUILTIN_OPERANDS)                                    \
  X(CALL0_BUILTIN, 110, 3, StackFixed(+1), 0, KESTRO_BUILTIN_OPERANDS)                                   \
  X(CALL1_BUILTIN, 111, 3, StackFixed(0), 0, KESTRO_BUILTIN_OPERANDS)                                    \
  X(CALL2_BUILTIN, 112, 3, StackFixed(-1), 0, KESTRO_BUILTIN_OPERANDS)                                   \
  X(CALL3_BUILTIN, 113, 3, StackFixed(-2), 0, KESTRO_BUILTIN_OPERANDS)                                   \
  X(CALL4_BUILTIN, 114, 3, StackFixed(-3), 0, KESTRO_BUILTIN_OPERANDS)                                   \
  X(CALL5_BUILTIN, 115, 3, StackFixed(-4), 0, KESTRO_BUILTIN_OPERANDS)                                   \
  X(TRY_BEGIN, 116, 6, StackFixed(0), 0, OPK_JUMP_ABS, OPK_LOCAL_OWN, OPK_JUMP_ABS)                      \
  X(TRY_END, 117, 1, StackFixed(0), 0)                                                                   \
  X(CATCH_BEGIN, 118, 1, StackFixed(-1), 0)                                                              \
  X(CATCH_END, 119, 1, StackFixed(0), 0)                                                                 \
  X(FINALLY_BEGIN, 120, 1, StackFixed(0), 0)                                                             \
  X(FINALLY_END, 121, 1, StackFixed(0), 0)                                                               \
  X(TRY_LEAVE, 122, 5, STACK_END_EFFECT, 0, OPK_TRY_KIND, OPK_LEVELS, OPK_JUMP_ABS)                 \
  X(THROW, 123, 1, STACK_END_EFFECT, 0)                                                             \
  X(FOREACH, 124, 7, StackFixed(0), 0, OPK_LOCAL_OWN, OPK_LOCAL_OPT, OPK_LOCAL_OWN, OPK_LOCAL_OWN,       \
    OPK_JUMP_ABS)                                                                                   \
  X(ITER_BEGIN, 125, 5, StackFixed(0), 0, OPK_LOCAL_OWN, OPK_LOCAL_OWN, OPK_JUMP_ABS)                    \
  X(ITER_NEXT, 126, 5, StackFixed(0), 0, OPK_LOCAL_OWN, OPK_LOCAL_OWN, OPK_JUMP_ABS)                     \
  X(LEN, 127, 1, StackFixed(0), 0)                                                                       \
  X(TYPE, 128, 1, StackFixed(0), 0)                                                                      \
  X(IS_ARRAY, 129, 1, StackFixed(0), 0)                                                                  \
  X(IS_OBJECT, 130, 1, StackFixed(0), 0)                                                                 \
  X(HAS_KEY, 131, 1, StackFixed(-1), 0)                                                                  \
  X(TO_STRING, 132, 1, StackFixed(0), 0)                                                                 \
  X(TO_INT, 133, 1, StackFixed(0), 0)                                                                    \
  X(TO_FLOAT, 134, 1, StackFixed(0), 0)                                                                  \
  X(TO_CHAR, 135, 1, StackFixed(0), 0)                                                                   \
  X(TO_I8, 136, 1, StackFixed(0), 0)                                                                     \
  X(TO_U8, 137, 1, StackFixed(0), 0)                                                                     \
  X(TO_I16, 138, 1, StackFixed(0), 0)                                                                    \
  X(TO_U16, 139, 1, StackFixed(0), 0)                                                                    \
  X(TO_I32, 140, 1, StackFixed(0), 0)                                                                    \
  X(TO_U32, 141, 1, StackFixed(0), 0)                                                                    \
  X(EXPORT, 142, 9, StackFixed(0), 0, OPK_CONST, OPK_CONST, OPK_ATTRIBUTES)                              \
  X(NEW, 143, 2, StackByOperand(0, -1, 1, 1), 0, OPK_ARGC)                                          \
  X(SUPER, 144, 1, StackFixed(+1), 0)                                                                    \
  X(GUARD, 145, 1, StackFixed(0), 0)                                                                     \
  X(LINE, 146, 3, StackFixed(0), 0, OPK_LINE)                                                            \
  X(FUNCNAME, 147, 3, StackFixed(0), 0, OPK_CONST)                                                       \
  X(FILENAME, 148, 3, StackFixed(0), 0, OPK_CONST)                                                       \
  X(BREAKPOINT, 149, 3, StackFixed(0), 0, OPK_CODE16)                                                    \
  X(GET_BLK_LC, 150, 3, StackFixed(+1), 0, OPK_LOCAL, OPK_INDEX_LIT)                                     \
  X(GET_BLK_LL, 151, 3, StackFixed(+1), 0, OPK_LOCAL, OPK_LOCAL)                                         \
  X(GET_BLK_LI, 152, 2, StackFixed(0), 0, OPK_LOCAL)                                                     \
  X(SET_BLK_LC, 153, 3, StackFixed(-1), 0, OPK_LOCAL, OPK_INDEX_LIT)                                     \
  X(SET_BLK_LL, 154, 3, StackFixed(-1), 0, OPK_LOCAL, OPK_LOCAL)                                         \
  X(SET_BLK_LLC, 155, 4, StackFixed(0), 0, OPK_LOCAL, OPK_INDEX_LIT, OPK_LOCAL)                          \
  X(SET_BLK_LLL, 156, 4, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_LOCAL)                              \
  X(LOCAL_BLK_LC, 157, 4, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_INDEX_LIT)                         \
  X(LOCAL_BLK_LL, 158, 4, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_LOCAL)                             \
  X(ARITH_BLK_LC, 159, 5, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_ARITH_OP, OPK_I8)                  \
  X(ARITH_BLK_LL, 160, 5, StackFixed(0), 0, OPK_LOCAL, OPK_LOCAL, OPK_ARITH_OP, OPK_LOCAL)               \
  X(ARITH_BLK_IC, 161, 5, StackFixed(0), 0, OPK_LOCAL, OPK_INDEX_LIT, OPK_ARITH_OP, OPK_I8)              \
  X(ARITH_BLK_IL, 162, 5, StackFixed(0), 0, OPK_LOCAL, OPK_INDEX_LIT, OPK_ARITH_OP, OPK_LOCAL)           \
  X(CONCAT, 163, 1, StackFixed(-1), 0)                                                                   \
  X(ARITH_FMA_LLL, 164, 5, StackFixed(0), 0, OPK_LOCAL_OWN, OPK_LOCAL_OWN, OPK_LOCAL_OWN, OPK_LOCAL_OWN) \
  X(INVOKE_INSTANCE, 165, 6, StackByOperand(0, -1, 3, 1), 0, OPK_STR_CONST, OPK_ARGC, OPK_CACHE_SLOT) \
  X(CMP_JUMP_LC32, 166, 9, StackFixed(0), 0, OPK_LOCAL, OPK_CMP, OPK_I32, OPK_JUMP_FWD)                  \
  X(GET_LOCAL_PROP, 167, 4, StackFixed(+1), 0, OPK_LOCAL, OPK_STR_CONST)                                 \
  X(GET_THIS_SLOT, 168, 3, STACK_NONE_EFFECT, KESTRO_RT_REFUSED, OPK_FIELD_SLOT)                    \
  X(SET_THIS_SLOT, 169, 3, STACK_NONE_EFFECT, KESTRO_RT_REFUSED, OPK_FIELD_SLOT)                    \
  X(GET_THIS_CONST, 170, 3, STACK_NONE_EFFECT, KESTRO_RT_REFUSED, OPK_MEMBER_SLOT)                  \
  X(THIS_ARITH_SLOT_L, 171, 5, STACK_NONE_EFFECT, KESTRO_RT_REFUSED, OPK_FIELD_SLOT, OPK_ARITH_OP,   \
    OPK_LOCAL)                                                                                      \
  X(THIS_ARITH_SLOT_C, 172, 5, STACK_NONE_EFFECT, KESTRO_RT_REFUSED, OPK_FIELD_SLOT, OPK_ARITH_OP,   \
    OPK_I8)                                                                                         \
  X(THIS_INVOKE_SLOT, 173, 4, STACK_NONE_EFFECT, KESTRO_RT_REFUSED, OPK_MEMBER_SLOT, OPK_ARGC)      \
  X(GET_THIS_ARR_L, 174, 4, StackFixed(+1), 0, OPK_CONST, OPK_LOCAL)                                     \
  X(GET_THIS_ARR_SLOT_L, 175, 4, StackFixed(+1), KESTRO_RT, OPK_FIELD_SLOT, OPK_LOCAL)                   \
  X(SUPER_INVOKE, 176, 4, StackByOperand(1, -1, 3, 1), 0, OPK_STR_CONST, OPK_ARGC)                  \
  X(CALL_GLOBAL, 177, 4, StackByOperand(1, -1, 3, 1), 0, OPK_STR_CONST, OPK_ARGC)                   \
  X(CONCAT_N, 178, 2, StackByOperand(1, -1, 1, 1), 0, OPK_COUNT8)                                   \
  X(NIL_LOCAL, 179, 2, StackFixed(0), 0, OPK_LOCAL)                                                      \
  X(CALL_WITH_THIS, 180, 2, StackByOperand(-1, -1, 1, 1), 0, OPK_ARGC)                              \
  X(OBJ_ARITH_L, 181, 6, StackFixed(0), 0, OPK_LOCAL, OPK_CONST, OPK_ARITH_OP, OPK_LOCAL)                \
  X(PUSH_HOST, 182, 9, StackFixed(+1), OPF_HOST_CALL, KESTRO_HOST_OPERANDS)                              \
  X(CALL0_HOST, 183, 9, StackFixed(+1), OPF_HOST_CALL, KESTRO_HOST_OPERANDS)                             \
  X(CALL1_HOST, 184, 9, StackFixed(0), OPF_HOST_CALL, KESTRO_HOST_OPERANDS)                              \
  X(CALL2_HOST, 185, 9, StackFixed(-1), OPF_HOST_CALL, KESTRO_HOST_OPERANDS)                             \
  X(CALL3_HOST, 186, 9, StackFixed(-2), OPF_HOST_CALL, KESTRO_HOST_OPERANDS)                             \
  X(CALL4_HOST, 187, 9, StackFixed(-3), OPF_HOST_CALL, KESTRO_HOST_OPERANDS)                             \
  X(CALL5_HOST, 188, 9, StackFixed(-4), OPF_HOST_CALL, KESTRO_HOST_OPERANDS)                             \
  X(INVOKE_MEMBER, 189, 11, StackByOperand(0, -1, 3, 1), 0, OPK_STR_CONST, OPK_ARGC, OPK_CACHE_MODE, \
    OPK_CACHE_GUARD, OPK_CACHE_SLOT)                                                                \
  X(INVOKE_GLOBAL_CACHED, 190, 13, StackByOperand(1, -1, 5, 1), 0, OPK_STR_CONST, OPK_STR_CONST,   \
    OPK_ARGC, OPK_CACHE_MODE, OPK_CACHE_GUARD, OPK_CACHE_SLOT)                                      \
  X(TAIL_THIS_INVOKE, 191, 4, STACK_END_EFFECT, 0, OPK_STR_CONST, OPK_ARGC)                         \
  X(TAIL_THIS_INVOKE_SLOT, 192, 4, STACK_END_EFFECT, KESTRO_RT_REFUSED, OPK_MEMBER_SLOT, OPK_ARGC)  \
  X(SUPER_INVOKE_SLOT, 193, 4, StackByOperand(1, -1, 3, 1), KESTRO_RT_REFUSED, OPK_MEMBER_SLOT,     \
    OPK_ARGC)                                                                                       \
  X(SET_THIS_ARR_L, 194, 4, StackFixed(-1), 0, OPK_CONST, OPK_LOCAL)                                     \
  X(SET_THIS_ARR_SLOT_L, 195, 4, StackFixed(-1), KESTRO_RT, OPK_FIELD_SLOT, OPK_LOCAL)                   \
  X(SET_THIS_ARR_LL, 196, 5, StackFixed(0), 0, OPK_CONST, OPK_LOCAL, OPK_LOCAL)                          \
  X(SET_THIS_ARR_SLOT_LL, 197, 5, StackFixed(0), KESTRO_RT, OPK_FIELD_SLOT, OPK_LOCAL, OPK_LOCAL)

// ---- Opcode numbers --------------------------------------------------------
enum Opcode : uint8_t {
#define KESTRO_OPCODE_ENUM(name, number, ...) OP_##name = number,
  KESTRO_OPCODES(KESTRO_OPCODE_ENUM)
#undef KESTRO_OPCODE_ENUM
};

// ---- The table -------------------------------------------------------------
inline constexpr uint32_t MAX_OPERANDS = 6;

struct OpcodeInfo {
  const char* name;     // the table name, e.g. "CONSTANT"
  uint8_t opcode;
  uint8_t length;       // full length; without the tail for JUMP_TABLE and FN_CAPTURE
  uint8_t flags;        // OPF_*
  uint8_t operand_count;
  StackEffect stack;
  uint8_t operands[MAX_OPERANDS];  // OperandKind, in order after the opcode byte
};

namespace opcode_detail {
template <class... K>
constexpr OpcodeInfo MakeInfo(const char* name, int opcode, int length, StackEffect stack, int flags,
                              K... kinds) {
  static_assert(sizeof...(K) <= MAX_OPERANDS);
  return OpcodeInfo{name,
                    static_cast<uint8_t>(opcode),
                    static_cast<uint8_t>(length),
                    static_cast<uint8_t>(flags),
                    static_cast<uint8_t>(sizeof...(K)),
                    stack,
                    {static_cast<uint8_t>(kinds)...}};
}
}  // namespace opcode_detail

inline constexpr OpcodeInfo OPCODE_INFO[OPCODE_COUNT] = {
#define KESTRO_OPCODE_INFO(name, number, bytes, stack, flags, ...) \
  opcode_detail::MakeInfo(#name, number, bytes, stack, flags __VA_OPT__(, ) __VA_ARGS__),
    KESTRO_OPCODES(KESTRO_OPCODE_INFO)
#undef KESTRO_OPCODE_INFO
};

// The X-macro lists the opcodes in number order with no gaps, so that a
// table built from it in list order (the interpreter's computed-goto
// labels) is indexed by the opcode byte.
namespace opcode_detail {
constexpr bool NumberedInOrder() {
  for (uint32_t i = 0; i < OPCODE_COUNT; i++)
    if (OPCODE_INFO[i].opcode != i) return false;
  return true;
}
constexpr bool FixedPartsMatchLengths() {
  for (uint32_t i = 0; i < OPCODE_COUNT; i++) {
    uint32_t bytes = 1;
    for (uint32_t k = 0; k < OPCODE_INFO[i].operand_count; k++) bytes += OperandWidth(OPCODE_INFO[i].operands[k]);
    if (bytes != OPCODE_INFO[i].length) return false;
  }
  return true;
}
}  // namespace opcode_detail
static_assert(opcode_detail::NumberedInOrder(), "opcode list out of order");
static_assert(opcode_detail::FixedPartsMatchLengths(), "operand widths disagree with a length");

// ---- Little-endian operand access ------------------------------------------
inline uint16_t ReadU16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadU32At(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t ReadU64At(const uint8_t* p) {
  return static_cast<uint64_t>(ReadU32At(p)) | (static_cast<uint64_t>(ReadU32At(p + 4)) << 32);
}
inline int32_t ReadI32At(const uint8_t* p) { return static_cast<int32_t>(ReadU32At(p)); }
inline void WriteU16At(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteU32At(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteU64At(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the little-endian u32 at *position and advances *position by 4.
inline uint32_t ReadOperandU32(const uint8_t* code, uint32_t* position) {
  uint32_t v = ReadU32At(code + *position);
  *position += 4;
  return v;
}

// ---- Queries ---------------------------------------------------------------
inline bool IsValidOpcode(uint32_t op) { return op < OPCODE_COUNT; }

// Byte offset of operand i (in table order) from the instruction start,
// valid for the operands before a variable tail.
constexpr uint32_t OperandOffset(uint8_t op, uint32_t i) {
  uint32_t offset = 1;
  for (uint32_t k = 0; k < i; k++) offset += OperandWidth(OPCODE_INFO[op].operands[k]);
  return offset;
}

// The byte length of the instruction at `offset`, or 0 when the offset is
// at or past the code length, the opcode is above 197, or the count byte
// of FN_CAPTURE (offset + 3) lies at or past the code length, or that of
// JUMP_TABLE (offset + 9) is not followed by another byte. Does not check
// that the rest of the instruction fits.
uint32_t InstructionLength(const uint8_t* code, uint32_t code_length, uint32_t offset);

// The net stack change of the instruction at `instruction` (whose opcode
// is modelled: STACK_FIXED or STACK_OPERAND).
inline int32_t StackChange(const uint8_t* instruction) {
  const StackEffect& s = OPCODE_INFO[instruction[0]].stack;
  if (s.kind != STACK_OPERAND) return s.base;
  uint32_t operand = s.width == 2 ? ReadU16At(instruction + s.offset) : instruction[s.offset];
  return s.base + s.scale * static_cast<int32_t>(operand);
}

// "ADD" .. "USHR" for 0..11, "?" otherwise.
const char* ArithOpName(uint32_t op);

}  // namespace kestro
