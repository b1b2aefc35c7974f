// The call compiler: picks the instruction of an AST_CALL from the shape of
// its callee, the local scope, the class being compiled, the analyser's
// binding of the call and the inferred types -- built-in and host calls by
// index, super and this invocations, inlining, receiver-typed built-in
// calls, cached member invocations, one-instruction intrinsics, self-calls,
// type-proved calls and the plain CALL. Arguments are always pushed first,
// left to right, with the callee or receiver on top.
#include <cstring>

#include "compiler/compiler.h"
#include "core/function.h"
#include "core/log.h"
#include "vm/builtins.h"
#include "vm/host_modules.h"

namespace kestro {

namespace {

struct Intrinsic {
  const char* name;
  uint8_t opcode;
};

const Intrinsic kIntrinsics[] = {
    {"len", OP_LEN},           {"type", OP_TYPE},         {"is_nil", OP_IS_NIL}, {"is_array", OP_IS_ARRAY},
    {"is_object", OP_IS_OBJECT}, {"str", OP_TO_STRING},   {"int", OP_TO_INT},    {"float", OP_TO_FLOAT},
    {"char", OP_TO_CHAR},      {"u8", OP_TO_U8},          {"i8", OP_TO_I8},      {"u16", OP_TO_U16},
    {"i16", OP_TO_I16},        {"u32", OP_TO_U32},        {"i32", OP_TO_I32},
};

// Receiver types whose method calls become calls of a built-in module.
struct ReceiverModule {
  uint32_t type;
  int32_t module;
};
const ReceiverModule kReceiverModules[] = {
    {TYPE_ARRAY, 2}, {TYPE_FIBER, 19}, {TYPE_STREAM, 8}, {TYPE_STRING, 7}, {TYPE_CHAR, 30},
};

constexpr int32_t MAX_FIXED_BUILTIN_ARGS = 5;
constexpr int32_t MAX_RECEIVER_CALL_ARGS = 4;
constexpr uint16_t NO_INSTANCE_SLOT = 0xFFFF;

void Emit(Chunk* chunk, uint8_t byte) { EmitByte(chunk, byte); }

bool IsIdentifier(const AstNode* node, const char* name) {
  return node && node->kind == AST_IDENTIFIER && node->identifier.name &&
         std::strcmp(node->identifier.name, name) == 0;
}

bool IsThisNode(const AstNode* node) { return node && (node->kind == AST_THIS || IsIdentifier(node, "this")); }

const char* StringProperty(const AstNode* member) {
  const AstNode* p = member->member.property;
  if (p && p->kind == AST_LITERAL && p->literal.literal_kind == LIT_STRING) return p->literal.text;
  return nullptr;
}

const Intrinsic* FindIntrinsic(const char* name) {
  if (!name) return nullptr;
  for (const Intrinsic& i : kIntrinsics)
    if (std::strcmp(i.name, name) == 0) return &i;
  return nullptr;
}

bool IsTypedParameter(uint32_t word) {
  return word != 0 && word != TYPE_ANY && word != (TYPE_ANY & ~TYPE_NULLABLE) && word != TYPE_NULLABLE;
}

bool ArgumentFits(const AstNode* argument, uint32_t parameter) {
  uint32_t t = argument ? argument->type : 0;
  return t != 0 && (t & ~(parameter & ~TYPE_NULLABLE)) == 0;
}

const AstNode* BoundFunction(const AstNode* call) {
  const AstNode* f = call->call.resolved_callee;
  return f && f->kind == AST_FUNCTION ? f : nullptr;
}

// The cache operands of INVOKE_MEMBER and INVOKE_GLOBAL_CACHED, filled at
// run time: mode, guard, slot.
void EmitEmptyCache(Chunk* chunk) {
  Emit(chunk, 0);
  EmitU32(chunk, 0);
  EmitU16(chunk, 0);
}

struct CallSite {
  AstNode* node;
  Chunk* chunk;
  LocalScope* scope;
  JumpContext* context;
  const char* file_name;
  int32_t argc;
};

void PushArguments(const CallSite& c) {
  for (int32_t i = 0; i < c.node->call.arg_count; i++)
    CompileNode(c.node->call.args[i], c.chunk, c.scope, c.context, c.file_name);
}

// A `?.` inside the callee (or receiver) compiled after `pushed` arguments
// leaves through jumps that find those arguments under its nil. Those jumps
// land here instead: the nil and the arguments are dropped, a nil is
// pushed, and the chain goes on to its end. The normal path jumps over.
void DivertChainExits(Chunk* chunk, uint32_t mark, int32_t pushed) {
  if (pushed == 0 || g_compiler.chain_count <= mark || CompileErrorFlag) return;
  uint32_t over = EmitJump(chunk, OP_JUMP);
  while (g_compiler.chain_count > mark) PatchJump(chunk, g_compiler.chain_jumps[--g_compiler.chain_count]);
  Emit(chunk, OP_POP);
  for (int32_t i = 0; i < pushed; i++) Emit(chunk, OP_POP);
  Emit(chunk, OP_NIL);
  PushOptionalChainJump(EmitJump(chunk, OP_JUMP));
  PatchJump(chunk, over);
}

void CompileCallee(AstNode* callee, const CallSite& c, int32_t pushed) {
  uint32_t mark = g_compiler.chain_count;
  CompileNode(callee, c.chunk, c.scope, c.context, c.file_name);
  DivertChainExits(c.chunk, mark, pushed);
}

void EmitInvoke(Chunk* chunk, uint8_t opcode, const char* name, int32_t argc) {
  Emit(chunk, opcode);
  EmitNameConstant(chunk, name);
  Emit(chunk, static_cast<uint8_t>(argc));
}

// A method call on a receiver of an exact built-in type.
bool CompileReceiverTypedCall(const CallSite& c, AstNode* callee, const char* property) {
  AstNode* object = callee->member.object;
  if (!object || c.argc > MAX_RECEIVER_CALL_ARGS) return false;
  const ReceiverModule* receiver = nullptr;
  for (const ReceiverModule& r : kReceiverModules)
    if (object->type == r.type) receiver = &r;
  if (!receiver) return false;
  int32_t index = FindBuiltinIndex(receiver->module, property);
  if (index < 0) return false;
  const BuiltinModule* module = BuiltinModuleTable[receiver->module];
  if (!module || !module->entries) return false;
  const BuiltinEntry* entry = &module->entries[index];
  if (entry->function.type != TYPE_BUILTIN || !entry->function.signature) return false;
  if ((entry->function.signature->args[0] & object->type) == 0) return false;
  CompileNode(object, c.chunk, c.scope, c.context, c.file_name);
  PushArguments(c);
  Emit(c.chunk, static_cast<uint8_t>(OP_CALL0_BUILTIN + c.argc + 1));
  Emit(c.chunk, static_cast<uint8_t>(receiver->module));
  Emit(c.chunk, static_cast<uint8_t>(index));
  return true;
}

// A member link with a string property as the callee.
void CompileMemberCall(const CallSite& c, AstNode* callee, const char* property) {
  AstNode* object = callee->member.object;
  if (ScopeHasThis(c.scope) && IsIdentifier(object, "super")) {
    PushArguments(c);
    EmitInvoke(c.chunk, OP_SUPER_INVOKE, property, c.argc);
    return;
  }
  if (ScopeHasThis(c.scope) && IsThisNode(object)) {
    PushArguments(c);
    EmitInvoke(c.chunk, OP_THIS_INVOKE, property, c.argc);
    return;
  }
  if (CompileReceiverTypedCall(c, callee, property)) return;
  if (object && object->kind == AST_IDENTIFIER && object->identifier.name && LiveLocalSlot(object, c.scope) < 0 &&
      object->type != TYPE_INSTANCE) {
    NameKind kind = ResolveNameKind(object->identifier.name, c.scope, nullptr);
    if (kind != NAME_THIS_FIELD && kind != NAME_THIS_MEMBER) {
      PushArguments(c);
      Emit(c.chunk, OP_INVOKE_GLOBAL_CACHED);
      EmitNameConstant(c.chunk, object->identifier.name);
      EmitNameConstant(c.chunk, property);
      Emit(c.chunk, static_cast<uint8_t>(c.argc));
      EmitEmptyCache(c.chunk);
      return;
    }
  }
  PushArguments(c);
  CompileCallee(object, c, c.argc);
  if (object && object->type == TYPE_INSTANCE) {
    EmitInvoke(c.chunk, OP_INVOKE_INSTANCE, property, c.argc);
    EmitU16(c.chunk, NO_INSTANCE_SLOT);
    return;
  }
  EmitInvoke(c.chunk, OP_INVOKE_MEMBER, property, c.argc);
  EmitEmptyCache(c.chunk);
}

// A bare name that is an intrinsic or a method of the current
// class. Returns whether it applied.
bool CompileNamedCall(const CallSite& c, const char* name) {
  if (const Intrinsic* intrinsic = FindIntrinsic(name)) {
    if (c.argc != 1) {
      LogError("[Compiler] '%s' expects 1 argument (line %d).\n", name, static_cast<int>(c.node->line));
      FlagCompileError();
      return true;
    }
    CompileNode(c.node->call.args[0], c.chunk, c.scope, c.context, c.file_name);
    Emit(c.chunk, intrinsic->opcode);
    return true;
  }
  if (IsCapturedName(name)) return false;
  if (ScopeHasThis(c.scope)) {
    int32_t params = 0;
    if (ResolveNameKind(name, c.scope, nullptr) == NAME_THIS_MEMBER && LookupCurrentClassMethod(name, &params)) {
      PushArguments(c);
      EmitInvoke(c.chunk, OP_THIS_INVOKE, name, c.argc);
      return true;
    }
    return false;
  }
  const char* class_name = CurrentClassName();
  if (class_name && CurrentClassMemberNode(name) && ResolveLocal(c.scope, name) < 0) {
    PushArguments(c);
    Emit(c.chunk, OP_GET_GLOBAL);
    EmitNameConstant(c.chunk, class_name);
    EmitInvoke(c.chunk, OP_INVOKE_MEMBER, name, c.argc);
    EmitEmptyCache(c.chunk);
    return true;
  }
  return false;
}

// The plain call: the arguments (with nils for trailing nullable parameters), then
// CALL_SELF, or the callee and CALL_TYPED or CALL.
void CompilePlainCall(const CallSite& c) {
  AstNode* callee = c.node->call.callee;
  const AstNode* bound = BoundFunction(c.node);
  PushArguments(c);
  int32_t count = c.argc;
  bool padded = false;
  if (bound && bound->function.param_types) {
    // Only a run of trailing nullable parameters is filled: a nil pushed
    // past a required one would land in the wrong parameter.
    for (int32_t i = count; i < bound->function.param_count; i++) {
      if (!(bound->function.param_types[i] & TYPE_NULLABLE)) break;
      Emit(c.chunk, OP_NIL);
      count++;
      padded = true;
    }
  }
  // Only a fit the analyser proved may skip the callee's argument check.
  bool all_fit = bound != nullptr && c.node->call.typed_args_proven;
  if (all_fit) {
    const AstFunctionFields& fn = bound->function;
    for (int32_t i = 0; i < fn.param_count && all_fit; i++) {
      uint32_t word = fn.param_types ? fn.param_types[i] : TYPE_ANY;
      if (!IsTypedParameter(word)) continue;
      if (i >= c.argc || !ArgumentFits(c.node->call.args[i], word)) all_fit = false;
    }
  }
  if (callee && callee->kind == AST_IDENTIFIER && g_compiler.self_name && callee->identifier.name &&
      std::strcmp(callee->identifier.name, g_compiler.self_name) == 0 && LiveLocalSlot(callee, c.scope) < 0 &&
      bound && all_fit) {
    Emit(c.chunk, OP_CALL_SELF);
    Emit(c.chunk, static_cast<uint8_t>(count));
    return;
  }
  CompileCallee(callee, c, count);
  bool typed = bound && !padded && count >= 1 && bound->function.param_types &&
               bound->function.param_count == count && all_fit;
  if (typed) {
    for (int32_t i = 0; i < count; i++)
      if (!IsTypedParameter(bound->function.param_types[i])) typed = false;
  }
  Emit(c.chunk, typed ? OP_CALL_TYPED : OP_CALL);
  Emit(c.chunk, static_cast<uint8_t>(count));
}

}  // namespace

void CompileCall(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  int32_t argc = node->call.arg_count;
  if (argc > MAX_CALL_ARGUMENTS) {
    LogError("[Compiler] Too many call arguments (%d) on line %d. Maximum is %d.\n", static_cast<int>(argc),
             static_cast<int>(node->line), MAX_CALL_ARGUMENTS);
    FlagCompileError();
    return;
  }
  CallSite c = {node, chunk, scope, context, file_name, argc};
  AstNode* callee = node->call.callee;
  const bool member = callee && callee->kind == AST_MEMBER && !callee->member.optional;

  if (member && !IsLocalRooted(callee, scope)) {
    int32_t module = 0, function = 0;
    if (ResolveBuiltinMember(callee, &module, &function)) {
      if (argc > MAX_FIXED_BUILTIN_ARGS) return CompilePlainCall(c);
      PushArguments(c);
      Emit(chunk, static_cast<uint8_t>(OP_CALL0_BUILTIN + argc));
      Emit(chunk, static_cast<uint8_t>(module));
      Emit(chunk, static_cast<uint8_t>(function));
      return;
    }
    if (CompileErrorFlag) return;
    uint32_t module_id = 0, function_id = 0;
    if (ResolveHostMember(callee, &module_id, &function_id)) {
      if (argc > MAX_FIXED_BUILTIN_ARGS) return CompilePlainCall(c);
      PushArguments(c);
      Emit(chunk, static_cast<uint8_t>(OP_CALL0_HOST + argc));
      EmitU32(chunk, module_id);
      EmitU32(chunk, function_id);
      chunk->has_host_calls = 1;
      return;
    }
    if (CompileErrorFlag) return;
  }
  if (IsIdentifier(callee, "super") && ScopeHasThis(scope)) {
    PushArguments(c);
    EmitInvoke(chunk, OP_SUPER_INVOKE, "Constructor", argc);
    return;
  }
  if (callee && callee->kind == AST_IDENTIFIER && BoundFunction(node) &&
      CompileInlinedCall(node, chunk, scope, context, file_name))
    return;
  if (member) {
    const char* property = StringProperty(callee);
    if (property) return CompileMemberCall(c, callee, property);
  }
  if (callee && callee->kind == AST_IDENTIFIER && callee->identifier.name &&
      CompileNamedCall(c, callee->identifier.name))
    return;
  CompilePlainCall(c);
}

}  // namespace kestro
