// The Hash built-in module (module 3): thirteen digests, checksums and
// non-cryptographic hashes over the bytes of a string or a block, and the
// pieces the Crypto module shares with it: streaming SHA-1 and SHA-512,
// the lower-case hexadecimal encoder, the exact-length hexadecimal decoder
// and the reading of a string or block argument as bytes.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

// The module record: 13 functions, no constants, in bytecode order.
extern const BuiltinModule HashModule;

// ---- SHA-1 and SHA-512 (FIPS 180-4), streaming --------------------------------
struct Sha1Context {
  uint8_t block[64];
  uint32_t block_fill;
  uint64_t total_bytes;
  uint32_t state[5];
};
void Sha1Init(Sha1Context* ctx);
void Sha1Update(Sha1Context* ctx, const void* data, uint64_t length);
void Sha1Final(Sha1Context* ctx, uint8_t digest[20]);

struct Sha512Context {
  uint8_t block[128];
  uint32_t block_fill;
  uint64_t total_bytes;  // inputs stay far below 2^61 bytes
  uint64_t state[8];
};
void Sha512Init(Sha512Context* ctx);
void Sha512Update(Sha512Context* ctx, const void* data, uint64_t length);
void Sha512Final(Sha512Context* ctx, uint8_t digest[64]);

// One-shot digests.
void Sha1(const uint8_t* bytes, uint64_t length, uint8_t digest[20]);
void Sha512(const uint8_t* bytes, uint64_t length, uint8_t digest[64]);

// ---- Hexadecimal ---------------------------------------------------------------
// Writes 2n lower-case digits and a NUL; 0 (nothing written) when 2n + 1
// exceeds the capacity, else 1.
int HexEncodeLower(const uint8_t* bytes, uint64_t n, char* out, uint64_t capacity);
// The digits of n bytes as a new string (nil with an error pending when it
// cannot be made).
Value HexStringValue(const uint8_t* bytes, uint64_t n);
// Decodes a string value that holds exactly 2n hexadecimal digits of
// either case before its first NUL into out[n]; false (out untouched
// beyond what was decoded) for anything else, nil and non-strings
// included.
bool HexDecodeExact(Value text, uint8_t* out, uint64_t n);

// ---- Byte inputs ---------------------------------------------------------------
// The bytes of a string (its stored length) or a block (count x element
// size). `element_size` is 1 for strings.
struct ByteInput {
  const uint8_t* data;
  uint64_t size;
  uint32_t element_size;
};
// False for any value that is neither a string nor a block.
bool ReadByteInput(Value v, ByteInput* out);

}  // namespace kestro
