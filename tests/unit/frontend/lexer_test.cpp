// Scanner: token kinds and keyword ids, positions, blanks and nesting
// comments, the byte-order mark and the bidirectional-control report, number
// literals and their errors, unknown characters, sub-scanners, the integer,
// float and char-text readers (a comma-decimal locale included), and a
// randomised scan loop that checks progress and positions.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frontend/lexer.h"
#include "frontend/literals.h"
#include "core/string_builder.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::HeapTest;

// Holds a token's fields by value, so a test can compare them after the token's own text has been
// freed. A null text and an empty text both give an empty string here, so has_text keeps the two
// apart.
struct Scanned {
  uint32_t kind;
  uint32_t keyword;
  bool has_text;
  std::string text;
  uint32_t line, column, end_line, end_column, start, end;
};

// Copies every field before FreeTokenText runs, because that call sets t->text to null. After Take
// the token must not be read for its text; the returned Scanned owns the copy.
Scanned Take(Token* t) {
  Scanned s{t->kind, t->keyword, t->text != nullptr, t->text ? std::string(t->text) : std::string(),
            t->line, t->column, t->end_line, t->end_column, t->start, t->end};
  FreeTokenText(t);
  return s;
}

// Every token of the text up to and including the end.
std::vector<Scanned> ScanAll(const char* text) {
  LexerState state;
  InitLexer(&state, text);
  std::vector<Scanned> out;
  // The bound ends the loop if the scanner never reaches the end. The result then has no TOKEN_EOF
  // as its last entry, and the size or kind checks in the callers fail instead of the test
  // hanging.
  for (int guard = 0; guard < 100000; guard++) {
    Token t = ScanToken(&state);
    out.push_back(Take(&t));
    // The end token is pushed before the loop stops, so a text holding one token gives two
    // entries. That is why so many tests expect a size of 2.
    if (out.back().kind == TOKEN_EOF) break;
  }
  return out;
}

std::vector<uint32_t> Kinds(const std::vector<Scanned>& tokens) {
  std::vector<uint32_t> kinds;
  for (const Scanned& t : tokens) kinds.push_back(t.kind);
  return kinds;
}

// prefix, then n copies of c, then suffix.
std::string Repeat(const char* prefix, size_t n, char c, const char* suffix = "") {
  // Repeat("0.", 3, '0', "1") gives "0.0001". A count of 0 just joins prefix and suffix.
  std::string s(prefix);
  s.append(n, c);
  s.append(suffix);
  return s;
}

class LexerTest : public HeapTest {};

// ---- operators, punctuation and words ----------------------------------------------

TEST_F(LexerTest, OperatorSpellings) {
  // The spelling of the nil-coalescing assignment is written as two adjacent literals because its
  // three characters form a trigraph for '#' in C++ before C++17. Literals are joined only after
  // trigraphs are replaced, so the split keeps the intended bytes.
  struct Case {
    const char* text;
    uint32_t kind;
  } cases[] = {
      {"==", TOKEN_EQUAL_EQUAL}, {"!=", TOKEN_BANG_EQUAL}, {"<", TOKEN_LESS}, {">", TOKEN_GREATER},
      {"<=", TOKEN_LESS_EQUAL}, {">=", TOKEN_GREATER_EQUAL}, {"=", TOKEN_EQUAL}, {"\xE2\x89\x88", TOKEN_APPROX},
      {"+", TOKEN_PLUS}, {"-", TOKEN_MINUS}, {"*", TOKEN_STAR}, {"/", TOKEN_SLASH}, {"%", TOKEN_PERCENT},
      {"^^", TOKEN_POWER}, {"^", TOKEN_CARET}, {"|", TOKEN_PIPE}, {"&", TOKEN_AMPERSAND}, {"&&", TOKEN_AND},
      {"||", TOKEN_OR}, {"!", TOKEN_BANG}, {"~", TOKEN_TILDE}, {"??", TOKEN_NIL_COALESCE},
      {"++", TOKEN_PLUS_PLUS}, {"--", TOKEN_MINUS_MINUS}, {"<<", TOKEN_SHIFT_LEFT}, {">>", TOKEN_SHIFT_RIGHT},
      {">>>", TOKEN_USHIFT_RIGHT}, {"+=", TOKEN_PLUS_EQUAL}, {"-=", TOKEN_MINUS_EQUAL}, {"*=", TOKEN_STAR_EQUAL},
      {"/=", TOKEN_SLASH_EQUAL}, {"%=", TOKEN_PERCENT_EQUAL}, {"^^=", TOKEN_POWER_EQUAL},
      {"<<=", TOKEN_SHIFT_LEFT_EQUAL}, {">>=", TOKEN_SHIFT_RIGHT_EQUAL}, {">>>=", TOKEN_USHIFT_RIGHT_EQUAL},
      {"^=", TOKEN_CARET_EQUAL}, {"&=", TOKEN_AMPERSAND_EQUAL}, {"|=", TOKEN_PIPE_EQUAL},
      {"(", TOKEN_LEFT_PAREN}, {")", TOKEN_RIGHT_PAREN}, {"{", TOKEN_LEFT_BRACE}, {"}", TOKEN_RIGHT_BRACE},
      {"[", TOKEN_LEFT_BRACKET}, {"]", TOKEN_RIGHT_BRACKET}, {",", TOKEN_COMMA}, {".", TOKEN_DOT},
      {";", TOKEN_SEMICOLON}, {":", TOKEN_COLON}, {"?", TOKEN_QUESTION}, {"=>", TOKEN_ARROW},
      {"?" "?=", TOKEN_NIL_COALESCE_EQUAL}, {"?.", TOKEN_QUESTION_DOT},
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.text);
    // One token plus the end shows that the spelling was not broken into shorter operators. It is
    // an ASSERT because t[1] is read below.
    ASSERT_EQ(t.size(), 2u) << c.text;
    EXPECT_EQ(t[0].kind, c.kind) << c.text;
    EXPECT_FALSE(t[0].has_text) << c.text;
    // Keyword id 0 belongs to "fn" in the keyword table below, so an operator has to carry the
    // explicit KEYWORD_NONE.
    EXPECT_EQ(t[0].keyword, uint32_t(KEYWORD_NONE)) << c.text;
    // Offsets count bytes, so the three-byte U+2248 must end at 3, not at 1.
    EXPECT_EQ(t[0].end, std::strlen(c.text)) << c.text;
    EXPECT_EQ(t[1].kind, uint32_t(TOKEN_EOF)) << c.text;
  }
}

