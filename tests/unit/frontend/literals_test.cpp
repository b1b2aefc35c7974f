// Quoted literals: ordinary strings and every escape, line continuations and
// the length limit; raw strings (plain and indented, exact and mismatched
// indentation); char literals; interpolated strings as tokens, their
// splitting into parts and the String.Format text built from them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/string_builder.h"
#include "frontend/lexer.h"
#include "frontend/literals.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::HeapTest;

// A copy of one token's fields that owns its text. ScanAll frees the token's own text before it
// returns, so the tests work on these copies and can keep them after the lexer state is gone.
struct Scanned {
  uint32_t kind;
  // Records whether the token had a text pointer at all. An empty std::string alone could not tell
  // a null text from an empty one, and the interpolation tests check for the null.
  bool has_text;
  std::string text;
  // Lines and columns count from 1, while start and end are byte offsets from 0 with end one past
  // the last byte. A literal that fills its source therefore has start 0 and end equal to the
  // source size.
  uint32_t line, column, end_line, end_column, start, end;
};

// Runs the lexer over the source and returns the tokens with the closing TOKEN_EOF included. That
// is why a source holding a single literal is expected to give two entries in the tests below.
std::vector<Scanned> ScanAll(const std::string& source) {
  LexerState state;
  // The lexer gets a bare pointer with no length, so the source has to stay alive and unchanged
  // while tokens are scanned. The reference parameter guarantees that for the length of this call.
  InitLexer(&state, source.c_str());
  std::vector<Scanned> out;
  // The bound turns a scanner that stops advancing into a failed expectation instead of a test
  // that hangs. A source with more than 10000 tokens would be cut short without a TOKEN_EOF entry.
  for (int guard = 0; guard < 10000; guard++) {
    Token t = ScanToken(&state);
    // Char texts may hold a NUL byte: keep the bytes up to the token's own
    // length for those.
    std::string text;
    // For '\0' the text's first byte is NUL, so the plain conversion would yield an empty string.
    // The special case yields a one-byte string instead, which the char tests compare by size and
    // content.
    if (t.text) text = (t.kind == TOKEN_CHAR && t.text[0] == '\0') ? std::string(1, '\0') : std::string(t.text);
    // The copy must be made before FreeTokenText releases the text on the next line.
    out.push_back({t.kind, t.text != nullptr, text, t.line, t.column, t.end_line, t.end_column, t.start, t.end});
    FreeTokenText(&t);
    // Tested after the push, so the end token is part of the result and also stops the loop.
    if (out.back().kind == TOKEN_EOF) break;
  }
  return out;
}

// These messages are compared in full, so a change of wording in the lexer has to be repeated
// here. The backslashes are doubled for C++: the message itself reads '\q'.
const std::string kUnknownQ =
    "unknown escape '\\q' - write \\\\ for a backslash, or use a raw \"\"\"...\"\"\" string";
const std::string kMalformedU = "malformed \\u escape: expected \\uXXXX or \\u{1-6 hex digits}";
const std::string kMalformedX = "malformed \\x escape: expected exactly two hex digits (\\x41)";
const std::string kNul0 =
    "embedded NUL (\\0) in string literal - Kestro strings cannot hold NUL, use a Buffer for binary data";
const std::string kNulX =
    "embedded NUL (\\x00) in string literal - Kestro strings cannot hold NUL, use a Buffer for binary data";
const std::string kNulU =
    "embedded NUL (\\u0000) in string literal - Kestro strings cannot hold NUL, use a Buffer for binary data";
const std::string kNewline =
    "unterminated string literal (newline before closing quote); use \\n, a line continuation or \"\"\"...\"\"\"";
const std::string kEnd = "unterminated string literal (end of input before closing quote)";

// prefix, then n copies of c, then suffix.
std::string Repeat(const char* prefix, size_t n, char c, const char* suffix = "") {
  std::string s(prefix);
  s.append(n, c);
  s.append(suffix);
  return s;
}

// Adds nothing to HeapTest; it gives these tests a suite name of their own.
class LiteralsTest : public HeapTest {};

// ---- ordinary strings -----------------------------------------------------------------

