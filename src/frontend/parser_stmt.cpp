// The statement grammar: blocks, labels, `let`, `if`, the loop forms,
// `switch`, `try`/`catch`/`finally`, `throw` with its two-argument form,
// `return`, `break`, `continue`, `yield`, `breakpoint` and expression
// statements.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "frontend/parser.h"

namespace kestro {

namespace {

// Recursive descent over statements: ParseStatement looks at the current token, picks a form and
// hands over to a helper, which recurses through ParseStatement, ParseBlock and ParseExpression
// and returns an owned AST node. A null result means that the statement was given up, with its
// partial pieces freed; ParseBlock and the switch arms then resynchronize and go on. The nesting
// depth travels down as a parameter and is tested with CheckDepth, so deep input ends in a null
// instead of unbounded recursion. Keyword helpers run after their keyword was consumed, so its
// location reaches them as a token copy without the text pointer.
Token Position(const Token* token) {
  Token copy = *token;
  copy.text = nullptr;
  return copy;
}

// A loop body or branch: a block when it opens with '{', else one statement.
AstNode* ParseSubStatement(ParserState* state, uint32_t depth) {
  if (state->current.kind == TOKEN_LEFT_BRACE) return ParseBlock(state, depth);
  return ParseStatement(state, depth);
}

// Clears value_used when the result of the expression is dropped. Just the outermost node is
// touched: in `a = b = 1;` the inner assignment still feeds the outer one and stays as it was.
// Null is accepted because ParseFor calls this before it tests the expression.
void MarkStandalone(AstNode* expr) {
  if (expr && expr->kind == AST_ASSIGN) expr->assign.value_used = 0;
}

// Stands in for a statement that was reported but skipped. ParseStatement returns it where a null
// would make the caller resynchronize.
AstNode* EmptyBlock(ParserState* state) {
  AstNode* node = NewAstNode(AST_BLOCK);
  if (!node) ParserOutOfMemory(state);
  return node;
}

// A condition inside parentheses: nesting check at depth + 1, expression at
// depth + 2.
AstNode* ParseCondition(ParserState* state, uint32_t depth) {
  if (!CheckDepth(state, depth + 1)) return nullptr;
  return ParseExpression(state, depth + 2);
}

// Takes ownership of `expr`: MakeNodeOrFree gets it as a child to release if the node can't be
// made, so callers must not free it after a null. `at` has to be taken before the expression is
// parsed, since `current` has moved past it by now.
AstNode* Wrap(ParserState* state, AstNode* expr, const Token* at) {
  AstNode* node = MakeNodeOrFree(state, AST_EXPRESSION_STATEMENT, at, expr);
  if (!node) return nullptr;
  node->expression_statement.expr = expr;
  FinishNode(state, node);
  return node;
}

// ParseVariable stops before the ';', which lets ParseFor reuse it for a loop initializer. The
// semicolon therefore belongs to this function.
AstNode* ParseLetStatement(ParserState* state, uint32_t depth, const Token* keyword) {
  AstNode* node = ParseVariable(state, depth, 0, keyword->line, keyword->column);
  if (!node) return nullptr;
  ExpectSemicolon(state, "Expected ';' after variable declaration.");
  FinishNode(state, node);
  return node;
}

// Results of ConsumeToken are ignored on purpose of flow: a missing parenthesis is reported and
// parsing goes on with the condition. Only a missing child node ends the statement, and then the
// children parsed so far are freed here.
AstNode* ParseIf(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'if'.");
  AstNode* cond = ParseCondition(state, depth);
  if (!cond) return nullptr;
  ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after condition.");
  AstNode* then_branch = ParseSubStatement(state, depth + 1);
  if (!then_branch) {
    FreeAst(cond);
    return nullptr;
  }
  AstNode* else_branch = nullptr;
  // The then branch has been parsed completely by now, and a nested `if` in it has already taken
  // an `else` that followed it. In `if (a) if (b) x; else y;` the `else` thus belongs to `if (b)`.
  if (MatchKeyword(state, KEYWORD_ELSE)) {
    if (state->current.kind == TOKEN_LEFT_BRACE) {
      else_branch = ParseBlock(state, depth + 1);
    } else if (IsKeyword(&state->current, KEYWORD_IF)) {
      // The location must be saved before AdvanceToken replaces `current`. The nested call expects
      // the keyword to be consumed, just as when ParseStatement calls it.
      Token if_token = Position(&state->current);
      AdvanceToken(state);
      // Each `else if` goes one level deeper, so a long chain uses up the nesting limit. With the
      // first `if` at depth 4, the second is parsed at 5 and the third at 6.
      else_branch = ParseIf(state, depth + 1, &if_token);
    } else {
      else_branch = ParseStatement(state, depth + 1);
    }
    if (!else_branch) {
      FreeAst(cond);
      FreeAst(then_branch);
      return nullptr;
    }
  }
  // The three children pass to MakeNodeOrFree, which disposes of them on failure; that is why this
  // exit frees nothing. A null else_branch is a normal value and means there was no `else`.
  AstNode* node = MakeNodeOrFree(state, AST_IF, keyword, cond, then_branch, else_branch);
  if (!node) return nullptr;
  node->if_.cond = cond;
  node->if_.then_branch = then_branch;
  node->if_.else_branch = else_branch;
  FinishNode(state, node);
  return node;
}

// Shared tail of both while forms, which differ in the node only by is_do_while. It owns `cond`
// and `body` from the call on, also when it returns null.
AstNode* MakeWhile(ParserState* state, const Token* keyword, AstNode* cond, AstNode* body,
                   uint32_t is_do_while) {
  AstNode* node = MakeNodeOrFree(state, AST_WHILE, keyword, cond, body);
  if (!node) return nullptr;
  node->while_.cond = cond;
  node->while_.body = body;
  node->while_.is_do_while = is_do_while;
  FinishNode(state, node);
  return node;
}

AstNode* ParseWhile(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'while'.");
  AstNode* cond = ParseCondition(state, depth);
  if (!cond) return nullptr;
  ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after condition.");
  AstNode* body = ParseSubStatement(state, depth + 1);
  if (!body) {
    FreeAst(cond);
    return nullptr;
  }
  return MakeWhile(state, keyword, cond, body, 0);
}

// The body comes first here, so it is the piece to free when `while` or the condition fails. A
// missing `while` gives up the statement, unlike a missing parenthesis, because without it there
// is no condition to look for.
AstNode* ParseDoWhile(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  AstNode* body = ParseSubStatement(state, depth + 1);
  if (!body) return nullptr;
  if (!MatchKeyword(state, KEYWORD_WHILE)) {
    ParserErrorAt(state, &state->current, "Expected 'while' after 'do' block.");
    FreeAst(body);
    return nullptr;
  }
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'while'.");
  AstNode* cond = ParseCondition(state, depth);
  if (!cond) {
    FreeAst(body);
    return nullptr;
  }
  ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after condition.");
  ExpectSemicolon(state, "Expected ';' after do-while.");
  return MakeWhile(state, keyword, cond, body, 1);
}

// Each of the three clauses may be empty and is then stored as null. For `for (;;)` the current
// token is ';', then ';' again, then ')', so all three parses are skipped and the node carries
// just a body.
AstNode* ParseFor(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'for'.");
  AstNode* init = nullptr;
  AstNode* cond = nullptr;
  AstNode* step = nullptr;
  if (state->current.kind != TOKEN_SEMICOLON) {
    // The declaration keyword is consumed here because ParseVariable starts at the name. Its third
    // argument is 1 for `global` and 0 for `let`, and the saved token supplies both that choice
    // and the position.
    if (IsKeyword(&state->current, KEYWORD_LET) || IsKeyword(&state->current, KEYWORD_GLOBAL)) {
      Token var_token = Position(&state->current);
      AdvanceToken(state);
      init = ParseVariable(state, depth + 1, var_token.keyword == KEYWORD_GLOBAL ? 1 : 0,
                           var_token.line, var_token.column);
    } else if (CheckDepth(state, depth + 1) && CheckDepth(state, depth + 2)) {
      Token at = Position(&state->current);
      AstNode* expr = ParseExpression(state, depth + 3);
      MarkStandalone(expr);
      if (expr) init = Wrap(state, expr, &at);
    }
    // Covers a failed declaration, a failed expression, a failed wrapper and an exceeded depth
    // alike. Nothing else is owned yet, so there is nothing to free.
    if (!init) return nullptr;
  }
  ConsumeToken(state, TOKEN_SEMICOLON, "Expected ';' after loop initializer.");
  if (state->current.kind != TOKEN_SEMICOLON) {
    cond = ParseExpression(state, depth + 2);
    if (!cond) {
      FreeAst(init);
      return nullptr;
    }
  }
  ConsumeToken(state, TOKEN_SEMICOLON, "Expected ';' after loop condition.");
  if (state->current.kind != TOKEN_RIGHT_PAREN) {
    step = ParseExpression(state, depth + 2);
    if (!step) {
      FreeAst(init);
      FreeAst(cond);
      return nullptr;
    }
    // The step's result is discarded after each evaluation, so an assignment such as `i = i + 1`
    // is marked the same way as an assignment statement. The condition is not marked, as its value
    // is needed.
    MarkStandalone(step);
  }
  ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after increment.");
  AstNode* body = ParseSubStatement(state, depth + 1);
  AstNode* node = body ? MakeNodeAt(AST_FOR, keyword) : nullptr;
  // One exit for two failures. A null body means that the body parse gave up, so out of memory is
  // reported only if a body exists and the node itself could not be made.
  if (!node) {
    if (body) ParserOutOfMemory(state);
    FreeAst(init);
    FreeAst(cond);
    FreeAst(step);
    FreeAst(body);
    return nullptr;
  }
  node->for_.init = init;
  node->for_.cond = cond;
  node->for_.step = step;
  node->for_.body = body;
  FinishNode(state, node);
  return node;
}

// A loop or catch variable name (contextual keywords allowed); null after
// the report.
char* LoopName(ParserState* state, const char* message) {
  // Must come before the identifier check, or a contextual keyword used as a name would be
  // rejected there.
  TakeContextualName(state);
  if (!ConsumeToken(state, TOKEN_IDENTIFIER, message)) return nullptr;
  // ConsumeToken has moved the name into `previous`, so the copy is taken from there. The caller
  // owns it and releases it with std::free until a node takes it over.
  char* name = CopyText(state->previous.text);
  if (!name) ParserOutOfMemory(state);
  return name;
}

// The first name is required and the second optional; without a comma second_var_name stays null.
// Both strings belong to this function until the node is built, so the failure exit frees them
// along with the trees.
AstNode* ParseForeach(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'foreach'.");
  char* first = LoopName(state, "Expected iteration variable name.");
  if (!first) return nullptr;
  char* second = nullptr;
  if (state->current.kind == TOKEN_COMMA) {
    AdvanceToken(state);
    second = LoopName(state, "Expected second variable name.");
    if (!second) {
      std::free(first);
      return nullptr;
    }
  }
  ConsumeToken(state, TOKEN_IN, "Expected 'in' after the foreach variable.");
  AstNode* iterable = ParseExpression(state, depth + 2);
  AstNode* body = nullptr;
  // `current` is not at a useful place after a failed iterable, so the ')' and the body are not
  // attempted. The null body then leads to the common cleanup below.
  if (iterable) {
    ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after the foreach iterable.");
    body = ParseSubStatement(state, depth + 1);
  }
  AstNode* node = body ? MakeNodeAt(AST_FOREACH, keyword) : nullptr;
  if (!node) {
    if (body) ParserOutOfMemory(state);
    std::free(first);
    std::free(second);
    FreeAst(iterable);
    FreeAst(body);
    return nullptr;
  }
  node->foreach.var_name = first;
  node->foreach.second_var_name = second;
  node->foreach.iterable = iterable;
  node->foreach.body = body;
  FinishNode(state, node);
  return node;
}

// Handles `iter (name from a to b)`. Each part is parsed only if the one before it gave a node, so
// any failure leaves the later pointers null and a single cleanup serves them all. A missing
// `from` or `to` is reported, but parsing continues with the expression expected after it.
AstNode* ParseIter(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'iter'.");
  char* name = LoopName(state, "Expected loop variable name after 'iter ('.");
  if (!name) return nullptr;
  if (!MatchKeyword(state, KEYWORD_FROM)) {
    ParserErrorAt(state, &state->current, "Expected 'from' after iterator variable.");
  }
  AstNode* from = ParseExpression(state, depth + 2);
  AstNode* to = nullptr;
  AstNode* body = nullptr;
  if (from) {
    if (!MatchKeyword(state, KEYWORD_TO)) {
      ParserErrorAt(state, &state->current, "Expected 'to' after start expression.");
    }
    to = ParseExpression(state, depth + 2);
  }
  if (to) {
    ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after the iter range.");
    body = ParseSubStatement(state, depth + 1);
  }
  AstNode* node = body ? MakeNodeAt(AST_ITER, keyword) : nullptr;
  if (!node) {
    if (body) ParserOutOfMemory(state);
    std::free(name);
    FreeAst(from);
    FreeAst(to);
    FreeAst(body);
    return nullptr;
  }
  node->iter.var_name = name;
  node->iter.from = from;
  node->iter.to = to;
  node->iter.body = body;
  FinishNode(state, node);
  return node;
}

// Only looks at the token and leaves it for ParseSwitch to consume. End of file counts as an end
// so that an unclosed switch can't keep ParseArmBody looping.
bool EndsArm(const ParserState* state) {
  const Token* t = &state->current;
  return t->kind == TOKEN_RIGHT_BRACE || t->kind == TOKEN_EOF || IsKeyword(t, KEYWORD_CASE) ||
         IsKeyword(t, KEYWORD_DEFAULT);
}

// Statements of one arm, up to the next `case`, `default` or `}`.
bool ParseArmBody(ParserState* state, uint32_t depth, NodeList* body) {
  // A statement that fails to parse is skipped and the arm goes on, so a syntax error does not
  // make this return false. False comes only from PushNode, and ParseSwitch then abandons the
  // whole switch.
  while (!EndsArm(state)) {
    AstNode* statement = ParseStatement(state, depth);
    if (!statement) {
      SynchronizeParser(state);
      continue;
    }
    if (!PushNode(state, body, statement)) return false;
  }
  return true;
}

// `value, value, ...` of a case label; null values are left out.
bool ParseCaseValues(ParserState* state, uint32_t depth, NodeList* values) {
  for (;;) {
    AstNode* value = ParseExpression(state, depth + 2);
    if (!PushNode(state, values, value)) return false;
    if (state->current.kind != TOKEN_COMMA) return true;
    AdvanceToken(state);
  }
}

// Releases each arm with its value and body trees, the two arrays that held them, the arm itself
// and finally the table. It relies on value_count and body_count matching what is stored, and a
// count of 0 skips straight to freeing the table.
void FreeCases(SwitchCase** cases, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    for (int32_t k = 0; k < cases[i]->value_count; k++) FreeAst(cases[i]->values[k]);
    for (int32_t k = 0; k < cases[i]->body_count; k++) FreeAst(cases[i]->body[k]);
    std::free(cases[i]->values);
    std::free(cases[i]->body);
    std::free(cases[i]);
  }
  std::free(cases);
}

AstNode* ParseSwitch(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'switch'.");
  AstNode* subject = ParseExpression(state, depth + 2);
  if (!subject) return nullptr;
  ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after switch expression.");
  ConsumeToken(state, TOKEN_LEFT_BRACE, "Expected '{' to start switch block.");
  SwitchCase** cases = nullptr;
  int32_t case_count = 0, case_capacity = 0;
  NodeList defaults = {};
  bool seen_default = false;
  bool ok = true;
  // `ok` drops to false when a list or an arm can't be stored, not on a syntax error. Syntax
  // errors are reported and the loop goes on to the next arm.
  while (ok && state->current.kind != TOKEN_RIGHT_BRACE && state->current.kind != TOKEN_EOF) {
    if (MatchKeyword(state, KEYWORD_CASE)) {
      NodeList values = {};
      NodeList body = {};
      ok = ParseCaseValues(state, depth, &values);
      if (ok) ConsumeToken(state, TOKEN_COLON, "Expected ':' after case value.");
      // Labels that directly follow each other are merged into one arm. `case 1: case 2, 3: f();`
      // gives a single arm with the three values 1, 2, 3 and one body statement. `case 1:
      // default:` is not merged: the arm for 1 ends at once with an empty body.
      while (ok && MatchKeyword(state, KEYWORD_CASE)) {
        ok = ParseCaseValues(state, depth, &values);
        if (ok) ConsumeToken(state, TOKEN_COLON, "Expected ':' after case value.");
      }
      if (ok) ok = ParseArmBody(state, depth + 1, &body);
      SwitchCase* arm = ok ? static_cast<SwitchCase*>(AllocZeroed(sizeof(SwitchCase))) : nullptr;
      // Room in the table is made before anything is handed over, so on failure the two lists are
      // still local and are freed here. Arms stored earlier are left to FreeCases after the loop.
      if (!arm || !GrowArray(&cases, case_count, &case_capacity)) {
        std::free(arm);
        FreeNodeList(&values);
        FreeNodeList(&body);
        ParserOutOfMemory(state);
        ok = false;
        break;
      }
      // The arm takes over the arrays inside the lists. The lists must not be freed from here on.
      arm->values = values.items;
      arm->value_count = values.count;
      arm->body = body.items;
      arm->body_count = body.count;
      cases[case_count++] = arm;
      continue;
    }
    if (MatchKeyword(state, KEYWORD_DEFAULT)) {
      // A second `default` is reported but still parsed, and its statements are appended to the
      // same list as the first one's.
      if (seen_default) ParserErrorAt(state, &state->current, "Duplicate 'default' clause in switch.");
      seen_default = true;
      ConsumeToken(state, TOKEN_COLON, "Expected ':' after 'default'.");
      ok = ParseArmBody(state, depth + 1, &defaults);
      continue;
    }
    ParserErrorAt(state, &state->current, "Expected 'case' or 'default' in switch.");
    // Steps over the unexpected token. Without this the loop would meet the same token again and
    // never end.
    AdvanceToken(state);
  }
  AstNode* node = ok ? MakeNodeAt(AST_SWITCH, keyword) : nullptr;
  if (!node) {
    FreeAst(subject);
    FreeCases(cases, case_count);
    FreeNodeList(&defaults);
    ParserOutOfMemory(state);
    return nullptr;
  }
  // The loop also stops at end of file, and in that case this call reports the missing brace.
  ConsumeToken(state, TOKEN_RIGHT_BRACE, "Expected '}' after switch block.");
  node->switch_.subject = subject;
  node->switch_.cases = cases;
  node->switch_.case_count = case_count;
  // The default body is kept apart from the cases, so its place among them in the source is not
  // recorded.
  node->switch_.default_body = defaults.items;
  node->switch_.default_count = defaults.count;
  FinishNode(state, node);
  return node;
}

// catch (__rethrow) { throw __rethrow; }, positioned at `current`.
bool MakeRethrow(ParserState* state, AstNode* try_node) {
  const Token at = Position(&state->current);
  AstNode* block = MakeNodeAt(AST_BLOCK, &at);
  AstNode* thrown = MakeNodeAt(AST_THROW, &at);
  AstNode* name = MakeNodeAt(AST_IDENTIFIER, &at);
  // Two separate copies are needed because the identifier node and the try node each keep their
  // own name string.
  char* id_text = CopyText("__rethrow");
  char* var_text = CopyText("__rethrow");
  AstNode** items = static_cast<AstNode**>(AllocZeroed(sizeof(AstNode*) * 4));
  // Nothing is linked until all six allocations have succeeded. On failure each piece can
  // therefore be freed by itself, with no risk of releasing one twice through a parent.
  if (!block || !thrown || !name || !id_text || !var_text || !items) {
    FreeAst(block);
    FreeAst(thrown);
    FreeAst(name);
    std::free(id_text);
    std::free(var_text);
    std::free(items);
    ParserOutOfMemory(state);
    return false;
  }
  name->identifier.name = id_text;
  thrown->throw_.value = name;
  items[0] = thrown;
  block->block.items = items;
  block->block.count = 1;
  try_node->try_.catch_var = var_text;
  try_node->try_.catch_body = block;
  return true;
}

// A node returned from here has both catch_var and catch_body set, since a missing `catch` is
// filled in by MakeRethrow. finally_body is set only if the source has a `finally`.
AstNode* ParseTry(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  AstNode* body = ParseBlock(state, depth + 1);
  if (!body) return nullptr;
  // The node is made right after the body so that the later parts attach to it as they are parsed.
  // From then on FreeAst on the node cleans up everything collected so far.
  AstNode* node = MakeNodeOrFree(state, AST_TRY, keyword, body);
  if (!node) return nullptr;
  node->try_.body = body;
  if (MatchKeyword(state, KEYWORD_CATCH)) {
    ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'catch'.");
    node->try_.catch_var = LoopName(state, "Expected error variable name in catch(<varname>).");
    if (!node->try_.catch_var) {
      FreeAst(node);
      return nullptr;
    }
    ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after error variable.");
    node->try_.catch_body = ParseBlock(state, depth + 1);
    if (!node->try_.catch_body) {
      FreeAst(node);
      return nullptr;
    }
  } else {
    // With neither clause the error is reported, yet the rethrowing catch is still added and the
    // node completed, so parsing continues after the try block.
    if (!IsKeyword(&state->current, KEYWORD_FINALLY)) {
      ParserErrorAt(state, &state->current, "Expected 'catch' or 'finally' after try block.");
    }
    if (!MakeRethrow(state, node)) {
      FreeAst(node);
      return nullptr;
    }
  }
  if (MatchKeyword(state, KEYWORD_FINALLY)) {
    node->try_.finally_body = ParseBlock(state, depth + 1);
    if (!node->try_.finally_body) {
      FreeAst(node);
      return nullptr;
    }
  }
  FinishNode(state, node);
  return node;
}

// With `current` at '(': whether a ',' at bracket depth 0 comes before the
// matching ')' (or a ';', an error token or the end).
bool IsTwoArgumentThrow(ParserState* state) {
  // Scans on a copy, so the parser's own lexer and current token stay where they are. The lexer
  // already stands behind the '(', which is why the level starts at 0 inside it.
  LexerState copy = state->lexer;
  uint32_t level = 0;
  for (;;) {
    Token t = ScanToken(&copy);
    uint32_t kind = t.kind;
    // Scanned tokens carry text that has to be released; the kind is saved first as it is all the
    // scan needs.
    FreeTokenText(&t);
    switch (kind) {
      case TOKEN_LEFT_PAREN: case TOKEN_LEFT_BRACKET: case TOKEN_LEFT_BRACE:
        level++;
        break;
      case TOKEN_RIGHT_PAREN: case TOKEN_RIGHT_BRACKET: case TOKEN_RIGHT_BRACE:
        // This is the bracket that closes the opening '('. In `throw (f(a, b));` the comma is met
        // at level 1 and ignored, the first ')' returns to level 0, and the second ends the scan
        // with false. In `throw (1, "x");` the comma comes at level 0 and gives true.
        if (level == 0) return false;
        level--;
        break;
      case TOKEN_COMMA:
        if (level == 0) return true;
        break;
      case TOKEN_SEMICOLON: case TOKEN_ERROR: case TOKEN_EOF:
        return false;
      default:
        break;
    }
  }
}

AstNode* ParseThrow(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  AstNode* value = nullptr;
  // The lookahead is needed because a '(' may also just open an ordinary expression, as in `throw
  // (a + b);`. That case takes the else branch with the parenthesis still unconsumed.
  if (state->current.kind == TOKEN_LEFT_PAREN && IsTwoArgumentThrow(state)) {
    AdvanceToken(state);
    AstNode* code = ParseExpression(state, depth + 2);
    if (!code) return nullptr;
    ConsumeToken(state, TOKEN_COMMA, "Expected ',' between code and message in throw(code, msg).");
    AstNode* message = ParseExpression(state, depth + 2);
    if (!message) {
      FreeAst(code);
      return nullptr;
    }
    ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after throw arguments.");
    // The two-argument form is rewritten as a constructor call: `throw (404, "gone");` yields the
    // same kind of tree as `throw new Exception(404, "gone");`, with arg_count 2 and the code
    // first.
    value = MakeNodeAt(AST_NEW, keyword);
    AstNode* class_id = MakeNodeAt(AST_IDENTIFIER, keyword);
    char* class_name = CopyText("Exception");
    AstNode** args = static_cast<AstNode**>(AllocZeroed(sizeof(AstNode*) * 4));
    if (!value || !class_id || !class_name || !args) {
      FreeAst(value);
      FreeAst(class_id);
      std::free(class_name);
      std::free(args);
      FreeAst(code);
      FreeAst(message);
      ParserOutOfMemory(state);
      return nullptr;
    }
    class_id->identifier.name = class_name;
    // The class name does not occur in the source, so its node is given the extent of the `throw`
    // keyword.
    class_id->end_line = keyword->end_line;
    class_id->end_column = keyword->end_column;
    args[0] = code;
    args[1] = message;
    value->new_.class_expr = class_id;
    value->new_.args = args;
    value->new_.arg_count = 2;
    FinishNode(state, value);
  } else {
    value = ParseExpression(state, depth + 2);
    if (!value) return nullptr;
  }
  ExpectSemicolon(state, "Expected ';' after throw statement.");
  AstNode* node = MakeNodeOrFree(state, AST_THROW, keyword, value);
  if (!node) return nullptr;
  node->throw_.value = value;
  FinishNode(state, node);
  return node;
}

// `return`, `yield`: an optional value, then ';'.
AstNode* ParseValueStatement(ParserState* state, uint32_t depth, const Token* keyword,
                             uint32_t kind, const char* message) {
  if (!CheckDepth(state, depth)) return nullptr;
  AstNode* value = nullptr;
  // A bare `return;` or `yield;` leaves the value null, which differs from a value that failed to
  // parse: that one abandons the statement.
  if (state->current.kind != TOKEN_SEMICOLON) {
    if (!CheckDepth(state, depth + 1)) return nullptr;
    value = ParseExpression(state, depth + 2);
    if (!value) return nullptr;
  }
  ExpectSemicolon(state, message);
  AstNode* node = MakeNodeOrFree(state, kind, keyword, value);
  if (!node) return nullptr;
  // Both statement kinds keep their value in return_, so code that reads a yield node must use
  // this member too.
  node->return_.value = value;
  FinishNode(state, node);
  return node;
}

// Serves `break` and `continue`. The label is optional and null when absent; whether it names an
// enclosing loop is not checked here.
AstNode* ParseJump(ParserState* state, uint32_t depth, const Token* keyword, uint32_t kind,
                   const char* message) {
  if (!CheckDepth(state, depth)) return nullptr;
  char* label = nullptr;
  if (state->current.kind == TOKEN_IDENTIFIER) {
    label = CopyText(state->current.text);
    AdvanceToken(state);
  }
  ExpectSemicolon(state, message);
  AstNode* node = MakeNodeAt(kind, keyword);
  if (!node) {
    std::free(label);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->label = label;
  FinishNode(state, node);
  return node;
}

// Unlike `return`, this has no form without an expression: it is parsed without first looking for
// a ';'.
AstNode* ParseBreakpoint(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  AstNode* expr = ParseExpression(state, depth + 2);
  if (!expr) return nullptr;
  ExpectSemicolon(state, "Expected ';' after breakpoint.");
  AstNode* node = MakeNodeOrFree(state, AST_BREAKPOINT, keyword, expr);
  if (!node) return nullptr;
  node->breakpoint.expr = expr;
  FinishNode(state, node);
  return node;
}

// Must agree with the loop keywords dispatched in ParseStatement. A new loop form has to be added
// in both places, or it can't carry a label.
bool IsLoopKeyword(const Token* t) {
  return IsKeyword(t, KEYWORD_FOR) || IsKeyword(t, KEYWORD_WHILE) || IsKeyword(t, KEYWORD_ITER) ||
         IsKeyword(t, KEYWORD_FOREACH) || IsKeyword(t, KEYWORD_DO);
}

// Called when the current token is an identifier and the next one a ':'. The text is copied before
// advancing, because `current` is then replaced.
AstNode* ParseLabelled(ParserState* state, uint32_t depth) {
  Token at = Position(&state->current);
  char* label = CopyText(state->current.text);
  AdvanceToken(state);
  ConsumeToken(state, TOKEN_COLON, "Expected ':' after loop label.");
  if (!label) {
    ParserOutOfMemory(state);
    return nullptr;
  }
  if (!IsLoopKeyword(&state->current)) {
    ParserErrorAt(state, &state->current, "A label must precede a while, do, for, iter or foreach loop.");
    std::free(label);
    return nullptr;
  }
  // The keyword test above ensures that this returns a loop node, so setting its label is
  // meaningful. A second label can't follow the first, as `a: b: for` fails that test.
  AstNode* loop = ParseStatement(state, depth + 1);
  if (!loop) {
    std::free(label);
    return nullptr;
  }
  std::free(loop->label);
  loop->label = label;
  // Moves the start of the loop back to its label, so the node covers the label as well.
  loop->line = at.line;
  loop->column = at.column;
  return loop;
}

}  // namespace

AstNode* ParseStatement(ParserState* state, uint32_t depth) {
  if (!CheckDepth(state, depth)) return nullptr;
  // Points at the live token, so its contents change with each AdvanceToken. Anything needed
  // later, such as the keyword's position, has to be copied first.
  Token* t = &state->current;
  if (t->kind == TOKEN_IDENTIFIER) {
    uint32_t kind, keyword;
    PeekKind(state, &kind, &keyword);
    // `outer: for (;;) {}` goes this way, while `outer = 1;` has no colon next and falls through
    // to the expression case.
    if (kind == TOKEN_COLON) return ParseLabelled(state, depth);
  }
  if (IsKeyword(t, KEYWORD_FN)) {
    uint32_t kind, keyword;
    PeekKind(state, &kind, &keyword);
    // `fn` followed by '(' is a lambda and is left to the expression case below. Anything else is
    // treated as a named declaration.
    if (kind != TOKEN_LEFT_PAREN) {
      ParserErrorAt(state, t,
                    "A named function cannot be declared inside a body; bind a lambda instead: let "
                    "name = fn(...) { ... };");
      // The declaration is still parsed, to move past its parameters and body, and the tree is
      // thrown away. This keeps its inner tokens from causing further errors.
      FreeAst(ParseFunctionDeclaration(state, depth + 1));
      return EmptyBlock(state);
    }
  }
  if (t->kind == TOKEN_SEMICOLON) {
    AstNode* node = MakeNodeAt(AST_BLOCK, t);
    AdvanceToken(state);
    if (!node) ParserOutOfMemory(state);
    FinishNode(state, node);
    return node;
  }
  if (t->kind == TOKEN_LEFT_BRACE) return ParseBlock(state, depth + 1);
  if (t->kind == TOKEN_KEYWORD) {
    Token keyword = Position(t);
    uint32_t d = depth + 1;
    // The keyword is consumed in each case and its saved position passed on. Keywords without a
    // case, such as `fn` before a '(', are not consumed and start an expression statement.
    switch (t->keyword) {
      case KEYWORD_LET: AdvanceToken(state); return ParseLetStatement(state, d, &keyword);
      case KEYWORD_FOR: AdvanceToken(state); return ParseFor(state, d, &keyword);
      case KEYWORD_WHILE: AdvanceToken(state); return ParseWhile(state, d, &keyword);
      case KEYWORD_IF: AdvanceToken(state); return ParseIf(state, d, &keyword);
      case KEYWORD_RETURN:
        AdvanceToken(state);
        return ParseValueStatement(state, d, &keyword, AST_RETURN, "Expected ';' after return value.");
      case KEYWORD_SWITCH: AdvanceToken(state); return ParseSwitch(state, d, &keyword);
      case KEYWORD_ITER: AdvanceToken(state); return ParseIter(state, d, &keyword);
      case KEYWORD_FOREACH: AdvanceToken(state); return ParseForeach(state, d, &keyword);
      case KEYWORD_TRY: AdvanceToken(state); return ParseTry(state, d, &keyword);
      case KEYWORD_DO: AdvanceToken(state); return ParseDoWhile(state, d, &keyword);
      case KEYWORD_BREAK:
        AdvanceToken(state);
        return ParseJump(state, d, &keyword, AST_BREAK, "Expected ';' after 'break' or its label.");
      case KEYWORD_CONTINUE:
        AdvanceToken(state);
        return ParseJump(state, d, &keyword, AST_CONTINUE,
                         "Expected ';' after 'continue' or its label.");
      case KEYWORD_CONST: AdvanceToken(state); return ParseConst(state, d, &keyword);
      case KEYWORD_EXPORT: AdvanceToken(state); return ParseExport(state, d, &keyword);
      case KEYWORD_THROW: AdvanceToken(state); return ParseThrow(state, d, &keyword);
      case KEYWORD_YIELD:
        AdvanceToken(state);
        return ParseValueStatement(state, d, &keyword, AST_YIELD, "Expected ';' after 'yield'.");
      case KEYWORD_ENUM: AdvanceToken(state); return ParseEnum(state, d, &keyword);
      case KEYWORD_BREAKPOINT: AdvanceToken(state); return ParseBreakpoint(state, d, &keyword);
      case KEYWORD_GLOBAL: AdvanceToken(state); return ParseGlobal(state, d, &keyword);
      default: break;
    }
  }
  if (!CheckDepth(state, depth + 1)) return nullptr;
  Token at = Position(&state->current);
  AstNode* expr = ParseExpression(state, depth + 2);
  if (!expr) return nullptr;
  ExpectSemicolon(state, "Expected ';' after expression.");
  MarkStandalone(expr);
  return Wrap(state, expr, &at);
}

// Syntax errors inside a block don't make it null: bad statements are skipped and the rest is
// kept. Null comes from the depth check or from failing to make the node. Statements run at depth
// + 1 and a bare inner block one deeper still, so with an outer block at 5 the inner one is at 7.
AstNode* ParseBlock(ParserState* state, uint32_t depth) {
  if (!CheckDepth(state, depth)) return nullptr;
  Token at = Position(&state->current);
  ConsumeToken(state, TOKEN_LEFT_BRACE, "Expected '{'.");
  NodeList items = {};
  while (state->current.kind != TOKEN_RIGHT_BRACE) {
    if (state->current.kind == TOKEN_EOF) {
      ParserErrorAt(state, &state->current, "Expected '}' before end of file.");
      break;
    }
    AstNode* statement = ParseStatement(state, depth + 1);
    if (!statement) {
      // Skips ahead to a point where parsing can resume, so one bad statement doesn't hide errors
      // in those after it.
      SynchronizeParser(state);
      continue;
    }
    if (!PushNode(state, &items, statement)) break;
  }
  // The loop can also end at end of file or on a failed PushNode, so the brace is consumed only if
  // it is really there.
  if (state->current.kind == TOKEN_RIGHT_BRACE) AdvanceToken(state);
  AstNode* node = MakeNodeAt(AST_BLOCK, &at);
  if (!node) {
    FreeNodeList(&items);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->block.items = items.items;
  node->block.count = items.count;
  FinishNode(state, node);
  return node;
}

}  // namespace kestro
