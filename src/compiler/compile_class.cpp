// The class compiler: a class declaration becomes one complete class value
// at compile time (methods as function values, constants and field defaults
// as values computed here), put in the constant pool and bound to its name
// with DEFINE_GLOBAL; `new` expressions, whose init block runs as a method
// of the new instance; and the compile-time evaluator of constant
// initialisers.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/compiler.h"
#include "core/alloc.h"
#include "core/array.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/layer_services.h"
#include "core/log.h"
#include "core/object.h"
#include "core/options.h"
#include "core/string.h"

namespace kestro {

namespace {

bool OptionOn(uint16_t option) { return (g_vm_options->word & option) != 0; }

// Yields null for a member that is neither a function nor a constant. The member loop of
// CompileClass takes that as the signal to skip the node.
const char* MemberNodeName(const AstNode* member) {
  if (!member) return nullptr;
  if (member->kind == AST_FUNCTION) return member->function.name;
  if (member->kind == AST_CONST) return member->const_.name;
  return nullptr;
}

// A null name becomes an empty string. When the string can't be made, the compile is flagged as
// failed and 0 still goes back, so callers carry on without a check of their own.
Value NameString(const char* name) {
  Value s = MakeStringCopy(name ? name : "");
  if (!s) FlagCompileError();
  return s;
}

// Copies the scope's slot names into the chunk's local-name table.
void CopyDebugNames(Chunk* chunk, const LocalScope* scope) {
  // Does nothing unless the chunk has a name table and the debug-names option is on. Each old
  // entry is freed before its slot is overwritten, and the table gets its own duplicates, so the
  // scope can be freed afterwards.
  if (!chunk || !chunk->debug_names || !OptionOn(VM_OPTION_DEBUG_NAMES)) return;
  DebugLocalNames* names = chunk->debug_names;
  int32_t count = scope->count < MAX_LOCALS ? scope->count : MAX_LOCALS;
  for (int32_t i = 0; i < count; i++) {
    std::free(names->names[i]);
    names->names[i] = scope->names[i] ? DupString(scope->names[i]) : nullptr;
  }
  names->count = static_cast<uint8_t>(count);
}

// The hand-off of a just-compiled method to the JIT: an instance method's
// lowered code holds `this` apart from its locals, so it gets the scope
// without slot 0.
void HandMethodToJit(AstNode* method, Chunk* chunk, Value function, const LocalScope* scope, AstNode* class_node) {
  // All three are needed: the option, a method still marked eligible, and an installed lowering
  // hook. Without them the method simply stays bytecode.
  if (!OptionOn(VM_OPTION_JIT) || !method->function.jit_eligible || !g_jit_hooks.lower_function_to_ir) return;
  LocalScope* lowered = nullptr;
  LocalScope copy;
  if (method->function.is_static) {
    lowered = const_cast<LocalScope*>(scope);
  } else {
    // For an instance method with slots this, a, b the lowered scope holds a, b. A static method
    // has no `this` slot, so its scope is passed as it is.
    CopyScope(&copy, scope, 1);
    lowered = &copy;
  }
  g_jit_hooks.lower_function_to_ir(method, chunk, lowered);
  bool has_ir = chunk->ir_length != 0;
  // Eligibility is rewritten from the outcome: a method for which the hook left no IR in the chunk
  // is no longer eligible, and gets neither the flag nor a place among the candidates.
  method->function.jit_eligible = has_ir ? 1 : 0;
  if (has_ir) {
    FunctionObject* f = FunctionOf(function);
    f->flags |= FN_HAS_JIT_IR;
    f->jit_register_count = chunk->ir_register_count;
    if (g_jit_hooks.add_jit_candidate) g_jit_hooks.add_jit_candidate(method, chunk, function, lowered, class_node);
  }
  // The copy lives on this stack frame and its names are freed here, so the scope pointer given to
  // the hooks is good only for the duration of those calls.
  if (lowered == &copy) FreeLocals(&copy);
}

// Seeds a scope with `this` and the parameters, compiles the body in it, wraps the chunk in a
// function value, fills in its metadata and stores it in the class. Parameters of an instance
// method therefore start at slot 1, those of a static one at slot 0. The scope is freed on each
// way out.
void CompileMethod(Value class_value, AstNode* class_node, AstNode* method, const char* file_name) {
  const AstFunctionFields& fn = method->function;
  const char* class_name = class_node->class_.name ? class_node->class_.name : "";
  LocalScope scope;
  std::memset(&scope, 0, sizeof scope);
  if (!fn.is_static) AddLocal(&scope, "this");
  for (int32_t i = 0; i < fn.param_count; i++) AddLocal(&scope, fn.param_names[i]);

  Chunk* chunk = CompileFunctionBody(fn.body, &scope, nullptr, fn.name, file_name);
  if (!chunk) {
    FreeLocals(&scope);
    return;
  }
  LogInfo(" - Compiled method '%s:%s' (hash: %llX). Arguments: %d, Locals: %d, Bytecode-size: %d Thiscall: %d\n",
          class_name, fn.name, static_cast<unsigned long long>(HashName(fn.name)), static_cast<int>(fn.param_count),
          static_cast<int>(scope.count), static_cast<int>(chunk->code_length), fn.is_static ? 0 : 1);

  Value function = NewFunction(fn.name, static_cast<uint8_t>(fn.param_count), chunk);
  if (!IsFunction(function)) {
    // No function took the chunk over, so it is still owned here and must be freed by hand. Past
    // this point it is reached through the function and is not freed here.
    FreeChunk(chunk);
    FlagCompileError();
    FreeLocals(&scope);
    return;
  }
  FunctionObject* f = FunctionOf(function);
  if (fn.is_static) f->flags |= FN_STATIC;
  if (fn.is_async) f->flags |= FN_ASYNC;
  f->owner_class = class_value;
  // Read after the body is compiled, from the same scope that was seeded above, so `this` and the
  // parameters are part of the count.
  f->local_count = static_cast<uint8_t>(scope.count);
  CopyDebugNames(chunk, &scope);
  f->return_type = fn.return_type;
  if (fn.param_types) {
    int32_t n = fn.param_count < MAX_CALL_ARGUMENTS ? fn.param_count : MAX_CALL_ARGUMENTS;
    for (int32_t i = 0; i < n; i++) f->param_types[i] = fn.param_types[i];
  }
  SummarizeSignature(f);
  if (!fn.is_static) f->flags |= FN_USES_THIS;
  // The constructor is known by this exact name alone. A `super(...)` call compiles to
  // OP_SUPER_INVOKE with the same string, so the two spellings must stay equal.
  if (std::strcmp(fn.name, "Constructor") == 0) f->flags |= FN_CONSTRUCTOR;

  // The hand-off and the store into the class come after owner, flags and types are set, so both
  // receive a function whose metadata is filled in.
  HandMethodToJit(method, chunk, function, &scope, class_node);
  MemberSetByValueKey(class_value, NameString(fn.name), function);
  FreeLocals(&scope);
}

// The caller has already ruled out a duplicate name. A missing initialiser evaluates to 0 and is
// refused in the same way as one that isn't constant.
void CompileClassConstant(Value class_value, const char* class_name, AstNode* constant) {
  const char* name = constant->const_.name;
  Value value = EvalConstExpr(constant->const_.value);
  if (!value) {
    LogError("Class constant '%s.%s' initializer must be a constant expression.\n", class_name, name);
    FlagCompileError();
    return;
  }
  // An int is read out, released and made again as a boxed int. The number has to be taken before
  // the release.
  if (IsInt(value)) {
    int64_t n = ValueToInt(value);
    ReleaseValue(value);
    value = MakeBoxedInt(n);
  }
  // Constants are shared by every reader and never counted or freed.
  if (IsHeapValue(value)) AsObject(value)->flags |= HEAP_STATIC;
  ClassMemberSet(class_value, HashName(name), MEMBER_CONSTANT, value, NameString(name));
}

// Runs after the methods and constants are in the class, so one lookup finds a clash with them as
// well as a repeated field. The kind of the member found only decides which message is logged.
void CompileClassField(Value class_value, const char* class_name, AstNode* field) {
  const char* name = field->let.name ? field->let.name : "";
  uint64_t hash = HashName(name);
  if (ClassMember* existing = ClassDeclaredMemberFind(class_value, hash)) {
    if (existing->kind != MEMBER_FIELD) {
      LogError("Class field '%s.%s' conflicts with an existing method.\n", class_name, name);
    } else {
      LogError("Duplicate class field '%s.%s'.\n", class_name, name);
    }
    FlagCompileError();
    return;
  }
  AstNode* init = field->let.init;
  uint32_t declared = field->let.declared_type;
  // An array literal without a type of its own takes the field's declared type, if that has
  // TYPE_ARRAY and some other low bit. The mask leaves out bit 6: a type of 0x40 gives 0 and
  // counts as untyped, while 0x41 gives 1 and is kept. EvalArrayLiteral picks its storage from
  // this type, so it must be set before the evaluation.
  if (init && init->kind == AST_ARRAY_LITERAL && (init->type & 0xFFBFu) == 0 && (declared & TYPE_ARRAY) &&
      (declared & 0xFFFFu & ~TYPE_ARRAY) != 0) {
    init->type = declared;
  }
  Value value = EvalConstExpr(init);
  if (!value) {
    LogError("Class field '%s.%s' initializer must be a constant expression.\n", class_name, name);
    FlagCompileError();
    return;
  }
  ClassMemberSet(class_value, hash, MEMBER_FIELD, value, NameString(name));
}

// Gives a new array owned by the caller, or 0 as soon as one item fails, with the partly filled
// array released. A negative count is treated as an empty literal.
Value EvalArrayLiteral(const AstNode* node) {
  int32_t count = node->array_literal.count;
  uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
  // The types are compared for equality, so a literal whose type has any further bit set is built
  // as a general array below.
  if (node->type == TYPE_FLOAT_ARRAY || node->type == TYPE_INT_ARRAY) {
    // Raw storage: every item must evaluate (to an int, for an int array).
    const bool ints = node->type == TYPE_INT_ARRAY;
    Value array = ints ? NewIntArray(n) : NewFloatArray(n);
    if (!IsArray(array)) return 0;
    for (uint32_t i = 0; i < n; i++) {
      Value item = EvalConstExpr(node->array_literal.items[i]);
      // An int array refuses other items instead of converting them: [1, 2.5] makes the whole
      // literal fail. A float array passes each item through ValueToFloat.
      if (!item || (ints && !IsInt(item))) {
        ReleaseValue(item);
        ReleaseValue(array);
        return 0;
      }
      if (ints) ArrayInts(AsObject(array))[i] = ValueToInt(item);
      else ArrayFloats(AsObject(array))[i] = ValueToFloat(item);
      // Only the raw number was stored, so the item is released on success too, unlike in the
      // general array below.
      ReleaseValue(item);
    }
    return array;
  }
  Value array = NewArray(n);
  if (!IsArray(array)) return 0;
  for (uint32_t i = 0; i < n; i++) {
    Value item = EvalConstExpr(node->array_literal.items[i]);
    if (!item) {
      ReleaseValue(array);
      return 0;
    }
    // A failed append is recognised by the length not having grown. The item then still belongs to
    // this function and is released; after a successful append the array holds it.
    uint32_t before = AsObject(array)->length;
    ArrayAppend(array, item, 0);
    if (AsObject(array)->length == before) {
      ReleaseValue(item);
      ReleaseValue(array);
      return 0;
    }
  }
  return array;
}

// Nested literals recurse through EvalConstExpr, so one non-constant value at any depth makes the
// outermost literal fail. Key and value are released here only on failure; once passed to
// MemberSetByValueKey they are left to the object.
Value EvalObjectLiteral(const AstNode* node) {
  Value object = NewObject();
  if (!IsObject(object)) return 0;
  for (int32_t i = 0; i < node->object_literal.count; i++) {
    const ObjectEntry& e = node->object_literal.entries[i];
    Value key = MakeStringCopy(e.key ? e.key : "");
    Value value = key ? EvalConstExpr(e.value) : 0;
    if (!value) {
      ReleaseValue(key);
      ReleaseValue(object);
      return 0;
    }
    MemberSetByValueKey(object, key, value);
  }
  return object;
}

// The number of distinct field names of a class of this file, its own and
// those it inherits from classes of this file (a redeclared field keeps
// its inherited slot and counts once).
uint32_t DistinctFieldCount(const ClassTableEntry* entry) {
  // Each name is compared with those before it and counted at its first appearance: x, y, x gives
  // 2. Null names are neither counted nor compared.
  uint32_t distinct = 0;
  for (uint32_t i = 0; i < entry->field_count; i++) {
    const char* name = entry->field_names[i];
    if (!name) continue;
    bool seen = false;
    for (uint32_t j = 0; j < i && !seen; j++) seen = entry->field_names[j] && std::strcmp(entry->field_names[j], name) == 0;
    if (!seen) distinct++;
  }
  return distinct;
}

}  // namespace

// Only literals and array or object literals made of them are evaluated; a node of another kind,
// such as a name or a call, gives 0. Callers read 0 as "not constant" and own any other result.
Value EvalConstExpr(const AstNode* node) {
  if (!node) return 0;
  switch (node->kind) {
    case AST_LITERAL: return LiteralToValue(node);
    case AST_OBJECT_LITERAL: return EvalObjectLiteral(node);
    case AST_ARRAY_LITERAL: return EvalArrayLiteral(node);
    default: return 0;
  }
}

void CompileClass(AstNode* node, Chunk* chunk, LocalScope*, JumpContext*, const char* file_name) {
  const AstClassFields& cls = node->class_;
  const char* class_name = cls.name ? cls.name : "";
  if (OptionOn(VM_OPTION_DETAIL))
    LogInfo("Compiling class '%s' with %d fields and %d methods.\n", class_name, static_cast<int>(cls.field_count),
            static_cast<int>(cls.member_count));
  // The limit is checked before the class value exists and before the current class is set, so
  // this return has nothing to undo.
  if (const ClassTableEntry* entry = FindClassEntry(class_name)) {
    const uint32_t fields = DistinctFieldCount(entry);
    if (fields > MAX_CLASS_FIELDS) {
      // Refused here once, instead of at every construction.
      LogError("[Compiler] Class '%s' on line %d has %u fields with those it inherits; a class holds at most %u.\n",
               class_name, static_cast<int>(node->line), static_cast<unsigned>(fields),
               static_cast<unsigned>(MAX_CLASS_FIELDS));
      FlagCompileError();
      return;
    }
  }
  Value class_value = NewClass();
  if (!IsClass(class_value)) {
    FlagCompileError();
    return;
  }
  // Only the hash of the base name is recorded. The base class itself is not looked up here.
  if (cls.base_name) {
    uint64_t hash = HashName(cls.base_name);
    ClassOf(class_value)->parent_hash = hash;
    LogInfo(" - Extends: '%s' (hash: %llX)\n", cls.base_name, static_cast<unsigned long long>(hash));
  }
  // From here to ClearCurrentClass the members compile with this class as the current one, which
  // is how a bare call in a method finds its sibling methods. A return added in between would
  // leave the class current for the code that follows.
  SetCurrentClass(node);
  g_compiler.current_class.value = class_value;

  for (int32_t i = 0; i < cls.member_count; i++) {
    AstNode* member = cls.members[i];
    const char* name = MemberNodeName(member);
    if (!name) continue;
    // Methods and constants share one set of names. The first declaration stays, and the loop goes
    // on after the error so that later mistakes are reported in the same run.
    if (ClassDeclaredMemberFind(class_value, HashName(name))) {
      LogError("Duplicate method '%s.%s'.\n", class_name, name);
      FlagCompileError();
      continue;
    }
    if (member->kind == AST_CONST) CompileClassConstant(class_value, class_name, member);
    else CompileMethod(class_value, node, member, file_name);
  }
  for (int32_t i = 0; i < cls.field_count; i++) {
    AstNode* field = cls.fields[i];
    if (field && field->kind == AST_LET) CompileClassField(class_value, class_name, field);
  }

  ClassObject* record = ClassOf(class_value);
  ReleaseValue(record->name);
  record->name = NameString(class_name);
  uint16_t index = AddConstant(chunk, class_value);
  EmitByte(chunk, OP_CONSTANT);
  EmitU16(chunk, index);
  EmitByte(chunk, OP_DEFINE_GLOBAL);
  EmitNameConstant(chunk, class_name);
  ClearCurrentClass();
}

// Pushes the arguments left to right, then the class, and emits OP_NEW with the argument count. An
// init block is compiled to a function of its own and called on the fresh instance.
void CompileNew(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  const AstNewFields& nw = node->new_;
  if (nw.arg_count > MAX_CALL_ARGUMENTS) {
    LogError("[Compiler] Too many constructor arguments (%d) on line %d. Maximum is %d.\n",
             static_cast<int>(nw.arg_count), static_cast<int>(node->line), static_cast<int>(MAX_CALL_ARGUMENTS));
    FlagCompileError();
    return;
  }
  for (int32_t i = 0; i < nw.arg_count; i++) CompileNode(nw.args[i], chunk, scope, context, file_name);
  CompileNode(nw.class_expr, chunk, scope, context, file_name);
  EmitByte(chunk, OP_NEW);
  EmitByte(chunk, static_cast<uint8_t>(nw.arg_count));
  if (!nw.init_block || CompileErrorFlag) return;

  // The block runs as a method of the new instance: its class becomes the
  // current one for the block, and what was current comes back after it.
  CurrentClass saved_class = g_compiler.current_class;
  // The record is zeroed once copied, so setting and clearing the block's class works on an empty
  // record and not on state the saved copy still refers to.
  std::memset(&g_compiler.current_class, 0, sizeof g_compiler.current_class);
  bool saved_dynamic = g_compiler.dynamic_this;
  // Only a bare identifier gives a class name to look up. For any other class expression the name
  // is null and the block is labelled "<init:?>".
  const char* class_name = nw.class_expr && nw.class_expr->kind == AST_IDENTIFIER ? nw.class_expr->identifier.name
                                                                                  : nullptr;
  ClassTableEntry* entry = FindClassEntry(class_name);
  if (entry) {
    SetCurrentClass(entry->node);
    g_compiler.dynamic_this = false;
  } else {
    // With no entry the current class stays zeroed, and this flag tells the block's compile that
    // the class of `this` is not known here.
    g_compiler.dynamic_this = true;
  }

  LocalScope inner;
  std::memset(&inner, 0, sizeof inner);
  AddLocal(&inner, "this");
  char function_name[DOTTED_NAME_BYTES];
  std::snprintf(function_name, sizeof function_name, "<init:%s>", class_name ? class_name : "?");
  // The enclosing locals the block reads are found first, so that while it
  // compiles a captured name wins over a field of the same name.
  Capture captures[MAX_CAPTURES];
  int32_t capture_count = 0;
  if (scope && scope->count > 0) {
    NameList declared;
    std::memset(&declared, 0, sizeof declared);
    declared.capacity = MAX_LOCALS;
    // The block's own declarations are gathered first and passed to FindCaptures along with the
    // enclosing scope, so that its locals can be told apart from names to capture. With no
    // enclosing locals the capture count stays 0.
    CollectDeclaredNames(nw.init_block, &declared);
    if (!FindCaptures(nw.init_block, nullptr, &declared, scope, captures, &capture_count) || declared.overflow) {
      LogError("[Compiler] init block on line %d references or declares too many variables in one scope (limit: "
               "%d captures, %d locals).\n",
               static_cast<int>(node->line), static_cast<int>(MAX_CAPTURES), static_cast<int>(MAX_LOCALS));
      // There is no return here: the current class and dynamic_this are still those of the block
      // and have to be put back below.
      FlagCompileError();
    }
  }
  Chunk* body =
      CompileCapturingBody(nw.init_block, &inner, captures, capture_count, nullptr, function_name, file_name);
  Value function = body ? NewFunction("<init>", 0, body) : 0;
  if (body && !IsFunction(function)) {
    FreeChunk(body);
    function = 0;
    FlagCompileError();
  }
  if (function) {
    FunctionObject* f = FunctionOf(function);
    f->flags |= FN_USES_THIS;
    f->local_count = static_cast<uint8_t>(inner.count);
    SummarizeSignature(f);
    CopyDebugNames(body, &inner);
  }
  FreeLocals(&inner);
  // The order matters: the block's class is cleared first and the saved one copied back after,
  // since clearing last would wipe the restored class.
  ClearCurrentClass();
  g_compiler.current_class = saved_class;
  g_compiler.dynamic_this = saved_dynamic;
  if (!function) return;

  // The stack goes from the instance to instance, instance, closure; the call with no arguments
  // leaves its result over the first instance, and the POP drops it. The value of the `new`
  // expression is thus the instance, whatever the block returns.
  EmitByte(chunk, OP_DUP);
  // The captures are resolved against the enclosing scope, not the block's, because the closure is
  // created in the code that surrounds the `new`.
  EmitClosure(chunk, AddConstant(chunk, function), scope, captures, capture_count);
  EmitByte(chunk, OP_CALL_WITH_THIS);
  EmitByte(chunk, 0);
  EmitByte(chunk, OP_POP);
}

}  // namespace kestro
