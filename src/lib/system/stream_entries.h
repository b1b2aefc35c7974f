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

// Sockets (stream_sockets.cpp), serial ports (stream_serial.cpp) and the
// asynchronous entries (stream_async.cpp).
Value StreamConnect(Value* args, int32_t argc);
Value StreamListen(Value* args, int32_t argc);
Value StreamAccept(Value* args, int32_t argc);
Value StreamSetTimeout(Value* args, int32_t argc);
Value StreamSendFile(Value* args, int32_t argc);
Value StreamShutdown(Value* args, int32_t argc);
Value StreamPeerAddr(Value* args, int32_t argc);
Value StreamLocalAddr(Value* args, int32_t argc);
Value StreamSetNoDelay(Value* args, int32_t argc);
Value StreamSetKeepAlive(Value* args, int32_t argc);
Value StreamOpenSerial(Value* args, int32_t argc);
Value StreamConnectAsync(Value* args, int32_t argc);
Value StreamReadAsync(Value* args, int32_t argc);
Value StreamReadLineAsync(Value* args, int32_t argc);
Value StreamWriteAsync(Value* args, int32_t argc);
Value StreamWaitReadable(Value* args, int32_t argc);

// TLS streams (stream_tls.cpp).
Value StreamConnectTls(Value* args, int32_t argc);
Value StreamConnectTlsAsync(Value* args, int32_t argc);
Value StreamAcceptTls(Value* args, int32_t argc);
Value StreamTlsServerAvailable(Value* args, int32_t argc);
Value StreamTlsLastError(Value* args, int32_t argc);
Value StreamTlsPeerCert(Value* args, int32_t argc);

// What Connect and ConnectAsync share: the socket type of "tcp" or "udp"
// (-1 for anything else); the checked arguments (error 3 for a port outside
// 1..65535, tested first, or another protocol), with the host's first bytes
// and the port as text; false when they cannot be used.
int SocketTypeOf(Value protocol);
bool CheckConnectArguments(Value* args, int* type, char* host, uint64_t host_size, char* port);
// Resolves host and port and connects to the first address that takes the
// connection, blocking: a close-on-exec socket, or -1. Any thread.
int ConnectSocket(const char* host, const char* port, int type);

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
