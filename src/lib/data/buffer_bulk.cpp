// The Buffer entries that work on whole byte ranges: growth (Reserve,
// Append), range and pattern fills, search, comparison, reversal, moves
// within a block and concatenation.
#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "core/object.h"
#include "lib/data/buffer_entries.h"
#include "lib/data/checked_access.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// Repeats the first `have` bytes of data until `total` bytes are filled,
// doubling the copied run each time.
void RepeatPrefix(uint8_t* data, uint64_t have, uint64_t total) {
  // `have` must be above zero, or the loop would never advance; both callers return early on an
  // empty prefix. A chunk is at most `have` bytes, so source and target never overlap, as memcpy
  // requires. Until the last, cut chunk, `have` stays a multiple of the pattern, which keeps it in
  // step: 4 bytes spread over 22 are copied as chunks of 4, 8 and 6.
  while (have < total) {
    const uint64_t chunk = std::min(have, total - have);
    std::memcpy(data + have, data, chunk);
    have += chunk;
  }
}

// Fill16, Fill32 and Fill64: the low `width` bytes of the value repeated
// from offset 0 as often as they fit whole; the count written.
Value FillBlockPattern(const Value* args, int32_t argc, uint32_t width) {
  if (!IsBlock(args[0])) return MakeInt(0);
  const HeapObject* o = AsObject(args[0]);
  // The division rounds down and the element size plays no part: an 11-byte block filled with
  // width 4 takes 2 copies, and its last 3 bytes keep their old content.
  const uint64_t copies = BlockByteSize(o) / width;
  if (copies == 0) return MakeInt(0);
  uint8_t* data = BlockData(o);
  const uint64_t value = static_cast<uint64_t>(ValueToInt(args[1]));
  const bool big = FlagArg(args, argc, 2);
  // Only the first copy is stored in the requested byte order; RepeatPrefix then repeats its bytes
  // as they are.
  switch (width) {
    case 2: StoreOrdered<uint16_t>(data, static_cast<uint16_t>(value), big); break;
    case 4: StoreOrdered<uint32_t>(data, static_cast<uint32_t>(value), big); break;
    default: StoreOrdered<uint64_t>(data, value, big); break;
  }
  RepeatPrefix(data, width, copies * width);
  return MakeInt(static_cast<int64_t>(copies));
}

// The bytes of a block or a string argument.
bool DataBytes(Value v, const uint8_t** bytes, uint64_t* length) {
  // The pointer refers to the value's own storage, not to a copy, so resizing that block can leave
  // it stale. Both outputs are written only when the answer is true.
  if (IsBlock(v)) {
    *bytes = BlockData(AsObject(v));
    *length = BlockByteSize(AsObject(v));
    return true;
  }
  TextArg text;
  if (!StringBytes(v, &text)) return false;
  *bytes = reinterpret_cast<const uint8_t*>(text.bytes);
  *length = text.length;
  return true;
}

}  // namespace

Value BufferReserve(Value* args, int32_t) {
  return MakeBool(GrowBlock(args[0], ValueToInt(args[1])));
}

// Gives the new element count, or 0 when nothing could be appended.
Value BufferAppend(Value* args, int32_t) {
  const uint8_t* bytes;
  uint64_t n;
  if (!IsBlock(args[0]) || !DataBytes(args[1], &bytes, &n)) return MakeInt(0);
  HeapObject* o = AsObject(args[0]);
  // Empty data is answered before the frozen check, so appending nothing to a frozen block gives
  // its length and raises no error.
  if (n == 0) return MakeInt(o->length);
  if (o->flags & HEAP_FROZEN) {
    RaiseError(ERR_CONST_ASSIGN);
    return MakeInt(0);
  }
  const uint32_t size = BlockElementSize(o);
  const uint64_t old_bytes = BlockByteSize(o);
  const uint64_t new_bytes = old_bytes + n;
  // The added bytes must make up whole elements of the target: with 4-byte elements, 8 bytes add
  // two and 6 bytes are refused.
  if (n % size != 0 || new_bytes > MAX_ACCOUNTED_BYTES) return MakeInt(0);
  const bool self = args[1] == args[0];
  if (!ResizeBlockData(o, new_bytes)) return MakeInt(0);
  // Appended to itself, the block's old contents now start its new data.
  uint8_t* data = BlockData(o);
  std::memcpy(data + old_bytes, self ? data : bytes, n);
  // The length counts elements, not bytes, and changes only once the resize has succeeded and the
  // bytes are in place.
  o->length = static_cast<uint32_t>(new_bytes / size);
  return MakeInt(o->length);
}

