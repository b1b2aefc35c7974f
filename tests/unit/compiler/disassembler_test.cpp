// The bytecode listing: the line format of every operand layout, bad and
// cut-off instructions, nested listings of inner functions and methods,
// whole-chunk limits, the window around an instruction, and host names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "compiler/chunk.h"
#include "compiler/disassembler.h"
#include "compiler/opcodes.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/string.h"
#include "support/heap_fixture.h"
#include "vm/builtins.h"
#include "vm/host_modules.h"

namespace kestro {
namespace {

// Each test builds a chunk byte by byte, lets the disassembler write into memory or captured
// stdout, and compares the text exactly, blanks included. Most tests also check the returned
// offset, because a caller walks the code by it. The fixture frames this with a count of live heap
// cells, taken after the base set-up and compared before the base tear-down. A test therefore has
// to free every chunk it makes. Constants are not released one by one, since FreeChunk on the
// owning chunk has to drop them for the count to balance.
class DisassemblerTest : public test::HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    // The flag is global, so it is cleared on both sides of a test and no state carries over from
    // one test to the next.
    CompileErrorFlag = false;
    // Read only after the base SetUp, so cells that the base itself creates are part of the
    // starting count.
    live_at_start_ = heap_->live_count;
  }
  void TearDown() override {
    // Runs even when an ASSERT_ ended the test early, so a module registered there is not still
    // present in the next test.
    FreeHostModules();
    CompileErrorFlag = false;
    // Has to come before HeapTest::TearDown, while the heap can still be read.
    EXPECT_EQ(heap_->live_count, live_at_start_) << "cells leaked by this test";
    HeapTest::TearDown();
  }
  uint32_t live_at_start_ = 0;
};

// Takes ints so that opcodes and plain operand bytes can stand in one brace list without casts.
// Each value is cut to 8 bits, so negative operands are written as their byte, for example 0xFB
// for -5. The caller owns the chunk and frees it with FreeChunk.
Chunk* ChunkOf(std::initializer_list<int> bytes) {
  Chunk* c = NewChunk();
  for (int b : bytes) EmitByte(c, static_cast<uint8_t>(b));
  return c;
}

void Append(Chunk* c, std::initializer_list<int> bytes) {
  for (int b : bytes) EmitByte(c, static_cast<uint8_t>(b));
}

// What DisassembleInstruction prints, and the offset it returns.
std::string Listing(const Chunk* c, int32_t offset, const DisassemblyOptions* options, int32_t* next = nullptr) {
  char* buffer = nullptr;
  size_t size = 0;
  // The memory stream allocates the buffer itself and sets buffer and size only on a flush or
  // close.
  FILE* out = open_memstream(&buffer, &size);
  int32_t n = DisassembleInstruction(c, offset, out, options);
  // Must come before the string is built, because until then buffer and size need not describe
  // what was printed.
  std::fclose(out);
  // Built from pointer and size rather than as a C string, so a NUL byte inside a printed constant
  // stays in the text.
  std::string text(buffer, size);
  // The buffer of open_memstream belongs to the caller once the stream is closed.
  std::free(buffer);
  if (next) *next = n;
  return text;
}

// The same capture for a whole chunk. The tests pass -1 as the limit to list everything.
// DisassembleChunk's result is the text alone, so there is no next offset to hand out.
std::string ChunkListing(const Chunk* c, int32_t limit, const DisassemblyOptions* options) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  DisassembleChunk(c, limit, out, options);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// "[0000] NAME" with the name in 22 columns.
std::string Head(const char* name) {
  char line[64];
  // The name is padded on the right, so an instruction without operands still ends in blanks: ADD
  // is followed by 19 of them before the newline. A name longer than 22 characters would be
  // printed in full and push the operands to the right.
  std::snprintf(line, sizeof line, "[0000] %-22s", name);
  return line;
}

// One instruction at offset 0 with its full listing. The bytes must form exactly one instruction,
// because their count doubles as the expected next offset.
struct LineCase {
  std::vector<int> bytes;
  std::string expected;
};

// A pool shared by the cases: 0 "count", 1 the int 42, 2 "Point", 3 2.5.
Chunk* WithPool(const std::vector<int>& bytes) {
  Chunk* c = NewChunk();
  for (int b : bytes) EmitByte(c, static_cast<uint8_t>(b));
  // The order of these calls fixes the pool indexes that the cases encode in their operand bytes.
  // Moving one changes the expected text of many cases.
  AddConstant(c, MakeStringCopy("count"));
  AddConstant(c, MakeInt(42));
  AddConstant(c, MakeStringCopy("Point"));
  AddConstant(c, MakeFloat(2.5));
  return c;
}

