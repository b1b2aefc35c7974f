// Accounted allocation bounds and accounting, bounded string copies, the
// block-region registry with its raw-access checks and the watch address,
// and byte-size formatting.
#include <cstdlib>

#include "core/alloc.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::HeapTest;

class AllocTest : public HeapTest {};

// The valid sizes run from 1 to 0x7FFFFFFF, and both neighbours of that range are refused with
// ERR_RUNTIME. TakePendingCode also clears the error, so each refusal is taken before the next
// call and the last check can show that nothing is left over.
TEST_F(AllocTest, AllocZeroedBounds) {
  EXPECT_EQ(AllocZeroed(0), nullptr);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(AllocZeroed(0x80000000ull), nullptr);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  uint64_t before = heap_->allocated_bytes;
  char* p = static_cast<char*>(AllocZeroed(100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[99], 0);
  EXPECT_EQ(heap_->allocated_bytes, before + 100);
  std::free(p);
  EXPECT_EQ(heap_->allocated_bytes, before + 100);  // never lowered
  // The largest size is attempted: it either succeeds or fails as memory.
  void* big = AllocZeroed(0x7FFFFFFF);
  if (big) {
    std::free(big);
  } else {
    EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  }
  EXPECT_FALSE(HasPendingError());
}

TEST_F(AllocTest, AllocArrayBounds) {
  struct Case {
    // The products are what count: 8 * 0x10000000 is 0x80000000, one past the limit, and 0x10000 *
    // 0x10000 is 2^32, which would look like 0 in 32 bits. The last pair overflows 64 bits as
    // well.
    uint64_t size, count;
  } refused[] = {{0, 4}, {4, 0}, {8, 0x10000000}, {0x10000, 0x10000}, {UINT64_MAX, 2}};
  for (const Case& c : refused) {
    EXPECT_EQ(AllocArray(c.size, c.count), nullptr);
    EXPECT_EQ(TakePendingCode(), ERR_RUNTIME) << c.size << "x" << c.count;
  }
  // 8 * 0x0FFFFFFF is 0x7FFFFFF8, the largest multiple of 8 within the limit, so a failure here
  // may only be one of memory.
  void* attempted = AllocArray(8, 0x0FFFFFFF);
  if (attempted) {
    std::free(attempted);
  } else {
    EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  }
  uint64_t before = heap_->allocated_bytes;
  uint32_t* items = static_cast<uint32_t*>(AllocArray(4, 10));
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items[9], 0u);
  EXPECT_EQ(heap_->allocated_bytes, before + 40);
  std::free(items);
}

// A refused resize leaves both the pointer and the block alone, so the caller still owns the old
// memory. After a success the block may have moved, and only q may be used and freed.
TEST_F(AllocTest, ResizeAccountedReportsFailureAndKeepsTheOldBlock) {
  char* p = static_cast<char*>(AllocZeroed(8));
  ASSERT_NE(p, nullptr);
  p[0] = 'k';
  char* q = p;
  EXPECT_FALSE(ResizeAccounted(&q, 0));
  EXPECT_EQ(q, p);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_FALSE(ResizeAccounted(&q, 0x80000000ull));
  EXPECT_EQ(q, p);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  uint64_t before = heap_->allocated_bytes;
  EXPECT_TRUE(ResizeAccounted(&q, 4096));
  EXPECT_EQ(q[0], 'k');
  // The whole new size is added, not the growth of 4088 bytes.
  EXPECT_EQ(heap_->allocated_bytes, before + 4096);
  EXPECT_FALSE(HasPendingError());
  std::free(q);
}

TEST_F(AllocTest, StringCopies) {
  EXPECT_EQ(BoundedStrlen(nullptr), 0u);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(BoundedStrlen("four"), 4u);

  // A null source raises an error but still yields an empty string that the caller must free.
  // DupStringN returns null in the same situation.
  char* empty = DupString(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  std::free(empty);

  char* copy = DupString("kestro");
  EXPECT_STREQ(copy, "kestro");
  std::free(copy);

  // The count is an upper bound and a zero byte ends the copy sooner, so "ab\0cd" with 5 gives
  // "ab".
  struct Case {
    const char* text;
    uint64_t n;
    const char* want;
  } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"ab\0cd", 5, "ab"}, {"x", 0, ""}};
  for (const Case& c : cases) {
    char* d = DupStringN(c.text, c.n);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, c.want);
    std::free(d);
  }
  EXPECT_EQ(DupStringN(nullptr, 3), nullptr);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_FALSE(HasPendingError());
}

