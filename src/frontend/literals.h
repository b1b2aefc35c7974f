// The quoted literals of the scanner: ordinary strings with escapes and line
// continuations, raw (triple-quoted) strings with their indentation rule,
// interpolated $"..." strings and char literals; the escape decoder; the
// splitter that cuts an interpolated string into literal parts and holes;
// and the builder of the String.Format text the parser makes of them.
#pragma once

#include <cstdint>

#include "frontend/lexer.h"
#include "frontend/token.h"

namespace kestro {

struct StringBuilder;

// Longest decoded string text, and longest raw-string content, in bytes.
inline constexpr uint32_t MAX_STRING_LITERAL_BYTES = 65536;
// Holes an interpolated string may have, and the room the parser gives the
// splitter.
inline constexpr int32_t MAX_INTERPOLATION_HOLES = 15;
inline constexpr int32_t MAX_INTERPOLATION_PARTS = 64;

// One piece of an interpolated string; every offset is into the source.
struct InterpolationPart {
  int32_t kind;          // 0 literal text, 1 hole
  int32_t start, end;    // the literal bytes, or the hole's expression bytes
  int32_t align_start;   // alignment text after a top-level ',' in the hole,
  int32_t align_end;     //   or -1
  int32_t format_start;  // format text after a top-level ':' in the hole,
  int32_t format_end;    //   or -1
};

// The string and interpolated forms of ScanToken: the literal whose opening
// '"' (or '$') is at state->pos, positioned at the given line and column.
Token ScanStringLiteral(LexerState* state, uint32_t line, uint32_t column);
Token ScanInterpolatedLiteral(LexerState* state, uint32_t line, uint32_t column);

// The char literal whose opening quote is at state->pos.
Token ScanCharLiteral(LexerState* state, uint32_t line, uint32_t column);

// Decodes the escape whose letter is at text[index] (the byte after the
// backslash; the text ends at `end`), appends its bytes to the builder and
// returns how many bytes after the backslash it used. A bad escape sets
// *message (which is never cleared) and appends nothing. for_char is 1 in a
// char literal, 0 in a string. The unknown-escape message lives in one
// static buffer until the next such escape.
uint32_t DecodeEscape(const char* text, uint32_t end, uint32_t index, StringBuilder* builder,
                      int for_char, const char** message);

// Appends the UTF-8 form of a code point; a surrogate or a value above
// U+10FFFF appends U+FFFD.
void AppendCodePoint(StringBuilder* builder, uint32_t code_point);

// Scans an interpolated string whose contents begin at `start` (just after
// $") in text[0, end). Returns the offset of the closing quote, or -1 with
// *message and *error_pos set. With parts null it only validates; otherwise
// it writes at most max_parts parts and their number into *count.
int32_t SplitInterpolated(const char* text, int32_t end, int32_t start, InterpolationPart* parts,
                          int32_t max_parts, int32_t* count, const char** message,
                          int32_t* error_pos);

// Builds the String.Format text of a split interpolated string into `out`:
// literal parts decoded (escapes, line continuations), literal "{{" and "}}"
// kept doubled and a brace that an escape produced doubled too, and each of
// the first MAX_INTERPOLATION_HOLES holes as "{N[,alignment][:format]}".
// Returns the number of holes taken; the parser parses the expressions of
// the first that many hole parts. With no hole, `out` holds the plain string
// instead, every doubled brace reduced to one. *message receives the first
// problem (bad escape, too many holes, bad alignment or format), else null;
// the text lives in a static buffer until the next call.
int32_t BuildInterpolationFormat(const char* text, const InterpolationPart* parts, int32_t count,
                                 StringBuilder* out, const char** message);

}  // namespace kestro
