// The Crypto built-in module (module 24): authenticated encryption,
// secure random bytes, HMACs, EdDSA signatures, X25519 key agreement,
// Argon2id password hashing and a constant-time comparison, over the
// crypto layer (platform/crypto.h) and the Hash module's digests.
#pragma once

#include <cstdint>

#include "vm/builtins.h"

namespace kestro {

// The module record: 13 functions, no constants, in bytecode order.
extern const BuiltinModule CryptoModule;

// Where the module's random bytes (nonces, seeds, secrets, RandomBytes)
// come from: the secure generator unless a test installs a source of its
// own; nullptr restores the secure generator. VM thread only.
using CryptoRandomSource = void (*)(void* buffer, uint64_t n);
void SetCryptoRandomSource(CryptoRandomSource source);

}  // namespace kestro
