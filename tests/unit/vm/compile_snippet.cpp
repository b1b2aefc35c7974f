// Compiles script statements into a chunk for the VM tests.
#include "vm/compile_snippet.h"

#include <cstring>

#include "compiler/chunk.h"
#include "compiler/compiler.h"
#include "compiler/opcodes.h"
#include "core/error.h"
#include "core/layer_services.h"
#include "frontend/parser.h"

namespace kestro::test {

// Parses a script, picks out the body of its Main function and compiles the statements one by one,
// with no function object around them. The compiler keeps its error flag and state in globals, so
// both are reset on entry, and the scope, class and jump leftovers are freed whether or not
// compiling worked. If two functions are named Main, the last one is used.
Chunk* CompileMainBody(const char* source) {
  CompileErrorFlag = false;
  ResetCompilerState();
  ParserState state = {};
  InitParser(&state, source, "t.ks");
  AstNode* root = ParseMainScript(&state);
  const bool parsed = root && state.error_count == 0;
  FreeParser(&state);
  if (!parsed) {
    if (root) FreeAst(root);
    return nullptr;
  }
  AstNode* body = nullptr;
  for (int32_t i = 0; i < root->block.count; i++) {
    AstNode* item = root->block.items[i];
    if (item->kind == AST_FUNCTION && item->function.name && std::strcmp(item->function.name, "Main") == 0)
      body = item->function.body;
  }
  LocalScope scope;
  std::memset(&scope, 0, sizeof scope);
  Chunk* chunk = NewChunk();
  if (body) {
    for (int32_t i = 0; i < body->block.count; i++) CompileNode(body->block.items[i], chunk, &scope, nullptr, "t.ks");
  }
  EmitByte(chunk, OP_RETURN_NONE);
  chunk->max_stack = 64;
  chunk->validated = 1;
  // Read before the flag is cleared below; a script without Main counts as failed.
  const bool compiled = body && !CompileErrorFlag;
  FreeLocals(&scope);
  ClearCurrentClass();
  FreeOptionalChainJumps();
  FreeAst(root);
  CompileErrorFlag = false;
  if (!compiled) {
    FreeChunk(chunk);
    return nullptr;
  }
  return chunk;
}

}  // namespace kestro::test
