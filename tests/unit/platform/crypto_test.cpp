// The crypto layer against the reference tables of tests/data/vectors/crypto
// (one test per table, every row bit for bit), and the refusals that matter:
// tampered tags, cipher texts, nonces and associated data; flipped bits of
// signatures, keys and messages; degenerate signatures the reference might
// take; low-order X25519 points; Argon2 parameters libargon2 refuses.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/vectors.h"

namespace kestro::test {
namespace {

// Gives a null pointer for empty input, where data() of an empty vector may or may not be null.
// The empty rows thus check that each function accepts null together with length 0.
const uint8_t* Ptr(const Bytes& b) { return b.empty() ? nullptr : b.data(); }

TEST(CryptoTest, Blake2bTable) {
  const auto rows = ReadVectorRows("crypto/blake2b.tsv");
  // A missing or shortened table would let the loop below pass without checking anything, so a
  // minimum row count is required first.
  ASSERT_GE(rows.size(), 10u) << "blake2b.tsv not found";
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    ASSERT_EQ(row.size(), 4u);
    const Bytes key = BytesOfHex(row[0]);
    const Bytes message = BytesOfHex(row[1]);
    // The digest length is part of the row because it is an input of BLAKE2b: a shorter digest is
    // not a prefix of a longer one.
    const size_t size = std::stoul(row[2]);
    Bytes out(size);
    crypto_blake2b_keyed(out.data(), size, Ptr(key), key.size(), Ptr(message), message.size());
    EXPECT_EQ(HexOf(out), row[3]) << "row " << r;
    // Without a key the keyed function must equal the plain one, so these rows cover both entry
    // points.
    if (key.empty()) {
      Bytes plain(size);
      crypto_blake2b(plain.data(), size, Ptr(message), message.size());
      EXPECT_EQ(plain, out) << "row " << r;
    }
  }
}

TEST(CryptoTest, AeadTableAndTampering) {
  const auto rows = ReadVectorRows("crypto/aead.tsv");
  ASSERT_GE(rows.size(), 8u) << "aead.tsv not found";
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    ASSERT_EQ(row.size(), 6u);
    const Bytes key = BytesOfHex(row[0]), nonce = BytesOfHex(row[1]), ad = BytesOfHex(row[2]);
    const Bytes plain = BytesOfHex(row[3]), cipher = BytesOfHex(row[4]), mac = BytesOfHex(row[5]);
    Bytes out(plain.size());
    uint8_t tag[16];
    // The cipher text has the same length as the plain text and the tag is returned separately, so
    // no extra room is needed in `out`.
    crypto_aead_lock(out.data(), tag, key.data(), nonce.data(), Ptr(ad), ad.size(), Ptr(plain), plain.size());
    EXPECT_EQ(HexOf(out), HexOf(cipher)) << "row " << r;
    EXPECT_EQ(HexOf(tag, 16), row[5]) << "row " << r;

    // Filled with a pattern, so the comparison with the plain text cannot succeed on bytes that
    // unlock did not write.
    Bytes back(cipher.size(), 0xEE);
    EXPECT_EQ(crypto_aead_unlock(back.data(), mac.data(), key.data(), nonce.data(), Ptr(ad), ad.size(),
                                 Ptr(cipher), cipher.size()),
              0)
        << "row " << r;
    EXPECT_EQ(back, plain) << "row " << r;

    // One flipped bit of the tag, the text, the nonce or the data: refused,
    // and nothing of the plain text is left behind.
    struct Tamper {
      const char* what;
      Bytes mac, nonce, ad, cipher;
    };
    std::vector<Tamper> tampers;
    Tamper t{"tag", mac, nonce, ad, cipher};
    // The row number selects the byte, so the flipped position moves through the tag, and below
    // through the 24-byte nonce, as the table goes on.
    t.mac[r % 16] ^= 1;
    tampers.push_back(t);
    t = {"nonce", mac, nonce, ad, cipher};
    t.nonce[r % 24] ^= 0x80;
    tampers.push_back(t);
    // Empty cipher text or associated data has no bit to flip, so those rows skip the case.
    if (!cipher.empty()) {
      t = {"cipher", mac, nonce, ad, cipher};
      t.cipher[r % cipher.size()] ^= 4;
      tampers.push_back(t);
    }
    if (!ad.empty()) {
      t = {"ad", mac, nonce, ad, cipher};
      t.ad[0] ^= 2;
      tampers.push_back(t);
    }
    for (const Tamper& bad : tampers) {
      // The pattern shows whether unlock really clears the output when it refuses. A buffer that
      // started as zeros would hide a missing wipe.
      Bytes junk(cipher.size(), 0xEE);
      EXPECT_EQ(crypto_aead_unlock(junk.data(), bad.mac.data(), key.data(), bad.nonce.data(), Ptr(bad.ad),
                                   bad.ad.size(), Ptr(bad.cipher), bad.cipher.size()),
                -1)
          << "row " << r << ", tampered " << bad.what;
      EXPECT_EQ(junk, Bytes(cipher.size(), 0)) << "row " << r << ", tampered " << bad.what;
    }
  }
}

