// The parser's shared steps (advancing, expecting, error reports, recovery,
// the nesting limit, peeking, node and list helpers) and its two entry
// points, ParseModule and ParseMainScript.
#include "frontend/parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/log.h"
#include "core/value.h"
#include "frontend/compile_error.h"

namespace kestro {

namespace {

const char* FileNameOf(const ParserState* state) {
  return state->file_name ? state->file_name : "unknown";
}

// QuietDiagnostics silences only the output. ParserErrorAt has already set had_error and counted
// the report by the time it calls this, so a quiet run fails on the same input as a noisy one.
void PrintError(const ParserState* state, const Token* token, const char* message) {
  if (QuietDiagnostics) return;
  const char* on = ColorOutput ? "\033[31m" : "";
  const char* off = ColorOutput ? "\033[0m" : "";
  std::fprintf(stderr, "%s\xE2\x9D\x8C Error:%s %s:%d:%d: %s\n", on, off, FileNameOf(state),
               static_cast<int>(token->line), static_cast<int>(token->column), message);
}

// The token as messages quote it: 'bytes' (at most 40, then "...") or
// "end of file".
void QuoteToken(const ParserState* state, const Token* token, char* out, size_t size) {
  if (token->kind == TOKEN_EOF) {
    std::snprintf(out, size, "end of file");
    return;
  }
  // The comparison keeps an empty or reversed range from wrapping the unsigned subtraction. A
  // token spanning bytes 10 to 60 has n = 50, which is then cut to 40 and followed by "...".
  uint32_t n = token->end > token->start ? token->end - token->start : 0;
  const char* more = "";
  if (n > 40) {
    n = 40;
    more = "...";
  }
  const char* bytes = state->lexer.source ? state->lexer.source + token->start : "";
  if (!state->lexer.source) n = 0;
  std::snprintf(out, size, "'%.*s%s'", static_cast<int>(n), bytes, more);
}

// Keywords at which SynchronizeParser may resume, because a new statement or declaration can begin
// there.
bool IsSyncKeyword(uint32_t id) {
  switch (id) {
    case KEYWORD_FN: case KEYWORD_LET: case KEYWORD_FOR: case KEYWORD_WHILE: case KEYWORD_IF:
    case KEYWORD_RETURN: case KEYWORD_SWITCH: case KEYWORD_ITER: case KEYWORD_FOREACH:
    case KEYWORD_TRY: case KEYWORD_BREAK: case KEYWORD_CONTINUE: case KEYWORD_CONST:
    case KEYWORD_EXPORT: case KEYWORD_IMPORT: case KEYWORD_CLASS: case KEYWORD_THROW:
    case KEYWORD_YIELD: case KEYWORD_ENUM: case KEYWORD_GLOBAL:
      return true;
    default:
      return false;
  }
}

// Keywords that TakeContextualName may turn into plain identifiers. KEYWORD_ITER and
// KEYWORD_GLOBAL are also in IsSyncKeyword, so recovery can halt on them even where they were
// meant as names.
bool IsContextualKeyword(uint32_t id) {
  switch (id) {
    case KEYWORD_DEFAULT: case KEYWORD_ITER: case KEYWORD_FROM: case KEYWORD_TO: case KEYWORD_AS:
    case KEYWORD_STATIC: case KEYWORD_INLINE: case KEYWORD_LIBRARY: case KEYWORD_GLOBAL:
    case KEYWORD_DO:
      return true;
    default:
      return false;
  }
}

// Every token the parser consumes is scanned here, so a lexical error is reported once, when its
// token is really taken. The report may stop the parser and rewrite state->current while the
// returned token is still a TOKEN_ERROR, which is why AdvanceToken checks `stopped` afterwards.
Token ScanReporting(ParserState* state) {
  Token token = ScanToken(&state->lexer);
  if (token.kind == TOKEN_ERROR) ParserErrorAt(state, &token, token.text ? token.text : "");
  return token;
}

bool IsModifier(const Token* token) {
  return token->kind == TOKEN_KEYWORD &&
         (token->keyword == KEYWORD_ASYNC || token->keyword == KEYWORD_STATIC ||
          token->keyword == KEYWORD_INLINE);
}

// Whether `current` starts a named or modified function declaration.
bool StartsFunctionDeclaration(ParserState* state) {
  if (state->current.kind != TOKEN_KEYWORD) return false;
  if (state->current.keyword == KEYWORD_FN) {
    uint32_t kind, keyword;
    PeekKind(state, &kind, &keyword);
    // "fn (" begins an anonymous function, which is an expression, so it is left to the statement
    // parser.
    return kind != TOKEN_LEFT_PAREN;
  }
  if (IsModifier(&state->current)) {
    uint32_t kind, keyword;
    PeekKind(state, &kind, &keyword);
    // A modifier counts only when another keyword follows, such as fn or a second modifier.
    // Otherwise the word may be a contextual name that starts an ordinary statement.
    return kind == TOKEN_KEYWORD;
  }
  return false;
}

// Parses the declaration that `current` starts, if any. *recognised tells
// whether one was there; the result is the node (null after an error).
AstNode* ParseTopLevelDeclaration(ParserState* state, bool* recognised) {
  *recognised = true;
  // Kept for its position, since the keyword moves on to `previous` and is later freed. Clearing
  // the text leaves the original token as the sole owner of that memory.
  Token keyword = state->current;
  keyword.text = nullptr;
  // The function parser is entered with `current` still on fn or its modifier, whereas the cases
  // below step past their keyword first and hand over the saved copy.
  if (StartsFunctionDeclaration(state)) return ParseFunctionDeclaration(state, 1);
  if (state->current.kind == TOKEN_KEYWORD) {
    switch (state->current.keyword) {
      case KEYWORD_CLASS:
        AdvanceToken(state);
        return ParseClass(state, 1, &keyword);
      case KEYWORD_IMPORT:
        AdvanceToken(state);
        return ParseImport(state, 1, &keyword);
      case KEYWORD_EXPORT:
        AdvanceToken(state);
        return ParseExport(state, 1, &keyword);
      case KEYWORD_ENUM:
        MatchKeyword(state, KEYWORD_ENUM);
        return ParseEnum(state, 1, &keyword);
      case KEYWORD_CONST:
        MatchKeyword(state, KEYWORD_CONST);
        return ParseConst(state, 1, &keyword);
      case KEYWORD_GLOBAL:
        MatchKeyword(state, KEYWORD_GLOBAL);
        return ParseGlobal(state, 1, &keyword);
      default:
        break;
    }
  }
  *recognised = false;
  return nullptr;
}

// The declarations that ParseMainScript still lifts out to module level after the first statement.
// Const, enum, global and export are absent, so from then on they go to ParseStatement.
bool IsScriptDeclaration(ParserState* state) {
  if (StartsFunctionDeclaration(state)) return true;
  return IsKeyword(&state->current, KEYWORD_IMPORT) || IsKeyword(&state->current, KEYWORD_CLASS);
}

// Takes over the nodes in the list whether it succeeds or fails. The list is left empty either
// way, so a later FreeNodeList on it does nothing harmful.
AstNode* MakeBlockOf(ParserState* state, NodeList* list) {
  AstNode* block = NewAstNode(AST_BLOCK);
  if (!block) {
    FreeNodeList(list);
    ParserOutOfMemory(state);
    return nullptr;
  }
  block->block.items = list->items;
  block->block.count = list->count;
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
  return block;
}

// function Main() { <statements> return 0; }, without source positions.
AstNode* MakeMainFunction(ParserState* state, NodeList* statements) {
  AstNode* ret = NewAstNode(AST_RETURN);
  AstNode* zero = MakeLiteral(LIT_INT, "0", 0, 0);
  if (!ret || !zero) {
    FreeAst(ret);
    FreeAst(zero);
    FreeNodeList(statements);
    ParserOutOfMemory(state);
    return nullptr;
  }
  ret->return_.value = zero;
  // PushNode has already freed `ret` when it fails, which leaves only the statements to release.
  if (!PushNode(state, statements, ret)) {
    FreeNodeList(statements);
    return nullptr;
  }
  AstNode* body = MakeBlockOf(state, statements);
  AstNode* fn = NewAstNode(AST_FUNCTION);
  char* name = CopyText("Main");
  // The statements need no cleanup here: MakeBlockOf either moved them into `body` or freed them.
  if (!body || !fn || !name) {
    FreeAst(body);
    FreeAst(fn);
    std::free(name);
    ParserOutOfMemory(state);
    return nullptr;
  }
  fn->function.name = name;
  fn->function.body = body;
  fn->function.return_type = TYPE_ANY;
  return fn;
}

}  // namespace

// ---- shared steps ----------------------------------------------------------------

void ParserErrorAt(ParserState* state, const Token* token, const char* message) {
  // Set before the `stopped` test so that a problem found after giving up still marks the unit as
  // failed, though nothing more is printed.
  state->had_error = 1;
  if (state->stopped) return;
  state->error_count++;
  // With a limit of N, reports 1 to N are printed in full; report N + 1 is replaced by the closing
  // message and ends the parse.
  if (state->error_count > MAX_PARSE_ERRORS) {
    if (!QuietDiagnostics) {
      const char* on = ColorOutput ? "\033[31m" : "";
      const char* off = ColorOutput ? "\033[0m" : "";
      std::fprintf(stderr,
                   "%s\xE2\x9D\x8C Error:%s %s:%d:%d: Too many errors (%d); giving up on this unit.\n",
                   on, off, FileNameOf(state), static_cast<int>(token->line),
                   static_cast<int>(token->column), static_cast<int>(MAX_PARSE_ERRORS));
    }
    StopParser(state);
    return;
  }
  PrintError(state, token, message);
}

// Ends parsing by making everything look like end of file: the lexer has no bytes left and
// `current` becomes TOKEN_EOF, so loops that run until EOF finish and callers unwind normally.
// `previous` stays as it was, and had_error is left to the caller.
void StopParser(ParserState* state) {
  state->stopped = 1;
  state->lexer.pos = state->lexer.length;
  FreeTokenText(&state->current);
  state->current.kind = TOKEN_EOF;
  state->current.keyword = KEYWORD_NONE;
  state->current.start = state->current.end;
}

// All fields are set before the first scan because that scan may already report an error, which
// reads file_name and the counters and may free the text of `current`. The zeroed tokens give such
// a free nothing stale to work on.
void InitParser(ParserState* state, const char* text, const char* file_name) {
  InitLexer(&state->lexer, text ? text : "");
  state->had_error = 0;
  state->error_count = 0;
  state->stopped = 0;
  state->file_name = file_name;
  std::memset(&state->previous, 0, sizeof(state->previous));
  state->previous.kind = TOKEN_EOF;
  state->previous.keyword = KEYWORD_NONE;
  std::memset(&state->current, 0, sizeof(state->current));
  state->current = ScanReporting(state);
}

// Same start-up order as InitParser, but the lexer is confined to the range from start to end and
// counts positions from the given line and column.
void InitSubParser(ParserState* state, const char* text, uint32_t start, uint32_t end,
                   uint32_t line, uint32_t column, const char* file_name) {
  InitSubLexer(&state->lexer, text, start, end, line, column);
  state->had_error = 0;
  state->error_count = 0;
  state->stopped = 0;
  state->file_name = file_name;
  std::memset(&state->previous, 0, sizeof(state->previous));
  state->previous.kind = TOKEN_EOF;
  state->previous.keyword = KEYWORD_NONE;
  std::memset(&state->current, 0, sizeof(state->current));
  state->current = ScanReporting(state);
}

// Releases only the two held tokens. Nodes already returned belong to the caller.
void FreeParser(ParserState* state) {
  FreeTokenText(&state->current);
  FreeTokenText(&state->previous);
}

void AdvanceToken(ParserState* state) {
  // Polled on each step, so a compile error flagged elsewhere makes the parser run out at the next
  // token.
  if (CompileErrorFlag && !state->stopped) StopParser(state);
  Token next = ScanReporting(state);
  if (state->stopped && next.kind != TOKEN_EOF) {
    // An error report in the scan above gave up on the unit.
    FreeTokenText(&next);
    // Borrows the position of `current` for the substitute EOF token. The text must be cleared
    // because `current` itself moves to `previous` below, and two tokens must not own one string.
    next = state->current;
    next.text = nullptr;
    next.kind = TOKEN_EOF;
    next.keyword = KEYWORD_NONE;
  }
  // The order matters: the oldest text is freed first, then ownership shifts from `current` to
  // `previous` by plain copy, and only then is `current` overwritten.
  FreeTokenText(&state->previous);
  state->previous = state->current;
  state->current = next;
  if (state->stopped) {
    FreeTokenText(&state->current);
    state->current.kind = TOKEN_EOF;
    state->current.keyword = KEYWORD_NONE;
  }
}

// On a mismatch the offending token is reported but not consumed, so the caller decides whether to
// carry on or recover.
bool ConsumeToken(ParserState* state, uint32_t kind, const char* message) {
  if (state->current.kind == kind) {
    AdvanceToken(state);
    return true;
  }
  // Large enough for the longest quote: 40 bytes, three dots, two quote marks and the terminator
  // make 46.
  char quoted[64];
  QuoteToken(state, &state->current, quoted, sizeof(quoted));
  char text[512];
  std::snprintf(text, sizeof(text), "%s Found %s.", message, quoted);
  ParserErrorAt(state, &state->current, text);
  return false;
}

// A missing semicolon is reported and parsing goes on from the same token. Surplus ones, as in
// "a;;;", are swallowed so they do not reach the statement parser.
void ExpectSemicolon(ParserState* state, const char* message) {
  ConsumeToken(state, TOKEN_SEMICOLON, message);
  while (state->current.kind == TOKEN_SEMICOLON) AdvanceToken(state);
}

int MatchKeyword(ParserState* state, uint32_t id) {
  if (!IsKeyword(&state->current, id)) return 0;
  AdvanceToken(state);
  return 1;
}

void SynchronizeParser(ParserState* state) {
  if (state->current.kind == TOKEN_EOF) return;
  // Advancing unconditionally guarantees progress. Without it, an error at a token that is itself
  // a stopping point would return at once and the calling loop would spin on it.
  AdvanceToken(state);
  while (state->current.kind != TOKEN_EOF) {
    // Tests `previous`, so the semicolon is already consumed: in "x = 1; fn f" recovery from x
    // stops with `current` on fn. A right brace or keyword, by contrast, is left as `current`.
    if (state->previous.kind == TOKEN_SEMICOLON) return;
    if (state->current.kind == TOKEN_RIGHT_BRACE) return;
    if (state->current.kind == TOKEN_KEYWORD && IsSyncKeyword(state->current.keyword)) return;
    AdvanceToken(state);
  }
}

bool CheckDepth(ParserState* state, uint32_t depth) {
  // A depth equal to the limit is still accepted.
  if (depth <= MAX_NESTING_DEPTH) return true;
  if (!state->stopped) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "Too much nesting (depth=%u, limit=%u); every operand of an operator chain counts "
                  "one level, so split a long expression into statements or build an array.",
                  depth, MAX_NESTING_DEPTH);
    // Must come before StopParser, since ParserErrorAt prints nothing once stopped and the
    // position of `current` is wanted. Stopping afterwards keeps the unwinding callers from adding
    // follow-up errors.
    ParserErrorAt(state, &state->current, text);
    StopParser(state);
  }
  return false;
}

