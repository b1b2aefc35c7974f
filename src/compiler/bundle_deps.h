// The dependencies a bundle package carries: read from the package's table
// (kept aside until the package has loaded and validated completely, then
// taking the place of the previous bundle's), checked against the signer
// policy and registered as deferred modules when the program starts, and
// read and run on the first import that asks for one. Process-wide, VM
// thread only.
#pragma once

#include <cstdint>

#include "core/callable_values.h"

namespace kestro {

struct BytecodeReader;

inline constexpr int32_t MAX_BUNDLED_DEPS = 1024;
inline constexpr uint32_t BUNDLE_TOC_ENTRY_SIZE = 152;

// Reads `count` table entries at the cursor into the pending table (copies
// of each dependency's code region). Over MAX_BUNDLED_DEPS marks the cursor
// failed.
void ReadBundleToc(const uint8_t* image, uint64_t size, BytecodeReader* cursor, int32_t count);
// The package that read the pending table loaded: it becomes the table.
void CommitBundleToc();
// The package was refused: the pending table goes, the current one stays.
void DiscardBundleToc();

// At program start: the signer policy and deferred registration of every
// dependency that has code.
void RegisterBundledDeps();
// Reads and runs the dependency of the deferred record into it; a pin is
// checked against the SHA-256 of the dependency's own bytes. False after
// logging why.
bool LoadBundledDep(ModuleRecord* record, const char* fingerprint);
// At VM shutdown: every code copy and the table.
void FreeBundledDeps();
// Dependencies in the table (for tests).
int32_t BundledDepCount();

}  // namespace kestro