// Operands of several bytes are little-endian: 0x18 0xFC is 0xFC18, which as a signed 16-bit
// number is -1000. Relative jumps count from the end of the instruction: JUMP_IF_FALSE is 3 bytes
// long, so offset 5 gives target 8, and the 6-byte CMP_JUMP_LL with offset 7 gives 13. JUMP_TABLE
// entries are printed as they are stored, with nothing added.
TEST_F(DisassemblerTest, LineFormatsOfEveryOperandLayout) {
  // Several rows exist for operands that cannot be resolved. Constant 99 is outside the four-entry
  // pool and prints as empty text, while a name operand that is out of range or refers to the int
  // 42 prints as "?". An unknown operator or comparison number also becomes "?". In each of these
  // rows the instruction is still decoded in full and the next offset is right.
  const LineCase CASES[] = {
      {{OP_ADD}, Head("ADD") + "\n"},
      {{OP_IMM8, 0xFB}, Head("IMM8") + " -5\n"},
      {{OP_IMM16, 0x18, 0xFC}, Head("IMM16") + " -1000\n"},
      {{OP_IMM32, 0x60, 0x79, 0xFE, 0xFF}, Head("IMM32") + " -100000\n"},
      {{OP_IMM_CHAR, 'A', 0, 0, 0}, Head("IMM_CHAR") + " A\n"},
      {{OP_JUMP_IF_FALSE, 5, 0}, Head("JUMP_IF_FALSE") + " offset=5 target=[0008]\n"},
      {{OP_JUMP, 0x00, 0x01}, Head("JUMP") + " offset=256 target=[0259]\n"},
      {{OP_JUMP_TABLE, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 3, 10, 0, 20, 0, 30, 0, 40, 0},
       Head("JUMP_TABLE") + " min:-1 max:1 size:3\n        case -1: IP=10\n        case 0: IP=20\n"
                            "        case 1: IP=30\n        default: IP=40\n"},
      {{OP_CMP_JUMP_LL, 1, 2, 2, 7, 0}, Head("CMP_JUMP_LL") + " slot_a=1 < slot_b=2 offset=7 target=[0013]\n"},
      {{OP_CMP_JUMP_LL, 1, 2, 7, 7, 0}, Head("CMP_JUMP_LL") + " slot_a=1 ? slot_b=2 offset=7 target=[0013]\n"},
      {{OP_CMP_JUMP_LC, 3, 5, 0xFE, 4, 0}, Head("CMP_JUMP_LC") + " slot=3 >= -2 offset=4 target=[0010]\n"},
      {{OP_CMP_JUMP_LC32, 1, 0, 0xA0, 0x86, 0x01, 0x00, 2, 0},
       Head("CMP_JUMP_LC32") + " slot=1 == 100000 offset=2 target=[0011]\n"},
      {{OP_GET_LOCAL, 7}, Head("GET_LOCAL") + " slot=7\n"},
      {{OP_NIL_LOCAL, 127}, Head("NIL_LOCAL") + " slot=127\n"},
      {{OP_ARITH_LC, 1, 2, 0xFD}, Head("ARITH_LC") + " dst=1 op=MUL imm=-3\n"},
      {{OP_ARITH_LL, 1, 11, 2}, Head("ARITH_LL") + " dst=1 op=USHR src=2\n"},
      {{OP_ARITH_L, 4, 12}, Head("ARITH_L") + " dst=4 op=?\n"},
      {{OP_ARITH_IMM8, 0, 9}, Head("ARITH_IMM8") + " op=ADD imm=9\n"},
      {{OP_ARITH_L_IMM8, 2, 1, 1}, Head("ARITH_L_IMM8") + " slot=2 op=SUB imm=1\n"},
      {{OP_THIS_ARITH_SLOT_C, 0x2C, 0x01, 0, 0xFF}, Head("THIS_ARITH_SLOT_C") + " slot=300 op=ADD imm=-1\n"},
      {{OP_ARITH_LL_PUSH, 1, 2, 3}, Head("ARITH_LL_PUSH") + " a=1 op=MUL b=3\n"},
      {{OP_THIS_ARITH_SLOT_L, 2, 0, 3, 5}, Head("THIS_ARITH_SLOT_L") + " slot=2 op=DIV src=5\n"},
      {{OP_CONSTANT, 1, 0}, Head("CONSTANT") + " [const 1] 42\n"},
      {{OP_CONSTANT, 3, 0}, Head("CONSTANT") + " [const 3] 2.5\n"},
      {{OP_GET_GLOBAL, 0, 0}, Head("GET_GLOBAL") + " [const 0] count\n"},
      {{OP_CONSTANT, 99, 0}, Head("CONSTANT") + " [const 99] \n"},
      {{OP_THIS_INVOKE, 0, 0, 2}, Head("THIS_INVOKE") + " [const 0] argc=2 count\n"},
      {{OP_INVOKE_INSTANCE, 0, 0, 1, 7, 0}, Head("INVOKE_INSTANCE") + " [const 0] argc=1 slot=7 count\n"},
      {{OP_INVOKE_MEMBER, 0, 0, 1, 2, 4, 3, 2, 1, 9, 0},
       Head("INVOKE_MEMBER") + " [const 0] argc=1 mode=2 guard=16909060 slot=9 count\n"},
      {{OP_INVOKE_GLOBAL_CACHED, 2, 0, 0, 0, 3, 1, 5, 0, 0, 0, 6, 0},
       Head("INVOKE_GLOBAL_CACHED") + " Point.count argc=3 mode=1 guard=5 slot=6\n"},
      {{OP_INVOKE_GLOBAL_CACHED, 2, 0, 1, 0, 3, 1, 5, 0, 0, 0, 6, 0},
       Head("INVOKE_GLOBAL_CACHED") + " Point.? argc=3 mode=1 guard=5 slot=6\n"},
      {{OP_EXPORT, 2, 0, 0, 0, 0x11, 0, 0, 0}, Head("EXPORT") + " name=[0] count as alias=[2] type=0x11 Point\n"},
      {{OP_FUNCNAME, 2, 0}, Head("FUNCNAME") + " \"Point\"\n"},
      {{OP_FILENAME, 1, 0}, Head("FILENAME") + " [const 1]\n"},
      {{OP_FILENAME, 9, 0}, Head("FILENAME") + " [const 9]\n"},
      {{OP_LINE, 12, 0}, Head("LINE") + " line=12\n"},
      {{OP_BREAKPOINT, 3, 0}, Head("BREAKPOINT") + " code=3\n"},
      {{OP_GET_ARR_LC, 1, 2}, Head("GET_ARR_LC") + " arr=1 idx=2\n"},
      {{OP_SET_ARR_LLL, 1, 2, 3}, Head("SET_ARR_LLL") + " arr=1 idx=2 src=3\n"},
      {{OP_ARITH_ELC, 1, 2, 0, 0xFF}, Head("ARITH_ELC") + " arr=1 idx=2 op=ADD imm=-1\n"},
      {{OP_ARITH_ELL, 1, 2, 4, 3}, Head("ARITH_ELL") + " arr=1 idx=2 op=MOD src=3\n"},
      {{OP_ARITH_EIC, 1, 2, 0, 6}, Head("ARITH_EIC") + " arr=1 idx=2(lit) op=ADD imm=6\n"},
      {{OP_ARITH_EIL, 1, 2, 9, 3}, Head("ARITH_EIL") + " arr=1 idx=2(lit) op=SHL src=3\n"},
      {{OP_LOCAL_ARR_LL, 1, 2, 3}, Head("LOCAL_ARR_LL") + " dst=1 arr=2 idx=3\n"},
      {{OP_GET_BLK_LL, 1, 2}, Head("GET_BLK_LL") + " blk=1 idx=2\n"},
      {{OP_SET_BLK_LLC, 1, 2, 3}, Head("SET_BLK_LLC") + " blk=1 idx=2 src=3\n"},
      {{OP_LOCAL_BLK_LC, 1, 2, 3}, Head("LOCAL_BLK_LC") + " dst=1 blk=2 idx=3\n"},
      {{OP_ARITH_BLK_LC, 1, 2, 1, 4}, Head("ARITH_BLK_LC") + " blk=1 idx=2 op=SUB imm=4\n"},
      {{OP_ARITH_BLK_LL, 1, 2, 1, 4}, Head("ARITH_BLK_LL") + " blk=1 idx=2 op=SUB src=4\n"},
      {{OP_ARITH_BLK_IC, 1, 2, 1, 0xFC}, Head("ARITH_BLK_IC") + " blk=1 idx=2(lit) op=SUB imm=-4\n"},
      {{OP_ARITH_BLK_IL, 1, 2, 8, 4}, Head("ARITH_BLK_IL") + " blk=1 idx=2(lit) op=XOR src=4\n"},
      {{OP_SET_OBJ_L, 1, 0, 0}, Head("SET_OBJ_L") + " obj=1 key=count\n"},
      {{OP_GET_LOCAL_PROP, 1, 1, 0}, Head("GET_LOCAL_PROP") + " obj=1 key=?\n"},
      {{OP_SET_OBJ_LL, 1, 0, 0, 2}, Head("SET_OBJ_LL") + " obj=1 key=count src=2\n"},
      {{OP_OBJ_ARITH_L, 1, 0, 0, 1, 3}, Head("OBJ_ARITH_L") + " obj=1 key=count op=SUB src=3\n"},
      {{OP_GET_THIS_PROP, 0, 0}, Head("GET_THIS_PROP") + " this.count\n"},
      {{OP_SET_THIS_PROP, 50, 0}, Head("SET_THIS_PROP") + " this.?\n"},
      {{OP_THIS_ARITH_L, 0, 0, 0, 2}, Head("THIS_ARITH_L") + " this.count op=ADD src=2\n"},
      {{OP_THIS_ARITH_C, 0, 0, 2, 5}, Head("THIS_ARITH_C") + " this.count op=MUL imm=5\n"},
      {{OP_GET_THIS_SLOT, 4, 0}, Head("GET_THIS_SLOT") + " idx=4\n"},
      {{OP_GET_THIS_CONST, 4, 1}, Head("GET_THIS_CONST") + " idx=260\n"},
      {{OP_GET_THIS_ARR_L, 0, 0, 3}, Head("GET_THIS_ARR_L") + " this.count[local 3]\n"},
      {{OP_GET_THIS_ARR_SLOT_L, 2, 0, 3}, Head("GET_THIS_ARR_SLOT_L") + " slot=2 [local 3]\n"},
      {{OP_SET_THIS_ARR_L, 0, 0, 3}, Head("SET_THIS_ARR_L") + " this.count[local 3] = TOS\n"},
      {{OP_SET_THIS_ARR_SLOT_L, 2, 0, 3}, Head("SET_THIS_ARR_SLOT_L") + " slot=2 [local 3] = TOS\n"},
      {{OP_SET_THIS_ARR_LL, 0, 0, 3, 4}, Head("SET_THIS_ARR_LL") + " this.count[local 3] = local 4\n"},
      {{OP_SET_THIS_ARR_SLOT_LL, 2, 0, 3, 4}, Head("SET_THIS_ARR_SLOT_LL") + " slot=2 [local 3] = local 4\n"},
      {{OP_THIS_INVOKE_SLOT, 6, 0, 2}, Head("THIS_INVOKE_SLOT") + " member=6 argc=2\n"},
      {{OP_SUPER_INVOKE_SLOT, 6, 0, 0}, Head("SUPER_INVOKE_SLOT") + " member=6 argc=0\n"},
      {{OP_SUPER_INVOKE, 0, 0, 1}, Head("SUPER_INVOKE") + " super.count argc=1\n"},
      {{OP_CALL_GLOBAL, 2, 0, 0}, Head("CALL_GLOBAL") + " Point(argc=0)\n"},
      {{OP_CALL, 3}, Head("CALL") + " argc=3\n"},
      {{OP_NEW, 2}, Head("OP_NEW") + " argc=2\n"},
      {{OP_BUILD_OBJECT, 2, 0}, Head("BUILD_OBJECT") + " count=2\n"},
      {{OP_BUILD_ARRAY, 3, 0, 0, 0}, Head("BUILD_ARRAY") + " count=3\n"},
      {{OP_BUILD_ARRAY, 3, 0, 0x48, 0}, Head("BUILD_ARRAY") + " count=3  elem=array\n"},
      {{OP_BUILD_ARRAY, 3, 0, 0x0C, 0}, Head("BUILD_ARRAY") + " count=3  elem=int\n"},
      {{OP_BUILD_ARRAY, 3, 0, 0x00, 0x01}, Head("BUILD_ARRAY") + " count=3  elem=block\n"},
      {{OP_BUILD_ARRAY, 3, 0, 0x01, 0}, Head("BUILD_ARRAY") + " count=3  elem=?\n"},
      {{OP_CONCAT_N, 4}, Head("CONCAT_N") + " n=4\n"},
      {{OP_ARITH_FMA_LLL, 1, 2, 3, 4}, Head("ARITH_FMA_LLL") + " L1 = L2 * L3 + L4\n"},
      {{OP_FN_CAPTURE, 5, 0, 2, 0, 0, 1, 2, 0, 3},
       Head("FN_CAPTURE") + " fn=5 captures=2\n       [0] name_const=0 slot=1\n       [1] name_const=2 slot=3\n"},
      {{OP_PUSH_BUILTIN, 5, 200}, Head("PUSH_BUILTIN") + " mod:5 fn:200 -> ???\n"},
      {{OP_CALL3_BUILTIN, 40, 0}, Head("CALL3_BUILTIN") + " mod:40 fn:0 -> ???\n"},
      {{OP_CALL1_HOST, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE},
       Head("CALL1_HOST") + " mod:12345678 fn:deadbeef -> ???\n"},
      {{OP_TRY_BEGIN, 20, 0, 3, 30, 0}, Head("OP_TRY_BEGIN") + " catch=20 catch-slot=3 finally=30\n"},
      {{OP_TRY_LEAVE, 1, 2, 44, 0}, Head("OP_TRY_LEAVE") + " kind=1 levels=2 target=44\n"},
      {{OP_FOREACH, 1, 255, 2, 3, 50, 0}, Head("OP_FOREACH") + " slot1=1 slot2=255 iterable=2 index=3 end=50\n"},
      {{OP_ITER_BEGIN, 1, 2, 9, 0}, Head("OP_ITER_BEGIN") + " slot=1 end-slot=2 exit=9\n"},
      {{OP_ITER_NEXT, 1, 2, 3, 0}, Head("OP_ITER_NEXT") + " slot=1 end-slot=2 body=3\n"},
  };
  // The three options are, in order: show constant values, list nested functions, and the
  // indentation depth in steps of four blanks.
  const DisassemblyOptions show = {1, 0, 0};
  for (const LineCase& t : CASES) {
    // A new chunk for each case keeps the instruction at offset 0, which Head and the expected
    // jump targets rely on.
    Chunk* c = WithPool(t.bytes);
    int32_t next = -1;
    EXPECT_EQ(Listing(c, 0, &show, &next), t.expected);
    // Checked apart from the text, since a line can look right while the decoder steps by the
    // wrong length. The expected line is printed on failure to tell which row it was.
    EXPECT_EQ(next, static_cast<int32_t>(t.bytes.size())) << t.expected;
    FreeChunk(c);
  }
}

