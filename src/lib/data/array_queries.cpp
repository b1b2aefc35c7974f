// Array queries: the ends (First, Last), de-duplication (Distinct, with its
// key of a Value), counting by text (Tally), predicate queries (Find,
// Count) and comparison of two arrays (SequenceEqual).
//
// Distinct keeps first occurrences through a hash set of keys, so it is
// linear on average; only elements without a key (arrays, objects and the
// other containers) are compared by deep equality with the containers kept
// so far. NaN has no key and is never equal to anything.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/compare.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "lib/data/array_entries.h"
#include "lib/data/array_module.h"

namespace kestro {

// Sets the kind before the switch, but on a false return the bits are left unset, so callers may
// read the key only after true. Since the kind is part of the key, the int 1 and the float 1.0 are
// different keys and Distinct keeps both.
bool MakeDistinctKey(Value v, DistinctKey* key) {
  const uint32_t kind = ValueKind(v);
  key->kind = kind;
  switch (kind) {
    case TYPE_NIL: key->bits = 0; return true;
    case TYPE_CHAR: key->bits = ValueToChar(v); return true;
    case TYPE_INT: key->bits = static_cast<uint64_t>(ValueToInt(v)); return true;
    case TYPE_BOOL: key->bits = v == VALUE_TRUE; return true;
    case TYPE_STRING: key->bits = StringHashOf(AsObject(v)); return true;
    case TYPE_FLOAT: {
      const double d = FloatOf(AsObject(v));
      if (d != d) return false;
      // 0.0 and -0.0 compare equal but differ in their sign bit. Both are stored as 0.0, because
      // the set compares keys as plain 64-bit words.
      const double canonical = d == 0 ? 0.0 : d;
      std::memcpy(&key->bits, &canonical, 8);
      return true;
    }
    default: return false;
  }
}

namespace {

Value ElementOrNil(Value array, bool last) {
  const uint32_t n = LengthOf(array);
  // Returning here keeps n - 1 from wrapping round to the largest index when the length is 0.
  if (n == 0) return NilValue();
  return ArrayGetElement(array, last ? n - 1 : 0);
}

// The keys seen so far, each with the result index of its first element.
class SeenKeys {
 public:
  ~SeenKeys() { std::free(slots_); }
  // Whether the key was new (and is now entered with that index); `same`
  // decides between two keys of one kind and word (strings compare bytes).
  template <class Same>
  bool Insert(const DistinctKey& key, uint32_t index, Same& same, bool* failed) {
    // Grows before the load would pass three quarters. With 16 slots the twelfth key still fits
    // (48 > 48 is false), while the thirteenth gives 52 > 48 and doubles the table. The probe
    // below therefore always meets an empty slot and ends. The first call finds capacity 0 and
    // allocates the table.
    if ((count_ + 1) * 4 > capacity_ * 3 && !Grow()) {
      *failed = true;
      return false;
    }
    const uint64_t h = Mix(key);
    // Linear probing; the mask works as a modulo because the capacity is a power of two, from 16
    // upwards. Keys are never removed, so the first empty slot proves that the key is absent.
    for (uint32_t s = static_cast<uint32_t>(h) & (capacity_ - 1);; s = (s + 1) & (capacity_ - 1)) {
      Slot& slot = slots_[s];
      if (slot.index == 0) {
        slot = Slot{key.bits, key.kind, index + 1};
        count_++;
        return true;
      }
      if (slot.bits == key.bits && slot.kind == key.kind && same(slot.index - 1)) return false;
    }
  }

