// The scanner: blanks and nesting comments, words and keywords, number
// literals, operators and punctuation, the one-time report of a
// bidirectional control character; and the number and char-text readers
// (ParseIntLiteral, ParseFloatLiteral, DecodeUtf8). Quoted literals are
// handed to the literal scanners of literals.cpp.
#include "frontend/lexer.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "core/alloc.h"
#include "core/utf8.h"
#include "frontend/literals.h"

namespace kestro {

namespace {

// ---- byte classes -----------------------------------------------------------

enum : uint8_t {
  CLASS_ALPHA = 0x1,       // A-Z a-z
  CLASS_DIGIT = 0x2,       // 0-9
  CLASS_UNDERSCORE = 0x4,  // _
  CLASS_HEX = 0x8,         // 0-9 A-F a-f
  // The line feed has no class bit: crossing one must also raise the line number and reset the
  // column, so SkipBlanksAndComments gives it a branch of its own.
  CLASS_BLANK = 0x10,      // tab, vertical tab, form feed, carriage return, space
};
constexpr uint8_t CLASS_WORD = CLASS_ALPHA | CLASS_DIGIT | CLASS_UNDERSCORE;

struct ByteClasses {
  uint8_t of[256];
};

// Bits are or-ed in because a byte can belong to several classes: '7' ends up as 0x2 | 0x8 = 0xA
// and 'f' as 0x1 | 0x8 = 0x9. Bytes from 0x80 up keep 0, so non-ASCII text can neither start nor
// continue a word.
constexpr ByteClasses MakeByteClasses() {
  ByteClasses t{};
  for (int c = 'A'; c <= 'Z'; c++) t.of[c] |= CLASS_ALPHA;
  for (int c = 'a'; c <= 'z'; c++) t.of[c] |= CLASS_ALPHA;
  for (int c = '0'; c <= '9'; c++) t.of[c] |= CLASS_DIGIT | CLASS_HEX;
  for (int c = 'A'; c <= 'F'; c++) t.of[c] |= CLASS_HEX;
  for (int c = 'a'; c <= 'f'; c++) t.of[c] |= CLASS_HEX;
  t.of[static_cast<int>('_')] |= CLASS_UNDERSCORE;
  t.of[static_cast<int>('\t')] |= CLASS_BLANK;
  t.of[0x0B] |= CLASS_BLANK;
  t.of[0x0C] |= CLASS_BLANK;
  t.of[static_cast<int>('\r')] |= CLASS_BLANK;
  t.of[static_cast<int>(' ')] |= CLASS_BLANK;
  return t;
}

constexpr ByteClasses kByteClasses = MakeByteClasses();

// The mask may join several classes, and one shared bit is enough. The index is a uint8_t, so it
// cannot leave the 256-entry table; callers must cast a plain char first, since it may be
// negative.
inline bool HasClass(uint8_t c, uint8_t mask) { return (kByteClasses.of[c] & mask) != 0; }

// ---- keywords and word operators ----------------------------------------------

struct WordEntry {
  const char* spelling;
  uint8_t kind;     // TokenKind
  uint8_t keyword;  // Keyword id, or KEYWORD_NONE for the word operators
};

#define KW(s, id) {s, TOKEN_KEYWORD, id}
#define WORD_OP(s, kind) {s, kind, KEYWORD_NONE}

// An entry must stand in the array of its own length, because LookupWord picks the array by length
// and then compares exactly that many bytes. Word operators carry the kind of their symbol where
// one exists: "or" yields TOKEN_OR just as || does.
const WordEntry kWords2[] = {KW("fn", KEYWORD_FN),     KW("if", KEYWORD_IF),   KW("to", KEYWORD_TO),
                             KW("as", KEYWORD_AS),     KW("do", KEYWORD_DO),   WORD_OP("or", TOKEN_OR),
                             WORD_OP("in", TOKEN_IN),  WORD_OP("is", TOKEN_IS)};
// Both "let" and "var" yield KEYWORD_LET, so code that looks at the keyword id alone cannot tell
// them apart.
const WordEntry kWords3[] = {KW("let", KEYWORD_LET), KW("var", KEYWORD_LET), KW("for", KEYWORD_FOR),
                             KW("nil", KEYWORD_NIL), KW("try", KEYWORD_TRY), KW("new", KEYWORD_NEW),
                             WORD_OP("and", TOKEN_AND)};
const WordEntry kWords4[] = {KW("else", KEYWORD_ELSE), KW("case", KEYWORD_CASE), KW("iter", KEYWORD_ITER),
                             KW("from", KEYWORD_FROM), KW("true", KEYWORD_TRUE), KW("this", KEYWORD_THIS),
                             KW("enum", KEYWORD_ENUM)};
const WordEntry kWords5[] = {KW("while", KEYWORD_WHILE), KW("catch", KEYWORD_CATCH), KW("break", KEYWORD_BREAK),
                             KW("false", KEYWORD_FALSE), KW("const", KEYWORD_CONST), KW("class", KEYWORD_CLASS),
                             KW("throw", KEYWORD_THROW), KW("yield", KEYWORD_YIELD), KW("async", KEYWORD_ASYNC),
                             KW("await", KEYWORD_AWAIT), KW("guard", KEYWORD_GUARD), KW("super", KEYWORD_SUPER)};
const WordEntry kWords6[] = {KW("return", KEYWORD_RETURN), KW("switch", KEYWORD_SWITCH),
                             KW("export", KEYWORD_EXPORT), KW("import", KEYWORD_IMPORT),
                             KW("static", KEYWORD_STATIC), KW("inline", KEYWORD_INLINE),
                             KW("global", KEYWORD_GLOBAL)};
const WordEntry kWords7[] = {KW("default", KEYWORD_DEFAULT), KW("foreach", KEYWORD_FOREACH),
                             KW("finally", KEYWORD_FINALLY), KW("library", KEYWORD_LIBRARY)};
const WordEntry kWords8[] = {KW("continue", KEYWORD_CONTINUE)};
const WordEntry kWords10[] = {KW("breakpoint", KEYWORD_BREAKPOINT)};

#undef KW
#undef WORD_OP

struct WordBucket {
  const WordEntry* entries;
  uint32_t count;
};

// Takes a real array, not a pointer, or the sizeof division would give a wrong count.
#define BUCKET(a) {a, sizeof(a) / sizeof(a[0])}
// Indexed by word length.
const WordBucket kWordBuckets[11] = {{nullptr, 0},     {nullptr, 0},     BUCKET(kWords2), BUCKET(kWords3),
                                     BUCKET(kWords4),  BUCKET(kWords5),  BUCKET(kWords6), BUCKET(kWords7),
                                     BUCKET(kWords8),  {nullptr, 0},     BUCKET(kWords10)};
#undef BUCKET

// The keyword or word operator spelled by p[0, n), or null.
inline const WordEntry* LookupWord(const char* p, uint32_t n) {
  // Longer words cannot be keywords. Lengths 0, 1 and 9 pass this test but find a bucket with
  // count 0, so the loop does not run and the null entries pointer is not read.
  if (n >= sizeof(kWordBuckets) / sizeof(kWordBuckets[0])) return nullptr;
  const WordBucket& bucket = kWordBuckets[n];
  for (uint32_t i = 0; i < bucket.count; i++) {
    const WordEntry& e = bucket.entries[i];
    // The first-byte test spares most candidates the memcmp call. Neither reads past n bytes, so p
    // needs no terminator.
    if (e.spelling[0] == p[0] && std::memcmp(e.spelling, p, n) == 0) return &e;
  }
  return nullptr;
}

// ---- messages -------------------------------------------------------------------

const char kUnterminatedBlockComment[] =
    "unterminated block comment (block comments nest, so every /* needs its own */)";
const char kNoRadixDigits[] = "numeric literal has no digits after its radix prefix";
const char kMisplacedSeparator[] = "misplaced '_' in numeric literal (separators must sit between digits)";
const char kBadBinaryDigit[] = "invalid digit in binary literal (only 0 and 1 are allowed)";
const char kBadOctalDigit[] = "invalid digit in octal literal (only 0-7 are allowed)";
const char kBadSuffix[] =
    "invalid suffix on numeric literal (a letter or '_' glued to a number; an exponent needs digits, "
    "e.g. 1e5)";
const char kFloatOutOfRange[] = "float literal is out of range for a 64-bit float (max ~1.8e308)";

// ---- scanning steps ---------------------------------------------------------------

inline uint8_t ByteAt(const LexerState* s, uint32_t offset) {
  // Reading past the end gives 0, which matches no class and no operator byte. Lookahead can
  // therefore be written without bounds checks, and a sub-scanner does not see the text that
  // follows its slice.
  return offset < s->length ? static_cast<uint8_t>(s->source[offset]) : 0;
}

// The position moves before the token is made because MakeLexerToken takes the token's end from
// the scanner. Adding the width to the column is enough, as no operator contains a line feed.
inline Token SimpleToken(LexerState* s, uint32_t kind, uint32_t width, uint32_t line, uint32_t column) {
  s->pos += width;
  s->column += width;
  return MakeLexerToken(s, kind, line, column, nullptr);
}

// The bidirectional-character report: the position of the offset, counted
// over the whole text.
Token ReportBidi(LexerState* s) {
  // The offset is cleared at once, so the next ScanToken call scans normally. The position is left
  // alone: the report is an empty token placed before the first real one.
  uint32_t offset = static_cast<uint32_t>(s->bidi_offset);
  s->bidi_offset = -1;
  // Line and column are counted from the start of the text because the scanner has not reached the
  // character yet, so its own line and column say nothing about it.
  uint32_t line = 1;
  uint32_t line_start = 0;
  for (uint32_t i = 0; i < offset; i++) {
    if (s->source[i] == '\n') {
      line++;
      line_start = i + 1;
    }
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s->source) + offset;
  // Decodes a three-byte sequence; InitLexer records an offset only when two more bytes follow it.
  // For E2 80 AE this gives 0x2000 | 0 | 0x2E = U+202E.
  uint32_t code_point = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  s->token_start = s->pos;
  return MakeErrorToken(s, line, offset - line_start + 1,
                        "bidirectional control character U+%04X is not allowed in source", code_point);
}

// Skips blanks and comments. Returns false with *error set when a block
// comment runs to the end of the text.
bool SkipBlanksAndComments(LexerState* s, Token* error) {
  // Each turn of the loop consumes one blank, line feed or comment, so a mixed run of them is
  // skipped in one call. It ends at the first byte that is none of these, or at the end of the
  // text.
  const char* src = s->source;
  for (;;) {
    if (s->pos >= s->length) return true;
    uint8_t c = static_cast<uint8_t>(src[s->pos]);
    if (HasClass(c, CLASS_BLANK)) {
      s->pos++;
      s->column++;
    } else if (c == '\n') {
      s->pos++;
      s->line++;
      s->column = 1;
    } else if (c == '/' && ByteAt(s, s->pos + 1) == '/') {
      const void* lf = std::memchr(src + s->pos, '\n', s->length - s->pos);
      // The comment stops on the line feed, not after it, so that the line feed branch counts the
      // line on the next turn. Without a line feed the comment runs to the end of the text.
      uint32_t stop = lf ? static_cast<uint32_t>(static_cast<const char*>(lf) - src) : s->length;
      s->column += stop - s->pos;
      s->pos = stop;
    } else if (c == '/' && ByteAt(s, s->pos + 1) == '*') {
      uint32_t start = s->pos;
      uint32_t line = s->line;
      uint32_t column = s->column;
      uint32_t depth = 1;
      s->pos += 2;
      s->column += 2;
      while (s->pos < s->length) {
        uint8_t b = static_cast<uint8_t>(src[s->pos]);
        if (b == '\n') {
          s->pos++;
          s->line++;
          s->column = 1;
        } else if (b == '/' && ByteAt(s, s->pos + 1) == '*') {
          depth++;
          s->pos += 2;
          s->column += 2;
        } else if (b == '*' && ByteAt(s, s->pos + 1) == '/') {
          s->pos += 2;
          s->column += 2;
          if (--depth == 0) break;
        } else {
          s->pos++;
          s->column++;
        }
      }
      if (depth != 0) {
        // ScanToken sets token_start only after the blanks are skipped, so it must be set here for
        // the error token to span the comment. The position is already at the end, and the next
        // call returns TOKEN_EOF.
        s->token_start = start;
        *error = MakeErrorToken(s, line, column, "%s", kUnterminatedBlockComment);
        return false;
      }
    } else {
      return true;
    }
  }
}

// The caller has checked that the first byte is a letter or '_', so the scan starts at the second,
// where digits are allowed too.
Token ScanWord(LexerState* s, uint32_t line, uint32_t column) {
  const char* src = s->source;
  uint32_t start = s->pos;
  uint32_t pos = start + 1;
  while (pos < s->length && HasClass(static_cast<uint8_t>(src[pos]), CLASS_WORD)) pos++;
  uint32_t n = pos - start;
  s->column += n;
  s->pos = pos;
  // Checked after the position has moved past the word, so an overlong name gives one error token
  // and scanning resumes behind it. A word of exactly MAX_IDENTIFIER_BYTES is accepted.
  if (n > MAX_IDENTIFIER_BYTES) {
    return MakeErrorToken(s, line, column, "identifier exceeds the maximum length of %d bytes",
                          static_cast<int>(MAX_IDENTIFIER_BYTES));
  }
  // Keywords and word operators are told by kind and keyword id and carry a null text; only an
  // identifier gets an allocated copy.
  if (const WordEntry* e = LookupWord(src + start, n)) {
    Token t = MakeLexerToken(s, e->kind, line, column, nullptr);
    t.keyword = e->keyword;
    return t;
  }
  return MakeLexerToken(s, TOKEN_IDENTIFIER, line, column, CopyTokenText(src + start, n));
}

// Takes the number in one pass and keeps the first error instead of returning at once, so a
// malformed literal is consumed whole and becomes one error token rather than several stray
// tokens.
Token ScanNumber(LexerState* s, uint32_t line, uint32_t column) {
  const char* src = s->source;
  uint32_t start = s->pos;
  const char* error = nullptr;
  bool is_float = false;
  int underscore_seen = 0;
  int digit_count = 0;
  uint8_t second = ByteAt(s, start + 1);
  // Zero stands for a plain decimal literal, the one form that may have a fraction or an exponent.
  int radix = 0;
  if (src[start] == '0') {
    if (second == 'b' || second == 'B') radix = 2;
    if (second == 'o' || second == 'O') radix = 8;
    if (second == 'x' || second == 'X') radix = 16;
  }
  if (radix) {
    s->pos += 2;
    s->column += 2;
    // Passing 1 for last_was_digit lets a separator follow the prefix directly: "0x_FF" is
    // accepted. "0x" alone has a digit count of 0 and gets kNoRadixDigits, while "0x_" already
    // fails on its trailing separator.
    error = ScanDigits(s, radix, 1, &underscore_seen, &digit_count);
    if (!error && digit_count == 0) error = kNoRadixDigits;
  } else {
    error = ScanDigits(s, 10, 0, &underscore_seen, &digit_count);
    // The dot belongs to the number only when a digit follows. "1.5" is one float, but "1.x" gives
    // the integer 1, a TOKEN_DOT and an identifier, which leaves member access on a number
    // possible.
    if (ByteAt(s, s->pos) == '.' && HasClass(ByteAt(s, s->pos + 1), CLASS_DIGIT)) {
      is_float = true;
      s->pos++;
      s->column++;
      const char* m = ScanDigits(s, 10, 0, &underscore_seen, &digit_count);
      // An error in the whole part comes first in the text and is kept over one in the fraction.
      if (!error) error = m;
    }
    uint8_t e = ByteAt(s, s->pos);
    if (e == 'e' || e == 'E') {
      // The position is saved because the sign and digit after the 'e' must be read before it is
      // known to be an exponent. For "1e+x" the scanner goes back to the 'e', which then counts as
      // a bad suffix; the '+' and x become tokens of their own.
      uint32_t save_pos = s->pos;
      uint32_t save_column = s->column;
      s->pos++;
      s->column++;
      uint8_t sign = ByteAt(s, s->pos);
      if (sign == '+' || sign == '-') {
        s->pos++;
        s->column++;
      }
      if (HasClass(ByteAt(s, s->pos), CLASS_DIGIT)) {
        is_float = true;
        const char* m = ScanDigits(s, 10, 0, &underscore_seen, &digit_count);
        if (!error) error = m;
      } else {
        s->pos = save_pos;  // the 'e' becomes a suffix
        s->column = save_column;
      }
    }
  }
  // A letter, digit or '_' still touching the number makes it invalid. The rest of the word is
  // consumed too, so "12ab" is one error token, not an integer followed by an identifier.
  if (s->pos < s->length && HasClass(static_cast<uint8_t>(src[s->pos]), CLASS_WORD)) {
    if (!error) error = kBadSuffix;
    while (s->pos < s->length && HasClass(static_cast<uint8_t>(src[s->pos]), CLASS_WORD)) {
      s->pos++;
      s->column++;
    }
  }
  uint32_t n = s->pos - start;
  if (error) return MakeErrorToken(s, line, column, "%s", error);
  // The length is that of the source text, with prefix and separators, not that of the stripped
  // copy below.
  if (n > MAX_IDENTIFIER_BYTES) {
    return MakeErrorToken(s, line, column, "numeric literal exceeds the maximum length of %d bytes",
                          static_cast<int>(MAX_IDENTIFIER_BYTES));
  }
  // The text as written, without separators.
  char* text = static_cast<char*>(AllocZeroed(n + 1));
  if (text) {
    uint32_t w = 0;
    for (uint32_t i = start; i < s->pos; i++) {
      if (src[i] != '_') text[w++] = src[i];
    }
    text[w] = '\0';
  }
  // Only floats are tested for range here. An integer too large for 64 bits still becomes a
  // TOKEN_INT, and its reader learns of it when ParseIntLiteral returns 0.
  if (is_float && text) {
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE has
    // to be removed first.
    errno = 0;
    double value = ParseFloatLiteral(text);
    // ERANGE alone is not enough, as strtod sets it on underflow as well. With strtod_l, "1e400"
    // becomes an infinity and is refused, while "1e-400" gives a tiny or zero value and is
    // accepted.
    if (errno == ERANGE && std::isinf(value)) {
      // The error token has a text of its own, so the number's text has no owner from here on and
      // must be freed.
      std::free(text);
      return MakeErrorToken(s, line, column, "%s", kFloatOutOfRange);
    }
  }
  return MakeLexerToken(s, is_float ? TOKEN_FLOAT : TOKEN_INT, line, column, text);
}

Token ScanUnknownChar(LexerState* s, uint32_t line, uint32_t column) {
  uint32_t code_point = 0;
  uint64_t width = 0;
  const char* at = s->source + s->pos;
  // A byte that does not decode is taken alone, so the scanner still moves forward. A valid
  // character is taken whole and its token text is not cut in the middle of a sequence.
  if (!Utf8DecodeOne(at, static_cast<int32_t>(s->length - s->pos), &code_point, &width)) width = 1;
  uint32_t n = static_cast<uint32_t>(width);
  s->pos += n;
  s->column += n;
  return MakeLexerToken(s, TOKEN_UNKNOWN_CHAR, line, column, CopyTokenText(at, n));
}

// Takes the longest operator that fits: within each case the longer spellings are tested before
// their prefixes. ">>>=" is thus one token and not ">>" followed by ">=". A new operator must be
// placed above any shorter one it begins with.
Token ScanOperator(LexerState* s, uint32_t line, uint32_t column) {
  uint8_t c = static_cast<uint8_t>(s->source[s->pos]);
  uint8_t c1 = ByteAt(s, s->pos + 1);
  uint8_t c2 = ByteAt(s, s->pos + 2);
  switch (c) {
    case '(': return SimpleToken(s, TOKEN_LEFT_PAREN, 1, line, column);
    case ')': return SimpleToken(s, TOKEN_RIGHT_PAREN, 1, line, column);
    case '{': return SimpleToken(s, TOKEN_LEFT_BRACE, 1, line, column);
    case '}': return SimpleToken(s, TOKEN_RIGHT_BRACE, 1, line, column);
    case '[': return SimpleToken(s, TOKEN_LEFT_BRACKET, 1, line, column);
    case ']': return SimpleToken(s, TOKEN_RIGHT_BRACKET, 1, line, column);
    case ',': return SimpleToken(s, TOKEN_COMMA, 1, line, column);
    // A dot does not start a number: ".5" scans as TOKEN_DOT and the integer 5.
    case '.': return SimpleToken(s, TOKEN_DOT, 1, line, column);
    case ';': return SimpleToken(s, TOKEN_SEMICOLON, 1, line, column);
    case ':': return SimpleToken(s, TOKEN_COLON, 1, line, column);
    case '~': return SimpleToken(s, TOKEN_TILDE, 1, line, column);
    case '=':
      if (c1 == '=') return SimpleToken(s, TOKEN_EQUAL_EQUAL, 2, line, column);
      if (c1 == '>') return SimpleToken(s, TOKEN_ARROW, 2, line, column);
      return SimpleToken(s, TOKEN_EQUAL, 1, line, column);
    case '!':
      if (c1 == '=') return SimpleToken(s, TOKEN_BANG_EQUAL, 2, line, column);
      return SimpleToken(s, TOKEN_BANG, 1, line, column);
    case '<':
      if (c1 == '=') return SimpleToken(s, TOKEN_LESS_EQUAL, 2, line, column);
      if (c1 == '<') {
        if (c2 == '=') return SimpleToken(s, TOKEN_SHIFT_LEFT_EQUAL, 3, line, column);
        return SimpleToken(s, TOKEN_SHIFT_LEFT, 2, line, column);
      }
      return SimpleToken(s, TOKEN_LESS, 1, line, column);
    case '>':
      if (c1 == '=') return SimpleToken(s, TOKEN_GREATER_EQUAL, 2, line, column);
      if (c1 == '>') {
        if (c2 == '>') {
          // The one operator of four bytes, hence the extra lookahead beyond c2.
          if (ByteAt(s, s->pos + 3) == '=') return SimpleToken(s, TOKEN_USHIFT_RIGHT_EQUAL, 4, line, column);
          return SimpleToken(s, TOKEN_USHIFT_RIGHT, 3, line, column);
        }
        if (c2 == '=') return SimpleToken(s, TOKEN_SHIFT_RIGHT_EQUAL, 3, line, column);
        return SimpleToken(s, TOKEN_SHIFT_RIGHT, 2, line, column);
      }
      return SimpleToken(s, TOKEN_GREATER, 1, line, column);
    case '&':
      if (c1 == '&') return SimpleToken(s, TOKEN_AND, 2, line, column);
      if (c1 == '=') return SimpleToken(s, TOKEN_AMPERSAND_EQUAL, 2, line, column);
      return SimpleToken(s, TOKEN_AMPERSAND, 1, line, column);
    case '|':
      if (c1 == '|') return SimpleToken(s, TOKEN_OR, 2, line, column);
      if (c1 == '=') return SimpleToken(s, TOKEN_PIPE_EQUAL, 2, line, column);
      return SimpleToken(s, TOKEN_PIPE, 1, line, column);
    case '?':
      if (c1 == '?') {
        if (c2 == '=') return SimpleToken(s, TOKEN_NIL_COALESCE_EQUAL, 3, line, column);
        return SimpleToken(s, TOKEN_NIL_COALESCE, 2, line, column);
      }
      if (c1 == '.') return SimpleToken(s, TOKEN_QUESTION_DOT, 2, line, column);
      return SimpleToken(s, TOKEN_QUESTION, 1, line, column);
    case '+':
      if (c1 == '+') return SimpleToken(s, TOKEN_PLUS_PLUS, 2, line, column);
      if (c1 == '=') return SimpleToken(s, TOKEN_PLUS_EQUAL, 2, line, column);
      return SimpleToken(s, TOKEN_PLUS, 1, line, column);
    case '-':
      if (c1 == '-') return SimpleToken(s, TOKEN_MINUS_MINUS, 2, line, column);
      if (c1 == '=') return SimpleToken(s, TOKEN_MINUS_EQUAL, 2, line, column);
      return SimpleToken(s, TOKEN_MINUS, 1, line, column);
    case '*':
      if (c1 == '=') return SimpleToken(s, TOKEN_STAR_EQUAL, 2, line, column);
      return SimpleToken(s, TOKEN_STAR, 1, line, column);
    // The comment openers were consumed by SkipBlanksAndComments, so neither '/' nor '*' can
    // follow the slash here.
    case '/':
      if (c1 == '=') return SimpleToken(s, TOKEN_SLASH_EQUAL, 2, line, column);
      return SimpleToken(s, TOKEN_SLASH, 1, line, column);
    case '%':
      if (c1 == '=') return SimpleToken(s, TOKEN_PERCENT_EQUAL, 2, line, column);
      return SimpleToken(s, TOKEN_PERCENT, 1, line, column);
    case '^':
      if (c1 == '^') {
        if (c2 == '=') return SimpleToken(s, TOKEN_POWER_EQUAL, 3, line, column);
        return SimpleToken(s, TOKEN_POWER, 2, line, column);
      }
      if (c1 == '=') return SimpleToken(s, TOKEN_CARET_EQUAL, 2, line, column);
      return SimpleToken(s, TOKEN_CARET, 1, line, column);
    // The bytes E2 89 88 are U+2248, the almost-equal sign. Other characters that begin with E2
    // fall through to ScanUnknownChar.
    case 0xE2:
      if (c1 == 0x89 && c2 == 0x88) return SimpleToken(s, TOKEN_APPROX, 3, line, column);
      break;
    default:
      break;
  }
  // Also reached by ASCII bytes that have no case above, such as '@' or a '$' without a quote
  // after it.
  return ScanUnknownChar(s, line, column);
}

// The C locale, for reading floats the same way whatever the process locale.
locale_t CLocale() {
  // Created on the first call and kept for the life of the process. C++ makes the initialization
  // of a local static thread-safe. Should newlocale fail, the null is kept as well and
  // ParseFloatLiteral takes its other route from then on.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

}  // namespace

// ---- helpers shared with the literal scanners ------------------------------------

Token MakeLexerToken(LexerState* s, uint32_t kind, uint32_t line, uint32_t column, char* text) {
  // The end of the token is read from the scanner, so a caller must move pos, line and column past
  // the token first. The token takes over `text`, which FreeTokenText later releases.
  Token t;
  t.kind = kind;
  t.keyword = KEYWORD_NONE;
  t.text = text;
  t.line = line;
  t.column = column;
  t.end_line = s->line;
  t.end_column = s->column;
  t.start = s->token_start;
  t.end = s->pos;
  return t;
}

char* CopyTokenText(const char* bytes, uint32_t n) {
  // The cast comes before the addition so that the size is computed in 64 bits and cannot wrap to
  // 0 for the largest n.
  char* text = static_cast<char*>(AllocZeroed(static_cast<uint64_t>(n) + 1));
  if (text && n) std::memcpy(text, bytes, n);
  return text;
}

void AdvanceLexerTo(LexerState* s, uint32_t target) {
  if (target > s->length) target = s->length;
  const char* src = s->source;
  // Walks byte by byte because the skipped text may hold line feeds; code that knows it stays on
  // one line adds to the column directly.
  for (uint32_t i = s->pos; i < target; i++) {
    if (src[i] == '\n') {
      s->line++;
      s->column = 1;
    } else {
      s->column++;
    }
  }
  // A target behind the current position changes nothing, so the scanner cannot be moved backwards
  // through this function.
  if (target > s->pos) s->pos = target;
}

// ---- public interface --------------------------------------------------------------

void InitLexer(LexerState* state, const char* text) {
  if (!text) text = "";
  uint64_t length = BoundedStrlen(text);
  state->source = text;
  state->length = static_cast<uint32_t>(length);
  state->line = 1;
  state->column = 1;
  state->pos = 0;
  state->token_start = 0;
  state->bidi_offset = -1;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  if (length >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) state->pos = 3;
  // The first bidirectional control character anywhere in the text:
  // U+202A..U+202E (E2 80 AA..AE) and U+2066..U+2069 (E2 81 A6..A9).
  uint64_t i = 0;
  // At least three bytes must remain, and memchr is kept off the last two, so p[j + 1] and p[j +
  // 2] lie inside the text for any hit.
  while (i + 2 < length) {
    const void* hit = std::memchr(p + i, 0xE2, length - 2 - i);
    if (!hit) break;
    uint64_t j = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p);
    uint8_t b1 = p[j + 1];
    uint8_t b2 = p[j + 2];
    if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
      state->bidi_offset = static_cast<int32_t>(j);
      break;
    }
    // Resumes one byte after the hit, since E2 also begins harmless characters: the euro sign, E2
    // 82 AC, fails the test and the search goes on.
    i = j + 1;
  }
}

