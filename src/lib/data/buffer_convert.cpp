// The Buffer entries that create blocks, copy and fill them, convert them
// to and from strings and arrays (ChangeToString turns the block object
// itself into a string), expose a block's address, and hand a block to a
// background kernel.
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "lib/data/buffer_entries.h"
#include "lib/data/checked_access.h"
#include "lib/data/string_text.h"
#include "vm/io_pool.h"

namespace kestro {

namespace {

inline bool ElementSizeSupported(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// Element i of a block of a supported element size, as the unsigned
// integer (8-byte elements as their 64-bit pattern).
inline uint64_t ElementAt(const uint8_t* data, uint32_t size, uint32_t i) {
  const uint8_t* p = data + uint64_t(i) * size;
  switch (size) {
    case 1: return *p;
    case 2: return LoadOrdered<uint16_t>(p, false);
    case 4: return LoadOrdered<uint32_t>(p, false);
    default: return LoadOrdered<uint64_t>(p, false);
  }
}

// Stores the low bytes of n into element i.
inline void SetElementAt(uint8_t* data, uint32_t size, uint32_t i, uint64_t n) {
  uint8_t* p = data + uint64_t(i) * size;
  switch (size) {
    case 1: *p = static_cast<uint8_t>(n); break;
    case 2: StoreOrdered<uint16_t>(p, static_cast<uint16_t>(n), false); break;
    case 4: StoreOrdered<uint32_t>(p, static_cast<uint32_t>(n), false); break;
    default: StoreOrdered<uint64_t>(p, n, false); break;
  }
}

// A byte-valued argument 0..255 into *out; false for any other value.
inline bool ByteArg(Value v, uint8_t* out) {
  const int64_t n = ValueToInt(v);
  if (n < 0 || n > 255) return false;
  *out = static_cast<uint8_t>(n);
  return true;
}

// Copies n bytes into the array from item `start`: the items there are
// overwritten and the rest appended, each byte an int 0..255. The array
// must hold ints: raw int storage or a plain array without an element
// hint. False for a missing array, a start outside 0..length, raw float
// storage or a hint that refuses ints; a frozen array raises ConstAssign
// (19) and an array that would pass MAX_ITEMS raises SizeLimit (10). Room
// is made before anything is written, so a failure changes nothing.
bool CopyBytesToArray(const uint8_t* bytes, uint64_t n, Value array, int64_t start) {
  if (!IsArray(array)) return false;
  HeapObject* o = AsObject(array);
  const bool raw = (o->flags & HEAP_INT_ITEMS) != 0;
  if (!raw && o->type != TYPE_ARRAY) return false;
  if (start < 0 || start > static_cast<int64_t>(o->length)) return false;
  if (o->flags & HEAP_FROZEN) {
    RaiseError(ERR_CONST_ASSIGN);
    return false;
  }
  const uint64_t end = static_cast<uint64_t>(start) + n;
  if (end > MAX_ITEMS) {
    RaiseError(ERR_SIZE_LIMIT);
    return false;
  }
  if (end > o->length && !ArrayReserve(array, static_cast<uint32_t>(end))) return false;
  if (ArrayCapacity(o) < end) {
    RaiseError(ERR_SIZE_LIMIT);
    return false;
  }
  const uint32_t from = static_cast<uint32_t>(start);
  if (raw) {
    int64_t* items = ArrayInts(o);
    for (uint64_t i = 0; i < n; i++) items[from + i] = bytes[i];
  } else {
    Value* items = ArrayValues(o);
    for (uint64_t i = 0; i < n; i++) {
      Value old = from + i < o->length ? items[from + i] : 0;
      items[from + i] = MakeInt(bytes[i]);
      ReleaseValue(old);
    }
  }
  if (end > o->length) o->length = static_cast<uint32_t>(end);
  return true;
}

// A value the job service can call: a callable heap kind that is no array.
inline bool IsKernel(Value v) {
  return IsHeapValue(v) && (HeapTypeOf(v) & TYPE_CALLABLE) && !(HeapTypeOf(v) & TYPE_ARRAY);
}

}  // namespace

Value BufferCreate(Value* args, int32_t) {
  const int64_t count = ValueToInt(args[0]);
  const int64_t size = ValueToInt(args[1]);
  if (count < 1 || size < 1 || size > 255) return NilValue();
  if (count > static_cast<int64_t>(MAX_ACCOUNTED_BYTES) / size) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  return NewBlock(static_cast<uint32_t>(count), static_cast<uint32_t>(size));
}

Value BufferFill(Value* args, int32_t) {
  uint8_t byte;
  if (!IsBlock(args[0]) || !ByteArg(args[1], &byte)) return VALUE_FALSE;
  const HeapObject* o = AsObject(args[0]);
  std::memset(BlockData(o), byte, BlockByteSize(o));
  return VALUE_TRUE;
}

Value BufferCopy(Value* args, int32_t) {
  if (!IsBlock(args[0]) || !IsBlock(args[2])) return VALUE_FALSE;
  const HeapObject* src = AsObject(args[0]);
  const HeapObject* dst = AsObject(args[2]);
  const int64_t src_offset = ValueToInt(args[1]);
  const int64_t dst_offset = ValueToInt(args[3]);
  const int64_t n = ValueToInt(args[4]);
  if (!RangeInside(src_offset, n, BlockByteSize(src)) || !RangeInside(dst_offset, n, BlockByteSize(dst)))
    return VALUE_FALSE;
  std::memmove(BlockData(dst) + dst_offset, BlockData(src) + src_offset, static_cast<size_t>(n));
  return VALUE_TRUE;
}

Value BufferSlice(Value* args, int32_t) {
  if (!IsBlock(args[0])) return NilValue();
  const HeapObject* o = AsObject(args[0]);
  const int64_t start = ValueToInt(args[1]);
  const int64_t count = ValueToInt(args[2]);
  if (!RangeInside(start, count, o->length)) return NilValue();
  const uint32_t size = BlockElementSize(o);
  Value slice = NewBlock(static_cast<uint32_t>(count), size);
  if (!IsBlock(slice)) return slice;
  std::memcpy(BlockData(AsObject(slice)), BlockData(o) + static_cast<uint64_t>(start) * size,
              static_cast<uint64_t>(count) * size);
  return slice;
}

Value BufferToArray(Value* args, int32_t argc) {
  if (!IsBlock(args[0])) return NilValue();
  const HeapObject* o = AsObject(args[0]);
  const int64_t start = IntArgAt(args, argc, 1);
  const int64_t count = argc >= 3 ? ValueToInt(args[2]) : static_cast<int64_t>(o->length) - start;
  if (!RangeInside(start, count, o->length)) return NilValue();
  const uint32_t size = BlockElementSize(o);
  if (count != 0 && !ElementSizeSupported(size)) return NilValue();
  Value result = NewArray(static_cast<uint32_t>(count));
  if (!IsArray(result)) return result;
  HeapObject* r = AsObject(result);
  const uint8_t* data = BlockData(o);
  Value* items = ArrayValues(r);
  for (uint32_t i = 0; i < count; i++)
    items[i] = MakeInt(static_cast<int64_t>(ElementAt(data, size, static_cast<uint32_t>(start) + i)));
  r->length = static_cast<uint32_t>(count);
  return result;
}

Value BufferFromArray(Value* args, int32_t) {
  if (!IsBlock(args[0]) || !IsArray(args[1])) return VALUE_FALSE;
  HeapObject* o = AsObject(args[0]);
  const HeapObject* a = AsObject(args[1]);
  const uint32_t size = BlockElementSize(o);
  if (!ElementSizeSupported(size) || a->length > o->length) return VALUE_FALSE;
  uint8_t* data = BlockData(o);
  if (a->flags & HEAP_INT_ITEMS) {
    for (uint32_t i = 0; i < a->length; i++) SetElementAt(data, size, i, static_cast<uint64_t>(ArrayInts(a)[i]));
  } else if (a->flags & HEAP_FLOAT_ITEMS) {
    for (uint32_t i = 0; i < a->length; i++)
      SetElementAt(data, size, i, static_cast<uint64_t>(FloatToIntSaturated(ArrayFloats(a)[i])));
  } else {
    for (uint32_t i = 0; i < a->length; i++)
      SetElementAt(data, size, i, static_cast<uint64_t>(ValueToInt(ArrayValues(a)[i])));
  }
  return VALUE_TRUE;
}

Value BufferGetAddress(Value* args, int32_t) {
  if (!RequirePermission(PERM_UNSAFE)) return NilValue();
  if (!IsBlock(args[0])) return NilValue();
  return MakeInt(static_cast<int64_t>(AsObject(args[0])->aux));
}

Value BufferChangeToString(Value* args, int32_t) {
  if (!IsBlock(args[0])) return VALUE_FALSE;
  HeapObject* o = AsObject(args[0]);
  if (o->flags & HEAP_FROZEN) {
    RaiseError(ERR_CONST_ASSIGN);
    return VALUE_FALSE;
  }
  const uint64_t bytes = BlockByteSize(o);
  uint8_t* data = BlockData(o);
  const void* zero = bytes ? std::memchr(data, 0, bytes) : nullptr;
  const uint64_t length = zero ? static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - data) : bytes;
  if (length > MAX_STRING_SIZE) return VALUE_FALSE;
  // Room for the terminator first, so that a failure leaves the block as
  // it was. An empty block's one allocated byte is its terminator.
  if (!zero && bytes) {
    void* grown = data;
    if (!g_block_data_resize(&grown, bytes + 1)) return VALUE_FALSE;
    data = static_cast<uint8_t*>(grown);
  }
  UnregisterBlockRegion(o->aux);
  data[length] = 0;
  o->type = TYPE_STRING;
  o->flags &= ~(HEAP_INLINE | HEAP_HASH_PENDING);
  o->length = static_cast<uint32_t>(length);
  o->aux = Xxh64(data, length, 0);
  o->payload = reinterpret_cast<uint64_t>(data);
  return VALUE_TRUE;
}

Value BufferFromString(Value* args, int32_t) {
  TextArg text;
  if (!StringBytes(args[0], &text)) return NilValue();
  Value block = NewBlock(text.length, 1);
  if (IsBlock(block) && text.length) std::memcpy(BlockData(AsObject(block)), text.bytes, text.length);
  return block;
}

Value BufferToString(Value* args, int32_t) {
  if (!IsBlock(args[0])) return NilValue();
  const HeapObject* o = AsObject(args[0]);
  const uint64_t bytes = BlockByteSize(o);
  if (bytes > MAX_STRING_SIZE) return NilValue();
  return StringFromBytes(reinterpret_cast<const char*>(BlockData(o)), bytes);
}

Value BufferCopyBytesToArray(Value* args, int32_t argc) {
  if (!IsBlock(args[0])) return VALUE_FALSE;
  const HeapObject* o = AsObject(args[0]);
  // The element count of bytes, as the entry has always copied.
  return MakeBool(CopyBytesToArray(BlockData(o), o->length, args[1], IntArgAt(args, argc, 2)));
}

Value BufferStringToArray(Value* args, int32_t argc) {
  TextArg text;
  if (!StringBytes(args[0], &text)) return MakeInt(0);
  CopyBytesToArray(reinterpret_cast<const uint8_t*>(text.bytes), text.length, args[1], IntArgAt(args, argc, 2));
  return MakeInt(text.length);
}

Value BufferProcessCallback(Value* args, int32_t) {
  if (!IsBlock(args[1]) || !IsKernel(args[0]) || !IsKernel(args[4])) return NilValue();
  const int64_t ints[2] = {ValueToInt(args[2]), ValueToInt(args[3])};
  ProcessCallbackAsync(args[0], args[1], ints, 2, args[1], args[4]);
  return NilValue();
}

Value BufferProcessEvent(Value* args, int32_t) {
  const int64_t event = ValueToInt(args[4]);
  if (!IsBlock(args[1]) || !IsKernel(args[0]) || event < 0 || event > 63) return NilValue();
  const int64_t ints[2] = {ValueToInt(args[2]), ValueToInt(args[3])};
  ProcessEventAsync(args[0], args[1], ints, 2, static_cast<int>(event));
  return NilValue();
}

}  // namespace kestro