// Scans with a copy of the lexer, so the real position does not move. It calls ScanToken directly,
// so a bad token ahead is not reported until it is consumed. The caller must free the text of each
// token in `out`.
void PeekTokens(ParserState* state, Token* out, int count) {
  LexerState copy = state->lexer;
  for (int i = 0; i < count; i++) out[i] = ScanToken(&copy);
}

void PeekKind(ParserState* state, uint32_t* kind, uint32_t* keyword) {
  Token next;
  PeekTokens(state, &next, 1);
  *kind = next.kind;
  *keyword = next.keyword;
  FreeTokenText(&next);
}

bool IsKeyword(const Token* token, uint32_t id) {
  return token->kind == TOKEN_KEYWORD && token->keyword == id;
}

char* CopyText(const char* text) { return DupString(text ? text : ""); }

char* CopySourceBytes(const ParserState* state, const Token* token) {
  uint32_t n = token->end > token->start ? token->end - token->start : 0;
  // Widening before adding 1 avoids a 32-bit wrap, and the zeroed extra byte terminates the
  // string. An empty token yields "", and a failed allocation yields null. The caller frees the
  // result.
  char* copy = static_cast<char*>(AllocZeroed(uint64_t(n) + 1));
  if (copy && n) std::memcpy(copy, state->lexer.source + token->start, n);
  return copy;
}

