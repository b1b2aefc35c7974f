// libFuzzer entry for the regular-expression engine (not part of the
// default build). Build it with clang against the runtime sources, for
// example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -Iinclude \
//     tests/fuzz/regex_fuzz.cpp src/lib/data/regex_compile.cpp src/lib/data/regex_match.cpp -o regex_fuzz
// An input is a pattern, a NUL byte and a text (up to its own NUL). The
// pattern is compiled and searched from every offset of the text, with the
// start filter on and off; the results must agree, lie inside the text and
// begin at or after the offset, and the capture pairs of the first match
// must lie inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/data/regex_engine.h"

using namespace kestro;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kMaxText = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t pattern_size = nul ? static_cast<size_t>(nul - data) : size;
  if (pattern_size > 600) return 0;
  char pattern[601];
  std::memcpy(pattern, data, pattern_size);
  pattern[pattern_size] = '\0';
  const uint8_t* text_data = nul ? nul + 1 : data + size;
  size_t text_size = static_cast<size_t>(data + size - text_data);
  if (text_size > kMaxText) text_size = kMaxText;
  char text[kMaxText + 1];
  std::memcpy(text, text_data, text_size);
  text[text_size] = '\0';
  const int64_t length = static_cast<int64_t>(std::strlen(text));

  const int32_t compiled = RegexCompile(pattern);
  Check(compiled == -1 || (compiled >= 1 && compiled <= 32));
  Check(RegexCompile(pattern) == compiled);

  for (int64_t offset = -1; offset <= length + 1; offset++) {
    int64_t filtered_length = -7, plain_length = -7;
    RegexSetStartFilter(true);
    const int64_t filtered = RegexSearch(pattern, text, length, offset, &filtered_length);
    RegexSetStartFilter(false);
    const int64_t plain = RegexSearch(pattern, text, length, offset, &plain_length);
    RegexSetStartFilter(true);
    Check(filtered == plain && filtered_length == plain_length);
    if (compiled < 0 || offset < 0 || offset > length) Check(filtered == -1);
    if (filtered < 0) {
      Check(filtered == -1 && filtered_length == 0);
      continue;
    }
    Check(filtered >= offset && filtered_length >= 0 && filtered + filtered_length <= length);
  }

  int64_t offsets[64];
  const int32_t pairs = RegexCapture(pattern, text, length, offsets, 32);
  int64_t first_length = 0;
  const int64_t first = RegexMatch(pattern, text, length, &first_length);
  Check((pairs < 0) == (first < 0));
  if (pairs > 0) {
    Check(pairs == compiled);
    Check(offsets[0] == first && offsets[1] == first + first_length);
    for (int32_t i = 1; i < pairs; i++) {
      const int64_t s = offsets[2 * i], e = offsets[2 * i + 1];
      Check((s == -1 && e == -1) || (offsets[0] <= s && s <= e && e <= offsets[1]));
    }
  }
  return 0;
}
