// The Stream entries that move bytes in bulk: strings, lines, byte blocks,
// whole streams and copies. Reads grow their buffer as data arrives rather
// than allocating what was asked for up front. Line reads read ahead on
// regular files (seeking back to just past the line feed) and peek on
// sockets, so that neither costs a system call per byte; other streams are
// read a byte at a time, since what is read from them cannot be given back.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/object.h"
#include "lib/data/checked_access.h"
#include "lib/data/string_text.h"
#include "lib/system/file_module.h"
#include "lib/system/stream_entries.h"
#include "lib/system/stream_handle.h"
#include "lib/system/stream_io.h"
#include "lib/system/tls_layer.h"

namespace kestro {

namespace {

constexpr uint64_t MAX_READ_BYTES = 0x7FFFFFFF;
constexpr uint64_t MAX_LINE_BYTES = 0x10000000;
constexpr uint64_t FIRST_INTAKE = 65536;
constexpr uint64_t READ_ALL_STEP = 8192;
constexpr uint64_t FIRST_LINE = 256;
constexpr uint64_t COPY_CHUNK = 65536;

// Bytes read into a block (`block` set) or a text buffer with room for a
// closing NUL, growing as they arrive.
struct Intake {
  HeapObject* block;
  char* text;
  uint64_t capacity;
  uint64_t filled;
  uint8_t* At() const {
    return (block ? BlockData(block) : reinterpret_cast<uint8_t*>(text)) + filled;
  }
};

// Grows the intake to `capacity` bytes; false with the allocator's error
// pending when it cannot.
bool GrowIntake(Intake* in, uint64_t capacity) {
  if (capacity <= in->capacity) return true;
  if (in->block ? !ResizeBlockData(in->block, capacity) : !ResizeAccounted(&in->text, capacity + 1)) return false;
  in->capacity = capacity;
  return true;
}

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Reads up to max bytes as ReadFully does, growing the intake from
// min(max, FIRST_INTAKE) by doubling. False when the intake cannot grow.
bool FillIntake(Intake* in, const StreamRef& s, uint64_t max) {
  while (in->filled < max) {
    if (in->filled == in->capacity && !GrowIntake(in, Min(max, in->capacity ? in->capacity * 2 : FIRST_INTAKE)))
      return false;
    const int64_t r = ReadStep(s.fd, s.kind, in->At(), in->capacity - in->filled, in->filled > 0);
    if (r <= 0) break;
    in->filled += static_cast<uint64_t>(r);
  }
  return true;
}

// A fresh block intake of `capacity` bytes (at least 1); false when the
// block cannot be made.
bool NewBlockIntake(Intake* in, uint64_t capacity, Value* block) {
  *block = NewBlock(static_cast<uint32_t>(capacity ? capacity : 1), 1);
  if (!IsBlock(*block)) return false;
  *in = Intake{AsObject(*block), nullptr, capacity ? capacity : 1, 0};
  return true;
}

// The block holding the intake's bytes, trimmed to them; nil (the block
// released) when there are none and `none_is_nil`, or on failure.
Value FinishBlock(Value block, Intake* in, bool ok, bool none_is_nil) {
  if (!ok || (in->filled == 0 && none_is_nil)) {
    ReleaseValue(block);
    return NilValue();
  }
  if (in->filled > 0 && in->filled < in->capacity && !ResizeBlockData(in->block, in->filled)) {
    ReleaseValue(block);
    return NilValue();
  }
  in->block->length = static_cast<uint32_t>(in->filled);
  return block;
}

// The bytes of a "string or block" argument: a block counts its elements.
bool DataOf(Value v, const uint8_t** bytes, uint64_t* n, bool count_elements) {
  if (IsString(v)) {
    *bytes = reinterpret_cast<const uint8_t*>(StringText(AsObject(v)));
    *n = AsObject(v)->length;
    return true;
  }
  if (IsBlock(v)) {
    *bytes = BlockData(AsObject(v));
    *n = count_elements ? AsObject(v)->length : BlockByteSize(AsObject(v));
    return true;
  }
  return false;
}

// An optional int argument: absent or nil gives `absent`.
bool OptionalInt(const Value* args, int32_t argc, int32_t i, int64_t* out) {
  if (argc <= i || IsNil(args[i])) return false;
  *out = ValueToInt(args[i]);
  return true;
}

}  // namespace

Value StreamReadString(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0) return NilValue();
  const uint64_t n = static_cast<uint32_t>(ValueToInt(args[1]));
  if (n < 1 || n > MAX_LINE_BYTES) return EmptyStringValue();
  Intake in{nullptr, nullptr, 0, 0};
  const bool ok = FillIntake(&in, s, n);
  if (!ok || in.filled == 0) {
    std::free(in.text);
    return NilValue();
  }
  in.text[in.filled] = '\0';
  return StringFromOwnedBuffer(in.text, in.filled);
}