TEST(CryptoTest, EddsaTableAndFlippedBits) {
  const auto rows = ReadVectorRows("crypto/eddsa.tsv");
  ASSERT_GE(rows.size(), 8u) << "eddsa.tsv not found";
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    ASSERT_EQ(row.size(), 5u);
    // Not const: making the key pair overwrites the seed. A caller that still needs the seed has
    // to keep its own copy.
    Bytes seed = BytesOfHex(row[0]);
    const Bytes message = BytesOfHex(row[3]);
    uint8_t secret[64], pub[32];
    crypto_eddsa_key_pair(secret, pub, seed.data());
    EXPECT_EQ(seed, Bytes(32, 0)) << "the seed is wiped";
    EXPECT_EQ(HexOf(secret, 64), row[1]) << "row " << r;
    EXPECT_EQ(HexOf(pub, 32), row[2]) << "row " << r;

    uint8_t sig[64];
    crypto_eddsa_sign(sig, secret, Ptr(message), message.size());
    EXPECT_EQ(HexOf(sig, 64), row[4]) << "row " << r;
    EXPECT_EQ(crypto_eddsa_check(sig, pub, Ptr(message), message.size()), 0) << "row " << r;

    // Steps through 14 of the 512 bits, 0 to 481: seven in R, the first 32 bytes, and seven in S.
    // As 37 is not a multiple of 8, the position within the byte changes as well; bit 37 is bit 5
    // of byte 4.
    for (int bit = 0; bit < 512; bit += 37) {
      uint8_t bad[64];
      std::memcpy(bad, sig, 64);
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_EQ(crypto_eddsa_check(bad, pub, Ptr(message), message.size()), -1) << "row " << r << " bit " << bit;
    }
    uint8_t other_key[32];
    std::memcpy(other_key, pub, 32);
    other_key[r % 32] ^= 0x10;
    EXPECT_EQ(crypto_eddsa_check(sig, other_key, Ptr(message), message.size()), -1) << "row " << r;
    Bytes changed = message;
    // An empty message has no bit to flip, so it grows by one zero byte. This also shows that the
    // length itself is covered by the signature.
    if (changed.empty()) changed.push_back(0);
    else changed[changed.size() / 2] ^= 1;
    EXPECT_EQ(crypto_eddsa_check(sig, pub, changed.data(), changed.size()), -1) << "row " << r;
  }
}

