// The bytecode validator: a corpus of valid and crafted invalid chunks per
// rule, each refused with its message; the stack and try-block model on
// every path; nested chunks in function, class, array and object constants;
// the constant-pool collision check; and a randomised loop of random and
// mutated chunks that must never crash it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compiler/chunk.h"
#include "compiler/opcodes.h"
#include "compiler/validator.h"
#include "core/array.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/object.h"
#include "core/string.h"
#include "kestro.h"
#include "support/heap_fixture.h"
#include "vm/builtins.h"

namespace kestro {
namespace {

// Filled by RecordLine and shared by every test here. A test that counts lines must start from an
// empty list, so SetUp clears it and the table-driven tests clear it again before each case.
std::vector<std::string> g_lines;

// Copies the text into a std::string, so a line stays readable after the logger's own buffer is
// gone. The other two arguments are not needed, because the tests judge a refusal by its text
// alone.
void RecordLine(int, const char* message, void*) { g_lines.push_back(message); }

class ValidatorTest : public test::HeapTest {
 protected:
  // The base fixture comes first. CompileErrorFlag, g_lines and the log handler are globals that
  // outlive a test, so each is put into a known state before the body runs.
  void SetUp() override {
    HeapTest::SetUp();
    CompileErrorFlag = false;
    g_lines.clear();
    KestroSetLogHandler(RecordLine, nullptr);
  }
  // The handler is taken out before the base teardown runs, so anything logged while the heap is
  // being torn down no longer lands in g_lines.
  void TearDown() override {
    KestroSetLogHandler(nullptr, nullptr);
    CompileErrorFlag = false;
    HeapTest::TearDown();
  }
  // Joins the captured lines for failure output, so that an unexpected refusal shows its reason
  // next to the failed check.
  std::string Lines() const {
    std::string all;
    for (const std::string& l : g_lines) all += l + "\n";
    return all;
  }
};

// A chunk of these bytes whose constants are the given values, stored as
// they are (no de-duplication), the chunk taking over their references.
Chunk* MakeChunk(const std::vector<int>& bytes, const std::vector<Value>& constants = {}) {
  // The bytes are given as int so that opcodes and plain numbers can share one brace list. Each is
  // narrowed to eight bits here, so a value outside 0..255 would silently become another byte.
  Chunk* c = NewChunk();
  for (int b : bytes) EmitByte(c, static_cast<uint8_t>(b));
  if (!constants.empty()) {
    // The pool is filled directly and in order, so index i in the bytecode means the i-th value of
    // the list even when two values are equal. That lets a test place duplicates or clashing
    // strings at will. With an empty list the pool stays as NewChunk left it.
    c->constants = static_cast<Value*>(std::calloc(constants.size(), sizeof(Value)));
    for (size_t i = 0; i < constants.size(); i++) c->constants[i] = constants[i];
    c->const_count = static_cast<uint16_t>(constants.size());
    c->const_capacity = c->const_count;
  }
  return c;
}

Value Str(const char* text) { return MakeStringCopy(text); }
// The function holds the body chunk, and a chunk holds the function as a constant, so the tests
// free only the outermost chunk.
Value Fn(Chunk* body) { return NewFunction("inner", 0, body); }

// One case: the code, the kinds of its constants ('s' a string, 'i' an
// int) and the text the refusal must contain, or null when it is valid.
struct Case {
  // Shown through SCOPED_TRACE, so a failing check names its row in the table.
  const char* what;
  std::vector<int> code;
  // One letter per constant, in pool order. A letter other than 's' gives an int.
  const char* constants;
  // Matched as a substring right after the "[Validate Chunk] : " prefix, so a row may leave off
  // the end of a long message but not its beginning.
  const char* refusal;
};

// Builds the pool from the kind letters, and a null string gives an empty pool. The position
// supplies the value: "si" gives the string "ka" at index 0 and the int 1 at index 1. Since the
// second letter of the name follows the index, no two strings of one pool are equal.
std::vector<Value> ConstantsOf(const char* kinds) {
  std::vector<Value> out;
  for (const char* k = kinds; k && *k; k++) {
    char name[8] = {'k', static_cast<char>('a' + (k - kinds)), 0};
    out.push_back(*k == 's' ? Str(name) : MakeInt(k - kinds));
  }
  return out;
}

// Puts n copies of a one-byte opcode before the tail, so the tail starts at ip=n. Repeat(OP_NIL,
// 17, {OP_CALL, 16, OP_RETURN}) pushes 17 values, enough for 16 arguments and the callee, and the
// call sits at ip=17.
std::vector<int> Repeat(int op, int n, std::vector<int> tail) {
  // The parentheses matter: with braces this would be a vector of the two elements n and op.
  std::vector<int> code(n, op);
  code.insert(code.end(), tail.begin(), tail.end());
  return code;
}

// Two-byte operands are stored low byte first. OP_JUMP and OP_LOOP count from the end of their own
// instruction: {OP_JUMP, 1, 0, ...} at ip=0 ends at 3 and so targets 4, and {OP_LOOP, 5, 0} at
// ip=1 ends at 4 and targets -1. Jump tables, OP_TRY_BEGIN and OP_TRY_LEAVE hold absolute
// positions instead. Inserting or removing a byte in a row therefore shifts the ip values in its
// message and may also require new targets.
const Case kCorpus[] = {
    // Ends of control flow.
    {"return none", {OP_RETURN_NONE}, "", nullptr},
    {"last instruction falls off", {OP_NIL, OP_POP}, "", "code falls off end at ip=1"},
    {"pop of the empty stack", {OP_POP, OP_NIL, OP_RETURN}, "", "stack underflow at ip=0 (op pops past empty stack)"},
    // Opcodes.
    {"opcode 198", {198}, "", "unknown opcode 198 at ip=0"},
    {"opcode 255", {OP_NIL, 255}, "", "unknown opcode 255 at ip=1"},
    {"refused run-time form 168", {OP_GET_THIS_SLOT, 0, 0, OP_RETURN}, "", "unknown opcode 168 at ip=0"},
    {"refused run-time form 173", {OP_THIS_INVOKE_SLOT, 0, 0, 0, OP_RETURN}, "", "unknown opcode 173 at ip=0"},
    {"refused run-time form 192", {OP_TAIL_THIS_INVOKE_SLOT, 0, 0, 0}, "", "unknown opcode 192 at ip=0"},
    {"refused run-time form 193", {OP_SUPER_INVOKE_SLOT, 0, 0, 0, OP_RETURN}, "", "unknown opcode 193 at ip=0"},
    {"accepted run-time form 175", {OP_GET_THIS_ARR_SLOT_L, 9, 0, 5, OP_RETURN}, "", nullptr},
    // Truncation.
    {"cut-off constant", {OP_CONSTANT, 0}, "s", "bytecode truncation at ip=1 (needed 2 bytes)"},
    {"cut-off jump table header", {OP_JUMP_TABLE, 0, 0, 0, 0, 0}, "", "bytecode truncation at ip=1 (needed 9 bytes)"},
    {"cut-off jump table cases", {OP_JUMP_TABLE, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, "",
     "bytecode truncation at ip=1 (needed 15 bytes)"},
    {"cut-off capture entry", {OP_FN_CAPTURE, 0, 0, 2, 0, 0, 1, 0}, "i", "bytecode truncation at ip=7 (needed 3 bytes)"},
    // Local slots.
    {"local 127", {OP_GET_LOCAL, 127, OP_RETURN}, "", nullptr},
    {"local 128", {OP_GET_LOCAL, 128, OP_RETURN}, "", "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=GET_LOCAL"},
    {"second local of ARITH_LL", {OP_ARITH_LL, 1, 0, 200, OP_RETURN_NONE}, "",
     "local slot 200 out of range (MAX_LOCALS=128) at ip=0 op=ARITH_LL"},
    {"index local of SET_THIS_ARR_SLOT_LL", {OP_SET_THIS_ARR_SLOT_LL, 0, 0, 1, 130, OP_RETURN_NONE}, "",
     "local slot 130 out of range (MAX_LOCALS=128) at ip=0 op=SET_THIS_ARR_SLOT_LL"},
    {"literal index is no slot", {OP_GET_ARR_LC, 0, 200, OP_RETURN}, "", nullptr},
    {"FOREACH without a second variable", {OP_FOREACH, 0, 255, 1, 2, 7, 0, OP_RETURN_NONE}, "", nullptr},
    {"FOREACH second slot 200", {OP_FOREACH, 0, 200, 1, 2, 7, 0, OP_RETURN_NONE}, "",
     "FOREACH local slot out of range at ip=0"},
    {"FOREACH end out of range", {OP_FOREACH, 0, 1, 1, 2, 8, 0, OP_RETURN_NONE}, "", "FOREACH end=8 out of range at ip=0"},
    {"ITER_NEXT end slot", {OP_ITER_NEXT, 0, 128, 0, 0, OP_RETURN_NONE}, "", "OP_ITER_NEXT local slot out of range at ip=0"},
    {"ARITH_FMA_LLL slot", {OP_ARITH_FMA_LLL, 0, 1, 2, 128, OP_RETURN_NONE}, "", "ARITH_FMA_LLL slot out of range at ip=0"},
    {"capture parent slot", {OP_FN_CAPTURE, 0, 0, 1, 0, 0, 128, OP_RETURN}, "i",
     "FN_CAPTURE parent slot 128 out of range at ip=0"},
    // Constants.
    {"constant in range", {OP_CONSTANT, 0, 0, OP_RETURN}, "i", nullptr},
    {"constant past the pool", {OP_CONSTANT, 1, 0, OP_RETURN}, "i", "const index 1 out of range 1 at ip=0 op=CONSTANT"},
    {"property key not a string", {OP_NIL, OP_GET_PROPERTY, 0, 0, OP_RETURN}, "i",
     "property key const[0] is not a string at ip=1 op=GET_PROPERTY"},
    {"member name of the cached global invoke", {OP_INVOKE_GLOBAL_CACHED, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, OP_RETURN},
     "si", "property key const[1] is not a string at ip=0 op=INVOKE_GLOBAL_CACHED"},
    {"capture name past the pool", {OP_FN_CAPTURE, 0, 0, 1, 5, 0, 0, OP_RETURN}, "i",
     "const index 5 out of range 1 at ip=0 op=FN_CAPTURE"},
    {"EXPORT alias past the pool", {OP_EXPORT, 0, 0, 1, 0, 0, 0, 0, 0, OP_RETURN_NONE}, "s",
     "OP_EXPORT const index out of range at ip=0"},
    // Argument counts.
    {"CALL with 16", Repeat(OP_NIL, 17, {OP_CALL, 16, OP_RETURN}), "", nullptr},
    {"CALL with 17", Repeat(OP_NIL, 18, {OP_CALL, 17, OP_RETURN}), "",
     "call arg count 17 exceeds MAX_CALL_ARGUMENTS=16 at ip=18 op=CALL"},
    {"INVOKE_GLOBAL_CACHED argc", {OP_INVOKE_GLOBAL_CACHED, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, OP_RETURN}, "s",
     "call arg count 17 exceeds MAX_CALL_ARGUMENTS=16 at ip=0 op=INVOKE_GLOBAL_CACHED"},
    {"CONCAT_N 1", {OP_NIL, OP_CONCAT_N, 1, OP_RETURN}, "", "CONCAT_N operand count 1 outside 2..16 at ip=1"},
    {"CONCAT_N 17", Repeat(OP_NIL, 17, {OP_CONCAT_N, 17, OP_RETURN}), "", "CONCAT_N operand count 17 outside 2..16 at ip=17"},
    {"CONCAT_N 2", {OP_NIL, OP_NIL, OP_CONCAT_N, 2, OP_RETURN}, "", nullptr},
    {"CONCAT_N 16", Repeat(OP_NIL, 16, {OP_CONCAT_N, 16, OP_RETURN}), "", nullptr},
    // Jumps.
    {"jump to the end of the code", {OP_JUMP, 1, 0, OP_RETURN_NONE}, "", "jump target 4 out of range from ip=0"},
    {"jump past the end", {OP_JUMP, 9, 0, OP_RETURN_NONE}, "", "jump target 12 out of range at ip=0 op=JUMP"},
    {"loop before the start", {OP_NIL, OP_LOOP, 5, 0}, "", "jump target -1 out of range at ip=1 op=LOOP"},
    {"jump into an instruction", {OP_JUMP, 1, 0, OP_CONSTANT, 0, 0, OP_RETURN}, "i",
     "jump target 4 is not an instruction boundary (from ip=0 kind=JUMP)"},
    {"compare jump into an instruction", {OP_CMP_JUMP_LL, 0, 1, 0, 1, 0, OP_CONSTANT, 0, 0, OP_RETURN_NONE}, "i",
     "jump target 7 is not an instruction boundary (from ip=0 kind=cmp-jump-ll)"},
    {"compare jump past the end", {OP_CMP_JUMP_LC32, 0, 0, 0, 0, 0, 0, 9, 0, OP_RETURN_NONE}, "",
     "CMP_JUMP_LC32 target 18 out of range at ip=0"},
    {"jump table case into an instruction", {OP_NIL, OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 16, 0, 18, 0, OP_CONSTANT, 0, 0, OP_RETURN_NONE},
     "i", "jump target 16 is not an instruction boundary (from ip=1 kind=jump-table)"},
    {"jump table max below min", {OP_NIL, OP_JUMP_TABLE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 13, 0, OP_RETURN_NONE}, "",
     "OP_JUMP_TABLE max < min at ip=1"},
    {"jump table default out of range", {OP_NIL, OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 14, 0, OP_RETURN_NONE}, "",
     "OP_JUMP_TABLE default addr=14 out of range at ip=1"},
    {"jump table", {OP_NIL, OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 0, 16, 0, OP_RETURN_NONE, OP_RETURN_NIL},
     "", nullptr},
    // Stack depth on every path.
    {"underflow reached only backwards", {OP_JUMP, 2, 0, OP_POP, OP_POP, OP_LOOP, 5, 0}, "",
     "stack underflow at ip=3 (op pops past empty stack)"},
    {"two depths meet after a branch", {OP_TRUE, OP_JUMP_IF_FALSE, 1, 0, OP_NIL, OP_RETURN_NONE}, "",
     "stack depth 1 from ip=4 disagrees with depth 0 at ip=5"},
    {"loop that grows the stack", {OP_NIL, OP_LOOP, 4, 0}, "", "stack depth 1 from ip=1 disagrees with depth 0 at ip=0"},
    {"balanced loop", {OP_NIL, OP_POP, OP_LOOP, 5, 0}, "", nullptr},
    {"balanced branch", {OP_TRUE, OP_JUMP_IF_FALSE, 4, 0, OP_NIL, OP_JUMP, 1, 0, OP_NIL, OP_RETURN}, "", nullptr},
    {"dead code is not modelled", {OP_RETURN_NONE, OP_POP, OP_RETURN_NONE}, "", nullptr},
    {"jump table pops its subject", {OP_JUMP_TABLE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, OP_RETURN_NONE}, "",
     "stack underflow at ip=0"},
    // Try blocks: handler targets in range and the handler structure.
    {"try catch finally", {OP_TRY_BEGIN, 9, 0, 3, 11, 0, OP_NIL, OP_POP, OP_TRY_END, OP_CATCH_BEGIN, OP_CATCH_END,
                           OP_FINALLY_BEGIN, OP_FINALLY_END, OP_RETURN_NONE}, "", nullptr},
    {"catch target out of range", {OP_TRY_BEGIN, 100, 0, 3, 11, 0, OP_RETURN_NONE}, "",
     "OP_TRY_BEGIN catch_ip=100/finally_ip=11 out of range at ip=0"},
    {"finally target out of range", {OP_TRY_BEGIN, 6, 0, 3, 7, 0, OP_RETURN_NONE}, "",
     "OP_TRY_BEGIN catch_ip=6/finally_ip=7 out of range at ip=0"},
    {"catch slot 128", {OP_TRY_BEGIN, 6, 0, 128, 6, 0, OP_RETURN_NONE}, "",
     "OP_TRY_BEGIN catch_slot=128 out of range at ip=0"},
    {"catch target inside an instruction", {OP_TRY_BEGIN, 7, 0, 3, 6, 0, OP_CONSTANT, 0, 0, OP_RETURN_NONE}, "i",
     "jump target 7 is not an instruction boundary (from ip=0 kind=try-catch)"},
    {"underflow inside the try body", {OP_TRY_BEGIN, 8, 0, 3, 10, 0, OP_POP, OP_TRY_END, OP_CATCH_BEGIN, OP_CATCH_END,
                                       OP_FINALLY_BEGIN, OP_FINALLY_END, OP_RETURN_NONE}, "",
     "stack underflow at ip=6"},
    {"try body left unbalanced", {OP_TRY_BEGIN, 8, 0, 3, 10, 0, OP_NIL, OP_TRY_END, OP_CATCH_BEGIN, OP_CATCH_END,
                                  OP_FINALLY_BEGIN, OP_FINALLY_END, OP_RETURN_NONE}, "",
     "stack depth 1 from ip=7 disagrees with depth 0 at ip=10"},
    {"TRY_LEAVE outside a try block", {OP_NIL, OP_TRY_LEAVE, 0, 1, 0, 0}, "", "OP_TRY_LEAVE outside a try block at ip=1"},
    {"CATCH_END outside a try block", {OP_CATCH_END, OP_RETURN_NONE}, "", "CATCH_END outside a try block at ip=0"},
    {"FINALLY_END outside a try block", {OP_FINALLY_END, OP_RETURN_NONE}, "", "FINALLY_END outside a try block at ip=0"},
    {"TRY_LEAVE target out of range", {OP_TRY_LEAVE, 1, 1, 6, 0, OP_RETURN_NONE}, "",
     "OP_TRY_LEAVE target=6 out of range at ip=0"},
    {"TRY_LEAVE of an unknown kind", {OP_TRY_LEAVE, 3, 1, 0, 0, OP_RETURN_NONE}, "", "OP_TRY_LEAVE kind=3 unknown at ip=0"},
    {"return through a finally block",
     {OP_TRY_BEGIN, 12, 0, 3, 14, 0, OP_NIL, OP_TRY_LEAVE, 0, 1, 0, 0, OP_CATCH_BEGIN, OP_CATCH_END, OP_FINALLY_BEGIN,
      OP_FINALLY_END, OP_RETURN_NONE}, "", nullptr},
    {"break through a finally block",
     {OP_TRY_BEGIN, 11, 0, 3, 13, 0, OP_TRY_LEAVE, 1, 1, 16, 0, OP_CATCH_BEGIN, OP_CATCH_END, OP_FINALLY_BEGIN,
      OP_FINALLY_END, OP_RETURN_NIL, OP_RETURN_NONE}, "", nullptr},
    {"leaving more try blocks than are open",
     {OP_TRY_BEGIN, 11, 0, 3, 13, 0, OP_TRY_LEAVE, 1, 2, 16, 0, OP_CATCH_BEGIN, OP_CATCH_END, OP_FINALLY_BEGIN,
      OP_FINALLY_END, OP_RETURN_NIL, OP_RETURN_NONE}, "",
     "OP_TRY_LEAVE levels=2 exceeds the 1 open try blocks at ip=6"},
    {"a loop that re-enters its try block",
     {OP_TRY_BEGIN, 9, 0, 3, 11, 0, OP_LOOP, 9, 0, OP_CATCH_BEGIN, OP_CATCH_END, OP_FINALLY_BEGIN, OP_FINALLY_END,
      OP_RETURN_NONE}, "", "try blocks open at ip=0 differ on the path from ip=6"},
};

// Runs each row in a chunk of its own. Rows with a null refusal must pass without any log output,
// and the others must fail with the expected text.
TEST_F(ValidatorTest, Corpus) {
  for (const Case& k : kCorpus) {
    SCOPED_TRACE(k.what);
    g_lines.clear();
    Chunk* c = MakeChunk(k.code, ConstantsOf(k.constants));
    int ok = ValidateChunk(c, 0);
    if (!k.refusal) {
      EXPECT_EQ(ok, 1) << Lines();
      EXPECT_TRUE(g_lines.empty()) << Lines();
      // The mark is part of the contract in both directions: set on acceptance, left at 0 on
      // refusal.
      EXPECT_EQ(c->validated, 1);
    } else {
      EXPECT_EQ(ok, 0);
      // A bad chunk must give exactly one line, so the validator has to stop at its first finding
      // rather than report what follows from it. This is an ASSERT because the next check indexes
      // g_lines[0].
      ASSERT_EQ(g_lines.size(), 1u) << Lines();
      EXPECT_NE(g_lines[0].find(std::string("[Validate Chunk] : ") + k.refusal), std::string::npos) << g_lines[0];
      EXPECT_EQ(c->validated, 0);
    }
    FreeChunk(c);
  }
}

// Covers the refusals that come before any instruction is read. The list is not cleared between
// the calls, so the three messages are checked in the order of the calls.
TEST_F(ValidatorTest, EmptyAndBrokenChunks) {
  EXPECT_EQ(ValidateChunk(nullptr, 0), 0);
  Chunk* c = NewChunk();
  EXPECT_EQ(ValidateChunk(c, 0), 0);
  EmitByte(c, OP_RETURN_NONE);
  // The code is made valid first, so that the pool, a count of 2 without an array, is the only
  // thing left to refuse.
  c->const_count = 2;  // no array behind it
  EXPECT_EQ(ValidateChunk(c, 0), 0);
  // The count goes back to 0 before FreeChunk, which would otherwise be told of two constants that
  // have no array behind them.
  c->const_count = 0;
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_NE(g_lines[0].find("[Validate Chunk] : chunk is empty"), std::string::npos);
  EXPECT_NE(g_lines[1].find("[Validate Chunk] : chunk has no code"), std::string::npos);
  EXPECT_NE(g_lines[2].find("[Validate Chunk] : chunk has const_count=2 but constants is empty"), std::string::npos);
  FreeChunk(c);
}

// The modelled depth runs 0, 1, 2, 1, 0 through the two pushes and two pops, so the recorded value
// is the peak of 2 and not the depth at the end.
TEST_F(ValidatorTest, RecordsDepthAndFlags) {
  Chunk* c = MakeChunk({OP_NIL, OP_NIL, OP_POP, OP_POP, OP_RETURN_NONE});
  ASSERT_EQ(ValidateChunk(c, 0), 1);
  EXPECT_EQ(c->max_stack, 2);
  EXPECT_EQ(c->has_host_calls, 0);
  // Once validated, a chunk is not looked at again.
  c->code[0] = 250;
  // The result still reflects the first run, although a byte has changed since. Code that edits
  // bytes has to do so before the chunk is first accepted, as the random test below does.
  EXPECT_EQ(ValidateChunk(c, 0), 1);
  FreeChunk(c);

  // A catch block starts with the exception on the stack.
  Chunk* t = MakeChunk({OP_TRY_BEGIN, 8, 0, 3, 10, 0, OP_TRY_END, OP_RETURN_NONE, OP_CATCH_BEGIN, OP_CATCH_END,
                        OP_FINALLY_BEGIN, OP_FINALLY_END, OP_RETURN_NONE});
  // The try body is only OP_TRY_END and the normal path returns at ip=7, so neither pushes a
  // value. The maximum of 1 therefore comes from entering the handler at ip=8 with the exception
  // already counted.
  ASSERT_EQ(ValidateChunk(t, 0), 1) << Lines();
  EXPECT_EQ(t->max_stack, 1);
  FreeChunk(t);

  // The eight bytes after the opcode are its operands, which puts OP_RETURN at ip=9. The flag must
  // go to 1 here, while the plain chunk at the top of this test leaves it at 0.
  Chunk* h = MakeChunk({OP_CALL0_HOST, 1, 0, 0, 0, 2, 0, 0, 0, OP_RETURN});
  ASSERT_EQ(ValidateChunk(h, 0), 1);
  EXPECT_EQ(h->has_host_calls, 1);
  FreeChunk(h);
}

// The true depth is 70000, which does not fit in 16 bits. The recorded value must stick at 65535;
// a counter that wrapped would give 70000 - 65536 = 4464 and understate the stack by far. The
// chunk itself is also longer than 65535 bytes and must still be accepted.
TEST_F(ValidatorTest, DepthIsCappedAt65535) {
  std::vector<int> code = Repeat(OP_NIL, 70000, {OP_RETURN_NONE});
  Chunk* c = MakeChunk(code);
  ASSERT_EQ(ValidateChunk(c, 0), 1);
  EXPECT_EQ(c->max_stack, 65535);
  FreeChunk(c);
}

// Names are looked up by hash, so two different strings with one hash in a pool could be taken for
// each other. Equal strings share a hash for a good reason and must pass.
TEST_F(ValidatorTest, StringConstantCollisions) {
  // Two equal strings in one pool pass.
  Chunk* same = MakeChunk({OP_RETURN_NONE}, {Str("name"), Str("name"), MakeInt(3)});
  EXPECT_EQ(ValidateChunk(same, 0), 1) << Lines();
  FreeChunk(same);
  // Two different strings under one hash fail.
  Value a = Str("alpha");
  Value b = Str("beta");
  (void)StringHashOf(AsObject(a));
  // Forges the clash, since a real one would be hard to find. Clearing the pending flag marks the
  // hash of "beta" as already computed, and the next line stores the hash of "alpha" in its place.
  // Both steps are needed: with the flag still set, the stored value would count as not yet
  // computed.
  AsObject(b)->flags &= ~HEAP_HASH_PENDING;
  AsObject(b)->aux = StringHashOf(AsObject(a));
  // The int between the two strings means that comparing only direct neighbours in the pool would
  // miss the clash.
  Chunk* clash = MakeChunk({OP_RETURN_NONE}, {a, MakeInt(1), b});
  EXPECT_EQ(ValidateChunk(clash, 0), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("[Validate Chunk] : const pool hash collision: 'alpha' vs 'beta'"), std::string::npos)
      << g_lines[0];
  FreeChunk(clash);
}

// Nested chunks with bad code are found wherever a constant holds them.
TEST_F(ValidatorTest, NestedChunksAreValidated) {
  // Both helpers build a new function at each call, because each chunk takes over the constants it
  // is given and releases them in FreeChunk. The bad body pops an empty stack at its first
  // instruction.
  auto bad = [] { return Fn(MakeChunk({OP_POP, OP_RETURN_NONE})); };
  auto good = [] { return Fn(MakeChunk({OP_RETURN_NIL})); };

  Value array = NewArray(2);
  // The good function goes in first, so the bad one is found only if the walk continues past an
  // element that passes.
  ArrayAppend(array, good(), 0);
  ArrayAppend(array, bad(), 0);
  // An array inside an array: the walk has to descend through containers, not just look at the
  // direct elements of a constant.
  Value inner_array = NewArray(1);
  ArrayAppend(inner_array, bad(), 0);
  Value outer_array = NewArray(1);
  ArrayAppend(outer_array, inner_array, 0);
  Value object = NewObject();
  MemberSet(object, HashName("f"), bad());
  Value klass = NewClass();
  // The class holds its bad chunk as a method, so this case passes only if class members are
  // searched as well as plain values.
  ClassMemberSet(klass, HashName("Run"), MEMBER_METHOD, bad(), Str("Run"));

  struct Holder {
    const char* what;
    Value constant;
  } holders[] = {{"function", bad()}, {"array", array}, {"array in array", outer_array},
                 {"object", object},  {"class", klass}};
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.what);
    g_lines.clear();
    // The outer code is a lone return and cannot underflow, so the expected message can come only
    // from the nested chunk. The int ahead of the holder makes the search pass over a constant
    // that carries no code.
    Chunk* c = MakeChunk({OP_RETURN_NONE}, {MakeInt(0), h.constant});
    EXPECT_EQ(ValidateChunk(c, 0), 0);
    ASSERT_EQ(g_lines.size(), 1u) << Lines();
    EXPECT_NE(g_lines[0].find("[Validate Chunk] : stack underflow at ip=0"), std::string::npos);
    FreeChunk(c);
  }

