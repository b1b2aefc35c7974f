// The opcode table against the instruction-set listing: numbers, names,
// lengths, operand layouts and stack effects of all 198 opcodes, the
// operand kinds the validator's checks rely on, the run-time forms, and
// the instruction-length function.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "compiler/opcodes.h"

namespace kestro {
namespace {

// Compares OPCODE_INFO with a second, textual copy of the instruction set, and runs the length,
// reader and name functions on small hand-made buffers. In the row-by-row test the text columns
// pass through helpers: SplitOperands cuts the operand column, ListedWidth and AllowedKinds turn
// each piece into a byte width and a set of acceptable kinds, and ListedStack turns the stack
// column into a number. The operand and flag tests go the other way: they scan the whole table and
// compare the set found with one written out, so an extra opcode fails just as a missing one does.
// The tests share only constant tables and depend on no order.
struct ListedOpcode {
  // Used directly as the index into OPCODE_INFO, so it has to stay below OPCODE_COUNT.
  int number;
  const char* name;
  // For JUMP_TABLE the 12 is opcode 1, min 4, max 4, count 1 and default target 2; for FN_CAPTURE
  // the 4 is opcode 1, constant 2 and count 1.
  int bytes;  // full length; without the variable tail when `variable`
  bool variable;
  // Comma-separated operands in encoding order, or "-" for none. AllowedKinds matches many of
  // these texts whole, so rewording an operand here can change or lose its kind.
  const char* operands;
  // One of four forms: "end", "-" for an effect the table does not model, a signed number, or a
  // formula over an operand that ListedStack knows by its exact spelling.
  const char* stack;
};

// The instruction-set listing, row by row.
const ListedOpcode LISTING[] = {
    {0, "NOP", 1, false, "-", "0"},
    {1, "CONSTANT", 3, false, "u16 const", "+1"},
    {2, "NIL", 1, false, "-", "+1"},
    {3, "TRUE", 1, false, "-", "+1"},
    {4, "FALSE", 1, false, "-", "+1"},
    {5, "ONE", 1, false, "-", "+1"},
    {6, "NEG_ONE", 1, false, "-", "+1"},
    {7, "IMM8", 2, false, "i8 value", "+1"},
    {8, "IMM16", 3, false, "i16 value", "+1"},
    {9, "IMM32", 5, false, "i32 value", "+1"},
    {10, "IMM_CHAR", 5, false, "u32 code point", "+1"},
    {11, "POP", 1, false, "-", "-1"},
    {12, "DUP", 1, false, "-", "+1"},
    {13, "NEG", 1, false, "-", "0"},
    {14, "NOT", 1, false, "-", "0"},
    {15, "BITNOT", 1, false, "-", "0"},
    {16, "ADD", 1, false, "-", "-1"},
    {17, "SUB", 1, false, "-", "-1"},
    {18, "MUL", 1, false, "-", "-1"},
    {19, "DIV", 1, false, "-", "-1"},
    {20, "MOD", 1, false, "-", "-1"},
    {21, "POW", 1, false, "-", "-1"},
    {22, "AND", 1, false, "-", "-1"},
    {23, "OR", 1, false, "-", "-1"},
    {24, "XOR", 1, false, "-", "-1"},
    {25, "SHL", 1, false, "-", "-1"},
    {26, "SHR", 1, false, "-", "-1"},
    {27, "USHR", 1, false, "-", "-1"},
    {28, "IS_NIL", 1, false, "-", "0"},
    {29, "IS_NOT_NIL", 1, false, "-", "0"},
    {30, "EQUAL", 1, false, "-", "-1"},
    {31, "NOT_EQUAL", 1, false, "-", "-1"},
    {32, "LESS", 1, false, "-", "-1"},
    {33, "LESS_EQUAL", 1, false, "-", "-1"},
    {34, "GREATER", 1, false, "-", "-1"},
    {35, "GREATER_EQUAL", 1, false, "-", "-1"},
    {36, "APPROX_EQ", 1, false, "-", "-1"},
    {37, "CMP_IS", 1, false, "-", "-1"},
    {38, "JUMP_IF_FALSE", 3, false, "u16 offset (forward)", "-1"},
    {39, "JUMP_IF_TRUE", 3, false, "u16 offset (forward)", "-1"},
    {40, "JUMP", 3, false, "u16 offset (forward)", "end"},
    {41, "LOOP", 3, false, "u16 offset (backward)", "end"},
    {42, "JUMP_TABLE", 12, true, "i32 min, i32 max, u8 n, n x u16 case target, u16 default target", "end"},
    {43, "CMP_JUMP_LL", 6, false, "u8 slot_a, u8 slot_b, u8 cmp, u16 offset", "0"},
    {44, "CMP_JUMP_LC", 6, false, "u8 slot, u8 cmp, i8 imm, u16 offset", "0"},
    {45, "DEFINE_GLOBAL", 3, false, "u16 const", "-1"},
    {46, "GET_GLOBAL", 3, false, "u16 const", "+1"},
    {47, "SET_GLOBAL", 3, false, "u16 const", "-1"},
    {48, "GET_LOCAL", 2, false, "u8 slot", "+1"},
    {49, "SET_LOCAL", 2, false, "u8 slot", "-1"},
    {50, "GET_LOCAL0", 1, false, "-", "+1"},
    {51, "GET_LOCAL1", 1, false, "-", "+1"},
    {52, "GET_LOCAL2", 1, false, "-", "+1"},
    {53, "GET_LOCAL3", 1, false, "-", "+1"},
    {54, "SET_LOCAL0", 1, false, "-", "-1"},
    {55, "SET_LOCAL1", 1, false, "-", "-1"},
    {56, "SET_LOCAL2", 1, false, "-", "-1"},
    {57, "SET_LOCAL3", 1, false, "-", "-1"},
    {58, "INC_LOCAL", 2, false, "u8 slot", "0"},
    {59, "DEC_LOCAL", 2, false, "u8 slot", "0"},
    {60, "ARITH_LC", 4, false, "u8 dst, u8 op, i8 imm", "0"},
    {61, "ARITH_LL", 4, false, "u8 dst, u8 op, u8 src", "0"},
    {62, "ARITH_L", 3, false, "u8 dst, u8 op", "-1"},
    {63, "ARITH_IMM8", 3, false, "u8 op, i8 imm", "0"},
    {64, "ARITH_L_IMM8", 4, false, "u8 slot, u8 op, i8 imm", "+1"},
    {65, "ARITH_LL_PUSH", 4, false, "u8 a, u8 op, u8 b", "+1"},
    {66, "GET_PROPERTY", 3, false, "u16 const", "0"},
    {67, "SET_PROPERTY", 3, false, "u16 const", "-2"},
    {68, "GET_INDEX", 1, false, "-", "-1"},
    {69, "SET_INDEX", 1, false, "-", "-3"},
    {70, "GET_ARR_LC", 3, false, "u8 arr, u8 idx", "+1"},
    {71, "GET_ARR_LL", 3, false, "u8 arr, u8 idx", "+1"},
    {72, "GET_ARR_LI", 2, false, "u8 slot", "0"},
    {73, "GET_INDEX_LOCAL", 2, false, "u8 slot", "0"},
    {74, "SET_ARR_LC", 3, false, "u8 arr, u8 idx", "-1"},
    {75, "SET_ARR_LL", 3, false, "u8 arr, u8 idx", "-1"},
    {76, "SET_ARR_LLC", 4, false, "u8 arr, u8 idx, u8 src", "0"},
    {77, "SET_ARR_LLL", 4, false, "u8 arr, u8 idx, u8 src", "0"},
    {78, "SET_INDEX_LOCAL", 2, false, "u8 slot", "-2"},
    {79, "ARITH_ELC", 5, false, "u8 arr, u8 idx, u8 op, i8 imm", "0"},
    {80, "ARITH_ELL", 5, false, "u8 arr, u8 idx, u8 op, u8 src", "0"},
    {81, "ARITH_EIC", 5, false, "u8 arr, u8 idx, u8 op, i8 imm", "0"},
    {82, "ARITH_EIL", 5, false, "u8 arr, u8 idx, u8 op, u8 src", "0"},
    {83, "SET_OBJ_L", 4, false, "u8 obj slot, u16 key const", "-1"},
    {84, "SET_OBJ_LL", 5, false, "u8 obj slot, u16 key const, u8 src", "0"},
    {85, "GET_THIS_PROP", 3, false, "u16 name const", "+1"},
    {86, "SET_THIS_PROP", 3, false, "u16 name const", "-1"},
    {87, "THIS_ARITH_L", 5, false, "u16 name const, u8 op, u8 src", "0"},
    {88, "THIS_ARITH_C", 5, false, "u16 name const, u8 op, i8 imm", "0"},
    {89, "LOCAL_ARR_LC", 4, false, "u8 dst, u8 arr, u8 idx", "0"},
    {90, "LOCAL_ARR_LL", 4, false, "u8 dst, u8 arr, u8 idx", "0"},
    {91, "BUILD_OBJECT", 3, false, "u16 count (key/value pairs)", "1-2*count"},
    {92, "BUILD_ARRAY", 5, false, "u16 count, u16 element type hint", "1-count"},
    {93, "MAKE_CONST", 1, false, "-", "0"},
    {94, "CALL", 2, false, "u8 argc", "-argc"},
    {95, "CALL_TYPED", 2, false, "u8 argc", "-argc"},
    {96, "CALL_SELF", 2, false, "u8 argc", "1-argc"},
    {97, "TAIL_SELF", 2, false, "u8 argc", "end"},
    {98, "TAIL_CALL", 2, false, "u8 argc", "end"},
    {99, "RETURN", 1, false, "-", "end"},
    {100, "RETURN_NONE", 1, false, "-", "end"},
    {101, "RETURN_NIL", 1, false, "-", "end"},
    {102, "RETURN_L", 2, false, "u8 slot", "end"},
    {103, "FN", 3, false, "u16 const", "+1"},
    {104, "FN_CAPTURE", 4, true, "u16 fn const, u8 n, n x (u16 name const, u8 parent slot)", "+1"},
    {105, "YIELD", 1, false, "-", "0"},
    {106, "AWAIT", 1, false, "-", "0"},
    {107, "THIS_INVOKE", 4, false, "u16 name const, u8 argc", "1-argc"},
    {108, "BIND_THIS", 1, false, "-", "0"},
    {109, "PUSH_BUILTIN", 3, false, "u8 module index, u8 function index", "+1"},
    {110, "CALL0_BUILTIN", 3, false, "u8 module index, u8 function index", "+1"},
    {111, "CALL1_BUILTIN", 3, false, "u8 module index, u8 function index", "0"},
    {112, "CALL2_BUILTIN", 3, false, "u8 module index, u8 function index", "-1"},
    {113, "CALL3_BUILTIN", 3, false, "u8 module index, u8 function index", "-2"},
    {114, "CALL4_BUILTIN", 3, false, "u8 module index, u8 function index", "-3"},
    {115, "CALL5_BUILTIN", 3, false, "u8 module index, u8 function index", "-4"},
    {116, "TRY_BEGIN", 6, false, "u16 catch target, u8 catch slot, u16 finally target", "0"},
    {117, "TRY_END", 1, false, "-", "0"},
    {118, "CATCH_BEGIN", 1, false, "-", "-1"},
    {119, "CATCH_END", 1, false, "-", "0"},
    {120, "FINALLY_BEGIN", 1, false, "-", "0"},
    {121, "FINALLY_END", 1, false, "-", "0"},
    {122, "TRY_LEAVE", 5, false, "u8 kind, u8 levels, u16 target", "end"},
    {123, "THROW", 1, false, "-", "end"},
    {124, "FOREACH", 7, false, "u8 slot1, u8 slot2, u8 iterable slot, u8 index slot, u16 end target", "0"},
    {125, "ITER_BEGIN", 5, false, "u8 slot, u8 end slot, u16 exit target", "0"},
    {126, "ITER_NEXT", 5, false, "u8 slot, u8 end slot, u16 body target", "0"},
    {127, "LEN", 1, false, "-", "0"},
    {128, "TYPE", 1, false, "-", "0"},
    {129, "IS_ARRAY", 1, false, "-", "0"},
    {130, "IS_OBJECT", 1, false, "-", "0"},
    {131, "HAS_KEY", 1, false, "-", "-1"},
    {132, "TO_STRING", 1, false, "-", "0"},
    {133, "TO_INT", 1, false, "-", "0"},
    {134, "TO_FLOAT", 1, false, "-", "0"},
    {135, "TO_CHAR", 1, false, "-", "0"},
    {136, "TO_I8", 1, false, "-", "0"},
    {137, "TO_U8", 1, false, "-", "0"},
    {138, "TO_I16", 1, false, "-", "0"},
    {139, "TO_U16", 1, false, "-", "0"},
    {140, "TO_I32", 1, false, "-", "0"},
    {141, "TO_U32", 1, false, "-", "0"},
    {142, "EXPORT", 9, false, "u16 alias const, u16 name const, u32 attributes", "0"},
    {143, "NEW", 2, false, "u8 argc", "-argc"},
    {144, "SUPER", 1, false, "-", "+1"},
    {145, "GUARD", 1, false, "-", "0"},
    {146, "LINE", 3, false, "u16 line", "0"},
    {147, "FUNCNAME", 3, false, "u16 const", "0"},
    {148, "FILENAME", 3, false, "u16 const", "0"},
    {149, "BREAKPOINT", 3, false, "u16 code", "0"},
    {150, "GET_BLK_LC", 3, false, "u8 blk, u8 idx", "+1"},
    {151, "GET_BLK_LL", 3, false, "u8 blk, u8 idx", "+1"},
    {152, "GET_BLK_LI", 2, false, "u8 slot", "0"},
    {153, "SET_BLK_LC", 3, false, "u8 blk, u8 idx", "-1"},
    {154, "SET_BLK_LL", 3, false, "u8 blk, u8 idx", "-1"},
    {155, "SET_BLK_LLC", 4, false, "u8 blk, u8 idx, u8 src", "0"},
    {156, "SET_BLK_LLL", 4, false, "u8 blk, u8 idx, u8 src", "0"},
    {157, "LOCAL_BLK_LC", 4, false, "u8 dst, u8 blk, u8 idx", "0"},
    {158, "LOCAL_BLK_LL", 4, false, "u8 dst, u8 blk, u8 idx", "0"},
    {159, "ARITH_BLK_LC", 5, false, "u8 blk, u8 idx, u8 op, i8 imm", "0"},
    {160, "ARITH_BLK_LL", 5, false, "u8 blk, u8 idx, u8 op, u8 src", "0"},
    {161, "ARITH_BLK_IC", 5, false, "u8 blk, u8 idx, u8 op, i8 imm", "0"},
    {162, "ARITH_BLK_IL", 5, false, "u8 blk, u8 idx, u8 op, u8 src", "0"},
    {163, "CONCAT", 1, false, "-", "-1"},
    {164, "ARITH_FMA_LLL", 5, false, "u8 dst, u8 a, u8 b, u8 c", "0"},
    {165, "INVOKE_INSTANCE", 6, false, "u16 name const, u8 argc, u16 slot", "-argc"},
    {166, "CMP_JUMP_LC32", 9, false, "u8 slot, u8 cmp, i32 imm, u16 offset", "0"},
    {167, "GET_LOCAL_PROP", 4, false, "u8 obj slot, u16 key const", "+1"},
    {168, "GET_THIS_SLOT", 3, false, "u16 field slot", "-"},
    {169, "SET_THIS_SLOT", 3, false, "u16 field slot", "-"},
    {170, "GET_THIS_CONST", 3, false, "u16 member slot", "-"},
    {171, "THIS_ARITH_SLOT_L", 5, false, "u16 field slot, u8 op, u8 src", "-"},
    {172, "THIS_ARITH_SLOT_C", 5, false, "u16 field slot, u8 op, i8 imm", "-"},
    {173, "THIS_INVOKE_SLOT", 4, false, "u16 member slot, u8 argc", "-"},
    {174, "GET_THIS_ARR_L", 4, false, "u16 name const, u8 index local", "+1"},
    {175, "GET_THIS_ARR_SLOT_L", 4, false, "u16 field slot, u8 index local", "+1"},
    {176, "SUPER_INVOKE", 4, false, "u16 name const, u8 argc", "1-argc"},
    {177, "CALL_GLOBAL", 4, false, "u16 global name const, u8 argc", "1-argc"},
    {178, "CONCAT_N", 2, false, "u8 n", "1-n"},
    {179, "NIL_LOCAL", 2, false, "u8 slot", "0"},
    {180, "CALL_WITH_THIS", 2, false, "u8 argc", "-(argc+1)"},
    {181, "OBJ_ARITH_L", 6, false, "u8 obj slot, u16 key const, u8 op, u8 src", "0"},
    {182, "PUSH_HOST", 9, false, "u32 module id, u32 function id", "+1"},
    {183, "CALL0_HOST", 9, false, "u32 module id, u32 function id", "+1"},
    {184, "CALL1_HOST", 9, false, "u32 module id, u32 function id", "0"},
    {185, "CALL2_HOST", 9, false, "u32 module id, u32 function id", "-1"},
    {186, "CALL3_HOST", 9, false, "u32 module id, u32 function id", "-2"},
    {187, "CALL4_HOST", 9, false, "u32 module id, u32 function id", "-3"},
    {188, "CALL5_HOST", 9, false, "u32 module id, u32 function id", "-4"},
    {189, "INVOKE_MEMBER", 11, false, "u16 name const, u8 argc, u8 mode, u32 guard, u16 slot", "-argc"},
    {190, "INVOKE_GLOBAL_CACHED", 13, false, "u16 global name const, u16 member name const, u8 argc, u8 mode, u32 guard, u16 slot", "1-argc"},
    {191, "TAIL_THIS_INVOKE", 4, false, "u16 name const, u8 argc", "end"},
    {192, "TAIL_THIS_INVOKE_SLOT", 4, false, "u16 member slot, u8 argc", "end"},
    {193, "SUPER_INVOKE_SLOT", 4, false, "u16 member slot, u8 argc", "1-argc"},
    {194, "SET_THIS_ARR_L", 4, false, "u16 name const, u8 index local", "-1"},
    {195, "SET_THIS_ARR_SLOT_L", 4, false, "u16 field slot, u8 index local", "-1"},
    {196, "SET_THIS_ARR_LL", 5, false, "u16 name const, u8 index local, u8 src local", "0"},
    {197, "SET_THIS_ARR_SLOT_LL", 5, false, "u16 field slot, u8 index local, u8 src local", "0"},
};
// Adding an opcode without adding its row stops the build here, before any test runs.
static_assert(sizeof(LISTING) / sizeof(LISTING[0]) == OPCODE_COUNT);

// Splits at commas outside parentheses only, so a repeated group stays in one piece. FN_CAPTURE's
// text gives three parts: "u16 fn const", "u8 n" and "n x (u16 name const, u8 parent slot)".
std::vector<std::string> SplitOperands(const std::string& text) {
  std::vector<std::string> parts;
  // Without this the dash would come back as one operand, and each opcode without operands would
  // fail the operand count check.
  if (text == "-") return parts;
  size_t start = 0;
  int depth = 0;
  // The loop runs one step past the last character so that the final part, which has no comma
  // after it, is pushed too. The bounds tests in front of the parenthesis checks go with that
  // extra step.
  for (size_t i = 0; i <= text.size(); i++) {
    if (i < text.size() && text[i] == '(') depth++;
    if (i < text.size() && text[i] == ')') depth--;
    if (i == text.size() || (text[i] == ',' && depth == 0)) {
      // The separator is a comma and a space, so each part after the first starts with a space; it
      // is stripped because the later comparisons match from the first character.
      std::string part = text.substr(start, i - start);
      while (!part.empty() && part[0] == ' ') part.erase(0, 1);
      parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

// Giving rfind the position 0 lets it match only at the start of the string, so it does not search
// the rest.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Reads the encoded size from the type prefix. For JUMP_TABLE the widths are 4, 4, 1, 0 and 2,
// which with the opcode byte make the listed 12.
uint32_t ListedWidth(const std::string& operand) {
  // A repeated tail counts as 0 because its size depends on the count byte in the code; the
  // table's fixed length leaves it out as well.
  if (StartsWith(operand, "n x")) return 0;
  if (StartsWith(operand, "u8") || StartsWith(operand, "i8")) return 1;
  if (StartsWith(operand, "u16") || StartsWith(operand, "i16")) return 2;
  if (StartsWith(operand, "u32") || StartsWith(operand, "i32")) return 4;
  // No listed type is this wide, so a row with an unknown prefix shows up as a width mismatch
  // instead of passing as 0.
  return 99;
}

// The opcodes whose `idx` operand is a literal index rather than a local.
const std::set<std::string> LITERAL_INDEX_OPCODES = {
    "GET_ARR_LC", "SET_ARR_LC",   "SET_ARR_LLC",  "ARITH_EIC",    "ARITH_EIL",    "LOCAL_ARR_LC",
    "GET_BLK_LC", "SET_BLK_LC",   "SET_BLK_LLC",  "LOCAL_BLK_LC", "ARITH_BLK_IC", "ARITH_BLK_IL"};

// The operand kinds a listed operand may have.
std::set<int> AllowedKinds(const std::string& opcode, const std::string& operand) {
  // The listing only says that a byte is a slot, so any of the three local kinds is accepted here.
  // CommonLocalSlotOperands pins down which operands have the plain OPK_LOCAL kind.
  const std::set<int> locals = {OPK_LOCAL, OPK_LOCAL_OWN, OPK_LOCAL_OPT};
  // Both tail forms are tested first because their text also holds words that later tests look
  // for: the capture group contains "const" and the case list contains "target".
  if (StartsWith(operand, "n x (")) return {OPK_CAPTURES};
  if (StartsWith(operand, "n x u16 case")) return {OPK_CASE_TARGETS};
  // The listing does not say whether a constant must be a string, so both kinds pass;
  // ConstantIndexOperands tells the two apart.
  if (Contains(operand, "const")) return {OPK_CONST, OPK_STR_CONST};
  if (operand == "u16 field slot") return {OPK_FIELD_SLOT};
  if (operand == "u16 member slot") return {OPK_MEMBER_SLOT};
  // The match is on the whole text, so it takes only the two-byte "u16 slot" at the end of the
  // cached invokes. "u8 slot" goes on to the local kinds at the bottom.
  if (operand == "u16 slot") return {OPK_CACHE_SLOT};
  if (operand == "u8 mode") return {OPK_CACHE_MODE};
  if (operand == "u32 guard") return {OPK_CACHE_GUARD};
  // The same text has two meanings, so the opcode's name decides: for GET_ARR_LC the byte is the
  // index itself, for GET_ARR_LL it is a local that holds the index.
  if (operand == "u8 idx") return LITERAL_INDEX_OPCODES.count(opcode) ? std::set<int>{OPK_INDEX_LIT} : locals;
  if (operand == "u8 op") return {OPK_ARITH_OP};
  if (operand == "u8 cmp") return {OPK_CMP};
  if (operand == "u8 argc") return {OPK_ARGC};
  if (operand == "u8 n") return {OPK_COUNT8};
  if (StartsWith(operand, "u16 count")) return {OPK_COUNT16};
  if (StartsWith(operand, "i8 ")) return {OPK_I8};
  if (StartsWith(operand, "i16 ")) return {OPK_I16};
  if (StartsWith(operand, "i32 ")) return {OPK_I32};
  if (operand == "u32 code point") return {OPK_CODE_POINT};
  // The backward form has to be tested before the general prefix below, which would otherwise
  // report LOOP as a forward jump. An offset with no direction, as in CMP_JUMP_LL, counts as
  // forward.
  if (operand == "u16 offset (backward)") return {OPK_JUMP_BACK};
  if (StartsWith(operand, "u16 offset")) return {OPK_JUMP_FWD};
  // Covers the absolute targets of TRY_BEGIN, TRY_LEAVE, FOREACH, ITER_BEGIN and ITER_NEXT, and
  // the default target of JUMP_TABLE; the case targets were taken out above.
  if (Contains(operand, "target")) return {OPK_JUMP_ABS};
  if (operand == "u8 module index") return {OPK_BUILTIN_MODULE};
  if (operand == "u8 function index") return {OPK_BUILTIN_ENTRY};
  if (operand == "u32 module id") return {OPK_HOST_MODULE_ID};
  if (operand == "u32 function id") return {OPK_HOST_FUNCTION_ID};
  if (operand == "u16 element type hint") return {OPK_TYPE_HINT};
  if (operand == "u32 attributes") return {OPK_ATTRIBUTES};
  if (operand == "u16 line") return {OPK_LINE};
  if (operand == "u16 code") return {OPK_CODE16};
  if (operand == "u8 kind") return {OPK_TRY_KIND};
  if (operand == "u8 levels") return {OPK_LEVELS};
  // Has to stay behind every other u8 test. Moved up, it would accept operands such as "u8 op",
  // "u8 argc" or "u8 kind" as locals.
  if (StartsWith(operand, "u8 ")) return locals;  // slot, dst, src, arr, blk, obj slot, a, b, c, ...
  // An operand that no rule knows gets the empty set, so the caller's count is 0 and the row
  // fails.
  return {};
}

// The listed stack change for an instruction whose formula operand is k.
bool ListedStack(const std::string& text, int k, int* out) {
  // These two texts have no number, so out is left untouched. The caller checks them by kind first
  // and gets here only with numbers and formulas.
  if (text == "end" || text == "-") return false;
  // With k = 5 the formulas give -5 for "-argc", -4 for "1-argc", -9 for "1-2*count" and -6 for
  // "-(argc+1)". What is left goes to stoi, which takes the leading plus of "+1".
  if (text == "-argc") *out = -k;
  else if (text == "1-argc" || text == "1-count" || text == "1-n") *out = 1 - k;
  else if (text == "1-2*count") *out = 1 - 2 * k;
  else if (text == "-(argc+1)") *out = -(k + 1);
  else *out = std::stoi(text);
  return true;
}

// Takes each row through name, length, operands and stack effect. Most checks are EXPECTs, so one
// run reports several mismatches; the ASSERTs guard values that the following lines depend on.
TEST(OpcodeTable, MatchesTheListing) {
  for (const ListedOpcode& row : LISTING) {
    SCOPED_TRACE(row.name);
    // The entry is found by the row's number and not by its position, and the entry's own opcode
    // field must then agree, which catches a table whose entries have shifted.
    const OpcodeInfo& info = OPCODE_INFO[row.number];
    EXPECT_EQ(info.opcode, row.number);
    EXPECT_STREQ(info.name, row.name);
    EXPECT_EQ(info.length, row.bytes);

    // Operand layout: kinds in order, each of the listed width and meaning.
    std::vector<std::string> listed = SplitOperands(row.operands);
    // An ASSERT because the loop indexes info.operands up to the listed count. A mismatch ends the
    // whole test, so the rows after it are not checked in that run.
    ASSERT_EQ(info.operand_count, listed.size());
    for (size_t i = 0; i < listed.size(); i++) {
      SCOPED_TRACE(listed[i]);
      // Width and kind are checked separately: the width shows that the bytes line up, the kind
      // shows that they are read with the right meaning.
      EXPECT_EQ(OperandWidth(info.operands[i]), ListedWidth(listed[i]));
      EXPECT_EQ(AllowedKinds(row.name, listed[i]).count(info.operands[i]), 1u);
    }

    // Stack effect: "end" and "-" by kind, numbers and formulas by value.
    std::string stack = row.stack;
    if (stack == "end") {
      EXPECT_EQ(info.stack.kind, STACK_END);
    } else if (stack == "-") {
      // In the listing these are opcodes 168 to 173, all of them run-time forms that also carry
      // the refused flag.
      EXPECT_EQ(info.stack.kind, STACK_UNMODELED);
    } else {
      // A zeroed instruction with only the opcode set. The longest fixed length in the listing is
      // 13, so 16 bytes hold every opcode's operands.
      uint8_t code[16] = {static_cast<uint8_t>(row.number)};
      // Stays 0 for plain numbers, where ListedStack does not use it.
      int k = 0;
      if (info.stack.kind == STACK_OPERAND) {
        // The formula's operand is the one the listing names in it.
        const char* word = Contains(stack, "argc") ? "argc" : Contains(stack, "count") ? "count" : "u8 n";
        // Operands start right after the opcode byte, and each one passed over adds its width. For
        // CALL_GLOBAL the two-byte name constant moves argc to offset 3; for INVOKE_GLOBAL_CACHED
        // two such constants move it to 5.
        uint32_t offset = 1;
        bool found = false;
        // Stops at the first match, so offset keeps the position of that operand.
        for (size_t i = 0; i < listed.size() && !found; i++) {
          if (Contains(listed[i], word)) {
            found = true;
            EXPECT_EQ(info.stack.offset, offset);
            EXPECT_EQ(info.stack.width, ListedWidth(listed[i]));
          } else {
            offset += ListedWidth(listed[i]);
          }
        }
        // Fails when the table takes the stack effect from an operand although the row lists none
        // with the expected word.
        EXPECT_TRUE(found);
        // Five gives each formula shape a different result, so a table entry with the wrong base
        // or factor cannot match by chance, as it could with 0.
        k = 5;
        code[info.stack.offset] = 5;  // little-endian: the high byte of a u16 stays 0
      }
      int expected = 0;
      ASSERT_TRUE(ListedStack(stack, k, &expected));
      // StackChange works from the instruction bytes, so this tests the table entry and the
      // decoding of the operand together.
      EXPECT_EQ(StackChange(code), expected);
      // When no operand takes part, the base alone has to be the whole change.
      if (info.stack.kind == STACK_FIXED) {
        EXPECT_EQ(info.stack.base, expected);
      }
    }
  }
}

TEST(OpcodeTable, EnumNumbersFollowTheTable) {
  // These samples are checked at compile time. They are spread over the range from 0 to 197, so an
  // entry inserted or removed between two of them shifts the later ones and breaks the build.
  static_assert(OP_NOP == 0 && OP_CONSTANT == 1 && OP_JUMP_TABLE == 42 && OP_RETURN_NONE == 100);
  static_assert(OP_FN_CAPTURE == 104 && OP_TRY_BEGIN == 116 && OP_LINE == 146 && OP_GET_THIS_SLOT == 168);
  static_assert(OP_PUSH_HOST == 182 && OP_INVOKE_GLOBAL_CACHED == 190 && OP_SET_THIS_ARR_SLOT_LL == 197);
  // The arithmetic opcodes are in sub-operand order.
  EXPECT_EQ(OP_USHR - OP_ADD, ARITH_SUBOP_COUNT - 1);
}

// A dispatch table built from the X-macro in list order lines up with the
// opcode bytes, as the interpreter's computed-goto table does.
TEST(OpcodeTable, XMacroBuildsAnIndexedDispatchTable) {
// KESTRO_OPCODES applies the macro it is given to each entry. The variadic part swallows the
// columns not needed here, so a new column in the list does not disturb this test.
#define KESTRO_TEST_NAME(name, number, ...) #name,
  static const char* const NAMES[] = {KESTRO_OPCODES(KESTRO_TEST_NAME)};
#undef KESTRO_TEST_NAME
// A second expansion of the same list yields the numbers, so position, number and name can be
// compared with each other.
#define KESTRO_TEST_NUMBER(name, number, ...) number,
  static const int NUMBERS[] = {KESTRO_OPCODES(KESTRO_TEST_NUMBER)};
#undef KESTRO_TEST_NUMBER
  // An ASSERT because the loop below reads both arrays up to OPCODE_COUNT.
  ASSERT_EQ(sizeof(NAMES) / sizeof(NAMES[0]), OPCODE_COUNT);
  for (uint32_t i = 0; i < OPCODE_COUNT; i++) {
    // The position in the list has to equal the number; otherwise a table indexed by the opcode
    // byte would pick a neighbouring entry.
    EXPECT_EQ(NUMBERS[i], static_cast<int>(i));
    EXPECT_STREQ(NAMES[i], OPCODE_INFO[i].name);
  }
}

// Byte offsets of the operands of one kind, per opcode name.
std::set<std::pair<std::string, uint32_t>> OffsetsOfKinds(std::initializer_list<int> kinds) {
  // Pairs of name and offset in a set make the result independent of table order, and a failure
  // prints the opcode's name.
  std::set<std::pair<std::string, uint32_t>> result;
  for (uint32_t op = 0; op < OPCODE_COUNT; op++) {
    const OpcodeInfo& info = OPCODE_INFO[op];
    if (info.flags & OPF_REFUSED) continue;  // never reaches the operand checks
    for (uint32_t i = 0; i < info.operand_count; i++)
      for (int k : kinds)
        if (info.operands[i] == k) result.insert({info.name, OperandOffset(static_cast<uint8_t>(op), i)});
  }
  return result;
}

// Builds each pairing of a row's offsets with its names: {{1, 2}, {"CMP_JUMP_LL"}} becomes
// (CMP_JUMP_LL, 1) and (CMP_JUMP_LL, 2). An opcode may appear in several rows, since the results
// are merged.
std::set<std::pair<std::string, uint32_t>> Expand(
    std::initializer_list<std::pair<std::initializer_list<uint32_t>, std::initializer_list<const char*>>> rows) {
  std::set<std::pair<std::string, uint32_t>> result;
  for (const auto& row : rows)
    for (const char* name : row.second)
      for (uint32_t offset : row.first) result.insert({name, offset});
  return result;
}

// The common local-slot check covers exactly these operand bytes.
TEST(OpcodeTable, CommonLocalSlotOperands) {
  // Offsets count from the opcode byte: ARITH_ELL holds arr at 1, idx at 2, op at 3 and src at 4,
  // so it is listed under 1, 2 and 4. FOREACH, ITER_BEGIN, ITER_NEXT, TRY_BEGIN and ARITH_FMA_LLL
  // also name slots but are absent here, because theirs have one of the other local kinds.
  auto expected = Expand({
      {{1},
       {"GET_LOCAL", "SET_LOCAL", "INC_LOCAL", "DEC_LOCAL", "GET_ARR_LI", "GET_INDEX_LOCAL", "SET_INDEX_LOCAL",
        "RETURN_L", "GET_BLK_LI", "NIL_LOCAL", "CMP_JUMP_LC", "CMP_JUMP_LC32", "ARITH_LC", "ARITH_L",
        "ARITH_L_IMM8", "GET_ARR_LC", "SET_ARR_LC", "GET_BLK_LC", "SET_BLK_LC", "ARITH_EIC", "ARITH_BLK_IC",
        "SET_OBJ_L", "GET_LOCAL_PROP"}},
      {{1, 2},
       {"CMP_JUMP_LL", "GET_ARR_LL", "SET_ARR_LL", "GET_BLK_LL", "SET_BLK_LL", "ARITH_ELC", "ARITH_BLK_LC",
        "LOCAL_ARR_LC", "LOCAL_BLK_LC"}},
      {{1, 3}, {"ARITH_LL", "ARITH_LL_PUSH", "SET_ARR_LLC", "SET_BLK_LLC"}},
      {{1, 2, 3}, {"SET_ARR_LLL", "SET_BLK_LLL", "LOCAL_ARR_LL", "LOCAL_BLK_LL"}},
      {{1, 2, 4}, {"ARITH_ELL", "ARITH_BLK_LL"}},
      {{1, 4}, {"ARITH_EIL", "ARITH_BLK_IL", "SET_OBJ_LL"}},
      {{1, 5}, {"OBJ_ARITH_L"}},
      {{3}, {"GET_THIS_ARR_L", "GET_THIS_ARR_SLOT_L", "SET_THIS_ARR_L", "SET_THIS_ARR_SLOT_L"}},
      {{3, 4}, {"SET_THIS_ARR_LL", "SET_THIS_ARR_SLOT_LL"}},
      {{4}, {"THIS_ARITH_L"}},
  });
  EXPECT_EQ(OffsetsOfKinds({OPK_LOCAL}), expected);
}

TEST(OpcodeTable, ConstantIndexOperands) {
  // Operands whose constant has the string kind. INVOKE_GLOBAL_CACHED appears twice, for the
  // global's name at 1 and the member's name at 3.
  auto strings = Expand({
      {{1},
       {"GET_PROPERTY", "SET_PROPERTY", "THIS_INVOKE", "SUPER_INVOKE", "CALL_GLOBAL", "TAIL_THIS_INVOKE",
        "INVOKE_INSTANCE", "INVOKE_MEMBER", "INVOKE_GLOBAL_CACHED"}},
      {{2}, {"GET_LOCAL_PROP"}},
      {{3}, {"INVOKE_GLOBAL_CACHED"}},
  });
  EXPECT_EQ(OffsetsOfKinds({OPK_STR_CONST}), strings);
  // The remaining constant operands, with the general kind. The two sets share no operand, so
  // changing an operand from one kind to the other fails both comparisons. The key of SET_OBJ_L
  // belongs here, while the key of GET_LOCAL_PROP at the same offset is in the string set.
  auto any = Expand({
      {{1},
       {"CONSTANT", "DEFINE_GLOBAL", "GET_GLOBAL", "SET_GLOBAL", "GET_THIS_PROP", "SET_THIS_PROP", "FN",
        "FUNCNAME", "FILENAME", "THIS_ARITH_L", "THIS_ARITH_C", "FN_CAPTURE", "GET_THIS_ARR_L", "SET_THIS_ARR_L",
        "SET_THIS_ARR_LL"}},
      {{2}, {"SET_OBJ_L", "SET_OBJ_LL", "OBJ_ARITH_L"}},
      {{1, 3}, {"EXPORT"}},
  });
  EXPECT_EQ(OffsetsOfKinds({OPK_CONST}), any);
}

TEST(OpcodeTable, ArgumentCountOperands) {
  // THIS_INVOKE_SLOT, TAIL_THIS_INVOKE_SLOT and SUPER_INVOKE_SLOT also list an argc at offset 3,
  // but they are refused opcodes, which OffsetsOfKinds leaves out.
  auto expected = Expand({
      {{1}, {"CALL", "CALL_TYPED", "CALL_SELF", "TAIL_SELF", "TAIL_CALL", "NEW", "CALL_WITH_THIS"}},
      {{3}, {"THIS_INVOKE", "SUPER_INVOKE", "CALL_GLOBAL", "TAIL_THIS_INVOKE", "INVOKE_INSTANCE", "INVOKE_MEMBER"}},
      {{5}, {"INVOKE_GLOBAL_CACHED"}},
  });
  EXPECT_EQ(OffsetsOfKinds({OPK_ARGC}), expected);
}

TEST(OpcodeTable, RunTimeFormsKeepTheLengthOfWhatTheyReplace) {
  // Each pair is a run-time form and the opcode it stands in for; GET_THIS_PROP has two forms.
  // Equal lengths let one take the other's place without moving the instructions behind it or
  // upsetting jump offsets.
  const std::pair<int, int> FORMS[] = {
      {OP_GET_THIS_SLOT, OP_GET_THIS_PROP},        {OP_GET_THIS_CONST, OP_GET_THIS_PROP},
      {OP_SET_THIS_SLOT, OP_SET_THIS_PROP},        {OP_THIS_ARITH_SLOT_L, OP_THIS_ARITH_L},
      {OP_THIS_ARITH_SLOT_C, OP_THIS_ARITH_C},     {OP_THIS_INVOKE_SLOT, OP_THIS_INVOKE},
      {OP_TAIL_THIS_INVOKE_SLOT, OP_TAIL_THIS_INVOKE}, {OP_SUPER_INVOKE_SLOT, OP_SUPER_INVOKE},
      {OP_GET_THIS_ARR_SLOT_L, OP_GET_THIS_ARR_L}, {OP_SET_THIS_ARR_SLOT_L, OP_SET_THIS_ARR_L},
      {OP_SET_THIS_ARR_SLOT_LL, OP_SET_THIS_ARR_LL}};
  std::set<int> forms;
  for (auto [form, base] : FORMS) {
    SCOPED_TRACE(OPCODE_INFO[form].name);
    forms.insert(form);
    EXPECT_EQ(OPCODE_INFO[form].length, OPCODE_INFO[base].length);
    EXPECT_EQ(OPCODE_INFO[base].flags & OPF_RUNTIME_FORM, 0);
  }
  // Gathered from the whole table, so a flag on an opcode that FORMS does not mention is noticed
  // too.
  std::set<int> flagged, refused;
  for (uint32_t op = 0; op < OPCODE_COUNT; op++) {
    if (OPCODE_INFO[op].flags & OPF_RUNTIME_FORM) flagged.insert(op);
    if (OPCODE_INFO[op].flags & OPF_REFUSED) refused.insert(op);
  }
  EXPECT_EQ(flagged, forms);
  // Eight of the eleven forms are refused. The other three, GET_THIS_ARR_SLOT_L,
  // SET_THIS_ARR_SLOT_L and SET_THIS_ARR_SLOT_LL, carry only the run-time flag, so their operands
  // do appear in the sets of the tests above.
  EXPECT_EQ(refused, (std::set<int>{168, 169, 170, 171, 172, 173, 192, 193}));
  for (int op : refused) {
    EXPECT_NE(OPCODE_INFO[op].flags & OPF_RUNTIME_FORM, 0);
  }
}

TEST(OpcodeTable, HostCallFlag) {
  for (uint32_t op = 0; op < OPCODE_COUNT; op++) {
    // The range test relies on CALL0_HOST to CALL5_HOST having consecutive numbers, 183 to 188.
    // Comparing both ways also catches a flag set on any other opcode.
    bool host = op == OP_PUSH_HOST || (op >= OP_CALL0_HOST && op <= OP_CALL5_HOST);
    EXPECT_EQ((OPCODE_INFO[op].flags & OPF_HOST_CALL) != 0, host) << OPCODE_INFO[op].name;
  }
}

TEST(InstructionLength, FixedAndVariableLengths) {
  // Every fixed-length opcode at the start of a long enough buffer.
  uint8_t code[32] = {};
  for (uint32_t op = 0; op < OPCODE_COUNT; op++) {
    // These two take their length from a count byte and are checked separately below.
    if (op == OP_JUMP_TABLE || op == OP_FN_CAPTURE) continue;
    code[0] = static_cast<uint8_t>(op);
    EXPECT_EQ(InstructionLength(code, sizeof code, 0), OPCODE_INFO[op].length) << OPCODE_INFO[op].name;
  }

  // The count byte is at offset 9, after the opcode and two i32 values. Three cases of two bytes
  // each on top of the fixed 12 give 18.
  uint8_t table[18] = {OP_JUMP_TABLE};
  table[9] = 3;
  EXPECT_EQ(InstructionLength(table, sizeof table, 0), 18u);
  // Each capture takes three bytes, a u16 constant and a u8 slot, so a count of 2 gives 4 + 2 * 3
  // = 10.
  uint8_t capture[10] = {OP_FN_CAPTURE, 0, 0, 2};
  EXPECT_EQ(InstructionLength(capture, sizeof capture, 0), 10u);
  // Only the count byte has to be present: the rest is the validator's check.
  EXPECT_EQ(InstructionLength(capture, 4, 0), 10u);
}

TEST(InstructionLength, ZeroCases) {
  // Only the first three bytes count as code in the calls below. The highest opcode is 197, so 198
  // is the first number without a table entry.
  uint8_t code[16] = {OP_NOP, 198, 255};
  EXPECT_EQ(InstructionLength(code, 3, 1), 0u);  // above 197
  EXPECT_EQ(InstructionLength(code, 3, 2), 0u);
  EXPECT_EQ(InstructionLength(code, 3, 3), 0u);  // at the code length
  EXPECT_EQ(InstructionLength(code, 3, 9), 0u);  // past it
  // With a length of 0 the offset is already at the end, so the answer has to come without reading
  // through the null pointer.
  EXPECT_EQ(InstructionLength(nullptr, 0, 0), 0u);

  // The count sits at index 9, yet a length of 10 still gives 0: at least one byte must follow the
  // count. From 11 on the full 12 is returned although the buffer is shorter, so a caller has to
  // compare the result with the bytes it has left.
  uint8_t table[16] = {OP_JUMP_TABLE};
  EXPECT_EQ(InstructionLength(table, 9, 0), 0u);   // no count byte
  EXPECT_EQ(InstructionLength(table, 10, 0), 0u);  // the count byte is the last byte
  EXPECT_EQ(InstructionLength(table, 11, 0), 12u);

  // The instruction starts at offset 1, which puts its count byte at index 4. Unlike JUMP_TABLE,
  // it may end on that byte.
  uint8_t capture[8] = {OP_NOP, OP_FN_CAPTURE, 0, 0, 0};
  EXPECT_EQ(InstructionLength(capture, 4, 1), 0u);  // count byte at offset + 3 is missing
  EXPECT_EQ(InstructionLength(capture, 5, 1), 4u);  // no captures: the count byte ends it
}

TEST(OperandReaders, LittleEndian) {
  const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0xFF};
  // ReadOperandU32 moves this cursor on by the four bytes it read; the functions ending in At take
  // a pointer and leave the cursor alone.
  uint32_t position = 0;
  EXPECT_EQ(ReadOperandU32(bytes, &position), 0x12345678u);
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(ReadOperandU32(bytes, &position), 0x9ABCDEF0u);
  EXPECT_EQ(position, 8u);
  EXPECT_EQ(ReadU16At(bytes), 0x5678);
  // The first four bytes form the low half, so the two values read above appear here in swapped
  // order.
  EXPECT_EQ(ReadU64At(bytes), 0x9ABCDEF012345678ull);
  // The top bit is set, so the same bytes that gave a large unsigned number must come out
  // negative.
  EXPECT_EQ(ReadI32At(bytes + 4), static_cast<int32_t>(0x9ABCDEF0u));
  uint8_t out[8];
  WriteU64At(out, 0x0102030405060708ull);
  // The lowest byte is stored first, which mirrors what ReadU64At expects.
  EXPECT_EQ(out[0], 0x08);
  EXPECT_EQ(out[7], 0x01);
}

TEST(OperandNames, ArithOpName) {
  // The same order as opcodes 16 to 27, so sub-operation i has the name of opcode OP_ADD + i.
  const char* expected[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "POW", "AND", "OR", "XOR", "SHL", "SHR", "USHR"};
  for (uint32_t i = 0; i < 12; i++) EXPECT_STREQ(ArithOpName(i), expected[i]);
  // 12 is the first number past the table. Out-of-range values give a printable string and not
  // null, so callers can print the result directly.
  EXPECT_STREQ(ArithOpName(12), "?");
  EXPECT_STREQ(ArithOpName(255), "?");
}

}  // namespace
}  // namespace kestro