// Each row is split greedily from the left: "===" takes "==" first and leaves "=", and ">>>=>>>"
// takes four bytes and then three. "-5" shows that a sign is never part of a number token, so
// negation is left to whoever reads the tokens.
TEST_F(LexerTest, LongestOperatorWins) {
  struct Case {
    const char* text;
    std::vector<uint32_t> kinds;
  } cases[] = {
      {"a?.b", {TOKEN_IDENTIFIER, TOKEN_QUESTION_DOT, TOKEN_IDENTIFIER, TOKEN_EOF}},
      {">>>=>>>", {TOKEN_USHIFT_RIGHT_EQUAL, TOKEN_USHIFT_RIGHT, TOKEN_EOF}},
      {"a?" "?=b?" "?c", {TOKEN_IDENTIFIER, TOKEN_NIL_COALESCE_EQUAL, TOKEN_IDENTIFIER, TOKEN_NIL_COALESCE,
                    TOKEN_IDENTIFIER, TOKEN_EOF}},
      {"===", {TOKEN_EQUAL_EQUAL, TOKEN_EQUAL, TOKEN_EOF}},
      {"^^^", {TOKEN_POWER, TOKEN_CARET, TOKEN_EOF}},
      {"+++", {TOKEN_PLUS_PLUS, TOKEN_PLUS, TOKEN_EOF}},
      {"<<<", {TOKEN_SHIFT_LEFT, TOKEN_LESS, TOKEN_EOF}},
      {"!==", {TOKEN_BANG_EQUAL, TOKEN_EQUAL, TOKEN_EOF}},
      {"x=>y", {TOKEN_IDENTIFIER, TOKEN_ARROW, TOKEN_IDENTIFIER, TOKEN_EOF}},
      {"-5", {TOKEN_MINUS, TOKEN_INT, TOKEN_EOF}},
      {"a/b", {TOKEN_IDENTIFIER, TOKEN_SLASH, TOKEN_IDENTIFIER, TOKEN_EOF}},
      {"\xE2\x89", {TOKEN_UNKNOWN_CHAR, TOKEN_UNKNOWN_CHAR, TOKEN_EOF}},  // a cut-off U+2248
  };
  for (const Case& c : cases) EXPECT_EQ(Kinds(ScanAll(c.text)), c.kinds) << c.text;
}

// "let" and "var" share id 1, and keyword tokens carry no text, so only the source bytes between
// start and end tell them apart. "and" and "or" give the same kinds as "&&" and "||" and have no
// keyword id.
TEST_F(LexerTest, KeywordsAndWordOperators) {
  struct Case {
    const char* word;
    uint32_t kind;
    uint32_t keyword;
  } cases[] = {
      {"fn", TOKEN_KEYWORD, 0}, {"let", TOKEN_KEYWORD, 1}, {"var", TOKEN_KEYWORD, 1}, {"for", TOKEN_KEYWORD, 2},
      {"nil", TOKEN_KEYWORD, 3}, {"while", TOKEN_KEYWORD, 4}, {"if", TOKEN_KEYWORD, 5}, {"else", TOKEN_KEYWORD, 6},
      {"return", TOKEN_KEYWORD, 7}, {"switch", TOKEN_KEYWORD, 8}, {"case", TOKEN_KEYWORD, 9},
      {"default", TOKEN_KEYWORD, 10}, {"iter", TOKEN_KEYWORD, 11}, {"from", TOKEN_KEYWORD, 12},
      {"to", TOKEN_KEYWORD, 13}, {"foreach", TOKEN_KEYWORD, 14}, {"try", TOKEN_KEYWORD, 16},
      {"as", TOKEN_KEYWORD, 19}, {"catch", TOKEN_KEYWORD, 20}, {"break", TOKEN_KEYWORD, 21},
      {"continue", TOKEN_KEYWORD, 22}, {"true", TOKEN_KEYWORD, 23}, {"false", TOKEN_KEYWORD, 24},
      {"const", TOKEN_KEYWORD, 25}, {"export", TOKEN_KEYWORD, 26}, {"import", TOKEN_KEYWORD, 27},
      {"class", TOKEN_KEYWORD, 28}, {"this", TOKEN_KEYWORD, 29}, {"throw", TOKEN_KEYWORD, 30},
      {"yield", TOKEN_KEYWORD, 31}, {"async", TOKEN_KEYWORD, 32}, {"await", TOKEN_KEYWORD, 33},
      {"new", TOKEN_KEYWORD, 34}, {"enum", TOKEN_KEYWORD, 35}, {"breakpoint", TOKEN_KEYWORD, 36},
      {"static", TOKEN_KEYWORD, 37}, {"guard", TOKEN_KEYWORD, 38}, {"inline", TOKEN_KEYWORD, 39},
      {"super", TOKEN_KEYWORD, 40}, {"finally", TOKEN_KEYWORD, 41}, {"library", TOKEN_KEYWORD, 42},
      {"global", TOKEN_KEYWORD, 43}, {"do", TOKEN_KEYWORD, 44},
      {"and", TOKEN_AND, KEYWORD_NONE}, {"or", TOKEN_OR, KEYWORD_NONE}, {"in", TOKEN_IN, KEYWORD_NONE},
      {"is", TOKEN_IS, KEYWORD_NONE},
  };
  // Ids run from 0 to 44 with 15, 17 and 18 absent, which leaves 42; "let" and "var" share one, so
  // there are 43 spellings, plus four word operators. A new row needs this sum changed too.
  EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), 43u + 4u);
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.word);
    ASSERT_EQ(t.size(), 2u) << c.word;
    EXPECT_EQ(t[0].kind, c.kind) << c.word;
    EXPECT_EQ(t[0].keyword, c.keyword) << c.word;
    EXPECT_FALSE(t[0].has_text) << c.word;
  }
  // Near misses are identifiers with their bytes as text.
  for (const char* word : {"andx", "Fn", "FN", "lets", "_", "_x1", "x_", "iff", "doo", "breakpoints", "contin",
                           "isnt", "i", "a1b2"}) {
    std::vector<Scanned> t = ScanAll(word);
    ASSERT_EQ(t.size(), 2u) << word;
    EXPECT_EQ(t[0].kind, uint32_t(TOKEN_IDENTIFIER)) << word;
    EXPECT_EQ(t[0].keyword, uint32_t(KEYWORD_NONE)) << word;
    EXPECT_EQ(t[0].text, word);
  }
}

TEST_F(LexerTest, WordsAreAsciiOnly) {
  // The literal is split before "cd" because a hex escape takes every hex digit that follows it;
  // unsplit, the 'c' and 'd' would become part of the escape.
  std::vector<Scanned> t = ScanAll("ab\xC3\xA9" "cd");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].text, "ab");
  EXPECT_EQ(t[1].kind, uint32_t(TOKEN_UNKNOWN_CHAR));
  EXPECT_EQ(t[1].text, "\xC3\xA9");
  EXPECT_EQ(t[2].text, "cd");
  EXPECT_EQ(t[2].column, 5u);  // columns count bytes
}