TEST_F(LiteralsTest, StringsAndEscapes) {
  struct Case {
    std::string source;
    // Decides how the next field is read: TOKEN_STRING means decoded contents, TOKEN_ERROR means
    // the message, since an error token carries its message as its text.
    uint32_t kind;
    std::string text;  // decoded contents, or the message
  } cases[] = {
      {"\"abc\"", TOKEN_STRING, "abc"},
      {"\"\"", TOKEN_STRING, ""},
      {"\"caf\xC3\xA9\"", TOKEN_STRING, "caf\xC3\xA9"},
      {"\"\\\"\\'\\\\\"", TOKEN_STRING, "\"'\\"},
      {"\"\\a\\b\\f\\n\\r\\t\\v\"", TOKEN_STRING, "\a\b\f\n\r\t\v"},
      {"\"\\x41\\x7e\"", TOKEN_STRING, "A~"},
      {"\"\\xC3\\xA9\"", TOKEN_STRING, "\xC3\xA9"},  // raw bytes in a string
      {"\"\\xFF\"", TOKEN_STRING, "\xFF"},
      {"\"\\u0041\\u00e9\\u00E9\"", TOKEN_STRING, "A\xC3\xA9\xC3\xA9"},
      {"\"a\\u{1F600}b\"", TOKEN_STRING, "a\xF0\x9F\x98\x80" "b"},
      {"\"\\u{41}\\u{10FFFF}\"", TOKEN_STRING, "A\xF4\x8F\xBF\xBF"},
      {"\"\\u12345\"", TOKEN_STRING, "\xE1\x88\xB4" "5"},
      {"\"\\uD800\"", TOKEN_STRING, "\xEF\xBF\xBD"},  // a surrogate becomes U+FFFD
      {"\"\\u{DFFF}\"", TOKEN_STRING, "\xEF\xBF\xBD"},
      {"\"\\u{110000}\"", TOKEN_ERROR, kMalformedU},
      {"\"\\u{}\"", TOKEN_ERROR, kMalformedU},
      {"\"\\u{1234567}\"", TOKEN_ERROR, kMalformedU},
      {"\"\\u{12\"", TOKEN_ERROR, kMalformedU},
      {"\"\\u12\"", TOKEN_ERROR, kMalformedU},
      {"\"\\u12G4\"", TOKEN_ERROR, kMalformedU},
      {"\"\\0\"", TOKEN_ERROR, kNul0},
      {"\"\\012\"", TOKEN_ERROR, kNul0},  // no octal escapes
      {"\"\\x00\"", TOKEN_ERROR, kNulX},
      {"\"\\u0000\"", TOKEN_ERROR, kNulU},
      {"\"\\u{0}\"", TOKEN_ERROR, kNulU},
      {"\"\\x4\"", TOKEN_ERROR, kMalformedX},
      {"\"\\xG1\"", TOKEN_ERROR, kMalformedX},
      {"\"a\\q\"", TOKEN_ERROR, kUnknownQ},
      {"\"\\q\\0\"", TOKEN_ERROR, kUnknownQ},  // the first error is kept
      {"\"\\\xC3\xA9\"", TOKEN_ERROR,
       "unknown escape '\\?' - write \\\\ for a backslash, or use a raw \"\"\"...\"\"\" string"},
      {"\"\\%\"", TOKEN_ERROR,
       "unknown escape '\\%' - write \\\\ for a backslash, or use a raw \"\"\"...\"\"\" string"},
      {"\"abc", TOKEN_ERROR, kEnd},
      {"\"", TOKEN_ERROR, kEnd},
      {"\"ab\\", TOKEN_ERROR, kEnd},
      {"\"\\q", TOKEN_ERROR, kUnknownQ},  // a pending message wins over the end
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.source);
    // The literal and the end token. An assertion rather than an expectation, because t[0] is read
    // below, and a third token would mean that part of the literal was scanned again as code.
    ASSERT_EQ(t.size(), 2u) << c.source;
    EXPECT_EQ(t[0].kind, c.kind) << c.source;
    EXPECT_EQ(t[0].text, c.text) << c.source;
    EXPECT_EQ(t[0].line, 1u);
    EXPECT_EQ(t[0].column, 1u);
    // Holds for the error rows too: after a bad escape the scanner still runs on to the closing
    // quote, or to the end of input when there is none.
    EXPECT_EQ(t[0].end, c.source.size()) << c.source;
  }
}

TEST_F(LiteralsTest, StringErrorsResumeAfterTheLiteral) {
  // A bad escape: the scanner goes on after the closing quote.
  std::vector<Scanned> t = ScanAll("x = \"a\\q\\\"b\" + y");
  // The tokens are x, =, the error, +, y and the end. The escaped quote after \q must still be
  // skipped as a pair; if it closed the literal, b would show up as a token of its own.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[2].kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(t[2].column, 5u);
  // The opening quote is at offset 4 and the closing one at 11, so the end is 12. The column above
  // is 5 because columns count from 1.
  EXPECT_EQ(t[2].end, 12u);
  EXPECT_EQ(t[3].kind, uint32_t(TOKEN_PLUS));
  EXPECT_EQ(t[4].text, "y");
  // A line feed: the error stays on its line and the next token starts on
  // the following one.
  t = ScanAll("s = \"abc\nnext");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[2].kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(t[2].text, kNewline);
  EXPECT_EQ(t[2].end, 8u);
  EXPECT_EQ(t[3].text, "next");
  EXPECT_EQ(t[3].line, 2u);
  EXPECT_EQ(t[3].column, 1u);
  // With a pending message the line feed still ends the literal.
  t = ScanAll("\"\\q\nz");
  // The bad escape comes first and its message is kept, so the newline message does not replace
  // it.
  EXPECT_EQ(t[0].text, kUnknownQ);
  EXPECT_EQ(t[1].text, "z");
}

// A backslash before LF, CR LF or a lone CR adds nothing to the text, but the line counter must
// still advance. The identifier after each literal is there to show that count.
TEST_F(LiteralsTest, LineContinuations) {
  struct Case {
    std::string source;
    std::string text;
  } cases[] = {
      {"\"ab\\\ncd\" x", "abcd"},
      {"\"ab\\\r\ncd\" x", "abcd"},
      {"\"ab\\\rcd\" x", "abcd"},
      {"\"\\\n\\\n\" x", ""},
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.source);
    ASSERT_EQ(t.size(), 3u) << c.source;
    EXPECT_EQ(t[0].kind, uint32_t(TOKEN_STRING));
    EXPECT_EQ(t[0].text, c.text);
    EXPECT_EQ(t[1].text, "x");
    EXPECT_GE(t[1].line, 2u);
  }
  std::vector<Scanned> t = ScanAll("\"ab\\\n  cd\" x");
  EXPECT_EQ(t[0].text, "ab  cd");
  EXPECT_EQ(t[0].end_line, 2u);
  EXPECT_EQ(t[0].end_column, 6u);
  EXPECT_EQ(t[1].column, 7u);
}

// The limit counts decoded bytes, not source bytes. decoded_exact has MAX_STRING_LITERAL_BYTES + 1
// bytes between its quotes, but \n decodes to one byte, so it just fits.
TEST_F(LiteralsTest, StringLengthLimit) {
  std::string exact = Repeat("\"", MAX_STRING_LITERAL_BYTES, 'a', "\"");
  std::string over = Repeat("\"", MAX_STRING_LITERAL_BYTES + 1, 'a', "\"");
  std::string decoded_exact = Repeat("\"\\n", MAX_STRING_LITERAL_BYTES - 1, 'a', "\"");
  // One decoded byte too many, followed by a bad escape. The length message is expected, so the
  // later \q must not replace it.
  std::string decoded_over = Repeat("\"\\n", MAX_STRING_LITERAL_BYTES, 'a', "\\q\"");
  std::vector<Scanned> t = ScanAll(exact);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_STRING));
  EXPECT_EQ(t[0].text.size(), MAX_STRING_LITERAL_BYTES);
  t = ScanAll(decoded_exact);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_STRING));
  EXPECT_EQ(t[0].text.size(), MAX_STRING_LITERAL_BYTES);
  for (const std::string* source : {&over, &decoded_over}) {
    t = ScanAll(*source);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].kind, uint32_t(TOKEN_ERROR));
    EXPECT_EQ(t[0].text, "string literal exceeds the maximum length of 65536 bytes");
    // An overlong literal is still skipped up to its closing quote, so its tail is not scanned as
    // code.
    EXPECT_EQ(t[0].end, source->size());
  }
}

