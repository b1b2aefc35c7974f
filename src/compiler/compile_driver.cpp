// The compile driver (source text to a validated, linked top-level chunk)
// and the source reader (size limit, strict UTF-8, no NUL bytes, the "#!"
// first line).
#include "compiler/compile_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/chunk.h"
#include "compiler/compiler.h"
#include "compiler/fold.h"
#include "compiler/opcodes.h"
#include "compiler/validator.h"
#include "core/alloc.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/tracked_files.h"
#include "frontend/ast.h"
#include "frontend/parser.h"
#include "vm/host_calls.h"
#include "vm/events.h"
#include "vm/io.h"
#include "vm/io_pool.h"
#include "vm/signals.h"
#include "vm/timers.h"
#include "vm/scheduler.h"

namespace kestro {

namespace {

inline bool OptimizeOn() { return (g_vm_options->word & VM_OPTION_OPTIMIZE) != 0; }

inline bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

int ValidateUtf8(const char* bytes, uint64_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  uint64_t i = 0;
  while (i < length) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      i++;
      continue;
    }
    uint32_t need;
    uint32_t cp;
    uint32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      min = 0x10000;
    } else {
      return 0;
    }
    if (length - i <= need) return 0;
    for (uint32_t k = 1; k <= need; k++) {
      if (!Continuation(p[i + k])) return 0;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    i += need + 1;
  }
  return 1;
}

Chunk* CompileSource(const char* source, const char* file_name, int32_t mode, const AnalysisOptions* options) {
  const double start = MonotonicMillis();
  if (!source) {
    LogError("No source provided\n");
    return nullptr;
  }
  const uint64_t length = std::strlen(source);
  if (!ValidateUtf8(source, length)) return nullptr;
  if (length >= SOURCE_SIZE_LIMIT) {
    LogError("Source file too large (%d > %d)\n", static_cast<int>(length), static_cast<int>(SOURCE_SIZE_LIMIT));
    return nullptr;
  }
  AnalysisOptions defaults = DefaultAnalysisOptions();
  if (!options) options = &defaults;

  CompileErrorFlag = false;
  ParserState parser;
  std::memset(&parser, 0, sizeof parser);
  InitParser(&parser, source, file_name);
  g_ast_node_count = 0;
  SetAstFileName(file_name);
  g_compiler.temp_counter = 0;
  g_compiler.inline_depth = 0;

  LogInfo("Parsing source: %s (%d bytes)...\n", file_name ? file_name : "", static_cast<int>(length));
  double t = MonotonicMillis();
  AstNode* root = mode == COMPILE_MODE_SCRIPT ? ParseMainScript(&parser) : ParseModule(&parser);
  LogInfo("Parsing complete in %g ms.\n", MonotonicMillis() - t);

  g_compiler.program_root = root;
  SetAnalysisSourceText(source);
  if (parser.had_error || !RunStaticAnalysis(root, file_name, options)) {
    SetAnalysisSourceText(nullptr);
    LogError("Compilation stopped due to non-recoverable errors\n");
    FreeAst(root);
    FreeParser(&parser);
    g_compiler.program_root = nullptr;
    return nullptr;
  }
  SetAnalysisSourceText(nullptr);

  LogInfo(" - [Optimization] Folding constants\n");
  root = FoldConstants(root);
  if (OptimizeOn()) {
    LogInfo(" - [Optimization] Dead Code Elimination (DCE)\n");
    root = EliminateDeadCode(root);
    root = FoldConstants(root);
    LogInfo(" - [Optimization] Canonicalizing self-assignments\n");
    root = CanonicalizeSelfAssignments(root);
    LogInfo(" - [Optimization] Loop Invariant Code Motion (LICM)\n");
    root = HoistLoopInvariants(root);
    LogInfo(" - [Optimization] Marking functions for inlining\n");
    root = MarkInlineFunctions(root);
  }
  g_compiler.program_root = root;
  MarkJitEligibleFunctions(root);

  Chunk* chunk = NewChunk();
  if (!chunk) {
    FreeAst(root);
    FreeParser(&parser);
    g_compiler.program_root = nullptr;
    LogError("Compilation aborted\n");
    return nullptr;
  }
  chunk->name = file_name;
  BuildClassTable(root);

  LogInfo("Compiling...\n");
  t = MonotonicMillis();
  // An empty program (a module without declarations) has no tree.
  if (root) CompileNode(root, chunk, nullptr, nullptr, file_name);
  EmitByte(chunk, OP_RETURN_NONE);

  if (CompileErrorFlag) {
    ResetCompilerState();
    FreeClassTable();
    FreeOptionalChainJumps();
    FreeChunk(chunk);
    FreeAst(root);
    FreeParser(&parser);
    g_compiler.program_root = nullptr;
    LogError("Compilation aborted\n");
    return nullptr;
  }
  if (g_vm_options->word & VM_OPTION_JIT) LowerJitCandidates(chunk);
  if (g_vm_options->word & VM_OPTION_JIT_REPORT) PrintJitEligibility();
  FreeClassTable();
  LogInfo("Compilation done in %g ms.\n", MonotonicMillis() - t);

  if (OptimizeOn()) {
    t = MonotonicMillis();
    LogInfo("Running post-compile optimizations\n");
    LogInfo("  - Analyzing tail-call optimizations\n");
    OptimizeTailCalls(chunk);
    LogInfo("  - Running peephole optimizations\n");
    RunPeephole(chunk);
    LogInfo("Done in %g ms.\n", MonotonicMillis() - t);
  }
  LogInfo("Total processing-time of %d bytes: %g ms\n", static_cast<int>(length), MonotonicMillis() - start);

  FreeAst(root);
  FreeParser(&parser);
  g_compiler.program_root = nullptr;

  if (ValidateAndLinkChunk(chunk)) return chunk;
  LogError("Internal compiler error: generated invalid bytecode\n");
  FreeChunk(chunk);
  return nullptr;
}

