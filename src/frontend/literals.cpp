// The quoted literals: ordinary strings (escapes, line continuations, the
// fast copy path), raw strings with the indentation rule, interpolated
// strings (validated here, split for the parser, and turned into the
// String.Format text), char literals, and the escape decoder.
#include "frontend/literals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/string_builder.h"
#include "core/utf8.h"

namespace kestro {

namespace {

// ---- messages ------------------------------------------------------------------

const char kStringNewline[] =
    "unterminated string literal (newline before closing quote); use \\n, a line continuation or "
    "\"\"\"...\"\"\"";
const char kStringEnd[] = "unterminated string literal (end of input before closing quote)";
const char kStringTooLong[] = "string literal exceeds the maximum length of 65536 bytes";
const char kRawUnterminated[] = "unterminated raw string (end of input before the closing quotes)";
const char kRawIndentation[] = "raw string line does not start with the closing delimiter's indentation";
const char kRawInterpolated[] = "raw interpolated strings ($\"\"\"...\"\"\") are not supported";

const char kEmbeddedNul0[] =
    "embedded NUL (\\0) in string literal - Kestro strings cannot hold NUL, use a Buffer for binary data";
const char kEmbeddedNulX[] =
    "embedded NUL (\\x00) in string literal - Kestro strings cannot hold NUL, use a Buffer for binary "
    "data";
// A \u escape of U+0000 would cut the text short wherever it is read as a
// NUL-terminated string, so it is refused like \0.
const char kEmbeddedNulU[] =
    "embedded NUL (\\u0000) in string literal - Kestro strings cannot hold NUL, use a Buffer for binary "
    "data";
const char kMalformedX[] = "malformed \\x escape: expected exactly two hex digits (\\x41)";
const char kMalformedU[] = "malformed \\u escape: expected \\uXXXX or \\u{1-6 hex digits}";
const char kSurrogateChar[] = "surrogate code point (U+D800-U+DFFF) is not a valid char";

const char kCharUnterminated[] = "unterminated char literal";
const char kCharEmpty[] = "empty char literal (write '\\'' for a quote)";
const char kCharBadUtf8[] = "invalid UTF-8 in char literal";
const char kCharTooLong[] = "char literal holds more than one code point - use a string";

const char kInterpNewline[] =
    "unterminated interpolated string (newline before closing quote); use \\n or a line continuation";
const char kInterpEnd[] = "unterminated interpolated string (end of input before closing quote)";
const char kInterpLoneBrace[] = "unescaped '}' in interpolated string; write }} for a literal brace";
const char kHoleUnterminated[] = "unterminated interpolation hole (missing '}')";
const char kHoleUnbalanced[] = "unbalanced closing bracket in interpolation hole";
const char kHoleEmpty[] = "empty interpolation hole";
const char kTooManyParts[] = "too many parts in interpolated string";
// Interpolated strings nested inside holes deeper than this are refused
// rather than recursed into without bound.
const char kInterpTooDeep[] = "interpolated strings nested too deeply in interpolation holes (limit 256)";
// The outermost literal is level 0 and ScanHole refuses to enter level 256. Each level costs a
// SplitAt and a ScanHole frame, so this bounds the stack that a source text can use.
constexpr int32_t MAX_INTERPOLATION_NESTING = 256;

const char kBadAlignment[] =
    "Interpolation alignment must be an optional '-' followed by digits, e.g. {x,-10}.";
const char kBadFormatSpec[] =
    "Interpolation format spec must be non-empty and brace-free, e.g. {x:X4} or {x:F2}.";

// The unknown-escape message, formatted per escape.
char g_unknown_escape_message[96];

inline bool IsHexDigit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The argument must have passed IsHexDigit. The order of the tests relies on ASCII placing digits
// before capitals and capitals before small letters: 'A' fails both tests and gives 10.
inline uint32_t HexValue(uint8_t c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

inline uint8_t ByteAt(const LexerState* s, uint32_t offset) {
  return offset < s->length ? static_cast<uint8_t>(s->source[offset]) : 0;
}

inline bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Hands the builder's buffer over as a token text.
char* TakeBuilderText(StringBuilder* sb) {
  // The builder is left empty and without a buffer. The text now belongs to the token, and the
  // builder must not be freed for it as well.
  char* text = sb->data;
  sb->data = nullptr;
  sb->length = 0;
  sb->capacity = 0;
  return text;
}

// ---- ordinary strings --------------------------------------------------------------

Token ScanOrdinaryString(LexerState* s, uint32_t line, uint32_t column) {
  const char* src = s->source;
  const uint32_t open = s->pos;
  // Fast path: no escape and no line feed before the closing quote.
  uint32_t i = open + 1;
  while (i < s->length && src[i] != '"' && src[i] != '\\' && src[i] != '\n') i++;
  // A text that is too long does not return here. It falls through to the slower loop, which
  // consumes it up to its quote and reports the length there.
  if (i < s->length && src[i] == '"' && i - (open + 1) <= MAX_STRING_LITERAL_BYTES) {
    char* text = CopyTokenText(src + open + 1, i - (open + 1));
    // Counts both quotes: for a two-byte text i is open + 3 and the column moves by 4.
    s->column += i + 1 - open;
    s->pos = i + 1;
    return MakeLexerToken(s, TOKEN_STRING, line, column, text);
  }

  StringBuilder sb;
  uint32_t guess = i - open;
  if (guess > MAX_STRING_LITERAL_BYTES) guess = MAX_STRING_LITERAL_BYTES;
  StringBuilderInit(&sb, guess + 16);
  // The first error in the literal. Scanning goes on after it to find the closing quote, so the
  // error token covers the whole string and its remaining bytes are not scanned as code.
  const char* pending = nullptr;
  s->pos++;
  s->column++;
  for (;;) {
    if (s->pos >= s->length) {
      StringBuilderFree(&sb);
      return MakeErrorToken(s, line, column, "%s", pending ? pending : kStringEnd);
    }
    uint8_t c = static_cast<uint8_t>(src[s->pos]);
    if (c == '\n') {  // the scanner stays on the line feed
      StringBuilderFree(&sb);
      return MakeErrorToken(s, line, column, "%s", pending ? pending : kStringNewline);
    }
    if (c == '"') {
      s->pos++;
      s->column++;
      if (pending) {
        StringBuilderFree(&sb);
        return MakeErrorToken(s, line, column, "%s", pending);
      }
      // The builder's buffer becomes the token text without another copy.
      return MakeLexerToken(s, TOKEN_STRING, line, column, TakeBuilderText(&sb));
    }
    if (c == '\\') {
      uint8_t next = ByteAt(s, s->pos + 1);
      if (next == '\n' || next == '\r') {  // line continuation
        // The break adds nothing to the string. CR LF is taken as one break of three bytes with
        // the backslash, and the line is counted here because the jump passes over it.
        s->pos += (next == '\r' && ByteAt(s, s->pos + 2) == '\n') ? 3 : 2;
        s->line++;
        s->column = 1;
        continue;
      }
      // Stepping two bytes would put the position past the end. After one step, the test at the
      // top of the loop reports the missing quote.
      if (s->pos + 1 >= s->length) {  // a backslash as the last byte
        s->pos++;
        s->column++;
        continue;
      }
      // The pair is still skipped, so that an escaped quote does not end the literal. It is not
      // decoded: DecodeEscape could overwrite the shared buffer that `pending` may point to.
      if (pending) {
        s->pos += 2;
        s->column += 2;
        continue;
      }
      const char* message = nullptr;
      // The index passed is that of the byte after the backslash, and the result counts from
      // there, hence the 1 added below. For \x41 it returns 3 and the scanner moves by 4.
      uint32_t used = DecodeEscape(src, s->length, s->pos + 1, &sb, 0, &message);
      if (message) pending = message;
      s->pos += 1 + used;
      s->column += 1 + used;
    } else {
      // A run of plain bytes, appended at once.
      uint32_t run = s->pos + 1;
      while (run < s->length && src[run] != '"' && src[run] != '\\' && src[run] != '\n') run++;
      if (!pending) StringBuilderAppend(&sb, src + s->pos, run - s->pos);
      s->column += run - s->pos;
      s->pos = run;
    }
    // The limit applies to the decoded text, not to the source bytes: \x41 counts as one.
    if (!pending && sb.length > MAX_STRING_LITERAL_BYTES) pending = kStringTooLong;
  }
}

// ---- raw strings ---------------------------------------------------------------------

// The text of an indented raw string whose contents are [content, close)
// and whose closing line begins at close_line. Returns null with *bad_line
// set to the index of the first content line that lacks the indentation.
char* BuildIndentedRaw(const char* src, uint32_t first_line, uint32_t close_line, uint32_t close,
                       int32_t* bad_line) {
  // The blanks before the closing quotes are the indentation that each non-blank content line must
  // begin with, byte for byte; a tab does not match spaces. With two spaces there, the lines "  a"
  // and "    b" become "a" and "  b".
  const char* indent = src + close_line;
  const uint32_t indent_length = close - close_line;
  // Content lines are [first_line, close_line - 1), split at line feeds.
  uint32_t region_end = close_line > 0 ? close_line - 1 : 0;
  // Lines lose bytes and gain none, so the size of the region is enough. The region stops before
  // the last line feed, so the text has no trailing one.
  uint32_t capacity = region_end > first_line ? region_end - first_line : 0;
  char* text = static_cast<char*>(AllocZeroed(static_cast<uint64_t>(capacity) + 1));
  // *bad_line is left as it was, which is how the caller tells a failed allocation from a line
  // with wrong indentation.
  if (!text) return nullptr;
  if (first_line >= close_line) return text;  // no content line
  uint32_t w = 0;
  int32_t index = 0;
  uint32_t a = first_line;
  for (;;) {
    const void* lf = std::memchr(src + a, '\n', region_end - a);
    uint32_t b = lf ? static_cast<uint32_t>(static_cast<const char*>(lf) - src) : region_end;
    uint32_t e = b;
    // A CR before the line feed is dropped, so a CR LF source gives the same text as an LF source.
    if (e > a && src[e - 1] == '\r') e--;
    // A line of nothing but spaces and tabs is exempt from the indentation rule and comes out
    // empty, whatever blanks it held.
    bool blank = true;
    for (uint32_t k = a; k < e; k++) {
      if (!IsSpaceOrTab(src[k])) {
        blank = false;
        break;
      }
    }
    // The line feed goes in front of each line but the first, and so also marks the blank ones.
    if (index > 0) text[w++] = '\n';
    if (!blank) {
      // The length is tested first, so that a short line is not compared against bytes of the next
      // one.
      if (e - a < indent_length || std::memcmp(src + a, indent, indent_length) != 0) {
        std::free(text);
        *bad_line = index;
        return nullptr;
      }
      std::memcpy(text + w, src + a + indent_length, e - a - indent_length);
      w += e - a - indent_length;
    }
    index++;
    // The last line ends at region_end and not at a line feed of its own.
    if (b >= region_end) break;
    a = b + 1;
  }
  text[w] = '\0';
  return text;
}

Token ScanRawString(LexerState* s, uint32_t line, uint32_t column, uint32_t quotes) {
  const char* src = s->source;
  const uint32_t content = s->pos + quotes;
  uint32_t i = content;
  uint32_t close = 0;
  for (;;) {
    // The guard keeps memchr from being called at the end of the text, where nothing remains to
    // search.
    const void* hit = i < s->length ? std::memchr(src + i, '"', s->length - i) : nullptr;
    if (!hit) {
      AdvanceLexerTo(s, s->length);
      return MakeErrorToken(s, line, column, "%s", kRawUnterminated);
    }
    uint32_t q = static_cast<uint32_t>(static_cast<const char*>(hit) - src);
    uint32_t j = q;
    while (j < s->length && src[j] == '"') j++;
    // Only a run of exactly the opening length closes the literal. A shorter run is content, so a
    // literal opened with four quotes can hold three in a row; a longer run is an error.
    if (j - q == quotes) {
      close = q;
      break;
    }
    if (j - q > quotes) {
      AdvanceLexerTo(s, j);
      return MakeErrorToken(
          s, line, column,
          "raw string content may not contain %d consecutive quotes; open the literal with more quotes",
          static_cast<int>(quotes));
    }
    i = j;
  }
  // Moves past the closing quotes before the length is checked, so an oversized literal is still
  // consumed whole. AdvanceLexerTo is used because the content may span lines.
  AdvanceLexerTo(s, close + quotes);
  if (close - content > MAX_STRING_LITERAL_BYTES) {
    return MakeErrorToken(s, line, column, "string literal exceeds the maximum length of %d bytes",
                          static_cast<int>(MAX_STRING_LITERAL_BYTES));
  }

  // Indented form: only blanks after the opening run on its line, and only
  // blanks before the closing run on its line.
  uint32_t k = content;
  while (k < close && IsSpaceOrTab(src[k])) k++;
  uint32_t first_line = 0;
  bool opening_ok = false;
  if (k < close && src[k] == '\n') {
    opening_ok = true;
    first_line = k + 1;
  } else if (k + 1 < close && src[k] == '\r' && src[k + 1] == '\n') {
    opening_ok = true;
    first_line = k + 2;
  }
  // Walks back over the blanks before the closing quotes. If a line feed stands before them,
  // close_line is the start of the closing line.
  uint32_t close_line = close;
  while (close_line > content && IsSpaceOrTab(src[close_line - 1])) close_line--;
  bool closing_ok = close_line > content && src[close_line - 1] == '\n' && close_line >= first_line;
  // Both ends must qualify; otherwise the literal is taken as it stands, line breaks included. In
  // the smallest indented form, three quotes, a line feed and three quotes, the closing line is
  // also first_line and the text is empty.
  if (opening_ok && closing_ok) {
    int32_t bad_line = -1;
    char* text = BuildIndentedRaw(src, first_line, close_line, close, &bad_line);
    if (bad_line >= 0) {
      return MakeErrorToken(s, line + 1 + static_cast<uint32_t>(bad_line), 1, "%s", kRawIndentation);
    }
    return MakeLexerToken(s, TOKEN_STRING, line, column, text);
  }

  // Plain form: the bytes as they stand, less each CR before a line feed.
  char* text = static_cast<char*>(AllocZeroed(static_cast<uint64_t>(close - content) + 1));
  if (text) {
    uint32_t w = 0;
    for (uint32_t r = content; r < close; r++) {
      // A CR without a line feed after it is ordinary content and is kept.
      if (src[r] == '\r' && r + 1 < close && src[r + 1] == '\n') continue;
      text[w++] = src[r];
    }
    text[w] = '\0';
  }
  return MakeLexerToken(s, TOKEN_STRING, line, column, text);
}

// ---- interpolated strings -------------------------------------------------------------

struct SplitResult {
  // Shared by SplitAt and ScanHole through their nested calls: the place that finds the error
  // fills in both fields, and the levels above just return -1 and leave them alone.
  const char* message;
  int32_t error_pos;
};

// With null parts the call only counts and max_parts plays no role. Validation and nested literals
// use this mode. With an array, a full one makes it return false instead of writing past the end.
inline bool AddPart(InterpolationPart* parts, int32_t max_parts, int32_t* count, const InterpolationPart& part) {
  if (parts) {
    if (*count >= max_parts) return false;
    parts[*count] = part;
  }
  (*count)++;
  return true;
}

// Declared ahead because the two functions call each other: a literal contains holes, and a hole
// may contain a literal.
int32_t SplitAt(const char* text, int32_t end, int32_t start, InterpolationPart* parts, int32_t max_parts,
                int32_t* count, SplitResult* result, int32_t nesting);

// Scans the hole whose '{' is at `open`. Returns the offset of its closing
// '}', or -1 with the result set; fills the part's ranges.
int32_t ScanHole(const char* text, int32_t end, int32_t open, InterpolationPart* hole, SplitResult* result,
                 int32_t nesting) {
  // The mode moves forward only. For {x,-10:X4} the ',' ends the expression and starts the
  // alignment, the ':' ends that and starts the format, and the '}' ends the hole.
  enum { EXPRESSION, ALIGNMENT, FORMAT } mode = EXPRESSION;
  int32_t depth = 0;
  int32_t p = open + 1;
  hole->kind = 1;
  hole->start = open + 1;
  hole->end = -1;
  // -1 marks a part that the hole does not have; BuildInterpolationFormat tests the two start
  // fields for it.
  hole->align_start = hole->align_end = -1;
  hole->format_start = hole->format_end = -1;
  auto fail = [result](const char* message, int32_t at) {
    result->message = message;
    result->error_pos = at;
    return -1;
  };
  while (p < end) {
    char c = text[p];
    if (mode == EXPRESSION) {
      // A quoted literal inside the expression is stepped over, so that brackets, commas and
      // colons in it are not taken for those of the hole.
      if (c == '"' || c == '\'') {
        p++;
        while (p < end && text[p] != c) {
          if (text[p] == '\n') return fail(kHoleUnterminated, open);
          // An escaped byte is skipped with its backslash, so \" does not end the literal. The
          // step may pass `end`, which the test after the loop covers.
          p += text[p] == '\\' ? 2 : 1;
        }
        if (p >= end) return fail(kHoleUnterminated, open);
        p++;
        continue;
      }
      if (c == '$' && p + 1 < end && text[p + 1] == '"') {
        if (nesting + 1 >= MAX_INTERPOLATION_NESTING) return fail(kInterpTooDeep, p);
        int32_t nested_count = 0;
        // Null parts, because only the offset of the nested literal's closing quote is wanted;
        // nested_count is thrown away.
        int32_t close = SplitAt(text, end, p + 2, nullptr, 0, &nested_count, result, nesting + 1);
        if (close < 0) return -1;
        p = close + 1;
        continue;
      }
      // Brackets are counted so that separators inside them stay in the expression: {f(a, b):X4}
      // is split at the colon alone. A colon at depth 0 starts the format, so an expression that
      // holds one needs parentheses around it.
      switch (c) {
        case '(':
        case '[':
        case '{':
          depth++;
          break;
        case ')':
        case ']':
          if (depth == 0) return fail(kHoleUnbalanced, p);
          depth--;
          break;
        case '}':
          // At depth 0 the brace closes the hole; deeper down it closes a brace opened within the
          // expression.
          if (depth == 0) {
            hole->end = p;
            return p;
          }
          depth--;
          break;
        case ',':
          if (depth == 0) {
            hole->end = p;
            hole->align_start = p + 1;
            mode = ALIGNMENT;
          }
          break;
        case ':':
          if (depth == 0) {
            hole->end = p;
            hole->format_start = p + 1;
            mode = FORMAT;
          }
          break;
        default:
          break;
      }
      p++;
      continue;
    }
    // Alignment or format text.
    if (c == '"' || c == '\n') return fail(kHoleUnterminated, open);
    if (c == '}') {
      if (mode == ALIGNMENT) {
        hole->align_end = p;
      } else {
        hole->format_end = p;
      }
      return p;
    }
    // A colon within the format is ordinary text, so {t:HH:mm} has the format "HH:mm".
    if (c == ':' && mode == ALIGNMENT) {
      hole->align_end = p;
      hole->format_start = p + 1;
      mode = FORMAT;
    }
    p++;
  }
  return fail(kHoleUnterminated, open);
}

int32_t SplitAt(const char* text, int32_t end, int32_t start, InterpolationPart* parts, int32_t max_parts,
                int32_t* count, SplitResult* result, int32_t nesting) {
  // Start of the literal text not yet recorded as a part. It moves only after a hole, so escapes
  // and doubled braces stay inside one part.
  int32_t segment = start;
  int32_t pos = start;
  auto fail = [result](const char* message, int32_t at) {
    result->message = message;
    result->error_pos = at;
    return -1;
  };
  auto add_literal = [&](int32_t until) {
    // Empty literal parts are not recorded: "{a}{b}" gives two holes and nothing between them.
    if (until <= segment) return true;
    InterpolationPart part = {0, segment, until, -1, -1, -1, -1};
    return AddPart(parts, max_parts, count, part);
  };
  while (pos < end) {
    char c = text[pos];
    char next = pos + 1 < end ? text[pos + 1] : '\0';
    // Comes before the tests for single braces, since "{{" would otherwise open a hole. The pair
    // stays doubled in the part, which is how the format text wants it.
    if ((c == '{' && next == '{') || (c == '}' && next == '}')) {
      pos += 2;
      continue;
    }
    // Nothing is decoded yet; the pair is skipped so that \" does not close the literal.
    // AppendFormatLiteral decodes it later.
    if (c == '\\') {
      // A backslash pair; a continuation over CR LF takes both line bytes.
      pos += (next == '\r' && pos + 2 < end && text[pos + 2] == '\n') ? 3 : 2;
      continue;
    }
    if (c == '\n') return fail(kInterpNewline, pos);
    if (c == '}') return fail(kInterpLoneBrace, pos);
    if (c == '"') {
      if (!add_literal(pos)) return fail(kTooManyParts, pos);
      // Returns the offset of the closing quote itself; callers step over it.
      return pos;
    }
    if (c == '{') {
      if (!add_literal(pos)) return fail(kTooManyParts, pos);
      if (pos + 1 >= end) return fail(kHoleUnterminated, pos);
      InterpolationPart hole;
      int32_t close = ScanHole(text, end, pos, &hole, result, nesting);
      if (close < 0) return -1;
      // Looks at the expression range alone, so {,5} and { :X4} are as empty as {}.
      bool empty = true;
      for (int32_t k = hole.start; k < hole.end; k++) {
        char e = text[k];
        if (e != ' ' && e != '\t' && e != '\r' && e != '\n') {
          empty = false;
          break;
        }
      }
      if (empty) return fail(kHoleEmpty, pos);
      if (!AddPart(parts, max_parts, count, hole)) return fail(kTooManyParts, pos);
      pos = close + 1;
      segment = pos;
      continue;
    }
    pos++;
  }
  // Skipping a backslash pair can carry the position past `end`, so the reported offset is capped.
  return fail(kInterpEnd, pos < end ? pos : end);
}

// The first problem met while building a format text, kept in a buffer of
// its own: the unknown-escape text of a later escape would overwrite
// DecodeEscape's.
char g_format_message[128];

void NoteFormatMessage(const char* message, const char** first) {
  // Later messages are ignored, so the one reported is the first in text order. It lives in a
  // static buffer and is valid until the next format text fails.
  if (!message || *first) return;
  std::snprintf(g_format_message, sizeof(g_format_message), "%s", message);
  *first = g_format_message;
}

// Decodes one literal part of an interpolated string into the format text.
void AppendFormatLiteral(const char* text, int32_t start, int32_t end, StringBuilder* out,
                         const char** first_message) {
  int32_t i = start;
  while (i < end) {
    // Plain bytes are copied as runs. Doubled braces pass through unchanged, as the format text
    // spells literal braces the same way.
    if (text[i] != '\\') {
      int32_t run = i + 1;
      while (run < end && text[run] != '\\') run++;
      StringBuilderAppend(out, text + i, static_cast<uint64_t>(run - i));
      i = run;
      continue;
    }
    char next = i + 1 < end ? text[i + 1] : '\0';
    if (next == '\n') {
      i += 2;
      continue;
    }
    if (next == '\r') {
      i += (i + 2 < end && text[i + 2] == '\n') ? 3 : 2;
      continue;
    }
    // The length before the escape shows afterwards whether exactly one byte was added, which is
    // what a brace would be.
    uint64_t before = out->length;
    const char* message = nullptr;
    // The part's own end is passed, so an escape cut short there cannot read into the hole that
    // follows.
    uint32_t used = DecodeEscape(text, static_cast<uint32_t>(end), static_cast<uint32_t>(i + 1), out, 0, &message);
    NoteFormatMessage(message, first_message);
    // A brace produced by an escape is a literal brace of the format text.
    if (out->length == before + 1 && out->data && (out->data[before] == '{' || out->data[before] == '}')) {
      // The escape \x7B decodes to '{' and is stored as "{{"; left single, it would open a
      // placeholder.
      StringBuilderAppendChar(out, out->data[before]);
    }
    i += 1 + static_cast<int32_t>(used);
  }
}

// [*a, *b) with spaces and tabs trimmed at both ends.
inline void Trim(const char* text, int32_t* a, int32_t* b) {
  while (*a < *b && IsSpaceOrTab(text[*a])) (*a)++;
  while (*b > *a && IsSpaceOrTab(text[*b - 1])) (*b)--;
}

// Works in place, since w cannot overtake r. Each pair loses its second brace: "a{{b}}" becomes
// "a{b}" and "{{{{" becomes "{{".
void ReduceDoubledBraces(StringBuilder* out) {
  if (!out->data) return;
  uint64_t w = 0;
  for (uint64_t r = 0; r < out->length; r++) {
    char c = out->data[r];
    out->data[w++] = c;
    if ((c == '{' || c == '}') && r + 1 < out->length && out->data[r + 1] == c) r++;
  }
  out->length = w;
  out->data[w] = '\0';
}

}  // namespace

// ---- escapes ----------------------------------------------------------------------------

void AppendCodePoint(StringBuilder* builder, uint32_t code_point) {
  char bytes[5];
  int n = Utf8Encode(code_point, bytes);
  // Zero means the value cannot be encoded, and the replacement character goes in its place.
  if (n == 0) {
    StringBuilderAppend(builder, "\xEF\xBF\xBD", 3);  // U+FFFD
    return;
  }
  StringBuilderAppend(builder, bytes, static_cast<uint64_t>(n));
}

uint32_t DecodeEscape(const char* text, uint32_t end, uint32_t index, StringBuilder* builder, int for_char,
                      const char** message) {
  // The index is that of the byte after the backslash, and the result is the number of bytes used
  // from there. *message is written only on an error, and nothing is appended then, so callers
  // must set it to null beforehand.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  if (index >= end) {
    std::snprintf(g_unknown_escape_message, sizeof(g_unknown_escape_message),
                  "unknown escape '\\%c' - write \\\\ for a backslash, or use a raw \"\"\"...\"\"\" string", '?');
    *message = g_unknown_escape_message;
    return 0;
  }
  uint8_t c = p[index];
  switch (c) {
    case '"':
    case '\'':
    case '\\':
      StringBuilderAppendChar(builder, static_cast<char>(c));
      return 1;
    case 'a': StringBuilderAppendChar(builder, 7); return 1;
    case 'b': StringBuilderAppendChar(builder, 8); return 1;
    case 'f': StringBuilderAppendChar(builder, 12); return 1;
    case 'n': StringBuilderAppendChar(builder, 10); return 1;
    case 'r': StringBuilderAppendChar(builder, 13); return 1;
    case 't': StringBuilderAppendChar(builder, 9); return 1;
    case 'v': StringBuilderAppendChar(builder, 11); return 1;
    case '0':
      // A char may be NUL. Its text is then a single zero byte, for which DecodeUtf8 returns 0,
      // the right value.
      if (for_char) {
        StringBuilderAppendChar(builder, '\0');
      } else {
        *message = kEmbeddedNul0;
      }
      return 1;
    case 'x': {
      if (index + 2 < end && IsHexDigit(p[index + 1]) && IsHexDigit(p[index + 2])) {
        uint32_t value = HexValue(p[index + 1]) * 16 + HexValue(p[index + 2]);
        // A char literal takes the number as a code point and a string takes it as a raw byte:
        // '\xE9' holds the two bytes C3 A9, while the same escape in a string adds the single byte
        // E9.
        if (for_char) {
          AppendCodePoint(builder, value);
        } else if (value == 0) {
          *message = kEmbeddedNulX;
        } else {
          StringBuilderAppendChar(builder, static_cast<char>(value));
        }
        return 3;
      }
      *message = kMalformedX;
      // Uses up the letter alone; whatever follows it is read again as ordinary text.
      return 1;
    }
    case 'u': {
      uint32_t value = 0;
      uint32_t used = 0;
      if (index + 1 < end && p[index + 1] == '{') {
        uint32_t digits = 0;
        uint32_t k = index + 2;
        // Stops after seven digits. That is enough to see that there are too many, and 28 bits
        // cannot overflow the value.
        while (k < end && IsHexDigit(p[k]) && digits < 7) {
          value = value * 16 + HexValue(p[k]);
          digits++;
          k++;
        }
        if (digits >= 1 && digits <= 6 && k < end && p[k] == '}' && value <= UTF8_MAX_CODE_POINT) {
          used = digits + 3;
        }
      } else if (index + 4 < end && IsHexDigit(p[index + 1]) && IsHexDigit(p[index + 2]) &&
                 IsHexDigit(p[index + 3]) && IsHexDigit(p[index + 4])) {
        for (uint32_t k = 1; k <= 4; k++) value = value * 16 + HexValue(p[index + k]);
        used = 5;
      }
      // Both forms set `used` only when fully valid, so 0 here covers a wrong digit count, a
      // missing brace and a value above the Unicode range.
      if (used == 0) {
        *message = kMalformedU;
        return 1;
      }
      if (value >= 0xD800 && value <= 0xDFFF && for_char) {
        *message = kSurrogateChar;
      } else if (value == 0 && !for_char) {
        *message = kEmbeddedNulU;
      } else {
        AppendCodePoint(builder, value);  // a surrogate in a string becomes U+FFFD
      }
      return used;
    }
    default:
      // A byte outside printable ASCII is shown as '?', which keeps control bytes and pieces of
      // UTF-8 sequences out of the message.
      std::snprintf(g_unknown_escape_message, sizeof(g_unknown_escape_message),
                    "unknown escape '\\%c' - write \\\\ for a backslash, or use a raw \"\"\"...\"\"\" string",
                    (c >= 32 && c <= 126) ? static_cast<char>(c) : '?');
      *message = g_unknown_escape_message;
      return 1;
  }
}

// ---- the literal forms of ScanToken --------------------------------------------------

Token ScanStringLiteral(LexerState* s, uint32_t line, uint32_t column) {
  const char* src = s->source;
  // The whole run of quotes is the opening delimiter. Six quotes in a row therefore open a raw
  // string with six, and do not make an empty one with three.
  uint32_t quotes = 0;
  while (s->pos + quotes < s->length && src[s->pos + quotes] == '"') quotes++;
  if (quotes >= 3) {
    if (s->pos + quotes >= s->length) {
      AdvanceLexerTo(s, s->length);
      return MakeErrorToken(s, line, column, "%s", kRawUnterminated);
    }
    return ScanRawString(s, line, column, quotes);
  }
  if (quotes == 2) {  // the empty string
    s->pos += 2;
    s->column += 2;
    return MakeLexerToken(s, TOKEN_STRING, line, column, CopyTokenText("", 0));
  }
  return ScanOrdinaryString(s, line, column);
}

Token ScanInterpolatedLiteral(LexerState* s, uint32_t line, uint32_t column) {
  const char* src = s->source;
  const uint32_t dollar = s->pos;
  // Refused, but skipped up to the next three quotes so that its content is not scanned as code.
  // Without such a run the rest of the text is skipped.
  if (ByteAt(s, dollar + 2) == '"' && ByteAt(s, dollar + 3) == '"') {
    uint32_t target = s->length;
    for (uint32_t i = dollar + 4; i + 2 < s->length; i++) {
      if (src[i] == '"' && src[i + 1] == '"' && src[i + 2] == '"') {
        target = i + 3;
        break;
      }
    }
    AdvanceLexerTo(s, target);
    return MakeErrorToken(s, line, column, "%s", kRawInterpolated);
  }
  int32_t count = 0;
  const char* message = nullptr;
  int32_t error_pos = 0;
  // A pass for validation alone: with null parts the splitter checks the literal and finds its
  // closing quote, which is dollar + 2 or later. The token has a null text; its source range is
  // what identifies the content.
  int32_t close = SplitInterpolated(src, static_cast<int32_t>(s->length), static_cast<int32_t>(dollar + 2),
                                    nullptr, 0, &count, &message, &error_pos);
  if (close >= 0) {
    AdvanceLexerTo(s, static_cast<uint32_t>(close) + 1);
    return MakeLexerToken(s, TOKEN_INTERPOLATED_STRING, line, column, nullptr);
  }
  // Goes to the error first, so that the position cannot end up before it. The loop below then
  // looks for a quote from the start of the literal.
  AdvanceLexerTo(s, static_cast<uint32_t>(error_pos));
  // Resume after the literal's closing quote when it lies ahead on this line.
  for (uint32_t i = dollar + 2; i < s->length;) {
    char c = src[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '\n') break;
    if (c == '"') {
      // In $"a } b" the error is at the brace, and scanning resumes after the final quote. A quote
      // before the error position, such as one inside a hole, ends the search without moving the
      // scanner.
      if (i >= s->pos) AdvanceLexerTo(s, i + 1);
      break;
    }
    i++;
  }
  return MakeErrorToken(s, line, column, "%s", message);
}

Token ScanCharLiteral(LexerState* s, uint32_t line, uint32_t column) {
  const char* src = s->source;
  const uint32_t first = s->pos + 1;
  // Recovery: skip to the next line break or quote (a quote is consumed).
  auto fail = [s, src, line, column](const char* message, uint32_t from) {
    // A line break is not consumed, so the next ScanToken call counts the line or skips the CR.
    uint32_t i = from;
    while (i < s->length && src[i] != '\n' && src[i] != '\r' && src[i] != '\'') i++;
    if (i < s->length && src[i] == '\'') i++;
    AdvanceLexerTo(s, i);
    return MakeErrorToken(s, line, column, "%s", message);
  };
  uint8_t c = ByteAt(s, first);
  // ByteAt gives 0 both at the end and for a zero byte, so the end is tested by offset.
  if (first >= s->length || c == '\n' || c == '\r') return fail(kCharUnterminated, first);
  if (c == '\'') {
    uint32_t stop = first + 1;
    // Takes a third quote as well: ''' is then one error, and the last quote does not open another
    // char literal.
    if (ByteAt(s, stop) == '\'') stop++;
    AdvanceLexerTo(s, stop);
    return MakeErrorToken(s, line, column, "%s", kCharEmpty);
  }
  char* text = nullptr;
  uint32_t after = 0;
  if (c == '\\') {
    uint8_t e = ByteAt(s, first + 1);
    if (first + 1 >= s->length || e == '\n' || e == '\r') return fail(kCharUnterminated, first + 1);
    StringBuilder sb;
    StringBuilderInit(&sb, 8);
    const char* message = nullptr;
    // The flag 1 selects the char rules: NUL is allowed, surrogates are refused and \x names a
    // code point.
    uint32_t used = DecodeEscape(src, s->length, first + 1, &sb, 1, &message);
    if (message) {
      StringBuilderFree(&sb);
      return fail(message, first + 1 + used);
    }
    text = TakeBuilderText(&sb);
    after = first + 1 + used;
  } else {
    uint32_t code_point = 0;
    uint64_t width = 0;
    // Exactly one code point is taken, so a letter followed by a combining mark fails the closing
    // quote test below with kCharTooLong.
    if (!Utf8DecodeOne(src + first, static_cast<int32_t>(s->length - first), &code_point, &width)) {
      return fail(kCharBadUtf8, first);
    }
    text = CopyTokenText(src + first, static_cast<uint32_t>(width));
    after = first + static_cast<uint32_t>(width);
  }
  uint8_t close = ByteAt(s, after);
  if (after >= s->length || close == '\n' || close == '\r') {
    // The text has not been handed to a token yet, so it is freed on this path and the next.
    std::free(text);
    return fail(kCharUnterminated, after);
  }
  if (close != '\'') {
    std::free(text);
    return fail(kCharTooLong, after);
  }
  AdvanceLexerTo(s, after + 1);
  return MakeLexerToken(s, TOKEN_CHAR, line, column, text);
}

// ---- interpolation: splitting and the format text ---------------------------------------

int32_t SplitInterpolated(const char* text, int32_t end, int32_t start, InterpolationPart* parts,
                          int32_t max_parts, int32_t* count, const char** message, int32_t* error_pos) {
  // Counted locally and stored in *count only on success; after an error the caller's count is
  // unchanged.
  int32_t n = 0;
  SplitResult result = {nullptr, 0};
  int32_t close;
  if (start >= end) {
    result.message = kInterpEnd;
    result.error_pos = start;
    close = -1;
  } else {
    // With null parts n is the full number of parts, so a caller can count first, allocate, and
    // call again to fill the array.
    close = SplitAt(text, end, start, parts, max_parts, &n, &result, 0);
  }
  if (close < 0) {
    if (message) *message = result.message;
    if (error_pos) *error_pos = result.error_pos;
    return -1;
  }
  if (count) *count = (parts && n > max_parts) ? max_parts : n;
  return close;
}

int32_t BuildInterpolationFormat(const char* text, const InterpolationPart* parts, int32_t count,
                                 StringBuilder* out, const char** message) {
  // The first error is noted and building goes on, so a non-null message means the text in `out`
  // must not be used. For a{x,-5:X4}b the result is "a{0,-5:X4}b" with 1 returned.
  const char* first = nullptr;
  int32_t holes = 0;
  for (int32_t i = 0; i < count; i++) {
    const InterpolationPart& part = parts[i];
    if (part.kind == 0) {
      AppendFormatLiteral(text, part.start, part.end, out, &first);
      continue;
    }
    // Tested when one more hole turns up, so exactly MAX_INTERPOLATION_HOLES are allowed. An
    // earlier message is kept.
    if (holes == MAX_INTERPOLATION_HOLES) {
      if (!first) {
        std::snprintf(g_format_message, sizeof(g_format_message), "Too many interpolation holes (maximum %d).",
                      static_cast<int>(MAX_INTERPOLATION_HOLES));
        first = g_format_message;
      }
      break;
    }
    char index[16];
    // The expression itself is not copied: a hole becomes its running number, counted over the
    // holes and not over the parts.
    int n = std::snprintf(index, sizeof(index), "{%d", static_cast<int>(holes));
    StringBuilderAppend(out, index, static_cast<uint64_t>(n));
    if (part.align_start >= 0) {
      int32_t a = part.align_start;
      int32_t b = part.align_end;
      Trim(text, &a, &b);
      int32_t k = a;
      if (k < b && text[k] == '-') k++;
      // After the optional '-' at least one digit must remain, so both an empty alignment and a
      // lone '-' are refused.
      bool valid = k < b;
      for (; k < b; k++) {
        if (text[k] < '0' || text[k] > '9') valid = false;
      }
      if (!valid) NoteFormatMessage(kBadAlignment, &first);
      StringBuilderAppendChar(out, ',');
      StringBuilderAppend(out, text + a, static_cast<uint64_t>(b - a));
    }
    if (part.format_start >= 0) {
      int32_t a = part.format_start;
      int32_t b = part.format_end;
      Trim(text, &a, &b);
      bool valid = a < b;
      for (int32_t k = a; k < b; k++) {
        // A brace inside the format would end or reopen the placeholder when the format text is
        // read.
        if (text[k] == '{' || text[k] == '}') valid = false;
      }
      if (!valid) NoteFormatMessage(kBadFormatSpec, &first);
      StringBuilderAppendChar(out, ':');
      StringBuilderAppend(out, text + a, static_cast<uint64_t>(b - a));
    }
    StringBuilderAppendChar(out, '}');
    holes++;
  }
  // Without holes the text is final and not a format, so the doubled braces are undone. This goes
  // over the builder's entire contents, so `out` should be empty on entry.
  if (holes == 0) ReduceDoubledBraces(out);
  if (message) *message = first;
  return holes;
}

}  // namespace kestro
