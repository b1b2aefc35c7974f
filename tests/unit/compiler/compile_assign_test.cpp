// The assignment compiler as bytecode listings: `=`, the compound
// operators and `?\?=` on locals, globals, `this` fields, properties and
// elements of arrays and blocks, with the superinstruction each case
// allows; the value form and its temporaries; increments written as
// statements; and the assignment errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/disassembler.h"
#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "frontend/parser.h"
#include "frontend/token.h"
#include "compile_fixture.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::Case;
using test::CompilerFixture;

// Cases declare locals, compile one assignment and compare its disassembly with an exact string.
// Slots are numbered in declaration order from 0, so the order of the Local calls decides the
// operands in the listings. Variable types select between superinstructions and general stack
// code, and the optimiser switch turns some of the fused forms off. The scope lives through a
// whole test while each source gets a chunk of its own: constant indexes restart with every row,
// but a temporary that one row leaves declared moves the slots of later rows.
class CompileAssignTest : public CompilerFixture {
 protected:
  // Rows run in order against one scope, so moving a row that leaves a temporary behind changes
  // the slots expected after it. A mismatch does not stop the loop.
  void CheckTable(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; i++) EXPECT_EQ(Expr(cases[i].source), cases[i].listing) << cases[i].source;
  }
  // A method of `class Box { let count = 0; let items = []; }`: "this" in
  // slot 0 and the class current.
  void EnterMethod(const char* declaration = "class Box { let count = 0; let items = []; fn M() {} }\n") {
    // Call this before declaring other locals, because "this" has to land in slot 0. The class
    // must be the first item of the declaration, as items[0] becomes the current class.
    AstNode* root = ParseScript(declaration);
    // A failure here returns from this helper only; the calling test carries on without a class.
    ASSERT_NE(root, nullptr);
    BuildClassTable(root);
    SetCurrentClass(root->block.items[0]);
    Local("this");
  }
  // `x++;` or `x--;` through the increment-statement compiler.
  std::string IncDec(const std::string& text, std::string* errors = nullptr) {
    AstNode* statement = ParseStatement(text + ";");
    EXPECT_TRUE(statement && statement->kind == AST_EXPRESSION_STATEMENT) << text;
    if (!statement) return "<none>";
    // The unary node is taken out of its statement and annotated here, because the increment
    // compiler is called directly and chooses its instruction by type.
    AstNode* unary = statement->expression_statement.expr;
    Annotate(unary);
    Chunk* chunk = NewChunk();
    ::testing::internal::CaptureStderr();
    CompileIncDecStatement(unary, chunk, scope_ptr_, nullptr, "t.ks");
    std::string err = ::testing::internal::GetCapturedStderr();
    // Without an output string, anything printed to stderr fails the test, so silent success is
    // the default expectation.
    if (errors) *errors = err;
    else EXPECT_EQ(err, "");
    std::string listing = Listing(chunk);
    FreeChunk(chunk);
    return listing;
  }
};

