// The .ksc package reader: the file format of compiled packages (a 192-byte
// header, an optional table of carried dependencies, a main section with a
// string pool and the serialised top-level chunk), the bounded cursor that
// every read goes through, and the loaders that turn a package image into a
// validated, linked top-level chunk.
//
// All multi-byte fields are little-endian; offsets count from the start of
// the file. Nothing in the system writes packages. VM thread only: the
// string pool is process-wide while one main section is read.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct Chunk;

inline constexpr uint32_t BYTECODE_HEADER_SIZE = 192;
inline constexpr uint32_t BYTECODE_MAGIC = 0x3254534Bu;           // "KST2"
inline constexpr uint32_t BYTECODE_FORMAT_VERSION = 0x01000300u;  // 1.0.3.0
inline constexpr uint32_t BYTECODE_FLAG_BUNDLE = 0x1;             // carries dependencies
inline constexpr uint8_t CHUNK_RECORD_MARKER = 0xA5;
inline constexpr uint16_t CHUNK_FLAG_DEBUG_NAMES = 0x1;
inline constexpr uint16_t CHUNK_FLAG_JIT_IR = 0x2;
inline constexpr uint32_t PACKAGE_MAX_SECTION_BYTES = 0xA00000;   // main section, code and IR
inline constexpr uint32_t PACKAGE_MAX_STRING_BYTES = 0x10000000;  // exclusive for strings
inline constexpr uint32_t PACKAGE_MAX_ITEMS = 10000000;           // exclusive for arrays and objects
inline constexpr int32_t PACKAGE_MAX_DEPTH = 64;                  // values and chunks nested
inline constexpr uint32_t VALUE_TAG_POOLED_STRING = 0xFFFFFF01u;
// Offsets of the signature fields in the header.
inline constexpr uint32_t HEADER_SIG_ALG_OFFSET = 82;
inline constexpr uint32_t HEADER_SIGNER_KEY_OFFSET = 84;
inline constexpr uint32_t HEADER_SIGNATURE_OFFSET = 116;
inline constexpr uint32_t HEADER_SIGNATURE_END = 180;

// The parsed header: the file's fields in order, without the skipped bytes.
struct BytecodeHeader {
  uint32_t magic;
  uint32_t module_version;  // packed a.b.c.d, a in the top byte
  uint32_t format_version;
  char module_name[32];     // NUL-terminated (byte 31 forced to NUL)
  uint32_t flags;           // BYTECODE_FLAG_*
  uint64_t reserved;
  uint32_t regions[6];      // r0 start and r5 end of the main section
  uint8_t sig_alg;          // 0 none, 2 EdDSA
  uint8_t signer_key[32];
  uint8_t signature[64];
};

// The cursor over a package image. Once `failed` is set every read yields
// zeros and prints nothing more; callers read a whole structure and test
// the flag once.
struct BytecodeReader {
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
  uint32_t failed;
};

// ---- Cursor ------------------------------------------------------------------
// A read of n bytes with fewer left logs "Unexpected end of buffer while
// reading bytecode (%zu/%zu)\n" (position, size) the first time, sets
// failed and yields zeros. Reads of 0 bytes do nothing.
void ReaderReadBytes(BytecodeReader* r, void* out, uint64_t n);
// The next n bytes in place (advancing past them), or null after the same
// shortfall report; null for n = 0.
const uint8_t* ReaderTake(BytecodeReader* r, uint64_t n);
uint8_t ReaderReadU8(BytecodeReader* r);
uint16_t ReaderReadU16(BytecodeReader* r);
uint32_t ReaderReadU32(BytecodeReader* r);
uint64_t ReaderReadU64(BytecodeReader* r);
int64_t ReaderReadI64(BytecodeReader* r);
double ReaderReadF64(BytecodeReader* r);
// Past the end: "Skip out of bounds in bytecode buffer (%zu+%zu > %zu)\n".
void ReaderSkip(BytecodeReader* r, uint64_t n);
// Past the end: "Seek out of bounds in bytecode buffer (%zu > %zu)\n".
void ReaderSeek(BytecodeReader* r, uint64_t target);

// ---- Loading -------------------------------------------------------------------
// 1 when the image has at least 192 bytes and the header was parsed into
// *header; 0 otherwise.
int ReadBytecodeHeader(const uint8_t* image, uint64_t size, BytecodeHeader* header);

// The validated, linked top-level chunk of a package image, with its
// parsed header in *header; null after logging why (format, signer
// policy, regions, malformed records, validation). Nothing of a partly
// read chunk survives a refusal.
Chunk* LoadBytecodeBuffer(const uint8_t* image, uint64_t size, BytecodeHeader* header);
// The same for a file, read whole into memory once.
Chunk* LoadBytecodeFile(const char* path, BytecodeHeader* header);

// ---- Records (package_records.cpp) -------------------------------------------
// A main section at the cursor: the string pool, then the top-level chunk
// (depth 0). Null only when no chunk record could be allocated.
Chunk* ReadMainSection(BytecodeReader* r);
// A chunk record, validated and linked; never null but for lack of memory.
// The caller tests the cursor's failed flag and frees the chunk on failure.
Chunk* ReadChunk(BytecodeReader* r, int32_t depth);
// A value record as a new reference; nil with failed set on any error.
Value ReadValue(BytecodeReader* r, int32_t depth);

}  // namespace kestro