void InitSubLexer(LexerState* state, const char* text, uint32_t start, uint32_t end, uint32_t line,
                  uint32_t column) {
  // The source stays the whole text and `length` holds the end offset rather than a byte count, so
  // token offsets from a sub-scanner index the same text as those of the outer one.
  state->source = text;
  state->pos = start;
  state->length = end;
  state->line = line;
  state->column = column;
  state->token_start = start;
  // The slice is not searched for bidirectional characters; InitLexer's search covers a whole
  // text.
  state->bidi_offset = -1;
}

Token ScanToken(LexerState* s) {
  // Comes before any skipping, so the report is the first token of the text wherever the character
  // stands, even inside a comment or a string.
  if (s->bidi_offset != -1) return ReportBidi(s);
  Token error;
  if (!SkipBlanksAndComments(s, &error)) return error;
  // Set after the blanks, so that they are not part of the token's span.
  s->token_start = s->pos;
  uint32_t line = s->line;
  uint32_t column = s->column;
  // The position does not move, so further calls end up here again.
  if (s->pos >= s->length) return MakeLexerToken(s, TOKEN_EOF, line, column, nullptr);
  uint8_t c = static_cast<uint8_t>(s->source[s->pos]);
  if (HasClass(c, CLASS_ALPHA | CLASS_UNDERSCORE)) return ScanWord(s, line, column);
  if (HasClass(c, CLASS_DIGIT)) return ScanNumber(s, line, column);
  if (c == '"') return ScanStringLiteral(s, line, column);
  if (c == '\'') return ScanCharLiteral(s, line, column);
  // A '$' counts as the start of a literal only with the quote right behind it.
  if (c == '$' && ByteAt(s, s->pos + 1) == '"') return ScanInterpolatedLiteral(s, line, column);
  return ScanOperator(s, line, column);
}

