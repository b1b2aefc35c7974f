// The cryptography layer over libsodium and libargon2: BLAKE2b through
// crypto_generichash, the AEAD through libsodium's XChaCha20-Poly1305 IETF
// construction, EdDSA assembled from libsodium's edwards25519 scalar and
// point operations with BLAKE2b-512 as the hash, X25519 through
// crypto_scalarmult_curve25519 (zeros where libsodium refuses a low-order
// point), Argon2 through libargon2 with its memory wiped on release.
#include "platform/crypto.h"

#include <argon2.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kestro {
namespace {

// libsodium picks its implementations once; sodium_init is itself safe to
// race, and the static makes later calls a single load.
void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      static const char message[] = "kestro: libsodium failed to initialise\n";
      ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
      (void)ignored;
      abort();
    }
    return true;
  }();
  (void)ready;
}

// libsodium wants a valid pointer even for an empty range.
inline const uint8_t* NonNull(const uint8_t* p) {
  static const uint8_t empty = 0;
  return p ? p : &empty;
}

// BLAKE2b-512 of up to three concatenated parts.
void Hash512(uint8_t out[64], const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size,
             const uint8_t* c, size_t c_size) {
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, nullptr, 0, 64);
  if (a_size) crypto_generichash_blake2b_update(&state, a, a_size);
  if (b_size) crypto_generichash_blake2b_update(&state, b, b_size);
  if (c_size) crypto_generichash_blake2b_update(&state, c, c_size);
  crypto_generichash_blake2b_final(&state, out, 64);
  sodium_memzero(&state, sizeof state);
}

// The secret scalar (clamped, then reduced mod L) and the nonce prefix of a
// seed: the two halves of BLAKE2b-512(seed).
void ExpandSeed(const uint8_t seed[32], uint8_t scalar[32], uint8_t prefix[32]) {
  uint8_t h[64];
  Hash512(h, seed, 32, nullptr, 0, nullptr, 0);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  uint8_t wide[64] = {0};
  std::memcpy(wide, h, 32);
  crypto_core_ed25519_scalar_reduce(scalar, wide);
  if (prefix) std::memcpy(prefix, h + 32, 32);
  sodium_memzero(h, sizeof h);
  sodium_memzero(wide, sizeof wide);
}

// 1 when the 32-byte little-endian scalar is below the group order L.
bool IsReducedScalar(const uint8_t s[32]) {
  uint8_t wide[64] = {0};
  std::memcpy(wide, s, 32);
  uint8_t reduced[32];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  return std::memcmp(reduced, s, 32) == 0;
}

// libargon2's work area: every block holds password-derived state, so it
// is wiped with sodium_memzero (which the compiler keeps) before release.
int AllocateArgon2Memory(uint8_t** memory, size_t bytes) {
  *memory = static_cast<uint8_t*>(std::malloc(bytes));
  return *memory ? 0 : -1;
}
void FreeArgon2Memory(uint8_t* memory, size_t bytes) {
  if (!memory) return;
  sodium_memzero(memory, bytes);
  std::free(memory);
}

}  // namespace

void crypto_blake2b(uint8_t* hash, size_t hash_size, const uint8_t* message, size_t message_size) {
  crypto_blake2b_keyed(hash, hash_size, nullptr, 0, message, message_size);
}

void crypto_blake2b_keyed(uint8_t* hash, size_t hash_size, const uint8_t* key, size_t key_size,
                          const uint8_t* message, size_t message_size) {
  if (!hash || hash_size < 1 || hash_size > 64 || key_size > 64) return;
  EnsureSodium();
  crypto_generichash_blake2b(hash, hash_size, NonNull(message), message_size, key_size ? key : nullptr,
                             key_size);
}

void crypto_aead_lock(uint8_t* cipher_text, uint8_t mac[16], const uint8_t key[32], const uint8_t nonce[24],
                      const uint8_t* ad, size_t ad_size, const uint8_t* plain_text, size_t text_size) {
  EnsureSodium();
  uint8_t empty_out = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(text_size ? cipher_text : &empty_out, mac, nullptr,
                                                      NonNull(plain_text), text_size, NonNull(ad), ad_size,
                                                      nullptr, nonce, key);
}

int crypto_aead_unlock(uint8_t* plain_text, const uint8_t mac[16], const uint8_t key[32], const uint8_t nonce[24],
                       const uint8_t* ad, size_t ad_size, const uint8_t* cipher_text, size_t text_size) {
  EnsureSodium();
  uint8_t empty_out = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
      text_size ? plain_text : &empty_out, nullptr, NonNull(cipher_text), text_size, mac, NonNull(ad), ad_size,
      nonce, key);
  if (rc != 0) {
    if (text_size) sodium_memzero(plain_text, text_size);
    return -1;
  }
  return 0;
}

void crypto_eddsa_key_pair(uint8_t secret_key[64], uint8_t public_key[32], uint8_t seed[32]) {
  EnsureSodium();
  uint8_t s[32];
  std::memcpy(s, seed, 32);
  sodium_memzero(seed, 32);
  uint8_t scalar[32];
  ExpandSeed(s, scalar, nullptr);
  uint8_t a[32];
  crypto_scalarmult_ed25519_base_noclamp(a, scalar);
  std::memcpy(secret_key, s, 32);
  std::memcpy(secret_key + 32, a, 32);
  std::memcpy(public_key, a, 32);
  sodium_memzero(s, sizeof s);
  sodium_memzero(scalar, sizeof scalar);
}

