// The function and closure compiler: FN and FN_CAPTURE with the captures in
// first-reference order, the `this` decision of lambdas in methods (a
// captured local wins over a field), the filled function records, the
// limits and their messages, the JIT hand-off, inline expressions and
// inline-function expansion; and closures run through the interpreter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compile_fixture.h"
#include "function_fixture.h"
#include "compiler/compiler.h"
#include "compiler/validator.h"
#include "core/environment.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/options.h"
#include "frontend/parser.h"
#include "support/assembler.h"
#include "vm/builtins.h"
#include "vm/host_modules.h"

namespace kestro {
namespace {

using test::BindCalls;
using test::CompilerFixture;
using test::FunctionCompilerTest;

// The chunk's constants come in pairs, the function and then its name, so Add takes 0 and 1 and
// Later takes 2 and 3. The listings also pin that the top level gets no return of its own.
TEST_F(FunctionCompilerTest, NamedFunctionsAreDefinedAsGlobals) {
  Chunk* chunk = Program("fn Add(a: int, b?: int, c) { return a; }\nasync fn Later() { }\n");
  EXPECT_EQ(Listing(chunk), "FN [const 0] <fn(3) Flags:100 Hash:1AD366D75F687757>; DEFINE_GLOBAL [const 1] Add; "
                            "FN [const 2] <fn(0) Flags:1 Hash:FCC5339A5AA340D7>; DEFINE_GLOBAL [const 3] Later");
  FunctionObject* add = Find(chunk, "Add");
  ASSERT_NE(add, nullptr);
  // The closing RETURN_NIL is emitted even after an explicit return, so a body that falls off its
  // end yields nil. The same tail ends the other function listings here.
  EXPECT_EQ(Listing(add->chunk), "RETURN_L slot=0; RETURN_NIL");
  EXPECT_EQ(add->param_count, 3);
  EXPECT_EQ(add->local_count, 3);
  EXPECT_EQ(add->param_types[0], TYPE_INT);
  // Only the parameters before the first optional one count as required. c carries no mark but
  // follows b?, so it is counted as optional too: 1 required plus 2 optional makes the 3 of
  // param_count.
  EXPECT_EQ(add->required_count, 1);
  EXPECT_EQ(add->optional_count, 2);
  EXPECT_TRUE(add->flags & FN_TYPED_PARAMS);
  EXPECT_FALSE(add->flags & (FN_ASYNC | FN_USES_THIS));
  FunctionObject* later = Find(chunk, "Later");
  ASSERT_NE(later, nullptr);
  // Masking both bits and comparing with FN_ASYNC alone checks two things at once: async is set,
  // and typed params is clear, because Later declares no typed parameter.
  EXPECT_EQ(later->flags & (FN_ASYNC | FN_TYPED_PARAMS), FN_ASYNC);
  EXPECT_EQ(Listing(later->chunk), "RETURN_NIL");
}


// Main's slots are p=0, a=1, b=2, f=3, g=4, h=5. The body b + a + a + x + p meets b, a and p in
// that order, so the captures name slots 2, 1, 0; the second a adds nothing and x is the lambda's
// own parameter. Constant 0 is the function and 1 to 3 are the captured names, which is why the
// next closure is fn=4.
TEST_F(FunctionCompilerTest, ClosuresCaptureEnclosingLocalsInFirstReferenceOrder) {
  Chunk* chunk = Program(
      "fn Main(p) {\n"
      "  let a = 1; let b = 2;\n"
      "  let f = fn(x) => b + a + a + x + p;\n"
      "  let g = fn() { let a = 5; return a; };\n"
      "  let h = fn() => Glob;\n"
      "}\n");
  FunctionObject* main = Find(chunk, "Main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Listing(main->chunk),
            "IMM8 1; SET_LOCAL1; IMM8 2; SET_LOCAL2; "
            "FN_CAPTURE fn=0 captures=3 [0] name_const=1 slot=2 [1] name_const=2 slot=1 [2] name_const=3 slot=0; "
            "SET_LOCAL3; FN_CAPTURE fn=4 captures=0; SET_LOCAL slot=4; FN_CAPTURE fn=5 captures=0; "
            "SET_LOCAL slot=5; RETURN_NIL");
  // Captured names read the closure's environment as globals.
  EXPECT_EQ(Body(main->chunk, nullptr, 0),
            "GET_GLOBAL [const 0] b; GET_GLOBAL [const 1] a; ADD; GET_GLOBAL [const 1] a; ADD; GET_LOCAL0; ADD; "
            "GET_GLOBAL [const 2] p; ADD; RETURN; RETURN_NIL");
  // g declares its own a, so the outer a is not captured and the name resolves to the lambda's
  // slot 0.
  EXPECT_EQ(Body(main->chunk, nullptr, 1), "IMM8 5; SET_LOCAL0; RETURN_L slot=0; RETURN_NIL");
  // Glob is no local of Main, so it is not captured. The read is the same GET_GLOBAL that a
  // captured name uses; only the capture list tells the two apart.
  EXPECT_EQ(Body(main->chunk, nullptr, 2), "GET_GLOBAL [const 0] Glob; RETURN; RETURN_NIL");
  // At file level a lambda needs no captures: plain FN.
  Chunk* top = Program("global k = fn() => 1;\n");
  // Inside a function even a lambda with nothing to capture is made by FN_CAPTURE with captures=0.
  // Plain FN appears only here, where there is no enclosing scope.
  EXPECT_EQ(Listing(top), "FN [const 0] <fn(0) Flags:0 Hash:0>; DEFINE_GLOBAL [const 1] k");
}

// A name used two lambdas deep must still be captured by the lambda in between, or the inner one
// could not reach it. Here b is used only by inner, yet outer captures it from Main's slot 1. The
// names a and c are redeclared where they are used, so they must not show up as captures.
TEST_F(FunctionCompilerTest, NestedLambdasShadowAndForwardCaptures) {
  Chunk* chunk = Program(
      "fn Main() {\n"
      "  let a = 1; let b = 2; let c = 3;\n"
      "  let outer = fn() {\n"
      "    let inner = fn(a) => a + b;\n"
      "    let other = fn() { let c = 0; return c; };\n"
      "    return inner;\n"
      "  };\n"
      "}\n");
  FunctionObject* main = Find(chunk, "Main");
  ASSERT_NE(main, nullptr);
  // a is only ever a parameter of the inner lambda, c a local of another.
  EXPECT_EQ(Listing(main->chunk),
            "IMM8 1; SET_LOCAL0; IMM8 2; SET_LOCAL1; IMM8 3; SET_LOCAL2; FN_CAPTURE fn=0 captures=1 [0] "
            "name_const=1 slot=1; SET_LOCAL3; RETURN_NIL");
  FunctionObject* outer = Find(main->chunk, nullptr);
  ASSERT_NE(outer, nullptr);
  // b is a global of the outer closure, found through its environment.
  EXPECT_EQ(Listing(outer->chunk),
            "FN_CAPTURE fn=0 captures=0; SET_LOCAL0; FN_CAPTURE fn=1 captures=0; SET_LOCAL1; RETURN_L slot=0; "
            "RETURN_NIL");
  // The parameter a is read from slot 0, while b goes through GET_GLOBAL although inner itself
  // lists no captures: the value was captured one level up.
  EXPECT_EQ(Body(outer->chunk, nullptr, 0), "GET_LOCAL0; GET_GLOBAL [const 0] b; ADD; RETURN; RETURN_NIL");
}

TEST_F(FunctionCompilerTest, LambdasInMethodsBindThisOnlyWhenTheyNeedIt) {
  // The lambdas below are compiled as if they stood inside a method of Box. The method's p sits at
  // slot 1 of that scope, as the capture in the `fn() => p` row shows.
  EnterMethod("class Box { let x = 0; fn Size() { return 1; } }\n", {"p"});
  struct Row {
    const char* source;
    const char* listing;
    bool uses_this;
    const char* body;
  };
  // A lambda that needs `this` gets BIND_THIS after FN_CAPTURE and holds `this` in its own slot 0,
  // so `fn() => this` returns slot 0. Without that need slot 0 is free for the first parameter or
  // local, as in `fn(x) => x`. A field, a bare method call and super each create the need; a
  // parameter or local x hides the field and does not. In the last row the outer lambda binds
  // `this` only because the inner one needs it.
  const Row rows[] = {
      {"fn() => x", "FN_CAPTURE fn=0 captures=0; BIND_THIS", true, "GET_THIS_PROP this.x; RETURN; RETURN_NIL"},
      {"fn() => this", "FN_CAPTURE fn=0 captures=0; BIND_THIS", true, "RETURN_L slot=0; RETURN_NIL"},
      {"fn() => super.Size()", "FN_CAPTURE fn=0 captures=0; BIND_THIS", true,
       "SUPER_INVOKE super.Size argc=0; RETURN; RETURN_NIL"},
      {"fn() => Size()", "FN_CAPTURE fn=0 captures=0; BIND_THIS", true,
       "THIS_INVOKE [const 0] argc=0 Size; RETURN; RETURN_NIL"},
      {"fn(x) => x", "FN_CAPTURE fn=0 captures=0", false, "RETURN_L slot=0; RETURN_NIL"},
      {"fn() { let x = 1; return x; }", "FN_CAPTURE fn=0 captures=0", false,
       "IMM8 1; SET_LOCAL0; RETURN_L slot=0; RETURN_NIL"},
      {"fn() => p", "FN_CAPTURE fn=0 captures=1 [0] name_const=1 slot=1", false,
       "GET_GLOBAL [const 0] p; RETURN; RETURN_NIL"},
      {"fn() => fn() => x", "FN_CAPTURE fn=0 captures=0; BIND_THIS", true,
       "FN_CAPTURE fn=0 captures=0; BIND_THIS; RETURN; RETURN_NIL"},
  };
  for (const Row& row : rows) {
    AstNode* node = ParseExpr(row.source);
    ASSERT_NE(node, nullptr) << row.source;
    // Each row gets a fresh chunk, so the lambda is constant 0 again and the search for a nameless
    // function can find only this row's lambda. scope_ is shared by the rows.
    Chunk* chunk = NewChunk();
    chunks_.push_back(chunk);
    CompileNode(node, chunk, &scope_, nullptr, "t.ks");
    EXPECT_FALSE(CompileErrorFlag) << row.source;
    EXPECT_EQ(Listing(chunk), row.listing) << row.source;
    FunctionObject* f = Find(chunk, nullptr);
    ASSERT_NE(f, nullptr) << row.source;
    EXPECT_EQ((f->flags & FN_USES_THIS) != 0, row.uses_this) << row.source;
    EXPECT_EQ(Listing(f->chunk), row.body) << row.source;
  }
}

TEST_F(FunctionCompilerTest, CapturedLocalWinsOverFieldOfTheSameName) {
  // The method has a local x and the class a field x: the lambda reads
  // and writes the captured local, and needs no `this` for it.
  EnterMethod("class Box { let x = 0; let y = 0; }\n", {"x"});
  // Both rules meet in one lambda: x is a captured local, read and written through the closure's
  // environment, while y is only a field. The closure therefore has one capture and also a
  // BIND_THIS, which y alone causes.
  AstNode* node = ParseExpr("fn() { x = x + 1; return x + y; }");
  ASSERT_NE(node, nullptr);
  Chunk* chunk = NewChunk();
  chunks_.push_back(chunk);
  CompileNode(node, chunk, &scope_, nullptr, "t.ks");
  EXPECT_FALSE(CompileErrorFlag);
  EXPECT_EQ(Listing(chunk), "FN_CAPTURE fn=0 captures=1 [0] name_const=1 slot=1; BIND_THIS");
  FunctionObject* f = Find(chunk, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Listing(f->chunk),
            "GET_GLOBAL [const 0] x; ARITH_IMM8 op=ADD imm=1; SET_GLOBAL [const 0] x; GET_GLOBAL [const 0] x; "
            "GET_THIS_PROP this.y; ADD; RETURN; RETURN_NIL");
  // Outside the lambda, the field still resolves as a field.
  EXPECT_EQ(ResolveNameKind("y", &scope_, nullptr), NAME_THIS_FIELD);
}

TEST_F(FunctionCompilerTest, LimitsAndTheirMessages) {
  std::string locals, params, captures;
  // 65 locals plus f stay well below the limit of 128, so of the two limits named in the message
  // only the one on captures can be exceeded.
  for (int i = 0; i < 65; i++) locals += "let v" + std::to_string(i) + " = " + std::to_string(i) + "; ";
  for (int i = 0; i < 65; i++) captures += (i ? " + v" : "v") + std::to_string(i);
  // 17 is one more than the maximum. The same list serves a lambda and a named function, whose
  // messages differ: one gives the line, the other the name.
  for (int i = 0; i < 17; i++) params += (i ? ", p" : "p") + std::to_string(i);
  struct Row {
    std::string source;
    const char* message;
  };
  const Row rows[] = {
      {"fn Main() { " + locals + "let f = fn() => " + captures + "; }\n",
       "[Compiler] closure at line 1 references or declares too many variables in one scope (limit: 64 captures, "
       "128 locals). Split it into smaller functions.\n"},
      {"fn Main() { let f = fn(" + params + ") => 0; }\n",
       "[Compiler] Lambda on line 1 has 17 parameters; the maximum is 16.\n"},
      {"fn Big(" + params + ") { }\n", "[Compiler] Function 'Big' has 17 parameters; the maximum is 16.\n"},
  };
  for (const Row& row : rows) {
    std::string errors;
    Program(row.source, &errors);
    EXPECT_TRUE(CompileErrorFlag) << row.source;
    EXPECT_NE(errors.find(row.message), std::string::npos) << errors;
    // The flag is cleared after each row. Left set, it would let the next row's EXPECT_TRUE pass
    // without an error, and it would fail the check on 64 captures below.
    CompileErrorFlag = false;
  }
  // 64 captures are fine.
  std::string fine;
  // The 65 locals are still declared, but v64 is not referenced. Captures are counted by use, not
  // by what the enclosing function declares.
  for (int i = 0; i < 64; i++) fine += (i ? " + v" : "v") + std::to_string(i);
  Chunk* chunk = Program("fn Main() { " + locals + "let f = fn() => " + fine + "; }\n");
  EXPECT_FALSE(CompileErrorFlag);
  FunctionObject* main = Find(chunk, "Main");
  ASSERT_NE(main, nullptr);
  EXPECT_NE(Listing(main->chunk).find("FN_CAPTURE fn=0 captures=64"), std::string::npos) << Listing(main->chunk);
}

TEST_F(FunctionCompilerTest, ManyLocalsWarnButCompile) {
  std::string locals;
  // 116 is the smallest count that is more than 115, and it is still under the maximum of 128: the
  // function must warn and yet compile.
  for (int i = 0; i < 116; i++) locals += "let v" + std::to_string(i) + " = 0; ";
  std::string errors;
  Program("fn Wide() { " + locals + "}\n", &errors);
  EXPECT_FALSE(CompileErrorFlag);
  EXPECT_NE(errors.find("Function Wide has more than 115 locals of 128 maximum. Consider review for re-design to "
                        "smaller chunks\n"),
            std::string::npos)
      << errors;
  errors.clear();
  Program("fn Narrow() { let a = 0; }\n", &errors);
  EXPECT_EQ(errors.find("more than 115 locals"), std::string::npos) << errors;
  // Past 128 slots the function does not compile.
  std::string more;
  // 129 locals need one slot more than the 128 there are, which turns the warning into an error.
  for (int i = 0; i < 129; i++) more += "let w" + std::to_string(i) + " = 0; ";
  errors.clear();
  Program("fn Huge() { " + more + "}\n", &errors);
  EXPECT_TRUE(CompileErrorFlag);
  EXPECT_NE(errors.find("Too many local variables. Max locals is 128."), std::string::npos) << errors;
}

TEST_F(FunctionCompilerTest, DebugNamesAndTheCompiledLine) {
  // This replaces the whole option word rather than adding bits, so the optimise option is off as
  // well. Debug names bring the FILENAME, FUNCNAME and LINE instructions; verbose brings the
  // summary line checked at the end.
  g_vm_options->word = VM_OPTION_DEBUG_NAMES | VM_OPTION_VERBOSE;
  std::string errors, printed;
  Chunk* chunk = Program("fn Two(a, b) {\n  let c = a;\n  return c;\n}\n", &errors, &printed);
  FunctionObject* two = Find(chunk, "Two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(Listing(two->chunk),
            "FILENAME \"t.ks\"; FUNCNAME \"Two\"; LINE line=1; LINE line=2; GET_LOCAL0; SET_LOCAL2; LINE line=3; "
            "RETURN_L slot=2; RETURN_NIL");
  ASSERT_NE(two->chunk->debug_names, nullptr);
  // The names are indexed by slot and include the parameters: a is 0, b is 1, c is 2. The
  // summary's "Locals: 3" counts the same way.
  EXPECT_EQ(two->chunk->debug_names->count, 3);
  EXPECT_STREQ(two->chunk->debug_names->names[2], "c");
  char line[256];
  // Hash and size are computed from the compiled function instead of written out, so the test
  // fixes the format of the line and not the byte count.
  std::snprintf(line, sizeof line,
                " - Compiled function 'Two'. Flags: 0x0. Hash: %llX. Arguments: 2, Locals: 3, Size: %d bytes\n",
                static_cast<unsigned long long>(HashName("Two")), static_cast<int>(two->chunk->code_length));
  // The two streams are joined before searching, so the test does not depend on which of them the
  // line goes to.
  EXPECT_NE((errors + printed).find(line), std::string::npos) << errors << printed;
}

// The hooks are free functions and cannot reach the test object, so they count their calls here.
// The test zeroes both counters before the compile that uses them.
int g_lowered = 0;
int g_candidates = 0;
// Stands in for the real lowering: it gives the chunk a small IR and reports success with 1. The
// buffer is allocated because it passes to the chunk and is not freed here. The function under
// test is not a method, so its scope must hold no `this`.
int LowerStub(AstNode*, Chunk* chunk, const LocalScope* scope) {
  g_lowered++;
  EXPECT_FALSE(ScopeHasThis(scope));
  static uint8_t ir[4] = {1, 2, 3, 4};
  chunk->ir = static_cast<uint8_t*>(std::malloc(4));
  std::memcpy(chunk->ir, ir, 4);
  chunk->ir_length = 4;
  chunk->ir_capacity = 4;
  // A recognisable number: the test expects it again as the function record's jit_register_count,
  // which shows that it travels from chunk to function.
  chunk->ir_register_count = 7;
  return 1;
}
void CandidateStub(AstNode*, Chunk*, Value, const LocalScope*, AstNode*) { g_candidates++; }

// One tree is compiled three times, and the order matters because a compile may change the node's
// jit_eligible. The first two must leave it at 1, so that the third, which has no lowering, has
// something to clear.
TEST_F(FunctionCompilerTest, JitHandOff) {
  // Marked eligible, JIT off: only the log suffix says so.
  g_vm_options->word = VM_OPTION_VERBOSE;
  std::string errors, printed;
  AstNode* root = nullptr;
  {
    ParserState state = {};
    InitParser(&state, "fn Hot(a: int) { return a; }\n", "t.ks");
    root = ParseModule(&state);
    FreeParser(&state);
    roots_.push_back(root);
  }
  // No pass that decides eligibility runs in this test, so the mark is set by hand on the only
  // function of the module.
  root->block.items[0]->function.jit_eligible = 1;
  Chunk* chunk = NewChunk();
  chunks_.push_back(chunk);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  CompileNode(root, chunk, nullptr, nullptr, "t.ks");
  printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find(" [JIT-eligible]\n"), std::string::npos) << printed;
  EXPECT_EQ(Find(chunk, "Hot")->flags & FN_HAS_JIT_IR, 0u);

