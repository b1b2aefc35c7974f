// Chunks: creation with and without debug names, byte emission and its
// 10 MiB limit, the constant pool's ownership, string de-duplication and
// limits, function-constant lookup, freeing, and built-in names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/chunk.h"
#include "core/alloc.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/options.h"
#include "core/string.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

// Cases drive a chunk through the emitters or the constant pool, read its counters and buffers
// directly, and hand it to FreeChunk before they end. Two globals steer the results: the option
// word decides whether NewChunk allocates a debug-name table, and CompileErrorFlag turns the
// emitters into no-ops. SetUp saves the word, clears the flag and takes the live cell count as a
// baseline. TearDown compares the count again before the base fixture is torn down, so a constant
// whose reference is not released fails the test that created it.
class ChunkTest : public test::HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    saved_options_ = g_vm_options->word;
    CompileErrorFlag = false;
    live_at_start_ = heap_->live_count;
  }
  void TearDown() override {
    CompileErrorFlag = false;
    g_vm_options->word = saved_options_;
    EXPECT_EQ(heap_->live_count, live_at_start_) << "cells leaked by this test";
    HeapTest::TearDown();
  }
  // Uses EXPECT because ASSERT needs a function returning void; on a null chunk the failure is
  // recorded and the caller still receives the null pointer.
  Chunk* Fresh() {
    Chunk* c = NewChunk();
    EXPECT_NE(c, nullptr);
    return c;
  }
  uint16_t saved_options_ = 0;
  uint32_t live_at_start_ = 0;
};

Value Str(const char* text) { return MakeStringCopy(text); }

TEST_F(ChunkTest, NewChunkIsZeroedWithDebugNamesOnlyUnderTheOption) {
  // The operands of & are promoted to int, so the result is cast back to the 16-bit option word.
  g_vm_options->word = static_cast<uint16_t>(g_vm_options->word & ~VM_OPTION_DEBUG_NAMES);
  Chunk* plain = Fresh();
  EXPECT_EQ(plain->code, nullptr);
  EXPECT_EQ(plain->code_length, 0u);
  EXPECT_EQ(plain->constants, nullptr);
  EXPECT_EQ(plain->const_count, 0);
  EXPECT_EQ(plain->max_stack, 0);
  EXPECT_EQ(plain->name, nullptr);
  EXPECT_EQ(plain->debug_names, nullptr);
  EXPECT_EQ(plain->validated | plain->has_host_calls | plain->linked, 0);
  EXPECT_EQ(plain->ir, nullptr);
  EXPECT_EQ(plain->ir_length, 0u);
  EXPECT_EQ(plain->ir_register_count, 0);
  FreeChunk(plain);

  g_vm_options->word |= VM_OPTION_DEBUG_NAMES;
  Chunk* named = Fresh();
  ASSERT_NE(named->debug_names, nullptr);
  EXPECT_EQ(named->debug_names->count, 0);
  // Walks the whole array, since count is 0 and a loop bounded by it would check nothing.
  for (char* n : named->debug_names->names) EXPECT_EQ(n, nullptr);
  FreeChunk(named);
}

TEST_F(ChunkTest, InitChunkZeroesARecordInPlace) {
  g_vm_options->word |= VM_OPTION_DEBUG_NAMES;
  Chunk* c = static_cast<Chunk*>(std::malloc(sizeof(Chunk)));
  // Fresh malloc memory may happen to be zero. The fill makes a field that InitChunk skips show up
  // as garbage.
  std::memset(c, 0xA5, sizeof *c);
  InitChunk(c);
  EXPECT_EQ(c->code, nullptr);
  EXPECT_EQ(c->const_count, 0);
  EXPECT_EQ(c->linked, 0);
  ASSERT_NE(c->debug_names, nullptr);
  EXPECT_EQ(c->debug_names->count, 0);
  FreeChunk(c);
}

