// The static keys: 146 interned string cells for the member names that
// built-ins set by hash, so that such members still have a printable key,
// and the index that finds one by NameHash.
//
// Each key is a static, frozen string cell (never counted, never freed)
// holding its length, its NameHash and its text, inline when at most 7
// bytes. The keys are built once, on first use; read-only afterwards.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

inline constexpr uint32_t STATIC_KEY_COUNT = 146;
inline constexpr uint32_t STATIC_KEY_INDEX_SLOTS = 512;

// The key names, in byte order.
extern const char* const StaticKeyTable[STATIC_KEY_COUNT];

// Builds the keys and their index; later calls do nothing.
void InitStaticKeys();
// The static key string of a name hash, or the zero word when the hash is
// not one of the static key names. Builds the keys on first use.
Value FindStaticKey(uint64_t hash);

}  // namespace kestro
