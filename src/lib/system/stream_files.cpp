// The Stream entries for files, pipes and the standard streams: opening,
// closing, flushing, positions and sizes, Peek, and LastError. Every
// descriptor made here is close-on-exec. Operating-system failures give
// the entry's neutral result and set no error.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/array.h"
#include "core/error.h"
#include "core/fiber.h"
#include "lib/data/string_text.h"
#include "lib/system/stream_entries.h"
#include "lib/system/stream_handle.h"
#include "lib/system/tls_layer.h"

namespace kestro {

namespace {

bool TextIs(const TextArg& t, const char* word) {
  return t.length == std::strlen(word) && std::memcmp(t.bytes, word, t.length) == 0;
}

// The open flags of a mode, or -1 for none of the four.
int OpenFlags(Value mode) {
  TextArg t;
  if (!StringBytes(mode, &t)) return -1;
  if (TextIs(t, "r")) return O_RDONLY;
  if (TextIs(t, "w")) return O_WRONLY | O_CREAT | O_TRUNC;
  if (TextIs(t, "rw")) return O_RDWR | O_CREAT;
  if (TextIs(t, "a")) return O_WRONLY | O_CREAT | O_APPEND;
  return -1;
}

// A kind-5 stream on a close-on-exec duplicate of a standard descriptor.
Value StandardStream(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? NilValue() : NewStreamOver(copy, STREAM_STANDARD);
}

}  // namespace

Value StreamOpen(Value* args, int32_t) {
  const int flags = OpenFlags(args[1]);
  if (flags < 0) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  TextArg path;
  // A path with a NUL inside would open the file named by its first part.
  if (!StringBytes(args[0], &path) || std::memchr(path.bytes, '\0', path.length)) return NilValue();
  const int fd = open(path.bytes, flags | O_CLOEXEC, 0644);
  return fd < 0 ? NilValue() : NewStreamOver(fd, STREAM_FILE);
}

Value StreamClose(Value* args, int32_t) {
  CloseStream(StreamOf(args[0]));
  return MakeBool(true);
}

Value StreamFlush(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0) return MakeBool(true);
  if (s.kind == STREAM_SERIAL) return MakeBool(tcdrain(s.fd) == 0);
  // A FIFO or device has nothing to sync (EINVAL): nothing failed.
  if (s.kind == STREAM_FILE) return MakeBool(fsync(s.fd) == 0 || errno == EINVAL);
  return MakeBool(true);
}

Value StreamIsOpen(Value* args, int32_t) { return MakeBool(StreamOf(args[0]).fd >= 0); }

Value StreamSeek(Value* args, int32_t argc) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0 || s.kind == STREAM_TLS) return MakeBool(false);
  const int64_t whence = IntArgAt(args, argc, 2);
  const int how = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  return MakeBool(lseek(s.fd, static_cast<off_t>(ValueToInt(args[1])), how) >= 0);
}

Value StreamTell(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0 || s.kind == STREAM_TLS) return NilValue();
  const off_t at = lseek(s.fd, 0, SEEK_CUR);
  return at < 0 ? NilValue() : MakeInt(at);
}

Value StreamSize(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  struct stat st;
  if (s.fd < 0 || s.kind == STREAM_TLS || fstat(s.fd, &st) != 0) return NilValue();
  return MakeInt(st.st_size);
}

Value StreamTruncate(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  const int64_t size = ValueToInt(args[1]);
  if (s.fd < 0 || s.kind == STREAM_TLS || size < 0) return MakeBool(false);
  return MakeBool(ftruncate(s.fd, static_cast<off_t>(size)) == 0);
}

Value StreamPeek(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0) return NilValue();
  uint8_t byte = 0;
  ssize_t got = -1;
  if (s.kind == STREAM_SOCKET) {
    do got = recv(s.fd, &byte, 1, MSG_PEEK); while (got < 0 && errno == EINTR);
    return got == 1 ? MakeInt(byte) : NilValue();
  }
  if (s.kind == STREAM_TLS) {
    const int next = TlsPeekByte(GetTlsHandle(static_cast<uint32_t>(s.fd)));
    return next < 0 ? NilValue() : MakeInt(next);
  }
  // Only a regular file can give the byte back by seeking; anything else
  // (FIFOs and devices opened as files included) is left unread.
  if (s.kind != STREAM_FILE || !s.regular) return NilValue();
  do got = read(s.fd, &byte, 1); while (got < 0 && errno == EINTR);
  if (got != 1 || lseek(s.fd, -1, SEEK_CUR) < 0) return NilValue();
  return MakeInt(byte);
}

Value StreamPipe(Value*, int32_t) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return NilValue();
  Value pair = NewArray(2);
  if (!IsArray(pair)) {
    close(fds[0]);
    close(fds[1]);
    return NilValue();
  }
  ArrayAppend(pair, NewStreamOver(fds[0], STREAM_PIPE), 0);
  ArrayAppend(pair, NewStreamOver(fds[1], STREAM_PIPE), 0);
  return pair;
}

Value StreamStdin(Value*, int32_t) { return StandardStream(STDIN_FILENO); }
Value StreamStdout(Value*, int32_t) { return StandardStream(STDOUT_FILENO); }
Value StreamStderr(Value*, int32_t) { return StandardStream(STDERR_FILENO); }

Value StreamLastError(Value*, int32_t) { return MakeInt(g_current_fiber ? g_current_fiber->async_status : 0); }

}  // namespace kestro