TEST_F(ChunkTest, EmittingGrowsByDoublingFromEight) {
  Chunk* c = Fresh();
  std::vector<uint32_t> capacities;
  for (uint32_t i = 0; i < 40; i++) {
    ASSERT_TRUE(EmitByte(c, static_cast<uint8_t>(i)));
    // Records a capacity when it differs from the last one seen: byte 1 gives 8, byte 9 gives 16,
    // byte 17 gives 32 and byte 33 gives 64. Forty bytes are therefore enough to see three
    // doublings.
    if (capacities.empty() || capacities.back() != c->code_capacity) capacities.push_back(c->code_capacity);
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{8, 16, 32, 64}));
  EXPECT_EQ(c->code_length, 40u);
  for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(c->code[i], i);
  EXPECT_TRUE(EmitBytes(c, 0xAB, 0xCD));
  EXPECT_EQ(c->code[40], 0xAB);
  EXPECT_EQ(c->code[41], 0xCD);
  FreeChunk(c);
}

// The byte written before the flag was raised stays, so the length remains 1; EmitBytes must write
// neither of its two bytes.
TEST_F(ChunkTest, EmittersDoNothingAfterACompileError) {
  Chunk* c = Fresh();
  EmitByte(c, 1);
  FlagCompileError();
  EXPECT_FALSE(EmitByte(c, 2));
  EXPECT_FALSE(EmitBytes(c, 3, 4));
  EXPECT_EQ(c->code_length, 1u);
  FreeChunk(c);
}

TEST_F(ChunkTest, CodeLimitIsTenMebibytes) {
  Chunk* c = Fresh();
  // Results are ignored in this loop; a refused byte would raise the flag, which the assertion
  // after it catches. The limit is 10 * 1024 * 1024 = 10485760.
  for (uint32_t i = 0; i < CHUNK_MAX_CODE_BYTES; i++) EmitByte(c, static_cast<uint8_t>(i));
  ASSERT_FALSE(CompileErrorFlag);
  ASSERT_EQ(c->code_length, 10485760u);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(EmitByte(c, 0));
  EXPECT_FALSE(EmitBytes(c, 0, 0));  // after the first, the emitters are silent
  EXPECT_FALSE(EmitByte(c, 0));
  // The comparison is exact, so a second message from any of the three refused calls would fail
  // it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Bytecode too large. 10485760 : 10485760\n");
  EXPECT_TRUE(CompileErrorFlag);
  EXPECT_EQ(c->code_length, 10485760u);
  FreeChunk(c);
}

TEST_F(ChunkTest, EqualStringsAreStoredOnceOtherConstantsAlwaysAppended) {
  Chunk* c = Fresh();
  Value first = Str("name");
  EXPECT_EQ(AddConstant(c, first), 0);
  EXPECT_EQ(AddConstant(c, MakeInt(1)), 1);
  EXPECT_EQ(AddConstant(c, MakeInt(1)), 2);
  EXPECT_EQ(AddConstant(c, MakeFloat(2.5)), 3);
  EXPECT_EQ(AddConstant(c, MakeFloat(2.5)), 4);
  // Same text, different cell: the pool keeps its own and drops the new one.
  Value again = Str("name");
  // Taken after the second cell exists, so a drop by one shows that AddConstant consumed the
  // reference it was given even though it stored nothing.
  uint32_t live = heap_->live_count;
  EXPECT_EQ(AddConstant(c, again), 0);
  EXPECT_EQ(heap_->live_count, live - 1);
  // The very same cell, handed over with a reference of its own.
  RetainValue(first);
  EXPECT_EQ(AddConstant(c, first), 0);
  // The cell had two references before the call, the pool's and the extra one. The duplicate path
  // gives back the extra, leaving the pool's.
  EXPECT_EQ(AsObject(first)->ref_count, 1u);
  // A prefix, a longer text and an embedded NUL are different strings.
  EXPECT_EQ(AddConstant(c, Str("nam")), 5);
  EXPECT_EQ(AddConstant(c, Str("names")), 6);
  // The length 6 is passed explicitly because strlen would stop at 4. This text and the next
  // differ only after the NUL, so the pool has to compare full lengths.
  EXPECT_EQ(AddConstant(c, MakeStringLen("name\0x", 6, 0)), 7);
  EXPECT_EQ(AddConstant(c, MakeStringLen("name\0y", 6, 0)), 8);
  EXPECT_EQ(AddConstant(c, MakeStringLen("name\0x", 6, 0)), 7);
  EXPECT_EQ(c->const_count, 9);
  EXPECT_EQ(c->const_capacity, 16);
  EXPECT_FALSE(CompileErrorFlag);
  // Freeing releases each stored constant once (the fixture checks the count).
  FreeChunk(c);
}

