// Module versions and version requests: versions are u32 values packed as
// a.b.c.d (a in the top byte, each 0..255); a request is a bare version
// (same first component, prefix match), "=X" (prefix match), ">=X", "<X" or
// ">=X <Y".
#pragma once

#include <cstdint>

namespace kestro {

struct VersionRequest {
  uint32_t kind;        // 0 bare, 1 "=", 2 ">=", 3 "<", 4 ">= <"
  uint32_t version;     // X
  uint32_t upper;       // Y (kind 4)
  uint8_t components;   // components written in X, 1..4
};

// The number of components read (1..4), or 0 when malformed.
int ParseVersion(const char* text, uint32_t* out);
// 1, or 0 when malformed.
int ParseVersionRequest(const char* text, VersionRequest* out);
int VersionSatisfies(const VersionRequest& request, uint32_t version);
// "%u.%u.%u.%u" into buffer.
const char* FormatVersion(uint32_t version, char* buffer, uint64_t size);

}  // namespace kestro
