// The cryptography layer: BLAKE2b, XChaCha20-Poly1305, EdDSA over
// edwards25519 hashed with BLAKE2b-512, X25519, Argon2 and wiping, under
// the names and argument orders of the Monocypher 4 interface, built on
// libsodium (curve arithmetic, BLAKE2b, the AEAD, X25519) and libargon2.
// The package signature check, the Crypto module and the Hash module call
// these and nothing below them.
//
// Every function is safe to call from any thread. Output buffers may alias
// the corresponding inputs where Monocypher allows it (AEAD text in place).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestro {

// BLAKE2b with a 1..64-byte digest; a key of 0..64 bytes (0: unkeyed). A
// size outside those ranges writes nothing.
void crypto_blake2b(uint8_t* hash, size_t hash_size, const uint8_t* message, size_t message_size);
void crypto_blake2b_keyed(uint8_t* hash, size_t hash_size, const uint8_t* key, size_t key_size,
                          const uint8_t* message, size_t message_size);

// XChaCha20-Poly1305 with a 24-byte nonce and a detached 16-byte tag.
// Unlock verifies the tag first (in constant time) and returns 0 with the
// plain text written, or -1 with the plain text zeroed.
void crypto_aead_lock(uint8_t* cipher_text, uint8_t mac[16], const uint8_t key[32], const uint8_t nonce[24],
                      const uint8_t* ad, size_t ad_size, const uint8_t* plain_text, size_t text_size);
int crypto_aead_unlock(uint8_t* plain_text, const uint8_t mac[16], const uint8_t key[32], const uint8_t nonce[24],
                       const uint8_t* ad, size_t ad_size, const uint8_t* cipher_text, size_t text_size);

// EdDSA with BLAKE2b-512. The secret key is the 32-byte seed followed by the
// public key; key_pair wipes the seed (which may be the secret key buffer).
// check returns 0 when the signature is valid and -1 otherwise. It is
// stricter than the reference on degenerate input: the public key and R
// must be canonical encodings of points outside the small-order subgroup
// and S must be below the group order; every signature sign makes passes.
void crypto_eddsa_key_pair(uint8_t secret_key[64], uint8_t public_key[32], uint8_t seed[32]);
void crypto_eddsa_sign(uint8_t signature[64], const uint8_t secret_key[64], const uint8_t* message,
                       size_t message_size);
int crypto_eddsa_check(const uint8_t signature[64], const uint8_t public_key[32], const uint8_t* message,
                       size_t message_size);

// X25519. A low-order public key gives 32 zero bytes, as the reference
// computes it.
void crypto_x25519_public_key(uint8_t public_key[32], const uint8_t secret_key[32]);
void crypto_x25519(uint8_t raw_shared_secret[32], const uint8_t your_secret_key[32],
                   const uint8_t their_public_key[32]);

// Argon2 (version 1.3) through libargon2, which allocates its own memory
// (wiped before it is freed): the work area may be null and is not used.
inline constexpr uint32_t CRYPTO_ARGON2_D = 0;
inline constexpr uint32_t CRYPTO_ARGON2_I = 1;
inline constexpr uint32_t CRYPTO_ARGON2_ID = 2;

struct crypto_argon2_config {
  uint32_t algorithm;  // CRYPTO_ARGON2_*
  uint32_t nb_blocks;  // memory in KiB; raised to 8 per lane when smaller
  uint32_t nb_passes;  // at least 1
  uint32_t nb_lanes;   // at least 1
};
struct crypto_argon2_inputs {
  const uint8_t* pass;
  const uint8_t* salt;
  uint32_t pass_size;
  uint32_t salt_size;  // at least 8
};
struct crypto_argon2_extras {
  const uint8_t* key;
  const uint8_t* ad;
  uint32_t key_size;
  uint32_t ad_size;
};
inline constexpr crypto_argon2_extras crypto_argon2_no_extras = {nullptr, nullptr, 0, 0};

// Writes hash_size (at least 4) bytes. Unlike the reference this reports
// refused parameters (an unknown algorithm, a salt under 8 bytes, a hash
// under 4 bytes, no memory): -1 with the hash zeroed; 0 on success.
int crypto_argon2(uint8_t* hash, uint32_t hash_size, void* work_area, crypto_argon2_config config,
                  crypto_argon2_inputs inputs, crypto_argon2_extras extras);

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void crypto_wipe(void* secret, size_t size);

// Constant-time comparisons (no early exit): 0 when the ranges are equal,
// -1 otherwise.
int crypto_verify32(const uint8_t a[32], const uint8_t b[32]);
int crypto_verify_bytes(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace kestro