  // JIT on, with the lowering installed.
  g_vm_options->word = VM_OPTION_JIT | VM_OPTION_VERBOSE;
  // The hooks are global. They are copied back right after the second compile, both for later
  // tests and because the third compile depends on the stubs being gone.
  JitCompilerHooks saved = g_jit_hooks;
  g_jit_hooks.lower_function_to_ir = LowerStub;
  g_jit_hooks.add_jit_candidate = CandidateStub;
  g_lowered = g_candidates = 0;
  Chunk* second = NewChunk();
  chunks_.push_back(second);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  CompileNode(root, second, nullptr, nullptr, "t.ks");
  printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  g_jit_hooks = saved;
  EXPECT_NE(printed.find(" [JIT+HOT]\n"), std::string::npos) << printed;
  FunctionObject* hot = Find(second, "Hot");
  EXPECT_TRUE(hot->flags & FN_HAS_JIT_IR);
  EXPECT_EQ(hot->jit_register_count, 7);
  // A successful lowering keeps the node eligible; the third compile starts from this state.
  EXPECT_EQ(root->block.items[0]->function.jit_eligible, 1u);
  EXPECT_EQ(g_lowered, 1);
  EXPECT_EQ(g_candidates, 1);

  // JIT on but no lowering: the node is no longer eligible.
  Chunk* third = NewChunk();
  chunks_.push_back(third);
  ::testing::internal::CaptureStdout();
  CompileNode(root, third, nullptr, nullptr, "t.ks");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(root->block.items[0]->function.jit_eligible, 0u);
}

TEST_F(FunctionCompilerTest, InlineFunctionsExpandAtTheCall) {
  struct Row {
    const char* source;
    const char* listing;
  };
  // Main's x is slot 0, so an inlined argument is stored in the next free slot: Twice(x) copies it
  // to slot 1 and adds slot 1 to itself. A missing argument that is only read becomes a plain NIL,
  // as b in Pair, but one that is assigned, as in Set, needs a slot to write to. An expansion must
  // leave exactly one value like any call, hence the NIL for Empty and the NIL and POP for Side,
  // whose result is discarded.
  const Row rows[] = {
      {"inline fn Twice(a) { return a + a; }\nfn Main(x) { return Twice(x); }\n",
       "GET_LOCAL0; SET_LOCAL1; ARITH_LL_PUSH a=1 op=ADD b=1; RETURN; RETURN_NIL"},
      {"inline fn Pair(a, b) { return b; }\nfn Main(x) { return Pair(x); }\n",
       "GET_LOCAL0; SET_LOCAL1; NIL; RETURN; RETURN_NIL"},
      {"inline fn Set(a) { a = 3; return a; }\nfn Main(x) { return Set(); }\n",
       "NIL; SET_LOCAL1; IMM8 3; SET_LOCAL slot=1; GET_LOCAL1; RETURN; RETURN_NIL"},
      {"inline fn Empty() { }\nfn Main(x) { return Empty(); }\n", "NIL; RETURN; RETURN_NIL"},
      {"inline fn Side(a) { G = a; }\nfn Main(x) { Side(x); }\n",
       "GET_LOCAL0; SET_LOCAL1; GET_LOCAL1; SET_GLOBAL [const 0] G; NIL; POP; RETURN_NIL"},
      // A missing parameter the body writes to gets a local of its own.
      // Not safe: the body names the caller's local y.
      {"inline fn Peek(a) { return y; }\nfn Main(y) { return Peek(1); }\n",
       "IMM8 1; GET_GLOBAL [const 0] Peek; CALL argc=1; RETURN; RETURN_NIL"},
  };
  for (const Row& row : rows) {
    Chunk* chunk = Program(row.source);
    EXPECT_FALSE(CompileErrorFlag) << row.source;
    EXPECT_EQ(Body(chunk, "Main"), row.listing) << row.source;
  }
}

TEST_F(FunctionCompilerTest, InlineBodyErrors) {
  struct Row {
    const char* source;
    const char* message;
  };
  // The line in each message is that of the offending return inside the inline function, not of
  // the call. Early fails because a statement follows its return; Deep fails for the return within
  // the if, although it also ends in a proper tail return.
  const Row rows[] = {
      {"inline fn Early(a) {\n  return a;\n  G = 1;\n}\nfn Main(x) { return Early(x); }\n",
       "[Compiler] inline function 'Early' has 'return' that is not the last statement (line 2).\n"},
      {"inline fn Deep(a) {\n  if (a) { return 1; }\n  return 2;\n}\nfn Main(x) { return Deep(x); }\n",
       "[Compiler] inline function 'Deep' has a 'return' inside a nested block (line 2) - only a single tail "
       "'return' is supported for inline functions.\n"},
  };
  for (const Row& row : rows) {
    std::string errors;
    Program(row.source, &errors);
    EXPECT_TRUE(CompileErrorFlag) << row.source;
    EXPECT_NE(errors.find(row.message), std::string::npos) << errors;
    CompileErrorFlag = false;
  }
}

TEST_F(FunctionCompilerTest, OptimiserMarkedExpressionsInline) {
  ParserState state = {};
  // The order of the functions matters, since the loop below picks them by index: 0 is Sq and 2 is
  // Sub. Main and Swap are the callers and stay unmarked.
  const char* text =
      "fn Sq(a) { return a * a; }\nfn Main(x) { return Sq(x) + Sq(2) + Sq(x + 1); }\n"
      "fn Sub(a, b) { return a - b; }\nfn Swap(a, b) { return Sub(b, a); }\n";
  Chunk* chunk = nullptr;
  {
    InitParser(&state, text, "t.ks");
    AstNode* root = ParseModule(&state);
    FreeParser(&state);
    ASSERT_NE(root, nullptr);
    roots_.push_back(root);
    for (int32_t i : {0, 2}) {
      AstNode* f = root->block.items[i];
      f->function.inline_candidate = 1;
      // The expression is cloned because the function's body keeps its own return value. Sharing
      // one node would put it in the tree twice, and freeing the tree would free it twice.
      f->function.inline_expr = CloneAstNode(f->function.body->block.items[0]->return_.value);
    }
    // Calls are bound to their functions, and the program root is set, before the compile, once
    // the candidates carry their marks.
    BindCalls(root, root);
    g_compiler.program_root = root;
    chunk = NewChunk();
    chunks_.push_back(chunk);
    g_vm_options->word = VM_OPTION_VERBOSE;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CompileNode(root, chunk, nullptr, nullptr, "t.ks");
    std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("  - [Optimization] Inlining function 'Sq'\n"), std::string::npos) << printed;
  }
  // Identifier and literal arguments inline; an expression argument calls.
  EXPECT_EQ(Body(chunk, "Main"),
            "GET_LOCAL0; GET_LOCAL0; MUL; IMM8 2; IMM8 2; MUL; ADD; GET_LOCAL0; IMM8 1; ADD; "
            "GET_GLOBAL [const 0] Sq; CALL argc=1; ADD; RETURN; RETURN_NIL");
  // Arguments that name the other parameter are not substituted twice.
  EXPECT_EQ(Body(chunk, "Swap"), "GET_LOCAL1; GET_LOCAL0; SUB; RETURN; RETURN_NIL");
}

