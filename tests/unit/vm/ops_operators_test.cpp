// The operator, comparison, jump and conversion instructions: the arithmetic
// table run through the plain instructions and every local-slot
// superinstruction (which must agree), wrapping, boxing and the zero
// divisors; unary operators; comparisons plain and fused with jumps;
// approximate equality and the `is` test; truthiness of the conditional
// jumps; jump tables, including subjects that are not ints; the fused
// multiply-add; in-place string appends; joining; conversions, TYPE, LEN
// and HAS_KEY; and switch statements compiled and run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/object.h"
#include "support/assembler.h"
#include "vm/ops_operators.h"

namespace kestro::test {

// Compiles the first statement of a script's Main over the locals x (slot
// 0) and r (slot 1), followed by `return r`; the validated chunk, or null.
Chunk* CompileStatementOverXAndR(const char* text, bool optimize);

namespace {

// The first int above the immediate range. kTwo60 - 1 and -kTwo60 still fit without a box, while
// kTwo60 and -kTwo60 - 1 need one, so cases built from it cross the border in both directions.
constexpr int64_t kTwo60 = int64_t(1) << 60;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An operand of a table case, made afresh for every run.
struct Operand {
  // The kind decides which field counts: INT, BOOL and CHAR all use i, FLOAT uses d and STR uses
  // s. NIL uses none of them.
  enum Kind { INT, FLOAT, STR, NIL, BOOL, CHAR } kind;
  int64_t i = 0;
  double d = 0;
  const char* s = nullptr;
};
Operand I(int64_t v) { return {Operand::INT, v, 0, nullptr}; }
Operand F(double v) { return {Operand::FLOAT, 0, v, nullptr}; }
Operand S(const char* v) { return {Operand::STR, 0, 0, v}; }
Operand Nil() { return {Operand::NIL, 0, 0, nullptr}; }
Operand Bool(bool v) { return {Operand::BOOL, v ? 1 : 0, 0, nullptr}; }
Operand Ch(uint32_t cp) { return {Operand::CHAR, cp, 0, nullptr}; }

// For the heap kinds the caller owns the reference that comes back. Most tests hand it straight to
// the assembler's constant pool; those that pass the value as an argument release it themselves
// after the run.
Value Make(const Operand& o) {
  switch (o.kind) {
    case Operand::INT: return MakeInt(o.i);
    case Operand::FLOAT: return MakeFloat(o.d);
    case Operand::STR: return MakeStringCopy(o.s);
    case Operand::NIL: return NilValue();
    case Operand::BOOL: return MakeBool(o.i != 0);
    default: return MakeChar(static_cast<uint32_t>(o.i));
  }
}
// Tells whether an operand can be encoded as a one-byte signed immediate: I(127) and I(-128) can,
// I(128) and F(1.0) cannot. The tests use it to decide which immediate forms a case can also run
// through.
bool FitsI8(const Operand& o) { return o.kind == Operand::INT && o.i >= -128 && o.i <= 127; }

// What a run should give: a value of a kind, or a raised error code.
struct Want {
  // For ERR the expected error code is held in i, so Check compares it with the pending code
  // instead of looking at a result.
  enum Kind { INT, FLOAT, STR, BOOL, ERR } kind;
  int64_t i = 0;
  double d = 0;
  std::string s;
};
Want WI(int64_t v) { return {Want::INT, v, 0, ""}; }
Want WF(double v) { return {Want::FLOAT, 0, v, ""}; }
Want WS(std::string v) { return {Want::STR, 0, 0, std::move(v)}; }
Want WB(bool v) { return {Want::BOOL, v ? 1 : 0, 0, ""}; }
Want Err(int32_t code) { return {Want::ERR, code, 0, ""}; }

class OperatorsTest : public VmTest {
 protected:
  // Runs a finished assembly as a function of no parameters and checks
  // its outcome.
  void Expect(Assembler& a, const Want& want, const std::string& label) {
    // Check reads the result and the pending error from the fiber, so the fiber is dropped only
    // afterwards. A failed ASSERT inside Check returns from Check alone, so DropFiber still runs
    // and the next case of a loop starts afresh.
    Value fn = Keep(a.Function("t", 0));
    const bool finished = RunToEnd(fn);
    Check(finished, want, label);
    DropFiber();
  }
  // An expected error is settled first, because there is no result to read then. For values, the
  // type is asserted before the payload is read, since FloatOf and StringText on a value of
  // another kind would read the wrong memory.
  void Check(bool finished, const Want& want, const std::string& label) {
    if (want.kind == Want::ERR) {
      EXPECT_FALSE(finished) << label;
      EXPECT_EQ(PendingCode(), want.i) << label;
      return;
    }
    ASSERT_TRUE(finished) << label << " raised " << PendingCode();
    const Value r = Result();
    switch (want.kind) {
      case Want::INT:
        // IsInt accepts immediate and boxed ints alike, so the representation needs its own check:
        // a boxed 5 or an unboxed 2^60 would pass this line and the next, yet fail the one after.
        ASSERT_TRUE(IsInt(r)) << label << ": " << ValueTypeName(r);
        EXPECT_EQ(ValueToInt(r), want.i) << label;
        // Small results stay immediate; the others are boxed.
        EXPECT_EQ(IsSmallInt(r), FitsSmallInt(want.i)) << label;
        break;
      case Want::FLOAT:
        ASSERT_TRUE(IsFloat(r)) << label << ": " << ValueTypeName(r);
        // NaN is unequal to itself, so EXPECT_EQ could not confirm an expected NaN.
        if (std::isnan(want.d)) {
          EXPECT_TRUE(std::isnan(FloatOf(AsObject(r)))) << label;
        } else {
          // The comparison is exact, with no tolerance, so the tables give either exactly
          // representable numbers or the same C++ expression, such as std::sqrt(2.0). It cannot
          // tell 0.0 from -0.0.
          EXPECT_EQ(FloatOf(AsObject(r)), want.d) << label;
        }
        break;
      case Want::STR:
        ASSERT_TRUE(IsString(r)) << label << ": " << ValueTypeName(r);
        // The string is built from the stored length rather than up to the first NUL, so texts
        // with embedded NUL bytes are compared in full.
        EXPECT_EQ(std::string(StringText(AsObject(r)), AsObject(r)->length), want.s) << label;
        break;
      default:
        // Value words are compared directly, so an int 1 does not pass for true.
        EXPECT_EQ(r, MakeBool(want.i != 0)) << label << ": " << ValueTypeName(r);
        break;
    }
  }
  // Reads the "Error" member of the exception pending on the current fiber, or gives an empty text
  // if that member is no string. It has to be called before the fiber is dropped.
  std::string ErrorText() const {
    Value e = MemberGet(fiber_->pending_exception, HashName("Error"));
    return IsString(e) ? StringText(AsObject(e)) : "";
  }
};

// ---- Arithmetic through every form -------------------------------------------------

struct ArithCase {
  Operand a;
  // Doubles as the distance from OP_ADD to the plain opcode, as the operator byte inside the
  // superinstructions and as the index into OPERATOR_SYMBOLS for the label.
  uint8_t op;  // 0 ADD .. 11 USHR
  Operand b;
  Want want;
  bool all_forms;  // the local-slot superinstructions give the same
};

// Each case runs through the plain instruction and three local-slot forms, and through three
// immediate forms as well when the right operand fits a signed byte. All of them are held to the
// same Want, so a fast path that differs from the general one fails under its own label.
TEST_F(OperatorsTest, ArithmeticAgreesAcrossInstructionsAndSuperinstructions) {
  // Expected ints are the low 64 bits of the exact result. (2^40 + 1) squared is 2^80 + 2^41 + 1,
  // which keeps 2^41 + 1; 2^59 * 16 is 2^63, which reads as INT64_MIN; 3^40 exceeds INT64_MAX,
  // hence the cast from unsigned. A remainder takes the sign of the dividend: -7 % 2 is -1, while
  // 7 % -3 is 1.
  const ArithCase cases[] = {
      // Wrapping and boxing at the edge of the immediate range.
      {I(kTwo60 - 1), ARITH_ADD, I(1), WI(kTwo60), true},
      {I(-kTwo60), ARITH_SUB, I(1), WI(-kTwo60 - 1), true},
      {I(kTwo60 - 1), ARITH_SUB, I(-1), WI(kTwo60), true},
      {I(-kTwo60), ARITH_ADD, I(-1), WI(-kTwo60 - 1), true},
      {I(kTwo60 - 1), ARITH_ADD, I(kTwo60 - 1), WI(2 * kTwo60 - 2), true},
      {I(-kTwo60), ARITH_SUB, I(kTwo60 - 1), WI(-2 * kTwo60 + 1), true},
      {I(-kTwo60), ARITH_ADD, I(kTwo60 - 1), WI(-1), true},
      {I((int64_t(1) << 40) + 1), ARITH_MUL, I((int64_t(1) << 40) + 1), WI((int64_t(1) << 41) + 1), true},
      {I(int64_t(1) << 59), ARITH_MUL, I(16), WI(INT64_MIN), true},
      {I(INT64_MAX), ARITH_ADD, I(1), WI(INT64_MIN), true},
      // Division truncates; -2^63 / -1 and % -1 do not trap.
      {I(-7), ARITH_DIV, I(2), WI(-3), true},
      {I(-7), ARITH_MOD, I(2), WI(-1), true},
      {I(7), ARITH_MOD, I(-3), WI(1), true},
      {I(INT64_MIN), ARITH_DIV, I(-1), WI(INT64_MIN), true},
      {I(INT64_MIN), ARITH_MOD, I(-1), WI(0), true},
      // Both operands within 32 bits unsigned, and each just outside.
      {I(4294967295), ARITH_DIV, I(7), WI(613566756), true},
      {I(4294967295), ARITH_MOD, I(7), WI(3), true},
      {I(4294967296), ARITH_DIV, I(7), WI(613566756), true},
      {I(4294967296), ARITH_MOD, I(7), WI(4), true},
      {I(12884901888), ARITH_MOD, I(4294967296), WI(0), true},
      {I(12884901889), ARITH_DIV, I(4294967296), WI(3), true},
      {I(-4294967295), ARITH_MOD, I(7), WI(-3), true},
      {I(-100), ARITH_DIV, I(7), WI(-14), true},
      {I(100), ARITH_DIV, I(-7), WI(-14), true},
      {I(-100), ARITH_MOD, I(-7), WI(-2), true},
      {I(kTwo60 - 1), ARITH_MOD, I(127), WI((kTwo60 - 1) % 127), true},
      {I(-kTwo60), ARITH_DIV, I(-128), WI(-kTwo60 / -128), true},
      // Zero divisors of ints, floats, nil and strings.
      {I(7), ARITH_DIV, I(0), Err(ERR_DIV_BY_ZERO), true},
      {I(7), ARITH_MOD, I(0), Err(ERR_MOD_BY_ZERO), true},
      {I(kTwo60), ARITH_DIV, I(0), Err(ERR_DIV_BY_ZERO), true},
      {F(7.0), ARITH_DIV, I(0), Err(ERR_DIV_BY_ZERO), true},
      {F(7.0), ARITH_DIV, F(0.0), Err(ERR_DIV_BY_ZERO), true},
      {F(7.0), ARITH_MOD, F(-0.0), Err(ERR_MOD_BY_ZERO), true},
      {I(7), ARITH_DIV, Nil(), Err(ERR_DIV_BY_ZERO), true},
      {S("ab"), ARITH_DIV, S("cd"), Err(ERR_DIV_BY_ZERO), true},
      {S("ab"), ARITH_MOD, S("cd"), Err(ERR_MOD_BY_ZERO), true},
      // A dividend the operator refuses still meets the zero divisor first.
      {S("ab"), ARITH_DIV, I(0), Err(ERR_DIV_BY_ZERO), true},
      {Nil(), ARITH_MOD, I(0), Err(ERR_MOD_BY_ZERO), true},
      {Bool(true), ARITH_DIV, F(0.0), Err(ERR_DIV_BY_ZERO), true},
      {S("ab"), ARITH_DIV, I(2), Err(ERR_INVALID_ARGUMENTS), true},
      // The power operator ^^ with negative and zero exponents.
      {I(2), ARITH_POW, I(-1), WI(0), true},
      {I(-1), ARITH_POW, I(-3), WI(-1), true},
      {I(-1), ARITH_POW, I(-4), WI(1), true},
      {I(1), ARITH_POW, I(-5), WI(1), true},
      {I(5), ARITH_POW, I(0), WI(1), true},
      {I(2), ARITH_POW, I(10), WI(1024), true},
      {I(2), ARITH_POW, I(64), WI(0), true},
      {I(3), ARITH_POW, I(40), WI(static_cast<int64_t>(12157665459056928801ull)), true},
      {F(2.0), ARITH_POW, F(0.5), WF(std::sqrt(2.0)), true},
      // Shift counts modulo 64; arithmetic and logical right shifts.
      {I(1), ARITH_SHL, I(65), WI(2), true},
      {I(1), ARITH_SHL, I(64), WI(1), true},
      {I(1), ARITH_SHL, I(63), WI(INT64_MIN), true},
      {I(-8), ARITH_SHR, I(1), WI(-4), true},
      {I(-1), ARITH_USHR, I(60), WI(15), true},
      {I(-1), ARITH_USHR, I(64), WI(-1), true},
      {I(12), ARITH_AND, I(10), WI(8), true},
      {I(12), ARITH_OR, I(10), WI(14), true},
      {I(12), ARITH_XOR, I(10), WI(6), true},
      {F(1.5), ARITH_AND, I(1), Err(ERR_INVALID_ARGUMENTS), true},
      // Floats, mixed numbers, chars and strings.
      {F(1.5), ARITH_ADD, F(2.25), WF(3.75), true},
      {I(1), ARITH_ADD, F(0.5), WF(1.5), true},
      {F(1.0), ARITH_SUB, I(3), WF(-2.0), true},
      {F(7.5), ARITH_MOD, I(2), WF(1.5), true},
      {Ch('a'), ARITH_ADD, I(1), WI(98), true},
      {S("ab"), ARITH_ADD, I(5), WS("ab5"), true},
      {S("long enough text"), ARITH_ADD, I(-12), WS("long enough text-12"), true},
      {S("x"), ARITH_ADD, S("yz"), WS("xyz"), true},
      {S("x"), ARITH_SUB, I(1), Err(ERR_INVALID_ARGUMENTS), true},
  };
  for (const ArithCase& c : cases) {
    // The loop variable is a reference into the array, so subtracting the array's start gives the
    // index of the case. With a copy, this subtraction would be meaningless.
    const std::string label = std::string(OPERATOR_SYMBOLS[c.op]) + " case " + std::to_string(&c - cases);
    {
      Assembler a;
      // Adding the operator code to OP_ADD works only while the plain arithmetic opcodes are
      // consecutive and in the same order as the ARITH_ codes. The operands are pushed left first.
      a.Constant(Make(c.a)).Constant(Make(c.b)).Op(OP_ADD + c.op).Op(OP_RETURN);
      Expect(a, c.want, label + " (plain)");
    }
    if (!c.all_forms) continue;
    {
      Assembler a;
      a.Constant(Make(c.a)).SetLocal(0).Constant(Make(c.b)).SetLocal(1);
      // The operands are left slot, operator, right slot. This form pushes its result, so RETURN
      // can follow at once.
      a.Op(OP_ARITH_LL_PUSH).U8(0).U8(c.op).U8(1).Op(OP_RETURN);
      Expect(a, c.want, label + " (ARITH_LL_PUSH)");
    }
    {
      Assembler a;
      a.Constant(Make(c.a)).SetLocal(0).Constant(Make(c.b)).SetLocal(1);
      // Unlike the pushing form, this one stores the result in the left slot, so local 0 has to be
      // loaded before returning.
      a.Op(OP_ARITH_LL).U8(0).U8(c.op).U8(1).GetLocal(0).Op(OP_RETURN);
      Expect(a, c.want, label + " (ARITH_LL)");
    }
    {
      Assembler a;
      a.Constant(Make(c.a)).SetLocal(0).Constant(Make(c.b));
      // Only the left operand is a local here; the right one is popped from the stack, and the
      // result goes back to local 0.
      a.Op(OP_ARITH_L).U8(0).U8(c.op).GetLocal(0).Op(OP_RETURN);
      Expect(a, c.want, label + " (ARITH_L)");
    }
    // The remaining forms hold the right operand in a single byte, so larger ints and the other
    // kinds stop here.
    if (!FitsI8(c.b)) continue;
    // Going through int8_t keeps the two's complement pattern: -1 becomes 0xFF and -128 becomes
    // 0x80, which the instructions read back as signed.
    const uint8_t imm = static_cast<uint8_t>(static_cast<int8_t>(c.b.i));
    {
      Assembler a;
      a.Constant(Make(c.a)).Op(OP_ARITH_IMM8).U8(c.op).U8(imm).Op(OP_RETURN);
      Expect(a, c.want, label + " (ARITH_IMM8)");
    }
    {
      Assembler a;
      // ARITH_LC writes to its local and needs the load after it; ARITH_L_IMM8 below takes the
      // same three operand bytes but pushes the result instead.
      a.Constant(Make(c.a)).SetLocal(0).Op(OP_ARITH_LC).U8(0).U8(c.op).U8(imm).GetLocal(0).Op(OP_RETURN);
      Expect(a, c.want, label + " (ARITH_LC)");
    }
    {
      Assembler a;
      a.Constant(Make(c.a)).SetLocal(0).Op(OP_ARITH_L_IMM8).U8(0).U8(c.op).U8(imm).Op(OP_RETURN);
      Expect(a, c.want, label + " (ARITH_L_IMM8)");
    }
  }
}

// Each case runs once with either producer, so both ways of handing over the intermediate value
// are compared with the same expected result.
TEST_F(OperatorsTest, ValueTakenByTheNextArithLGivesWhatTheStackWouldHold) {
  // acc op2= x op y, with x op y from ARITH_L_IMM8 (y an immediate) or
  // ARITH_LL_PUSH (y a local) and taken by the ARITH_L right after. Small
  // ints under ADD or SUB skip the stack; the rest must give the same.
  struct Case {
    Operand acc;
    uint8_t op2;
    Operand x;
    uint8_t op;
    int8_t y;
    Want want;
  };
  // The inner operation comes first: 9 % 7 is 2 and 10 + 2 gives 12; -9 - -2 is -7 and -3 + -7
  // gives -10; 2^58 * 8 is 2^61, already boxed when 1 is added. With 3 - 3 the inner result is 0
  // and the outer division raises, while 1 % 0 raises before the outer operator is reached.
  const Case cases[] = {
      {I(10), ARITH_ADD, I(9), ARITH_MOD, 7, WI(12)},
      {I(10), ARITH_SUB, I(9), ARITH_ADD, 1, WI(0)},
      {I(-3), ARITH_ADD, I(-9), ARITH_SUB, -2, WI(-10)},
      // The sum or the operand leaves the small ints.
      {I(kTwo60 - 1), ARITH_ADD, I(0), ARITH_ADD, 1, WI(kTwo60)},
      {I(-kTwo60), ARITH_SUB, I(0), ARITH_ADD, 1, WI(-kTwo60 - 1)},
      {I(1), ARITH_ADD, I(kTwo60 - 1), ARITH_ADD, 1, WI(kTwo60 + 1)},
      {I(1), ARITH_ADD, I(int64_t(1) << 58), ARITH_MUL, 8, WI((int64_t(1) << 61) + 1)},
      // An accumulator that is no small int, or an ARITH_L of another op.
      {F(0.5), ARITH_ADD, I(3), ARITH_MUL, 2, WF(6.5)},
      {S("n"), ARITH_ADD, I(3), ARITH_ADD, 1, WS("n4")},
      {I(5), ARITH_MUL, I(3), ARITH_ADD, 1, WI(20)},
      {I(7), ARITH_MOD, I(3), ARITH_ADD, 1, WI(3)},
      {I(7), ARITH_DIV, I(3), ARITH_SUB, 3, Err(ERR_DIV_BY_ZERO)},
      {I(1), 12, I(1), ARITH_ADD, 1, Err(ERR_RUNTIME)},
      {I(1), ARITH_ADD, I(1), ARITH_MOD, 0, Err(ERR_MOD_BY_ZERO)},
  };
  for (const Case& c : cases) {
    const std::string label = "case " + std::to_string(&c - cases);
    for (const bool from_locals : {false, true}) {
      Assembler a;
      a.Constant(Make(c.acc)).SetLocal(0).Constant(Make(c.x)).SetLocal(1);
      // Local 2 is filled even for the immediate form, which does not read it, so the two variants
      // differ only in the producing instruction.
      a.Op(OP_IMM8).U8(static_cast<uint8_t>(c.y)).SetLocal(2);
      if (from_locals) {
        a.Op(OP_ARITH_LL_PUSH).U8(1).U8(c.op).U8(2);
      } else {
        a.Op(OP_ARITH_L_IMM8).U8(1).U8(c.op).U8(static_cast<uint8_t>(c.y));
      }
      // This has to follow the producer directly; an instruction in between would break up the
      // pair that the test is about.
      a.Op(OP_ARITH_L).U8(0).U8(c.op2).GetLocal(0).Op(OP_RETURN);
      Expect(a, c.want, label + (from_locals ? " (ARITH_LL_PUSH)" : " (ARITH_L_IMM8)"));
    }
  }
}

TEST_F(OperatorsTest, SuperinstructionWithAnOpAbove11RaisesRuntimeError) {
  // The operands (pushed first when the body begins with ONE) are small
  // ints, floats or strings: each path refuses the op code.
  const std::vector<std::vector<uint8_t>> bodies = {
      {OP_ARITH_LC, 0, 12, 1},   {OP_ARITH_LL, 0, 200, 1},     {OP_ONE, OP_ARITH_L, 0, 12},
      {OP_ONE, OP_ARITH_IMM8, 12, 1}, {OP_ARITH_L_IMM8, 0, 13, 1}, {OP_ARITH_LL_PUSH, 0, 255, 1},
  };
  for (const Operand& x : {I(1), F(1.5), S("s")}) {
    for (const auto& body : bodies) {
      Assembler a;
      a.Constant(Make(x)).SetLocal(0).Constant(Make(x)).SetLocal(1);
      // A leading OP_ONE serves only as a marker and is not emitted. The operand itself is pushed
      // in its place, so that the float and string rounds do not get an int on the stack, and the
      // copy loop below then starts at index 1.
      if (body[0] == OP_ONE) a.Constant(Make(x));
      for (size_t i = body[0] == OP_ONE ? 1 : 0; i < body.size(); i++) a.U8(body[i]);
      // Reached only if the bad code was accepted; the run would then finish and fail the check
      // for an error.
      a.Op(OP_RETURN_NIL);
      Expect(a, Err(ERR_RUNTIME), OPCODE_INFO[body[0] == OP_ONE ? body[1] : body[0]].name);
    }
  }
}

TEST_F(OperatorsTest, FailedSuperinstructionLeavesTheLocalAsItWas) {
  // local0 = "x"; local0 -= 1 raises; a handler then finds "x" still there.
  Assembler a;
  a.Op(OP_TRY_BEGIN);
  // The handler positions are unknown until the code before them is emitted, so both are reserved
  // as 16-bit holes and filled in once Here() has reached them.
  const uint32_t catch_at = a.Hole16();
  a.U8(2);
  const uint32_t finally_at = a.Hole16();
  a.Op(OP_ARITH_LC).U8(0).U8(ARITH_SUB).U8(1);
  a.Op(OP_TRY_END);
  a.Patch16(catch_at, a.Here());
  // The empty catch swallows the error and control goes on through the finally to the load of
  // local 0. A superinstruction that wrote its slot before checking the operand types would show
  // up there as something other than "x".
  a.Op(OP_CATCH_BEGIN).Op(OP_CATCH_END);
  a.Patch16(finally_at, a.Here());
  a.Op(OP_FINALLY_BEGIN).Op(OP_FINALLY_END).GetLocal(0).Op(OP_RETURN);
  Value fn = Keep(a.Function("t", 1));
  Value x = MakeStringCopy("x");
  const bool finished = RunToEnd(fn, {x});
  // The test gives up only its own reference. The fiber holds another for the argument, so the
  // result can still be read by Check.
  ReleaseValue(x);
  Check(finished, WS("x"), "x -= 1");
}

// ---- Unary operators ------------------------------------------------------------------

struct UnaryCase {
  uint8_t opcode;
  Operand v;
  Want want;
};

TEST_F(OperatorsTest, UnaryOperators) {
  // Negation meets the box border from both sides: -(-2^60) is 2^60 and gains a box, -(2^60) fits
  // again and loses it. INT64_MIN has no positive counterpart and wraps to itself. NOT follows
  // truthiness, so NaN, which is not zero, gives false, while an empty string and the char 0 give
  // true.
  const UnaryCase cases[] = {
      {OP_NEG, I(5), WI(-5)},
      {OP_NEG, I(-kTwo60), WI(kTwo60)},
      {OP_NEG, I(kTwo60), WI(-kTwo60)},
      {OP_NEG, I(INT64_MIN), WI(INT64_MIN)},
      {OP_NEG, F(1.5), WF(-1.5)},
      {OP_NEG, Ch('a'), Err(ERR_INVALID_ARGUMENTS)},
      {OP_NEG, Bool(true), Err(ERR_INVALID_ARGUMENTS)},
      {OP_NEG, S("1"), Err(ERR_INVALID_ARGUMENTS)},
      {OP_BITNOT, I(0), WI(-1)},
      {OP_BITNOT, I(kTwo60), WI(~kTwo60)},
      {OP_BITNOT, F(1.0), Err(ERR_INVALID_ARGUMENTS)},
      {OP_BITNOT, Ch('a'), Err(ERR_INVALID_ARGUMENTS)},
      {OP_NOT, I(0), WB(true)},
      {OP_NOT, I(2), WB(false)},
      {OP_NOT, Bool(true), WB(false)},
      {OP_NOT, Bool(false), WB(true)},
      {OP_NOT, Nil(), WB(true)},
      {OP_NOT, S(""), WB(true)},
      {OP_NOT, S("a"), WB(false)},
      {OP_NOT, F(0.0), WB(true)},
      {OP_NOT, F(kNaN), WB(false)},
      {OP_NOT, Ch(0), WB(true)},
      {OP_IS_NIL, Nil(), WB(true)},
      {OP_IS_NIL, I(0), WB(false)},
      {OP_IS_NOT_NIL, Nil(), WB(false)},
      {OP_IS_NOT_NIL, S(""), WB(true)},
  };
  for (const UnaryCase& c : cases) {
    Assembler a;
    a.Constant(Make(c.v)).Op(c.opcode).Op(OP_RETURN);
    Expect(a, c.want, std::string(OPCODE_INFO[c.opcode].name) + " case " + std::to_string(&c - cases));
  }
}

TEST_F(OperatorsTest, NegatingANonNumberNamesItsType) {
  Assembler a;
  // IMM_CHAR carries the code point as four bytes. The test runs the function itself rather than
  // through Expect, because the message has to be read while the fiber still exists.
  a.Op(OP_IMM_CHAR).U32('a').Op(OP_NEG).Op(OP_RETURN);
  Value fn = Keep(a.Function("t", 0));
  EXPECT_FALSE(RunToEnd(fn));
  EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS);
  EXPECT_EQ(ErrorText(), "Cannot negate non-numeric value (got char)");
}

// ---- Comparisons -----------------------------------------------------------------------

struct CompareCase {
  Operand a;
  // Used both as the comparison byte of the fused jumps and as the index into kOpcodeOf.
  uint8_t cmp;  // 0 == .. 5 >=
  Operand b;
  bool want;
};

TEST_F(OperatorsTest, ComparisonsAgreeWithTheirFusedJumps) {
  // The order must match the CMP_ codes: equal, not equal, less, greater, less or equal, greater
  // or equal. A swapped pair would test the plain form with another relation than the fused ones.
  static const uint8_t kOpcodeOf[6] = {OP_EQUAL, OP_NOT_EQUAL, OP_LESS, OP_GREATER, OP_LESS_EQUAL, OP_GREATER_EQUAL};
  // The NaN rows show why a fused jump has to test that the relation fails rather than apply the
  // opposite one: NaN <= 0 is false and must jump, but NaN > 0 is false as well and would not.
  // Strings order by content before length, so "b" is greater than "abc", and a string does not
  // equal an int of the same text.
  const CompareCase cases[] = {
      {I(1), CMP_LT, I(2), true},
      {I(2), CMP_LE, I(2), true},
      {I(2), CMP_GT, I(2), false},
      {I(-3), CMP_GE, I(-4), true},
      {I(-kTwo60 - 5), CMP_LT, I(-100), true},
      {I(kTwo60), CMP_EQ, I(kTwo60), true},
      {I(1), CMP_EQ, F(1.0), true},
      {F(2.5), CMP_LT, I(3), true},
      {F(2.5), CMP_GT, I(2), true},
      {F(kNaN), CMP_EQ, I(0), false},
      {F(kNaN), CMP_NE, I(0), true},
      {F(kNaN), CMP_LE, I(0), false},
      {Ch('a'), CMP_EQ, I(97), true},
      {Bool(true), CMP_EQ, I(1), true},
      {S("abc"), CMP_LT, S("abd"), true},
      {S("ab"), CMP_LT, S("abc"), true},
      {S("b"), CMP_GT, S("abc"), true},
      {S("abc"), CMP_EQ, S("abc"), true},
      {S("1"), CMP_EQ, I(1), false},
      {S("1"), CMP_NE, I(1), true},
      {Nil(), CMP_EQ, Nil(), true},
      {Nil(), CMP_NE, I(0), true},
      // Negative ints and the ends of the 32-bit constants, every relation.
      {I(-2), CMP_LT, I(-1), true},
      {I(-1), CMP_LT, I(-1), false},
      {I(-1), CMP_LE, I(-2), false},
      {I(-128), CMP_LE, I(-128), true},
      {I(INT32_MIN), CMP_LE, I(INT32_MIN), true},
      {I(int64_t(INT32_MIN) - 1), CMP_LT, I(INT32_MIN), true},
      {I(int64_t(INT32_MAX) + 1), CMP_GT, I(INT32_MAX), true},
      {I(-kTwo60), CMP_GE, I(INT32_MIN), false},
      {I(kTwo60 - 1), CMP_LE, I(0), false},
      {I(-5), CMP_NE, I(-5), false},
      {I(7), CMP_EQ, I(7), true},
      // A boxed int against an int constant takes the general path.
      {I(kTwo60), CMP_GT, I(INT32_MAX), true},
      {I(-kTwo60 - 1), CMP_LE, I(-1), true},
      {F(-1.5), CMP_LT, I(-1), true},
  };
  for (const CompareCase& c : cases) {
    const std::string label = "case " + std::to_string(&c - cases) + " cmp " + std::to_string(c.cmp);
    {
      Assembler a;
      a.Constant(Make(c.a)).Constant(Make(c.b)).Op(kOpcodeOf[c.cmp]).Op(OP_RETURN);
      Expect(a, WB(c.want), label + " (plain)");
    }
    // A conditional jump right after the comparison pops its bool: 7 stays
    // below, the branch not jumped to adds 1, the other 2.
    for (uint8_t jump : {OP_JUMP_IF_FALSE, OP_JUMP_IF_TRUE}) {
      Assembler a;
      // The distance 4 skips IMM8 with its operand, ADD and RETURN. The 7 underneath reveals a
      // stack error: if the bool were left in place, ADD would combine with it and give neither 8
      // nor 9.
      a.Op(OP_IMM8).U8(7).Constant(Make(c.a)).Constant(Make(c.b)).Op(kOpcodeOf[c.cmp]).Op(jump).U16(4);
      a.Op(OP_IMM8).U8(1).Op(OP_ADD).Op(OP_RETURN).Op(OP_IMM8).U8(2).Op(OP_ADD).Op(OP_RETURN);
      // JUMP_IF_TRUE leaves when the relation holds, JUMP_IF_FALSE when it fails; the taken branch
      // returns 7 + 2 and the other 7 + 1.
      const bool jumps = jump == OP_JUMP_IF_TRUE ? c.want : !c.want;
      Expect(a, WI(jumps ? 9 : 8), label + " (then " + OPCODE_INFO[jump].name + ")");
    }
    // Fused forms: fall through to TRUE when the relation holds, else jump
    // over it to FALSE.
    {
      Assembler a;
      a.Constant(Make(c.a)).SetLocal(0).Constant(Make(c.b)).SetLocal(1);
      // The distance 2 covers exactly TRUE and RETURN. Both operands come from locals, so this
      // form can take any kind of value on the right.
      a.Op(OP_CMP_JUMP_LL).U8(0).U8(1).U8(c.cmp).U16(2).Op(OP_TRUE).Op(OP_RETURN).Op(OP_FALSE).Op(OP_RETURN);
      Expect(a, WB(c.want), label + " (CMP_JUMP_LL)");
    }
    // The two forms below encode the right operand in the instruction, which allows only ints of
    // at most 32 bits. I(2^60) on the right stops here, whereas INT32_MIN and INT32_MAX go on to
    // the 32-bit form.
    if (c.b.kind != Operand::INT || c.b.i < INT32_MIN || c.b.i > INT32_MAX) continue;
    if (FitsI8(c.b)) {
      Assembler a;
      a.Constant(Make(c.a)).SetLocal(0);
      a.Op(OP_CMP_JUMP_LC).U8(0).U8(c.cmp).U8(static_cast<uint8_t>(static_cast<int8_t>(c.b.i))).U16(2);
      a.Op(OP_TRUE).Op(OP_RETURN).Op(OP_FALSE).Op(OP_RETURN);
      Expect(a, WB(c.want), label + " (CMP_JUMP_LC)");
    }
    {
      Assembler a;
      a.Constant(Make(c.a)).SetLocal(0);
      // The conversion keeps the low 32 bits, so -1 is written as 0xFFFFFFFF and has to be
      // sign-extended when read. Read as unsigned, it would become 4294967295 and reverse rows
      // such as -2 < -1.
      a.Op(OP_CMP_JUMP_LC32).U8(0).U8(c.cmp).U32(static_cast<uint32_t>(c.b.i)).U16(2);
      a.Op(OP_TRUE).Op(OP_RETURN).Op(OP_FALSE).Op(OP_RETURN);
      Expect(a, WB(c.want), label + " (CMP_JUMP_LC32)");
    }
  }
}

// Both sides are equal for the int and the float, so treating an unknown code as ==, <= or >=
// would fall through to TRUE. A result of FALSE shows that the jump was taken.
TEST_F(OperatorsTest, FusedJumpWithAnUnknownComparisonJumps) {
  // Small ints and operands off the int path alike: no comparison runs.
  for (const Operand& x : {I(1), S("1"), F(1.0)}) {
    for (uint8_t op : {OP_CMP_JUMP_LL, OP_CMP_JUMP_LC, OP_CMP_JUMP_LC32}) {
      for (uint8_t cmp : {6, 7, 255}) {
        Assembler a;
        a.Constant(Make(x)).SetLocal(0).Constant(Make(x)).SetLocal(1);
        a.Op(op).U8(0);
        // The three layouts differ: LL has two slots and then the comparison, LC has slot,
        // comparison and one constant byte, LC32 has slot, comparison and four constant bytes. The
        // jump distance comes last in each.
        if (op == OP_CMP_JUMP_LL) a.U8(1).U8(cmp);
        if (op == OP_CMP_JUMP_LC) a.U8(cmp).U8(1);
        if (op == OP_CMP_JUMP_LC32) a.U8(cmp).U32(1);
        a.U16(2).Op(OP_TRUE).Op(OP_RETURN).Op(OP_FALSE).Op(OP_RETURN);
        Expect(a, WB(false), std::string(OPCODE_INFO[op].name) + " cmp " + std::to_string(cmp));
      }
    }
  }
}

TEST_F(OperatorsTest, ApproximateEquality) {
  struct Case {
    Operand a, b;
    bool want;
  };
  // The number rows bracket a tolerance of about one percent: beside 100 a gap of 0.9 passes and
  // 1.1 fails. Near zero a small absolute bound applies, since 1e-10 passes against 0 and 1e-8
  // does not. An infinity matches only itself here, and strings compare without regard to case.
  // Two nils are not approximately equal, although == holds for them.
  const Case cases[] = {
      {I(100), F(100.9), true},  {I(100), F(101.1), false}, {F(100.9), I(100), true},
      {I(100), I(101), true},    {I(100), I(102), false},   {I(kTwo60), I(kTwo60 + 7), true},
      {I(0), F(1e-10), true},    {I(0), F(1e-8), false},    {F(kInf), F(kInf), true},
      {F(kInf), F(-kInf), false}, {F(1e308), F(kInf), false}, {F(kNaN), F(kNaN), false},
      {S("Hello"), S("hELLO"), true}, {S("abc"), S("abd"), false}, {S("abc"), S("abcd"), false},
      {S("1"), I(1), false},     {Nil(), Nil(), false},     {Ch('a'), I(97), false},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.Constant(Make(c.a)).Constant(Make(c.b)).Op(OP_APPROX_EQ).Op(OP_RETURN);
    Expect(a, WB(c.want), "case " + std::to_string(&c - cases));
  }
  // The whole length counts: a NUL byte does not end the comparison.
  Assembler a;
  // The two texts agree up to the NUL when case is ignored and differ only in the third byte, so a
  // comparison that stopped at the NUL would report true. The hash passed in covers all three
  // bytes.
  a.Constant(MakeStringLen("a\0b", 3, Xxh64("a\0b", 3, 0)));
  a.Constant(MakeStringLen("A\0c", 3, Xxh64("A\0c", 3, 0)));
  a.Op(OP_APPROX_EQ).Op(OP_RETURN);
  Expect(a, WB(false), "embedded NUL");
}

TEST_F(OperatorsTest, IsTestMatchesTheClassChainFromEitherSide) {
  // Base <- Middle (bound by hand) <- Leaf (bound by name on first test).
  Value base = Keep(NewClass());
  Value middle = Keep(NewClass());
  Value leaf = Keep(NewClass());
  Value other = Keep(NewClass());
  // The parent field holds a reference of its own, apart from the one the fixture keeps, so one is
  // added before base is stored there.
  RetainValue(base);
  ClassOf(middle)->parent = base;
  // Leaf knows its parent only by the hash of the name. The global Middle therefore has to be
  // defined below before a test walks up from leaf, or the chain would end at leaf.
  ClassOf(leaf)->parent_hash = HashName("Middle");
  RetainValue(middle);
  DefineVariable(GlobalEnvironment, HashName("Middle"), middle);
  Value leaf_instance = Keep(NewInstance(leaf));
  Value base_instance = Keep(NewInstance(base));

  struct Case {
    Value a, b;
    bool want;
    const char* label;
  };
  // The direction matters for classes: leaf is middle, but middle is not leaf. With an instance on
  // either side its class is what counts, so the third row matches base against an instance of
  // leaf.
  const Case cases[] = {
      {leaf_instance, leaf, true, "instance is its class"},
      {leaf_instance, base, true, "instance is an ancestor"},
      {base, leaf_instance, true, "class on the left"},
      {base_instance, leaf, false, "instance is a subclass"},
      {leaf_instance, other, false, "unrelated class"},
      {leaf, middle, true, "class is its parent"},
      {middle, leaf, false, "parent is not the child"},
      {MakeInt(5), leaf, false, "int is a class"},
      {MakeInt(5), MakeInt(5), true, "same int"},
      {MakeInt(5), MakeInt(6), false, "different ints"},
  };
  for (const Case& c : cases) {
    Assembler a;
    // The constant pool takes over one reference per entry, and the same classes and instances
    // appear in several rows, so each use needs its own.
    RetainValue(c.a);
    RetainValue(c.b);
    a.Constant(c.a).Constant(c.b).Op(OP_CMP_IS).Op(OP_RETURN);
    Expect(a, WB(c.want), c.label);
  }
  // Two strings of the same text are different cells.
  Assembler a;
  // IS compares identity for values that are not classes or instances, so equal text in two
  // separate cells is not enough.
  a.Constant(MakeStringCopy("s")).Constant(MakeStringCopy("s")).Op(OP_CMP_IS).Op(OP_RETURN);
  Expect(a, WB(false), "two strings");
}

// ---- Conditional jumps and jump tables -------------------------------------------------

TEST_F(OperatorsTest, ConditionalJumpsTestTruthiness) {
  struct Case {
    Operand v;
    bool truthy;
  };
  // The string "0" is true because it is not empty, and NaN is true because it is not zero. A zero
  // of each number kind, the char 0, the empty string and nil are false.
  const Case cases[] = {
      {Bool(false), false}, {Bool(true), true}, {Nil(), false},   {I(0), false},    {I(-1), true},
      {I(kTwo60), true},    {F(0.0), false},    {F(kNaN), true},  {S(""), false},   {S("0"), true},
      {Ch(0), false},       {Ch('a'), true},
  };
  for (const Case& c : cases) {
    for (uint8_t op : {OP_JUMP_IF_FALSE, OP_JUMP_IF_TRUE}) {
      // Returns true when the jump was taken.
      Assembler a;
      // The distance 2 skips FALSE and RETURN, so only a taken jump can return true.
      a.Constant(Make(c.v)).Op(op).U16(2).Op(OP_FALSE).Op(OP_RETURN).Op(OP_TRUE).Op(OP_RETURN);
      const bool jumps = op == OP_JUMP_IF_TRUE ? c.truthy : !c.truthy;
      Expect(a, WB(jumps), std::string(OPCODE_INFO[op].name) + " case " + std::to_string(&c - cases));
    }
  }
}

// A table over [min, max] with n case targets returning 100 + i each, and
// a default returning -1.
void EmitTable(Assembler& a, int32_t min, int32_t max, uint8_t n) {
  // The layout is the lowest value, the highest value, a count byte and then 16-bit targets: one
  // per case, with the default last.
  a.Op(OP_JUMP_TABLE).U32(static_cast<uint32_t>(min)).U32(static_cast<uint32_t>(max)).U8(n);
  std::vector<uint32_t> holes;
  // The bound is inclusive to reserve one more target for the default. All targets have to be
  // emitted before any case body, because the instruction finds them by index right after the
  // count.
  for (uint32_t i = 0; i <= n; i++) holes.push_back(a.Hole16());
  for (uint32_t i = 0; i < n; i++) {
    // Targets are positions in the code, not distances from the instruction, so Here() is written
    // as it is.
    a.Patch16(holes[i], a.Here());
    a.Imm(static_cast<int32_t>(100 + i)).Op(OP_RETURN);
  }
  a.Patch16(holes[n], a.Here());
  a.Op(OP_NEG_ONE).Op(OP_RETURN);
}

TEST_F(OperatorsTest, JumpTableIndexesOnlyInts) {
  struct Case {
    int32_t min, max;
    uint8_t n;
    Operand subject;
    int64_t want;
  };
  // The index is the subject minus the minimum: 2 - (-2) is 4 and gives 104. In the rows with
  // range 0 to 5 and two cases, subject 3 lies inside the range but has no target and takes the
  // default. 2^60 + 2 has 2 as its low 32 bits, so a range test on a truncated subject would
  // wrongly give 101.
  const Case cases[] = {
      {1, 3, 3, I(1), 100},       {1, 3, 3, I(3), 102},      {1, 3, 3, I(0), -1},
      {1, 3, 3, I(4), -1},        {-2, 2, 5, I(-2), 100},    {-2, 2, 5, I(2), 104},
      {0, 5, 2, I(1), 101},       {0, 5, 2, I(3), -1},       // fewer cases than the span
      {1, 3, 3, F(2.0), -1},      {1, 3, 3, F(2.5), -1},     {1, 3, 3, S("2"), -1},
      {1, 3, 3, Ch(2), -1},       {1, 3, 3, Bool(true), -1}, {1, 3, 3, Nil(), -1},
      {1, 3, 3, I(kTwo60 + 2), -1}, {INT32_MIN, INT32_MIN + 1, 2, I(INT32_MIN), 100},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.Constant(Make(c.subject));
    EmitTable(a, c.min, c.max, c.n);
    Expect(a, WI(c.want), "case " + std::to_string(&c - cases));
  }
}

TEST_F(OperatorsTest, JumpTableThatLoopsBackSpendsTheBudget) {
  // 0: ONE; 1: JUMP_TABLE with no cases whose default is 0 -- a loop
  // that only a budget can end.
  Assembler a;
  // The default target 0 leads back to ONE. Each round pushes one value and the table pops it, so
  // the stack does not grow however long the loop runs.
  a.Op(OP_ONE).Op(OP_JUMP_TABLE).U32(0).U32(0).U8(0).U16(0);
  Value fn = Keep(a.Function("spin", 0));
  Fiber* f = StartFiber(fn);
  // The small budget is set after the fiber exists and before it runs. If a backward jump through
  // the table cost nothing, Slice would not return.
  f->quantum = 5;
  Slice();
  // The fiber should have stopped in the middle of the loop, neither finished nor failed; -1 is
  // the code for no pending error. The stack check below then catches a table that leaves its
  // subject behind.
  EXPECT_NE(f->state, FIBER_FINISHED);
  EXPECT_EQ(PendingCode(), -1);
  EXPECT_LE(g_value_stack.count, 1u);
}

// ---- Fused multiply-add ----------------------------------------------------------------

TEST_F(OperatorsTest, FusedMultiplyAdd) {
  struct Case {
    Operand a, b, c;
    Want want;
  };
  // The double nearest to 0.1 is not exactly 0.1, so its product with 10 differs slightly from 1.
  // Rounding the product first hides that difference, while a single rounding at the end keeps it
  // as a tiny nonzero result.
  const double fused = std::fma(0.1, 10.0, -1.0);
  ASSERT_NE(fused, 0.0);  // the product rounded first would give exactly 0
  // Ints wrap as in separate steps: 2^62 * 4 is 2^64, which leaves 0, and adding 7 gives 7. One
  // float among the operands makes the result a float. Chars are refused here, although plain ADD
  // accepts them, and the error is a type mismatch rather than invalid arguments.
  const Case cases[] = {
      {I(3), I(4), I(5), WI(17)},
      {I(-3), I(4), I(5), WI(-7)},
      {I((int64_t(1) << 40) + 1), I((int64_t(1) << 40) + 1), I(-1), WI(int64_t(1) << 41)},
      {I(kTwo60 - 1), I(1), I(1), WI(kTwo60)},
      {I(kTwo60), I(2), I(1), WI((kTwo60 << 1) + 1)},
      {I(int64_t(1) << 62), I(4), I(7), WI(7)},
      {F(0.1), F(10.0), F(-1.0), WF(fused)},
      {I(2), F(1.5), I(1), WF(4.0)},
      {S("2"), I(1), I(1), Err(ERR_TYPE_MISMATCH)},
      {I(1), I(1), Nil(), Err(ERR_TYPE_MISMATCH)},
      {Ch('a'), I(1), I(1), Err(ERR_TYPE_MISMATCH)},
  };
  for (const Case& c : cases) {
    Assembler a;
    // The destination slot 0 is kept apart from the three sources, so the result cannot be
    // mistaken for an operand that was left in place.
    a.Constant(Make(c.a)).SetLocal(1).Constant(Make(c.b)).SetLocal(2).Constant(Make(c.c)).SetLocal(3);
    a.Op(OP_ARITH_FMA_LLL).U8(0).U8(1).U8(2).U8(3).GetLocal(0).Op(OP_RETURN);
    Expect(a, c.want, "case " + std::to_string(&c - cases));
  }
  // The destination may be one of the sources: local1 = local1 * local1 + local1.
  Assembler a;
  // 6 * 6 + 6 is 42. All three sources have to be read before the destination is written, since
  // they share its slot.
  a.Imm(6).SetLocal(1).Op(OP_ARITH_FMA_LLL).U8(1).U8(1).U8(1).U8(1).GetLocal(1).Op(OP_RETURN);
  Expect(a, WI(42), "dst is a source");
}

// ---- In-place appends of the local-slot superinstructions ------------------------------

class AppendTest : public OperatorsTest {
 protected:
  // Runs a function of two parameters, `start` (handed over: its only
  // reference unless `shared`) and 42, and returns its result.
  Value RunOwning(Assembler& a, Value start, bool shared) {
    Value fn = Keep(a.Function("t", 2));
    StartFiber(fn, {start, MakeInt(42)});
    // The fiber took its own reference to the argument in StartFiber. Releasing the test's
    // reference before Slice leaves the local as the only holder, which is the condition for
    // changing the cell in place; keeping it makes the cell shared.
    if (!shared) ReleaseValue(start);
    else Keep(start);
    Slice();
    EXPECT_EQ(fiber_->state, FIBER_FINISHED);
    // The result still belongs to the fiber, so callers have to inspect it before DropFiber.
    return Result();
  }
};

TEST_F(AppendTest, UnsharedStringsGrowInPlace) {
  struct Case {
    const char* name;
    std::vector<uint8_t> op;  // the instruction(s), leaving local 0 updated
    const char* want;
  };
  // The byte 0xF9 is -7 as a signed immediate, and local 1 holds the 42 passed by RunOwning. The
  // self row reads from the same string that it extends, so growing the text must not lose the
  // source. The char in the last row gets its quotes from TO_STRING.
  const Case cases[] = {
      {"ARITH_LC int", {OP_ARITH_LC, 0, ARITH_ADD, 0xF9}, "abcdefgh-7"},
      {"ARITH_LL int", {OP_ARITH_LL, 0, ARITH_ADD, 1}, "abcdefgh42"},
      {"ARITH_LL self", {OP_ARITH_LL, 0, ARITH_ADD, 0}, "abcdefghabcdefgh"},
      {"ARITH_L string", {OP_IMM_CHAR, 'z', 0, 0, 0, OP_TO_STRING, OP_ARITH_L, 0, ARITH_ADD}, "abcdefgh'z'"},
  };
  for (const Case& c : cases) {
    // Both rounds expect the same text; what differs is whether the original cell may be changed.
    for (bool shared : {false, true}) {
      Assembler a;
      for (uint8_t b : c.op) a.U8(b);
      a.GetLocal(0).Op(OP_RETURN);
      Value start = MakeStringCopy("abcdefgh");
      Value r = RunOwning(a, start, shared);
      ASSERT_TRUE(IsString(r)) << c.name;
      EXPECT_EQ(std::string(StringText(AsObject(r)), AsObject(r)->length), c.want) << c.name;
      if (shared) {
        // Another holder keeps the text it had; the local got a new string.
        EXPECT_NE(r, start) << c.name;
        EXPECT_STREQ(StringText(AsObject(start)), "abcdefgh") << c.name;
      } else {
        // The unchanged value word shows that the string kept its cell even though the text grew.
        EXPECT_EQ(r, start) << c.name << ": appended in place";
        // The hash follows the new text.
        EXPECT_EQ(StringHashOf(AsObject(r)), Xxh64(c.want, std::strlen(c.want), 0)) << c.name;
      }
      DropFiber();
    }
  }
}

TEST_F(AppendTest, UnsharedFloatLocalsAreUpdatedInTheirOwnCell) {
  struct Case {
    const char* name;
    std::vector<uint8_t> op;
    double want;
  };
  // Starting from 2.5, the rows give 2.5 * 4 = 10, 2.5 - 42 = -39.5 and 2.5 / 3. The int operand
  // is converted, so the result stays a float and can be stored in the existing cell.
  const Case cases[] = {
      {"ARITH_LC", {OP_ARITH_LC, 0, ARITH_MUL, 4}, 10.0},
      {"ARITH_LL", {OP_ARITH_LL, 0, ARITH_SUB, 1}, -39.5},
      {"ARITH_L", {OP_IMM8, 3, OP_ARITH_L, 0, ARITH_DIV}, 2.5 / 3},
  };
  for (const Case& c : cases) {
    Assembler a;
    for (uint8_t b : c.op) a.U8(b);
    a.GetLocal(0).Op(OP_RETURN);
    Value start = MakeFloat(2.5);
    Value r = RunOwning(a, start, false);
    ASSERT_TRUE(IsFloat(r)) << c.name;
    EXPECT_EQ(FloatOf(AsObject(r)), c.want) << c.name;
    EXPECT_EQ(r, start) << c.name << ": no new cell";
    DropFiber();
  }
}

// ---- String joining ---------------------------------------------------------------------

TEST_F(OperatorsTest, ConcatJoinsTextsOfAnyValues) {
  struct Case {
    Operand a, b;
    const char* want;
  };
  // A char joins as its bare UTF-8 bytes, without the quotes that TO_STRING adds. In the last row
  // 2^60 prints as 1152921504606846976 and the float 2.0 as 2, which together give the nineteen
  // digits followed by a 2.
  const Case cases[] = {
      {S("ab"), I(5), "ab5"},  {I(-12), S("x"), "-12x"},      {F(1.5), Bool(true), "1.5true"},
      {Ch(0xE9), S("!"), "\xC3\xA9!"}, {S(""), S(""), ""},    {S("0123456"), S("789"), "0123456789"},
      {I(kTwo60), F(2.0), "11529215046068469762"},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.Constant(Make(c.a)).Constant(Make(c.b)).Op(OP_CONCAT).Op(OP_RETURN);
    Expect(a, WS(c.want), "case " + std::to_string(&c - cases));
  }
  // Embedded NUL bytes stay part of the text.
  Assembler a;
  // The left text counts as three bytes and the right one as six, so the result must be nine bytes
  // long with the NUL still in second place.
  a.Constant(MakeStringLen("a\0b", 3, Xxh64("a\0b", 3, 0))).Constant(MakeStringCopy("cdefgh")).Op(OP_CONCAT);
  a.Op(OP_RETURN);
  Expect(a, WS(std::string("a\0bcdefgh", 9)), "embedded NUL");
}

TEST_F(OperatorsTest, ConcatNJoinsInPushOrder) {
  struct Case {
    uint8_t n;
    std::string want;
  };
  // Zero pieces must still push a result, the empty string. The longer rows vary the total length,
  // so the choice between inline and separate storage can be checked against STRING_INLINE_MAX.
  const Case cases[] = {{0, ""}, {2, "ab"}, {3, "abc"}, {7, "abcdefg"}, {8, "abcdefgh"}, {16, "abcdefghijklmnop"}};
  for (const Case& c : cases) {
    Assembler a;
    for (uint8_t i = 0; i < c.n; i++) {
      const char text[2] = {static_cast<char>('a' + i), 0};
      a.Constant(MakeStringCopy(text));
    }
    a.Op(OP_CONCAT_N).U8(c.n).Op(OP_RETURN);
    // Expect drops the fiber before it returns, so this loop runs the function itself to look at
    // the cell's flags, its hash and the stack.
    Value fn = Keep(a.Function("t", 0));
    ASSERT_TRUE(RunToEnd(fn)) << int(c.n);
    Value r = Result();
    ASSERT_TRUE(IsString(r));
    const HeapObject* o = AsObject(r);
    EXPECT_EQ(std::string(StringText(o), o->length), c.want) << int(c.n);
    // Storage has to follow the length exactly: the inline flag is set when the text fits the
    // limit and clear when it does not.
    EXPECT_EQ((o->flags & HEAP_INLINE) != 0, c.want.size() <= STRING_INLINE_MAX) << int(c.n);
    EXPECT_EQ(StringHashOf(AsObject(r)), Xxh64(c.want.data(), c.want.size(), 0)) << int(c.n);
    // Only the result may remain, so all n pieces have been popped.
    EXPECT_EQ(g_value_stack.count, 1u);
    DropFiber();
  }
  // Mixed values, some needing their short text.
  Assembler a;
  a.Constant(MakeStringCopy("n=")).Op(OP_IMM8).U8(7).Constant(MakeStringCopy(", x=")).Constant(MakeFloat(0.25));
  a.Op(OP_CONCAT_N).U8(4).Op(OP_RETURN);
  Expect(a, WS("n=7, x=0.25"), "mixed");
}

// ---- Conversions and type tests ----------------------------------------------------

TEST_F(OperatorsTest, Conversions) {
  struct Case {
    uint8_t opcode;
    Operand v;
    Want want;
  };
  // TO_INT clamps floats out of range to the ends of the 64-bit range and turns NaN into 0, while
  // the sized conversions keep the low bits: 200 - 256 is -56, 40000 - 65536 is -25536, and 256.7
  // is cut to 256 and then to 0. Strings are refused by TO_INT, but TO_I32 and TO_FLOAT read a
  // leading number and ignore the rest, so "  -3x" gives -3.
  const Case cases[] = {
      {OP_TO_INT, I(7), WI(7)},
      {OP_TO_INT, I(kTwo60), WI(kTwo60)},
      {OP_TO_INT, Ch('a'), WI(97)},
      {OP_TO_INT, Bool(true), WI(1)},
      {OP_TO_INT, Nil(), WI(0)},
      {OP_TO_INT, F(2.9), WI(2)},
      {OP_TO_INT, F(-2.9), WI(-2)},
      {OP_TO_INT, F(kNaN), WI(0)},
      {OP_TO_INT, F(1e19), WI(INT64_MAX)},
      {OP_TO_INT, F(-1e19), WI(INT64_MIN)},
      {OP_TO_INT, S("12"), Err(ERR_INVALID_ARGUMENTS)},
      {OP_TO_FLOAT, I(3), WF(3.0)},
      {OP_TO_FLOAT, F(0.5), WF(0.5)},
      {OP_TO_FLOAT, Ch('a'), WF(97.0)},
      {OP_TO_FLOAT, Bool(false), WF(0.0)},
      {OP_TO_FLOAT, Nil(), WF(0.0)},
      {OP_TO_FLOAT, S("2.5kg"), WF(2.5)},
      {OP_TO_I8, I(200), WI(-56)},
      {OP_TO_I8, I(-129), WI(127)},
      {OP_TO_U8, I(-1), WI(255)},
      {OP_TO_U8, F(256.7), WI(0)},
      {OP_TO_I16, I(40000), WI(-25536)},
      {OP_TO_U16, I(-1), WI(65535)},
      {OP_TO_I32, S("12"), WI(12)},
      {OP_TO_I32, S("  -3x"), WI(-3)},
      {OP_TO_I32, I(int64_t(1) << 31), WI(INT32_MIN)},
      {OP_TO_U32, I(-1), WI(4294967295)},
      {OP_TO_U32, I(kTwo60 + 5), WI(5)},
      {OP_TO_I8, Bool(true), WI(1)},
      {OP_TO_STRING, I(42), WS("42")},
      {OP_TO_STRING, I(-kTwo60 - 1), WS("-1152921504606846977")},
      {OP_TO_STRING, F(1.5), WS("1.5")},
      {OP_TO_STRING, F(3.0), WS("3")},
      {OP_TO_STRING, Bool(true), WS("true")},
      {OP_TO_STRING, Ch('x'), WS("'x'")},
      {OP_TO_STRING, Ch(0xE9), WS("'\xC3\xA9'")},
      {OP_TO_STRING, Nil(), WS("nil")},
      {OP_TO_STRING, S("same"), WS("same")},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.Constant(Make(c.v)).Op(c.opcode).Op(OP_RETURN);
    Expect(a, c.want, std::string(OPCODE_INFO[c.opcode].name) + " case " + std::to_string(&c - cases));
  }

  struct CharCase {
    Operand v;
    int64_t want;  // the code point, -1 for InvalidArguments
  };
  // A string gives its first byte and not its first decoded character, hence 0xC3 for the two-byte
  // text; an empty one gives 0. An int keeps its low 32 bits, so 2^60 + 66 becomes 66. A float is
  // refused even when it is whole.
  const CharCase chars[] = {
      {I(65), 'A'}, {Ch(0xE9), 0xE9}, {Bool(true), 1}, {Nil(), 0}, {S("hi"), 'h'},
      {S(""), 0},   {S("\xC3\xA9"), 0xC3}, {I(kTwo60 + 66), 66}, {F(65.0), -1},
  };
  for (const CharCase& c : chars) {
    Assembler a;
    a.Constant(Make(c.v)).Op(OP_TO_CHAR).Op(OP_RETURN);
    Value fn = Keep(a.Function("t", 0));
    const bool finished = RunToEnd(fn);
    const std::string label = "TO_CHAR case " + std::to_string(&c - chars);
    if (c.want < 0) {
      EXPECT_FALSE(finished) << label;
      EXPECT_EQ(PendingCode(), ERR_INVALID_ARGUMENTS) << label;
    } else {
      ASSERT_TRUE(finished) << label;
      // Chars are compared as whole value words, so an int with the same number would not pass.
      EXPECT_EQ(Result(), MakeChar(static_cast<uint32_t>(c.want))) << label;
    }
    DropFiber();
  }
}

TEST_F(OperatorsTest, ConversionsOfContainersAndOtherKinds) {
  Value array = NewArray(3);
  for (int i = 0; i < 3; i++) ArrayAppend(array, MakeInt(i), 0);
  Value block = NewBlock(3, 1);
  // The NUL in the middle checks that a block turns into a string by its size and not as a C
  // string.
  std::memcpy(BlockData(AsObject(block)), "a\0b", 3);
  Value object = NewObject();
  struct Case {
    uint8_t opcode;
    Value v;  // handed to the constant pool
    Want want;
  };
  // Array and object each appear in two rows and every row hands one reference to a constant pool,
  // so each needs a second one. The block appears once and needs none.
  RetainValue(array);
  RetainValue(object);
  const Case cases[] = {
      {OP_TO_STRING, array, WS("<array[3]>")},
      {OP_TO_STRING, object, WS("<object>")},
      {OP_TO_STRING, block, WS(std::string("a\0b", 3))},
      {OP_TO_INT, array, Err(ERR_INVALID_ARGUMENTS)},
      {OP_TO_FLOAT, object, Err(ERR_INVALID_ARGUMENTS)},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.Constant(c.v).Op(c.opcode).Op(OP_RETURN);
    Expect(a, c.want, std::string(OPCODE_INFO[c.opcode].name) + " case " + std::to_string(&c - cases));
  }
  // A string converts to itself, not to a copy.
  Assembler a;
  a.GetLocal(0).Op(OP_TO_STRING).Op(OP_RETURN);
  Value fn = Keep(a.Function("t", 1));
  Value s = Keep(MakeStringCopy("itself"));
  ASSERT_TRUE(RunToEnd(fn, {s}));
  // Comparing the value words checks identity; a copy with the same text would fail.
  EXPECT_EQ(Result(), s);
}

TEST_F(OperatorsTest, TypeLenAndKindTests) {
  Value int_array = NewIntArray(4);
  Value array = NewArray(2);
  ArrayAppend(array, MakeInt(1), 0);
  Value object = NewObject();
  MemberSetByValueKey(object, MakeStringCopy("a"), MakeInt(1));
  MemberSetByValueKey(object, MakeStringCopy("b"), MakeInt(2));
  Value cls = NewClass();
  // The class gets two methods and one field so that LEN tells them apart: 2 for the class, which
  // counts the methods, and 1 for its instance, which counts the field.
  ClassMemberSet(cls, HashName("Run"), MEMBER_METHOD, NilValue(), MakeStringCopy("Run"));
  ClassMemberSet(cls, HashName("Stop"), MEMBER_METHOD, NilValue(), MakeStringCopy("Stop"));
  ClassDeclareField(cls, HashName("count"));
  Value instance = NewInstance(cls);
  Value block = NewBlock(5, 4);

  struct Case {
    Value v;  // handed to the constant pool
    int64_t type, len;
    bool is_array, is_object;
    const char* label;
  };
  // LEN of a string counts bytes, so the five-character text with one two-byte character gives 6.
  // Kinds without a length give 0 instead of raising an error.
  const Case cases[] = {
      {MakeInt(5), TYPE_INT, 0, false, false, "int"},
      {MakeInt(kTwo60), TYPE_INT, 0, false, false, "boxed int"},
      {MakeBool(true), TYPE_BOOL, 0, false, false, "bool"},
      {MakeChar('a'), TYPE_CHAR, 0, false, false, "char"},
      {MakeFloat(1.5), TYPE_FLOAT, 0, false, false, "float"},
      {MakeStringCopy("h\xC3\xA9llo"), TYPE_STRING, 6, false, false, "string"},
      {NilValue(), TYPE_NIL, 0, false, false, "nil"},
      {int_array, TYPE_ARRAY, 4, true, false, "int array"},
      {array, TYPE_ARRAY, 1, true, false, "array"},
      {object, TYPE_OBJECT, 2, false, true, "object"},
      {cls, TYPE_CLASS, 2, false, false, "class with two methods and a field"},
      {instance, TYPE_INSTANCE, 1, false, false, "instance"},
      {block, TYPE_BLOCK, 5, false, false, "block"},
  };
  for (const Case& c : cases) {
    const struct {
      uint8_t opcode;
      Want want;
    } checks[] = {{OP_TYPE, WI(c.type)}, {OP_LEN, WI(c.len)}, {OP_IS_ARRAY, WB(c.is_array)},
                  {OP_IS_OBJECT, WB(c.is_object)}};
    for (const auto& check : checks) {
      Assembler a;
      // Every row goes through four separate functions, each of which takes over a reference. The
      // one the row started with is released after the inner loop.
      RetainValue(c.v);
      a.Constant(c.v).Op(check.opcode).Op(OP_RETURN);
      Expect(a, check.want, std::string(c.label) + " " + OPCODE_INFO[check.opcode].name);
    }
    ReleaseValue(c.v);
  }
  // The word 0 stands for no value at all, so it has no type and gives -1.
  EXPECT_EQ(ValueTypeMask(0), -1);
}

TEST_F(OperatorsTest, HasKey) {
  Value array = NewArray(3);
  for (int i = 1; i <= 3; i++) ArrayAppend(array, MakeInt(i * 10), 0);
  Value object = NewObject();
  MemberSetByValueKey(object, MakeStringCopy("name"), MakeInt(1));
  Keep(array);
  Keep(object);
  Value text = Keep(MakeStringCopy("h\xC3\xA9llo"));
  struct Case {
    Value container;
    Value key;  // handed over
    bool want;
    const char* label;
  };
  // For arrays the key is looked up among the elements, not as an index: 20 is found although the
  // array has only three places. A char is searched for as its UTF-8 bytes, so 0xE9 matches the
  // two-byte sequence in the text. Unsuitable keys and containers give false and raise nothing.
  const Case cases[] = {
      {text, MakeStringCopy(""), true, "empty string"},
      {text, MakeStringCopy("llo"), true, "substring"},
      {text, MakeStringCopy("lol"), false, "not a substring"},
      {text, MakeStringCopy("h\xC3\xA9llo!"), false, "longer than the text"},
      {text, MakeChar(0xE9), true, "multi-byte char"},
      {text, MakeChar('z'), false, "absent char"},
      {text, MakeInt(1), false, "int key in a string"},
      {array, MakeInt(20), true, "int in an array"},
      {array, MakeInt(25), false, "int not in the array"},
      {object, MakeStringCopy("name"), true, "object member"},
      {object, MakeStringCopy("other"), false, "absent member"},
      {object, MakeInt(1), false, "non-string key of an object"},
      {MakeInt(5), MakeInt(5), false, "int container"},
  };
  for (const Case& c : cases) {
    Assembler a;
    // Containers are shared by several rows and get a reference per use; each key belongs to one
    // row and is handed over as it is.
    RetainValue(c.container);
    a.Constant(c.container).Constant(c.key).Op(OP_HAS_KEY).Op(OP_RETURN);
    Expect(a, WB(c.want), c.label);
  }
}

// ---- Compiled and run ------------------------------------------------------------------

class CompiledRunTest : public OperatorsTest {
 protected:
  // Returns 0 when the statement could not be compiled, and callers assert on that before running
  // it. The function takes x and r as its two parameters, which puts them in the slots the
  // statement was compiled for.
  Value CompileStatement(const char* text, bool optimize) {
    Chunk* chunk = CompileStatementOverXAndR(text, optimize);
    if (!chunk) return 0;
    Value fn = NewFunction("compiled", 2, chunk);
    FunctionOf(fn)->required_count = 2;
    // Only the chunk comes back from the compile helper, not the number of slots that it uses, so
    // the full number of locals is reserved.
    FunctionOf(fn)->local_count = MAX_LOCALS;
    return Keep(fn);
  }
};

TEST_F(CompiledRunTest, SwitchTakesTheSameCaseWithAndWithoutTheJumpTable) {
  const char* source =
      "switch (x) { case 1: r = 10; break; case 2: r = 20; break; case 3: r = 30; break; default: r = 99; }";
  struct Case {
    Operand x;
    int64_t want;
  };
  // The same expected values serve both forms. The table sends 2.0 to its default, so reaching 20
  // depends on value tests being compiled there too; 2^60 + 2 must not be cut down to 2 in either
  // form.
  const Case cases[] = {
      {I(1), 10}, {I(2), 20}, {I(3), 30}, {I(0), 99},     {I(4), 99},
      // Not an int: the value tests decide, where 2.0 equals 2 and 2.5
      // equals nothing.
      {F(2.0), 20}, {F(2.5), 99}, {S("2"), 99}, {Nil(), 99}, {I(kTwo60 + 2), 99},
  };
  for (bool optimize : {true, false}) {
    Value fn = CompileStatement(source, optimize);
    ASSERT_NE(fn, 0u);
    // The optimised form really uses a table.
    const Chunk* chunk = FunctionOf(fn)->chunk;
    bool has_table = false;
    // The walk goes from instruction to instruction, because an operand byte could happen to have
    // the same value as OP_JUMP_TABLE.
    for (uint32_t at = 0; at < chunk->code_length;) {
      if (chunk->code[at] == OP_JUMP_TABLE) has_table = true;
      const uint32_t length = InstructionLength(chunk->code, chunk->code_length, at);
      // A length of 0 would leave the position unchanged and the loop would not end, so the test
      // stops here instead.
      ASSERT_GT(length, 0u);
      at += length;
    }
    // Checked in both directions: without a table in the optimised form, or with one in the plain
    // form, the two rounds would run the same code and compare nothing.
    EXPECT_EQ(has_table, optimize);
    for (const Case& c : cases) {
      Value x = Make(c.x);
      // One compiled function serves all cases. r is a required parameter and starts at 0, which
      // is none of the expected results, so a switch that assigned nothing would fail.
      const bool finished = RunToEnd(fn, {x, MakeInt(0)});
      ReleaseValue(x);
      Check(finished, WI(c.want), std::string(optimize ? "table" : "tests") + " case " + std::to_string(&c - cases));
      DropFiber();
    }
  }
}

TEST_F(CompiledRunTest, CompiledExpressionsRunAsTheInstructionsDo) {
  struct Case {
    const char* source;
    Operand x;
    Want want;
  };
  // These repeat edge cases of the instruction tests from source text: a shift count of 65 acts as
  // 1, 2^60 - 1 plus 1 gains a box, and a cast of -2.9 truncates to -2. For `in`, the container is
  // on the right.
  const Case cases[] = {
      {"r = 2 ^^ x;", I(-1), WI(0)},
      {"r = (0 - 1) ^^ x;", I(-3), WI(-1)},
      {"r = 1 ^^ x;", I(-5), WI(1)},
      {"r = 1 << x;", I(65), WI(2)},
      {"r = x / 0;", I(7), Err(ERR_DIV_BY_ZERO)},
      {"r = x + 1;", I(kTwo60 - 1), WI(kTwo60)},
      {"r = x ≈ 100.9;", I(100), WB(true)},
      {"r = \"ab\" + x;", I(5), WS("ab5")},
      {"r = \"ell\" in x;", S("hello"), WB(true)},
      {"r = x in \"hello\";", Ch('z'), WB(false)},
      {"r = (int)x;", F(-2.9), WI(-2)},
      {"r = (int)x;", S("12"), Err(ERR_INVALID_ARGUMENTS)},
      {"r = (string)x;", Ch('a'), WS("'a'")},
      {"r = (float)x;", S("0.5"), WF(0.5)},
      {"r = -x;", I(-kTwo60), WI(kTwo60)},
  };
  // Both settings share one expected result, so an optimisation that changed a value or lost an
  // error would fail here.
  for (bool optimize : {true, false}) {
    for (const Case& c : cases) {
      Value fn = CompileStatement(c.source, optimize);
      ASSERT_NE(fn, 0u) << c.source;
      Value x = Make(c.x);
      const bool finished = RunToEnd(fn, {x, MakeInt(0)});
      // The argument is released only after the run, and Check reads r, which the fiber still
      // holds until it is dropped.
      ReleaseValue(x);
      Check(finished, c.want, c.source);
      DropFiber();
    }
  }
}

}  // namespace
}  // namespace kestro::test