// ---- escapes directly ---------------------------------------------------------------------

TEST_F(LiteralsTest, DecodeEscapeConsumesAndAppends) {
  struct Case {
    const char* escape;  // the bytes after the backslash
    // Non-zero selects the char rules: NUL is allowed, \xE9 is a code point and a surrogate is an
    // error. Zero selects the string rules: NUL is an error, \xE9 is one raw byte and a surrogate
    // becomes U+FFFD.
    int for_char;
    // Counted from the byte after the backslash, which is not included. For u{1F600} that is the
    // letter, two braces and five digits: 8.
    uint32_t consumed;
    std::string appended;
    const char* message;  // prefix of the message, or null
  } cases[] = {
      {"n", 0, 1, "\n", nullptr},
      {"0", 1, 1, std::string(1, '\0'), nullptr},
      {"0", 0, 1, "", "embedded NUL (\\0)"},
      {"x41", 0, 3, "A", nullptr},
      {"xE9", 1, 3, "\xC3\xA9", nullptr},  // a char gets the code point U+00E9
      {"xE9", 0, 3, "\xE9", nullptr},      // a string gets the byte
      {"x00", 1, 3, std::string(1, '\0'), nullptr},
      {"x00", 0, 3, "", "embedded NUL (\\x00)"},
      {"x4", 0, 1, "", "malformed \\x"},
      {"u00e9", 0, 5, "\xC3\xA9", nullptr},
      {"u{1F600}", 1, 8, "\xF0\x9F\x98\x80", nullptr},
      {"u{000041}", 0, 9, "A", nullptr},
      {"uD800", 1, 5, "", "surrogate code point (U+D800-U+DFFF) is not a valid char"},
      {"u{D800}", 1, 7, "", "surrogate code point"},
      {"uD800", 0, 5, "\xEF\xBF\xBD", nullptr},
      {"u0000", 1, 5, std::string(1, '\0'), nullptr},
      {"u{110000}", 0, 1, "", "malformed \\u"},
      {"u{", 0, 1, "", "malformed \\u"},
      {"u", 0, 1, "", "malformed \\u"},
      {"q", 0, 1, "", "unknown escape '\\q'"},
      {"\x01", 0, 1, "", "unknown escape '\\?'"},
  };
  for (const Case& c : cases) {
    StringBuilder sb;
    StringBuilderInit(&sb, 0);
    std::string text = std::string("\\") + c.escape;
    // Must start as null, because DecodeEscape leaves it alone on success and keeps a message that
    // is already set.
    const char* message = nullptr;
    // The length covers the backslash too, and the position 1 points just behind it at the escape
    // letter.
    uint32_t used = DecodeEscape(text.c_str(), static_cast<uint32_t>(text.size()), 1, &sb, c.for_char, &message);
    EXPECT_EQ(used, c.consumed) << c.escape;
    // Built from the length and not as a C string, so that an appended NUL byte counts.
    EXPECT_EQ(std::string(sb.data, sb.length), c.appended) << c.escape;
    if (c.message) {
      ASSERT_NE(message, nullptr) << c.escape;
      // rfind with position 0 can match nowhere but at the start, so this is a prefix test. The
      // table can then leave out the long tails of the messages.
      EXPECT_EQ(std::string(message).rfind(c.message, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, nullptr) << c.escape;
    }
    StringBuilderFree(&sb);
  }
  // The text's end bounds the escape: "\x41" cut after "x4" is malformed.
  StringBuilder sb;
  StringBuilderInit(&sb, 0);
  const char* message = nullptr;
  EXPECT_EQ(DecodeEscape("\\x41", 3, 1, &sb, 0, &message), 1u);
  EXPECT_NE(message, nullptr);
  // A set message is never cleared by a good escape.
  EXPECT_EQ(DecodeEscape("\\n", 2, 1, &sb, 0, &message), 1u);
  EXPECT_NE(message, nullptr);
  StringBuilderFree(&sb);
}

// One row for each UTF-8 length from one to four bytes, then the values that have no encoding:
// both ends of the surrogate range and the first value above U+10FFFF, which are replaced by
// U+FFFD (EF BF BD). U+00E9 gives C3 A9: C0 plus the top bits 3, then 80 plus the low six bits 29.
TEST_F(LiteralsTest, AppendCodePoint) {
  struct Case {
    uint32_t code_point;
    std::string bytes;
  } cases[] = {
      {0x41, "A"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"}, {0xDFFF, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    StringBuilder sb;
    StringBuilderInit(&sb, 0);
    AppendCodePoint(&sb, c.code_point);
    EXPECT_EQ(std::string(sb.data, sb.length), c.bytes) << c.code_point;
    StringBuilderFree(&sb);
  }
}

// ---- raw strings ----------------------------------------------------------------------------

const std::string kIndentation = "raw string line does not start with the closing delimiter's indentation";

// A literal opens with three or more quotes and closes with a run of the same length. The indented
// form needs nothing but blanks after the opening quotes and before the closing ones on their
// lines. Both of those line breaks are then dropped, and the closing line's whitespace is removed
// from the front of each content line.
TEST_F(LiteralsTest, RawStrings) {
  // The indentation is compared byte for byte, so three spaces and a tab do not match four spaces.
  // Lines holding nothing but whitespace are exempt and become empty: three of them between a and
  // b give four line feeds. Six quotes in a row open a six-quote literal and do not form an empty
  // one.
  struct Case {
    std::string source;
    uint32_t kind;
    std::string text;
    uint32_t line, column;  // of the token
  } cases[] = {
      {"\"\"\"abc\"\"\"", TOKEN_STRING, "abc", 1, 1},
      {"\"\"\"a\\n\"b\"\"c\"\"\"", TOKEN_STRING, "a\\n\"b\"\"c", 1, 1},  // no escapes; shorter runs are text
      {"\"\"\"\"a\"\"\"\"", TOKEN_STRING, "a", 1, 1},
      {"\"\"\"\"\"\"\"x\"\"\"\"\"\"\"", TOKEN_STRING, "x", 1, 1},
      {"\"\"\"a\"\"\"\"", TOKEN_ERROR,
       "raw string content may not contain 3 consecutive quotes; open the literal with more quotes", 1, 1},
      {"\"\"\"\"a\"\"\"\"\"", TOKEN_ERROR,
       "raw string content may not contain 4 consecutive quotes; open the literal with more quotes", 1, 1},
      // Indented form.
      {"\"\"\"\n    line one\n    line two\n    \"\"\"", TOKEN_STRING, "line one\nline two", 1, 1},
      {"\"\"\"  \t\n    a\n      b\n    \"\"\"", TOKEN_STRING, "a\n  b", 1, 1},
      {"\"\"\"\n    a\n\n  \n\t\n    b\n    \"\"\"", TOKEN_STRING, "a\n\n\n\nb", 1, 1},
      {"\"\"\"\r\n  a\r\n  b\r\n  \"\"\"", TOKEN_STRING, "a\nb", 1, 1},
      {"\"\"\"\n\"\"\"", TOKEN_STRING, "", 1, 1},
      {"\"\"\"\n\n\"\"\"", TOKEN_STRING, "", 1, 1},
      {"\"\"\"\n  x\n\"\"\"", TOKEN_STRING, "  x", 1, 1},  // closing line without indentation
      {"\"\"\"\n\t\ta\n\t\t\"\"\"", TOKEN_STRING, "a", 1, 1},
      // Mismatched indentation: column 1 of the offending line.
      {"\"\"\"\n\tline\n    \"\"\"", TOKEN_ERROR, kIndentation, 2, 1},
      {"\"\"\"\n    ok\n  short\n    \"\"\"", TOKEN_ERROR, kIndentation, 3, 1},
      {"\"\"\"\n    ok\n    ok\n   \tx\n    \"\"\"", TOKEN_ERROR, kIndentation, 4, 1},
      // Plain form: any other layout; CR before LF dropped.
      {"\"\"\"a\r\nb\"\"\"", TOKEN_STRING, "a\nb", 1, 1},
      {"\"\"\"\n  a\n  b\"\"\"", TOKEN_STRING, "\n  a\n  b", 1, 1},
      {"\"\"\"x\n  a\n  \"\"\"", TOKEN_STRING, "x\n  a\n  ", 1, 1},
      {"\"\"\"a\rb\"\"\"", TOKEN_STRING, "a\rb", 1, 1},
      // Unterminated.
      {"\"\"\"abc", TOKEN_ERROR, "unterminated raw string (end of input before the closing quotes)", 1, 1},
      {"\"\"\"", TOKEN_ERROR, "unterminated raw string (end of input before the closing quotes)", 1, 1},
      {"\"\"\"\"\"\"", TOKEN_ERROR, "unterminated raw string (end of input before the closing quotes)", 1, 1},
      {"\"\"\"ab\"\"", TOKEN_ERROR, "unterminated raw string (end of input before the closing quotes)", 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.source);
    ASSERT_EQ(t.size(), 2u) << c.source;
    EXPECT_EQ(t[0].kind, c.kind) << c.source;
    EXPECT_EQ(t[0].text, c.text) << c.source;
    EXPECT_EQ(t[0].line, c.line) << c.source;
    EXPECT_EQ(t[0].column, c.column) << c.source;
    // The byte range still covers the whole literal, even where the line and column were moved to
    // a later line. Offsets and line positions of an error token therefore need not describe the
    // same place.
    EXPECT_EQ(t[0].start, 0u) << c.source;
    EXPECT_EQ(t[0].end, c.source.size()) << c.source;
  }
}

TEST_F(LiteralsTest, RawStringPositionsAndLimit) {
  std::vector<Scanned> t = ScanAll("x = \"\"\"\n  a\n  b\n  \"\"\" y");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[2].kind, uint32_t(TOKEN_STRING));
  EXPECT_EQ(t[2].end_line, 4u);
  EXPECT_EQ(t[2].end_column, 6u);
  EXPECT_EQ(t[3].text, "y");
  EXPECT_EQ(t[3].line, 4u);
  EXPECT_EQ(t[3].column, 7u);

  std::string exact = Repeat("\"\"\"", MAX_STRING_LITERAL_BYTES, 'r', "\"\"\"");
  t = ScanAll(exact);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_STRING));
  // The z after the literal shows that an overlong raw string is skipped up to its closing quotes
  // before scanning goes on.
  std::string over = Repeat("\"\"\"", MAX_STRING_LITERAL_BYTES + 1, 'r', "\"\"\" z");
  t = ScanAll(over);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(t[0].text, "string literal exceeds the maximum length of 65536 bytes");
  EXPECT_EQ(t[1].text, "z");
}

