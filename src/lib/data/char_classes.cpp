// The locale-independent character classes and case mappings: the ASCII
// class table, the generated letter ranges, the digit ranges, and the case
// rows of the Latin, Greek, Cyrillic, Armenian and full-width blocks, each
// list checked first match first.
#include "lib/data/char_classes.h"

namespace kestro {

// Answers character class, case and digit questions about single code points from constant tables
// alone, so calls need no order or setup. Code points below 128 are settled by one lookup in a bit
// table built at compile time. Above that, letters and digits are found by binary search in sorted
// ranges, while case questions scan short row lists after a cheap window test. Swapping case
// combines the set tests with the mappings, and digit values reuse the range search.
const CodePointRange CharLetterRanges[] = {
#include "lib/data/char_letter_ranges.inc"
};
// The count comes from the included list, so it follows when the list changes. The ranges must
// stay ascending and free of overlap, because FindCodePointRange searches them by halving.
const uint32_t CharLetterRangeCount = sizeof CharLetterRanges / sizeof CharLetterRanges[0];

// A row spans exactly ten code points and starts at the digit zero, which lets CharDigitValue
// subtract the row's start. ASCII digits are left out because the callers handle them first. The
// declared count must equal the number of rows: extra rows would be zero-filled, and the search's
// check against the last row would then reject real digits.
const CodePointRange CharDigitRanges[CHAR_DIGIT_RANGE_COUNT] = {
    {0x0660, 0x0669}, {0x06F0, 0x06F9}, {0x07C0, 0x07C9}, {0x0966, 0x096F}, {0x09E6, 0x09EF}, {0x0A66, 0x0A6F},
    {0x0AE6, 0x0AEF}, {0x0B66, 0x0B6F}, {0x0BE6, 0x0BEF}, {0x0C66, 0x0C6F}, {0x0CE6, 0x0CEF}, {0x0D66, 0x0D6F},
    {0x0DE6, 0x0DEF}, {0x0E50, 0x0E59}, {0x0ED0, 0x0ED9}, {0x0F20, 0x0F29}, {0x1040, 0x1049}, {0x1090, 0x1099},
    {0x17E0, 0x17E9}, {0x1810, 0x1819}, {0x1946, 0x194F}, {0x19D0, 0x19D9}, {0x1A80, 0x1A89}, {0x1A90, 0x1A99},
    {0x1B50, 0x1B59}, {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49}, {0x1C50, 0x1C59}, {0xA620, 0xA629}, {0xA8D0, 0xA8D9},
    {0xA900, 0xA909}, {0xA9D0, 0xA9D9}, {0xA9F0, 0xA9F9}, {0xAA50, 0xAA59}, {0xABF0, 0xABF9}, {0xFF10, 0xFF19},
};

namespace {

// ---- ASCII ---------------------------------------------------------------------
enum : uint8_t {
  // One bit per class, so a single mask can ask for several at once, as A_UPPER | A_LOWER does for
  // letters.
  A_UPPER = 0x1,
  A_LOWER = 0x2,
  A_DIGIT = 0x4,
  A_SPACE = 0x8,
  A_PUNCT = 0x10,
  A_XDIGIT = 0x20,
  A_PRINT = 0x40,
};

// Classes overlap: 'A' gets upper, hex digit and print, 0x1 + 0x20 + 0x40 = 0x61, while a space
// gets space and print, 0x48.
constexpr uint8_t AsciiClassOf(uint32_t c) {
  uint8_t k = 0;
  if (c >= 'A' && c <= 'Z') k |= A_UPPER;
  if (c >= 'a' && c <= 'z') k |= A_LOWER;
  if (c >= '0' && c <= '9') k |= A_DIGIT;
  if (c == ' ' || (c >= '\t' && c <= '\r')) k |= A_SPACE;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) k |= A_XDIGIT;
  if (c >= ' ' && c <= '~') k |= A_PRINT;
  // This step must come last, since it defines punctuation as visible characters that received no
  // letter or digit bit above.
  if (c >= '!' && c <= '~' && !(k & (A_UPPER | A_LOWER | A_DIGIT))) k |= A_PUNCT;
  return k;
}

struct AsciiTable {
  uint8_t k[128];
  constexpr AsciiTable() : k() {
    for (uint32_t c = 0; c < 128; c++) k[c] = AsciiClassOf(c);
  }
};
constexpr AsciiTable kAscii;

// Indexes the table without a bounds check, so callers must first make sure that c is below 128.
// True when at least one of the requested bits is set.
inline bool Ascii(uint32_t c, uint8_t bits) { return (kAscii.k[c] & bits) != 0; }

// ---- Case rows -----------------------------------------------------------------
enum Parity : uint8_t { ALL, EVEN, ODD };

// A row: code points first..last of the given parity map to c + delta, or
// to `to` when it is not zero; `to` == `first` with a zero delta marks a row
// that leaves its code points unchanged.
struct CaseRow {
  uint32_t first;
  uint32_t last;
  Parity parity;
  int32_t delta;
  // Zero means "use delta", so a row cannot map to U+0000.
  uint32_t to;
};

// Order matters for U+0130: it is even and also lies in the row 0x0100..0x0136, which would give
// 0x0131. Its own row must stay ahead of that one to give 0x0069.
constexpr CaseRow kLowerRows[] = {
    {0x00C0, 0x00D6, ALL, 0x20, 0},   {0x00D8, 0x00DE, ALL, 0x20, 0},   {0x0178, 0x0178, ALL, 0, 0x00FF},
    {0x0130, 0x0130, ALL, 0, 0x0069}, {0x0100, 0x0136, EVEN, 1, 0},     {0x0139, 0x0147, ODD, 1, 0},
    {0x014A, 0x0176, EVEN, 1, 0},     {0x0179, 0x017D, ODD, 1, 0},      {0x0391, 0x03A1, ALL, 0x20, 0},
    {0x03A3, 0x03AB, ALL, 0x20, 0},   {0x0400, 0x040F, ALL, 0x50, 0},   {0x0410, 0x042F, ALL, 0x20, 0},
    {0x0460, 0x0480, EVEN, 1, 0},     {0x04C0, 0x04C0, ALL, 0, 0x04CF}, {0x048A, 0x04BE, EVEN, 1, 0},
    {0x04C1, 0x04CD, ODD, 1, 0},      {0x04D0, 0x052E, EVEN, 1, 0},     {0x0531, 0x0556, ALL, 0x30, 0},
    {0xFF21, 0xFF3A, ALL, 0x20, 0},
};

// U+0131 must likewise precede the odd row 0x0101..0x0137, or it would become 0x0130 instead of
// 0x0049. Not all rows reverse the lower-case list: U+03C2 maps to 0x03A3, whose lower case is
// 0x03C3.
constexpr CaseRow kUpperRows[] = {
    {0x00E0, 0x00F6, ALL, -0x20, 0},  {0x00F8, 0x00FE, ALL, -0x20, 0},  {0x0131, 0x0131, ALL, 0, 0x0049},
    {0x00FF, 0x00FF, ALL, 0, 0x0178}, {0x00B5, 0x00B5, ALL, 0, 0x039C}, {0x0101, 0x0137, ODD, -1, 0},
    {0x013A, 0x0148, EVEN, -1, 0},    {0x0149, 0x0149, ALL, 0, 0x0149}, {0x014B, 0x0177, ODD, -1, 0},
    {0x017F, 0x017F, ALL, 0, 0x0053}, {0x017A, 0x017E, EVEN, -1, 0},    {0x03C2, 0x03C2, ALL, 0, 0x03A3},
    {0x03B1, 0x03C1, ALL, -0x20, 0},  {0x03C3, 0x03CB, ALL, -0x20, 0},  {0x03AC, 0x03AC, ALL, 0, 0x0386},
    {0x03AD, 0x03AD, ALL, 0, 0x0388}, {0x03AE, 0x03AE, ALL, 0, 0x0389}, {0x03AF, 0x03AF, ALL, 0, 0x038A},
    {0x03CC, 0x03CC, ALL, 0, 0x038C}, {0x03CD, 0x03CD, ALL, 0, 0x038E}, {0x03CE, 0x03CE, ALL, 0, 0x038F},
    {0x0430, 0x044F, ALL, -0x20, 0},  {0x0450, 0x045F, ALL, -0x50, 0},  {0x0461, 0x0481, ODD, -1, 0},
    {0x04CF, 0x04CF, ALL, 0, 0x04C0}, {0x048B, 0x04BF, ODD, -1, 0},     {0x04C2, 0x04CE, EVEN, -1, 0},
    {0x04D1, 0x052F, ODD, -1, 0},     {0x0561, 0x0586, ALL, -0x30, 0},  {0xFF41, 0xFF5A, ALL, -0x20, 0},
};

// Both ends are inclusive. In alternating blocks parity picks one case: 0x0101 lies within the
// even row 0x0100..0x0136 but is not held, so lowering leaves it alone.
inline bool RowHolds(const CaseRow& r, uint32_t c) {
  if (c < r.first || c > r.last) return false;
  return r.parity == ALL || (c & 1) == (r.parity == ODD ? 1u : 0u);
}

// Every case row lies in one of two windows: the alphabetic blocks from
// Latin-1 to Armenian, or the full-width Latin letters (the Georgian
// capitals of the upper-case set excepted, see kUpperSet). Code points
// outside both skip the row scan.
constexpr uint32_t kCaseLow = 0xAA, kCaseHigh = 0x587, kWideLow = 0xFF21, kWideHigh = 0xFF5A;
// Code points below kCaseLow are not filtered here; they go through the scan and match no row.
inline bool OutsideCaseWindows(uint32_t c) { return (c > kCaseHigh && c < kWideLow) || c > kWideHigh; }

// Evaluated at compile time. A row reaching outside both windows would be skipped by the early
// exit in the lookups, so the build refuses it.
template <uint32_t N>
constexpr bool RowsInWindows(const CaseRow (&rows)[N]) {
  for (const CaseRow& r : rows)
    if (!((r.first >= kCaseLow && r.last <= kCaseHigh) || (r.first >= kWideLow && r.last <= kWideHigh)))
      return false;
  return true;
}

template <uint32_t N>
uint32_t MapByRows(const CaseRow (&rows)[N], uint32_t c) {
  if (OutsideCaseWindows(c)) return c;
  for (const CaseRow& r : rows) {
    if (!RowHolds(r, c)) continue;
    // The sum is formed in signed 64 bits because delta may be negative: 0xE9 with -0x20 gives
    // 0xC9.
    return r.to ? r.to : static_cast<uint32_t>(static_cast<int64_t>(c) + r.delta);
  }
  return c;
}

// A set: the code points of its rows (the mapping fields unused). The
// upper-case set also holds the Georgian capitals U+10A0..U+10C5, U+10C7
// and U+10CD, tested apart (IsUpperCodePoint).
constexpr CaseRow kUpperSet[] = {
    {0x00C0, 0x00D6, ALL, 0, 0}, {0x00D8, 0x00DE, ALL, 0, 0}, {0x0178, 0x0178, ALL, 0, 0},
    {0x0100, 0x0136, EVEN, 0, 0}, {0x014A, 0x0176, EVEN, 0, 0}, {0x0139, 0x0147, ODD, 0, 0},
    {0x0179, 0x017D, ODD, 0, 0}, {0x0391, 0x03A1, ALL, 0, 0}, {0x03A3, 0x03AB, ALL, 0, 0},
    {0x0400, 0x042F, ALL, 0, 0}, {0x0460, 0x0480, EVEN, 0, 0}, {0x048A, 0x04C0, EVEN, 0, 0},
    {0x04D0, 0x052E, EVEN, 0, 0}, {0x04C1, 0x04CD, ODD, 0, 0}, {0x0531, 0x0556, ALL, 0, 0},
    {0xFF21, 0xFF3A, ALL, 0, 0},
};

// Wider than the upper-case mapping: U+00AA, U+00BA, U+00DF, U+0138 and U+0587 count as lower case
// but have no row in kUpperRows, so ToUpperCodePoint returns them unchanged.
constexpr CaseRow kLowerSet[] = {
    {0x00AA, 0x00AA, ALL, 0, 0}, {0x00B5, 0x00B5, ALL, 0, 0}, {0x00BA, 0x00BA, ALL, 0, 0},
    {0x00DF, 0x00F6, ALL, 0, 0}, {0x00F8, 0x00FF, ALL, 0, 0}, {0x0101, 0x0137, ODD, 0, 0},
    {0x014B, 0x0177, ODD, 0, 0}, {0x0138, 0x0138, ALL, 0, 0}, {0x013A, 0x0148, EVEN, 0, 0},
    {0x017A, 0x017E, EVEN, 0, 0}, {0x0149, 0x0149, ALL, 0, 0}, {0x017F, 0x017F, ALL, 0, 0},
    {0x03AC, 0x03AF, ALL, 0, 0}, {0x03B1, 0x03CE, ALL, 0, 0}, {0x0430, 0x045F, ALL, 0, 0},
    {0x0461, 0x0481, ODD, 0, 0}, {0x048B, 0x04BF, ODD, 0, 0}, {0x04CF, 0x052F, ODD, 0, 0},
    {0x04C2, 0x04CE, EVEN, 0, 0}, {0x0561, 0x0587, ALL, 0, 0}, {0xFF41, 0xFF5A, ALL, 0, 0},
};

static_assert(RowsInWindows(kLowerRows) && RowsInWindows(kUpperRows) && RowsInWindows(kLowerSet) &&
              RowsInWindows(kUpperSet));

template <uint32_t N>
bool InSet(const CaseRow (&rows)[N], uint32_t c) {
  for (const CaseRow& r : rows)
    if (RowHolds(r, c)) return true;
  return false;
}

// The Latin-1 letters above ASCII: U+00AA, U+00B5, U+00BA, U+00C0..U+00FF
// without U+00D7 and U+00F7.
inline bool Latin1Letter(uint32_t c) {
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7);
}

}  // namespace