void TakeContextualName(ParserState* state) {
  Token* token = &state->current;
  if (token->kind != TOKEN_KEYWORD || !IsContextualKeyword(token->keyword)) return;
  char* text = CopySourceBytes(state, token);
  // On a failed copy the token stays a keyword, so the caller sees it unchanged.
  if (!text) return;
  FreeTokenText(token);
  token->text = text;
  token->kind = TOKEN_IDENTIFIER;
  token->keyword = KEYWORD_NONE;
}

AstNode* MakeNodeAtPos(uint32_t kind, uint32_t line, uint32_t column) {
  AstNode* node = NewAstNode(kind);
  if (!node) return nullptr;
  node->line = line;
  node->column = column;
  return node;
}

AstNode* MakeNodeAt(uint32_t kind, const Token* at) { return MakeNodeAtPos(kind, at->line, at->column); }

// For callers holding up to three finished children: if the node cannot be made they are freed and
// the parser stops. On success the children are not attached; the caller does that.
AstNode* MakeNodeOrFree(ParserState* state, uint32_t kind, const Token* at, AstNode* a, AstNode* b, AstNode* c) {
  AstNode* node = MakeNodeAt(kind, at);
  if (node) return node;
  FreeAst(a);
  FreeAst(b);
  FreeAst(c);
  ParserOutOfMemory(state);
  return nullptr;
}