void crypto_eddsa_sign(uint8_t signature[64], const uint8_t secret_key[64], const uint8_t* message,
                       size_t message_size) {
  EnsureSodium();
  const uint8_t* public_key = secret_key + 32;
  uint8_t scalar[32];
  uint8_t prefix[32];
  ExpandSeed(secret_key, scalar, prefix);

  // r = H(prefix || M) mod L, R = [r]B.
  uint8_t wide[64];
  Hash512(wide, prefix, 32, NonNull(message), message_size, nullptr, 0);
  uint8_t r[32];
  crypto_core_ed25519_scalar_reduce(r, wide);
  uint8_t big_r[32];
  crypto_scalarmult_ed25519_base_noclamp(big_r, r);

  // h = H(R || A || M) mod L, S = r + h * a mod L.
  Hash512(wide, big_r, 32, public_key, 32, NonNull(message), message_size);
  uint8_t h[32];
  crypto_core_ed25519_scalar_reduce(h, wide);
  uint8_t s[32];
  crypto_core_ed25519_scalar_mul(s, h, scalar);
  crypto_core_ed25519_scalar_add(s, s, r);

  std::memcpy(signature, big_r, 32);
  std::memcpy(signature + 32, s, 32);
  sodium_memzero(scalar, sizeof scalar);
  sodium_memzero(prefix, sizeof prefix);
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(r, sizeof r);
}

int crypto_eddsa_check(const uint8_t signature[64], const uint8_t public_key[32], const uint8_t* message,
                       size_t message_size) {
  EnsureSodium();
  const uint8_t* big_r = signature;
  const uint8_t* s = signature + 32;
  if (!IsReducedScalar(s)) return -1;
  if (!crypto_core_ed25519_is_valid_point(public_key) || !crypto_core_ed25519_is_valid_point(big_r)) return -1;

  uint8_t wide[64];
  Hash512(wide, big_r, 32, public_key, 32, NonNull(message), message_size);
  uint8_t h[32];
  crypto_core_ed25519_scalar_reduce(h, wide);

  // [S]B - [h]A must encode to R. Both products refuse a zero scalar and
  // an identity result, which only degenerate signatures reach.
  uint8_t sb[32];
  uint8_t ha[32];
  uint8_t check[32];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return -1;
  if (crypto_scalarmult_ed25519_noclamp(ha, h, public_key) != 0) return -1;
  if (crypto_core_ed25519_sub(check, sb, ha) != 0) return -1;
  return sodium_memcmp(check, big_r, 32) == 0 ? 0 : -1;
}

void crypto_x25519_public_key(uint8_t public_key[32], const uint8_t secret_key[32]) {
  EnsureSodium();
  if (crypto_scalarmult_curve25519_base(public_key, secret_key) != 0) sodium_memzero(public_key, 32);
}

void crypto_x25519(uint8_t raw_shared_secret[32], const uint8_t your_secret_key[32],
                   const uint8_t their_public_key[32]) {
  EnsureSodium();
  uint8_t out[32];
  // libsodium refuses low-order points (whose product is the identity,
  // encoded as zeros) without writing: the zeros are the result.
  if (crypto_scalarmult_curve25519(out, your_secret_key, their_public_key) != 0) sodium_memzero(out, sizeof out);
  std::memcpy(raw_shared_secret, out, 32);
  sodium_memzero(out, sizeof out);
}

int crypto_argon2(uint8_t* hash, uint32_t hash_size, void* work_area, crypto_argon2_config config,
                  crypto_argon2_inputs inputs, crypto_argon2_extras extras) {
  (void)work_area;
  argon2_type type;
  switch (config.algorithm) {
    case CRYPTO_ARGON2_D: type = Argon2_d; break;
    case CRYPTO_ARGON2_I: type = Argon2_i; break;
    case CRYPTO_ARGON2_ID: type = Argon2_id; break;
    default: type = static_cast<argon2_type>(-1); break;
  }
  const uint32_t lanes = config.nb_lanes ? config.nb_lanes : 1;
  const uint32_t min_blocks = 8 * lanes;
  if (!hash || hash_size < 4 || static_cast<int>(type) < 0 || inputs.salt_size < 8 || !inputs.salt ||
      (inputs.pass_size && !inputs.pass)) {
    if (hash && hash_size) sodium_memzero(hash, hash_size);
    return -1;
  }
  argon2_context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.out = hash;
  ctx.outlen = hash_size;
  ctx.pwd = const_cast<uint8_t*>(inputs.pass_size ? inputs.pass : nullptr);
  ctx.pwdlen = inputs.pass_size;
  ctx.salt = const_cast<uint8_t*>(inputs.salt);
  ctx.saltlen = inputs.salt_size;
  ctx.secret = const_cast<uint8_t*>(extras.key_size ? extras.key : nullptr);
  ctx.secretlen = extras.key_size;
  ctx.ad = const_cast<uint8_t*>(extras.ad_size ? extras.ad : nullptr);
  ctx.adlen = extras.ad_size;
  ctx.t_cost = config.nb_passes ? config.nb_passes : 1;
  ctx.m_cost = config.nb_blocks < min_blocks ? min_blocks : config.nb_blocks;
  ctx.lanes = lanes;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = AllocateArgon2Memory;
  ctx.free_cbk = FreeArgon2Memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, type);
  if (rc != ARGON2_OK) {
    sodium_memzero(hash, hash_size);
    return -1;
  }
  return 0;
}

void crypto_wipe(void* secret, size_t size) {
  if (secret && size) sodium_memzero(secret, size);
}

int crypto_verify32(const uint8_t a[32], const uint8_t b[32]) {
  EnsureSodium();
  return crypto_verify_32(a, b) == 0 ? 0 : -1;
}

int crypto_verify_bytes(const uint8_t* a, const uint8_t* b, size_t size) {
  if (size == 0) return 0;
  EnsureSodium();
  return sodium_memcmp(a, b, size) == 0 ? 0 : -1;
}

}  // namespace kestro
