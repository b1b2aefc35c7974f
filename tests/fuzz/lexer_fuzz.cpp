// libFuzzer entry for the scanner (not part of the default build). Build it
// with clang against the runtime sources, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -Iinclude \
//     tests/fuzz/lexer_fuzz.cpp $(find src -name '*.cpp') -o lexer_fuzz -lpthread -ldl -lm
// Each input is scanned to the end; every interpolated string is also split,
// turned into format text and its holes scanned, as the parser does. A token
// that makes no progress, a position that moves backwards or a scan that
// never reaches the end aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/string_builder.h"
#include "frontend/lexer.h"
#include "frontend/literals.h"

using namespace kestro;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ScanHoles(const char* text, const Token& token, uint32_t length) {
  InterpolationPart parts[MAX_INTERPOLATION_PARTS];
  int32_t count = 0;
  const char* message = nullptr;
  int32_t error_pos = 0;
  int32_t close = SplitInterpolated(text, static_cast<int32_t>(token.end), static_cast<int32_t>(token.start) + 2,
                                    parts, MAX_INTERPOLATION_PARTS, &count, &message, &error_pos);
  if (close < 0) {
    Check(message != nullptr);
    return;
  }
  Check(close == static_cast<int32_t>(token.end) - 1);
  StringBuilder sb;
  StringBuilderInit(&sb, 0);
  BuildInterpolationFormat(text, parts, count, &sb, &message);
  StringBuilderFree(&sb);
  for (int32_t i = 0; i < count; i++) {
    if (parts[i].kind != 1) continue;
    Check(parts[i].start <= parts[i].end && parts[i].end < static_cast<int32_t>(token.end));
    LexerState hole;
    InitSubLexer(&hole, text, static_cast<uint32_t>(parts[i].start), static_cast<uint32_t>(parts[i].end), token.line,
                 token.column);
    for (uint32_t n = 0;; n++) {
      Check(n <= length + 2);
      Token t = ScanToken(&hole);
      Check(t.end <= static_cast<uint32_t>(parts[i].end));
      uint32_t kind = t.kind;
      FreeTokenText(&t);
      if (kind == TOKEN_EOF) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (!text) return 0;
  std::memcpy(text, data, size);
  text[size] = '\0';  // the scanner reads up to the first NUL
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));

  LexerState state;
  InitLexer(&state, text);
  uint32_t previous_end = 0;
  uint32_t previous_line = 1;
  bool first = true;
  for (uint32_t n = 0;; n++) {
    Check(n <= length + 2);  // every token but the end and the one-time report consumes a byte
    Token t = ScanToken(&state);
    bool report = first && t.kind == TOKEN_ERROR && t.start == t.end;
    first = false;
    Check(t.start <= t.end && t.end <= length && t.end == state.pos);
    Check(t.start >= previous_end);
    if (!report) {
      Check(t.kind == TOKEN_EOF || t.start < t.end);
      Check(t.line >= previous_line && t.end_line >= t.line);
      previous_line = t.end_line;
      previous_end = t.end;
    }
    if (t.kind == TOKEN_INTERPOLATED_STRING) ScanHoles(text, t, length);
    uint32_t kind = t.kind;
    FreeTokenText(&t);
    if (kind == TOKEN_EOF) {
      Check(state.pos == length);
      break;
    }
  }
  std::free(text);
  return 0;
}
