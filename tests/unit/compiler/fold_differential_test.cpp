// The constant folder against the runtime: every operator on every pair of
// edge-value literals folds to exactly what the runtime's own operator and
// comparison functions compute on the same values, or stays as written
// where the run time raises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "compiler/fold.h"
#include "core/alloc.h"
#include "core/compare.h"
#include "core/error.h"
#include "core/operators.h"
#include "frontend/ast_printer.h"
#include "frontend/lexer.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

// Folds 18 binary operators over every ordered pair of eleven edge literals and holds each answer
// against the runtime's. One table gives the operands, another ties each token to its runtime
// operation. For each combination the test builds a small tree, folds it, computes the same
// operation on live values and compares the two. A raised error demands a node left unfolded, and
// any other outcome demands a literal of the same kind and value.
class FoldDifferentialTest : public test::HeapTest {};

struct EdgeLiteral {
  uint32_t kind;
  const char* text;
};

const EdgeLiteral kEdges[] = {
    {LIT_INT, "0"},    {LIT_INT, "1"},     {LIT_INT, "-1"},    {LIT_INT, "-9223372036854775808"},
    {LIT_INT, "9223372036854775807"},      {LIT_FLOAT, "0.5"}, {LIT_FLOAT, "-0.0"},
    {LIT_FLOAT, "nan"}, {LIT_FLOAT, "inf"}, {LIT_FLOAT, "-inf"}, {LIT_BOOL, "true"},
};

AstNode* MakeLiteral(const EdgeLiteral& e) {
  AstNode* node = NewAstNode(AST_LITERAL);
  node->literal.literal_kind = e.kind;
  node->literal.text = DupString(e.text);
  node->type = e.kind == LIT_INT ? TYPE_INT : e.kind == LIT_FLOAT ? TYPE_FLOAT : TYPE_BOOL;
  return node;
}

// The run-time value of a literal the test made.
Value RuntimeValue(const EdgeLiteral& e) {
  // Kinds other than bool and float fall through to the integer parser, whose return of 1 is
  // checked, so text it rejects fails the test instead of passing as 0.
  if (e.kind == LIT_BOOL) return MakeBool(std::strcmp(e.text, "true") == 0);
  if (e.kind == LIT_FLOAT) return MakeFloat(ParseFloatLiteral(e.text));
  int64_t n = 0;
  EXPECT_EQ(ParseIntLiteral(e.text, &n), 1);
  return MakeInt(n);
}

bool SameResult(Value expected, Value got) {
  // A bool on either side demands identical values, so true folded to the integer 1 counts as a
  // mismatch.
  if (IsBool(expected) || IsBool(got)) return expected == got;
  if (IsInt(expected)) return IsInt(got) && ValueToInt(expected) == ValueToInt(got);
  if (IsFloat(expected)) {
    if (!IsFloat(got)) return false;
    double a = FloatOf(AsObject(expected)), b = FloatOf(AsObject(got));
    if (std::isnan(a)) return std::isnan(b);
    // Bits are compared because == calls 0.0 and -0.0 equal. NaN is settled before this, as two
    // NaNs may differ in their bits.
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  return false;
}

struct OperatorCase {
  uint32_t token;
  // Exactly one of the two is -1 in each row, and the test chooses the runtime function by whether
  // compare is non-negative.
  int32_t arith;    // ArithOp, or -1
  int32_t compare;  // CompareOp, or -1
};

const OperatorCase kOperators[] = {
    {TOKEN_PLUS, ARITH_ADD, -1},         {TOKEN_MINUS, ARITH_SUB, -1},        {TOKEN_STAR, ARITH_MUL, -1},
    {TOKEN_SLASH, ARITH_DIV, -1},        {TOKEN_PERCENT, ARITH_MOD, -1},      {TOKEN_POWER, ARITH_POW, -1},
    {TOKEN_AMPERSAND, ARITH_AND, -1},    {TOKEN_PIPE, ARITH_OR, -1},          {TOKEN_CARET, ARITH_XOR, -1},
    {TOKEN_SHIFT_LEFT, ARITH_SHL, -1},   {TOKEN_SHIFT_RIGHT, ARITH_SHR, -1},  {TOKEN_USHIFT_RIGHT, ARITH_USHR, -1},
    {TOKEN_EQUAL_EQUAL, -1, CMP_EQ},     {TOKEN_BANG_EQUAL, -1, CMP_NE},      {TOKEN_LESS, -1, CMP_LT},
    {TOKEN_GREATER, -1, CMP_GT},         {TOKEN_LESS_EQUAL, -1, CMP_LE},      {TOKEN_GREATER_EQUAL, -1, CMP_GE},
};

TEST_F(FoldDifferentialTest, EveryOperatorOnEdgeLiteralsFoldsToTheRuntimeResult) {
  int folded_count = 0;
  for (const OperatorCase& op : kOperators) {
    for (const EdgeLiteral& x : kEdges) {
      for (const EdgeLiteral& y : kEdges) {
        SCOPED_TRACE(std::string(x.text) + " " + test::TokenSpelling(op.token) + " " + y.text);
        AstNode* node = NewAstNode(AST_BINARY);
        node->binary.op = op.token;
        node->binary.left = MakeLiteral(x);
        node->binary.right = MakeLiteral(y);
        // The test reads and frees only the returned node, whether or not it is the one passed in.
        AstNode* result = FoldConstants(node);

        Value a = RuntimeValue(x);
        Value b = RuntimeValue(y);
        Value expected = 0;
        bool raised = false;
        if (op.compare >= 0) {
          expected = MakeBool(CompareValues(a, b, op.compare));
        } else {
          // The capture has to enclose the operator call, so that an error such as the one from 1
          // / 0 becomes a flag to test.
          BeginErrorCapture();
          expected = BinaryOpEx(a, b, op.arith, 0);
          raised = EndErrorCaptureRaised(nullptr);
        }
        if (raised) {
          // The failure stays for the run time to report.
          EXPECT_EQ(result->kind, static_cast<uint32_t>(AST_BINARY));
        } else {
          ASSERT_EQ(result->kind, static_cast<uint32_t>(AST_LITERAL)) << test::PrintAst(result);
          Value got = RuntimeValue({result->literal.literal_kind, result->literal.text});
          EXPECT_TRUE(SameResult(expected, got)) << "folded to " << test::PrintAst(result);
          ReleaseValue(got);
          folded_count++;
        }
        ReleaseValue(expected);
        ReleaseValue(a);
        ReleaseValue(b);
        FreeAst(result);
      }
    }
  }
  // Eleven times eleven pairs times 18 operators makes 2178 runs. The floor keeps the test from
  // passing when most of them raise and hardly any fold is compared.
  EXPECT_GT(folded_count, 1500);
}

}  // namespace
}  // namespace kestro
