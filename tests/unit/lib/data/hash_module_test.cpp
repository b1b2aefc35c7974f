// Hash module entries: the table, every row of the hash reference tables
// through the script-visible entries, the FIPS 180-4 and RFC 7693 examples
// (SHA-1/256/512 around every padding boundary), the CRC check values,
// blocks of wider elements, NUL-bearing inputs, the refusals, streaming
// SHA-1/SHA-512 split anywhere, and SHA-1/SHA-512 against Python's hashlib.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/object.h"
#include "lib/data/byte_entry_fixture.h"
#include "lib/data/digest_reference.h"
#include "lib/data/hash_module.h"
#include "support/vectors.h"

namespace kestro::test {
namespace {

// Hashes fixed, tabulated and random inputs through the entries of built-in module 3 and compares
// the results with known answers. Nearly every test goes through Call with kHash; Hex reads
// digests that come back as strings, and IntHex turns integer results into fixed-width text that
// can be matched against a table column. The same bytes are often sent both as a string and as a
// block, because the two forms must hash alike. The streaming and hex-helper tests call the C++
// functions directly; there a context goes through Init, its Updates and then Final. The refusal
// test also reads the pending error after each call, since the returned value alone does not
// describe the failure.
constexpr int32_t kHash = 3;

class HashModuleTest : public ByteEntryTest {
 protected:
  // The text has two hex digits per digest byte, so a size of 64 checked by a test means a 32-byte
  // digest.
  std::string Hex(const char* entry, std::vector<Value> args) { return Text(Call(kHash, entry, args)); }
  // An int result as the hex digits of its low `digits` nibbles.
  std::string IntHex(const char* entry, std::vector<Value> args, int digits) {
    Value v = Call(kHash, entry, args);
    // A result that is not an int comes back as its shown text, so the caller's comparison fails
    // and prints what was returned, and ValueToInt is not applied to it.
    if (!IsInt(v)) return Show(v);
    // Sixteen hex digits cover a 64-bit value, and the last byte holds the NUL.
    char text[17];
    // The width pads but does not cut: 0xF4 with two digits gives "f4" and 1 with eight gives
    // "00000001". A 32-bit checksum returned sign-extended would print as "ffffffffcbf43926" and
    // fail against "cbf43926". The unsigned cast prints a negative 64-bit hash as its bit pattern.
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(ValueToInt(v)));
    return text;
  }
};

TEST_F(HashModuleTest, TableOrderAndFlags) {
  // Every test here addresses the module by number, so this ties the number to HashModule.
  ASSERT_EQ(BuiltinModuleTable[kHash], &HashModule);
  // The rows follow the table's order. The two counts are the required and optional arguments:
  // Blake2b and the two Xxhash entries take an optional second one, and SipHash24 needs both. The
  // result type decides how a test reads the entry, with Hex for strings and IntHex or ValueToInt
  // for ints.
  ExpectTable(HashModule, {
      {"Sha256", 1, 0, 0x182, TYPE_STRING}, {"Blake2b", 1, 1, 0x182, TYPE_STRING}, {"Blake2s", 1, 0, 0x182, TYPE_STRING},
      {"Xxhash32", 1, 1, 0x82, TYPE_INT},   {"Adler32", 1, 0, 0x82, TYPE_INT},      {"Crc8", 1, 0, 0x82, TYPE_INT},
      {"Crc16", 1, 0, 0x82, TYPE_INT},      {"Crc32", 1, 0, 0x82, TYPE_INT},        {"Crc32c", 1, 0, 0x82, TYPE_INT},
      {"Xxhash64", 1, 1, 0x82, TYPE_INT},   {"SipHash24", 2, 0, 0x82, TYPE_INT},    {"Sha1", 1, 0, 0x182, TYPE_STRING},
      {"Sha512", 1, 0, 0x182, TYPE_STRING},
  });
  // The bound is the number of rows above; when an entry is added it has to grow too, or the new
  // entry's first argument goes unchecked.
  for (int i = 0; i < 13; i++)
    EXPECT_EQ(HashModule.entries[i].function.signature->args[0], TYPE_STRING | TYPE_BLOCK) << HashModule.names[i];
}

// Every row of hashes.tsv through the nine entries it covers, the input as
// a string and as a byte block.
TEST_F(HashModuleTest, HashesTableThroughEntries) {
  const auto rows = ReadVectorRows("hashes/hashes.tsv");
  // Without a lower bound, a table that could not be read would leave the loop with nothing to do
  // and the test would pass.
  ASSERT_GE(rows.size(), 30u) << "hashes.tsv not found";
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    // The columns are read by index up to row[9], so a short row has to stop the test here.
    ASSERT_EQ(row.size(), 10u) << "row " << r;
    Bytes input;
    // The form "a:N" stands for N bytes of the letter a, so "a:1000" makes a 1000-byte input
    // without spelling it out in the table. rfind at position 0 matches only a prefix; other
    // inputs are plain hex.
    if (row[0].rfind("a:", 0) == 0) {
      input.assign(std::stoul(row[0].substr(2)), 'a');
    } else {
      input = BytesOfHex(row[0]);
    }
    // The column order is the table's own and differs from the module's entry order. The digit
    // count follows the result width: 16 for 64 bits, 8 for 32, 4 for 16 and 2 for 8.
    for (Value data : {Str(input), Blk(input)}) {
      EXPECT_EQ(IntHex("Xxhash64", {data}, 16), row[1]) << "row " << r;
      EXPECT_EQ(IntHex("Xxhash32", {data}, 8), row[2]) << "row " << r;
      EXPECT_EQ(Hex("Sha256", {data}), row[3]) << "row " << r;
      EXPECT_EQ(Hex("Blake2s", {data}), row[4]) << "row " << r;
      EXPECT_EQ(IntHex("Crc32", {data}, 8), row[5]) << "row " << r;
      EXPECT_EQ(IntHex("Crc32c", {data}, 8), row[6]) << "row " << r;
      EXPECT_EQ(IntHex("Crc16", {data}, 4), row[7]) << "row " << r;
      EXPECT_EQ(IntHex("Crc8", {data}, 2), row[8]) << "row " << r;
      EXPECT_EQ(IntHex("Adler32", {data}, 8), row[9]) << "row " << r;
    }
  }
}

