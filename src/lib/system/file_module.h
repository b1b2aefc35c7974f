// The File built-in module (module 12): thirty functions that read and
// write whole files as text, bytes or lines, walk lines through a callback,
// copy, move, delete, link, time-stamp and hash files, report metadata and
// replace files atomically; five of them have background variants.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule FileModule;

inline constexpr uint64_t MAX_FILE_TEXT = 0x10000000;
inline constexpr uint64_t MAX_FILE_BYTES = 0x7FFFFFFF;

// Reads the whole open file (not a directory) of at most `limit` bytes into
// a new malloc buffer of size + 1 bytes, NUL-terminated; false when it
// cannot be measured, is too large, or reads short. Any thread.
bool ReadWholeFile(FILE* file, uint64_t limit, char** data, uint64_t* size);

// The background entries (file_async.cpp).
Value FileReadTextAsync(Value* args, int32_t argc);
Value FileReadAllBytesAsync(Value* args, int32_t argc);
Value FileWriteTextAsync(Value* args, int32_t argc);
Value FileCopyAsync(Value* args, int32_t argc);
Value FileSha256Async(Value* args, int32_t argc);

// A new block of n one-byte elements holding the bytes (one allocated byte
// and count 0 for n = 0); nil when it cannot be made. VM thread.
Value BlockOfBytes(const uint8_t* bytes, uint64_t n);
// The digest as 64 lower-case hex digits, or raw as a 32-byte block.
Value DigestValue(const uint8_t digest[32], bool raw);

}  // namespace kestro
