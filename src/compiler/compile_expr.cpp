// The expression compiler: literals, names, `this`, member and index reads
// with `?.` chains, unary and binary operators with the superinstructions
// their operands allow, casts, the ternary, object and array literals,
// guard, yield and await; and the built-in and host module member lookups
// that the call compiler shares.
#include <cstdio>
#include <cstring>

#include "compiler/compiler.h"
#include "core/log.h"
#include "core/options.h"
#include "core/string.h"
#include "frontend/lexer.h"
#include "frontend/token.h"
#include "vm/builtins.h"
#include "vm/host_modules.h"

namespace kestro {

namespace {

// Turns expression nodes into bytecode for a stack machine: operands go through CompileNode, which
// leaves their values on the stack, and an opcode then consumes them. Before falling back to that
// general form, the member, index and binary compilers try shorter instructions that name local
// slots or small literals directly. A matcher that does not apply emits nothing and says so by its
// result, so the next one can be tried. Errors are logged and recorded in CompileErrorFlag, which
// callers must test wherever "no match" and "failed" return the same value.
constexpr uint32_t NO_COMPOUND = UINT32_MAX;

// One row serves both the plain operator and its assignment form. The fourth column is the code
// written into the ARITH instructions, with -1 for comparisons, which have none. The last tells
// whether a negative 8-bit immediate may be used: `x - -5` qualifies, `x & -1` does not and takes
// another form.
const BinaryOperatorInfo kOperators[] = {
    {TOKEN_PLUS, TOKEN_PLUS_EQUAL, OP_ADD, 0, 1},
    {TOKEN_MINUS, TOKEN_MINUS_EQUAL, OP_SUB, 1, 1},
    {TOKEN_STAR, TOKEN_STAR_EQUAL, OP_MUL, 2, 1},
    {TOKEN_SLASH, TOKEN_SLASH_EQUAL, OP_DIV, 3, 1},
    {TOKEN_PERCENT, TOKEN_PERCENT_EQUAL, OP_MOD, 4, 1},
    {TOKEN_POWER, TOKEN_POWER_EQUAL, OP_POW, 5, 1},
    {TOKEN_AMPERSAND, TOKEN_AMPERSAND_EQUAL, OP_AND, 6, 0},
    {TOKEN_PIPE, TOKEN_PIPE_EQUAL, OP_OR, 7, 0},
    {TOKEN_CARET, TOKEN_CARET_EQUAL, OP_XOR, 8, 0},
    {TOKEN_SHIFT_LEFT, TOKEN_SHIFT_LEFT_EQUAL, OP_SHL, 9, 1},
    {TOKEN_SHIFT_RIGHT, TOKEN_SHIFT_RIGHT_EQUAL, OP_SHR, 10, 1},
    {TOKEN_USHIFT_RIGHT, TOKEN_USHIFT_RIGHT_EQUAL, OP_USHR, 11, 1},
    {TOKEN_EQUAL_EQUAL, NO_COMPOUND, OP_EQUAL, -1, 0},
    {TOKEN_BANG_EQUAL, NO_COMPOUND, OP_NOT_EQUAL, -1, 0},
    {TOKEN_LESS, NO_COMPOUND, OP_LESS, -1, 0},
    {TOKEN_GREATER, NO_COMPOUND, OP_GREATER, -1, 0},
    {TOKEN_LESS_EQUAL, NO_COMPOUND, OP_LESS_EQUAL, -1, 0},
    {TOKEN_GREATER_EQUAL, NO_COMPOUND, OP_GREATER_EQUAL, -1, 0},
    {TOKEN_APPROX, NO_COMPOUND, OP_APPROX_EQ, -1, 0},
};

bool OptimizeOn() { return (g_vm_options->word & VM_OPTION_OPTIMIZE) != 0; }

bool IsIdentifier(const AstNode* node, const char* name) {
  return node && node->kind == AST_IDENTIFIER && node->identifier.name &&
         std::strcmp(node->identifier.name, name) == 0;
}

// The name of a member link's property: a string literal's text (or an
// identifier's name when `allow_identifier`), else null.
const char* PropertyName(const AstNode* property, bool allow_identifier) {
  if (!property) return nullptr;
  if (property->kind == AST_LITERAL && property->literal.literal_kind == LIT_STRING) return property->literal.text;
  if (allow_identifier && property->kind == AST_IDENTIFIER) return property->identifier.name;
  return nullptr;
}

void Emit(Chunk* chunk, uint8_t byte) { EmitByte(chunk, byte); }

bool IsBinaryPlus(const AstNode* node) {
  return node && node->kind == AST_BINARY && node->binary.op == TOKEN_PLUS;
}

// Reads node->binary without a check, so callers test IsBinaryPlus first.
bool BothStringLike(const AstNode* node) {
  return node->binary.left && node->binary.right && IsStringLikeType(node->binary.left->type) &&
         IsStringLikeType(node->binary.right->type);
}

// Counts the leaves of a tree of string additions, recursing on the left and looping on the right.
// `a + b + c` is (a + b) + c: the left part gives 2, the loop moves on to c, and the final + 1
// makes 3. A node that is no such addition counts as 1.
int32_t CountConcatOperands(const AstNode* node) {
  int32_t total = 0;
  while (IsBinaryPlus(node) && BothStringLike(node)) {
    total += CountConcatOperands(node->binary.left);
    node = node->binary.right;
  }
  return total + 1;
}

// Walks exactly as CountConcatOperands does, so `out` receives the operands in source order.
// `count` keeps rising past MAX_CONCAT_N while storing stops, which keeps the array in bounds.
void CollectConcatOperands(AstNode* node, AstNode** out, int32_t* count) {
  while (IsBinaryPlus(node) && BothStringLike(node)) {
    CollectConcatOperands(node->binary.left, out, count);
    node = node->binary.right;
  }
  if (*count < MAX_CONCAT_N) out[*count] = node;
  (*count)++;
}

// The int literal in -128..127 (the immediate of ARITH_IMM8 forms).
bool ReadI8Literal(const AstNode* node, int64_t* out) {
  int64_t v = 0;
  if (!ReadIntLiteral(node, &v) || v < -128 || v > 127) return false;
  *out = v;
  return true;
}

// Accepts 0 to 255, what the one-byte index operand of the _LC instructions can hold.
bool ReadByteLiteral(const AstNode* node, int64_t* out) {
  int64_t v = 0;
  if (!ReadIntLiteral(node, &v) || v < 0 || v > 255) return false;
  *out = v;
  return true;
}

bool IsNilLiteral(const AstNode* node) {
  return node && node->kind == AST_LITERAL && node->literal.literal_kind == LIT_NIL;
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------------

const BinaryOperatorInfo* FindBinaryOperator(uint32_t token) {
  for (const BinaryOperatorInfo& info : kOperators)
    if (info.token == token) return &info;
  return nullptr;
}

const BinaryOperatorInfo* FindCompoundOperator(uint32_t compound_token) {
  // Without this test the sentinel would match the first row that has no assignment form, `==`.
  if (compound_token == NO_COMPOUND) return nullptr;
  for (const BinaryOperatorInfo& info : kOperators)
    if (info.compound_token == compound_token) return &info;
  return nullptr;
}

// Fails quietly, so it can be used to probe operands for a shortcut; a malformed literal is
// reported later by LiteralToValue, when the node itself is compiled.
bool ReadIntLiteral(const AstNode* node, int64_t* out) {
  if (!node || node->kind != AST_LITERAL || node->literal.literal_kind != LIT_INT || !node->literal.text)
    return false;
  return ParseIntLiteral(node->literal.text, out) == 1;
}

// Negative means the node cannot be addressed as a local, and callers then fall back to pushing
// its value.
int32_t LiveLocalSlot(const AstNode* node, const LocalScope* scope) {
  if (!node || node->kind != AST_IDENTIFIER) return -1;
  return ResolveLocal(scope, node->identifier.name);
}

// Slots 0 to 3 take one byte, which relies on the four opcodes from OP_GET_LOCAL0 being
// consecutive: slot 2 emits OP_GET_LOCAL0 + 2. Other slots take two bytes, and the slot has to fit
// in the second.
void EmitGetLocal(Chunk* chunk, int32_t slot) {
  if (slot >= 0 && slot <= 3) {
    Emit(chunk, static_cast<uint8_t>(OP_GET_LOCAL0 + slot));
  } else {
    Emit(chunk, OP_GET_LOCAL);
    Emit(chunk, static_cast<uint8_t>(slot));
  }
}

// The caller has to release the result or hand it on. On bad input the result is nil; for a
// malformed integer or an unknown kind the error flag is set too, so nil alone does not show a
// failure.
Value LiteralToValue(const AstNode* literal) {
  if (!literal || literal->kind != AST_LITERAL) {
    std::printf("[Compiler] Convert literal called on non-literal on line %d.\n",
                literal ? static_cast<int>(literal->line) : 0);
    return NilValue();
  }
  const char* text = literal->literal.text;
  switch (literal->literal.literal_kind) {
    case LIT_NIL:
      return NilValue();
    case LIT_STRING:
      return MakeStringCopy(text ? text : "");
    case LIT_INT: {
      int64_t n = 0;
      if (!text || ParseIntLiteral(text, &n) != 1) {
        LogError("[Compiler] Invalid integer literal '%s' on line %d.\n", text ? text : "",
                 static_cast<int>(literal->line));
        FlagCompileError();
        return NilValue();
      }
      return MakeInt(n);
    }
    case LIT_FLOAT:
      return MakeFloat(ParseFloatLiteral(text));
    case LIT_CHAR:
      return MakeChar(text ? DecodeUtf8(text) : 0);
    case LIT_BOOL:
      // Any text other than "true", a missing one included, yields false.
      return MakeBool(text && std::strcmp(text, "true") == 0);
    default:
      LogError("[Compiler] Unknown literal type on line %d.\n", static_cast<int>(literal->line));
      FlagCompileError();
      return NilValue();
  }
}

// Follows the chain to its leftmost object, so `a.b.c` is judged by `a`. Member and call lookups
// need this because a local or a field of `this` must win over a module of the same name. A chain
// that starts with anything but an identifier, such as an index expression, gives 0.
int IsLocalRooted(const AstNode* expression, const LocalScope* scope) {
  const AstNode* node = expression;
  while (node && node->kind == AST_MEMBER) node = node->member.object;
  if (!node || node->kind != AST_IDENTIFIER) return 0;
  NameKind kind = ResolveNameKind(node->identifier.name, scope, nullptr);
  return kind == NAME_LOCAL || kind == NAME_THIS_FIELD || kind == NAME_THIS_MEMBER;
}

// Fails for a chain with a computed link, more than MAX_DOTTED_LINKS links or a root that is not
// an identifier. A name too long for the buffer is cut to size - 1 characters and still succeeds.
int DottedMemberName(const AstNode* expression, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  const char* parts[MAX_DOTTED_LINKS + 1];
  int32_t links = 0;
  const AstNode* node = expression;
  while (node && node->kind == AST_MEMBER) {
    if (links == MAX_DOTTED_LINKS) return 0;
    const char* name = PropertyName(node->member.property, true);
    if (!name) return 0;
    // Links are met from the outside in: `a.b.c` stores "c", then "b". The loop further down
    // therefore runs backwards to write "a.b.c".
    parts[links++] = name;
    node = node->member.object;
  }
  if (!node || node->kind != AST_IDENTIFIER || !node->identifier.name) return 0;
  uint32_t length = 0;
  auto append = [&](const char* text) {
    for (const char* p = text; *p && length + 1 < size; p++) buffer[length++] = *p;
  };
  append(node->identifier.name);
  for (int32_t i = links - 1; i >= 0; i--) {
    append(".");
    append(parts[i]);
  }
  buffer[length] = '\0';
  return 1;
}

// Splits the dotted name at its first dot, so "m.x.y" looks for entry "x.y" in module "m". A 0 has
// two meanings: not a built-in module, with no error, or a known module without that entry, with
// the error flag set. Callers must test the flag before trying anything else.
int ResolveBuiltinMember(const AstNode* expression, int32_t* module_index, int32_t* function_index) {
  char name[DOTTED_NAME_BYTES];
  if (!DottedMemberName(expression, name, sizeof name)) return 0;
  char* dot = std::strchr(name, '.');
  if (!dot) return 0;
  *dot = '\0';
  const char* rest = dot + 1;
  int32_t module = FindModuleIndex(name);
  // Stays silent, since the name may still belong to a host module or be an ordinary object.
  if (module < 0) return 0;
  int32_t entry = FindBuiltinIndex(module, rest);
  if (entry < 0) {
    const BuiltinModule* m = BuiltinModuleTable[module];
    LogError("Built-in property '%s' not found in module '%s'. ", rest, m && m->name ? m->name : name);
    std::printf("Members exported: ");
    if (m) {
      for (uint64_t i = 0; i < m->count; i++) std::printf("%s%s", i ? ", " : "", m->names[i] ? m->names[i] : "");
    }
    std::printf("\n");
    FlagCompileError();
    return 0;
  }
  if (module_index) *module_index = module;
  if (function_index) *function_index = entry;
  return 1;
}

// Works like ResolveBuiltinMember, with the same double meaning of 0, but yields name hashes
// instead of table indexes, so the emitted code does not depend on the position of a module or
// function.
int ResolveHostMember(const AstNode* expression, uint32_t* module_id, uint32_t* function_id) {
  // Skips building the name when no host module is registered.
  if (HostModuleCount() == 0) return 0;
  char name[DOTTED_NAME_BYTES];
  if (!DottedMemberName(expression, name, sizeof name)) return 0;
  char* dot = std::strchr(name, '.');
  if (!dot) return 0;
  *dot = '\0';
  const char* rest = dot + 1;
  HostModule* module = FindHostModule(name);
  if (!module) return 0;
  int32_t index = FindHostFunctionIndex(module, rest);
  if (index < 0) {
    LogError("Host property '%s' not found in module '%s'. Exports: ", rest, module->name);
    for (uint32_t i = 0; i < module->count; i++)
      std::printf("%s%s", module->function_names[i], i + 1 < module->count ? ", " : "\n");
    FlagCompileError();
    return 0;
  }
  if (module_id) *module_id = module->name_hash;
  if (function_id) *function_id = module->function_hashes[index];
  return 1;
}

// Handles `a * b + c` where all three are locals and the sum is typed int. The result goes into a
// new temporary local, not onto the stack, and its slot is returned; a caller that needs the value
// on the stack must load it. -1 means no match or an error.
int32_t EmitFusedMultiplyAdd(const AstNode* expression, Chunk* chunk, LocalScope* scope) {
  if (CompileErrorFlag || !expression || !IsBinaryPlus(expression) || expression->type != TYPE_INT) return -1;
  const AstNode* product = expression->binary.left;
  const AstNode* addend = expression->binary.right;
  // The product may stand on either side, so `c + a * b` is tried with the roles swapped. If both
  // sides are products, the left one is taken, and the match fails below because the other is not
  // a local.
  if (!(product && product->kind == AST_BINARY && product->binary.op == TOKEN_STAR)) {
    product = expression->binary.right;
    addend = expression->binary.left;
  }
  if (!(product && product->kind == AST_BINARY && product->binary.op == TOKEN_STAR)) return -1;
  int32_t a = LiveLocalSlot(product->binary.left, scope);
  int32_t b = LiveLocalSlot(product->binary.right, scope);
  int32_t c = LiveLocalSlot(addend, scope);
  // Tested before a temporary is taken, so a failed match uses up no slot.
  if (a < 0 || b < 0 || c < 0) return -1;
  int32_t temp = NewTempLocal(scope);
  if (CompileErrorFlag) return -1;
  scope->temporary[temp] = 1;
  Emit(chunk, OP_ARITH_FMA_LLL);
  Emit(chunk, static_cast<uint8_t>(temp));
  Emit(chunk, static_cast<uint8_t>(a));
  Emit(chunk, static_cast<uint8_t>(b));
  Emit(chunk, static_cast<uint8_t>(c));
  return temp;
}

// ---- Node compilers -----------------------------------------------------------------

void CompileLiteral(AstNode* node, Chunk* chunk, LocalScope*, JumpContext*, const char*) {
  if (!node->literal.text) {
    Emit(chunk, OP_NIL);
    return;
  }
  Value v = LiteralToValue(node);
  // The literal was malformed and is already reported; the placeholder value is released and
  // nothing is emitted.
  if (CompileErrorFlag) {
    ReleaseValue(v);
    return;
  }
  if (IsInt(v)) {
    int64_t n = ValueToInt(v);
    // The narrowest encoding that holds the integer wins: 100 takes one operand byte, 1000 two,
    // 100000 four, and anything wider goes to the constant pool. Operands are two's complement, so
    // -1 is written as FF.
    if (n >= -128 && n <= 127) {
      ReleaseValue(v);
      Emit(chunk, OP_IMM8);
      Emit(chunk, static_cast<uint8_t>(static_cast<int8_t>(n)));
      return;
    }
    if (n >= -32768 && n <= 32767) {
      ReleaseValue(v);
      Emit(chunk, OP_IMM16);
      EmitU16(chunk, static_cast<uint16_t>(static_cast<int16_t>(n)));
      return;
    }
    if (n >= INT32_MIN && n <= INT32_MAX) {
      ReleaseValue(v);
      Emit(chunk, OP_IMM32);
      EmitU32(chunk, static_cast<uint32_t>(static_cast<int32_t>(n)));
      return;
    }
  } else if (IsChar(v)) {
    Emit(chunk, OP_IMM_CHAR);
    EmitU32(chunk, ValueToChar(v));
    return;
  } else if (IsBool(v)) {
    Emit(chunk, v == VALUE_TRUE ? OP_TRUE : OP_FALSE);
    return;
  }
  // Strings, floats and integers beyond 32 bits arrive here. The value is handed to the chunk's
  // pool, so unlike the immediate paths this one does not release it.
  uint16_t index = AddConstant(chunk, v);
  Emit(chunk, OP_CONSTANT);
  EmitU16(chunk, index);
}

void CompileIdentifier(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext*, const char*) {
  const char* name = node->identifier.name;
  // `this` and `super` can arrive as plain identifiers and are caught before name resolution,
  // which would treat them as ordinary names.
  if (name && std::strcmp(name, "this") == 0) {
    Emit(chunk, OP_GET_LOCAL0);
    return;
  }
  if (name && std::strcmp(name, "super") == 0) {
    Emit(chunk, OP_SUPER);
    return;
  }
  int32_t slot = -1;
  NameKind kind = ResolveNameKind(name, scope, &slot);
  switch (kind) {
    case NAME_LOCAL:
      EmitGetLocal(chunk, slot);
      return;
    // A bare name that resolves to a member of the enclosing class reads as if written
    // `this.name`, without pushing the receiver first.
    case NAME_THIS_FIELD:
    case NAME_THIS_MEMBER:
      Emit(chunk, OP_GET_THIS_PROP);
      EmitNameConstant(chunk, name);
      return;
    case NAME_CLASS:
    case NAME_GLOBAL:
      Emit(chunk, OP_GET_GLOBAL);
      EmitNameConstant(chunk, name);
      return;
  }
}

// Slot 0 holds the receiver inside a method.
void CompileThis(AstNode*, Chunk* chunk, LocalScope*, JumpContext*, const char*) { Emit(chunk, OP_GET_LOCAL0); }

// Tries the forms from the most specific to the most general: optional link, built-in entry, host
// function, property of `this`, property of a local, and last any object pushed on the stack.
// Built-ins come before host modules, so they win when names collide.
void CompileMember(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  AstNode* object = node->member.object;
  // Only a string literal counts as a property name here, whereas the dotted-name lookup also
  // accepts an identifier.
  const char* property = PropertyName(node->member.property, false);
  auto invalid = [&]() {
    LogError("[Compiler] Line: %d - member access invalid type RHS.\n", static_cast<int>(node->line));
    FlagCompileError();
  };
  if (node->member.optional) {
    // The chain step works on the object just pushed, so it must stand between the object and the
    // property read. That is also why an optional link does not use the forms that skip the push.
    CompileNode(object, chunk, scope, context, file_name);
    EmitOptionalChainStep(chunk);
    if (!property) return invalid();
    Emit(chunk, OP_GET_PROPERTY);
    EmitNameConstant(chunk, property);
    return;
  }
  if (!IsLocalRooted(node, scope)) {
    int32_t module = 0, function = 0;
    if (ResolveBuiltinMember(node, &module, &function)) {
      Emit(chunk, OP_PUSH_BUILTIN);
      Emit(chunk, static_cast<uint8_t>(module));
      Emit(chunk, static_cast<uint8_t>(function));
      return;
    }
    // The lookup may have found the module but not the member. Going on would emit code for a name
    // already reported as wrong.
    if (CompileErrorFlag) return;
    uint32_t module_id = 0, function_id = 0;
    if (ResolveHostMember(node, &module_id, &function_id)) {
      Emit(chunk, OP_PUSH_HOST);
      EmitU32(chunk, module_id);
      EmitU32(chunk, function_id);
      chunk->has_host_calls = 1;
      return;
    }
    if (CompileErrorFlag) return;
  }
  if (property && IsIdentifier(object, "this") && ScopeHasThis(scope)) {
    Emit(chunk, OP_GET_THIS_PROP);
    EmitNameConstant(chunk, property);
    return;
  }
  int32_t slot = LiveLocalSlot(object, scope);
  // Reads straight from the slot, which saves pushing the object.
  if (property && slot >= 0) {
    Emit(chunk, OP_GET_LOCAL_PROP);
    Emit(chunk, static_cast<uint8_t>(slot));
    EmitNameConstant(chunk, property);
    return;
  }
  CompileNode(object, chunk, scope, context, file_name);
  if (!property) return invalid();
  Emit(chunk, OP_GET_PROPERTY);
  EmitNameConstant(chunk, property);
}

// Picks an instruction by where the object and index live. An object that is not a local takes the
// general form. For a local, the suffixes tell how the index is supplied: LC as a literal byte, LL
// from a second local, LI from the stack.
void CompileIndex(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  AstNode* object = node->index.object;
  AstNode* index = node->index.index;
  if (node->index.optional) {
    CompileNode(object, chunk, scope, context, file_name);
    EmitOptionalChainStep(chunk);
    CompileNode(index, chunk, scope, context, file_name);
    Emit(chunk, OP_GET_INDEX);
    return;
  }
  int32_t s = LiveLocalSlot(object, scope);
  if (s < 0) {
    CompileNode(object, chunk, scope, context, file_name);
    CompileNode(index, chunk, scope, context, file_name);
    Emit(chunk, OP_GET_INDEX);
    return;
  }
  bool block = object->type == TYPE_BLOCK;
  int64_t literal = 0;
  // `arr[7]` on a local array becomes OP_GET_ARR_LC with the slot and 7. `arr[300]` does not fit
  // the byte and goes on to the later forms, ending with the index on the stack.
  if (block ? ReadByteLiteral(index, &literal) : (IsArrayLikeType(object->type) && ReadByteLiteral(index, &literal))) {
    Emit(chunk, block ? OP_GET_BLK_LC : OP_GET_ARR_LC);
    Emit(chunk, static_cast<uint8_t>(s));
    Emit(chunk, static_cast<uint8_t>(literal));
    return;
  }
  uint8_t by_local = block ? OP_GET_BLK_LL : OP_GET_ARR_LL;
  int32_t i = LiveLocalSlot(index, scope);
  // The index must be typed int, since a local of another type may hold a key that the integer
  // forms are not meant for.
  if (i >= 0 && index->type == TYPE_INT) {
    Emit(chunk, by_local);
    Emit(chunk, static_cast<uint8_t>(s));
    Emit(chunk, static_cast<uint8_t>(i));
    return;
  }
  // Covers an index like `y * w + x`: the sum lands in a temporary local, which the two-local form
  // then reads without touching the stack.
  int32_t temp = EmitFusedMultiplyAdd(index, chunk, scope);
  if (temp >= 0) {
    Emit(chunk, by_local);
    Emit(chunk, static_cast<uint8_t>(s));
    Emit(chunk, static_cast<uint8_t>(temp));
    return;
  }
  // By now just the index needs the stack; the object is still addressed by slot, written after
  // whichever opcode is chosen.
  CompileNode(index, chunk, scope, context, file_name);
  if (index && index->type == TYPE_INT) {
    Emit(chunk, block ? OP_GET_BLK_LI : OP_GET_ARR_LI);
  } else {
    Emit(chunk, OP_GET_INDEX_LOCAL);
  }
  Emit(chunk, static_cast<uint8_t>(s));
}

void CompileUnary(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  uint32_t op = node->unary.op;
  if (op == TOKEN_PLUS_PLUS || op == TOKEN_MINUS_MINUS) {
    LogError("[Compiler] ++/-- cannot be used as a value (line %d). Use a separate statement, or 'x += 1'.\n",
             static_cast<int>(node->line));
    FlagCompileError();
    return;
  }
  // Chosen before the operand is compiled, so an unknown operator emits nothing.
  uint8_t opcode;
  switch (op) {
    case TOKEN_MINUS: opcode = OP_NEG; break;
    case TOKEN_BANG: opcode = OP_NOT; break;
    case TOKEN_TILDE: opcode = OP_BITNOT; break;
    default:
      LogError("[Compiler] Unknown unary: %d on line %d\n", static_cast<int>(op), static_cast<int>(node->line));
      FlagCompileError();
      return;
  }
  CompileNode(node->unary.operand, chunk, scope, context, file_name);
  Emit(chunk, opcode);
}

// Operators with their own control flow or operand order come first, then the shortened forms,
// then the generic pair of operands and opcode. The order matters: string additions must be taken
// out before the arithmetic shortcuts see them.
void CompileBinary(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  AstNode* left = node->binary.left;
  AstNode* right = node->binary.right;
  uint32_t op = node->binary.op;

  // The conditional jump consumes the left value. If it decides the result, the constant false or
  // true is pushed in its place; otherwise the right operand's own value is the result, not
  // converted to bool.
  if (op == TOKEN_AND || op == TOKEN_OR) {
    CompileNode(left, chunk, scope, context, file_name);
    uint32_t to_short = EmitJump(chunk, op == TOKEN_AND ? OP_JUMP_IF_FALSE : OP_JUMP_IF_TRUE);
    CompileNode(right, chunk, scope, context, file_name);
    uint32_t to_end = EmitJump(chunk, OP_JUMP);
    PatchJump(chunk, to_short);
    Emit(chunk, op == TOKEN_AND ? OP_FALSE : OP_TRUE);
    PatchJump(chunk, to_end);
    return;
  }
  if (op == TOKEN_NIL_COALESCE) {
    CompileNode(left, chunk, scope, context, file_name);
    // The copy is spent on the nil test, and the jump consumes the test's result. For a non-nil
    // left value the jump is taken and the original stays as the result; for nil it is popped and
    // the right side is evaluated instead.
    Emit(chunk, OP_DUP);
    Emit(chunk, OP_IS_NIL);
    uint32_t to_end = EmitJump(chunk, OP_JUMP_IF_FALSE);
    Emit(chunk, OP_POP);
    CompileNode(right, chunk, scope, context, file_name);
    PatchJump(chunk, to_end);
    return;
  }
  if (op == TOKEN_IN) {
    // OP_HAS_KEY expects the container below and the key on top, so the right operand is evaluated
    // before the left.
    CompileNode(right, chunk, scope, context, file_name);
    CompileNode(left, chunk, scope, context, file_name);
    Emit(chunk, OP_HAS_KEY);
    return;
  }
  if (op == TOKEN_IS) {
    // The subject below, the class on top, as a switch case pushes them:
    // with two classes CMP_IS asks whether the lower one derives from the
    // upper one, so `Dog is Animal` holds and `Animal is Dog` does not.
    CompileNode(left, chunk, scope, context, file_name);
    CompileNode(right, chunk, scope, context, file_name);
    Emit(chunk, OP_CMP_IS);
    return;
  }
  if (op == TOKEN_EQUAL_EQUAL || op == TOKEN_BANG_EQUAL) {
    // Only the side that is not a nil literal is compiled. For `nil == nil` the right one is
    // dropped and the left is tested, which gives true.
    AstNode* other = IsNilLiteral(right) ? left : IsNilLiteral(left) ? right : nullptr;
    if (other) {
      CompileNode(other, chunk, scope, context, file_name);
      Emit(chunk, op == TOKEN_EQUAL_EQUAL ? OP_IS_NIL : OP_IS_NOT_NIL);
      return;
    }
  }
  bool strings = left && right && IsStringLikeType(left->type) && IsStringLikeType(right->type);
  if (op == TOKEN_PLUS && strings) {
    int32_t n = CountConcatOperands(node);
    // A chain of suitable length pushes all its operands and joins them once. Outside the limits
    // the generic path compiles both sides separately, and the left part gets its own try: a
    // left-leaning chain of MAX_CONCAT_N + 1 strings becomes one joined group and a final
    // OP_CONCAT.
    if (n >= MIN_CONCAT_N && n <= MAX_CONCAT_N) {
      AstNode* operands[MAX_CONCAT_N];
      int32_t count = 0;
      CollectConcatOperands(node, operands, &count);
      for (int32_t i = 0; i < count; i++) CompileNode(operands[i], chunk, scope, context, file_name);
      Emit(chunk, OP_CONCAT_N);
      Emit(chunk, static_cast<uint8_t>(count));
      return;
    }
  }
  const BinaryOperatorInfo* info = FindBinaryOperator(op);
  if (OptimizeOn() && info && info->arith_code >= 0) {
    int64_t imm = 0;
    // With the left operand in slot 4, `x - 5` becomes OP_ARITH_L_IMM8, 4, 1, 5: slot, operator
    // code, immediate. If the left side is not a local it is pushed first and the slot byte is
    // absent.
    if (ReadI8Literal(right, &imm) && (imm >= 0 || info->negative_immediate)) {
      int32_t slot = LiveLocalSlot(left, scope);
      if (slot >= 0) {
        Emit(chunk, OP_ARITH_L_IMM8);
        Emit(chunk, static_cast<uint8_t>(slot));
      } else {
        CompileNode(left, chunk, scope, context, file_name);
        Emit(chunk, OP_ARITH_IMM8);
      }
      Emit(chunk, static_cast<uint8_t>(info->arith_code));
      Emit(chunk, static_cast<uint8_t>(static_cast<int8_t>(imm)));
      return;
    }
    int32_t l = LiveLocalSlot(left, scope);
    int32_t r = LiveLocalSlot(right, scope);
    // Two strings are kept out because they need OP_CONCAT, not the arithmetic add. The operand
    // order is left slot, operator code, right slot.
    if (l >= 0 && r >= 0 && !(op == TOKEN_PLUS && strings)) {
      Emit(chunk, OP_ARITH_LL_PUSH);
      Emit(chunk, static_cast<uint8_t>(l));
      Emit(chunk, static_cast<uint8_t>(info->arith_code));
      Emit(chunk, static_cast<uint8_t>(r));
      return;
    }
  }
  if (OptimizeOn() && op == TOKEN_PLUS) {
    int32_t temp = EmitFusedMultiplyAdd(node, chunk, scope);
    if (temp >= 0) {
      // The fused instruction leaves its result in a local, while an expression must leave it on
      // the stack, hence this load.
      Emit(chunk, OP_GET_LOCAL);
      Emit(chunk, static_cast<uint8_t>(temp));
      return;
    }
  }
  if (!info) {
    LogError("[Compiler] Unknown binary operator %d on line %d\n", static_cast<int>(op),
             static_cast<int>(node->line));
    FlagCompileError();
    return;
  }
  CompileNode(left, chunk, scope, context, file_name);
  CompileNode(right, chunk, scope, context, file_name);
  // The choice between joining and adding rests on the static types: unless both sides are known
  // to be string-like, OP_ADD is emitted.
  Emit(chunk, op == TOKEN_PLUS && strings ? static_cast<uint8_t>(OP_CONCAT) : info->opcode);
}

void CompileCast(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  CompileNode(node->cast.operand, chunk, scope, context, file_name);
  switch (node->cast.target_type) {
    case TYPE_CHAR: Emit(chunk, OP_TO_CHAR); break;
    case TYPE_FLOAT: Emit(chunk, OP_TO_FLOAT); break;
    case TYPE_INT: Emit(chunk, OP_TO_INT); break;
    case TYPE_STRING: Emit(chunk, OP_TO_STRING); break;
    case TYPE_BOOL:
      // Two negations turn a value into the bool of its truthiness. Target types without a case
      // emit nothing and leave the operand as it is.
      Emit(chunk, OP_NOT);
      Emit(chunk, OP_NOT);
      break;
    default: break;
  }
}

void CompileTernary(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  AstNode* cond = node->ternary.cond;
  // Collects the jumps taken when the condition fails. A condition built from `!`, `&&` or `||`
  // can need several, one for each place where its outcome is settled.
  JumpList exits = {};
  bool short_circuit = cond && ((cond->kind == AST_UNARY && cond->unary.op == TOKEN_BANG) ||
                                (cond->kind == AST_BINARY && (cond->binary.op == TOKEN_AND || cond->binary.op == TOKEN_OR)));
  // The condition compiler is reached through a function pointer that may be unset; then the
  // condition is evaluated to a value and tested by a single jump.
  if (short_circuit && g_compile_cond_jump_false) {
    g_compile_cond_jump_false(cond, chunk, scope, context, file_name, &exits);
  } else {
    CompileNode(cond, chunk, scope, context, file_name);
    PushJumpList(&exits, EmitJump(chunk, OP_JUMP_IF_FALSE));
  }
  CompileNode(node->ternary.then_expr, chunk, scope, context, file_name);
  uint32_t to_end = EmitJump(chunk, OP_JUMP);
  // Patched after the jump that ends the first branch, so a failed condition lands at the start of
  // the second. After an error the code is thrown away, so patching is skipped, but the list is
  // still freed.
  if (!CompileErrorFlag)
    for (uint32_t i = 0; i < exits.count; i++) PatchJump(chunk, exits.data[i]);
  FreeJumpList(&exits);
  CompileNode(node->ternary.else_expr, chunk, scope, context, file_name);
  if (!CompileErrorFlag) PatchJump(chunk, to_end);
}

void CompileObjectLiteral(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context,
                          const char* file_name) {
  int32_t count = node->object_literal.count;
  // Checked before anything is emitted, because the count is written as 16 bits and a larger one
  // would be cut.
  if (count > MAX_LITERAL_ITEMS) {
    LogError("[Compiler] Object literal with %d entries on line %d; at most %d fit one literal.\n",
             static_cast<int>(count), static_cast<int>(node->line), static_cast<int>(MAX_LITERAL_ITEMS));
    FlagCompileError();
    return;
  }
  // Each entry pushes its key and then its value, in source order, so OP_BUILD_OBJECT finds
  // `count` pairs on the stack.
  for (int32_t i = 0; i < count; i++) {
    const ObjectEntry& entry = node->object_literal.entries[i];
    Emit(chunk, OP_CONSTANT);
    EmitNameConstant(chunk, entry.key);
    CompileNode(entry.value, chunk, scope, context, file_name);
  }
  Emit(chunk, OP_BUILD_OBJECT);
  EmitU16(chunk, static_cast<uint16_t>(count));
}

void CompileArrayLiteral(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context,
                         const char* file_name) {
  int32_t count = node->array_literal.count;
  if (count > MAX_LITERAL_ITEMS) {
    LogError("[Compiler] Array literal with %d items on line %d; at most %d fit one literal.\n",
             static_cast<int>(count), static_cast<int>(node->line), static_cast<int>(MAX_LITERAL_ITEMS));
    FlagCompileError();
    return;
  }
  // Items are pushed last to first, so `[a, b, c]` leaves a on top. It also means the item
  // expressions are evaluated from right to left.
  for (int32_t i = count - 1; i >= 0; i--) CompileNode(node->array_literal.items[i], chunk, scope, context, file_name);
  Emit(chunk, OP_BUILD_ARRAY);
  EmitU16(chunk, static_cast<uint16_t>(count));
  // The array's static type travels with the instruction as 16 bits, with bit 0x40 cleared.
  EmitU16(chunk, static_cast<uint16_t>(node->type & 0xFFBFu));
}

void CompileGuard(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  CompileNode(node->guard.operand, chunk, scope, context, file_name);
  Emit(chunk, OP_GUARD);
}

void CompileYield(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  // OP_YIELD needs one value on the stack, so a bare `yield` supplies nil.
  if (node->yield.value) {
    CompileNode(node->yield.value, chunk, scope, context, file_name);
  } else {
    Emit(chunk, OP_NIL);
  }
  Emit(chunk, OP_YIELD);
  // `yield` only occurs as a statement, and the value the fiber is resumed
  // with takes the yielded value's place: nothing uses it, so drop it, or a
  // yield inside a loop would grow the stack on every iteration.
  Emit(chunk, OP_POP);
}

// The operand is evaluated in full first, so that OP_AWAIT finds its value on top of the stack.
void CompileAwait(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  CompileNode(node->await.operand, chunk, scope, context, file_name);
  Emit(chunk, OP_AWAIT);
}

}  // namespace kestro
