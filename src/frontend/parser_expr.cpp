// The expression grammar: assignment and the conditional operator, the
// binary precedence levels, prefix operators and `^^`, postfix calls,
// indexing and member access with optional chaining, `new`, casts,
// literals, array and object literals, lambdas, and interpolated strings,
// which become a call of String.Format.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/string_builder.h"
#include "core/value.h"
#include "frontend/lexer.h"
#include "frontend/literals.h"
#include "frontend/parser.h"

namespace kestro {

namespace {

// Maps a token kind to its binary precedence level, where a higher level binds tighter. Zero marks
// a kind that is no binary operator, and it is what makes the loop in ParseBinary stop.
struct PrecedenceTable {
  uint8_t level[TOKEN_KIND_COUNT];
};

// Runs at compile time. The empty initializer zeroes every level first, so a token kind not
// assigned below counts as no operator. `^^` is left out on purpose: ParsePowerTail handles it
// below the unary level. The bitwise operators and shifts share level 8 with `*`, so `a + b | c`
// parses as `a + (b | c)`.
constexpr PrecedenceTable MakePrecedenceTable() {
  PrecedenceTable t = {};
  t.level[TOKEN_NIL_COALESCE] = 2;
  t.level[TOKEN_OR] = 3;
  t.level[TOKEN_AND] = 4;
  t.level[TOKEN_EQUAL_EQUAL] = 5;
  t.level[TOKEN_BANG_EQUAL] = 5;
  t.level[TOKEN_APPROX] = 5;
  t.level[TOKEN_IN] = 5;
  t.level[TOKEN_IS] = 5;
  t.level[TOKEN_LESS] = 6;
  t.level[TOKEN_GREATER] = 6;
  t.level[TOKEN_LESS_EQUAL] = 6;
  t.level[TOKEN_GREATER_EQUAL] = 6;
  t.level[TOKEN_PLUS] = 7;
  t.level[TOKEN_MINUS] = 7;
  t.level[TOKEN_STAR] = 8;
  t.level[TOKEN_SLASH] = 8;
  t.level[TOKEN_PERCENT] = 8;
  t.level[TOKEN_CARET] = 8;
  t.level[TOKEN_PIPE] = 8;
  t.level[TOKEN_AMPERSAND] = 8;
  t.level[TOKEN_SHIFT_LEFT] = 8;
  t.level[TOKEN_SHIFT_RIGHT] = 8;
  t.level[TOKEN_USHIFT_RIGHT] = 8;
  return t;
}

constexpr PrecedenceTable BINARY_PRECEDENCE = MakePrecedenceTable();

// The compound operators are matched as a range of enum values, so this depends on the order of
// the token kinds: any kind placed between TOKEN_PLUS_EQUAL and TOKEN_PIPE_EQUAL is parsed as an
// assignment. `=` and the nil-coalescing form are tested separately.
bool IsAssignmentOperator(uint32_t kind) {
  return kind == TOKEN_EQUAL || (kind >= TOKEN_PLUS_EQUAL && kind <= TOKEN_PIPE_EQUAL) ||
         kind == TOKEN_NIL_COALESCE_EQUAL;
}

// Takes a snapshot of a token's kind, offsets and line data that stays usable after AdvanceToken
// has moved on. The text pointer is cleared so the copy never refers to text that belongs to the
// original token.
Token Position(const Token* token) {
  Token copy = *token;
  copy.text = nullptr;
  return copy;
}

// The name after '.' or '?.', or an object key written as a word: an
// identifier, any keyword, `in`, `is`, or the words `and` and `or`. Null
// when `current` is none of these (nothing consumed).
char* TakeWordName(ParserState* state) {
  const Token* t = &state->current;
  char* name = nullptr;
  if (t->kind == TOKEN_IDENTIFIER) {
    name = CopyText(t->text);
  } else if (t->kind == TOKEN_KEYWORD || t->kind == TOKEN_IN || t->kind == TOKEN_IS) {
    // A keyword's spelling is taken from the source bytes it covers, which lets words such as
    // `new` serve as member names and object keys.
    name = CopySourceBytes(state, t);
  } else if ((t->kind == TOKEN_AND || t->kind == TOKEN_OR) && t->end > t->start &&
             state->lexer.source[t->start] >= 'a' && state->lexer.source[t->start] <= 'z') {
    name = CopySourceBytes(state, t);
  } else {
    return nullptr;
  }
  if (!name) {
    ParserOutOfMemory(state);
    return nullptr;
  }
  AdvanceToken(state);
  return name;
}

// Arguments up to ')' (the caller has consumed '('), without the ')'.
bool ParseArguments(ParserState* state, uint32_t depth, AstNode*** args, int32_t* count) {
  // On success the array passes to the caller, who must free it and its nodes; on false the
  // outputs are left unwritten.
  NodeList list = {};
  bool ok = true;
  if (state->current.kind != TOKEN_RIGHT_PAREN) {
    for (;;) {
      AstNode* arg = ParseExpression(state, depth);
      // A failed argument ends the list but still counts as success, so the arguments already
      // parsed are kept. For `f(a,)` the second ParseExpression fails at ')' without consuming it,
      // the list holds just `a`, and the caller then finds its ')'.
      if (!arg) break;
      if (!PushNode(state, &list, arg)) {
        ok = false;
        break;
      }
      if (state->current.kind != TOKEN_COMMA) break;
      AdvanceToken(state);
    }
  }
  if (!ok) {
    FreeNodeList(&list);
    return false;
  }
  *args = list.items;
  *count = list.count;
  return true;
}

// Takes ownership of `object` and `name` whether it succeeds or not, so callers must not free them
// after a null result. A null `name` is treated as out of memory, which lets callers pass the
// result of CopyText unchecked. The end position of the member node itself is left for the caller
// to set.
AstNode* MakeMember(ParserState* state, AstNode* object, char* name, const Token* at) {
  AstNode* node = MakeNodeAt(AST_MEMBER, at);
  AstNode* property = MakeNodeAt(AST_LITERAL, at);
  if (!node || !property || !name) {
    FreeAst(node);
    FreeAst(property);
    FreeAst(object);
    std::free(name);
    ParserOutOfMemory(state);
    return nullptr;
  }
  property->literal.literal_kind = LIT_STRING;
  property->literal.text = name;
  FinishNode(state, property);
  node->member.object = object;
  node->member.property = property;
  return node;
}

AstNode* ParseNew(ParserState* state, uint32_t depth) {
  Token at = Position(&state->current);
  AdvanceToken(state);
  // The class is read with ParsePrimary, not with the postfix parser, because the latter would
  // take the '(' of the constructor arguments as a call.
  AstNode* class_expr = ParsePrimary(state, depth + 2);
  if (!class_expr) return nullptr;
  // Builds a qualified class name from the left: `new a.b.C()` gives member C of member b of `a`.
  // Here a name must be an identifier token; keywords are not accepted as they are after '.' in
  // ParsePostfix.
  while (class_expr && state->current.kind == TOKEN_DOT) {
    AdvanceToken(state);
    // On a missing name the loop ends with the part of the class expression built so far, and
    // parsing goes on with it.
    if (!ConsumeToken(state, TOKEN_IDENTIFIER, "Expected class name after '.' in 'new'.")) break;
    Token name_at = Position(&state->previous);
    class_expr = MakeMember(state, class_expr, CopyText(state->previous.text), &name_at);
    FinishNode(state, class_expr);
  }
  if (!class_expr) return nullptr;
  AstNode* node = MakeNodeOrFree(state, AST_NEW, &at, class_expr);
  if (!node) return nullptr;
  node->new_.class_expr = class_expr;
  if (ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after the class name in 'new'.")) {
    if (state->current.kind == TOKEN_RIGHT_PAREN) {
      AdvanceToken(state);
    } else {
      // The arguments are written straight into the node, so once they are parsed, freeing the
      // node is enough to release them.
      if (!ParseArguments(state, depth + 3, &node->new_.args, &node->new_.arg_count)) {
        FreeAst(node);
        return nullptr;
      }
      ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expect ')' after arguments.");
    }
  }
  if (state->current.kind == TOKEN_LEFT_BRACE) {
    node->new_.init_block = ParseBlock(state, depth + 2);
  }
  FinishNode(state, node);
  return node;
}

// `left ^^ <unary>` when `current` is `^^`; otherwise the left side itself.
AstNode* ParsePowerTail(ParserState* state, AstNode* left, uint32_t depth) {
  // A null left side is handed back as it is, so ParseUnary can pass on the result of ParsePostfix
  // without testing it.
  if (!left || state->current.kind != TOKEN_POWER) return left;
  Token at = Position(&state->current);
  AdvanceToken(state);
  // The right side is a full unary expression, which itself ends in this function. That makes `^^`
  // group to the right, so `2 ^^ 3 ^^ 2` is `2 ^^ (3 ^^ 2)`, and it permits a sign in the
  // exponent, as in `2 ^^ -1`. A prefix minus on the left is applied last: `-a ^^ b` is `-(a ^^
  // b)`.
  AstNode* right = ParseUnary(state, depth);
  if (!right) {
    FreeAst(left);
    return nullptr;
  }
  AstNode* node = MakeNodeOrFree(state, AST_BINARY, &at, left, right);
  if (!node) return nullptr;
  node->binary.op = TOKEN_POWER;
  node->binary.left = left;
  node->binary.right = right;
  FinishNode(state, node);
  return node;
}

// Parses `fn`, the parameters, an optional return type and a body. Both body forms end up as a
// block, since ParseExpressionBody wraps the expression after the arrow in a return statement, so
// later code need not tell the two apart by node kind. Without a written return type the function
// keeps TYPE_ANY.
AstNode* ParseLambda(ParserState* state, uint32_t depth) {
  AstNode* node = MakeNodeAt(AST_FUNCTION, &state->current);
  if (!node) {
    ParserOutOfMemory(state);
    return nullptr;
  }
  AdvanceToken(state);
  node->function.return_type = TYPE_ANY;
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'fn'.");
  if (!ParseParameters(state, depth + 1, &node->function)) {
    FreeAst(node);
    return nullptr;
  }
  ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after parameters.");
  if (state->current.kind == TOKEN_COLON) {
    AdvanceToken(state);
    node->function.return_type = ParseTypeUnion(state, nullptr, depth + 1);
  }
  if (state->current.kind == TOKEN_ARROW) {
    AdvanceToken(state);
    node->function.body = ParseExpressionBody(state, depth + 1);
  } else {
    node->function.body = ParseBlock(state, depth + 1);
  }
  if (!node->function.body) {
    FreeAst(node);
    return nullptr;
  }
  FinishNode(state, node);
  return node;
}

AstNode* ParseArrayLiteral(ParserState* state, uint32_t depth) {
  AdvanceToken(state);
  NodeList items = {};
  if (state->current.kind != TOKEN_RIGHT_BRACKET) {
    for (;;) {
      AstNode* item = ParseExpression(state, depth + 2);
      // A failed item ends the list but keeps the earlier items; the closing bracket is then still
      // looked for.
      if (!item) break;
      if (!PushNode(state, &items, item)) {
        FreeNodeList(&items);
        return nullptr;
      }
      if (state->current.kind != TOKEN_COMMA) break;
      AdvanceToken(state);
      // Checking for the bracket after a comma allows a trailing one: `[1, 2,]` has two items.
      if (state->current.kind == TOKEN_RIGHT_BRACKET) break;
    }
  }
  ConsumeToken(state, TOKEN_RIGHT_BRACKET, "Expected ']' after array literal.");
  // The node is made after the bracket has been consumed, so its position is that of the last
  // consumed token, normally the ']', and not that of the opening bracket.
  AstNode* node = MakeNodeAt(AST_ARRAY_LITERAL, &state->previous);
  if (!node) {
    FreeNodeList(&items);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->array_literal.items = items.items;
  node->array_literal.count = items.count;
  FinishNode(state, node);
  return node;
}

// Releases the keys and values of the first `count` entries, then the array. A null array with a
// count of zero is accepted, which covers a failure before the first entry.
void FreeEntries(ObjectEntry* entries, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    std::free(entries[i].key);
    FreeAst(entries[i].value);
  }
  std::free(entries);
}

// Collects the entries in source order and does not compare keys, so a repeated key yields two
// entries. Each key and value belongs to this function until stored in the array; from then on
// FreeEntries or the finished node releases them.
AstNode* ParseObjectLiteral(ParserState* state, uint32_t depth) {
  AdvanceToken(state);
  ObjectEntry* entries = nullptr;
  int32_t count = 0, capacity = 0;
  if (state->current.kind != TOKEN_RIGHT_BRACE) {
    for (;;) {
      char* key = nullptr;
      if (state->current.kind == TOKEN_STRING) {
        key = CopyText(state->current.text);
        AdvanceToken(state);
      } else {
        key = TakeWordName(state);
        if (!key && !state->stopped) {
          ParserErrorAt(state, &state->current, "Expected identifier or string as object key.");
          key = CopyText("");
        }
      }
      ConsumeToken(state, TOKEN_COLON, "Expected ':' after key in object literal.");
      AstNode* value = ParseExpression(state, depth + 2);
      if (!value || !key) {
        std::free(key);
        FreeAst(value);
        break;
      }
      // Room is made before the entry is written and `count` is raised only after both fields are
      // set, so on failure FreeEntries sees complete entries and the pending key and value are
      // freed by hand.
      if (!GrowArray(&entries, count, &capacity)) {
        std::free(key);
        FreeAst(value);
        FreeEntries(entries, count);
        ParserOutOfMemory(state);
        return nullptr;
      }
      entries[count].key = key;
      entries[count].value = value;
      count++;
      if (state->current.kind != TOKEN_COMMA) break;
      AdvanceToken(state);
      if (state->current.kind == TOKEN_RIGHT_BRACE) break;
    }
  }
  ConsumeToken(state, TOKEN_RIGHT_BRACE, "Expected '}' after object literal.");
  AstNode* node = MakeNodeAt(AST_OBJECT_LITERAL, &state->previous);
  if (!node) {
    FreeEntries(entries, count);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->object_literal.entries = entries;
  node->object_literal.count = count;
  FinishNode(state, node);
  return node;
}

// Makes a nil literal that takes the place of an expression that could not be parsed, so the
// surrounding tree stays complete. The end position is not set here; callers do that.
AstNode* NilAt(ParserState* state, uint32_t line, uint32_t column) {
  AstNode* node = MakeLiteral(LIT_NIL, "nil", line, column);
  if (!node) ParserOutOfMemory(state);
  return node;
}

// $"..." as String.Format("<format>", holes...), or a plain string when the
// literal has no hole.
AstNode* ParseInterpolated(ParserState* state, uint32_t depth) {
  // The snapshot is needed because the token is consumed on the next line, while its offsets and
  // position are used throughout the rest of the function.
  Token token = Position(&state->current);
  AdvanceToken(state);
  const char* source = state->lexer.source;
  InterpolationPart parts[MAX_INTERPOLATION_PARTS];
  int32_t count = 0;
  const char* message = nullptr;
  int32_t error_pos = 0;
  // The scan begins two bytes into the token, past the `$"`. A negative result means the literal
  // could not be split; the error is reported and a nil literal returned, so the enclosing
  // expression can continue.
  int32_t close = SplitInterpolated(source, static_cast<int32_t>(token.end),
                                    static_cast<int32_t>(token.start) + 2, parts,
                                    MAX_INTERPOLATION_PARTS, &count, &message, &error_pos);
  if (close < 0) {
    ParserErrorAt(state, &token, message ? message : "");
    AstNode* nil = NilAt(state, token.line, token.column);
    FinishNode(state, nil);
    return nil;
  }
  StringBuilder format;
  StringBuilderInit(&format, 0);
  const char* format_message = nullptr;
  int32_t holes = BuildInterpolationFormat(source, parts, count, &format, &format_message);
  if (format_message) ParserErrorAt(state, &token, format_message);
  if (!format.data) {
    ParserOutOfMemory(state);
    return nullptr;
  }
  AstNode* format_literal = MakeLiteral(LIT_STRING, format.data, token.line, token.column);
  StringBuilderFree(&format);
  if (!format_literal) {
    ParserOutOfMemory(state);
    return nullptr;
  }
  FinishNode(state, format_literal);
  // With no holes there is nothing to format, and the literal already holds the finished text.
  if (holes == 0) return format_literal;

  NodeList args = {};
  // The format must be pushed first, because it is the first argument of the call. A string with
  // two holes therefore ends up with three arguments.
  PushNode(state, &args, format_literal);
  // Hole positions are counted forward from the token's start, once.
  LexerState walker = state->lexer;
  walker.pos = token.start;
  walker.line = token.line;
  walker.column = token.column;
  int32_t taken = 0;
  for (int32_t i = 0; i < count && taken < holes && !state->stopped; i++) {
    const InterpolationPart& part = parts[i];
    if (part.kind != 1) continue;
    taken++;
    // The walker is a copy, so the real lexer does not move. It goes forward from hole to hole,
    // which relies on the parts being in source order, and gives each hole its true line and
    // column.
    AdvanceLexerTo(&walker, static_cast<uint32_t>(part.start));
    // Each hole gets its own parser over its byte range of the same source. Starting it at the
    // walker's line and column makes its nodes and errors point into the whole file.
    ParserState hole = {};
    InitSubParser(&hole, source, static_cast<uint32_t>(part.start), static_cast<uint32_t>(part.end),
                  walker.line, walker.column, state->file_name);
    AstNode* expr = ParseExpression(&hole, depth + 2);
    // A hole must be a single expression, so anything left before the end of its range is an
    // error. In a hole holding `a, b`, the expression ends at the comma and the comma is reported.
    if (hole.current.kind != TOKEN_EOF) {
      ParserErrorAt(&hole, &hole.current,
                    "Unexpected token in interpolation hole - parenthesize an expression that "
                    "contains ',' or ':'.");
    }
    // The error and stop flags have to be read before the sub-parser is freed, or a failure inside
    // a hole would be lost to the outer parse.
    if (hole.had_error) state->had_error = 1;
    bool hole_stopped = hole.stopped != 0;
    FreeParser(&hole);
    // A failed hole becomes nil, so the number of arguments still matches the holes in the format.
    if (!expr) {
      expr = NilAt(state, walker.line, walker.column);
      if (expr) {
        expr->end_line = walker.line;
        expr->end_column = walker.column;
      }
    }
    if (!PushNode(state, &args, expr)) break;
    if (hole_stopped) StopParser(state);
  }
  AstNode* call = MakeNodeAt(AST_CALL, &token);
  AstNode* string_id = MakeNodeAt(AST_IDENTIFIER, &token);
  char* string_name = CopyText("String");
  if (!call || !string_id || !string_name) {
    FreeAst(call);
    FreeAst(string_id);
    std::free(string_name);
    FreeNodeList(&args);
    ParserOutOfMemory(state);
    return nullptr;
  }
  string_id->identifier.name = string_name;
  string_id->end_line = token.end_line;
  string_id->end_column = token.end_column;
  // From here `string_id` belongs to MakeMember, even on failure, which is why the error path
  // below does not free it.
  AstNode* callee = MakeMember(state, string_id, CopyText("Format"), &token);
  if (!callee) {
    FreeAst(call);
    FreeNodeList(&args);
    return nullptr;
  }
  // The call, its callee and the property exist only in the tree, not in the source, so all of
  // them are given the end of the string token by hand.
  callee->end_line = callee->member.property->end_line = token.end_line;
  callee->end_column = callee->member.property->end_column = token.end_column;
  call->call.callee = callee;
  call->call.args = args.items;
  call->call.arg_count = args.count;
  call->end_line = token.end_line;
  call->end_column = token.end_column;
  return call;
}

// Decides between `(type) operand` and a grouped expression by looking two tokens past the '('
// before consuming anything. It is a cast when a known type name is followed directly by ')':
// `(int) x` is a cast, `(foo)` and `(int + 1)` are groups. A variable named like a type is
// therefore read as a cast when it stands alone in parentheses.
AstNode* ParseCastOrGroup(ParserState* state, uint32_t depth) {
  Token ahead[2];
  PeekTokens(state, ahead, 2);
  uint32_t mask = 0;
  if (ahead[1].kind == TOKEN_RIGHT_PAREN) {
    if (ahead[0].kind == TOKEN_IDENTIFIER) {
      mask = CastTypeNameToMask(ahead[0].text ? ahead[0].text : "");
    } else if (IsKeyword(&ahead[0], KEYWORD_CLASS)) {
      mask = 0x1000000;
    }
  }
  // The peeked tokens carry their own text, so it is released here, after the name lookup and
  // before either branch is taken.
  FreeTokenText(&ahead[0]);
  FreeTokenText(&ahead[1]);
  Token at = Position(&state->current);
  AdvanceToken(state);
  if (mask) {
    // Skips the type name and the ')' already seen while peeking.
    AdvanceToken(state);
    AdvanceToken(state);
    // The operand is a unary expression, so the cast binds tighter than binary operators: `(int) a
    // + b` casts `a` alone. A power belongs to the operand, so `(int) a ^^ b` casts the whole
    // power.
    AstNode* operand = ParseUnary(state, depth + 1);
    if (!operand) return nullptr;
    AstNode* node = MakeNodeOrFree(state, AST_CAST, &at, operand);
    if (!node) return nullptr;
    node->cast.target_type = mask;
    node->cast.operand = operand;
    FinishNode(state, node);
    return node;
  }
  AstNode* inner = ParseExpression(state, depth + 2);
  if (!inner) return nullptr;
  ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after expression.");
  // Grouping leaves no node of its own; it shows only in the shape of the tree.
  return inner;
}

}  // namespace

// Kinds outside the table yield zero instead of reading past its end.
uint32_t BinaryPrecedence(uint32_t kind) {
  return kind < TOKEN_KIND_COUNT ? BINARY_PRECEDENCE.level[kind] : 0;
}

// Matches the name exactly, including case, and returns zero for an unknown one, which
// ParseCastOrGroup takes to mean a grouped expression. All integer names share one mask, so a cast
// to `u8` and one to `i64` produce the same node.
uint32_t CastTypeNameToMask(const char* name) {
  static const struct {
    const char* name;
    uint32_t mask;
  } kCasts[] = {
      {"int", 0x8},     {"u8", 0x8},       {"u16", 0x8},       {"u32", 0x8},      {"u64", 0x8},
      {"i8", 0x8},      {"i16", 0x8},      {"i32", 0x8},       {"i64", 0x8},      {"float", 0x4},
      {"char", 0x2},    {"string", 0x10},  {"bool", 0x80},     {"array", 0x40},   {"object", 0x20},
      {"class", 0x1000000}, {"instance", 0x2000000}, {"block", 0x100}, {"stream", 0x4000000},
  };
  if (!name) return 0;
  for (const auto& entry : kCasts) {
    if (std::strcmp(entry.name, name) == 0) return entry.mask;
  }
  return 0;
}

AstNode* ParseExpression(ParserState* state, uint32_t depth) {
  if (!CheckDepth(state, depth)) return nullptr;
  // Level 2 is the lowest in the table, so this reads everything that binds tighter than
  // assignment and the conditional operator.
  AstNode* left = ParseBinary(state, 2, depth + 1);
  if (!left) return nullptr;
  if (IsAssignmentOperator(state->current.kind)) {
    Token at = Position(&state->current);
    AdvanceToken(state);
    // Recursing for the value makes assignment group to the right: `a = b = c` assigns `b = c` to
    // `a`.
    AstNode* value = ParseExpression(state, depth + 1);
    if (!value) {
      FreeAst(left);
      return nullptr;
    }
    AstNode* node = MakeNodeOrFree(state, AST_ASSIGN, &at, left, value);
    if (!node) return nullptr;
    node->assign.target = left;
    node->assign.value = value;
    node->assign.op = at.kind;
    node->assign.value_used = 1;
    FinishNode(state, node);
    return node;
  }
  if (state->current.kind == TOKEN_QUESTION) {
    Token at = Position(&state->current);
    AdvanceToken(state);
    AstNode* then_expr = ParseExpression(state, depth + 2);
    if (!then_expr) {
      FreeAst(left);
      return nullptr;
    }
    ConsumeToken(state, TOKEN_COLON, "Expected ':' after true branch of ternary expression.");
    // Both branches are full expressions, so `a ? b : c ? d : e` nests in the else branch, and `a
    // ? b : c = d` puts the assignment there too.
    AstNode* else_expr = ParseExpression(state, depth + 2);
    AstNode* node = else_expr ? MakeNodeAt(AST_TERNARY, &at) : nullptr;
    if (!node) {
      // A null node has two causes here. If the else branch parsed, the allocation failed and must
      // be reported; otherwise the branch itself failed and nothing is added.
      if (else_expr) ParserOutOfMemory(state);
      FreeAst(left);
      FreeAst(then_expr);
      FreeAst(else_expr);
      return nullptr;
    }
    node->ternary.cond = left;
    node->ternary.then_expr = then_expr;
    node->ternary.else_expr = else_expr;
    FinishNode(state, node);
    return node;
  }
  return left;
}

// Precedence climbing: reads one operand, then folds in operators as long as their level is at
// least `min_level`. For `1 + 2 * 3 - 4`, the right side of `+` is read with minimum 8, so it
// takes `2 * 3` and stops at `-` (level 7); the outer loop then builds `(1 + 2 * 3) - 4`.
AstNode* ParseBinary(ParserState* state, uint32_t min_level, uint32_t depth) {
  if (!CheckDepth(state, depth)) return nullptr;
  AstNode* left = ParseUnary(state, depth + 1);
  if (!left) return nullptr;
  // Each pass puts the tree so far one level further down on the left without any recursion.
  // Adding `i` to the depth makes the depth limit apply to long chains such as `a + b + c` as
  // well.
  for (uint32_t i = 1;; i++) {
    uint32_t level = BinaryPrecedence(state->current.kind);
    if (level == 0 || level < min_level) break;
    Token at = Position(&state->current);
    AdvanceToken(state);
    // Asking for one level more than the operator's own keeps an equal operator out of the right
    // side, so operators of the same level group to the left: `a - b - c` is `(a - b) - c`.
    AstNode* right = ParseBinary(state, level + 1, depth + 1 + i);
    if (!right) {
      FreeAst(left);
      return nullptr;
    }
    AstNode* node = MakeNodeOrFree(state, AST_BINARY, &at, left, right);
    if (!node) return nullptr;
    node->binary.op = at.kind;
    node->binary.left = left;
    node->binary.right = right;
    FinishNode(state, node);
    left = node;
  }
  return left;
}

AstNode* ParseUnary(ParserState* state, uint32_t depth) {
  if (!CheckDepth(state, depth)) return nullptr;
  // Saved now because `current` changes when the operator is consumed, and the node needs the kind
  // afterwards.
  uint32_t kind = state->current.kind;
  if (kind == TOKEN_MINUS || kind == TOKEN_BANG || kind == TOKEN_TILDE || kind == TOKEN_PLUS_PLUS ||
      kind == TOKEN_MINUS_MINUS) {
    Token at = Position(&state->current);
    AdvanceToken(state);
    AstNode* operand = ParseUnary(state, depth + 1);
    if (!operand) return nullptr;
    AstNode* node = MakeNodeOrFree(state, AST_UNARY, &at, operand);
    if (!node) return nullptr;
    node->unary.op = kind;
    node->unary.operand = operand;
    FinishNode(state, node);
    return node;
  }
  // A unary plus is consumed and leaves no node, so `+x` gives the same tree as `x`.
  if (kind == TOKEN_PLUS) {
    AdvanceToken(state);
    return ParseUnary(state, depth + 1);
  }
  if (IsKeyword(&state->current, KEYWORD_GUARD)) {
    Token at = Position(&state->current);
    AdvanceToken(state);
    // The operand is a full expression, unlike that of the prefix operators above: `guard a + b`
    // covers the whole sum, whereas `-a + b` negates `a` alone.
    AstNode* operand = ParseExpression(state, depth + 3);
    if (!operand) return nullptr;
    AstNode* node = MakeNodeOrFree(state, AST_GUARD, &at, operand);
    if (!node) return nullptr;
    node->guard.operand = operand;
    FinishNode(state, node);
    return node;
  }
  if (IsKeyword(&state->current, KEYWORD_NEW)) {
    // ParseNew takes the constructor arguments itself, so the postfix pass that follows applies to
    // the new object: `new A(1).b` reads `b` from it, and a second pair of parentheses would call
    // it.
    AstNode* node = ParseNew(state, depth);
    if (!node) return nullptr;
    node = ParsePostfix(state, node, depth + 1);
    return ParsePowerTail(state, node, depth + 2);
  }
  AstNode* primary = ParsePrimary(state, depth + 3);
  if (!primary) return nullptr;
  AstNode* node = ParsePostfix(state, primary, depth + 3);
  return ParsePowerTail(state, node, depth + 3);
}

// Owns `node` from the start and wraps it once per suffix, so each new node has the previous one
// as its object, callee or operand. On a failure that returns null, everything built so far has
// been freed. The suffix index is added to the depth, since a long chain nests as deeply as
// recursion would.
AstNode* ParsePostfix(ParserState* state, AstNode* node, uint32_t depth) {
  bool optional_chain = false;
  AstNode* last = nullptr;  // the last member, index or call the chain built
  for (uint32_t i = 0; node; i++) {
    uint32_t kind = state->current.kind;
    if (kind != TOKEN_PLUS_PLUS && kind != TOKEN_MINUS_MINUS && kind != TOKEN_LEFT_PAREN &&
        kind != TOKEN_LEFT_BRACKET && kind != TOKEN_DOT && kind != TOKEN_QUESTION_DOT) {
      break;
    }
    if (!CheckDepth(state, depth + i)) break;
    Token at = Position(&state->current);
    if (kind == TOKEN_PLUS_PLUS || kind == TOKEN_MINUS_MINUS) {
      AdvanceToken(state);
      AstNode* unary = MakeNodeOrFree(state, AST_UNARY, &at, node);
      if (!unary) return nullptr;
      unary->unary.op = kind;
      unary->unary.operand = node;
      unary->unary.is_postfix = 1;
      FinishNode(state, unary);
      node = unary;
      // After a postfix `++` or `--` the outermost node is no chain link, so `last` is cleared and
      // the end mark below is not set unless another link follows.
      last = nullptr;
      continue;
    }
    if (kind == TOKEN_LEFT_PAREN) {
      AdvanceToken(state);
      AstNode** args = nullptr;
      int32_t count = 0;
      if (!ParseArguments(state, depth + i + 3, &args, &count)) {
        FreeAst(node);
        return nullptr;
      }
      ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after function arguments.");
      AstNode* call = MakeNodeAt(AST_CALL, &state->previous);
      if (!call) {
        for (int32_t k = 0; k < count; k++) FreeAst(args[k]);
        std::free(args);
        FreeAst(node);
        ParserOutOfMemory(state);
        return nullptr;
      }
      call->call.callee = node;
      call->call.args = args;
      call->call.arg_count = count;
      FinishNode(state, call);
      node = last = call;
      continue;
    }
    bool optional = kind == TOKEN_QUESTION_DOT;
    AdvanceToken(state);
    // Remembered for the rest of the chain, while `optional` describes this one link.
    if (optional) optional_chain = true;
    if (kind == TOKEN_LEFT_BRACKET || (optional && state->current.kind == TOKEN_LEFT_BRACKET)) {
      // For `?.[` the first advance passed the '?.', so the bracket still has to be consumed
      // before the index.
      if (optional) AdvanceToken(state);
      AstNode* index = ParseExpression(state, depth + i + 3);
      if (!index) {
        FreeAst(node);
        return nullptr;
      }
      ConsumeToken(state, TOKEN_RIGHT_BRACKET, "Expected ']' after array index.");
      AstNode* indexed = MakeNodeAt(AST_INDEX, &state->previous);
      if (!indexed) {
        FreeAst(index);
        FreeAst(node);
        ParserOutOfMemory(state);
        return nullptr;
      }
      indexed->index.object = node;
      indexed->index.index = index;
      indexed->index.optional = optional ? 1 : 0;
      FinishNode(state, indexed);
      node = last = indexed;
      continue;
    }
    Token name_at = Position(&state->current);
    char* name = TakeWordName(state);
    // Without a usable name, ConsumeToken reports the error and a substitute name keeps the member
    // node, so the object parsed so far is not thrown away.
    if (!name) {
      ConsumeToken(state, TOKEN_IDENTIFIER,
                   optional ? "Expected property name after '?.'." : "Expected property name after '.'");
      name = CopyText("");
    }
    AstNode* member = MakeMember(state, node, name, &name_at);
    if (!member) return nullptr;
    member->member.optional = optional ? 1 : 0;
    FinishNode(state, member);
    node = last = member;
  }
  // Marks the outermost link of a chain that contains a `?.`. In `a?.b.c` the node for `b` has
  // `optional` set and the node for `c` gets the end mark, so the extent of the chain can be read
  // from the tree.
  if (node && optional_chain && last == node) {
    if (node->kind == AST_MEMBER) node->member.optional_chain_end = 1;
    if (node->kind == AST_INDEX) node->index.optional_chain_end = 1;
    if (node->kind == AST_CALL) node->call.optional_chain_end = 1;
  }
  return node;
}

AstNode* ParseExpressionBody(ParserState* state, uint32_t depth) {
  // Two levels are checked because the expression ends up inside two extra nodes, the return and
  // its block.
  if (!CheckDepth(state, depth) || !CheckDepth(state, depth + 1)) return nullptr;
  Token at = Position(&state->current);
  AstNode* expr = ParseExpression(state, depth + 2);
  if (!expr) return nullptr;
  AstNode* ret = MakeNodeAt(AST_RETURN, &at);
  AstNode* block = MakeNodeAt(AST_BLOCK, &at);
  // All three allocations are made before any is tested, so one cleanup path handles every
  // combination of failures.
  AstNode** items = static_cast<AstNode**>(AllocZeroed(sizeof(AstNode*) * 4));
  if (!ret || !block || !items) {
    FreeAst(expr);
    FreeAst(ret);
    FreeAst(block);
    std::free(items);
    ParserOutOfMemory(state);
    return nullptr;
  }
  ret->return_.value = expr;
  FinishNode(state, ret);
  items[0] = ret;
  block->block.items = items;
  block->block.count = 1;
  FinishNode(state, block);
  return block;
}

// Parses an operand without suffixes. The loop repeats just for keywords that are passed over;
// every other path returns. On an unexpected token it reports an error and returns null without
// consuming it, which lets callers still find their closing bracket or comma.
AstNode* ParsePrimary(ParserState* state, uint32_t depth) {
  if (!CheckDepth(state, depth)) return nullptr;
  for (;;) {
    // `t` points at the parser's current token and so refers to the next one after each
    // AdvanceToken; `at` keeps the position of the token this pass began with.
    Token* t = &state->current;
    Token at = Position(t);
    uint32_t literal_kind = 0;
    switch (t->kind) {
      case TOKEN_INT: literal_kind = LIT_INT; break;
      case TOKEN_FLOAT: literal_kind = LIT_FLOAT; break;
      case TOKEN_CHAR: literal_kind = LIT_CHAR; break;
      case TOKEN_STRING: literal_kind = LIT_STRING; break;
      default: literal_kind = 0xFFFFFFFF; break;
    }
    if (literal_kind != 0xFFFFFFFF) {
      AstNode* node = MakeLiteral(literal_kind, t->text, at.line, at.column);
      AdvanceToken(state);
      if (!node) ParserOutOfMemory(state);
      FinishNode(state, node);
      return node;
    }
    // Must come before the identifier test, which reads `t->kind` afresh: a keyword that this call
    // turns into a name is then handled as an ordinary identifier.
    if (t->kind == TOKEN_KEYWORD) TakeContextualName(state);
    if (t->kind == TOKEN_IDENTIFIER || IsKeyword(t, KEYWORD_THIS) || IsKeyword(t, KEYWORD_SUPER)) {
      const char* name = t->kind == TOKEN_IDENTIFIER ? t->text
                         : t->keyword == KEYWORD_THIS ? "this"
                                                      : "super";
      AstNode* node = MakeNodeAt(AST_IDENTIFIER, &at);
      // The name may point into the current token's text, so it is copied before the token is
      // consumed.
      char* copy = CopyText(name);
      AdvanceToken(state);
      if (!node || !copy) {
        FreeAst(node);
        std::free(copy);
        ParserOutOfMemory(state);
        return nullptr;
      }
      node->identifier.name = copy;
      FinishNode(state, node);
      return node;
    }
    if (t->kind == TOKEN_KEYWORD) {
      const char* text = nullptr;
      uint32_t kind = LIT_BOOL;
      switch (t->keyword) {
        case KEYWORD_TRUE: text = "true"; break;
        case KEYWORD_FALSE: text = "false"; break;
        case KEYWORD_NIL: text = "nil"; kind = LIT_NIL; break;
        case KEYWORD_FN: return ParseLambda(state, depth);
        case KEYWORD_AWAIT: {
          AdvanceToken(state);
          // `await` takes a unary expression, suffixes included: `await f().x` awaits the member
          // `x`, and `await a + b` awaits `a` alone.
          AstNode* operand = ParseUnary(state, depth + 1);
          if (!operand) return nullptr;
          AstNode* node = MakeNodeOrFree(state, AST_AWAIT, &at, operand);
          if (!node) return nullptr;
          node->await.operand = operand;
          FinishNode(state, node);
          return node;
        }
        default:
          // A keyword that begins no expression is passed over.
          AdvanceToken(state);
          continue;
      }
      AstNode* node = MakeLiteral(kind, text, at.line, at.column);
      AdvanceToken(state);
      if (!node) ParserOutOfMemory(state);
      FinishNode(state, node);
      return node;
    }
    switch (t->kind) {
      case TOKEN_LEFT_PAREN: return ParseCastOrGroup(state, depth);
      case TOKEN_LEFT_BRACKET: return ParseArrayLiteral(state, depth);
      case TOKEN_LEFT_BRACE: return ParseObjectLiteral(state, depth);
      case TOKEN_INTERPOLATED_STRING: return ParseInterpolated(state, depth);
      // The bad token is consumed and nil takes its place, so parsing moves on.
      case TOKEN_ERROR: {
        AdvanceToken(state);
        AstNode* node = NilAt(state, at.line, at.column);
        FinishNode(state, node);
        return node;
      }
      default:
        break;
    }
    // Once the parser has stopped, no further message is added.
    if (state->stopped) return nullptr;
    char quoted[64];
    if (t->kind == TOKEN_EOF) {
      std::snprintf(quoted, sizeof(quoted), "end of file");
    } else {
      // The quoted text is cut to 40 bytes. With the dots, two quotes and the terminator that is
      // at most 46 bytes, which fits `quoted`, and the full message fits `text`.
      uint32_t n = t->end > t->start ? t->end - t->start : 0;
      const char* more = "";
      if (n > 40) {
        n = 40;
        more = "...";
      }
      // The precision bounds the read, because the token's bytes in the source are not followed by
      // a terminator.
      std::snprintf(quoted, sizeof(quoted), "'%.*s%s'", static_cast<int>(n),
                    state->lexer.source + t->start, more);
    }
    char text[128];
    std::snprintf(text, sizeof(text), "Unexpected %s in expression.", quoted);
    ParserErrorAt(state, t, text);
    return nullptr;
  }
}

}  // namespace kestro