// Call it right after the construct's last token is consumed, because the end position is taken
// from `previous`.
void FinishNode(const ParserState* state, AstNode* node) {
  if (!node) return;
  node->end_line = state->previous.end_line;
  node->end_column = state->previous.end_column;
}

// Returns null on allocation failure without telling the parser, so the caller has to call
// ParserOutOfMemory.
AstNode* MakeLiteral(uint32_t literal_kind, const char* text, uint32_t line, uint32_t column) {
  AstNode* node = MakeNodeAtPos(AST_LITERAL, line, column);
  if (!node) return nullptr;
  node->literal.literal_kind = literal_kind;
  node->literal.text = CopyText(text);
  if (!node->literal.text) {
    FreeAst(node);
    return nullptr;
  }
  return node;
}

// Prints no message; the failure shows only through had_error and the early end of file.
void ParserOutOfMemory(ParserState* state) {
  state->had_error = 1;
  if (!state->stopped) StopParser(state);
}

bool GrowRaw(void** array, int32_t count, int32_t* capacity, uint64_t element_size) {
  if (count < *capacity) return true;
  // Capacity goes 0, 4, 8, 16 and so on. It is updated only once the resize has succeeded, so it
  // does not claim room that was not obtained.
  int32_t next = *capacity ? *capacity * 2 : 4;
  if (next <= *capacity) return false;
  if (!ResizeAccountedRaw(array, uint64_t(next) * element_size)) return false;
  *capacity = next;
  return true;
}

