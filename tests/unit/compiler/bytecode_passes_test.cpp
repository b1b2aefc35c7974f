// The tail-call and peephole passes on hand-built chunks: each rewrite as
// bytes before and after, the jump targets that stop one, the walk into
// nested function and class constants (constructors and async functions
// keep their calls), and
// a 100,000-deep tail recursion that runs in the default 64 frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/bytecode_passes.h"
#include "compiler/compile_hooks.h"
#include "core/class.h"
#include "core/log.h"
#include "core/options.h"
#include "kestro.h"
#include "support/assembler.h"

namespace kestro {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> g_lines;
void RecordLine(int, const char* message, void*) { g_lines.push_back(message); }

class BytecodePassTest : public test::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    CompileErrorFlag = false;
    g_lines.clear();
  }
  void TearDown() override {
    CompileErrorFlag = false;
    VmTest::TearDown();
  }
  static Chunk* ChunkOf(const Bytes& code) {
    Chunk* c = NewChunk();
    for (uint8_t b : code) EmitByte(c, b);
    return c;
  }
  static Bytes CodeOf(const Chunk* c) { return Bytes(c->code, c->code + c->code_length); }
};

struct PassCase {
  const char* what;
  Bytes before;
  Bytes after;
};

TEST_F(BytecodePassTest, TailCallRewrites) {
  const PassCase cases[] = {
      {"call then return", {OP_CALL, 2, OP_RETURN}, {OP_TAIL_CALL, 2, OP_NOP}},
      {"typed call", {OP_CALL_TYPED, 1, OP_RETURN}, {OP_TAIL_CALL, 1, OP_NOP}},
      {"self call", {OP_CALL_SELF, 3, OP_RETURN}, {OP_TAIL_SELF, 3, OP_NOP}},
      {"this invoke", {OP_THIS_INVOKE, 4, 0, 2, OP_RETURN}, {OP_TAIL_THIS_INVOKE, 4, 0, 2, OP_NOP}},
      {"call, pop, return", {OP_CALL, 0, OP_POP, OP_RETURN}, {OP_CALL, 0, OP_POP, OP_RETURN}},
      {"call at the end", {OP_NIL, OP_CALL, 0}, {OP_NIL, OP_CALL, 0}},
      {"other return forms", {OP_CALL, 0, OP_RETURN_NIL}, {OP_CALL, 0, OP_RETURN_NIL}},
      // A JUMP over the call lands on the RETURN: it stays for that path.
      {"jumped-to return",
       {OP_JUMP, 2, 0, OP_CALL, 2, OP_RETURN},
       {OP_JUMP, 2, 0, OP_TAIL_CALL, 2, OP_RETURN}},
      // An unwalkable chunk (a jump past its end) still gets the rewrite.
      {"no map", {OP_CALL, 1, OP_RETURN, OP_JUMP, 9, 0}, {OP_TAIL_CALL, 1, OP_NOP, OP_JUMP, 9, 0}},
  };
  for (const PassCase& c : cases) {
    Chunk* chunk = ChunkOf(c.before);
    OptimizeTailCalls(chunk);
    EXPECT_EQ(CodeOf(chunk), c.after) << c.what;
    EXPECT_FALSE(CompileErrorFlag) << c.what;
    FreeChunk(chunk);
  }
}

TEST_F(BytecodePassTest, TailCallLogsEachRewrite) {
  const uint32_t saved = g_vm_options->word;
  g_vm_options->word |= VM_OPTION_VERBOSE;
  KestroSetLogHandler(RecordLine, nullptr);
  Chunk* chunk = ChunkOf({OP_NIL, OP_CALL_SELF, 0, OP_RETURN, OP_THIS_INVOKE, 0, 0, 0, OP_RETURN});
  OptimizeTailCalls(chunk);
  KestroSetLogHandler(nullptr, nullptr);
  g_vm_options->word = saved;
  std::string all;
  for (const std::string& l : g_lines) all += l;
  EXPECT_NE(all.find("[Optimization] Tail-self inserted at ip: 1"), std::string::npos) << all;
  EXPECT_NE(all.find("[Optimization] Tail-this-invoke inserted at ip: 4"), std::string::npos) << all;
  FreeChunk(chunk);
}

