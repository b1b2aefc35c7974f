// The records of a package's main section: the string pool, chunk records
// (constants, code, debug local names, JIT IR framing) and value records
// (scalars, strings, objects, arrays, functions, classes), rebuilt as heap
// values.
//
// Nothing stored in a package is trusted: string hashes are computed from
// the bytes, counts are checked against what the bytes left can hold before
// anything is allocated for them, and every loop stops at the first failed
// read so that a truncated file reports its shortfall once.
#include <cstdlib>
#include <cstring>

#include "compiler/chunk.h"
#include "compiler/package_reader.h"
#include "compiler/validator.h"
#include "core/alloc.h"
#include "core/array.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/object.h"
#include "core/string.h"

namespace kestro {
namespace {

// The pool of the main section being read: value records refer to it by
// index. Process-wide; reads of two main sections never interleave.
Value* g_pool = nullptr;
// Counts the filled slots, not the allocated ones: it grows after a string has been read and
// stored. It is therefore both the bound for pooled indexes and the number of references
// ReleasePool gives back, even when the pool was cut short by a failed read.
uint32_t g_pool_count = 0;

// Leaves null and 0 behind, so running it on an empty pool does nothing; ReadMainSection calls it
// both before and after a read. Values that use a pooled string hold their own reference and
// outlive the pool.
void ReleasePool() {
  for (uint32_t i = 0; i < g_pool_count; i++) ReleaseValue(g_pool[i]);
  std::free(g_pool);
  g_pool = nullptr;
  g_pool_count = 0;
}

// Logs without looking at the flag, so callers test `failed` first to keep to one report per
// image. For a wrong kind of value, `limit` carries the expected type tag instead of a bound.
void Malformed(BytecodeReader* r, const char* what, uint64_t value, uint64_t limit) {
  LogError("Malformed bytecode: %s (%llu, limit %llu)\n", what, static_cast<unsigned long long>(value),
           static_cast<unsigned long long>(limit));
  r->failed = 1;
}

// Bytes left after the cursor (0 once failed).
inline uint64_t Remaining(const BytecodeReader* r) {
  // The position is compared before subtracting because an unsigned difference would wrap to a
  // huge count.
  return r->failed || r->position > r->size ? 0 : r->size - r->position;
}

// A string of `length` bytes at the cursor with its hash computed from
// them; nil (failed set) when the bytes are short or cannot be copied.
Value ReadStringBytes(BytecodeReader* r, uint32_t length) {
  // Handled before ReaderTake, which returns null for 0 bytes and would make an empty string look
  // like a shortfall.
  if (length == 0) return MakeStringLen("", 0, Xxh64("", 0, 0));
  const uint8_t* bytes = ReaderTake(r, length);
  if (!bytes) return NilValue();
  Value s = MakeStringLen(reinterpret_cast<const char*>(bytes), length, Xxh64(bytes, length, 0));
  if (!IsString(s)) {
    r->failed = 1;
    return NilValue();
  }
  return s;
}

// Tag 0x10: reserved byte, stored hash (ignored), length, bytes; the
// string ends at its first NUL byte.
Value ReadStringRecord(BytecodeReader* r) {
  // ReadValue has already skipped the reserved byte, so the cursor stands at the hash; this read
  // only steps over it.
  ReaderReadU64(r);
  const uint32_t length = ReaderReadU32(r);
  if (r->failed) return NilValue();
  if (length >= PACKAGE_MAX_STRING_BYTES) {
    Malformed(r, "string constant too long", length, PACKAGE_MAX_STRING_BYTES);
    return NilValue();
  }
  const uint8_t* bytes = ReaderTake(r, length);
  if (length && !bytes) return NilValue();
  // The cursor has passed all `length` bytes whatever is kept, so the next record still starts in
  // the right place. With length 5 and bytes a, b, NUL, c, d, `kept` is 2 and the cursor has moved
  // 5.
  const void* nul = length ? std::memchr(bytes, 0, length) : nullptr;
  const uint32_t kept = nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - bytes) : length;
  if (kept == 0) return MakeStringLen("", 0, Xxh64("", 0, 0));
  Value s = MakeStringLen(reinterpret_cast<const char*>(bytes), kept, Xxh64(bytes, kept, 0));
  if (!IsString(s)) {
    r->failed = 1;
    return NilValue();
  }
  return s;
}

// Reserves nothing from the count; the object grows as pairs are read. After a failure inside the
// loop the partly filled object is returned with `failed` set, so the caller still has to dispose
// of it.
Value ReadObjectRecord(BytecodeReader* r, int32_t depth) {
  const uint32_t count = ReaderReadU32(r);
  if (r->failed) return NilValue();
  if (count >= PACKAGE_MAX_ITEMS) {
    Malformed(r, "object property count too large", count, PACKAGE_MAX_ITEMS);
    return NilValue();
  }
  Value object = NewObject();
  if (!IsObject(object)) {
    r->failed = 1;
    return NilValue();
  }
  for (uint32_t i = 0; i < count && !r->failed; i++) {
    Value key = ReadValue(r, depth + 1);
    if (r->failed) {
      ReleaseValue(key);
      break;
    }
    if (!IsString(key)) {
      // A zero key is logged as 4294967295 instead of being passed to ValueKind.
      Malformed(r, "object key is not a string", key ? ValueKind(key) : 0xFFFFFFFFu, TYPE_STRING);
      ReleaseValue(key);
      break;
    }
    Value value = ReadValue(r, depth + 1);
    MemberSetByValueKey(object, key, value);
  }
  return object;
}

// The kind byte picks the layout: 1 is raw doubles, 2 is raw 64-bit integers, and other values
// mean a sequence of tagged value records.
Value ReadArrayRecord(BytecodeReader* r, int32_t depth) {
  const uint32_t count = ReaderReadU32(r);
  const uint8_t kind = ReaderReadU8(r);
  if (r->failed) return NilValue();
  if (count >= PACKAGE_MAX_ITEMS) {
    Malformed(r, "array constant too large", count, PACKAGE_MAX_ITEMS);
    return NilValue();
  }
  if (kind == 1 || kind == 2) {
    // Raw items: the bytes must be there before the array is made.
    const uint8_t* items = ReaderTake(r, uint64_t(count) * 8);
    // Null with a count of 0 is no error, and an empty typed array is still made.
    if (count && !items) return NilValue();
    Value array = kind == 1 ? NewFloatArray(count) : NewIntArray(count);
    if (!IsArray(array)) {
      r->failed = 1;
      return NilValue();
    }
    // The items are copied without byte swapping, so this relies on the host being little-endian
    // like the file.
    if (count) std::memcpy(kind == 1 ? static_cast<void*>(ArrayFloats(AsObject(array))) : ArrayInts(AsObject(array)), items,
                          uint64_t(count) * 8);
    return array;
  }
  // Every record takes at least its 4-byte tag, so the bytes left bound
  // what is worth reserving.
  const uint64_t fit = Remaining(r) / 4;
  // Only the reservation is capped, not the loop. A count of 1000 with 40 bytes left reserves 10
  // slots, then the loop runs until a read falls short.
  Value array = NewArray(static_cast<uint32_t>(count < fit ? count : fit));
  if (!IsArray(array)) {
    r->failed = 1;
    return NilValue();
  }
  for (uint32_t i = 0; i < count && !r->failed; i++) {
    Value item = ReadValue(r, depth + 1);
    // Whether the append worked is judged by the length. If it did not grow, the item was not
    // taken over and its reference must be dropped here.
    const uint32_t before = AsObject(array)->length;
    ArrayAppend(array, item, 0);
    if (AsObject(array)->length == before) {
      ReleaseValue(item);
      r->failed = 1;
    }
  }
  return array;
}

// The record holds MAX_CALL_ARGUMENTS parameter types whatever param_count says, so all of them
// are read to keep the cursor aligned. The name and then the function's own chunk follow.
Value ReadFunctionRecord(BytecodeReader* r, int32_t depth) {
  uint8_t param_count = ReaderReadU8(r);
  uint8_t local_count = ReaderReadU8(r);
  const uint32_t flags = ReaderReadU32(r);
  const uint32_t return_type = ReaderReadU32(r);
  uint32_t param_types[MAX_CALL_ARGUMENTS];
  for (uint32_t& t : param_types) t = ReaderReadU32(r);
  if (r->failed) return NilValue();
  Value name = ReadValue(r, depth + 1);
  // A function nested in a chunk's constants costs two levels: one for the value, one for its
  // chunk. Chunks nested this way sit at depths 0, 2, 4 and so on up to 62, which makes 32 of them
  // under the limit of 64.
  Chunk* chunk = r->failed ? nullptr : ReadChunk(r, depth + 1);
  if (r->failed || !chunk) {
    // A null chunk with the flag clear means NewChunk failed; the flag is set so that enclosing
    // readers stop too.
    if (!chunk) r->failed = 1;
    ReleaseValue(name);
    FreeChunk(chunk);
    return NilValue();
  }
  // Counts that are too large are clamped, not refused. This comes after the fixed fields are
  // read, so it has no effect on the cursor.
  if (param_count > MAX_CALL_ARGUMENTS) param_count = MAX_CALL_ARGUMENTS;
  if (local_count > DEBUG_LOCAL_NAME_SLOTS) local_count = DEBUG_LOCAL_NAME_SLOTS;
  Value fn = NewFunction(IsString(name) ? StringText(AsObject(name)) : nullptr, param_count, chunk);
  ReleaseValue(name);
  // Until NewFunction succeeds the chunk still belongs to this method, which must free it;
  // afterwards the function holds it.
  if (!IsFunction(fn)) {
    FreeChunk(chunk);
    r->failed = 1;
    return NilValue();
  }
  FunctionObject* f = FunctionOf(fn);
  f->local_count = local_count;
  // These two bits are dropped whatever the file says, so a loaded function starts without them.
  f->flags = flags & ~(FN_COPY | FN_CLOSURE);
  // The chunk keeps no IR the runtime has not checked itself.
  if (!chunk->ir) WithdrawJitIr(f);
  f->return_type = return_type;
  std::memcpy(f->param_types, param_types, sizeof param_types);
  // Receives only the function, so the return and parameter types must be stored before this call.
  SummarizeSignature(f);
  f->source_function = 0;
  return fn;
}

// Once the class exists, failures return it partly filled with `failed` set instead of nil, so
// that its reference is not lost. The parent is kept as a hash; no class is looked up here.
Value ReadClassRecord(BytecodeReader* r, int32_t depth) {
  const uint32_t count = ReaderReadU32(r);
  const uint64_t parent_hash = ReaderReadU64(r);
  if (r->failed) return NilValue();
  // The class record holds at most 65535 declared members.
  if (count > UINT16_MAX) {
    Malformed(r, "class member count too large", count, UINT16_MAX);
    return NilValue();
  }
  Value cls = NewClass();
  if (!IsClass(cls)) {
    r->failed = 1;
    return NilValue();
  }
  ClassObject* record = ClassOf(cls);
  record->parent_hash = parent_hash;
  Value name = ReadValue(r, depth + 1);
  if (r->failed || !IsString(name)) {
    if (!r->failed) Malformed(r, "class name is not a string", ValueKind(name), TYPE_STRING);
    ReleaseValue(name);
    return cls;
  }
  // The name the new class came with is released first. The reference from ReadValue then moves
  // into the record, which is why success has no matching release.
  ReleaseValue(record->name);
  record->name = name;
  for (uint32_t i = 0; i < count && !r->failed; i++) {
    const uint8_t kind = ReaderReadU8(r);
    if (r->failed) break;
    if (kind > MEMBER_CONSTANT) {
      Malformed(r, "invalid class member kind", kind, MEMBER_CONSTANT);
      break;
    }
    Value key = ReadValue(r, depth + 1);
    if (r->failed || !IsString(key)) {
      if (!r->failed) Malformed(r, "class member name is not a string", ValueKind(key), TYPE_STRING);
      ReleaseValue(key);
      break;
    }
    Value value = ReadValue(r, depth + 1);
    if (r->failed) {
      ReleaseValue(key);
      ReleaseValue(value);
      break;
    }
    // The owner is stored without a RetainValue here; a counted reference from method to class
    // would form a cycle with the class's own hold on its member.
    if (IsFunction(value)) FunctionOf(value)->owner_class = cls;
    if (!ClassMemberSet(cls, StringHashOf(AsObject(key)), kind, value, key)) r->failed = 1;
  }
  return cls;
}

// Debug local names: a count, then length-prefixed names. Names read
// before a failure stay in the table.
void ReadDebugNames(BytecodeReader* r, Chunk* chunk) {
  const uint8_t count = ReaderReadU8(r);
  if (r->failed) return;
  if (count > DEBUG_LOCAL_NAME_SLOTS) {
    LogError("Debug local count %u exceeds MAX_LOCALS %u\n", static_cast<unsigned>(count),
             static_cast<unsigned>(DEBUG_LOCAL_NAME_SLOTS));
    r->failed = 1;
    return;
  }
  DebugLocalNames* names = chunk->debug_names;
  if (!names) {
    names = static_cast<DebugLocalNames*>(AllocZeroed(sizeof(DebugLocalNames)));
    if (!names) {
      r->failed = 1;
      return;
    }
    chunk->debug_names = names;
  } else {
    // A table already on the chunk is reused: its old names are freed and its count reset before
    // the new entries are filled from index 0.
    for (uint32_t i = 0; i < names->count; i++) {
      std::free(names->names[i]);
      names->names[i] = nullptr;
    }
    names->count = 0;
  }
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t length = ReaderReadU32(r);
    if (r->failed) return;
    // This bound is inclusive, whereas string constants refuse a length equal to it.
    if (length > PACKAGE_MAX_STRING_BYTES) {
      LogError("Debug name length %u exceeds MAX_STRING_SIZE %u\n", length, PACKAGE_MAX_STRING_BYTES);
      r->failed = 1;
      return;
    }
    const uint8_t* bytes = ReaderTake(r, length);
    if (length && !bytes) return;
    // An empty name leaves its entry null but is still counted, which keeps later names at their
    // index. Lengths 3, 0, 2 give a count of 3 with entry 1 null.
    if (length) {
      names->names[i] = DupStringN(reinterpret_cast<const char*>(bytes), length);
      if (!names->names[i]) {
        r->failed = 1;
        return;
      }
    }
    names->count = static_cast<uint8_t>(i + 1);
  }
}

