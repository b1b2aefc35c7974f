// Tests of the hashes, checksums, digests and secure random bytes: every row
// of the reference tables, the published check values, both CRC-32C paths,
// incremental SHA-256 and the random source's argument handling.
#include "core/hash.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "support/child_process.h"
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/crc32c.h"

namespace kestro {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Helpers -----------------------------------------------------------------

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  // Two digits and the terminator.
  char pair[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

std::string HexWord(uint64_t value, int digits) {
  char text[17];
  // Zero padding matters because results are compared with the table as text: a CRC-8 of 0 must
  // print as "00", not "0". The buffer fits the widest case, 16 digits and the terminator.
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// "-" is the empty input, "a:N" is N bytes of 'a', anything else is hex.
Bytes ParseInput(const std::string& field) {
  if (field == "-") return {};
  // For example "a:3" gives the three bytes 61 61 61.
  if (field.rfind("a:", 0) == 0) return Bytes(std::stoul(field.substr(2)), 'a');
  Bytes out;
  // Digits are taken in pairs, and the bound i + 1 keeps the last pair inside the field. A single
  // digit left at the end is ignored.
  for (size_t i = 0; i + 1 < field.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(field.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The length comes from strlen, so the terminator is not part of the bytes.
Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Deterministic filler for inputs whose content does not matter.
Bytes Pattern(size_t n) {
  Bytes out(n);
  uint32_t x = 0x12345678u;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of a generator modulo 2^32 repeat after short
    // periods. The fixed start value gives the same bytes in each run, so a failure can be
    // reproduced.
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

std::vector<std::vector<std::string>> ReadTsv(const char* name) {
  std::vector<std::string> dirs;
#ifdef KESTRO_VECTORS_DIR
  dirs.push_back(KESTRO_VECTORS_DIR);
#endif
#ifdef KESTRO_SOURCE_DIR
  dirs.push_back(std::string(KESTRO_SOURCE_DIR) + "/tests/data/vectors");
#endif
  std::vector<std::vector<std::string>> rows;
  // The first directory in which the file opens wins. If none does, the result is empty, and
  // callers must check the row count or their loops would pass without testing anything.
  for (const auto& dir : dirs) {
    std::ifstream in(dir + "/hashes/" + name);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      // Blank lines are dropped before numbering, so a row number in a failure message counts only
      // the lines that were kept.
      if (line.empty()) continue;
      std::vector<std::string> fields;
      std::stringstream split(line);
      std::string field;
      while (std::getline(split, field, '\t')) fields.push_back(field);
      rows.push_back(fields);
    }
    break;
  }
  return rows;
}

std::string Sha256InPieces(const uint8_t* p, uint64_t n, const std::vector<uint64_t>& pieces) {
  Sha256Context ctx;
  Sha256Init(&ctx);
  size_t next = 0;
  while (n > 0) {
    // The piece sizes repeat in a cycle and the last piece is cut to what remains: 200 bytes with
    // {1, 63, 65} are fed as 1, 63, 65, 1, 63, 7. An empty list feeds everything at once. Sizes
    // must not be 0, or the loop would never advance. For an empty message the loop does not run,
    // and the digest comes from Sha256Init and Sha256Final alone.
    uint64_t take = pieces.empty() ? n : std::min(n, pieces[next++ % pieces.size()]);
    Sha256Update(&ctx, p, take);
    p += take;
    n -= take;
  }
  uint8_t digest[32];
  Sha256Final(&ctx, digest);
  return Hex(digest, 32);
}

// ---- Every function as "bytes -> hex text", keyed by the vector-file column --

struct HashColumn {
  const char* column;  // header of the hashes.tsv column it must match
  // Names the entry in failure messages, since two entries may share a column.
  const char* what;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  std::string (*compute)(const uint8_t* p, uint64_t n);
};

// Two entries may check the same column by different routes, as SHA-256 does whole and in pieces
// and CRC-32C does through its two functions. The digit count passed to HexWord is the width of
// the result, two digits per byte. A new entry also takes part in the alignment test below.
const HashColumn kColumns[] = {
    {"xxh64_seed0", "Xxh64", [](const uint8_t* p, uint64_t n) { return HexWord(Xxh64(p, n, 0), 16); }},
    {"xxh32_seed0", "Xxh32", [](const uint8_t* p, uint64_t n) { return HexWord(Xxh32(p, n, 0), 8); }},
    {"sha256", "SHA-256 whole",
     [](const uint8_t* p, uint64_t n) { return Sha256InPieces(p, n, {}); }},
    {"sha256", "SHA-256 in pieces of 1, 63, 65",
     [](const uint8_t* p, uint64_t n) { return Sha256InPieces(p, n, {1, 63, 65}); }},
    {"blake2s256", "BLAKE2s-256",
     [](const uint8_t* p, uint64_t n) {
       uint8_t out[32];
       Blake2sHash(out, p, n);
       return Hex(out, 32);
     }},
    {"crc32", "CRC-32", [](const uint8_t* p, uint64_t n) { return HexWord(Crc32(p, n), 8); }},
    {"crc32c", "CRC-32C", [](const uint8_t* p, uint64_t n) { return HexWord(Crc32c(p, n), 8); }},
    {"crc32c", "CRC-32C table",
     [](const uint8_t* p, uint64_t n) { return HexWord(Crc32cTable(p, n), 8); }},
    {"crc16_arc", "CRC-16/ARC", [](const uint8_t* p, uint64_t n) { return HexWord(Crc16(p, n), 4); }},
    {"crc8_smbus", "CRC-8/SMBUS", [](const uint8_t* p, uint64_t n) { return HexWord(Crc8(p, n), 2); }},
    {"adler32", "Adler-32", [](const uint8_t* p, uint64_t n) { return HexWord(Adler32(p, n), 8); }},
};

TEST(HashVectors, EveryRowOfTheReferenceTable) {
  auto rows = ReadTsv("hashes.tsv");
  // Needs the header and at least one data row.
  ASSERT_GT(rows.size(), 1u) << "hashes.tsv not found";
  // The header names the columns; every one must be checked by some entry.
  std::vector<std::string> header = rows[0];
  ASSERT_EQ(header[0].rfind("#", 0), 0u);
  std::vector<int> index_of;
  std::set<std::string> checked;
  for (const auto& column : kColumns) {
    int index = -1;
    // The search starts at 1 because column 0 holds the input, not a result.
    for (size_t i = 1; i < header.size(); ++i) {
      if (header[i] == column.column) index = static_cast<int>(i);
    }
    ASSERT_GE(index, 1) << "no column " << column.column;
    index_of.push_back(index);
    checked.insert(column.column);
  }
  // The set folds entries that share a column, so the 11 entries give 9 names. A column added to
  // the file without an entry in kColumns makes this fail, so new reference data cannot go
  // unchecked.
  EXPECT_EQ(checked.size(), header.size() - 1) << "a vector column has no check";

  std::set<size_t> lengths;
  for (size_t r = 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    // Must stop the test on a short row, because index_of was built from the header and would
    // index past the end of the row.
    ASSERT_EQ(row.size(), header.size()) << "row " << r;
    Bytes input = ParseInput(row[0]);
    lengths.insert(input.size());
    SCOPED_TRACE("row " + std::to_string(r) + ", " + std::to_string(input.size()) + " bytes");
    for (size_t c = 0; c < std::size(kColumns); ++c) {
      EXPECT_EQ(kColumns[c].compute(input.data(), input.size()), row[index_of[c]])
          << kColumns[c].what;
    }
  }
  // The block and reduction boundaries that matter must be among the rows.
  for (size_t n : {0, 55, 56, 63, 64, 65, 5552, 5553, 1000000}) {
    // SHA-256 padding needs one marker byte and eight length bytes, so 55 bytes still fit one
    // 64-byte block (55 + 1 + 8 = 64) and 56 spill into a second. 5552 is the usual number of
    // bytes Adler-32 can sum in 32 bits before it must reduce, and 5553 goes one past it.
    EXPECT_TRUE(lengths.count(n)) << "no " << n << "-byte row";
  }
}

TEST(HashVectors, SipHash24ReferenceTable) {
  auto rows = ReadTsv("siphash24.tsv");
  ASSERT_GT(rows.size(), 64u) << "siphash24.tsv not found or short";
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row[0].rfind("#", 0) == 0) continue;
    ASSERT_EQ(row.size(), 3u) << "row " << r;
    Bytes key = ParseInput(row[0]);
    ASSERT_EQ(key.size(), 16u) << "row " << r;
    Bytes message = ParseInput(row[1]);
    uint64_t h = SipHash24(message.data(), message.size(), key.data());
    uint8_t le[8];
    // The table lists the hash as bytes, lowest first, so 0x0102030405060708 would read
    // "0807060504030201". Shifting instead of copying the integer keeps this independent of the
    // host's byte order.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(h >> (8 * i));
    EXPECT_EQ(Hex(le, 8), row[2]) << "row " << r << ", " << message.size() << " bytes";
  }
}

// ---- Published check values ----------------------------------------------

struct KnownAnswer {
  const char* what;
  uint64_t (*compute)(const uint8_t* p, uint64_t n);
  Bytes input;
  uint64_t expected;
};

Bytes Counting(int first, int step) {
  Bytes out(32);
  // Counting(0, 1) yields 00 to 1f and Counting(31, -1) yields 1f down to 00.
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(first + step * i);
  return out;
}

// The byte sequence xxHash's own self-test hashes.
Bytes XxhSanityBuffer(size_t n) {
  Bytes out(n);
  // Must be 64 bits wide: each output byte is the top byte, and the multiplication wraps modulo
  // 2^64. The start value is below 2^32, so the first byte is 0, and the one-byte cases therefore
  // hash a single zero byte.
  uint64_t gen = 2654435761u;
  for (auto& b : out) {
    b = static_cast<uint8_t>(gen >> 56);
    gen *= 11400714785074694797ull;
  }
  return out;
}

// A namespace-scope constant, so the captureless lambdas can use it.
constexpr uint32_t kXxhSeed = 2654435761u;

uint64_t Crc32cHw(const uint8_t* p, uint64_t n) {
  // On a processor without the instructions the "hardware" cases go through the table instead of
  // executing something unsupported, and so repeat the table cases there.
  return Crc32cHardwareAvailable() ? Crc32cHardware(p, n) : Crc32cTable(p, n);
}

TEST(HashKnownAnswers, PublishedCheckValues) {
  const Bytes check = Text("123456789");
  // The field is a pointer to a function returning uint64_t, and pointer types must match exactly.
  // Lambdas around 32-bit or narrower results therefore state that return type, which widens the
  // value.
  const KnownAnswer cases[] = {
      // xxHash's own self-test values.
      {"XXH64 empty", [](const uint8_t* p, uint64_t n) { return Xxh64(p, n, 0); }, {}, 0xEF46DB3751D8E999ull},
      {"XXH64 empty, seeded", [](const uint8_t* p, uint64_t n) { return Xxh64(p, n, kXxhSeed); }, {}, 0xAC75FDA2929B17EFull},
      {"XXH64 1 byte", [](const uint8_t* p, uint64_t n) { return Xxh64(p, n, 0); }, XxhSanityBuffer(1), 0xE934A84ADB052768ull},
      {"XXH64 14 bytes, seeded", [](const uint8_t* p, uint64_t n) { return Xxh64(p, n, kXxhSeed); }, XxhSanityBuffer(14), 0xC3BD6BF63DEB6DF0ull},
      {"XXH32 empty", [](const uint8_t* p, uint64_t n) -> uint64_t { return Xxh32(p, n, 0); }, {}, 0x02CC5D05u},
      {"XXH32 empty, seeded", [](const uint8_t* p, uint64_t n) -> uint64_t { return Xxh32(p, n, kXxhSeed); }, {}, 0x36B78AE7u},
      {"XXH32 1 byte, seeded", [](const uint8_t* p, uint64_t n) -> uint64_t { return Xxh32(p, n, kXxhSeed); }, XxhSanityBuffer(1), 0xB4545AA4u},
      {"XXH32 14 bytes", [](const uint8_t* p, uint64_t n) -> uint64_t { return Xxh32(p, n, 0); }, XxhSanityBuffer(14), 0x1208E7E2u},
      // The CRC catalogue's check values, over "123456789".
      {"CRC-32 check", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32(p, n); }, check, 0xCBF43926u},
      {"CRC-32C check", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32c(p, n); }, check, 0xE3069283u},
      {"CRC-16/ARC check", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc16(p, n); }, check, 0xBB3Du},
      {"CRC-8/SMBUS check", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc8(p, n); }, check, 0xF4u},
      {"Adler-32 of Wikipedia", [](const uint8_t* p, uint64_t n) -> uint64_t { return Adler32(p, n); }, Text("Wikipedia"), 0x11E60398u},
      // iSCSI (RFC 3720, B.4) CRC-32C examples, through every path.
      {"CRC-32C 32 zeros", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32c(p, n); }, Bytes(32, 0x00), 0x8A9136AAu},
      {"CRC-32C 32 0xFF", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32c(p, n); }, Bytes(32, 0xFF), 0x62A8AB43u},
      {"CRC-32C incrementing", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32c(p, n); }, Counting(0, 1), 0x46DD794Eu},
      {"CRC-32C decrementing", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32c(p, n); }, Counting(31, -1), 0x113FDB5Cu},
      {"CRC-32C table 32 zeros", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32cTable(p, n); }, Bytes(32, 0x00), 0x8A9136AAu},
      {"CRC-32C table 32 0xFF", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32cTable(p, n); }, Bytes(32, 0xFF), 0x62A8AB43u},
      {"CRC-32C table incrementing", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32cTable(p, n); }, Counting(0, 1), 0x46DD794Eu},
      {"CRC-32C table decrementing", [](const uint8_t* p, uint64_t n) -> uint64_t { return Crc32cTable(p, n); }, Counting(31, -1), 0x113FDB5Cu},
      {"CRC-32C hardware 32 zeros", Crc32cHw, Bytes(32, 0x00), 0x8A9136AAu},
      {"CRC-32C hardware 32 0xFF", Crc32cHw, Bytes(32, 0xFF), 0x62A8AB43u},
      {"CRC-32C hardware incrementing", Crc32cHw, Counting(0, 1), 0x46DD794Eu},
      {"CRC-32C hardware decrementing", Crc32cHw, Counting(31, -1), 0x113FDB5Cu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.compute(c.input.data(), c.input.size()), c.expected) << c.what;
  }
}