TEST_F(BytecodePassTest, PeepholeRewrites) {
  const PassCase cases[] = {
      {"this array read, short local",
       {OP_GET_THIS_PROP, 5, 0, OP_GET_LOCAL1, OP_GET_INDEX, OP_RETURN},
       {OP_GET_THIS_ARR_L, 5, 0, 1, OP_NOP, OP_RETURN}},
      {"this array read, long local",
       {OP_GET_THIS_PROP, 5, 0, OP_GET_LOCAL, 9, OP_GET_INDEX, OP_RETURN},
       {OP_GET_THIS_ARR_L, 5, 0, 9, OP_NOP, OP_NOP, OP_RETURN}},
      {"a stored local does not qualify",
       {OP_GET_THIS_PROP, 5, 0, OP_SET_LOCAL, 9, OP_GET_INDEX, OP_RETURN},
       {OP_GET_THIS_PROP, 5, 0, OP_SET_LOCAL, 9, OP_GET_INDEX, OP_RETURN}},
      // JUMP_IF_FALSE (at 0) lands on the GET_INDEX at offset 7.
      {"jump onto the index read",
       {OP_JUMP_IF_FALSE, 4, 0, OP_GET_THIS_PROP, 5, 0, OP_GET_LOCAL1, OP_GET_INDEX, OP_RETURN},
       {OP_JUMP_IF_FALSE, 4, 0, OP_GET_THIS_PROP, 5, 0, OP_GET_LOCAL1, OP_GET_INDEX, OP_RETURN}},
      // A jump onto the first instruction of a sequence does not stop it.
      {"jump onto the start",
       {OP_JUMP, 0, 0, OP_GET_GLOBAL, 7, 0, OP_CALL, 3, OP_RETURN},
       {OP_JUMP, 0, 0, OP_CALL_GLOBAL, 7, 0, 3, OP_NOP, OP_RETURN}},
      {"global call", {OP_GET_GLOBAL, 7, 0, OP_CALL, 3, OP_RETURN}, {OP_CALL_GLOBAL, 7, 0, 3, OP_NOP, OP_RETURN}},
      {"jump onto the call",
       {OP_JUMP, 3, 0, OP_GET_GLOBAL, 7, 0, OP_CALL, 3, OP_RETURN},
       {OP_JUMP, 3, 0, OP_GET_GLOBAL, 7, 0, OP_CALL, 3, OP_RETURN}},
      {"global not called", {OP_GET_GLOBAL, 7, 0, OP_RETURN}, {OP_GET_GLOBAL, 7, 0, OP_RETURN}},
      // A jump table whose case target lies past the code: left alone.
      {"unwalkable chunk",
       {OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 0, OP_GET_GLOBAL, 7, 0, OP_CALL, 3, OP_RETURN},
       {OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 0, OP_GET_GLOBAL, 7, 0, OP_CALL, 3, OP_RETURN}},
  };
  for (const PassCase& c : cases) {
    Chunk* chunk = ChunkOf(c.before);
    RunPeephole(chunk);
    EXPECT_EQ(CodeOf(chunk), c.after) << c.what;
    FreeChunk(chunk);
  }
}

TEST_F(BytecodePassTest, JumpTargetMapMarksEveryKind) {
  // JUMP +1 (to 4), LOOP back to 0 at 4, TRY_BEGIN catch 10 finally 11,
  // then NOPs up to the end.
  const Bytes code = {OP_JUMP, 1, 0, OP_NOP, OP_LOOP, 7, 0, OP_TRY_BEGIN, 10, 0, 0, 11, 0, OP_NOP};
  uint8_t* map = BuildJumpTargetMap(code.data(), static_cast<uint32_t>(code.size()));
  ASSERT_NE(map, nullptr);
  std::vector<uint32_t> marked;
  for (uint32_t i = 0; i <= code.size(); i++)
    if (map[i]) marked.push_back(i);
  std::free(map);
  EXPECT_EQ(marked, (std::vector<uint32_t>{0, 4, 10, 11}));
  // A jump to the end is allowed; one past it, or an unknown opcode, is not.
  const Bytes to_end = {OP_JUMP, 0, 0};
  map = BuildJumpTargetMap(to_end.data(), 3);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map[3], 1);
  std::free(map);
  const Bytes past = {OP_JUMP, 1, 0};
  EXPECT_EQ(BuildJumpTargetMap(past.data(), 3), nullptr);
  const Bytes unknown = {250};
  EXPECT_EQ(BuildJumpTargetMap(unknown.data(), 1), nullptr);
}