TEST_F(LexerTest, IdentifierLengthLimit) {
  // A word of exactly MAX_IDENTIFIER_BYTES is still an identifier and one byte more is an error,
  // so the limit is inclusive. The expected message spells out 1024, so changing the constant
  // means changing the text as well.
  std::string exact(MAX_IDENTIFIER_BYTES, 'a');
  std::vector<Scanned> t = ScanAll(exact.c_str());
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_IDENTIFIER));
  EXPECT_EQ(t[0].text.size(), MAX_IDENTIFIER_BYTES);

  // The trailing " x" shows that scanning picks up cleanly after the error: the rest of the long
  // word must not come back as a second identifier.
  std::string over = std::string(MAX_IDENTIFIER_BYTES + 1, 'b') + " x";
  t = ScanAll(over.c_str());
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(t[0].text, "identifier exceeds the maximum length of 1024 bytes");
  EXPECT_EQ(t[0].end, MAX_IDENTIFIER_BYTES + 1);  // the whole word is consumed
  EXPECT_EQ(t[1].text, "x");
}

TEST_F(LexerTest, UnknownCharacters) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"#", "#"}, {"`", "`"}, {"\\", "\\"}, {"@", "@"}, {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80", "\x80"},      // a stray continuation byte
      {"\xC0\x80", "\xC0"},  // an overlong form is one byte at a time
  };
  // Only the first token is checked, because a malformed sequence yields more than one. For
  // "\xC0\x80" the first token is the single byte 0xC0 and ends at offset 1, the length of the
  // expected bytes and not of the input.
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.text);
    EXPECT_EQ(t[0].kind, uint32_t(TOKEN_UNKNOWN_CHAR)) << c.text;
    EXPECT_EQ(t[0].text, c.bytes) << c.text;
    EXPECT_EQ(t[0].end, std::strlen(c.bytes)) << c.text;
  }
  // '$' without a quote is an unknown character followed by the word.
  std::vector<Scanned> t = ScanAll("$x");
  EXPECT_EQ(Kinds(t), (std::vector<uint32_t>{TOKEN_UNKNOWN_CHAR, TOKEN_IDENTIFIER, TOKEN_EOF}));
  EXPECT_EQ(t[0].text, "$");
}

// ---- positions, blanks and comments ---------------------------------------------------

TEST_F(LexerTest, PositionsOverLines) {
  std::vector<Scanned> t = ScanAll("let x\n\t  = 10;\r\n  y");
  ASSERT_EQ(t.size(), 7u);
  struct Expect {
    uint32_t kind, line, column, end_line, end_column, start, end;
  } expect[] = {
      {TOKEN_KEYWORD, 1, 1, 1, 4, 0, 3},     {TOKEN_IDENTIFIER, 1, 5, 1, 6, 4, 5},
      {TOKEN_EQUAL, 2, 4, 2, 5, 9, 10},      {TOKEN_INT, 2, 6, 2, 8, 11, 13},
      {TOKEN_SEMICOLON, 2, 8, 2, 9, 13, 14}, {TOKEN_IDENTIFIER, 3, 3, 3, 4, 18, 19},
      {TOKEN_EOF, 3, 4, 3, 4, 19, 19},
  };
  // The loop runs over t but also indexes expect, so it relies on the size check above matching
  // the seven rows.
  for (size_t i = 0; i < t.size(); i++) {
    EXPECT_EQ(t[i].kind, expect[i].kind) << i;
    EXPECT_EQ(t[i].line, expect[i].line) << i;
    EXPECT_EQ(t[i].column, expect[i].column) << i;
    EXPECT_EQ(t[i].end_line, expect[i].end_line) << i;
    EXPECT_EQ(t[i].end_column, expect[i].end_column) << i;
    EXPECT_EQ(t[i].start, expect[i].start) << i;
    EXPECT_EQ(t[i].end, expect[i].end) << i;
  }
}

TEST_F(LexerTest, EndIsSticky) {
  LexerState state;
  InitLexer(&state, "  x  ");
  Token t = ScanToken(&state);
  FreeTokenText(&t);
  // Asking again after the end must keep giving the same empty token, so a caller may read past
  // the end without a special case. The trailing blanks are consumed first, which puts the end at
  // offset 5 and column 6, not right behind the 'x'.
  for (int i = 0; i < 3; i++) {
    t = ScanToken(&state);
    EXPECT_EQ(t.kind, uint32_t(TOKEN_EOF));
    EXPECT_EQ(t.text, nullptr);
    EXPECT_EQ(t.start, 5u);
    EXPECT_EQ(t.end, 5u);
    EXPECT_EQ(t.column, 6u);
  }
  InitLexer(&state, "");
  t = ScanToken(&state);
  EXPECT_EQ(t.kind, uint32_t(TOKEN_EOF));
  EXPECT_EQ(t.line, 1u);
  EXPECT_EQ(t.column, 1u);
}

TEST_F(LexerTest, Comments) {
  struct Case {
    const char* text;
    std::vector<uint32_t> kinds;
    uint32_t last_line;  // line of the token before the end
  } cases[] = {
      {"/* a /* b */ c */ x", {TOKEN_IDENTIFIER, TOKEN_EOF}, 1},
      {"// one\n// two\nx // three", {TOKEN_IDENTIFIER, TOKEN_EOF}, 3},
      {"/* line\n/* nested\n*/\n*/x", {TOKEN_IDENTIFIER, TOKEN_EOF}, 4},
      {"a/**/b", {TOKEN_IDENTIFIER, TOKEN_IDENTIFIER, TOKEN_EOF}, 1},
      {"/*/ still open */ x", {TOKEN_IDENTIFIER, TOKEN_EOF}, 1},
      {"x //", {TOKEN_IDENTIFIER, TOKEN_EOF}, 1},
      {"\v\f\r x", {TOKEN_IDENTIFIER, TOKEN_EOF}, 1},
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.text);
    EXPECT_EQ(Kinds(t), c.kinds) << c.text;
    // The last entry is the end token, so size - 2 is the token before it. Its line shows that
    // newlines inside skipped comments were counted.
    EXPECT_EQ(t[t.size() - 2].line, c.last_line) << c.text;
  }
  std::vector<Scanned> t = ScanAll("x\n  /* a /* b */\n");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(t[1].text, "unterminated block comment (block comments nest, so every /* needs its own */)");
  EXPECT_EQ(t[1].line, 2u);
  EXPECT_EQ(t[1].column, 3u);
  EXPECT_EQ(t[1].start, 4u);
  EXPECT_EQ(t[1].end, 17u);  // the scanner is at the end
  EXPECT_EQ(t[1].end_line, 3u);
  EXPECT_EQ(t[2].kind, uint32_t(TOKEN_EOF));
}