  Value fine = NewArray(1);
  ArrayAppend(fine, good(), 0);
  Chunk* c = MakeChunk({OP_RETURN_NONE}, {good(), fine});
  EXPECT_EQ(ValidateChunk(c, 0), 1) << Lines();
  // Accepting the outer chunk also sets the mark on the function's own chunk, so nested code is
  // covered by the same call.
  EXPECT_EQ(FunctionOf(c->constants[0])->chunk->validated, 1);
  FreeChunk(c);
}

// A chain of functions, each the only constant of the one above it.
Chunk* Chain(int levels) {
  // Builds from the inside out and returns the outermost chunk, which is the only one the caller
  // frees. Chain(2) is a chunk holding a function whose chunk holds another function, so there are
  // always levels + 1 chunks for levels functions.
  Chunk* c = MakeChunk({OP_RETURN_NONE});
  for (int i = 0; i < levels; i++) c = MakeChunk({OP_RETURN_NONE}, {Fn(c)});
  return c;
}

// Tests both sides of the limit: 256 functions below the outermost chunk pass, one more is
// refused. The failure arises at the innermost level and still has to give a single line, not one
// for each level it passes on its way out.
TEST_F(ValidatorTest, NestingDepth) {
  Chunk* deep_enough = Chain(256);
  EXPECT_EQ(ValidateChunk(deep_enough, 0), 1) << Lines();
  FreeChunk(deep_enough);
  Chunk* too_deep = Chain(257);
  EXPECT_EQ(ValidateChunk(too_deep, 0), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("[Validate Chunk] : function nesting exceeds 256"), std::string::npos);
  FreeChunk(too_deep);
}

TEST_F(ValidatorTest, ConstantsNestedTooDeep) {
  // The innermost array is empty, so depth alone can cause the refusal. It counts as a level too:
  // wrapping it MAX_CONSTANT_NESTING times, which is 64 going by the message below, gives 65
  // arrays, one too many.
  Value v = NewArray(0);
  for (int i = 0; i < MAX_CONSTANT_NESTING; i++) {
    Value outer = NewArray(1);
    ArrayAppend(outer, v, 0);
    v = outer;
  }
  Chunk* c = MakeChunk({OP_RETURN_NONE}, {v});
  EXPECT_EQ(ValidateChunk(c, 0), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("[Validate Chunk] : constants nested deeper than 64"), std::string::npos);
  FreeChunk(c);
}

// Built-in references against a catalogue slot that the test fills in.
Value TestBuiltin(Value*, int32_t) { return NilValue(); }

TEST_F(ValidatorTest, BuiltinReferences) {
  // Entry 0 is a function and entry 1 an int constant, so one small module covers both kinds.
  // Pushing either is allowed, while calling entry 1 is refused because it is not a function.
  // Index 2 equals the module's count and is the first one out of range.
  static const BuiltinEntry entries[] = {BuiltinFunctionEntry(TestBuiltin, 0, 0, 0, nullptr), BuiltinIntConstant(7)};
  static const char* const names[] = {"F", "K"};
  static const BuiltinModule fake = {"Fake", entries, names, 2};
  // The table is a global that other tests use as well, so the old pointer is kept and put back at
  // the end.
  const BuiltinModule* saved = BuiltinModuleTable[31];
  BuiltinModuleTable[31] = &fake;
  struct {
    std::vector<int> code;
    const char* refusal;
  } cases[] = {
      {{OP_PUSH_BUILTIN, 31, 0, OP_RETURN}, nullptr},
      {{OP_PUSH_BUILTIN, 31, 1, OP_RETURN}, nullptr},
      {{OP_CALL0_BUILTIN, 31, 0, OP_RETURN}, nullptr},
      {{OP_CALL0_BUILTIN, 31, 1, OP_RETURN}, "builtin ref mod=31 fn=1 is not a function at ip=0"},
      {{OP_PUSH_BUILTIN, 31, 2, OP_RETURN}, "invalid builtin ref mod=31 fn=2 at ip=0"},
      {{OP_PUSH_BUILTIN, 32, 0, OP_RETURN}, "invalid builtin ref mod=32 fn=0 at ip=0"},
  };
  for (auto& k : cases) {
    g_lines.clear();
    Chunk* c = MakeChunk(k.code);
    int ok = ValidateChunk(c, 0);
    if (!k.refusal) {
      EXPECT_EQ(ok, 1) << Lines();
    } else {
      EXPECT_EQ(ok, 0);
      ASSERT_EQ(g_lines.size(), 1u);
      EXPECT_NE(g_lines[0].find(k.refusal), std::string::npos) << g_lines[0];
    }
    FreeChunk(c);
  }
  BuiltinModuleTable[31] = saved;
}

// Random bytes, and valid chunks with bytes flipped, never make the
// validator read outside the code or the pool (the sanitizer build checks)
// nor accept a chunk whose model it could not follow.
TEST_F(ValidatorTest, RandomAndMutatedChunksNeverCrash) {
  // The fixed seed makes a failing round repeatable. The generator's sequence is laid down by the
  // C++ standard, and plain remainders are used instead of the library distributions, whose
  // results differ between implementations.
  std::mt19937 rng(12345);
  std::vector<std::vector<int>> seeds;
  // Only accepted rows serve as seeds. A few changed bytes then give code that is nearly right and
  // gets deeper into the validator than pure noise, which tends to fail on an early opcode.
  for (const Case& k : kCorpus)
    if (!k.refusal) seeds.push_back(k.code);
  QuietDiagnostics = true;
  // The text of the refusals is not checked here, and without this g_lines would grow over 20000
  // rounds.
  KestroSetLogHandler(nullptr, nullptr);
  int accepted = 0;
  for (int round = 0; round < 20000; round++) {
    std::vector<int> code;
    if (round % 2) {
      // Odd rounds use 1 to 40 random bytes and even rounds mutate a seed.
      code.resize(1 + rng() % 40);
      for (int& b : code) b = static_cast<int>(rng() % 256);
    } else {
      code = seeds[rng() % seeds.size()];
      // One to three writes, which may hit the same byte twice or store the value already there,
      // so some mutated chunks stay valid.
      int flips = 1 + rng() % 3;
      for (int i = 0; i < flips; i++) code[rng() % code.size()] = static_cast<int>(rng() % 256);
      // About a quarter of the mutated chunks are also cut to a length from 1 to their full size,
      // often in the middle of an instruction. The + 1 keeps them from becoming empty.
      if (rng() % 4 == 0) code.resize(rng() % code.size() + 1);
    }
    // Index 0 is a string and index 1 an int, so a random operand can meet a right constant, one
    // of the wrong kind or one past the pool. They are made anew each round because the chunk
    // takes them over.
    std::vector<Value> constants = {Str("s0"), MakeInt(1)};
    Chunk* c = MakeChunk(code, constants);
    // Exact-size code so that any read past the end is seen.
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(c->code_length));
    std::memcpy(exact, c->code, c->code_length);
    // A buffer grown by EmitByte may have spare room behind the last byte, where a stray read
    // would go unnoticed. The swap has to happen before ValidateChunk, and the chunk owns the new
    // block from here on.
    std::free(c->code);
    c->code = exact;
    c->code_capacity = c->code_length;
    accepted += ValidateChunk(c, 0);
    if (c->validated) {
      // Holds because no instruction deepens the stack by more than its own length in bytes. A
      // larger value would mean that the model had counted something twice.
      EXPECT_LE(c->max_stack, c->code_length);
    }
    FreeChunk(c);
  }
  QuietDiagnostics = false;
  // Guards the test itself: if nothing were accepted, the depth check above would never have run.
  EXPECT_GT(accepted, 0);
}

// Read as signed, the all-ones value would be -1 and sort below 1. The results are compared with
// exactly -1, 0 and 1, not just by sign.
TEST(CompareNameHashes, OrdersAsUnsigned) {
  EXPECT_EQ(CompareNameHashes(1, 2), -1);
  EXPECT_EQ(CompareNameHashes(0xFFFFFFFFFFFFFFFFull, 1), 1);
  EXPECT_EQ(CompareNameHashes(5, 5), 0);
}

}  // namespace
}  // namespace kestro
