// Element access by index: arrays (generic, hinted and typed), string
// bytes, block elements in raw memory and plain objects by string key. The
// dispatch loop inlines the common array paths and calls these for the
// rest.
#include "vm/ops_index.h"

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/class.h"
#include "core/clone.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/log.h"
#include "core/object.h"
#include "core/operators.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "vm/ops_operators.h"

namespace kestro {

// Block element stores keep the low bytes of a 64-bit number by copying
// its first bytes.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "block element access assumes a little-endian target");

namespace {

inline bool ErrorPending() { return g_current_fiber && (g_current_fiber->flags & EXCEPTION_PENDING); }

// Negative wrap and bounds test of a read: the position, or -1 after
// raising OutOfBounds with the index as written.
inline int64_t ReadPosition(int64_t index, uint32_t length) {
  int64_t i = index < 0 ? index + length : index;
  if (i < 0 || i >= static_cast<int64_t>(length)) {
    RaiseIndexError(index, length);
    return -1;
  }
  return i;
}

// A write past the largest index an array may have: the message gives the
// array's length and names the cap on its own.
void RaiseArrayCapError(int64_t index, uint32_t length) {
  char message[128];
  std::snprintf(message, sizeof message, "Index %lld out of bounds (length %u; arrays hold at most %u items)",
                static_cast<long long>(index), static_cast<unsigned>(length), static_cast<unsigned>(MAX_ITEMS));
  RaiseException(ERR_OUT_OF_BOUNDS, message);
}

inline bool IsFrozen(Value v) { return IsHeapValue(v) && (AsObject(v)->flags & HEAP_FROZEN); }

// The element-type test of an array store: an array whose type has element
// bits takes only values of those kinds; one with the float bit also takes
// ints.
bool ElementKindAllowed(const HeapObject* array, Value v) {
  uint32_t allowed = array->type & ~TYPE_ARRAY;
  if (allowed == 0) return true;
  if (allowed & TYPE_FLOAT) allowed |= TYPE_INT;
  return (ValueKind(v) & allowed) != 0;
}

// The byte of a string cell, writable.
inline char* StringBytes(HeapObject* o) {
  return (o->flags & HEAP_INLINE) ? reinterpret_cast<char*>(&o->payload) : reinterpret_cast<char*>(o->payload);
}

// s[key] = value on the string in *slot; takes over key and value.
void StringSetByte(Value* slot, Value key, Value value, uint32_t holder_refs) {
  HeapObject* o = AsObject(*slot);
  const int64_t written = ValueToInt(key);
  const int64_t i = written < 0 ? written + o->length : written;
  if (i < 0 || i >= static_cast<int64_t>(o->length)) {
    RaiseIndexError(written, o->length);
    ReleaseValue(key);
    ReleaseValue(value);
    return;
  }
  const char byte = static_cast<char>(ValueToInt(value) & 0xFF);
  ReleaseValue(key);
  ReleaseValue(value);
  if (byte == 0) {
    // Texts are NUL-terminated wherever they are read as C text: a NUL
    // stored inside would cut them short for some readers and not others.
    RaiseException(ERR_INVALID_ARGUMENTS,
                   "cannot store a NUL byte into a string - Kestro strings cannot hold NUL, use a Buffer for binary data");
    return;
  }
  if ((o->flags & HEAP_STATIC) || o->ref_count > holder_refs) {
    // Held elsewhere too (a constant of a chunk, another variable): the
    // write goes into a private copy that replaces the slot's reference.
    Value copy = CloneValue(*slot);
    if (!IsString(copy)) {
      ReleaseValue(copy);
      return;
    }
    ReleaseValue(*slot);
    *slot = copy;
    o = AsObject(copy);
  }
  StringBytes(o)[i] = byte;
  o->aux = 0;
  o->flags |= HEAP_HASH_PENDING;
}

// The address of block element i after the raw-access test, or null.
inline uint8_t* BlockElementAddress(const HeapObject* block, int64_t i, uint32_t size) {
  uint8_t* at = BlockData(block) + static_cast<uint64_t>(i) * size;
  if (!CheckRawAccess(reinterpret_cast<uint64_t>(at), size)) return nullptr;
  return at;
}

inline bool BlockSizeSupported(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// Growth of an array to hold index i: false (error pending) when the items
// cannot be reserved.
inline bool ArrayRoomFor(Value array, HeapObject* o, int64_t i) {
  if (i < static_cast<int64_t>(ArrayCapacity(o))) return true;
  if (!ArrayReserve(array, static_cast<uint32_t>(2 * i + 2))) return false;
  if (i >= static_cast<int64_t>(ArrayCapacity(o))) {
    RaiseError(ERR_SIZE_LIMIT);
    return false;
  }
  return true;
}

}  // namespace

void IndexGet(Value c, Value k) {
  if (IsArray(c) && IsInt(k)) {
    HeapObject* o = AsObject(c);
    const int64_t i = ReadPosition(ValueToInt(k), o->length);
    if (i < 0) {
      StackPushOwned(NilValue());
      return;
    }
    StackPushOwned(ArrayGetElement(c, static_cast<uint32_t>(i)));
    return;
  }
  if (IsBlock(c) && IsNumber(k)) {
    int64_t n = 0;
    BlockReadElement(AsObject(c), ValueToInt(k), &n);
    StackPushOwned(MakeInt(n));
    return;
  }
  if (IsObject(c) && IsString(k)) {
    Value v = MemberGetByValueKey(c, k);
    if (!v) v = NilValue();
    StackPush(v);
    return;
  }
  if (IsString(c) && IsNumber(k)) {
    HeapObject* o = AsObject(c);
    const int64_t i = ReadPosition(ValueToInt(k), o->length);
    if (i < 0) {
      StackPushOwned(NilValue());
      return;
    }
    StackPushOwned(MakeChar(static_cast<uint8_t>(StringText(o)[i])));
    return;
  }
  if (!IsNil(c)) {
    const CallFrame* top = TopFrame(g_current_fiber);
    LogError("Attempt to index non-indexable type '%s' for key '%s' at line %d\n", ValueTypeName(c),
             ValueTypeName(k), top ? static_cast<int>(top->line) : 0);
  }
  StackPushOwned(NilValue());
}

void IndexSetInSlot(Value* slot, Value k, Value v, uint32_t holder_refs) {
  const Value c = *slot;
  if (IsFrozen(c)) {
    RaiseError(ERR_CONST_ASSIGN);
    ReleaseValue(k);
    ReleaseValue(v);
    return;
  }
  if (IsArray(c) && IsInt(k)) {
    const int64_t i = ValueToInt(k);
    ReleaseValue(k);
    ArraySetAt(c, i, v);
    return;
  }
  if (IsBlock(c) && IsNumber(k)) {
    BlockSetElement(c, k, v);
    return;
  }
  if (IsObject(c) && IsString(k)) {
    MemberSetByValueKey(c, k, UnshareValue(v));
    return;
  }
  if (IsString(c) && IsNumber(k)) {
    StringSetByte(slot, k, v, holder_refs);
    return;
  }
  RaiseErrorWithValue(ERR_NULL_PTR, "Cannot assign by index into value", c);
  ReleaseValue(k);
  ReleaseValue(v);
}

void IndexSet(Value c, Value k, Value v) {
  Value slot = c;
  IndexSetInSlot(&slot, k, v, 1);
  // A private copy made for a string held elsewhere has no holder to go to.
  if (slot != c) ReleaseValue(slot);
}

bool ArraySetAt(Value array, int64_t index, Value v) {
  HeapObject* o = AsObject(array);
  if (o->flags & HEAP_FROZEN) {
    RaiseError(ERR_CONST_ASSIGN);
    ReleaseValue(v);
    return false;
  }
  if (!ElementKindAllowed(o, v)) {
    RaiseError(ERR_TYPE_MISMATCH);
    ReleaseValue(v);
    return false;
  }
  int64_t i = index < 0 ? index + o->length : index;
  if (i < 0) {
    RaiseIndexError(index, o->length);
    ReleaseValue(v);
    return false;
  }
  if (i > MAX_ARRAY_INDEX) {
    RaiseArrayCapError(index, o->length);
    ReleaseValue(v);
    return false;
  }
  if (!ArrayRoomFor(array, o, i)) {
    ReleaseValue(v);
    return false;
  }
  const uint32_t at = static_cast<uint32_t>(i);
  if (ArrayHasRawItems(o)) {
    if (at >= o->length) {
      // Items between the old length and the new one read as zero, even
      // where the array once held more items.
      std::memset(ArrayInts(o) + o->length, 0, uint64_t(at - o->length) * 8);
      o->length = at + 1;
    }
    SetTypedElement(o, at, v);
    ReleaseValue(v);
    return true;
  }
  if ((o->type & TYPE_FLOAT) && IsInt(v)) {
    Value f = MakeFloat(ValueToFloat(v));
    ReleaseValue(v);
    v = f;
  }
  v = UnshareValue(v);
  Value* items = ArrayValues(o);
  if (at < o->length) {
    Value old = items[at];
    items[at] = v;
    ReleaseValue(old);
    return true;
  }
  for (uint32_t j = o->length; j < at; j++) items[j] = NilValue();
  items[at] = v;
  o->length = at + 1;
  return true;
}

bool ArrayElementArith(Value array, int64_t index, int32_t op, Value operand) {
  HeapObject* o = AsObject(array);
  if (o->flags & HEAP_FROZEN) {
    RaiseError(ERR_CONST_ASSIGN);
    return false;
  }
  const int64_t i = ReadPosition(index, o->length);
  if (i < 0) return false;
  if (ArrayHasRawItems(o)) {
    Value e = ElementAsValue(o, static_cast<uint32_t>(i));
    Value r = BinaryOpEx(e, operand, op, 1);
    ReleaseValue(e);
    bool ok = !ErrorPending();
    if (ok) {
      if (o->flags & HEAP_FLOAT_ITEMS) {
        ArrayFloats(o)[i] = ValueToFloat(r);
      } else if (IsInt(r)) {
        ArrayInts(o)[i] = ValueToInt(r);
      } else {
        if (!IsNil(r)) RaiseError(ERR_TYPE_MISMATCH);
        ok = false;
      }
    }
    ReleaseValue(r);
    return ok;
  }
  Value* slot = &ArrayValues(o)[i];
  if (op == ARITH_ADD && IsString(*slot)) {
    const int done = IsInt(operand) ? StringAppendIntInPlace(*slot, ValueToInt(operand))
                                    : StringAppendInPlace(*slot, operand);
    if (done) return true;
  }
  Value r = BinaryOpCheckedDivisor(*slot, operand, op, 0);
  if (ErrorPending()) {
    ReleaseValue(r);
    return false;
  }
  r = UnshareValue(r);
  Value old = *slot;
  *slot = r;
  ReleaseValue(old);
  return true;
}

bool ArrayElementArithImm(Value array, int64_t index, int32_t op, int64_t imm) {
  return ArrayElementArith(array, index, op, MakeInt(imm));
}

void BlockSetElement(Value block, Value k, Value v) {
  const int64_t index = ValueToInt(k);
  const int64_t n = ValueToInt(v);
  ReleaseValue(k);
  ReleaseValue(v);
  BlockWriteElement(AsObject(block), index, n);
}

bool BlockReadElement(const HeapObject* block, int64_t index, int64_t* out) {
  *out = 0;
  const int64_t i = ReadPosition(index, block->length);
  if (i < 0) return false;
  const uint32_t size = BlockElementSize(block);
  const uint8_t* at = BlockElementAddress(block, i, size);
  if (!at) return false;
  switch (size) {
    case 1: *out = static_cast<int8_t>(*at); return true;
    case 2: {
      int16_t x;
      std::memcpy(&x, at, 2);
      *out = x;
      return true;
    }
    case 4: {
      int32_t x;
      std::memcpy(&x, at, 4);
      *out = x;
      return true;
    }
    case 8: std::memcpy(out, at, 8); return true;
    default: RaiseError(ERR_RUNTIME); return false;
  }
}

bool BlockWriteElement(HeapObject* block, int64_t index, int64_t n) {
  if (block->flags & HEAP_FROZEN) {
    RaiseError(ERR_CONST_ASSIGN);
    return false;
  }
  const int64_t i = ReadPosition(index, block->length);
  if (i < 0) return false;
  const uint32_t size = BlockElementSize(block);
  uint8_t* at = BlockElementAddress(block, i, size);
  if (!at) return false;
  if (!BlockSizeSupported(size)) {
    RaiseError(ERR_RUNTIME);
    return false;
  }
  std::memcpy(at, &n, size);
  return true;
}

bool BlockElementArith(HeapObject* block, int64_t index, int32_t op, int64_t operand) {
  if (op < 0 || op >= ARITH_OP_COUNT) {
    RaiseError(ERR_RUNTIME);
    return false;
  }
  int64_t x = 0;
  if (!BlockReadElement(block, index, &x)) return false;
  if (operand == 0 && (op == ARITH_DIV || op == ARITH_MOD)) {
    RaiseError(op == ARITH_DIV ? ERR_DIV_BY_ZERO : ERR_MOD_BY_ZERO);
    return false;
  }
  return BlockWriteElement(block, index, IntegerArith(x, operand, op));
}

}  // namespace kestro
