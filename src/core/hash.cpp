// Hashes, checksums, digests and the secure random entry points. The CRC-32
// table is built on first use; the SHA-256 hex text lives in one static
// buffer. Everything else is a pure computation over the caller's bytes.
#include "core/hash.h"

#include <bit>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "platform/crc32c.h"
#include "platform/secure_random.h"

namespace kestro {
namespace {

// Reads through memcpy because p may have any alignment. The swap on big-endian hosts makes the
// hashes built on it the same on every machine.
inline uint64_t Load64Le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint32_t Load32Le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void Store32Le(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Each byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted left by
// 24 would not fit a signed int. Bytes 01 02 03 04 give 0x01020304.
inline uint32_t Load32Be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void Store32Be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// ---- xxHash ----------------------------------------------------------------

constexpr uint64_t kP64_1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP64_2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP64_3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP64_4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP64_5 = 0x27D4EB2F165667C5ull;

constexpr uint32_t kP32_1 = 0x9E3779B1u;
constexpr uint32_t kP32_2 = 0x85EBCA77u;
constexpr uint32_t kP32_3 = 0xC2B2AE3Du;
constexpr uint32_t kP32_4 = 0x27D4EB2Fu;
constexpr uint32_t kP32_5 = 0x165667B1u;

// One accumulator step; the arithmetic wraps modulo 2^64 by design. Xxh64 and Xxh64Merge also call
// it with acc 0 to scramble a single word before xoring it into the hash.
inline uint64_t Xxh64Round(uint64_t acc, uint64_t lane) {
  acc += lane * kP64_2;
  acc = std::rotl(acc, 31);
  return acc * kP64_1;
}

inline uint64_t Xxh64Merge(uint64_t acc, uint64_t lane) {
  acc ^= Xxh64Round(0, lane);
  return acc * kP64_1 + kP64_4;
}

inline uint32_t Xxh32Round(uint32_t acc, uint32_t lane) {
  acc += lane * kP32_2;
  acc = std::rotl(acc, 13);
  return acc * kP32_1;
}

// ---- SipHash ---------------------------------------------------------------

struct SipState {
  uint64_t v0, v1, v2, v3;
};

// One add-rotate-xor round. Each line reads what earlier lines wrote, so the statements cannot be
// reordered freely. It has no branch and no table lookup that depends on the data or the key.
inline void SipRound(SipState& s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

// ---- CRC-32 ----------------------------------------------------------------

uint32_t g_crc32_table[256];
// Set after all 256 entries are written; Crc32 tests it to decide whether to build the table.
uint32_t g_crc32_table_built;

// Entry i is the effect of eight single-bit steps on the byte i, lowest bit first. For i = 128,
// seven shifts bring it down to 1 and the eighth step leaves 0xEDB88320.
void BuildCrc32Table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    g_crc32_table[i] = crc;
  }
  g_crc32_table_built = 1;
}

// ---- BLAKE2s ---------------------------------------------------------------

constexpr uint32_t kBlake2sIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Each row is a permutation of 0..15, the order in which one round takes the message words, so
// each round uses every word exactly once.
constexpr uint8_t kBlake2sSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Mixes two message words into four state words. The second half repeats the first with y and the
// rotations 8 and 7, and each step depends on the one before.
inline void Blake2sG(uint32_t v[16], int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// ---- SHA-256 ---------------------------------------------------------------

constexpr uint32_t kSha256K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u,
};

constexpr uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// 64 digits and the terminating NUL; shared by all callers of Sha256Hex.
char g_sha256_hex[65];

}  // namespace

// ---- xxHash ----------------------------------------------------------------

uint64_t Xxh64(const void* data, uint64_t length, uint64_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t remaining = length;
  uint64_t h;
  // Four lanes consume 32-byte stripes and the loops below take the rest. An input of 45 bytes is
  // one stripe, then one 8-byte word, one 4-byte word and one single byte.
  if (remaining >= 32) {
    uint64_t v1 = seed + kP64_1 + kP64_2;
    uint64_t v2 = seed + kP64_2;
    uint64_t v3 = seed;
    uint64_t v4 = seed - kP64_1;
    do {
      v1 = Xxh64Round(v1, Load64Le(p));
      v2 = Xxh64Round(v2, Load64Le(p + 8));
      v3 = Xxh64Round(v3, Load64Le(p + 16));
      v4 = Xxh64Round(v4, Load64Le(p + 24));
      p += 32;
      remaining -= 32;
    } while (remaining >= 32);
    // The lanes get different rotations, so two lanes that trade values change the sum.
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h = Xxh64Merge(h, v1);
    h = Xxh64Merge(h, v2);
    h = Xxh64Merge(h, v3);
    h = Xxh64Merge(h, v4);
  } else {
    h = seed + kP64_5;
  }
  // Adds the full length, not what remains, so the stripes already consumed count too.
  h += length;
  while (remaining >= 8) {
    h ^= Xxh64Round(0, Load64Le(p));
    h = std::rotl(h, 27) * kP64_1 + kP64_4;
    p += 8;
    remaining -= 8;
  }
  // At most 7 bytes are left here, so a single 4-byte step is enough.
  if (remaining >= 4) {
    h ^= uint64_t{Load32Le(p)} * kP64_1;
    h = std::rotl(h, 23) * kP64_2 + kP64_3;
    p += 4;
    remaining -= 4;
  }
  while (remaining > 0) {
    h ^= uint64_t{*p} * kP64_5;
    h = std::rotl(h, 11) * kP64_1;
    ++p;
    --remaining;
  }
  // The final shifts and multiplications spread every input bit over the whole result; without
  // them the last bytes would be poorly mixed.
  h ^= h >> 33;
  h *= kP64_2;
  h ^= h >> 29;
  h *= kP64_3;
  h ^= h >> 32;
  return h;
}

uint64_t HashName(const char* name) { return Xxh64(name, BoundedStrlen(name), 0); }

uint32_t Xxh32(const void* data, uint64_t length, uint32_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t remaining = length;
  uint32_t h;
  // Same plan as Xxh64 with 4-byte lanes, but the lanes are only summed, with no merge step. An
  // input of 23 bytes is one 16-byte stripe, one word and three single bytes.
  if (remaining >= 16) {
    uint32_t v1 = seed + kP32_1 + kP32_2;
    uint32_t v2 = seed + kP32_2;
    uint32_t v3 = seed;
    uint32_t v4 = seed - kP32_1;
    do {
      v1 = Xxh32Round(v1, Load32Le(p));
      v2 = Xxh32Round(v2, Load32Le(p + 4));
      v3 = Xxh32Round(v3, Load32Le(p + 8));
      v4 = Xxh32Round(v4, Load32Le(p + 12));
      p += 16;
      remaining -= 16;
    } while (remaining >= 16);
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
  } else {
    h = seed + kP32_5;
  }
  // Only the low 32 bits of the length enter the hash.
  h += static_cast<uint32_t>(length);
  while (remaining >= 4) {
    h += Load32Le(p) * kP32_3;
    h = std::rotl(h, 17) * kP32_4;
    p += 4;
    remaining -= 4;
  }
  while (remaining > 0) {
    h += uint32_t{*p} * kP32_5;
    h = std::rotl(h, 11) * kP32_1;
    ++p;
    --remaining;
  }
  h ^= h >> 15;
  h *= kP32_2;
  h ^= h >> 13;
  h *= kP32_3;
  h ^= h >> 16;
  return h;
}

// ---- SipHash-2-4 -----------------------------------------------------------

uint64_t SipHash24(const void* data, uint64_t length, const uint8_t key[16]) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t k0 = Load64Le(key);
  uint64_t k1 = Load64Le(key + 8);
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull,
             k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
  uint64_t remaining = length;
  while (remaining >= 8) {
    uint64_t m = Load64Le(p);
    // Each word is xored into v3 before its two rounds and into v0 after them; the closing block
    // below follows the same pattern.
    s.v3 ^= m;
    SipRound(s);
    SipRound(s);
    s.v0 ^= m;
    p += 8;
    remaining -= 8;
  }
  // The closing block carries the low 8 bits of the length in its top byte and the 0 to 7 leftover
  // bytes below it. For 10 bytes the top byte is 0x0A and the last two bytes fill the low 16 bits.
  // It is processed even when nothing is left over.
  uint64_t last = length << 56;
  for (uint64_t i = 0; i < remaining; ++i) last |= uint64_t{p[i]} << (8 * i);
  s.v3 ^= last;
  SipRound(s);
  SipRound(s);
  s.v0 ^= last;
  // Marks the switch from input to finalisation, which runs four rounds instead of two.
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) SipRound(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ---- Checksums -------------------------------------------------------------

uint32_t Adler32(const void* data, uint64_t length) {
  constexpr uint32_t kMod = 65521;
  // 5552 is the most bytes whose sums cannot overflow 32 bits before reducing.
  constexpr uint64_t kChunk = 5552;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Starting at 1 makes leading zero bytes count, because b grows with each of them. Bytes 01 02
  // take a through 2 and 4 and b through 2 and 6, giving 0x00060004.
  uint32_t a = 1;
  uint32_t b = 0;
  while (length > 0) {
    uint64_t n = length < kChunk ? length : kChunk;
    length -= n;
    while (n-- > 0) {
      a += *p++;
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  // Both sums are below 65521 after the reduction, so each fits its 16-bit half.
  return (b << 16) | a;
}

uint8_t Crc8(const void* data, uint64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0;
  for (uint64_t i = 0; i < length; ++i) {
    crc ^= p[i];
    // Works from the highest bit down and masks to 8 bits after a xor; the other branch needs no
    // mask because the top bit is clear. A lone byte 0x01 shifts up to 0x80, and the eighth step
    // gives 0x07.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80u) ? ((crc << 1) ^ 0x07u) & 0xFFu : crc << 1;
  }
  return static_cast<uint8_t>(crc);
}

uint16_t Crc16(const void* data, uint64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0;
  for (uint64_t i = 0; i < length; ++i) {
    crc ^= p[i];
    // Works from the lowest bit, so the polynomial is in reflected form. A lone byte 0x80 shifts
    // down to 1 in seven steps, and the eighth gives 0xA001.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  return static_cast<uint16_t>(crc);
}

uint32_t Crc32(const void* data, uint64_t length) {
  // The full path would also give 0 here, as the complement of the initial value; returning early
  // avoids building the table.
  if (length == 0) return 0;
  if (!g_crc32_table_built) BuildCrc32Table();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  // One lookup stands for the eight bit steps of a byte: the low byte of crc ^ p[i] selects the
  // entry, and the other three bytes move down.
  for (uint64_t i = 0; i < length; ++i) crc = (crc >> 8) ^ g_crc32_table[(crc ^ p[i]) & 0xFFu];
  return ~crc;
}

uint32_t Crc32c(const void* data, uint64_t length) {
  if (length == 0) return 0;
  return Crc32cHardwareAvailable() ? Crc32cHardware(data, length) : Crc32cTable(data, length);
}

// ---- BLAKE2s-256 -----------------------------------------------------------

void Blake2sCompress(uint32_t h[8], const uint8_t block[64], uint32_t t0, uint32_t t1,
                     uint32_t f0) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32Le(block + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kBlake2sIv[i];
  }
  // The byte counter and the last-block flag go into the state, so equal blocks at different
  // positions, or in the final position, compress differently.
  v[12] ^= t0;
  v[13] ^= t1;
  v[14] ^= f0;
  for (const uint8_t* s : kBlake2sSigma) {
    // The first four calls mix the columns of the 4x4 state and the next four its diagonals.
    // Within each group the calls touch separate words; the second group must follow the first.
    Blake2sG(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    Blake2sG(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    Blake2sG(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    Blake2sG(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    Blake2sG(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    Blake2sG(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    Blake2sG(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    Blake2sG(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // Folds both halves of the working state into the old chaining value, which keeps the step from
  // being simply run backwards.
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

void Blake2sHash(uint8_t out[32], const void* data, uint64_t length) {
  uint32_t h[8];
  for (int i = 0; i < 8; ++i) h[i] = kBlake2sIv[i];
  // Parameter block: digest length 32, key length 0, fan-out 1, depth 1.
  h[0] ^= 0x01010020u;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t counter = 0;
  // Strictly greater, so that a full final block is left for the call that sets the last-block
  // flag. For 128 bytes the loop runs once and the other 64 bytes go through last.
  while (length > 64) {
    counter += 64;
    Blake2sCompress(h, p, static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), 0);
    p += 64;
    length -= 64;
  }
  // The last 1..64 bytes (or none, for the empty input), zero-padded.
  uint8_t last[64] = {};
  // An empty input may come with a null pointer, which memcpy does not allow even for zero bytes.
  if (length > 0) std::memcpy(last, p, length);
  // Counts real bytes without the padding: a 70-byte input ends with counter 70, which separates
  // it from the same input with zero bytes appended.
  counter += length;
  Blake2sCompress(h, last, static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                  0xFFFFFFFFu);
  for (int i = 0; i < 8; ++i) Store32Le(out + 4 * i, h[i]);
}

// ---- SHA-256 ---------------------------------------------------------------

void Sha256Init(Sha256Context* ctx) {
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->block_fill = 0;
  ctx->total_bits = 0;
  for (int i = 0; i < 8; ++i) ctx->state[i] = kSha256Init[i];
}

void Sha256Transform(Sha256Context* ctx, const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = Load32Be(block + 4 * i);
  // Expands the 16 message words to the 64 that the rounds use, each new word built from four
  // earlier ones.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    uint32_t choose = (e & f) ^ (~e & g);
    uint32_t t1 = h + sum1 + choose + kSha256K[i] + w[i];
    uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = sum0 + majority;
    // The variables shift down one place from the far end, so each is read before it is
    // overwritten; e needs the old d, and a is written last.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the old state back chains this block to the previous ones.
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  ctx->state[5] += f;
  ctx->state[6] += g;
  ctx->state[7] += h;
}

void Sha256Update(Sha256Context* ctx, const void* data, uint64_t length) {
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Completes a pending block first. With 60 bytes pending and 100 new ones, 4 fill the block, 64
  // are compressed straight from the input and 32 stay pending.
  if (ctx->block_fill > 0) {
    uint64_t room = 64 - ctx->block_fill;
    uint64_t take = length < room ? length : room;
    std::memcpy(ctx->block + ctx->block_fill, p, take);
    ctx->block_fill += static_cast<uint32_t>(take);
    p += take;
    length -= take;
    if (ctx->block_fill < 64) return;
    Sha256Transform(ctx, ctx->block);
    ctx->total_bits += 512;
    ctx->block_fill = 0;
  }
  while (length >= 64) {
    Sha256Transform(ctx, p);
    // Counts compressed blocks only; Sha256Final adds the bits still pending.
    ctx->total_bits += 512;
    p += 64;
    length -= 64;
  }
  if (length > 0) {
    // Any earlier partial block has been completed by now, so the tail starts at offset 0 and is
    // shorter than 64 bytes.
    std::memcpy(ctx->block, p, length);
    ctx->block_fill = static_cast<uint32_t>(length);
  }
}

void Sha256Final(Sha256Context* ctx, uint8_t out[32]) {
  uint32_t fill = ctx->block_fill;
  ctx->total_bits += uint64_t{fill} * 8;
  // Sha256Update leaves at most 63 bytes pending, so the marker byte has room.
  ctx->block[fill++] = 0x80;
  // The last 8 bytes of the final block hold the length, so the data and marker may take up to 56.
  // With 55 pending bytes everything fits in one block; with 56 the marker makes 57 and a second
  // block is needed.
  if (fill > 56) {
    std::memset(ctx->block + fill, 0, 64 - fill);
    Sha256Transform(ctx, ctx->block);
    fill = 0;
  }
  std::memset(ctx->block + fill, 0, 56 - fill);
  Store32Be(ctx->block + 56, static_cast<uint32_t>(ctx->total_bits >> 32));
  Store32Be(ctx->block + 60, static_cast<uint32_t>(ctx->total_bits));
  Sha256Transform(ctx, ctx->block);
  // state and total_bits keep their final values, so the context needs Sha256Init before it hashes
  // another message.
  ctx->block_fill = 0;
  for (int i = 0; i < 8; ++i) Store32Be(out + 4 * i, ctx->state[i]);
}

const char* Sha256Hex(const uint8_t digest[32]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    // High half first: the byte 0xA5 becomes "a5".
    g_sha256_hex[2 * i] = kDigits[digest[i] >> 4];
    g_sha256_hex[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  g_sha256_hex[64] = '\0';
  return g_sha256_hex;
}

// ---- Secure random ---------------------------------------------------------

int SecureRandomFill(void* buffer, uint64_t n) {
  // Tested before the pointer, so a null buffer with n = 0 counts as success.
  if (n == 0) return 1;
  if (buffer == nullptr) return 0;
  OsSecureRandom(buffer, n);
  return 1;
}

// Differs from SecureRandomFill in reporting a null buffer as a raised error rather than a return
// value, so callers must look for a pending error.
void RandomBytes(void* buffer, uint64_t n) {
  if (n == 0) return;
  if (buffer == nullptr) {
    RaiseError(ERR_RUNTIME);
    return;
  }
  OsSecureRandom(buffer, n);
}

// Runs the incremental steps in their required order on a context of its own, so it does not
// disturb a digest in progress elsewhere.
void Sha256(const void* data, uint64_t length, uint8_t out[32]) {
  Sha256Context ctx;
  Sha256Init(&ctx);
  Sha256Update(&ctx, data, length);
  Sha256Final(&ctx, out);
}

}  // namespace kestro