TEST_F(DisassemblerTest, LiteralLinesAndDefaultOptions) {
  Chunk* c = WithPool({OP_CONSTANT, 1, 0, OP_RETURN});
  // Null options show constants.
  EXPECT_EQ(Listing(c, 0, nullptr), "[0000] CONSTANT               [const 1] 42\n");
  // With constants hidden the index stays, and so does the blank after the bracket.
  const DisassemblyOptions hide = {0, 0, 0};
  EXPECT_EQ(Listing(c, 0, &hide), "[0000] CONSTANT               [const 1] \n");
  // Depth 2 puts eight blanks in front. Offset 3 is the RETURN that follows the 3-byte CONSTANT.
  const DisassemblyOptions indented = {1, 0, 2};
  EXPECT_EQ(Listing(c, 3, &indented), "        [0003] RETURN                \n");
  FreeChunk(c);
}

TEST_F(DisassemblerTest, LoopTargetIsBehindTheInstruction) {
  Chunk* c = NewChunk();
  // The padding gives the backward jump room. LOOP sits at 40 and ends at 43, and 43 - 30 is 13;
  // at offset 0 the target would be negative.
  for (int i = 0; i < 40; i++) EmitByte(c, OP_NOP);
  Append(c, {OP_LOOP, 30, 0});
  EXPECT_EQ(Listing(c, 40, nullptr), "[0040] LOOP                   offset=30 target=[0013]\n");
  FreeChunk(c);
}