// Replacing a parameter must touch only the uses that still mean it. A `let` ends the replacement
// from its own position on, while a lambda parameter, a foreach or for variable and a catch
// variable hide it only within their construct, so uses after the loops become 7 again. A property
// name, as in o.p, and the target of an assignment are not uses of the value and stay as written.
TEST_F(FunctionCompilerTest, SubstituteParamLeavesRedeclarationsAlone) {
  struct Row {
    const char* body;
    const char* expected;
  };
  // Each body's listing after replacing p by the literal 7, compiled over
  // a scope that declares nothing.
  const Row rows[] = {
      {"fn Main() { G = p; let p = 1; G = p; }",
       "IMM8 7; SET_GLOBAL [const 0] G; IMM8 1; SET_LOCAL0; GET_LOCAL0; SET_GLOBAL [const 0] G; RETURN_NIL"},
      {"fn Main() { G = fn(p) => p; G = fn(q) => p; }",
       "FN_CAPTURE fn=1 captures=0; SET_GLOBAL [const 0] G; FN_CAPTURE fn=2 captures=0; SET_GLOBAL [const 0] G; "
       "RETURN_NIL"},
      {"fn Main() { G = o.p; p = 1; }",
       "GET_GLOBAL [const 1] o; GET_PROPERTY [const 2] p; SET_GLOBAL [const 0] G; IMM8 1; SET_GLOBAL [const 2] p; "
       "RETURN_NIL"},
      {"fn Main() { foreach (p in G) { H = p; } H = p; }",
       "GET_GLOBAL [const 0] G; SET_LOCAL slot=0; NEG_ONE; SET_LOCAL slot=1; OP_FOREACH slot1=2 slot2=255 "
       "iterable=0 index=1 end=22; GET_LOCAL2; SET_GLOBAL [const 1] H; LOOP offset=14 target=[0008]; NIL; "
       "SET_LOCAL slot=0; NIL; SET_LOCAL slot=1; IMM8 7; SET_GLOBAL [const 1] H; RETURN_NIL"},
      {"fn Main() { for (let p = 0; p; p = 1) { H = p; } H = p; }",
       "IMM8 0; SET_LOCAL0; GET_LOCAL0; JUMP_IF_FALSE offset=11 target=[0018]; GET_LOCAL0; SET_GLOBAL [const 0] H; "
       "IMM8 1; SET_LOCAL slot=0; LOOP offset=15 target=[0003]; IMM8 7; SET_GLOBAL [const 0] H; RETURN_NIL"},
      {"fn Main() { try { H = p; } catch (p) { H = p; } }",
       "OP_TRY_BEGIN catch=12 catch-slot=0 finally=18; IMM8 7; SET_GLOBAL [const 0] H; TRY_END; CATCH_BEGIN; "
       "GET_LOCAL0; SET_GLOBAL [const 0] H; CATCH_END; FINALLY_BEGIN; FINALLY_END; RETURN_NIL"},
  };
  for (const Row& row : rows) {
    ParserState state = {};
    InitParser(&state, row.body, "t.ks");
    AstNode* root = ParseModule(&state);
    FreeParser(&state);
    ASSERT_NE(root, nullptr) << row.body;
    roots_.push_back(root);
    // A template node for the value to put in. Its text is a heap copy because the node goes to
    // FreeAst below.
    AstNode* seven = NewAstNode(AST_LITERAL);
    seven->literal.literal_kind = LIT_INT;
    seven->literal.text = strdup("7");
    // The address of the body pointer is passed, so the node at the root can itself be replaced
    // and not just its children.
    SubstituteParam(&root->block.items[0]->function.body, "p", seven);
    // The template is freed before the compile, so the places where p was replaced must hold
    // copies and not this node.
    FreeAst(seven);
    Chunk* chunk = NewChunk();
    chunks_.push_back(chunk);
    CompileNode(root, chunk, nullptr, nullptr, "t.ks");
    EXPECT_FALSE(CompileErrorFlag) << row.body;
    EXPECT_EQ(Body(chunk, "Main"), row.expected) << row.body;
    // Only the second row has lambdas, so their bodies are checked apart: the one that declares p
    // still returns its parameter, the one that declares q returns 7.
    if (std::strstr(row.body, "fn(q)")) {
      FunctionObject* main = Find(chunk, "Main");
      EXPECT_EQ(Body(main->chunk, nullptr, 0), "RETURN_L slot=0; RETURN_NIL");
      EXPECT_EQ(Body(main->chunk, nullptr, 1), "IMM8 7; RETURN; RETURN_NIL");
    }
  }
}

