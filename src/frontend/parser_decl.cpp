// The declaration grammar: functions with their modifiers, parameters and
// type annotations; classes, imports, exports, enums, constants, variables
// and globals.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/value.h"
#include "frontend/literals.h"
#include "frontend/parser.h"

namespace kestro {

namespace {

// Turns the tokens of declarations into owned syntax-tree nodes. A declaration parser checks the
// nesting depth, takes copies of the names it needs, hands type annotations to ParseTypeUnion and
// bodies or values to the statement and expression grammar, then builds a node and transfers the
// copies to it. The shared ParserState carries the token position and the error state, so a
// missing punctuation token is reported and parsing goes on, while a missing name usually ends the
// declaration or its list. Until a node has taken over a string or array, the function that made
// it must free it on the failure path.
struct TypeName {
  const char* name;
  uint32_t mask;
};

// Masks are bit sets, so one name can cover several others: "number" is 0xC, which is "float" 0x4
// plus "int" 0x8. The sized integer names share the bit of "int", so the width is lost once a name
// has become a mask. "unknown" yields 0, the same value ParseConst and ParseVariable use for no
// annotation.
const TypeName kTypeNames[] = {
    {"any", 0xFFFFFFFF},  {"unknown", 0},       {"number", 0xC},        {"nil", 0x1},
    {"bool", 0x80},       {"int", 0x8},         {"float", 0x4},         {"char", 0x2},
    {"string", 0x10},     {"array", 0x40},      {"object", 0x20},       {"block", 0x100},
    {"fiber", 0x400000},  {"class", 0x1000000}, {"instance", 0x2000000}, {"module", 0x40000},
    {"stream", 0x4000000}, {"exception", 0x80000}, {"fn", 0x930000},     {"ptr", 0x200000},
    {"pointer", 0x200000}, {"u8", 0x8},         {"u16", 0x8},           {"u32", 0x8},
    {"u64", 0x8},         {"i8", 0x8},          {"i16", 0x8},           {"i32", 0x8},
    {"i64", 0x8},
};

// The default case stands for inline, so pass only keywords that IsModifierToken accepts.
const char* ModifierWord(uint32_t keyword) {
  switch (keyword) {
    case KEYWORD_ASYNC: return "async";
    case KEYWORD_STATIC: return "static";
    default: return "inline";
  }
}

bool IsModifierToken(const Token* token) {
  return token->kind == TOKEN_KEYWORD &&
         (token->keyword == KEYWORD_ASYNC || token->keyword == KEYWORD_STATIC ||
          token->keyword == KEYWORD_INLINE);
}

// Call it only when IsModifierToken holds for the current token, because a keyword other than
// async or static is counted as inline. A repeated modifier is reported but still consumed, so the
// caller's loop moves on.
void TakeModifier(ParserState* state, AstFunctionFields* fn) {
  uint32_t* flag = state->current.keyword == KEYWORD_ASYNC    ? &fn->is_async
                   : state->current.keyword == KEYWORD_STATIC ? &fn->is_static
                                                              : &fn->is_inline;
  if (*flag) {
    char text[64];
    std::snprintf(text, sizeof(text), "Duplicate '%s' modifier on function.",
                  ModifierWord(state->current.keyword));
    ParserErrorAt(state, &state->current, text);
  }
  *flag = 1;
  AdvanceToken(state);
}

// A required identifier into a fresh copy; null (reported) when missing.
char* ConsumeName(ParserState* state, const char* message, bool contextual) {
  // Must run before the identifier check, since it rewrites the current token. Callers pass true
  // where a word such as `async` may serve as a name, as for functions, variables, constants and
  // enum members.
  if (contextual) TakeContextualName(state);
  if (!ConsumeToken(state, TOKEN_IDENTIFIER, message)) return nullptr;
  // ConsumeToken has advanced, so the name now sits in `previous`, whose text the parser owns. The
  // copy belongs to the caller.
  char* name = CopyText(state->previous.text);
  if (!name) ParserOutOfMemory(state);
  return name;
}

// A required string literal's text; null (reported) when missing.
char* ConsumeString(ParserState* state, const char* message) {
  if (!ConsumeToken(state, TOKEN_STRING, message)) return nullptr;
  return CopyText(state->previous.text);
}

// One alternative of a union: a name or a bracketed element type. It returns 0 after an error and
// leaves the unexpected token in place for the caller. Brackets recurse, so the depth check is
// what bounds input such as a long run of '['.
uint32_t ParseType(ParserState* state, char** class_name, uint32_t depth) {
  if (!CheckDepth(state, depth)) return 0;
  if (state->current.kind == TOKEN_LEFT_BRACKET) {
    AdvanceToken(state);
    // The null class name means that `[Foo]` keeps no record of Foo, only the array mask.
    uint32_t element = ParseType(state, nullptr, depth + 1);
    ConsumeToken(state, TOKEN_RIGHT_BRACKET, "Expected ']' after array element type.");
    // Only the low 16 bits of the element type survive beside the array bit. `[number]` gives 0xC
    // | 0x40 = 0x4C, `[fiber]` loses its 0x400000 and becomes plain 0x40, and `[[int]]` gives
    // 0x48, the same as `[int]`.
    return (element & 0xFFFF) | 0x40;
  }
  const char* name = nullptr;
  bool identifier = false;
  if (state->current.kind == TOKEN_IDENTIFIER) {
    name = state->current.text ? state->current.text : "";
    identifier = true;
  } else if (IsKeyword(&state->current, KEYWORD_FN)) {
    name = "fn";
  } else if (IsKeyword(&state->current, KEYWORD_NIL)) {
    name = "nil";
  } else {
    ParserErrorAt(state, &state->current, "Expected type name");
    return 0;
  }
  uint32_t mask = TypeNameToMask(name);
  // TypeNameToMask answers TYPE_ANY both for "any" and for a name it doesn't know, so the text
  // comparison tells them apart. Only an unknown name is kept as a class name.
  if (class_name && identifier && mask == TYPE_ANY && std::strcmp(name, "any") != 0) {
    std::free(*class_name);
    *class_name = CopyText(name);
  }
  // Advance only after the lookup and the copy, because `name` may point into the text of the
  // current token.
  AdvanceToken(state);
  return mask;
}

}  // namespace

// Names match exactly, including case. A name outside the table isn't an error here: it yields
// TYPE_ANY, which is how class names get through. A null name yields 0.
uint32_t TypeNameToMask(const char* name) {
  if (!name) return 0;
  for (const TypeName& entry : kTypeNames) {
    if (std::strcmp(entry.name, name) == 0) return entry.mask;
  }
  return TYPE_ANY;
}

// Combines the alternatives by OR, so `int | string` is 0x8 | 0x10 = 0x18. Only the first
// alternative can supply the class name: `Foo | nil` records Foo, `nil | Foo` records none.
uint32_t ParseTypeUnion(ParserState* state, char** class_name, uint32_t depth) {
  uint32_t mask = ParseType(state, class_name, depth + 1);
  while (state->current.kind == TOKEN_PIPE) {
    AdvanceToken(state);
    mask |= ParseType(state, nullptr, depth + 1);
  }
  return mask;
}

// Fills three parallel arrays in `fn` that share param_count. The capacities are local and start
// at zero, so `fn` must hold no parameters on entry. When it returns false, the parameters stored
// so far stay in `fn` and go when the caller frees the node.
bool ParseParameters(ParserState* state, uint32_t depth, AstFunctionFields* fn) {
  if (state->current.kind == TOKEN_RIGHT_PAREN) return true;
  int32_t cap_names = 0, cap_types = 0, cap_classes = 0;
  for (;;) {
    TakeContextualName(state);
    char* name;
    if (ConsumeToken(state, TOKEN_IDENTIFIER, "Expected parameter name.")) {
      name = CopyText(state->previous.text);
    } else {
      // A placeholder name keeps the arrays aligned after the error. In `(a,)` the previous token
      // is the comma, so the second parameter is reported and stored with an empty name.
      name = CopyText(state->previous.kind == TOKEN_IDENTIFIER ? state->previous.text : "");
    }
    bool nullable = false;
    if (state->current.kind == TOKEN_QUESTION) {
      nullable = true;
      AdvanceToken(state);
    }
    uint32_t type = TYPE_ANY;
    char* class_name = nullptr;
    if (state->current.kind == TOKEN_COLON) {
      AdvanceToken(state);
      type = ParseTypeUnion(state, &class_name, depth);
    }
    // The '?' comes before the colon, as in `x?: int`, so it has to be remembered until the type
    // is known. Without an annotation the type remains TYPE_ANY and the mark adds nothing.
    if (nullable && type != TYPE_ANY) type |= TYPE_NULLABLE;
    int32_t n = fn->param_count;
    // The count rises only after all three arrays have room. If one grows and the next fails, the
    // larger array is still valid for the old count.
    if (!name || !GrowArray(&fn->param_names, n, &cap_names) ||
        !GrowArray(&fn->param_types, n, &cap_types) ||
        !GrowArray(&fn->param_type_names, n, &cap_classes)) {
      std::free(name);
      std::free(class_name);
      ParserOutOfMemory(state);
      return false;
    }
    fn->param_names[n] = name;
    fn->param_types[n] = type;
    fn->param_type_names[n] = class_name;
    fn->param_count = n + 1;
    if (state->current.kind != TOKEN_COMMA) break;
    AdvanceToken(state);
  }
  return true;
}

// Modifiers may stand on either side of `fn`. The node is made first so that its position is that
// of the first modifier, and each partial result is attached to it at once, so FreeAst(node) is
// enough on the failure paths.
AstNode* ParseFunctionDeclaration(ParserState* state, uint32_t depth) {
  if (!CheckDepth(state, depth)) return nullptr;
  AstNode* node = MakeNodeAt(AST_FUNCTION, &state->current);
  if (!node) {
    ParserOutOfMemory(state);
    return nullptr;
  }
  AstFunctionFields* fn = &node->function;
  fn->return_type = TYPE_ANY;
  while (IsModifierToken(&state->current)) TakeModifier(state, fn);
  if (!MatchKeyword(state, KEYWORD_FN)) {
    ParserErrorAt(state, &state->current, "Expected 'fn'.");
    FreeAst(node);
    return nullptr;
  }
  while (IsModifierToken(&state->current)) {
    uint32_t kind, keyword;
    PeekKind(state, &kind, &keyword);
    // A modifier word directly before '(' is the function's name. In `fn static async(`, `static`
    // is followed by a keyword and is taken as a modifier, then `async` is followed by '(' and is
    // left for ConsumeName.
    if (kind == TOKEN_LEFT_PAREN) break;
    TakeModifier(state, fn);
  }
  fn->name = ConsumeName(state, "Expected function name.", true);
  if (!fn->name) {
    FreeAst(node);
    return nullptr;
  }
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after function name.");
  if (!ParseParameters(state, depth + 1, fn)) {
    FreeAst(node);
    return nullptr;
  }
  ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ')' after parameters.");
  if (state->current.kind == TOKEN_COLON) {
    AdvanceToken(state);
    fn->return_type = ParseTypeUnion(state, &fn->return_type_name, depth + 1);
  }
  // An arrow body needs a closing semicolon, a block body doesn't.
  if (state->current.kind == TOKEN_ARROW) {
    AdvanceToken(state);
    fn->body = ParseExpressionBody(state, depth + 1);
    if (!fn->body) {
      FreeAst(node);
      return nullptr;
    }
    ExpectSemicolon(state, "Expected ';' after expression-bodied function.");
  } else {
    fn->body = ParseBlock(state, depth + 1);
    if (!fn->body) {
      FreeAst(node);
      return nullptr;
    }
  }
  FinishNode(state, node);
  return node;
}

// `keyword` is the already consumed `class` token and supplies only the start position. Methods
// and constants share the members list, `let` fields go to their own list, and a bad member is
// reported without giving up the class.
AstNode* ParseClass(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  char* name = ConsumeName(state, "Expected class name.", false);
  if (!name) return nullptr;
  AstNode* node = MakeNodeAt(AST_CLASS, keyword);
  if (!node) {
    std::free(name);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->class_.name = name;
  if (state->current.kind == TOKEN_COLON) {
    AdvanceToken(state);
    // A missing base name is reported and leaves base_name null, the same as a class with no base.
    node->class_.base_name = ConsumeName(state, "Expected base class name.", false);
  }
  ConsumeToken(state, TOKEN_LEFT_BRACE, "Expected '{' after class name.");
  NodeList members = {};
  NodeList fields = {};
  while (state->current.kind != TOKEN_RIGHT_BRACE && state->current.kind != TOKEN_EOF) {
    uint32_t kind = 0, next_keyword = 0;
    bool method = false;
    if (IsKeyword(&state->current, KEYWORD_FN)) {
      PeekKind(state, &kind, &next_keyword);
      // `fn` followed by '(' has no name, so it isn't a method and falls through to the error
      // below.
      method = kind != TOKEN_LEFT_PAREN;
    } else if (IsModifierToken(&state->current)) {
      PeekKind(state, &kind, &next_keyword);
      // A modifier counts as the start of a method when any keyword follows, not just `fn`. In
      // `static let x`, ParseFunctionDeclaration takes `static`, reports the missing `fn` and
      // returns null, and the next round parses `let x` as a field.
      method = kind == TOKEN_KEYWORD;
    }
    if (method) {
      // A null result is ignored by PushNode. The loop still moves on, because the leading `fn` or
      // modifier has been consumed, or the parser has stopped and yields only end-of-file tokens.
      PushNode(state, &members, ParseFunctionDeclaration(state, 2));
      continue;
    }
    if (IsKeyword(&state->current, KEYWORD_LET)) {
      // Only the line and column of this copy are used, since its text belongs to the parser and
      // may not outlive the advance.
      Token let_token = state->current;
      AdvanceToken(state);
      AstNode* field = ParseVariable(state, 2, 0, let_token.line, let_token.column);
      if (field) {
        // ParseVariable leaves the semicolon to its caller, so the field is finished a second time
        // here to include it. ParseConst consumes its own.
        ExpectSemicolon(state, "Expected ';' after variable declaration.");
        FinishNode(state, field);
        PushNode(state, &fields, field);
        continue;
      }
    } else if (IsKeyword(&state->current, KEYWORD_CONST)) {
      Token const_token = state->current;
      // The parser owns the token text, so the copy drops its pointer before the parser advances.
      const_token.text = nullptr;
      AdvanceToken(state);
      AstNode* constant = ParseConst(state, 2, &const_token);
      if (constant) {
        PushNode(state, &members, constant);
        continue;
      }
    } else {
      ParserErrorAt(state, &state->current,
                    "Only 'let' fields and 'fn' methods are allowed inside a class body.");
    }
    // Reached after an unexpected token or a failed field or constant. It moves at least one
    // token, which keeps the loop from spinning on the same one.
    SynchronizeParser(state);
  }
  ConsumeToken(state, TOKEN_RIGHT_BRACE, "Expected '}' after class body.");
  node->class_.members = members.items;
  node->class_.member_count = members.count;
  node->class_.fields = fields.items;
  node->class_.field_count = fields.count;
  FinishNode(state, node);
  return node;
}

namespace {

// Parallel arrays with one shared count. A null alias means none was written.
struct ImportList {
  char** names;
  char** aliases;
  uint32_t* types;
  int32_t count;
  int32_t cap_names, cap_aliases, cap_types;
};

void FreeImportList(ImportList* list) {
  for (int32_t i = 0; i < list->count; i++) {
    std::free(list->names[i]);
    std::free(list->aliases[i]);
  }
  std::free(list->names);
  std::free(list->aliases);
  std::free(list->types);
  *list = {};
}

// One `name [: type] [as alias]`; false when the name is missing or memory
// ran out.
bool ParseImportEntry(ParserState* state, ImportList* list) {
  char* name = ConsumeName(state, "Expected name to import.", false);
  if (!name) return false;
  uint32_t type = TYPE_ANY;
  if (state->current.kind == TOKEN_COLON) {
    AdvanceToken(state);
    // An import takes a single type name, not a union or an array. If the name is missing, the
    // error is reported and the type stays TYPE_ANY.
    if (ConsumeToken(state, TOKEN_IDENTIFIER, "Expected import type after ':'.")) {
      type = TypeNameToMask(state->previous.text ? state->previous.text : "");
    }
  }
  char* alias = nullptr;
  if (MatchKeyword(state, KEYWORD_AS)) {
    alias = ConsumeName(state, "Expected alias after 'as'.", false);
  }
  int32_t n = list->count;
  if (!GrowArray(&list->names, n, &list->cap_names) ||
      !GrowArray(&list->aliases, n, &list->cap_aliases) ||
      !GrowArray(&list->types, n, &list->cap_types)) {
    std::free(name);
    std::free(alias);
    ParserOutOfMemory(state);
    return false;
  }
  list->names[n] = name;
  list->aliases[n] = alias;
  list->types[n] = type;
  list->count = n + 1;
  return true;
}

}  // namespace

// Collects the names and library arguments first and makes the node last, so until then the
// strings and the list are owned here. Missing punctuation or keywords are reported and parsing
// continues.
AstNode* ParseImport(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  if (state->current.kind == TOKEN_STRING) {
    ParserErrorAt(state, &state->current, "Expected named import");
    AdvanceToken(state);
  }
  ImportList list = {};
  // Each comma requires another entry, so `{ A, }` is reported, but A stays in the list and the
  // closing brace is still matched.
  if (state->current.kind == TOKEN_LEFT_BRACE) {
    AdvanceToken(state);
    while (ParseImportEntry(state, &list) && state->current.kind == TOKEN_COMMA) AdvanceToken(state);
    ConsumeToken(state, TOKEN_RIGHT_BRACE, "Expected '}' after import list.");
  } else if (state->current.kind == TOKEN_STAR) {
    AdvanceToken(state);
    ParserErrorAt(state, &state->previous,
                  "Wildcard import '*' is not supported; use a named import: import { Name } from "
                  "library(\"mod\", \"1.0\");");
    // The list is still empty here, so there is nothing to free.
    return nullptr;
  } else {
    ParseImportEntry(state, &list);
  }
  if (!MatchKeyword(state, KEYWORD_FROM)) {
    ParserErrorAt(state, &state->current, "Expected 'from' after the import list.");
  }
  if (!MatchKeyword(state, KEYWORD_LIBRARY)) {
    ParserErrorAt(state, &state->current, "Expected 'library' after 'from'.");
  }
  ConsumeToken(state, TOKEN_LEFT_PAREN, "Expected '(' after 'library'.");
  char* module = ConsumeString(state, "Expected module name.");
  ConsumeToken(state, TOKEN_COMMA, "Expected , after module name.");
  char* version = ConsumeString(state, "Expected version string.");
  char* fingerprint = nullptr;
  if (state->current.kind == TOKEN_COMMA) {
    AdvanceToken(state);
    fingerprint = ConsumeString(state, "Expected fingerprint string.");
  }
  ConsumeToken(state, TOKEN_RIGHT_PAREN, "Expected ) after library arguments.");
  ExpectSemicolon(state, "Expected ';' after import statement.");
  AstNode* node = MakeNodeAt(AST_IMPORT, keyword);
  // A module or version that is absent becomes an empty string, so those two fields are never null
  // in a finished node. The fingerprint is optional and stays null when it isn't given.
  if (!module) module = CopyText("");
  if (!version) version = CopyText("");
  if (!node || !module || !version) {
    FreeAst(node);
    std::free(module);
    std::free(version);
    std::free(fingerprint);
    FreeImportList(&list);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->import_.module = module;
  node->import_.version = version;
  node->import_.fingerprint = fingerprint;
  node->import_.names = list.names;
  node->import_.aliases = list.aliases;
  node->import_.import_types = list.types;
  node->import_.count = list.count;
  FinishNode(state, node);
  return node;
}

// Without `as`, the alias entry is the same pointer as the name, not a second copy. Code that
// frees these arrays must compare the two pointers first, or it frees the same string twice.
AstNode* ParseExport(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  char** names = nullptr;
  char** aliases = nullptr;
  int32_t count = 0, cap_names = 0, cap_aliases = 0;
  bool ok = true;
  // Takes ownership of both strings, even on failure. The count rises only when both arrays have
  // room, so the cleanup below never meets a half-stored pair.
  auto add = [&](char* name, char* alias) {
    if (!GrowArray(&names, count, &cap_names) || !GrowArray(&aliases, count, &cap_aliases)) {
      if (alias != name) std::free(alias);
      std::free(name);
      ParserOutOfMemory(state);
      ok = false;
      return;
    }
    names[count] = name;
    aliases[count] = alias;
    count++;
  };
  if (state->current.kind == TOKEN_LEFT_BRACE) {
    AdvanceToken(state);
    while (ok) {
      char* name = ConsumeName(state, "Expected identifier in export list.", false);
      if (!name) break;
      char* alias = name;
      if (MatchKeyword(state, KEYWORD_AS)) {
        char* written = ConsumeName(state, "Expected alias after 'as'.", false);
        // If the alias is missing after `as`, the error is reported and the export keeps its own
        // name.
        if (written) alias = written;
      }
      add(name, alias);
      if (state->current.kind != TOKEN_COMMA) break;
      AdvanceToken(state);
    }
    ConsumeToken(state, TOKEN_RIGHT_BRACE, "Expected '}' after export list.");
  } else {
    char* name = ConsumeName(state, "Expected identifier after 'export'.", false);
    // Nothing has been allocated yet on this path, so a plain return is enough.
    if (!name) return nullptr;
    add(name, name);
  }
  ExpectSemicolon(state, "Expected ';' after export.");
  AstNode* node = ok ? MakeNodeAt(AST_EXPORT, keyword) : nullptr;
  uint32_t* attributes = nullptr;
  // One zeroed attribute word per exported name. With no names the pointer stays null, which the
  // next check doesn't treat as an allocation failure.
  if (node && count > 0) attributes = static_cast<uint32_t*>(AllocZeroed(uint64_t(count) * 4));
  if (!node || (count > 0 && !attributes)) {
    for (int32_t i = 0; i < count; i++) {
      if (aliases[i] != names[i]) std::free(aliases[i]);
      std::free(names[i]);
    }
    std::free(names);
    std::free(aliases);
    FreeAst(node);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->export_.names = names;
  node->export_.aliases = aliases;
  node->export_.export_attributes = attributes;
  node->export_.count = count;
  FinishNode(state, node);
  return node;
}

namespace {

// Reads an enum member's written value: an int literal or a minus applied to
// one. Returns the message of a bad value, or null with *value set.
const char* ReadEnumValue(const AstNode* expr, int64_t* value) {
  bool negate = false;
  // Only one leading minus is unwrapped. In `- -5` the operand is again a unary node, so it fails
  // the literal check below.
  if (expr->kind == AST_UNARY && expr->unary.op == TOKEN_MINUS && !expr->unary.is_postfix) {
    negate = true;
    expr = expr->unary.operand;
  }
  if (!expr || expr->kind != AST_LITERAL || expr->literal.literal_kind != LIT_INT) {
    return "Enum values must be integer literals.";
  }
  int64_t v = 0;
  if (!ParseIntLiteral(expr->literal.text, &v)) return "Enum values must be integer literals.";
  // Negating through unsigned arithmetic avoids signed overflow for the lowest 64-bit value.
  if (negate) v = static_cast<int64_t>(uint64_t(0) - static_cast<uint64_t>(v));
  // The range is tested after the sign is applied: -2147483648 is accepted, while 2147483648
  // without the minus is rejected.
  if (v < INT32_MIN || v > INT32_MAX) return "Enum value out of range.";
  *value = v;
  return nullptr;
}

}  // namespace

// Members without a value count up from the one before, starting at 0, so `A = 5, B` gives B the
// value 6. An empty body and a trailing comma are both accepted, because the loop tests for '}'
// before it asks for a name.
AstNode* ParseEnum(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  char* name = ConsumeName(state, "Expected enum name.", false);
  if (!name) return nullptr;
  ConsumeToken(state, TOKEN_LEFT_BRACE, "Expected '{' after enum name.");
  char** names = nullptr;
  int32_t* values = nullptr;
  int32_t count = 0, cap_names = 0, cap_values = 0;
  bool ok = true;
  int64_t next = 0;  // counted in 64 bits so that a run past INT32_MAX is caught
  while (state->current.kind != TOKEN_RIGHT_BRACE && state->current.kind != TOKEN_EOF) {
    char* member = ConsumeName(state, "Expected enum member name.", true);
    if (!member) break;
    Token name_token = state->previous;
    // These token copies are kept for error positions after the parser has moved on, so they must
    // not hold on to its text.
    name_token.text = nullptr;
    int64_t value = next;
    const char* problem = nullptr;
    Token problem_at = name_token;
    if (state->current.kind == TOKEN_EQUAL) {
      AdvanceToken(state);
      uint32_t k = state->current.kind;
      // Catches an absent value here to give a message specific to enums instead of the one from
      // the expression grammar.
      if (k == TOKEN_COMMA || k == TOKEN_RIGHT_BRACE || k == TOKEN_SEMICOLON || k == TOKEN_EOF) {
        ParserErrorAt(state, &state->current, "Expected integer literal for enum value.");
        std::free(member);
        break;
      }
      // A bad written value is reported where the value starts, a counted value out of range at
      // the member's name.
      problem_at = state->current;
      problem_at.text = nullptr;
      AstNode* expr = ParseExpression(state, depth + 2);
      if (!expr) {
        std::free(member);
        break;
      }
      problem = ReadEnumValue(expr, &value);
      FreeAst(expr);
    } else if (value < INT32_MIN || value > INT32_MAX) {
      problem = "Enum value out of range.";
    }
    if (problem) {
      ParserErrorAt(state, &problem_at, problem);
      std::free(member);
      break;
    }
    // Updated before the duplicate check, so a rejected member still uses up its number. In `A, A,
    // B` the second A is dropped and B becomes 2.
    next = value + 1;
    bool duplicate = false;
    for (int32_t i = 0; i < count; i++) {
      if (std::strcmp(names[i], member) == 0) duplicate = true;
    }
    // A duplicate doesn't end the enum: its name is freed and the members after it are still
    // parsed.
    if (duplicate) {
      char text[1200];
      std::snprintf(text, sizeof(text), "Duplicate enum member '%s'.", member);
      ParserErrorAt(state, &name_token, text);
      std::free(member);
    } else if (!GrowArray(&names, count, &cap_names) || !GrowArray(&values, count, &cap_values)) {
      std::free(member);
      ParserOutOfMemory(state);
      ok = false;
      break;
    } else {
      names[count] = member;
      values[count] = static_cast<int32_t>(value);
      count++;
    }
    if (state->current.kind != TOKEN_COMMA) break;
    AdvanceToken(state);
  }
  ConsumeToken(state, TOKEN_RIGHT_BRACE, "Expected '}' after enum body.");
  AstNode* node = ok ? MakeNodeAt(AST_ENUM, keyword) : nullptr;
  // Also reached when an array could not grow, with `ok` false. The names, both arrays and the
  // enum name are still owned here and are freed together.
  if (!node) {
    for (int32_t i = 0; i < count; i++) std::free(names[i]);
    std::free(names);
    std::free(values);
    std::free(name);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->enum_.name = name;
  node->enum_.member_names = names;
  node->enum_.member_values = values;
  node->enum_.count = count;
  FinishNode(state, node);
  return node;
}

// Consumes the whole declaration including the semicolon, unlike ParseVariable. A declared type of
// 0 means no annotation was written. A missing '=' is reported, yet the value is still parsed, so
// one slip doesn't lose the rest.
AstNode* ParseConst(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth)) return nullptr;
  char* name = ConsumeName(state, "Expected constant name.", true);
  if (!name) return nullptr;
  uint32_t type = 0;
  if (state->current.kind == TOKEN_COLON) {
    AdvanceToken(state);
    type = ParseTypeUnion(state, nullptr, depth + 1);
  }
  ConsumeToken(state, TOKEN_EQUAL, "Expected '=' after constant name.");
  AstNode* value = ParseExpression(state, depth + 2);
  if (!value) {
    std::free(name);
    return nullptr;
  }
  ExpectSemicolon(state, "Expected ';' after declaration.");
  AstNode* node = MakeNodeAt(AST_CONST, keyword);
  if (!node) {
    std::free(name);
    FreeAst(value);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->const_.name = name;
  node->const_.declared_type = type;
  node->const_.value = value;
  FinishNode(state, node);
  return node;
}

// Shared by class fields and globals. The position is passed in because the introducing keyword is
// already consumed, and the semicolon is left to the caller.
AstNode* ParseVariable(ParserState* state, uint32_t depth, uint32_t is_global, uint32_t line,
                       uint32_t column) {
  if (!CheckDepth(state, depth)) return nullptr;
  char* name = ConsumeName(state, "Expected variable name.", true);
  if (!name) return nullptr;
  uint32_t type = 0;
  if (state->current.kind == TOKEN_COLON) {
    AdvanceToken(state);
    type = ParseTypeUnion(state, nullptr, depth + 1);
  }
  AstNode* init = nullptr;
  if (state->current.kind == TOKEN_EQUAL) {
    AdvanceToken(state);
    init = ParseExpression(state, depth + 2);
    if (!init) {
      std::free(name);
      return nullptr;
    }
  } else {
    // A variable without '=' is reported but still yields a node whose init is null, so code that
    // walks the tree after an error must allow for that.
    ParserErrorAt(state, &state->current, "Expected '=' and an initial value after the variable name.");
  }
  AstNode* node = MakeNodeAtPos(AST_LET, line, column);
  if (!node) {
    std::free(name);
    FreeAst(init);
    ParserOutOfMemory(state);
    return nullptr;
  }
  node->let.name = name;
  node->let.declared_type = type;
  node->let.init = init;
  node->let.is_global = static_cast<uint8_t>(is_global ? 1 : 0);
  FinishNode(state, node);
  return node;
}

// Wraps ParseVariable with the global flag set, then finishes the node again so that its end
// covers the semicolon.
AstNode* ParseGlobal(ParserState* state, uint32_t depth, const Token* keyword) {
  if (!CheckDepth(state, depth + 1)) return nullptr;
  AstNode* node = ParseVariable(state, depth + 1, 1, keyword->line, keyword->column);
  if (!node) return nullptr;
  ExpectSemicolon(state, "Expected ';' after variable declaration.");
  FinishNode(state, node);
  return node;
}

}  // namespace kestro