Value BufferFillRange(Value* args, int32_t) {
  if (!IsBlock(args[0])) return VALUE_FALSE;
  const HeapObject* o = AsObject(args[0]);
  const int64_t offset = ValueToInt(args[1]);
  const int64_t count = ValueToInt(args[2]);
  const int64_t value = ValueToInt(args[3]);
  // Offset and count are in bytes whatever the element size. A value outside 0..255 is refused
  // here, since memset would quietly keep just its low byte.
  if (value < 0 || value > 255 || !RangeInside(offset, count, BlockByteSize(o))) return VALUE_FALSE;
  std::memset(BlockData(o) + offset, static_cast<int>(value), static_cast<size_t>(count));
  return VALUE_TRUE;
}

Value BufferIndexOf(Value* args, int32_t argc) {
  if (!IsBlock(args[0])) return MakeInt(-1);
  const HeapObject* o = AsObject(args[0]);
  const uint64_t size = BlockByteSize(o);
  int64_t start = IntArgAt(args, argc, 2);
  if (start < 0) start = 0;
  // A start equal to the size is let through: an empty needle is found there, while any other
  // finds nothing in the zero bytes left.
  if (static_cast<uint64_t>(start) > size) return MakeInt(-1);
  const char* data = reinterpret_cast<const char*>(BlockData(o));
  const char* from = data + start;
  const char* end = data + size;
  const Value needle = args[1];
  const char* hit = nullptr;
  // An int needle is a single byte value; any other needle must supply string bytes.
  if (IsInt(needle)) {
    const int64_t byte = ValueToInt(needle);
    if (byte < 0 || byte > 255) return MakeInt(-1);
    hit = static_cast<const char*>(std::memchr(from, static_cast<int>(byte), static_cast<size_t>(end - from)));
  } else {
    TextArg text;
    if (!StringBytes(needle, &text)) return MakeInt(-1);
    // A run of bytes equal to the needle's first one makes a first-byte
    // scan stop at every position; memmem stays linear on any data.
    if (text.length == 0) hit = from;
    else if (text.length == 1) hit = static_cast<const char*>(std::memchr(from, text.bytes[0], static_cast<size_t>(end - from)));
    else hit = static_cast<const char*>(::memmem(from, static_cast<size_t>(end - from), text.bytes, text.length));
  }
  // The position counts from the start of the block, not from `start`: a search from 4 that hits
  // two bytes further on gives 6.
  return MakeInt(hit ? hit - data : -1);
}

Value BufferCompare(Value* args, int32_t) {
  if (!IsBlock(args[0]) || !IsBlock(args[1])) return NilValue();
  const HeapObject* a = AsObject(args[0]);
  const HeapObject* b = AsObject(args[1]);
  const uint64_t na = BlockByteSize(a), nb = BlockByteSize(b);
  const uint64_t common = std::min(na, nb);
  // Bytes compare as unsigned over the shared length, and the sizes decide only a tie: 01 02
  // against 01 02 00 ties over two bytes, then gives -1 because the first is shorter.
  const int c = common ? std::memcmp(BlockData(a), BlockData(b), common) : 0;
  if (c != 0) return MakeInt(c < 0 ? -1 : 1);
  return MakeInt(na < nb ? -1 : (na > nb ? 1 : 0));
}

Value BufferEquals(Value* args, int32_t) {
  if (!IsBlock(args[0]) || !IsBlock(args[1])) return VALUE_FALSE;
  const HeapObject* a = AsObject(args[0]);
  const HeapObject* b = AsObject(args[1]);
  const uint64_t n = BlockByteSize(a);
  // Only the bytes count, so two 4-byte elements can equal eight 1-byte ones.
  return MakeBool(n == BlockByteSize(b) && (n == 0 || std::memcmp(BlockData(a), BlockData(b), n) == 0));
}

