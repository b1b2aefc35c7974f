// The linker: binds every host-module call in a chunk tree (PUSH_HOST,
// CALL0_HOST .. CALL5_HOST) to the function record the embedding host
// registered, by overwriting the call's module and function name hashes
// with the record's address. Linked operands stay valid while the host
// modules are registered, which is until the VM shuts down. VM thread only.
#pragma once

#include <cstdint>

#include "compiler/chunk.h"

namespace kestro {

// LinkChunkHostCalls(chunk, 0).
int LinkChunk(Chunk* chunk);

// 1 when every host call of the chunk and of the chunks nested in its
// constants resolves to a registered, callable record that accepts the
// call's argument count; otherwise logs "[Link Chunk] : " lines and returns
// 0. A null or already linked chunk gives 1 at once. The `linked` flag is
// set before the scan, so a failed tree must be discarded.
int LinkChunkHostCalls(Chunk* chunk, int32_t depth);

}  // namespace kestro
