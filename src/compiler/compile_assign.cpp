// The assignment compiler: `=`, the compound operators and `??=` on locals,
// globals, `this` fields, properties and elements, in statement form (the
// stack is left as it was) and value form (the assigned value is left);
// and `++` / `--` written as statements. Most of the local, element, field
// and fused multiply-add superinstructions come from here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/compiler.h"
#include "core/log.h"
#include "core/options.h"
#include "frontend/token.h"

namespace kestro {

namespace {

constexpr int32_t MAX_APPEND_OPERANDS = 32;

bool OptimizeOn() { return (g_vm_options->word & VM_OPTION_OPTIMIZE) != 0; }

void Emit(Chunk* chunk, uint8_t byte) { EmitByte(chunk, byte); }
void EmitSlot(Chunk* chunk, int32_t slot) { EmitByte(chunk, static_cast<uint8_t>(slot)); }

void EmitLocalOp(Chunk* chunk, uint8_t opcode, int32_t slot) {
  Emit(chunk, opcode);
  EmitSlot(chunk, slot);
}

bool IsIdentifierNamed(const AstNode* node, const char* name) {
  return node && node->kind == AST_IDENTIFIER && node->identifier.name &&
         std::strcmp(node->identifier.name, name) == 0;
}

const char* StringProperty(const AstNode* member) {
  const AstNode* p = member->member.property;
  if (p && p->kind == AST_LITERAL && p->literal.literal_kind == LIT_STRING && p->literal.text) return p->literal.text;
  return nullptr;
}

bool ReadRange(const AstNode* node, int64_t low, int64_t high, int64_t* out) {
  int64_t v = 0;
  if (!ReadIntLiteral(node, &v) || v < low || v > high) return false;
  *out = v;
  return true;
}
bool ReadI8(const AstNode* node, int64_t* out) { return ReadRange(node, -128, 127, out); }
bool ReadByte(const AstNode* node, int64_t* out) { return ReadRange(node, 0, 255, out); }

// a * b with both operands identifiers naming live locals.
bool IsProduct(const AstNode* node, const LocalScope* scope, int32_t* a, int32_t* b) {
  if (!node || node->kind != AST_BINARY || node->binary.op != TOKEN_STAR) return false;
  *a = LiveLocalSlot(node->binary.left, scope);
  *b = LiveLocalSlot(node->binary.right, scope);
  return *a >= 0 && *b >= 0;
}

bool OperandsAreNumbers(const AstNode* binary) {
  return binary->binary.left && binary->binary.right && IsNumberType(binary->binary.left->type) &&
         IsNumberType(binary->binary.right->type);
}

void EmitFma(Chunk* chunk, int32_t d, int32_t a, int32_t b, int32_t c) {
  Emit(chunk, OP_ARITH_FMA_LLL);
  EmitSlot(chunk, d);
  EmitSlot(chunk, a);
  EmitSlot(chunk, b);
  EmitSlot(chunk, c);
}

bool MentionsName(const AstNode* node, const char* name) {
  if (!node) return false;
  if (IsIdentifierNamed(node, name)) return true;
  struct Search {
    const char* name;
    bool found;
  } search = {name, false};
  ForEachAstChild(
      const_cast<AstNode*>(node),
      [](AstNode* child, void* context) {
        Search* s = static_cast<Search*>(context);
        if (!s->found && MentionsName(child, s->name)) s->found = true;
      },
      &search);
  return search.found;
}

// The append operands of a string sum, in order; false when the split fails.
bool SplitAppendOperands(AstNode* node, AstNode** out, int32_t* count) {
  if (node && node->kind == AST_BINARY && node->binary.op == TOKEN_PLUS && node->type == TYPE_STRING) {
    return SplitAppendOperands(node->binary.left, out, count) && SplitAppendOperands(node->binary.right, out, count);
  }
  if (!node || (node->type != TYPE_STRING && node->type != TYPE_INT)) return false;
  if (*count >= MAX_APPEND_OPERANDS) return false;
  out[(*count)++] = node;
  return true;
}

// Gives the temporaries declared since `mark` back to the scope.
void GiveBackTemporaries(LocalScope* scope, int32_t mark) {
  if (!scope) return;
  for (int32_t i = mark; i < scope->count && i < MAX_LOCALS; i++) {
    std::free(scope->names[i]);
    scope->names[i] = nullptr;
    scope->temporary[i] = 0;
  }
  if (scope->count > mark) scope->count = mark;
}

// An index typed exactly int evaluated into a new temporary; -1 otherwise.
int32_t EvalIndexToTemp(AstNode* index, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  if (!index || index->type != TYPE_INT || !scope) return -1;
  int32_t t = NewTempLocal(scope);
  if (CompileErrorFlag) return -1;
  scope->temporary[t] = 1;
  CompileNode(index, chunk, scope, context, file_name);
  EmitLocalOp(chunk, OP_SET_LOCAL, t);
  return t;
}

int32_t IndexTemporary(AstNode* index, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  int32_t t = EmitFusedMultiplyAdd(index, chunk, scope);
  if (t >= 0) return t;
  return EvalIndexToTemp(index, chunk, scope, context, file_name);
}

void UnknownCompound(uint32_t op) {
  LogError("Unknown compound assign operator %d\n", static_cast<int>(op));
  FlagCompileError();
}

void InvalidMemberTarget() {
  LogError("[Compiler] Invalid member access target in assignment\n");
  FlagCompileError();
}

bool IsDeclaredField(const char* name) {
  const ClassTableEntry* entry = g_compiler.current_class.entry;
  if (!entry || entry->base_missing) return true;
  for (uint32_t i = 0; i < entry->field_count; i++)
    if (entry->field_names[i] && std::strcmp(entry->field_names[i], name) == 0) return true;
  return false;
}

struct Target {
  AstNode* value;
  uint32_t op;
  Chunk* chunk;
  LocalScope* scope;
  JumpContext* context;
  const char* file_name;
  uint32_t line;
};

void CompileValue(const Target& t) { CompileNode(t.value, t.chunk, t.scope, t.context, t.file_name); }

void CompileThisPropAssign(const Target& t, uint16_t name) {
  Chunk* chunk = t.chunk;
  if (t.op == TOKEN_EQUAL) {
    CompileValue(t);
    Emit(chunk, OP_SET_THIS_PROP);
    EmitU16(chunk, name);
    return;
  }
  if (t.op == TOKEN_NIL_COALESCE_EQUAL) {
    Emit(chunk, OP_GET_THIS_PROP);
    EmitU16(chunk, name);
    Emit(chunk, OP_IS_NIL);
    uint32_t to_end = EmitJump(chunk, OP_JUMP_IF_FALSE);
    CompileValue(t);
    Emit(chunk, OP_SET_THIS_PROP);
    EmitU16(chunk, name);
    if (!CompileErrorFlag) PatchJump(chunk, to_end);
    return;
  }
  const BinaryOperatorInfo* info = FindCompoundOperator(t.op);
  if (!info) return UnknownCompound(t.op);
  int64_t imm = 0;
  int32_t src = LiveLocalSlot(t.value, t.scope);
  if (ReadI8(t.value, &imm)) {
    Emit(chunk, OP_THIS_ARITH_C);
    EmitU16(chunk, name);
    Emit(chunk, static_cast<uint8_t>(info->arith_code));
    Emit(chunk, static_cast<uint8_t>(static_cast<int8_t>(imm)));
  } else if (src >= 0) {
    Emit(chunk, OP_THIS_ARITH_L);
    EmitU16(chunk, name);
    Emit(chunk, static_cast<uint8_t>(info->arith_code));
    EmitSlot(chunk, src);
  } else {
    Emit(chunk, OP_GET_THIS_PROP);
    EmitU16(chunk, name);
    CompileValue(t);
    Emit(chunk, info->opcode);
    Emit(chunk, OP_SET_THIS_PROP);
    EmitU16(chunk, name);
  }
}

// ---- Locals ------------------------------------------------------------------------------

void AssignLocal(const Target& t, AstNode* target, int32_t d) {
  Chunk* chunk = t.chunk;
  LocalScope* scope = t.scope;
  AstNode* v = t.value;
  if (t.op == TOKEN_EQUAL) {
    if (v && v->kind == AST_INDEX && !v->index.optional) {
      // d = b[lit] / b[i] of a local block or array: one instruction.
      const int32_t b = LiveLocalSlot(v->index.object, scope);
      const bool block = b >= 0 && v->index.object->type == TYPE_BLOCK;
      if (block || (b >= 0 && IsArrayLikeType(v->index.object->type))) {
        const int32_t i = LiveLocalSlot(v->index.index, scope);
        int64_t lit = 0;
        if (ReadByte(v->index.index, &lit)) {
          EmitLocalOp(chunk, block ? OP_LOCAL_BLK_LC : OP_LOCAL_ARR_LC, d);
          EmitSlot(chunk, b);
          Emit(chunk, static_cast<uint8_t>(lit));
          return;
        }
        if (i >= 0 && v->index.index->type == TYPE_INT) {
          EmitLocalOp(chunk, block ? OP_LOCAL_BLK_LL : OP_LOCAL_ARR_LL, d);
          EmitSlot(chunk, b);
          EmitSlot(chunk, i);
          return;
        }
      }
    }
    if (OptimizeOn() && v && v->kind == AST_BINARY && v->binary.op == TOKEN_PLUS && IsNumberType(v->type) &&
        OperandsAreNumbers(v)) {
      int32_t a = -1, b = -1;
      int32_t c = -1;
      if (IsProduct(v->binary.left, scope, &a, &b)) {
        c = LiveLocalSlot(v->binary.right, scope);
      } else if (IsProduct(v->binary.right, scope, &a, &b)) {
        c = LiveLocalSlot(v->binary.left, scope);
      }
      if (c >= 0) {
        EmitFma(chunk, d, a, b, c);
        return;
      }
    }
    CompileValue(t);
    EmitLocalOp(chunk, OP_SET_LOCAL, d);
    return;
  }
  if (t.op == TOKEN_NIL_COALESCE_EQUAL) {
    EmitLocalOp(chunk, OP_GET_LOCAL, d);
    Emit(chunk, OP_IS_NIL);
    uint32_t to_end = EmitJump(chunk, OP_JUMP_IF_FALSE);
    CompileValue(t);
    EmitLocalOp(chunk, OP_SET_LOCAL, d);
    if (!CompileErrorFlag) PatchJump(chunk, to_end);
    return;
  }
  const BinaryOperatorInfo* info = FindCompoundOperator(t.op);
  if (!info) {
    LogError("Unknown local assign op\n");
    FlagCompileError();
    return;
  }
  uint8_t c = static_cast<uint8_t>(info->arith_code);
  int64_t imm = 0;
  bool add_or_sub = info->token == TOKEN_PLUS || info->token == TOKEN_MINUS;
  // The one-step forms only where the local is known to hold a number: on a
  // string, `s += 1` must append as `s = s + 1` does.
  if (add_or_sub && IsNumberType(target->type) && ReadIntLiteral(v, &imm) && (imm == 1 || imm == -1)) {
    bool up = (info->token == TOKEN_PLUS) == (imm == 1);
    EmitLocalOp(chunk, up ? OP_INC_LOCAL : OP_DEC_LOCAL, d);
    return;
  }
  if (OptimizeOn() && info->token == TOKEN_PLUS && IsNumberType(target->type) && v && IsNumberType(v->type)) {
    int32_t a = -1, b = -1;
    if (IsProduct(v, scope, &a, &b) && OperandsAreNumbers(v)) {
      EmitFma(chunk, d, a, b, d);
      return;
    }
  }
  if (ReadI8(v, &imm)) {
    EmitLocalOp(chunk, OP_ARITH_LC, d);
    Emit(chunk, c);
    Emit(chunk, static_cast<uint8_t>(static_cast<int8_t>(imm)));
    return;
  }
  int32_t s = LiveLocalSlot(v, scope);
  if (s >= 0) {
    EmitLocalOp(chunk, OP_ARITH_LL, d);
    Emit(chunk, c);
    EmitSlot(chunk, s);
    return;
  }
  if (OptimizeOn() && info->token == TOKEN_PLUS && v && v->kind == AST_BINARY && v->binary.op == TOKEN_PLUS &&
      v->type == TYPE_STRING) {
    AstNode* parts[MAX_APPEND_OPERANDS];
    int32_t count = 0;
    if (SplitAppendOperands(v, parts, &count) && count >= 2) {
      bool mentions = false;
      for (int32_t i = 0; i < count && !mentions; i++) mentions = MentionsName(parts[i], target->identifier.name);
      if (!mentions) {
        for (int32_t i = 0; i < count; i++) {
          CompileNode(parts[i], chunk, scope, t.context, t.file_name);
          EmitLocalOp(chunk, OP_ARITH_L, d);
          Emit(chunk, 0);
        }
        return;
      }
    }
  }
  CompileValue(t);
  EmitLocalOp(chunk, OP_ARITH_L, d);
  Emit(chunk, c);
}

void AssignGlobal(const Target& t, const char* name) {
  Chunk* chunk = t.chunk;
  uint16_t g = NameConstant(chunk, name);
  if (t.op == TOKEN_EQUAL) {
    CompileValue(t);
  } else if (t.op == TOKEN_NIL_COALESCE_EQUAL) {
    Emit(chunk, OP_GET_GLOBAL);
    EmitU16(chunk, g);
    Emit(chunk, OP_IS_NIL);
    uint32_t to_end = EmitJump(chunk, OP_JUMP_IF_FALSE);
    CompileValue(t);
    Emit(chunk, OP_SET_GLOBAL);
    EmitU16(chunk, g);
    if (!CompileErrorFlag) PatchJump(chunk, to_end);
    return;
  } else {
    const BinaryOperatorInfo* info = FindCompoundOperator(t.op);
    if (!info) return UnknownCompound(t.op);
    Emit(chunk, OP_GET_GLOBAL);
    EmitU16(chunk, g);
    CompileValue(t);
    Emit(chunk, info->opcode);
  }
  Emit(chunk, OP_SET_GLOBAL);
  EmitU16(chunk, g);
}

void AssignIdentifierStatement(const Target& t, AstNode* target) {
  const char* name = target->identifier.name;
  int32_t d = LiveLocalSlot(target, t.scope);
  if (d >= 0) return AssignLocal(t, target, d);
  if (IsImplicitThisField(name, t.scope)) return CompileThisPropAssign(t, NameConstant(t.chunk, name));
  AssignGlobal(t, name);
}

// ---- Properties --------------------------------------------------------------------------

void AssignMemberStatement(const Target& t, AstNode* target) {
  Chunk* chunk = t.chunk;
  LocalScope* scope = t.scope;
  const char* p = StringProperty(target);
  if (!p) return InvalidMemberTarget();
  AstNode* object = target->member.object;
  AstNode* v = t.value;
  bool on_this = IsIdentifierNamed(object, "this");
  if (on_this && v && v->kind == AST_ARRAY_LITERAL && (v->type & 0xFFBFu) == 0) {
    uint32_t field_type = CurrentClassFieldType(p);
    if ((field_type & TYPE_ARRAY) && (field_type & 0xFFBFu)) v->type = field_type;
  }
  if (on_this && ScopeHasThis(scope)) {
    if (!IsDeclaredField(p)) {
      const char* class_name = CurrentClassName();
      LogError("Instance field 'this.%s' is not declared in class '%s'. Declare it with var/let in the class body.\n",
               p, class_name ? class_name : "?");
      FlagCompileError();
      return;
    }
    return CompileThisPropAssign(t, NameConstant(chunk, p));
  }
  int32_t o = LiveLocalSlot(object, scope);
  if (t.op == TOKEN_NIL_COALESCE_EQUAL) {
    uint16_t name = NameConstant(chunk, p);
    CompileNode(object, chunk, scope, t.context, t.file_name);
    Emit(chunk, OP_DUP);
    Emit(chunk, OP_GET_PROPERTY);
    EmitU16(chunk, name);
    Emit(chunk, OP_IS_NIL);
    uint32_t to_keep = EmitJump(chunk, OP_JUMP_IF_FALSE);
    CompileValue(t);
    Emit(chunk, OP_SET_PROPERTY);
    EmitU16(chunk, name);
    uint32_t to_end = EmitJump(chunk, OP_JUMP);
    if (!CompileErrorFlag) PatchJump(chunk, to_keep);
    Emit(chunk, OP_POP);
    if (!CompileErrorFlag) PatchJump(chunk, to_end);
    return;
  }
  if (t.op != TOKEN_EQUAL) {
    const BinaryOperatorInfo* info = FindCompoundOperator(t.op);
    if (!info) return UnknownCompound(t.op);
    int32_t s = LiveLocalSlot(v, scope);
    uint16_t name = NameConstant(chunk, p);
    if (o >= 0 && s >= 0) {
      EmitLocalOp(chunk, OP_OBJ_ARITH_L, o);
      EmitU16(chunk, name);
      Emit(chunk, static_cast<uint8_t>(info->arith_code));
      EmitSlot(chunk, s);
      return;
    }
    CompileNode(object, chunk, scope, t.context, t.file_name);
    Emit(chunk, OP_DUP);
    Emit(chunk, OP_GET_PROPERTY);
    EmitU16(chunk, name);
    CompileValue(t);
    Emit(chunk, info->opcode);
    Emit(chunk, OP_SET_PROPERTY);
    EmitU16(chunk, name);
    return;
  }
  if (o >= 0) {
    int32_t s = LiveLocalSlot(v, scope);
    uint16_t name = NameConstant(chunk, p);
    if (s >= 0) {
      EmitLocalOp(chunk, OP_SET_OBJ_LL, o);
      EmitU16(chunk, name);
      EmitSlot(chunk, s);
    } else {
      CompileValue(t);
      EmitLocalOp(chunk, OP_SET_OBJ_L, o);
      EmitU16(chunk, name);
    }
    return;
  }
  CompileNode(object, chunk, scope, t.context, t.file_name);
  CompileValue(t);
  Emit(chunk, OP_SET_PROPERTY);
  EmitNameConstant(chunk, p);
}

// ---- Elements ----------------------------------------------------------------------------

// The `this` field an index target's object designates, or null.
const char* ThisFieldOf(const AstNode* object, const LocalScope* scope) {
  if (!object) return nullptr;
  if (object->kind == AST_IDENTIFIER && LiveLocalSlot(object, scope) < 0 &&
      IsImplicitThisField(object->identifier.name, scope))
    return object->identifier.name;
  if (object->kind == AST_MEMBER && !object->member.optional && IsIdentifierNamed(object->member.object, "this") &&
      ScopeHasThis(scope))
    return StringProperty(object);
  return nullptr;
}

// Stores V into element `index_slot` / `literal` of local o with the
// three-local or two-local form.
void EmitElementStore(const Target& t, uint8_t with_source, uint8_t with_value, int32_t o, int32_t index_operand) {
  int32_t s = LiveLocalSlot(t.value, t.scope);
  if (s >= 0) {
    EmitLocalOp(t.chunk, with_source, o);
    Emit(t.chunk, static_cast<uint8_t>(index_operand));
    EmitSlot(t.chunk, s);
  } else {
    CompileValue(t);
    EmitLocalOp(t.chunk, with_value, o);
    Emit(t.chunk, static_cast<uint8_t>(index_operand));
  }
}

void StoreIndexLocal(const Target& t, AstNode* index, int32_t o) {
  CompileNode(index, t.chunk, t.scope, t.context, t.file_name);
  CompileValue(t);
  EmitLocalOp(t.chunk, OP_SET_INDEX_LOCAL, o);
}

void CompileBlockStore(const Target& t, AstNode* index, int32_t o) {
  int64_t lit = 0;
  if (ReadByte(index, &lit)) return EmitElementStore(t, OP_SET_BLK_LLC, OP_SET_BLK_LC, o, static_cast<int32_t>(lit));
  int32_t i = LiveLocalSlot(index, t.scope);
  if (i >= 0 && index->type == TYPE_INT) return EmitElementStore(t, OP_SET_BLK_LLL, OP_SET_BLK_LL, o, i);
  int32_t temp = IndexTemporary(index, t.chunk, t.scope, t.context, t.file_name);
  if (temp >= 0) return EmitElementStore(t, OP_SET_BLK_LLL, OP_SET_BLK_LL, o, temp);
  StoreIndexLocal(t, index, o);
}

void CompileArrayStore(const Target& t, AstNode* index, int32_t o) {
  int32_t i = LiveLocalSlot(index, t.scope);
  if (i >= 0) return EmitElementStore(t, OP_SET_ARR_LLL, OP_SET_ARR_LL, o, i);
  int64_t lit = 0;
  if (ReadByte(index, &lit)) return EmitElementStore(t, OP_SET_ARR_LLC, OP_SET_ARR_LC, o, static_cast<int32_t>(lit));
  int32_t temp = IndexTemporary(index, t.chunk, t.scope, t.context, t.file_name);
  if (temp >= 0) return EmitElementStore(t, OP_SET_ARR_LLL, OP_SET_ARR_LL, o, temp);
  StoreIndexLocal(t, index, o);
}

void EmitElementUpdate(Chunk* chunk, uint8_t opcode, int32_t o, int32_t index_operand, uint8_t code, int32_t operand) {
  EmitLocalOp(chunk, opcode, o);
  Emit(chunk, static_cast<uint8_t>(index_operand));
  Emit(chunk, code);
  Emit(chunk, static_cast<uint8_t>(operand));
}

// I; SET_LOCAL tI; GET_LOCAL tI; GET_INDEX_LOCAL obj; V; op; SET_LOCAL tR;
// GET_LOCAL tI; GET_LOCAL tR; SET_INDEX_LOCAL obj.
void EmitIndexedUpdateViaTemps(const Target& t, AstNode* index, int32_t object_slot, uint8_t opcode) {
  Chunk* chunk = t.chunk;
  int32_t ti = NewTempLocal(t.scope);
  int32_t tr = NewTempLocal(t.scope);
  CompileNode(index, chunk, t.scope, t.context, t.file_name);
  EmitLocalOp(chunk, OP_SET_LOCAL, ti);
  EmitLocalOp(chunk, OP_GET_LOCAL, ti);
  EmitLocalOp(chunk, OP_GET_INDEX_LOCAL, object_slot);
  CompileValue(t);
  Emit(chunk, opcode);
  EmitLocalOp(chunk, OP_SET_LOCAL, tr);
  EmitLocalOp(chunk, OP_GET_LOCAL, ti);
  EmitLocalOp(chunk, OP_GET_LOCAL, tr);
  EmitLocalOp(chunk, OP_SET_INDEX_LOCAL, object_slot);
}

void CompoundLocalElement(const Target& t, AstNode* index, int32_t o, bool block) {
  const BinaryOperatorInfo* info = FindCompoundOperator(t.op);
  if (!info) return UnknownCompound(t.op);
  uint8_t c = static_cast<uint8_t>(info->arith_code);
  int64_t imm = 0;
  bool has_imm = ReadI8(t.value, &imm);
  int32_t src = has_imm ? -1 : LiveLocalSlot(t.value, t.scope);
  int32_t mark = t.scope ? t.scope->count : 0;
  if (has_imm || src >= 0) {
    int32_t operand = has_imm ? static_cast<int32_t>(static_cast<int8_t>(imm)) : src;
    int64_t lit = 0;
    int32_t i = LiveLocalSlot(index, t.scope);
    if (!block) {
      if (ReadByte(index, &lit))
        return EmitElementUpdate(t.chunk, has_imm ? OP_ARITH_EIC : OP_ARITH_EIL, o, static_cast<int32_t>(lit), c,
                                 operand);
      if (i >= 0) return EmitElementUpdate(t.chunk, has_imm ? OP_ARITH_ELC : OP_ARITH_ELL, o, i, c, operand);
      int32_t temp = IndexTemporary(index, t.chunk, t.scope, t.context, t.file_name);
      if (temp >= 0) return EmitElementUpdate(t.chunk, has_imm ? OP_ARITH_ELC : OP_ARITH_ELL, o, temp, c, operand);
    } else {
      if (i >= 0 && index->type == TYPE_INT)
        return EmitElementUpdate(t.chunk, has_imm ? OP_ARITH_BLK_LC : OP_ARITH_BLK_LL, o, i, c, operand);
      if (ReadByte(index, &lit))
        return EmitElementUpdate(t.chunk, has_imm ? OP_ARITH_BLK_IC : OP_ARITH_BLK_IL, o, static_cast<int32_t>(lit),
                                 c, operand);
      int32_t temp = IndexTemporary(index, t.chunk, t.scope, t.context, t.file_name);
      if (temp >= 0)
        return EmitElementUpdate(t.chunk, has_imm ? OP_ARITH_BLK_LC : OP_ARITH_BLK_LL, o, temp, c, operand);
    }
  }
  EmitIndexedUpdateViaTemps(t, index, o, info->opcode);
  GiveBackTemporaries(t.scope, mark);
}

// Whether an element read may give a string: then a char stored into it
// changes a private copy, which has to go back into the element.
bool MayHoldString(uint32_t type) { return type == 0 || type == TYPE_ANY || (type & (TYPE_STRING | TYPE_UNKNOWN)); }

// outer[i][j] = v where outer[i] may be a string: the element goes through
// a temporary local, whose store makes the string private, and is written
// back into outer[i].
void StoreIntoStringElement(const Target& t, AstNode* holder, AstNode* index) {
  Chunk* chunk = t.chunk;
  LocalScope* scope = t.scope;
  int32_t mark = scope->count;
  int32_t to = NewTempLocal(scope);
  int32_t ti = NewTempLocal(scope);
  int32_t tin = NewTempLocal(scope);
  if (CompileErrorFlag) return;
  CompileNode(holder->index.object, chunk, scope, t.context, t.file_name);
  EmitLocalOp(chunk, OP_SET_LOCAL, to);
  CompileNode(holder->index.index, chunk, scope, t.context, t.file_name);
  EmitLocalOp(chunk, OP_SET_LOCAL, ti);
  EmitLocalOp(chunk, OP_GET_LOCAL, to);
  EmitLocalOp(chunk, OP_GET_LOCAL, ti);
  Emit(chunk, OP_GET_INDEX);
  EmitLocalOp(chunk, OP_SET_LOCAL, tin);
  StoreIndexLocal(t, index, tin);
  EmitLocalOp(chunk, OP_GET_LOCAL, to);
  EmitLocalOp(chunk, OP_GET_LOCAL, ti);
  EmitLocalOp(chunk, OP_GET_LOCAL, tin);
  Emit(chunk, OP_SET_INDEX);
  GiveBackTemporaries(scope, mark);
}

void AssignIndexStatement(const Target& t, AstNode* target) {
  Chunk* chunk = t.chunk;
  LocalScope* scope = t.scope;
  AstNode* object = target->index.object;
  AstNode* index = target->index.index;
  int32_t o = LiveLocalSlot(object, scope);
  bool block = o >= 0 && object->type == TYPE_BLOCK;

  if (t.op == TOKEN_NIL_COALESCE_EQUAL) {
    int32_t mark = scope ? scope->count : 0;
    int32_t object_slot = o;
    if (o < 0) {
      object_slot = NewTempLocal(scope);
      CompileNode(object, chunk, scope, t.context, t.file_name);
      EmitLocalOp(chunk, OP_SET_LOCAL, object_slot);
    }
    int32_t ti = NewTempLocal(scope);
    CompileNode(index, chunk, scope, t.context, t.file_name);
    EmitLocalOp(chunk, OP_SET_LOCAL, ti);
    EmitLocalOp(chunk, OP_GET_LOCAL, ti);
    EmitLocalOp(chunk, OP_GET_INDEX_LOCAL, object_slot);
    Emit(chunk, OP_IS_NIL);
    uint32_t to_end = EmitJump(chunk, OP_JUMP_IF_FALSE);
    int32_t tv = NewTempLocal(scope);
    CompileValue(t);
    EmitLocalOp(chunk, OP_SET_LOCAL, tv);
    EmitLocalOp(chunk, OP_GET_LOCAL, ti);
    EmitLocalOp(chunk, OP_GET_LOCAL, tv);
    EmitLocalOp(chunk, OP_SET_INDEX_LOCAL, object_slot);
    if (!CompileErrorFlag) PatchJump(chunk, to_end);
    GiveBackTemporaries(scope, mark);
    return;
  }
  if (t.op == TOKEN_EQUAL) {
    if (block) return CompileBlockStore(t, index, o);
    if (o >= 0) return CompileArrayStore(t, index, o);
    int32_t i = LiveLocalSlot(index, scope);
    const char* field = i >= 0 ? ThisFieldOf(object, scope) : nullptr;
    if (field) {
      uint16_t name = NameConstant(chunk, field);
      int32_t s = LiveLocalSlot(t.value, scope);
      if (s >= 0) {
        Emit(chunk, OP_SET_THIS_ARR_LL);
        EmitU16(chunk, name);
        EmitSlot(chunk, i);
        EmitSlot(chunk, s);
      } else {
        CompileValue(t);
        Emit(chunk, OP_SET_THIS_ARR_L);
        EmitU16(chunk, name);
        EmitSlot(chunk, i);
      }
      return;
    }
    if (scope && object && object->kind == AST_INDEX && !object->index.optional && MayHoldString(object->type)) {
      return StoreIntoStringElement(t, object, index);
    }
    CompileNode(object, chunk, scope, t.context, t.file_name);
    CompileNode(index, chunk, scope, t.context, t.file_name);
    CompileValue(t);
    Emit(chunk, OP_SET_INDEX);
    return;
  }
  if (o >= 0) return CompoundLocalElement(t, index, o, block);
  const BinaryOperatorInfo* info = FindCompoundOperator(t.op);
  if (!info) return UnknownCompound(t.op);
  int32_t mark = scope ? scope->count : 0;
  int32_t to = NewTempLocal(scope);
  CompileNode(object, chunk, scope, t.context, t.file_name);
  EmitLocalOp(chunk, OP_SET_LOCAL, to);
  EmitIndexedUpdateViaTemps(t, index, to, info->opcode);
  GiveBackTemporaries(scope, mark);
}

void AssignStatement(const Target& t, AstNode* target) {
  if (!target) {
    LogError("[Compiler] Invalid assignment target on line %d\n", static_cast<int>(t.line));
    FlagCompileError();
    return;
  }
  switch (target->kind) {
    case AST_IDENTIFIER: return AssignIdentifierStatement(t, target);
    case AST_MEMBER: return AssignMemberStatement(t, target);
    case AST_INDEX: return AssignIndexStatement(t, target);
    default:
      LogError("[Compiler] Invalid assignment target on line %d\n", static_cast<int>(t.line));
      FlagCompileError();
  }
}

// ---- Value form ----------------------------------------------------------------------------

void AssignIndexValue(const Target& t, AstNode* target) {
  Chunk* chunk = t.chunk;
  LocalScope* scope = t.scope;
  const BinaryOperatorInfo* info = nullptr;
  if (t.op != TOKEN_EQUAL && t.op != TOKEN_NIL_COALESCE_EQUAL) {
    info = FindCompoundOperator(t.op);
    if (!info) return UnknownCompound(t.op);
  }
  int32_t tr = NewTempLocal(scope);
  int32_t to = NewTempLocal(scope);
  int32_t ti = NewTempLocal(scope);
  CompileNode(target->index.object, chunk, scope, t.context, t.file_name);
  EmitLocalOp(chunk, OP_SET_LOCAL, to);
  CompileNode(target->index.index, chunk, scope, t.context, t.file_name);
  EmitLocalOp(chunk, OP_SET_LOCAL, ti);
  auto store_back = [&]() {
    EmitLocalOp(chunk, OP_GET_LOCAL, to);
    EmitLocalOp(chunk, OP_GET_LOCAL, ti);
    EmitLocalOp(chunk, OP_GET_LOCAL, tr);
    Emit(chunk, OP_SET_INDEX);
  };
  if (t.op == TOKEN_NIL_COALESCE_EQUAL) {
    EmitLocalOp(chunk, OP_GET_LOCAL, to);
    EmitLocalOp(chunk, OP_GET_LOCAL, ti);
    Emit(chunk, OP_GET_INDEX);
    EmitLocalOp(chunk, OP_SET_LOCAL, tr);
    EmitLocalOp(chunk, OP_GET_LOCAL, tr);
    Emit(chunk, OP_IS_NIL);
    uint32_t to_end = EmitJump(chunk, OP_JUMP_IF_FALSE);
    CompileValue(t);
    EmitLocalOp(chunk, OP_SET_LOCAL, tr);
    store_back();
    if (!CompileErrorFlag) PatchJump(chunk, to_end);
    EmitLocalOp(chunk, OP_GET_LOCAL, tr);
    return;
  }
  if (info) {
    EmitLocalOp(chunk, OP_GET_LOCAL, to);
    EmitLocalOp(chunk, OP_GET_LOCAL, ti);
    Emit(chunk, OP_GET_INDEX);
    CompileValue(t);
    Emit(chunk, info->opcode);
  } else {
    CompileValue(t);
  }
  EmitLocalOp(chunk, OP_SET_LOCAL, tr);
  store_back();
  EmitLocalOp(chunk, OP_GET_LOCAL, tr);
}

void AssignMemberValue(const Target& t, AstNode* target) {
  Chunk* chunk = t.chunk;
  const char* p = StringProperty(target);
  if (!p) return InvalidMemberTarget();
  const BinaryOperatorInfo* info = nullptr;
  if (t.op != TOKEN_EQUAL && t.op != TOKEN_NIL_COALESCE_EQUAL) {
    info = FindCompoundOperator(t.op);
    if (!info) return UnknownCompound(t.op);
  }
  int32_t tr = NewTempLocal(t.scope);
  uint16_t name = NameConstant(chunk, p);
  CompileNode(target->member.object, chunk, t.scope, t.context, t.file_name);
  if (t.op == TOKEN_NIL_COALESCE_EQUAL) {
    Emit(chunk, OP_DUP);
    Emit(chunk, OP_GET_PROPERTY);
    EmitU16(chunk, name);
    EmitLocalOp(chunk, OP_SET_LOCAL, tr);
    EmitLocalOp(chunk, OP_GET_LOCAL, tr);
    Emit(chunk, OP_IS_NIL);
    uint32_t to_keep = EmitJump(chunk, OP_JUMP_IF_FALSE);
    CompileValue(t);
    Emit(chunk, OP_DUP);
    EmitLocalOp(chunk, OP_SET_LOCAL, tr);
    Emit(chunk, OP_SET_PROPERTY);
    EmitU16(chunk, name);
    uint32_t to_end = EmitJump(chunk, OP_JUMP);
    if (!CompileErrorFlag) PatchJump(chunk, to_keep);
    Emit(chunk, OP_POP);
    if (!CompileErrorFlag) PatchJump(chunk, to_end);
    EmitLocalOp(chunk, OP_GET_LOCAL, tr);
    return;
  }
  if (info) {
    Emit(chunk, OP_DUP);
    Emit(chunk, OP_GET_PROPERTY);
    EmitU16(chunk, name);
    CompileValue(t);
    Emit(chunk, info->opcode);
  } else {
    CompileValue(t);
  }
  Emit(chunk, OP_DUP);
  EmitLocalOp(chunk, OP_SET_LOCAL, tr);
  Emit(chunk, OP_SET_PROPERTY);
  EmitU16(chunk, name);
  EmitLocalOp(chunk, OP_GET_LOCAL, tr);
}

void AssignValue(const Target& t, AstNode* target) {
  if (target && target->kind == AST_IDENTIFIER) {
    AssignIdentifierStatement(t, target);
    const char* name = target->identifier.name;
    int32_t d = LiveLocalSlot(target, t.scope);
    if (d >= 0) {
      EmitLocalOp(t.chunk, OP_GET_LOCAL, d);
    } else if (IsImplicitThisField(name, t.scope)) {
      Emit(t.chunk, OP_GET_THIS_PROP);
      EmitNameConstant(t.chunk, name);
    } else {
      Emit(t.chunk, OP_GET_GLOBAL);
      EmitNameConstant(t.chunk, name);
    }
    return;
  }
  if (target && (target->kind == AST_MEMBER || target->kind == AST_INDEX)) {
    if (!t.scope) {
      LogError("[Compiler] An assignment used as a value needs a variable target at file scope (line %d). "
               "Assign to '%s' in a statement first.\n",
               static_cast<int>(t.line), target->kind == AST_MEMBER ? "the member" : "the element");
      FlagCompileError();
      return;
    }
    if (target->kind == AST_INDEX) return AssignIndexValue(t, target);
    return AssignMemberValue(t, target);
  }
  LogError("[Compiler] Invalid assignment target on line %d\n", static_cast<int>(t.line));
  FlagCompileError();
}

}  // namespace

bool IsImplicitThisField(const char* name, const LocalScope* scope) {
  NameKind kind = ResolveNameKind(name, scope, nullptr);
  if (kind == NAME_THIS_FIELD) return true;
  return g_compiler.dynamic_this && kind == NAME_GLOBAL && ScopeHasThis(scope) && !IsCapturedName(name);
}

void CompileAssign(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  Target t = {node->assign.value, node->assign.op, chunk, scope, context, file_name, node->line};
  if (node->assign.value_used) {
    AssignValue(t, node->assign.target);
  } else {
    AssignStatement(t, node->assign.target);
  }
}

void CompileIncDecStatement(AstNode* unary, Chunk* chunk, LocalScope* scope, JumpContext* context,
                            const char* file_name) {
  if (CompileErrorFlag) return;
  bool up = unary->unary.op == TOKEN_PLUS_PLUS;
  AstNode* operand = unary->unary.operand;
  if (operand && operand->kind == AST_IDENTIFIER) {
    const char* name = operand->identifier.name;
    int32_t d = LiveLocalSlot(operand, scope);
    if (d >= 0) {
      EmitLocalOp(chunk, up ? OP_INC_LOCAL : OP_DEC_LOCAL, d);
    } else if (IsImplicitThisField(name, scope)) {
      Emit(chunk, OP_THIS_ARITH_C);
      EmitNameConstant(chunk, name);
      Emit(chunk, up ? 0 : 1);
      Emit(chunk, 1);
    } else {
      uint16_t g = NameConstant(chunk, name);
      Emit(chunk, OP_GET_GLOBAL);
      EmitU16(chunk, g);
      Emit(chunk, OP_ONE);
      Emit(chunk, up ? OP_ADD : OP_SUB);
      Emit(chunk, OP_SET_GLOBAL);
      EmitU16(chunk, g);
    }
    return;
  }
  if (operand && (operand->kind == AST_MEMBER || operand->kind == AST_INDEX)) {
    AstNode one = {};
    char text[] = "1";
    one.kind = AST_LITERAL;
    one.line = unary->line;
    one.type = TYPE_INT;
    one.literal.literal_kind = LIT_INT;
    one.literal.text = text;
    Target t = {&one, static_cast<uint32_t>(up ? TOKEN_PLUS_EQUAL : TOKEN_MINUS_EQUAL), chunk, scope, context,
                file_name, unary->line};
    AssignStatement(t, operand);
    return;
  }
  LogError("[Compiler] ++/-- target must be a variable (line %d)\n", static_cast<int>(unary->line));
  FlagCompileError();
}

}  // namespace kestro
