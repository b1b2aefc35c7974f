// The Stream module's binary codecs: fixed-width integers and floats in
// either byte order, and unsigned LEB128 varints, over the blocking
// primitives. One member table drives all twenty entries. A value that
// arrives in pieces is waited for; a short read (end of data, a failure,
// a timeout while waiting for the rest) gives nil.
#include <sys/socket.h>
#include <unistd.h>

#include <bit>

#include "lib/data/checked_access.h"
#include "lib/system/stream_entries.h"
#include "lib/system/stream_handle.h"
#include "lib/system/stream_io.h"
#include "lib/system/tls_layer.h"

namespace kestro {

namespace {

enum CodecOperation : uint8_t {
  CODEC_READ_UNSIGNED,
  CODEC_READ_SIGNED,
  CODEC_READ_FLOAT,
  CODEC_READ_VARINT,
  CODEC_WRITE_INT,
  CODEC_WRITE_ONCE,  // one write call, no retry
  CODEC_WRITE_FLOAT,
  CODEC_WRITE_VARINT,
};

struct CodecMember {
  uint8_t width;  // bytes; 0 for the varints
  CodecOperation operation;
};

constexpr uint32_t MAX_VARINT_BYTES = 10;

// The byte order of a member: only the multi-byte members take the flag,
// as their second argument when reading and third when writing.
bool BigEndian(const CodecMember& m, const Value* args, int32_t argc) {
  const int32_t at = m.operation <= CODEC_READ_VARINT ? 1 : 2;
  return m.width > 1 && argc > at && IsTruthy(args[at]);
}

Value ReadVarint(const StreamRef& s) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < MAX_VARINT_BYTES; i++) {
    uint8_t byte;
    if (ReadFully(s.fd, s.kind, &byte, 1, i > 0) != 1) return NilValue();
    if (i == MAX_VARINT_BYTES - 1) {
      // The tenth byte ends the number and holds bit 63 alone.
      if (byte & 0x80) return NilValue();
      return MakeInt(static_cast<int64_t>(value | (uint64_t(byte & 1) << 63)));
    }
    value |= uint64_t(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) break;
  }
  return MakeInt(static_cast<int64_t>(value));
}

Value ReadFixed(const CodecMember& m, const StreamRef& s, bool big) {
  uint8_t bytes[8];
  if (ReadFully(s.fd, s.kind, bytes, m.width) != m.width) return NilValue();
  uint64_t bits = 0;
  switch (m.width) {
    case 1: bits = bytes[0]; break;
    case 2: bits = LoadOrdered<uint16_t>(bytes, big); break;
    case 4: bits = LoadOrdered<uint32_t>(bytes, big); break;
    default: bits = LoadOrdered<uint64_t>(bytes, big); break;
  }
  if (m.operation == CODEC_READ_FLOAT) {
    return MakeFloat(m.width == 4 ? double(std::bit_cast<float>(static_cast<uint32_t>(bits))) : std::bit_cast<double>(bits));
  }
  if (m.operation == CODEC_READ_SIGNED && m.width < 8) {
    const uint32_t shift = 64 - 8 * m.width;
    return MakeInt(static_cast<int64_t>(bits << shift) >> shift);
  }
  return MakeInt(static_cast<int64_t>(bits));
}

// The bytes of a value to write, in order; their count.
uint32_t Encode(const CodecMember& m, Value v, bool big, uint8_t* out) {
  if (m.operation == CODEC_WRITE_VARINT) {
    uint64_t x = static_cast<uint64_t>(ValueToInt(v));
    uint32_t n = 0;
    do {
      out[n] = static_cast<uint8_t>(x & 0x7F);
      x >>= 7;
      if (x) out[n] |= 0x80;
      n++;
    } while (x);
    return n;
  }
  uint64_t bits = static_cast<uint64_t>(ValueToInt(v));
  if (m.operation == CODEC_WRITE_FLOAT) {
    bits = m.width == 4 ? std::bit_cast<uint32_t>(RoundToFloat32(ValueToFloat(v))) : std::bit_cast<uint64_t>(ValueToFloat(v));
  }
  switch (m.width) {
    case 1: out[0] = static_cast<uint8_t>(bits); break;
    case 2: StoreOrdered<uint16_t>(out, static_cast<uint16_t>(bits), big); break;
    case 4: StoreOrdered<uint32_t>(out, static_cast<uint32_t>(bits), big); break;
    default: StoreOrdered<uint64_t>(out, bits, big); break;
  }
  return m.width;
}

// WriteU8: a single write call (send on a socket), not retried.
bool WriteOnce(const StreamRef& s, uint8_t byte) {
  if (s.kind == STREAM_TLS) return TlsWrite(GetTlsHandle(static_cast<uint32_t>(s.fd)), &byte, 1) == 1;
  const ssize_t w = s.kind == STREAM_SOCKET ? send(s.fd, &byte, 1, MSG_NOSIGNAL) : write(s.fd, &byte, 1);
  return w == 1;
}

Value RunCodec(const CodecMember& m, Value* args, int32_t argc) {
  const StreamRef s = StreamOf(args[0]);
  const bool big = BigEndian(m, args, argc);
  switch (m.operation) {
    case CODEC_READ_UNSIGNED:
    case CODEC_READ_SIGNED:
    case CODEC_READ_FLOAT:
      return s.fd < 0 ? NilValue() : ReadFixed(m, s, big);
    case CODEC_READ_VARINT:
      return s.fd < 0 ? NilValue() : ReadVarint(s);
    case CODEC_WRITE_ONCE:
      return MakeBool(s.fd >= 0 && WriteOnce(s, static_cast<uint8_t>(ValueToInt(args[1]))));
    default: {
      if (s.fd < 0) return MakeBool(false);
      uint8_t bytes[MAX_VARINT_BYTES];
      const uint32_t n = Encode(m, args[1], big, bytes);
      return MakeBool(WriteFully(s.fd, s.kind, bytes, n));
    }
  }
}

#define KESTRO_STREAM_CODEC_MEMBER(name, width, operation) constexpr CodecMember kMember##name = {width, operation};
KESTRO_STREAM_CODECS(KESTRO_STREAM_CODEC_MEMBER)
#undef KESTRO_STREAM_CODEC_MEMBER

}  // namespace

#define KESTRO_STREAM_CODEC_DEFINE(name, width, operation) \
  Value Stream##name(Value* args, int32_t argc) { return RunCodec(kMember##name, args, argc); }
KESTRO_STREAM_CODECS(KESTRO_STREAM_CODEC_DEFINE)
#undef KESTRO_STREAM_CODEC_DEFINE

}  // namespace kestro
