// Plain objects (and the exception kind of the same form), blocks, and the
// map key of a value.
//
// A plain object (TYPE_OBJECT) or exception (TYPE_EXCEPTION) has its
// PropertyMap in `payload`; each entry's key and value hold one reference.
// A block (TYPE_BLOCK) has its element count in `length`, its data in `aux`
// and its element size (1..255) in the low byte of `payload`; the data
// holds count x size bytes (at least one allocated), zero at creation, and
// its range is a registered block region for the block's whole life.
#pragma once

#include <cstdint>

#include "core/property_map.h"
#include "core/value.h"

namespace kestro {

// The sum of all registered region bytes plus a new block's bytes must
// stay below this.
inline constexpr uint64_t BLOCK_HEAP_LIMIT = uint64_t(1) << 36;

// ---- Objects ---------------------------------------------------------------
// A plain object with a new empty map; nil (error pending) when the map
// cannot be allocated.
Value NewObject();
// The map of an object or exception. Null for a class or an instance (not
// map-backed) and for the zero word; any other value raises NullPtr (0),
// "Expected object/class/instance/exception but got %s", and gives null.
PropertyMap* ObjectMapOf(Value v);
// When both are plain objects (type exactly TYPE_OBJECT), sets every live
// entry of the source that has a key and a value into the target under its
// key number, retaining both; an entry of the same key number is replaced
// and its old value and key released. Otherwise nothing.
void ObjectMerge(Value target, Value source);

// The 64-bit key under which a value indexes a map: 0 for the zero word;
// an int its value, a char its code point, a bool 0 or 1; a float its bit
// pattern, with 0.0 and -0.0 both 0; a string its hash (computed when
// pending); a function the key of its name (0 without one); any other heap
// value its address.
uint64_t ValueKeyOfHeap(Value v);
inline uint64_t ValueKey(Value v) {
  switch (v & 3) {
    case 1: return static_cast<uint64_t>(SmallIntOf(v));
    case 2: return (v >> 2) & 1;
    case 3: return v >> 2;
    default: break;
  }
  if (v == 0) return 0;
  return ValueKeyOfHeap(v);
}

// ---- Blocks ----------------------------------------------------------------
inline uint8_t* BlockData(const HeapObject* o) { return reinterpret_cast<uint8_t*>(o->aux); }
inline uint32_t BlockElementSize(const HeapObject* o) { return static_cast<uint32_t>(o->payload & 0xFF); }
inline uint64_t BlockByteSize(const HeapObject* o) { return uint64_t(o->length) * BlockElementSize(o); }

// A zeroed block of `count` elements of `element_size` bytes with its data
// range registered. Nil without an error for an element size outside
// 1..255 or when the registered bytes plus count x size would reach
// BLOCK_HEAP_LIMIT; nil with the allocator's error (RuntimeError above
// 0x7FFFFFFF bytes, OutOfMemory) when the data cannot be allocated.
Value NewBlock(uint32_t count, uint32_t element_size);

// ---- Finalisation (DestroyValue) -------------------------------------------
// Object or exception: every live entry's value, then key, released; then
// the map freed.
void FinalizeObject(HeapObject* o);
// Block: the region unregistered, the data freed, data, size and count
// cleared.
void FinalizeBlock(HeapObject* o);

}  // namespace kestro