TEST(HashKnownAnswers, EmptyRangeNeverReadsData) {
  // A null pointer with length 0 must be accepted everywhere.
  const uint8_t key[16] = {};
  EXPECT_EQ(Xxh64(nullptr, 0, 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(Xxh32(nullptr, 0, 0), 0x02CC5D05u);
  // There is no constant to compare with here; the null pointer must give the same hash as a valid
  // pointer with length 0.
  EXPECT_EQ(SipHash24(nullptr, 0, key), SipHash24("", 0, key));
  // Adler-32 starts its low sum at 1 and its high sum at 0, so no input leaves 1.
  EXPECT_EQ(Adler32(nullptr, 0), 1u);
  EXPECT_EQ(Crc8(nullptr, 0), 0u);
  EXPECT_EQ(Crc16(nullptr, 0), 0u);
  // The CRC-32 register starts as all ones and is inverted at the end, which makes 0 for no input.
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  EXPECT_EQ(Crc32c(nullptr, 0), 0u);
  EXPECT_EQ(Crc32cTable(nullptr, 0), 0u);
  // Called without asking Crc32cHardwareAvailable first, unlike the other uses, so length 0 has to
  // return 0 even where the instructions are absent.
  EXPECT_EQ(Crc32cHardware(nullptr, 0), 0u);
  uint8_t out[32];
  Blake2sHash(out, nullptr, 0);
  EXPECT_EQ(Hex(out, 32), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  Sha256Context ctx;
  Sha256Init(&ctx);
  // An update of no bytes must leave the context as it was; the digest expected below is the one
  // for the empty message.
  Sha256Update(&ctx, nullptr, 0);
  Sha256Final(&ctx, out);
  EXPECT_EQ(Hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashName, NamesHashAsXxh64SeedZero) {
  // Fixed constants, so a change of algorithm or seed shows up here even if HashName and Xxh64
  // change together. The function tests compare a function's key with HashName of its name.
  EXPECT_EQ(HashName("Main"), 0xC6783A229050BEDCull);
  EXPECT_EQ(HashName("Code"), 0x2A0F99478F4201AEull);
  EXPECT_EQ(HashName(""), Xxh64(nullptr, 0, 0));
  EXPECT_EQ(HashName("Main"), Xxh64("Main", 4, 0));
}

TEST(HashName, NullNameRaisesAndHashesAsEmpty) {
  BeginErrorCapture();
  uint64_t h = HashName(nullptr);
  // The error is raised into the capture, and the call still returns a usable value: the hash of
  // the empty name.
  EXPECT_EQ(EndErrorCapture(), ERR_RUNTIME);
  EXPECT_EQ(h, Xxh64(nullptr, 0, 0));
}

TEST(HashKnownAnswers, Blake2sRfc7693Abc) {
  uint8_t out[32];
  Blake2sHash(out, "abc", 3);
  EXPECT_EQ(Hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// ---- SHA-256 -------------------------------------------------------------

TEST(Sha256, Fips180ExamplesWholeAndInPieces) {
  struct Example {
    const char* what;
    Bytes message;
    const char* digest;
  };
  // The two middle messages are named by their length in bits. 448 bits are 56 bytes, the shortest
  // message whose padding needs a second block, and 896 bits are 112 bytes, which need a third.
  const Example examples[] = {
      {"abc", Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448-bit", Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896-bit",
       Text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
            "nopqrsmnopqrstnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", Bytes(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The empty list means one single update. 63 and 65 sit on either side of the 64-byte block, so
  // the fill level drifts through many values, and the mixed cycle first completes a block exactly
  // (1 + 63) and then crosses a boundary with 65.
  const std::vector<uint64_t> feeds[] = {{}, {1}, {63}, {65}, {1, 63, 65}};
  for (const auto& e : examples) {
    for (const auto& feed : feeds) {
      EXPECT_EQ(Sha256InPieces(e.message.data(), e.message.size(), feed), e.digest)
          << e.what << " fed in " << feed.size() << "-size cycle starting "
          << (feed.empty() ? 0 : feed[0]);
    }
  }
}

TEST(Sha256, CountsBitsPerCompressedBlock) {
  Sha256Context ctx;
  Sha256Init(&ctx);
  Bytes data = Pattern(200);
  Sha256Update(&ctx, data.data(), 70);  // one block, 6 pending
  // total_bits grows only when a block is compressed, 512 at a time, so it is not the message
  // length while bytes are pending. The length so far is total_bits + 8 * block_fill: at the end
  // of this test 1536 + 64 = 1600 bits, which is 200 bytes.
  EXPECT_EQ(ctx.total_bits, 512u);
  EXPECT_EQ(ctx.block_fill, 6u);
  Sha256Update(&ctx, data.data() + 70, 130);  // tops up to 64, one more block, 8 pending
  EXPECT_EQ(ctx.total_bits, 1536u);
  EXPECT_EQ(ctx.block_fill, 8u);
}

TEST(Sha256, HexUsesOneBufferRewrittenEachCall) {
  uint8_t first[32];
  uint8_t second[32];
  for (int i = 0; i < 32; ++i) {
    first[i] = static_cast<uint8_t>(i);
    second[i] = static_cast<uint8_t>(0xFF - 7 * i);
  }
  const char* a = Sha256Hex(first);
  // Has to be checked before the next call, which overwrites the text that a points to.
  EXPECT_STREQ(a, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const char* b = Sha256Hex(second);
  // Compares the two addresses, not the texts. A caller that needs both strings must copy the
  // first.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(b, Hex(second, 32).c_str());
  EXPECT_EQ(std::strlen(b), 64u);
}

// ---- CRC-32C paths and alignment -------------------------------------------

TEST(Crc32c, HardwareAndTableAgreeOnLengthsAndAlignments) {
  // Enough for the furthest read, offset 7 plus 300 bytes.
  Bytes data = Pattern(320);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n <= 300; ++n) {
      const uint8_t* p = data.data() + offset;
      uint32_t table = Crc32cTable(p, n);
      // The table result is the reference for both other paths. ASSERT stops at the first
      // mismatch, as one defect could otherwise report up to 2408 combinations twice.
      ASSERT_EQ(Crc32c(p, n), table) << "offset " << offset << ", length " << n;
      if (Crc32cHardwareAvailable()) {
        ASSERT_EQ(Crc32cHardware(p, n), table) << "offset " << offset << ", length " << n;
      }
    }
  }
  // Placed after the loops so that Crc32c is still compared with the table on such a processor;
  // only then is the test marked as skipped.
  if (!Crc32cHardwareAvailable()) GTEST_SKIP() << "no CRC-32C instructions on this processor";
}

TEST(HashAlignment, ResultsDoNotDependOnAlignment) {
  // 203 bytes are three 64-byte blocks and a tail of 11, so block loops and tail handling both
  // run.
  Bytes source = Pattern(203);
  for (const auto& column : kColumns) {
    std::string aligned = column.compute(source.data(), source.size());
    for (size_t offset = 1; offset < 8; ++offset) {
      Bytes shifted(source.size() + offset);
      // The same bytes are copied to a shifted address, so a different result can only come from
      // the alignment.
      std::memcpy(shifted.data() + offset, source.data(), source.size());
      EXPECT_EQ(column.compute(shifted.data() + offset, source.size()), aligned)
          << column.what << " at offset " << offset;
    }
  }
}

// ---- Secure random -----------------------------------------------------------

TEST(SecureRandom, ArgumentHandling) {
  BeginErrorCapture();
  RandomBytes(nullptr, 0);
  EXPECT_EQ(EndErrorCapture(), 0);

  BeginErrorCapture();
  EXPECT_EQ(SecureRandomFill(nullptr, 0), 1);
  // SecureRandomFill reports a null buffer through its return value and raises nothing, which the
  // empty capture confirms. RandomBytes raises ERR_RUNTIME for the same arguments.
  EXPECT_EQ(SecureRandomFill(nullptr, 5), 0);
  EXPECT_EQ(EndErrorCapture(), 0);

  BeginErrorCapture();
  RandomBytes(nullptr, 5);
  EXPECT_EQ(EndErrorCapture(), ERR_RUNTIME);
}

TEST(SecureRandom, FillsDiffer) {
  uint8_t a[32] = {};
  uint8_t b[32] = {};
  EXPECT_EQ(SecureRandomFill(a, sizeof a), 1);
  RandomBytes(b, sizeof b);
  // Both buffers start as zeros, so two fills that wrote nothing would compare equal and fail
  // here. Two real 32-byte fills match by chance with probability 2^-256.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(SecureRandom, LargeFillReachesTheEnd) {
  // Larger than one kernel request, so the fill takes several calls.
  const size_t n = (size_t{1} << 25) + 4096;
  std::vector<uint8_t> buffer(n, 0);
  EXPECT_EQ(SecureRandomFill(buffer.data(), n), 1);
  // One getrandom call returns at most 2^25 - 1 bytes, so this size cannot be served at once. The
  // samples at the start, middle and end show whether later requests were made and written at the
  // right offset.
  for (size_t start : {size_t{0}, n / 2, n - 64}) {
    bool all_zero = true;
    // The buffer was cleared first, so a stretch that was never filled reads as zeros, while 64
    // random bytes are all zero only with probability 2^-512.
    for (size_t i = start; i < start + 64; ++i) all_zero = all_zero && buffer[i] == 0;
    EXPECT_FALSE(all_zero) << "64 zero bytes at " << start;
  }
}

// Runs body(arg) in a child process with its standard error captured, and
// returns the child's wait status. The child is made with a bare clone
// system call rather than fork(): glibc's fork() child hangs under the
// qemu-user emulator the aarch64 tests run in.
TEST(SecureRandom, KernelRefusalAbortsWithReason) {
  // getrandom fails with EFAULT on an inaccessible page: the fill must not
  // return with the bytes unfilled.
  long page = sysconf(_SC_PAGESIZE);
  void* guard = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(guard, MAP_FAILED);
  std::string err;
  // Runs in a child because the expected outcome is an abort, which would end the test program
  // itself. The captured standard error carries the reason back.
  int status = test::RunInChild([](void* p) { SecureRandomFill(p, 16); }, guard, &err);
  // Unmapped before the assertions, so that a failing one cannot leave the page behind.
  munmap(guard, page);
  // WTERMSIG below has a meaning only if a signal ended the child, so this check must stop the
  // test.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  // One line of reason first (an emulator may add its own report after it).
  std::string first_line = err.substr(0, err.find('\n'));
  // rfind with position 0 matches only at the very start, which makes this a prefix test; the text
  // after the prefix is left open.
  EXPECT_EQ(first_line.rfind("kestro: secure random source failed: ", 0), 0u) << err;
  // If there were no newline, first_line would be the whole text and the prefix test could still
  // pass, so the line ending is checked separately.
  EXPECT_NE(err.find('\n'), std::string::npos) << err;
}

}  // namespace
}  // namespace kestro