// Runs through the opcode table, so a new opcode is covered without a new row here. The operands
// are all zero and the pool is empty, which means that instructions naming constant 0 must also
// list without one.
TEST_F(DisassemblerTest, EveryOpcodeListsUnderItsNameAndAdvancesByItsLength) {
  for (uint32_t op = 0; op < OPCODE_COUNT; op++) {
    Chunk* c = NewChunk();
    EmitByte(c, static_cast<uint8_t>(op));
    // Two opcodes take their length from a count byte, here 0. JUMP_TABLE then has 12 bytes:
    // opcode, 4 for min, 4 for max, the count and 2 for the default target. FN_CAPTURE has 4:
    // opcode, 2 for the function index and the count.
    uint32_t length = op == OP_JUMP_TABLE ? 12 : op == OP_FN_CAPTURE ? 4 : OPCODE_INFO[op].length;
    // Starts at 1 because the opcode byte is already in place.
    for (uint32_t i = 1; i < length; i++) EmitByte(c, 0);
    int32_t next = -1;
    std::string text = Listing(c, 0, nullptr, &next);
    EXPECT_EQ(next, static_cast<int32_t>(length)) << OPCODE_INFO[op].name;
    // These six are expected with an OP_ prefix in the listing; the others appear under their name
    // in OPCODE_INFO. An opcode whose printed name differs from the table needs an entry here.
    const char* shown = op == OP_TRY_BEGIN   ? "OP_TRY_BEGIN"
                        : op == OP_TRY_LEAVE ? "OP_TRY_LEAVE"
                        : op == OP_FOREACH   ? "OP_FOREACH"
                        : op == OP_ITER_BEGIN ? "OP_ITER_BEGIN"
                        : op == OP_ITER_NEXT ? "OP_ITER_NEXT"
                        : op == OP_NEW       ? "OP_NEW"
                                             : OPCODE_INFO[op].name;
    // rfind with position 0 can match only at the start, so this tests for a prefix. The operand
    // text after the name is not compared.
    EXPECT_EQ(text.rfind(Head(shown), 0), 0u) << text;
    FreeChunk(c);
  }
}

