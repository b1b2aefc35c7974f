// The Hash module: its table of 13 entries in bytecode order, the entries,
// streaming SHA-1 and SHA-512, and the hexadecimal helpers. Every other
// primitive is the core's (core/hash.h) or the crypto layer's BLAKE2b.
#include "lib/data/hash_module.h"

#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "platform/crypto.h"

namespace kestro {

namespace {

// Computes digests and checksums of script strings and blocks, and supplies the byte and
// hexadecimal helpers that the Crypto module also uses. An entry gets a bounded byte view from
// HashInput, runs a primitive over it, and returns an int or a string built by HexStringValue.
// SHA-1 and SHA-512 rest on two templates: StreamUpdate feeds whole blocks to a compress function,
// and StreamPad closes the message. Their contexts hold the chaining state, a partial block and
// the byte total, and go through Init, any number of Updates and one Final, in that order.
inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// n has to lie between 1 and 63 here, and between 1 and 31 in Rotl32: with 0 the opposite shift
// would be as wide as the type, which is undefined. The callers pass constants within these
// ranges.
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
// Built byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of p: 01 02 03 04 reads as 0x01020304. The casts come first because a byte of 0x80 or more,
// shifted by 24, would not fit an int.
inline uint32_t Load32Be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t Load64Be(const uint8_t* p) { return (uint64_t(Load32Be(p)) << 32) | Load32Be(p + 4); }
inline void Store32Be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void Store64Be(uint8_t* p, uint64_t v) {
  Store32Be(p, uint32_t(v >> 32));
  Store32Be(p + 4, uint32_t(v));
}

// One SHA-1 round: e += rotl(a, 5) + f + k + w; b = rotl(b, 30); the
// callers rotate the roles of a..e instead of moving the values.
#define KESTRO_SHA1_ROUND(a, b, c, d, e, f, k, w) \
  do {                                           \
    e += Rotl32(a, 5) + (f) + (k) + (w);          \
    b = Rotl32(b, 30);                            \
  } while (0)

void Sha1Compress(uint32_t state[5], const uint8_t block[64]) {
  // The message schedule rolls through 16 words, each computed in the round
  // that needs it (a whole 80-word expansion up front vectorises into
  // store-forwarding stalls).
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = Load32Be(block + 4 * i);
  // Gives the schedule word of round i and, from round 16 on, overwrites a slot with it. For i =
  // 16 it mixes slots 13, 8, 2 and 0 and stores into slot 0, whose old word no later round needs.
  // It must therefore run once per round in rising order, which holds because the round macro uses
  // its w argument a single time.
  auto word = [&w](int i) -> uint32_t {
    if (i < 16) return w[i];
    const uint32_t x = Rotl32(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
    w[i & 15] = x;
    return x;
  };
  // Working copies, because the old state has to survive until it is added back at the end.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // Five rounds per step, so the roles come back to a..e after each step.
#define KESTRO_SHA1_STEP(F, K, i)                              \
  KESTRO_SHA1_ROUND(a, b, c, d, e, F(b, c, d), K, word(i));     \
  KESTRO_SHA1_ROUND(e, a, b, c, d, F(a, b, c), K, word(i + 1)); \
  KESTRO_SHA1_ROUND(d, e, a, b, c, F(e, a, b), K, word(i + 2)); \
  KESTRO_SHA1_ROUND(c, d, e, a, b, F(d, e, a), K, word(i + 3)); \
  KESTRO_SHA1_ROUND(b, c, d, e, a, F(c, d, e), K, word(i + 4))
// Choice: a bit comes from y where x has a 1, and from z where x has a 0.
#define KESTRO_SHA1_CH(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define KESTRO_SHA1_PARITY(x, y, z) ((x) ^ (y) ^ (z))
// Majority: a bit takes the value that at least two of the three inputs have, so 1, 0, 1 gives 1.
#define KESTRO_SHA1_MAJ(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
  // Four phases of 20 rounds, each with its own function and constant. i advances by 5 because one
  // step runs five rounds and uses words i to i + 4.
  for (int i = 0; i < 20; i += 5) { KESTRO_SHA1_STEP(KESTRO_SHA1_CH, 0x5A827999u, i); }
  for (int i = 20; i < 40; i += 5) { KESTRO_SHA1_STEP(KESTRO_SHA1_PARITY, 0x6ED9EBA1u, i); }
  for (int i = 40; i < 60; i += 5) { KESTRO_SHA1_STEP(KESTRO_SHA1_MAJ, 0x8F1BBCDCu, i); }
  for (int i = 60; i < 80; i += 5) { KESTRO_SHA1_STEP(KESTRO_SHA1_PARITY, 0xCA62C1D6u, i); }
#undef KESTRO_SHA1_MAJ
#undef KESTRO_SHA1_PARITY
#undef KESTRO_SHA1_CH
#undef KESTRO_SHA1_STEP
  // Adding the old state, modulo 2^32, chains this block to the ones before it and keeps the
  // rounds from simply being run backwards.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}
#undef KESTRO_SHA1_ROUND

// One constant per round, indexed by the round number in Sha512Compress. Values and order are
// fixed by the SHA-512 standard; a changed digit would give digests that no other implementation
// agrees with.
constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

void Sha512Compress(uint64_t state[8], const uint8_t block[128]) {
  uint64_t w[80];
  for (int i = 0; i < 16; i++) w[i] = Load64Be(block + 8 * i);
  // A word depends on four earlier ones, for instance w[16] on w[0], w[1], w[9] and w[14], so the
  // loop has to run upwards. The last term of s0 and s1 is a plain shift, not a rotation. The sums
  // wrap modulo 2^64, as intended by the algorithm.
  for (int i = 16; i < 80; i++) {
    const uint64_t s0 = Rotr64(w[i - 15], 1) ^ Rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    const uint64_t s1 = Rotr64(w[i - 2], 19) ^ Rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 80; i++) {
    // Both sums are taken from the old a to h before any of them moves.
    const uint64_t t1 = h + (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)) + ((e & f) ^ (~e & g)) + kSha512K[i] + w[i];
    const uint64_t t2 = (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    // The moves run from h down to a so that each variable is read before it is overwritten. In
    // particular e needs the old d, and so is set before d takes c.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// Feeds bytes through a block buffer of N bytes: fills a pending partial
// block first, compresses whole blocks straight from the input, keeps the
// tail.
template <uint32_t N, class Ctx, class Compress>
void StreamUpdate(Ctx* ctx, const void* data, uint64_t length, Compress compress) {
  // Returning here keeps a null pointer with length 0 away from memcpy.
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ctx->total_bytes += length;
  // Example with N = 64, 60 bytes pending and 100 arriving: 4 complete the pending block, which is
  // compressed, the loop below takes the next 64 straight from the input, and the last 32 are
  // kept.
  if (ctx->block_fill) {
    const uint64_t take = length < N - ctx->block_fill ? length : N - ctx->block_fill;
    std::memcpy(ctx->block + ctx->block_fill, p, take);
    ctx->block_fill += static_cast<uint32_t>(take);
    p += take;
    length -= take;
    // The input ran out before the block was full, so its bytes wait for the next Update or for
    // StreamPad.
    if (ctx->block_fill < N) return;
    compress(ctx->state, ctx->block);
    ctx->block_fill = 0;
  }
  for (; length >= N; p += N, length -= N) compress(ctx->state, p);
  // The block buffer is empty at this point, so the tail goes to its front. Fewer than N bytes are
  // left, which keeps block_fill below N between calls.
  if (length) {
    std::memcpy(ctx->block, p, length);
    ctx->block_fill = static_cast<uint32_t>(length);
  }
}

// Appends 0x80, zeros and the big-endian bit length in the last `length_bytes`
// bytes of the final block.
template <uint32_t N, class Ctx, class Compress>
void StreamPad(Ctx* ctx, uint32_t length_bytes, Compress compress) {
  // The length field counts message bits alone: 3 bytes give 24. The padding below is written to
  // the block directly and does not change total_bytes.
  const uint64_t bits = ctx->total_bytes << 3;
  // There is room for this byte because StreamUpdate compresses a full block at once and does not
  // leave one pending.
  ctx->block[ctx->block_fill++] = 0x80;
  // When the marker leaves too little room for the length, the length moves to a block of its own.
  // With SHA-1, 55 pending bytes become 56 and the 8 length bytes still fit; 56 become 57, so 7
  // zeros finish this block and another follows.
  if (ctx->block_fill > N - length_bytes) {
    std::memset(ctx->block + ctx->block_fill, 0, N - ctx->block_fill);
    compress(ctx->state, ctx->block);
    ctx->block_fill = 0;
  }
  // Zeros up to the last 8 bytes. With the 16-byte length field of SHA-512 this also clears its
  // upper half, bytes 112 to 119.
  std::memset(ctx->block + ctx->block_fill, 0, N - 8 - ctx->block_fill);
  Store64Be(ctx->block + N - 8, bits);
  compress(ctx->state, ctx->block);
}

}  // namespace

// ---- SHA-1 and SHA-512 ---------------------------------------------------------------

void Sha1Init(Sha1Context* ctx) {
  static constexpr uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  // The block buffer itself needs no clearing, since block_fill says how much of it counts.
  ctx->block_fill = 0;
  ctx->total_bytes = 0;
  std::memcpy(ctx->state, kInit, sizeof kInit);
}
void Sha1Update(Sha1Context* ctx, const void* data, uint64_t length) {
  StreamUpdate<64>(ctx, data, length, Sha1Compress);
}
// Padding is done inside the context, so it cannot take more data afterwards without a new Init.
// The five state words go out big-endian as 20 bytes.
void Sha1Final(Sha1Context* ctx, uint8_t digest[20]) {
  StreamPad<64>(ctx, 8, Sha1Compress);
  for (int i = 0; i < 5; i++) Store32Be(digest + 4 * i, ctx->state[i]);
}

void Sha512Init(Sha512Context* ctx) {
  static constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                        0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                        0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  ctx->block_fill = 0;
  ctx->total_bytes = 0;
  std::memcpy(ctx->state, kInit, sizeof kInit);
}
void Sha512Update(Sha512Context* ctx, const void* data, uint64_t length) {
  StreamUpdate<128>(ctx, data, length, Sha512Compress);
}
void Sha512Final(Sha512Context* ctx, uint8_t digest[64]) {
  // The 128-bit length field: its high 64 bits are zero for any input here.
  StreamPad<128>(ctx, 16, Sha512Compress);
  // Eight words of 8 bytes each, so digest must have room for 64 bytes.
  for (int i = 0; i < 8; i++) Store64Be(digest + 8 * i, ctx->state[i]);
}

// The one-shot form of Init, Update and Final. bytes may be null when length is 0, because
// StreamUpdate then returns before using it.
void Sha1(const uint8_t* bytes, uint64_t length, uint8_t digest[20]) {
  Sha1Context ctx;
  Sha1Init(&ctx);
  Sha1Update(&ctx, bytes, length);
  Sha1Final(&ctx, digest);
}
void Sha512(const uint8_t* bytes, uint64_t length, uint8_t digest[64]) {
  Sha512Context ctx;
  Sha512Init(&ctx);
  Sha512Update(&ctx, bytes, length);
  Sha512Final(&ctx, digest);
}

// ---- Hexadecimal ------------------------------------------------------------------

int HexEncodeLower(const uint8_t* bytes, uint64_t n, char* out, uint64_t capacity) {
  static const char kDigits[] = "0123456789abcdef";
  // n bytes need 2n digits and a terminator. Dividing the capacity instead of doubling n avoids
  // overflow for a huge n, and the test for capacity 0 comes first because capacity - 1 would
  // wrap. A capacity of 10 takes 4 bytes. On refusal nothing is written.
  if (!out || capacity == 0 || n > (capacity - 1) / 2) return 0;
  for (uint64_t i = 0; i < n; i++) {
    // The high four bits come first, so the byte 0xA5 becomes a5.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * n] = '\0';
  return 1;
}

Value HexStringValue(const uint8_t* bytes, uint64_t n) {
  // 64 bytes fill this buffer exactly, 128 digits and the terminator. More than that makes
  // HexEncodeLower refuse, and the result is nil, so a longer output needs a larger buffer here.
  char text[2 * 64 + 1];  // the longest digest, 64 bytes
  if (!HexEncodeLower(bytes, n, text, sizeof text)) return NilValue();
  return MakeStringLazyHash(text, static_cast<uint32_t>(2 * n));
}

namespace {
inline int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Accepts exactly 2n digits of either case, with no prefix or spaces. It raises no error, leaving
// the caller to choose between an error and a false result. When a bad digit turns up, the bytes
// before it are already in out, so callers decoding secrets wipe the buffer on failure as well.
bool HexDecodeExact(Value text, uint8_t* out, uint64_t n) {
  if (!IsString(text)) return false;
  const HeapObject* o = AsObject(text);
  const uint8_t* s = reinterpret_cast<const uint8_t*>(StringText(o));
  // strnlen stops at a NUL inside the string, so such a text comes out too short and is refused.
  // An odd length can never equal 2n.
  if (strnlen(reinterpret_cast<const char*>(s), o->length) != 2 * n) return false;
  for (uint64_t i = 0; i < n; i++) {
    // For the digits 7 and f this gives 7 and 15, stored as 7 << 4 | 15, which is 127.
    const int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Gives a view, not a copy: data points into the string or block and holds while that value lives
// and is not resized. size is in bytes for both kinds, and element_size lets callers such as
// FixedBytes insist on one-byte elements. Other kinds leave the output untouched and raise
// nothing.
bool ReadByteInput(Value v, ByteInput* out) {
  if (IsString(v)) {
    const HeapObject* o = AsObject(v);
    *out = ByteInput{reinterpret_cast<const uint8_t*>(StringText(o)), o->length, 1};
    return true;
  }
  if (IsBlock(v)) {
    const HeapObject* o = AsObject(v);
    *out = ByteInput{BlockData(o), BlockByteSize(o), BlockElementSize(o)};
    return true;
  }
  return false;
}

// ---- Entries ---------------------------------------------------------------------------

namespace {

// 1 GiB, the same limit as kMaxHmacInput in the Crypto module but kept separately.
constexpr uint64_t kMaxHashInput = 0x40000000;

// The data argument's bytes; false with the error raised (wrong kind: 3;
// above 1 GiB: `too_large`).
bool HashInput(Value v, ByteInput* in, int32_t too_large) {
  if (!ReadByteInput(v, in)) {
    RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Hash input must be a string or block", v);
    return false;
  }
  if (in->size > kMaxHashInput) {
    RaiseError(too_large);
    return false;
  }
  return true;
}

// The int argument i into *out; false (out untouched) when it is absent or
// not an int.
inline bool IntArgument(const Value* args, int32_t argc, int32_t i, int64_t* out) {
  if (i >= argc || !IsInt(args[i])) return false;
  *out = ValueToInt(args[i]);
  return true;
}

// Entries whose result is an int computed from the bytes alone.
template <uint64_t (*F)(const uint8_t*, uint64_t)>
Value IntDigestEntry(Value* args, int32_t) {
  // args[0] is read without a look at argc, which relies on the one required argument given in
  // kEntries.
  ByteInput in;
  if (!HashInput(args[0], &in, ERR_RUNTIME)) return NilValue();
  return MakeInt(static_cast<int64_t>(F(in.data, in.size)));
}

// These wrappers bring the checksum functions to the one signature that IntDigestEntry takes as a
// template argument.
uint64_t Adler32Of(const uint8_t* p, uint64_t n) { return Adler32(p, n); }
uint64_t Crc8Of(const uint8_t* p, uint64_t n) { return Crc8(p, n); }
uint64_t Crc16Of(const uint8_t* p, uint64_t n) { return Crc16(p, n); }
uint64_t Crc32Of(const uint8_t* p, uint64_t n) { return Crc32(p, n); }
uint64_t Crc32cOf(const uint8_t* p, uint64_t n) { return Crc32c(p, n); }

// Entries whose result is a digest of N bytes in hexadecimal.
template <uint32_t N, void (*F)(const uint8_t*, uint64_t, uint8_t*)>
Value HexDigestEntry(Value* args, int32_t) {
  ByteInput in;
  if (!HashInput(args[0], &in, ERR_RUNTIME)) return NilValue();
  // F gets a bare pointer and cannot check the room, so N must equal the digest size of the
  // function it is paired with in kEntries.
  uint8_t digest[N];
  F(in.data, in.size, digest);
  return HexStringValue(digest, N);
}

void Sha256Of(const uint8_t* p, uint64_t n, uint8_t* out) {
  Sha256Context ctx;
  Sha256Init(&ctx);
  Sha256Update(&ctx, p, n);
  Sha256Final(&ctx, out);
}
// Blake2sHash takes the output first, so the arguments change places here.
void Blake2sOf(const uint8_t* p, uint64_t n, uint8_t* out) { Blake2sHash(out, p, n); }
void Sha1Of(const uint8_t* p, uint64_t n, uint8_t* out) { Sha1(p, n, out); }
void Sha512Of(const uint8_t* p, uint64_t n, uint8_t* out) { Sha512(p, n, out); }

Value HashBlake2b(Value* args, int32_t argc) {
  ByteInput in;
  if (!HashInput(args[0], &in, ERR_RUNTIME)) return NilValue();
  int64_t size = 32;
  // An absent or non-int size keeps the default of 32 and skips the range test. A given 0 or 65
  // raises the error.
  if (IntArgument(args, argc, 1, &size) && (size < 1 || size > 64)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  uint8_t digest[64];
  // The buffer holds the largest size, and just the first size bytes are filled and printed.
  // BLAKE2b mixes the size into its start state, so a 32-byte digest is not the front half of the
  // 64-byte one.
  crypto_blake2b(digest, static_cast<size_t>(size), in.data, in.size);
  return HexStringValue(digest, static_cast<uint64_t>(size));
}

Value HashXxhash32(Value* args, int32_t argc) {
  ByteInput in;
  if (!HashInput(args[0], &in, ERR_RUNTIME)) return NilValue();
  int64_t seed = 0;
  // The return value is not needed: without an int argument the seed stays 0.
  IntArgument(args, argc, 1, &seed);
  // The low 32 bits of the seed count, so -1 becomes 0xFFFFFFFF and 2^32 + 5 acts like 5.
  return MakeInt(Xxh32(in.data, in.size, static_cast<uint32_t>(seed)));
}

Value HashXxhash64(Value* args, int32_t argc) {
  ByteInput in;
  if (!HashInput(args[0], &in, ERR_RUNTIME)) return NilValue();
  int64_t seed = 0;
  IntArgument(args, argc, 1, &seed);
  // The casts keep the bit patterns: a negative seed is used as its unsigned form, and a hash of
  // 2^63 or more comes back as a negative int.
  return MakeInt(static_cast<int64_t>(Xxh64(in.data, in.size, static_cast<uint64_t>(seed))));
}

Value HashSipHash24(Value* args, int32_t) {
  ByteInput in;
  // Differs from the other entries in two ways: failure gives the int 0 instead of nil, and input
  // that is too large raises the invalid argument error instead of the runtime one.
  if (!HashInput(args[0], &in, ERR_INVALID_ARGUMENTS)) return MakeInt(0);
  // The key must be a string of 16 raw bytes, not hexadecimal digits, and a block is not accepted.
  // The kind is tested first because AsObject is applied to the value right after.
  if (!IsString(args[1]) || AsObject(args[1])->length != 16) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return MakeInt(0);
  }
  const uint8_t* key = reinterpret_cast<const uint8_t*>(StringText(AsObject(args[1])));
  return MakeInt(static_cast<int64_t>(SipHash24(in.data, in.size, key)));
}

constexpr uint32_t SB = TYPE_STRING | TYPE_BLOCK;
constexpr TypeSignature kHex = {TYPE_STRING, {SB}, 0};
constexpr TypeSignature kHexInt = {TYPE_STRING, {SB, TYPE_INT}, 0};
constexpr TypeSignature kInt = {TYPE_INT, {SB}, 0};
constexpr TypeSignature kIntInt = {TYPE_INT, {SB, TYPE_INT}, 0};
constexpr TypeSignature kIntKey = {TYPE_INT, {SB, TYPE_STRING}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
constexpr uint32_t PURE_HEAP = BUILTIN_JIT_PURE | BUILTIN_JIT_HEAP_RESULT;

// Positions are bytecode indexes and pair with kNames, so new entries go at the end of both.
// Entries 1, 3 and 9 take one optional int, the digest size or the seed.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(HexDigestEntry<32, Sha256Of>, 1, 0, PURE_HEAP, &kHex),   // 0
    BuiltinFunctionEntry(HashBlake2b, 1, 1, PURE_HEAP, &kHexInt),                 // 1
    BuiltinFunctionEntry(HexDigestEntry<32, Blake2sOf>, 1, 0, PURE_HEAP, &kHex),  // 2
    BuiltinFunctionEntry(HashXxhash32, 1, 1, PURE, &kIntInt),                     // 3
    BuiltinFunctionEntry(IntDigestEntry<Adler32Of>, 1, 0, PURE, &kInt),           // 4
    BuiltinFunctionEntry(IntDigestEntry<Crc8Of>, 1, 0, PURE, &kInt),              // 5
    BuiltinFunctionEntry(IntDigestEntry<Crc16Of>, 1, 0, PURE, &kInt),             // 6
    BuiltinFunctionEntry(IntDigestEntry<Crc32Of>, 1, 0, PURE, &kInt),             // 7
    BuiltinFunctionEntry(IntDigestEntry<Crc32cOf>, 1, 0, PURE, &kInt),            // 8
    BuiltinFunctionEntry(HashXxhash64, 1, 1, PURE, &kIntInt),                     // 9
    BuiltinFunctionEntry(HashSipHash24, 2, 0, PURE, &kIntKey),                    // 10
    BuiltinFunctionEntry(HexDigestEntry<20, Sha1Of>, 1, 0, PURE_HEAP, &kHex),     // 11
    BuiltinFunctionEntry(HexDigestEntry<64, Sha512Of>, 1, 0, PURE_HEAP, &kHex),   // 12
};

constexpr const char* kNames[] = {"Sha256", "Blake2b", "Blake2s", "Xxhash32", "Adler32", "Crc8",  "Crc16",
                                  "Crc32",  "Crc32c",  "Xxhash64", "SipHash24", "Sha1",   "Sha512"};
// These check the two counts against 13, not that names and functions line up.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 13);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 13);

}  // namespace

const BuiltinModule HashModule = {"Hash", kEntries, kNames, 13};

}  // namespace kestro
