// Array copies and cuts (Take, Skip, Slice, Clone, Chunk) and the in-place
// shuffle. Copies of raw int or raw float arrays keep their storage and
// move the raw words; copies of Value arrays are plain (Clone alone keeps
// an element hint).
#include <cstdint>

#include "core/array.h"
#include "core/error.h"
#include "core/hash.h"
#include "lib/data/array_entries.h"

namespace kestro {

void (*ShuffleRandomSource)(void* buffer, uint64_t n) = RandomBytes;

namespace {

inline int64_t Clamp(int64_t v, int64_t length) { return v < 0 ? 0 : (v > length ? length : v); }

// The n items from `from` as a new array: raw storage copied as is, Value
// items appended with new references (a shared boxed number gets its own
// copy) into a plain array of the given starting capacity.
Value CopyRange(Value array, uint32_t from, uint32_t n, uint32_t plain_capacity) {
  if (!IsArray(array)) return NewArray(plain_capacity);
  const HeapObject* o = AsObject(array);
  if (RawItems(o)) return CopyItems(o, from, n);
  Value result = NewArray(plain_capacity);
  if (!IsArray(result)) return result;
  for (uint32_t i = 0; i < n; i++) {
    ArrayAppend(result, ArrayValues(o)[from + i], 1);
    if (HasPendingError()) {
      ReleaseValue(result);
      return NilValue();
    }
  }
  return result;
}

}  // namespace

Value ArrayTake(Value* args, int32_t) {
  const int64_t length = LengthOf(args[0]);
  const uint32_t n = static_cast<uint32_t>(Clamp(ValueToInt(args[1]), length));
  return CopyRange(args[0], 0, n, n);
}

Value ArraySkip(Value* args, int32_t) {
  const int64_t length = LengthOf(args[0]);
  const uint32_t from = static_cast<uint32_t>(Clamp(ValueToInt(args[1]), length));
  return CopyRange(args[0], from, static_cast<uint32_t>(length - from), 8);
}

Value ArraySlice(Value* args, int32_t argc) {
  const int64_t length = LengthOf(args[0]);
  int64_t start = ValueToInt(args[1]);
  int64_t end = argc >= 3 ? ValueToInt(args[2]) : length;
  if (start < 0) start += length;
  if (end < 0) end += length;
  start = Clamp(start, length);
  end = Clamp(end, length);
  const uint32_t n = end > start ? static_cast<uint32_t>(end - start) : 0;
  return CopyRange(args[0], static_cast<uint32_t>(start), n, n);
}

Value ArrayClone(Value* args, int32_t) {
  const uint32_t n = LengthOf(args[0]);
  Value result = CopyRange(args[0], 0, n, n);
  if (IsArray(result) && IsArray(args[0])) AsObject(result)->type = AsObject(args[0])->type;
  return result;
}

Value ArrayChunk(Value* args, int32_t) {
  Value array = args[0];
  const int64_t size = ValueToInt(args[1]);
  if (!IsArray(array) || size <= 0) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  const uint32_t length = AsObject(array)->length;
  const uint64_t pieces = (uint64_t(length) + uint64_t(size) - 1) / uint64_t(size);
  Value result = NewArray(static_cast<uint32_t>(pieces));
  if (!IsArray(result)) return result;
  for (uint32_t from = 0; from < length;) {
    const uint32_t n = static_cast<uint32_t>(uint64_t(length - from) < uint64_t(size) ? length - from : size);
    Value piece = CopyItems(AsObject(array), from, n);
    if (!IsArray(piece)) {
      ReleaseValue(result);
      return NilValue();
    }
    ArrayAppend(result, piece, 0);
    from += n;
  }
  return result;
}

Value ArrayShuffle(Value* args, int32_t) {
  Value array = args[0];
  if (!IsArray(array) || RefuseFrozen(array)) return NilValue();
  HeapObject* o = AsObject(array);
  uint64_t* items = reinterpret_cast<uint64_t*>(o->payload);
  // Random words are fetched in batches, and only once one is needed: an
  // array of fewer than two items draws none.
  constexpr uint32_t kBatch = 64;
  uint32_t words[kBatch];
  uint32_t used = kBatch, filled = kBatch;
  for (uint32_t i = o->length; i >= 2; i--) {
    const uint32_t threshold = static_cast<uint32_t>((uint64_t(1) << 32) % i);
    uint32_t r;
    do {
      if (used == filled) {
        filled = i - 1 < kBatch ? i - 1 : kBatch;
        ShuffleRandomSource(words, uint64_t(filled) * 4);
        used = 0;
      }
      r = words[used++];
    } while (r < threshold);
    const uint32_t j = r % i;
    const uint64_t t = items[i - 1];
    items[i - 1] = items[j];
    items[j] = t;
  }
  return SameArray(array);
}

}  // namespace kestro