// Returns the index of the row holding c, or -1. In the digit table, 0x06F5 probes rows 17, 8, 3
// and then 1, whose range 0x06F0..0x06F9 holds it.
int32_t FindCodePointRange(const CodePointRange* table, uint32_t rows, uint32_t c) {
  // The empty test must come first, as the other two read the first and last rows.
  if (rows == 0 || c < table[0].first || c > table[rows - 1].last) return -1;
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(rows) - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    if (table[mid].first > c) {
      hi = mid - 1;
    } else if (table[mid].last >= c) {
      return static_cast<int32_t>(mid);
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

uint32_t ToLowerCodePoint(uint32_t c) {
  if (c < 128) return Ascii(c, A_UPPER) ? c + 0x20 : c;
  return MapByRows(kLowerRows, c);
}

uint32_t ToUpperCodePoint(uint32_t c) {
  if (c < 128) return Ascii(c, A_LOWER) ? c - 0x20 : c;
  return MapByRows(kUpperRows, c);
}

bool IsUpperCodePoint(uint32_t c) {
  if (c < 128) return Ascii(c, A_UPPER);
  // This must run before the window test, which would reject the whole block. These capitals have
  // no row in kLowerRows, so ToLowerCodePoint and CharSwapCase return them unchanged.
  if (c >= 0x10A0 && c <= 0x10CD) return c <= 0x10C5 || c == 0x10C7 || c == 0x10CD;  // Georgian capitals
  return !OutsideCaseWindows(c) && InSet(kUpperSet, c);
}
bool IsLowerCodePoint(uint32_t c) { return c < 128 ? Ascii(c, A_LOWER) : !OutsideCaseWindows(c) && InSet(kLowerSet, c); }

bool CharIsAlpha(uint32_t c) {
  if (c < 128) return Ascii(c, A_UPPER | A_LOWER);
  // Latin-1 is decided here without consulting the generated ranges, so changes to that list
  // cannot affect code points below 0x100.
  if (c < 0x100) return Latin1Letter(c);
  return FindCodePointRange(CharLetterRanges, CharLetterRangeCount, c) >= 0;
}

bool CharIsDigit(uint32_t c) {
  if (c < 128) return Ascii(c, A_DIGIT);
  return FindCodePointRange(CharDigitRanges, CHAR_DIGIT_RANGE_COUNT, c) >= 0;
}

bool CharIsAlNum(uint32_t c) { return CharIsAlpha(c) || CharIsDigit(c); }

bool CharIsSpace(uint32_t c) {
  if (c < 128) return Ascii(c, A_SPACE);
  switch (c) {
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not a space here. Nor is
      // U+0085, although CharIsNewline accepts it.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool CharIsPunct(uint32_t c) { return c < 128 && Ascii(c, A_PUNCT); }
bool CharIsXDigit(uint32_t c) { return c < 128 && Ascii(c, A_XDIGIT); }
// Exactly the complement of CharIsControl. Above 0x9F nothing is looked up, so unassigned code
// points count as printable too.
bool CharIsPrint(uint32_t c) { return c < 128 ? Ascii(c, A_PRINT) : c >= 0xA0; }
bool CharIsControl(uint32_t c) { return c < 32 || (c >= 127 && c <= 159); }
bool CharIsNewline(uint32_t c) { return (c >= 10 && c <= 13) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Swapping twice need not restore the input: U+03C2 becomes U+03A3, which then becomes U+03C3.
uint32_t CharSwapCase(uint32_t c) {
  if (IsUpperCodePoint(c)) return ToLowerCodePoint(c);
  if (IsLowerCodePoint(c)) return ToUpperCodePoint(c);
  return c;
}

// Gives 0 to 9, or -1 when c is not a digit; U+0663 in the row starting at U+0660 gives 3.
int32_t CharDigitValue(uint32_t c) {
  if (c < 128) return Ascii(c, A_DIGIT) ? static_cast<int32_t>(c - '0') : -1;
  const int32_t row = FindCodePointRange(CharDigitRanges, CHAR_DIGIT_RANGE_COUNT, c);
  return row < 0 ? -1 : static_cast<int32_t>(c - CharDigitRanges[row].first);
}

// The number of bytes c takes in UTF-8; U+20AC takes 3. The value is not validated: surrogates
// give 3, and anything from 0x10000 up gives 4.
int32_t CharUtf8Length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace kestro
