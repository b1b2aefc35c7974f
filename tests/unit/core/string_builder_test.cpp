// StringBuilder: creation, doubling growth with the NUL kept, the append
// family, and refusals (2^31 bytes, 64-bit overflow, failed creation) that
// leave the builder and its text untouched.
#include <cstring>
#include <string>

#include "core/string_builder.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::HeapTest;

class StringBuilderTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    live_before_ = heap_->live_count;
  }
  void TearDown() override {
    EXPECT_EQ(heap_->live_count, live_before_);
    HeapTest::TearDown();
  }
  static std::string Text(const StringBuilder& sb) { return std::string(sb.data, sb.length); }
  uint32_t live_before_ = 0;
};

TEST_F(StringBuilderTest, InitGivesEmptyText) {
  struct Case {
    uint64_t asked, capacity;
  } cases[] = {{0, 16}, {1, 1}, {100, 100}};
  for (const Case& c : cases) {
    StringBuilder sb;
    StringBuilderInit(&sb, c.asked);
    ASSERT_NE(sb.data, nullptr);
    EXPECT_EQ(sb.capacity, c.capacity);
    EXPECT_EQ(sb.length, 0u);
    EXPECT_STREQ(sb.data, "");
    StringBuilderFree(&sb);
    EXPECT_EQ(sb.data, nullptr);
  }
  EXPECT_FALSE(HasPendingError());
}

TEST_F(StringBuilderTest, SixteenBytesNeedSeventeen) {
  StringBuilder sb;
  StringBuilderInit(&sb, 0);
  StringBuilderAppend(&sb, "0123456789abcde", 15);
  EXPECT_EQ(sb.capacity, 16u);  // 15 bytes and the NUL fit exactly
  StringBuilderAppendChar(&sb, 'f');
  EXPECT_EQ(sb.capacity, 32u);
  EXPECT_EQ(sb.length, 16u);
  EXPECT_STREQ(sb.data, "0123456789abcdef");
  StringBuilderFree(&sb);
}

// One byte at a time, each capacity is a doubling of the last and the text
// stays NUL-terminated after every step.
TEST_F(StringBuilderTest, GrowsByDoublingAndKeepsTheNul) {
  StringBuilder sb;
  StringBuilderInit(&sb, 3);
  std::string expected;
  uint64_t last_capacity = sb.capacity;
  for (int i = 0; i < 5000; i++) {
    char c = static_cast<char>('a' + i % 26);
    StringBuilderAppendChar(&sb, c);
    expected.push_back(c);
    ASSERT_EQ(sb.length, expected.size());
    ASSERT_EQ(sb.data[sb.length], '\0');
    ASSERT_GT(sb.capacity, sb.length);
    if (sb.capacity != last_capacity) {
      ASSERT_EQ(sb.capacity, last_capacity * 2);
      last_capacity = sb.capacity;
    }
  }
  EXPECT_EQ(sb.capacity, 6144u);  // 3 doubled until it holds 5001 bytes
  EXPECT_EQ(Text(sb), expected);
  StringBuilderFree(&sb);
}

TEST_F(StringBuilderTest, AppendFamily) {
  StringBuilder sb;
  StringBuilderInit(&sb, 0);
  StringBuilderAppendStr(&sb, "let");
  StringBuilderAppendSpaces(&sb, 3);
  StringBuilderAppendN(&sb, "x = 1;junk", 6);
  StringBuilderAppend(&sb, "\0z", 2);  // bytes, NUL included
  StringBuilderAppendSpaces(&sb, 0);
  StringBuilderAppendStr(&sb, "");
  StringBuilderAppendChar(&sb, '!');
  EXPECT_EQ(Text(sb), std::string("let   x = 1;\0z!", 15));
  EXPECT_EQ(sb.data[sb.length], '\0');
  EXPECT_FALSE(HasPendingError());
  // A null text is refused by the bounded measure and appends nothing.
  StringBuilderAppendStr(&sb, nullptr);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(sb.length, 15u);
  StringBuilderFree(&sb);
}

TEST_F(StringBuilderTest, OversizedReserveChangesNothing) {
  StringBuilder sb;
  StringBuilderInit(&sb, 0);
  StringBuilderAppendStr(&sb, "keep me");
  const uint64_t length = sb.length;
  const uint64_t refused[] = {
      (uint64_t(1) << 31) - 1 - length,  // needs exactly 2^31
      uint64_t(1) << 40,
      (uint64_t(1) << 63) + 1,           // doubling would pass the top bit
      UINT64_MAX - length,               // length + n + 1 overflows
      UINT64_MAX,
  };
  for (uint64_t n : refused) {
    char* data = sb.data;
    StringBuilderReserve(&sb, n);
    EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY) << n;
    EXPECT_EQ(sb.data, data);
    EXPECT_EQ(sb.capacity, 16u);
    EXPECT_EQ(sb.length, length);
    EXPECT_STREQ(sb.data, "keep me");
  }
  // The appends that needed such growth append nothing and read nothing.
  const char small[4] = {'a', 'b', 'c', 'd'};
  StringBuilderAppend(&sb, small, uint64_t(1) << 31);
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  StringBuilderAppendSpaces(&sb, uint64_t(1) << 31);
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  EXPECT_STREQ(sb.data, "keep me");
  EXPECT_EQ(sb.capacity, 16u);
  // The builder still works afterwards.
  StringBuilderAppendStr(&sb, " and more than sixteen");
  EXPECT_STREQ(sb.data, "keep me and more than sixteen");
  EXPECT_FALSE(HasPendingError());
  StringBuilderFree(&sb);
}

TEST_F(StringBuilderTest, FailedCreationLeavesAnInertBuilder) {
  StringBuilder sb;
  StringBuilderInit(&sb, uint64_t(1) << 31);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(sb.data, nullptr);
  EXPECT_EQ(sb.capacity, 0u);
  StringBuilderAppendStr(&sb, "ignored");
  StringBuilderAppendChar(&sb, 'x');
  StringBuilderAppendSpaces(&sb, 4);
  StringBuilderReserve(&sb, 10);
  EXPECT_EQ(sb.data, nullptr);
  EXPECT_EQ(sb.length, 0u);
  EXPECT_FALSE(HasPendingError());
  StringBuilderFree(&sb);
}

}  // namespace
}  // namespace kestro