// The checks of a chunk record's fixed fields, in order; the first that
// fails is logged.
bool ChunkHeaderAcceptable(uint8_t marker, uint32_t version, uint16_t const_count, uint32_t code_length) {
  const int v0 = static_cast<int>(version >> 24), v1 = static_cast<int>((version >> 16) & 0xFF);
  const int v2 = static_cast<int>((version >> 8) & 0xFF), v3 = static_cast<int>(version & 0xFF);
  if (marker != CHUNK_RECORD_MARKER) {
    LogError("Read chunk with invalid magic marker!\n");
  } else if (version < BYTECODE_FORMAT_VERSION) {
    // The minimum is spelled out as 1, 0, 3, 0 in the arguments and has to change together with
    // BYTECODE_FORMAT_VERSION.
    LogError("Chunk bytecode version %d.%d.%d.%d is older than the minimum supported %d.%d.%d.%d - recompile the "
             "source\n",
             v0, v1, v2, v3, 1, 0, 3, 0);
  } else if (version > BYTECODE_FORMAT_VERSION) {
    LogError("Chunk bytecode version %d.%d.%d.%d is newer than this VM supports\n", v0, v1, v2, v3);
  } else if (const_count > CHUNK_MAX_CONSTANTS) {
    LogError("Chunk constant count %u exceeds limit %u\n", static_cast<unsigned>(const_count),
             static_cast<unsigned>(CHUNK_MAX_CONSTANTS));
  } else if (code_length == 0 || code_length > PACKAGE_MAX_SECTION_BYTES) {
    // Empty code is refused here too. ReadChunk depends on that, since ReaderTake gives null for 0
    // bytes and the chunk would otherwise be returned without code and without `failed`.
    LogError("Chunk code size %u exceeds limit %u\n", code_length, PACKAGE_MAX_SECTION_BYTES);
  } else {
    return true;
  }
  return false;
}

}  // namespace