// Owns `node` from the call on: it is either stored or freed. A null node counts as success, which
// lets callers pass on a failed result. After a false return the list is still the caller's to
// free.
bool PushNode(ParserState* state, NodeList* list, AstNode* node) {
  if (!node) return true;
  if (!GrowArray(&list->items, list->count, &list->capacity)) {
    FreeAst(node);
    ParserOutOfMemory(state);
    return false;
  }
  list->items[list->count++] = node;
  return true;
}

void FreeNodeList(NodeList* list) {
  for (int32_t i = 0; i < list->count; i++) FreeAst(list->items[i]);
  std::free(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
}

// ---- entry points --------------------------------------------------------------

AstNode* ParseModule(ParserState* state) {
  NodeList items = {};
  while (state->current.kind != TOKEN_EOF) {
    bool recognised = false;
    AstNode* node = ParseTopLevelDeclaration(state, &recognised);
    if (recognised) {
      if (node) {
        // The result can be ignored: a failed push has stopped the parser, so `current` is EOF and
        // the loop ends.
        PushNode(state, &items, node);
      } else {
        SynchronizeParser(state);
      }
      continue;
    }
    if (state->current.kind == TOKEN_SEMICOLON) {
      AdvanceToken(state);
      continue;
    }
    ParserErrorAt(state, &state->current,
                  "Unexpected top-level statement - only fn, class, enum, const, global, import and "
                  "export are allowed at top level.");
    SynchronizeParser(state);
  }
  // An empty source is an error for a module, and so is one where every declaration failed. If the
  // parser has already stopped, this report is silent.
  if (items.count == 0) {
    ParserErrorAt(state, &state->current, "Code contains no valid statements");
    FreeNodeList(&items);
    return nullptr;
  }
  // Declarations that did parse are returned even when others failed, so a non-null result does
  // not mean success; had_error tells.
  return MakeBlockOf(state, &items);
}

// Sorts a script into module-level items and statements for a generated Main. In "const A = 1;
// f(A); const B = 2;" A becomes a module item, while B, coming after a statement, is parsed into
// Main.
AstNode* ParseMainScript(ParserState* state) {
  NodeList items = {};
  NodeList statements = {};
  bool seen_statement = false;
  while (state->current.kind != TOKEN_EOF) {
    if (!seen_statement) {
      bool recognised = false;
      AstNode* node = ParseTopLevelDeclaration(state, &recognised);
      if (recognised) {
        if (node) {
          PushNode(state, &items, node);
        } else {
          SynchronizeParser(state);
        }
        continue;
      }
    } else if (IsScriptDeclaration(state)) {
      bool recognised = false;
      AstNode* node = ParseTopLevelDeclaration(state, &recognised);
      if (node) {
        PushNode(state, &items, node);
      } else {
        SynchronizeParser(state);
      }
      continue;
    }
    AstNode* statement = ParseStatement(state, 1);
    if (!statement) {
      SynchronizeParser(state);
      continue;
    }
    PushNode(state, &statements, statement);
    // Set only by a statement that parsed. After a failed first statement, the leading-declaration
    // rules still apply.
    seen_statement = true;
  }
  // A script with declarations alone gets no Main and, unlike in ParseModule, an empty one is not
  // reported. Main is pushed last, after the declarations lifted out from between the statements.
  if (seen_statement) {
    AstNode* main_fn = MakeMainFunction(state, &statements);
    PushNode(state, &items, main_fn);
  }
  // MakeMainFunction has already emptied the list, on success and failure alike, so this frees
  // nothing twice.
  FreeNodeList(&statements);
  return MakeBlockOf(state, &items);
}

}  // namespace kestro
