// Crypto module entries: the table; every reference row the entries can
// express (AEAD rows without associated data, EdDSA, X25519, Argon2id),
// with a test random source so that Encrypt and both KeyPair entries
// reproduce rows too; RFC 4231, RFC 2202 and RFC 7748; HMACs against
// Python's hmac; tampering; the edge cases of the entries; and the guards
// that go beyond the plain algorithms (signing checks the key's public
// half, degenerate signatures fail, the Argon2 pass count is bounded).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/hash.h"
#include "core/object.h"
#include "lib/data/byte_entry_fixture.h"
#include "lib/data/crypto_module.h"
#include "lib/data/digest_reference.h"
#include "support/vectors.h"

namespace kestro::test {
namespace {

// The index by which the helper C reaches the module; the first test checks that this place in the
// module table really holds CryptoModule.
constexpr int32_t kCrypto = 24;

// The bytes the test random source hands out next, then zeros.
Bytes g_next_random;
// Serves one draw for each time the queue is filled: bytes beyond n are dropped by the clear, and
// a second draw gets zeros. A test must therefore set g_next_random right before the call that is
// to use it.
void TestRandom(void* buffer, uint64_t n) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  for (uint64_t i = 0; i < n; i++) out[i] = i < g_next_random.size() ? g_next_random[i] : 0;
  g_next_random.clear();
}

// toupper is undefined for negative values, hence the cast to unsigned char. The tests use this to
// show that hex arguments are accepted in either case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Flips the lowest bit of one digit, so '6' becomes '7' and 'f' becomes 'e'. The result is still
// valid hex of the same length, which means a failure that follows comes from the changed value
// and not from malformed text.
std::string FlipHexBit(std::string hex, size_t digit) {
  const int v = std::stoi(hex.substr(digit, 1), nullptr, 16) ^ 1;
  hex[digit] = "0123456789abcdef"[v];
  return hex;
}

class CryptoModuleTest : public ByteEntryTest {
 protected:
  // The random source outlives a single test, so it is reset here; otherwise the next test would
  // draw from TestRandom. TearDown also runs after a failed ASSERT, which a reset at the end of a
  // test body would miss.
  void TearDown() override {
    SetCryptoRandomSource(nullptr);
    BuiltinTest::TearDown();
  }
  Value C(const char* entry, std::vector<Value> args) { return Call(kCrypto, entry, args); }
  std::string T(const char* entry, std::vector<Value> args) { return Text(C(entry, args)); }
  // A value that is no object, or a lookup that yields 0, becomes nil. A missing member then shows
  // up as a readable mismatch instead of a 0 being passed on as a value.
  Value Member(Value object, const char* name) {
    Value v = IsObject(object) ? MemberGet(object, HashName(name)) : 0;
    return v ? v : NilValue();
  }
  std::string BlockHex(Value v) {
    // A value that is not a block is returned as its shown text, so a failed comparison tells what
    // came instead.
    if (!IsBlock(v)) return Show(v);
    return HexOf(BlockData(AsObject(v)), BlockByteSize(AsObject(v)));
  }
  // Ok, Plain as "true:hex" from a Decrypt result.
  std::string Opened(Value result) {
    // A refused call gives plain "nil", which keeps it apart from a failed authentication,
    // "false:" followed by zeros.
    if (!IsObject(result)) return Show(result);
    return Show(Member(result, "Ok")) + ":" + BlockHex(Member(result, "Plain"));
  }
};

TEST_F(CryptoModuleTest, TableOrderAndFlags) {
  ASSERT_EQ(BuiltinModuleTable[kCrypto], &CryptoModule);
  // Each row gives an entry's name, its argument counts, its flags and its result type. Argon2
  // with 2 and 2 can be called with two to four arguments, as the tests below do. The rows stand
  // in table order, so an entry that is added or moved must be changed here too.
  ExpectTable(CryptoModule, {
      {"Encrypt", 3, 0, 0x2, TYPE_OBJECT},         {"Decrypt", 5, 0, 0x2, TYPE_OBJECT},
      {"RandomBytes", 1, 0, 0x2, TYPE_BLOCK},      {"HmacSha256", 2, 0, 0x302, TYPE_STRING},
      {"HmacSha1", 2, 0, 0x302, TYPE_STRING},      {"HmacSha512", 2, 0, 0x302, TYPE_STRING},
      {"Ed25519KeyPair", 0, 0, 0x2, TYPE_OBJECT},  {"Ed25519Sign", 2, 0, 0x302, TYPE_STRING},
      {"Ed25519Verify", 3, 0, 0x202, TYPE_BOOL},   {"X25519KeyPair", 0, 0, 0x2, TYPE_OBJECT},
      {"X25519Shared", 2, 0, 0x182, TYPE_STRING},  {"Argon2", 2, 2, 0x2, TYPE_STRING},
      {"ConstantTimeEquals", 2, 0, 0x202, TYPE_BOOL},
  });
}

// AEAD rows without associated data: Decrypt opens them, and Encrypt with
// the row's nonce as its random bytes makes them.
TEST_F(CryptoModuleTest, AeadRows) {
  // Columns: key, nonce, associated data, plain text, cipher text, tag.
  const auto rows = ReadVectorRows("crypto/aead.tsv");
  ASSERT_GE(rows.size(), 5u) << "aead.tsv not found";
  SetCryptoRandomSource(TestRandom);
  size_t without_ad = 0;
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    if (row[2] != "-") continue;  // associated data: the crypto layer's test
    without_ad++;
    const Bytes key = BytesOfHex(row[0]), nonce = BytesOfHex(row[1]);
    const Bytes plain = BytesOfHex(row[3]), cipher = BytesOfHex(row[4]);
    const Value n = MakeInt(static_cast<int64_t>(plain.size()));
    // The two Decrypt calls swap strings and blocks for the cipher, key and nonce, and change the
    // case of the tag, so each argument is tried in both forms.
    EXPECT_EQ(Opened(C("Decrypt", {Blk(cipher), n, Str(key), Blk(nonce), S(row[5])})),
              "true:" + HexOf(plain))
        << "row " << r;
    EXPECT_EQ(Opened(C("Decrypt", {Str(cipher), n, Blk(key), Str(nonce), S(Upper(row[5]))})),
              "true:" + HexOf(plain))
        << "row " << r;

    // Encrypt draws its nonce from the random source, so queueing the row's nonce makes the cipher
    // and tag come out as in the row. It has to be set again for every row because a draw empties
    // the queue.
    g_next_random = nonce;
    Value sealed = C("Encrypt", {Str(plain), n, Str(key)});
    ASSERT_TRUE(IsObject(sealed)) << "row " << r;
    EXPECT_EQ(Show(Member(sealed, "Ok")), "true");
    EXPECT_EQ(BlockHex(Member(sealed, "Cipher")), HexOf(cipher)) << "row " << r;
    EXPECT_EQ(BlockHex(Member(sealed, "Nonce")), row[1]) << "row " << r;
    EXPECT_EQ(Text(Member(sealed, "Tag")), row[5]) << "row " << r;
  }
  // Rows with associated data were skipped; this count keeps the test from passing when hardly any
  // row was left to run.
  EXPECT_GE(without_ad, 3u);
}