TEST_F(FunctionCompilerTest, InlineExpansionStopsAtItsDepthBound) {
  // Again calls itself, so expanding without a bound would never finish. The innermost call is
  // left as an ordinary one and the program still compiles.
  Chunk* chunk = Program("inline fn Again(a) { return Again(a); }\nfn Main(x) { return Again(x); }\n");
  EXPECT_FALSE(CompileErrorFlag);
  std::string listing = Body(chunk, "Main");
  // Eight nested expansions, each with its argument local, then a call.
  size_t calls = 0, lets = 0;
  for (size_t at = 0; (at = listing.find("CALL argc=1", at)) != std::string::npos; at++) calls++;
  // The search text is a prefix that matches both the short form, such as SET_LOCAL1, and the long
  // form with slot=. Deeper expansions use higher slots, so both forms have to be counted.
  for (size_t at = 0; (at = listing.find("SET_LOCAL", at)) != std::string::npos; at++) lets++;
  EXPECT_EQ(calls, 1u) << listing;
  EXPECT_EQ(lets, 8u) << listing;
  // Each expansion must undo its own step in the depth count, or later calls would have fewer
  // levels left to inline.
  EXPECT_EQ(g_compiler.expansion_depth, 0);
}

TEST_F(FunctionCompilerTest, CapturedNameStaysAVariableInDynamicThisBlocks) {
  // Inside an init block whose fields are not known, unknown bare names are
  // fields of `this`; a captured local is not.
  Local("this");
  Local("x");
  // Set by hand around the one compile and cleared right after it. In this mode the unknown y
  // becomes a field of `this`, while x, local slot 1 of the enclosing scope, is captured and
  // written with SET_GLOBAL.
  g_compiler.dynamic_this = true;
  AstNode* node = ParseExpr("fn() { x = 1; y = 2; return this; }");
  ASSERT_NE(node, nullptr);
  Chunk* chunk = NewChunk();
  chunks_.push_back(chunk);
  CompileNode(node, chunk, &scope_, nullptr, "t.ks");
  g_compiler.dynamic_this = false;
  EXPECT_EQ(Listing(chunk), "FN_CAPTURE fn=0 captures=1 [0] name_const=1 slot=1; BIND_THIS");
  EXPECT_EQ(Body(chunk, nullptr),
            "IMM8 1; SET_GLOBAL [const 0] x; IMM8 2; SET_THIS_PROP this.y; RETURN_L slot=0; RETURN_NIL");
}

