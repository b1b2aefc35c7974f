// Package signatures and the signer policy: the status table (unsigned,
// stripped, unsupported, tampered anywhere, untrusted, trusted with and
// without a label) with the lines each logs and whether it loads, with the
// require-signed option off and on.
#include "compiler/package_signature.h"

#include "compiler/trusted_keys.h"
#include "package_fixture.h"

namespace kestro::test {
namespace {

// Status asks for the verdict on the signature alone, while Loads shows what the policy makes of
// it. The images hold just two constants, which keeps the test that flips each byte short.
class SignatureTest : public PackageTest {
 protected:
  std::vector<uint8_t> Unsigned() { return ImageWithConstants({StringRecord("payload"), IntRecord(42)}); }
  std::vector<uint8_t> SignedBy(const TestSigner& signer) {
    std::vector<uint8_t> image = Unsigned();
    SignImage(image, signer);
    return image;
  }
  // Parses the header and then verifies the whole image against it. The key and label are copied
  // out only when the caller passes strings for them.
  SignatureStatus Status(const std::vector<uint8_t>& image, std::string* hex = nullptr, std::string* label = nullptr) {
    BytecodeHeader header;
    // The tests also pass images with altered header bytes, so the header reader must still return
    // 1 for those and leave the verdict to the signature check.
    EXPECT_EQ(ReadBytecodeHeader(image.data(), image.size(), &header), 1);
    // Room for a 32-byte key as 64 hex digits and the terminator. Both buffers start as "junk" so
    // that an empty result proves the verifier wrote them.
    char hex_out[65] = "junk";
    char label_out[TRUSTED_KEY_LABEL_BYTES] = "junk";
    SignatureStatus s = VerifyPackageSignature(image.data(), image.size(), &header, hex_out, label_out);
    if (hex) *hex = hex_out;
    if (label) *label = label_out;
    return s;
  }
};

TEST_F(SignatureTest, StatusAndPolicyTable) {
  const TestSigner trusted(1), stranger(2), unnamed(3);
  // The key file exercises the parser too: a comment line, a label with spaces around it that must
  // be reported as "my-key", and a key with no label, reported as "unnamed".
  WriteKeys("# signers\n" + trusted.Hex() + "   my-key  \n" + unnamed.Hex() + "\n");
  SetOption(VM_OPTION_DETAIL, true);

  std::vector<uint8_t> stripped = Unsigned();
  // One non-zero byte at the end of the signature field is enough to tell a stripped package from
  // one that was never signed, so the whole field has to be examined.
  stripped[HEADER_SIGNATURE_OFFSET + 63] = 1;
  std::vector<uint8_t> stripped_key = Unsigned();
  // The same for the key field alone, with the signature left as zeros.
  stripped_key[HEADER_SIGNER_KEY_OFFSET] = 1;
  std::vector<uint8_t> scheme_one = SignedBy(trusted);
  // The key and signature stay in place, so the verdict has to come from the scheme number before
  // the signature is judged.
  scheme_one[HEADER_SIG_ALG_OFFSET] = 1;
  std::vector<uint8_t> reserved_tail = SignedBy(trusted);
  reserved_tail[HEADER_SIGNATURE_END + 5] ^= 0x40;  // the 12 reserved bytes are hashed too
  std::vector<uint8_t> version = SignedBy(trusted);
  version[4] ^= 1;  // module_version
  std::vector<uint8_t> key_swapped = SignedBy(trusted);
  // The signature was made with another key, so the result must be INVALID; UNTRUSTED is kept for
  // signatures that do verify.
  std::memcpy(&key_swapped[HEADER_SIGNER_KEY_OFFSET], stranger.public_key, 32);

  const std::string invalid = "Package signature is INVALID - file may be tampered or corrupt";
  const std::string hint = "  Sign it with a trusted key, or drop --require-signed.";
  // Index 0 of both arrays is for require-signed off and index 1 for on. A line may be a fragment
  // of the logged text, such as "STRIPPED".
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    SignatureStatus status;
    bool loads[2];  // require-signed off, on
    std::vector<std::string> lines[2];
  };
  // The option changes the outcome just for unsigned and untrusted packages. Stripped, unsupported
  // and invalid ones are refused even with it off, and trusted ones load either way.
  const std::vector<Case> cases = {
      {"unsigned", Unsigned(), SIGNATURE_UNSIGNED, {true, false}, {{}, {"Package is unsigned", hint}}},
      {"stripped signature", stripped, SIGNATURE_STRIPPED, {false, false},
       {{"Package signature was STRIPPED - sig_alg is cleared but the public key and signature are still present"},
        {"Package signature was STRIPPED - sig_alg is cleared but the public key and signature are still present"}}},
      {"stripped key", stripped_key, SIGNATURE_STRIPPED, {false, false}, {{"STRIPPED"}, {"STRIPPED"}}},
      {"sig_alg 1", scheme_one, SIGNATURE_UNSUPPORTED, {false, false},
       {{"Package uses an unsupported signature scheme (sig_alg=1) - recompile and re-sign with this toolchain"},
        {"(sig_alg=1)"}}},
      {"reserved tail changed", reserved_tail, SIGNATURE_INVALID, {false, false}, {{invalid}, {invalid}}},
      {"module version changed", version, SIGNATURE_INVALID, {false, false}, {{invalid}, {invalid}}},
      {"key swapped", key_swapped, SIGNATURE_INVALID, {false, false}, {{invalid}, {invalid}}},
      {"untrusted", SignedBy(stranger), SIGNATURE_UNTRUSTED, {true, false},
       {{"Package signature valid (untrusted signer " + stranger.Hex() + ")"},
        {"Package signed by untrusted key " + stranger.Hex(), hint}}},
      {"trusted", SignedBy(trusted), SIGNATURE_TRUSTED, {true, true},
       {{"Package signature trusted: my-key (" + trusted.Hex() + ")"},
        {"Package signature trusted: my-key (" + trusted.Hex() + ")"}}},
      {"trusted unnamed", SignedBy(unnamed), SIGNATURE_TRUSTED, {true, true},
       {{"Package signature trusted: unnamed (" + unnamed.Hex() + ")"},
        {"Package signature trusted: unnamed (" + unnamed.Hex() + ")"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Status(c.image), c.status) << c.name;
    for (int require = 0; require < 2; require++) {
      SetOption(VM_OPTION_REQUIRE_SIGNED, require == 1);
      EXPECT_EQ(Loads(c.image), c.loads[require]) << c.name << ", require-signed " << require;
      // The exact number of lines catches extra output, which the search for expected lines below
      // would miss.
      EXPECT_EQ(lines_.size(), c.lines[require].size()) << c.name << ", require-signed " << require << "\n"
                                                        << AllLines();
      for (const std::string& line : c.lines[require])
        EXPECT_EQ(CountLines(line), 1) << c.name << ", require-signed " << require << ": " << line << "\n"
                                       << AllLines();
    }
  }
}

TEST_F(SignatureTest, ValidSignatureReportsKeyAndLabel) {
  const TestSigner signer(9);
  std::string hex, label;
  // No key has been written yet, so a valid signature is untrusted: the signer's key is reported
  // but the label is empty.
  EXPECT_EQ(Status(SignedBy(signer), &hex, &label), SIGNATURE_UNTRUSTED);
  EXPECT_EQ(hex, signer.Hex());
  EXPECT_EQ(label, "");
  // Written after the first check, so the next one passes only if the new key list is seen.
  WriteKeys(signer.Hex() + " release team\n");
  EXPECT_EQ(Status(SignedBy(signer), &hex, &label), SIGNATURE_TRUSTED);
  EXPECT_EQ(label, "release team");
  // An invalid one names nobody.
  std::vector<uint8_t> bad = SignedBy(signer);
  // The strings still hold the key and label from the call above, so finding them empty afterwards
  // shows that a failed check clears both.
  bad.back() ^= 1;
  EXPECT_EQ(Status(bad, &hex, &label), SIGNATURE_INVALID);
  EXPECT_EQ(hex, "");
  EXPECT_EQ(label, "");
}

TEST_F(SignatureTest, AFlippedByteAnywhereBreaksTheSignature) {
  const TestSigner signer(5);
  WriteKeys(signer.Hex() + " k\n");
  const std::vector<uint8_t> good = SignedBy(signer);
  // Establishes that the unchanged image is trusted, so each failure below is due to the flipped
  // bit.
  ASSERT_EQ(Status(good), SIGNATURE_TRUSTED);
  for (size_t i = 0; i < good.size(); i++) {
    // A fresh copy each time, so that exactly one bit differs from the signed image.
    std::vector<uint8_t> image = good;
    image[i] ^= 0x01;
    const SignatureStatus s = Status(image);
    // Changing the scheme number is reported as unsupported, because the signature can't be judged
    // under an unknown scheme. Flips in the key field must give INVALID, not UNTRUSTED.
    if (i == HEADER_SIG_ALG_OFFSET) EXPECT_EQ(s, SIGNATURE_UNSUPPORTED) << "byte " << i;
    else EXPECT_EQ(s, SIGNATURE_INVALID) << "byte " << i;
    EXPECT_FALSE(Loads(image)) << "byte " << i;
  }
}

TEST_F(SignatureTest, SignedImageShorterThanHeaderIsInvalid) {
  const TestSigner signer(4);
  const std::vector<uint8_t> image = SignedBy(signer);
  BytecodeHeader header;
  ASSERT_EQ(ReadBytecodeHeader(image.data(), image.size(), &header), 1);
  // The header was parsed from the full image, so the verifier must check the length it is given
  // itself. The 32-byte key, 64-byte signature and 12 reserved bytes already take 108 bytes, more
  // than the 100 passed. The null arguments show that both outputs are optional.
  EXPECT_EQ(VerifyPackageSignature(image.data(), 100, &header, nullptr, nullptr), SIGNATURE_INVALID);
}

}  // namespace
}  // namespace kestro::test