TEST(CryptoTest, EddsaCheckRefusesDegenerateSignatures) {
  // The group order L, little-endian.
  const Bytes order = BytesOfHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  uint8_t seed[32] = {7};
  uint8_t secret[64], pub[32];
  crypto_eddsa_key_pair(secret, pub, seed);
  const uint8_t message[] = "degenerate";
  uint8_t sig[64];
  crypto_eddsa_sign(sig, secret, message, sizeof message);
  ASSERT_EQ(crypto_eddsa_check(sig, pub, message, sizeof message), 0);

  // S + L names the same scalar but is not reduced.
  uint8_t high[64];
  std::memcpy(high, sig, 64);
  unsigned carry = 0;
  // Adds the order to S byte by byte from the low end. A byte sum of 0x1F0 stores 0xF0 and carries
  // 1. S is below L, and L is just above 2^252, so the sum still fits the 32 bytes and no carry is
  // lost.
  for (int i = 0; i < 32; i++) {
    carry += high[32 + i] + order[i];
    high[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  EXPECT_EQ(crypto_eddsa_check(high, pub, message, sizeof message), -1);

  // The identity as key and as R with S = 0 "verifies" every message under
  // a lenient check.
  uint8_t identity[32] = {1};
  uint8_t trivial[64] = {1};
  EXPECT_EQ(crypto_eddsa_check(trivial, identity, message, sizeof message), -1);
  // A non-canonical key encoding (y = p, which is y = 0 again).
  const Bytes noncanonical = BytesOfHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(crypto_eddsa_check(sig, noncanonical.data(), message, sizeof message), -1);
}

TEST(CryptoTest, X25519TableBothWaysAndLowOrderPoints) {
  const auto rows = ReadVectorRows("crypto/x25519.tsv");
  ASSERT_GE(rows.size(), 6u) << "x25519.tsv not found";
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    ASSERT_EQ(row.size(), 5u);
    const Bytes sa = BytesOfHex(row[0]), sb = BytesOfHex(row[2]);
    uint8_t pa[32], pb[32], ab[32], ba[32];
    crypto_x25519_public_key(pa, sa.data());
    crypto_x25519_public_key(pb, sb.data());
    EXPECT_EQ(HexOf(pa, 32), row[1]) << "row " << r;
    EXPECT_EQ(HexOf(pb, 32), row[3]) << "row " << r;
    // Each side combines its own secret with the other's public key, and both must reach the
    // shared value in the last column. That catches a mistake the two sides would not share.
    crypto_x25519(ab, sa.data(), pb);
    crypto_x25519(ba, sb.data(), pa);
    EXPECT_EQ(HexOf(ab, 32), row[4]) << "row " << r;
    EXPECT_EQ(HexOf(ba, 32), row[4]) << "row " << r;
  }
  // Points of order 1, 2, 4 and 8 (and 0): the product is the identity,
  // written as zeros over whatever the buffer held.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
  };
  // Any secret will do here: X25519 clears its low three bits, which makes it a multiple of 8 and
  // cancels every point whose order divides 8.
  const Bytes secret = BytesOfHex(rows[0][0]);
  for (const char* point : low_order) {
    uint8_t out[32];
    // The pattern proves that the zeros are written by the function and were not there before.
    std::memset(out, 0xAB, sizeof out);
    crypto_x25519(out, secret.data(), BytesOfHex(point).data());
    EXPECT_EQ(HexOf(out, 32), std::string(64, '0')) << point;
  }
}