TEST_F(FunctionCompilerTest, FunctionBodyCompilesAnExpressionAsItsReturn) {
  AstNode* value = ParseExpr("k");
  ASSERT_NE(value, nullptr);
  // Marker values for the enclosing function's state. Compiling a nested body must put them back,
  // or the rest of the outer function would go on under the inner one's name and line.
  g_compiler.self_name = "Outer";
  g_compiler.last_line = 40;
  Chunk* chunk = CompileFunctionBody(value, &scope_, nullptr, "Inner", "t.ks");
  ASSERT_NE(chunk, nullptr);
  chunks_.push_back(chunk);
  EXPECT_EQ(Listing(chunk), "GET_GLOBAL [const 0] k; RETURN; RETURN_NIL");
  // The caller's self name and line marker state come back.
  EXPECT_STREQ(g_compiler.self_name, "Outer");
  EXPECT_EQ(g_compiler.last_line, 40);
  g_compiler.self_name = nullptr;
}

// ---- Running compiled functions ----------------------------------------------------------

// A test "Math" module of the few operations the run tests need, since the
// interpreter's own operators are not exercised here.
int64_t IntArg(Value v) { return IsInt(v) ? ValueToInt(v) : 0; }
// IntArg turns anything that is not an int into 0, so nil operands add as 0. CallForms relies on
// this when it leaves out an argument.
Value MathAdd(Value* a, int32_t) { return MakeInt(IntArg(a[0]) + IntArg(a[1])); }
Value MathMul(Value* a, int32_t) { return MakeInt(IntArg(a[0]) * IntArg(a[1])); }
Value MathDec(Value* a, int32_t) { return MakeInt(IntArg(a[0]) - 1); }
// Raises when its two arguments are equal: the loops' and recursions' exit.
Value MathStopAt(Value* a, int32_t) {
  // StopAt(i, 3) ends a loop once i has reached 3, and StopAt(n, 0) ends a recursion at 0. The
  // scripts catch the error with try.
  if (IntArg(a[0]) == IntArg(a[1])) RaiseError(ERR_RUNTIME);
  return NilValue();
}
// Closures handed out by a script, held so that a test can run them after the function that made
// them has ended.
std::vector<Value> g_kept;
Value MathKeep(Value* a, int32_t) {
  // Takes a reference for the list; the fixture's TearDown gives it back.
  RetainValue(a[0]);
  g_kept.push_back(a[0]);
  return NilValue();
}
// Not a sum: it joins the arguments as decimal digits, so a lost or swapped argument changes the
// result. For 1, 2, 3 the total goes 1, 12, 123.
Value MathSum6(Value* a, int32_t argc) {
  int64_t total = 0;
  for (int32_t i = 0; i < argc; i++) total = total * 10 + IntArg(a[i]);
  return MakeInt(total);
}
constexpr TypeSignature kAnySignature = {TYPE_ANY, {TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY}, 0};
// Names and entries are parallel arrays: position i in one belongs to position i in the other, and
// the 6 in kRunMath is the length of both. A new function has to be added at the same place in
// each.
const char* const kRunMathNames[] = {"Add", "Mul", "Dec", "StopAt", "Keep", "Sum6"};
const BuiltinEntry kRunMathEntries[] = {
    BuiltinFunctionEntry(MathAdd, 2, 0, 0, &kAnySignature),  BuiltinFunctionEntry(MathMul, 2, 0, 0, &kAnySignature),
    BuiltinFunctionEntry(MathDec, 1, 0, 0, &kAnySignature),  BuiltinFunctionEntry(MathStopAt, 2, 0, 0, &kAnySignature),
    BuiltinFunctionEntry(MathKeep, 1, 0, 0, &kAnySignature), BuiltinFunctionEntry(MathSum6, 6, 0, 0, &kAnySignature),
};
const BuiltinModule kRunMath = {"Math", kRunMathEntries, kRunMathNames, 6};

