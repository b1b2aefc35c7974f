// Trusted signer keys: the line table of the trusted-keys file (labels,
// blanks, case, comments, wrong lengths, non-hex), the 256-key limit, an
// overlong line whose tail looks like a key, and where the file is found
// (KESTRO_TRUSTED_KEYS, else $HOME/.kestro/trusted_keys, else nowhere).
#include "compiler/trusted_keys.h"

#include <sys/stat.h>

#include <array>

#include "package_fixture.h"
#include "support/vectors.h"

namespace kestro::test {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff0123456789abcdefFEDCBA9876543210";

TEST_F(PackageTest, KeyLineTable) {
  struct Case {
    std::string line;
    int ok;
    const char* label;
  };
  const std::vector<Case> cases = {
      {kKey + "   my-key  ", 1, "my-key"},
      {kKey, 1, ""},
      {kKey + "\n", 1, ""},
      {"\t  " + kKey + "\tlabel with spaces\r\n", 1, "label with spaces"},
      {kKey + " " + std::string(80, 'L'), 1, "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"},
      {kKey.substr(0, 63), 0, ""},
      {kKey + "0", 0, ""},
      {kKey.substr(0, 63) + "g", 0, ""},
      {kKey.substr(0, 63) + " 0", 0, ""},
      {"   # " + kKey, 0, ""},
      {"#" + kKey, 0, ""},
      {"", 0, ""},
      {" \t \r\n", 0, ""},
  };
  for (const Case& c : cases) {
    uint8_t key[32];
    char label[TRUSTED_KEY_LABEL_BYTES];
    EXPECT_EQ(ParseTrustedKeyLine(c.line.c_str(), key, label), c.ok) << "[" << c.line << "]";
    if (!c.ok) continue;
    EXPECT_STREQ(label, c.label) << c.line;
    EXPECT_EQ(HexOf(key, 32), "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
  }
}

// The 32 bytes of key number i.
std::array<uint8_t, 32> NumberedKey(uint32_t i) {
  std::array<uint8_t, 32> key{};
  key[0] = static_cast<uint8_t>(i);
  key[1] = static_cast<uint8_t>(i >> 8);
  key[31] = 0xA5;
  return key;
}

TEST_F(PackageTest, OnlyTheFirst256KeysCount) {
  std::string file;
  for (uint32_t i = 0; i < 300; i++) {
    const auto key = NumberedKey(i);
    file += HexOf(key.data(), 32) + " key" + std::to_string(i) + "\n";
    if (i % 50 == 0) file += "# a comment does not count\n\n";
  }
  WriteKeys(file);
  char label[TRUSTED_KEY_LABEL_BYTES];
  EXPECT_EQ(IsTrustedSigner(NumberedKey(0).data(), label), 1);
  EXPECT_STREQ(label, "key0");
  EXPECT_EQ(IsTrustedSigner(NumberedKey(255).data(), label), 1);
  EXPECT_STREQ(label, "key255");
  EXPECT_EQ(IsTrustedSigner(NumberedKey(256).data(), label), 0);
  EXPECT_STREQ(label, "");
  EXPECT_EQ(IsTrustedSigner(NumberedKey(299).data(), nullptr), 0);
}

TEST_F(PackageTest, TheTailOfAnOverlongLineIsNoKey) {
  const std::string hidden = std::string(64, 'b');
  uint8_t key[32];
  std::memset(key, 0xBB, sizeof key);
  // The reader's buffer holds 255 bytes: the key would start the second
  // piece of this line.
  WriteKeys("# " + std::string(253, 'x') + hidden + " sneaky\n");
  EXPECT_EQ(IsTrustedSigner(key, nullptr), 0);
  // The line after the long one is still read.
  WriteKeys("# " + std::string(400, 'x') + "\n" + hidden + " honest\n");
  char label[TRUSTED_KEY_LABEL_BYTES];
  EXPECT_EQ(IsTrustedSigner(key, label), 1);
  EXPECT_STREQ(label, "honest");
  // A key line with a long label keeps its key and the label's start.
  WriteKeys(hidden + " " + std::string(300, 'q') + "\n");
  EXPECT_EQ(IsTrustedSigner(key, label), 1);
  EXPECT_EQ(std::string(label), std::string(63, 'q'));
}

TEST_F(PackageTest, WhereTheKeysFileIsFound) {
  uint8_t key[32];
  std::memset(key, 0xCD, sizeof key);
  const std::string hex = HexOf(key, 32);
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home ? saved_home : "";

  // Nothing there: untrusted, silently; the empty built-in setting trusts
  // no key, the all-zero one included.
  EXPECT_EQ(IsTrustedSigner(key, nullptr), 0);
  const uint8_t zero[32] = {};
  EXPECT_EQ(IsTrustedSigner(zero, nullptr), 0);
  WriteKeys(hex + " explicit\n");
  char label[TRUSTED_KEY_LABEL_BYTES];
  EXPECT_EQ(IsTrustedSigner(key, label), 1);
  EXPECT_STREQ(label, "explicit");

  // An empty variable falls back to $HOME/.kestro/trusted_keys.
  ASSERT_EQ(mkdir((dir_ + "/.kestro").c_str(), 0700), 0);
  FILE* f = std::fopen((dir_ + "/.kestro/trusted_keys").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs((hex + " from-home\n").c_str(), f);
  std::fclose(f);
  setenv("KESTRO_TRUSTED_KEYS", "", 1);
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(IsTrustedSigner(key, label), 1);
  EXPECT_STREQ(label, "from-home");
  // No HOME, or a path of 1024 bytes or more: only the built-in signer.
  unsetenv("HOME");
  EXPECT_EQ(IsTrustedSigner(key, nullptr), 0);
  setenv("KESTRO_TRUSTED_KEYS", (dir_ + "/" + std::string(1100, 'p')).c_str(), 1);
  EXPECT_EQ(IsTrustedSigner(key, nullptr), 0);
  if (saved_home) setenv("HOME", home.c_str(), 1);
  EXPECT_TRUE(lines_.empty()) << AllLines();
}

}  // namespace
}  // namespace kestro::test
