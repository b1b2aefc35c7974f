// The call compiler as bytecode listings: intrinsics, built-in and host
// calls by index (and their many-argument fallback), super and this
// invocations, receiver-typed built-in calls, cached global, instance and
// member invocations, bare method names inside classes, self-calls, proved
// calls, nil padding of trailing nullable parameters, `?.` callees with
// arguments, and the call errors. Listings that compile are also checked by
// the validator.
#include <gtest/gtest.h>

#include <string>

#include "compile_fixture.h"
#include "compiler/compiler.h"
#include "compiler/validator.h"
#include "core/function.h"
#include "function_fixture.h"
#include "vm/builtins.h"
#include "vm/host_modules.h"

namespace kestro {
namespace {

using test::FunctionCompilerTest;

// "Math" and "String" modules with a few entries, in place of the real
// catalogue's.
constexpr TypeSignature kNumberSignature = {TYPE_FLOAT, {TYPE_NUMBER, TYPE_NUMBER}, 0};
constexpr TypeSignature kStringSignature = {TYPE_INT, {TYPE_STRING}, SIG_METHOD};
constexpr TypeSignature kArraySignature = {TYPE_INT, {TYPE_ARRAY}, SIG_METHOD};
Value Unused(Value*, int32_t) { return NilValue(); }
const char* const kMathNames[] = {"Abs", "Sqrt", "Max6"};
const BuiltinEntry kMathEntries[] = {
    BuiltinFunctionEntry(Unused, 1, 0, 0, &kNumberSignature),
    BuiltinFunctionEntry(Unused, 1, 0, 0, &kNumberSignature),
    BuiltinFunctionEntry(Unused, 6, 0, 0, &kNumberSignature),
};
const BuiltinModule kTestMath = {"Math", kMathEntries, kMathNames, 3};
const char* const kStringNames[] = {"Count", "Length", "Other"};
const BuiltinEntry kStringEntries[] = {
    BuiltinIntConstant(3),
    BuiltinFunctionEntry(Unused, 1, 0, 0, &kStringSignature),
    BuiltinFunctionEntry(Unused, 1, 0, 0, &kArraySignature),
};
const BuiltinModule kTestString = {"String", kStringEntries, kStringNames, 3};

Value HostStub(Value*, int32_t) { return NilValue(); }

class CompileCallTest : public FunctionCompilerTest {
 protected:
  void SetUp() override {
    FunctionCompilerTest::SetUp();
    saved_math_ = BuiltinModuleTable[5];
    saved_string_ = BuiltinModuleTable[7];
    BuiltinModuleTable[5] = &kTestMath;
    BuiltinModuleTable[7] = &kTestString;
  }
  void TearDown() override {
    BuiltinModuleTable[5] = saved_math_;
    BuiltinModuleTable[7] = saved_string_;
    FreeHostModules();
    FunctionCompilerTest::TearDown();
  }
  // Main's listing of a file, after the validator accepted the file.
  std::string MainOf(const std::string& text) {
    Chunk* chunk = Program(text);
    EXPECT_FALSE(CompileErrorFlag) << text;
    std::string listing = Body(chunk, "Main");
    FunctionObject* main = Find(chunk, "Main");
    if (main) {
      EXPECT_EQ(ValidateChunk(main->chunk, 0), 1) << text << "\n" << listing;
    }
    return listing;
  }
  // The error text of a file that must fail to compile.
  std::string ErrorOf(const std::string& text, std::string* printed = nullptr) {
    std::string errors;
    Program(text, &errors, printed);
    EXPECT_TRUE(CompileErrorFlag) << text;
    CompileErrorFlag = false;
    return errors;
  }