// ---- char literals ----------------------------------------------------------------------------

TEST_F(LiteralsTest, CharLiterals) {
  // The text is the char's UTF-8 encoding, so '\xE9' gives the two bytes C3 A9 where a string
  // would get the single byte E9. The rows with raw bytes inside the quotes test decoding of the
  // source itself: a stray byte, an overlong form, an encoded surrogate and a cut-off sequence.
  struct Case {
    std::string source;
    uint32_t kind;
    std::string text;
    uint32_t code_point;  // DecodeUtf8 of the text, for chars
  } cases[] = {
      {"'a'", TOKEN_CHAR, "a", 'a'},
      {"'\xC3\xA9'", TOKEN_CHAR, "\xC3\xA9", 0xE9},
      {"'\xF0\x9F\x98\x80'", TOKEN_CHAR, "\xF0\x9F\x98\x80", 0x1F600},
      {"'\\n'", TOKEN_CHAR, "\n", '\n'},
      {"'\\''", TOKEN_CHAR, "'", '\''},
      {"'\"'", TOKEN_CHAR, "\"", '"'},
      {"'\\0'", TOKEN_CHAR, std::string(1, '\0'), 0},
      {"'\\x00'", TOKEN_CHAR, std::string(1, '\0'), 0},
      {"'\\x41'", TOKEN_CHAR, "A", 'A'},
      {"'\\xE9'", TOKEN_CHAR, "\xC3\xA9", 0xE9},
      {"'\\u{1F600}'", TOKEN_CHAR, "\xF0\x9F\x98\x80", 0x1F600},
      {"'\\u20AC'", TOKEN_CHAR, "\xE2\x82\xAC", 0x20AC},
      {"'\\uD800'", TOKEN_ERROR, "surrogate code point (U+D800-U+DFFF) is not a valid char", 0},
      {"'\\q'", TOKEN_ERROR, kUnknownQ, 0},
      {"'ab'", TOKEN_ERROR, "char literal holds more than one code point - use a string", 0},
      {"'\\nx'", TOKEN_ERROR, "char literal holds more than one code point - use a string", 0},
      {"''", TOKEN_ERROR, "empty char literal (write '\\'' for a quote)", 0},
      {"'''", TOKEN_ERROR, "empty char literal (write '\\'' for a quote)", 0},
      {"'", TOKEN_ERROR, "unterminated char literal", 0},
      {"'a", TOKEN_ERROR, "unterminated char literal", 0},
      {"'\\", TOKEN_ERROR, "unterminated char literal", 0},
      {"'\xFF'", TOKEN_ERROR, "invalid UTF-8 in char literal", 0},
      {"'\xC0\x80'", TOKEN_ERROR, "invalid UTF-8 in char literal", 0},   // overlong
      {"'\xED\xA0\x80'", TOKEN_ERROR, "invalid UTF-8 in char literal", 0},  // surrogate
      {"'\xC3'", TOKEN_ERROR, "invalid UTF-8 in char literal", 0},
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.source);
    ASSERT_EQ(t.size(), 2u) << c.source;
    EXPECT_EQ(t[0].kind, c.kind) << c.source;
    EXPECT_EQ(t[0].text, c.text) << c.source;
    EXPECT_EQ(t[0].column, 1u) << c.source;
    // Also fixes how ''' is read: all three quotes belong to the one error token, so no quote is
    // left over to open another literal.
    EXPECT_EQ(t[0].end, c.source.size()) << c.source;
    // An error token's text is a message, so decoding it would mean nothing. For the NUL char
    // c_str() points at a zero byte, which decodes to code point 0.
    if (c.kind == TOKEN_CHAR) {
      EXPECT_EQ(DecodeUtf8(t[0].text.c_str()), c.code_point) << c.source;
    }
  }
}

