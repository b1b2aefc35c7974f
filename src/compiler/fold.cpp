// The constant folder: evaluates operators on literals with the runtime's
// own operator and comparison functions (so a folded result is what the
// running program would have computed), applies the algebraic identities
// that cannot change a result, propagates top-level, class and local
// constants, turns enums into object constants, resolves conditionals and
// switches on literals, unrolls short `in` tests and refines the inferred
// types of numeric expressions.
#include "compiler/fold.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/compare.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/operators.h"
#include "core/options.h"
#include "core/string.h"
#include "core/value.h"
#include "frontend/lexer.h"
#include "frontend/token.h"

namespace kestro {

namespace {

// ---- Growable lists ------------------------------------------------------------

template <typename T>
bool Grow(T** data, int32_t* capacity, int32_t count, int32_t first) {
  // Room for one more element: capacity starts at `first` and then doubles, so a list begun at 8
  // goes 8, 16, 32. The caller stores the element and raises the count itself.
  if (count < *capacity) return true;
  int32_t next = *capacity ? *capacity * 2 : first;
  // The resize works on a local pointer, so the caller's pointer and capacity change together and
  // only after success.
  T* grown = *data;
  if (!ResizeAccounted(&grown, uint64_t(next) * sizeof(T))) {
    FlagCompileError();
    return false;
  }
  *data = grown;
  *capacity = next;
  return true;
}

// Takes ownership of the clone. The name stack and the constant maps only borrow clones kept here,
// and FoldConstants frees them all in one sweep after the walk, so an entry may disappear at a
// scope end without a thought for its value.
void KeepClone(FoldContext* context, AstNode* clone) {
  if (!clone) return;
  if (!Grow(&context->clones, &context->clone_capacity, context->clone_count, 8)) {
    FreeAst(clone);
    return;
  }
  context->clones[context->clone_count++] = clone;
}

// Pushes a name onto the scope stack with its own copy of the text. A null value means the name is
// declared but its value is unknown, which matters as much as a known one: it hides constants of
// the same name further out. Empty names are ignored.
void PushName(FoldContext* context, const char* name, AstNode* value) {
  if (!name || !*name) return;
  if (!Grow(&context->names, &context->name_capacity, context->name_count, 32)) return;
  char* copy = DupString(name);
  if (!copy) {
    FlagCompileError();
    return;
  }
  context->names[context->name_count++] = {copy, value};
}

// Ends a scope by popping back to a count noted earlier. Only the name texts are freed here,
// because the values belong to the clone list.
void CutNames(FoldContext* context, int32_t length) {
  while (context->name_count > length) std::free(const_cast<char*>(context->names[--context->name_count].name));
}

// The newest entry of the name, or null.
const FoldName* FindName(const FoldContext* context, const char* name) {
  if (!name) return nullptr;
  // Searching from the top makes an inner declaration win over an outer one of the same name.
  for (int32_t i = context->name_count - 1; i >= 0; i--)
    if (std::strcmp(context->names[i].name, name) == 0) return &context->names[i];
  return nullptr;
}

// A linear search by name hash alone; the names themselves are not kept in the map.
AstNode* MapFind(const FoldConstantMap* map, uint64_t hash) {
  if (!map) return nullptr;
  for (int32_t i = 0; i < map->count; i++)
    if (map->entries[i].hash == hash) return map->entries[i].value;
  return nullptr;
}

// Records a clone of the node under the hash unless the hash is present.
void MapRecord(FoldContext* context, FoldConstantMap* map, uint64_t hash, const AstNode* value) {
  // The first value recorded under a hash stays for the life of the map; later ones are dropped
  // before anything is cloned.
  if (MapFind(map, hash)) return;
  if (!Grow(&map->entries, &map->capacity, map->count, 8)) return;
  AstNode* clone = CloneAstNode(value);
  if (!clone) return;
  KeepClone(context, clone);
  map->entries[map->count++] = {hash, clone};
}

// Frees only the entry array and leaves the map empty and reusable. The values stay alive in the
// context's clone list, which matters for a class map that ends long before the walk does.
void FreeMap(FoldConstantMap* map) {
  std::free(map->entries);
  map->entries = nullptr;
  map->count = 0;
  map->capacity = 0;
}

// A stored hash of 0 means it has not been computed, so the name is hashed now. Constants are
// recorded under HashName of their name, and lookups must arrive at the same key.
uint64_t IdentifierHash(const AstNode* identifier) {
  if (identifier->identifier.name_hash) return identifier->identifier.name_hash;
  return HashName(identifier->identifier.name);
}

// ---- Literals ----------------------------------------------------------------------

bool IsLiteral(const AstNode* node) { return node && node->kind == AST_LITERAL; }

bool IsLiteralOf(const AstNode* node, uint32_t kind) {
  return IsLiteral(node) && node->literal.literal_kind == kind;
}

// The text is duplicated, so callers may pass a stack buffer or a string they free right
// afterwards.
AstNode* NewLiteral(uint32_t kind, const char* text, uint32_t type) {
  AstNode* node = NewAstNode(AST_LITERAL);
  if (!node) return nullptr;
  node->literal.literal_kind = kind;
  node->literal.text = text ? DupString(text) : nullptr;
  node->type = type;
  return node;
}

AstNode* IntLiteral(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return NewLiteral(LIT_INT, text, TYPE_INT);
}

AstNode* FloatLiteral(double value) {
  char text[40];
  // Seventeen significant digits are enough for a double to survive the trip through text
  // unchanged. A whole number prints without a point, 3.0 as "3", and it is the literal kind that
  // keeps it a float.
  std::snprintf(text, sizeof text, "%.17g", value);
  return NewLiteral(LIT_FLOAT, text, TYPE_FLOAT);
}

AstNode* BoolLiteral(bool value) { return NewLiteral(LIT_BOOL, value ? "true" : "false", TYPE_BOOL); }

// True only for an int literal whose text parses; callers treat false as "value unknown" and leave
// the node alone.
bool ReadInt(const AstNode* node, int64_t* out) {
  return IsLiteralOf(node, LIT_INT) && node->literal.text && ParseIntLiteral(node->literal.text, out) == 1;
}

bool BoolText(const AstNode* node) { return node->literal.text && std::strcmp(node->literal.text, "true") == 0; }

// The run-time value of an int, float or bool literal (a new reference), or
// the zero word for any other literal and for an int text that does not
// read.
Value NumericLiteralValue(const AstNode* node) {
  // The zero word serves as "no value" here, which is distinct from the run-time value of the int
  // 0, so callers test the word itself and not its truthiness.
  if (!IsLiteral(node)) return 0;
  switch (node->literal.literal_kind) {
    case LIT_INT: {
      int64_t n = 0;
      if (!ReadInt(node, &n)) return 0;
      return MakeInt(n);
    }
    case LIT_FLOAT: return MakeFloat(ParseFloatLiteral(node->literal.text));
    case LIT_BOOL: return MakeBool(BoolText(node));
    default: return 0;
  }
}

// The run-time value of any literal (a new reference), or the zero word
// when it cannot be read.
Value AnyLiteralValue(const AstNode* node) {
  if (!IsLiteral(node)) return 0;
  switch (node->literal.literal_kind) {
    case LIT_NIL: return NilValue();
    case LIT_STRING: return MakeStringCopy(node->literal.text ? node->literal.text : "");
    case LIT_CHAR: return MakeChar(node->literal.text ? DecodeUtf8(node->literal.text) : 0);
    default: return NumericLiteralValue(node);
  }
}

// A literal for a run-time result (int, float or bool), or null.
AstNode* LiteralOfValue(Value v) {
  // Bool is tested before int and float; a result of any other type gives null, and the expression
  // is then left for run time.
  if (IsBool(v)) return BoolLiteral(v == VALUE_TRUE);
  if (IsInt(v)) return IntLiteral(ValueToInt(v));
  if (IsFloat(v)) return FloatLiteral(FloatOf(AsObject(v)));
  return nullptr;
}

// Gives a synthesised node the source position of the node it replaces, so later messages still
// point at the original text.
void Place(AstNode* node, const AstNode* at) {
  if (!node || !at) return;
  node->line = at->line;
  node->column = at->column;
}

// 0 or 1 for a zero or one literal of the given kinds, -1 otherwise.
int IntOrBoolUnit(const AstNode* node) {
  // Lets the identities treat true as 1 and false as 0: both `x * 1` and `x * true` give a unit of
  // 1 for the right operand. Float literals such as 1.0 give -1 and so never trigger an identity.
  if (IsLiteralOf(node, LIT_BOOL)) return BoolText(node) ? 1 : 0;
  int64_t n = 0;
  if (ReadInt(node, &n) && (n == 0 || n == 1)) return static_cast<int>(n);
  return -1;
}

// True when the type is known and holds nothing but numeric bits, with the nullable bit ignored. A
// type of 0 means unknown and fails.
bool IsNumericOnly(uint32_t type) {
  uint32_t t = type & ~TYPE_NULLABLE;
  return t != 0 && (t & ~TYPE_NUMERIC) == 0;
}

// ---- Walks -------------------------------------------------------------------------

struct FoldWalk {
  // The state handed through the child visitor's untyped data pointer; depth is already that of
  // the children.
  FoldContext* context;
  int32_t depth;
};

// Writes the returned node back into the parent's slot. Folding may free the node it was given, so
// every caller of FoldNode has to store the result this way.
void FoldSlot(AstNode** slot, void* data) {
  FoldWalk* walk = static_cast<FoldWalk*>(data);
  *slot = FoldNode(walk->context, *slot, walk->depth);
}

// Folds what lies below the node but never the node itself. FoldNode relies on this for assignment
// targets, where replacing the node would destroy the place being written to.
void FoldChildren(FoldContext* context, AstNode* node, int32_t depth) {
  if (!node) return;
  FoldWalk walk = {context, depth + 1};
  ForEachAstChildSlot(node, FoldSlot, &walk);
}

// Every name declared anywhere below: let, const and iter variables, both
// foreach variables, catch variables and nested functions' parameters.
void CollectShadowingNames(FoldContext* context, AstNode* node) {
  // Run on a whole function body before any of it is folded. Pushing every name with a null value
  // hides outer constants throughout the function, even above the inner declaration, and gives
  // RecordLocalConstant the counts it needs to spot a name declared twice.
  if (!node) return;
  switch (node->kind) {
    case AST_LET: PushName(context, node->let.name, nullptr); break;
    case AST_CONST: PushName(context, node->const_.name, nullptr); break;
    case AST_ITER: PushName(context, node->iter.var_name, nullptr); break;
    case AST_FOREACH:
      PushName(context, node->foreach.var_name, nullptr);
      PushName(context, node->foreach.second_var_name, nullptr);
      break;
    case AST_TRY: PushName(context, node->try_.catch_var, nullptr); break;
    case AST_FUNCTION:
      for (int32_t i = 0; i < node->function.param_count; i++)
        PushName(context, node->function.param_names[i], nullptr);
      break;
    default: break;
  }
  // The walk also enters nested functions, so a name that only an inner function declares still
  // counts as declared in the outer one. That costs some folding but never confuses two variables.
  ForEachAstChild(
      node, [](AstNode* child, void* data) { CollectShadowingNames(static_cast<FoldContext*>(data), child); },
      context);
}

// Counts entries from the current function's start on the name stack; entries of enclosing
// functions and classes lie below it.
int32_t CountNameInFunction(const FoldContext* context, const char* name) {
  int32_t count = 0;
  for (int32_t i = context->function_start; i < context->name_count; i++)
    if (std::strcmp(context->names[i].name, name) == 0) count++;
  return count;
}

// Makes a local's literal value visible to the code after its declaration. Works only inside a
// function with the optimise option on; string literals are not propagated.
void RecordLocalConstant(FoldContext* context, const char* name, const AstNode* value) {
  if (!context->optimize || context->function_depth == 0 || !name || !IsLiteral(value)) return;
  if (value->literal.literal_kind == LIT_STRING) return;
  // Exactly one entry means the name was declared once in the whole function, by the placeholder
  // from CollectShadowingNames. With `let n = 1` in one block and `let n = 2` in another the count
  // is 2 and neither is propagated. A parameter of the same name blocks it too.
  if (CountNameInFunction(context, name) != 1) return;
  AstNode* clone = CloneAstNode(value);
  if (!clone) return;
  KeepClone(context, clone);
  // The valued entry goes above the placeholder and wins the lookup until FoldBlock cuts it off at
  // the end of the block, after which the placeholder hides outer constants again.
  PushName(context, name, clone);
}

// True for a non-empty object literal in which every entry has a key and a literal value; one
// computed entry disqualifies the whole object.
bool IsObjectOfLiterals(const AstNode* node) {
  if (!node || node->kind != AST_OBJECT_LITERAL || node->object_literal.count < 1) return false;
  for (int32_t i = 0; i < node->object_literal.count; i++) {
    const ObjectEntry& e = node->object_literal.entries[i];
    if (!e.key || !IsLiteral(e.value)) return false;
  }
  return true;
}

// Files a constant declared outside functions. A literal goes to the innermost class's map while a
// class is being folded, else to the global map; an object of literals is kept only at top level,
// for FoldMember. Unlike local constants this does not depend on the optimise option.
void RecordGlobalConstant(FoldContext* context, const AstNode* node) {
  if (context->function_depth > 0 || !node->const_.name) return;
  const AstNode* value = node->const_.value;
  uint64_t hash = HashName(node->const_.name);
  if (IsLiteral(value)) {
    MapRecord(context, context->class_constants ? context->class_constants : &context->global_constants, hash,
              value);
  } else if (!context->class_constants && IsObjectOfLiterals(value)) {
    MapRecord(context, &context->object_constants, hash, value);
  }
}

// ---- Rewrites ------------------------------------------------------------------------

AstNode* FoldIdentifier(FoldContext* context, AstNode* node) {
  const char* name = node->identifier.name;
  if (!name) return node;
  const FoldName* entry = FindName(context, name);
  const AstNode* value = nullptr;
  // An entry on the name stack settles the matter even when its value is null: the name is then a
  // local, parameter or class member, and falling through to the maps would replace it with an
  // unrelated outer constant.
  if (entry) {
    value = entry->value;
  } else {
    uint64_t hash = IdentifierHash(node);
    // Class constants are tried first, so inside a class they hide global ones of the same name.
    value = MapFind(context->class_constants, hash);
    if (!value) value = MapFind(&context->global_constants, hash);
  }
  if (!value) return node;
  // Each use receives its own copy, because the tree frees its nodes individually and the recorded
  // clone has to serve later uses as well.
  AstNode* clone = CloneAstNode(value);
  if (!clone) return node;
  Place(clone, node);
  FreeAst(node);
  return clone;
}

// Turns `enum E { A, B }` with values 0 and 1 into the equivalent of `const E = {A: 0, B: 1}`. If
// a node or the entry array cannot be allocated, the enum is returned untouched.
AstNode* FoldEnum(FoldContext* context, AstNode* node) {
  const AstEnumFields& e = node->enum_;
  AstNode* object = NewAstNode(AST_OBJECT_LITERAL);
  AstNode* constant = NewAstNode(AST_CONST);
  if (!object || !constant) {
    FreeAst(object);
    FreeAst(constant);
    return node;
  }
  Place(object, node);
  Place(constant, node);
  object->type = TYPE_OBJECT;
  if (e.count > 0) {
    object->object_literal.entries = static_cast<ObjectEntry*>(AllocArray(sizeof(ObjectEntry), uint64_t(e.count)));
    if (!object->object_literal.entries) {
      FlagCompileError();
      FreeAst(object);
      FreeAst(constant);
      return node;
    }
    for (int32_t i = 0; i < e.count; i++) {
      // The longest 32-bit value, -2147483648, takes 11 characters and a terminator, so 16 bytes
      // suffice.
      char text[16];
      std::snprintf(text, sizeof text, "%d", static_cast<int>(e.member_values[i]));
      object->object_literal.entries[i].key = DupString(e.member_names[i] ? e.member_names[i] : "");
      object->object_literal.entries[i].value = NewLiteral(LIT_INT, text, TYPE_INT);
      // The count rises entry by entry, so it never covers an entry that has not been filled in.
      object->object_literal.count = i + 1;
    }
  }
  constant->const_.name = e.name ? DupString(e.name) : nullptr;
  constant->const_.value = object;
  FreeAst(node);
  // The new constant does not pass through FoldNode again, so it is recorded here; this is what
  // lets a later `E.A` fold to its number.
  RecordGlobalConstant(context, constant);
  return constant;
}

// Replaces `Name.key` by the literal when Name is a recorded object constant. The children were
// folded first, so an index by a constant that became a string literal arrives here in the same
// form.
AstNode* FoldMember(FoldContext* context, AstNode* node) {
  const AstNode* object = node->member.object;
  const AstNode* property = node->member.property;
  if (!object || object->kind != AST_IDENTIFIER || !object->identifier.name) return node;
  if (!IsLiteralOf(property, LIT_STRING) || !property->literal.text) return node;
  // Any declaration on the name stack hides the global object, so its entries say nothing about
  // this access.
  if (FindName(context, object->identifier.name)) return node;
  const AstNode* constant = MapFind(&context->object_constants, IdentifierHash(object));
  if (!constant) return node;
  for (int32_t i = 0; i < constant->object_literal.count; i++) {
    const ObjectEntry& e = constant->object_literal.entries[i];
    if (!e.key || std::strcmp(e.key, property->literal.text) != 0) continue;
    if (!IsLiteral(e.value)) return node;
    AstNode* clone = CloneAstNode(e.value);
    if (!clone) return node;
    Place(clone, node);
    FreeAst(node);
    return clone;
  }
  return node;
}

// Keeps the chosen branch and drops the rest, condition included. The condition has to be a
// literal, so no side effect is lost.
AstNode* FoldTernary(AstNode* node) {
  int truth = LiteralTruthiness(node->ternary.cond);
  if (truth < 0) return node;
  // The chosen slot is emptied before the ternary is freed, since freeing a node takes its
  // children along. A branch that is absent becomes an empty block.
  AstNode** chosen = truth ? &node->ternary.then_expr : &node->ternary.else_expr;
  AstNode* result = *chosen;
  *chosen = nullptr;
  if (!result) {
    result = NewAstNode(AST_BLOCK);
    if (!result) return node;
    Place(result, node);
  }
  FreeAst(node);
  return result;
}

// Evaluates minus, bitwise not and logical not on a literal; for any other operand it only derives
// the result type. Minus on a bool or char literal is left in place to raise its error at run
// time.
AstNode* FoldUnary(AstNode* node) {
  AstNode* operand = node->unary.operand;
  uint32_t op = node->unary.op;
  AstNode* result = nullptr;
  if (IsLiteral(operand)) {
    if (op == TOKEN_MINUS && operand->literal.literal_kind == LIT_FLOAT) {
      result = FloatLiteral(-ParseFloatLiteral(operand->literal.text));
    } else if (op == TOKEN_MINUS && operand->literal.literal_kind == LIT_INT && operand->literal.text) {
      // The text with a sign in front reads even for the magnitude of the
      // most negative int, which has no positive form.
      size_t length = std::strlen(operand->literal.text);
      char* negated = static_cast<char*>(std::malloc(length + 2));
      if (negated) {
        negated[0] = '-';
        std::memcpy(negated + 1, operand->literal.text, length + 1);
        int64_t n = 0;
        if (ParseIntLiteral(negated, &n) == 1) {
          result = IntLiteral(n);
        } else if (ReadInt(operand, &n)) {
          // Reached when the signed text does not parse, for instance for an operand already
          // folded to "-5", which would become "--5": the value is read as -5 and gives 5. The
          // subtraction is unsigned because negating the most negative int would overflow; here it
          // wraps back to itself.
          result = IntLiteral(static_cast<int64_t>(0 - static_cast<uint64_t>(n)));
        }
        std::free(negated);
      }
    } else if (op == TOKEN_TILDE && operand->literal.literal_kind == LIT_INT) {
      int64_t n = 0;
      if (ReadInt(operand, &n)) result = IntLiteral(~n);
    } else if (op == TOKEN_BANG) {
      int truth = LiteralTruthiness(operand);
      if (truth >= 0) result = BoolLiteral(truth == 0);
    }
    if (result) {
      FreeAst(node);
      return result;
    }
    return node;
  }
  if (!operand) return node;
  uint32_t t = operand->type & ~TYPE_NULLABLE;
  if (op == TOKEN_MINUS) {
    // Negation of a char or a bool raises at run time, so only int and
    // float operands are typed.
    if (t != 0 && (t & ~TYPE_NUMBER) == 0) node->type = (t & TYPE_FLOAT) ? TYPE_FLOAT : TYPE_INT;
  } else if (op == TOKEN_TILDE) {
    if (operand->type == TYPE_INT) node->type = TYPE_INT;
  } else if (op == TOKEN_BANG) {
    node->type = TYPE_BOOL;
  }
  return node;
}

// Maps a token to the run-time operator code, or -1 when it is not arithmetic. Callers test `>=
// ARITH_AND` to pick out the bitwise and shift operators, so those codes have to stay numbered
// after ARITH_POW.
int32_t ArithOpOf(uint32_t token) {
  switch (token) {
    case TOKEN_PLUS: return ARITH_ADD;
    case TOKEN_MINUS: return ARITH_SUB;
    case TOKEN_STAR: return ARITH_MUL;
    case TOKEN_SLASH: return ARITH_DIV;
    case TOKEN_PERCENT: return ARITH_MOD;
    case TOKEN_POWER: return ARITH_POW;
    case TOKEN_AMPERSAND: return ARITH_AND;
    case TOKEN_PIPE: return ARITH_OR;
    case TOKEN_CARET: return ARITH_XOR;
    case TOKEN_SHIFT_LEFT: return ARITH_SHL;
    case TOKEN_SHIFT_RIGHT: return ARITH_SHR;
    case TOKEN_USHIFT_RIGHT: return ARITH_USHR;
    default: return -1;
  }
}

int32_t CompareOpOf(uint32_t token) {
  switch (token) {
    case TOKEN_EQUAL_EQUAL: return CMP_EQ;
    case TOKEN_BANG_EQUAL: return CMP_NE;
    case TOKEN_LESS: return CMP_LT;
    case TOKEN_GREATER: return CMP_GT;
    case TOKEN_LESS_EQUAL: return CMP_LE;
    case TOKEN_GREATER_EQUAL: return CMP_GE;
    default: return -1;
  }
}

// Approximate equality of two numbers, as the run-time operator decides it.
bool ApproxEqual(double x, double y) {
  // NaN is close to nothing, and an infinity only to itself. These cases come first because the
  // tolerance below would be infinite and accept any finite partner.
  if (std::isnan(x) || std::isnan(y)) return false;
  if (std::isinf(x)) return x == y;
  if (std::isinf(y)) return false;
  // The tolerance is one percent of the larger magnitude: 100 and 101 differ by 1 against about
  // 1.01 and match, while 100 and 102 differ by 2 against about 1.02 and do not. The small
  // constant lets values very near zero match.
  return std::fabs(x - y) <= std::fmax(std::fabs(x), std::fabs(y)) * 0.01 + 1e-9;
}

bool IsNumericLiteral(const AstNode* node) {
  if (!IsLiteral(node)) return false;
  uint32_t k = node->literal.literal_kind;
  return k == LIT_INT || k == LIT_FLOAT || k == LIT_BOOL;
}

// Two int, float or bool literals: the literal of the run-time result, or
// null when the operator is not folded or would fail at run time.
AstNode* FoldLiteralPair(uint32_t token, const AstNode* x, const AstNode* y) {
  if (!IsNumericLiteral(x) || !IsNumericLiteral(y)) return nullptr;
  int32_t arith = ArithOpOf(token);
  int32_t compare = CompareOpOf(token);
  if (arith < 0 && compare < 0 && token != TOKEN_APPROX) return nullptr;
  bool any_float = x->literal.literal_kind == LIT_FLOAT || y->literal.literal_kind == LIT_FLOAT;
  if (arith >= ARITH_AND && any_float) return nullptr;  // integer-only operators keep their run-time error
  // The run-time approximate operator is false for a bool operand; leave
  // such a test to it.
  if (token == TOKEN_APPROX && (x->literal.literal_kind == LIT_BOOL || y->literal.literal_kind == LIT_BOOL))
    return nullptr;
  Value a = NumericLiteralValue(x);
  Value b = NumericLiteralValue(y);
  AstNode* result = nullptr;
  // A zero word means a literal could not be read, and the expression then stays as written.
  if (a && b) {
    if (compare >= 0) {
      result = BoolLiteral(CompareValues(a, b, compare) != 0);
    } else if (token == TOKEN_APPROX) {
      result = BoolLiteral(ApproxEqual(ValueToFloat(a), ValueToFloat(b)));
    } else {
      // Division and remainder by 0, 0.0 or false are not evaluated here, so the program meets
      // them at run time. A NaN divisor is no zero and is folded.
      bool zero_divisor = (arith == ARITH_DIV || arith == ARITH_MOD) && !IsTruthy(b) && !std::isnan(ValueToFloat(b));
      if (!zero_divisor) {
        // The operator may raise, which must not surface during compilation. The capture swallows
        // the error and reports it as a flag, and the unfolded expression raises again when the
        // program reaches it.
        BeginErrorCapture();
        Value r = BinaryOpEx(a, b, arith, 0);
        bool raised = EndErrorCaptureRaised(nullptr);
        if (!raised) result = LiteralOfValue(r);
        ReleaseValue(r);
      }
    }
  }
  ReleaseValue(a);
  ReleaseValue(b);
  return result;
}

bool TypeIs(const AstNode* node, uint32_t type) { return node && node->type == type; }

AstNode* NewBinary(uint32_t op, AstNode* left, AstNode* right, uint32_t type, const AstNode* at) {
  AstNode* node = NewAstNode(AST_BINARY);
  if (!node) return nullptr;
  node->binary.op = op;
  node->binary.left = left;
  node->binary.right = right;
  node->type = type;
  Place(node, at);
  return node;
}

// Replaces the binary node by one of its operands (detached).
AstNode* KeepOperand(AstNode* node, AstNode** operand) {
  AstNode* kept = *operand;
  *operand = nullptr;
  FreeAst(node);
  return kept;
}

// A null replacement means nothing could be built, and the node stays. Operands the replacement
// shares with the node must already be detached, because the whole old node is freed.
AstNode* Replace(AstNode* node, AstNode* replacement) {
  if (!replacement) return node;
  FreeAst(node);
  return replacement;
}

// x in [a, b, ...] with literal items of x's own kind: x == a || x == b ...
AstNode* FoldInChain(AstNode* node) {
  // For example `n in [1, 2]` with n an int becomes `n == 1 || n == 2`. The chain is returned
  // without another folding pass.
  AstNode* x = node->binary.left;
  AstNode* list = node->binary.right;
  if (!x || !list || list->kind != AST_ARRAY_LITERAL) return node;
  // The subject is copied once per item, so only a name or a literal qualifies: a call would
  // otherwise run several times.
  if (x->kind != AST_IDENTIFIER && x->kind != AST_LITERAL) return node;
  int32_t count = list->array_literal.count;
  if (count < 1 || count > MAX_IN_CHAIN_ITEMS) return node;
  uint32_t kind = 0;
  switch (x->type) {
    case TYPE_INT: kind = LIT_INT; break;
    case TYPE_FLOAT: kind = LIT_FLOAT; break;
    case TYPE_CHAR: kind = LIT_CHAR; break;
    case TYPE_STRING: kind = LIT_STRING; break;
    default: return node;
  }
  // All items are checked before anything is moved, so a refused list is still intact. The kinds
  // must match exactly: an int in a list of floats keeps the ordinary `in` test.
  for (int32_t i = 0; i < count; i++)
    if (!IsLiteralOf(list->array_literal.items[i], kind)) return node;
  AstNode* chain = nullptr;
  for (int32_t i = 0; i < count; i++) {
    // The first test takes over x itself and the later ones take copies. After each successful
    // test the slots in the old node are cleared, so freeing it cannot reach the moved operands.
    AstNode* subject = i == 0 ? x : CloneAstNode(x);
    AstNode* test = NewBinary(TOKEN_EQUAL_EQUAL, subject, list->array_literal.items[i], TYPE_BOOL, node);
    if (!test) {
      if (i > 0) FreeAst(subject);
      break;
    }
    if (i == 0) node->binary.left = nullptr;
    list->array_literal.items[i] = nullptr;
    if (!chain) {
      chain = test;
    } else {
      // Joins to the left: three items give `(t1 || t2) || t3`, which tests them in list order.
      AstNode* joined = NewBinary(TOKEN_OR, chain, test, TYPE_BOOL, node);
      if (!joined) {
        FreeAst(test);
        break;
      }
      chain = joined;
    }
  }
  if (CompileErrorFlag || !chain) {
    FreeAst(chain);
    return node;
  }
  FreeAst(node);
  return chain;
}

// The exponent of a power of two from 2 to 2^62, else -1. `n & (n - 1)` clears the lowest set bit
// and leaves 0 only for a single bit: 8 & 7 is 0 and gives 3, while 12 & 11 is 8 and is refused.
// One is excluded because the identities already handle it.
int32_t PowerOfTwo(const AstNode* node) {
  int64_t n = 0;
  if (!ReadInt(node, &n) || n < 2 || n > (int64_t(1) << 62) || (n & (n - 1)) != 0) return -1;
  return __builtin_ctzll(static_cast<uint64_t>(n));
}

// Identities that keep the result exactly (also for -0.0, NaN and the
// infinities, so float rewrites are limited to the ones IEEE arithmetic
// keeps exact).
AstNode* FoldIdentity(AstNode* node) {
  uint32_t op = node->binary.op;
  AstNode* x = node->binary.left;
  AstNode* y = node->binary.right;
  if (!x || !y) return node;
  // The type must be exactly int or float. A nullable or mixed type does not count, because
  // dropping the operator could then change the result or lose a run-time error.
  bool x_int = TypeIs(x, TYPE_INT), y_int = TypeIs(y, TYPE_INT);
  bool x_number = x_int || TypeIs(x, TYPE_FLOAT), y_number = y_int || TypeIs(y, TYPE_FLOAT);
  int ux = IntOrBoolUnit(x), uy = IntOrBoolUnit(y);
  switch (op) {
    case TOKEN_PLUS:
      // -0.0 + 0 is +0.0, so adding zero is dropped for ints only.
      if (uy == 0 && x_int) return KeepOperand(node, &node->binary.left);
      if (ux == 0 && y_int) return KeepOperand(node, &node->binary.right);
      break;
    case TOKEN_MINUS:
      // Subtracting zero is exact for floats too: -0.0 - 0 is still -0.0, unlike the addition
      // above.
      if (uy == 0 && x_number) return KeepOperand(node, &node->binary.left);
      break;
    case TOKEN_STAR: {
      if (uy == 1 && x_number) return KeepOperand(node, &node->binary.left);
      if (ux == 1 && y_number) return KeepOperand(node, &node->binary.right);
      // x * 0 is 0 only for exact ints: a float gives -0.0 or NaN too.
      if (uy == 0 && x_int && IsSideEffectFree(x)) return Replace(node, IntLiteral(0));
      if (ux == 0 && y_int && IsSideEffectFree(y)) return Replace(node, IntLiteral(0));
      // Multiplication by a power of two becomes a shift, `x * 8` to `x << 3`. The right operand
      // is tried first, then the left, and `other` points at whichever side is not the literal.
      int32_t k = PowerOfTwo(y);
      AstNode** other = &node->binary.left;
      if (k < 0 || !x_int) {
        k = PowerOfTwo(x);
        other = &node->binary.right;
        if (k < 0 || !y_int) break;
      }
      AstNode* shift_count = IntLiteral(k);
      AstNode* shift = NewBinary(TOKEN_SHIFT_LEFT, *other, shift_count, TYPE_INT, node);
      if (!shift) {
        FreeAst(shift_count);
        break;
      }
      *other = nullptr;
      FreeAst(node);
      return shift;
    }
    case TOKEN_SLASH:
      if (uy == 1 && x_number) return KeepOperand(node, &node->binary.left);
      break;
    case TOKEN_POWER: {
      if (!x_int || (!IsLiteralOf(y, LIT_INT) && !IsLiteralOf(y, LIT_BOOL))) break;
      int64_t e = 0;
      if (IsLiteralOf(y, LIT_BOOL)) e = BoolText(y) ? 1 : 0;
      else if (!ReadInt(y, &e)) break;
      if (e == 1) return KeepOperand(node, &node->binary.left);
      if (e == 0 && IsSideEffectFree(x)) return Replace(node, IntLiteral(1));
      // The operand is evaluated twice in `x * x`, so this too requires freedom from side effects.
      // The original x becomes the left factor and a clone the right one.
      if (e == 2 && IsSideEffectFree(x)) {
        AstNode* copy = CloneAstNode(x);
        if (!copy) break;
        AstNode* square = NewBinary(TOKEN_STAR, x, copy, TYPE_INT, node);
        if (!square) {
          FreeAst(copy);
          break;
        }
        node->binary.left = nullptr;
        FreeAst(node);
        return square;
      }
      break;
    }
    default: break;
  }
  return node;
}

AstNode* FoldLogical(AstNode* node) {
  uint32_t op = node->binary.op;
  AstNode* x = node->binary.left;
  AstNode* y = node->binary.right;
  // A literal on the left decides at once: `false && y` and `true || y` drop y, which would never
  // have been evaluated, while `true && y` and `false || y` leave just y.
  int truth = LiteralTruthiness(x);
  if (truth >= 0) {
    if (op == TOKEN_AND) return truth ? KeepOperand(node, &node->binary.right) : Replace(node, BoolLiteral(false));
    return truth ? Replace(node, BoolLiteral(true)) : KeepOperand(node, &node->binary.right);
  }
  // With the deciding literal on the right, the left side would still have run, so it may be
  // dropped only when it has no side effects.
  if (IsLiteralOf(y, LIT_BOOL) && IsSideEffectFree(x)) {
    bool value = BoolText(y);
    if ((op == TOKEN_AND && !value) || (op == TOKEN_OR && value)) return Replace(node, BoolLiteral(value));
  }
  return node;
}

// Narrows the type of an expression that stayed, which in turn lets enclosing expressions fold:
// FoldIdentity needs exact int or float types. Nothing is changed unless both operands are known
// to be numeric.
void RefineBinaryType(AstNode* node) {
  const AstNode* x = node->binary.left;
  const AstNode* y = node->binary.right;
  if (!x || !y || !IsNumericOnly(x->type) || !IsNumericOnly(y->type)) return;
  uint32_t l = x->type & ~TYPE_NULLABLE, r = y->type & ~TYPE_NULLABLE;
  uint32_t op = node->binary.op;
  if (CompareOpOf(op) >= 0 || op == TOKEN_APPROX) {
    node->type = TYPE_BOOL;
    return;
  }
  int32_t arith = ArithOpOf(op);
  if (arith < 0) return;
  if (arith >= ARITH_AND) {
    node->type = TYPE_INT;
    return;
  }
  // Two chars added make a string.
  if (arith == ARITH_ADD && (l & TYPE_CHAR) && (r & TYPE_CHAR)) return;
  // One possible float operand makes the result float; bools and chars otherwise count as ints.
  node->type = ((l | r) & TYPE_FLOAT) ? TYPE_FLOAT : TYPE_INT;
}

// The operands are already folded when this runs, so `1 + 2 + 3` is 3 + 3 by the time the outer
// node is seen. The rewrites are tried in turn and the first that applies ends the work; only a
// node that survives them all gets its type refined.
AstNode* FoldBinary(AstNode* node) {
  uint32_t op = node->binary.op;
  AstNode* x = node->binary.left;
  AstNode* y = node->binary.right;
  if (op == TOKEN_PLUS && IsLiteralOf(x, LIT_STRING) && IsLiteralOf(y, LIT_STRING)) {
    const char* a = x->literal.text ? x->literal.text : "";
    const char* b = y->literal.text ? y->literal.text : "";
    size_t la = std::strlen(a), lb = std::strlen(b);
    // A result of exactly the maximum length is still folded. A longer one is logged and the
    // concatenation is left to run time.
    if (la + lb > MAX_FOLDED_STRING) {
      LogError("String too large when concatenating in constant folding. Max size is %d\n",
               static_cast<int>(MAX_FOLDED_STRING));
    } else {
      char* joined = static_cast<char*>(std::malloc(la + lb + 1));
      if (joined) {
        std::memcpy(joined, a, la);
        // The extra byte copies the terminator of the second string.
        std::memcpy(joined + la, b, lb + 1);
        AstNode* result = NewLiteral(LIT_STRING, joined, TYPE_STRING);
        std::free(joined);
        if (result) return Replace(node, result);
      }
    }
  }
  if (op == TOKEN_IN) {
    AstNode* chain = FoldInChain(node);
    if (chain != node) return chain;
  }
  // Literal with literal comes before the identities, so 2 * 3 is 6 at once.
  if (AstNode* folded = FoldLiteralPair(op, x, y)) return Replace(node, folded);
  if (op == TOKEN_PLUS || op == TOKEN_MINUS || op == TOKEN_STAR || op == TOKEN_SLASH || op == TOKEN_POWER) {
    AstNode* rewritten = FoldIdentity(node);
    if (rewritten != node) return rewritten;
  }
  if (op == TOKEN_AND || op == TOKEN_OR) {
    AstNode* rewritten = FoldLogical(node);
    if (rewritten != node) return rewritten;
  }
  RefineBinaryType(node);
  return node;
}

// ---- Switch resolution -----------------------------------------------------------------

bool NestedSwitchBreak(const AstNode* node) {
  // Looks for an unlabelled break that belongs to the enclosing switch. It goes into blocks, ifs
  // and try statements but not into loops or inner switches, whose breaks end those instead.
  if (!node) return false;
  switch (node->kind) {
    case AST_BREAK: return node->label == nullptr;
    case AST_BLOCK:
      for (int32_t i = 0; i < node->block.count; i++)
        if (NestedSwitchBreak(node->block.items[i])) return true;
      return false;
    case AST_IF: return NestedSwitchBreak(node->if_.then_branch) || NestedSwitchBreak(node->if_.else_branch);
    case AST_TRY:
      return NestedSwitchBreak(node->try_.body) || NestedSwitchBreak(node->try_.catch_body) ||
             NestedSwitchBreak(node->try_.finally_body);
    default: return false;
  }
}

bool ListHasSwitchBreak(AstNode** items, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    if (ContainsSwitchBreak(items[i])) return true;
  return false;
}

// Statements taken from the switch into its replacement, in segments (one
// per case body or default body they came from).
struct SwitchCopy {
  // Two parallel arrays: segment[i] tells which body items[i] came from. Both are sized by
  // `capacity`, and the statements belong to this copy once taken.
  AstNode** items;
  int32_t* segment;
  int32_t count;
  int32_t capacity;
};

bool TakeStatement(SwitchCopy* copy, AstNode** slot, int32_t segment) {
  if (!Grow(&copy->items, &copy->capacity, copy->count, 8)) return false;
  int32_t* segments = copy->segment;
  // Grow has only enlarged the item array, so the segment array is brought to the same capacity
  // before either is written.
  if (!ResizeAccounted(&segments, uint64_t(copy->capacity) * sizeof(int32_t))) {
    FlagCompileError();
    return false;
  }
  copy->segment = segments;
  copy->items[copy->count] = *slot;
  copy->segment[copy->count] = segment;
  copy->count++;
  *slot = nullptr;
  return true;
}

// Takes the statements of one body; true when the copy has stopped.
bool TakeBody(SwitchCopy* copy, AstNode** body, int32_t count, int32_t segment) {
  for (int32_t i = 0; i < count; i++) {
    AstNode* s = body[i];
    if (!s) continue;
    // A plain break ends the copy and is not taken over, because the replacement block has no
    // switch left to break out of.
    if (s->kind == AST_BREAK && !s->label) return true;
    // These statements are copied but nothing behind them can run, so the rest of the body stays
    // in the switch and is freed with it. A break that gets this far has a label and still needs
    // its loop.
    bool stop = s->kind == AST_RETURN || s->kind == AST_THROW || s->kind == AST_CONTINUE || s->kind == AST_BREAK;
    if (!TakeStatement(copy, &body[i], segment)) return true;
    if (stop) return true;
  }
  return false;
}

bool IsDeclaration(const AstNode* node) { return node && (node->kind == AST_LET || node->kind == AST_CONST); }

AstNode* BuildSwitchBlock(SwitchCopy* copy, const AstNode* at) {
  AstNode* block = NewAstNode(AST_BLOCK);
  if (!block) return nullptr;
  Place(block, at);
  // Each case body keeps its own declarations apart, as the compiled switch
  // does: when one declares something, every segment gets its own block.
  bool declares = false;
  for (int32_t i = 0; i < copy->count; i++) declares = declares || IsDeclaration(copy->items[i]);
  // Segments are taken in ascending order, so comparing the first with the last is enough to tell
  // whether more than one body is involved.
  bool segmented = declares && copy->count > 0 && copy->segment[0] != copy->segment[copy->count - 1];
  AstNode* current = nullptr;
  int32_t current_segment = -1;
  for (int32_t i = 0; i < copy->count; i++) {
    AstNode* target = block;
    if (segmented) {
      // Opens a new inner block whenever the segment number changes; items of one segment lie next
      // to each other.
      if (!current || copy->segment[i] != current_segment) {
        current = NewAstNode(AST_BLOCK);
        if (!current || !AppendAstChild(block, current)) {
          FreeAst(current);
          current = nullptr;
          FlagCompileError();
        }
        Place(current, copy->items[i]);
        current_segment = copy->segment[i];
      }
      target = current;
    }
    if (!target || !AppendAstChild(target, copy->items[i])) {
      FreeAst(copy->items[i]);
      FlagCompileError();
    }
    // Ownership has passed to the block, or the statement has been freed, so the copy must not
    // keep the pointer.
    copy->items[i] = nullptr;
  }
  return block;
}

// Replaces a switch on a literal by the statements that would run. With the subject 2, `case 1:
// a(); case 2: b(); default: c();` becomes a block of b() and c(), as no break stops the
// fall-through.
AstNode* FoldSwitch(AstNode* node) {
  AstSwitchFields& sw = node->switch_;
  if (!IsLiteral(sw.subject)) return node;
  // A break buried in an if, block or try cannot be removed by stopping the copy, and would lose
  // its switch. This is checked for every body before any statement is moved.
  for (int32_t c = 0; c < sw.case_count; c++)
    if (sw.cases[c] && ListHasSwitchBreak(sw.cases[c]->body, sw.cases[c]->body_count)) return node;
  if (ListHasSwitchBreak(sw.default_body, sw.default_count)) return node;

  // The compiled switch tests the values in order with ==, so every value up
  // to the match must be a literal to know the outcome now.
  Value subject = AnyLiteralValue(sw.subject);
  if (!subject) return node;
  int32_t match = -1;
  bool known = true;
  for (int32_t c = 0; c < sw.case_count && match < 0 && known; c++) {
    const SwitchCase* arm = sw.cases[c];
    if (!arm) continue;
    for (int32_t v = 0; v < arm->value_count; v++) {
      const AstNode* value = arm->values[v];
      Value candidate = IsLiteral(value) && !(value->type & TYPE_CLASS) ? AnyLiteralValue(value) : 0;
      // An unreadable or non-literal value before the match makes the outcome uncertain, so the
      // whole switch stays. Values after the match are never looked at.
      if (!candidate) {
        known = false;
        break;
      }
      bool equal = CompareValues(subject, candidate, CMP_EQ) != 0;
      ReleaseValue(candidate);
      if (equal) {
        match = c;
        break;
      }
    }
  }
  ReleaseValue(subject);
  if (!known) return node;

  SwitchCopy copy = {nullptr, nullptr, 0, 0};
  bool stopped = false;
  if (match >= 0) {
    // From the matching case on, falling through the later cases and, after
    // the last one, into the default body, as the compiled code does.
    for (int32_t c = match; c < sw.case_count && !stopped; c++)
      if (sw.cases[c]) stopped = TakeBody(&copy, sw.cases[c]->body, sw.cases[c]->body_count, c);
  }
  // Also the path for no match at all, where only the default body is taken. Its segment number,
  // case_count, is one that no case uses.
  if (!stopped) TakeBody(&copy, sw.default_body, sw.default_count, sw.case_count);
  AstNode* block = BuildSwitchBlock(&copy, node);
  std::free(copy.items);
  std::free(copy.segment);
  if (!block) return node;
  FreeAst(node);
  return block;
}

// A constant is recorded only after its own declaration has been folded, so `const a = 2; const b
// = a * 3;` records b as 6. Entries made here are cut at the end, which limits a constant to the
// rest of its block.
AstNode* FoldBlock(FoldContext* context, AstNode* node, int32_t depth) {
  int32_t mark = context->name_count;
  for (int32_t i = 0; i < node->block.count; i++) {
    AstNode* item = FoldNode(context, node->block.items[i], depth + 1);
    node->block.items[i] = item;
    if (!item) continue;
    if (item->kind == AST_CONST) RecordLocalConstant(context, item->const_.name, item->const_.value);
    else if (item->kind == AST_LET && item->let.single_assignment)
      RecordLocalConstant(context, item->let.name, item->let.init);
  }
  CutNames(context, mark);
  return node;
}

// A float declaration initialised with an int literal holds the float.
void FloatInitialiser(uint32_t declared, AstNode** value) {
  // Without this, `let f: float = 3` would hold an int literal, and a constant so declared would
  // spread an int to its uses. It therefore has to run before the constant is recorded. Only the
  // plain float type qualifies, not a nullable one.
  if (declared != TYPE_FLOAT || !IsLiteralOf(*value, LIT_INT)) return;
  int64_t n = 0;
  if (!ReadInt(*value, &n)) return;
  AstNode* f = FloatLiteral(static_cast<double>(n));
  if (!f) return;
  Place(f, *value);
  FreeAst(*value);
  *value = f;
}

}  // namespace

// ---- Public --------------------------------------------------------------------------

int LiteralTruthiness(const AstNode* node) {
  // Returns 1 or 0 for a literal and -1 for anything else, so callers must test for a negative
  // result before using it as a condition.
  if (!IsLiteral(node)) return -1;
  const char* text = node->literal.text;
  if (node->literal.literal_kind == LIT_NIL) return 0;
  if (!text) return 0;
  switch (node->literal.literal_kind) {
    case LIT_STRING: return text[0] != 0;
    case LIT_CHAR: return DecodeUtf8(text) != 0;
    case LIT_INT: {
      int64_t n = 0;
      return ParseIntLiteral(text, &n) == 1 && n != 0;
    }
    case LIT_FLOAT: return ParseFloatLiteral(text) != 0.0;  // NaN is true
    case LIT_BOOL: return std::strcmp(text, "true") == 0;
    default: return 0;
  }
}

// A conservative test for whether an expression may be dropped or evaluated twice. Node kinds not
// listed, such as calls and member accesses, count as having effects.
bool IsSideEffectFree(const AstNode* node) {
  if (!node) return false;
  switch (node->kind) {
    case AST_LITERAL:
    case AST_IDENTIFIER: return true;
    case AST_UNARY:
      return node->unary.op != TOKEN_PLUS_PLUS && node->unary.op != TOKEN_MINUS_MINUS &&
             IsSideEffectFree(node->unary.operand);
    case AST_TERNARY:
      return IsSideEffectFree(node->ternary.cond) && IsSideEffectFree(node->ternary.then_expr) &&
             IsSideEffectFree(node->ternary.else_expr);
    case AST_BINARY: {
      if (!IsSideEffectFree(node->binary.left) || !IsSideEffectFree(node->binary.right)) return false;
      // Division and remainder can raise on a zero divisor, and that error is an effect. They pass
      // only with a numeric literal on the right that is not zero.
      if (node->binary.op == TOKEN_SLASH || node->binary.op == TOKEN_PERCENT)
        return IsNumericLiteral(node->binary.right) && LiteralTruthiness(node->binary.right) == 1;
      return true;
    }
    default: return false;
  }
}

bool ContainsSwitchBreak(const AstNode* statement) {
  // A break that is itself the statement is not reported: TakeBody deals with it by ending the
  // copy. Only breaks nested deeper prevent the switch from being resolved.
  if (!statement || statement->kind == AST_BREAK) return false;
  return NestedSwitchBreak(statement);
}

// The central dispatcher. Kinds that manage scopes or have targets are handled in the first
// switch; the others have their children folded first and are then rewritten in the second. The
// result may be a different node, with the given one freed. Past the depth limit or after a
// compile error the node comes back as it is.
AstNode* FoldNode(FoldContext* context, AstNode* node, int32_t depth) {
  if (!node || depth > MAX_FOLD_DEPTH || CompileErrorFlag) return node;
  switch (node->kind) {
    case AST_FUNCTION: {
      int32_t saved_start = context->function_start;
      int32_t mark = context->name_count;
      context->function_depth++;
      // From here on the name stack counts as this function's own. Parameters and all names
      // declared in the body are pushed before any child is folded, since a constant of an outer
      // scope must not replace them.
      context->function_start = mark;
      for (int32_t i = 0; i < node->function.param_count; i++)
        PushName(context, node->function.param_names[i], nullptr);
      CollectShadowingNames(context, node->function.body);
      FoldChildren(context, node, depth);
      // The names go before the outer function's start is restored, so its view of the stack is
      // exactly what it was before.
      CutNames(context, mark);
      context->function_depth--;
      context->function_start = saved_start;
      return node;
    }
    case AST_LET:
      FoldChildren(context, node, depth);
      FloatInitialiser(node->let.declared_type, &node->let.init);
      return node;
    case AST_CONST:
      FoldChildren(context, node, depth);
      FloatInitialiser(node->const_.declared_type, &node->const_.value);
      RecordGlobalConstant(context, node);
      return node;
    case AST_BLOCK: return FoldBlock(context, node, depth);
    case AST_UNARY:
      if (node->unary.op == TOKEN_PLUS_PLUS || node->unary.op == TOKEN_MINUS_MINUS) {
        // The operand is a place to be changed, so only its parts are folded. Otherwise `x++` on a
        // known constant would turn into `5++`.
        FoldChildren(context, node->unary.operand, depth + 1);
        return node;
      }
      FoldChildren(context, node, depth);
      return FoldUnary(node);
    case AST_CLASS: {
      // Fields declared with let and methods are pushed without a value, so that inside the class
      // their names hide global constants. Constants declared in the class go into a map of their
      // own instead.
      int32_t mark = context->name_count;
      const AstClassFields& cls = node->class_;
      for (int32_t i = 0; i < cls.field_count; i++)
        if (cls.fields[i] && cls.fields[i]->kind == AST_LET) PushName(context, cls.fields[i]->let.name, nullptr);
      for (int32_t i = 0; i < cls.member_count; i++)
        if (cls.members[i] && cls.members[i]->kind == AST_FUNCTION)
          PushName(context, cls.members[i]->function.name, nullptr);
      FoldConstantMap class_map = {nullptr, 0, 0};
      // The map lives on the stack for the length of this class; the outer pointer is saved so
      // that a class within a class gets its own map and the outer one continues afterwards.
      FoldConstantMap* saved = context->class_constants;
      context->class_constants = &class_map;
      FoldChildren(context, node, depth);
      context->class_constants = saved;
      FreeMap(&class_map);
      CutNames(context, mark);
      return node;
    }
    case AST_ASSIGN:
      // In `a[i] = v` the index may be folded, but the target itself must remain assignable. The
      // value is folded in full.
      FoldChildren(context, node->assign.target, depth + 1);
      node->assign.value = FoldNode(context, node->assign.value, depth + 1);
      return node;
    default: FoldChildren(context, node, depth); break;
  }
  switch (node->kind) {
    case AST_IDENTIFIER: return FoldIdentifier(context, node);
    case AST_ENUM: return FoldEnum(context, node);
    case AST_MEMBER: return FoldMember(context, node);
    case AST_TERNARY: return FoldTernary(node);
    case AST_ARRAY_LITERAL: {
      int32_t count = node->array_literal.count;
      // Only an array whose type is unknown or plain array is refined, and only when every item is
      // a float literal; a single int literal leaves it untyped.
      if (count < 1 || (node->type != 0 && node->type != TYPE_ARRAY)) return node;
      for (int32_t i = 0; i < count; i++)
        if (!IsLiteralOf(node->array_literal.items[i], LIT_FLOAT)) return node;
      node->type = TYPE_ARRAY | TYPE_FLOAT;
      return node;
    }
    case AST_SWITCH: return FoldSwitch(node);
    case AST_BINARY: return FoldBinary(node);
    default: return node;
  }
}

// Entry point for a whole tree. Use only the returned root, since the one passed in may have been
// replaced and freed.
AstNode* FoldConstants(AstNode* root) {
  FoldContext context;
  std::memset(&context, 0, sizeof context);
  context.optimize = (g_vm_options->word & VM_OPTION_OPTIMIZE) != 0;
  AstNode* result = FoldNode(&context, root, 0);
  // The recorded clones are released only now, because names and maps pointed at them during the
  // whole walk. The result holds copies of its own and does not depend on them.
  for (int32_t i = 0; i < context.clone_count; i++) FreeAst(context.clones[i]);
  std::free(context.clones);
  CutNames(&context, 0);
  std::free(context.names);
  FreeMap(&context.global_constants);
  FreeMap(&context.object_constants);
  return result;
}

}  // namespace kestro
