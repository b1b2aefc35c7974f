// The compile driver and the source reader: one Kestro source text through
// parsing, analysis, tree optimisation, code generation, the bytecode passes
// and validation and linking into a top-level chunk; and the reading of a
// source file with its size, encoding and "#!"-line rules.
//
// Compilations never overlap (the compiler's state is process-wide). VM
// thread only.
#pragma once

#include <cstdint>

#include "compiler/compile_hooks.h"

namespace kestro {

struct Chunk;

// Source texts must be shorter than this (10 MiB).
inline constexpr uint64_t SOURCE_SIZE_LIMIT = 0xA00000;
// Mode 1 parses a main script; any other value a module.
inline constexpr int32_t COMPILE_MODE_SCRIPT = 1;

// A validated, linked top-level chunk for the NUL-terminated text, or null
// after logging why. The chunk's name borrows file_name (may be null).
Chunk* CompileSource(const char* source, const char* file_name, int32_t mode, const AnalysisOptions* options);

// The file's text in a new NUL-terminated buffer the caller frees, or null
// after a message on the standard error stream. *hashbang is 1 when a first
// "#!" line was removed (line 1 is then the file's second line), else 0.
char* ReadSourceFile(const char* path, int32_t* hashbang);

// 1 when the bytes are well-formed UTF-8 (an empty range is).
int ValidateUtf8(const char* bytes, uint64_t length);
// The offset of the first byte that does not start a well-formed UTF-8
// sequence, or UTF8_VALID when there is none.
inline constexpr uint64_t UTF8_VALID = ~uint64_t(0);
uint64_t InvalidUtf8Offset(const char* bytes, uint64_t length);

}  // namespace kestro