Value HostTriple(Value* a, int32_t) { return MakeInt(IntArg(a[0]) * 3); }

// Whether a chunk's code holds an instruction with that opcode.
bool HasOpcode(const Chunk* chunk, uint8_t opcode) {
  // The walk steps by whole instructions, so an operand byte that happens to equal the opcode is
  // not taken for a match.
  for (uint32_t at = 0; at < chunk->code_length;) {
    if (chunk->code[at] == opcode) return true;
    uint32_t length = InstructionLength(chunk->code, chunk->code_length, at);
    // A length of 0 gives no next position; going on would loop for ever at the same offset.
    if (length == 0) return false;
    at += length;
  }
  return false;
}

// Runs compiled scripts in the interpreter: a test calls Load once to define its functions as
// globals and then Run for each of them. The Math module of the builtin table is swapped for the
// small one above, and a Host module with Triple is registered, for the length of each test.
class CompiledRunTest : public test::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    CompileErrorFlag = false;
    g_ast_node_count = 0;
    saved_options_ = g_vm_options->word;
    g_vm_options->word = 0;
    ResetCompilerState();
    // The table is global to the process, so the real entry is kept here before it is overwritten
    // and put back in TearDown.
    saved_math_ = BuiltinModuleTable[5];
    BuiltinModuleTable[5] = &kRunMath;
    KestroModuleFunction fns[1] = {};
    fns[0].name = "Triple";
    fns[0].function = HostTriple;
    fns[0].required = 1;
    ASSERT_EQ(RegisterHostModule("Host", fns, 1), HOST_MODULE_OK);
  }
  void TearDown() override {
    // The kept closures are released before the base fixture is torn down, while the VM they
    // belong to still exists.
    for (Value v : g_kept) ReleaseValue(v);
    g_kept.clear();
    VmTest::TearDown();
    BuiltinModuleTable[5] = saved_math_;
    FreeHostModules();
    g_vm_options->word = saved_options_;
    CompileErrorFlag = false;
  }

  // Compiles a module text, runs its top level (defining its functions)
  // and returns the top-level chunk's listing of Main's body.
  void Load(const std::string& text) {
    ParserState state = {};
    InitParser(&state, text.c_str(), "t.ks");
    AstNode* root = ParseModule(&state);
    // An ASSERT in a helper leaves only the helper. After a failed Load the test goes on, and Run
    // then reports the function it cannot find.
    ASSERT_EQ(state.error_count, 0u) << text;
    FreeParser(&state);
    ASSERT_NE(root, nullptr);
    BindCalls(root, root);
    g_compiler.program_root = root;
    Chunk* chunk = NewChunk();
    CompileNode(root, chunk, nullptr, nullptr, "t.ks");
    // Compiling a module emits no return for the top level, so one is added here; without it
    // execution would run past the last instruction.
    EmitByte(chunk, OP_RETURN_NIL);
    // The root pointer is cleared before the tree is freed, so that the compiler state does not
    // keep a pointer to freed nodes.
    g_compiler.program_root = nullptr;
    FreeAst(root);
    ASSERT_FALSE(CompileErrorFlag) << text;
    ASSERT_EQ(ValidateAndLinkChunk(chunk), 1) << text;
    Value top = Keep(NewFunction("<top>", 0, chunk));
    ASSERT_TRUE(RunToEnd(top)) << PendingCode();
    DropFiber();
  }
  Value Global(const char* name) { return LookupVariable(GlobalEnvironment, HashName(name)); }
  // Runs a global function to its end; its int result (-1000 - the error
  // code when it raised).
  int64_t Run(const char* name, std::initializer_list<Value> args = {}) {
    Value fn = Global(name);
    EXPECT_TRUE(IsFunction(fn)) << name;
    if (!IsFunction(fn)) return -1;
    if (!RunToEnd(fn, args)) return -1000 - PendingCode();
    // The result is read before the fiber is dropped. A result that is not an int gives -1, as
    // does a name that is no function; an error gives -1000 or less when its code is not negative.
    int64_t result = IsInt(Result()) ? IntResult() : -1;
    DropFiber();
    return result;
  }
  // The same for a closure that has no global name, such as those in g_kept.
  int64_t RunValue(Value fn) {
    if (!RunToEnd(fn)) return -1000 - PendingCode();
    int64_t result = IsInt(Result()) ? IntResult() : -1;
    DropFiber();
    return result;
  }

  const BuiltinModule* saved_math_ = nullptr;
  uint16_t saved_options_ = 0;
};

