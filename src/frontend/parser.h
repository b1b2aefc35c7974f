// The recursive-descent parser: token stream to syntax tree for one source
// text, in module mode (top-level declarations only) or script mode (loose
// statements gathered into a synthesised `Main`). It reports every syntax
// error on stderr, recovers at statement boundaries and gives up after 100
// errors or at nesting depth 257.
//
// The grammar is split over parser.cpp (shared steps, entry points),
// parser_decl.cpp (declarations and type annotations), parser_expr.cpp
// (expressions) and parser_stmt.cpp (statements). Every grammar function
// takes the parser and a recursion depth and returns an owned node, or null
// after an error was reported.
#pragma once

#include <cstdint>

#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/token.h"

namespace kestro {

// Errors printed per unit; the next one stops the parser.
inline constexpr uint32_t MAX_PARSE_ERRORS = 100;
// Deepest grammar recursion; one level more stops the parser.
inline constexpr uint32_t MAX_NESTING_DEPTH = 256;

// One parse. Zero-fill it before InitParser.
struct ParserState {
  LexerState lexer;
  Token current;          // the token being looked at (its text owned)
  Token previous;         // the token consumed last (its text owned)
  uint32_t had_error;     // set by every reported error, never cleared
  uint32_t error_count;
  uint32_t stopped;       // gave up: every token is TOKEN_EOF, nothing printed
  const char* file_name;  // not owned; "unknown" when null
};

// ---- entry points --------------------------------------------------------------

void InitParser(ParserState* state, const char* text, const char* file_name);
// A module file: the root AST_BLOCK of its declarations, or null when it
// holds none.
AstNode* ParseModule(ParserState* state);
// A script: the root AST_BLOCK; loose statements become the body of a final
// function `Main`.
AstNode* ParseMainScript(ParserState* state);
void FreeParser(ParserState* state);
// A parser over text[start, end) beginning at the given line and column
// (the expression of one interpolation hole); its errors are counted apart.
void InitSubParser(ParserState* state, const char* text, uint32_t start, uint32_t end,
                   uint32_t line, uint32_t column, const char* file_name);

// ---- shared steps ----------------------------------------------------------------

void AdvanceToken(ParserState* state);
// Advances past a token of the kind, or reports "<message> Found <token>."
// at `current` and leaves it. Returns whether the token was there.
bool ConsumeToken(ParserState* state, uint32_t kind, const char* message);
// ConsumeToken for ';', then every further ';'.
void ExpectSemicolon(ParserState* state, const char* message);
int MatchKeyword(ParserState* state, uint32_t id);
void ParserErrorAt(ParserState* state, const Token* token, const char* message);
// Skips to a statement boundary, always moving at least one token.
void SynchronizeParser(ParserState* state);

// ---- grammar -------------------------------------------------------------------------

// Declarations.
AstNode* ParseFunctionDeclaration(ParserState* state, uint32_t depth);
AstNode* ParseClass(ParserState* state, uint32_t depth, const Token* keyword);
AstNode* ParseImport(ParserState* state, uint32_t depth, const Token* keyword);
AstNode* ParseExport(ParserState* state, uint32_t depth, const Token* keyword);
AstNode* ParseEnum(ParserState* state, uint32_t depth, const Token* keyword);
AstNode* ParseConst(ParserState* state, uint32_t depth, const Token* keyword);
AstNode* ParseGlobal(ParserState* state, uint32_t depth, const Token* keyword);
AstNode* ParseVariable(ParserState* state, uint32_t depth, uint32_t is_global, uint32_t line,
                       uint32_t column);
// The parameters of a function or lambda, up to (not including) ')'.
// Returns false only when memory ran out.
bool ParseParameters(ParserState* state, uint32_t depth, AstFunctionFields* fn);
// A type annotation `T | U | [V]`; a written class name (not "any") is
// stored into *class_name when class_name is not null.
uint32_t ParseTypeUnion(ParserState* state, char** class_name, uint32_t depth);
uint32_t TypeNameToMask(const char* name);

// Expressions.
AstNode* ParseExpression(ParserState* state, uint32_t depth);
AstNode* ParseBinary(ParserState* state, uint32_t min_level, uint32_t depth);
AstNode* ParseUnary(ParserState* state, uint32_t depth);
AstNode* ParsePostfix(ParserState* state, AstNode* node, uint32_t depth);
AstNode* ParsePrimary(ParserState* state, uint32_t depth);
// The body after `=>`: a block of one return of the expression.
AstNode* ParseExpressionBody(ParserState* state, uint32_t depth);
uint32_t CastTypeNameToMask(const char* name);
// Binding level of a binary operator kind; 0 for any other kind.
uint32_t BinaryPrecedence(uint32_t kind);

// Statements.
AstNode* ParseStatement(ParserState* state, uint32_t depth);
AstNode* ParseBlock(ParserState* state, uint32_t depth);

// ---- helpers shared by the grammar files ------------------------------------------

// The nesting check: false (and the parser stopped, with one report) when
// the depth is beyond MAX_NESTING_DEPTH.
bool CheckDepth(ParserState* state, uint32_t depth);
void StopParser(ParserState* state);
// Scans `count` (1 or 2) tokens after `current` on a copy of the scanner.
// The caller frees the texts with FreeTokenText.
void PeekTokens(ParserState* state, Token* out, int count);
// Kind and keyword of the token after `current`.
void PeekKind(ParserState* state, uint32_t* kind, uint32_t* keyword);
// A contextual keyword in `current` becomes an identifier spelled as written.
void TakeContextualName(ParserState* state);
bool IsKeyword(const Token* token, uint32_t id);
// An accounted copy of a token text ("" for null), or of its source bytes.
char* CopyText(const char* text);
char* CopySourceBytes(const ParserState* state, const Token* token);
// A node of the kind starting at the token; null when memory ran out.
AstNode* MakeNodeAt(uint32_t kind, const Token* at);
AstNode* MakeNodeAtPos(uint32_t kind, uint32_t line, uint32_t column);
// As MakeNodeAt; when the node cannot be made, frees the subtrees it was
// to hold (null ones are skipped) and stops the parse as out of memory.
AstNode* MakeNodeOrFree(ParserState* state, uint32_t kind, const Token* at, AstNode* a, AstNode* b = nullptr,
                        AstNode* c = nullptr);
// Ends the node at the last consumed token.
void FinishNode(const ParserState* state, AstNode* node);
// A literal node holding a copy of the text.
AstNode* MakeLiteral(uint32_t literal_kind, const char* text, uint32_t line, uint32_t column);
// Records an allocation failure: the parse counts as failed and stops.
void ParserOutOfMemory(ParserState* state);

// A growable array of owned node pointers (capacity doubles from 4).
struct NodeList {
  AstNode** items;
  int32_t count;
  int32_t capacity;
};
// Appends a node; on allocation failure the node is freed, the parser
// stopped, and false returned. A null node is ignored (returns true).
bool PushNode(ParserState* state, NodeList* list, AstNode* node);
void FreeNodeList(NodeList* list);

// Grows a plain array to room for one more element (capacity doubles from 4).
bool GrowRaw(void** array, int32_t count, int32_t* capacity, uint64_t element_size);
template <class T>
inline bool GrowArray(T** array, int32_t count, int32_t* capacity) {
  void* p = *array;
  if (!GrowRaw(&p, count, capacity, sizeof(T))) return false;
  *array = static_cast<T*>(p);
  return true;
}

}  // namespace kestro