TEST_F(LexerTest, ByteOrderMarkIsSkipped) {
  std::vector<Scanned> t = ScanAll("\xEF\xBB\xBFlet x");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_KEYWORD));
  EXPECT_EQ(t[0].line, 1u);
  EXPECT_EQ(t[0].column, 1u);
  // The mark takes up three bytes of offset but no column, so "let" starts at offset 3 and still
  // in column 1. Code that turns offsets into columns has to allow for this.
  EXPECT_EQ(t[0].start, 3u);
  EXPECT_EQ(t[1].column, 5u);
  // A mark anywhere else is an ordinary character.
  t = ScanAll("x\xEF\xBB\xBF");
  EXPECT_EQ(t[1].kind, uint32_t(TOKEN_UNKNOWN_CHAR));
}

// The report comes as the very first token, even when the control sits lines later or inside a
// comment or string that scanning would otherwise skip or take whole. With two controls, as in the
// U+2066 row, only the first is named. The error's position can therefore lie beyond the tokens
// that follow it.
TEST_F(LexerTest, BidirectionalControlIsReportedOnce) {
  struct Case {
    const char* text;
    const char* message;
    uint32_t line, column;
  } cases[] = {
      {"a\nb\n// \xE2\x80\xAE hidden\nc", "bidirectional control character U+202E is not allowed in source", 3, 4},
      {"\"\xE2\x80\xAA\"", "bidirectional control character U+202A is not allowed in source", 1, 2},
      {"x /* \xE2\x81\xA6 \xE2\x80\xAE */", "bidirectional control character U+2066 is not allowed in source", 1, 6},
      {"\xE2\x81\xA9", "bidirectional control character U+2069 is not allowed in source", 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.text);
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0].kind, uint32_t(TOKEN_ERROR)) << c.text;
    EXPECT_EQ(t[0].text, c.message);
    EXPECT_EQ(t[0].line, c.line) << c.text;
    EXPECT_EQ(t[0].column, c.column) << c.text;
    // Scanning then starts from the beginning, with no second report.
    EXPECT_EQ(t[1].start, 0u) << c.text;
    for (size_t i = 1; i < t.size(); i++) {
      // Other error tokens are still allowed after the report; only a second message about a
      // control would fail the test.
      EXPECT_TRUE(t[i].kind != TOKEN_ERROR || t[i].text.find("bidirectional") == std::string::npos);
    }
  }
  std::vector<Scanned> t = ScanAll("a\nb\n// \xE2\x80\xAE\nc");
  EXPECT_EQ(Kinds(t), (std::vector<uint32_t>{TOKEN_ERROR, TOKEN_IDENTIFIER, TOKEN_IDENTIFIER, TOKEN_IDENTIFIER,
                                             TOKEN_EOF}));
  EXPECT_EQ(t[1].text, "a");
  // Neighbours of the ranges are not controls.
  for (const char* text : {"\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\xA5", "\xE2\x81\xAA"}) {
    // The four texts are U+2029, U+202F, U+2065 and U+206A, which sit directly outside the
    // rejected ranges U+202A to U+202E and U+2066 to U+2069. An off-by-one in either range would
    // turn one of them into an error.
    EXPECT_EQ(ScanAll(text)[0].kind, uint32_t(TOKEN_UNKNOWN_CHAR)) << text;
  }
}

// ---- numbers ---------------------------------------------------------------------------

const char kMisplaced[] = "misplaced '_' in numeric literal (separators must sit between digits)";
// The tests compare this message as a whole string, so its wording is fixed by them. It covers
// both "12abc" and an exponent without digits such as "1e".
const char kSuffix[] =
    "invalid suffix on numeric literal (a letter or '_' glued to a number; an exponent needs digits, e.g. 1e5)";

// The token text drops the separators but keeps the radix prefix, the form ParseIntLiteral
// accepts, since that reader rejects '_'. One '_' may follow a prefix directly ("0x_FF") but two
// may not ("0x__1"). When a literal has several mistakes the leftmost decides the message:
// "1__0abc" reports the separator, not the suffix.
TEST_F(LexerTest, NumberLiterals) {
  struct Case {
    const char* text;
    uint32_t kind;
    const char* token_text;  // the number's text, or the error message
  } cases[] = {
      {"0", TOKEN_INT, "0"},
      {"007", TOKEN_INT, "007"},
      {"1_000_000", TOKEN_INT, "1000000"},
      {"9223372036854775808", TOKEN_INT, "9223372036854775808"},  // not range-checked here
      {"0x_FF", TOKEN_INT, "0xFF"},
      {"0XdeadBEEF", TOKEN_INT, "0XdeadBEEF"},
      {"0b1010_1010", TOKEN_INT, "0b10101010"},
      {"0B1", TOKEN_INT, "0B1"},
      {"0o17", TOKEN_INT, "0o17"},
      {"0x1e5", TOKEN_INT, "0x1e5"},
      {"3.14", TOKEN_FLOAT, "3.14"},
      {"1e5", TOKEN_FLOAT, "1e5"},
      {"1E+5", TOKEN_FLOAT, "1E+5"},
      {"2.5e-3", TOKEN_FLOAT, "2.5e-3"},
      {"1_000.000_1e1_0", TOKEN_FLOAT, "1000.0001e10"},
      {"1e-400", TOKEN_FLOAT, "1e-400"},  // underflow toward 0 is accepted
      {"1__0", TOKEN_ERROR, kMisplaced},
      {"1_", TOKEN_ERROR, kMisplaced},
      {"1.5_", TOKEN_ERROR, kMisplaced},
      {"1e5_", TOKEN_ERROR, kMisplaced},
      {"0x__1", TOKEN_ERROR, kMisplaced},
      {"0b_", TOKEN_ERROR, kMisplaced},
      {"0b102", TOKEN_ERROR, "invalid digit in binary literal (only 0 and 1 are allowed)"},
      {"0b12a", TOKEN_ERROR, "invalid digit in binary literal (only 0 and 1 are allowed)"},  // first error wins
      {"0o9", TOKEN_ERROR, "invalid digit in octal literal (only 0-7 are allowed)"},
      {"0x", TOKEN_ERROR, "numeric literal has no digits after its radix prefix"},
      {"0b", TOKEN_ERROR, "numeric literal has no digits after its radix prefix"},
      {"0xFG", TOKEN_ERROR, kSuffix},
      {"12abc", TOKEN_ERROR, kSuffix},
      {"1e", TOKEN_ERROR, kSuffix},
      {"1e_5", TOKEN_ERROR, kSuffix},
      {"1.5e", TOKEN_ERROR, kSuffix},
      {"0b1e5", TOKEN_ERROR, kSuffix},
      {"1__0abc", TOKEN_ERROR, kMisplaced},
      {"1e400", TOKEN_ERROR, "float literal is out of range for a 64-bit float (max ~1.8e308)"},
      {"1.7976931348623159e308", TOKEN_ERROR, "float literal is out of range for a 64-bit float (max ~1.8e308)"},
  };
  for (const Case& c : cases) {
    std::vector<Scanned> t = ScanAll(c.text);
    ASSERT_EQ(t.size(), 2u) << c.text;  // the whole number is one token
    EXPECT_EQ(t[0].kind, c.kind) << c.text;
    EXPECT_EQ(t[0].text, c.token_text) << c.text;
    EXPECT_EQ(t[0].start, 0u) << c.text;
    // The offsets describe the number as written, not the cleaned text: "1_000_000" ends at 9
    // although its text has 7 bytes. Error tokens must cover the whole literal too, or its tail
    // would be scanned as a separate token.
    EXPECT_EQ(t[0].end, std::strlen(c.text)) << c.text;
    EXPECT_EQ(t[0].column, 1u) << c.text;
    EXPECT_EQ(t[0].end_column, std::strlen(c.text) + 1) << c.text;
  }
}