TEST_F(CompiledRunTest, CountersKeepTheirOwnState) {
  Load(
      "fn MakeCounter(start) {\n"
      "  let n = start;\n"
      "  return fn() { n = Math.Add(n, 1); return n; };\n"
      "}\n"
      "fn Main() {\n"
      "  let c = MakeCounter(10);\n"
      "  c(); c();\n"
      "  let d = MakeCounter(0);\n"
      "  return Math.Add(Math.Mul(c(), 100), d());\n"
      "}\n");
  // c counts 11, 12, 13, and d, made from the same function, starts afresh at 1: 13 * 100 + 1.
  // Writes to n last between calls of one closure but do not reach the other.
  EXPECT_EQ(Run("Main"), 1301);
}

TEST_F(CompiledRunTest, CapturesAreCopiesTakenWhenTheClosureIsMade) {
  Load(
      "fn Later() { let a = 1; let f = fn() => a; a = 5; return f(); }\n"
      "fn Inside() { let a = 1; let f = fn() { a = 9; return a; }; let r = f(); return Math.Add(Math.Mul(r, 100), a); }\n"
      "fn Param(p) { let f = fn() => p; return f(); }\n");
  EXPECT_EQ(Run("Later"), 1);
  // The closure sets its own copy to 9 and returns it, while the a of Inside stays 1: 9 * 100 + 1.
  EXPECT_EQ(Run("Inside"), 901);
  EXPECT_EQ(Run("Param", {MakeInt(42)}), 42);
}

