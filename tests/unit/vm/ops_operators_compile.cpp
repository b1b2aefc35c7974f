// Compiling one statement for the operator tests that run compiled code.
// Kept in a file of its own: the compiler's headers and the fiber headers
// the interpreter fixture pulls in cannot share a translation unit.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/compiler.h"
#include "compiler/validator.h"
#include "core/options.h"
#include "frontend/parser.h"

namespace kestro::test {

// Since this function returns a pointer, it can only record failures with EXPECT and must run on
// to its cleanup. A null result means the text gave no statement, did not compile or did not
// validate.
Chunk* CompileStatementOverXAndR(const char* text, bool optimize) {
  // The options word outlives this call, so it is kept here and put back at the end; otherwise one
  // test's optimise setting would leak into the next.
  const uint16_t saved_options = g_vm_options->word;
  g_vm_options->word = optimize ? VM_OPTION_OPTIMIZE : 0;
  CompileErrorFlag = false;
  ResetCompilerState();
  g_compile_cond_jump_false = CompileCondJumpFalse;
  LocalScope scope;
  std::memset(&scope, 0, sizeof scope);
  // The order of these two calls matters: x takes slot 0 and r slot 1, and the GET_LOCAL 1 emitted
  // below relies on that.
  AddLocal(&scope, "x");
  AddLocal(&scope, "r");

  ParserState state = {};
  InitParser(&state, text, "t.ks");
  AstNode* root = ParseMainScript(&state);
  EXPECT_EQ(state.error_count, 0u) << text;
  FreeParser(&state);
  AstNode* statement = nullptr;
  for (int32_t i = 0; root && i < root->block.count; i++) {
    AstNode* item = root->block.items[i];
    if (item->kind == AST_FUNCTION && item->function.name && std::strcmp(item->function.name, "Main") == 0 &&
        item->function.body->block.count > 0)
      statement = item->function.body->block.items[0];
  }
  Chunk* chunk = nullptr;
  if (statement) {
    chunk = NewChunk();
    JumpContext context;
    InitJumpContext(&context, nullptr, nullptr, 0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CompileNode(statement, chunk, &scope, &context, "t.ks");
    PatchJumpContext(chunk, &context, -1);
    // The statement leaves its outcome in r, so loading slot 1 and returning it turns that outcome
    // into the function's result.
    EmitByte(chunk, OP_GET_LOCAL);
    EmitByte(chunk, 1);
    EmitByte(chunk, OP_RETURN);
    const bool compiled = !CompileErrorFlag;
    const int valid = compiled ? ValidateChunk(chunk, 0) : 0;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(compiled) << text << "\n" << err;
    EXPECT_EQ(valid, 1) << text << "\n" << err;
    // A rejected chunk is freed here, so a caller can only receive one that passed validation.
    if (!compiled || valid != 1) {
      FreeChunk(chunk);
      chunk = nullptr;
    }
  }
  EXPECT_NE(statement, nullptr) << text;
  if (root) FreeAst(root);
  FreeLocals(&scope);
  FreeOptionalChainJumps();
  g_compile_cond_jump_false = nullptr;
  CompileErrorFlag = false;
  g_vm_options->word = saved_options;
  return chunk;
}

}  // namespace kestro::test