// The pool must come first because constants in the chunk refer to it by index. A failed pool does
// not skip ReadChunk, which then returns an empty chunk with `failed` still set, so a non-null
// result alone does not mean success.
Chunk* ReadMainSection(BytecodeReader* r) {
  ReleasePool();
  const uint16_t pool_count = ReaderReadU16(r);
  if (pool_count && !r->failed) {
    // The count is 16 bits wide, which bounds this allocation at 65535 values.
    g_pool = static_cast<Value*>(std::calloc(pool_count, sizeof(Value)));
    if (!g_pool) r->failed = 1;
  }
  for (uint32_t i = 0; i < pool_count && !r->failed; i++) {
    // A reserved byte, an 8-byte hash and a 4-byte length make 13 bytes before the text, with no
    // tag. Unlike a string record, a pooled string keeps its full length even if it contains a
    // NUL.
    ReaderSkip(r, 1);
    ReaderReadU64(r);
    const uint32_t length = ReaderReadU32(r);
    if (r->failed) break;
    if (length >= PACKAGE_MAX_STRING_BYTES) {
      Malformed(r, "pooled string too long", length, PACKAGE_MAX_STRING_BYTES);
      break;
    }
    Value s = ReadStringBytes(r, length);
    if (r->failed) {
      ReleaseValue(s);
      break;
    }
    g_pool[g_pool_count++] = s;
  }
  Chunk* chunk = ReadChunk(r, 0);
  ReleasePool();
  return chunk;
}