TEST(CryptoTest, Argon2idTableAndRefusals) {
  const auto rows = ReadVectorRows("crypto/argon2id.tsv");
  ASSERT_GE(rows.size(), 6u) << "argon2id.tsv not found";
  for (size_t r = 0; r < rows.size(); r++) {
    const auto& row = rows[r];
    ASSERT_EQ(row.size(), 5u);
    const Bytes pass = BytesOfHex(row[0]), salt = BytesOfHex(row[1]);
    // The config takes the memory size before the number of passes, while the table stores them
    // the other way round, hence row[3] before row[2].
    crypto_argon2_config config = {CRYPTO_ARGON2_ID, static_cast<uint32_t>(std::stoul(row[3])),
                                   static_cast<uint32_t>(std::stoul(row[2])), 1};
    crypto_argon2_inputs inputs = {Ptr(pass), salt.data(), static_cast<uint32_t>(pass.size()),
                                   static_cast<uint32_t>(salt.size())};
    uint8_t hash[32];
    // No work area is passed in. The call can fail, so its result is checked before the hash is
    // compared.
    ASSERT_EQ(crypto_argon2(hash, 32, nullptr, config, inputs, crypto_argon2_no_extras), 0) << "row " << r;
    EXPECT_EQ(HexOf(hash, 32), row[4]) << "row " << r;
  }
  // A 7-byte salt and an unknown algorithm are refused with a zeroed hash.
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t hash[32];
  std::memset(hash, 0xAB, sizeof hash);
  // The array has 8 bytes but a length of 7 is passed, so only the salt length is wrong here. The
  // next call restores 8 and changes only the algorithm.
  EXPECT_EQ(crypto_argon2(hash, 32, nullptr, {CRYPTO_ARGON2_ID, 8, 1, 1}, {nullptr, salt, 0, 7},
                          crypto_argon2_no_extras),
            -1);
  EXPECT_EQ(HexOf(hash, 32), std::string(64, '0'));
  EXPECT_EQ(crypto_argon2(hash, 32, nullptr, {9, 8, 1, 1}, {nullptr, salt, 0, 8}, crypto_argon2_no_extras), -1);
  // Memory below 8 KiB runs as 8 KiB.
  uint8_t small[32], eight[32];
  // The two configurations differ only in memory, 1 against 8, so equal hashes show that the
  // smaller value is raised before it enters the computation. Both calls must succeed first, or
  // the comparison would say nothing.
  ASSERT_EQ(crypto_argon2(small, 32, nullptr, {CRYPTO_ARGON2_ID, 1, 1, 1}, {nullptr, salt, 0, 8},
                          crypto_argon2_no_extras),
            0);
  ASSERT_EQ(crypto_argon2(eight, 32, nullptr, {CRYPTO_ARGON2_ID, 8, 1, 1}, {nullptr, salt, 0, 8},
                          crypto_argon2_no_extras),
            0);
  EXPECT_EQ(HexOf(small, 32), HexOf(eight, 32));
}

TEST(CryptoTest, WipeZeroes) {
  uint8_t secret[40];
  std::memset(secret, 0x5A, sizeof secret);
  crypto_wipe(secret, sizeof secret);
  EXPECT_EQ(HexOf(secret, sizeof secret), std::string(80, '0'));
  // Null with length 0 must be a no-op; the check is simply that the call returns.
  crypto_wipe(nullptr, 0);
}

// The constant-time comparisons see a difference in any byte and bit.
TEST(CryptoTest, VerifyComparesEveryByte) {
  uint8_t a[32], b[32];
  // A step of 7 gives 32 different byte values, so comparing the wrong positions would not pass by
  // chance.
  for (int i = 0; i < 32; i++) a[i] = b[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(crypto_verify32(a, b), 0);
  EXPECT_EQ(crypto_verify_bytes(a, b, 32), 0);
  // Nothing to compare counts as equal.
  EXPECT_EQ(crypto_verify_bytes(a, b, 0), 0);
  for (int i = 0; i < 32; i++) {
    // The lowest and the highest bit of each byte: a comparison that dropped either end while
    // folding the differences together would fail here.
    for (int bit : {0, 7}) {
      b[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_EQ(crypto_verify32(a, b), -1) << i;
      EXPECT_EQ(crypto_verify_bytes(a, b, 32), -1) << i;
      // A length of i stops just before the changed byte, so the result must be equal again. This
      // catches a comparison that reads one byte too many.
      EXPECT_EQ(crypto_verify_bytes(a, b, static_cast<size_t>(i)), 0) << i;  // the prefix before it
      // The same flip undoes the change, so a and b differ in a single bit in each round.
      b[i] ^= static_cast<uint8_t>(1 << bit);
    }
  }
}

}  // namespace
}  // namespace kestro::test
