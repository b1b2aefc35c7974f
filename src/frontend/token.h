// Token kinds, keyword ids and the Token record the scanner hands to the
// parser. The TokenKind numbers are shared with the syntax tree (operator
// kinds of binary, unary and assignment nodes), the parser's precedence
// table, the optimiser, the compiler and the JIT: they never change.
#pragma once

#include <cstdint>

namespace kestro {

enum TokenKind : uint32_t {
  TOKEN_IDENTIFIER = 0,
  TOKEN_KEYWORD = 1,
  TOKEN_INT = 2,
  TOKEN_FLOAT = 3,
  TOKEN_CHAR = 4,
  TOKEN_EQUAL_EQUAL = 5,            // ==
  TOKEN_BANG_EQUAL = 6,             // !=
  TOKEN_LESS = 7,                   // <
  TOKEN_GREATER = 8,                // >
  TOKEN_LESS_EQUAL = 9,             // <=
  TOKEN_GREATER_EQUAL = 10,         // >=
  TOKEN_EQUAL = 11,                 // =
  TOKEN_APPROX = 12,                // U+2248
  TOKEN_PLUS = 13,                  // +
  TOKEN_MINUS = 14,                 // -
  TOKEN_STAR = 15,                  // *
  TOKEN_SLASH = 16,                 // /
  TOKEN_PERCENT = 17,               // %
  TOKEN_POWER = 18,                 // ^^
  TOKEN_CARET = 19,                 // ^
  TOKEN_PIPE = 20,                  // |
  TOKEN_AMPERSAND = 21,             // &
  TOKEN_AND = 22,                   // && and the word "and"
  TOKEN_OR = 23,                    // || and the word "or"
  TOKEN_BANG = 24,                  // !
  TOKEN_TILDE = 25,                 // ~
  TOKEN_NIL_COALESCE = 26,          // ??
  TOKEN_PLUS_PLUS = 27,             // ++
  TOKEN_MINUS_MINUS = 28,           // --
  TOKEN_SHIFT_LEFT = 29,            // <<
  TOKEN_SHIFT_RIGHT = 30,           // >>
  TOKEN_USHIFT_RIGHT = 31,          // >>>
  TOKEN_PLUS_EQUAL = 32,            // +=
  TOKEN_MINUS_EQUAL = 33,           // -=
  TOKEN_STAR_EQUAL = 34,            // *=
  TOKEN_SLASH_EQUAL = 35,           // /=
  TOKEN_PERCENT_EQUAL = 36,         // %=
  TOKEN_POWER_EQUAL = 37,           // ^^=
  TOKEN_SHIFT_LEFT_EQUAL = 38,      // <<=
  TOKEN_SHIFT_RIGHT_EQUAL = 39,     // >>=
  TOKEN_USHIFT_RIGHT_EQUAL = 40,    // >>>=
  TOKEN_CARET_EQUAL = 41,           // ^=
  TOKEN_AMPERSAND_EQUAL = 42,       // &=
  TOKEN_PIPE_EQUAL = 43,            // |=
  TOKEN_LEFT_PAREN = 44,            // (
  TOKEN_RIGHT_PAREN = 45,           // )
  TOKEN_LEFT_BRACE = 46,            // {
  TOKEN_RIGHT_BRACE = 47,           // }
  TOKEN_LEFT_BRACKET = 48,          // [
  TOKEN_RIGHT_BRACKET = 49,         // ]
  TOKEN_COMMA = 50,                 // ,
  TOKEN_DOT = 51,                   // .
  TOKEN_SEMICOLON = 52,             // ;
  TOKEN_COLON = 53,                 // :
  TOKEN_STRING = 54,                // ordinary or raw string literal
  TOKEN_QUESTION = 55,              // ?
  TOKEN_ARROW = 56,                 // =>
  TOKEN_UNKNOWN_CHAR = 57,          // any other character (text = its bytes)
  TOKEN_NIL_COALESCE_EQUAL = 58,    // ??=
  TOKEN_QUESTION_DOT = 59,          // ?.
  TOKEN_IN = 60,                    // the word "in"
  TOKEN_IS = 61,                    // the word "is"
  TOKEN_LINE_COMMENT = 62,          // reserved; comments are skipped
  TOKEN_BLOCK_COMMENT = 63,         // reserved; comments are skipped
  TOKEN_ERROR = 64,                 // lexical error (text = message)
  TOKEN_INTERPOLATED_STRING = 65,   // $"..." (no text; re-read from the source)
  TOKEN_EOF = 66,
};
inline constexpr uint32_t TOKEN_KIND_COUNT = 67;

// The id of a TOKEN_KEYWORD token. 15 means "no keyword" (every other kind
// carries it); 17 and 18 are unused. "let" and "var" share id 1.
enum Keyword : uint32_t {
  KEYWORD_FN = 0,
  KEYWORD_LET = 1,  // let, var
  KEYWORD_FOR = 2,
  KEYWORD_NIL = 3,
  KEYWORD_WHILE = 4,
  KEYWORD_IF = 5,
  KEYWORD_ELSE = 6,
  KEYWORD_RETURN = 7,
  KEYWORD_SWITCH = 8,
  KEYWORD_CASE = 9,
  KEYWORD_DEFAULT = 10,
  KEYWORD_ITER = 11,
  KEYWORD_FROM = 12,
  KEYWORD_TO = 13,
  KEYWORD_FOREACH = 14,
  KEYWORD_NONE = 15,
  KEYWORD_TRY = 16,
  KEYWORD_AS = 19,
  KEYWORD_CATCH = 20,
  KEYWORD_BREAK = 21,
  KEYWORD_CONTINUE = 22,
  KEYWORD_TRUE = 23,
  KEYWORD_FALSE = 24,
  KEYWORD_CONST = 25,
  KEYWORD_EXPORT = 26,
  KEYWORD_IMPORT = 27,
  KEYWORD_CLASS = 28,
  KEYWORD_THIS = 29,
  KEYWORD_THROW = 30,
  KEYWORD_YIELD = 31,
  KEYWORD_ASYNC = 32,
  KEYWORD_AWAIT = 33,
  KEYWORD_NEW = 34,
  KEYWORD_ENUM = 35,
  KEYWORD_BREAKPOINT = 36,
  KEYWORD_STATIC = 37,
  KEYWORD_GUARD = 38,
  KEYWORD_INLINE = 39,
  KEYWORD_SUPER = 40,
  KEYWORD_FINALLY = 41,
  KEYWORD_LIBRARY = 42,
  KEYWORD_GLOBAL = 43,
  KEYWORD_DO = 44,
};

// One scanned token, returned by value. The token owns `text` (free it with
// FreeTokenText): the identifier name; a number as written with its `_`
// separators removed and any radix prefix kept; the decoded contents of a
// string; the UTF-8 bytes of a char literal's code point; the bytes of an
// unknown character; or the message of a TOKEN_ERROR. It is null for
// keywords, word operators, operators, punctuation, interpolated strings and
// the end. Messages quote a token from the source bytes [start, end).
struct Token {
  uint32_t kind;      // TokenKind
  uint32_t keyword;   // Keyword id for TOKEN_KEYWORD, else KEYWORD_NONE
  char* text;
  uint32_t line;      // position of the first byte (1-based)
  uint32_t column;
  uint32_t end_line;  // the scanner's line and column just after the token
  uint32_t end_column;
  uint32_t start;     // byte offset of the first byte
  uint32_t end;       // byte offset just past the last byte
};

}  // namespace kestro