// The regions are [0x1000, 0x1100) and [0x1100, 0x1200). A range must lie within a single one, so
// the access that crosses 0x1100 is refused although all its bytes are registered.
TEST_F(AllocTest, RawAccessAgainstAdjacentRegions) {
  RegisterBlockRegion(0x1000, 0x100);
  RegisterBlockRegion(0x1100, 0x100);
  EXPECT_EQ(heap_->region_count, 2u);
  EXPECT_EQ(heap_->region_bytes, 0x200u);
  struct Case {
    uint64_t address;
    uint32_t length;
    int ok;
    // The value -1 stands for no pending error. The wrapping row ends at address 5 in 64-bit
    // arithmetic, so a check of the end alone could be misled.
    int32_t code;
  } cases[] = {
      {0x10F8, 8, 1, -1},                         // ends exactly at the boundary
      {0x10F8, 0x10, 0, ERR_INVALID_MEMORY_ACCESS},  // spans both regions
      {0x1000, 0x100, 1, -1},
      {0x11F0, 0x10, 1, -1},
      {0x11F1, 0x10, 0, ERR_INVALID_MEMORY_ACCESS},
      {0x1010, 0, 0, ERR_INVALID_MEMORY_ACCESS},  // length 0
      {0x1010, 0x80000000u, 0, ERR_INVALID_MEMORY_ACCESS},  // negative as i32
      {0, 8, 0, ERR_NULL_PTR},
      {0xFFF, 2, 0, ERR_INVALID_MEMORY_ACCESS},
      {UINT64_MAX - 2, 8, 0, ERR_INVALID_MEMORY_ACCESS},  // wraps
  };
  for (const Case& c : cases) {
    // The query must leave no error behind; only CheckRawAccess raises one, and it does so for the
    // same ranges.
    EXPECT_EQ(IsRawRangeValid(c.address, c.length), c.ok) << std::hex << c.address;
    EXPECT_FALSE(HasPendingError());
    EXPECT_EQ(CheckRawAccess(c.address, c.length), c.ok) << std::hex << c.address;
    EXPECT_EQ(TakePendingCode(), c.code) << std::hex << c.address;
  }
}

TEST_F(AllocTest, OverlappingRegionsAreFoundByTheScan) {
  RegisterBlockRegion(0x1000, 0x1000);  // [0x1000, 0x2000)
  RegisterBlockRegion(0x1800, 0x10);    // a small one inside it
  // The nearest region below 0x1900 is the small one; the big one holds it.
  EXPECT_EQ(IsRawRangeValid(0x1900, 0x20), 1);
}

TEST_F(AllocTest, UnregisterRemovesTheFirstOfEqualAddresses) {
  RegisterBlockRegion(0x5000, 0x10);
  RegisterBlockRegion(0x5000, 0x40);
  RegisterBlockRegion(0x3000, 0x10);
  RegisterBlockRegion(0, 0x10);  // ignored
  EXPECT_EQ(heap_->regions_count, 3u);
  EXPECT_EQ(UnregisterBlockRegion(0x5000), 1);
  // The three lengths add up to 0x60. A total of 0x50 shows that one of the 0x10 regions went and
  // the 0x40 one stayed.
  EXPECT_EQ(heap_->region_bytes, 0x50u);
  EXPECT_EQ(IsRawRangeValid(0x5000, 0x40), 1);  // the second, longer one remains
  EXPECT_EQ(UnregisterBlockRegion(0x5000), 1);
  EXPECT_EQ(UnregisterBlockRegion(0x5000), 0);
  EXPECT_EQ(UnregisterBlockRegion(0), 0);
  EXPECT_EQ(UnregisterBlockRegion(0x4000), 0);
  EXPECT_EQ(heap_->regions_count, 1u);
}

TEST_F(AllocTest, ManyRegionsStaySorted) {
  // 7919 leaves 119 when divided by 200 and shares no factor with 200, so i runs through all 200
  // slots once, in a scattered order. That makes the sorting below a real test.
  for (uint64_t i = 0; i < 200; i++) RegisterBlockRegion(0x100000 + ((i * 7919) % 200) * 0x100, 0x80);
  for (uint32_t i = 1; i < heap_->regions_count; i++) {
    EXPECT_LE(heap_->regions[i - 1].address, heap_->regions[i].address);
  }
  // Each region is 0x80 long, so 0x70 bytes from offset 0x10 end exactly at its edge and 0x71
  // reach into the gap before the next slot.
  EXPECT_EQ(IsRawRangeValid(0x100000 + 150 * 0x100 + 0x10, 0x70), 1);
  EXPECT_EQ(IsRawRangeValid(0x100000 + 150 * 0x100 + 0x10, 0x71), 0);
}

TEST_F(AllocTest, TheWatchAddressFiresOnce) {
  RegisterBlockRegion(0x9000, 0x100);
  // The first access that matches prints the line and resets the address to all ones, so the
  // second prints nothing. Both accesses are still allowed.
  heap_->watch_address = 0x9010;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(CheckRawAccess(0x9010, 4), 1);
  EXPECT_EQ(CheckRawAccess(0x9010, 4), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[Mem-guard] R/W-operation on memory address 0x9010 in function <anon>, line 0\n");
  EXPECT_EQ(heap_->watch_address, ~uint64_t(0));
}

TEST_F(AllocTest, FormatByteSize) {
  // Units change at multiples of 1024, and plain bytes have no decimals. GB is the largest unit,
  // so 5 << 40 bytes become 5120.00 GB.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.00 KB"},
               {1536, "1.50 KB"},
               {1048576, "1.00 MB"},
               {uint64_t(1) << 30, "1.00 GB"},
               {uint64_t(5) << 40, "5120.00 GB"}};
  for (const Case& c : cases) {
    char buffer[32];
    FormatByteSize(c.bytes, buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

}  // namespace
}  // namespace kestro