// After an error the scanner goes past the closing quote if there is one on the line, and
// otherwise stops at the line break. Unlike in a string, a backslash before the break does not
// continue the literal.
TEST_F(LiteralsTest, CharLiteralRecovery) {
  struct Case {
    std::string source;
    std::vector<uint32_t> kinds;
    // In 'ab' x the closing quote is at offset 3 and the space at 4, so x starts at 5. In the rows
    // with a line break x starts at 3, right behind the break.
    uint32_t resume;  // start of the token after the error
  } cases[] = {
      {"'ab' x", {TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_EOF}, 5},
      {"'a\nx", {TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_EOF}, 3},
      {"'\\\nx", {TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_EOF}, 3},
      {"'\r\nx", {TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_EOF}, 3},
      {"'\\q' x", {TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_EOF}, 5},
      {"'\\u{zz}' x", {TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_EOF}, 9},
      {"'\xFF\xFF' x", {TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_EOF}, 5},
      {"'' x", {TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_EOF}, 3},
      {"'''x", {TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_EOF}, 3},
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.source);
    std::vector<uint32_t> kinds;
    for (const Scanned& s : t) kinds.push_back(s.kind);
    // Comparing the full list, end token included, shows that one bad literal gives one error and
    // no stray tokens.
    EXPECT_EQ(kinds, c.kinds) << c.source;
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[1].start, c.resume) << c.source;
    EXPECT_EQ(t[0].start, 0u);
    EXPECT_EQ(t[0].line, 1u);
  }
}

// ---- interpolated strings: the scanner ---------------------------------------------------------

