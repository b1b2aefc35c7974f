// Buffer module entries: the integer and float codecs in both byte orders,
// LEB128 varints, the At family against a byte model over hostile offsets,
// the region registry through creation, growth, conversion and release, a
// block changed into a string in place, byte copies into arrays up to the
// item limit, full-width argument ranges, and the unsafe permission.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/hash.h"
#include "core/object.h"
#include "lib/builtin_fixture.h"
#include "lib/data/buffer_entries.h"
#include "lib/data/byte_model.h"
#include "lib/data/checked_access.h"
#include "core/callable_values.h"
#include "core/fiber.h"

namespace kestro::test {
namespace {

constexpr int32_t kBuffer = 17;

class BufferModuleTest : public BuiltinTest {
 protected:
  // One test replaces the resize function with a refusing one. It is restored here as well, so
  // that a test which stops early cannot leave it in place for the next.
  void TearDown() override {
    g_block_data_resize = ResizeAccountedRaw;
    BuiltinTest::TearDown();
  }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  Value Run(const char* entry, std::vector<Value> args) { return Call(kBuffer, entry, args); }
  std::string Str(const char* entry, std::vector<Value> args) { return Show(Run(entry, args)); }
  // A block of elements of `size` bytes holding the bytes of the hex text.
  Value Hex(const std::string& hex, uint32_t size = 1) {
    // Two digits make one byte, so twelve digits with size 2 give three elements. The byte count
    // must be a multiple of the size: the division drops a remainder, but the loop writes all
    // bytes of the text.
    Value b = Keep(NewBlock(static_cast<uint32_t>(hex.size() / 2 / size), size));
    for (size_t i = 0; i < hex.size() / 2; i++)
      BlockData(AsObject(b))[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return b;
  }
  // Shows the raw bytes in memory order for any element size, in capitals to match the tables.
  static std::string HexOf(Value b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    const HeapObject* o = AsObject(b);
    for (uint64_t i = 0; i < BlockByteSize(o); i++) {
      out.push_back(digits[BlockData(o)[i] >> 4]);
      out.push_back(digits[BlockData(o)[i] & 15]);
    }
    return out;
  }
  // Valid only while the object is a block. Once ChangeToString has run, the same field holds the
  // text's hash, so tests read the address first.
  static uint64_t Address(Value b) { return AsObject(b)->aux; }
};

TEST_F(BufferModuleTest, IntegerCodecsByWidthOrderAndSign) {
  Value b = Hex("F0E1D2C3B4A59687");
  // At offset 0 the bytes F0 E1 read as 0xE1F0 little-endian and 0xF0E1 big-endian. Signed, 0xE1F0
  // is 57840 - 65536 = -7696. The last three rows do not fit into eight bytes (5 + 4 = 9, for
  // example) and read as 0.
  const struct {
    const char* entry;
    int64_t offset;
    int big;  // -1: no flag argument
    int64_t want;
  } reads[] = {
      {"ReadU8At", 0, -1, 0xF0},
      {"ReadI8At", 0, -1, -16},
      {"ReadI8At", 7, -1, -121},
      {"ReadU16At", 0, -1, 0xE1F0},
      {"ReadU16At", 0, 1, 0xF0E1},
      {"ReadU16At", 6, 0, 0x8796},
      {"ReadI16At", 0, 0, -7696},
      {"ReadI16At", 0, 1, -3871},
      {"ReadU32At", 1, -1, 0xB4C3D2E1},
      {"ReadU32At", 1, 1, 0xE1D2C3B4},
      {"ReadI32At", 0, 0, static_cast<int32_t>(0xC3D2E1F0)},
      {"ReadI32At", 4, 1, static_cast<int32_t>(0xB4A59687)},
      {"ReadU64At", 0, 0, static_cast<int64_t>(0x8796A5B4C3D2E1F0)},
      {"ReadU64At", 0, 1, static_cast<int64_t>(0xF0E1D2C3B4A59687)},
      {"ReadU64At", 1, 1, 0},
      {"ReadU32At", 5, -1, 0},
      {"ReadI16At", -1, -1, 0},
  };
  for (const auto& r : reads) {
    std::vector<Value> args = {b, I(r.offset)};
    // With -1 the flag is left out altogether, which tests that the default order is
    // little-endian.
    if (r.big >= 0) args.push_back(MakeBool(r.big));
    // Ints are signed 64-bit values, so an unsigned 64-bit read with its top bit set comes back
    // negative; the casts in the table match that.
    EXPECT_EQ(ValueToInt(Run(r.entry, args)), r.want) << r.entry << " @" << r.offset << " big " << r.big;
  }
  // A value is cut to the width of the entry: 0x1FF stores FF, and -2 as 32 bits stores FE FF FF
  // FF. A write that does not fit whole, such as two bytes at offset 7, returns false and stores
  // no part.
  const struct {
    const char* entry;
    int64_t offset, value;
    int big;
    const char* want;  // the eight bytes after the write, on zeros
    bool stored;
  } writes[] = {
      {"WriteU8At", 7, 0x1FF, -1, "00000000000000FF", true},
      {"WriteU16At", 1, 0x1234, -1, "0034120000000000", true},
      {"WriteU16At", 1, 0x1234, 1, "0012340000000000", true},
      {"WriteU16At", 7, 0x1234, 0, "0000000000000000", false},
      {"WriteU32At", 0, 0x01020304, 0, "0403020100000000", true},
      {"WriteU32At", 4, 0x01020304, 1, "0000000001020304", true},
      {"WriteU32At", 4, -2, 0, "00000000FEFFFFFF", true},
      {"WriteU64At", 0, 0x0102030405060708, 1, "0102030405060708", true},
      {"WriteU64At", 0, -1, 0, "FFFFFFFFFFFFFFFF", true},
      {"WriteU64At", 1, 1, 0, "0000000000000000", false},
  };
  for (const auto& w : writes) {
    // Each row starts from a new zeroed block, so a byte written outside the intended range shows
    // up in the text.
    Value z = Keep(NewBlock(8, 1));
    std::vector<Value> args = {z, I(w.offset), I(w.value)};
    if (w.big >= 0) args.push_back(MakeBool(w.big));
    EXPECT_EQ(Run(w.entry, args), MakeBool(w.stored)) << w.entry << " " << w.want;
    EXPECT_EQ(HexOf(z), w.want) << w.entry;
  }
  // Offsets outside the block are reported only through the 0 or false result and raise nothing.
  EXPECT_FALSE(HasPendingError());
}

TEST_F(BufferModuleTest, FloatCodecs) {
  // 0.1 has no exact 32-bit form, so it is rounded and reads back as the rounded value, not as
  // 0.1. 1e300 is too large for 32 bits and is stored with the same bytes as infinity, while the
  // 64-bit column keeps it.
  const struct {
    double value;
    const char* f32;  // the little-endian bytes, then the big-endian ones
    const char* f32_big;
    const char* f64;
  } cases[] = {
      {1.5, "0000C03F", "3FC00000", "000000000000F83F"},
      {0.1, "CDCCCC3D", "3DCCCCCD", "9A9999999999B93F"},
      {-0.0, "00000080", "80000000", "0000000000000080"},
      {INFINITY, "0000807F", "7F800000", "000000000000F07F"},
      {-INFINITY, "000080FF", "FF800000", "000000000000F0FF"},
      {1e300, "0000807F", "7F800000", "9C7500883CE4377E"},
  };
  for (const auto& c : cases) {
    Value b = Keep(NewBlock(4, 1));
    Value d = Keep(NewBlock(8, 1));
    EXPECT_EQ(Run("WriteFloat32At", {b, I(0), F(c.value)}), VALUE_TRUE);
    EXPECT_EQ(HexOf(b), c.f32) << c.value;
    EXPECT_EQ(Run("WriteFloat32At", {b, I(0), F(c.value), VALUE_TRUE}), VALUE_TRUE);
    EXPECT_EQ(HexOf(b), c.f32_big) << c.value;
    const double back = ValueToFloat(Run("ReadFloat32At", {b, I(0), VALUE_TRUE}));
    EXPECT_EQ(back, static_cast<double>(RoundToFloat32(c.value)));
    // -0.0 equals 0.0, so the comparison above would pass with the sign lost.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    EXPECT_EQ(Run("WriteFloat64At", {d, I(0), F(c.value)}), VALUE_TRUE);
    EXPECT_EQ(HexOf(d), c.f64) << c.value;
    EXPECT_EQ(ValueToFloat(Run("ReadFloat64At", {d, I(0)})), c.value);
  }
  Value b = Keep(NewBlock(8, 1));
  Run("WriteFloat32At", {b, I(0), F(NAN)});
  // NaN is not equal to itself, so only its being NaN can be tested; its exact bits are left open.
  EXPECT_TRUE(std::isnan(ValueToFloat(Run("ReadFloat32At", {b, I(0)}))));
  Run("WriteFloat64At", {b, I(0), F(NAN), VALUE_TRUE});
  EXPECT_TRUE(std::isnan(ValueToFloat(Run("ReadFloat64At", {b, I(0), VALUE_TRUE}))));
  // An int is converted; the opposite order reads the swapped pattern.
  EXPECT_EQ(Run("WriteFloat32At", {b, I(4), I(3)}), VALUE_TRUE);
  // The first eight digits belong to the four bytes at offset 0. 3.0 is 0x40400000, which
  // little-endian is 00 00 40 40.
  EXPECT_EQ(HexOf(b).substr(8), "00004040");
  EXPECT_EQ(ValueToFloat(Run("ReadFloat32At", {b, I(4), VALUE_TRUE})), static_cast<double>(std::bit_cast<float>(0x00004040u)));
  // Outside: float 0.0 and false.
  Value outside = Run("ReadFloat64At", {b, I(1)});
  // ValueToFloat also accepts an int, so the kind is tested first to rule out an int 0.
  EXPECT_TRUE(IsFloat(outside));
  EXPECT_EQ(ValueToFloat(outside), 0.0);
  EXPECT_EQ(Run("WriteFloat32At", {b, I(5), F(1.0)}), VALUE_FALSE);
  EXPECT_EQ(Run("WriteFloat64At", {NilValue(), I(0), F(1.0)}), VALUE_FALSE);
}

TEST_F(BufferModuleTest, Varints) {
  // Each byte carries seven bits, lowest first, with the top bit set while more follow. 300 is 2 *
  // 128 + 44: 44 with the top bit gives AC, then 02. Sixty-four bits need ten bytes, the last of
  // which holds a single bit.
  const struct {
    uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "8001"},
      {300, "AC02"},
      {12857, "B964"},
      {0x7FFFFFFFFFFFFFFF, "FFFFFFFFFFFFFFFF7F"},
      {UINT64_MAX, "FFFFFFFFFFFFFFFFFF01"},
      {uint64_t(1) << 63, "80808080808080808001"},
  };
  for (const auto& c : cases) {
    const std::string want = c.bytes;
    const int64_t n = static_cast<int64_t>(want.size() / 2);
    // Twelve bytes leave room for the longest varint, ten bytes, at offset 1.
    Value b = Keep(NewBlock(12, 1));
    EXPECT_EQ(ValueToInt(Run("WriteVarintAt", {b, I(1), I(static_cast<int64_t>(c.value))})), n) << want;
    // Skips the two digits of byte 0, which lies before the varint.
    EXPECT_EQ(HexOf(b).substr(2, want.size()), want);
    char pair[64];
    // The pair is the value and the bytes consumed. The value is shown as a signed int, so
    // UINT64_MAX reads back as -1.
    std::snprintf(pair, sizeof pair, "[%lld, %lld]", static_cast<long long>(c.value), static_cast<long long>(n));
    EXPECT_EQ(Str("ReadVarintAt", {b, I(1)}), pair);
    // It must fit whole: one byte short writes nothing.
    Value tight = Keep(NewBlock(static_cast<uint32_t>(n), 1));
    // The block has as many bytes as the varint, but starting at offset 1 leaves one too few.
    EXPECT_EQ(ValueToInt(Run("WriteVarintAt", {tight, I(1), I(static_cast<int64_t>(c.value))})), 0);
    EXPECT_EQ(HexOf(tight), std::string(2 * n, '0'));
  }
  // All ten bytes have the top bit set, so the varint never ends within its longest form.
  Value ten = Hex("80808080808080808080");
  Value open_end = Hex("0080");
  const struct {
    Value block;
    Value offset;
  } none[] = {
      {ten, I(0)},             // no terminator within ten bytes
      {open_end, I(1)},        // the block ends first
      {open_end, I(2)},        // at the end
      {open_end, I(-1)},
      {open_end, NilValue()},  // the offset must be an int
      {NilValue(), I(0)},
      {open_end, I(INT64_MAX)},
  };
  // A consumed count of 0 marks failure. A real zero would read as [0, 1].
  for (const auto& c : none) EXPECT_EQ(Show(Run("ReadVarintAt", {c.block, c.offset})), "[0, 0]");
  Value b = Keep(NewBlock(10, 1));
  // Offset 10 is the end of the block, with no room even for one byte. At INT64_MAX a test that
  // adds the length to the offset would overflow.
  for (int64_t offset : {int64_t(10), int64_t(11), int64_t(-1), INT64_MAX, INT64_MIN})
    EXPECT_EQ(ValueToInt(Run("WriteVarintAt", {b, I(offset), I(1)})), 0) << offset;
  // -1 has all 64 bits set and takes ten bytes, exactly the whole block; the next line uses only
  // the last byte.
  EXPECT_EQ(ValueToInt(Run("WriteVarintAt", {b, I(0), I(-1)})), 10);
  EXPECT_EQ(ValueToInt(Run("WriteVarintAt", {b, I(9), I(5)})), 1);
}

// Every At entry against the byte model, over random blocks and the edge
// offsets (boxed ints beyond the small-int range included).
TEST_F(BufferModuleTest, AtFamilyAgreesWithTheByteModel) {
  // The signed reads are paired with the unsigned writes, since a write only stores the low bits
  // and the sign matters when reading.
  const struct {
    const char* read;
    const char* write;
    int64_t width;
    bool is_signed;
  } entries[] = {
      {"ReadU8At", "WriteU8At", 1, false},   {"ReadI8At", "WriteU8At", 1, true},
      {"ReadU16At", "WriteU16At", 2, false}, {"ReadI16At", "WriteU16At", 2, true},
      {"ReadU32At", "WriteU32At", 4, false}, {"ReadI32At", "WriteU32At", 4, true},
      {"ReadU64At", "WriteU64At", 8, false},
  };
  // The fixed seed makes a failing offset come back on the next run.
  std::mt19937_64 rng(0x62756666);
  for (int round = 0; round < 24; round++) {
    // Element sizes 1 to 3 and counts 0 to 6 give blocks of 0 to 18 bytes. Offsets count bytes
    // whatever the element size, and the empty block has no valid offset.
    const uint32_t size = 1 + static_cast<uint32_t>(rng() % 3);
    Value b = Keep(NewBlock(static_cast<uint32_t>(rng() % 7), size));
    const uint64_t bytes = BlockByteSize(AsObject(b));
    std::vector<uint8_t> model(bytes);
    // Block and model start with the same bytes and receive the same writes from here on, so each
    // check also covers the writes before it.
    for (uint64_t i = 0; i < bytes; i++) BlockData(AsObject(b))[i] = model[i] = static_cast<uint8_t>(rng());
    for (const auto& e : entries) {
      for (int64_t offset : EdgeOffsets(bytes, e.width, rng)) {
        for (int big = 0; big <= 1; big++) {
          const bool inside = ModelInside(offset, e.width, bytes);
          std::vector<Value> args = {b, I(offset)};
          // One-byte entries take no order flag, since a single byte has no order.
          if (e.width > 1) args.push_back(MakeBool(big));
          const bool order = e.width > 1 && big;
          uint64_t want = inside ? ModelRead(model, offset, e.width, order) : 0;
          if (e.is_signed && inside) {
            // Moves the value's sign bit to the top and shifts back, which copies it into the
            // upper bits. For two bytes the shift is 48, so 0xE1F0 becomes -7696.
            const int shift = 64 - 8 * static_cast<int>(e.width);
            want = static_cast<uint64_t>(static_cast<int64_t>(want << shift) >> shift);
          }
          ASSERT_EQ(static_cast<uint64_t>(ValueToInt(Run(e.read, args))), want) << e.read << " @" << offset;
          const int64_t value = static_cast<int64_t>(rng());
          std::vector<Value> wargs = {b, I(offset), I(value)};
          if (e.width > 1) wargs.push_back(MakeBool(big));
          ASSERT_EQ(Run(e.write, wargs), MakeBool(inside)) << e.write << " @" << offset;
          if (inside) ModelWrite(model, offset, e.width, static_cast<uint64_t>(value), order);
          // The whole block is compared, not just the written range, so a write that strays or a
          // refused write that still stores something is found.
          ASSERT_EQ(BytesOf(b), model) << e.write << " @" << offset;
        }
      }
    }
  }
  // Nil reads as an empty block.
  EXPECT_EQ(ValueToInt(Run("ReadU8At", {NilValue(), I(0)})), 0);
  EXPECT_EQ(Run("WriteU64At", {NilValue(), I(0), I(1)}), VALUE_FALSE);
  EXPECT_FALSE(HasPendingError());
}

TEST_F(BufferModuleTest, RegionRegistryFollowsEveryBlock) {
  // The heap may already hold regions, so all later counts are relative to these two.
  const uint32_t regions = heap_->region_count;
  const uint64_t bytes = heap_->region_bytes;
  Value b = Run("Create", {I(3), I(4)});
  ASSERT_TRUE(IsBlock(b));
  EXPECT_EQ(heap_->region_count, regions + 1);
  // Three elements of four bytes make 12. The slice of two elements below gets a region of its own
  // with 8 more, 20 in all.
  EXPECT_EQ(heap_->region_bytes, bytes + 12);
  Value s = Run("Slice", {b, I(1), I(2)});
  EXPECT_EQ(heap_->region_count, regions + 2);
  EXPECT_EQ(heap_->region_bytes, bytes + 20);
  Value empty = Run("Slice", {b, I(3), I(0)});  // one byte allocated
  EXPECT_EQ(heap_->region_bytes, bytes + 21);
  const uint64_t old_address = Address(b);
  // Eight bytes are two more elements, so the length becomes 5 and the region 20 bytes. With the
  // slice's 8 and the empty block's 1, the total is 29.
  EXPECT_EQ(ValueToInt(Run("Append", {b, S("abcdefgh")})), 5);
  EXPECT_EQ(heap_->region_count, regions + 3);
  EXPECT_EQ(heap_->region_bytes, bytes + 29);
  EXPECT_TRUE(IsRawRangeValid(Address(b), 20));
  EXPECT_FALSE(IsRawRangeValid(Address(b), 21));
  // Growing may leave the data where it was, so the old address is only expected to be invalid if
  // the block moved.
  if (Address(b) != old_address) {
    EXPECT_FALSE(IsRawRangeValid(old_address, 1));
  }
  EXPECT_EQ(Run("Reserve", {b, I(8)}), VALUE_TRUE);
  // Reserve raises the region to eight elements, 32 bytes, and 32 + 8 + 1 = 41.
  EXPECT_EQ(heap_->region_bytes, bytes + 41);
  EXPECT_TRUE(IsRawRangeValid(Address(b), 32));
  // Source and target are the same block, so growing may move the bytes still to be copied. The
  // length goes from 2 to 4 and the region from 8 to 16 bytes.
  EXPECT_EQ(ValueToInt(Run("Append", {s, s})), 4);  // its own old bytes, copied
  EXPECT_EQ(heap_->region_bytes, bytes + 49);
  EXPECT_EQ(Run("ChangeToString", {s}), VALUE_TRUE);
  EXPECT_EQ(heap_->region_count, regions + 2);
  // A string has no region, so the 16 bytes of the converted block go: 49 - 16 = 33.
  EXPECT_EQ(heap_->region_bytes, bytes + 33);
  // Released, a block's region goes with it.
  owned_.erase(std::find(owned_.begin(), owned_.end(), empty));
  ReleaseValue(empty);
  EXPECT_EQ(heap_->region_count, regions + 1);
  EXPECT_EQ(heap_->region_bytes, bytes + 32);
}

TEST_F(BufferModuleTest, RefusedReallocationKeepsDataAndRange) {
  Value b = Hex("0102030405");
  const uint64_t address = Address(b);
  const uint64_t bytes = heap_->region_bytes;
  // From here each attempt to resize block data fails, so the entries below must leave the
  // address, bytes and registry as they were.
  g_block_data_resize = RefuseResize;
  EXPECT_EQ(ValueToInt(Run("Append", {b, S("xyz")})), 0);
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  EXPECT_EQ(Run("Reserve", {b, I(64)}), VALUE_FALSE);
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  EXPECT_EQ(Run("ChangeToString", {b}), VALUE_FALSE);  // no room for the terminator
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(IsBlock(b));
  EXPECT_EQ(Address(b), address);
  EXPECT_EQ(HexOf(b), "0102030405");
  EXPECT_EQ(heap_->region_bytes, bytes);
  EXPECT_TRUE(IsRawRangeValid(address, 5));
  g_block_data_resize = ResizeAccountedRaw;
  // The same append now succeeds, which shows that the refused calls left the block fit for use: 5
  // + 3 = 8 bytes.
  EXPECT_EQ(ValueToInt(Run("Append", {b, S("xyz")})), 8);
  EXPECT_EQ(HexOf(b), "010203040578797A");
}

TEST_F(BufferModuleTest, ChangeToStringChangesTheObjectForEveryHolder) {
  Value b = Hex("6162006300");
  Value alias = b;  // a second holder of the same object
  // The fixture gives up one reference for each kept value, so the second holder needs one of its
  // own.
  RetainValue(alias);
  Keep(alias);
  const uint64_t address = Address(b);
  EXPECT_EQ(Run("ChangeToString", {b}), VALUE_TRUE);
  ASSERT_TRUE(IsString(alias));
  // The text ends at the first zero byte, so 63 and the last zero are not part of it.
  EXPECT_EQ(Show(alias), "\"ab\"");
  EXPECT_FALSE(AsObject(alias)->flags & HEAP_INLINE);
  // The field that held the data address now holds the hash of the text, cut at the zero byte.
  EXPECT_EQ(AsObject(alias)->aux, Xxh64("ab", 2, 0));
  EXPECT_FALSE(IsRawRangeValid(address, 1));
  // Called directly on the other holder's Value, which refers to the same object and therefore
  // sees a string too.
  EXPECT_EQ(BufferChangeToString(&alias, 1), VALUE_FALSE);  // no longer a block
  // Without a zero byte the storage grows by one for the terminator.
  Value full = Hex("78797A");
  EXPECT_EQ(Run("ChangeToString", {full}), VALUE_TRUE);
  EXPECT_EQ(Show(full), "\"xyz\"");
  EXPECT_EQ(StringText(AsObject(full))[3], 0);
  Value none = Keep(NewBlock(0, 4));
  EXPECT_EQ(Run("ChangeToString", {none}), VALUE_TRUE);
  EXPECT_EQ(Show(none), "\"\"");
  // A text above the string limit is refused and the block left alone.
  Value big = Run("Create", {I(0x10000001), I(1)});
  ASSERT_TRUE(IsBlock(big));
  // Filling with a nonzero byte leaves no terminator, so the text would be the full 0x10000001
  // bytes, one above the limit.
  EXPECT_EQ(Run("Fill", {big, I(0x41)}), VALUE_TRUE);
  EXPECT_EQ(Run("ChangeToString", {big}), VALUE_FALSE);
  EXPECT_EQ(Str("ToString", {big}), "nil");
  EXPECT_TRUE(IsBlock(big));
  EXPECT_TRUE(IsRawRangeValid(Address(big), 0x10000001));
  // A zero in the last byte shortens the text to 0x10000000, the longest that is accepted, and the
  // same block can then be converted.
  EXPECT_EQ(Run("WriteU8At", {big, I(0x10000000), I(0)}), VALUE_TRUE);
  EXPECT_EQ(Run("ChangeToString", {big}), VALUE_TRUE);
  EXPECT_EQ(AsObject(big)->length, 0x10000000u);
  EXPECT_FALSE(HasPendingError());
}

TEST_F(BufferModuleTest, FrozenBlocksAreNeverReallocated) {
  Value b = Hex("0102");
  AsObject(b)->flags |= HEAP_FROZEN;
  // Each entry gives its usual failure result and also raises ERR_CONST_ASSIGN; the result alone
  // would look like an ordinary refusal.
  const struct {
    const char* entry;
    std::vector<Value> args;
    Value want;
  } refused[] = {
      {"Append", {b, S("ab")}, MakeInt(0)},
      {"Reserve", {b, I(9)}, VALUE_FALSE},
      {"ChangeToString", {b}, VALUE_FALSE},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Run(c.entry, c.args), c.want) << c.entry;
    EXPECT_EQ(TakePendingCode(), ERR_CONST_ASSIGN) << c.entry;
  }
  EXPECT_TRUE(IsBlock(b));
  EXPECT_EQ(HexOf(b), "0102");
  EXPECT_EQ(ValueToInt(Run("Append", {b, S("")})), 2);  // nothing to grow
  EXPECT_FALSE(HasPendingError());
}

TEST_F(BufferModuleTest, BytesIntoArrays) {
  Value plain = Arr({});
  EXPECT_EQ(ValueToInt(Run("StringToArray", {S("hi"), plain})), 2);
  EXPECT_EQ(Show(plain), "[104, 105]");
  Value floats = Keep(NewFloatArray(1));
  // The result is the byte count of the text, given even when nothing is stored: the float array
  // still holds its single 0.
  EXPECT_EQ(ValueToInt(Run("StringToArray", {S("hi"), floats})), 2);
  EXPECT_EQ(Show(floats), "[0]");
  Value ints = Keep(NewIntArray(3));
  // Start 2 in an array of three overwrites the last slot and appends the other byte, giving
  // length 4 with the int storage kept.
  EXPECT_EQ(Run("CopyBytesToArray", {Hex("FF80"), ints, I(2)}), VALUE_TRUE);
  EXPECT_EQ(Show(ints), "[0, 0, 255, 128]");
  EXPECT_TRUE(AsObject(ints)->flags & HEAP_INT_ITEMS);
  Value mixed = Arr({S("x"), S("y"), S("z")});
  EXPECT_EQ(Run("CopyBytesToArray", {Hex("0102"), mixed, I(1)}), VALUE_TRUE);
  EXPECT_EQ(Show(mixed), "[\"x\", 1, 2]");
  // Element count, not byte count, of a wider block.
  Value wide = Keep(NewBlock(2, 4));
  // The block has eight bytes but two elements, so only its first two bytes, 0 and 7, are copied.
  BlockData(AsObject(wide))[1] = 7;
  Value two = Arr({});
  EXPECT_EQ(Run("CopyBytesToArray", {wide, two}), VALUE_TRUE);
  EXPECT_EQ(Show(two), "[0, 7]");
  const struct {
    const char* label;
    Value array;
    // The array tested with these starts has two items, so 2 would append and 3 leaves a gap. 2^32
    // would pass as 0 if cut to 32 bits.
    int64_t start;
  } refused[] = {
      {"start past the end", plain, 3},
      {"negative start", plain, -1},
      {"2^32 is no start 0", plain, int64_t(1) << 32},
      {"raw floats", floats, 0},
      {"char hint", Keep(NewArray(0)), 0},
      {"nil", NilValue(), 0},
  };
  // The hint is set by hand on an empty plain array. The index is tied to the row's place in the
  // table, so a row added above it must change the 4.
  AsObject(refused[4].array)->type = TYPE_CHAR_ARRAY;
  for (const auto& c : refused) {
    EXPECT_EQ(Run("CopyBytesToArray", {Hex("01"), c.array, I(c.start)}), VALUE_FALSE) << c.label;
    // The two entries report the same refusal differently: CopyBytesToArray gives false,
    // StringToArray still gives the three bytes of its text.
    EXPECT_EQ(ValueToInt(Run("StringToArray", {S("abc"), c.array, I(c.start)})), 3) << c.label;
  }
  EXPECT_EQ(Show(plain), "[104, 105]");
  EXPECT_EQ(Run("CopyBytesToArray", {NilValue(), plain}), VALUE_FALSE);
  EXPECT_EQ(ValueToInt(Run("StringToArray", {NilValue(), plain})), 0);
  EXPECT_FALSE(HasPendingError());
  // Unlike the refusals above, which raise nothing, a frozen array also raises ERR_CONST_ASSIGN.
  AsObject(plain)->flags |= HEAP_FROZEN;
  EXPECT_EQ(Run("CopyBytesToArray", {Hex("01"), plain}), VALUE_FALSE);
  EXPECT_EQ(TakePendingCode(), ERR_CONST_ASSIGN);
  EXPECT_EQ(Show(plain), "[104, 105]");
}

TEST_F(BufferModuleTest, BytesIntoArraysStopAtTheItemLimit) {
  Value ints = Keep(NewIntArray(MAX_ITEMS - 2));
  ASSERT_TRUE(IsArray(ints));
  // Marks the last item, so a copy that began before testing the limit would be noticed.
  ArrayInts(AsObject(ints))[MAX_ITEMS - 3] = 42;
  // Three bytes from the last item: one overwritten, two appended, one
  // past the limit. Nothing is written.
  EXPECT_EQ(ValueToInt(Run("StringToArray", {S("abcd"), ints, I(MAX_ITEMS - 3)})), 4);
  EXPECT_EQ(TakePendingCode(), ERR_SIZE_LIMIT);
  EXPECT_EQ(AsObject(ints)->length, MAX_ITEMS - 2);
  EXPECT_EQ(ArrayInts(AsObject(ints))[MAX_ITEMS - 3], 42);
  // One byte fewer fits exactly: one overwrites the marked item and two are appended, which brings
  // the length to MAX_ITEMS.
  EXPECT_EQ(ValueToInt(Run("StringToArray", {S("abc"), ints, I(MAX_ITEMS - 3)})), 3);
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(AsObject(ints)->length, MAX_ITEMS);
  EXPECT_EQ(ArrayInts(AsObject(ints))[MAX_ITEMS - 1], 'c');
  // A start equal to the length normally appends, but a full array has no room for even one byte.
  EXPECT_EQ(Run("CopyBytesToArray", {Hex("01"), ints, I(MAX_ITEMS)}), VALUE_FALSE);
  EXPECT_EQ(TakePendingCode(), ERR_SIZE_LIMIT);
}

TEST_F(BufferModuleTest, NumbersAreRangeTestedAtFullWidth) {
  // Adding this to a valid number gives one that looks valid again when cut to 32 bits, such as
  // 2^32 + 3 turning into 3.
  const int64_t k32 = int64_t(1) << 32;
  EXPECT_EQ(Str("Create", {I(k32 + 3), I(4)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);  // 2^32 + 3 elements is too many bytes
  EXPECT_EQ(Str("Create", {I(3), I(k32 + 1)}), "nil");
  // 0x20000000 elements of four bytes are 2^31 bytes. Each factor fits into 32 bits, so the
  // product is what has to be tested.
  EXPECT_EQ(Str("Create", {I(0x20000000), I(4)}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(Str("Create", {I(0), I(1)}), "nil");
  EXPECT_EQ(Str("Create", {I(4), I(256)}), "nil");
  EXPECT_FALSE(HasPendingError());
  Value b = Run("Create", {I(3), I(4)});
  EXPECT_EQ(Run("Reserve", {b, I(k32 + 2)}), VALUE_FALSE);
  EXPECT_EQ(AsObject(b)->length, 3u);
  EXPECT_EQ(Str("Slice", {b, I(k32), I(1)}), "nil");
  EXPECT_EQ(Str("ToArray", {b, I(1), I(INT64_MAX)}), "nil");
  // Start plus count would overflow a signed 64-bit sum here, so such a range must be refused
  // without relying on that sum.
  EXPECT_EQ(Run("Copy", {b, I(INT64_MAX), b, I(0), I(2)}), VALUE_FALSE);
  EXPECT_EQ(Run("Copy", {b, I(2), b, I(0), I(INT64_MAX)}), VALUE_FALSE);
  EXPECT_EQ(Run("FillRange", {b, I(INT64_MAX), I(2), I(1)}), VALUE_FALSE);
  EXPECT_EQ(Run("CopyWithin", {b, I(0), I(1), I(INT64_MAX)}), VALUE_FALSE);
  EXPECT_EQ(Run("CopyStringAt", {b, I(INT64_MAX), S("ab")}), VALUE_FALSE);
  EXPECT_EQ(Run("CopyStringAt", {b, I(11), S("ab"), I(-1)}), VALUE_FALSE);
  // Two of the three characters go to bytes 10 and 11, ending exactly at the end of the
  // twelve-byte block. The zeros before them in the next check show that the refused calls stored
  // nothing.
  EXPECT_EQ(Run("CopyStringAt", {b, I(10), S("abc"), I(2)}), VALUE_TRUE);
  EXPECT_EQ(HexOf(b), "000000000000000000006162");
  EXPECT_FALSE(HasPendingError());
}

TEST_F(BufferModuleTest, ArraysInAndOut) {
  // Two-byte elements are read little-endian and unsigned, so 00 80 is 32768 and FF FF is 65535.
  Value b = Hex("0100FFFF0080", 2);
  EXPECT_EQ(Str("ToArray", {b}), "[1, 65535, 32768]");
  EXPECT_EQ(Str("ToArray", {b, I(1)}), "[65535, 32768]");
  // Elements 1 to 5 do not exist in a block of three, and the result is nil, not a shortened
  // array. A start at the very end is allowed and gives an empty one.
  EXPECT_EQ(Str("ToArray", {b, I(1), I(5)}), "nil");
  EXPECT_EQ(Str("ToArray", {b, I(3)}), "[]");
  Value eight = Keep(NewBlock(2, 8));
  Value mixed = Arr({F(NAN), F(-2.7), F(1e30), S("x"), VALUE_TRUE});
  EXPECT_EQ(Run("FromArray", {eight, mixed}), VALUE_FALSE);  // longer than the block
  Value floats = Keep(NewFloatArray(2));
  // Fractions are cut toward zero, so -2.7 gives -2. Values beyond the int64 range stop at its
  // ends and NaN becomes 0, cases in which a bare C++ cast would be undefined.
  ArrayFloats(AsObject(floats))[0] = -2.7;
  ArrayFloats(AsObject(floats))[1] = 1e30;
  EXPECT_EQ(Run("FromArray", {eight, floats}), VALUE_TRUE);
  EXPECT_EQ(Str("ToArray", {eight}), "[-2, 9223372036854775807]");
  ArrayFloats(AsObject(floats))[0] = NAN;
  ArrayFloats(AsObject(floats))[1] = -1e30;
  EXPECT_EQ(Run("FromArray", {eight, floats}), VALUE_TRUE);
  EXPECT_EQ(Str("ToArray", {eight}), "[0, -9223372036854775808]");
  Value bytes = Keep(NewBlock(4, 1));
  // 0x1FF keeps its low byte FF, 3.9 becomes 3, a string counts as 0 and true as 1.
  EXPECT_EQ(Run("FromArray", {bytes, Arr({I(0x1FF), F(3.9), S("x"), VALUE_TRUE})}), VALUE_TRUE);
  EXPECT_EQ(HexOf(bytes), "FF030001");
  // Three-byte elements match no integer width, so both directions refuse them. Only an empty
  // range, from start 4 of four elements, still gives an empty array.
  EXPECT_EQ(Run("FromArray", {Keep(NewBlock(4, 3)), Arr({I(1)})}), VALUE_FALSE);
  EXPECT_EQ(Str("ToArray", {Keep(NewBlock(4, 3))}), "nil");
  EXPECT_EQ(Str("ToArray", {Keep(NewBlock(4, 3)), I(4)}), "[]");
}

TEST_F(BufferModuleTest, GetAddressNeedsTheUnsafePermission) {
  const uint32_t saved = g_vm_permission->permissions;
  Value b = Hex("0102");
  // Without the PERM_UNSAFE bit even a valid block gives nil and an error.
  g_vm_permission->permissions = 0x4;
  EXPECT_EQ(Str("GetAddress", {b}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_UNSAFE_OPERATION);
  g_vm_permission->permissions = 0x4 | PERM_UNSAFE;
  Value address = Run("GetAddress", {b});
  EXPECT_EQ(static_cast<uint64_t>(ValueToInt(address)), Address(b));
  // The address handed out is the block's registered one, valid for its two bytes.
  EXPECT_TRUE(IsRawRangeValid(static_cast<uint64_t>(ValueToInt(address)), 2));
  EXPECT_EQ(Str("GetAddress", {NilValue()}), "nil");
  EXPECT_FALSE(HasPendingError());
  // The permissions are shared state that TearDown does not reset, so a check added above must not
  // end the test before this line.
  g_vm_permission->permissions = saved;
}

}  // namespace
}  // namespace kestro::test