char* ReadSourceFile(const char* path, int32_t* hashbang) {
  if (hashbang) *hashbang = 0;
  FILE* file = path ? OpenTrackedFile(path, "rb") : nullptr;
  if (!file) {
    std::fprintf(stderr, "Could not open file: %s\n", path ? path : "(null)");
    return nullptr;
  }
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    size = std::ftell(file);
    if (std::fseek(file, 0, SEEK_SET) != 0) size = -1;
  }
  if (size < 0) {
    std::fprintf(stderr, "Error: Could not determine size of %s\n", path);
    CloseTrackedFile(file);
    return nullptr;
  }
  if (static_cast<uint64_t>(size) >= SOURCE_SIZE_LIMIT) {
    std::fprintf(stderr, "Error: Source file too large (%ld > %d)\n", size, static_cast<int>(SOURCE_SIZE_LIMIT));
    CloseTrackedFile(file);
    return nullptr;
  }
  LogInfo("Loading source: %s (%ld bytes)\n", path, size);
  char* text = static_cast<char*>(AllocZeroed(static_cast<uint64_t>(size) + 1));
  if (!text) {
    std::fprintf(stderr, "Error: Out of memory reading %s\n", path);
    CloseTrackedFile(file);
    return nullptr;
  }
  const size_t got = std::fread(text, 1, static_cast<size_t>(size), file);
  text[got] = '\0';
  CloseTrackedFile(file);

  if (!ValidateUtf8(text, got)) {
    std::fprintf(stderr, "Error: Input is not valid UTF-8 text.\n");
    std::free(text);
    return nullptr;
  }
  // The compiler reads NUL-terminated text: a NUL inside would silently cut
  // the program short.
  if (const void* nul = std::memchr(text, 0, got)) {
    std::fprintf(stderr, "Error: Source file %s contains a NUL byte at offset %ld.\n", path,
                 static_cast<long>(static_cast<const char*>(nul) - text));
    std::free(text);
    return nullptr;
  }
  if (got >= 2 && text[0] == '#' && text[1] == '!') {
    if (hashbang) *hashbang = 1;
    const char* newline = static_cast<const char*>(std::memchr(text, '\n', got));
    const size_t cut = newline ? static_cast<size_t>(newline - text) + 1 : got;
    std::memmove(text, text + cut, got - cut + 1);
  }
  return text;
}

}  // namespace kestro