Token MakeErrorToken(LexerState* state, uint32_t line, uint32_t column, const char* format, ...) {
  char message[MAX_ERROR_MESSAGE_BYTES + 1];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the full message would have had, not what was stored. A longer
  // message makes n exceed the buffer, and copying n bytes would read past it, hence the clamp. A
  // negative result, an encoding failure, gives an empty message.
  int n = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (n < 0) n = 0;
  if (n > static_cast<int>(MAX_ERROR_MESSAGE_BYTES)) n = static_cast<int>(MAX_ERROR_MESSAGE_BYTES);
  return MakeLexerToken(state, TOKEN_ERROR, line, column, CopyTokenText(message, static_cast<uint32_t>(n)));
}

void FreeTokenText(Token* token) {
  if (!token || !token->text) return;
  std::free(token->text);
  // With the pointer cleared, a second call on the same token does nothing.
  token->text = nullptr;
}

const char* ScanDigits(LexerState* state, int radix, int last_was_digit, int* underscore_seen,
                       int* digit_count) {
  const char* src = state->source;
  // For radix 2 and 8 the digits 8 and 9 must not end the run. In "0b102" the 2 records
  // kBadBinaryDigit and the scan goes on to the end of the literal.
  const uint8_t digit_class = radix == 16 ? CLASS_HEX : CLASS_DIGIT;
  const char* message = nullptr;
  bool previous_digit = last_was_digit != 0;
  bool ended_with_underscore = false;
  uint32_t pos = state->pos;
  while (pos < state->length) {
    uint8_t c = static_cast<uint8_t>(src[pos]);
    if (c == '_') {
      // A separator needs a digit just before it. In "1__2" the second '_' finds previous_digit
      // false.
      if (!previous_digit && !message) message = kMisplacedSeparator;
      *underscore_seen = 1;
      previous_digit = false;
      ended_with_underscore = true;
    } else if (HasClass(c, digit_class)) {
      // Only the first message is kept, so an earlier misplaced separator is not replaced by a
      // later bad digit.
      if (!message) {
        if (radix == 2 && c >= '2') message = kBadBinaryDigit;
        if (radix == 8 && c >= '8') message = kBadOctalDigit;
      }
      (*digit_count)++;
      previous_digit = true;
      ended_with_underscore = false;
    } else {
      break;
    }
    pos++;
  }
  // A separator at the end of a run is known to be wrong only once the run is over, as in "10_".
  if (ended_with_underscore && !message) message = kMisplacedSeparator;
  state->column += pos - state->pos;
  state->pos = pos;
  return message;
}