  const BuiltinModule* saved_math_ = nullptr;
  const BuiltinModule* saved_string_ = nullptr;
};

TEST_F(CompileCallTest, IntrinsicsAreOneInstruction) {
  struct Row {
    const char* name;
    const char* opcode;
  };
  const Row rows[] = {
      {"len", "LEN"},       {"type", "TYPE"},     {"is_nil", "IS_NIL"},   {"is_array", "IS_ARRAY"},
      {"is_object", "IS_OBJECT"}, {"str", "TO_STRING"}, {"int", "TO_INT"}, {"float", "TO_FLOAT"},
      {"char", "TO_CHAR"},  {"u8", "TO_U8"},      {"i8", "TO_I8"},        {"u16", "TO_U16"},
      {"i16", "TO_I16"},    {"u32", "TO_U32"},    {"i32", "TO_I32"},
  };
  for (const Row& row : rows) {
    // Even with a function of that name declared.
    std::string text = std::string("fn ") + row.name + "(v) { return 0; }\nfn Main(a) { return " + row.name +
                       "(a); }\n";
    EXPECT_EQ(MainOf(text), std::string("GET_LOCAL0; ") + row.opcode + "; RETURN; RETURN_NIL") << row.name;
  }
  for (const char* args : {"", "a, a"}) {
    std::string errors = ErrorOf(std::string("fn Main(a) { return len(") + args + "); }\n");
    EXPECT_NE(errors.find("[Compiler] 'len' expects 1 argument (line 1).\n"), std::string::npos) << errors;
  }
}

TEST_F(CompileCallTest, BuiltinAndHostCallsByIndex) {
  EXPECT_EQ(MainOf("fn Main(x) { return Math.Sqrt(x); }\n"),
            "GET_LOCAL0; CALL1_BUILTIN mod:5 fn:1 -> Math.Sqrt; RETURN; RETURN_NIL");
  EXPECT_EQ(MainOf("fn Main(x) { return Math.Max6(x, 1, 2, 3, 4, 5); }\n"),
            "GET_LOCAL0; IMM8 1; IMM8 2; IMM8 3; IMM8 4; IMM8 5; PUSH_BUILTIN mod:5 fn:2 -> Math.Max6; "
            "CALL argc=6; RETURN; RETURN_NIL");
  // A local named like the module is an ordinary object.
  EXPECT_EQ(MainOf("fn Main(Math) { return Math.Sqrt(2); }\n"),
            "IMM8 2; GET_LOCAL0; INVOKE_MEMBER [const 0] argc=1 mode=0 guard=0 slot=0 Sqrt; RETURN; RETURN_NIL");
  std::string printed;
  std::string errors = ErrorOf("fn Main() { return Math.Foo(); }\n", &printed);
  EXPECT_NE(errors.find("Built-in property 'Foo' not found in module 'Math'. "), std::string::npos) << errors;
  EXPECT_EQ(printed, "Members exported: Abs, Sqrt, Max6\n");

  KestroModuleFunction fns[1] = {};
  fns[0].name = "Ping";
  fns[0].function = HostStub;
  ASSERT_EQ(RegisterHostModule("Net2", fns, 1), HOST_MODULE_OK);
  HostModule* net = FindHostModule("Net2");
  ASSERT_NE(net, nullptr);
  Chunk* chunk = Program("fn Main(x) { return Net2.Ping(x, x); }\nfn Wide(x) { return Net2.Ping(x, x, x, x, x, x); }\n");
  const Chunk* main = Find(chunk, "Main")->chunk;
  ASSERT_EQ(main->code_length, 2u + 9u + 2u);
  EXPECT_EQ(main->code[2], OP_CALL2_HOST);
  EXPECT_EQ(ReadU32At(main->code + 3), net->name_hash);
  EXPECT_EQ(ReadU32At(main->code + 7), net->function_hashes[0]);
  EXPECT_EQ(main->has_host_calls, 1);
  const Chunk* wide = Find(chunk, "Wide")->chunk;
  EXPECT_EQ(wide->code[6], OP_PUSH_HOST);
  EXPECT_EQ(wide->code[15], OP_CALL);
  EXPECT_EQ(wide->code[16], 6);
  errors = ErrorOf("fn Main() { return Net2.Pong(); }\n");
  EXPECT_NE(errors.find("Host property 'Pong' not found in module 'Net2'. Exports: "), std::string::npos) << errors;
}

TEST_F(CompileCallTest, ArgumentLimit) {
  std::string args;
  for (int i = 0; i < 17; i++) args += i ? ", 1" : "1";
  std::string errors = ErrorOf("fn Main() { return G(" + args + "); }\n");
  EXPECT_NE(errors.find("[Compiler] Too many call arguments (17) on line 1. Maximum is 16.\n"), std::string::npos)
      << errors;
  args.resize(args.size() - 3);
  EXPECT_NE(MainOf("fn Main() { return G(" + args + "); }\n").find("CALL argc=16"), std::string::npos);
}

TEST_F(CompileCallTest, PlainSelfAndProvedCalls) {
  Global("n", TYPE_INT);
  Global("s", TYPE_STRING);
  struct Row {
    const char* source;
    const char* listing;
  };
  const Row rows[] = {
      {"fn F(a: int, b: int) { }\nfn Main() { return F(1, 2); }\n",
       "IMM8 1; IMM8 2; GET_GLOBAL [const 0] F; CALL_TYPED argc=2; RETURN; RETURN_NIL"},
      // An untyped parameter, an argument that may not fit, a missing argument.
      {"fn F(a: int, b) { }\nfn Main() { return F(1, 2); }\n",
       "IMM8 1; IMM8 2; GET_GLOBAL [const 0] F; CALL argc=2; RETURN; RETURN_NIL"},
      {"fn F(a: int, b: int) { }\nfn Main() { return F(1, s); }\n",
       "IMM8 1; GET_GLOBAL [const 0] s; GET_GLOBAL [const 1] F; CALL argc=2; RETURN; RETURN_NIL"},
      {"fn F(a: int) { }\nfn Main() { return F(); }\n", "GET_GLOBAL [const 0] F; CALL argc=0; RETURN; RETURN_NIL"},
      // An unbound callee is a plain call of whatever value it names.
      {"fn Main() { return G(1); }\n", "IMM8 1; GET_GLOBAL [const 0] G; CALL argc=1; RETURN; RETURN_NIL"},
      {"fn Main(f) { return f(1); }\n", "IMM8 1; GET_LOCAL0; CALL argc=1; RETURN; RETURN_NIL"},
      {"fn Main() { return (fn(v) => v)(1); }\n",
       "IMM8 1; FN_CAPTURE fn=0 captures=0; CALL argc=1; RETURN; RETURN_NIL"},
  };
  for (const Row& row : rows) EXPECT_EQ(MainOf(row.source), row.listing) << row.source;

  // Recursion: the callee is not pushed.
  Chunk* chunk = Program("fn Main(n: int) { return Main(n); }\nfn Down(k: int) { return Down(s); }\n");
  EXPECT_EQ(Body(chunk, "Main"), "GET_LOCAL0; CALL_SELF argc=1; RETURN; RETURN_NIL");
  EXPECT_EQ(Body(chunk, "Down"), "GET_GLOBAL [const 0] s; GET_GLOBAL [const 1] Down; CALL argc=1; RETURN; RETURN_NIL");
  // A local of the function's own name, or a lambda, never self-calls.
  chunk = Program("fn Main(Main) { return Main(1); }\nfn Outer() { return fn() => Outer(); }\n");
  EXPECT_EQ(Body(chunk, "Main"), "IMM8 1; GET_LOCAL0; CALL argc=1; RETURN; RETURN_NIL");
  EXPECT_EQ(Body(Find(chunk, "Outer")->chunk, nullptr), "GET_GLOBAL [const 0] Outer; CALL argc=0; RETURN; RETURN_NIL");
}

TEST_F(CompileCallTest, TrailingNullableParametersArePaddedWithNil) {
  struct Row {
    const char* source;
    const char* listing;
  };
  const Row rows[] = {
      {"fn F(a, b?: int, c) { }\nfn Main() { return F(1); }\n",
       "IMM8 1; NIL; NIL; GET_GLOBAL [const 0] F; CALL argc=3; RETURN; RETURN_NIL"},
      // Padding stops at a required parameter: a nil past it would land in
      // the wrong parameter.
      {"fn F(a, b: int, c?: int) { }\nfn Main() { return F(1); }\n",
       "IMM8 1; GET_GLOBAL [const 0] F; CALL argc=1; RETURN; RETURN_NIL"},
      // Padded calls are never proved.
      {"fn F(a: int, b?: int) { }\nfn Main() { return F(1); }\n",
       "IMM8 1; NIL; GET_GLOBAL [const 0] F; CALL argc=2; RETURN; RETURN_NIL"},
  };
  for (const Row& row : rows) EXPECT_EQ(MainOf(row.source), row.listing) << row.source;
}

TEST_F(CompileCallTest, MemberCalls) {
  Global("s", TYPE_STRING);
  Global("arr", TYPE_ARRAY);
  Global("inst", TYPE_INSTANCE);
  struct Row {
    const char* source;
    const char* listing;
  };
  const Row rows[] = {
      // Receiver-typed: the String module's Length admits a string receiver.
      {"fn Main() { return s.Length(); }\n",
       "GET_GLOBAL [const 0] s; CALL1_BUILTIN mod:7 fn:1 -> String.Length; RETURN; RETURN_NIL"},
      // Not a function, or not for strings: a cached invocation of the global.
      {"fn Main() { return s.Count(); }\n",
       "INVOKE_GLOBAL_CACHED s.Count argc=0 mode=0 guard=0 slot=0; RETURN; RETURN_NIL"},
      {"fn Main() { return s.Other(); }\n",
       "INVOKE_GLOBAL_CACHED s.Other argc=0 mode=0 guard=0 slot=0; RETURN; RETURN_NIL"},
      {"fn Main() { return o.Length(1, 2); }\n",
       "IMM8 1; IMM8 2; INVOKE_GLOBAL_CACHED o.Length argc=2 mode=0 guard=0 slot=0; RETURN; RETURN_NIL"},
      {"fn Main(o) { return o.Length(1); }\n",
       "IMM8 1; GET_LOCAL0; INVOKE_MEMBER [const 0] argc=1 mode=0 guard=0 slot=0 Length; RETURN; RETURN_NIL"},
      {"fn Main() { return inst.Grow(1); }\n",
       "IMM8 1; GET_GLOBAL [const 0] inst; INVOKE_INSTANCE [const 1] argc=1 slot=65535 Grow; RETURN; RETURN_NIL"},
      {"fn Main(o) { return o.a.Grow(); }\n",
       "GET_LOCAL_PROP obj=0 key=a; INVOKE_MEMBER [const 1] argc=0 mode=0 guard=0 slot=0 Grow; RETURN; RETURN_NIL"},
  };
  for (const Row& row : rows) EXPECT_EQ(MainOf(row.source), row.listing) << row.source;
}

TEST_F(CompileCallTest, OptionalCalleesDropTheirArgumentsOnNil) {
  struct Row {
    const char* source;
    const char* listing;
  };
  const Row rows[] = {
      // On nil the chain step leaves the nil over the arguments; the exit
      // drops both and goes on with a single nil.
      {"fn Main(o) { return o?.m(1, 2); }\n",
       "IMM8 1; IMM8 2; GET_LOCAL0; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0013]; JUMP offset=6 target=[0019]; "
       "GET_PROPERTY [const 0] m; JUMP offset=7 target=[0026]; POP; POP; POP; NIL; JUMP offset=2 target=[0028]; "
       "CALL argc=2; RETURN; RETURN_NIL"},
      // Without arguments the nil is already the result.
      {"fn Main(o) { return o?.m(); }\n",
       "GET_LOCAL0; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0009]; JUMP offset=5 target=[0014]; "
       "GET_PROPERTY [const 0] m; CALL argc=0; RETURN; RETURN_NIL"},
      {"fn Main(o) { return o?.a.m(1); }\n",
       "IMM8 1; GET_LOCAL0; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0011]; JUMP offset=6 target=[0017]; "
       "GET_PROPERTY [const 0] a; JUMP offset=6 target=[0023]; POP; POP; NIL; JUMP offset=11 target=[0034]; "
       "INVOKE_MEMBER [const 1] argc=1 mode=0 guard=0 slot=0 m; RETURN; RETURN_NIL"},
      // Each level's exit hands its nil to the next level's.
      {"fn Main(o) { return o?.a(1)?.b(2); }\n",
       "IMM8 2; IMM8 1; GET_LOCAL0; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0013]; JUMP offset=6 target=[0019]; "
       "GET_PROPERTY [const 0] a; JUMP offset=6 target=[0025]; POP; POP; NIL; JUMP offset=16 target=[0041]; "
       "CALL argc=1; DUP; IS_NIL; JUMP_IF_FALSE offset=3 target=[0035]; JUMP offset=6 target=[0041]; "
       "GET_PROPERTY [const 1] b; JUMP offset=6 target=[0047]; POP; POP; NIL; JUMP offset=2 target=[0049]; "
       "CALL argc=1; RETURN; RETURN_NIL"},
  };
  for (const Row& row : rows) EXPECT_EQ(MainOf(row.source), row.listing) << row.source;
}

TEST_F(CompileCallTest, CallsInsideMethods) {
  EnterMethod("class Box : Base { let size = 0; fn resize(n) { } static fn Make() { } fn Other() { } }\n",
              {"x"});
  struct Row {
    const char* source;
    const char* listing;
  };
  const Row rows[] = {
      {"super(x)", "GET_LOCAL1; SUPER_INVOKE super.Constructor argc=1"},
      {"super.resize(x)", "GET_LOCAL1; SUPER_INVOKE super.resize argc=1"},
      {"this.resize(x, 1)", "GET_LOCAL1; IMM8 1; THIS_INVOKE [const 0] argc=2 resize"},
      {"resize(x)", "GET_LOCAL1; THIS_INVOKE [const 0] argc=1 resize"},
      // A static method is not invoked on `this`; a field's value is called.
      {"Make()", "GET_THIS_PROP this.Make; CALL argc=0"},
      {"size(1)", "IMM8 1; GET_THIS_PROP this.size; CALL argc=1"},
      {"size.Grow(1)", "IMM8 1; GET_THIS_PROP this.size; INVOKE_MEMBER [const 1] argc=1 mode=0 guard=0 slot=0 Grow"},
  };
  for (const Row& row : rows) EXPECT_EQ(Expr(row.source), row.listing) << row.source;

  // In a static method (no `this`): members go through the class.
  FreeLocals(&scope_);
  Local("x");
  EXPECT_EQ(Expr("resize(x)"),
            "GET_LOCAL0; GET_GLOBAL [const 0] Box; INVOKE_MEMBER [const 1] argc=1 mode=0 guard=0 slot=0 resize");
  EXPECT_EQ(Expr("super(x)"), "GET_LOCAL0; SUPER; CALL argc=1");
}

}  // namespace
}  // namespace kestro
