// What the regex tests share: the capture pairs of a pattern's first match
// as compact text.
#pragma once

#include <cstdint>
#include <string>

#include "lib/data/regex_engine.h"

namespace kestro::test {

// "s,e s,e ..." for the whole match and each group (-1,-1 for a group that
// did not take part); "none" when there is no match.
inline std::string RegexCaptureText(const std::string& pattern, const std::string& text) {
  int64_t offsets[64];
  const int32_t pairs = RegexCapture(pattern.c_str(), text.data(), static_cast<int64_t>(text.size()), offsets, 32);
  if (pairs < 0) return "none";
  std::string out;
  for (int32_t i = 0; i < pairs; i++) {
    if (i) out += " ";
    out += std::to_string(offsets[2 * i]) + "," + std::to_string(offsets[2 * i + 1]);
  }
  return out;
}

}  // namespace kestro::test