TEST_F(DisassemblerTest, BadOffsetsAndChunks) {
  int32_t next = 0;
  // "(nil)" is how glibc prints a null pointer with %p, so the expected text depends on that C
  // library.
  EXPECT_EQ(Listing(nullptr, 5, nullptr, &next), "[0005] <bad-ip> (chunk (nil), code (nil), len 0)\n");
  // Without a chunk there is no code length to return, so the result is the offset plus one.
  EXPECT_EQ(next, 6);

  Chunk* c = ChunkOf({OP_NOP, OP_NOP, OP_RETURN});
  char expected[160];
  // 3 is the first offset past the code, 7 lies well beyond it, and -1 is printed as "-001" by
  // %04d.
  for (int32_t offset : {3, 7, -1}) {
    std::snprintf(expected, sizeof expected, "[%04d] <bad-ip> (chunk %p, code %p, len 3)\n", offset,
                  static_cast<void*>(c), static_cast<void*>(c->code));
    EXPECT_EQ(Listing(c, offset, nullptr, &next), expected);
    // With a chunk, a bad offset returns the code length, so a loop that runs while the offset is
    // below the length comes to an end.
    EXPECT_EQ(next, 3);
  }
  // No stream: nothing printed, the same results.
  EXPECT_EQ(DisassembleInstruction(c, 9, nullptr, nullptr), 3);
  // A valid offset still gives the real next one: the NOP at 1 is one byte long.
  EXPECT_EQ(DisassembleInstruction(c, 1, nullptr, nullptr), 2);
  EXPECT_EQ(DisassembleInstruction(nullptr, 1, nullptr, nullptr), 2);
  FreeChunk(c);

  // A chunk with no bytes emitted has a null code pointer, so even offset 0 is bad and the result
  // is its length, 0.
  Chunk* empty = NewChunk();
  std::snprintf(expected, sizeof expected, "[0000] <bad-ip> (chunk %p, code (nil), len 0)\n",
                static_cast<void*>(empty));
  EXPECT_EQ(Listing(empty, 0, nullptr, &next), expected);
  EXPECT_EQ(next, 0);
  FreeChunk(empty);
}

