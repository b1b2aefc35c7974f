// The source name a chunk carries, as log locations show it.
#pragma once

namespace kestro {

struct Chunk;

// The chunk's borrowed source name, or null when it has none (or for a null
// chunk).
const char* ChunkSourceName(const Chunk* chunk);

}  // namespace kestro
