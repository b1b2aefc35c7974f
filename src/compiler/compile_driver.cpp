// The compile driver (source text to a validated, linked top-level chunk)
// and the source reader (size limit, strict UTF-8, no NUL bytes, the "#!"
// first line).
#include "compiler/compile_driver.h"

#include <sys/stat.h>

#include <cerrno>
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

// Carries a program from bytes on disk to a runnable chunk in one direction: ReadSourceFile loads
// and checks the text, then CompileSource parses it, rewrites the tree, emits bytecode and has the
// result validated and linked. Both entry points check encoding through InvalidUtf8Offset. The
// stages communicate through process-wide state (g_compiler, CompileErrorFlag, the analysis source
// text), so CompileSource resets what an earlier run left before it parses, and clears
// program_root on each exit after setting it. A failure is reported where it is found and comes
// back as null, after the buffers, tree, parser and chunk made so far are released.
inline bool OptimizeOn() { return (g_vm_options->word & VM_OPTION_OPTIMIZE) != 0; }

// Continuation bytes have the bit pattern 10xxxxxx, so exactly 0x80 to 0xBF pass.
inline bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Decodes one sequence per round and returns the offset of its lead byte, not of the byte that
// broke it: for the bytes 61 C3 28 the result is 1, although 28 at offset 2 is what fails the
// continuation test.
uint64_t InvalidUtf8Offset(const char* bytes, uint64_t length) {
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
    // Lead bytes C0 and C1 are left out because they could only encode values below 0x80. They
    // reach the final else together with stray continuation bytes and F5 to FF.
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
      return i;
    }
    // The lead and its `need` followers must fit in what remains; this has to precede the loop,
    // which reads p[i + need]. A three-byte lead at offset 4 of 6 bytes leaves 2 <= 2 and is
    // refused. The subtraction cannot wrap, since i < length.
    if (length - i <= need) return i;
    for (uint32_t k = 1; k <= need; k++) {
      if (!Continuation(p[i + k])) return i;
      // Each follower adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Range checks that the lead byte alone cannot settle: overlong forms (E0 80 AF decodes to
    // 0x2F, below 0x800), values past the last code point (F4 90 80 80 gives 0x110000) and UTF-16
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += need + 1;
  }
  return UTF8_VALID;
}

int ValidateUtf8(const char* bytes, uint64_t length) { return InvalidUtf8Offset(bytes, length) == UTF8_VALID; }

Chunk* CompileSource(const char* source, const char* file_name, int32_t mode, const AnalysisOptions* options) {
  const double start = MonotonicMillis();
  if (!source) {
    LogError("No source provided\n");
    return nullptr;
  }
  // The length is where the first NUL stands. Encoding is checked before size, so a text that
  // breaks both rules is reported for its encoding.
  const uint64_t length = std::strlen(source);
  const uint64_t bad = InvalidUtf8Offset(source, length);
  if (bad != UTF8_VALID) {
    LogError("Source %s is not valid UTF-8 text (byte offset %llu).\n", file_name ? file_name : "(text)",
             static_cast<unsigned long long>(bad));
    return nullptr;
  }
  if (length >= SOURCE_SIZE_LIMIT) {
    LogError("Source file too large (%d > %d)\n", static_cast<int>(length), static_cast<int>(SOURCE_SIZE_LIMIT));
    return nullptr;
  }
  // Kept as a local of the whole function because `options` may point to it until the analysis has
  // run.
  AnalysisOptions defaults = DefaultAnalysisOptions();
  if (!options) options = &defaults;

  // A flag left set by an earlier failed compilation would make this one abort after code
  // generation.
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
  // The analysis only borrows the caller's text, so the pointer is withdrawn on both the failing
  // and the succeeding path.
  SetAnalysisSourceText(source);
  // A parse error short-circuits the test, so the analysis does not run on a tree the parser has
  // already rejected.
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
  // Folding runs whatever the optimise option says. Each pass may hand back a different root, so
  // its result must replace `root`.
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
  // The passes may have replaced the root stored before the analysis, so the shared pointer is
  // refreshed before code generation.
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
  // Built from the final tree and needed during code generation; it is freed on both the error
  // path and the normal one.
  BuildClassTable(root);

  LogInfo("Compiling...\n");
  t = MonotonicMillis();
  // An empty program (a module without declarations) has no tree.
  if (root) CompileNode(root, chunk, nullptr, nullptr, file_name);
  // Ends the top-level code. For an empty program this is the whole chunk.
  EmitByte(chunk, OP_RETURN_NONE);

  // CompileNode's result is not used; code generation reports failure through this flag. The chunk
  // may then hold half-emitted code, so it is discarded along with the tables.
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

  // These passes rewrite the bytecode, so they must come before validation, which then sees the
  // final form.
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

  // Tree and parser are already gone here, so a refused chunk is the one thing left to free.
  if (ValidateAndLinkChunk(chunk)) return chunk;
  LogError("Internal compiler error: generated invalid bytecode\n");
  FreeChunk(chunk);
  return nullptr;
}

