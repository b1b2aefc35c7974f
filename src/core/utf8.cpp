// UTF-8 encoder and the two decoders, over one shared sequence check that
// works on 64-bit lengths so long texts are never truncated.
#include "core/utf8.h"

namespace kestro {

namespace {

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence at p with avail bytes readable (avail >= 1). Returns
// its byte count (1..4) and the code point, or 0 when ill-formed or cut off.
inline uint32_t DecodeSequence(const uint8_t* p, uint64_t avail, uint32_t* code_point) {
  uint8_t lead = p[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  // min is the smallest code point that needs n bytes; the check after the loop uses it to refuse
  // a value spelled with more bytes than necessary.
  uint32_t n;
  uint32_t cp;
  uint32_t min;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;  // a continuation byte in lead position, or 0xF8..0xFF
  }
  // Must come before the loop, which reads p[1] to p[n - 1] without testing avail again.
  if (avail < n) return 0;
  for (uint32_t i = 1; i < n; i++) {
    if (!IsContinuation(p[i])) return 0;
    // Each trailing byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Bit patterns alone let bad values through: C0 80 decodes to 0, below its min of 0x80, and F4
  // 90 80 80 decodes to 0x110000, above the maximum.
  if (cp < min || cp > UTF8_MAX_CODE_POINT || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return n;
}

}  // namespace

int Utf8Encode(uint32_t code_point, char out[5]) {
  uint8_t* o = reinterpret_cast<uint8_t*>(out);
  if (code_point < 0x80) {
    o[0] = static_cast<uint8_t>(code_point);
    o[1] = 0;
    return 1;
  }
  if (code_point < 0x800) {
    o[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
    o[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    o[2] = 0;
    return 2;
  }
  if (code_point < 0x10000) {
    // Surrogates fall only in the three-byte range, so this is the one branch that tests for them,
    // and it does so before out is touched.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
    o[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
    o[1] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    o[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    o[3] = 0;
    return 3;
  }
  if (code_point > UTF8_MAX_CODE_POINT) return 0;
  // U+1F600 splits into 0, 0x1F, 0x18 and 0, which gives F0 9F 98 80.
  o[0] = static_cast<uint8_t>(0xF0 | (code_point >> 18));
  o[1] = static_cast<uint8_t>(0x80 | ((code_point >> 12) & 0x3F));
  o[2] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
  o[3] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
  o[4] = 0;
  return 4;
}

int Utf8DecodeAt(const char* text, int32_t length, int32_t offset, uint32_t* code_point,
                 uint32_t* byte_length) {
  // Passing these tests means length - offset is at least 1, which DecodeSequence requires and
  // which keeps the cast to unsigned from wrapping.
  if (!text || offset < 0 || offset >= length) return 0;
  uint32_t cp;
  uint32_t n = DecodeSequence(reinterpret_cast<const uint8_t*>(text) + offset,
                              static_cast<uint64_t>(length - offset), &cp);
  if (!n) return 0;
  *code_point = cp;
  *byte_length = n;
  return 1;
}

int Utf8DecodeOne(const char* bytes, int32_t available, uint32_t* code_point, uint64_t* byte_length) {
  if (!bytes || available <= 0) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  uint8_t lead = p[0];
  // Leads and second-byte ranges of the well-formed sequences.
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  // An ASCII lead has no second byte to check. C0 and C1 could only start overlong forms, and
  // leads above F4 only values past U+10FFFF. The narrowed bounds exclude overlong forms after E0
  // and F0, surrogates after ED and values too large after F4.
  if (lead >= 0x80) {
    if (lead < 0xC2 || lead > 0xF4) return 0;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (available < 2 || p[1] < lo || p[1] > hi) return 0;
  }
  uint32_t cp;
  uint32_t n = DecodeSequence(p, static_cast<uint64_t>(available), &cp);
  if (!n) return 0;
  *code_point = cp;
  *byte_length = n;
  return 1;
}

int64_t Utf8Length(const char* text, uint64_t length) {
  // Null text is accepted with length 0 and counts as 0 code points.
  if (length && !text) return -1;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  int64_t count = 0;
  uint64_t offset = 0;
  while (offset < length) {
    uint32_t cp;
    uint32_t n = DecodeSequence(p + offset, length - offset, &cp);
    if (!n) return -1;
    // n never exceeds the bytes left, so offset cannot pass length and the subtraction above
    // cannot wrap.
    offset += n;
    count++;
  }
  return count;
}

int64_t Utf8CharToByteOffset(const char* text, int64_t length, int32_t n) {
  if (n < 0 || length < 0 || (length && !text)) return -1;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  uint64_t end = static_cast<uint64_t>(length);
  uint64_t offset = 0;
  for (int32_t k = 0; k < n; k++) {
    // Reached only when another character is still wanted. For the bytes C3 A9 21, n = 2 leaves
    // the loop with offset 3, while n = 3 fails here.
    if (offset >= end) return -1;
    uint32_t cp;
    uint32_t len = DecodeSequence(p + offset, end - offset, &cp);
    if (!len) return -1;
    offset += len;
  }
  return static_cast<int64_t>(offset);
}

}  // namespace kestro