TEST_F(HashModuleTest, SipHashTable) {
  const auto rows = ReadVectorRows("hashes/siphash24.tsv");
  ASSERT_GE(rows.size(), 64u) << "siphash24.tsv not found";
  for (size_t r = 0; r < rows.size(); r++) {
    const Bytes key = BytesOfHex(rows[r][0]);
    const Bytes message = BytesOfHex(rows[r][1]);
    const Bytes want = BytesOfHex(rows[r][2]);
    ASSERT_EQ(key.size(), 16u);
    // The loop below reads want[7] down to want[0], so the size must be settled first.
    ASSERT_EQ(want.size(), 8u);
    uint64_t expected = 0;
    // The table stores the hash with its lowest byte first. Starting at byte 7 leaves want[0] in
    // the low bits: bytes 01 02 followed by six zeros become 0x0201.
    for (int i = 7; i >= 0; i--) expected = expected << 8 | want[i];
    // The table has the key before the message, while the entry takes the message first.
    Value v = Call(kHash, "SipHash24", {Str(message), Str(key)});
    ASSERT_TRUE(IsInt(v)) << "row " << r;
    EXPECT_EQ(static_cast<uint64_t>(ValueToInt(v)), expected) << "row " << r;
  }
}

TEST_F(HashModuleTest, UnkeyedBlake2bRows) {
  const auto rows = ReadVectorRows("crypto/blake2b.tsv");
  ASSERT_GE(rows.size(), 10u) << "blake2b.tsv not found";
  size_t unkeyed = 0;
  for (size_t r = 0; r < rows.size(); r++) {
    if (rows[r][0] != "-") continue;  // keyed rows belong to the crypto layer's test
    unkeyed++;
    const Bytes message = BytesOfHex(rows[r][1]);
    // The third column is the digest size in bytes, passed as the optional second argument, so the
    // expected text is twice that long.
    EXPECT_EQ(Hex("Blake2b", {Str(message), MakeInt(std::stol(rows[r][2]))}), rows[r][3]) << "row " << r;
  }
  // Guards the filter above: if no row matched "-", the loop would compare nothing and still pass.
  EXPECT_GE(unkeyed, 5u);
}

