// The Memory module's table and entries. An entry tests the permission,
// converts its address, then makes one region check over the whole range
// it touches before touching it. Byte counts are tested at their full
// width before they are narrowed for the check. Memory.Alloc ranges are
// marked on their region records; Memory.Free releases only those, and the
// heap's teardown frees what scripts left.
#include "lib/data/memory_module.h"

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/object.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "lib/data/checked_access.h"
#include "lib/data/stack_call.h"
#include "vm/call.h"
#include "vm/io_pool.h"

namespace kestro {

namespace {

// Entries that read, write or register memory call this before they convert any argument, so a
// script without the permission gets nil before a bad address or count can raise its own error.
// The byte-order entries touch no memory and skip it.
inline bool Unsafe() { return RequirePermission(PERM_UNSAFE); }

// A script value as a raw address: an int's value, a string's text, a
// block's data, a pointer's address. Anything else raises
// InvalidArguments (3).
bool ToRawAddress(Value v, uint64_t* address) {
  // The result is only a number here. No region is looked up, so each caller must check the range
  // it is about to touch before it dereferences the address. A negative int keeps its bit pattern
  // and becomes a very high address.
  if (IsInt(v)) {
    *address = static_cast<uint64_t>(ValueToInt(v));
    return true;
  }
  if (IsString(v)) {
    *address = reinterpret_cast<uint64_t>(StringText(AsObject(v)));
    return true;
  }
  // Blocks and pointers both carry their raw address in aux, so one load serves the two types.
  if (IsBlock(v) || IsPointer(v)) {
    *address = AsObject(v)->aux;
    return true;
  }
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Memory address must be an int, string, block or pointer", v);
  return false;
}

// The address plus the optional offset, present when argc is exactly
// `offset_at` + 1.
bool AddressAt(const Value* args, int32_t argc, int32_t offset_at, uint64_t* address) {
  if (!ToRawAddress(args[0], address)) return false;
  // The addition is unsigned, so a negative offset steps backwards by wrapping: address 0x1000
  // with offset -8 gives 0xFF8. The sum is not checked here; the caller's region check has to
  // cover the final address.
  if (argc == offset_at + 1) *address += static_cast<uint64_t>(ValueToInt(args[offset_at]));
  return true;
}

// A byte count of Copy, Move, Compare and Fill: 1 .. 2^31-1 at its full
// width, else InvalidMemoryAccess (9).
bool ByteCount(Value v, uint32_t* n) {
  const int64_t count = ValueToInt(v);
  // Testing the 64-bit count first matters because the narrowing below drops high bits: 4294967297
  // would turn into 1 and pass as a tiny range. After this test the cast to 32 bits loses nothing.
  if (count < 1 || count > int64_t(MAX_ACCOUNTED_BYTES)) {
    RaiseError(ERR_INVALID_MEMORY_ACCESS);
    return false;
  }
  *n = static_cast<uint32_t>(count);
  return true;
}

// ---- Integer and float access ------------------------------------------------------

template <int kWidth, bool kIntOnly>
Value ReadInt(Value* args, int32_t argc) {
  if (!Unsafe()) return NilValue();
  // The int-only widths give a quiet nil for a string, block or pointer. With kIntOnly false the
  // same argument goes on to ToRawAddress, which accepts it.
  if (kIntOnly && !IsInt(args[0])) return NilValue();
  uint64_t address;
  // A read takes (address, offset), so the optional offset sits at index 1. The writes carry their
  // value there and have the offset at index 2.
  if (!AddressAt(args, argc, 1, &address)) return NilValue();
  int ok;
  const uint64_t x = ReadRawChecked(address, kWidth, &ok);
  // A failed check gives nil, which keeps it apart from a stored zero. The unsigned bits are
  // reinterpreted as signed, so eight bytes of 0xFF read as -1.
  return ok ? MakeInt(static_cast<int64_t>(x)) : NilValue();
}

// kIntOnly covers the value as well as the address: either one being a non-int gives nil with
// nothing written. The entry returns nil on success too, so the result does not tell a script
// whether the write took place.
template <int kWidth, bool kIntOnly>
Value WriteInt(Value* args, int32_t argc) {
  if (!Unsafe()) return NilValue();
  if (kIntOnly && (!IsInt(args[0]) || !IsInt(args[1]))) return NilValue();
  uint64_t address;
  if (!AddressAt(args, argc, 2, &address)) return NilValue();
  WriteRawChecked(address, static_cast<uint64_t>(ValueToInt(args[1])), kWidth);
  return NilValue();
}

// kWidth is the size in memory, 4 or 8 bytes; the script receives a double for both. There is no
// int-only form, so any address type that ToRawAddress accepts works here.
template <int kWidth>
Value ReadFloat(Value* args, int32_t argc) {
  if (!Unsafe()) return NilValue();
  uint64_t address;
  if (!AddressAt(args, argc, 1, &address)) return NilValue();
  int ok;
  const double d = ReadRawFloatChecked(address, kWidth, &ok);
  return ok ? MakeFloat(d) : NilValue();
}

// The arguments are (address, value, offset). The address is resolved before the value is
// converted, so an unusable address stops the call first.
template <int kWidth>
Value WriteFloat(Value* args, int32_t argc) {
  if (!Unsafe()) return NilValue();
  uint64_t address;
  if (!AddressAt(args, argc, 2, &address)) return NilValue();
  WriteRawFloatChecked(address, kWidth, ValueToFloat(args[1]));
  return NilValue();
}

// ---- Ranges ------------------------------------------------------------------------

// The permission, the two addresses and the byte count of Copy, Move and
// Compare, then the range at `first` and the range at `second` checked.
bool TwoRanges(const Value* args, uint64_t* a, uint64_t* b, uint32_t* n, bool second_first) {
  if (!Unsafe()) return false;
  // The short-circuit order fixes which problem is met first: first address, second address, then
  // the count. Both ranges have the same length, so one count serves both checks.
  if (!ToRawAddress(args[0], a) || !ToRawAddress(args[1], b) || !ByteCount(args[2], n)) return false;
  const uint64_t first = second_first ? *b : *a, second = second_first ? *a : *b;
  // Both ranges must pass before the caller touches a byte, so a bad destination cannot leave a
  // half-finished copy. The second range is not looked at when the first fails.
  return CheckRawAccess(first, *n) && CheckRawAccess(second, *n);
}

// Copy and Move alike: the source range, then the destination range, then
// the bytes as if through a temporary buffer.
Value MemoryMove(Value* args, int32_t) {
  uint64_t dst, src;
  uint32_t n;
  // The destination is argument 0 and the source argument 1, so the final true makes the source
  // range the first one checked.
  if (!TwoRanges(args, &dst, &src, &n, true)) return NilValue();
  std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
  return NilValue();
}

// The range at b against the range at a: -1, 0 or 1.
Value MemoryCompare(Value* args, int32_t) {
  uint64_t a, b;
  uint32_t n;
  if (!TwoRanges(args, &a, &b, &n, false)) return NilValue();
  // The operands are reversed on purpose of the result's sign: it describes b relative to a. With
  // byte 1 at a and byte 2 at b the answer is 1. memcmp promises only a sign, hence the reduction
  // to -1, 0 or 1.
  const int c = std::memcmp(reinterpret_cast<const void*>(b), reinterpret_cast<const void*>(a), n);
  return MakeInt(c < 0 ? -1 : c > 0 ? 1 : 0);
}

// The checks run in the order address, value, count, range. A value of 256 with a count of 0
// therefore gives a quiet nil, while 255 with a count of 0 raises InvalidMemoryAccess.
Value MemoryFill(Value* args, int32_t) {
  if (!Unsafe()) return NilValue();
  uint64_t address;
  if (!ToRawAddress(args[0], &address)) return NilValue();
  const int64_t value = ValueToInt(args[1]);
  if (value < 0 || value > 255) return NilValue();
  uint32_t n;
  if (!ByteCount(args[2], &n) || !CheckRawAccess(address, n)) return NilValue();
  std::memset(reinterpret_cast<void*>(address), static_cast<int>(value), n);
  return NilValue();
}

// ---- Texts and byte runs -----------------------------------------------------------

// The length of the NUL-terminated text at the address inside its region;
// false when the address is in no region or no zero byte is found there.
bool TerminatedLength(uint64_t address, uint64_t* length) {
  // The scan needs an upper bound, since the text has no stored length and memchr must not run
  // past the region. ReadableLength returns at most 2^28, so the lengths found here fit the 32-bit
  // casts in the callers.
  const uint64_t reach = ReadableLength(address);
  if (reach == 0) return false;
  const void* zero = std::memchr(reinterpret_cast<const void*>(address), 0, reach);
  if (!zero) return false;
  *length = reinterpret_cast<uint64_t>(zero) - address;
  return true;
}

// The length leaves out the zero byte, so a zero at the very address gives a string of length 0.
// An address in no region, or a region with no terminator, gives nil.
Value MemoryReadString(Value* args, int32_t argc) {
  if (!Unsafe()) return NilValue();
  uint64_t address, length;
  if (!AddressAt(args, argc, 1, &address) || !TerminatedLength(address, &length)) return NilValue();
  return MakeStringLazyHash(reinterpret_cast<const char*>(address), static_cast<uint32_t>(length));
}

// This finds its end as MemoryReadString does, so it stops at the first zero byte and cannot
// return data that contains one.
Value MemoryReadBytes(Value* args, int32_t argc) {
  if (!Unsafe()) return NilValue();
  uint64_t address, length;
  if (!AddressAt(args, argc, 1, &address) || !TerminatedLength(address, &length)) return NilValue();
  const Value block = NewBlock(static_cast<uint32_t>(length), 1);
  // NewBlock can hand back something other than a block; that value is passed on as the result
  // rather than written into.
  if (!IsBlock(block)) return block;
  if (length) std::memcpy(BlockData(AsObject(block)), reinterpret_cast<const void*>(address), length);
  return block;
}

// The string's text up to its first zero byte, then a terminator when
// `terminate` is set; the whole run passes one check.
template <bool kTerminate>
Value WriteText(Value* args, int32_t argc) {
  if (!Unsafe()) return NilValue();
  uint64_t address;
  if (!AddressAt(args, argc, 2, &address)) return NilValue();
  const char* text = "";
  uint64_t length = 0;
  // A value that is not a string leaves the length at 0, so the terminating form writes a single
  // zero byte and the other form writes nothing.
  if (IsString(args[1])) {
    text = StringText(AsObject(args[1]));
    // strnlen is bounded by the stored length. A five-byte text "ab", zero, "cd" gives 2, so
    // WriteString checks and writes three bytes and WriteBytes two.
    length = strnlen(text, AsObject(args[1])->length);
  }
  const uint64_t total = length + (kTerminate ? 1 : 0);
  if (!CheckRawAccess(address, static_cast<uint32_t>(total))) return NilValue();
  std::memcpy(reinterpret_cast<void*>(address), text, length);
  if (kTerminate) reinterpret_cast<char*>(address)[length] = 0;
  return NilValue();
}

// ---- Bits --------------------------------------------------------------------------

enum class BitOp { kSet, kClear, kToggle, kTest };

// The arguments are (address, bit, offset), and one byte is checked and touched whatever the
// operation.
template <BitOp kOp>
Value MemoryBit(Value* args, int32_t argc) {
  if (!Unsafe()) return NilValue();
  uint64_t address;
  if (!AddressAt(args, argc, 2, &address) || !CheckRawAccess(address, 1)) return NilValue();
  uint8_t* byte = reinterpret_cast<uint8_t*>(address);
  // Only the low three bits of the bit number count, and the address does not move with it: bit 9
  // selects mask 0x02 in the same byte, and bit -1 selects 0x80. Reaching a later byte takes the
  // offset argument.
  const uint8_t mask = static_cast<uint8_t>(1u << (ValueToInt(args[1]) & 7));
  switch (kOp) {
    case BitOp::kSet: *byte |= mask; break;
    case BitOp::kClear: *byte &= static_cast<uint8_t>(~mask); break;
    case BitOp::kToggle: *byte ^= mask; break;
    // The test is the one case that returns from inside the switch; the three that modify the byte
    // fall out to the nil below.
    case BitOp::kTest: return MakeBool((*byte & mask) != 0);
  }
  return NilValue();
}

// ---- Byte order --------------------------------------------------------------------

Value MemoryIsLittleEndian(Value*, int32_t) { return VALUE_TRUE; }

// This works on the value alone, with no address and no permission test, which lets its entries
// carry the PURE flag.
template <int kWidth>
Value MemorySwap(Value* args, int32_t) {
  return MakeInt(SwapBytes(ValueToInt(args[0]), kWidth));
}

// ---- Allocation and pinning --------------------------------------------------------

Value MemoryAlloc(Value* args, int32_t) {
  if (!Unsafe()) return NilValue();
  const int64_t n = ValueToInt(args[0]);
  // An unusable size gives nil without an error, unlike ByteCount, so the script has to test the
  // result. Failure to get the memory is reported the same way.
  if (n < 1 || n > int64_t(MAX_ACCOUNTED_BYTES)) return NilValue();
  void* p = AllocZeroed(static_cast<uint64_t>(n));
  if (!p) return NilValue();
  const uint64_t address = reinterpret_cast<uint64_t>(p);
  // Registration is what lets the other entries reach this memory and what MemoryFree later looks
  // for. It must use the exact address returned to the script.
  RegisterAllocatedRegion(address, static_cast<uint64_t>(n));
  return MakeInt(static_cast<int64_t>(address));
}

Value MemoryFree(Value* args, int32_t) {
  if (!Unsafe()) return NilValue();
  const uint64_t address = static_cast<uint64_t>(ValueToInt(args[0]));
  // The record goes before the memory does, so no region still describes the bytes once they are
  // freed. A second Free of the same address finds no record and raises instead of reaching free
  // again.
  if (UnregisterAllocatedRegion(address)) {
    std::free(reinterpret_cast<void*>(address));
  } else {
    // Address 0 gets its own error code; other unregistered addresses, pinned ones included, raise
    // InvalidMemoryAccess.
    RaiseError(address == 0 ? ERR_NULL_PTR : ERR_INVALID_MEMORY_ACCESS);
  }
  return NilValue();
}

// A size below 1 or a range past the end of the address space registers
// nothing and gives nil; address 0 is ignored.
Value MemoryPin(Value* args, int32_t) {
  if (!Unsafe()) return NilValue();
  const uint64_t address = static_cast<uint64_t>(ValueToInt(args[0]));
  const int64_t size = ValueToInt(args[1]);
  // The unsigned sum wraps when the range runs off the top: 0xFFFFFFFFFFFFFFF0 plus 0x20 is 0x10,
  // which is below the address and so refused.
  if (size < 1 || address + static_cast<uint64_t>(size) < address) return NilValue();
  RegisterBlockRegion(address, static_cast<uint64_t>(size));
  return MakeInt(static_cast<int64_t>(address));
}

// This removes the region record and reports whether that succeeded. It does not free the memory,
// which belongs to whoever supplied it to Pin.
Value MemoryUnpin(Value* args, int32_t) {
  if (!Unsafe()) return NilValue();
  return MakeBool(UnregisterBlockRegion(static_cast<uint64_t>(ValueToInt(args[0]))));
}

// ---- Per-element transforms --------------------------------------------------------

inline uint64_t LoadElement(uint64_t address, int width) {
  // Elements are loaded unsigned and zero-extended, so a byte 0xFF reaches the callback as 255,
  // not -1. Only an eight-byte element can appear negative. The default case stands for width 8,
  // the one other width MemoryProcess lets through.
  switch (width) {
    case 1: return *reinterpret_cast<const uint8_t*>(address);
    case 2: return LoadOrdered<uint16_t>(reinterpret_cast<const uint8_t*>(address), false);
    case 4: return LoadOrdered<uint32_t>(reinterpret_cast<const uint8_t*>(address), false);
    default: return LoadOrdered<uint64_t>(reinterpret_cast<const uint8_t*>(address), false);
  }
}

// The value is cut to the element's width: with width 1, a callback result of 300 stores 44 and -1
// stores 0xFF. The order flag must match the one in LoadElement, or an unchanged element would
// come back with its bytes rearranged.
inline void StoreElement(uint64_t address, int width, uint64_t x) {
  uint8_t* p = reinterpret_cast<uint8_t*>(address);
  switch (width) {
    case 1: *p = static_cast<uint8_t>(x); break;
    case 2: StoreOrdered<uint16_t>(p, static_cast<uint16_t>(x), false); break;
    case 4: StoreOrdered<uint32_t>(p, static_cast<uint32_t>(x), false); break;
    default: StoreOrdered<uint64_t>(p, x, false); break;
  }
}

// Element i becomes fn(element, i). The callback may free or unpin the
// memory, so each element's range is tested again before its read and
// its write-back; a vanished range stops with InvalidMemoryAccess (9).
Value MemoryProcess(Value* args, int32_t) {
  if (!Unsafe()) return NilValue();
  const uint64_t address = static_cast<uint64_t>(ValueToInt(args[0]));
  const uint32_t count = static_cast<uint32_t>(ValueToInt(args[1]));
  const int width = static_cast<int>(static_cast<uint64_t>(ValueToInt(args[2])) & 0xFF);
  const Value fn = args[3];
  // These limits keep the product below within 32 bits: 8 times 0x1000000 is 2^27. A count of -1
  // becomes 0xFFFFFFFF and is refused here.
  if (width > 8 || count > 0x1000000) return VALUE_FALSE;
  if (!CheckRawAccess(address, static_cast<uint32_t>(width) * count)) return NilValue();
  // Room is tested before the first element, so a full stack gives false with the memory
  // unchanged.
  if (StackRoom() < 3) return VALUE_FALSE;
  // Widths 0, 3, 5, 6 and 7 get this far but have no load or store form, so they give true without
  // a single callback.
  if (width != 1 && width != 2 && width != 4 && width != 8) return VALUE_TRUE;

  const bool builtin = IsHeapOfType(fn, TYPE_BUILTIN);
  // The way of calling is settled once, as fn stays the same for the whole loop. A function with
  // no native entry, and any other callable, goes through the stack.
  const bool compiled = IsHeapOfType(fn, TYPE_FUNCTION) && FunctionOf(fn)->native_entry != nullptr;
  // Each result is stored before the next element is read. A stop part-way therefore leaves the
  // earlier elements transformed and the rest as they were; nothing is rolled back.
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t at = address + uint64_t(i) * static_cast<uint64_t>(width);
    if (!IsRawRangeValid(at, static_cast<uint32_t>(width))) {
      RaiseError(ERR_INVALID_MEMORY_ACCESS);
      return NilValue();
    }
    Value call_args[2] = {MakeInt(static_cast<int64_t>(LoadElement(at, width))), MakeInt(i)};
    Value result;
    if (builtin) {
      result = BuiltinOf(fn)->implementation(call_args, 2);
    } else if (compiled) {
      result = CallFunctionFast(fn, call_args, 2);
      // The fast call's result does not show failure by itself, so the pending error is tested.
      // Both the result and the element value are released before leaving.
      if (HasPendingError()) {
        ReleaseValue(result);
        ReleaseValue(call_args[0]);
        return NilValue();
      }
    } else {
      result = CallThroughStack(fn, call_args, 2);
      // A stack call signals failure with a raw zero, so there is no result to release, only the
      // element value.
      if (!result) {
        ReleaseValue(call_args[0]);
        return NilValue();
      }
    }
    ReleaseValue(call_args[0]);
    // The integer is taken out before the result is released, since the release may end the
    // object's life. A raw zero result counts as 0.
    const int64_t x = result ? ValueToInt(result) : 0;
    ReleaseValue(result);
    if (!IsRawRangeValid(at, static_cast<uint32_t>(width))) {
      RaiseError(ERR_INVALID_MEMORY_ACCESS);
      return NilValue();
    }
    StoreElement(at, width, static_cast<uint64_t>(x));
  }
  if (!builtin && !compiled && HasPendingError()) return NilValue();
  return VALUE_TRUE;
}

inline bool IsKernel(Value v) { return IsCallable(v); }

Value MemoryProcessCallback(Value* args, int32_t) {
  if (!Unsafe()) return NilValue();
  // Both the worker function and the completion function must be callable; otherwise nothing is
  // queued and the script gets nil. It gets nil on success as well, so the return value says
  // nothing of the outcome.
  if (!IsKernel(args[0]) || !IsKernel(args[4])) return NilValue();
  const int64_t ints[2] = {ValueToInt(args[2]), ValueToInt(args[3])};
  ProcessIndexedCallbackAsync(args[0], ValueToInt(args[1]), ints, 2, args[4]);
  return NilValue();
}

Value MemoryProcessEvent(Value* args, int32_t) {
  if (!Unsafe()) return NilValue();
  const int64_t event = ValueToInt(args[4]);
  // The event number must lie in 0 to 63. It is tested at 64 bits before the narrowing to int
  // below, so a huge value cannot wrap into that range.
  if (!IsKernel(args[0]) || event < 0 || event > 63) return NilValue();
  const int64_t ints[2] = {ValueToInt(args[2]), ValueToInt(args[3])};
  ProcessIndexedEventAsync(args[0], ValueToInt(args[1]), ints, 2, static_cast<int>(event));
  return NilValue();
}

// ---- The table ----------------------------------------------------------------------

constexpr uint32_t ADDR = 0x200118;  // int, string, block or pointer
// Type names are bit masks, so a parameter that takes several types is the OR of them, as FN
// shows.
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t F = TYPE_FLOAT;
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t B = TYPE_BOOL;
constexpr uint32_t NIL = TYPE_NIL;
constexpr uint32_t BLK = TYPE_BLOCK;
constexpr uint32_t ANY = TYPE_ANY;
constexpr uint32_t FN = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION;

// Signature names give the result, then the parameters: kN_AII returns nil and takes an address
// and two ints, with A for ADDR and X for ANY. An optional offset is listed as the last parameter;
// the table entry says that it may be left out.
constexpr TypeSignature kI_AI = {I, {ADDR, I}, 0};
constexpr TypeSignature kN_AII = {NIL, {ADDR, I, I}, 0};
constexpr TypeSignature kN_AAI = {NIL, {ADDR, ADDR, I}, 0};
constexpr TypeSignature kI_AAI = {I, {ADDR, ADDR, I}, 0};
constexpr TypeSignature kI_I = {I, {I}, 0};
constexpr TypeSignature kN_I = {NIL, {I}, 0};
constexpr TypeSignature kF_AI = {F, {ADDR, I}, 0};
constexpr TypeSignature kN_AFI = {NIL, {ADDR, F, I}, 0};
constexpr TypeSignature kS_AI = {S, {ADDR, I}, 0};
constexpr TypeSignature kN_ASI = {NIL, {ADDR, S, I}, 0};
constexpr TypeSignature kBlk_AI = {BLK, {ADDR, I}, 0};
constexpr TypeSignature kN_AIX = {NIL, {ADDR, I, ANY}, 0};
constexpr TypeSignature kI_AIX = {I, {ADDR, I, ANY}, 0};
constexpr TypeSignature kB_0 = {B, {}, 0};
constexpr TypeSignature kN_II = {NIL, {I, I}, 0};
// The last F here is FN, a callable, whereas in kF_AI and kN_AFI it is a float. The address is a
// plain int, matching MemoryProcess, which reads it with ValueToInt and not through ToRawAddress.
constexpr TypeSignature kB_IIIF = {B, {I, I, I, FN}, 0};
constexpr TypeSignature kN_FIIIF = {NIL, {FN, I, I, I, FN}, 0};
constexpr TypeSignature kN_FIIII = {NIL, {FN, I, I, I, I}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
constexpr uint32_t FX = BUILTIN_JIT_EFFECTS;
// For the two reads that build a new string or block; reads that give a number use FX alone.
constexpr uint32_t HEAP_FX = BUILTIN_JIT_HEAP_RESULT | BUILTIN_JIT_EFFECTS;

// The two numbers after each function are its required and optional argument counts. Read8 has 1
// and 1, which is how AddressAt comes to see argc 2 when an offset is given. Copy and Move share
// one function.
constexpr BuiltinEntry kMemoryEntries[] = {
    BuiltinFunctionEntry(ReadInt<1, false>, 1, 1, FX, &kI_AI),          // 0 Read8
    BuiltinFunctionEntry(ReadInt<2, false>, 1, 1, FX, &kI_AI),          // 1 Read16
    BuiltinFunctionEntry(ReadInt<4, true>, 1, 1, FX, &kI_AI),           // 2 Read32
    BuiltinFunctionEntry(ReadInt<8, true>, 1, 1, FX, &kI_AI),           // 3 Read64
    BuiltinFunctionEntry(WriteInt<1, false>, 2, 1, FX, &kN_AII),        // 4 Write8
    BuiltinFunctionEntry(WriteInt<2, true>, 2, 1, FX, &kN_AII),         // 5 Write16
    BuiltinFunctionEntry(WriteInt<4, true>, 2, 1, FX, &kN_AII),         // 6 Write32
    BuiltinFunctionEntry(WriteInt<8, true>, 2, 1, FX, &kN_AII),         // 7 Write64
    BuiltinFunctionEntry(MemoryMove, 3, 0, FX, &kN_AAI),                // 8 Copy
    BuiltinFunctionEntry(MemoryCompare, 3, 0, FX, &kI_AAI),             // 9 Compare
    BuiltinFunctionEntry(MemoryAlloc, 1, 0, 0, &kI_I),                  // 10 Alloc
    BuiltinFunctionEntry(MemoryFree, 1, 0, 0, &kN_I),                   // 11 Free
    BuiltinFunctionEntry(ReadFloat<4>, 1, 1, FX, &kF_AI),               // 12 ReadFloat32
    BuiltinFunctionEntry(ReadFloat<8>, 1, 1, FX, &kF_AI),               // 13 ReadFloat64
    BuiltinFunctionEntry(WriteFloat<4>, 2, 1, FX, &kN_AFI),             // 14 WriteFloat32
    BuiltinFunctionEntry(WriteFloat<8>, 2, 1, FX, &kN_AFI),             // 15 WriteFloat64
    BuiltinFunctionEntry(MemoryReadString, 1, 1, HEAP_FX, &kS_AI),      // 16 ReadString
    BuiltinFunctionEntry(WriteText<true>, 2, 1, FX, &kN_ASI),           // 17 WriteString
    BuiltinFunctionEntry(MemoryReadBytes, 1, 1, HEAP_FX, &kBlk_AI),     // 18 ReadBytes
    BuiltinFunctionEntry(WriteText<false>, 2, 1, FX, &kN_ASI),          // 19 WriteBytes
    BuiltinFunctionEntry(MemoryBit<BitOp::kSet>, 2, 1, FX, &kN_AIX),    // 20 BitSet
    BuiltinFunctionEntry(MemoryBit<BitOp::kClear>, 2, 1, FX, &kN_AIX),  // 21 BitClear
    BuiltinFunctionEntry(MemoryBit<BitOp::kToggle>, 2, 1, FX, &kN_AIX), // 22 BitToggle
    BuiltinFunctionEntry(MemoryBit<BitOp::kTest>, 2, 1, FX, &kI_AIX),   // 23 BitTest
    BuiltinFunctionEntry(MemoryIsLittleEndian, 0, 0, PURE, &kB_0),      // 24 IsLittleEndian
    BuiltinFunctionEntry(MemorySwap<2>, 1, 0, PURE, &kI_I),             // 25 Swap16
    BuiltinFunctionEntry(MemorySwap<4>, 1, 0, PURE, &kI_I),             // 26 Swap32
    BuiltinFunctionEntry(MemorySwap<8>, 1, 0, PURE, &kI_I),             // 27 Swap64
    BuiltinFunctionEntry(MemoryPin, 2, 0, 0, &kN_II),                   // 28 Pin
    BuiltinFunctionEntry(MemoryUnpin, 1, 0, 0, &kN_I),                  // 29 Unpin
    BuiltinFunctionEntry(MemoryProcess, 4, 0, 0, &kB_IIIF),             // 30 Process
    BuiltinFunctionEntry(MemoryProcessCallback, 5, 0, 0, &kN_FIIIF),    // 31 ProcessCallback
    BuiltinFunctionEntry(MemoryProcessEvent, 5, 0, 0, &kN_FIIII),       // 32 ProcessEvent
    BuiltinFunctionEntry(MemoryFill, 3, 0, FX, &kN_AII),                // 33 Fill
    BuiltinFunctionEntry(MemoryMove, 3, 0, FX, &kN_AAI),                // 34 Move
};

// Names pair with kMemoryEntries by position, so an insertion or a swap has to be made in both
// arrays at the same place.
constexpr const char* kMemoryNames[] = {
    "Read8",       "Read16",      "Read32",       "Read64",         "Write8",      "Write16",   "Write32",
    "Write64",     "Copy",        "Compare",      "Alloc",          "Free",        "ReadFloat32", "ReadFloat64",
    "WriteFloat32", "WriteFloat64", "ReadString", "WriteString",    "ReadBytes",   "WriteBytes", "BitSet",
    "BitClear",    "BitToggle",   "BitTest",      "IsLittleEndian", "Swap16",      "Swap32",    "Swap64",
    "Pin",         "Unpin",       "Process",      "ProcessCallback", "ProcessEvent", "Fill",    "Move",
};

// The asserts catch an entry added to one array alone, and keep both in step with the literal 35
// in MemoryModule. They cannot detect two names in the wrong order.
static_assert(sizeof kMemoryEntries / sizeof kMemoryEntries[0] == 35);
static_assert(sizeof kMemoryNames / sizeof kMemoryNames[0] == 35);

}  // namespace

// The region check answers only yes or no for a given length, so the length is found by doubling
// and then bisecting. This relies on every shorter length passing once a longer one does. With 100
// bytes left, 64 passes and 128 fails, and the bisection tries 96, 112, 104, 100, 102 and 101 and
// returns 100.
uint64_t ReadableLength(uint64_t address) {
  if (!IsRawRangeValid(address, 1)) return 0;
  // From here on pass is a length known to succeed. A fail of 0 means that no length has failed
  // yet, which works as a marker because real failures start at 2.
  uint64_t pass = 1, fail = 0;
  // The cap bounds the search, so a longer region is reported as 2^28 bytes and a terminator
  // beyond that is not found.
  for (uint64_t length = 2; length <= (uint64_t(1) << 28); length *= 2) {
    if (!IsRawRangeValid(address, static_cast<uint32_t>(length))) {
      fail = length;
      break;
    }
    pass = length;
  }
  if (fail == 0) return pass;  // 2^28 passed
  // pass succeeds, fail fails: the largest passing length between.
  while (fail - pass > 1) {
    // With a gap of at least 2, mid lies strictly between the two bounds, so each step narrows the
    // gap and the loop ends.
    const uint64_t mid = pass + (fail - pass) / 2;
    if (IsRawRangeValid(address, static_cast<uint32_t>(mid))) pass = mid;
    else fail = mid;
  }
  return pass;
}

const BuiltinModule MemoryModule = {"Memory", kMemoryEntries, kMemoryNames, 35};

}  // namespace kestro