namespace {

// Reads a source that is not a regular file (a pipe, a terminal, a
// character device) to its end, refusing it once it reaches the size cap.
// The text in a new NUL-terminated buffer and its length, or null after a
// message.
char* ReadStreamSource(FILE* file, const char* path, uint64_t* length) {
  uint64_t capacity = 64 * 1024;
  uint64_t used = 0;
  // One byte beyond the capacity is kept for the terminating NUL, here and on each growth.
  char* text = static_cast<char*>(AllocZeroed(capacity + 1));
  if (!text) {
    std::fprintf(stderr, "Error: Out of memory reading %s\n", path);
    return nullptr;
  }
  for (;;) {
    if (used == capacity) {
      if (capacity >= SOURCE_SIZE_LIMIT) break;
      // Doubling is clipped to the limit: 64 KiB grows to 8 MiB, and the next step is 10 MiB
      // instead of 16.
      const uint64_t grown = capacity * 2 > SOURCE_SIZE_LIMIT ? SOURCE_SIZE_LIMIT : capacity * 2;
      char* more = static_cast<char*>(AllocZeroed(grown + 1));
      if (!more) {
        std::free(text);
        std::fprintf(stderr, "Error: Out of memory reading %s\n", path);
        return nullptr;
      }
      std::memcpy(more, text, used);
      std::free(text);
      text = more;
      capacity = grown;
    }
    // The request is never zero bytes, because a full buffer has just grown or left the loop. A
    // result of 0 therefore means end of input or an error, which ferror separates below.
    const size_t got = std::fread(text + used, 1, static_cast<size_t>(capacity - used), file);
    used += got;
    if (got == 0) break;
  }
  if (std::ferror(file)) {
    std::fprintf(stderr, "Error: Could not read %s: %s\n", path, std::strerror(errno));
    std::free(text);
    return nullptr;
  }
  if (used >= SOURCE_SIZE_LIMIT) {
    std::fprintf(stderr, "Error: Source file too large (%s: at least %d bytes, the limit is below %d)\n", path,
                 static_cast<int>(SOURCE_SIZE_LIMIT), static_cast<int>(SOURCE_SIZE_LIMIT));
    std::free(text);
    return nullptr;
  }
  text[used] = '\0';
  *length = used;
  return text;
}

// A regular file's whole text by its size, or null after a message.
char* ReadRegularSource(FILE* file, const char* path, uint64_t size, uint64_t* length) {
  if (size >= SOURCE_SIZE_LIMIT) {
    std::fprintf(stderr, "Error: Source file too large (%llu > %d)\n", static_cast<unsigned long long>(size),
                 static_cast<int>(SOURCE_SIZE_LIMIT));
    return nullptr;
  }
  LogInfo("Loading source: %s (%llu bytes)\n", path, static_cast<unsigned long long>(size));
  char* text = static_cast<char*>(AllocZeroed(size + 1));
  if (!text) {
    std::fprintf(stderr, "Error: Out of memory reading %s\n", path);
    return nullptr;
  }
  // Fewer bytes than `size` can arrive if the file shrank after it was measured, so the terminator
  // and the reported length follow `got`.
  const size_t got = std::fread(text, 1, static_cast<size_t>(size), file);
  if (std::ferror(file)) {
    std::fprintf(stderr, "Error: Could not read %s: %s\n", path, std::strerror(errno));
    std::free(text);
    return nullptr;
  }
  text[got] = '\0';
  *length = got;
  return text;
}

}  // namespace

char* ReadSourceFile(const char* path, int32_t* hashbang) {
  if (hashbang) *hashbang = 0;
  // Cleared so that a null path, or an open that sets no errno, does not print a stale reason.
  errno = 0;
  FILE* file = path ? OpenTrackedFile(path, "rb") : nullptr;
  if (!file) {
    const int reason = errno;
    if (reason) std::fprintf(stderr, "Could not open file: %s: %s\n", path ? path : "(null)", std::strerror(reason));
    else std::fprintf(stderr, "Could not open file: %s\n", path ? path : "(null)");
    return nullptr;
  }
  struct stat info;
  if (fstat(fileno(file), &info) != 0) {
    std::fprintf(stderr, "Error: Could not determine size of %s: %s\n", path, std::strerror(errno));
    CloseTrackedFile(file);
    return nullptr;
  }
  if (S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "Error: %s is a directory, not a source file\n", path);
    CloseTrackedFile(file);
    return nullptr;
  }
  uint64_t got = 0;
  // Only a regular file's st_size tells how much there is to read; other kinds are read until they
  // end.
  char* text = S_ISREG(info.st_mode) ? ReadRegularSource(file, path, static_cast<uint64_t>(info.st_size), &got)
                                     : ReadStreamSource(file, path, &got);
  CloseTrackedFile(file);
  if (!text) return nullptr;

  // Checked before the "#!" line is cut, so the reported offset counts from the start of the file.
  const uint64_t bad = InvalidUtf8Offset(text, got);
  if (bad != UTF8_VALID) {
    std::fprintf(stderr, "Error: Source file %s is not valid UTF-8 text (byte offset %llu).\n", path,
                 static_cast<unsigned long long>(bad));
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
    // The cut includes the newline, or the whole text if there is none. For "#!x\nab" it is 4, and
    // the move takes 6 - 4 + 1 = 3 bytes: "ab" and its NUL.
    const size_t cut = newline ? static_cast<size_t>(newline - text) + 1 : got;
    std::memmove(text, text + cut, got - cut + 1);
  }
  return text;
}

}  // namespace kestro