TEST_F(CompileAssignTest, LocalStores) {
  Local("x", TYPE_INT);
  Local("arr", TYPE_ARRAY);
  Local("blk", TYPE_BLOCK);
  Local("i", TYPE_INT);
  Local("a", TYPE_INT);
  Local("b", TYPE_INT);
  Local("c", TYPE_INT);
  Local("u");
  // In the array and block rows idx=3 has two meanings: the literal 3 in the LC forms and slot 3,
  // which is i, in the LL forms. The untyped u gets neither and goes through the stack. In the
  // last row the jump ends at byte 6, and its offset 4 skips the two-byte IMM8 and the two-byte
  // SET_LOCAL, landing on 10.
  static const Case kCases[] = {
      {"x = 5", "IMM8 5; SET_LOCAL slot=0"},
      {"x = a", "GET_LOCAL slot=4; SET_LOCAL slot=0"},
      {"x = arr[3]", "LOCAL_ARR_LC dst=0 arr=1 idx=3"},
      {"x = arr[i]", "LOCAL_ARR_LL dst=0 arr=1 idx=3"},
      {"x = arr[u]", "GET_LOCAL slot=7; GET_INDEX_LOCAL slot=1; SET_LOCAL slot=0"},
      {"x = blk[3]", "LOCAL_BLK_LC dst=0 blk=2 idx=3"},
      {"x = blk[i]", "LOCAL_BLK_LL dst=0 blk=2 idx=3"},
      {"x = blk[u]", "GET_LOCAL slot=7; GET_INDEX_LOCAL slot=2; SET_LOCAL slot=0"},
      {"x = u[3]", "IMM8 3; GET_ARR_LI slot=7; SET_LOCAL slot=0"},
      {"x = a * b + c", "ARITH_FMA_LLL L0 = L4 * L5 + L6"},
      {"x = c + a * b", "ARITH_FMA_LLL L0 = L4 * L5 + L6"},
      {"x = a * b + 1", "ARITH_LL_PUSH a=4 op=MUL b=5; ARITH_IMM8 op=ADD imm=1; SET_LOCAL slot=0"},
      {"x ?\?= 1", "GET_LOCAL slot=0; IS_NIL; JUMP_IF_FALSE offset=4 target=[0010]; IMM8 1; SET_LOCAL slot=0"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
  // Turning the optimiser off removes the fused multiply-add but leaves the array load into a
  // local as one instruction.
  SetOptimize(false);
  EXPECT_EQ(Expr("x = a * b + c"), "GET_LOCAL slot=4; GET_LOCAL slot=5; MUL; GET_LOCAL slot=6; ADD; SET_LOCAL slot=0");
  EXPECT_EQ(Expr("x = arr[3]"), "LOCAL_ARR_LC dst=0 arr=1 idx=3");
}

TEST_F(CompileAssignTest, LocalCompoundAssignments) {
  Local("x", TYPE_INT);
  Local("f", TYPE_FLOAT);
  Local("y", TYPE_INT);
  Local("a", TYPE_INT);
  Local("b", TYPE_INT);
  Global("g", TYPE_INT);
  // A step of one has its own instruction for += and -= but not for *=. The constant 200 does not
  // take the imm form and goes through the stack. A product can be fused into += because the local
  // serves as the addend; -= has no such form, so the product is pushed and subtracted.
  static const Case kCases[] = {
      {"x += 1", "INC_LOCAL slot=0"},
      {"x -= 1", "DEC_LOCAL slot=0"},
      {"f += 1", "INC_LOCAL slot=1"},
      {"x += 2", "ARITH_LC dst=0 op=ADD imm=2"},
      {"x *= 1", "ARITH_LC dst=0 op=MUL imm=1"},
      {"x <<= 3", "ARITH_LC dst=0 op=SHL imm=3"},
      {"x += 200", "IMM16 200; ARITH_L dst=0 op=ADD"},
      {"x += y", "ARITH_LL dst=0 op=ADD src=2"},
      {"x %= y", "ARITH_LL dst=0 op=MOD src=2"},
      {"x += g", "GET_GLOBAL [const 0] g; ARITH_L dst=0 op=ADD"},
      {"x += a * b", "ARITH_FMA_LLL L0 = L3 * L4 + L0"},
      {"f += a * b", "ARITH_FMA_LLL L1 = L3 * L4 + L1"},
      {"x -= a * b", "ARITH_LL_PUSH a=3 op=MUL b=4; ARITH_L dst=0 op=SUB"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
  SetOptimize(false);
  EXPECT_EQ(Expr("x += a * b"), "GET_LOCAL3; GET_LOCAL slot=4; MUL; ARITH_L dst=0 op=ADD");
  // The one-step form does not depend on the optimiser.
  EXPECT_EQ(Expr("x += 1"), "INC_LOCAL slot=0");
}

// x -= -1 and x += -1, with the folded literal the optimiser leaves.
TEST_F(CompileAssignTest, NegativeOneStepsTheOtherWay) {
  Local("x", TYPE_INT);
  for (const char* source : {"x -= 1", "x += 1"}) {
    AstNode* node = ParseExpr(source);
    // The old text is freed and its replacement comes from DupString, so the tree still owns a
    // heap string it can release.
    std::free(node->assign.value->literal.text);
    node->assign.value->literal.text = DupString("-1");
    // The character at index 2 is the operator's sign: '-' in "x -= 1", where subtracting -1 must
    // increment, and '+' in "x += 1", where adding -1 must decrement.
    EXPECT_EQ(Compile(node), source[2] == '-' ? "INC_LOCAL slot=0" : "DEC_LOCAL slot=0") << source;
  }
}

// `+= 1` steps a local in place only when it is known to hold a number; on
// a string or an untyped local it is the general add, so that a string
// appends as `s = s + 1` would.
TEST_F(CompileAssignTest, OneStepFormsNeedANumberLocal) {
  Local("s", TYPE_STRING);
  Local("u");
  // The type admits nil as well as int, so the local is not known to hold a number and gets the
  // general add.
  Local("n", TYPE_INT | TYPE_NIL);
  static const Case kCases[] = {
      {"s += 1", "ARITH_LC dst=0 op=ADD imm=1"},
      {"s -= 1", "ARITH_LC dst=0 op=SUB imm=1"},
      {"u += 1", "ARITH_LC dst=1 op=ADD imm=1"},
      {"n += 1", "ARITH_LC dst=2 op=ADD imm=1"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileAssignTest, StringAppendsSplitIntoPieces) {
  Local("s", TYPE_STRING);
  Local("a", TYPE_STRING);
  Local("b", TYPE_STRING);
  Local("c", TYPE_STRING);
  Local("n", TYPE_INT);
  Local("fl", TYPE_FLOAT);
  // Pieces are appended left to right without building the sum first. That is wrong once the right
  // side reads s: with s = "x" and a = "y", s += a + s must give "xyx", but appending a first and
  // then the changed s would give "xyxy". The second and third rows therefore build the whole text
  // before the append, even where s sits inside parentheses.
  static const Case kCases[] = {
      {"s += a + b + c", "GET_LOCAL1; ARITH_L dst=0 op=ADD; GET_LOCAL2; ARITH_L dst=0 op=ADD; GET_LOCAL3; ARITH_L dst=0 op=ADD"},
      {"s += a + s", "GET_LOCAL1; GET_LOCAL0; CONCAT; ARITH_L dst=0 op=ADD"},
      {"s += (a + b) + (s + c)", "GET_LOCAL1; GET_LOCAL2; GET_LOCAL0; GET_LOCAL3; CONCAT_N n=4; ARITH_L dst=0 op=ADD"},
      {"s += a", "ARITH_LL dst=0 op=ADD src=1"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
  // With the sum typed string (as string + int is), an int piece is
  // appended too; a float piece fails the split.
  AstNode* node = ParseExpr("s += a + n");
  // The type is set by hand on the parsed node, because the split is allowed only for a sum typed
  // as string.
  node->assign.value->type = TYPE_STRING;
  EXPECT_EQ(Compile(node), "GET_LOCAL1; ARITH_L dst=0 op=ADD; GET_LOCAL slot=4; ARITH_L dst=0 op=ADD");
  node = ParseExpr("s += a + fl");
  node->assign.value->type = TYPE_STRING;
  // The sum a + fl is computed first and appended once, with no separate append for a.
  EXPECT_EQ(Compile(node), "ARITH_LL_PUSH a=1 op=ADD b=5; ARITH_L dst=0 op=ADD");
  // At most 32 pieces.
  for (int pieces : {32, 33}) {
    std::string text = "s += a";
    // Starts at 1 because the text already holds the first piece.
    for (int i = 1; i < pieces; i++) text += " + a";
    std::string listing = Expr(text);
    size_t appends = 0;
    // The trailing space in the pattern keeps ARITH_LL and ARITH_LL_PUSH from being counted.
    for (size_t at = listing.find("ARITH_L "); at != std::string::npos; at = listing.find("ARITH_L ", at + 1)) appends++;
    // With 32 pieces there are 32 appends; with 33 the split is given up as a whole, and one
    // append takes the joined text.
    EXPECT_EQ(appends, pieces == 32 ? 32u : 1u) << listing;
  }
  SetOptimize(false);
  // Without the optimiser the pieces are joined by CONCAT_N and appended once.
  EXPECT_EQ(Expr("s += a + b + c"), "GET_LOCAL1; GET_LOCAL2; GET_LOCAL3; CONCAT_N n=3; ARITH_L dst=0 op=ADD");
}

TEST_F(CompileAssignTest, GlobalAssignments) {
  Local("v");
  // Globals have no compound superinstruction, so even += 1 loads, adds and stores. The load and
  // the store share [const 0], as the name is held once in the pool. In the ?\?= row the jump ends
  // at byte 7 and skips IMM8 (2 bytes) and SET_GLOBAL (3 bytes), landing on 12.
  static const Case kCases[] = {
      {"g = 1", "IMM8 1; SET_GLOBAL [const 0] g"},
      {"g = v", "GET_LOCAL0; SET_GLOBAL [const 0] g"},
      {"g += 1", "GET_GLOBAL [const 0] g; IMM8 1; ADD; SET_GLOBAL [const 0] g"},
      {"g ^= v", "GET_GLOBAL [const 0] g; GET_LOCAL0; XOR; SET_GLOBAL [const 0] g"},
      {"g ?\?= 1", "GET_GLOBAL [const 0] g; IS_NIL; JUMP_IF_FALSE offset=5 target=[0012]; IMM8 1; SET_GLOBAL [const 0] g"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileAssignTest, ThisFieldAssignments) {
  EnterMethod();
  Local("v");
  // A bare name that is a field of the current class compiles just like its this. form, while the
  // undeclared g stays a global. Constants and locals have fused updates; a global operand forces
  // a load, an operation and a store.
  static const Case kCases[] = {
      {"this.count = 5", "IMM8 5; SET_THIS_PROP this.count"},
      {"this.count += 1", "THIS_ARITH_C this.count op=ADD imm=1"},
      {"this.count -= v", "THIS_ARITH_L this.count op=SUB src=1"},
      {"this.count *= g", "GET_THIS_PROP this.count; GET_GLOBAL [const 1] g; MUL; SET_THIS_PROP this.count"},
      {"this.count ?\?= 0", "GET_THIS_PROP this.count; IS_NIL; JUMP_IF_FALSE offset=5 target=[0012]; IMM8 0; SET_THIS_PROP this.count"},
      {"count = 5", "IMM8 5; SET_THIS_PROP this.count"},
      {"count += 1", "THIS_ARITH_C this.count op=ADD imm=1"},
      {"count |= v", "THIS_ARITH_L this.count op=OR src=1"},
      {"g = 5", "IMM8 5; SET_GLOBAL [const 0] g"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
  std::string errors;
  // A failed compile yields an empty listing, so the error text is what tells one failure from
  // another.
  EXPECT_EQ(Expr("this.missing = 1", &errors), "");
  EXPECT_NE(errors.find("Instance field 'this.missing' is not declared in class 'Box'. Declare it with var/let in "
                        "the class body."),
            std::string::npos)
      << errors;
  EXPECT_TRUE(CompileErrorFlag);
}

TEST_F(CompileAssignTest, FieldsOfClassesWithUnknownAncestryAreNotChecked) {
  // The base class is not declared in the source, so the compiler cannot rule out that it declares
  // the field and must accept the name.
  EnterMethod("class Kid : Unknown { let own = 0; }\n");
  EXPECT_EQ(Expr("this.inherited = 1"), "IMM8 1; SET_THIS_PROP this.inherited");
  EXPECT_FALSE(CompileErrorFlag);
}

TEST_F(CompileAssignTest, ArrayLiteralTakesTheFieldsElementType) {
  EnterMethod("class Grid { let cells: [int] = []; }\n");
  AstNode* node = ParseExpr("this.cells = []");
  uint32_t field_type = CurrentClassFieldType("cells");
  // Guards the expectations below: the field's type must carry more than the array bit, or there
  // would be no element type to pass on.
  ASSERT_TRUE((field_type & TYPE_ARRAY) && (field_type & 0xFFBF));
  // The empty literal has no elements to infer a type from, so elem=int can come only from the
  // field.
  EXPECT_EQ(Compile(node), "BUILD_ARRAY count=0 elem=int; SET_THIS_PROP this.cells");
  // Compiling also rewrites the type stored on the literal's node.
  EXPECT_EQ(node->assign.value->type, field_type);
}

TEST_F(CompileAssignTest, DynamicThisInitBlocks) {
  Local("this");
  // No class is entered here. The switch alone sends the unresolved name z to a field of "this",
  // for plain, compound and increment forms alike.
  g_compiler.dynamic_this = true;
  EXPECT_EQ(Expr("z = 1"), "IMM8 1; SET_THIS_PROP this.z");
  EXPECT_EQ(Expr("z += 1"), "THIS_ARITH_C this.z op=ADD imm=1");
  EXPECT_EQ(IncDec("z++"), "THIS_ARITH_C this.z op=ADD imm=1");
  // The switch sits in the global compiler state. Clearing it shows that the same source falls
  // back to a global, and keeps the setting from staying on.
  g_compiler.dynamic_this = false;
  EXPECT_EQ(Expr("z = 1"), "IMM8 1; SET_GLOBAL [const 0] z");
}

TEST_F(CompileAssignTest, PropertyAssignments) {
  Local("o");
  Local("v");
  // A local object and a local operand allow one fused update; a constant operand needs DUP, so
  // that one copy of the object is read and the other is stored to. In the ?\?= row that second
  // copy is left over when the value is not nil: the branch goes to 17, where POP drops it. After
  // a store SET_PROPERTY has already consumed it, so the jump goes past the POP to 18.
  static const Case kCases[] = {
      {"o.f = v", "SET_OBJ_LL obj=0 key=f src=1"},
      {"o.f = 1", "IMM8 1; SET_OBJ_L obj=0 key=f"},
      {"g.f = 1", "GET_GLOBAL [const 0] g; IMM8 1; SET_PROPERTY [const 1] f"},
      {"o.p.f = 1", "GET_LOCAL_PROP obj=0 key=p; IMM8 1; SET_PROPERTY [const 1] f"},
      {"o.f += v", "OBJ_ARITH_L obj=0 key=f op=ADD src=1"},
      {"o.f += 1", "GET_LOCAL0; DUP; GET_PROPERTY [const 0] f; IMM8 1; ADD; SET_PROPERTY [const 0] f"},
      {"g.f -= v", "GET_GLOBAL [const 1] g; DUP; GET_PROPERTY [const 0] f; GET_LOCAL1; SUB; SET_PROPERTY [const 0] f"},
      {"o.n ?\?= 0", "GET_LOCAL0; DUP; GET_PROPERTY [const 0] n; IS_NIL; JUMP_IF_FALSE offset=8 target=[0017]; IMM8 0; SET_PROPERTY [const 0] n; JUMP offset=1 target=[0018]; POP"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileAssignTest, ElementStores) {
  Local("a", TYPE_ARRAY);
  Local("blk", TYPE_BLOCK);
  Local("i", TYPE_INT);
  Local("v");
  Local("u");
  // An array accepts the untyped u directly as an index slot, but a block does not and falls back
  // to SET_INDEX_LOCAL. The index 300 does not take the literal form, so it is parked in temporary
  // slot 5. The sum u + 1 gets no temporary because its type is not known to be an integer. A
  // global container is pushed first, then the index, then the value.
  static const Case kCases[] = {
      {"a[i] = v", "SET_ARR_LLL arr=0 idx=2 src=3"},
      {"a[i] = 7", "IMM8 7; SET_ARR_LL arr=0 idx=2"},
      {"a[3] = v", "SET_ARR_LLC arr=0 idx=3 src=3"},
      {"a[3] = 7", "IMM8 7; SET_ARR_LC arr=0 idx=3"},
      {"a[u] = v", "SET_ARR_LLL arr=0 idx=4 src=3"},
      {"a[300] = v", "IMM16 300; SET_LOCAL slot=5; SET_ARR_LLL arr=0 idx=5 src=3"},
      {"a[u + 1] = v", "ARITH_L_IMM8 slot=4 op=ADD imm=1; GET_LOCAL3; SET_INDEX_LOCAL slot=0"},
      {"blk[3] = v", "SET_BLK_LLC blk=1 idx=3 src=3"},
      {"blk[3] = 7", "IMM8 7; SET_BLK_LC blk=1 idx=3"},
      {"blk[i] = v", "SET_BLK_LLL blk=1 idx=2 src=3"},
      {"blk[i] = 7", "IMM8 7; SET_BLK_LL blk=1 idx=2"},
      {"blk[u] = 7", "GET_LOCAL slot=4; IMM8 7; SET_INDEX_LOCAL slot=1"},
      {"g[i] = v", "GET_GLOBAL [const 0] g; GET_LOCAL2; GET_LOCAL3; SET_INDEX"},
      {"g[0] = v", "GET_GLOBAL [const 0] g; IMM8 0; GET_LOCAL3; SET_INDEX"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileAssignTest, ElementStoresThroughIndexTemporaries) {
  Local("a", TYPE_ARRAY);
  Local("blk", TYPE_BLOCK);
  Local("i", TYPE_INT);
  Local("j", TYPE_INT);
  Local("v");
  EXPECT_EQ(Expr("a[i + 1] = v"), "ARITH_L_IMM8 slot=2 op=ADD imm=1; SET_LOCAL slot=5; SET_ARR_LLL arr=0 idx=5 src=4");
  // The fused multiply-add writes straight into the temporary, with i used both as factor and as
  // addend. The slot is 6 because the previous line still holds 5.
  EXPECT_EQ(Expr("blk[i * j + i] = 7"), "ARITH_FMA_LLL L6 = L2 * L3 + L2; IMM8 7; SET_BLK_LL blk=1 idx=6");
  // Index temporaries stay declared.
  EXPECT_EQ(scope_.count, 7);
  // Five declared locals plus two temporaries make 7; the flag marks slot 5 as a temporary and not
  // a named local.
  EXPECT_EQ(scope_.temporary[5], 1);
}

TEST_F(CompileAssignTest, FieldElementStores) {
  EnterMethod();
  Local("i", TYPE_INT);
  Local("v");
  // The fused element stores take the index from a local. A literal index, as in the last row,
  // loads the field and uses the general SET_INDEX.
  static const Case kCases[] = {
      {"items[i] = v", "SET_THIS_ARR_LL this.items[local 1] = local 2"},
      {"items[i] = 5", "IMM8 5; SET_THIS_ARR_L this.items[local 1] = TOS"},
      {"this.items[i] = v", "SET_THIS_ARR_LL this.items[local 1] = local 2"},
      {"this.items[0] = v", "GET_THIS_PROP this.items; IMM8 0; GET_LOCAL2; SET_INDEX"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileAssignTest, ElementUpdates) {
  Local("a", TYPE_ARRAY);
  Local("blk", TYPE_BLOCK);
  Local("i", TYPE_INT);
  Local("v");
  Local("u");
  // The mark (lit) in a listing separates a literal index from a slot number. Computed integer
  // indexes go to a temporary that stays declared, which is why the block row at the end uses slot
  // 6 after the array row used 5.
  static const Case kCases[] = {
      {"a[3] += 1", "ARITH_EIC arr=0 idx=3(lit) op=ADD imm=1"},
      {"a[3] -= v", "ARITH_EIL arr=0 idx=3(lit) op=SUB src=3"},
      {"a[i] *= 2", "ARITH_ELC arr=0 idx=2 op=MUL imm=2"},
      {"a[i] += v", "ARITH_ELL arr=0 idx=2 op=ADD src=3"},
      {"a[u] += v", "ARITH_ELL arr=0 idx=4 op=ADD src=3"},
      {"a[i + 1] += 1", "ARITH_L_IMM8 slot=2 op=ADD imm=1; SET_LOCAL slot=5; ARITH_ELC arr=0 idx=5 op=ADD imm=1"},
      {"blk[i] += 1", "ARITH_BLK_LC blk=1 idx=2 op=ADD imm=1"},
      {"blk[i] &= v", "ARITH_BLK_LL blk=1 idx=2 op=AND src=3"},
      {"blk[3] += 1", "ARITH_BLK_IC blk=1 idx=3(lit) op=ADD imm=1"},
      {"blk[3] |= v", "ARITH_BLK_IL blk=1 idx=3(lit) op=OR src=3"},
      {"blk[i + 1] += 1", "ARITH_L_IMM8 slot=2 op=ADD imm=1; SET_LOCAL slot=6; ARITH_BLK_LC blk=1 idx=6 op=ADD imm=1"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileAssignTest, ElementUpdatesThroughTemporariesGiveThemBack) {
  Local("a", TYPE_ARRAY);
  Local("i", TYPE_INT);
  Local("u");
  // A global operand rules out the fused update. The index is saved in slot 3 so that it is
  // evaluated once although it is needed for both the read and the write, and the result waits in
  // slot 4 until the index has been pushed.
  EXPECT_EQ(Expr("a[i] += g"), "GET_LOCAL1; SET_LOCAL slot=3; GET_LOCAL slot=3; GET_INDEX_LOCAL slot=0; GET_GLOBAL [const 0] g; ADD; SET_LOCAL slot=4; GET_LOCAL slot=3; GET_LOCAL slot=4; SET_INDEX_LOCAL slot=0");
  EXPECT_EQ(scope_.count, 3);
  EXPECT_EQ(Expr("a[u + 1] += 1"), "ARITH_L_IMM8 slot=2 op=ADD imm=1; SET_LOCAL slot=3; GET_LOCAL slot=3; GET_INDEX_LOCAL slot=0; IMM8 1; ADD; SET_LOCAL slot=4; GET_LOCAL slot=3; GET_LOCAL slot=4; SET_INDEX_LOCAL slot=0");
  EXPECT_EQ(scope_.count, 3);
  // The container is a global too, so it is also saved and takes slot 3, moving the index to 4 and
  // the result to 5.
  EXPECT_EQ(Expr("g[u] += h"), "GET_GLOBAL [const 0] g; SET_LOCAL slot=3; GET_LOCAL2; SET_LOCAL slot=4; GET_LOCAL slot=4; GET_INDEX_LOCAL slot=3; GET_GLOBAL [const 1] h; ADD; SET_LOCAL slot=5; GET_LOCAL slot=4; GET_LOCAL slot=5; SET_INDEX_LOCAL slot=3");
  EXPECT_EQ(scope_.count, 3);
  // A later local reuses the first given-back slot.
  EXPECT_EQ(Local("later"), 3);
  // The jump ends at byte 16 and its offset 10 skips five two-byte instructions, landing on 26.
  // The operands wait in slots and not on the stack, so the branch that keeps the old value has
  // nothing to pop.
  EXPECT_EQ(Expr("g[u] ?\?= 1"), "GET_GLOBAL [const 0] g; SET_LOCAL slot=4; GET_LOCAL2; SET_LOCAL slot=5; GET_LOCAL slot=5; GET_INDEX_LOCAL slot=4; IS_NIL; JUMP_IF_FALSE offset=10 target=[0026]; IMM8 1; SET_LOCAL slot=6; GET_LOCAL slot=5; GET_LOCAL slot=6; SET_INDEX_LOCAL slot=4");
  EXPECT_EQ(Expr("a[i] ?\?= 1"), "GET_LOCAL1; SET_LOCAL slot=4; GET_LOCAL slot=4; GET_INDEX_LOCAL slot=0; IS_NIL; JUMP_IF_FALSE offset=10 target=[0021]; IMM8 1; SET_LOCAL slot=5; GET_LOCAL slot=4; GET_LOCAL slot=5; SET_INDEX_LOCAL slot=0");
  EXPECT_EQ(scope_.count, 4);
}

TEST_F(CompileAssignTest, ValueForm) {
  Local("x", TYPE_INT);
  Local("o");
  Local("a");
  Local("i");
  // Temporaries taken by the value form are not given back: the member rows use slots 4, 5 and 6,
  // and the element rows use 7 to 9, 10 to 12 and 13 to 15, so the order of the rows matters. In
  // an element row the first slot of the three is the result, followed by container and index. For
  // ?\?= the result slot receives the old value first, so it is already right when the store is
  // skipped.
  static const Case kCases[] = {
      {"y = (x = 5)", "IMM8 5; SET_LOCAL slot=0; GET_LOCAL slot=0; SET_GLOBAL [const 0] y"},
      {"y = (x += 1)", "INC_LOCAL slot=0; GET_LOCAL slot=0; SET_GLOBAL [const 0] y"},
      {"y = (g = 5)", "IMM8 5; SET_GLOBAL [const 1] g; GET_GLOBAL [const 1] g; SET_GLOBAL [const 0] y"},
      {"y = (o.f = 5)", "GET_LOCAL1; IMM8 5; DUP; SET_LOCAL slot=4; SET_PROPERTY [const 1] f; GET_LOCAL slot=4; SET_GLOBAL [const 0] y"},
      {"y = (o.f += 5)", "GET_LOCAL1; DUP; GET_PROPERTY [const 1] f; IMM8 5; ADD; DUP; SET_LOCAL slot=5; SET_PROPERTY [const 1] f; GET_LOCAL slot=5; SET_GLOBAL [const 0] y"},
      {"y = (o.f ?\?= 5)", "GET_LOCAL1; DUP; GET_PROPERTY [const 1] f; SET_LOCAL slot=6; GET_LOCAL slot=6; IS_NIL; JUMP_IF_FALSE offset=11 target=[0024]; IMM8 5; DUP; SET_LOCAL slot=6; SET_PROPERTY [const 1] f; JUMP offset=1 target=[0025]; POP; GET_LOCAL slot=6; SET_GLOBAL [const 0] y"},
      {"y = (a[i] = 5)", "GET_LOCAL2; SET_LOCAL slot=8; GET_LOCAL3; SET_LOCAL slot=9; IMM8 5; SET_LOCAL slot=7; GET_LOCAL slot=8; GET_LOCAL slot=9; GET_LOCAL slot=7; SET_INDEX; GET_LOCAL slot=7; SET_GLOBAL [const 0] y"},
      {"y = (a[i] -= 5)", "GET_LOCAL2; SET_LOCAL slot=11; GET_LOCAL3; SET_LOCAL slot=12; GET_LOCAL slot=11; GET_LOCAL slot=12; GET_INDEX; IMM8 5; SUB; SET_LOCAL slot=10; GET_LOCAL slot=11; GET_LOCAL slot=12; GET_LOCAL slot=10; SET_INDEX; GET_LOCAL slot=10; SET_GLOBAL [const 0] y"},
      {"y = (a[i] ?\?= 5)", "GET_LOCAL2; SET_LOCAL slot=14; GET_LOCAL3; SET_LOCAL slot=15; GET_LOCAL slot=14; GET_LOCAL slot=15; GET_INDEX; SET_LOCAL slot=13; GET_LOCAL slot=13; IS_NIL; JUMP_IF_FALSE offset=11 target=[0030]; IMM8 5; SET_LOCAL slot=13; GET_LOCAL slot=14; GET_LOCAL slot=15; GET_LOCAL slot=13; SET_INDEX; GET_LOCAL slot=13; SET_GLOBAL [const 0] y"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(CompileAssignTest, ValueFormAtFileLevel) {
  // Without a scope there are no slots for temporaries. A variable can simply be read back after
  // the store, but a member or element target would need its value kept, so it is refused.
  scope_ptr_ = nullptr;
  EXPECT_EQ(Expr("y = (x = 5)"), "IMM8 5; SET_GLOBAL [const 1] x; GET_GLOBAL [const 1] x; SET_GLOBAL [const 0] y");
  std::string errors;
  EXPECT_EQ(Expr("y = (o.f = 5)", &errors), "");
  EXPECT_NE(errors.find("[Compiler] An assignment used as a value needs a variable target at file scope (line 1). "
                        "Assign to 'the member' in a statement first."),
            std::string::npos)
      << errors;
  EXPECT_TRUE(CompileErrorFlag);
  // The flag must be cleared before the next compile, as the emitters do nothing while it is set.
  CompileErrorFlag = false;
  EXPECT_EQ(Expr("y = (o[0] = 5)", &errors), "");
  EXPECT_NE(errors.find("Assign to 'the element' in a statement first."), std::string::npos) << errors;
}

TEST_F(CompileAssignTest, IncrementStatements) {
  Local("x", TYPE_INT);
  Local("a", TYPE_ARRAY);
  Local("i", TYPE_INT);
  Local("o");
  EXPECT_EQ(IncDec("x++"), "INC_LOCAL slot=0");
  EXPECT_EQ(IncDec("--x"), "DEC_LOCAL slot=0");
  // The increment compiler pushes ONE for a global, where g += 1 pushes IMM8 1. The element and
  // member cases below compile like the compound assignment with 1.
  EXPECT_EQ(IncDec("g++"), "GET_GLOBAL [const 0] g; ONE; ADD; SET_GLOBAL [const 0] g");
  EXPECT_EQ(IncDec("g--"), "GET_GLOBAL [const 0] g; ONE; SUB; SET_GLOBAL [const 0] g");
  EXPECT_EQ(IncDec("a[i]++"), "ARITH_ELC arr=1 idx=2 op=ADD imm=1");
  EXPECT_EQ(IncDec("a[2]--"), "ARITH_EIC arr=1 idx=2(lit) op=SUB imm=1");
  EXPECT_EQ(IncDec("o.f--"), "GET_LOCAL3; DUP; GET_PROPERTY [const 0] f; IMM8 1; SUB; SET_PROPERTY [const 0] f");
  std::string errors;
  // This parses, so the refusal comes from the compiler and not from the parser.
  EXPECT_EQ(IncDec("(1)++", &errors), "");
  EXPECT_NE(errors.find("[Compiler] ++/-- target must be a variable (line 1)"), std::string::npos) << errors;
}

TEST_F(CompileAssignTest, ImplicitFieldIncrements) {
  EnterMethod();
  // The bare field name and the this. form must end in the same fused update, with no separate
  // load or store.
  EXPECT_EQ(IncDec("count++"), "THIS_ARITH_C this.count op=ADD imm=1");
  EXPECT_EQ(IncDec("count--"), "THIS_ARITH_C this.count op=SUB imm=1");
  EXPECT_EQ(IncDec("this.count++"), "THIS_ARITH_C this.count op=ADD imm=1");
}

TEST_F(CompileAssignTest, AssignmentErrors) {
  Local("x", TYPE_INT);
  Local("o");
  std::string errors;
  AstNode* node = ParseExpr("x += 1");
  // The operator is replaced after parsing to reach the compiler's own check for an operator it
  // does not handle.
  node->assign.op = TOKEN_COMMA;
  EXPECT_EQ(Compile(node, &errors), "");
  EXPECT_NE(errors.find("Unknown local assign op"), std::string::npos) << errors;
  CompileErrorFlag = false;

  node = ParseExpr("o.f = 1");
  // Changing the kind of the property literal makes it something other than a name, which the
  // member path must reject.
  node->assign.target->member.property->literal.literal_kind = LIT_INT;
  EXPECT_EQ(Compile(node, &errors), "");
  EXPECT_NE(errors.find("[Compiler] Invalid member access target in assignment"), std::string::npos) << errors;
  CompileErrorFlag = false;

  node = ParseExpr("x = 1");
  // This node lives on the stack and its text is a string literal, so it must not stay in the tree
  // when the tree is released.
  AstNode literal = {};
  literal.kind = AST_LITERAL;
  literal.line = 1;
  literal.literal.literal_kind = LIT_INT;
  literal.literal.text = const_cast<char*>("3");
  AstNode* target = node->assign.target;
  node->assign.target = &literal;
  EXPECT_EQ(Compile(node, &errors), "");
  // The parsed target goes back before anything else happens to the tree, which keeps the tree
  // whole and the stack node out of it.
  node->assign.target = target;
  EXPECT_NE(errors.find("[Compiler] Invalid assignment target on line 1"), std::string::npos) << errors;
  CompileErrorFlag = false;

  node = ParseExpr("g += 1");
  node->assign.op = TOKEN_COMMA;
  EXPECT_EQ(Compile(node, &errors), "");
  // The message prints the operator as a number, here the value of TOKEN_COMMA, so renumbering the
  // tokens changes this text.
  EXPECT_NE(errors.find("Unknown compound assign operator 50"), std::string::npos) << errors;
}

}  // namespace
}  // namespace kestro