// FIPS 180-4's examples and the message lengths around every padding
// boundary: 55/56 (the length field no longer fits) and 63/64 for the
// 64-byte blocks, 111/112 and 127/128 for SHA-512's 128-byte blocks.
TEST_F(HashModuleTest, FipsExamplesAtPaddingLengths) {
  // Padding adds one marker byte and a length field of 8 bytes for the 64-byte blocks or 16 for
  // SHA-512. So 55 + 1 + 8 = 64 just fits one block, while 56 spills into a second; likewise 111 +
  // 1 + 16 = 128 fits and 112 does not. The million-byte message is exactly 15625 blocks of 64
  // bytes, which leaves a final block of padding alone for SHA-1 and SHA-256.
  const struct {
    std::string message;
    const char *sha1, *sha256, *sha512;
  } cases[] = {
      {"",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc",
       "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(55, 'a'),
       "c1c8bbdc22796e28c0e15163d20899b65621d65a",
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
       "b0220c772cbf6c1822e2cb38a437d0e1d58772417a4bbb21c961364f8b6143e05aa6316dca8d1d7b19e16448419076395f6086cb55101fbd6d5497b148e1745f"},
      {std::string(56, 'a'),
       "c2db330f6083854c99d4b5bfb6e8f29f201be699",
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
       "962b64aae357d2a4fee3ded8b539bdc9d325081822b0bfc55583133aab44f18bafe11d72a7ae16c79ce2ba620ae2242d5144809161945f1367f41b3972e26e04"},
      {std::string(63, 'a'),
       "03f09f5b158a7a8cdad920bddc29b81c18a551f5",
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34",
       "c1b0f5c6d3b03dfe4a2602e67242f54e344090b66e01100a469b129f583f016c7e27dddeaa438393dcc7ec54b0b57c9ba7af007f9b56db5f6fb677d972a31362"},
      {std::string(64, 'a'),
       "0098ba824b5c16427bd7a1122a5a442a25ec644d",
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
       "01d35c10c6c38c2dcf48f7eebb3235fb5ad74a65ec4cd016e2354c637a8fb49b695ef3c1d6f7ae4cd74d78cc9c9bcac9d4f23a73019998a7f73038a5c9b2dbde"},
      {std::string(111, 'a'),
       "ac877859d427d9192054eea8feb3b8a403ef83a5",
       "6374f73208854473827f6f6a3f43b1f53eaa3b82c21c1a6d69a2110b2a79baad",
       "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
      {std::string(112, 'a'),
       "689993727ba37386bb032495e9dbdfb4dd1ba744",
       "f54353008a2553262ecdc4a34749563ba0950e8b0fc8652780b0a614b99683c1",
       "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
      {std::string(127, 'a'),
       "89d95fa32ed44a7c610b7ee38517ddf57e0bb975",
       "c57e9278af78fa3cab38667bef4ce29d783787a2f731d4e12200270f0c32320a",
       "828613968b501dc00a97e08c73b118aa8876c26b8aac93df128502ab360f91bab50a51e088769a5c1eff4782ace147dce3642554199876374291f5d921629502"},
      {std::string(128, 'a'),
       "ad5b3fdbcb526778c2839d2f151ea753995e26a0",
       "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e",
       "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b95cacdd579f3e33abdfbe351909519a846d465c59582f321"},
      {std::string(1000000, 'a'),
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const auto& c : cases) {
    Value data = S(c.message);
    EXPECT_EQ(Hex("Sha1", {data}), c.sha1) << c.message.size() << " bytes";
    EXPECT_EQ(Hex("Sha256", {data}), c.sha256) << c.message.size() << " bytes";
    EXPECT_EQ(Hex("Sha512", {data}), c.sha512) << c.message.size() << " bytes";
  }
}

// The digest of the example "abc" in RFC 7693's appendices A and B, and
// the digest sizes Blake2b takes.
TEST_F(HashModuleTest, Blake2Appendices) {
  EXPECT_EQ(Hex("Blake2b", {S("abc"), MakeInt(64)}),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(Hex("Blake2s", {S("abc")}), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // With no size given Blake2b produces 32 bytes, hence 64 digits; the next lines check the
  // smallest size and that nil counts as an absent size.
  EXPECT_EQ(Hex("Blake2b", {S("abc")}).size(), 64u);
  EXPECT_EQ(Hex("Blake2b", {S("abc"), MakeInt(1)}).size(), 2u);
  EXPECT_EQ(Hex("Blake2b", {S("abc"), NilValue()}), Hex("Blake2b", {S("abc")}));
  // A shorter BLAKE2b digest is a different hash, not a prefix.
  EXPECT_NE(Hex("Blake2b", {S("abc"), MakeInt(32)}), Hex("Blake2b", {S("abc"), MakeInt(64)}).substr(0, 64));
}

TEST_F(HashModuleTest, ChecksumCheckValues) {
  // The expected value is 64 bits wide so that 0xCBF43926 stays 3421780262; a result that passed
  // through a signed 32-bit int would be negative and fail.
  const struct {
    const char* entry;
    const char* input;
    int64_t want;
  } cases[] = {
      {"Crc32", "123456789", 0xCBF43926}, {"Crc32c", "123456789", 0xE3069283}, {"Crc16", "123456789", 0xBB3D},
      {"Crc8", "123456789", 0xF4},        {"Adler32", "", 1},                  {"Adler32", "Wikipedia", 0x11E60398},
      {"Crc32", "", 0},                   {"Crc32c", "", 0},
  };
  for (const auto& c : cases) {
    Value v = Call(kHash, c.entry, {S(c.input)});
    ASSERT_TRUE(IsInt(v)) << c.entry;
    EXPECT_EQ(ValueToInt(v), c.want) << c.entry << "(\"" << c.input << "\")";
  }
  // 32-bit results are non-negative ints; 64-bit ones keep their pattern.
  EXPECT_GT(ValueToInt(Call(kHash, "Crc32", {S("123456789")})), 0);
  // This hash has its top bit set, so the script int is negative, and the cast recovers the
  // unsigned pattern.
  EXPECT_EQ(static_cast<uint64_t>(ValueToInt(Call(kHash, "Xxhash64", {S("")}))), 0xef46db3751d8e999u);
}

// A block of 4 elements of 4 bytes hashes its 16 bytes, for every entry.
TEST_F(HashModuleTest, BlocksHashTheirWholeByteSize) {
  Bytes bytes(16);
  // 37 is odd, so the sixteen bytes all differ and hashing the wrong part of the block changes the
  // input.
  for (int i = 0; i < 16; i++) bytes[i] = static_cast<uint8_t>(i * 37 + 1);
  Value wide = Blk(bytes, 4);
  // Proves that the element count is 4 and not 16; an entry that took the length for a byte count
  // would hash only the first four bytes and differ from the string.
  ASSERT_EQ(AsObject(wide)->length, 4u);
  Value text = Str(bytes);
  for (const char* entry : {"Sha256", "Blake2b", "Blake2s", "Xxhash32", "Adler32", "Crc8", "Crc16", "Crc32", "Crc32c",
                            "Xxhash64", "Sha1", "Sha512"}) {
    // Show gives comparable text for both string and int results, so one loop serves digests and
    // checksums.
    EXPECT_EQ(Show(Call(kHash, entry, {wide})), Show(Call(kHash, entry, {text}))) << entry;
  }
  // SipHash24 stands apart from the loop because it needs a second argument, a key of exactly 16
  // bytes.
  Value key = S("0123456789abcdef");
  EXPECT_EQ(Show(Call(kHash, "SipHash24", {wide, key})), Show(Call(kHash, "SipHash24", {text, key})));
  EXPECT_EQ(Hex("Sha256", {Blk({})}), Hex("Sha256", {S("")}));  // an empty block is zero bytes
}

// Bytes after a NUL count: "a\0b" is three bytes everywhere.
TEST_F(HashModuleTest, NulBytesAreHashed) {
  const Bytes bytes = {'a', 0, 'b'};
  for (const char* entry : {"Sha256", "Blake2b", "Blake2s", "Xxhash32", "Adler32", "Crc16", "Crc32", "Crc32c",
                            "Xxhash64", "Sha1", "Sha512"}) {
    const std::string with_nul = Show(Call(kHash, entry, {Str(bytes)}));
    // An entry that stopped at the NUL would see only "a" and give the same result for both.
    EXPECT_NE(with_nul, Show(Call(kHash, entry, {S("a")}))) << entry;
    EXPECT_EQ(with_nul, Show(Call(kHash, entry, {Blk(bytes)}))) << entry;
  }
  // The comparisons above only relate results to each other; a known digest also pins the value
  // itself.
  EXPECT_EQ(Hex("Sha1", {Str(bytes)}), "4a3dec2d1f8245280855c42db0ee4239f917fdb8");
}

TEST_F(HashModuleTest, Seeds) {
  Value s = S("seeded text");
  const std::string plain = Show(Call(kHash, "Xxhash64", {s}));
  EXPECT_EQ(Show(Call(kHash, "Xxhash64", {s, MakeInt(0)})), plain);
  EXPECT_EQ(Show(Call(kHash, "Xxhash64", {s, NilValue()})), plain);
  // The unseeded entry must equal the runtime's own name hash, so a script can compute the same
  // value HashName does.
  EXPECT_EQ(static_cast<uint64_t>(ValueToInt(Call(kHash, "Xxhash64", {s}))), HashName("seeded text"));
  EXPECT_NE(Show(Call(kHash, "Xxhash64", {s, MakeInt(-1)})), plain);
  // -1 has all 64 bits set, so this matches only if the whole seed reaches the hash; a seed cut to
  // 32 bits would give another result.
  EXPECT_EQ(static_cast<uint64_t>(ValueToInt(Call(kHash, "Xxhash64", {s, MakeInt(-1)}))),
            Xxh64("seeded text", 11, ~uint64_t(0)));
  // Xxhash32 takes the seed's low 32 bits.
  EXPECT_EQ(Show(Call(kHash, "Xxhash32", {s, MakeInt(0x100000007)})), Show(Call(kHash, "Xxhash32", {s, MakeInt(7)})));
  // The 32-bit hash is widened without a sign, so the script sees an int that is never negative.
  EXPECT_EQ(ValueToInt(Call(kHash, "Xxhash32", {s, MakeInt(7)})), int64_t(Xxh32("seeded text", 11, 7)));
}

TEST_F(HashModuleTest, Refusals) {
  // A static block that claims 1 GiB + 1 bytes: the limit is tested before
  // any byte is read.
  alignas(16) static uint8_t one_byte[1];
  // The header claims 0x40000001 bytes while its data pointer, set below, leads to a single byte.
  // The size limit can thus be tested without allocating a gigabyte, but an entry that read first
  // would run past the buffer.
  alignas(16) static HeapObject huge = {HEAP_STATIC, 0, TYPE_BLOCK, 0x40000001, 0, 1};
  huge.aux = reinterpret_cast<uint64_t>(one_byte);
  const Value too_big = ObjectValue(&huge);

  // SipHash24 refuses with the int 0, which could also be a real hash, so only the pending error
  // tells the two apart; the other entries refuse with nil. An oversized input is ERR_RUNTIME for
  // them but ERR_INVALID_ARGUMENTS for SipHash24. The size 1 << 32 | 32 is 4294967328, whose low
  // 32 bits are the valid size 32, so it is refused only if the entry checks all 64 bits.
  const struct {
    const char* entry;
    std::vector<Value> args;
    std::string want;
    int32_t code;
  } cases[] = {
      {"Sha256", {NilValue()}, "nil", ERR_INVALID_ARGUMENTS},
      {"Sha1", {NilValue()}, "nil", ERR_INVALID_ARGUMENTS},
      {"Crc32", {NilValue()}, "nil", ERR_INVALID_ARGUMENTS},
      {"Sha512", {MakeInt(5)}, "nil", ERR_INVALID_ARGUMENTS},  // refused by the argument check
      {"Blake2b", {S("abc"), MakeInt(0)}, "nil", ERR_INVALID_ARGUMENTS},
      {"Blake2b", {S("abc"), MakeInt(65)}, "nil", ERR_INVALID_ARGUMENTS},
      {"Blake2b", {S("abc"), MakeInt(int64_t(1) << 32 | 32)}, "nil", ERR_INVALID_ARGUMENTS},  // full width
      {"Blake2b", {S("abc"), MakeInt(-1)}, "nil", ERR_INVALID_ARGUMENTS},
      {"SipHash24", {S("x"), S("short")}, "0", ERR_INVALID_ARGUMENTS},
      {"SipHash24", {S("x"), S("0123456789abcdefg")}, "0", ERR_INVALID_ARGUMENTS},
      {"SipHash24", {S("x"), NilValue()}, "0", ERR_INVALID_ARGUMENTS},
      {"SipHash24", {NilValue(), S("0123456789abcdef")}, "0", ERR_INVALID_ARGUMENTS},
      {"Sha256", {too_big}, "nil", ERR_RUNTIME},
      {"Adler32", {too_big}, "nil", ERR_RUNTIME},
      {"Blake2b", {too_big, MakeInt(16)}, "nil", ERR_RUNTIME},
      {"Sha512", {too_big}, "nil", ERR_RUNTIME},
      {"SipHash24", {too_big, S("0123456789abcdef")}, "0", ERR_INVALID_ARGUMENTS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(Call(kHash, c.entry, c.args)), c.want) << c.entry;
    // Taken after every call, so each code is matched to the case that raised it.
    EXPECT_EQ(TakePendingCode(), c.code) << c.entry;
  }
  // The largest accepted size still works after all the refusals, and -1 means that no error is
  // pending.
  EXPECT_EQ(Hex("Blake2b", {S("abc"), MakeInt(64)}).size(), 128u);
  EXPECT_EQ(TakePendingCode(), -1);
}

// Streaming digests give the one-shot digest however the input is split.
TEST_F(HashModuleTest, StreamingSplitsAnywhere) {
  // 300 bytes span more than four 64-byte blocks and more than two 128-byte ones, so a split can
  // fall before, on and after block edges of both hashes.
  Bytes message(300);
  for (size_t i = 0; i < message.size(); i++) message[i] = static_cast<uint8_t>(i * 131 + 7);
  uint8_t whole1[20], whole512[64];
  Sha1(message.data(), message.size(), whole1);
  Sha512(message.data(), message.size(), whole512);
  // Both ends are included: a cut of 0 begins with an empty update, and a cut of 300 gives
  // everything at once, so the inner loop does not run.
  for (size_t cut = 0; cut <= message.size(); cut++) {
    // Single bytes fill the buffer slowly, 63 is one less than SHA-1's block and 129 one more than
    // SHA-512's, so the pieces drift across block edges. A cut of 10 with step 129 feeds 10, 129,
    // 129 and 32 bytes.
    for (size_t step : {size_t(1), size_t(63), size_t(129)}) {
      // Each split gets fresh contexts, so no state carries over from one combination to the next.
      Sha1Context c1;
      Sha512Context c5;
      Sha1Init(&c1);
      Sha512Init(&c5);
      Sha1Update(&c1, message.data(), cut);
      Sha512Update(&c5, message.data(), cut);
      for (size_t at = cut; at < message.size(); at += step) {
        const size_t n = std::min(step, message.size() - at);
        Sha1Update(&c1, message.data() + at, n);
        Sha512Update(&c5, message.data() + at, n);
      }
      uint8_t d1[20], d5[64];
      Sha1Final(&c1, d1);
      Sha512Final(&c5, d5);
      // Stops at the first bad split, so one mistake does not report up to 903 combinations; the
      // message names the cut and the step.
      ASSERT_EQ(HexOf(d1, 20), HexOf(whole1, 20)) << cut << "/" << step;
      ASSERT_EQ(HexOf(d5, 64), HexOf(whole512, 64)) << cut << "/" << step;
    }
  }
}

TEST_F(HashModuleTest, HexHelpers) {
  const uint8_t bytes[] = {0x00, 0xAB, 0xff, 0x10};
  // Four bytes need eight digits and a NUL, so nine is the exact fit and the capacity of 8 below
  // is one short.
  char out[9];
  EXPECT_EQ(HexEncodeLower(bytes, 4, out, sizeof out), 1);
  EXPECT_STREQ(out, "00abff10");
  EXPECT_EQ(HexEncodeLower(bytes, 4, out, 8), 0);  // no room for the NUL
  // No input bytes still need one byte of room for the NUL, so a capacity of 1 succeeds and 0
  // fails.
  EXPECT_EQ(HexEncodeLower(bytes, 0, out, 1), 1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(HexEncodeLower(bytes, 0, out, 0), 0);

  uint8_t decoded[4];
  // Decoding accepts both letter cases, while encoding writes lower case only.
  EXPECT_TRUE(HexDecodeExact(S("00ABff10"), decoded, 4));
  EXPECT_EQ(std::memcmp(decoded, bytes, 4), 0);
  // Four bytes need exactly eight digits. The list has one digit too few and one too many, then
  // strings of the right length that hold a non-digit, a 0x prefix or a NUL.
  for (const std::string& bad : std::vector<std::string>{"00abff1", "00abff100", "00abff1g", "0xabff10", std::string("00ab\0f10", 8), ""})
    EXPECT_FALSE(HexDecodeExact(S(bad), decoded, 4)) << bad;
  EXPECT_FALSE(HexDecodeExact(NilValue(), decoded, 4));
  EXPECT_TRUE(HexDecodeExact(S(""), decoded, 0));
}

// SHA-1 and SHA-512 against Python's hashlib over random lengths, so every
// split of the length field and block is crossed.
TEST_F(HashModuleTest, AgreesWithHashlib) {
  if (UnderEmulator()) GTEST_SKIP() << "child processes do not run under qemu-user";
  // The fixed seed gives the same messages on every run, so a failure can be reproduced.
  std::mt19937 gen(20261219);
  std::vector<DigestCase> cases;
  for (size_t n = 0; n < 300; n++) {
    // The first 260 cases take each length from 0 to 259, past two full SHA-512 blocks; the
    // remaining 40 take random lengths below 5000.
    const size_t length = n < 260 ? n : gen() % 5000;
    Bytes message = RandomCaseBytes(gen, length);
    // Each message is queued once per algorithm, and the answers come back in this order, so
    // want[i] belongs to cases[i].
    cases.push_back({"sha1", {}, message});
    cases.push_back({"sha512", {}, message});
  }
  const auto want = ReferenceDigests(cases);
  // ReferenceDigests returns either one digest per case or nothing, so this check also makes the
  // indexing below valid.
  ASSERT_FALSE(want.empty());
  for (size_t i = 0; i < cases.size(); i++) {
    const char* entry = cases[i].algorithm == "sha1" ? "Sha1" : "Sha512";
    EXPECT_EQ(Hex(entry, {Str(cases[i].message)}), want[i]) << entry << " of " << cases[i].message.size() << " bytes";
  }
}

}  // namespace
}  // namespace kestro::test
