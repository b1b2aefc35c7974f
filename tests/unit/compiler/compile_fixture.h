// The compiler tests' fixture: parses one expression or statement of a
// script, types its names as a test says, compiles it into a fresh chunk and
// lists the chunk compactly, checking that nothing leaks.
#pragma once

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
#include "support/heap_fixture.h"

namespace kestro::test {

// A compiler fixture: parses one expression (or statement) of a script,
// gives its identifiers the types a test names and its literals and simple
// operators the obvious ones, compiles it into a fresh chunk over the
// fixture's scope, and lists the chunk compactly: one instruction per
// "; "-separated item, without offsets.
class CompilerFixture : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    CompileErrorFlag = false;
    g_ast_node_count = 0;
    saved_options_ = g_vm_options->word;
    g_vm_options->word = VM_OPTION_OPTIMIZE;
    saved_color_ = ColorOutput;
    saved_effects_ = ConsoleEffects;
    ColorOutput = false;
    ConsoleEffects = false;
    QuietDiagnostics = false;
    ResetCompilerState();
    g_compiler.temp_counter = 0;
    std::memset(&scope_, 0, sizeof scope_);
    live_at_start_ = heap_->live_count;
  }
  void TearDown() override {
    FreeLocals(&scope_);
    ClearCurrentClass();
    FreeClassTable();
    FreeOptionalChainJumps();
    g_compile_cond_jump_false = nullptr;
    for (AstNode* root : roots_) FreeAst(root);
    g_vm_options->word = saved_options_;
    ColorOutput = saved_color_;
    ConsoleEffects = saved_effects_;
    CompileErrorFlag = false;
    EXPECT_EQ(heap_->live_count, live_at_start_) << "cells leaked by this test";
    HeapTest::TearDown();
  }

  // Declares a local of the given inferred type.
  int32_t Local(const char* name, uint32_t type = 0) {
    types_[name] = type;
    return AddLocal(&scope_, name);
  }
  void Global(const char* name, uint32_t type) { types_[name] = type; }

  // The root of a script (kept until the test ends).
  AstNode* ParseScript(const std::string& text, bool module = false) {
    ParserState state = {};
    InitParser(&state, text.c_str(), "t.ks");
    AstNode* root = module ? ParseModule(&state) : ParseMainScript(&state);
    EXPECT_EQ(state.error_count, 0u) << text;
    FreeParser(&state);
    if (root) roots_.push_back(root);
    return root;
  }

  // The first statement of a one-statement script's Main.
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

  AstNode* ParseExpr(const std::string& text) {
    AstNode* statement = ParseStatement(text + ";");
    if (!statement || statement->kind != AST_EXPRESSION_STATEMENT) return nullptr;
    Annotate(statement->expression_statement.expr);
    return statement->expression_statement.expr;
  }

  void Annotate(AstNode* node) {
    if (!node) return;
    ForEachAstChild(node, [](AstNode* child, void* self) { static_cast<CompilerFixture*>(self)->Annotate(child); },
                    this);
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
          case LIT_CHAR: node->type = TYPE_CHAR; break;
          case LIT_BOOL: node->type = TYPE_BOOL; break;
          default: break;
        }
        break;
      case AST_BINARY: {
        uint32_t l = node->binary.left ? node->binary.left->type : 0;
        uint32_t r = node->binary.right ? node->binary.right->type : 0;
        if (node->binary.op == TOKEN_PLUS && IsStringLikeType(l) && IsStringLikeType(r)) {
          node->type = TYPE_STRING;
        } else if (FindBinaryOperator(node->binary.op) && FindBinaryOperator(node->binary.op)->arith_code >= 0 &&
                   l == TYPE_INT && r == TYPE_INT) {
          node->type = TYPE_INT;
        }
        break;
      }
      default: break;
    }
  }

  // The compact listing of a chunk's code; the lines of a multi-line
  // instruction (JUMP_TABLE) are joined by blanks.
  static std::string Listing(const Chunk* chunk) {
    std::string result;
    DisassemblyOptions options = {1, 0, 0};
    int32_t offset = 0;
    while (offset < static_cast<int32_t>(chunk->code_length)) {
      char* buffer = nullptr;
      size_t size = 0;
      FILE* out = open_memstream(&buffer, &size);
      int32_t next = DisassembleInstruction(chunk, offset, out, &options);
      std::fclose(out);
      std::string line(buffer, size);
      std::free(buffer);
      size_t start = line.find("] ");
      line = start == std::string::npos ? line : line.substr(start + 2);
      std::string compact;
      for (char c : line) {
        if (c == '\n') c = ' ';
        if (c == ' ' && (compact.empty() || compact.back() == ' ')) continue;
        compact += c;
      }
      while (!compact.empty() && compact.back() == ' ') compact.pop_back();
      if (!result.empty()) result += "; ";
      result += compact;
      if (next <= offset) break;
      offset = next;
    }
    return result;
  }

  // Compiles the node; the listing, with what the compile printed.
  std::string Compile(AstNode* node, std::string* errors = nullptr, std::string* printed = nullptr) {
    Chunk* chunk = NewChunk();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    CompileNode(node, chunk, scope_ptr_, nullptr, "t.ks");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (errors) *errors = err;
    else EXPECT_EQ(err, "");
    if (printed) *printed = out;
    std::string text = Listing(chunk);
    FreeChunk(chunk);
    return text;
  }

  std::string Expr(const std::string& text, std::string* errors = nullptr, std::string* printed = nullptr) {
    AstNode* node = ParseExpr(text);
    EXPECT_NE(node, nullptr) << text;
    if (!node) return "<no expression>";
    return Compile(node, errors, printed);
  }

  void SetOptimize(bool on) {
    if (on) g_vm_options->word |= VM_OPTION_OPTIMIZE;
    else g_vm_options->word &= static_cast<uint16_t>(~VM_OPTION_OPTIMIZE);
  }

  LocalScope scope_;
  LocalScope* scope_ptr_ = &scope_;
  std::map<std::string, uint32_t> types_;
  std::vector<AstNode*> roots_;
  uint16_t saved_options_ = 0;
  uint32_t live_at_start_ = 0;
  bool saved_color_ = false;
  bool saved_effects_ = false;
};

struct Case {
  const char* source;
  const char* listing;
};

}  // namespace kestro::test