Value StreamReadBytes(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0) return NilValue();
  const uint64_t n = Min(static_cast<uint32_t>(ValueToInt(args[1])), MAX_READ_BYTES);
  if (n == 0) return NilValue();
  Intake in;
  Value block;
  if (!NewBlockIntake(&in, Min(n, FIRST_INTAKE), &block)) return NilValue();
  return FinishBlock(block, &in, FillIntake(&in, s, n), true);
}

Value StreamReadAll(Value* args, int32_t argc) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0) return NilValue();
  int64_t max = static_cast<int64_t>(MAX_READ_BYTES);
  if (OptionalInt(args, argc, 1, &max) && max < 0) max = 0;
  if (static_cast<uint64_t>(max) > MAX_READ_BYTES) max = static_cast<int64_t>(MAX_READ_BYTES);
  int64_t seconds = 3;
  OptionalInt(args, argc, 2, &seconds);
  // A whole number of seconds in 16 bits; negative means no timeout (a
  // negative timeval would make every later read fail at once).
  const int16_t timeout = static_cast<int16_t>(seconds);
  const timeval tv{timeout > 0 ? timeout : 0, 0};
  // A TLS stream's timeout is its connection's socket's.
  const int socket_fd = s.kind == STREAM_TLS ? GetTlsSocketFd(GetTlsHandle(static_cast<uint32_t>(s.fd))) : s.fd;
  if (socket_fd >= 0) setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (max == 0) return BlockOfBytes(nullptr, 0);
  Intake in;
  Value block;
  if (!NewBlockIntake(&in, READ_ALL_STEP, &block)) return NilValue();
  const uint64_t limit = static_cast<uint64_t>(max);
  // A short read ends a regular file; anything else reads to end of data.
  const bool file = s.kind == STREAM_FILE && s.regular;
  bool ok = true;
  while (in.filled < limit) {
    const uint64_t want = Min(READ_ALL_STEP, limit - in.filled);
    if (in.capacity - in.filled < want &&
        !GrowIntake(&in, Min(MAX_READ_BYTES, in.capacity * 2 > in.filled + want ? in.capacity * 2 : in.filled + want))) {
      ok = false;
      break;
    }
    const int64_t r = ReadStep(s.fd, s.kind, in.At(), want, true);
    if (r == READ_STEP_FAILED) ok = false;
    if (r <= 0) break;
    in.filled += static_cast<uint64_t>(r);
    if (file && static_cast<uint64_t>(r) < READ_ALL_STEP) break;
  }
  return FinishBlock(block, &in, ok, false);
}