uint32_t DecodeUtf8(const char* text) {
  if (!text) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  uint32_t lead = p[0];
  if (lead < 0x80) return lead;
  int n;
  uint32_t code_point;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, code_point = lead & 0x07;
  } else {
    return lead;  // begins no multi-byte sequence
  }
  // A NUL is not a continuation byte, so a sequence cut short by the end of the text stops before
  // anything beyond it is read. For C3 A9 the result is (3 << 6) | 0x29 = U+00E9.
  for (int i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the NUL
    code_point = (code_point << 6) | (p[i] & 0x3Fu);
  }
  return code_point;
}

int ParseIntLiteral(const char* text, int64_t* value) {
  if (!text) return 0;
  const char* p = text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    p++;
  } else if (*p == '+') {
    p++;
  }
  uint64_t radix = 10;
  // A leading zero alone does not change the radix: "010" is decimal 10.
  if (p[0] == '0') {
    char r = p[1];
    if (r == 'b' || r == 'B') radix = 2;
    if (r == 'o' || r == 'O') radix = 8;
    if (r == 'x' || r == 'X') radix = 16;
    if (radix != 10) p += 2;
  }
  // Catches the empty text, a lone sign and a bare prefix such as "0x".
  if (*p == '\0') return 0;
  // Every remaining byte must be a digit of the radix: no blanks, signs,
  // separators or second prefix.
  uint64_t magnitude = 0;
  for (; *p; p++) {
    uint8_t c = static_cast<uint8_t>(*p);
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 0;
    }
    // Letters are decoded before the radix is known to allow them, so this test is what refuses
    // the 'a' in "12a" or the 2 in "0b12".
    if (digit >= radix) return 0;
    // Tested by division before multiplying, because the unsigned product would wrap silently and
    // a huge text could then pass as a small number.
    if (magnitude > (UINT64_MAX - digit) / radix) return 0;
    magnitude = magnitude * radix + digit;
  }
  // The magnitude of INT64_MIN, which is one more than INT64_MAX. So "-9223372036854775808" is
  // accepted and the same digits without the sign are not. Hex texts follow the same rule:
  // "0xFFFFFFFFFFFFFFFF" is refused, not read as -1.
  const uint64_t limit = uint64_t(1) << 63;
  if (negative) {
    if (magnitude > limit) return 0;
    *value = static_cast<int64_t>(0 - magnitude);  // 2^63 wraps to INT64_MIN
  } else {
    if (magnitude >= limit) return 0;
    *value = static_cast<int64_t>(magnitude);
  }
  return 1;
}

double ParseFloatLiteral(const char* text) {
  if (!text) return 0.0;
  // errno is not cleared here, so a caller that wants to test it must zero it first, as ScanNumber
  // does.
  if (locale_t c_locale = CLocale()) return strtod_l(text, nullptr, c_locale);
  // No C locale object could be made: read the text without any locale.
  double value = 0.0;
  const char* end = text + std::strlen(text);
  const char* p = text;
  // Unlike strtod, from_chars does not accept a leading plus sign.
  if (*p == '+') p++;
  std::from_chars_result r = std::from_chars(p, end, value);
  if (r.ec == std::errc::result_out_of_range) {
    errno = ERANGE;
    return HUGE_VAL;
  }
  // from_chars leaves the value alone when nothing matches, so such a text gives 0.0, as it does
  // with strtod.
  return value;
}

}  // namespace kestro