// A tampered tag, cipher byte or nonce byte each give Ok false and a Plain
// of n zero bytes; so does a wrong key.
TEST_F(CryptoModuleTest, TamperingGivesOkFalseAndZeros) {
  // No test source is set here, so the nonce is a new one in each run; the results are checked
  // against this sealing only, never against fixed bytes.
  const Value key = S(std::string(32, 'k'));
  Value sealed = C("Encrypt", {S("attack at dawn"), MakeInt(14), key});
  ASSERT_TRUE(IsObject(sealed));
  const Bytes cipher = BytesOfHex(BlockHex(Member(sealed, "Cipher")));
  const Bytes nonce = BytesOfHex(BlockHex(Member(sealed, "Nonce")));
  const std::string tag = Text(Member(sealed, "Tag"));
  const Value n = MakeInt(14);
  EXPECT_EQ(Opened(C("Decrypt", {Blk(cipher), n, key, Blk(nonce), S(tag)})), "true:" + HexOf(Bytes(
      {'a', 't', 't', 'a', 'c', 'k', ' ', 'a', 't', ' ', 'd', 'a', 'w', 'n'})));

  // The message has 14 bytes, so the zeroed Plain shows as 28 zero digits. Decrypt must not hand
  // out the text it could not authenticate.
  const std::string zeros = "false:" + std::string(28, '0');
  // The first, a middle and the last of the tag's 32 digits, so a comparison that stops early or
  // skips the end is noticed. The cipher and nonce loops below take the first and last byte for
  // the same reason.
  for (size_t digit : {size_t(0), size_t(17), size_t(31)})
    EXPECT_EQ(Opened(C("Decrypt", {Blk(cipher), n, key, Blk(nonce), S(FlipHexBit(tag, digit))})), zeros) << digit;
  for (size_t i : {size_t(0), size_t(13)}) {
    Bytes bad = cipher;
    bad[i] ^= 0x80;
    EXPECT_EQ(Opened(C("Decrypt", {Blk(bad), n, key, Blk(nonce), S(tag)})), zeros) << i;
  }
  for (size_t i : {size_t(0), size_t(23)}) {
    Bytes bad = nonce;
    bad[i] ^= 1;
    EXPECT_EQ(Opened(C("Decrypt", {Blk(cipher), n, key, Blk(bad), S(tag)})), zeros) << i;
  }
  // 'K' and 'k' differ in one bit, so this key has the right length and is merely wrong.
  EXPECT_EQ(Opened(C("Decrypt", {Blk(cipher), n, S(std::string(32, 'K')), Blk(nonce), S(tag)})), zeros);
  // A value of -1 means that no error is pending.
  EXPECT_EQ(TakePendingCode(), -1);  // authentication failures are results
}

