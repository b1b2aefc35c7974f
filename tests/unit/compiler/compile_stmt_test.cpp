// The statement compiler as bytecode listings: blocks and declarations,
// returns inside and outside try blocks, `if` with short-circuit and fused
// conditions, the loops with their continue targets and local resets,
// labelled break and continue, both switch strategies (the jump table only
// for exact int subjects), try/catch/finally, import, export and
// breakpoint, and the statement errors. Every listing that compiles is
// also run through the validator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compiler/compile_fixture.h"
#include "compiler/compiler.h"
#include "compiler/disassembler.h"
#include "compiler/validator.h"
#include "core/array.h"
#include "core/log.h"
#include "core/options.h"
#include "frontend/parser.h"
#include "frontend/token.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

// Parses a script, types its identifiers as the test declares them and its
// literals, simple operators and `let`s the obvious way, compiles one
// statement of Main into a fresh chunk over the fixture's scope and a root
// jump context, and lists the chunk compactly ("; "-separated, no offsets).
class StatementCompilerTest : public test::CompilerFixture {
 protected:
  void SetUp() override {
    CompilerFixture::SetUp();
    g_compile_cond_jump_false = CompileCondJumpFalse;
  }

  // The whole script annotated by this file's rules.
  AstNode* ParseScript(const std::string& text, bool module = false) {
    AstNode* root = CompilerFixture::ParseScript(text, module);
    if (root) Annotate(root);
    return root;
  }

  AstNode* ParseStatement(const std::string& text) {
    AstNode* root = ParseScript(text);
    if (!root) return nullptr;
    for (int32_t i = root->block.count - 1; i >= 0; i--) {
      AstNode* item = root->block.items[i];
      if (item->kind == AST_FUNCTION && item->function.name && std::strcmp(item->function.name, "Main") == 0)
        return item->function.body->block.count > 0 ? item->function.body->block.items[0] : nullptr;
    }
    return nullptr;
  }

  void Annotate(AstNode* node) {
    if (!node) return;
    ForEachAstChild(
        node, [](AstNode* child, void* self) { static_cast<StatementCompilerTest*>(self)->Annotate(child); }, this);
    if (node->type != 0) return;
    switch (node->kind) {
      case AST_IDENTIFIER: {
        auto it = types_.find(node->identifier.name);
        if (it != types_.end()) node->type = it->second;
        break;
      }
      case AST_LITERAL:
        switch (node->literal.literal_kind) {
          case LIT_INT: node->type = TYPE_INT; break;
          case LIT_FLOAT: node->type = TYPE_FLOAT; break;
          case LIT_STRING: node->type = TYPE_STRING; break;
          case LIT_BOOL: node->type = TYPE_BOOL; break;
          default: break;
        }
        break;
      case AST_LET:
        if (node->let.init) node->type = node->let.init->type;
        break;
      default: break;
    }
  }

