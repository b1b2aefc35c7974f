// The function and call compilers' test fixture: compiles whole files at
// file level (binding each call of a file-level function by name, as the
// analyser does), finds the function constants a chunk holds, and makes a
// class current with a method's scope.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compile_fixture.h"
#include "compiler/compiler.h"
#include "core/function.h"
#include "core/string.h"
#include "frontend/parser.h"

namespace kestro::test {

// Nested function values of a chunk, in constant order.
inline std::vector<FunctionObject*> FunctionConstants(const Chunk* chunk) {
  std::vector<FunctionObject*> out;
  for (uint16_t i = 0; i < chunk->const_count; i++)
    if (IsFunction(chunk->constants[i])) out.push_back(FunctionOf(chunk->constants[i]));
  return out;
}

inline std::string FunctionName(const FunctionObject* f) { return f->name ? StringText(AsObject(f->name)) : ""; }

// Binds each call of a file-level function by name, as the analyser does,
// and takes every argument's inferred type as proven (what the analyser
// proves is its own tests' business).
inline void BindCalls(AstNode* node, AstNode* root) {
  if (!node) return;
  if (node->kind == AST_CALL && node->call.callee && node->call.callee->kind == AST_IDENTIFIER) {
    for (int32_t i = 0; i < root->block.count; i++) {
      AstNode* item = root->block.items[i];
      if (item->kind == AST_FUNCTION && item->function.name &&
          std::strcmp(item->function.name, node->call.callee->identifier.name) == 0)
        node->call.resolved_callee = item;
    }
    node->call.typed_args_proven = 1;
  }
  struct Pass {
    AstNode* root;
  } pass = {root};
  ForEachAstChild(
      node, [](AstNode* child, void* data) { BindCalls(child, static_cast<Pass*>(data)->root); }, &pass);
}

class FunctionCompilerTest : public CompilerFixture {
 protected:
  void TearDown() override {
    for (Chunk* c : chunks_) FreeChunk(c);
    g_compiler.program_root = nullptr;
    CompilerFixture::TearDown();
  }

  // Compiles a whole file (declarations at file level, no scope).
  Chunk* Program(const std::string& text, std::string* errors = nullptr, std::string* printed = nullptr) {
    ParserState state = {};
    InitParser(&state, text.c_str(), "t.ks");
    AstNode* root = ParseModule(&state);
    EXPECT_EQ(state.error_count, 0u) << text;
    FreeParser(&state);
    if (!root) return nullptr;
    roots_.push_back(root);
    Annotate(root);
    BindCalls(root, root);
    g_compiler.program_root = root;
    BuildClassTable(root);
    Chunk* chunk = NewChunk();
    chunks_.push_back(chunk);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    CompileNode(root, chunk, nullptr, nullptr, "t.ks");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (errors) *errors = err;
    else EXPECT_EQ(err, "") << text;
    if (printed) *printed = out;
    return chunk;
  }

  // The record of a named function constant (or the n-th lambda of the
  // chunk for a null name).
  static FunctionObject* Find(const Chunk* chunk, const char* name, size_t nth = 0) {
    for (FunctionObject* f : FunctionConstants(chunk)) {
      if (name ? FunctionName(f) == name : !f->name) {
        if (nth-- == 0) return f;
      }
    }
    return nullptr;
  }
  static std::string Body(const Chunk* chunk, const char* name, size_t nth = 0) {
    FunctionObject* f = Find(chunk, name, nth);
    return f ? Listing(f->chunk) : "<none>";
  }

  // Makes `class_source`'s first class current and the scope a method's:
  // "this" then the given parameters.
  void EnterMethod(const std::string& class_source, std::initializer_list<const char*> params) {
    AstNode* root = ParseScript(class_source);
    ASSERT_NE(root, nullptr);
    BuildClassTable(root);
    for (int32_t i = 0; i < root->block.count; i++)
      if (root->block.items[i]->kind == AST_CLASS) SetCurrentClass(root->block.items[i]);
    Local("this");
    for (const char* p : params) Local(p);
  }

  std::vector<Chunk*> chunks_;
};

}  // namespace kestro::test
