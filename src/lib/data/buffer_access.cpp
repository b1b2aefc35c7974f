// The Buffer entries that read and write fixed-width integers and floats at
// byte offsets in either byte order, the LEB128 varint codec, and string
// copies into a block. Compiled code calls them directly: no allocation but
// a boxed result, and a bad offset gives the neutral result, never an error.
// Nil in place of the block reads as an empty block.
#include <cstring>

#include "core/array.h"
#include "core/object.h"
#include "lib/data/buffer_entries.h"
#include "lib/data/checked_access.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// The bytes an access of sizeof(U) bytes at the offset argument reaches.
template <typename U>
inline uint8_t* AccessAt(const Value* args) {
  return BlockSpan(args[0], ValueToInt(args[1]), sizeof(U));
}

// Read: the unsigned value in the order of flag argument 2, as T.
template <typename U, typename T>
inline Value ReadAs(const Value* args, int32_t argc) {
  const uint8_t* p = AccessAt<U>(args);
  if (!p) return MakeInt(0);
  return MakeInt(static_cast<int64_t>(static_cast<T>(LoadOrdered<U>(p, FlagArg(args, argc, 2)))));
}

// Write: the low bytes of the int argument 2 in the order of flag argument 3.
template <typename U>
inline Value WriteAs(const Value* args, int32_t argc) {
  uint8_t* p = AccessAt<U>(args);
  if (!p) return VALUE_FALSE;
  StoreOrdered<U>(p, static_cast<U>(ValueToInt(args[2])), FlagArg(args, argc, 3));
  return VALUE_TRUE;
}

// The longest LEB128 encoding of a 64-bit value.
constexpr uint32_t kMaxVarintBytes = 10;

Value Pair(int64_t a, int64_t b) {
  Value pair = NewArray(2);
  if (!IsArray(pair)) return pair;
  HeapObject* o = AsObject(pair);
  ArrayValues(o)[0] = MakeInt(a);
  ArrayValues(o)[1] = MakeInt(b);
  o->length = 2;
  return pair;
}

}  // namespace

Value BufferReadU8At(Value* args, int32_t argc) { return ReadAs<uint8_t, uint8_t>(args, argc); }
Value BufferReadI8At(Value* args, int32_t argc) { return ReadAs<uint8_t, int8_t>(args, argc); }
Value BufferReadU16At(Value* args, int32_t argc) { return ReadAs<uint16_t, uint16_t>(args, argc); }
Value BufferReadI16At(Value* args, int32_t argc) { return ReadAs<uint16_t, int16_t>(args, argc); }
Value BufferReadU32At(Value* args, int32_t argc) { return ReadAs<uint32_t, uint32_t>(args, argc); }
Value BufferReadI32At(Value* args, int32_t argc) { return ReadAs<uint32_t, int32_t>(args, argc); }
Value BufferReadU64At(Value* args, int32_t argc) { return ReadAs<uint64_t, int64_t>(args, argc); }

Value BufferReadFloat32At(Value* args, int32_t argc) {
  const uint8_t* p = AccessAt<uint32_t>(args);
  if (!p) return MakeFloat(0.0);
  return MakeFloat(static_cast<double>(std::bit_cast<float>(LoadOrdered<uint32_t>(p, FlagArg(args, argc, 2)))));
}

Value BufferReadFloat64At(Value* args, int32_t argc) {
  const uint8_t* p = AccessAt<uint64_t>(args);
  if (!p) return MakeFloat(0.0);
  return MakeFloat(std::bit_cast<double>(LoadOrdered<uint64_t>(p, FlagArg(args, argc, 2))));
}

Value BufferWriteU8At(Value* args, int32_t argc) { return WriteAs<uint8_t>(args, argc); }
Value BufferWriteU16At(Value* args, int32_t argc) { return WriteAs<uint16_t>(args, argc); }
Value BufferWriteU32At(Value* args, int32_t argc) { return WriteAs<uint32_t>(args, argc); }
Value BufferWriteU64At(Value* args, int32_t argc) { return WriteAs<uint64_t>(args, argc); }

Value BufferWriteFloat32At(Value* args, int32_t argc) {
  uint8_t* p = AccessAt<uint32_t>(args);
  if (!p) return VALUE_FALSE;
  StoreOrdered<uint32_t>(p, std::bit_cast<uint32_t>(RoundToFloat32(ValueToFloat(args[2]))), FlagArg(args, argc, 3));
  return VALUE_TRUE;
}

Value BufferWriteFloat64At(Value* args, int32_t argc) {
  uint8_t* p = AccessAt<uint64_t>(args);
  if (!p) return VALUE_FALSE;
  StoreOrdered<uint64_t>(p, std::bit_cast<uint64_t>(ValueToFloat(args[2])), FlagArg(args, argc, 3));
  return VALUE_TRUE;
}

Value BufferWriteVarintAt(Value* args, int32_t) {
  if (!IsBlock(args[0])) return MakeInt(0);
  const int64_t offset = ValueToInt(args[1]);
  uint64_t value = static_cast<uint64_t>(ValueToInt(args[2]));
  uint8_t scratch[kMaxVarintBytes];
  uint32_t n = 0;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    scratch[n++] = byte;
  } while (value);
  uint8_t* p = BlockSpan(args[0], offset, n);
  if (!p) return MakeInt(0);
  std::memcpy(p, scratch, n);
  return MakeInt(n);
}

Value BufferReadVarintAt(Value* args, int32_t) {
  if (!IsBlock(args[0]) || !IsInt(args[1])) return Pair(0, 0);
  const HeapObject* o = AsObject(args[0]);
  const int64_t offset = ValueToInt(args[1]);
  const uint64_t size = BlockByteSize(o);
  if (offset < 0 || static_cast<uint64_t>(offset) >= size) return Pair(0, 0);
  const uint8_t* p = BlockData(o) + offset;
  const uint64_t room = size - static_cast<uint64_t>(offset);
  const uint32_t limit = room < kMaxVarintBytes ? static_cast<uint32_t>(room) : kMaxVarintBytes;
  uint64_t value = 0;
  for (uint32_t i = 0; i < limit; i++) {
    value |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
    if (p[i] < 0x80) return Pair(static_cast<int64_t>(value), i + 1);
  }
  return Pair(0, 0);
}

Value BufferCopyStringAt(Value* args, int32_t argc) {
  TextArg text;
  if (!IsBlock(args[0]) || !StringBytes(args[2], &text)) return VALUE_FALSE;
  uint64_t n = text.length;
  if (argc >= 4) {
    const uint64_t most = static_cast<uint64_t>(ValueToInt(args[3]));
    if (most < n) n = most;
  }
  uint8_t* p = BlockSpan(args[0], ValueToInt(args[1]), n);
  if (!p) return VALUE_FALSE;
  if (n) std::memcpy(p, text.bytes, n);
  return VALUE_TRUE;
}

}  // namespace kestro