// A '.' belongs to the number only when a digit follows it, which leaves "1.foo" free for member
// access and makes "1._5" an integer, a dot and an identifier. A number with a radix prefix takes
// no fraction at all, so "0x1.5" is three tokens.
TEST_F(LexerTest, NumberBoundaries) {
  struct Case {
    const char* text;
    std::vector<uint32_t> kinds;
  } cases[] = {
      {"1.foo", {TOKEN_INT, TOKEN_DOT, TOKEN_IDENTIFIER, TOKEN_EOF}},
      {"1..2", {TOKEN_INT, TOKEN_DOT, TOKEN_DOT, TOKEN_INT, TOKEN_EOF}},
      {"1._5", {TOKEN_INT, TOKEN_DOT, TOKEN_IDENTIFIER, TOKEN_EOF}},
      {"1e+", {TOKEN_ERROR, TOKEN_PLUS, TOKEN_EOF}},
      {"12abc+1", {TOKEN_ERROR, TOKEN_PLUS, TOKEN_INT, TOKEN_EOF}},
      {"0x1.5", {TOKEN_INT, TOKEN_DOT, TOKEN_INT, TOKEN_EOF}},
      {"a[0]", {TOKEN_IDENTIFIER, TOKEN_LEFT_BRACKET, TOKEN_INT, TOKEN_RIGHT_BRACKET, TOKEN_EOF}},
      {"1.5.x", {TOKEN_FLOAT, TOKEN_DOT, TOKEN_IDENTIFIER, TOKEN_EOF}},
  };
  for (const Case& c : cases) EXPECT_EQ(Kinds(ScanAll(c.text)), c.kinds) << c.text;
  std::vector<Scanned> t = ScanAll("1e+");
  EXPECT_EQ(t[0].end, 2u);  // the number ends at the 'e' suffix
}

TEST_F(LexerTest, NumberLengthLimit) {
  // The limit is the same constant as for identifiers and is inclusive here too: 1024 digits pass
  // and 1025 do not, even though the accepted value is far too large for an integer. Range is left
  // to ParseIntLiteral.
  std::string exact(MAX_IDENTIFIER_BYTES, '7');
  std::vector<Scanned> t = ScanAll(exact.c_str());
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_INT));
  std::string over(MAX_IDENTIFIER_BYTES + 1, '7');
  t = ScanAll(over.c_str());
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(t[0].text, "numeric literal exceeds the maximum length of 1024 bytes");
  EXPECT_EQ(t[1].kind, uint32_t(TOKEN_EOF));
  // Separators count toward the written length.
  std::string separated = "1";
  while (separated.size() <= MAX_IDENTIFIER_BYTES) separated += "_1";
  // The loop grows the text from 1 byte in steps of 2 until it has 1025. Only 513 of those are
  // digits, so a limit applied to the cleaned text would wrongly accept it.
  t = ScanAll(separated.c_str());
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_ERROR));
  // A long float (well beyond 64 bytes) is read correctly.
  std::string long_float = Repeat("0.", 200, '0', "15e201");
  // The text is 208 bytes long: after the point come 200 zeros and then 15, which is 15e-202, and
  // the exponent of 201 brings it back to exactly 1.5. A reader that cut the text short would lose
  // the exponent and return something near 0.
  t = ScanAll(long_float.c_str());
  ASSERT_EQ(t[0].kind, uint32_t(TOKEN_FLOAT));
  EXPECT_EQ(ParseFloatLiteral(t[0].text.c_str()), 1.5);
}