// An instruction whose bytes run past the end of the code gets the same line as an unknown opcode,
// and no part of its operands is printed.
TEST_F(DisassemblerTest, TruncatedOrUnknownInstructionsEndTheListing) {
  struct Case {
    std::vector<int> bytes;
    int32_t offset;
    std::string expected;
  };
  // The variable-length rows need the count byte checked against the code that is left. The jump
  // table with count 1 would take 14 bytes but has 10. The capture list with count 2 would take 4
  // + 2 * 3 = 10 but has 7, although its first capture is complete.
  const Case CASES[] = {
      {{OP_NOP, 200}, 1, "[0001] <truncated or unknown opcode 0xC8>\n"},
      {{OP_NOP, 198}, 1, "[0001] <truncated or unknown opcode 0xC6>\n"},
      {{OP_IMM32, 1, 2}, 0, "[0000] <truncated or unknown opcode 0x09>\n"},
      // The count byte is the last byte of the code.
      {{OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, "[0000] <truncated or unknown opcode 0x2A>\n"},
      // The count promises more captures than the code holds.
      {{OP_FN_CAPTURE, 0, 0, 2, 0, 0, 1}, 0, "[0000] <truncated or unknown opcode 0x68>\n"},
  };
  for (const Case& t : CASES) {
    Chunk* c = NewChunk();
    for (int b : t.bytes) EmitByte(c, static_cast<uint8_t>(b));
    int32_t next = -1;
    EXPECT_EQ(Listing(c, t.offset, nullptr, &next), t.expected);
    // The result is the end of the code, so a caller does not try to decode from the middle of a
    // broken instruction.
    EXPECT_EQ(next, static_cast<int32_t>(t.bytes.size()));
    FreeChunk(c);
  }
  Chunk* c = ChunkOf({199});
  // The error line is indented like any other line, by four blanks at depth 1.
  const DisassemblyOptions indented = {1, 0, 1};
  EXPECT_EQ(Listing(c, 0, &indented), "    [0000] <truncated or unknown opcode 0xC7>\n");
  FreeChunk(c);
}

TEST_F(DisassemblerTest, ChunkListingStopsAtTheLimitAndAtBadCode) {
  // The offsets are NOP 0, GET_LOCAL 1, POP 3 and the bad byte 250 at 4. The NOP at 5 must not
  // appear in any listing, since decoding ends at the bad byte.
  Chunk* c = ChunkOf({OP_NOP, OP_GET_LOCAL, 1, OP_POP, 250, OP_NOP});
  const DisassemblyOptions opt = {1, 0, 0};
  // The two-byte GET_LOCAL is listed whole, and the POP at offset 3 is left out.
  EXPECT_EQ(ChunkListing(c, 2, &opt), Head("NOP") + "\n" + "[0001] GET_LOCAL              slot=1\n");
  EXPECT_EQ(ChunkListing(c, -1, &opt), Head("NOP") + "\n" + "[0001] GET_LOCAL              slot=1\n" +
                                           "[0003] POP                   \n" +
                                           "[0004] <truncated or unknown opcode 0xFA>\n");
  // A null chunk gives no text here, unlike the single-instruction call, which prints a <bad-ip>
  // line.
  EXPECT_EQ(ChunkListing(nullptr, -1, &opt), "");
  FreeChunk(c);
}

TEST_F(DisassemblerTest, NestedFunctionsAreListedFourBlanksFurtherIn) {
  // Built from the inside out, because NewFunction takes the finished chunk of its body. From then
  // on the function owns that chunk, so only the outermost one is freed at the end.
  Chunk* innermost = ChunkOf({OP_RETURN_NIL});
  Chunk* inner = ChunkOf({OP_FN, 0, 0, OP_RETURN});
  AddConstant(inner, NewFunction("g", 0, innermost));
  Chunk* outer = ChunkOf({OP_FN, 0, 0, OP_POP, OP_RETURN_NONE});
  AddConstant(outer, NewFunction("f", 0, inner));

  // Constants are hidden here, which shows that the nested listing does not depend on that option.
  const DisassemblyOptions nested = {0, 1, 0};
  // The body follows directly after the instruction that loads the function and before the next
  // outer line, with offsets starting again at 0. The heading keeps four blanks at both depths;
  // only the code lines move further in.
  EXPECT_EQ(ChunkListing(outer, -1, &nested),
            "[0000] FN                     [const 0] \n"
            "    └── inner function:\n"
            "    [0000] FN                     [const 0] \n"
            "    └── inner function:\n"
            "        [0000] RETURN_NIL            \n"
            "    [0003] RETURN                \n"
            "[0003] POP                   \n"
            "[0004] RETURN_NONE           \n");
  // With nesting off, the same chunk lists just its own three instructions.
  const DisassemblyOptions flat = {0, 0, 0};
  EXPECT_EQ(ChunkListing(outer, -1, &flat),
            "[0000] FN                     [const 0] \n"
            "[0003] POP                   \n"
            "[0004] RETURN_NONE           \n");
  FreeChunk(outer);
}

TEST_F(DisassemblerTest, ClassConstantsListTheirMethods) {
  // Four members cover what may and may not be listed. The field x has no code and is skipped, and
  // so is the method native, whose function has no chunk.
  Value cls = NewClass();
  ClassMemberSet(cls, HashName("x"), MEMBER_FIELD, MakeInt(0), MakeStringCopy("x"));
  ClassMemberSet(cls, HashName("move"), MEMBER_METHOD, NewFunction("move", 0, ChunkOf({OP_RETURN_NIL})),
                 MakeStringCopy("move"));
  // The last argument is 0 instead of a name string, so the heading falls back to "?".
  ClassMemberSet(cls, HashName("anon"), MEMBER_METHOD, NewFunction("anon", 0, ChunkOf({OP_RETURN_NONE})), 0);
  ClassMemberSet(cls, HashName("native"), MEMBER_METHOD, NewFunction("native", 0, nullptr),
                 MakeStringCopy("native"));
  Chunk* c = ChunkOf({OP_CONSTANT, 0, 0, OP_RETURN});
  // The chunk holds the class from here on, and freeing the chunk has to release the class with
  // its methods.
  AddConstant(c, cls);
  const DisassemblyOptions nested = {0, 1, 0};
  // A class reaches the listing through a plain CONSTANT instruction, and both method bodies come
  // before the RETURN at offset 3.
  EXPECT_EQ(ChunkListing(c, -1, &nested),
            "[0000] CONSTANT               [const 0] \n"
            "    └── method [move]:\n"
            "    [0000] RETURN_NIL            \n"
            "    └── method [?]:\n"
            "    [0000] RETURN_NONE           \n"
            "[0003] RETURN                \n");
  FreeChunk(c);
}

// Constants are added in the same order as the expected strings, so the loop index serves as both
// pool index and array index.
TEST_F(DisassemblerTest, ConstantPrintedForms) {
  Chunk* c = NewChunk();
  // The length is passed explicitly because the string has a NUL in the middle, and all three
  // bytes must be printed.
  AddConstant(c, MakeStringLen("a\0b", 3, 0));
  AddConstant(c, MakeFloat(1.0 / 3));
  // The character is printed as UTF-8, so this one code point becomes three bytes.
  AddConstant(c, MakeChar(0x20AC));
  AddConstant(c, VALUE_FALSE);
  AddConstant(c, NilValue());
  AddConstant(c, MakeInt(int64_t(1) << 62));  // boxed
  // The sign of a NaN must not show: the expected text is "nan", where printf with glibc could
  // write "-nan".
  AddConstant(c, MakeFloat(-std::nan("")));
  AddConstant(c, NewFunction("Main", 2, nullptr));
  char fn_text[96];
  // The hash is computed here rather than written out, so a change of the hash function does not
  // break this test.
  std::snprintf(fn_text, sizeof fn_text, "<fn(2) Flags:0 Hash:%llX>",
                static_cast<unsigned long long>(HashName("Main")));
  // The first entry is built with a length, as a conversion from the bare literal would stop at
  // the NUL and leave "a".
  const std::string expected[] = {std::string("a\0b", 3), "0.333333333333333", "€", "false", "nil",
                                  "4611686018427387904", "nan", fn_text};
  for (uint32_t i = 0; i < sizeof expected / sizeof expected[0]; i++) {
    // Rewinds the code but keeps the pool, so each round writes its instruction at offset 0 again.
    c->code_length = 0;
    // The index goes into the low byte alone, which is enough for a pool of fewer than 256
    // constants.
    Append(c, {OP_CONSTANT, static_cast<int>(i), 0});
    char head[64];
    std::snprintf(head, sizeof head, "[0000] %-22s [const %u] ", "CONSTANT", i);
    EXPECT_EQ(Listing(c, 0, nullptr), std::string(head) + expected[i] + "\n");
  }
  FreeChunk(c);
}

// A stand-in Math table in the catalogue, and a registered host module.
Value NoArgs(Value*, int32_t) { return 0; }
// The listing only looks up names and does not call these entries, so one function that does
// nothing serves them all.
const BuiltinEntry kMathEntries[] = {BuiltinFunctionEntry(NoArgs, 0, 0, 0, nullptr),
                                     BuiltinFunctionEntry(NoArgs, 0, 0, 0, nullptr)};
// Parallel to kMathEntries: the function number in an instruction indexes both, so fn 1 is "Sqrt".
const char* const kMathNames[] = {"Abs", "Sqrt"};
const BuiltinModule kMath = {"Math", kMathEntries, kMathNames, 2};

// The u32 little-endian bytes of the low half of a name's hash.
std::vector<int> IdBytes(const char* name) {
  // Host calls carry only 32 bits of the hash for the module and for the function.
  const uint32_t id = static_cast<uint32_t>(HashName(name));
  // The last byte needs no mask, since shifting an unsigned 32-bit value by 24 leaves just 8 bits.
  return {int(id & 0xFF), int((id >> 8) & 0xFF), int((id >> 16) & 0xFF), int(id >> 24)};
}

// The same half of the hash as eight hex digits with leading zeros, the form used for mod: and fn:
// in the listing.
std::string Hex8(const char* name) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<uint32_t>(HashName(name)));
  return text;
}

