// The Stream module's entry functions, by the file that owns them, for the
// module table (stream_module.cpp). Each follows the built-in calling
// convention; a stream argument that is not a stream (nil included) acts
// as a closed stream.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

// Files, pipes and standard streams (stream_files.cpp).
Value StreamOpen(Value* args, int32_t argc);
Value StreamClose(Value* args, int32_t argc);
Value StreamFlush(Value* args, int32_t argc);
Value StreamIsOpen(Value* args, int32_t argc);
Value StreamSeek(Value* args, int32_t argc);
Value StreamTell(Value* args, int32_t argc);
Value StreamSize(Value* args, int32_t argc);
Value StreamTruncate(Value* args, int32_t argc);
Value StreamPeek(Value* args, int32_t argc);
Value StreamPipe(Value* args, int32_t argc);
Value StreamStdin(Value* args, int32_t argc);
Value StreamStdout(Value* args, int32_t argc);
Value StreamStderr(Value* args, int32_t argc);
Value StreamLastError(Value* args, int32_t argc);

// Whole-stream, line and block reads and writes (stream_transfer.cpp).
Value StreamReadString(Value* args, int32_t argc);
Value StreamWriteString(Value* args, int32_t argc);
Value StreamWriteAll(Value* args, int32_t argc);
Value StreamReadLine(Value* args, int32_t argc);
Value StreamReadBytes(Value* args, int32_t argc);
Value StreamWriteBytes(Value* args, int32_t argc);
Value StreamCopy(Value* args, int32_t argc);
Value StreamReadAll(Value* args, int32_t argc);

// The binary codecs (stream_codecs.cpp), one member table: name, width in
// bytes (0 for the varints), operation.
#define KESTRO_STREAM_CODECS(X) \
  X(ReadByte, 1, CODEC_READ_UNSIGNED) \
  X(WriteByte, 1, CODEC_WRITE_INT)    \
  X(ReadU8, 1, CODEC_READ_UNSIGNED)   \
  X(ReadU16, 2, CODEC_READ_UNSIGNED)  \
  X(ReadU32, 4, CODEC_READ_UNSIGNED)  \
  X(ReadU64, 8, CODEC_READ_UNSIGNED)  \
  X(WriteU8, 1, CODEC_WRITE_ONCE)     \
  X(WriteU16, 2, CODEC_WRITE_INT)     \
  X(WriteU32, 4, CODEC_WRITE_INT)     \
  X(WriteU64, 8, CODEC_WRITE_INT)     \
  X(ReadI8, 1, CODEC_READ_SIGNED)     \
  X(ReadI16, 2, CODEC_READ_SIGNED)    \
  X(ReadI32, 4, CODEC_READ_SIGNED)    \
  X(ReadI64, 8, CODEC_READ_SIGNED)    \
  X(ReadF32, 4, CODEC_READ_FLOAT)     \
  X(ReadF64, 8, CODEC_READ_FLOAT)     \
  X(WriteF32, 4, CODEC_WRITE_FLOAT)   \
  X(WriteF64, 8, CODEC_WRITE_FLOAT)   \
  X(ReadVarint, 0, CODEC_READ_VARINT) \
  X(WriteVarint, 0, CODEC_WRITE_VARINT)

#define KESTRO_STREAM_CODEC_DECLARE(name, width, operation) Value Stream##name(Value* args, int32_t argc);
KESTRO_STREAM_CODECS(KESTRO_STREAM_CODEC_DECLARE)
#undef KESTRO_STREAM_CODEC_DECLARE

}  // namespace kestro
