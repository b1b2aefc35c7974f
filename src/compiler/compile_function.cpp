// The function and closure compiler: turns an AST_FUNCTION (a file-level
// named function or a lambda anywhere) into a function value with a chunk
// of its own, decides whether a lambda inside a method binds `this`, finds
// the enclosing locals a closure captures by value, emits FN / FN_CAPTURE
// (and BIND_THIS), and hands typed functions to the JIT. Also the shared
// body compiler that methods and init blocks use, and both forms of call
// inlining: the optimiser's inline expressions and `inline` functions.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/compiler.h"
#include "core/alloc.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/options.h"
#include "core/string.h"
#include "frontend/token.h"

namespace kestro {

namespace {

// Decides whether function chunks carry file and function name opcodes and whether the names of
// their locals are copied for debugging.
bool DebugNamesOn() { return (g_vm_options->word & VM_OPTION_DEBUG_NAMES) != 0; }
bool JitOn() { return (g_vm_options->word & VM_OPTION_JIT) != 0; }

bool SameName(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Linear search by text. A null list or a null name counts as absent, so callers can pass an
// optional name without testing it first.
bool ListHas(const NameList* list, const char* name) {
  if (!list || !name) return false;
  for (int32_t i = 0; i < list->count; i++)
    if (SameName(list->names[i], name)) return true;
  return false;
}

// Stores the pointer, not a copy, so the list must not outlive the tree that owns the name. When
// the list is full the name is dropped and only `overflow` records it. A caller that needs a
// complete list has to test that flag.
void ListAdd(NameList* list, const char* name) {
  if (!name) return;
  if (list->count >= list->capacity) {
    list->overflow = true;
    return;
  }
  list->names[list->count++] = name;
}

// Clamps the capacity to 0..MAX_LOCALS, so a negative remainder gives a list that accepts nothing.
// The entries of `names` are not cleared; only those below `count` may be read.
void InitNameList(NameList* list, int32_t capacity) {
  list->count = 0;
  list->capacity = capacity < 0 ? 0 : (capacity > MAX_LOCALS ? MAX_LOCALS : capacity);
  list->overflow = false;
}

// The captures of the closures being compiled, innermost first. A name
// captured by an outer closure is a global of every closure inside it too:
// the inner closure's environment is made inside the outer one's.
struct CaptureFrame {
  const Capture* captures;
  int32_t count;
  const CaptureFrame* parent;
};
// Head of a linked stack whose frames live on the C++ stack of CompileCapturingBody. It is null
// while no body is being compiled through that function.
const CaptureFrame* g_capture_frames = nullptr;

// Answers false outside a class, where the current class has no name. Fields and members are both
// searched because a bare use of either goes through the receiver.
bool IsMemberOrFieldOfCurrentClass(const char* name) {
  const CurrentClass& c = g_compiler.current_class;
  if (!c.name || !name) return false;
  for (int32_t i = 0; i < c.field_count; i++)
    if (SameName(c.field_names[i], name)) return true;
  for (int32_t i = 0; i < c.member_count; i++)
    if (SameName(c.member_names[i], name)) return true;
  return false;
}

// ---- Declared names ----------------------------------------------------------------

void CollectVisit(AstNode* node, void* data) {
  NameList* list = static_cast<NameList*>(data);
  // Nested functions and classes are not entered, since what they declare is local to them. Blocks
  // are entered, so a name declared anywhere in a body counts as declared for the whole of it.
  if (!node || node->kind == AST_FUNCTION || node->kind == AST_CLASS) return;
  switch (node->kind) {
    case AST_LET:
      // A global let makes no local, so it is left out and does not hide an enclosing local of the
      // same name from FindCaptures.
      if (!node->let.is_global) ListAdd(list, node->let.name);
      break;
    case AST_CONST: ListAdd(list, node->const_.name); break;
    case AST_ITER: ListAdd(list, node->iter.var_name); break;
    case AST_FOREACH:
      ListAdd(list, node->foreach.var_name);
      ListAdd(list, node->foreach.second_var_name);
      break;
    case AST_TRY: ListAdd(list, node->try_.catch_var); break;
    default: break;
  }
  ForEachAstChild(node, CollectVisit, data);
}

// ---- `this` ----------------------------------------------------------------------------

struct ThisWalk {
  // Names the lambda itself owns, parameters included. ThisVisit has no other way to recognise a
  // parameter, so leaving one out would make a parameter named like a field look like a use of the
  // receiver.
  const NameList* declared;
  const LocalScope* enclosing;
  bool found;
};

// Looks for the first thing that needs a receiver: `this`, `super`, or a bare name that resolves
// to a field or member of the current class. Once `found` is set, the remaining visits return at
// once.
void ThisVisit(AstNode* node, void* data) {
  ThisWalk* w = static_cast<ThisWalk*>(data);
  if (!node || w->found) return;
  if (node->kind == AST_THIS) {
    w->found = true;
    return;
  }
  if (node->kind == AST_IDENTIFIER) {
    const char* name = node->identifier.name;
    if (!name) return;
    // `super` reaches the base class through the receiver as well.
    if (std::strcmp(name, "this") == 0 || std::strcmp(name, "super") == 0) {
      w->found = true;
      return;
    }
    if (!IsMemberOrFieldOfCurrentClass(name) || ListHas(w->declared, name)) return;
    // Local first: an enclosing local (captured) or an outer capture of the
    // same name hides the field.
    if (ResolveLocal(w->enclosing, name) >= 0 || IsCapturedName(name)) return;
    w->found = true;
    return;
  }
  // A nested function counts as well. CompileFunction lets an inner lambda bind `this` only if the
  // scope around it has `this`, so the outer lambda must bind it first to be able to pass it on.
  if (node->kind == AST_FUNCTION) {
    ThisVisit(node->function.body, data);
    return;
  }
  ForEachAstChild(node, ThisVisit, data);
}

// ---- Captures ------------------------------------------------------------------------------

struct CaptureWalk {
  // State of one capture search. The pointers are borrowed from the caller, and `out` must have
  // room for MAX_CAPTURES entries, the limit CaptureVisit checks before it writes.
  const AstFunctionFields* params;
  const NameList* declared;
  const LocalScope* enclosing;
  // Parameters and declarations of the nested functions the walk is currently inside. It is used
  // as a stack, so a name hides an enclosing local only within the function that declares it.
  NameList shadow;
  Capture* out;
  int32_t count;
  bool overflow;
};

bool IsParameter(const AstFunctionFields* fn, const char* name) {
  if (!fn) return false;
  for (int32_t i = 0; i < fn->param_count; i++)
    if (SameName(fn->param_names[i], name)) return true;
  return false;
}

// Records each enclosing local the body names, in order of first use. Nested functions are
// searched too: a local that only an inner closure reads must still be captured by the outer one,
// because the inner environment is made inside the outer.
void CaptureVisit(AstNode* node, void* data) {
  CaptureWalk* w = static_cast<CaptureWalk*>(data);
  if (!node || node->kind == AST_CLASS) return;
  if (node->kind == AST_FUNCTION) {
    // Entering a nested function pushes its names, and leaving it cuts the list back. For a
    // function with parameter `x` and a local `y`, starting from a count of 2, the list grows to 4
    // for the body and then returns to 2.
    int32_t mark = w->shadow.count;
    for (int32_t i = 0; i < node->function.param_count; i++) ListAdd(&w->shadow, node->function.param_names[i]);
    CollectVisit(node->function.body, &w->shadow);
    // A name that did not fit would no longer hide an enclosing local and could be captured by
    // mistake, so a full shadow list fails the whole search.
    if (w->shadow.overflow) w->overflow = true;
    CaptureVisit(node->function.body, data);
    w->shadow.count = mark;
    return;
  }
  if (node->kind == AST_IDENTIFIER) {
    const char* name = node->identifier.name;
    if (!name || std::strcmp(name, "this") == 0 || std::strcmp(name, "super") == 0) return;
    if (IsParameter(w->params, name) || ListHas(w->declared, name) || ListHas(&w->shadow, name)) return;
    int32_t slot = ResolveLocal(w->enclosing, name);
    // Not a local of the enclosing scope, so there is nothing to copy. The name is left to resolve
    // as an outer capture, a member or a global when the body is compiled.
    if (slot < 0) return;
    // A name used several times takes one capture. The duplicate test precedes the limit test, so
    // repeating a captured name when the array is full is not an overflow.
    for (int32_t i = 0; i < w->count; i++)
      if (SameName(w->out[i].name, name)) return;
    if (w->count >= MAX_CAPTURES) {
      w->overflow = true;
      return;
    }
    w->out[w->count++] = {name, slot};
    return;
  }
  ForEachAstChild(node, CaptureVisit, data);
}

// The names are duplicated because the scope is freed at the end of CompileFunction while the
// chunk lives on in the function value. Any name already in a slot is freed first.
void CopyDebugNames(Chunk* chunk, const LocalScope* scope) {
  DebugLocalNames* names = chunk->debug_names;
  if (!names) return;
  // Two limits apply: the scope's count may run past MAX_LOCALS, and the debug table may have
  // fewer slots than that. Locals beyond the smaller limit go unnamed.
  int32_t count = scope->count < MAX_LOCALS ? scope->count : MAX_LOCALS;
  if (count > static_cast<int32_t>(DEBUG_LOCAL_NAME_SLOTS)) count = DEBUG_LOCAL_NAME_SLOTS;
  for (int32_t i = 0; i < count; i++) {
    std::free(names->names[i]);
    names->names[i] = scope->names[i] ? DupString(scope->names[i]) : nullptr;
  }
  names->count = static_cast<uint8_t>(count);
}

}  // namespace

// ---- Analyses ----------------------------------------------------------------------------

void CollectDeclaredNames(AstNode* node, NameList* list) {
  if (!list || !node) return;
  CollectVisit(node, list);
}

bool UsesThis(AstNode* body, const NameList* declared, const LocalScope* enclosing) {
  ThisWalk w = {declared, enclosing, false};
  ThisVisit(body, &w);
  return w.found;
}

// Returns false when a limit was hit; the captures found up to then are still written out with
// their count. `params` and `declared` are tested separately, so `declared` needs only the names
// from the body.
bool FindCaptures(AstNode* body, const AstFunctionFields* params, const NameList* declared,
                  const LocalScope* enclosing, Capture* captures, int32_t* capture_count) {
  // The walk state holds a whole NameList. It is kept on the heap because compiling nested lambdas
  // recurses through here, and large stack frames would add up.
  CaptureWalk* w = static_cast<CaptureWalk*>(AllocZeroed(sizeof(CaptureWalk)));
  if (!w) {
    // Running out of memory is reported through the compile error flag alone. Returning true keeps
    // the caller from also printing the message about too many variables.
    FlagCompileError();
    *capture_count = 0;
    return true;
  }
  w->params = params;
  w->declared = declared;
  w->enclosing = enclosing;
  InitNameList(&w->shadow, MAX_LOCALS);
  w->out = captures;
  CaptureVisit(body, w);
  *capture_count = w->count;
  bool ok = !w->overflow;
  std::free(w);
  return ok;
}

// Makes the captures visible to IsCapturedName for exactly as long as the body is compiled. The
// frame only points at `captures`, so that array must stay alive during the call. The pop happens
// even if no chunk comes back.
Chunk* CompileCapturingBody(AstNode* body, LocalScope* scope, const Capture* captures, int32_t capture_count,
                            const char* self_name, const char* function_name, const char* file_name) {
  CaptureFrame frame = {captures, capture_count, g_capture_frames};
  g_capture_frames = &frame;
  Chunk* chunk = CompileFunctionBody(body, scope, self_name, function_name, file_name);
  g_capture_frames = frame.parent;
  return chunk;
}

bool IsCapturedName(const char* name) {
  if (!name) return false;
  for (const CaptureFrame* f = g_capture_frames; f; f = f->parent)
    for (int32_t i = 0; i < f->count; i++)
      if (SameName(f->captures[i].name, name)) return true;
  return false;
}

// Emits the instruction that makes the function value. With one capture in slot 3 the sequence is
// OP_FN_CAPTURE, the 16-bit constant index, the count 1, the capture's name constant and the byte
// 3. Count and slots must each fit in a byte.
void EmitClosure(Chunk* chunk, uint16_t function_constant, const LocalScope* enclosing, const Capture* captures,
                 int32_t capture_count) {
  // The short form is used only at file level. Inside a scope OP_FN_CAPTURE is emitted even with
  // no captures, with a count of 0.
  if (!enclosing && capture_count == 0) {
    EmitByte(chunk, OP_FN);
    EmitU16(chunk, function_constant);
    return;
  }
  EmitByte(chunk, OP_FN_CAPTURE);
  EmitU16(chunk, function_constant);
  EmitByte(chunk, static_cast<uint8_t>(capture_count));
  for (int32_t i = 0; i < capture_count; i++) {
    EmitNameConstant(chunk, captures[i].name);
    EmitByte(chunk, static_cast<uint8_t>(captures[i].slot));
  }
}

// Returns whether the chunk ended up with JIT code. It does nothing when the JIT is off or the
// function was not marked eligible; neither case is an error.
bool HandFunctionToJit(AstNode* function, Chunk* chunk, Value function_value, const LocalScope* scope,
                       AstNode* owner_class) {
  if (!function || !chunk || !JitOn() || !function->function.jit_eligible) return false;
  LocalScope* own = nullptr;
  const LocalScope* given = scope;
  // For a method whose scope holds `this`, the hooks get a separate scope built by CopyScope
  // instead of the caller's. It is freed before returning, so a hook must not keep the pointer.
  if (owner_class && ScopeHasThis(scope)) {
    own = static_cast<LocalScope*>(AllocZeroed(sizeof(LocalScope)));
    if (!own) {
      FlagCompileError();
      return false;
    }
    CopyScope(own, scope, 1);
    given = own;
  }
  if (g_jit_hooks.lower_function_to_ir) g_jit_hooks.lower_function_to_ir(function, chunk, given);
  // Success is read from the chunk, not from the hook, so a missing hook simply means no IR. The
  // result is written back to `jit_eligible`, which CompileFunction reads later for its log line.
  bool has_ir = chunk->ir_length != 0;
  function->function.jit_eligible = has_ir ? 1 : 0;
  if (has_ir && IsFunction(function_value)) {
    FunctionObject* f = FunctionOf(function_value);
    f->flags |= FN_HAS_JIT_IR;
    f->jit_register_count = chunk->ir_register_count;
    if (g_jit_hooks.add_jit_candidate)
      g_jit_hooks.add_jit_candidate(function, chunk, function_value, given, owner_class);
  }
  if (own) {
    FreeLocals(own);
    std::free(own);
  }
  return has_ir;
}

// ---- Bodies ------------------------------------------------------------------------------

Chunk* CompileFunctionBody(AstNode* body, LocalScope* scope, const char* self_name, const char* function_name,
                           const char* file_name) {
  // Returns a chunk owned by the caller, or null with the compile error flagged if none could be
  // made. Errors while compiling the body do not make it null, so a non-null result alone does not
  // mean success.
  Chunk* chunk = NewChunk();
  if (!chunk) {
    FlagCompileError();
    return nullptr;
  }
  if (DebugNamesOn()) {
    if (file_name) {
      EmitByte(chunk, OP_FILENAME);
      EmitNameConstant(chunk, file_name);
    }
    if (function_name) {
      EmitByte(chunk, OP_FUNCNAME);
      EmitNameConstant(chunk, function_name);
    }
  }
  // The body starts with a fresh jump context, so a `break` or `continue` in it cannot attach to a
  // loop around the function; that loop's code is in another chunk.
  JumpContext root;
  InitJumpContext(&root, nullptr, nullptr, 0);
  // Bodies nest: a lambda inside this one comes back through here before the outer body is
  // finished. Without saving and restoring, the rest of the outer body would be compiled with the
  // inner function's self name and line state.
  const char* saved_self = g_compiler.self_name;
  int32_t saved_line = g_compiler.last_line;
  g_compiler.self_name = self_name;
  g_compiler.last_line = -1;
  // An expression body is compiled as if it were returned, so a body of `x * 2` behaves like
  // `return x * 2`. The wrapper lives on the stack and only borrows `body`; it must never be
  // passed to FreeAst.
  if (body && body->kind != AST_BLOCK) {
    AstNode wrapper;
    std::memset(&wrapper, 0, sizeof wrapper);
    wrapper.kind = AST_RETURN;
    wrapper.line = body->line;
    wrapper.column = body->column;
    wrapper.return_.value = body;
    CompileNode(&wrapper, chunk, scope, &root, file_name);
  } else if (body) {
    CompileNode(body, chunk, scope, &root, file_name);
  }
  g_compiler.self_name = saved_self;
  g_compiler.last_line = saved_line;
  FreeJumpList(&root.break_jumps);
  FreeJumpList(&root.continue_jumps);
  FreeJumpList(&root.break_leaves);
  FreeJumpList(&root.continue_leaves);
  // Ends a body that runs off its end. It is emitted even after an explicit return, and for a null
  // body it is the only instruction besides the debug names.
  EmitByte(chunk, OP_RETURN_NIL);
  return chunk;
}

// ---- Functions and lambdas ---------------------------------------------------------------------

void CompileFunction(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext*, const char* file_name) {
  // Compiles the function into its own chunk, then emits into `chunk` the code that creates the
  // value. The order matters: captures are found before the `this` decision, and both come before
  // the body, because they settle how its names resolve.
  AstFunctionFields* fn = &node->function;
  const bool lambda = fn->name == nullptr;
  if (fn->param_count > MAX_CALL_ARGUMENTS) {
    if (lambda) {
      LogError("[Compiler] Lambda on line %d has %d parameters; the maximum is %d.\n", static_cast<int>(node->line),
               static_cast<int>(fn->param_count), MAX_CALL_ARGUMENTS);
    } else {
      LogError("[Compiler] Function '%s' has %d parameters; the maximum is %d.\n", fn->name,
               static_cast<int>(fn->param_count), MAX_CALL_ARGUMENTS);
    }
    FlagCompileError();
    return;
  }
  char anon[GENERATED_NAME_BYTES];
  const char* function_name = fn->name;
  if (lambda) {
    std::snprintf(anon, sizeof anon, "<anon:%d>", static_cast<int>(node->line));
    function_name = anon;
  }

  // Work space: the new scope, the name lists and the captures are large.
  struct Work {
    LocalScope scope;
    NameList body_names;
    NameList this_names;
    Capture captures[MAX_CAPTURES];
  };
  Work* work = static_cast<Work*>(AllocZeroed(sizeof(Work)));
  if (!work) {
    FlagCompileError();
    return;
  }
  LocalScope* own = &work->scope;

  // Captures come first: a captured local wins over a field of the same
  // name, both for the `this` decision and inside the body.
  int32_t capture_count = 0;
  bool capture_overflow = false;
  // Without an enclosing local there is nothing to capture, and both lists stay empty.
  if (scope && scope->count >= 1) {
    InitNameList(&work->body_names, MAX_LOCALS);
    CollectDeclaredNames(fn->body, &work->body_names);
    // If the body declares more names than the list holds, a lost one could be taken for a
    // capture, so this counts as a failure too.
    capture_overflow = work->body_names.overflow;
    if (!FindCaptures(fn->body, fn, &work->body_names, scope, work->captures, &capture_count))
      capture_overflow = true;
  }

  bool uses_this = false;
  // Only a lambda can bind the receiver, and only where the surrounding scope has a `this` to give
  // it.
  if (lambda && ScopeHasThis(scope)) {
    NameList* declared = &work->this_names;
    InitNameList(declared, MAX_LOCALS);
    for (int32_t i = 0; i < fn->param_count; i++) ListAdd(declared, fn->param_names[i]);
    declared->overflow = false;
    NameList rest;
    // The body's names go through a second list sized to the space the parameters left. With 3
    // parameters it holds MAX_LOCALS - 3 names, so the copy that follows always fits.
    InitNameList(&rest, MAX_LOCALS - declared->count);
    CollectDeclaredNames(fn->body, &rest);
    for (int32_t i = 0; i < rest.count; i++) ListAdd(declared, rest.names[i]);
    uses_this = UsesThis(fn->body, declared, scope);
    // `this` is added before the parameters and so takes the first slot, ahead of the arguments.
    // Swapping the two steps would shift every parameter's slot.
    if (uses_this) AddLocal(own, "this");
  }
  for (int32_t i = 0; i < fn->param_count; i++) AddLocal(own, fn->param_names[i]);

  Chunk* body = CompileCapturingBody(fn->body, own, work->captures, capture_count, fn->name, function_name, file_name);

  Value value = 0;
  if (body) {
    value = NewFunction(fn->name, static_cast<uint8_t>(fn->param_count), body);
    // When no function value could be made, the chunk still belongs to this function and is freed
    // here. Clearing `value` then skips the steps that set up and emit the closure.
    if (!IsFunction(value)) {
      FreeChunk(body);
      body = nullptr;
      value = 0;
      FlagCompileError();
    }
  }
  bool has_ir = false;
  if (value) {
    FunctionObject* f = FunctionOf(value);
    if (fn->param_types) {
      for (int32_t i = 0; i < fn->param_count; i++) f->param_types[i] = fn->param_types[i];
    }
    SummarizeSignature(f);
    int32_t slots = own->count < MAX_LOCALS ? own->count : MAX_LOCALS;
    f->local_count = static_cast<uint8_t>(slots);
    if (fn->is_async) f->flags |= FN_ASYNC;
    if (fn->is_static) f->flags |= FN_STATIC;
    if (uses_this) {
      f->flags |= FN_USES_THIS;
      // A lambda made in a method runs on the method's receiver: its super
      // calls start from the method's class as well.
      f->owner_class = g_compiler.current_class.value;
    }
    f->return_type = fn->return_type;
    if (DebugNamesOn()) CopyDebugNames(body, own);
    // Must run before `own` is freed and after the flags and types are set on the value, since the
    // candidate hook receives that value.
    has_ir = HandFunctionToJit(node, body, value, own, nullptr);
  }

  // The closure is still emitted below, but the flagged error marks the compilation as failed, so
  // a closure with incomplete captures does not count as a good result.
  if (capture_overflow) {
    LogError("[Compiler] closure at line %d references or declares too many variables in one scope (limit: %d "
             "captures, %d locals). Split it into smaller functions.\n",
             static_cast<int>(node->line), MAX_CAPTURES, MAX_LOCALS);
    FlagCompileError();
  }

  if (value) {
    // The pool owns the value from here on (and frees it if it refuses it).
    const uint32_t flags = FunctionOf(value)->flags;
    // Read before AddConstant, because a refused value is freed there and the log line below still
    // needs these numbers.
    const uint32_t code_length = body->code_length;
    uint16_t index = AddConstant(chunk, value);
    EmitClosure(chunk, index, scope, work->captures, capture_count);
    // Follows the closure instruction because it acts on the function value just made, giving it
    // the receiver of the running method.
    if (uses_this) EmitByte(chunk, OP_BIND_THIS);
    if (!lambda) {
      // With the JIT on, HandFunctionToJit clears `jit_eligible` when lowering gave no IR. The
      // "[JIT-eligible]" suffix therefore appears only when the JIT is switched off.
      const char* suffix = has_ir ? " [JIT+HOT]" : fn->jit_eligible ? " [JIT-eligible]" : "";
      LogInfo(" - Compiled function '%s'. Flags: 0x%X. Hash: %llX. Arguments: %d, Locals: %d, Size: %d bytes%s\n",
              fn->name, flags, static_cast<unsigned long long>(HashName(fn->name)),
              static_cast<int>(fn->param_count), static_cast<int>(own->count), static_cast<int>(code_length),
              suffix);
      // A named function is stored under its name as a global. A lambda skips this, and its value
      // stays as the result of the expression.
      EmitByte(chunk, OP_DEFINE_GLOBAL);
      EmitNameConstant(chunk, fn->name);
    }
  }
  if (own->count >= MANY_LOCALS_WARNING) {
    LogWarning("Function %s has more than %d locals of %d maximum. Consider review for re-design to smaller chunks\n",
               lambda ? "" : fn->name, MANY_LOCALS_WARNING - 1, MAX_LOCALS);
  }
  FreeLocals(own);
  std::free(work);
}

// ---- Inlining ----------------------------------------------------------------------------------

namespace {

struct SafetyWalk {
  const LocalScope* caller;
  const AstNode* function;
  bool safe;
};

bool IsGlobalInCaller(const char* name, const LocalScope* caller) {
  // A name a closure captured reads the closure's own environment, not
  // the global the inlined function means.
  return ResolveNameKind(name, caller, nullptr) == NAME_GLOBAL && !IsCapturedName(name);
}

// An inlined body is compiled in the caller's scope, so each name that is not a parameter must
// mean the same global there. If the body reads a global `total` and the caller has a local
// `total`, the walk clears `safe` and the call is not inlined.
void SafetyVisit(AstNode* node, void* data) {
  SafetyWalk* w = static_cast<SafetyWalk*>(data);
  if (!node || !w->safe) return;
  const char* declared[2] = {nullptr, nullptr};
  switch (node->kind) {
    case AST_IDENTIFIER: {
      const char* name = node->identifier.name;
      if (!name) return;
      if (IsParameter(&w->function->function, name)) return;
      if (!IsGlobalInCaller(name, w->caller)) w->safe = false;
      return;
    }
    case AST_LET: declared[0] = node->let.name; break;
    case AST_CONST: declared[0] = node->const_.name; break;
    case AST_ITER: declared[0] = node->iter.var_name; break;
    case AST_FOREACH:
      declared[0] = node->foreach.var_name;
      declared[1] = node->foreach.second_var_name;
      break;
    case AST_TRY: declared[0] = node->try_.catch_var; break;
    default: break;
  }
  // Names the body declares are tested as well, since they would land among the caller's locals
  // and could collide with one. A foreach can declare two, hence the array.
  for (const char* name : declared) {
    if (name && !IsGlobalInCaller(name, w->caller)) {
      w->safe = false;
      return;
    }
  }
  ForEachAstChild(node, SafetyVisit, data);
}

// One replacement pass. `replacement` is only borrowed: each use of the name gets its own clone,
// and the caller still frees the original.
struct SubstituteWalk {
  const char* name;
  const AstNode* replacement;
  bool replacement_is_identifier;
};

bool IsIdentifierNamed(const AstNode* node, const char* name) {
  return node && node->kind == AST_IDENTIFIER && SameName(node->identifier.name, name);
}

void SubstituteSlot(AstNode** slot, void* data);

// Walks down while respecting scope: where a construct declares the same name again, the part that
// the new variable covers is left alone. The default case suits nodes that declare nothing.
void SubstituteChildren(AstNode* node, SubstituteWalk* w) {
  switch (node->kind) {
    case AST_BLOCK:
      for (int32_t i = 0; i < node->block.count; i++) {
        AstNode* item = node->block.items[i];
        if (item && ((item->kind == AST_LET && SameName(item->let.name, w->name)) ||
                     (item->kind == AST_CONST && SameName(item->const_.name, w->name))))
          return;  // redeclared: this statement and the rest keep their own name
        SubstituteSlot(&node->block.items[i], w);
      }
      return;
    case AST_FUNCTION:
      if (IsParameter(&node->function, w->name)) return;
      SubstituteSlot(&node->function.body, w);
      // The function's separate inline expression must change together with its body, or the two
      // would refer to different variables.
      SubstituteSlot(&node->function.inline_expr, w);
      return;
    case AST_LET:
      if (!SameName(node->let.name, w->name)) SubstituteSlot(&node->let.init, w);
      return;
    case AST_CONST:
      if (!SameName(node->const_.name, w->name)) SubstituteSlot(&node->const_.value, w);
      return;
    case AST_MEMBER:
      // Only the object is an expression to search; the member's own name is not a variable, even
      // when it matches the parameter.
      SubstituteSlot(&node->member.object, w);
      return;
    case AST_FOR: {
      // A loop variable of that name owns the whole loop.
      const AstNode* init = node->for_.init;
      if (init && ((init->kind == AST_LET && SameName(init->let.name, w->name)) ||
                   (init->kind == AST_CONST && SameName(init->const_.name, w->name))))
        return;
      ForEachAstChildSlot(node, SubstituteSlot, w);
      return;
    }
    case AST_FOREACH:
      // The iterable is evaluated before the loop variable exists, so it is substituted even when
      // the loop variable hides the name inside the body. The bounds of AST_ITER below follow the
      // same rule.
      SubstituteSlot(&node->foreach.iterable, w);
      if (!SameName(node->foreach.var_name, w->name) && !SameName(node->foreach.second_var_name, w->name))
        SubstituteSlot(&node->foreach.body, w);
      return;
    case AST_ITER:
      SubstituteSlot(&node->iter.from, w);
      SubstituteSlot(&node->iter.to, w);
      if (!SameName(node->iter.var_name, w->name)) SubstituteSlot(&node->iter.body, w);
      return;
    case AST_TRY:
      SubstituteSlot(&node->try_.body, w);
      if (!SameName(node->try_.catch_var, w->name)) SubstituteSlot(&node->try_.catch_body, w);
      SubstituteSlot(&node->try_.finally_body, w);
      return;
    case AST_UNARY:
      // A literal cannot be stepped: replacing `n` by 5 in `n++` would give `5++`. The operand
      // then keeps its name.
      if ((node->unary.op == TOKEN_PLUS_PLUS || node->unary.op == TOKEN_MINUS_MINUS) &&
          IsIdentifierNamed(node->unary.operand, w->name) && !w->replacement_is_identifier)
        return;
      SubstituteSlot(&node->unary.operand, w);
      return;
    case AST_ASSIGN:
      // A target is replaced only by another identifier, but the value is always processed. With
      // `n` replaced by 5, `n = n + 1` becomes `n = 5 + 1`.
      if (!(IsIdentifierNamed(node->assign.target, w->name) && !w->replacement_is_identifier))
        SubstituteSlot(&node->assign.target, w);
      SubstituteSlot(&node->assign.value, w);
      return;
    default:
      ForEachAstChildSlot(node, SubstituteSlot, w);
      return;
  }
}

// Takes the address of the child pointer so that the node itself, even the root, can be swapped.
// The clone is made before the old node is freed, so a failure leaves the tree whole. The new copy
// is not searched again.
void SubstituteSlot(AstNode** slot, void* data) {
  SubstituteWalk* w = static_cast<SubstituteWalk*>(data);
  AstNode* node = *slot;
  if (!node) return;
  if (IsIdentifierNamed(node, w->name)) {
    AstNode* copy = CloneAstNode(w->replacement);
    if (!copy) {
      FlagCompileError();
      return;
    }
    FreeAst(node);
    *slot = copy;
    return;
  }
  SubstituteChildren(node, w);
}

// Compares node addresses, not names, so only a function standing directly in the program's top
// block qualifies. Such a function has no enclosing locals that its code could depend on. A null
// callee is rejected here too.
bool IsRootFunction(const AstNode* function) {
  const AstNode* root = g_compiler.program_root;
  if (!function || function->kind != AST_FUNCTION || !root || root->kind != AST_BLOCK) return false;
  for (int32_t i = 0; i < root->block.count; i++)
    if (root->block.items[i] == function) return true;
  return false;
}

bool IsIdentifierOrLiteral(const AstNode* node) {
  return node && (node->kind == AST_IDENTIFIER || node->kind == AST_LITERAL);
}

bool ContainsReturn(AstNode* node) {
  if (!node) return false;
  if (node->kind == AST_RETURN) return true;
  // A return inside a nested function leaves that function, not the one being inlined.
  if (node->kind == AST_FUNCTION) return false;
  struct Search {
    bool found;
  } search = {false};
  ForEachAstChild(
      node,
      [](AstNode* child, void* data) {
        Search* s = static_cast<Search*>(data);
        // ForEachAstChild offers the callback no way to stop early, so `found` makes the remaining
        // children cheap to pass over.
        if (!s->found && ContainsReturn(child)) s->found = true;
      },
      &search);
  return search.found;
}

// Whether the subtree assigns to, or steps, a bare name.
bool WritesName(AstNode* node, const char* name) {
  // Only a bare name counts: `p = 1` and `p++` do, while `p.x = 1` does not, because it leaves `p`
  // itself unchanged. Redeclarations are not considered; a false hit costs ExpandInlineFunction
  // just one extra local.
  if (!node) return false;
  if (node->kind == AST_ASSIGN && IsIdentifierNamed(node->assign.target, name)) return true;
  if (node->kind == AST_UNARY && (node->unary.op == TOKEN_PLUS_PLUS || node->unary.op == TOKEN_MINUS_MINUS) &&
      IsIdentifierNamed(node->unary.operand, name))
    return true;
  struct Search {
    const char* name;
    bool found;
  } search = {name, false};
  ForEachAstChild(
      node,
      [](AstNode* child, void* data) {
        Search* s = static_cast<Search*>(data);
        if (!s->found && WritesName(child, s->name)) s->found = true;
      },
      &search);
  return search.found;
}

AstNode* MakeIdentifier(const char* name, uint32_t line) {
  AstNode* id = NewAstNode(AST_IDENTIFIER);
  if (!id) return nullptr;
  id->line = line;
  // The node gets its own copy of the name, so it can be freed independently of the caller's
  // buffer, which is often a local array.
  id->identifier.name = DupString(name);
  if (!id->identifier.name) {
    FreeAst(id);
    return nullptr;
  }
  return id;
}

AstNode* MakeLet(const char* name, AstNode* init, uint32_t line) {
  AstNode* let = NewAstNode(AST_LET);
  if (!let) return nullptr;
  let->line = line;
  let->let.name = DupString(name);
  let->let.init = init;
  if (init) let->type = init->type;
  if (!let->let.name) {
    FreeAst(let);
    return nullptr;
  }
  return let;
}

AstNode* MakeNilLiteral(uint32_t line) {
  AstNode* nil = NewAstNode(AST_LITERAL);
  if (!nil) return nullptr;
  nil->line = line;
  nil->literal.literal_kind = LIT_NIL;
  return nil;
}

// Puts the lets in front of the block's statements.
bool PrependStatements(AstNode* block, AstNode** lets, int32_t let_count) {
  if (let_count == 0) return true;
  int32_t count = block->block.count < 0 ? 0 : block->block.count;
  // The new array is filled before the old one is released. On failure the block is untouched and
  // the lets still belong to the caller; on success the block owns them.
  AstNode** items =
      static_cast<AstNode**>(AllocArray(sizeof(AstNode*), static_cast<uint64_t>(count) + let_count));
  if (!items) return false;
  for (int32_t i = 0; i < let_count; i++) items[i] = lets[i];
  for (int32_t i = 0; i < count; i++) items[let_count + i] = block->block.items[i];
  std::free(block->block.items);
  block->block.items = items;
  block->block.count = count + let_count;
  return true;
}

// Replaces the call by a copy of the callee's single expression. False means nothing was emitted
// and another way must be tried; true means the call is dealt with, possibly by flagging a compile
// error.
bool InlineExpression(AstNode* call, AstNode* function, Chunk* chunk, LocalScope* scope, JumpContext* context,
                      const char* file_name) {
  const AstFunctionFields& fn = function->function;
  if (fn.is_inline || !fn.inline_candidate || !fn.inline_expr) return false;
  // The depth is raised only while the copied expression is compiled, so it counts inlined calls
  // inside inlined calls. This is what ends the expansion of a function that calls itself.
  if (g_compiler.inline_depth > MAX_INLINE_DEPTH - 1) return false;
  if (call->call.arg_count != fn.param_count) return false;
  // An argument is copied to each place its parameter is used. A call such as `next()` would then
  // run once per use, or not at all if unused, so only names and literals are accepted.
  for (int32_t i = 0; i < call->call.arg_count; i++)
    if (!IsIdentifierOrLiteral(call->call.args[i])) return false;
  if (!InlineIsSafe(fn.inline_expr, scope, function)) return false;
  LogInfo("  - [Optimization] Inlining function '%s'\n", fn.name ? fn.name : "");
  AstNode* copy = CloneAstNode(fn.inline_expr);
  if (!copy) {
    FlagCompileError();
    return true;
  }
  // Parameters are replaced all at once, through placeholder names no
  // source identifier can have: an argument naming another parameter, as in
  // Sub(b, a) for Sub(a, b), must not be substituted again.
  for (int32_t i = 0; i < fn.param_count && !CompileErrorFlag; i++) {
    char name[GENERATED_NAME_BYTES];
    std::snprintf(name, sizeof name, "\x01inline_param_%d", static_cast<int>(i));
    AstNode* placeholder = MakeIdentifier(name, call->line);
    if (!placeholder) {
      FlagCompileError();
      break;
    }
    // The last field describes the real argument, not the placeholder, which is always an
    // identifier. Otherwise `n++` would take the placeholder in this pass and, for a literal
    // argument, the second pass would refuse to replace it.
    SubstituteWalk w = {fn.param_names[i], placeholder, call->call.args[i]->kind == AST_IDENTIFIER};
    SubstituteSlot(&copy, &w);
    FreeAst(placeholder);
  }
  // Second pass, from placeholders to arguments. For the body `a - b` called as Sub(b, a), the
  // first pass gives p0 - p1 and this one gives b - a. Replacing directly would turn `a - b` into
  // `b - b` and then `a - a`.
  for (int32_t i = 0; i < fn.param_count && !CompileErrorFlag; i++) {
    char name[GENERATED_NAME_BYTES];
    std::snprintf(name, sizeof name, "\x01inline_param_%d", static_cast<int>(i));
    SubstituteParam(&copy, name, call->call.args[i]);
  }
  g_compiler.inline_depth++;
  CompileNode(copy, chunk, scope, context, file_name);
  g_compiler.inline_depth--;
  FreeAst(copy);
  return true;
}

// Expands an `inline` function as statements in the caller's scope. Supplied arguments become
// fresh locals, so each is evaluated once, in order, before the body. The return value has the
// same meaning as in InlineExpression.
bool ExpandInlineFunction(AstNode* call, AstNode* function, Chunk* chunk, LocalScope* scope, JumpContext* context,
                          const char* file_name) {
  const AstFunctionFields& fn = function->function;
  if (!fn.is_inline || g_compiler.expansion_depth > MAX_INLINE_DEPTH - 1) return false;
  int32_t argc = call->call.arg_count;
  // Too many arguments rule out expansion, but too few do not: the missing parameters become nil.
  if (argc > fn.param_count) return false;
  if (!InlineIsSafe(fn.body, scope, function)) return false;

  g_compiler.expansion_depth++;
  AstNode* block = CloneAstNode(fn.body);
  // PrependStatements and CompileInlineBody both work on a statement list, so a body that is a
  // single node is wrapped in a block first.
  if (block && block->kind != AST_BLOCK) {
    AstNode* wrap = NewAstNode(AST_BLOCK);
    if (wrap && AppendAstChild(wrap, block)) {
      wrap->line = block->line;
      block = wrap;
    } else {
      FreeAst(wrap);
      FreeAst(block);
      block = nullptr;
    }
  }
  AstNode* lets[MAX_CALL_ARGUMENTS];
  int32_t let_count = 0;
  bool ok = block != nullptr;
  for (int32_t i = 0; ok && i < fn.param_count; i++) {
    AstNode* replacement = nullptr;
    AstNode* init = nullptr;
    bool needs_local = i < argc;
    if (!needs_local && WritesName(block, fn.param_names[i])) {
      // A missing parameter the body writes to still needs a local of its
      // own; a bare literal would leave the write to a global of that name.
      needs_local = true;
      init = MakeNilLiteral(call->line);
      ok = init != nullptr;
    }
    if (!ok) break;
    if (needs_local) {
      char name[GENERATED_NAME_BYTES];
      // The counter gives each temporary its own number, so expansions nested in one another do
      // not share locals. With the counter at 4, the call f(next()) begins with `let __inl_4 =
      // next()`.
      std::snprintf(name, sizeof name, "__inl_%u", g_compiler.temp_counter++);
      replacement = MakeIdentifier(name, call->line);
      if (i < argc) init = CloneAstNode(call->call.args[i]);
      AstNode* let = replacement && init ? MakeLet(name, init, call->line) : nullptr;
      if (!let) {
        FreeAst(init);
        ok = false;
      } else {
        lets[let_count++] = let;
      }
    } else {
      replacement = MakeNilLiteral(call->line);
    }
    if (!replacement) ok = false;
    if (ok) SubstituteParam(&block, fn.param_names[i], replacement);
    FreeAst(replacement);
  }
  // The lets join the block only after the last substitution. An argument that mentions a variable
  // named like one of the parameters is therefore not rewritten.
  if (ok && !PrependStatements(block, lets, let_count)) ok = false;
  if (!ok) {
    for (int32_t i = 0; i < let_count; i++) FreeAst(lets[i]);
    FreeAst(block);
    g_compiler.expansion_depth--;
    FlagCompileError();
    return true;
  }
  LogInfo("  - [Inline] Expanding inline function '%s'\n", fn.name ? fn.name : "");
  int32_t mark = scope ? scope->count : 0;
  CompileInlineBody(block, chunk, scope, context, file_name, fn.name ? fn.name : "");
  // Locals the expansion added are marked dead, but `count` is not lowered, so their slots stay
  // taken. Locals below `mark` belong to the caller and are left alone.
  if (scope)
    for (int32_t i = mark; i < scope->count && i < MAX_LOCALS; i++) scope->dead[i] = 1;
  FreeAst(block);
  g_compiler.expansion_depth--;
  return true;
}

}  // namespace

// Needs the callee's own function node, because its parameter names are exempt: they are replaced
// before the code is compiled.
bool InlineIsSafe(AstNode* node, const LocalScope* caller, const AstNode* function) {
  if (!function || function->kind != AST_FUNCTION) return false;
  SafetyWalk w = {caller, function, true};
  SafetyVisit(node, &w);
  return w.safe;
}

// May overwrite `*slot` when the root is itself the parameter, so callers must go on with the
// updated pointer. `replacement` is cloned and stays with the caller.
void SubstituteParam(AstNode** slot, const char* parameter, const AstNode* replacement) {
  if (!slot || !parameter || !replacement) return;
  SubstituteWalk w = {parameter, replacement, replacement->kind == AST_IDENTIFIER};
  SubstituteSlot(slot, &w);
}

// Gives the expansion its value: the expression of the last `return`, or nil. No return
// instruction is emitted for it, since that would end the calling function.
void CompileInlineBody(AstNode* block, Chunk* chunk, LocalScope* scope, JumpContext* context,
                       const char* file_name, const char* function_name) {
  int32_t count = block && block->kind == AST_BLOCK ? block->block.count : 0;
  if (count == 0) {
    EmitByte(chunk, OP_NIL);
    return;
  }
  bool returned = false;
  for (int32_t i = 0; i < count && !CompileErrorFlag; i++) {
    AstNode* statement = block->block.items[i];
    if (!statement) continue;
    if (statement->kind == AST_RETURN) {
      // No jump is emitted to skip what follows, so code after a `return` would still run. With 3
      // statements, only the one at index 2 may be a return.
      if (i != count - 1) {
        LogError("[Compiler] inline function '%s' has 'return' that is not the last statement (line %d).\n",
                 function_name, static_cast<int>(statement->line));
        FlagCompileError();
        return;
      }
      if (statement->return_.value) CompileNode(statement->return_.value, chunk, scope, context, file_name);
      else EmitByte(chunk, OP_NIL);
      returned = true;
      continue;
    }
    // A return under an `if` or a loop would need such a jump as well, so it is rejected instead
    // of being compiled as a return from the caller.
    if (statement->kind != AST_FUNCTION && ContainsReturn(statement)) {
      LogError("[Compiler] inline function '%s' has a 'return' inside a nested block (line %d) - only a single "
               "tail 'return' is supported for inline functions.\n",
               function_name, static_cast<int>(statement->line));
      FlagCompileError();
      return;
    }
    CompileNode(statement, chunk, scope, context, file_name);
  }
  if (!returned) EmitByte(chunk, OP_NIL);
}

// On false the caller must compile an ordinary call. The two forms exclude each other through
// `is_inline`, so a refusal by the first never leaves half-emitted code for the second.
bool CompileInlinedCall(AstNode* call, Chunk* chunk, LocalScope* scope, JumpContext* context,
                        const char* file_name) {
  AstNode* function = call->call.resolved_callee;
  if (!IsRootFunction(function)) return false;
  if (InlineExpression(call, function, chunk, scope, context, file_name)) return true;
  return ExpandInlineFunction(call, function, chunk, scope, context, file_name);
}

}  // namespace kestro