TEST_F(DisassemblerTest, BuiltinAndHostCallNames) {
  // The table is global, so the entry is kept here and put back at the end of the test for the
  // tests that follow.
  const BuiltinModule* saved_math = BuiltinModuleTable[5];
  BuiltinModuleTable[5] = &kMath;
  const KestroModuleFunction fns[] = {{"Get", NoArgs, 0, {0}, 0, 6, 0},
                                      {"Put", NoArgs, 0, {0}, 0, 6, 0},
                                      {"Head", NoArgs, 0, {0}, 0, 6, 0}};
  ASSERT_EQ(RegisterHostModule("Net2", fns, 3), HOST_MODULE_OK);
  const HostModule* net = FindHostModule("Net2");
  ASSERT_NE(net, nullptr);

  // Offsets matter further down: the builtin call takes 3 bytes and each host instruction 9, so
  // the host instructions start at 3, 12 and 21.
  Chunk* c = ChunkOf({OP_CALL1_BUILTIN, 5, 1});
  const std::vector<int> mod = IdBytes("Net2"), get = IdBytes("Get"), other = IdBytes("Other");
  for (const std::vector<int>* pair : {&get, &other}) {
    EmitByte(c, OP_CALL2_HOST);
    for (int b : mod) EmitByte(c, static_cast<uint8_t>(b));
    for (int b : *pair) EmitByte(c, static_cast<uint8_t>(b));
  }
  Append(c, {OP_PUSH_HOST, 1, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(ChunkListing(c, -1, nullptr),
            "[0000] CALL1_BUILTIN          mod:5 fn:1 -> Math.Sqrt\n"
            "[0003] CALL2_HOST             mod:" + Hex8("Net2") + " fn:" + Hex8("Get") + " -> Net2.Get\n"
            "[0012] CALL2_HOST             mod:" + Hex8("Net2") + " fn:" + Hex8("Other") + " -> Net2.???\n"
            "[0021] PUSH_HOST              mod:00000001 fn:00000001 -> ???\n");

  // After linking, the operands are record addresses.
  c->linked = 1;
  // The operand begins one byte after each opcode, hence 4, 13 and 22. The 8 bytes that held two
  // 32-bit ids now hold one address.
  WriteU64At(c->code + 4, reinterpret_cast<uint64_t>(&net->records[2]));
  WriteU64At(c->code + 13, 0);
  // An address that belongs to no registered module. It has to be compared with the known records
  // and not followed, as reading from it would crash.
  WriteU64At(c->code + 22, 0x1234);
  // The ids are gone after linking, so mod: and fn: are no longer printed. The first host call now
  // shows Head, the record written over it, and the builtin line is the same as before.
  EXPECT_EQ(ChunkListing(c, -1, nullptr),
            "[0000] CALL1_BUILTIN          mod:5 fn:1 -> Math.Sqrt\n"
            "[0003] CALL2_HOST             -> Net2.Head\n"
            "[0012] CALL2_HOST             -> ???\n"
            "[0021] PUSH_HOST              -> ???\n");
  FreeChunk(c);

  const uint32_t net_id = static_cast<uint32_t>(HashName("Net2"));
  EXPECT_STREQ(LinkedHostFunctionName(reinterpret_cast<uint64_t>(&net->records[1])), "Net2.Put");
  EXPECT_STREQ(LinkedHostFunctionName(reinterpret_cast<uint64_t>(&net->records[3])), "???");  // one past the end
  EXPECT_STREQ(LinkedHostFunctionName(0), "???");
  EXPECT_STREQ(HostFunctionName(net_id, static_cast<uint32_t>(HashName("Get"))), "Net2.Get");
  EXPECT_STREQ(HostFunctionName(net_id, 7), "Net2.???");
  EXPECT_STREQ(HostFunctionName(7, static_cast<uint32_t>(HashName("Get"))), "???");
  // Taken while the module exists, because net must not be used after FreeHostModules.
  const uint64_t record = reinterpret_cast<uint64_t>(&net->records[0]);
  FreeHostModules();
  EXPECT_STREQ(HostFunctionName(net_id, static_cast<uint32_t>(HashName("Get"))), "???");
  // An address that was valid a moment ago must no longer resolve once its module is freed.
  EXPECT_STREQ(LinkedHostFunctionName(record), "???");

  // Builtin tables are not touched by FreeHostModules, so this entry is restored by hand.
  BuiltinModuleTable[5] = saved_math;
}

// DisassembleWindow takes no stream and prints to stdout, so the text is captured there. The flush
// before the capture keeps earlier buffered output from landing in the result, and the one after
// the call pushes the listing out before the capture is read.
std::string Window(const Chunk* c, int32_t offset, int32_t count) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  DisassembleWindow(c, offset, count);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Every window line begins with three columns, either the marker or blanks, so the offsets stay
// aligned.
std::string NopLine(int32_t offset, bool marked) {
  char line[64];
  std::snprintf(line, sizeof line, "%s[%04d] %-22s\n", marked ? ">> " : "   ", offset, "NOP");
  return line;
}

// Both ends are included. A marked offset outside the range, such as -1, gives lines without a
// marker.
std::string NopLines(int32_t first, int32_t last, int32_t marked) {
  std::string text;
  for (int32_t i = first; i <= last; i++) text += NopLine(i, i == marked);
  return text;
}

// Half the count goes before the offset and the same number from the marked line on, with the half
// kept between 1 and 64. Count 10 at 19 gives 5 lines before, the marked one and 4 after. Count
// 200 gives 36 to 99 before and 100 to 163 from the mark on.
TEST_F(DisassemblerTest, WindowAroundAnInstruction) {
  Chunk* c = NewChunk();
  // One-byte instructions make offset and instruction number the same, so the expected ranges can
  // be read off directly.
  for (int i = 0; i < 200; i++) EmitByte(c, OP_NOP);
  // Count 10 around the 20th instruction: the 15th to the 24th.
  EXPECT_EQ(Window(c, 19, 10), NopLines(14, 23, 19));
  // Count 1: the one before and the marked one.
  EXPECT_EQ(Window(c, 19, 1), NopLines(18, 19, 19));
  // Count 200: 64 on each side.
  EXPECT_EQ(Window(c, 100, 200), NopLines(36, 163, 100));
  // Near the start and the end.
  EXPECT_EQ(Window(c, 2, 10), NopLines(0, 6, 2));
  // Lines missing on one side are not made up on the other: 5 before, then 198 and 199.
  EXPECT_EQ(Window(c, 198, 10), NopLines(193, 199, 198));
  // Offsets are clamped; nothing for a count below 1.
  EXPECT_EQ(Window(c, -5, 4), NopLines(0, 1, 0));
  // 500 is clamped to the code length, 200, where no instruction starts. The two lines before it
  // are shown and none is marked.
  EXPECT_EQ(Window(c, 500, 4), NopLines(198, 199, -1));
  EXPECT_EQ(Window(c, 10, 0), "");
  EXPECT_EQ(Window(nullptr, 0, 10), "");
  FreeChunk(c);
}

TEST_F(DisassemblerTest, WindowOverMixedLengthsAndBadCode) {
  // The instructions start at 0, 3, 5, 6 and 11. The window counts instructions and not bytes, so
  // with count 4 at offset 5 it reaches back two instructions to 0 and leaves out the RETURN at
  // 11.
  Chunk* c = ChunkOf({OP_CONSTANT, 0, 0, OP_GET_LOCAL, 1, OP_ADD, OP_IMM32, 1, 0, 0, 0, OP_RETURN});
  AddConstant(c, MakeInt(7));
  EXPECT_EQ(Window(c, 5, 4),
            "   [0000] CONSTANT               [const 0] 7\n"
            "   [0003] GET_LOCAL              slot=1\n"
            ">> [0005] ADD                   \n"
            "   [0006] IMM32                  1\n");
  // An offset inside an instruction: the instruction holding it counts as after.
  EXPECT_EQ(Window(c, 4, 2),
            "   [0003] GET_LOCAL              slot=1\n");
  FreeChunk(c);

  // Undecodable code before the offset: the listing starts at the offset.
  Chunk* bad = ChunkOf({OP_NOP, 250, OP_NOP, OP_NOP, OP_RETURN});
  // Instructions differ in length, so earlier ones can be found only by decoding forward from the
  // start. Byte 250 at offset 1 stops that, and the lines from the mark on are still shown.
  EXPECT_EQ(Window(bad, 3, 4), ">> [0003] NOP                   \n   [0004] RETURN                \n");
  FreeChunk(bad);
}

}  // namespace
}  // namespace kestro