TEST_F(LiteralsTest, InterpolatedTokens) {
  // Quotes and braces inside a nested literal do not end the hole, so {"}"} and a nested $"{1}"
  // are accepted. After the first colon of a hole further colons are format text, as in HH:mm.
  struct Case {
    std::string source;
    uint32_t kind;
    std::string message;
    int end;  // where the scanner stops; -1 for the end of the source
  } cases[] = {
      {"$\"x = {x,-10:F2}\"", TOKEN_INTERPOLATED_STRING, "", -1},
      {"$\"\"", TOKEN_INTERPOLATED_STRING, "", -1},
      {"$\"{{a}}\"", TOKEN_INTERPOLATED_STRING, "", -1},
      {"$\"{f(a, b)}\"", TOKEN_INTERPOLATED_STRING, "", -1},
      {"$\"{m[\"k\"]} {'}'} {\"}\"}\"", TOKEN_INTERPOLATED_STRING, "", -1},
      {"$\"{$\"{1}\"}\"", TOKEN_INTERPOLATED_STRING, "", -1},
      {"$\"{a:yyyy-MM-dd HH:mm}\"", TOKEN_INTERPOLATED_STRING, "", -1},
      {"$\"a\\\"b{c}\\\\\"", TOKEN_INTERPOLATED_STRING, "", -1},
      {"$\"{}\"", TOKEN_ERROR, "empty interpolation hole", -1},
      {"$\"{ }\"", TOKEN_ERROR, "empty interpolation hole", -1},
      {"$\"{,5}\"", TOKEN_ERROR, "empty interpolation hole", -1},
      {"$\"a}b\"", TOKEN_ERROR, "unescaped '}' in interpolated string; write }} for a literal brace", -1},
      {"$\"{a)}\"", TOKEN_ERROR, "unbalanced closing bracket in interpolation hole", -1},
      {"$\"{a]}\"", TOKEN_ERROR, "unbalanced closing bracket in interpolation hole", -1},
      {"$\"{x\"", TOKEN_ERROR, "unterminated interpolation hole (missing '}')", -1},
      {"$\"abc", TOKEN_ERROR, "unterminated interpolated string (end of input before closing quote)", -1},
      {"$\"", TOKEN_ERROR, "unterminated interpolated string (end of input before closing quote)", -1},
      {"$\"\"\"raw\"\"\"", TOKEN_ERROR, "raw interpolated strings ($\"\"\"...\"\"\") are not supported", -1},
      {"$\"\"\"raw", TOKEN_ERROR, "raw interpolated strings ($\"\"\"...\"\"\") are not supported", -1},
      {"$\"\"\"a\"\"b\"\"\" x", TOKEN_ERROR, "raw interpolated strings ($\"\"\"...\"\"\") are not supported",
       11},
      // Errors inside a hole are placed at its '{'; the scanner then goes
      // past the first quote after the '$"' when that lies ahead.
      {"$\"{", TOKEN_ERROR, "unterminated interpolation hole (missing '}')", 2},
      {"$\"{a,5\"}\"", TOKEN_ERROR, "unterminated interpolation hole (missing '}')", 7},
      {"$\"{a:x\n}\"", TOKEN_ERROR, "unterminated interpolation hole (missing '}')", 2},
      {"$\"{\"ab}\"", TOKEN_ERROR, "unterminated interpolation hole (missing '}')", 4},
      {"$\"{$\"}\"}\"", TOKEN_ERROR, "unescaped '}' in interpolated string; write }} for a literal brace", 5},
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.source);
    // A lower bound, because after some errors the rest of the literal is scanned as more tokens.
    // The checks below look at the first token alone.
    ASSERT_GE(t.size(), 2u) << c.source;
    EXPECT_EQ(t[0].kind, c.kind) << c.source;
    if (c.kind == TOKEN_INTERPOLATED_STRING) {
      // A good interpolated string is handed on as a source range without decoded text. Splitting
      // and decoding are separate steps, tested further down.
      EXPECT_FALSE(t[0].has_text);
    } else {
      EXPECT_EQ(t[0].text, c.message) << c.source;
    }
    EXPECT_EQ(t[0].start, 0u);
    EXPECT_EQ(t[0].column, 1u);
    // For $"{a,5"} the first quote after the opening one is at offset 6, so the scanner resumes at
    // 7. In the last row that quote is at 4 and the end is 5, inside the nested literal.
    EXPECT_EQ(t[0].end, c.end < 0 ? c.source.size() : static_cast<size_t>(c.end)) << c.source;
  }
}

TEST_F(LiteralsTest, InterpolatedRecoveryAndLines) {
  std::vector<Scanned> t = ScanAll("$\"a}b\" + x");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(t[1].kind, uint32_t(TOKEN_PLUS));
  EXPECT_EQ(t[2].text, "x");

  // The number of tokens is not checked here, because the quote left over after cd opens another
  // literal.
  t = ScanAll("$\"ab\ncd\"");
  EXPECT_EQ(t[0].text, "unterminated interpolated string (newline before closing quote); use \\n or a line continuation");
  EXPECT_EQ(t[0].end, 4u);  // the scanner stops at the line feed
  EXPECT_EQ(t[1].text, "cd");
  EXPECT_EQ(t[1].line, 2u);

  // Holes may span lines; the next token's line counts them.
  t = ScanAll("$\"{a +\n   b}\" c");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_INTERPOLATED_STRING));
  EXPECT_EQ(t[0].end_line, 2u);
  EXPECT_EQ(t[1].line, 2u);
  EXPECT_EQ(t[1].column, 8u);

  t = ScanAll("$\"\"\"a\nb\"\"\" z");
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(t[1].text, "z");
  EXPECT_EQ(t[1].line, 2u);

  // A line continuation over CR LF is one backslash pair, like one over LF.
  t = ScanAll("$\"a\\\r\nb{c}\"");
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_INTERPOLATED_STRING));
  EXPECT_EQ(t[0].end_line, 2u);
}

// ---- interpolated strings: splitting ---------------------------------------------------------------

struct PartText {
  // 0 for literal text and 1 for a hole.
  int kind;
  std::string text, alignment, format;  // "-" where the range is absent
};

// Takes a half-open byte range. A negative start means that the part is absent and gives "-",
// which keeps a missing format apart from one that is present but empty.
std::string Slice(const std::string& s, int32_t a, int32_t b) {
  return a < 0 ? std::string("-") : s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a));
}

