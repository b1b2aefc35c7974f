// The Memory built-in module (module 22): raw reads and writes at
// addresses, copies, comparisons and fills, raw allocation, pinning of
// outside ranges, byte-order helpers and per-element transforms of raw
// memory by a script callback. Every entry but IsLittleEndian and the
// swaps needs the unsafe permission, and every access lies inside one
// registered block region.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule MemoryModule;

// How far registered memory reaches from the address, at most 0x10000000
// bytes; 0 when the address is in no region. Raises nothing.
uint64_t ReadableLength(uint64_t address);

}  // namespace kestro
