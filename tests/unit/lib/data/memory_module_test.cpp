// Memory module entries: the unsafe permission over all 35 entries (and
// nothing touched without it), reads and writes at region edges, Alloc and
// Free, pinning, byte counts beyond 32 bits, text searches bounded by the
// region, Process over builtin callbacks; and, on a VM of its own, script
// callbacks that free the memory being processed, messages, and Alloc
// ranges across a VM restart.
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/fiber.h"
#include "core/object.h"
#include "core/value_stack.h"
#include "kestro.h"
#include "lib/builtin_fixture.h"
#include "lib/data/memory_module.h"

namespace kestro::test {
namespace {

// Drives the entries in two ways and judges each call by its result, by the pending error code and
// often by the bytes left in memory. The first fixture calls table entries directly from C++ with
// the unsafe permission raised; the second starts a VM through the public C interface and runs
// script functions that return their findings as text. Taking a pending code also clears it, so a
// refused call is followed by a take before the next check that no error is pending. Addresses
// travel as plain ints, which is how tests can aim one byte past a region or at a range already
// freed.
constexpr int32_t kMemory = 22;

// Works on the permission word in g_vm_permission, which is shared state outside the fixture: it
// is saved, widened for the test and put back afterwards, so a test may clear the bit without
// undoing that itself.
class MemoryModuleTest : public BuiltinTest {
 protected:
  // The base set-up runs first, so the word saved here is the one it leaves behind. OR-ing the bit
  // in keeps the other permissions as they were.
  void SetUp() override {
    BuiltinTest::SetUp();
    saved_ = g_vm_permission->permissions;
    g_vm_permission->permissions = saved_ | PERM_UNSAFE;
  }
  // Undoes the set-up in reverse order: the permission word goes back while the base fixture's
  // state is still up.
  void TearDown() override {
    g_vm_permission->permissions = saved_;
    BuiltinTest::TearDown();
  }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  // Carries the address bit for bit in a signed int, so one in the upper half of the address space
  // would show as negative.
  Value A(uint64_t address) { return I(static_cast<int64_t>(address)); }
  Value Run(const char* entry, std::vector<Value> args) { return Call(kMemory, entry, args); }
  // Gives the result as display text, which lets nil, numbers and texts be compared in one form.
  // Texts come out in quotes, so the string "nil" could not pass for the value nil.
  std::string Str(const char* entry, std::vector<Value> args) { return Show(Run(entry, args)); }
  // A block of n bytes 0, 1, 2, ...
  Value Bytes(uint32_t n) {
    // As byte i holds i, a read at offset k should give k, and a stray write shows up as a byte
    // that no longer matches its index. Past 255 the values would wrap, but the blocks made here
    // are shorter.
    Value b = Keep(NewBlock(n, 1));
    for (uint32_t i = 0; i < n; i++) BlockData(AsObject(b))[i] = static_cast<uint8_t>(i);
    return b;
  }
  // The data address is held in the object's aux field. As a bare number it keeps nothing alive,
  // so the block itself must be held for as long as the address is used.
  static uint64_t Address(Value b) { return AsObject(b)->aux; }
  // Makes a callable value out of a table entry, so a builtin can stand where a script would pass
  // a function.
  static Value Entry(int32_t module, const char* name) {
    return BuiltinEntryValue(&BuiltinModuleTable[module]->entries[FindBuiltinIndex(module, name)]);
  }
  uint32_t saved_ = 0;
};

TEST_F(MemoryModuleTest, EveryEntryButTheByteOrderOnesNeedsThePermission) {
  Value b = Bytes(16);
  const Value a = A(Address(b));
  // A real callable, so that the nil from the Process entries comes from the permission and not
  // from a bad callback.
  const Value kernel = Entry(5, "Abs");
  // The bytes are taken as text while the permission is still set, for comparison after all the
  // refused calls.
  const std::string before = ShowValue(Keep(CallBuiltinEntry(17, "ToArray", {b})));
  const uint32_t regions = g_heap->regions_count;
  // Cleared only now, after the block and its address are ready. Masking the bit out also covers
  // the case that the saved word already had it.
  g_vm_permission->permissions = saved_ & ~PERM_UNSAFE;
  struct Case {
    const char* entry;
    std::vector<Value> args;
  } gated[] = {
      {"Read8", {a}},           {"Read16", {a}},          {"Read32", {a}},
      {"Read64", {a}},          {"Write8", {a, I(9)}},    {"Write16", {a, I(9)}},
      {"Write32", {a, I(9)}},   {"Write64", {a, I(9)}},   {"Copy", {a, A(Address(b) + 8), I(4)}},
      {"Compare", {a, a, I(4)}}, {"Alloc", {I(16)}},      {"Free", {a}},
      {"ReadFloat32", {a}},     {"ReadFloat64", {a}},     {"WriteFloat32", {a, F(1.5)}},
      {"WriteFloat64", {a, F(1.5)}}, {"ReadString", {a}}, {"WriteString", {a, S("hi")}},
      {"ReadBytes", {a}},       {"WriteBytes", {a, S("hi")}}, {"BitSet", {a, I(7)}},
      {"BitClear", {a, I(1)}},  {"BitToggle", {a, I(1)}}, {"BitTest", {a, I(1)}},
      {"Pin", {A(Address(b) + 64), I(16)}}, {"Unpin", {a}}, {"Process", {a, I(4), I(1), kernel}},
      {"ProcessCallback", {kernel, a, I(0), I(0), kernel}}, {"ProcessEvent", {kernel, a, I(0), I(0), I(1)}},
      {"Fill", {a, I(7), I(4)}}, {"Move", {a, A(Address(b) + 8), I(4)}},
  };
  // The code is taken in each round. If it were left pending, an entry that failed to set one
  // could pass on the code of the entry before it.
  for (const Case& c : gated) {
    EXPECT_EQ(Str(c.entry, c.args), "nil") << c.entry;
    EXPECT_EQ(TakePendingCode(), ERR_UNSAFE_OPERATION) << c.entry;
  }
  EXPECT_EQ(Run("IsLittleEndian", {}), VALUE_TRUE);
  // 0x1234 becomes 0x3412, which is 13330.
  EXPECT_EQ(Str("Swap16", {I(0x1234)}), "13330");
  EXPECT_EQ(ValueToInt(Run("Swap32", {I(0x11223344)})), 0x44332211);
  // The lowest byte, 1, moves to the top, hence bit 56.
  EXPECT_EQ(ValueToInt(Run("Swap64", {I(1)})), int64_t(1) << 56);
  EXPECT_FALSE(HasPendingError());
  // Ties the list to the module table: 31 gated entries and the four byte-order ones make 35. An
  // entry added to the module fails here until it is put into one of the two groups.
  EXPECT_EQ(sizeof gated / sizeof gated[0] + 4, BuiltinModuleTable[kMemory]->count);
  // Nothing was touched, allocated or registered.
  EXPECT_EQ(ShowValue(Keep(CallBuiltinEntry(17, "ToArray", {b}))), before);
  EXPECT_EQ(g_heap->regions_count, regions);
}

TEST_F(MemoryModuleTest, ReadsAndWritesAtRegionEdges) {
  Value b = Bytes(8);
  const uint64_t base = Address(b);
  // The second argument is a byte offset added to the address. In a block of 8 bytes, offset 7 is
  // the last one readable and offset 8 is the first one refused.
  EXPECT_EQ(Str("Read8", {A(base), I(7)}), "7");
  EXPECT_EQ(Str("Read8", {A(base), I(8)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // The full width must fit, not just the first byte: two bytes from offset 7 would reach offset
  // 8.
  EXPECT_EQ(Str("Read16", {A(base + 7)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_EQ(Str("Read64", {A(base)}), "506097522914230528");  // 07 06 .. 00
  EXPECT_EQ(Str("Read64", {A(base + 1)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // A negative offset from the region's start lands before the region and is refused like one past
  // its end.
  EXPECT_EQ(Str("Read8", {A(base), I(-1)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // Address zero has an error code of its own, apart from the one for ranges that are not
  // registered.
  EXPECT_EQ(Str("Read8", {I(0)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_NULL_PTR);
  // The int-only entries give nil without an error for a block address;
  // the others read the block's data.
  EXPECT_EQ(Str("Read32", {b}), "nil");
  EXPECT_EQ(Str("Write32", {b, I(1)}), "nil");
  EXPECT_EQ(Str("Write16", {A(base), NilValue()}), "nil");
  EXPECT_FALSE(HasPendingError());
  // Bytes 0 and 1 hold 00 and 01, read low byte first as 0x0100, which is 256.
  EXPECT_EQ(Str("Read16", {b}), "256");
  // Writes store the low bytes; a refused write stores nothing.
  Run("Write32", {A(base), I(0x01020304)});
  EXPECT_EQ(Str("Read8", {A(base)}), "4");
  // Of 0x1FF just FF is kept, so offset 7 reads 255.
  Run("Write8", {b, I(0x1FF), I(7)});
  EXPECT_EQ(Str("Read8", {A(base + 7)}), "255");
  // Would cover offsets 4 to 11 of an 8-byte block. Byte 4 still reads 4 afterwards, so the range
  // is checked as a whole before the first byte is stored.
  Run("Write64", {A(base + 4), I(-1)});
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_EQ(Str("Read8", {A(base + 4)}), "4");
  // 1.5 and -0.25 are exact in binary, so the round trips can be compared as text without
  // rounding.
  Run("WriteFloat32", {A(base), F(1.5)});
  EXPECT_EQ(Str("ReadFloat32", {A(base)}), "1.5");
  Run("WriteFloat64", {b, F(-0.25)});
  EXPECT_EQ(Str("ReadFloat64", {b}), "-0.25");
  // Bits of the byte at address + offset.
  Run("Write8", {A(base), I(0)});
  Run("BitSet", {A(base), I(9)});  // bit 9 & 7 = 1
  EXPECT_EQ(Str("Read8", {A(base)}), "2");
  EXPECT_EQ(Run("BitTest", {A(base), I(1)}), VALUE_TRUE);
  // The byte is 2 here. Toggling bit 0 makes it 3, and clearing bit 1 then leaves 1.
  Run("BitToggle", {A(base), I(0)});
  Run("BitClear", {A(base), I(1)});
  EXPECT_EQ(Str("Read8", {A(base)}), "1");
  // The third argument is the byte offset, and 8 is one past the block's end.
  EXPECT_EQ(Str("BitTest", {A(base), I(0), I(8)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
}

TEST_F(MemoryModuleTest, AllocAndFree) {
  const Value a = Run("Alloc", {I(16)});
  // Stops the test if no address came back, since what follows turns the value into an address.
  ASSERT_TRUE(IsInt(a));
  const uint64_t base = static_cast<uint64_t>(ValueToInt(a));
  // Offset 8 is the last place where eight bytes fit into 16, and they read as zero although
  // nothing was written there.
  EXPECT_EQ(Str("Read64", {a, I(8)}), "0");
  Run("Write32", {a, I(0x01020304)});
  EXPECT_EQ(Str("Read8", {a}), "4");
  EXPECT_EQ(Str("Read8", {a, I(16)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // Free wants the exact start of a range. An address inside it is refused and the range stays
  // usable, as the next read shows.
  Run("Free", {A(base + 1)});
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_EQ(Str("Read8", {a}), "4");
  // Neither a block's data nor a pinned range is freed, nor does Unpin
  // drop an Alloc range (only Free releases that memory).
  Value b = Bytes(4);
  Run("Free", {A(Address(b))});
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_EQ(Str("Read8", {b, I(3)}), "3");
  EXPECT_EQ(Run("Unpin", {a}), VALUE_FALSE);
  Run("Free", {I(0)});
  EXPECT_EQ(TakePendingCode(), ERR_NULL_PTR);
  // A good Free both releases the memory and drops its registration, so the same address is then
  // no valid range, and freeing it a second time is an error rather than a double free.
  Run("Free", {a});
  EXPECT_FALSE(HasPendingError());
  EXPECT_FALSE(IsRawRangeValid(base, 1));
  Run("Free", {a});
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // Unusable sizes give nil without an error, unlike bad addresses. The last size has 16 in its
  // low 32 bits, so a size cut to that width would have been accepted.
  for (int64_t n : {int64_t(0), int64_t(-1), int64_t(1) << 31, (int64_t(1) << 32) + 16})
    EXPECT_EQ(Str("Alloc", {I(n)}), "nil") << n;
  EXPECT_FALSE(HasPendingError());
  // A range left allocated is freed with the heap (the leak check sees it).
  EXPECT_TRUE(IsInt(Run("Alloc", {I(64)})));
}

// Byte counts are tested at their full width: 2^32 + 16 is refused, not
// taken as 16.
TEST_F(MemoryModuleTest, ByteCountsBeyondThirtyTwoBitsAreRefused) {
  // Both blocks hold 32 bytes, so a count cut down to 16 would fit and the calls would succeed.
  // That is what makes a truncated count visible.
  Value x = Bytes(32), y = Bytes(32);
  const Value big = I((int64_t(1) << 32) + 16);
  for (const char* entry : {"Copy", "Move", "Compare"}) {
    EXPECT_EQ(Str(entry, {x, y, big}), "nil") << entry;
    EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS) << entry;
    // Zero and negative counts are refused with the same code as counts that are too large; a
    // count of zero is not taken as an empty success.
    EXPECT_EQ(Str(entry, {x, y, I(0)}), "nil") << entry;
    EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS) << entry;
    EXPECT_EQ(Str(entry, {x, y, I(-16)}), "nil") << entry;
    EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS) << entry;
  }
  EXPECT_EQ(Str("Fill", {x, I(9), big}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_EQ(Str("Read8", {x, I(16)}), "16");
  // A fill value outside 0..255 does nothing, without an error.
  EXPECT_EQ(Str("Fill", {x, I(256), I(4)}), "nil");
  EXPECT_FALSE(HasPendingError());
  // 0xAB is 171, and offset 31 is the last byte of the 32 filled.
  Run("Fill", {x, I(0xAB), I(32)});
  EXPECT_EQ(Str("Read8", {x, I(31)}), "171");
  // One byte too many refuses the whole fill: byte 0 keeps 171 instead of turning into 1.
  Run("Fill", {x, I(1), I(33)});
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_EQ(Str("Read8", {x}), "171");
}

TEST_F(MemoryModuleTest, CopyMoveAndCompare) {
  Value x = Keep(CallBuiltinEntry(17, "FromString", {S("abc")}));
  Value y = Keep(CallBuiltinEntry(17, "FromString", {S("abd")}));
  // The sign tells which side is greater with the second operand counted as positive: "abc"
  // against "abd" gives 1. This is the reverse of memcmp, so callers must not carry its sign over.
  EXPECT_EQ(Str("Compare", {x, y, I(3)}), "1");
  EXPECT_EQ(Str("Compare", {y, x, I(3)}), "-1");
  EXPECT_EQ(Str("Compare", {x, x, I(3)}), "0");
  // Each block has three bytes, so a count of 4 runs past the end even though the first three
  // already decide the order.
  EXPECT_EQ(Str("Compare", {x, y, I(4)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  Value b = Bytes(8);
  const uint64_t base = Address(b);
  // The destination comes first, then the source. Bytes 0 1 2 3 land on offsets 2 to 5 and give 0
  // 1 0 1 2 3 6 7. A plain forward copy would have read bytes it had already overwritten.
  Run("Copy", {A(base + 2), A(base), I(4)});  // overlapping: as Move
  EXPECT_EQ(Str("Read64", {A(base)}), std::to_string(0x0706030201000100LL));
  // Shifts the data down by one, so the 1 from offset 1 arrives at offset 0.
  Run("Move", {A(base), A(base + 1), I(7)});
  EXPECT_EQ(Str("Read8", {A(base)}), "1");
  // The source range is checked first, the destination second; nothing moves.
  Run("Copy", {A(base), A(base + 4), I(5)});
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_EQ(Str("Read8", {A(base)}), "1");
}

TEST_F(MemoryModuleTest, TextsEndInsideTheirRegion) {
  // The bytes not written stay zero, and the one after "hi" is what ends the text.
  const Value a = Run("Alloc", {I(16)});
  Run("Write8", {a, I('h')});
  Run("Write8", {a, I('i'), I(1)});
  EXPECT_EQ(Str("ReadString", {a}), "\"hi\"");
  EXPECT_EQ(Str("ReadString", {a, I(1)}), "\"i\"");
  const Value bytes = Run("ReadBytes", {a});
  ASSERT_TRUE(IsBlock(bytes));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(BlockData(AsObject(bytes))), AsObject(bytes)->length), "hi");
  // Starting right on the zero byte gives an empty block, not nil; nil is for a region with no
  // zero byte left in it.
  EXPECT_EQ(AsObject(Run("ReadBytes", {a, I(2)}))->length, 0u);
  // Leaves no zero in the 16 bytes. The search then stops at the region's end and gives nil
  // without an error, and does not read on into what lies behind.
  Run("Fill", {a, I('x'), I(16)});
  EXPECT_EQ(Str("ReadString", {a}), "nil");
  EXPECT_EQ(Str("ReadBytes", {a}), "nil");
  EXPECT_FALSE(HasPendingError());
  // Three characters and the terminator take offsets 12 to 15, the last room there is.
  Run("WriteString", {a, S("abc"), I(12)});
  EXPECT_EQ(Str("ReadString", {a, I(12)}), "\"abc\"");
  Run("WriteString", {a, S("abcd"), I(12)});  // with its terminator 17 bytes
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // WriteBytes adds no terminator, so four bytes fit where WriteString was refused. They also
  // replace the zero at offset 15, which is why the text read next finds no end.
  Run("WriteBytes", {a, S("abcd"), I(12)});
  EXPECT_EQ(Str("ReadString", {a, I(12)}), "nil");
  Run("WriteBytes", {a, S(""), I(0)});
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // Text after an inner zero byte is not written.
  Run("WriteString", {a, S(std::string("ok\0no", 5))});
  EXPECT_EQ(Str("ReadString", {a}), "\"ok\"");
  EXPECT_EQ(Str("Read8", {a, I(3)}), "120");
  Run("Free", {a});
  // Once freed, the address belongs to no region, so there is nothing to read from it.
  EXPECT_EQ(ReadableLength(static_cast<uint64_t>(ValueToInt(a))), 0u);
  Value big = Keep(NewBlock(100000, 1));
  // The length runs from the given address to the end of its region, not from the region's start:
  // 100000 from the first byte, 1 from the last.
  EXPECT_EQ(ReadableLength(Address(big)), 100000u);
  EXPECT_EQ(ReadableLength(Address(big) + 99999), 1u);
}

TEST_F(MemoryModuleTest, PinRegistersOnlySoundRanges) {
  // Static storage lies outside the VM's heap, so these bytes can be reached through the module
  // just while they are pinned.
  static uint8_t outside[32];
  const uint64_t address = reinterpret_cast<uint64_t>(outside);
  // Kept to show that the three refused pins register no bytes.
  const uint64_t bytes = g_heap->region_bytes;
  EXPECT_EQ(Str("Pin", {A(address), I(0)}), "nil");
  EXPECT_EQ(Str("Pin", {A(address), I(-1)}), "nil");
  EXPECT_EQ(Str("Pin", {I(-16), I(32)}), "nil");  // wraps past the end
  EXPECT_EQ(g_heap->region_bytes, bytes);
  // Pin gives back the address it was passed, which is then usable like one from Alloc.
  EXPECT_EQ(ValueToInt(Run("Pin", {A(address), I(32)})), static_cast<int64_t>(address));
  Run("Write8", {A(address), I(42), I(31)});
  EXPECT_EQ(outside[31], 42);
  EXPECT_EQ(Run("Unpin", {A(address)}), VALUE_TRUE);
  EXPECT_EQ(Run("Unpin", {A(address)}), VALUE_FALSE);
  // The array itself still exists; what ended is its registration, and that alone decides access.
  EXPECT_EQ(Str("Read8", {A(address)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_FALSE(HasPendingError());
}

// A built-in callee that frees the range it is called over after the
// second element.
uint64_t g_freed_range = 0;
// args[0] is the element and args[1] its index. Index 0 passes with the range in place and index 1
// frees it in the middle of the loop.
Value FreeingCallback(Value* args, int32_t) {
  if (ValueToInt(args[1]) == 1) {
    Value a = MakeInt(static_cast<int64_t>(g_freed_range));
    CallBuiltinEntry(kMemory, "Free", {a});
  }
  return MakeInt(ValueToInt(args[0]) + 100);
}
constexpr TypeSignature kAnySignature = {TYPE_ANY, {}, 0};
// Callable values are made from the address of this entry, so it sits at namespace scope and
// outlives them.
const BuiltinEntry kFreeing = BuiltinFunctionEntry(FreeingCallback, 2, 0, 0, &kAnySignature);

TEST_F(MemoryModuleTest, ProcessOverBuiltinCallbacks) {
  // Process wants three free value-stack slots.
  Value slots[8];
  // The stack is swapped for a small local one to control how many slots are free. It must be put
  // back before the test ends, because slots goes away with this function.
  const ValueStack saved = g_value_stack;
  // Six of eight slots are in use, leaving two, one short of what Process wants. It answers false
  // and raises nothing.
  g_value_stack = {slots, 6, 8};
  EXPECT_EQ(Run("Process", {A(Address(Keep(NewBlock(4, 1)))), I(4), I(1), Entry(5, "Max")}), VALUE_FALSE);
  g_value_stack = {slots, 0, 8};
  Value b = Keep(NewBlock(4, 1));
  const uint64_t base = Address(b);
  uint8_t* data = BlockData(AsObject(b));
  const uint8_t start[4] = {10, 20, 30, 40};
  std::memcpy(data, start, 4);
  // Math.Max(v, i) as the callback, called directly.
  EXPECT_EQ(Run("Process", {A(base), I(4), I(1), Entry(5, "Max")}), VALUE_TRUE);
  EXPECT_EQ(std::string(data, data + 4), std::string(start, start + 4));
  std::memset(data, 1, 4);
  // With all elements 1 the results are 1, 1, 2, 3, which shows that the index is passed and the
  // results are stored.
  EXPECT_EQ(Run("Process", {A(base), I(4), I(1), Entry(5, "Max")}), VALUE_TRUE);
  EXPECT_EQ(data[3], 3);
  // Two elements of two bytes each, read low byte first from 1 1 2 3. Each result is stored at
  // full width, so the second byte of an element turns to zero.
  EXPECT_EQ(Run("Process", {A(base), I(2), I(2), Entry(5, "BitCount")}), VALUE_TRUE);
  EXPECT_EQ(data[0], 2);  // 0x0101 has two bits set
  EXPECT_EQ(data[1], 0);
  EXPECT_EQ(data[2], 3);  // 0x0302 three
  EXPECT_EQ(Run("Process", {A(base), I(1), I(3), Entry(5, "Max")}), VALUE_TRUE);  // changes nothing
  // False and not nil: the width is refused before the range is looked at, as 36 bytes in a 4-byte
  // block would have given nil and an error.
  EXPECT_EQ(Run("Process", {A(base), I(4), I(9), Entry(5, "Max")}), VALUE_FALSE);
  // One more than 2^24 elements is likewise answered with false before the range check.
  EXPECT_EQ(Run("Process", {A(base), I(0x1000001), I(1), Entry(5, "Max")}), VALUE_FALSE);
  // Five elements in four bytes get past the limits on count and width, then fail the range check,
  // which gives nil and an error.
  EXPECT_EQ(Str("Process", {A(base), I(5), I(1), Entry(5, "Max")}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_EQ(Str("Process", {A(base), I(0), I(1), Entry(5, "Max")}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // Width 257 is width 1.
  EXPECT_EQ(Run("Process", {A(base), I(1), I(257), Entry(5, "Max")}), VALUE_TRUE);
  // A callback that frees the range: the next element's check stops the
  // loop with error 9 and nothing is written to the freed memory.
  const Value a = Run("Alloc", {I(8)});
  g_freed_range = static_cast<uint64_t>(ValueToInt(a));
  EXPECT_EQ(Str("Process", {a, I(8), I(1), BuiltinEntryValue(&kFreeing)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_FALSE(IsRawRangeValid(g_freed_range, 1));
  g_value_stack = saved;
}

// Script callbacks, messages and a VM restart, on VMs of their own.
class MemoryVmTest : public ::testing::Test {
 protected:
  // Called by the tests and not from SetUp, so that one test can start a second VM. It returns
  // void because the ASSERT macros need that.
  void Start() {
    KestroConfig config = kestroConfigDefaults;
    config.grant_permissions = PERM_UNSAFE;
    ASSERT_EQ(KestroInitVM(&config), KESTRO_OK);
    ASSERT_EQ(KestroCreateContext(nullptr, &ctx_), KESTRO_OK);
    // The script functions return one text that sums up what they saw. They catch expected errors
    // themselves, so a raised error that reaches CallText means something unforeseen. 0x281E140A
    // is stored low byte first as the elements 10, 20, 30, 40.
    ASSERT_EQ(KestroLoadSourceText(ctx_,
                                   "fn Process() {\n"
                                   "  let a = Memory.Alloc(4);\n"
                                   "  Memory.Write32(a, 0x281E140A);\n"
                                   "  let ok = Memory.Process(a, 4, 1, fn(v, i) { return v + i; });\n"
                                   "  let out = str(ok) + \" \" + str(Memory.Read32(a));\n"
                                   "  Memory.Free(a);\n"
                                   "  return out;\n"
                                   "}\n"
                                   "fn Freeing() {\n"
                                   "  let a = Memory.Alloc(8);\n"
                                   "  try {\n"
                                   "    return str(Memory.Process(a, 8, 1, fn(v, i) { if (i == 2) Memory.Free(a); return v + 1; }));\n"
                                   "  } catch (e) { return str(e.Code) + \" \" + e.Error; }\n"
                                   "}\n"
                                   "fn Raising() {\n"
                                   "  let a = Memory.Alloc(4);\n"
                                   "  let r = \"\";\n"
                                   "  try { Memory.Process(a, 4, 1, fn(v, i) { if (i == 1) throw(41, \"stop\"); return 7; }); }\n"
                                   "  catch (e) { r = str(e.Code); }\n"
                                   "  r = r + \" \" + str(Memory.Read8(a)) + str(Memory.Read8(a, 1));\n"
                                   "  Memory.Free(a);\n"
                                   "  return r;\n"
                                   "}\n"
                                   "fn NilAddress() {\n"
                                   "  try { Memory.Read8(nil); } catch (e) { return str(e.Code) + \" \" + e.Error; }\n"
                                   "  return \"none\";\n"
                                   "}\n"
                                   "fn Kernels() {\n"
                                   "  let a = Memory.Alloc(8);\n"
                                   "  let calls = [];\n"
                                   "  Memory.ProcessCallback(fn(p, x, y) { Memory.Write8(p, x + y); return x * y; }, a, 3, 4,\n"
                                   "                         fn(p, r) { Array.Append(calls, r); Array.Append(calls, p == a); });\n"
                                   "  Memory.ProcessCallback(nil, a, 1, 1, fn(p, r) { Array.Append(calls, -1); });\n"
                                   "  Memory.ProcessEvent(fn(p, x, y) { Memory.Write8(p, x, 1); return 0; }, a, 9, 0, 64);\n"
                                   "  Memory.ProcessEvent(fn(p, x, y) { Memory.Write8(p, x, 2); return 0; }, a, 11, 0, 63);\n"
                                   "  let out = str(len(calls)) + \" \" + str(calls[0]) + \" \" + str(calls[1]) + \" \" +\n"
                                   "            str(Memory.Read8(a)) + str(Memory.Read8(a, 1)) + str(Memory.Read8(a, 2));\n"
                                   "  Memory.Free(a);\n"
                                   "  return out;\n"
                                   "}\n"
                                   "fn Keep() { return Memory.Alloc(32); }\n"
                                   "fn FreeAt(a) {\n"
                                   "  try { Memory.Free(a); } catch (e) { return str(e.Code); }\n"
                                   "  return \"freed\";\n"
                                   "}\n",
                                   "memory.ks"),
              KESTRO_OK);
  }
  // Shuts down whichever VM is running at the end, which in the restart test is the second one.
  void TearDown() override { KestroShutdownVM(0); }

  // Calls a script function with one string argument, or with none if arg is empty. The argument
  // value is made and released in both cases.
  std::string CallText(const char* name, const std::string& arg = "") {
    KestroValue a = KestroStringN(arg.data(), arg.size());
    KestroValue result = 0;
    char err[256] = "";
    const int rc = KestroCall(ctx_, name, arg.empty() ? nullptr : &a, arg.empty() ? 0 : 1, &result, err, sizeof err);
    KestroReleaseValue(a);
    // The prefix keeps an error message from being mistaken for a text the script returned.
    if (rc != KESTRO_OK) return std::string("raised ") + err;
    std::string out = "?";
    if (KestroIsString(result)) {
      size_t n = 0;
      // The bytes are copied into out before the result is released, as the pointer may not be
      // used after that.
      const char* bytes = KestroAsString(result, &n);
      out.assign(bytes, n);
    }
    KestroReleaseValue(result);
    return out;
  }

  KestroContext* ctx_ = nullptr;
};

TEST_F(MemoryVmTest, ScriptCallbacksAndTheirFailures) {
  Start();
  EXPECT_EQ(CallText("Process"), "true " + std::to_string(0x2B20150A));  // 10 21 32 43
  // The callback frees the range at index 2. The script can catch the error that follows, and does
  // not free the range again.
  EXPECT_EQ(CallText("Freeing"), "9 Forbidden/Invalid memory-access");
  // An error thrown in a callback ends Process and reaches the script's own catch with its code
  // 41. Results are stored one by one, so the 7 for element 0 stays and element 1 still reads 0.
  EXPECT_EQ(CallText("Raising"), "41 70");  // element 0 written, element 1 kept
  // Kernels that are no compiled leaf functions run at once.
  EXPECT_EQ(CallText("Kernels"), "2 12 true 7011");
  EXPECT_EQ(CallText("NilAddress"), "3 Memory address must be an int, string, block or pointer (got nil)");
}

TEST_F(MemoryVmTest, AllocRangesDoNotOutliveTheirVm) {
  Start();
  KestroValue address = 0;
  char err[256] = "";
  ASSERT_EQ(KestroCall(ctx_, "Keep", nullptr, 0, &address, err, sizeof err), KESTRO_OK);
  ASSERT_TRUE(KestroIsInt(address));
  // Copied out as a plain number, so it can be carried into the next VM.
  const int64_t n = KestroAsInt(address);
  KestroShutdownVM(0);  // frees the range left allocated
  Start();
  KestroValue arg = KestroInt(n), result = 0;
  // The call itself succeeds, because FreeAt catches the error and returns its code. The text "9"
  // means the new VM does not know the address; "freed" would mean the old registration had
  // survived.
  ASSERT_EQ(KestroCall(ctx_, "FreeAt", &arg, 1, &result, err, sizeof err), KESTRO_OK);
  size_t length = 0;
  ASSERT_TRUE(KestroIsString(result));
  EXPECT_EQ(std::string(KestroAsString(result, &length)), "9");
  KestroReleaseValue(result);
  KestroReleaseValue(arg);
}

}  // namespace
}  // namespace kestro::test