// After the allocation, failures return the partial chunk with `failed` set, so the caller has one
// object to free. Fields are attached as soon as they are allocated, and their counts cover just
// what has been filled.
Chunk* ReadChunk(BytecodeReader* r, int32_t depth) {
  Chunk* chunk = NewChunk();
  if (!chunk) return nullptr;
  if (depth >= PACKAGE_MAX_DEPTH) {
    LogError("Nested levels for chunks/value too deep\n");
    r->failed = 1;
    return chunk;
  }
  const uint8_t marker = ReaderReadU8(r);
  const uint32_t version = ReaderReadU32(r);
  const uint16_t const_count = ReaderReadU16(r);
  const uint32_t code_length = ReaderReadU32(r);
  const uint16_t flags = ReaderReadU16(r);
  if (r->failed) return chunk;
  if (!ChunkHeaderAcceptable(marker, version, const_count, code_length)) {
    r->failed = 1;
    return chunk;
  }
  if (const_count) {
    chunk->constants = static_cast<Value*>(AllocArray(sizeof(Value), const_count));
    if (!chunk->constants) {
      r->failed = 1;
      return chunk;
    }
    chunk->const_capacity = const_count;
  }
  for (uint32_t i = 0; i < const_count && !r->failed; i++) {
    // The value is stored even if its read failed: it may be a partly filled container, and the
    // chunk then owns it and frees it with the rest.
    Value v = ReadValue(r, depth + 1);
    chunk->constants[chunk->const_count++] = v;
  }
  // The bytes are claimed before the buffer is allocated, so a code length beyond the end of the
  // image allocates nothing.
  const uint8_t* code = ReaderTake(r, code_length);
  if (!code) return chunk;
  chunk->code = static_cast<uint8_t*>(AllocArray(1, code_length));
  if (!chunk->code) {
    r->failed = 1;
    return chunk;
  }
  std::memcpy(chunk->code, code, code_length);
  chunk->code_length = code_length;
  chunk->code_capacity = code_length;

  if (flags & CHUNK_FLAG_DEBUG_NAMES) ReadDebugNames(r, chunk);
  if ((flags & CHUNK_FLAG_JIT_IR) && !r->failed) {
    ReaderSkip(r, 1);
    const uint32_t ir_length = ReaderReadU32(r);
    if (r->failed) return chunk;
    // The length matters although the IR is dropped: skipping it must leave the cursor at the next
    // record of an enclosing chunk.
    if (ir_length > PACKAGE_MAX_SECTION_BYTES) {
      LogError("JIT IR length %u exceeds limit\n", ir_length);
      r->failed = 1;
      return chunk;
    }
    // The runtime has no JIT IR validator yet, so stored IR is never kept:
    // every function of a package runs interpreted.
    ReaderSkip(r, ir_length);
  }
  if (r->failed) return chunk;
  // Runs last because it needs the constants and code in place. Inner chunks are read as
  // constants, so they have been validated and linked before the chunk around them.
  if (!ValidateAndLinkChunk(chunk)) {
    LogError("Invalid bytecode chunk\n");
    r->failed = 1;
  }
  return chunk;
}