// Columns: seed, secret key, public key, message, signature. The secret key is the seed followed
// by the public key, 128 hex digits in all. Signing is deterministic, so the signature must equal
// the row's text exactly, whether the key is in upper case or the message is a block.
TEST_F(CryptoModuleTest, EddsaRows) {
  const auto rows = ReadVectorRows("crypto/eddsa.tsv");
  ASSERT_GE(rows.size(), 5u) << "eddsa.tsv not found";
  SetCryptoRandomSource(TestRandom);
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    const Value message = Str(BytesOfHex(row[3]));
    EXPECT_EQ(T("Ed25519Sign", {S(row[1]), message}), row[4]) << "row " << r;
    EXPECT_EQ(T("Ed25519Sign", {S(Upper(row[1])), Blk(BytesOfHex(row[3]))}), row[4]) << "row " << r;
    EXPECT_EQ(Show(C("Ed25519Verify", {S(row[4]), S(row[2]), message})), "true") << "row " << r;
    EXPECT_EQ(Show(C("Ed25519Verify", {S(Upper(row[4])), S(Upper(row[2])), message})), "true") << "row " << r;
    // A signature is R in digits 0 to 63 and S in digits 64 to 127, so these positions touch both
    // ends of both halves.
    for (size_t digit : {size_t(1), size_t(63), size_t(64), size_t(127)})
      EXPECT_EQ(Show(C("Ed25519Verify", {S(FlipHexBit(row[4], digit)), S(row[2]), message})), "false")
          << "row " << r << " signature digit " << digit;
    for (size_t digit : {size_t(1), size_t(62)})
      EXPECT_EQ(Show(C("Ed25519Verify", {S(row[4]), S(FlipHexBit(row[2], digit)), message})), "false")
          << "row " << r << " key digit " << digit;
    Bytes changed = BytesOfHex(row[3]);
    // An empty message has no byte to flip, so it gets one zero byte instead. The cast to void
    // gives both branches of the conditional the same type.
    changed.empty() ? changed.push_back(0) : void(changed[changed.size() / 2] ^= 1);
    EXPECT_EQ(Show(C("Ed25519Verify", {S(row[4]), S(row[2]), Str(changed)})), "false") << "row " << r;

    // The key pair is made from one draw, the seed, so queueing the row's seed must reproduce both
    // keys.
    g_next_random = BytesOfHex(row[0]);
    Value pair = C("Ed25519KeyPair", {});
    EXPECT_EQ(Text(Member(pair, "PublicKey")), row[2]) << "row " << r;
    EXPECT_EQ(Text(Member(pair, "SecretKey")), row[1]) << "row " << r;
  }
  // None of the failed verifications above may leave an error behind: a bad signature is the
  // result false, not a refusal.
  EXPECT_EQ(TakePendingCode(), -1);
}

// Columns: first secret, first public key, second secret, second public key, shared value. Each
// side combines its own secret with the other's public key, and both must reach the same value.
TEST_F(CryptoModuleTest, X25519Rows) {
  const auto rows = ReadVectorRows("crypto/x25519.tsv");
  ASSERT_GE(rows.size(), 5u) << "x25519.tsv not found";
  SetCryptoRandomSource(TestRandom);
  // The base point has u = 9, written as 32 little-endian bytes. Multiplying it by a secret gives
  // that secret's public key, so X25519Shared can also check the public columns.
  const Value base = S("09" + std::string(62, '0'));
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    EXPECT_EQ(T("X25519Shared", {S(row[0]), S(row[3])}), row[4]) << "row " << r;
    EXPECT_EQ(T("X25519Shared", {S(row[2]), S(Upper(row[1]))}), row[4]) << "row " << r;
    EXPECT_EQ(T("X25519Shared", {S(row[0]), base}), row[1]) << "row " << r;
    EXPECT_EQ(T("X25519Shared", {S(row[2]), base}), row[3]) << "row " << r;
    g_next_random = BytesOfHex(row[0]);
    Value pair = C("X25519KeyPair", {});
    EXPECT_EQ(Text(Member(pair, "PublicKey")), row[1]) << "row " << r;
    EXPECT_EQ(Text(Member(pair, "SecretKey")), row[0]) << "row " << r;  // as drawn, not clamped
  }
}

