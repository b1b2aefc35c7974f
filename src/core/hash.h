// Hashes, checksums, digests and secure random bytes: xxHash64 (the name
// hash every lookup uses), xxHash32, SipHash-2-4, Adler-32, the CRCs,
// BLAKE2s-256, incremental SHA-256 and the secure random source. Every
// function takes its input as (data, length); a length of 0 never reads data.
#pragma once

#include <cstdint>

namespace kestro {

// xxHash64 / xxHash32 with the given seed.
uint64_t Xxh64(const void* data, uint64_t length, uint64_t seed);
uint32_t Xxh32(const void* data, uint64_t length, uint32_t seed);

// The name hash of a NUL-terminated name: Xxh64 of its bytes, seed 0. A
// null name raises RuntimeError and hashes as the empty name; a name longer
// than 0x10000000 bytes raises RuntimeError and hashes over that prefix.
uint64_t HashName(const char* name);

// SipHash-2-4 with a 64-bit result. The key is two little-endian 64-bit
// words k0 (bytes 0..7) and k1 (bytes 8..15).
uint64_t SipHash24(const void* data, uint64_t length, const uint8_t key[16]);

// Adler-32; the empty range gives 1.
uint32_t Adler32(const void* data, uint64_t length);

// CRC-8/SMBUS, CRC-16/ARC, CRC-32/ISO-HDLC (zlib's) and CRC-32C. Each gives
// 0 for the empty range.
uint8_t Crc8(const void* data, uint64_t length);
uint16_t Crc16(const void* data, uint64_t length);
uint32_t Crc32(const void* data, uint64_t length);
uint32_t Crc32c(const void* data, uint64_t length);

// BLAKE2s-256, unkeyed.
void Blake2sHash(uint8_t out[32], const void* data, uint64_t length);
// The BLAKE2s compression function over one 64-byte block; t0/t1 are the
// low/high words of the byte counter, f0 is 0xFFFFFFFF for the last block.
void Blake2sCompress(uint32_t h[8], const uint8_t block[64], uint32_t t0, uint32_t t1,
                     uint32_t f0);

// Incremental SHA-256.
struct Sha256Context {
  uint8_t block[64];    // pending partial block
  uint32_t block_fill;  // bytes pending in block
  uint64_t total_bits;  // message length compressed so far, in bits
  uint32_t state[8];
};

void Sha256Init(Sha256Context* ctx);
void Sha256Update(Sha256Context* ctx, const void* data, uint64_t length);
// Pads, compresses the last block(s) and writes the big-endian digest.
void Sha256Final(Sha256Context* ctx, uint8_t out[32]);
// The SHA-256 of one buffer.
void Sha256(const void* data, uint64_t length, uint8_t out[32]);
// One compression of a 64-byte block into ctx->state (the counters are left
// to the caller).
void Sha256Transform(Sha256Context* ctx, const uint8_t block[64]);

// The 64 lower-case hex digits of a digest, in one process-wide buffer that
// the next call overwrites: copy the text out.
const char* Sha256Hex(const uint8_t digest[32]);

// Fills buffer with n secure random bytes. Returns 1 on success and for
// n = 0, 0 when buffer is null and n > 0 (nothing is raised).
int SecureRandomFill(void* buffer, uint64_t n);

// Fills buffer with n secure random bytes; n = 0 does nothing. A null
// buffer with n > 0 raises RuntimeError and writes nothing.
void RandomBytes(void* buffer, uint64_t n);

}  // namespace kestro
