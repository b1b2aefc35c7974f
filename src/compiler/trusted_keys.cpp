// Trusted package signers: the built-in key from the build settings, the
// trusted-keys file's line format and its lookup. A line longer than the
// 255-byte read buffer is judged by its first 255 bytes and the rest of it
// is dropped, so that no tail of a long line is ever read as a key line of
// its own.
#include "compiler/trusted_keys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtin_signer.h"

namespace kestro {
namespace {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares all 32 bytes without an early exit.
bool SameKey(const uint8_t a[32], const uint8_t b[32]) {
  uint64_t diff = 0;
  for (int i = 0; i < 4; i++) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

void CopyLabel(char* out, const char* label) {
  if (!out) return;
  const size_t n = strnlen(label, TRUSTED_KEY_LABEL_BYTES - 1);
  std::memcpy(out, label, n);
  out[n] = '\0';
}

// The trusted-keys file's path into buffer; false when neither variable
// gives one or the path would be 1024 bytes or more.
bool TrustedKeysPath(char* buffer, size_t size) {
  const char* explicit_path = std::getenv("KESTRO_TRUSTED_KEYS");
  int n;
  if (explicit_path && *explicit_path) {
    n = std::snprintf(buffer, size, "%s", explicit_path);
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return false;
    n = std::snprintf(buffer, size, "%s/.kestro/%s", home, "trusted_keys");
  }
  return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

int DecodeKeyHex(const char* text, uint64_t length, uint8_t key[32]) {
  if (!text || length != 64) return 0;
  for (int i = 0; i < 32; i++) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 1;
}

int ParseTrustedKeyLine(const char* line, uint8_t key[32], char label[TRUSTED_KEY_LABEL_BYTES]) {
  label[0] = '\0';
  const char* start = line;
  while (IsBlank(*start)) start++;
  const char* end = start + std::strlen(start);
  while (end > start && (IsBlank(end[-1]) || end[-1] == '\r' || end[-1] == '\n')) end--;
  if (end == start || *start == '#') return 0;
  const char* token_end = start;
  while (token_end < end && !IsBlank(*token_end)) token_end++;
  if (!DecodeKeyHex(start, static_cast<uint64_t>(token_end - start), key)) return 0;
  const char* text = token_end;
  while (text < end && IsBlank(*text)) text++;
  size_t n = static_cast<size_t>(end - text);
  if (n > TRUSTED_KEY_LABEL_BYTES - 1) n = TRUSTED_KEY_LABEL_BYTES - 1;
  std::memcpy(label, text, n);
  label[n] = '\0';
  return 1;
}

int IsTrustedSigner(const uint8_t key[32], char* label_out) {
  if (label_out) label_out[0] = '\0';
  uint8_t builtin[32];
  if (DecodeKeyHex(KESTRO_BUILTIN_SIGNER_KEY_HEX, sizeof(KESTRO_BUILTIN_SIGNER_KEY_HEX) - 1, builtin) &&
      SameKey(builtin, key)) {
    CopyLabel(label_out, KESTRO_BUILTIN_SIGNER_LABEL_TEXT);
    return 1;
  }

  char path[TRUSTED_KEYS_PATH_MAX];
  if (!TrustedKeysPath(path, sizeof path)) return 0;
  FILE* file = std::fopen(path, "r");
  if (!file) return 0;
  char line[256];
  uint32_t keys = 0;
  int trusted = 0;
  while (keys < TRUSTED_KEYS_MAX && std::fgets(line, sizeof line, file)) {
    const size_t length = std::strlen(line);
    if (length == sizeof line - 1 && line[length - 1] != '\n') {
      // The rest of an overlong line belongs to it, not to the next line.
      int c;
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
    }
    uint8_t listed[32];
    char label[TRUSTED_KEY_LABEL_BYTES];
    if (!ParseTrustedKeyLine(line, listed, label)) continue;
    keys++;
    if (SameKey(listed, key)) {
      CopyLabel(label_out, label);
      trusted = 1;
      break;
    }
  }
  std::fclose(file);
  return trusted;
}

}  // namespace kestro
