// Digests from Python 3's hashlib and hmac for the Hash and Crypto module
// tests: the cases go to a temporary file, digest_reference.py answers one
// hex digest a line. Child processes do not run under qemu-user, so the
// callers skip there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/vectors.h"

namespace kestro::test {

struct DigestCase {
  std::string algorithm;  // sha1, sha512, hmac-sha1, hmac-sha256, hmac-sha512
  Bytes key;
  Bytes message;
};

inline bool UnderEmulator() { return std::getenv("KESTRO_UNDER_EMULATOR") != nullptr; }

// Random bytes of the given length from a seeded generator.
inline Bytes RandomCaseBytes(std::mt19937& gen, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// The reference digest of every case, in order; empty (with a failure
// recorded) when Python could not answer.
inline std::vector<std::string> ReferenceDigests(const std::vector<DigestCase>& cases) {
  char path[] = "/tmp/kestro-digests-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  FILE* input = fdopen(fd, "w");
  for (const DigestCase& c : cases) {
    std::fprintf(input, "%s %s %s\n", c.algorithm.c_str(), c.key.empty() ? "-" : HexOf(c.key).c_str(),
                 c.message.empty() ? "-" : HexOf(c.message).c_str());
  }
  std::fclose(input);
  const std::string command = "python3 " KESTRO_SOURCE_DIR "/tests/unit/lib/data/digest_reference.py " + std::string(path);
  FILE* reference = popen(command.c_str(), "r");
  std::vector<std::string> out;
  if (reference) {
    char line[512];
    while (std::fgets(line, sizeof line, reference)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      out.push_back(s);
    }
    EXPECT_EQ(pclose(reference), 0) << command;
  }
  std::remove(path);
  EXPECT_EQ(out.size(), cases.size()) << command;
  if (out.size() != cases.size()) out.clear();
  return out;
}

}  // namespace kestro::test