Value StreamReadLine(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0) return NilValue();
  const bool ahead = s.regular;
  const bool peek = s.kind == STREAM_SOCKET;
  char* line = static_cast<char*>(std::malloc(FIRST_LINE + 1));
  if (!line) return NilValue();
  uint64_t capacity = FIRST_LINE;
  uint64_t filled = 0;
  bool found = false;
  while (!found) {
    if (filled > MAX_LINE_BYTES) break;
    if (filled == capacity) {
      const uint64_t grown = Min(capacity * 2, MAX_LINE_BYTES + 1);
      if (!ResizeAccounted(&line, grown + 1)) {
        std::free(line);
        return NilValue();
      }
      capacity = grown;
    }
    uint8_t* at = reinterpret_cast<uint8_t*>(line) + filled;
    const uint64_t room = ahead || peek ? capacity - filled : 1;
    const int64_t r = peek ? PeekStep(s.fd, at, room, filled > 0) : ReadStep(s.fd, s.kind, at, room, filled > 0);
    if (r == 0) break;  // end of data
    if (r < 0) {
      // A would-block after part of a line (the wait for the rest timed
      // out) gives that part; with nothing read, or on an error, nil.
      if (r == READ_STEP_WOULD_BLOCK && filled > 0) break;
      std::free(line);
      return NilValue();
    }
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(at, '\n', static_cast<size_t>(r)));
    uint64_t used = static_cast<uint64_t>(r);
    if (lf) {
      used = static_cast<uint64_t>(lf - at) + 1;
      found = true;
    }
    if (peek) {
      // Take what the line uses off the socket; it is there already.
      if (ReadFully(s.fd, s.kind, at, used, true) != used) {
        std::free(line);
        return NilValue();
      }
    } else if (ahead && used < static_cast<uint64_t>(r)) {
      lseek(s.fd, -static_cast<off_t>(static_cast<uint64_t>(r) - used), SEEK_CUR);
    }
    filled += used;
  }
  if (found) filled--;  // the line feed
  if (filled > MAX_LINE_BYTES) {
    std::free(line);
    return NilValue();
  }
  if (found && filled > 0 && line[filled - 1] == '\r') filled--;
  line[filled] = '\0';
  return StringFromOwnedBuffer(line, filled);
}

Value StreamWriteString(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  const uint8_t* bytes;
  uint64_t n;
  if (s.fd < 0 || !IsString(args[1]) || !DataOf(args[1], &bytes, &n, false)) return MakeBool(false);
  return MakeBool(WriteFully(s.fd, s.kind, bytes, n));
}

Value StreamWriteAll(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  const uint8_t* bytes;
  uint64_t n;
  if (s.fd < 0 || !DataOf(args[1], &bytes, &n, true)) return MakeBool(false);
  return MakeBool(WriteFully(s.fd, s.kind, bytes, n));
}

Value StreamWriteBytes(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  const uint8_t* bytes;
  uint64_t length;
  if (s.fd < 0 || !DataOf(args[1], &bytes, &length, true)) return NilValue();
  const int64_t asked = ValueToInt(args[2]);
  const uint64_t n = asked < 0 ? 0 : Min(static_cast<uint64_t>(asked), length);
  uint64_t done = 0;
  while (done < n) {
    const int64_t w = WriteStep(s.fd, s.kind, bytes + done, n - done);
    if (w < 0) return NilValue();
    if (w == 0) break;
    done += static_cast<uint64_t>(w);
  }
  return MakeInt(static_cast<int64_t>(done));
}

Value StreamCopy(Value* args, int32_t argc) {
  const StreamRef from = StreamOf(args[0]);
  const StreamRef to = StreamOf(args[1]);
  if (from.fd < 0 || to.fd < 0) return MakeBool(false);
  int64_t chunk = static_cast<int64_t>(COPY_CHUNK);
  if (!OptionalInt(args, argc, 2, &chunk) || chunk < 1) chunk = static_cast<int64_t>(COPY_CHUNK);
  if (static_cast<uint64_t>(chunk) > MAX_READ_BYTES) chunk = static_cast<int64_t>(MAX_READ_BYTES);
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(chunk)));
  if (!buffer) return MakeBool(false);
  const uint64_t limit = uint64_t(1) << 31;
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    const int64_t r = ReadStep(from.fd, from.kind, buffer, static_cast<uint64_t>(chunk), true);
    if (r == 0) break;
    if (r > 0) total += static_cast<uint64_t>(r);
    if (r < 0 || total > limit || !WriteFully(to.fd, to.kind, buffer, static_cast<uint64_t>(r))) {
      ok = false;
      break;
    }
  }
  std::free(buffer);
  return MakeBool(ok);
}

}  // namespace kestro