Value BufferFill16(Value* args, int32_t argc) { return FillBlockPattern(args, argc, 2); }
Value BufferFill32(Value* args, int32_t argc) { return FillBlockPattern(args, argc, 4); }
Value BufferFill64(Value* args, int32_t argc) { return FillBlockPattern(args, argc, 8); }

Value BufferFillPattern(Value* args, int32_t) {
  if (!IsBlock(args[0]) || !IsBlock(args[1])) return MakeInt(0);
  const HeapObject* o = AsObject(args[0]);
  const HeapObject* pattern = AsObject(args[1]);
  const uint64_t size = BlockByteSize(o);
  // A pattern longer than the block is cut to fit, and the last repeat may be partial: ABC over 8
  // bytes gives ABCABCAB.
  const uint64_t have = std::min(BlockByteSize(pattern), size);
  if (size == 0 || have == 0) return MakeInt(0);
  // A block is its own pattern already.
  if (o != pattern) {
    std::memcpy(BlockData(o), BlockData(pattern), have);
    RepeatPrefix(BlockData(o), have, size);
  }
  return MakeInt(static_cast<int64_t>(size));
}

// Reverses the order of the elements; the bytes inside each one keep theirs.
Value BufferReverse(Value* args, int32_t) {
  if (!IsBlock(args[0])) return VALUE_FALSE;
  const HeapObject* o = AsObject(args[0]);
  const uint32_t size = BlockElementSize(o);
  uint8_t* data = BlockData(o);
  // This also keeps `length - 1` below from wrapping round on an empty block.
  if (o->length < 2) return VALUE_TRUE;
  if (size == 1) {
    std::reverse(data, data + o->length);
    return VALUE_TRUE;
  }
  // BufferCreate refuses element sizes above 255, so one element fits here.
  uint8_t scratch[255];
  // With an odd count the middle element stays put: of five, 0 swaps with 4 and 1 with 3.
  for (uint64_t i = 0, j = o->length - 1; i < j; i++, j--) {
    uint8_t* x = data + i * size;
    uint8_t* y = data + j * size;
    std::memcpy(scratch, x, size);
    std::memcpy(x, y, size);
    std::memcpy(y, scratch, size);
  }
  return VALUE_TRUE;
}

Value BufferCopyWithin(Value* args, int32_t) {
  if (!IsBlock(args[0])) return VALUE_FALSE;
  const HeapObject* o = AsObject(args[0]);
  const uint64_t size = BlockByteSize(o);
  const int64_t dst = ValueToInt(args[1]);
  const int64_t src = ValueToInt(args[2]);
  const int64_t n = ValueToInt(args[3]);
  // Both ranges are checked before any byte moves. They may overlap, hence memmove.
  if (!RangeInside(dst, n, size) || !RangeInside(src, n, size)) return VALUE_FALSE;
  std::memmove(BlockData(o) + dst, BlockData(o) + src, static_cast<size_t>(n));
  return VALUE_TRUE;
}

// The result has 1-byte elements whatever the parts had: three 4-byte elements and one 2-byte
// element give a length of 14.
Value BufferConcat(Value* args, int32_t) {
  if (!IsBlock(args[0]) || !IsBlock(args[1])) return NilValue();
  const HeapObject* a = AsObject(args[0]);
  const HeapObject* b = AsObject(args[1]);
  const uint64_t na = BlockByteSize(a), nb = BlockByteSize(b);
  // Each part is below 2^31 bytes, so the sum fits a count; NewBlock
  // refuses one past the allocation limit.
  Value result = NewBlock(static_cast<uint32_t>(na + nb), 1);
  if (!IsBlock(result)) return result;
  uint8_t* data = BlockData(AsObject(result));
  if (na) std::memcpy(data, BlockData(a), na);
  if (nb) std::memcpy(data + na, BlockData(b), nb);
  return result;
}

}  // namespace kestro