// RFC 7748: the two single multiplications and the iterated one of 5.2
// (1 and 1,000 iterations), and the Diffie-Hellman example of 6.1.
TEST_F(CryptoModuleTest, Rfc7748) {
  EXPECT_EQ(T("X25519Shared", {S("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                               S("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")}),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(T("X25519Shared", {S("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                               S("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")}),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

  // Scalar and point both start as 9. In each round the result becomes the new scalar and the old
  // scalar becomes the new point, so the result is held in next until u has taken over the old k.
  std::string k = "09" + std::string(62, '0'), u = k;
  for (int i = 1; i <= 1000; i++) {
    const std::string next = T("X25519Shared", {S(k), S(u)});
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(k, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(k, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

  const char* alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const char* bob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  const char* alice_public = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const char* bob_public = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const Value base = S("09" + std::string(62, '0'));
  // The public keys are derived first and then used from both sides, so an error in the derivation
  // is told apart from one in the exchange.
  EXPECT_EQ(T("X25519Shared", {S(alice), base}), alice_public);
  EXPECT_EQ(T("X25519Shared", {S(bob), base}), bob_public);
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(T("X25519Shared", {S(alice), S(bob_public)}), shared);
  EXPECT_EQ(T("X25519Shared", {S(bob), S(alice_public)}), shared);
  // A low-order public key gives the all-zero value, returned as computed.
  EXPECT_EQ(T("X25519Shared", {S(alice), S(std::string(64, '0'))}), std::string(64, '0'));
}

// Columns: password, salt, passes, memory in KiB, and the result in hex. The password goes in as a
// string and the salt as a block.
TEST_F(CryptoModuleTest, Argon2Rows) {
  const auto rows = ReadVectorRows("crypto/argon2id.tsv");
  ASSERT_GE(rows.size(), 5u) << "argon2id.tsv not found";
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    EXPECT_EQ(T("Argon2", {Str(BytesOfHex(row[0])), Blk(BytesOfHex(row[1])), MakeInt(std::stol(row[2])),
                           MakeInt(std::stol(row[3]))}),
              row[4])
        << "row " << r;
  }
}

// Keys are given as text in the tables: "rep:BYTE:N" is N copies of BYTE,
// anything else is hex.
Bytes KeyOf(const std::string& field) {
  if (field.rfind("rep:", 0) == 0) {
    // For "rep:0b:20" the search starts at 4, past the first colon, and finds the second one at 6.
    // The two digits at 4 are the byte 0x0b, and the number from 7 on is the decimal count, which
    // makes 20 bytes of 0x0b.
    const size_t colon = field.find(':', 4);
    return Bytes(std::stoul(field.substr(colon + 1)), static_cast<uint8_t>(std::stoul(field.substr(4, 2), nullptr, 16)));
  }
  return BytesOfHex(field);
}

// Cases 6 and 7 use a key of 131 bytes, longer than the 64-byte block of SHA-256 and the 128-byte
// block of SHA-512, so both have to hash the key first.
TEST_F(CryptoModuleTest, Rfc4231Sha256AndSha512) {
  const struct {
    int number;
    const char* key;
    std::string data;
    const char *sha256, *sha512;  // case 5: the first 128 bits
  } cases[] = {
      {1, "rep:0b:20", "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {2, "4a656665", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {3, "rep:aa:20", std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {4, "0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {5, "rep:0c:20", "Test With Truncation", "a3b6167473100ee06e0c796c2955552b", "415fad6271580a531d4179bc891d87a6"},
      {6, "rep:aa:131", "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {7, "rep:aa:131",
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    const Value key = Str(KeyOf(c.key)), data = S(c.data);
    const std::string sha256 = T("HmacSha256", {key, data}), sha512 = T("HmacSha512", {key, data});
    // The comparisons below look only at as many digits as the table gives, which for case 5 is 32
    // of them, or 128 bits. The full lengths are therefore checked here.
    ASSERT_EQ(sha256.size(), 64u);
    ASSERT_EQ(sha512.size(), 128u);
    EXPECT_EQ(sha256.substr(0, std::strlen(c.sha256)), c.sha256) << "case " << c.number;
    EXPECT_EQ(sha512.substr(0, std::strlen(c.sha512)), c.sha512) << "case " << c.number;
  }
}

// All seven results are full 20-byte digests and are compared whole. The 80-byte keys exceed
// SHA-1's 64-byte block, and keys are passed as blocks where the test before used strings.
TEST_F(CryptoModuleTest, Rfc2202Sha1) {
  const struct {
    int number;
    const char* key;
    std::string data;
    const char* want;
  } cases[] = {
      {1, "rep:0b:20", "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {2, "4a656665", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {3, "rep:aa:20", std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {4, "0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {5, "rep:0c:20", "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {6, "rep:aa:80", "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {7, "rep:aa:80", "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(T("HmacSha1", {Blk(KeyOf(c.key)), S(c.data)}), c.want) << "case " << c.number;
}

// The three HMACs against Python's hmac, with keys from empty to beyond
// both block sizes and messages of random lengths.
TEST_F(CryptoModuleTest, HmacsAgreeWithPython) {
  if (UnderEmulator()) GTEST_SKIP() << "child processes do not run under qemu-user";
  // The fixed seed gives the same keys and messages in every run. Key and message are drawn in
  // separate statements, since the order of draws within one expression would be up to the
  // compiler.
  std::mt19937 gen(7748);
  std::vector<DigestCase> cases;
  const char* algorithms[] = {"hmac-sha1", "hmac-sha256", "hmac-sha512"};
  // Key sizes 0 to 200 take the algorithms in turn, 67 sizes each. The exact block sizes fall to
  // the right hashes: 64 % 3 is 1, which is SHA-256, and 128 % 3 is 2, which is SHA-512. A change
  // to the range or the order of algorithms can lose these two cases.
  for (size_t key_size = 0; key_size <= 200; key_size++) {
    const Bytes key = RandomCaseBytes(gen, key_size);
    const Bytes message = RandomCaseBytes(gen, gen() % 700);
    cases.push_back({algorithms[key_size % 3], key, message});
  }
  const auto want = ReferenceDigests(cases);
  // An empty answer means that the reference gave no digests, and the loop below would then index
  // past its end.
  ASSERT_FALSE(want.empty());
  for (size_t i = 0; i < cases.size(); i++) {
    const char* entry = cases[i].algorithm == "hmac-sha1"     ? "HmacSha1"
                        : cases[i].algorithm == "hmac-sha256" ? "HmacSha256"
                                                              : "HmacSha512";
    EXPECT_EQ(T(entry, {Str(cases[i].key), Str(cases[i].message)}), want[i])
        << entry << " key " << cases[i].key.size() << " message " << cases[i].message.size();
  }
}

// The behaviours the module's contract spells out, one row each.
TEST_F(CryptoModuleTest, EdgeCases) {
  const Value key = S(std::string(32, 'x'));
  // Encrypt seals only the first n bytes of its input, so with n = 3 "hello" is sealed as "hel",
  // 68656c in hex.
  Value sealed = C("Encrypt", {S("hello"), MakeInt(3), key});
  ASSERT_TRUE(IsObject(sealed));
  EXPECT_EQ(AsObject(Member(sealed, "Cipher"))->length, 3u);
  EXPECT_EQ(AsObject(Member(sealed, "Nonce"))->length, 24u);
  const std::string tag = Text(Member(sealed, "Tag"));
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_EQ(Opened(C("Decrypt", {Member(sealed, "Cipher"), MakeInt(3), key, Member(sealed, "Nonce"), S(tag)})),
            "true:68656c");
  EXPECT_EQ(Opened(C("Decrypt", {Member(sealed, "Cipher"), MakeInt(3), key, Member(sealed, "Nonce"),
                                 S(FlipHexBit(tag, 5))})),
            "false:000000");
  // With n = 0 the cipher is an empty block, yet the tag is still made and checked, so opening
  // gives Ok true and an empty Plain.
  Value empty = C("Encrypt", {S("hello"), MakeInt(0), key});
  EXPECT_EQ(AsObject(Member(empty, "Cipher"))->length, 0u);
  EXPECT_EQ(Opened(C("Decrypt", {Member(empty, "Cipher"), MakeInt(0), key, Member(empty, "Nonce"),
                                 Member(empty, "Tag")})),
            "true:");
  EXPECT_EQ(TakePendingCode(), -1);

  // 67108864 bytes, or 64 MiB, is the largest draw allowed and 1 the smallest; the Refusals test
  // has the values just outside, 0 and 67108865.
  EXPECT_EQ(AsObject(C("RandomBytes", {MakeInt(67108864)}))->length, 67108864u);
  EXPECT_EQ(AsObject(C("RandomBytes", {MakeInt(1)}))->length, 1u);

  // HMAC replaces a key longer than the hash's block by its digest. A key of 100 bytes exceeds
  // SHA-256's 64, so it must act exactly like its own 32-byte digest used as the key.
  const Bytes long_key(100, 0x42);
  uint8_t digest[32];
  Sha256Context ctx;
  Sha256Init(&ctx);
  Sha256Update(&ctx, long_key.data(), long_key.size());
  Sha256Final(&ctx, digest);
  EXPECT_EQ(T("HmacSha256", {Str(long_key), S("m")}), T("HmacSha256", {Blk(Bytes(digest, digest + 32)), S("m")}));

  Value pair = C("Ed25519KeyPair", {});
  const Value secret = Member(pair, "SecretKey"), public_key = Member(pair, "PublicKey");
  EXPECT_EQ(Text(secret).size(), 128u);
  EXPECT_EQ(Text(public_key).size(), 64u);
  const std::string sig = T("Ed25519Sign", {secret, S("message")});
  EXPECT_EQ(sig, T("Ed25519Sign", {secret, S("message")}));  // deterministic
  EXPECT_EQ(Show(C("Ed25519Verify", {S(sig), public_key, S("message")})), "true");
  EXPECT_EQ(Show(C("Ed25519Verify", {S(sig), public_key, S("messagf")})), "false");
  EXPECT_EQ(Show(C("Ed25519Verify", {S(Upper(sig)), public_key, S("message")})), "true");
  // A signature of 127 or 129 digits, or a public key of 63, gives false and raises nothing, as
  // the pending code at the end shows.
  EXPECT_EQ(Show(C("Ed25519Verify", {S(sig.substr(0, 127)), public_key, S("message")})), "false");
  EXPECT_EQ(Show(C("Ed25519Verify", {S(sig + "0"), public_key, S("message")})), "false");
  EXPECT_EQ(Show(C("Ed25519Verify", {S(sig), S(Text(public_key).substr(1)), S("message")})), "false");

  // Both pairs come from the secure generator, so the shared value is unknown in advance and only
  // the agreement of the two sides can be checked.
  Value a = C("X25519KeyPair", {}), b = C("X25519KeyPair", {});
  const std::string ab = T("X25519Shared", {Member(a, "SecretKey"), Member(b, "PublicKey")});
  EXPECT_EQ(ab.size(), 64u);
  EXPECT_EQ(ab, T("X25519Shared", {Member(b, "SecretKey"), Member(a, "PublicKey")}));

  EXPECT_EQ(Show(C("ConstantTimeEquals", {S("abc"), S("abd")})), "false");
  EXPECT_EQ(Show(C("ConstantTimeEquals", {S("abc"), S("abcd")})), "false");
  EXPECT_EQ(Show(C("ConstantTimeEquals", {S(""), S("")})), "true");
  // Strings and blocks are compared by their bytes and full lengths. The NUL does not end the
  // comparison, as the next line shows with a difference that lies behind it.
  EXPECT_EQ(Show(C("ConstantTimeEquals", {Blk({'a', 0, 'c'}), S(std::string("a\0c", 3))})), "true");
  EXPECT_EQ(Show(C("ConstantTimeEquals", {Blk({'a', 0, 'c'}), S(std::string("a\0d", 3))})), "false");
  EXPECT_EQ(TakePendingCode(), -1);
}

// Refusals: the entry, its arguments, the result and the raised code.
TEST_F(CryptoModuleTest, Refusals) {
  const Value key = S(std::string(32, 'k'));
  const Value nonce = S(std::string(24, 'n'));
  const Value tag = S(std::string(32, '0'));
  // These blocks hold enough bytes, 32, 24 and 4, but in elements wider than one byte. They must
  // be refused for their element size, although their byte counts would fit.
  Value wide_key = Blk(Bytes(32, 1), 4);   // 8 elements of 4 bytes
  Value wide_nonce = Blk(Bytes(24, 1), 2);
  Value wide_cipher = Blk(Bytes(4, 1), 2);
  const std::string secret = std::string(128, '0');
  const std::string pub = std::string(64, '0');
  const struct {
    const char* entry;
    std::vector<Value> args;
    std::string want;
    // The code expected after the call, with -1 for none. The same bad length raises different
    // codes: 0x10000001, one above 2^28, is out of memory in Encrypt and a runtime error in
    // Decrypt. Ed25519Verify refuses a nil message, but a nil signature only makes it return
    // false.
    int32_t code;
  } cases[] = {
      {"Encrypt", {S("hello"), MakeInt(3), S(std::string(31, 'k'))}, "nil", ERR_INVALID_ARGUMENTS},
      {"Encrypt", {S("hello"), MakeInt(6), key}, "nil", ERR_INVALID_ARGUMENTS},
      {"Encrypt", {S("hello"), MakeInt(3), wide_key}, "nil", ERR_INVALID_ARGUMENTS},
      {"Encrypt", {S("hello"), NilValue(), key}, "nil", ERR_INVALID_ARGUMENTS},
      {"Encrypt", {NilValue(), MakeInt(0), key}, "nil", ERR_INVALID_ARGUMENTS},
      {"Encrypt", {S("hello"), MakeInt(-1), key}, "nil", ERR_OUT_OF_MEMORY},
      {"Encrypt", {S("hello"), MakeInt(0x10000001), key}, "nil", ERR_OUT_OF_MEMORY},
      {"Decrypt", {S("abc"), MakeInt(-1), key, nonce, tag}, "nil", ERR_RUNTIME},
      {"Decrypt", {S("abc"), MakeInt(0x10000001), key, nonce, tag}, "nil", ERR_RUNTIME},
      {"Decrypt", {S("abc"), MakeInt(3), key, S(std::string(23, 'n')), tag}, "nil", ERR_INVALID_ARGUMENTS},
      {"Decrypt", {S("abc"), MakeInt(3), key, wide_nonce, tag}, "nil", ERR_INVALID_ARGUMENTS},
      {"Decrypt", {S("abc"), MakeInt(3), wide_key, nonce, tag}, "nil", ERR_INVALID_ARGUMENTS},
      {"Decrypt", {wide_cipher, MakeInt(3), key, nonce, tag}, "nil", ERR_INVALID_ARGUMENTS},
      {"Decrypt", {S("abc"), MakeInt(4), key, nonce, tag}, "nil", ERR_INVALID_ARGUMENTS},
      {"Decrypt", {S("abc"), MakeInt(3), key, nonce, S(std::string(30, '0'))}, "nil", ERR_INVALID_ARGUMENTS},
      {"Decrypt", {S("abc"), MakeInt(3), key, nonce, S(std::string(34, '0'))}, "nil", ERR_INVALID_ARGUMENTS},
      {"Decrypt", {S("abc"), MakeInt(3), key, nonce, S(std::string(31, '0') + "g")}, "nil", ERR_INVALID_ARGUMENTS},
      {"Decrypt", {S("abc"), MakeInt(3), key, nonce, NilValue()}, "nil", ERR_INVALID_ARGUMENTS},
      {"RandomBytes", {MakeInt(0)}, "nil", ERR_INVALID_ARGUMENTS},
      {"RandomBytes", {MakeInt(67108865)}, "nil", ERR_INVALID_ARGUMENTS},
      {"RandomBytes", {NilValue()}, "nil", ERR_INVALID_ARGUMENTS},
      {"HmacSha256", {NilValue(), S("m")}, "nil", ERR_INVALID_ARGUMENTS},
      {"HmacSha1", {S("k"), NilValue()}, "nil", ERR_INVALID_ARGUMENTS},
      {"HmacSha512", {MakeInt(1), S("m")}, "nil", ERR_INVALID_ARGUMENTS},
      {"Ed25519Sign", {S(secret.substr(1)), S("m")}, "nil", ERR_INVALID_ARGUMENTS},
      {"Ed25519Sign", {NilValue(), S("m")}, "nil", ERR_INVALID_ARGUMENTS},
      {"Ed25519Verify", {S(secret), S(pub), NilValue()}, "nil", ERR_INVALID_ARGUMENTS},
      {"Ed25519Verify", {NilValue(), S(pub), S("m")}, "false", -1},
      {"X25519Shared", {S(pub.substr(2)), S(pub)}, "nil", ERR_INVALID_ARGUMENTS},
      {"X25519Shared", {S(pub), S(pub + "00")}, "nil", ERR_INVALID_ARGUMENTS},
      {"X25519Shared", {S(std::string(63, '0') + "x"), S(pub)}, "nil", ERR_INVALID_ARGUMENTS},
      {"Argon2", {S("pw"), S("1234567")}, "nil", ERR_INVALID_ARGUMENTS},
      {"Argon2", {NilValue(), S("12345678")}, "nil", ERR_INVALID_ARGUMENTS},
      {"Argon2", {S("pw"), NilValue()}, "nil", ERR_INVALID_ARGUMENTS},
      {"ConstantTimeEquals", {NilValue(), S("a")}, "nil", ERR_INVALID_ARGUMENTS},
      {"ConstantTimeEquals", {S("a"), NilValue()}, "nil", ERR_INVALID_ARGUMENTS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(C(c.entry, c.args)), c.want) << c.entry;
    // Taking the code also clears it, so no row sees the error of the one before. The
    // Ed25519Verify row that expects -1 follows a row that raised an error and depends on this.
    EXPECT_EQ(TakePendingCode(), c.code) << c.entry;
  }
}

// Ed25519Sign refuses a secret key whose second half is not the public key
// of its seed (signing one message under two halves would reveal the
// secret scalar); a well-formed key still signs.
TEST_F(CryptoModuleTest, SignRefusesAForeignPublicHalf) {
  const auto rows = ReadVectorRows("crypto/eddsa.tsv");
  ASSERT_GE(rows.size(), 2u);
  // The seed of row 0 joined to the public key of row 1: both halves are well formed, but they do
  // not belong together.
  const std::string mixed = rows[0][1].substr(0, 64) + rows[1][2];
  EXPECT_EQ(Show(C("Ed25519Sign", {S(mixed), S("message")})), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
  // Digit 100 lies in the second half, digits 64 to 127, so the seed is untouched and only the
  // public key is off by one bit.
  const std::string flipped = FlipHexBit(rows[0][1], 100);
  EXPECT_EQ(Show(C("Ed25519Sign", {S(flipped), S("message")})), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
  // The unmodified key of row 0 still signs, which shows that the two refusals came from the
  // altered halves.
  EXPECT_EQ(T("Ed25519Sign", {S(rows[0][1]), Str(BytesOfHex(rows[0][3]))}), rows[0][4]);
  EXPECT_EQ(TakePendingCode(), -1);
}

// Degenerate signatures verify nothing: the identity key with R = identity
// and S = 0 (which the plain equation accepts for every message), small-
// order keys and R, non-canonical encodings and S >= L.
TEST_F(CryptoModuleTest, DegenerateSignaturesFail) {
  // A point is encoded as its y coordinate in little-endian order, with the sign of x in the top
  // bit; the identity has y = 1 and x = 0. With S = 0 and both R and the key set to it, each side
  // of the verification equation is the identity, whatever the message hashes to.
  const std::string identity = "01" + std::string(62, '0');
  const std::string zero_s = std::string(64, '0');
  // The group order L, little-endian.
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // A point of order 8 and a non-canonical encoding (y = p, i.e. 0).
  const std::string order8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
  const std::string non_canonical = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const auto rows = ReadVectorRows("crypto/eddsa.tsv");
  ASSERT_GE(rows.size(), 1u);
  // Halves of a valid signature, so that a case can spoil one part and keep the other as it was.
  // With good_r and the order as S, for example, only the range of S is wrong.
  const std::string good_r = rows[0][4].substr(0, 64), good_s = rows[0][4].substr(64);
  const struct {
    std::string signature, public_key;
  } cases[] = {
      {identity + zero_s, identity},
      {identity + zero_s, order8},
      {order8 + zero_s, order8},
      {good_r + order, rows[0][2]},
      {non_canonical + good_s, rows[0][2]},
      {good_r + good_s, non_canonical},
      {std::string(128, '0'), std::string(64, '0')},
  };
  // With a key of small order the plain equation may hold for some messages and fail for others,
  // because it depends on the message's hash modulo that order. Several messages make a chance
  // rejection less likely to hide an acceptance.
  for (const char* message : {"", "any message", "another"}) {
    for (const auto& c : cases)
      EXPECT_EQ(Show(C("Ed25519Verify", {S(c.signature), S(c.public_key), S(message)})), "false")
          << c.signature << " / " << c.public_key;
  }
  EXPECT_EQ(TakePendingCode(), -1);
}

// The pass count is bounded (0..1024, 0 counting as 1, a non-int giving
// the default 3); the memory is clamped to 8 KiB .. 1 GiB; salts need 8
// bytes.
TEST_F(CryptoModuleTest, Argon2Parameters) {
  const auto rows = ReadVectorRows("crypto/argon2id.tsv");
  ASSERT_GE(rows.size(), 1u);
  // Row 0: empty password, 1 pass, 8 KiB.
  ASSERT_EQ(rows[0][2], "1");
  // The checks below reuse row 0's result for other parameters, which only works while that row
  // stands for 1 pass and 8 KiB.
  ASSERT_EQ(rows[0][3], "8");
  const Value password = Str(BytesOfHex(rows[0][0])), salt = Str(BytesOfHex(rows[0][1]));
  EXPECT_EQ(T("Argon2", {password, salt, MakeInt(1), MakeInt(1)}), rows[0][4]);  // memory 1 runs with 8 KiB
  EXPECT_EQ(T("Argon2", {password, salt, MakeInt(0), MakeInt(8)}), rows[0][4]);  // 0 passes count as 1
  // The sum is 8 - 2^32, a negative number whose low 32 bits are 8, so the memory argument is cut
  // to 32 bits before it is clamped.
  EXPECT_EQ(T("Argon2", {password, salt, MakeInt(1), MakeInt(-1 - (int64_t(1) << 32) + 9)}), rows[0][4]);  // low 32 bits: 8
  EXPECT_EQ(T("Argon2", {password, salt, NilValue(), MakeInt(8)}), T("Argon2", {password, salt, MakeInt(3), MakeInt(8)}));
  // 1024 is the largest pass count accepted; the loop below begins just outside the range on both
  // sides.
  EXPECT_EQ(T("Argon2", {password, salt, MakeInt(1024), MakeInt(8)}).size(), 64u);
  EXPECT_EQ(TakePendingCode(), -1);
  // 2^32 has 32 zero low bits and would count as 0 passes if it were cut the way the memory
  // argument is. Its refusal shows that the pass count is checked at full width.
  for (int64_t passes : {int64_t(-1), int64_t(1025), int64_t(1) << 32, INT64_MIN}) {
    EXPECT_EQ(Show(C("Argon2", {password, salt, MakeInt(passes), MakeInt(8)})), "nil") << passes;
    EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS) << passes;
  }
  EXPECT_EQ(T("Argon2", {S("pw"), S("12345678"), MakeInt(1), MakeInt(8)}).size(), 64u);
  // A salt gives the same result as a block or as a string with the same bytes. Eight bytes is the
  // shortest accepted, and the next check refuses seven.
  EXPECT_EQ(T("Argon2", {S("pw"), Blk(Bytes(8, 's')), MakeInt(1), MakeInt(8)}),
            T("Argon2", {S("pw"), S("ssssssss"), MakeInt(1), MakeInt(8)}));
  EXPECT_EQ(Show(C("Argon2", {S("pw"), S("1234567"), MakeInt(1), MakeInt(8)})), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
}

TEST_F(CryptoModuleTest, RandomBytesComeFromTheSource) {
  SetCryptoRandomSource(TestRandom);
  g_next_random = {1, 2, 3, 4, 5};
  EXPECT_EQ(BlockHex(C("RandomBytes", {MakeInt(5)})), "0102030405");
  // Passing nullptr brings back the secure generator, which the remaining checks need: TestRandom
  // would hand out zeros on every draw and make them equal.
  SetCryptoRandomSource(nullptr);
  // The secure generator: two draws of 32 bytes differ.
  EXPECT_NE(BlockHex(C("RandomBytes", {MakeInt(32)})), BlockHex(C("RandomBytes", {MakeInt(32)})));
  // Key and text are the same in both calls, so different nonces show that Encrypt draws a new one
  // each time. Under one key a nonce must not repeat.
  Value a = C("Encrypt", {S("x"), MakeInt(1), S(std::string(32, 'k'))});
  Value b = C("Encrypt", {S("x"), MakeInt(1), S(std::string(32, 'k'))});
  EXPECT_NE(BlockHex(Member(a, "Nonce")), BlockHex(Member(b, "Nonce")));
}

}  // namespace
}  // namespace kestro::test
