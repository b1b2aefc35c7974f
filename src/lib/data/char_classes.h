// Character classes and case mappings of single code points, independent of
// the process's locale: the fixed ASCII classes, the letter and digit range
// tables of the Basic Multilingual Plane, the upper- and lower-case sets and
// the code-point case mappings. The Char module, the String module's UTF-8
// case entries and compiled code's character helpers all go through this
// one interface. Pure functions over immutable tables; any thread.
#pragma once

#include <cstdint>

namespace kestro {

// An inclusive range of code points.
struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

// Letters (categories Lu, Ll, Lt, Lm, Lo) of U+0100..U+FFFF, sorted and
// disjoint.
extern const CodePointRange CharLetterRanges[];
extern const uint32_t CharLetterRangeCount;
// The 36 decimal-digit runs above ASCII in the BMP, each exactly the ten
// digits of one script, so `first` is its zero.
inline constexpr uint32_t CHAR_DIGIT_RANGE_COUNT = 36;
extern const CodePointRange CharDigitRanges[CHAR_DIGIT_RANGE_COUNT];

// The row of a sorted table holding c, by bisection; -1 for none.
int32_t FindCodePointRange(const CodePointRange* table, uint32_t rows, uint32_t c);

// Case mappings: ASCII letters by the fixed table, the listed scripts above
// 127 by their rows; any other code point comes back unchanged.
uint32_t ToLowerCodePoint(uint32_t c);
uint32_t ToUpperCodePoint(uint32_t c);
// The upper- and lower-case sets (not the same thing as "has a mapping":
// the Georgian capitals are upper case and map to themselves).
bool IsUpperCodePoint(uint32_t c);
bool IsLowerCodePoint(uint32_t c);

bool CharIsAlpha(uint32_t c);
bool CharIsDigit(uint32_t c);
bool CharIsAlNum(uint32_t c);
bool CharIsSpace(uint32_t c);
bool CharIsPunct(uint32_t c);   // ASCII punctuation only
bool CharIsXDigit(uint32_t c);  // ASCII hexadecimal digits only
bool CharIsPrint(uint32_t c);
bool CharIsControl(uint32_t c);
bool CharIsNewline(uint32_t c);
// To the other case when in one of the case sets, else unchanged.
uint32_t CharSwapCase(uint32_t c);
// 0..9 for a decimal digit of any script in the tables, else -1.
int32_t CharDigitValue(uint32_t c);
// UTF-8 length the code point would take, without a validity test.
int32_t CharUtf8Length(uint32_t c);

}  // namespace kestro
