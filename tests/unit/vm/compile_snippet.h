// Compiling a few statements of script source into a chunk for the VM
// tests, kept apart from the VM headers (the compiler has its own view of
// some limits).
#pragma once

namespace kestro {
struct Chunk;
}

namespace kestro::test {

// The statements of a script (its Main body) compiled into one chunk ending
// in RETURN_NONE, ready to run as a top level; null when it does not parse
// or compile. The caller frees the chunk.
Chunk* CompileMainBody(const char* source);

}  // namespace kestro::test