// Dispatches on the tag in two steps: the first switch refuses unknown tags before more is read,
// the second reads the payload. Containers pass depth + 1 down, which bounds the recursion.
Value ReadValue(BytecodeReader* r, int32_t depth) {
  if (r->failed) return NilValue();
  if (depth >= PACKAGE_MAX_DEPTH) {
    LogError("Nested levels for chunks/value too deep\n");
    r->failed = 1;
    return NilValue();
  }
  const uint32_t tag = ReaderReadU32(r);
  if (r->failed) return NilValue();
  // A pooled reference is 6 bytes, tag and index, without the reserved byte of other records.
  if (tag == VALUE_TAG_POOLED_STRING) {
    const uint16_t index = ReaderReadU16(r);
    if (r->failed) return NilValue();
    if (index >= g_pool_count) {
      Malformed(r, "string pool index out of range", index, g_pool_count);
      return NilValue();
    }
    // The pool keeps its own reference and the caller gets another, so ReleasePool cannot take the
    // string away from the chunk.
    RetainValue(g_pool[index]);
    return g_pool[index];
  }
  switch (tag) {
    // Some kinds accepted here have no payload reader below. They consume the tag and reserved
    // byte, 5 bytes in all, and become nil.
    case TYPE_NIL: case TYPE_CHAR: case TYPE_FLOAT: case TYPE_INT: case TYPE_STRING: case TYPE_OBJECT:
    case TYPE_ARRAY: case TYPE_BOOL: case TYPE_FUNCTION: case TYPE_CLASS: case TYPE_BLOCK: case TYPE_BUILTIN:
    case TYPE_MODULE: case TYPE_EXCEPTION: case TYPE_BOUND_METHOD: case TYPE_POINTER:
      break;
    default:
      LogError("Unknown type %u while reading value\n", tag);
      r->failed = 1;
      return NilValue();
  }
  ReaderSkip(r, 1);
  if (r->failed) return NilValue();
  switch (tag) {
    case TYPE_CHAR: {
      const uint32_t code_point = ReaderReadU32(r);
      return r->failed ? NilValue() : MakeChar(code_point);
    }
    case TYPE_FLOAT: {
      const double d = ReaderReadF64(r);
      return r->failed ? NilValue() : MakeFloat(d);
    }
    case TYPE_INT: {
      const int64_t n = ReaderReadI64(r);
      return r->failed ? NilValue() : MakeBoxedInt(n);
    }
    case TYPE_BOOL: {
      const uint8_t b = ReaderReadU8(r);
      return r->failed ? NilValue() : MakeBool(b != 0);
    }
    case TYPE_STRING: return ReadStringRecord(r);
    case TYPE_OBJECT: return ReadObjectRecord(r, depth);
    case TYPE_ARRAY: return ReadArrayRecord(r, depth);
    case TYPE_FUNCTION: return ReadFunctionRecord(r, depth);
    case TYPE_CLASS: return ReadClassRecord(r, depth);
    default: return NilValue();  // nil, and the kinds a package cannot carry
  }
}

}  // namespace kestro