  // Compiles the node with the fixture's scope and a root context (or at
  // file level); returns the listing. Unless the compile is expected to
  // fail, the code (closed by RETURN_NIL) must validate.
  std::string Compile(AstNode* node, std::string* errors = nullptr, bool file_level = false, bool validate = true) {
    Chunk* chunk = NewChunk();
    JumpContext root;
    InitJumpContext(&root, nullptr, nullptr, 0);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    if (file_level) CompileNode(node, chunk, nullptr, nullptr, "t.ks");
    else CompileNode(node, chunk, &scope_, &root, "t.ks");
    PatchJumpContext(chunk, &root, -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (errors) *errors = err;
    else EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    std::string text = Listing(chunk);
    if (validate && !CompileErrorFlag) {
      EmitByte(chunk, OP_RETURN_NIL);
      ::testing::internal::CaptureStderr();
      int valid = ValidateChunk(chunk, 0);
      std::string complaint = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(valid, 1) << complaint << text;
    }
    FreeChunk(chunk);
    return text;
  }

  std::string Stmt(const std::string& text, std::string* errors = nullptr) {
    AstNode* node = ParseStatement(text);
    EXPECT_NE(node, nullptr) << text;
    if (!node) return "<no statement>";
    return Compile(node, errors);
  }

  // The first item of the file itself, compiled at file level.
  std::string TopLevel(const std::string& text, std::string* errors = nullptr, bool validate = true) {
    AstNode* root = ParseScript(text, true);
    EXPECT_TRUE(root && root->block.count > 0) << text;
    if (!root || root->block.count == 0) return "<no item>";
    return Compile(root->block.items[0], errors, true, validate);
  }

};

struct Case {
  const char* source;
  const char* listing;
};

class StatementTable : public StatementCompilerTest {
 protected:
  // Locals i (int, slot 0) and s (string, slot 1) before each case.
  void CheckTable(const Case* cases, size_t count) {
    for (size_t n = 0; n < count; n++) {
      FreeLocals(&scope_);
      Local("i", TYPE_INT);
      Local("s", TYPE_STRING);
      EXPECT_EQ(Stmt(cases[n].source), cases[n].listing) << cases[n].source;
    }
  }
};

TEST_F(StatementTable, DeclarationsExpressionsAndReturns) {
  static const Case kCases[] = {
      {"{ let a = 1; let b = a; }", "IMM8 1; SET_LOCAL2; GET_LOCAL2; SET_LOCAL3"},
      {"{ let a = 1; let b = 2; let c = 3; }", "IMM8 1; SET_LOCAL2; IMM8 2; SET_LOCAL3; IMM8 3; SET_LOCAL slot=4"},
      // The initialiser reads the outer i: the new local is declared after it.
      {"{ let i = i + 1; }", "ARITH_L_IMM8 slot=0 op=ADD imm=1; SET_LOCAL2"},
      {"{ const c = 5; const d = i; }",
       "CONSTANT [const 0] 5; SET_LOCAL slot=2; GET_LOCAL0; MAKE_CONST; SET_LOCAL slot=3"},
      // Locals of an ended block are dead: the name is a global again.
      {"{ { let a = 1; } a; }", "IMM8 1; SET_LOCAL2; GET_GLOBAL [const 0] a; POP"},
      {"{ for (let k = 0; false; ) { } k; }",
       "IMM8 0; SET_LOCAL2; FALSE; JUMP_IF_FALSE offset=3 target=[0010]; LOOP offset=7 target=[0003]; GET_GLOBAL "
       "[const 0] k; POP"},
      {"{ let a: [int] = []; }", "BUILD_ARRAY count=0 elem=int; SET_LOCAL2"},
      {"i;", "GET_LOCAL0; POP"},
      {"i++;", "INC_LOCAL slot=0"},
      {"i = 2;", "IMM8 2; SET_LOCAL slot=0"},
      {"return;", "RETURN_NIL"},
      {"return i;", "RETURN_L slot=0"},
      {"return i + 1;", "ARITH_L_IMM8 slot=0 op=ADD imm=1; RETURN"},
      {"throw s;", "GET_LOCAL1; THROW"},
      {"breakpoint 7;", "BREAKPOINT code=7"},
      {"breakpoint 65535;", "BREAKPOINT code=65535"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(StatementTable, ConditionsShortCircuitAndFuse) {
  static const Case kCases[] = {
      {"if (i < 10) s; else i;",
       "CMP_JUMP_LC slot=0 < 10 offset=5 target=[0011]; GET_LOCAL1; POP; JUMP offset=2 target=[0013]; GET_LOCAL0; "
       "POP"},
      {"if (i < 1000) s;", "CMP_JUMP_LC32 slot=0 < 1000 offset=2 target=[0011]; GET_LOCAL1; POP"},
      // Beyond i32 the comparison is a value.
      {"if (i < 3000000000) s;",
       "GET_LOCAL0; CONSTANT [const 0] 3000000000; LESS; JUMP_IF_FALSE offset=2 target=[0010]; GET_LOCAL1; POP"},
      // A false a goes to the test of c; a true b jumps over it into the branch.
      {"if (a && b || c) s;",
       "GET_GLOBAL [const 0] a; JUMP_IF_FALSE offset=6 target=[0012]; GET_GLOBAL [const 1] b; JUMP_IF_TRUE offset=6 "
       "target=[0018]; GET_GLOBAL [const 2] c; JUMP_IF_FALSE offset=2 target=[0020]; GET_LOCAL1; POP"},
      {"if (!a) s;", "GET_GLOBAL [const 0] a; JUMP_IF_TRUE offset=2 target=[0008]; GET_LOCAL1; POP"},
      // Int operands negate the comparison: not (i < 5) jumps on i >= 5.
      {"if (i < 5 || s) s;",
       "CMP_JUMP_LC slot=0 >= 5 offset=4 target=[0010]; GET_LOCAL1; JUMP_IF_FALSE offset=2 target=[0012]; "
       "GET_LOCAL1; POP"},
      // The ternary takes the same short-circuit exits.
      {"s = a && b ? 1 : 2;",
       "GET_GLOBAL [const 0] a; JUMP_IF_FALSE offset=11 target=[0017]; GET_GLOBAL [const 1] b; JUMP_IF_FALSE "
       "offset=5 target=[0017]; IMM8 1; JUMP offset=2 target=[0019]; IMM8 2; SET_LOCAL slot=1"},
      {"if (i == s) s;", "CMP_JUMP_LL slot_a=0 == slot_b=1 offset=2 target=[0008]; GET_LOCAL1; POP"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(StatementTable, LoopsContinueTargetsAndLocalResets) {
  static const Case kCases[] = {
      {"while (true) { }", "LOOP offset=3 target=[0000]"},
      // continue after the loop start becomes a LOOP back to the condition.
      {"while (i < 3) { continue; }",
       "CMP_JUMP_LC slot=0 < 3 offset=6 target=[0012]; LOOP offset=9 target=[0000]; LOOP offset=12 target=[0000]"},
      {"while (i < 3) { break; }",
       "CMP_JUMP_LC slot=0 < 3 offset=6 target=[0012]; JUMP offset=3 target=[0012]; LOOP offset=12 target=[0000]"},
      // do: no fused compare, the condition follows the body.
      {"do { i++; } while (i < 3);",
       "INC_LOCAL slot=0; GET_LOCAL0; IMM8 3; LESS; JUMP_IF_FALSE offset=3 target=[0012]; LOOP offset=12 "
       "target=[0000]"},
      // continue in a for without condition reaches the step, forwards.
      {"for (;; i++) { continue; }", "JUMP offset=0 target=[0003]; INC_LOCAL slot=0; LOOP offset=8 target=[0000]"},
      // The int local keeps its value; the string local is reset.
      {"for (let k = 0; k < 3; k++) { let n = 0; let t = \"x\"; }",
       "IMM8 0; SET_LOCAL2; CMP_JUMP_LC slot=2 < 3 offset=15 target=[0024]; IMM8 0; SET_LOCAL3; CONSTANT [const 0] "
       "x; SET_LOCAL slot=4; INC_LOCAL slot=2; NIL_LOCAL slot=4; LOOP offset=21 target=[0003]"},
      {"for (; i < 2; i = i + 1) { }",
       "CMP_JUMP_LC slot=0 < 2 offset=9 target=[0015]; ARITH_L_IMM8 slot=0 op=ADD imm=1; SET_LOCAL slot=0; LOOP "
       "offset=15 target=[0000]"},
      // A nested loop's variable is reset at the end of each outer iteration.
      {"while (true) { foreach (v in s) { } }",
       "GET_LOCAL1; SET_LOCAL slot=2; NEG_ONE; SET_LOCAL slot=3; OP_FOREACH slot1=4 slot2=255 iterable=2 index=3 "
       "end=16; LOOP offset=10 target=[0006]; NIL; SET_LOCAL slot=2; NIL; SET_LOCAL slot=3; NIL_LOCAL slot=2; "
       "NIL_LOCAL slot=3; NIL_LOCAL slot=4; LOOP offset=31 target=[0000]"},
      {"iter (v from 1 to 3) { }",
       "IMM8 1; SET_LOCAL slot=2; IMM8 3; SET_LOCAL slot=3; OP_ITER_NEXT slot=2 end-slot=3 body=8"},
      {"iter (v from 3 to 1) { }",
       "IMM8 3; SET_LOCAL slot=2; IMM8 1; SET_LOCAL slot=3; OP_ITER_BEGIN slot=2 end-slot=3 exit=18; OP_ITER_NEXT "
       "slot=2 end-slot=3 body=13"},
      {"iter (v from i to s) { }",
       "GET_LOCAL0; SET_LOCAL slot=2; GET_LOCAL1; TO_INT; SET_LOCAL slot=3; OP_ITER_BEGIN slot=2 end-slot=3 "
       "exit=17; OP_ITER_NEXT slot=2 end-slot=3 body=12"},
      // break leaves through the release of the iterable.
      {"foreach (k, v in s) { break; }",
       "GET_LOCAL1; SET_LOCAL slot=2; NEG_ONE; SET_LOCAL slot=3; OP_FOREACH slot1=4 slot2=5 iterable=2 index=3 "
       "end=19; JUMP offset=3 target=[0019]; LOOP offset=13 target=[0006]; NIL; SET_LOCAL slot=2; NIL; SET_LOCAL "
       "slot=3"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(StatementTable, TryBlocksAndLeavingThem) {
  static const Case kCases[] = {
      {"try { return i; } catch (e) { s; } finally { i; }",
       "OP_TRY_BEGIN catch=13 catch-slot=2 finally=17; GET_LOCAL0; OP_TRY_LEAVE kind=0 levels=1 target=0; TRY_END; "
       "CATCH_BEGIN; GET_LOCAL1; POP; CATCH_END; FINALLY_BEGIN; GET_LOCAL0; POP; FINALLY_END"},
      {"try { try { return; } catch (e) { } } catch (f) { }",
       "OP_TRY_BEGIN catch=24 catch-slot=3 finally=26; OP_TRY_BEGIN catch=19 catch-slot=2 finally=21; NIL; "
       "OP_TRY_LEAVE kind=0 levels=2 target=0; TRY_END; CATCH_BEGIN; CATCH_END; FINALLY_BEGIN; FINALLY_END; "
       "TRY_END; CATCH_BEGIN; CATCH_END; FINALLY_BEGIN; FINALLY_END"},
      // A return in the finally block does not leave the try.
      {"try { } catch (e) { } finally { return i; }",
       "OP_TRY_BEGIN catch=7 catch-slot=2 finally=9; TRY_END; CATCH_BEGIN; CATCH_END; FINALLY_BEGIN; RETURN_L "
       "slot=0; FINALLY_END"},
      // The labelled break crosses the try around the inner loop.
      {"outer: while (true) { try { while (true) { break outer; } } catch (e) { } }",
       "OP_TRY_BEGIN catch=15 catch-slot=2 finally=17; OP_TRY_LEAVE kind=1 levels=1 target=24; LOOP offset=8 "
       "target=[0006]; TRY_END; CATCH_BEGIN; CATCH_END; FINALLY_BEGIN; FINALLY_END; NIL_LOCAL slot=2; LOOP "
       "offset=24 target=[0000]"},
      {"outer: while (true) { try { while (true) { continue outer; } } catch (e) { } }",
       "OP_TRY_BEGIN catch=15 catch-slot=2 finally=17; OP_TRY_LEAVE kind=2 levels=1 target=0; LOOP offset=8 "
       "target=[0006]; TRY_END; CATCH_BEGIN; CATCH_END; FINALLY_BEGIN; FINALLY_END; NIL_LOCAL slot=2; LOOP "
       "offset=24 target=[0000]"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(StatementTable, SwitchStrategies) {
  static const Case kCases[] = {
      // The table is entered only by an exact int; anything else takes the
      // comparisons, which reach the default when nothing is equal.
      {"switch (i) { case 1: s; case 2: i; break; case 3: default: s; }",
       "GET_LOCAL0; DUP; TYPE; IMM8 8; EQUAL; JUMP_IF_FALSE offset=18 target=[0027]; JUMP_TABLE min:1 max:3 size:3 "
       "case 1: IP=64 case 2: IP=66 case 3: IP=71 default: IP=71; DUP; IMM8 1; EQUAL; JUMP_IF_FALSE offset=4 "
       "target=[0038]; POP; JUMP offset=26 target=[0064]; DUP; IMM8 2; EQUAL; JUMP_IF_FALSE offset=4 target=[0049]; "
       "POP; JUMP offset=17 target=[0066]; DUP; IMM8 3; EQUAL; JUMP_IF_FALSE offset=4 target=[0060]; POP; JUMP "
       "offset=11 target=[0071]; POP; JUMP offset=7 target=[0071]; GET_LOCAL1; POP; GET_LOCAL0; POP; JUMP offset=2 "
       "target=[0073]; GET_LOCAL1; POP"},
      // The first case naming a value wins; gaps go to the default (here the end).
      {"switch (i) { case 1: s; case 1, 3: i; }",
       "GET_LOCAL0; DUP; TYPE; IMM8 8; EQUAL; JUMP_IF_FALSE offset=18 target=[0027]; JUMP_TABLE min:1 max:3 size:3 "
       "case 1: IP=64 case 2: IP=68 case 3: IP=66 default: IP=68; DUP; IMM8 1; EQUAL; JUMP_IF_FALSE offset=4 "
       "target=[0038]; POP; JUMP offset=26 target=[0064]; DUP; IMM8 1; EQUAL; JUMP_IF_FALSE offset=4 target=[0049]; "
       "POP; JUMP offset=17 target=[0066]; DUP; IMM8 3; EQUAL; JUMP_IF_FALSE offset=4 target=[0060]; POP; JUMP "
       "offset=6 target=[0066]; POP; JUMP offset=4 target=[0068]; GET_LOCAL1; POP; GET_LOCAL0; POP"},
      // Span 300, and span 4 over two values: comparisons only.
      {"switch (i) { case 1: s; case 300: i; }",
       "GET_LOCAL0; DUP; IMM8 1; EQUAL; JUMP_IF_FALSE offset=4 target=[0012]; POP; JUMP offset=16 target=[0028]; DUP; "
       "IMM16 300; EQUAL; JUMP_IF_FALSE offset=4 target=[0024]; POP; JUMP offset=6 target=[0030]; POP; JUMP offset=4 "
       "target=[0032]; GET_LOCAL1; POP; GET_LOCAL0; POP"},
      {"switch (i) { case 1: s; case 5: i; }",
       "GET_LOCAL0; DUP; IMM8 1; EQUAL; JUMP_IF_FALSE offset=4 target=[0012]; POP; JUMP offset=15 target=[0027]; DUP; "
       "IMM8 5; EQUAL; JUMP_IF_FALSE offset=4 target=[0023]; POP; JUMP offset=6 target=[0029]; POP; JUMP offset=4 "
       "target=[0031]; GET_LOCAL1; POP; GET_LOCAL0; POP"},
      {"switch (i) { default: break; }", "GET_LOCAL0; POP; JUMP offset=0 target=[0005]; JUMP offset=0 target=[0008]"},
  };
  CheckTable(kCases, sizeof kCases / sizeof kCases[0]);
}

TEST_F(StatementCompilerTest, SwitchWithoutTheOptimisationComparesValues) {
  Local("i", TYPE_INT);
  SetOptimize(false);
  EXPECT_EQ(Stmt("switch (i) { case 1: case 2: }"),
            "GET_LOCAL0; DUP; IMM8 1; EQUAL; JUMP_IF_FALSE offset=4 target=[0012]; POP; JUMP offset=15 "
            "target=[0027]; DUP; IMM8 2; EQUAL; JUMP_IF_FALSE offset=4 target=[0023]; POP; JUMP offset=4 "
            "target=[0027]; POP; JUMP offset=0 target=[0027]");
}

// A float subject never indexes the table: with the optimisation it fails
// the exact-int test and takes the value tests, as it does without; 2.5
// equals no case and so reaches the default.
TEST_F(StatementCompilerTest, NonIntSubjectTakesTheValueTests) {
  const char* source = "switch (2.5) { case 1: case 2: i; default: s; }";
  Local("i", TYPE_INT);
  Local("s", TYPE_STRING);
  EXPECT_EQ(Stmt(source),
            "CONSTANT [const 0] 2.5; DUP; TYPE; IMM8 8; EQUAL; JUMP_IF_FALSE offset=16 target=[0027]; JUMP_TABLE "
            "min:1 max:2 size:2 case 1: IP=53 case 2: IP=53 default: IP=55; DUP; IMM8 1; EQUAL; JUMP_IF_FALSE "
            "offset=4 target=[0038]; POP; JUMP offset=15 target=[0053]; DUP; IMM8 2; EQUAL; JUMP_IF_FALSE offset=4 "
            "target=[0049]; POP; JUMP offset=4 target=[0053]; POP; JUMP offset=2 target=[0055]; GET_LOCAL0; POP; "
            "GET_LOCAL1; POP");
  SetOptimize(false);
  EXPECT_EQ(Stmt(source),
            "CONSTANT [const 0] 2.5; DUP; IMM8 1; EQUAL; JUMP_IF_FALSE offset=4 target=[0014]; POP; JUMP offset=15 "
            "target=[0029]; DUP; IMM8 2; EQUAL; JUMP_IF_FALSE offset=4 target=[0025]; POP; JUMP offset=4 "
            "target=[0029]; POP; JUMP offset=2 target=[0031]; GET_LOCAL0; POP; GET_LOCAL1; POP");
}

TEST_F(StatementCompilerTest, SwitchPlans) {
  struct Plan {
    const char* source;
    int32_t usable;
    int32_t min;
    int32_t max;
    int64_t span;
  };
  static const Plan kPlans[] = {
      {"switch (x) { case 1: case 2, 3: }", 1, 1, 3, 3},
      // Span 4 over two values is the limit; span 5 is past it.
      {"switch (x) { case 1: s; case 4: t; }", 1, 1, 4, 4},
      {"switch (x) { case 1: s; case 5: t; }", 0, 1, 5, 5},
      {"switch (x) { case 1: case 300: }", 0, 1, 300, 300},
      {"switch (x) { case 2147483647: case 2147483646: }", 1, 2147483646, 2147483647, 2},
      {"switch (x) { case 2147483648: }", 0, 0, 0, 0},
      {"switch (x) { case \"a\": }", 0, 0, 0, 0},
      {"switch (x) { case y: }", 0, 0, 0, 0},
      {"switch (x) { default: }", 0, 0, 0, 0},
  };
  for (const Plan& p : kPlans) {
    SwitchPlan plan = PlanSwitchJumpTable(ParseStatement(p.source));
    EXPECT_EQ(plan.usable, p.usable) << p.source;
    if (!p.usable && p.span == 0) continue;
    EXPECT_EQ(plan.min, p.min) << p.source;
    EXPECT_EQ(plan.max, p.max) << p.source;
    EXPECT_EQ(plan.span, p.span) << p.source;
  }
}

TEST_F(StatementCompilerTest, SwitchOnClassesAndUnresolvedNames) {
  AstNode* node = ParseStatement("switch (x) { case Point: case q: }");
  node->switch_.cases[0]->values[0]->type = TYPE_CLASS;
  node->switch_.cases[0]->values[1]->type = TYPE_DEAD;
  std::string errors;
  std::string listing = Compile(node, &errors);
  EXPECT_NE(listing.find("GET_GLOBAL [const 1] Point; CMP_IS;"), std::string::npos) << listing;
  EXPECT_NE(listing.find("GET_GLOBAL [const 2] q; EQUAL;"), std::string::npos) << listing;
  EXPECT_NE(errors.find("[Compiler] switch case 'q' on line 1 has unresolved type; matched by value, not type. If "
                        "it names a class, ensure it is imported/visible here.\n"),
            std::string::npos)
      << errors;
  EXPECT_FALSE(CompileErrorFlag);
}

TEST_F(StatementCompilerTest, JumpTableLogsUnderVerbose) {
  Local("i", TYPE_INT);
  g_vm_options->word |= VM_OPTION_VERBOSE;
  std::string errors;
  Stmt("switch (i) { case 1: }", &errors);
  EXPECT_NE(errors.find("[Optimization] Switch at line 1 case optimized to use jump-table\n"), std::string::npos)
      << errors;
}

TEST_F(StatementCompilerTest, LetFromArrayElement) {
  Local("a", TYPE_INT_ARRAY);
  Local("k", TYPE_INT);
  EXPECT_EQ(Stmt("{ let x = a[3]; let y = a[k]; }"), "LOCAL_ARR_LC dst=2 arr=0 idx=3; LOCAL_ARR_LL dst=3 arr=0 idx=1");
}

TEST_F(StatementCompilerTest, FileLevelDeclarations) {
  static const Case kCases[] = {
      {"global g = 1;", "IMM8 1; DEFINE_GLOBAL [const 0] g"},
      {"const C = 2;", "CONSTANT [const 0] 2; DEFINE_GLOBAL [const 1] C"},
      {"export { a, b as c };",
       "EXPORT name=[0] a as alias=[0] type=0x0 a; EXPORT name=[2] b as alias=[1] type=0x0 c"},
  };
  for (const Case& c : kCases) EXPECT_EQ(TopLevel(c.source), c.listing) << c.source;
}

// Not validated: the VM module's Import entry is not in the built-in
// table of this build.
TEST_F(StatementCompilerTest, ImportCallsVmImport) {
  EXPECT_EQ(TopLevel("import { Sleep as S, Now } from library(\"time\", \"1.2\");", nullptr, false),
            "CONSTANT [const 0] time; CONSTANT [const 1] 1.2; CALL2_BUILTIN mod:1 fn:0 -> VM.Import; DUP; GET_PROPERTY "
            "[const 2] Sleep; DEFINE_GLOBAL [const 3] S; DUP; GET_PROPERTY [const 4] Now; DEFINE_GLOBAL [const 4] "
            "Now; POP");
  EXPECT_EQ(TopLevel("import { A } from library(\"m\", \"1\", \"sha256:ab\");", nullptr, false),
            "CONSTANT [const 0] m; CONSTANT [const 1] 1; CONSTANT [const 2] sha256:ab; CALL3_BUILTIN mod:1 fn:0 "
            "-> VM.Import; DUP; GET_PROPERTY [const 3] A; DEFINE_GLOBAL [const 3] A; POP");
}

TEST_F(StatementCompilerTest, StatementErrors) {
  static const Case kCases[] = {
      {"breakpoint 70000;", "[Compiler] Line: 1 - breakpoint code must be in range [0, 65535].\n"},
      {"breakpoint x;", "[Compiler] Line: 1 - break <code> must be integer literal.\n"},
      {"while (true) { break nowhere; }", "[Compiler] error: 'break' not inside breakable context on line 1.\n"},
      {"continue;", "[Compiler]: `continue` not in loop on line 1.\n"},
      {"switch (x) { case 1: continue; }", "[Compiler]: `continue` not in loop on line 1.\n"},
  };
  for (const Case& c : kCases) {
    CompileErrorFlag = false;
    std::string errors;
    Stmt(c.source, &errors);
    EXPECT_TRUE(CompileErrorFlag) << c.source;
    EXPECT_NE(errors.find(c.listing), std::string::npos) << c.source << ": " << errors;
  }
  // Without any context (file level) a bare break has no target either.
  CompileErrorFlag = false;
  AstNode* node = ParseStatement("while (true) { break; }")->while_.body->block.items[0];
  std::string errors;
  Compile(node, &errors, true);
  EXPECT_TRUE(CompileErrorFlag);
  EXPECT_NE(errors.find("[Compiler] error: 'break' not inside breakable context on line 1.\n"), std::string::npos);
}

TEST_F(StatementCompilerTest, JumpsBeyondSixteenBitsAreErrors) {
  Local("i", TYPE_INT);
  std::string body;
  for (int n = 0; n < 33000; n++) body += "i;";
  std::string errors;
  Stmt("if (i) { " + body + " }", &errors);
  EXPECT_TRUE(CompileErrorFlag);
  EXPECT_NE(errors.find("exceeds 16-bit addressable limit"), std::string::npos) << errors.substr(0, 200);
}

}  // namespace
}  // namespace kestro
