// UTF-8 encoding and decoding over texts with explicit lengths (no NUL
// needed). Both decoders accept exactly the well-formed sequences: no
// overlong forms, no surrogates, nothing above U+10FFFF. Utf8DecodeAt
// works by offset inside a text (strings, printing); Utf8DecodeOne checks
// the lead and second byte by range first (lexer, Char built-ins). The
// outputs of a decoder are written only when it returns 1.
#pragma once

#include <cstdint>

namespace kestro {

inline constexpr uint32_t UTF8_MAX_CODE_POINT = 0x10FFFF;

// Writes the 1 to 4 bytes of the code point and a NUL into out; returns the
// byte count, or 0 and writes nothing for a surrogate (U+D800..U+DFFF) or a
// value above U+10FFFF.
int Utf8Encode(uint32_t code_point, char out[5]);

// 1 and the character at byte offset of text[0, length), or 0 for an offset
// outside the text or an ill-formed or cut-off sequence there.
int Utf8DecodeAt(const char* text, int32_t length, int32_t offset, uint32_t* code_point,
                 uint32_t* byte_length);

// 1 and the character at the start of bytes (available bytes readable), or
// 0 for null bytes, nothing available or an ill-formed or cut-off sequence.
int Utf8DecodeOne(const char* bytes, int32_t available, uint32_t* code_point, uint64_t* byte_length);

// Number of code points of text[0, length), or -1 when it is not valid UTF-8.
int64_t Utf8Length(const char* text, uint64_t length);

// Byte offset of code point n (0-based) of text[0, length); n equal to the
// count gives length. -1 for n < 0, n above the count, or ill-formed text
// before code point n.
int64_t Utf8CharToByteOffset(const char* text, int64_t length, int32_t n);

}  // namespace kestro