TEST_F(LiteralsTest, SplitInterpolatedParts) {
  // Parts are ranges of the source as written: {{a}} keeps its doubled braces, a\"b keeps its
  // backslash and a hole keeps its spaces. Commas and colons nested in brackets do not split a
  // hole, so {1:2}[0] stays one expression.
  struct Case {
    std::string source;  // from $" to the closing quote
    std::vector<PartText> parts;
  } cases[] = {
      {"$\"x = {x,-10:F2}\"", {{0, "x = ", "-", "-"}, {1, "x", "-10", "F2"}}},
      {"$\"{{a}}\"", {{0, "{{a}}", "-", "-"}}},
      {"$\"{f(a, b)}\"", {{1, "f(a, b)", "-", "-"}}},
      {"$\"{m[\"k\"]:X}\"", {{1, "m[\"k\"]", "-", "X"}}},
      {"$\"a{b}c{d:X}e\"", {{0, "a", "-", "-"}, {1, "b", "-", "-"}, {0, "c", "-", "-"}, {1, "d", "-", "X"},
                            {0, "e", "-", "-"}}},
      {"$\"{a,5}{b}\"", {{1, "a", "5", "-"}, {1, "b", "-", "-"}}},
      {"$\"{t:HH:mm}\"", {{1, "t", "-", "HH:mm"}}},
      {"$\"{ {1:2}[0] }\"", {{1, " {1:2}[0] ", "-", "-"}}},
      {"$\"{$\"{y}\"}!\"", {{1, "$\"{y}\"", "-", "-"}, {0, "!", "-", "-"}}},
      {"$\"a\\\"b\"", {{0, "a\\\"b", "-", "-"}}},
      {"$\"\"", {}},
  };
  for (const Case& c : cases) {
    InterpolationPart parts[MAX_INTERPOLATION_PARTS];
    // Starts at a value no split can produce, so the check below also proves that the count was
    // written, even for $"" where it is 0.
    int32_t count = -1;
    const char* message = nullptr;
    int32_t error_pos = -1;
    // The position 2 is just after $". On success the result is the offset of the closing quote,
    // here the last byte of the source.
    int32_t close = SplitInterpolated(c.source.c_str(), static_cast<int32_t>(c.source.size()), 2, parts,
                                      MAX_INTERPOLATION_PARTS, &count, &message, &error_pos);
    ASSERT_EQ(close, static_cast<int32_t>(c.source.size()) - 1) << c.source << ": " << (message ? message : "");
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // count.
    ASSERT_EQ(count, static_cast<int32_t>(c.parts.size())) << c.source;
    for (int32_t i = 0; i < count; i++) {
      EXPECT_EQ(parts[i].kind, c.parts[i].kind) << c.source << " part " << i;
      EXPECT_EQ(Slice(c.source, parts[i].start, parts[i].end), c.parts[i].text) << c.source << " part " << i;
      EXPECT_EQ(Slice(c.source, parts[i].align_start, parts[i].align_end), c.parts[i].alignment) << c.source;
      EXPECT_EQ(Slice(c.source, parts[i].format_start, parts[i].format_end), c.parts[i].format) << c.source;
    }
    // Validation alone agrees.
    EXPECT_EQ(SplitInterpolated(c.source.c_str(), static_cast<int32_t>(c.source.size()), 2, nullptr, 0, &count,
                                &message, &error_pos),
              close);
  }
}

// On failure the result is -1, and the message and error_pos describe the problem.
TEST_F(LiteralsTest, SplitInterpolatedErrors) {
  struct Case {
    std::string source;
    std::string message;
    // A stray brace or bracket is reported at its own offset: in $"ab{x)} the bracket is at 6. An
    // empty or unclosed hole is reported at its '{', here 4, and a missing closing quote at the
    // line feed or the end of input.
    int32_t error_pos;
  } cases[] = {
      {"$\"a}b\"", "unescaped '}' in interpolated string; write }} for a literal brace", 3},
      {"$\"ab{x)}\"", "unbalanced closing bracket in interpolation hole", 6},
      {"$\"ab{ }\"", "empty interpolation hole", 4},
      {"$\"ab{x\"", "unterminated interpolation hole (missing '}')", 4},
      {"$\"ab\nc\"", "unterminated interpolated string (newline before closing quote); use \\n or a line continuation",
       4},
      {"$\"abc", "unterminated interpolated string (end of input before closing quote)", 5},
  };
  for (const Case& c : cases) {
    int32_t count = 0;
    const char* message = nullptr;
    int32_t error_pos = -1;
    EXPECT_EQ(SplitInterpolated(c.source.c_str(), static_cast<int32_t>(c.source.size()), 2, nullptr, 0, &count,
                                &message, &error_pos),
              -1)
        << c.source;
    // Has to stop on null, since comparing a null pointer with a std::string is undefined.
    ASSERT_NE(message, nullptr) << c.source;
    EXPECT_EQ(message, c.message) << c.source;
    EXPECT_EQ(error_pos, c.error_pos) << c.source;
  }
  // A start at or beyond the end.
  const char* message = nullptr;
  int32_t error_pos = -1;
  int32_t count = 0;
  // Position and length are both 2, so there is nothing to scan. This is the same error as text
  // that runs out, not an empty literal.
  EXPECT_EQ(SplitInterpolated("$\"", 2, 2, nullptr, 0, &count, &message, &error_pos), -1);
  EXPECT_STREQ(message, "unterminated interpolated string (end of input before closing quote)");
}

TEST_F(LiteralsTest, SplitInterpolatedPartLimit) {
  std::string source = "$\"";
  // Adjacent holes have no text between them, so each {a} is exactly one part and the array is
  // filled to its last element. The "!" added below is one literal part more.
  for (int i = 0; i < MAX_INTERPOLATION_PARTS; i++) source += "{a}";
  std::string at_limit = source + "\"";
  std::string over = source + "!\"";
  InterpolationPart parts[MAX_INTERPOLATION_PARTS];
  int32_t count = 0;
  const char* message = nullptr;
  int32_t error_pos = 0;
  EXPECT_GT(SplitInterpolated(at_limit.c_str(), static_cast<int32_t>(at_limit.size()), 2, parts,
                              MAX_INTERPOLATION_PARTS, &count, &message, &error_pos),
            0);
  EXPECT_EQ(count, MAX_INTERPOLATION_PARTS);
  EXPECT_EQ(SplitInterpolated(over.c_str(), static_cast<int32_t>(over.size()), 2, parts, MAX_INTERPOLATION_PARTS,
                              &count, &message, &error_pos),
            -1);
  EXPECT_STREQ(message, "too many parts in interpolated string");
  // The scanner validates without storing parts, so it has no such limit.
  std::vector<Scanned> t = ScanAll(over);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_INTERPOLATED_STRING));
}

// ---- interpolated strings: the format text ------------------------------------------------------------

