// Parsing, comparing and printing module versions and version requests.
#include "compiler/module_versions.h"

#include <cstdio>

namespace kestro {

namespace {

// Turns dotted version text into packed u32 values and tests them against requests.
// ParseVersionRequest reads the operator and hands each number to ParseVersion; VersionSatisfies
// then applies the result to a candidate. The first component sits in the top byte, so plain
// unsigned comparison orders versions.
bool Digit(char c) { return c >= '0' && c <= '9'; }
const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

// The mask of the top `components` bytes.
uint32_t PrefixMask(uint8_t components) {
  // Four components would shift a 32-bit value by 32, which is undefined; one component gives
  // 0xFF000000.
  if (components >= 4) return 0xFFFFFFFFu;
  return ~(0xFFFFFFFFu >> (8 * components));
}

}  // namespace

int ParseVersion(const char* text, uint32_t* out) {
  if (!text || !Digit(*text)) return 0;
  uint32_t parts[4] = {0, 0, 0, 0};
  int n = 0;
  const char* p = text;
  while (n < 4 && Digit(*p)) {
    uint32_t v = 0;
    while (Digit(*p)) {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      // Checking after each digit keeps v small enough that the multiplication cannot overflow.
      if (v > 255) return 0;
      p++;
    }
    parts[n++] = v;
    // A dot counts only before a digit, so "1.2.x" yields two components, packed as 0x01020000.
    if (*p == '.' && Digit(p[1]) && n < 4) {
      p++;
    } else {
      break;
    }
  }
  *out = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  return n;
}

int ParseVersionRequest(const char* text, VersionRequest* out) {
  if (!text || !*text) return 0;
  VersionRequest r{0, 0, 0, 0};
  const char* p = SkipBlanks(text);
  int n = 0;
  if (p[0] == '=' && p[1] != '=') {
    r.kind = 1;
    n = ParseVersion(p + 1, &r.version);
  } else if (p[0] == '<') {
    r.kind = 3;
    n = ParseVersion(SkipBlanks(p + 1), &r.version);
  } else if (p[0] == '>' && p[1] == '=') {
    p = SkipBlanks(p + 2);
    n = ParseVersion(p, &r.version);
    if (!n) return 0;
    while (*p && *p != ' ' && *p != '\t' && *p != '<') p++;
    p = SkipBlanks(p);
    if (*p == '<') {
      r.kind = 4;
      if (!ParseVersion(SkipBlanks(p + 1), &r.upper)) return 0;
    } else {
      r.kind = 2;
    }
  } else {
    r.kind = 0;
    n = ParseVersion(p, &r.version);
  }
  if (!n) return 0;
  // Counts X only; Y's component count is dropped.
  r.components = static_cast<uint8_t>(n);
  *out = r;
  return 1;
}

int VersionSatisfies(const VersionRequest& request, uint32_t v) {
  const uint32_t mask = PrefixMask(request.components);
  switch (request.kind) {
    case 0:
      return (v >> 24) == (request.version >> 24) && (v & mask) == (request.version & mask);
    case 1:
      return (v & mask) == (request.version & mask);
    case 2:
      return v >= request.version;
    case 3:
      return v < request.version;
    case 4:
      // The upper bound is exclusive, so Y at or below X matches nothing.
      return v >= request.version && v < request.upper;
    default:
      return 0;
  }
}

const char* FormatVersion(uint32_t version, char* buffer, uint64_t size) {
  std::snprintf(buffer, size, "%u.%u.%u.%u", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
                version & 0xFF);
  return buffer;
}

}  // namespace kestro