// The third argument says whether the position before the scan counts as a digit, and it alone
// decides whether a leading '_' is allowed: "_1" passes with 1 and fails with 0. Digits too large
// for the radix still count and are consumed, so "1129" in radix 2 stops at 4 with one message. An
// empty run gives no message, so a caller that needs digits must check the count.
TEST_F(LexerTest, ScanDigitsCountsAndReports) {
  struct Case {
    const char* text;
    int radix;
    int last_was_digit;
    const char* message;
    int digits;
    int underscore;
    uint32_t stop;
  } cases[] = {
      {"FF_00 ", 16, 1, nullptr, 4, 1, 5},
      {"_1", 16, 1, nullptr, 1, 1, 2},
      {"_1", 16, 0, kMisplaced, 1, 1, 2},
      {"1_", 16, 1, kMisplaced, 1, 1, 2},
      {"1129", 2, 1, "invalid digit in binary literal (only 0 and 1 are allowed)", 4, 0, 4},
      {"778", 8, 1, "invalid digit in octal literal (only 0-7 are allowed)", 3, 0, 3},
      {"12G", 16, 1, nullptr, 2, 0, 2},
      {"", 16, 1, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LexerState state;
    InitLexer(&state, c.text);
    int underscore = 0;
    int digits = 0;
    const char* message = ScanDigits(&state, c.radix, c.last_was_digit, &underscore, &digits);
    if (c.message) {
      ASSERT_NE(message, nullptr) << c.text;
      EXPECT_STREQ(message, c.message) << c.text;
    } else {
      EXPECT_EQ(message, nullptr) << c.text;
    }
    EXPECT_EQ(digits, c.digits) << c.text;
    EXPECT_EQ(underscore, c.underscore) << c.text;
    EXPECT_EQ(state.pos, c.stop) << c.text;
    // A fresh state starts in column 1, so the column must stay one ahead of the byte position;
    // moving pos without column would shift every later token.
    EXPECT_EQ(state.column, c.stop + 1) << c.text;
  }
}

// ---- readers of literal texts ----------------------------------------------------------

TEST_F(LexerTest, ParseIntLiteralTable) {
  // The range is not symmetric: 9223372036854775808 fails without a sign but passes with '-',
  // because INT64_MIN has no positive counterpart. 18446744073709551616 is 2^64, which a 64-bit
  // accumulator would wrap to 0 and take as valid if overflow were not checked at each step.
  struct Case {
    const char* text;
    int ok;
    int64_t value;
  } cases[] = {
      {"0", 1, 0},
      {"42", 1, 42},
      {"-42", 1, -42},
      {"+7", 1, 7},
      {"08", 1, 8},  // a leading 0 is not octal
      {"0x10", 1, 16},
      {"0XfF", 1, 255},
      {"0b101", 1, 5},
      {"0B11", 1, 3},
      {"0o17", 1, 15},
      {"-0x10", 1, -16},
      {"9223372036854775807", 1, INT64_MAX},
      {"-9223372036854775808", 1, INT64_MIN},
      {"0x7FFFFFFFFFFFFFFF", 1, INT64_MAX},
      {"-0x8000000000000000", 1, INT64_MIN},
      {"9223372036854775808", 0, 0},
      {"-9223372036854775809", 0, 0},
      {"18446744073709551615", 0, 0},
      {"18446744073709551616", 0, 0},
      {"0xFFFFFFFFFFFFFFFFF", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"+", 0, 0},
      {"0x", 0, 0},
      {"-0b", 0, 0},
      {" 5", 0, 0},      // no leading blanks
      {"5 ", 0, 0},
      {"\t5", 0, 0},
      {"0x0x10", 0, 0},  // no second prefix
      {"0x-5", 0, 0},    // no sign after the prefix
      {"0x+5", 0, 0},
      {"+-5", 0, 0},
      {"--5", 0, 0},
      {"1_000", 0, 0},
      {"0b2", 0, 0},
      {"0o8", 0, 0},
      {"12a", 0, 0},
      {"1.0", 0, 0},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so finding it afterwards proves that a failed parse wrote nothing.
    int64_t value = 12345;
    EXPECT_EQ(ParseIntLiteral(c.text, &value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.ok ? c.value : 12345) << "'" << c.text << "'";  // untouched on failure
  }
  int64_t value = 9;
  EXPECT_EQ(ParseIntLiteral(nullptr, &value), 0);
  EXPECT_EQ(value, 9);
}

TEST_F(LexerTest, ParseFloatLiteralTable) {
  struct Case {
    const char* text;
    double value;
    bool range_error;
  } cases[] = {
      {"1.5", 1.5, false},
      {"1e5", 1e5, false},
      {"2.5e-3", 2.5e-3, false},
      {"1.7976931348623157e308", 1.7976931348623157e308, false},
      {"4.9e-324", 4.9e-324, false},
      {"1e400", HUGE_VAL, true},
  };
  for (const Case& c : cases) {
    // Library calls do not reset errno on success, so a value left by an earlier row could pass
    // for this one's result.
    errno = 0;
    double v = ParseFloatLiteral(c.text);
    EXPECT_EQ(v, c.value) << c.text;
    // errno is checked only for the overflow row. A C library may also flag a subnormal result
    // such as 4.9e-324, so the other rows compare the value alone.
    if (c.range_error) {
      EXPECT_EQ(errno, ERANGE) << c.text;
    }
  }
  errno = 0;
  // Underflow sets ERANGE just as overflow does, yet the scanner accepts "1e-400" and rejects
  // "1e400". ERANGE alone therefore does not mean that a literal is invalid; the value has to be
  // looked at as well.
  EXPECT_EQ(ParseFloatLiteral("1e-400"), 0.0);
  EXPECT_EQ(errno, ERANGE);
  // A null text reads as 0.0, the same as a literal zero, so the result does not tell a caller
  // which one it was.
  EXPECT_EQ(ParseFloatLiteral(nullptr), 0.0);
  // Length is no limit: 300 significant digits, correctly rounded.
  std::string digits = Repeat("3.", 300, '3');
  EXPECT_EQ(ParseFloatLiteral(digits.c_str()), std::strtod(digits.c_str(), nullptr));
  std::string tiny = Repeat("0.", 100, '0', "1");
  // One hundred zeros after the point put the 1 in the 101st decimal place, hence 1e-101.
  EXPECT_EQ(ParseFloatLiteral(tiny.c_str()), 1e-101);
}

// Float texts read the same under a locale whose decimal point is a comma.
TEST_F(LexerTest, FloatLiteralsIgnoreTheLocale) {
  // Passing null only queries the current locale. The returned string may be overwritten by the
  // next setlocale call, so it is copied before the loop starts to change locales.
  const char* saved = std::setlocale(LC_ALL, nullptr);
  std::string saved_locale = saved ? saved : "C";
  const char* chosen = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR",
                           "nl_NL.UTF-8", "ru_RU.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"}) {
    // Setting a locale by name is not enough: the test means something only if the decimal point
    // really is a comma, so that is checked as well.
    if (std::setlocale(LC_ALL, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      chosen = name;
      break;
    }
  }
  if (!chosen) {
    // The loop may have switched to a locale that uses a '.', and GTEST_SKIP returns at once, so
    // the old locale has to be restored first.
    std::setlocale(LC_ALL, saved_locale.c_str());
    GTEST_SKIP() << "no comma-decimal locale is installed";
  }
  // Plain strtod now reads only up to the '.', which is what must not happen.
  EXPECT_EQ(std::strtod("1.5", nullptr), 1.0);
  std::string long_text = Repeat("2.", 80, '5');
  double expected_long = 2.5555555555555555;
  EXPECT_EQ(ParseFloatLiteral("1.5"), 1.5);
  EXPECT_EQ(ParseFloatLiteral("2.5e-3"), 2.5e-3);
  EXPECT_DOUBLE_EQ(ParseFloatLiteral(long_text.c_str()), expected_long);
  std::vector<Scanned> t = ScanAll("3.25 1e400");
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_FLOAT));
  EXPECT_EQ(ParseFloatLiteral(t[0].text.c_str()), 3.25);
  EXPECT_EQ(t[1].kind, uint32_t(TOKEN_ERROR));
  // The locale belongs to the whole process and would affect later tests. The checks above are
  // EXPECTs, which do not return on failure, so this line is still reached when one of them fails.
  std::setlocale(LC_ALL, saved_locale.c_str());
}

// A two-byte sequence joins the low bits of both bytes: 0xC3 0xA9 gives 3 * 64 + 0x29 = 0xE9. The
// result 0 stands for an empty text, a bad continuation and a cut-off sequence alike. The decoder
// does not validate: it reads the overlong "\xC1\x81" as 0x41, while the scanner splits an
// overlong form into single unknown bytes.
TEST_F(LexerTest, DecodeUtf8Table) {
  struct Case {
    const char* text;
    uint32_t code_point;
  } cases[] = {
      {"", 0},
      {"A", 0x41},
      {"\x7F", 0x7F},
      {"\xC3\xA9", 0xE9},
      {"\xE2\x89\x88", 0x2248},
      {"\xF0\x9F\x98\x80", 0x1F600},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"\x80", 0x80},       // begins no sequence: its own value
      {"\xBF", 0xBF},
      {"\xF8\x80", 0xF8},
      {"\xFF", 0xFF},
      {"\xC3\x41", 0},      // a bad continuation
      {"\xC3", 0},          // cut off by the NUL
      {"\xE2\x89", 0},
      {"\xED\xA0\x80", 0xD800},  // lenient: surrogates and overlong forms pass
      {"\xC1\x81", 0x41},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUtf8(c.text), c.code_point) << c.text;
  EXPECT_EQ(DecodeUtf8(nullptr), 0u);
}

