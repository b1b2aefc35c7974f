// Chunks carry no source name yet; the chunk module replaces this file.
#include "compiler/chunk_name.h"

namespace kestro {

const char* ChunkSourceName(const Chunk*) { return nullptr; }

}  // namespace kestro
