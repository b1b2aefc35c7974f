// libFuzzer entry for the parser (not part of the default build). Build it
// with clang against the runtime sources, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -Iinclude \
//     tests/fuzz/parser_fuzz.cpp $(find src -name '*.cpp') -o parser_fuzz -lpthread -ldl -lm
// Each input is parsed as a module file and as a script with diagnostics
// silenced, and each tree is freed. A parse that reports nothing yet yields
// no tree in script mode, or an error count beyond the cap, aborts; leaks
// show up under LeakSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/log.h"
#include "frontend/ast.h"
#include "frontend/compile_error.h"
#include "frontend/parser.h"

using namespace kestro;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ParseOnce(const char* text, bool module) {
  CompileErrorFlag = false;
  g_ast_node_count = 0;
  ParserState state = {};
  InitParser(&state, text, "fuzz.ks");
  AstNode* root = module ? ParseModule(&state) : ParseMainScript(&state);
  Check(state.error_count <= MAX_PARSE_ERRORS + 1);
  if (!module) Check(root != nullptr || state.had_error || CompileErrorFlag);
  if (module && !root) Check(state.had_error || CompileErrorFlag);
  FreeAst(root);
  FreeParser(&state);
  ClearPendingError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (!text) return 0;
  std::memcpy(text, data, size);
  text[size] = '\0';  // the scanner reads up to the first NUL
  HostMode = true;
  QuietDiagnostics = true;
  ParseOnce(text, true);
  ParseOnce(text, false);
  std::free(text);
  return 0;
}