TEST_F(ChunkTest, StringConstantsUpToFourMebibytes) {
  Chunk* c = Fresh();
  // One byte longer than the limit, so the same buffer serves both the accepted length and the
  // refused one.
  std::string text(CHUNK_MAX_STRING_CONSTANT_BYTES + 1, 'k');
  Value at_limit = MakeStringLen(text.data(), CHUNK_MAX_STRING_CONSTANT_BYTES, 0);
  EXPECT_EQ(AddConstant(c, MakeInt(7)), 0);
  EXPECT_EQ(AddConstant(c, at_limit), 1);
  EXPECT_FALSE(CompileErrorFlag);

  Value over = MakeStringLen(text.data(), CHUNK_MAX_STRING_CONSTANT_BYTES + 1, 0);
  uint32_t live = heap_->live_count;
  testing::internal::CaptureStderr();
  // Index 0 is also a valid result, and here it holds the integer 7. A caller can tell refusal
  // from success only by CompileErrorFlag.
  EXPECT_EQ(AddConstant(c, over), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: String constant too large (4194305 bytes, max 4194304)\n");
  EXPECT_TRUE(CompileErrorFlag);
  EXPECT_EQ(heap_->live_count, live - 1);  // the refused string is released
  EXPECT_EQ(c->const_count, 2);
  FreeChunk(c);
}

TEST_F(ChunkTest, PoolHoldsAtMost16384Constants) {
  Chunk* c = Fresh();
  Value kept = Str("kept");
  EXPECT_EQ(AddConstant(c, kept), 0);
  // Starts at 1 because the string already holds index 0, which keeps each integer equal to its
  // index.
  for (int i = 1; i < CHUNK_MAX_CONSTANTS; i++) ASSERT_EQ(AddConstant(c, MakeInt(i)), i);
  EXPECT_EQ(c->const_count, 16384);
  EXPECT_EQ(c->const_capacity, 16384);
  ASSERT_FALSE(CompileErrorFlag);

  // An equal string is still found in a full pool.
  EXPECT_EQ(AddConstant(c, Str("kept")), 0);
  EXPECT_FALSE(CompileErrorFlag);

  // Taken before the new string is made, unlike in the string limit test, so an unchanged count
  // means one cell was created and released.
  uint32_t live = heap_->live_count;
  testing::internal::CaptureStderr();
  EXPECT_EQ(AddConstant(c, MakeInt(99)), 0);
  EXPECT_EQ(AddConstant(c, Str("new")), 0);
  // Two messages appear: unlike the emitters, AddConstant still reports after the flag is set.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Too many constants 16384 : 16384.\nError: Too many constants 16384 : 16384.\n");
  EXPECT_TRUE(CompileErrorFlag);
  EXPECT_EQ(heap_->live_count, live);  // the refused string was released
  EXPECT_EQ(c->const_count, 16384);
  FreeChunk(c);
}

TEST_F(ChunkTest, FindFunctionConstantReturnsTheFirstMatchBorrowed) {
  Chunk* c = Fresh();
  AddConstant(c, MakeInt(5));
  AddConstant(c, Str("Main"));  // a string of that name is not a function
  Value helper = NewFunction("Helper", 0, nullptr);
  Value main1 = NewFunction("Main", 0, nullptr);
  Value main2 = NewFunction("Main", 1, nullptr);
  AddConstant(c, helper);
  AddConstant(c, main1);
  AddConstant(c, main2);
  EXPECT_EQ(FindFunctionConstant(c, HashName("Main")), main1);
  // The one reference is the pool's. The lookup adds none, so a caller must not release the
  // result.
  EXPECT_EQ(AsObject(main1)->ref_count, 1u);
  EXPECT_EQ(FindFunctionConstant(c, HashName("Helper")), helper);
  EXPECT_EQ(FindFunctionConstant(c, HashName("Other")), 0u);
  EXPECT_EQ(FindFunctionConstant(nullptr, HashName("Main")), 0u);
  FreeChunk(c);
}

TEST_F(ChunkTest, FreeingReleasesEverythingTheChunkOwns) {
  FreeChunk(nullptr);

  g_vm_options->word |= VM_OPTION_DEBUG_NAMES;
  Chunk* outer = Fresh();
  Chunk* inner = Fresh();
  EmitByte(inner, 0);
  AddConstant(inner, Str("inner constant"));
  // A function constant owns its chunk: freeing the outer chunk frees both.
  AddConstant(outer, NewFunction("f", 0, inner));
  AddConstant(outer, MakeFloat(1.5));
  AddConstant(outer, MakeChar('x'));
  AddConstant(outer, VALUE_TRUE);
  AddConstant(outer, NilValue());
  static const char module_name[] = "borrowed.ks";
  outer->name = module_name;  // borrowed: not freed
  outer->owned_name = DupString("owned.ks");
  outer->debug_names->names[0] = DupString("a");
  // Slot 1 stays null, so freeing has to cope with a gap below count.
  outer->debug_names->names[2] = DupString("c");
  outer->debug_names->count = 3;
  outer->ir = static_cast<uint8_t*>(std::malloc(16));
  outer->ir_capacity = 16;
  outer->ir_length = 4;
  outer->ir_register_count = 3;
  // Both names are set, and the borrowed one is returned.
  EXPECT_STREQ(ChunkSourceName(outer), "borrowed.ks");
  FreeChunk(outer);  // the sanitizer build reports anything left behind
}

TEST_F(ChunkTest, SourceName) {
  EXPECT_EQ(ChunkSourceName(nullptr), nullptr);
  Chunk* c = Fresh();
  EXPECT_EQ(ChunkSourceName(c), nullptr);
  c->name = "main.ks";
  EXPECT_STREQ(ChunkSourceName(c), "main.ks");
  FreeChunk(c);
}

// Stand-in tables in two module slots of the catalogue.
Value NoArgs(Value*, int32_t) { return 0; }
const BuiltinEntry kFourEntries[] = {
    BuiltinFunctionEntry(NoArgs, 0, 0, 0, nullptr), BuiltinFunctionEntry(NoArgs, 0, 0, 0, nullptr),
    BuiltinFunctionEntry(NoArgs, 0, 0, 0, nullptr), BuiltinFunctionEntry(NoArgs, 0, 0, 0, nullptr)};
const char* const kMathNames[] = {"Abs", "Sqrt", "Sin", "Cos"};
const char* const kRandomNames[] = {"Next"};
const BuiltinModule kMath = {"Math", kFourEntries, kMathNames, 4};
// The table has four entries but the module declares one function, so index 1 must be refused by
// the declared count and not by the size of the array.
const BuiltinModule kRandom = {"Random", kFourEntries, kRandomNames, 1};

TEST_F(ChunkTest, BuiltinFunctionNames) {
  // The table is global, so both slots are put back at the end. The checks between use EXPECT,
  // which does not return early and skip that.
  const BuiltinModule* saved_math = BuiltinModuleTable[5];
  const BuiltinModule* saved_random = BuiltinModuleTable[31];
  BuiltinModuleTable[5] = &kMath;
  BuiltinModuleTable[31] = &kRandom;
  EXPECT_STREQ(BuiltinFunctionName(5, 1), "Math.Sqrt");
  EXPECT_STREQ(BuiltinFunctionName(31, 0), "Random.Next");
  struct Case {
    int32_t module, function;
  };
  // The pairs cover negative indexes, slots beyond 31, and a function index equal to the module's
  // count: 1 for Random, 4 for Math.
  for (Case bad : {Case{32, 0}, Case{0, -1}, Case{-1, 0}, Case{31, 1}, Case{5, 4}, Case{1000, 0}}) {
    EXPECT_STREQ(BuiltinFunctionName(bad.module, bad.function), "???") << bad.module << "." << bad.function;
  }
  // One buffer: the next call overwrites the text.
  const char* first = BuiltinFunctionName(5, 0);
  BuiltinFunctionName(5, 2);
  // The pointer was obtained for Math.Abs, so a caller that needs the text beyond the next call
  // must copy it.
  EXPECT_STREQ(first, "Math.Sin");
  BuiltinModuleTable[5] = saved_math;
  BuiltinModuleTable[31] = saved_random;
}

}  // namespace
}  // namespace kestro
