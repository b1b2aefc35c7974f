// Start-up and shutdown steps of parts that are not in the runtime yet: the
// debug adapter's exit events, the JIT's load pass and statistics, native
// plug-ins and the dependencies a bundle package carries. Each does
// nothing until its part arrives.
#pragma once

#include <cstdint>

namespace kestro {

struct Chunk;

// Sends the debug adapter's exit events with the exit code.
void SendDebugExitEvents(int32_t exit_code);
// The JIT's pass over a program chunk whose top level has run.
void JitLoadChunk(Chunk* chunk);
// Prints the JIT statistics.
void PrintJitStatistics();
// Unloads the native plug-ins, releasing their callbacks (lib/system/ffi_module.cpp).
void UnloadNativePlugins();
// Registers the dependencies that a bundle package carries; frees their
// table (compiler/bundle_deps.cpp).
void RegisterCarriedDependencies();
void FreeCarriedDependencies();

}  // namespace kestro