 private:
  struct Slot {
    uint64_t bits;
    uint32_t kind;
    // The offset of one lets result index 0 be told from an empty slot; Insert adds it and takes
    // it off again before calling `same`.
    uint32_t index;  // result index + 1; 0: empty
  };
  // The slot comes from the low bits alone, so the high bits have to be folded down. The floats
  // 1.0 and 2.0, for example, differ only in their top bits and would otherwise start at the same
  // slot. Adding a multiple of the kind gives equal words of different kinds different starting
  // points.
  static uint64_t Mix(const DistinctKey& key) {
    uint64_t z = key.bits + 0x9E3779B97F4A7C15ull * (key.kind + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Builds the doubled table beside the old one, which stays intact if the allocation fails.
  // Entries are placed without calling `same`, since they are already known to differ. The new
  // slots must start with index 0, or the probes would take them for occupied.
  bool Grow() {
    const uint32_t capacity = capacity_ ? capacity_ * 2 : 16;
    Slot* slots = static_cast<Slot*>(AllocArray(sizeof(Slot), capacity));
    if (!slots) return false;
    for (uint32_t k = 0; k < capacity_; k++) {
      const Slot& old = slots_[k];
      if (!old.index) continue;
      uint32_t s = static_cast<uint32_t>(Mix(DistinctKey{old.kind, old.bits})) & (capacity - 1);
      while (slots[s].index) s = (s + 1) & (capacity - 1);
      slots[s] = old;
    }
    std::free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    return true;
  }
  Slot* slots_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
};

// Appends a raw word to a raw array, growing it 8, then doubling.
bool AppendRawWord(Value array, uint64_t word) {
  HeapObject* o = AsObject(array);
  if (o->length >= ArrayCapacity(o)) {
    const uint32_t capacity = ArrayCapacity(o);
    // The capacity is read again after the reserve, so the write below happens only if there
    // really is room for one more word.
    if (!ArrayReserve(array, capacity < 8 ? 8 : capacity * 2) || o->length >= ArrayCapacity(o)) return false;
  }
  reinterpret_cast<uint64_t*>(o->payload)[o->length++] = word;
  return true;
}

// Works on the raw 64-bit words without making Values. For ints and canonical floats an equal word
// means an equal number, so `same` has nothing left to compare. What is appended is the original
// word, not the canonical one: [-0.0, 0.0] gives [-0.0].
Value DistinctRaw(const HeapObject* o) {
  const bool floats = FloatItems(o);
  Value result = floats ? NewFloatArray(0) : NewIntArray(0);
  if (!IsArray(result)) return result;
  SeenKeys seen;
  bool failed = false;
  auto same = [](uint32_t) { return true; };
  const uint64_t* items = reinterpret_cast<const uint64_t*>(o->payload);
  for (uint32_t i = 0; i < o->length && !failed; i++) {
    DistinctKey key{floats ? TYPE_FLOAT : TYPE_INT, items[i]};
    if (floats) {
      const double d = ArrayFloats(o)[i];
      if (d != d) {  // NaN equals nothing
        failed = !AppendRawWord(result, items[i]);
        continue;
      }
      const double canonical = d == 0 ? 0.0 : d;
      std::memcpy(&key.bits, &canonical, 8);
    }
    // The index passed is the current result length, which is where the append then puts the item.
    // A false return means either a duplicate or a failed growth; only the latter sets `failed`
    // and ends the loop.
    if (seen.Insert(key, AsObject(result)->length, same, &failed)) failed = !AppendRawWord(result, items[i]);
  }
  if (failed) {
    ReleaseValue(result);
    return NilValue();
  }
  return result;
}

Value DistinctValues(Value array) {
  Value result = NewArray(8);
  if (!IsArray(result)) return result;
  const uint32_t n = LengthOf(array);
  SeenKeys seen;
  bool failed = false;
  // For [[1], 5, [1], [2]] this list becomes 0, 2: the first [1] lands at result index 0, 5 takes
  // index 1 and is entered in the set instead, the second [1] equals the one at 0 and is dropped,
  // and [2] lands at 2.
  uint32_t* containers = nullptr;  // result indexes of the keyless elements kept
  uint32_t container_count = 0, container_capacity = 0;
  for (uint32_t i = 0; i < n && !failed; i++) {
    const Value v = ArrayValues(AsObject(array))[i];
    DistinctKey key;
    bool keep;
    if (MakeDistinctKey(v, &key)) {
      // Two different strings can share a hash, so the length and bytes decide. The index leads to
      // the element kept in the result for that key. For the other keyed kinds the word is the
      // whole value.
      auto same = [&](uint32_t index) {
        if (key.kind != TYPE_STRING) return true;
        const HeapObject* a = AsObject(v);
        const HeapObject* b = AsObject(ArrayValues(AsObject(result))[index]);
        return a->length == b->length && std::memcmp(StringText(a), StringText(b), a->length) == 0;
      };
      keep = seen.Insert(key, AsObject(result)->length, same, &failed);
    } else {
      keep = true;
      // A float arriving here is NaN, as other floats have a key. It is kept without being
      // compared or listed.
      if (!IsFloat(v)) {  // a container: deep equality with the containers kept
        for (uint32_t k = 0; k < container_count && keep; k++)
          if (ValuesEqual(ArrayValues(AsObject(result))[containers[k]], v)) keep = false;
        // The deep comparison can raise an error, in which case its answer counts for nothing and
        // the whole result is dropped.
        if (CallbackFailed()) failed = true;
        if (keep && !failed) {
          if (container_count == container_capacity) {
            container_capacity = container_capacity ? container_capacity * 2 : 8;
            uint32_t* grown = static_cast<uint32_t*>(AllocArray(4, container_capacity));
            if (!grown) {
              failed = true;
              break;
            }
            if (container_count) std::memcpy(grown, containers, uint64_t(container_count) * 4);
            std::free(containers);
            containers = grown;
          }
          // Must come before the append below, while the length is still the index the element is
          // about to get.
          containers[container_count++] = AsObject(result)->length;
        }
      }
    }
    if (keep && !failed) {
      ArrayAppend(result, v, 1);
      if (CallbackFailed()) failed = true;
    }
  }
  std::free(containers);
  if (failed) {
    ReleaseValue(result);
    return NilValue();
  }
  return result;
}

}  // namespace

Value ArrayFirst(Value* args, int32_t) { return ElementOrNil(args[0], false); }
Value ArrayLast(Value* args, int32_t) { return ElementOrNil(args[0], true); }

Value ArrayDistinct(Value* args, int32_t) {
  if (!IsArray(args[0])) return NewArray(8);
  const HeapObject* o = AsObject(args[0]);
  return RawItems(o) ? DistinctRaw(o) : DistinctValues(args[0]);
}

// Counts elements under their text: a string by its own characters, anything else by its formatted
// form. A string and a non-string with the same text therefore share one count. Entries are looked
// up by the hash of that text.
Value ArrayTally(Value* args, int32_t) {
  Value array = args[0];
  if (!IsArray(array)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  Value result = NewObject();
  if (!IsObject(result)) return result;
  PropertyMap* map = ObjectMapOf(result);
  for (uint32_t i = 0; i < AsObject(array)->length; i++) {
    Value element = ArrayGetElement(array, i);
    char buffer[64];
    const char* text;
    uint32_t length;
    if (IsString(element)) {
      text = StringText(AsObject(element));
      length = AsObject(element)->length;
    } else {
      text = FormatValue(element, buffer, sizeof buffer);
      length = static_cast<uint32_t>(std::strlen(text));
    }
    const uint64_t hash = Xxh64(text, length, 0);
    MapEntry* seen = MapFindEntry(map, hash);
    if (seen) {
      seen->value = MakeInt(ValueToInt(seen->value) + 1);
    } else {
      Value key = MakeStringLen(text, length, hash);
      if (IsString(key)) {
        MapSet(map, key, hash, MakeInt(1), 0);
        if (HasPendingError()) ReleaseValue(key);
      }
    }
    // Released only now because for a string `text` points into the element itself, and both the
    // hash and the new key read it.
    ReleaseValue(element);
    if (HasPendingError()) {
      ReleaseValue(result);
      return NilValue();
    }
  }
  return result;
}

// Visits the length found at the start, so elements the callback appends are not seen. The match
// is returned with the reference obtained here, which passes to the caller. Nil can mean no match,
// a failed call or a nil element that matched.
Value ArrayFind(Value* args, int32_t) {
  Value array = args[0];
  const uint32_t n = LengthOf(array);
  const ArrayCallback cb = PrepareCallback(args[1], 1, 0);
  for (uint32_t i = 0; i < n; i++) {
    // The callback may shorten the array during the search; nil then takes the place of an element
    // that is gone.
    Value element = i < LengthOf(array) ? ArrayGetElement(array, i) : NilValue();
    Value r = InvokeCallback(cb, &element, 1);
    if (!r) {
      ReleaseValue(element);
      return NilValue();
    }
    const bool found = IsTruthy(r);
    ReleaseValue(r);
    if (found) return element;
    ReleaseValue(element);
  }
  return NilValue();
}

Value ArrayCount(Value* args, int32_t) {
  Value array = args[0];
  if (!IsArray(array)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  const ArrayCallback cb = PrepareCallback(args[1], 1, 0);
  int64_t count = 0;
  // The length is read again on each round, so a callback that shortens or extends the array
  // changes how many elements are visited.
  for (uint32_t i = 0; i < AsObject(array)->length; i++) {
    Value element = ArrayGetElement(array, i);
    Value r = InvokeCallback(cb, &element, 1);
    ReleaseValue(element);
    if (!r) return NilValue();
    count += IsTruthy(r) ? 1 : 0;
    ReleaseValue(r);
  }
  return MakeInt(count);
}

Value ArraySequenceEqual(Value* args, int32_t) {
  const Value a = args[0], b = args[1];
  const uint32_t n = LengthOf(a);
  if (n != LengthOf(b)) return VALUE_FALSE;
  // Settles two empty arguments before either is read as an object.
  if (n == 0) return VALUE_TRUE;
  const HeapObject* x = AsObject(a);
  const HeapObject* y = AsObject(b);
  // Equal ints have equal bits, so the bytes can be compared in one go. Floats cannot take this
  // path: 0.0 equals -0.0 with different bits, and a NaN must make the arrays unequal even when
  // its bits match.
  if (IntItems(x) && IntItems(y)) return MakeBool(std::memcmp(ArrayInts(x), ArrayInts(y), uint64_t(n) * 8) == 0);
  if (FloatItems(x) && FloatItems(y)) {
    for (uint32_t i = 0; i < n; i++)
      if (!(ArrayFloats(x)[i] == ArrayFloats(y)[i])) return VALUE_FALSE;
    return VALUE_TRUE;
  }
  // Reached when at least one side holds Values or the raw kinds differ. Elements are fetched as
  // Values with their own references, so both are released before the early return.
  for (uint32_t i = 0; i < n; i++) {
    Value ea = ArrayGetElement(a, i), eb = ArrayGetElement(b, i);
    const int equal = ValuesEqual(ea, eb);
    ReleaseValue(ea);
    ReleaseValue(eb);
    if (!equal) return VALUE_FALSE;
  }
  return VALUE_TRUE;
}

}  // namespace kestro