// ---- error tokens and sub-scanners -------------------------------------------------------

TEST_F(LexerTest, MakeErrorTokenCutsTheMessage) {
  LexerState state;
  InitLexer(&state, "abc def");
  // The state is set by hand to show where each field of the error comes from. Start line and
  // column are the arguments 7 and 9, the end line and column come from the state, and the offsets
  // come from token_start and pos. An error can thus point somewhere other than where its token
  // begins.
  state.token_start = 1;
  state.pos = 3;
  state.column = 4;
  std::string long_message(300, 'm');
  Token t = MakeErrorToken(&state, 7, 9, "%s!", long_message.c_str());
  EXPECT_EQ(t.kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(std::strlen(t.text), MAX_ERROR_MESSAGE_BYTES);
  EXPECT_EQ(t.line, 7u);
  EXPECT_EQ(t.column, 9u);
  EXPECT_EQ(t.end_line, 1u);
  EXPECT_EQ(t.end_column, 4u);
  EXPECT_EQ(t.start, 1u);
  EXPECT_EQ(t.end, 3u);
  FreeTokenText(&t);
  EXPECT_EQ(t.text, nullptr);
  FreeTokenText(&t);  // a null text is left alone
}

TEST_F(LexerTest, SubScannerStaysInsideItsSlice) {
  const char* text = "say {count + 1} and {a==b}";
  LexerState state;
  InitSubLexer(&state, text, 5, 14, 3, 10);
  std::vector<Scanned> t;
  for (;;) {
    Token tok = ScanToken(&state);
    t.push_back(Take(&tok));
    if (t.back().kind == TOKEN_EOF) break;
  }
  ASSERT_EQ(Kinds(t), (std::vector<uint32_t>{TOKEN_IDENTIFIER, TOKEN_PLUS, TOKEN_INT, TOKEN_EOF}));
  EXPECT_EQ(t[0].text, "count");
  EXPECT_EQ(t[0].line, 3u);
  EXPECT_EQ(t[0].column, 10u);
  EXPECT_EQ(t[2].column, 18u);
  EXPECT_EQ(t[3].start, 14u);
  // A slice that ends inside an operator does not see the rest of it.
  InitSubLexer(&state, text, 21, 23, 1, 1);
  Token a = ScanToken(&state);
  Token eq = ScanToken(&state);
  Token end = ScanToken(&state);
  EXPECT_EQ(eq.kind, uint32_t(TOKEN_EQUAL));
  EXPECT_EQ(end.kind, uint32_t(TOKEN_EOF));
  // Only the identifier is freed, since operator and end tokens carry no text.
  FreeTokenText(&a);
  // Number and string lookahead stops at the slice as well.
  InitSubLexer(&state, "1.5 \"ab\"", 0, 2, 1, 1);
  Token one = ScanToken(&state);
  EXPECT_EQ(one.kind, uint32_t(TOKEN_INT));
  EXPECT_STREQ(one.text, "1");
  FreeTokenText(&one);
  InitSubLexer(&state, "\"ab\"", 0, 3, 1, 1);
  Token open = ScanToken(&state);
  EXPECT_EQ(open.kind, uint32_t(TOKEN_ERROR));
  EXPECT_STREQ(open.text, "unterminated string literal (end of input before closing quote)");
  FreeTokenText(&open);
}

TEST_F(LexerTest, PeekingScansACopy) {
  LexerState state;
  InitLexer(&state, "fn name(");
  Token first = ScanToken(&state);
  // Plain assignment is enough to look ahead: scanning the copy leaves the original where it was,
  // so both scans return "name". Each scan allocates its own text, so both tokens must be freed.
  LexerState peek = state;
  Token ahead = ScanToken(&peek);
  EXPECT_EQ(ahead.kind, uint32_t(TOKEN_IDENTIFIER));
  FreeTokenText(&ahead);
  Token next = ScanToken(&state);
  EXPECT_EQ(next.kind, uint32_t(TOKEN_IDENTIFIER));
  EXPECT_STREQ(next.text, "name");
  FreeTokenText(&next);
  FreeTokenText(&first);
}

// ---- randomised scanning -------------------------------------------------------------------

// The line and column of a byte offset, counted from the start of the text.
void PositionOf(const std::string& text, uint32_t offset, uint32_t* line, uint32_t* column) {
  *line = 1;
  *column = 1;
  for (uint32_t i = 0; i < offset && i < text.size(); i++) {
    if (text[i] == '\n') {
      (*line)++;
      *column = 1;
    } else {
      (*column)++;
    }
  }
}

// Scans the text to the end, checking that each token makes progress and
// that positions only move forward and agree with the offsets. Interpolated
// strings are also split and turned into format text, as the parser does.
void CheckScan(const std::string& text) {
  LexerState state;
  InitLexer(&state, text.c_str());
  const uint32_t length = static_cast<uint32_t>(std::strlen(text.c_str()));
  // Columns follow the offsets except after a byte-order mark (skipped
  // without a column) and around carriage returns (a continuation over a
  // lone CR starts a line).
  const bool plain_lines = text.find('\r') == std::string::npos && text.rfind("\xEF\xBB\xBF", 0) != 0;
  uint32_t previous_end = 0;
  uint32_t previous_line = 1;
  bool first = true;
  for (uint32_t count = 0;; count++) {
    // Each token other than the end takes at least one byte, so a text gives at most length tokens
    // plus one bidirectional report and the end. Going past this bound means the scanner is stuck.
    ASSERT_LE(count, length + 2) << "no progress in: " << text;
    Token t = ScanToken(&state);
    // Only the first token can be the bidirectional report. It points ahead to the control and
    // scanning then restarts at offset 0, so the order and progress checks below do not apply to
    // it.
    bool bidi = first && t.kind == TOKEN_ERROR && t.text && std::strstr(t.text, "bidirectional");
    first = false;
    ASSERT_LE(t.start, t.end);
    ASSERT_LE(t.end, length);
    // Gaps are allowed because blanks and comments produce no token, but overlaps are not.
    ASSERT_GE(t.start, previous_end) << text;
    ASSERT_EQ(t.end, state.pos);
    if (!bidi) {
      ASSERT_GE(t.line, previous_line) << text;
      ASSERT_GE(t.end_line, t.line) << text;
      if (t.kind != TOKEN_EOF) {
        ASSERT_LT(t.start, t.end) << text;
      }
      if (plain_lines) {
        uint32_t line, column;
        PositionOf(text, t.end, &line, &column);
        ASSERT_EQ(t.end_line, line) << text;
        ASSERT_EQ(t.end_column, column) << text;
        // The start of an error token is left out because an error may be placed at a line and
        // column that differ from its start offset. Its end is still compared above.
        if (t.kind != TOKEN_ERROR) {
          PositionOf(text, t.start, &line, &column);
          ASSERT_EQ(t.line, line) << text;
          ASSERT_EQ(t.column, column) << text;
        }
      }
      previous_line = t.end_line;
    }
    // Tokens of these kinds must carry text, even if it is empty, so their users can read it
    // without a null check.
    if (t.kind == TOKEN_ERROR || t.kind == TOKEN_IDENTIFIER || t.kind == TOKEN_INT || t.kind == TOKEN_FLOAT ||
        t.kind == TOKEN_STRING || t.kind == TOKEN_CHAR || t.kind == TOKEN_UNKNOWN_CHAR) {
      ASSERT_NE(t.text, nullptr);
    }
    if (t.kind == TOKEN_INTERPOLATED_STRING) {
      InterpolationPart parts[MAX_INTERPOLATION_PARTS];
      int32_t n = 0;
      const char* message = nullptr;
      int32_t error_pos = 0;
      // The split starts two bytes in, past the opening $", and is bounded by the token's end. On
      // success it returns the offset of the closing quote, which must be the token's last byte; a
      // negative result must come with a message.
      int32_t close = SplitInterpolated(text.c_str(), static_cast<int32_t>(t.end), static_cast<int32_t>(t.start) + 2,
                                        parts, MAX_INTERPOLATION_PARTS, &n, &message, &error_pos);
      if (close >= 0) {
        ASSERT_EQ(close, static_cast<int32_t>(t.end) - 1);
        StringBuilder sb;
        StringBuilderInit(&sb, 0);
        // The outcome is not checked, since random text may hold an invalid format. The call is
        // there to run the builder over such input, and the buffer is freed either way.
        BuildInterpolationFormat(text.c_str(), parts, n, &sb, &message);
        StringBuilderFree(&sb);
        for (int32_t i = 0; i < n; i++) {
          if (parts[i].kind != 1) continue;
          LexerState hole;
          // Each part of kind 1 is scanned again as source through a slice of the same text. Its
          // line and column simply start at 1, because only the offsets are checked here.
          InitSubLexer(&hole, text.c_str(), static_cast<uint32_t>(parts[i].start),
                       static_cast<uint32_t>(parts[i].end), 1, 1);
          for (uint32_t k = 0;; k++) {
            ASSERT_LE(k, length + 2);
            Token h = ScanToken(&hole);
            // Offsets count from the start of the whole text, so they compare directly with the
            // part's end; a larger value would mean that a token ran out of its slice.
            ASSERT_LE(h.end, static_cast<uint32_t>(parts[i].end));
            uint32_t kind = h.kind;
            FreeTokenText(&h);
            if (kind == TOKEN_EOF) break;
          }
        }
      } else {
        ASSERT_NE(message, nullptr);
      }
    }
    // After the bidirectional report the next token starts from offset 0 again, so the lower bound
    // has to go back with it.
    previous_end = bidi ? 0 : t.end;
    uint32_t kind = t.kind;
    FreeTokenText(&t);
    if (kind == TOKEN_EOF) {
      ASSERT_EQ(state.pos, length);
      break;
    }
  }
}

TEST_F(LexerTest, RandomInputAlwaysReachesTheEnd) {
  // The pieces are mostly delimiters, halves of escapes and cut-off prefixes, so random joins
  // often open strings, comments and interpolations without closing them. Purely random bytes
  // would seldom get that deep.
  static const char* const kPieces[] = {
      "\"", "\"\"\"", "'", "$\"", "{", "}", "{{", "}}", "\\", "\\n", "\\u{", "\\x", "\n", "\r\n", "\r", " ",
      "    ", "\t", "/*", "*/", "//", "0", "1", "9", "0x", "0b", "_", ".", "e", "+", "-", "a", "Z", "fn",
      "let", "and", ",", ":", "(", ")", "[", "]", "=", ">>>=", "?", "\xC3\xA9", "\xE2\x89\x88",
      "\xE2\x80\xAE", "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xEF\xBB\xBF", "#", "$", "1e", "\\\"",
  };
  const size_t piece_count = sizeof(kPieces) / sizeof(kPieces[0]);
  // A fixed seed makes a failure repeatable. The output of mt19937 is set by the C++ standard, and
  // reducing it with % avoids the library distributions, whose results may differ between
  // implementations.
  std::mt19937 rng(20240611u);
  for (int round = 0; round < 20000; round++) {
    std::string text;
    size_t pieces = rng() % 24;
    for (size_t i = 0; i < pieces; i++) text += kPieces[rng() % piece_count];
    CheckScan(text);
    // A failed ASSERT in CheckScan returns only from that function, so the loop must look for
    // failures itself or it would carry on and bury the first one.
    if (HasFailure()) return;
  }
  // Raw random bytes as well.
  for (int round = 0; round < 5000; round++) {
    std::string text;
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; i++) {
      // The result lies between 1 and 255. A zero byte would end the text early for the scanner,
      // which reads it as a NUL-terminated string.
      char c = static_cast<char>(rng() % 255 + 1);
      text += c;
    }
    CheckScan(text);
    if (HasFailure()) return;
  }
  // Bad input has to come back as error tokens; none of the 25000 texts may leave a pending error
  // behind.
  EXPECT_FALSE(HasPendingError());
}

TEST_F(LexerTest, DeeplyNestedInterpolationDoesNotRecurseWithoutBound) {
  std::string text;
  // This opens 100000 interpolations in 300000 bytes and closes none. A scanner that recursed once
  // per level with no limit could exhaust the stack here, whereas the expected outcome is an
  // ordinary error token followed by the end.
  for (int i = 0; i < 100000; i++) text += "$\"{";
  std::vector<Scanned> t = ScanAll(text.c_str());
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0].kind, uint32_t(TOKEN_ERROR));
  EXPECT_EQ(t.back().kind, uint32_t(TOKEN_EOF));
  // Reasonable nesting is fine.
  std::string nested = "$\"{$\"{$\"{x}\"}\"}\"";
  t = ScanAll(nested.c_str());
  // The quotes of the inner strings must not close the outer one, so all three levels come back as
  // one token. The inner code yields no tokens of its own at this stage; that takes the split and
  // sub-scanner steps used in CheckScan.
  EXPECT_EQ(Kinds(t), (std::vector<uint32_t>{TOKEN_INTERPOLATED_STRING, TOKEN_EOF}));
}

}  // namespace
}  // namespace kestro
