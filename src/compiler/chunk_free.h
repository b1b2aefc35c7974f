// Freeing a chunk: the one chunk operation the value kinds call (a
// function value owns its chunk).
#pragma once

namespace kestro {

struct Chunk;

// Releases the chunk's constants and frees its code, tables and record;
// nothing for null.
void FreeChunk(Chunk* chunk);

}  // namespace kestro
