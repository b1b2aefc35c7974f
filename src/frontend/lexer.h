// The scanner: Kestro source bytes to tokens, one per call, for the parser.
// Also the literal readers that other parts apply to token and node texts:
// ParseIntLiteral, ParseFloatLiteral and DecodeUtf8.
//
// The scanner never stops on bad input: each lexical error comes back as a
// TOKEN_ERROR whose text is the message, with the scanner already past the
// bad construct. A LexerState is a plain record; copying it and scanning the
// copy is how the parser peeks ahead.
#pragma once

#include <cstdint>

#include "frontend/token.h"

namespace kestro {

// Longest identifier, keyword word or number token, in bytes.
inline constexpr uint32_t MAX_IDENTIFIER_BYTES = 1024;
// Longest message text of an error token, in bytes.
inline constexpr uint32_t MAX_ERROR_MESSAGE_BYTES = 199;

struct LexerState {
  const char* source;    // the text; never owned, never modified
  uint32_t pos;          // offset of the next byte to read
  uint32_t length;       // end of the text (of the slice for a sub-scanner)
  uint32_t line;         // 1-based
  uint32_t column;       // 1-based, in bytes
  uint32_t token_start;  // offset where the token being scanned begins
  int32_t bidi_offset;   // first bidirectional control character, or -1
};

// Starts a scanner over a NUL-terminated text. A byte-order mark is skipped
// (the column stays 1); the offset of the first bidirectional control
// character anywhere in the text is recorded for a one-time report.
void InitLexer(LexerState* state, const char* text);

// A scanner over text[start, end), beginning at the given line and column
// (the parser's scanner for one interpolation hole).
void InitSubLexer(LexerState* state, const char* text, uint32_t start, uint32_t end, uint32_t line,
                  uint32_t column);

// The next token. After the end it keeps returning TOKEN_EOF.
Token ScanToken(LexerState* state);

// A TOKEN_ERROR at the given line and column whose text is the message, cut
// to MAX_ERROR_MESSAGE_BYTES. It spans [token_start, pos) and ends at the
// scanner's current line and column.
Token MakeErrorToken(LexerState* state, uint32_t line, uint32_t column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Frees a token's text and sets it to null; nothing for a null text.
void FreeTokenText(Token* token);

// Consumes a run of digits and '_' of a radix-prefixed literal (radix 2, 8 or
// 16; for 2 and 8 every decimal digit is taken so that a wrong one is
// reported). `last_was_digit` stands for the byte before the run. Returns
// the first message found, or null; counts the digits and records whether a
// separator was seen.
const char* ScanDigits(LexerState* state, int radix, int last_was_digit, int* underscore_seen,
                       int* digit_count);

// The code point of the UTF-8 sequence at text (lenient: no check for
// overlong forms or surrogates). Null gives 0; a byte that begins no
// multi-byte sequence is returned as its value; a bad continuation gives 0.
uint32_t DecodeUtf8(const char* text);

// The signed 64-bit value of an integer text: an optional sign, an optional
// 0b/0o/0x prefix (either case) and at least one digit of that radix, with
// nothing else. Returns 1 and stores the value, or 0 (value untouched) for
// an invalid or out-of-range text.
int ParseIntLiteral(const char* text, int64_t* value);

// The value of a float text, read the same way whatever the process locale
// and whatever the text's length. errno is set to ERANGE on overflow (the
// result is an infinity) and on underflow, as strtod does. Null gives 0.0.
double ParseFloatLiteral(const char* text);

// ---- Helpers shared by the scanner and the literal scanners ----------------

// A token of the kind at the given line and column, spanning
// [token_start, pos) and ending at the scanner's current line and column.
Token MakeLexerToken(LexerState* state, uint32_t kind, uint32_t line, uint32_t column, char* text);

// An accounted, NUL-terminated copy of n bytes (null when memory runs out).
char* CopyTokenText(const char* bytes, uint32_t n);

// Moves the scanner forward to `target` (at most the end), counting lines.
void AdvanceLexerTo(LexerState* state, uint32_t target);

}  // namespace kestro
