// UTF-8: encoding at the length boundaries, every scalar value through
// encode and both decoders, the well-formedness table checked against
// every lead and second byte, offsets, lengths and code-point offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/utf8.h"

namespace kestro {
namespace {

// The well-formed byte sequences, row by row: lead range, second-byte
// range, length. Every later byte is 80..BF.
struct WellFormedRow {
  uint8_t lead_lo, lead_hi, second_lo, second_hi;
  uint32_t length;
};
constexpr WellFormedRow kWellFormed[] = {
    {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
    {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
    {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
};

// Length of the well-formed sequence at b (avail bytes), or 0.
uint32_t WellFormedLength(const uint8_t* b, uint32_t avail) {
  for (const WellFormedRow& row : kWellFormed) {
    if (b[0] < row.lead_lo || b[0] > row.lead_hi) continue;
    if (avail < row.length) return 0;
    if (row.length == 1) return 1;
    if (b[1] < row.second_lo || b[1] > row.second_hi) return 0;
    for (uint32_t i = 2; i < row.length; i++) {
      if (b[i] < 0x80 || b[i] > 0xBF) return 0;
    }
    return row.length;
  }
  return 0;
}

TEST(Utf8Test, EncodeLengthsAndBytes) {
  struct Case {
    uint32_t code_point;
    const char* bytes;  // empty: refused
  } cases[] = {
      {0x0, ""},  // written as one zero byte: checked below
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    char out[5];
    std::memset(out, 0x55, sizeof out);
    int n = Utf8Encode(c.code_point, out);
    size_t expected = c.code_point == 0 ? 1 : std::strlen(c.bytes);
    ASSERT_EQ(n, static_cast<int>(expected)) << std::hex << c.code_point;
    EXPECT_EQ(std::memcmp(out, c.code_point == 0 ? "\0" : c.bytes, expected), 0) << std::hex << c.code_point;
    EXPECT_EQ(out[n], '\0');
  }
  for (uint32_t refused : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    char out[5];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(Utf8Encode(refused, out), 0) << std::hex << refused;
    for (char b : out) EXPECT_EQ(b, 0x55) << "wrote for " << std::hex << refused;
  }
}

TEST(Utf8Test, EveryScalarValueRoundTrips) {
  int failures = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF && failures < 10; cp++) {
    char out[5];
    int n = Utf8Encode(cp, out);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (n != 0) {
        ADD_FAILURE() << "surrogate " << std::hex << cp << " encoded";
        failures++;
      }
      continue;
    }
    int expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    uint32_t at_cp = ~0u, at_len = 0, one_cp = ~0u;
    uint64_t one_len = 0;
    bool ok = n == expected && out[n] == '\0' && Utf8DecodeAt(out, n, 0, &at_cp, &at_len) == 1 &&
              Utf8DecodeOne(out, n, &one_cp, &one_len) == 1 && at_cp == cp && one_cp == cp &&
              at_len == static_cast<uint32_t>(n) && one_len == static_cast<uint64_t>(n) &&
              Utf8Length(out, n) == 1;
    // One byte short is a cut-off sequence for both decoders.
    if (ok && n > 1) {
      ok = Utf8DecodeAt(out, n - 1, 0, &at_cp, &at_len) == 0 && Utf8DecodeOne(out, n - 1, &one_cp, &one_len) == 0;
    }
    if (!ok) {
      ADD_FAILURE() << "U+" << std::hex << cp << ": encoded " << n << " bytes, decoded " << at_cp << "/" << one_cp;
      failures++;
    }
  }
}

// Every lead byte with every second byte, and each later byte on both
// edges of the continuation range: both decoders accept exactly the
// well-formed sequences, and what they accept re-encodes to the same bytes.
TEST(Utf8Test, DecodersAcceptExactlyTheWellFormedSequences) {
  const uint8_t tails[] = {0x7F, 0x80, 0xBF, 0xC0};
  int failures = 0;
  for (uint32_t b0 = 0; b0 < 256 && failures < 10; b0++) {
    for (uint32_t b1 = 0; b1 < 256; b1++) {
      for (uint8_t b2 : tails) {
        for (uint8_t b3 : tails) {
          const uint8_t seq[4] = {uint8_t(b0), uint8_t(b1), b2, b3};
          const char* text = reinterpret_cast<const char*>(seq);
          uint32_t want = WellFormedLength(seq, 4);
          uint32_t cp = 0, len = 0, cp1 = 0;
          uint64_t len64 = 0;
          char again[5];
          int at = Utf8DecodeAt(text, 4, 0, &cp, &len);
          int one = Utf8DecodeOne(text, 4, &cp1, &len64);
          bool ok = at == (want ? 1 : 0) && one == at &&
                    (!want || (len == want && len64 == want && cp1 == cp &&
                               Utf8Encode(cp, again) == static_cast<int>(want) &&
                               std::memcmp(again, seq, want) == 0));
          if (!ok) {
            ADD_FAILURE() << std::hex << b0 << " " << b1 << " " << int(b2) << " " << int(b3) << ": want length "
                          << want << ", DecodeAt " << at << "/" << len << ", DecodeOne " << one << "/" << len64;
            failures++;
          }
        }
      }
    }
  }
}

TEST(Utf8Test, NamedIllFormedSequences) {
  struct Case {
    const char* name;
    const char* bytes;
    int32_t length;
  } cases[] = {
      {"overlong NUL", "\xC0\x80", 2},
      {"overlong C1", "\xC1\xBF", 2},
      {"overlong 3-byte", "\xE0\x80\x80", 3},
      {"overlong 3-byte top", "\xE0\x9F\xBF", 3},
      {"overlong 4-byte", "\xF0\x80\x80\x80", 4},
      {"overlong 4-byte top", "\xF0\x8F\xBF\xBF", 4},
      {"high surrogate", "\xED\xA0\x80", 3},
      {"low surrogate", "\xED\xBF\xBF", 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4},
      {"lead F5", "\xF5\x80\x80\x80", 4},
      {"lead F8", "\xF8\x88\x80\x80", 4},
      {"lead FF", "\xFF", 1},
      {"lone continuation", "\x80", 1},
      {"cut 3-byte", "\xE2\x82", 2},
      {"bad continuation", "\xE2\x28\xA1", 3},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0x1234, len = 7;
    uint64_t len64 = 7;
    EXPECT_EQ(Utf8DecodeAt(c.bytes, c.length, 0, &cp, &len), 0) << c.name;
    EXPECT_EQ(Utf8DecodeOne(c.bytes, c.length, &cp, &len64), 0) << c.name;
    EXPECT_EQ(cp, 0x1234u) << c.name << ": outputs written on failure";
    EXPECT_EQ(Utf8Length(c.bytes, c.length), -1) << c.name;
  }
}

TEST(Utf8Test, DecodeAtOffsets) {
  const char text[] = "a\xC3\xA9\xE2\x82\xAC";  // a, U+00E9, U+20AC: 6 bytes
  struct Case {
    int32_t length, offset;
    int result;
    uint32_t code_point, byte_length;
  } cases[] = {
      {6, 0, 1, 'a', 1},    {6, 1, 1, 0xE9, 2}, {6, 3, 1, 0x20AC, 3},
      {6, 2, 0, 0, 0},      // inside a sequence
      {6, 6, 0, 0, 0},      // at the end
      {6, -1, 0, 0, 0},     // before the start
      {5, 3, 0, 0, 0},      // cut off by the length
      {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0, len = 0;
    ASSERT_EQ(Utf8DecodeAt(text, c.length, c.offset, &cp, &len), c.result) << c.length << "/" << c.offset;
    if (c.result) {
      EXPECT_EQ(cp, c.code_point);
      EXPECT_EQ(len, c.byte_length);
    }
  }
  uint32_t cp;
  uint64_t len;
  EXPECT_EQ(Utf8DecodeOne(nullptr, 4, &cp, &len), 0);
  EXPECT_EQ(Utf8DecodeOne(text, 0, &cp, &len), 0);
  EXPECT_EQ(Utf8DecodeOne(text, -3, &cp, &len), 0);
}

TEST(Utf8Test, LengthCountsCodePoints) {
  struct Case {
    const char* text;
    uint64_t length;
    int64_t count;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10, 4},
      {"a\0b", 3, 3},                  // NUL is a character; the length is explicit
      {"ab\xC3\xA9", 3, -1},           // length cuts the last character
      {"ab\xFFz", 4, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8Length(c.text, c.length), c.count) << c.text;
}

TEST(Utf8Test, CharToByteOffset) {
  const char* ae = "a\xC3\xA9";  // a, e-acute: 3 bytes
  struct Case {
    const char* text;
    int64_t length;
    int32_t n;
    int64_t offset;
  } cases[] = {
      {ae, 3, 0, 0},     {ae, 3, 1, 1},    {ae, 3, 2, 3},  {ae, 3, 3, -1},
      {ae, 3, -1, -1},   {"", 0, 0, 0},    {"", 0, 1, -1},
      {"\xFF" "abc", 4, 2, -1},            // ill-formed before code point n
      {"ab\xFF", 3, 2, 2},                 // ill-formed only after it
      {"a\xF0\x9F\x98\x80z", 6, 2, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8CharToByteOffset(c.text, c.length, c.n), c.offset) << c.length << " n=" << c.n;
  }
}

}  // namespace
}  // namespace kestro