// A class with a method, a constructor and a field holding a function,
// each chunk a call before a return; and a global fetched and called.
TEST_F(BytecodePassTest, NestedChunksOfFunctionsAndClasses) {
  const Bytes body = {OP_GET_GLOBAL, 0, 0, OP_CALL, 0, OP_RETURN};
  auto fn = [&](const char* name) {
    test::Assembler a;
    for (uint8_t b : body) a.U8(b);
    return a.Function(name, 0);
  };
  Value klass = NewClass();
  Value method = fn("Method");
  Value ctor = fn("Constructor");
  Value field = fn("field");
  ClassMemberSet(klass, 1, MEMBER_METHOD, method, 0);
  ClassMemberSet(klass, CONSTRUCTOR_HASH, MEMBER_METHOD, ctor, 0);
  ClassMemberSet(klass, 2, MEMBER_FIELD, field, 0);
  Value plain = fn("plain");
  Value later = fn("later");
  FunctionOf(later)->flags |= FN_ASYNC;
  Chunk* top = ChunkOf({OP_RETURN_NONE});
  AddConstant(top, klass);
  AddConstant(top, plain);
  AddConstant(top, later);
  OptimizeTailCalls(top);
  RunPeephole(top);
  const Bytes both = {OP_GET_GLOBAL, 0, 0, OP_TAIL_CALL, 0, OP_NOP};
  const Bytes peephole_only = {OP_CALL_GLOBAL, 0, 0, 0, OP_NOP, OP_RETURN};
  EXPECT_EQ(CodeOf(FunctionOf(method)->chunk), both);
  EXPECT_EQ(CodeOf(FunctionOf(plain)->chunk), both);
  // The tail-call rewrite saw CALL before RETURN, then the peephole pass
  // could not fuse GET_GLOBAL with TAIL_CALL; in the constructor and the
  // field function only the peephole pass ran, and an async function's
  // frame is the one its fiber completes through.
  EXPECT_EQ(CodeOf(FunctionOf(ctor)->chunk), peephole_only);
  EXPECT_EQ(CodeOf(FunctionOf(later)->chunk), peephole_only);
  EXPECT_EQ(CodeOf(FunctionOf(field)->chunk), peephole_only);
  FreeChunk(top);
}

// Count(n, acc): n == 0 returns acc, else Count(n - 1, acc + 1) through
// CALL_SELF; with the default 64 frames it only finishes when the tail
// call reuses its frame.
TEST_F(BytecodePassTest, DeepTailRecursionRunsInOneFrame) {
  test::Assembler a;
  a.Op(OP_GET_LOCAL0).Op(OP_JUMP_IF_TRUE).U16(2);  // 0..3
  a.Op(OP_GET_LOCAL1).Op(OP_RETURN);               // 4, 5
  a.Op(OP_GET_LOCAL0).Op(OP_IMM8).U8(1).Op(OP_SUB);
  a.Op(OP_GET_LOCAL1).Op(OP_IMM8).U8(1).Op(OP_ADD);
  a.Op(OP_CALL_SELF).U8(2).Op(OP_RETURN);
  Value count = Keep(a.Function("Count", 2));
  OptimizeTailCalls(FunctionOf(count)->chunk);
  ASSERT_TRUE(RunToEnd(count, {MakeInt(100000), MakeInt(0)}, 100000)) << PendingCode();
  EXPECT_EQ(IntResult(), 100000);
}

}  // namespace
}  // namespace kestro
