// The checked primitives: raw reads and writes against the region
// registry, byte swapping, ordered block integers of every width against a
// plain byte model over hostile offsets, and block growth with its region
// bookkeeping and a refused reallocation.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/alloc.h"
#include "core/object.h"
#include "lib/data/byte_model.h"
#include "lib/data/checked_access.h"
#include "support/heap_fixture.h"

namespace kestro::test {
namespace {

// Exercises the access and growth primitives on small blocks whose bytes count up from 1, so an
// expected number can be read off its offset. Failures come in two forms, and the tests tell them
// apart: a refused raw access returns 0 and leaves a pending error, while a refused block integer
// access reports through its flag or result alone. TakePendingCode has to consume each expected
// error before the next check. Blocks made by Block are held in blocks_ until TearDown releases
// them, so tests must not release those themselves.
class CheckedAccessTest : public HeapTest {
 protected:
  // The resize hook is global, so it is put back first: a test that stops early with RefuseResize
  // installed would otherwise break growth in the tests after it. The blocks are released before
  // the base class tears down the heap fixture they came from.
  void TearDown() override {
    g_block_data_resize = ResizeAccountedRaw;
    for (Value v : blocks_) ReleaseValue(v);
    HeapTest::TearDown();
  }
  // A block of n elements of `size` bytes holding 1, 2, 3 ... in its bytes.
  Value Block(uint32_t n, uint32_t size = 1) {
    Value b = NewBlock(n, size);
    EXPECT_TRUE(IsBlock(b));
    // Byte i holds i + 1 cut to eight bits, so the pattern is free of zeros and repeats for blocks
    // of up to 255 bytes.
    for (uint64_t i = 0; i < BlockByteSize(AsObject(b)); i++) BlockData(AsObject(b))[i] = static_cast<uint8_t>(i + 1);
    blocks_.push_back(b);
    return b;
  }
  // The data address as an integer. Growth may move the data, so it must be fetched again after
  // GrowBlock.
  static uint64_t Address(Value b) { return AsObject(b)->aux; }
  std::vector<Value> blocks_;
};

TEST_F(CheckedAccessTest, RawReadsStayInsideOneRegion) {
  Value b = Block(8);
  const uint64_t base = Address(b);
  int ok = -1;
  EXPECT_EQ(ReadRawChecked(base + 7, 1, &ok), 8u);
  EXPECT_EQ(ok, 1);
  // Raw reads are little-endian: the first byte, 01, ends up least significant. Two bytes at base
  // + 6 are 07 08 and read as 0x0807.
  EXPECT_EQ(ReadRawChecked(base, 8, &ok), 0x0807060504030201ull);
  EXPECT_EQ(ReadRawChecked(base + 6, 2, &ok), 0x0807u);
  EXPECT_FALSE(HasPendingError());
  // One byte past the region, a width no range has, and a null address.
  const struct {
    uint64_t address;
    // The width is 64 bits wide on purpose in these rows: (1 << 32) + 1 would pass as 1 if cut to
    // 32 bits. In the same way, address ~0 with width 2 would wrap round to a small end address if
    // the sum were not guarded.
    int64_t width;
    int32_t code;
  } refused[] = {
      {base + 7, 2, ERR_INVALID_MEMORY_ACCESS}, {base + 8, 1, ERR_INVALID_MEMORY_ACCESS},
      {base - 1, 1, ERR_INVALID_MEMORY_ACCESS}, {base, 0, ERR_INVALID_MEMORY_ACCESS},
      {base, -1, ERR_INVALID_MEMORY_ACCESS},    {base, (int64_t(1) << 32) + 1, ERR_INVALID_MEMORY_ACCESS},
      {~uint64_t(0), 2, ERR_INVALID_MEMORY_ACCESS}, {0, 1, ERR_NULL_PTR},
  };
  for (const auto& c : refused) {
    // Starting from -1 shows that the call really stored 0 in the flag.
    ok = -1;
    EXPECT_EQ(ReadRawChecked(c.address, c.width, &ok), 0u);
    EXPECT_EQ(ok, 0);
    // Taking the code also clears it, so the write below must raise its own error.
    EXPECT_EQ(TakePendingCode(), c.code) << c.address - base << " width " << c.width;
    EXPECT_EQ(WriteRawChecked(c.address, 0xFF, c.width), 0);
    EXPECT_EQ(TakePendingCode(), c.code);
  }
  // Width 3 passes the check but is no integer width: 0, flag 0, no error.
  EXPECT_EQ(ReadRawChecked(base, 3, &ok), 0u);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(WriteRawChecked(base, 0xFFFFFF, 3), 0);
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(BlockData(AsObject(b))[0], 1);
}

TEST_F(CheckedAccessTest, RawWritesAndFloats) {
  Value b = Block(16);
  const uint64_t base = Address(b);
  // The low four bytes, 88 77 66 55, land at offsets 1 to 4. Bytes 0 and 5 to 7 keep 01 and 06 07
  // 08, which gives the number read next.
  EXPECT_EQ(WriteRawChecked(base + 1, 0x1122334455667788ull, 4), 1);
  int ok;
  EXPECT_EQ(ReadRawChecked(base, 8, &ok), 0x0807065566778801ull);
  EXPECT_EQ(WriteRawChecked(base + 15, 0xABCD, 1), 1);
  EXPECT_EQ(BlockData(AsObject(b))[15], 0xCD);
  // Offset 3 is deliberately unaligned; 1.5 as a float32 has the bits 0x3FC00000.
  EXPECT_EQ(WriteRawFloatChecked(base + 3, 4, 1.5), 1);
  EXPECT_EQ(ReadRawChecked(base + 3, 4, &ok), 0x3FC00000u);
  EXPECT_EQ(ReadRawFloatChecked(base + 3, 4, &ok), 1.5);
  // Any width but 4 is a float64, checked over eight bytes.
  EXPECT_EQ(WriteRawFloatChecked(base + 8, 3, -2.25), 1);
  EXPECT_EQ(ReadRawFloatChecked(base + 8, 8, &ok), -2.25);
  // Width 5 is checked as eight bytes, so offsets 9 to 16 are needed and the block ends at 15.
  EXPECT_EQ(ReadRawFloatChecked(base + 9, 5, &ok), 0.0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  EXPECT_EQ(WriteRawFloatChecked(base + 13, 4, 1.0), 0);
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_MEMORY_ACCESS);
  // Beyond the float range rounds to infinity, just inside it to FLT_MAX.
  EXPECT_EQ(WriteRawFloatChecked(base, 4, 1e300), 1);
  EXPECT_EQ(ReadRawChecked(base, 4, &ok), 0x7F800000u);
  // FLT_MAX is 0x1.fffffep127 and the midpoint to 2^128 is 0x1.ffffffp127. This value lies just
  // below the midpoint in magnitude and rounds back to -FLT_MAX. The positive midpoint tested next
  // is a tie, which round-to-even takes up to infinity.
  EXPECT_EQ(WriteRawFloatChecked(base, 4, -0x1.fffffefp127), 1);
  EXPECT_EQ(ReadRawChecked(base, 4, &ok), 0xFF7FFFFFu);
  EXPECT_EQ(WriteRawFloatChecked(base, 4, 0x1.ffffffp127), 1);
  EXPECT_EQ(ReadRawChecked(base, 4, &ok), 0x7F800000u);
}

TEST_F(CheckedAccessTest, SwapBytesByWidth) {
  const struct {
    // Widths 2, 4 and 8 swap that many low bytes and clear the rest, so -1 at width 2 gives
    // 0xFFFF. Other widths, here 3 and -1, return the value unchanged.
    int64_t value, width, want;
  } cases[] = {
      {0x1234, 2, 0x3412},
      {0x11223344, 4, 0x44332211},
      {0x11223344, 3, 0x11223344},
      {0x0102030405060708, 8, 0x0807060504030201},
      {-1, 2, 0xFFFF},
      {0x7FFF11223344, 4, 0x44332211},
      {INT64_MIN, 8, 0x80},
      {5, -1, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(SwapBytes(c.value, c.width), c.want) << c.value << " w" << c.width;
}

TEST_F(CheckedAccessTest, BlockIntegersOfOddWidths) {
  Value b = Block(3);  // 01 02 03
  int ok;
  EXPECT_EQ(ReadBlockUIntEndian(b, 0, 3, 1, &ok), 0x010203u);
  EXPECT_EQ(ReadBlockUIntEndian(b, 0, 3, 0, &ok), 0x030201u);
  EXPECT_EQ(ok, 1);
  // Offset 1 plus width 3 ends at 4, past the three bytes.
  EXPECT_EQ(ReadBlockUIntEndian(b, 1, 3, 0, &ok), 0u);
  EXPECT_EQ(ok, 0);
  // An empty range at the very end is inside the block and reads as 0 with the flag set. Nil fails
  // even for width 0, since there is no block to be inside.
  EXPECT_EQ(ReadBlockUIntEndian(b, 3, 0, 0, &ok), 0u);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(ReadBlockUIntEndian(NilValue(), 0, 0, 0, &ok), 0u);
  EXPECT_EQ(ok, 0);
  Value w = Block(2);
  EXPECT_EQ(WriteBlockUIntEndian(w, 0, 0x0102, 2, 1), 1);
  EXPECT_EQ(BlockData(AsObject(w))[0], 1);
  EXPECT_EQ(BlockData(AsObject(w))[1], 2);
  EXPECT_EQ(WriteBlockUIntEndian(w, 0, 0x0102, 2, 0), 1);
  EXPECT_EQ(BlockData(AsObject(w))[0], 2);
  // Twelve bytes: the value's eight, and zeros where its bits run out.
  Value wide = Block(12);
  EXPECT_EQ(WriteBlockUIntEndian(wide, 0, 0x0102030405060708ull, 12, 1), 1);
  const uint8_t big[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(BlockData(AsObject(wide)), big, 12), 0);
  // Each byte read shifts the number left by eight, so the first four of the twelve bytes fall out
  // at the top; they are zeros here, and the value survives.
  EXPECT_EQ(ReadBlockUIntEndian(wide, 0, 12, 1, &ok), 0x0102030405060708ull);
  EXPECT_EQ(WriteBlockUIntEndian(wide, 0, 0x0102030405060708ull, 12, 0), 1);
  const uint8_t little[12] = {8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(BlockData(AsObject(wide)), little, 12), 0);
  EXPECT_EQ(ReadBlockUIntEndian(wide, 0, 12, 0, &ok), 0x0102030405060708ull);
  EXPECT_FALSE(HasPendingError());
}

TEST_F(CheckedAccessTest, BlockIntegersAgreeWithTheByteModel) {
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937_64 rng(0x6b657374);
  for (int round = 0; round < 60; round++) {
    // Elements of 1 to 3 bytes and counts of 0 to 8 give blocks of 0 to 24 bytes, so empty blocks
    // and sizes that are no multiple of the access width both occur.
    const uint32_t element = 1 + static_cast<uint32_t>(rng() % 3);
    const uint32_t count = static_cast<uint32_t>(rng() % 9);
    Value b = NewBlock(count, element);
    ASSERT_TRUE(IsBlock(b));
    const uint64_t size = BlockByteSize(AsObject(b));
    std::vector<uint8_t> model(size);
    for (uint64_t i = 0; i < size; i++) BlockData(AsObject(b))[i] = model[i] = static_cast<uint8_t>(rng());
    // Negative widths must be refused, width 0 accepted inside the block, and widths above 8
    // handled although the value has just 64 bits.
    for (int64_t width = -2; width <= 12; width++) {
      for (int64_t offset : EdgeOffsets(size, width, rng)) {
        for (int big = 0; big <= 1; big++) {
          const bool inside = ModelInside(offset, width, size);
          int ok = -1;
          const uint64_t got = ReadBlockUIntEndian(b, offset, width, big, &ok);
          ASSERT_EQ(ok, inside ? 1 : 0) << "size " << size << " offset " << offset << " width " << width;
          ASSERT_EQ(got, inside ? ModelRead(model, offset, width, big) : 0) << offset << " w" << width;
          const uint64_t value = rng();
          ASSERT_EQ(WriteBlockUIntEndian(b, offset, value, width, big), inside ? 1 : 0) << offset << " w" << width;
          if (inside) ModelWrite(model, offset, width, value, big);
          // Comparing the whole block after each write also catches bytes changed outside the
          // range, or by a refused write. Block and model carry their contents on to the next
          // step.
          ASSERT_EQ(BytesOf(b), model) << offset << " w" << width;
        }
      }
    }
    ReleaseValue(b);
  }
  EXPECT_FALSE(HasPendingError());
}

TEST_F(CheckedAccessTest, GrowBlockMovesItsRegion) {
  Value b = Block(4, 4);
  const uint32_t regions = heap_->region_count;
  const uint64_t region_bytes = heap_->region_bytes;
  ASSERT_EQ(GrowBlock(b, 10), 1);
  // Growth replaces the data but keeps the object header, so o stays usable through the later
  // GrowBlock calls.
  const HeapObject* o = AsObject(b);
  EXPECT_EQ(o->length, 10u);
  for (int i = 0; i < 16; i++) EXPECT_EQ(BlockData(o)[i], i + 1);
  for (int i = 16; i < 40; i++) EXPECT_EQ(BlockData(o)[i], 0) << i;
  EXPECT_EQ(heap_->region_count, regions);
  // Ten elements of 4 bytes are 40, 24 more than the 16 before. The region count stays the same
  // because the existing region is updated, not joined by a second one.
  EXPECT_EQ(heap_->region_bytes, region_bytes + 24);
  EXPECT_TRUE(IsRawRangeValid(Address(b), 40));
  EXPECT_FALSE(IsRawRangeValid(Address(b), 41));
  // Never shrinks; n outside 1 .. 2^32-1 or past 2^31 bytes refused.
  EXPECT_EQ(GrowBlock(b, 3), 1);
  EXPECT_EQ(o->length, 10u);
  // Cut to 32 bits, (1 << 32) + 11 would be 11 and look like a valid growth from 10. With 4-byte
  // elements, 0x20000000 comes to exactly 2^31 bytes, which is already refused.
  for (int64_t n : {int64_t(0), int64_t(-1), (int64_t(1) << 32) + 11, int64_t(0x20000000)}) {
    EXPECT_EQ(GrowBlock(b, n), 0) << n;
    EXPECT_EQ(o->length, 10u);
  }
  EXPECT_EQ(GrowBlock(NilValue(), 4), 0);
  EXPECT_FALSE(HasPendingError());
  // An empty block grows from its one allocated byte.
  Value empty = NewBlock(0, 2);
  blocks_.push_back(empty);
  EXPECT_EQ(GrowBlock(empty, 2), 1);
  EXPECT_EQ(BlockByteSize(AsObject(empty)), 4u);
  EXPECT_TRUE(IsRawRangeValid(Address(empty), 4));
}

TEST_F(CheckedAccessTest, RefusedGrowthLeavesBlockAndRegion) {
  Value b = Block(6);
  const uint64_t address = Address(b);
  const uint64_t region_bytes = heap_->region_bytes;
  // From here each reallocation fails, so GrowBlock must not touch length, address or region
  // accounting until the resize has succeeded.
  g_block_data_resize = RefuseResize;
  EXPECT_EQ(GrowBlock(b, 100), 0);
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  EXPECT_EQ(AsObject(b)->length, 6u);
  EXPECT_EQ(Address(b), address);
  EXPECT_EQ(BlockData(AsObject(b))[5], 6);
  EXPECT_EQ(heap_->region_bytes, region_bytes);
  EXPECT_TRUE(IsRawRangeValid(address, 6));
  g_block_data_resize = ResizeAccountedRaw;
  // A frozen block (a background job holds it) is never reallocated.
  AsObject(b)->flags |= HEAP_FROZEN;
  // The working resize is back in place, so this refusal comes from the frozen flag, as its
  // different error code confirms.
  EXPECT_EQ(GrowBlock(b, 100), 0);
  EXPECT_EQ(TakePendingCode(), ERR_CONST_ASSIGN);
  EXPECT_EQ(Address(b), address);
  EXPECT_EQ(GrowBlock(b, 6), 1);  // already large enough: nothing to change
}

}  // namespace
}  // namespace kestro::test