TEST_F(LiteralsTest, FormatText) {
  const std::string kBadAlign = "Interpolation alignment must be an optional '-' followed by digits, e.g. {x,-10}.";
  const std::string kBadFormat = "Interpolation format spec must be non-empty and brace-free, e.g. {x:X4} or {x:F2}.";
  // Holes become numbered placeholders and their expressions are dropped; blanks around the
  // alignment and format are trimmed. Doubled braces stay doubled while there is a hole, but
  // collapse when there is none: "plain {{x}}" becomes "plain {x}".
  struct Case {
    std::string source;
    std::string format;
    int32_t holes;
    std::string message;
  } cases[] = {
      {"$\"{name,-8}: {score:F2}\"", "{0,-8}: {1:F2}", 2, ""},
      {"$\"x = { x , \t-10 : F2 }\"", "x = {0,-10:F2}", 1, ""},
      {"$\"{{a}} {b}\"", "{{a}} {0}", 1, ""},
      {"$\"plain {{x}}\"", "plain {x}", 0, ""},
      {"$\"\"", "", 0, ""},
      {"$\"tab\\t{a}\\n\"", "tab\t{0}\n", 1, ""},
      {"$\"a\\\nb{c}\"", "ab{0}", 1, ""},
      {"$\"a\\\r\nb{c}\"", "ab{0}", 1, ""},
      {"$\"\\u00e9{a}\"", "\xC3\xA9{0}", 1, ""},
      // A brace that an escape produces is a literal brace, not a hole.
      {"$\"\\x7B{a}\\u007D\"", "{{{0}}}", 1, ""},
      {"$\"\\x7B0\\x7D{a}\"", "{{0}}{0}", 1, ""},
      {"$\"\\x7B\"", "{", 0, ""},
      {"$\"\\u{7D}x\"", "", 0, ""},  // split as a hole "7D" after a malformed \u; see below
      {"$\"{a,x}\"", "{0,x}", 1, kBadAlign},
      {"$\"{a,}\"", "{0,}", 1, kBadAlign},
      {"$\"{a,-}\"", "{0,-}", 1, kBadAlign},
      {"$\"{a,1 0}\"", "{0,1 0}", 1, kBadAlign},
      {"$\"{a:}\"", "{0:}", 1, kBadFormat},
      {"$\"{a: \t}\"", "{0:}", 1, kBadFormat},
      {"$\"{a:x{y}\"", "{0:x{y}", 1, kBadFormat},
      {"$\"{a,q:}\"", "{0,q:}", 1, kBadAlign},  // the first message wins
      {"$\"\\q{a}\"", "{0}", 1, kUnknownQ},
      {"$\"\\q\\w{a}\"", "{0}", 1, kUnknownQ},  // a later escape does not overwrite it
      {"$\"\\0{a}\"", "{0}", 1, kNul0},
  };
  for (const Case& c : cases) {
    InterpolationPart parts[MAX_INTERPOLATION_PARTS];
    int32_t count = 0;
    const char* message = nullptr;
    int32_t error_pos = 0;
    int32_t close = SplitInterpolated(c.source.c_str(), static_cast<int32_t>(c.source.size()), 2, parts,
                                      MAX_INTERPOLATION_PARTS, &count, &message, &error_pos);
    // The parts mean something only after a successful split. Errors in alignment, format and
    // escapes are not found there but in the conversion below.
    ASSERT_GE(close, 0) << c.source;
    StringBuilder sb;
    StringBuilderInit(&sb, 0);
    // Cleared so that a message seen below can come from nothing but the conversion, which keeps
    // the first one it finds.
    message = nullptr;
    // The parts hold offsets, so this must be the same source text that was split.
    int32_t holes = BuildInterpolationFormat(c.source.c_str(), parts, count, &sb, &message);
    if (c.source == "$\"\\u{7D}x\"") {
      // "\u" is cut off by the hole that follows it: the escape is
      // malformed and {7D} is an ordinary hole.
      EXPECT_EQ(holes, 1);
      EXPECT_EQ(message, kMalformedU);
      // The continue skips the free at the end of the loop, so this path needs its own.
      StringBuilderFree(&sb);
      continue;
    }
    EXPECT_EQ(std::string(sb.data, sb.length), c.format) << c.source;
    EXPECT_EQ(holes, c.holes) << c.source;
    // No message is mapped to an empty string, which is how the table writes success.
    EXPECT_EQ(message ? std::string(message) : std::string(), c.message) << c.source;
    StringBuilderFree(&sb);
  }
}

// The number of holes is limited by the conversion and not by the split. The rows are exactly the
// limit, one above it and well above it.
TEST_F(LiteralsTest, FormatTextHoleLimit) {
  struct Case {
    int holes_written;
    int32_t holes_taken;
    bool too_many;
  } cases[] = {{MAX_INTERPOLATION_HOLES, MAX_INTERPOLATION_HOLES, false},
               {MAX_INTERPOLATION_HOLES + 1, MAX_INTERPOLATION_HOLES, true},
               {MAX_INTERPOLATION_HOLES + 5, MAX_INTERPOLATION_HOLES, true}};
  for (const Case& c : cases) {
    std::string source = "$\"";
    std::string expected;
    for (int i = 0; i < c.holes_written; i++) {
      // The names differ from the numbers' plain form to show that placeholders are numbered by
      // position. The text between two holes is "><", a single literal part, so n holes split into
      // 2n + 1 parts.
      source += "<{v" + std::to_string(i) + "}>";
      if (i < MAX_INTERPOLATION_HOLES) expected += "<{" + std::to_string(i) + "}>";
    }
    if (c.too_many) expected += "<";  // the literal before the 16th hole, then the conversion stops
    source += "\"";
    InterpolationPart parts[MAX_INTERPOLATION_PARTS];
    int32_t count = 0;
    const char* message = nullptr;
    int32_t error_pos = 0;
    // With 20 holes there are 41 parts, so this needs MAX_INTERPOLATION_PARTS to be at least 41. A
    // lower value would make the split fail before the hole limit is reached.
    ASSERT_GE(SplitInterpolated(source.c_str(), static_cast<int32_t>(source.size()), 2, parts,
                                MAX_INTERPOLATION_PARTS, &count, &message, &error_pos),
              0);
    StringBuilder sb;
    StringBuilderInit(&sb, 0);
    message = nullptr;
    // The result is capped at the limit: 15 holes and 16 holes both return 15. The message is what
    // tells a complete conversion from one that was cut off.
    EXPECT_EQ(BuildInterpolationFormat(source.c_str(), parts, count, &sb, &message), c.holes_taken);
    EXPECT_EQ(std::string(sb.data, sb.length), expected);
    if (c.too_many) {
      ASSERT_NE(message, nullptr);
      EXPECT_STREQ(message, "Too many interpolation holes (maximum 15).");
    } else {
      EXPECT_EQ(message, nullptr);
    }
    StringBuilderFree(&sb);
  }
}

}  // namespace
}  // namespace kestro
