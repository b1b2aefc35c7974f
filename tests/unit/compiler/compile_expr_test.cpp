// The expression compiler as bytecode listings: literals and their
// immediate forms, names, member and index reads with their local,
// block and module forms, `?.` chains, the operators with and without the
// optimisation option, concatenation chains, the fused multiply-add, casts,
// the ternary and the literal containers; and the expression errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <string>

#include "compiler/compiler.h"
#include "compiler/disassembler.h"
#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "frontend/parser.h"
#include "frontend/token.h"
#include "compile_fixture.h"
#include "support/heap_fixture.h"
#include "vm/builtins.h"
#include "vm/host_modules.h"

namespace kestro {
namespace {

using test::Case;
using test::CompilerFixture;

// Compiles single expressions and compares the bytecode listing word for word with the expected
// text. Most tests declare locals and globals, then run a table of sources through CheckTable;
// tests that need trees the parser would not produce patch or build nodes and use Compile, and
// those that look at raw bytes call CompileNode on a chunk of their own. Declaration order fixes
// the slot numbers in the listings, and the scope lasts for the whole test, so anything a row adds
// to it is seen by the rows after it. BuiltinMemberTest extends this with a replaced module table
// entry.
class CompileExprTest : public CompilerFixture {
 protected:
  // Rows run in order against one shared scope, and a mismatch does not stop the loop. The source
  // is printed on failure to identify the row.
  void CheckTable(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; i++) EXPECT_EQ(Expr(cases[i].source), cases[i].listing) << cases[i].source;
  }
};

TEST_F(CompileExprTest, LiteralsPickTheSmallestImmediate) {
  // The rows sit on both sides of each signed limit: 127 is the last IMM8, 32767 the last IMM16
  // and 2147483647 the last IMM32. One more than that goes to the constant pool.
  static const Case kCases[] = {
      {"0", "IMM8 0"},
      {"127", "IMM8 127"},
      {"128", "IMM16 128"},
      {"32767", "IMM16 32767"},
      {"40000", "IMM32 40000"},
      {"2147483647", "IMM32 2147483647"},
      {"2147483648", "CONSTANT [const 0] 2147483648"},
      {"0x7fffffffffffffff", "CONSTANT [const 0] 9223372036854775807"},
      {"1.5", "CONSTANT [const 0] 1.5"},
      {"'a'", "IMM_CHAR a"},
      {"true", "TRUE"},
      {"false", "FALSE"},
      {"\"hi\"", "CONSTANT [const 0] hi"},
      {"nil", "CONSTANT [const 0] nil"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

// Literal texts the scanner never gives, as folded constants arrive.
TEST_F(CompileExprTest, NegativeAndTextlessLiterals) {
  // In source text, -128 is a minus applied to 128, so negative literals are built directly as
  // nodes.
  struct Raw {
    uint32_t kind;
    const char* text;
    const char* listing;
  };
  // The negative limits reach one further than the positive ones: -128 still fits IMM8 and
  // -2147483648 still fits IMM32. A literal without text compiles to NIL whatever its kind is in
  // these rows, a string included.
  static const Raw kCases[] = {
      {LIT_INT, "-128", "IMM8 -128"},
      {LIT_INT, "-129", "IMM16 -129"},
      {LIT_INT, "-32769", "IMM32 -32769"},
      {LIT_INT, "-2147483648", "IMM32 -2147483648"},
      {LIT_INT, "-2147483649", "CONSTANT [const 0] -2147483649"},
      {LIT_NIL, nullptr, "NIL"},
      {LIT_STRING, nullptr, "NIL"},
  };
  for (const Raw& c : kCases) {
    AstNode node = {};
    node.kind = AST_LITERAL;
    node.literal.literal_kind = c.kind;
    // The node borrows a string constant, so its text must be neither written to nor freed.
    node.literal.text = const_cast<char*>(c.text);
    EXPECT_EQ(Compile(&node), c.listing) << (c.text ? c.text : "(no text)");
  }
}

TEST_F(CompileExprTest, LiteralErrors) {
  AstNode node = {};
  node.kind = AST_LITERAL;
  // Set by hand so that the line number in the messages can be checked.
  node.line = 4;
  node.literal.literal_kind = LIT_INT;
  node.literal.text = const_cast<char*>("12abc");
  std::string errors;
  EXPECT_EQ(Compile(&node, &errors), "");
  EXPECT_NE(errors.find("[Compiler] Invalid integer literal '12abc' on line 4."), std::string::npos) << errors;
  EXPECT_TRUE(CompileErrorFlag);

  // Cleared so that the second error has to raise the flag itself.
  CompileErrorFlag = false;
  // The value 9 matches no literal kind the compiler handles.
  node.literal.literal_kind = 9;
  node.literal.text = const_cast<char*>("x");
  EXPECT_EQ(Compile(&node, &errors), "");
  EXPECT_NE(errors.find("[Compiler] Unknown literal type on line 4."), std::string::npos) << errors;
  EXPECT_TRUE(CompileErrorFlag);

  // Converting a node that is no literal is reported on the standard output
  // and is no compile error.
  CompileErrorFlag = false;
  AstNode identifier = {};
  identifier.kind = AST_IDENTIFIER;
  identifier.line = 7;
  ::testing::internal::CaptureStdout();
  Value v = LiteralToValue(&identifier);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Compiler] Convert literal called on non-literal on line 7.\n");
  EXPECT_TRUE(IsNil(v));
  EXPECT_FALSE(CompileErrorFlag);
}

TEST_F(CompileExprTest, NamesResolveToLocalsFieldsOrGlobals) {
  // The five names take slots 0 to 4. The first four slots have opcodes of their own, and slot 4
  // is the first to need the general form with an operand.
  for (const char* name : {"this", "a", "b", "c", "d"}) Local(name);
  static const Case kCases[] = {
      {"this", "GET_LOCAL0"},
      {"a", "GET_LOCAL1"},
      {"c", "GET_LOCAL3"},
      {"d", "GET_LOCAL slot=4"},
      {"super", "SUPER"},
      {"g", "GET_GLOBAL [const 0] g"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
  // A method of a class with a field `x` and a method `m`: bare names are
  // `this` properties, a local of the same name wins, the class name is a
  // global.
  AstNode* root = ParseScript("class Point { let x = 0; fn m() { return 1; } }\n");
  ASSERT_NE(root, nullptr);
  BuildClassTable(root);
  // The class table has to be built first. Slot 0 already holds `this` from above, which is what
  // the property reads below rely on.
  SetCurrentClass(root->block.items[0]);
  EXPECT_EQ(Expr("x"), "GET_THIS_PROP this.x");
  EXPECT_EQ(Expr("m"), "GET_THIS_PROP this.m");
  EXPECT_EQ(Expr("Point"), "GET_GLOBAL [const 0] Point");
  // The sixth local takes slot 5 and from here on hides the field x.
  Local("x");
  EXPECT_EQ(Expr("x"), "GET_LOCAL slot=5");
}

TEST_F(CompileExprTest, MemberReads) {
  Local("this");
  Local("o");
  Local("v");
  Global("g", TYPE_OBJECT);
  // In "o?.f" the nil test consumes the copy made by DUP. A non-nil o jumps to 9 and reads f; a
  // nil o jumps to 12 and is itself the result. In "g?.f.h" the skip is 6 bytes, two property
  // reads, so nil ends the whole chain. In "o?.[v?.f]" a nil v lands on GET_INDEX at 21 with nil
  // as the index, since the inner chain ends inside the brackets.
  static const Case kCases[] = {
      {"o.f", "GET_LOCAL_PROP obj=1 key=f"},
      {"this.f", "GET_THIS_PROP this.f"},
      {"g.f", "GET_GLOBAL [const 0] g; GET_PROPERTY [const 1] f"},
      {"o.f.g", "GET_LOCAL_PROP obj=1 key=f; GET_PROPERTY [const 1] g"},
      {"(o + 1).g", "ARITH_L_IMM8 slot=1 op=ADD imm=1; GET_PROPERTY [const 0] g"},
      {"o?.f", "GET_LOCAL1; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0009]; JUMP offset=3 target=[0012]; GET_PROPERTY [const 0] f"},
      {"g?.f.h", "GET_GLOBAL [const 0] g; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0011]; JUMP offset=6 target=[0017]; GET_PROPERTY [const 1] f; GET_PROPERTY [const 2] h"},
      {"o?.[v?.f]", "GET_LOCAL1; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0009]; JUMP offset=13 target=[0022]; GET_LOCAL2; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0018]; JUMP offset=3 target=[0021]; GET_PROPERTY [const 0] f; GET_INDEX"},
      {"o?.f?.h", "GET_LOCAL1; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0009]; JUMP offset=14 target=[0023]; GET_PROPERTY [const 0] f; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0020]; JUMP offset=3 target=[0023]; GET_PROPERTY [const 1] h"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileExprTest, DottedNames) {
  char buffer[DOTTED_NAME_BYTES];
  // A result of 1 means that a pure chain of names was written to the buffer.
  EXPECT_EQ(DottedMemberName(ParseExpr("a.b.c"), buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "a.b.c");
  EXPECT_EQ(DottedMemberName(ParseExpr("a"), buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "a");
  // Nine names are accepted and ten refused. A chain that starts with a call or contains an index
  // is refused as well.
  EXPECT_EQ(DottedMemberName(ParseExpr("a.b.c.d.e.f.g.h.i"), buffer, sizeof buffer), 1);
  EXPECT_EQ(DottedMemberName(ParseExpr("a.b.c.d.e.f.g.h.i.j"), buffer, sizeof buffer), 0);
  EXPECT_EQ(DottedMemberName(ParseExpr("f().b"), buffer, sizeof buffer), 0);
  EXPECT_EQ(DottedMemberName(ParseExpr("a[0].b"), buffer, sizeof buffer), 0);
  // Six bytes leave room for five characters and the terminator. The name is cut to "abc.d" and
  // the call still returns 1, so a caller can't detect truncation from the result.
  char small[6];
  EXPECT_EQ(DottedMemberName(ParseExpr("abc.def"), small, sizeof small), 1);
  EXPECT_STREQ(small, "abc.d");
}

TEST_F(CompileExprTest, IndexReads) {
  // arr is slot 0, blk 1, i 2 and the untyped v 3; the typed and untyped locals select different
  // opcodes below.
  Local("arr", TYPE_ARRAY);
  Local("blk", TYPE_BLOCK);
  Local("i", TYPE_INT);
  Local("v");
  Local("j", TYPE_INT);
  Local("k", TYPE_INT);
  Global("g", TYPE_ARRAY);
  // A constant index fits the one-byte operand up to 255, so 256 is pushed instead. The typed
  // forms need an index known to be an int: i and i + 1 get them, v and v + 1 fall back to
  // GET_INDEX_LOCAL. An untyped base such as v is read with the array forms, while a global base,
  // or one reached through `?.`, goes through the plain GET_INDEX.
  static const Case kCases[] = {
      {"arr[3]", "GET_ARR_LC arr=0 idx=3"},
      {"arr[255]", "GET_ARR_LC arr=0 idx=255"},
      {"arr[256]", "IMM16 256; GET_ARR_LI slot=0"},
      {"arr[i]", "GET_ARR_LL arr=0 idx=2"},
      {"arr[v]", "GET_LOCAL3; GET_INDEX_LOCAL slot=0"},
      {"arr[i + 1]", "ARITH_L_IMM8 slot=2 op=ADD imm=1; GET_ARR_LI slot=0"},
      {"arr[v + 1]", "ARITH_L_IMM8 slot=3 op=ADD imm=1; GET_INDEX_LOCAL slot=0"},
      {"blk[3]", "GET_BLK_LC blk=1 idx=3"},
      {"blk[i]", "GET_BLK_LL blk=1 idx=2"},
      {"blk[v]", "GET_LOCAL3; GET_INDEX_LOCAL slot=1"},
      {"blk[i + 1]", "ARITH_L_IMM8 slot=2 op=ADD imm=1; GET_BLK_LI slot=1"},
      {"v[3]", "IMM8 3; GET_ARR_LI slot=3"},
      {"v[i]", "GET_ARR_LL arr=3 idx=2"},
      {"g[i]", "GET_GLOBAL [const 0] g; GET_LOCAL2; GET_INDEX"},
      {"arr?.[i]", "GET_LOCAL0; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0009]; JUMP offset=2 target=[0011]; GET_LOCAL2; GET_INDEX"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileExprTest, IndexByFusedMultiplyAdd) {
  Local("arr", TYPE_ARRAY);
  Local("i", TYPE_INT);
  Local("j", TYPE_INT);
  Local("k", TYPE_INT);
  // The fused instruction leaves its result in a local slot, so the index is read from slot 4
  // directly and nothing is pushed.
  EXPECT_EQ(Expr("arr[i * j + k]"), "ARITH_FMA_LLL L4 = L1 * L2 + L3; GET_ARR_LL arr=0 idx=4");
  // The temporary is a new slot, marked as such.
  EXPECT_EQ(scope_.count, 5);
  EXPECT_STREQ(scope_.names[4], "__tmp_var_0");
  EXPECT_EQ(scope_.temporary[4], 1);
}

TEST_F(CompileExprTest, UnaryOperators) {
  Local("a");
  static const Case kCases[] = {
      {"-a", "GET_LOCAL0; NEG"},
      {"!a", "GET_LOCAL0; NOT"},
      {"~a", "GET_LOCAL0; BITNOT"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
  // The increment is refused as a value even though its operand is an ordinary local, and it
  // leaves no code.
  std::string errors;
  EXPECT_EQ(Expr("++a", &errors), "");
  EXPECT_NE(errors.find("[Compiler] ++/-- cannot be used as a value (line 1). Use a separate statement, or 'x += 1'."),
            std::string::npos)
      << errors;
  EXPECT_TRUE(CompileErrorFlag);
}

TEST_F(CompileExprTest, BinaryOperatorsOptimised) {
  Local("x", TYPE_INT);
  Local("y", TYPE_INT);
  Local("s", TYPE_STRING);
  Local("t", TYPE_STRING);
  Global("g", TYPE_INT);
  // The immediate forms reach up to 127, so x + 128 pushes its operand. Comparisons keep the plain
  // sequence even for two locals or a small constant. CONCAT needs both sides known to be strings,
  // which is why s + 1 is an ordinary ADD. The first row shows that 1 + 2 is not folded on this
  // path.
  static const Case kCases[] = {
      {"1 + 2", "IMM8 1; ARITH_IMM8 op=ADD imm=2"},
      {"x + 2", "ARITH_L_IMM8 slot=0 op=ADD imm=2"},
      {"g * 3", "GET_GLOBAL [const 0] g; ARITH_IMM8 op=MUL imm=3"},
      {"x - 127", "ARITH_L_IMM8 slot=0 op=SUB imm=127"},
      {"x + 128", "GET_LOCAL0; IMM16 128; ADD"},
      {"x & 127", "ARITH_L_IMM8 slot=0 op=AND imm=127"},
      {"x + y", "ARITH_LL_PUSH a=0 op=ADD b=1"},
      {"x % y", "ARITH_LL_PUSH a=0 op=MOD b=1"},
      {"x < y", "GET_LOCAL0; GET_LOCAL1; LESS"},
      {"x == 1", "GET_LOCAL0; IMM8 1; EQUAL"},
      {"s + t", "GET_LOCAL2; GET_LOCAL3; CONCAT"},
      {"s + 1", "ARITH_L_IMM8 slot=2 op=ADD imm=1"},
      {"x ^^ 2", "ARITH_L_IMM8 slot=0 op=POW imm=2"},
      {"x >>> y", "ARITH_LL_PUSH a=0 op=USHR b=1"},
      {"g + x", "GET_GLOBAL [const 0] g; GET_LOCAL0; ADD"},
      {"x \u2248 y", "GET_LOCAL0; GET_LOCAL1; APPROX_EQ"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileExprTest, BinaryOperatorsUnoptimised) {
  // Turned off before anything is compiled, so the whole table runs without the fused forms.
  SetOptimize(false);
  Local("x", TYPE_INT);
  Local("y", TYPE_INT);
  Local("s", TYPE_STRING);
  Local("t", TYPE_STRING);
  // x * y + x stays as separate MUL and ADD with no temporary slot. Choosing CONCAT and CONCAT_N
  // depends on the operand types and not on the option, so string chains are still gathered.
  static const Case kCases[] = {
      {"1 + 2", "IMM8 1; IMM8 2; ADD"},
      {"x + y", "GET_LOCAL0; GET_LOCAL1; ADD"},
      {"x * y + x", "GET_LOCAL0; GET_LOCAL1; MUL; GET_LOCAL0; ADD"},
      {"s + t", "GET_LOCAL2; GET_LOCAL3; CONCAT"},
      {"s + t + s", "GET_LOCAL2; GET_LOCAL3; GET_LOCAL2; CONCAT_N n=3"},
      {"x <= y", "GET_LOCAL0; GET_LOCAL1; LESS_EQUAL"},
      {"x >= y", "GET_LOCAL0; GET_LOCAL1; GREATER_EQUAL"},
      {"x != y", "GET_LOCAL0; GET_LOCAL1; NOT_EQUAL"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

// Immediates the operator table refuses: the bitwise operators take only
// 0..127.
TEST_F(CompileExprTest, NegativeImmediates) {
  Local("x", TYPE_INT);
  struct Op {
    uint32_t token;
    const char* listing;
  };
  // Addition and left shift accept -1 as an immediate; the three bitwise operators push it first.
  static const Op kCases[] = {
      {TOKEN_PLUS, "ARITH_L_IMM8 slot=0 op=ADD imm=-1"},
      {TOKEN_AMPERSAND, "GET_LOCAL0; IMM8 -1; AND"},
      {TOKEN_PIPE, "GET_LOCAL0; IMM8 -1; OR"},
      {TOKEN_CARET, "GET_LOCAL0; IMM8 -1; XOR"},
      {TOKEN_SHIFT_LEFT, "ARITH_L_IMM8 slot=0 op=SHL imm=-1"},
  };
  for (const Op& c : kCases) {
    // Parsing a valid expression gives a complete node, whose operator and right-hand text are
    // then replaced.
    AstNode* node = ParseExpr("x + 1");
    node->binary.op = c.token;
    // The parsed text is heap memory that belongs to the node, so it is freed and replaced by
    // another heap copy, not by a string constant.
    std::free(node->binary.right->literal.text);
    node->binary.right->literal.text = DupString("-1");
    EXPECT_EQ(Compile(node), c.listing) << c.token;
  }
}

TEST_F(CompileExprTest, ConcatenationChains) {
  for (const char* name : {"a", "b", "c", "d"}) Local(name, TYPE_STRING);
  Local("ch", TYPE_CHAR);
  Local("n", TYPE_INT);
  // Parentheses do not break a chain, and a char may take part in one. An int ends it: a + b is
  // joined first and n is added with ADD. When the int comes first, no string chain starts at all
  // and each step is an ADD.
  static const Case kCases[] = {
      {"a + b + c", "GET_LOCAL0; GET_LOCAL1; GET_LOCAL2; CONCAT_N n=3"},
      {"a + b + c + d", "GET_LOCAL0; GET_LOCAL1; GET_LOCAL2; GET_LOCAL3; CONCAT_N n=4"},
      {"a + (b + c) + d", "GET_LOCAL0; GET_LOCAL1; GET_LOCAL2; GET_LOCAL3; CONCAT_N n=4"},
      {"a + ch + b", "GET_LOCAL0; GET_LOCAL slot=4; GET_LOCAL1; CONCAT_N n=3"},
      {"a + b + n", "GET_LOCAL0; GET_LOCAL1; CONCAT; GET_LOCAL slot=5; ADD"},
      {"n + a + b + c", "ARITH_LL_PUSH a=5 op=ADD b=0; GET_LOCAL1; ADD; GET_LOCAL2; ADD"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
  // 17 string operands: the first sixteen are one CONCAT_N.
  std::string text = "a";
  // Adds sixteen operands to the first, one more than a single CONCAT_N takes here. The
  // seventeenth is joined to that result by a plain CONCAT.
  for (int i = 1; i < 17; i++) text += " + a";
  std::string expected;
  for (int i = 0; i < 16; i++) expected += "GET_LOCAL0; ";
  EXPECT_EQ(Expr(text), expected + "CONCAT_N n=16; GET_LOCAL0; CONCAT");
}

TEST_F(CompileExprTest, FusedMultiplyAdd) {
  Local("a", TYPE_INT);
  Local("b", TYPE_INT);
  Local("c", TYPE_INT);
  Local("f", TYPE_FLOAT);
  Global("g", TYPE_INT);
  // The four locals occupy slots 0 to 3, so the first fused row writes to L4. That slot is not
  // reused, hence L5 in the second row, where the product on the right gives the same operand
  // order. A global operand or a float addend prevents the fusion.
  static const Case kCases[] = {
      {"a * b + c", "ARITH_FMA_LLL L4 = L0 * L1 + L2; GET_LOCAL slot=4"},
      {"c + a * b", "ARITH_FMA_LLL L5 = L0 * L1 + L2; GET_LOCAL slot=5"},
      {"a * g + c", "GET_LOCAL0; GET_GLOBAL [const 0] g; MUL; GET_LOCAL2; ADD"},
      {"a * b + g", "ARITH_LL_PUSH a=0 op=MUL b=1; GET_GLOBAL [const 0] g; ADD"},
      {"a * b + f", "ARITH_LL_PUSH a=0 op=MUL b=1; GET_LOCAL3; ADD"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
  // One temporary for each of the two fused rows; the other three took none.
  EXPECT_EQ(g_compiler.temp_counter, 2u);
}

TEST_F(CompileExprTest, ShortCircuitAndNilTests) {
  Local("a");
  Local("b");
  static const Case kCases[] = {
      {"a && b", "GET_LOCAL0; JUMP_IF_FALSE offset=4 target=[0008]; GET_LOCAL1; JUMP offset=1 target=[0009]; FALSE"},
      {"a || b", "GET_LOCAL0; JUMP_IF_TRUE offset=4 target=[0008]; GET_LOCAL1; JUMP offset=1 target=[0009]; TRUE"},
      {"a ?? b", "GET_LOCAL0; DUP; IS_NIL; JUMP_IF_FALSE offset=2 target=[0008]; POP; GET_LOCAL1"},
      {"a == nil", "GET_LOCAL0; IS_NIL"},
      {"nil == a", "GET_LOCAL0; IS_NIL"},
      {"a != nil", "GET_LOCAL0; IS_NOT_NIL"},
      {"a in b", "GET_LOCAL1; GET_LOCAL0; HAS_KEY"},
      // The subject first, the class on top, as a switch case tests them.
      {"a is int", "GET_LOCAL0; GET_GLOBAL [const 0] int; CMP_IS"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileExprTest, CastsTernaryAndContainers) {
  Local("a");
  Local("b");
  // Array items are pushed last to first, while object keys and values go in source order. The
  // bool cast is a double NOT and the block cast emits nothing. In "a ? 1 : 2" a false condition
  // jumps from 4 to 9, the else arm, and the true arm jumps over it to 11.
  static const Case kCases[] = {
      {"(int) a", "GET_LOCAL0; TO_INT"},
      {"(float) a", "GET_LOCAL0; TO_FLOAT"},
      {"(char) a", "GET_LOCAL0; TO_CHAR"},
      {"(string) a", "GET_LOCAL0; TO_STRING"},
      {"(bool) a", "GET_LOCAL0; NOT; NOT"},
      {"(block) a", "GET_LOCAL0"},
      {"a ? 1 : 2", "GET_LOCAL0; JUMP_IF_FALSE offset=5 target=[0009]; IMM8 1; JUMP offset=2 target=[0011]; IMM8 2"},
      {"!a ? 1 : 2", "GET_LOCAL0; NOT; JUMP_IF_FALSE offset=5 target=[0010]; IMM8 1; JUMP offset=2 target=[0012]; IMM8 2"},
      {"({x: 1, y: a})", "CONSTANT [const 0] x; IMM8 1; CONSTANT [const 1] y; GET_LOCAL0; BUILD_OBJECT count=2"},
      {"({})", "BUILD_OBJECT count=0"},
      {"[a, b, 3]", "IMM8 3; GET_LOCAL1; GET_LOCAL0; BUILD_ARRAY count=3"},
      {"[]", "BUILD_ARRAY count=0"},
      {"guard a", "GET_LOCAL0; GUARD"},
      {"await a", "GET_LOCAL0; AWAIT"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

// The operand is four bytes wide, so é is stored as the single code point 0xE9 even though UTF-8
// spells it with two bytes.
TEST_F(CompileExprTest, CharLiteralCarriesTheCodePoint) {
  Chunk* chunk = NewChunk();
  CompileNode(ParseExpr("'\u00e9'"), chunk, &scope_, nullptr, "t.ks");
  // One opcode byte and the four-byte code point.
  ASSERT_EQ(chunk->code_length, 5u);
  EXPECT_EQ(chunk->code[0], OP_IMM_CHAR);
  EXPECT_EQ(ReadU32At(chunk->code + 1), 0xE9u);
  FreeChunk(chunk);
}

// With the statement compiler's condition compiler installed, a `!`, `&&`
// or `||` condition is handed to it and its exit jumps land on the else arm.
void FakeCondJumpFalse(AstNode* condition, Chunk* chunk, LocalScope* scope, JumpContext* context,
                       const char* file_name, JumpList* exits) {
  CompileNode(condition->unary.operand, chunk, scope, context, file_name);
  // For `!x` the condition is false when x is true, so the exit jump tests for true and no NOT is
  // needed. The jump is left unresolved in the list for the caller to patch.
  PushJumpList(exits, EmitJump(chunk, OP_JUMP_IF_TRUE));
}

TEST_F(CompileExprTest, TernaryHandsShortCircuitConditionsOver) {
  Local("a");
  g_compile_cond_jump_false = FakeCondJumpFalse;
  // Without the NOT byte, the targets are 9 and 11, where the same source compiled without the
  // hook gives 10 and 12.
  EXPECT_EQ(Expr("!a ? 1 : 2"),
            "GET_LOCAL0; JUMP_IF_TRUE offset=5 target=[0009]; IMM8 1; JUMP offset=2 target=[0011]; IMM8 2");
  // A plain name is not handed over: the hook would have emitted JUMP_IF_TRUE.
  EXPECT_EQ(Expr("a ? 1 : 2"),
            "GET_LOCAL0; JUMP_IF_FALSE offset=5 target=[0009]; IMM8 1; JUMP offset=2 target=[0011]; IMM8 2");
}

TEST_F(CompileExprTest, TypedArrayLiteralHint) {
  AstNode* node = ParseExpr("[1, 2]");
  // The element type is set on the node by hand; it is what adds the elem=int part to BUILD_ARRAY.
  // The items are still pushed in reverse.
  node->type = TYPE_ARRAY | TYPE_INT;
  EXPECT_EQ(Compile(node), "IMM8 2; IMM8 1; BUILD_ARRAY count=2 elem=int");
}

// Counts that do not fit the u16 operand are errors, never wrapped counts.
TEST_F(CompileExprTest, LiteralsTooLargeForTheirCountOperand) {
  Local("a");
  // 65535 is the largest u16; a count of 65536 would wrap to 0.
  for (int items : {65535, 65536}) {
    std::string text = "[";
    // Each item is the local in slot 0, which compiles to a single byte and keeps the expected
    // code length easy to work out.
    for (int i = 0; i < items; i++) text += i ? ",a" : "a";
    AstNode* node = ParseExpr(text + "]");
    ASSERT_NE(node, nullptr);
    std::string errors;
    Chunk* chunk = NewChunk();
    ::testing::internal::CaptureStderr();
    CompileNode(node, chunk, &scope_, nullptr, "t.ks");
    errors = ::testing::internal::GetCapturedStderr();
    if (items == 65535) {
      EXPECT_EQ(errors, "");
      // 65535 one-byte reads, then a five-byte BUILD_ARRAY. Its opcode is at 65535, so the count
      // operand checked next starts at 65536.
      ASSERT_EQ(chunk->code_length, 65535u + 5u);
      EXPECT_EQ(ReadU16At(chunk->code + 65536), 65535);
    } else {
      EXPECT_NE(errors.find("[Compiler] Array literal with 65536 items on line 1; at most 65535 fit one literal."),
                std::string::npos)
          << errors;
      EXPECT_TRUE(CompileErrorFlag);
      // The count is checked before any item is compiled, so the refused literal adds no code to
      // the chunk.
      EXPECT_EQ(chunk->code_length, 0u);
    }
    FreeChunk(chunk);
    // Reset inside the loop so that the expected error does not carry over.
    CompileErrorFlag = false;
  }
}

TEST_F(CompileExprTest, YieldWithAndWithoutValue) {
  // The resume value that replaces the yielded one is dropped: a yield is a
  // statement and leaves the stack as it found it.
  Local("a");
  EXPECT_EQ(Compile(ParseStatement("yield a;")), "GET_LOCAL0; YIELD; POP");
  // With no value given, NIL is pushed so that YIELD has something to take and the final POP still
  // balances.
  EXPECT_EQ(Compile(ParseStatement("yield;")), "NIL; YIELD; POP");
}

TEST_F(CompileExprTest, UnknownOperatorsAreErrors) {
  Local("a");
  AstNode* node = ParseExpr("a + a");
  // The parser would not build these nodes, so valid ones are damaged after parsing. The messages
  // print the token's number, 50 for the comma and 15 for the star below, so renumbering the
  // tokens changes the expected texts.
  node->binary.op = TOKEN_COMMA;
  std::string errors;
  Compile(node, &errors);
  EXPECT_NE(errors.find("[Compiler] Unknown binary operator 50 on line 1"), std::string::npos) << errors;
  CompileErrorFlag = false;
  node = ParseExpr("-a");
  node->unary.op = TOKEN_STAR;
  Compile(node, &errors);
  EXPECT_NE(errors.find("[Compiler] Unknown unary: 15 on line 1"), std::string::npos) << errors;
  CompileErrorFlag = false;
  node = ParseExpr("a.b");
  // The property name is itself a literal node, and turning its kind into an int makes the
  // right-hand side unacceptable.
  node->member.property->literal.literal_kind = LIT_INT;
  Compile(node, &errors);
  EXPECT_NE(errors.find("[Compiler] Line: 1 - member access invalid type RHS."), std::string::npos) << errors;
}

TEST_F(CompileExprTest, LocalRootedExpressions) {
  Local("this");
  Local("o");
  AstNode* root = ParseScript("class K { let f = 0; }\n");
  BuildClassTable(root);
  // With K current and `this` in slot 0, the bare name f resolves to a field.
  SetCurrentClass(root->block.items[0]);
  // The answer depends on the name at the left end: a local or a field of the current class
  // counts, a global such as Math does not. An index anywhere in the chain gives 0, even when its
  // base is a local.
  EXPECT_EQ(IsLocalRooted(ParseExpr("o.a.b"), &scope_), 1);
  EXPECT_EQ(IsLocalRooted(ParseExpr("f.a"), &scope_), 1);
  EXPECT_EQ(IsLocalRooted(ParseExpr("Math.PI"), &scope_), 0);
  EXPECT_EQ(IsLocalRooted(ParseExpr("o[0].a"), &scope_), 0);
}

// "Math" with two entries, in place of the real catalogue entry.
const char* const kMathNames[] = {"Abs", "PI"};
// Entries and names are parallel: position 0 is Abs and position 1 is PI. Both arrays must keep
// the same length as the count given to the module below.
const BuiltinEntry kMathEntries[] = {BuiltinIntConstant(1), BuiltinIntConstant(3)};
const BuiltinModule kTestMath = {"Math", kMathEntries, kMathNames, 2};

// Puts a two-member module into the shared module table for each test. Index 5 is the number that
// appears as mod:5 in the listings, so the two must change together.
class BuiltinMemberTest : public CompileExprTest {
 protected:
  void SetUp() override {
    CompileExprTest::SetUp();
    // The table is global, so the previous entry is remembered and put back in TearDown.
    saved_ = BuiltinModuleTable[5];
    BuiltinModuleTable[5] = &kTestMath;
  }
  void TearDown() override {
    BuiltinModuleTable[5] = saved_;
    // Registered host modules outlive a test unless they are freed here, and would then be visible
    // to later ones.
    FreeHostModules();
    CompileExprTest::TearDown();
  }
  const BuiltinModule* saved_ = nullptr;
};

// Supplies a function address for registration; these tests compile references to it and do not
// call it.
Value HostStub(Value*, int32_t) { return VALUE_TRUE; }

TEST_F(BuiltinMemberTest, ModuleMembersAsValues) {
  // The fn number is the member's position in the name table, so PI is 1 and Abs is 0.
  EXPECT_EQ(Expr("Math.PI"), "PUSH_BUILTIN mod:5 fn:1 -> Math.PI");
  EXPECT_EQ(Expr("Math.Abs"), "PUSH_BUILTIN mod:5 fn:0 -> Math.Abs");
  // A name that matches no module compiles as an ordinary global with a property read and is no
  // error.
  EXPECT_EQ(Expr("NotAModule.PI"), "GET_GLOBAL [const 0] NotAModule; GET_PROPERTY [const 1] PI");

  std::string errors, printed;
  // The error and the list of exported members are captured apart, and the list follows the order
  // of the name table.
  EXPECT_EQ(Expr("Math.Foo", &errors, &printed), "");
  EXPECT_NE(errors.find("Built-in property 'Foo' not found in module 'Math'. "), std::string::npos) << errors;
  EXPECT_EQ(printed, "Members exported: Abs, PI\n");
  EXPECT_TRUE(CompileErrorFlag);
  CompileErrorFlag = false;

  // A local named like a module is an ordinary object.
  Local("Math");
  // Foo is not exported by the module, yet this compiles without error, because the local is
  // looked up first.
  EXPECT_EQ(Expr("Math.Foo"), "GET_LOCAL_PROP obj=0 key=Foo");
}

TEST_F(BuiltinMemberTest, HostModuleMembers) {
  // Zero-initialised, so whatever is not set below stays empty.
  KestroModuleFunction fns[2] = {};
  fns[0].name = "Ping";
  fns[0].function = HostStub;
  fns[1].name = "Pong";
  fns[1].function = HostStub;
  // Registration returns 0 on success.
  ASSERT_EQ(RegisterHostModule("Net2", fns, 2), 0);
  HostModule* m = FindHostModule("Net2");
  ASSERT_NE(m, nullptr);

  AstNode* node = ParseExpr("Net2.Pong");
  Chunk* chunk = NewChunk();
  CompileNode(node, chunk, &scope_, nullptr, "t.ks");
  // One opcode byte and two four-byte hashes: the module's at offset 1 and the function's at
  // offset 5. Unlike a built-in member, which is encoded by position, a host member is encoded by
  // name hash.
  ASSERT_EQ(chunk->code_length, 9u);
  EXPECT_EQ(chunk->code[0], OP_PUSH_HOST);
  EXPECT_EQ(ReadU32At(chunk->code + 1), m->name_hash);
  // Pong was registered second, so its hash is at index 1.
  EXPECT_EQ(ReadU32At(chunk->code + 5), m->function_hashes[1]);
  // The chunk is marked even though the function is only referred to and not called.
  EXPECT_EQ(chunk->has_host_calls, 1);
  FreeChunk(chunk);

  std::string errors, printed;
  // As with built-in modules, a missing member is an error that emits no code, and the exports are
  // listed in registration order.
  EXPECT_EQ(Expr("Net2.Nope", &errors, &printed), "");
  EXPECT_NE(errors.find("Host property 'Nope' not found in module 'Net2'. Exports: "), std::string::npos) << errors;
  EXPECT_EQ(printed, "Ping, Pong\n");
  EXPECT_TRUE(CompileErrorFlag);
}


}  // namespace
}  // namespace kestro