TEST_F(CompiledRunTest, ClosuresMadeInALoopCaptureThatIteration) {
  Load(
      "fn Main() {\n"
      "  let i = 0;\n"
      "  try {\n"
      "    while (true) {\n"
      "      let k = Math.Mul(i, 10);\n"
      "      Math.Keep(fn() => Math.Add(k, i));\n"
      "      i = Math.Add(i, 1);\n"
      "      Math.StopAt(i, 3);\n"
      "    }\n"
      "  } catch (e) { }\n"
      "  return i;\n"
      "}\n");
  // The loop makes a closure for i = 0, 1 and 2, then i becomes 3 and StopAt raises into the empty
  // catch, so Main returns 3.
  EXPECT_EQ(Run("Main"), 3);
  ASSERT_EQ(g_kept.size(), 3u);
  EXPECT_EQ(RunValue(g_kept[0]), 0);
  // The second closure holds k = 10 and i = 1 from before the increment. Had it shared Main's
  // variables it would see the final i of 3 instead.
  EXPECT_EQ(RunValue(g_kept[1]), 11);
  EXPECT_EQ(RunValue(g_kept[2]), 22);
}

TEST_F(CompiledRunTest, NestedClosuresReachEveryEnclosingLevel) {
  Load(
      "fn Main() {\n"
      "  let a = 2;\n"
      "  let f = fn(b) { return fn(c) => Math.Add(Math.Mul(a, b), c); };\n"
      "  let g = f(10);\n"
      "  let h = f(100);\n"
      "  return Math.Add(Math.Mul(g(3), 1000), h(4));\n"
      "}\n");
  // g(3) is 2 * 10 + 3 = 23 and h(4) is 2 * 100 + 4 = 204, so the sum is 23 * 1000 + 204. Each
  // closure keeps the b of its own call of f, and both reach a two levels up.
  EXPECT_EQ(Run("Main"), 23204);
}

TEST_F(CompiledRunTest, CallForms) {
  Load(
      "fn Twice(x) { return Math.Add(x, x); }\n"
      "fn Apply(f, x) { return f(x); }\n"
      "fn Fact(n) {\n"
      "  try { Math.StopAt(n, 0); } catch (e) { return 1; }\n"
      "  return Math.Mul(n, Fact(Math.Dec(n)));\n"
      "}\n"
      "inline fn Quad(x) { let t = Twice(x); return Math.Add(t, t); }\n"
      "fn Plain() { return Twice(21); }\n"
      "fn Lambda() { return Apply(fn(v) => Math.Mul(v, 3), 5); }\n"
      "fn Inlined(y) { return Quad(y); }\n"
      "fn Wide() { return Math.Sum6(1, 2, 3, 4, 5, 6); }\n"
      "fn Hosted() { return Host.Triple(14); }\n"
      "fn Optional() { return Apply(Twice); }\n");
  EXPECT_EQ(Run("Plain"), 42);
  EXPECT_EQ(Run("Lambda"), 15);
  EXPECT_EQ(Run("Fact", {MakeInt(5)}), 120);
  // The results alone would not show which call form was chosen, so the code is searched:
  // recursion uses the self call, the six-argument builtin goes through a push, and the
  // one-argument host function has its own instruction.
  EXPECT_TRUE(HasOpcode(FunctionOf(Global("Fact"))->chunk, OP_CALL_SELF));
  EXPECT_TRUE(HasOpcode(FunctionOf(Global("Wide"))->chunk, OP_PUSH_BUILTIN));
  EXPECT_TRUE(HasOpcode(FunctionOf(Global("Hosted"))->chunk, OP_CALL1_HOST));
  // Quad's body is expanded in place: Inlined never names Quad.
  const Chunk* inlined = FunctionOf(Global("Inlined"))->chunk;
  // An ordinary call would load the function by name and so need the string "Quad" among the
  // constants; its absence shows that the body was expanded.
  for (uint16_t i = 0; i < inlined->const_count; i++)
    if (IsString(inlined->constants[i])) {
      EXPECT_STRNE(StringText(AsObject(inlined->constants[i])), "Quad");
    }
  // Quad(3) sets t to Twice(3) = 6 and returns 6 + 6.
  EXPECT_EQ(Run("Inlined", {MakeInt(3)}), 12);
  EXPECT_EQ(Run("Wide"), 123456);
  EXPECT_EQ(Run("Hosted"), 42);
  // A missing argument arrives as nil, which the test Add counts as 0.
  EXPECT_EQ(Run("Optional"), 0);
}

}  // namespace
}  // namespace kestro
