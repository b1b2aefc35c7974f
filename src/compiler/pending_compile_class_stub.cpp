// Stand-ins for the function and closure compiler's entries that the class
// compiler calls, enough to compile method bodies, init blocks and their
// captures until the real ones are linked in.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/pending_compile_class.h"
#include "core/options.h"
#include "core/string.h"

namespace kestro {

// Compiles a function body into a chunk of its own, writes the instruction that makes a closure,
// and searches syntax trees for the locals a closure must capture. CollectDeclaredNames gathers
// the names a body declares in the form FindCaptures takes as `declared`; FindCaptures then yields
// the name and slot pairs that EmitClosure encodes. Both searches pass a small state struct
// through ForEachAstChild. CompileFunctionBody borrows the global compiler state for the time of
// one body and puts it back afterwards.
Chunk* CompileFunctionBody(AstNode* body, LocalScope* scope, const char* self_name, const char* function_name,
                           const char* file_name) {
  Chunk* chunk = NewChunk();
  if (!chunk) {
    FlagCompileError();
    return nullptr;
  }
  if (g_vm_options->word & VM_OPTION_DEBUG_NAMES) {
    if (file_name) {
      EmitByte(chunk, OP_FILENAME);
      EmitNameConstant(chunk, file_name);
    }
    if (function_name) {
      EmitByte(chunk, OP_FUNCNAME);
      EmitNameConstant(chunk, function_name);
    }
  }
  JumpContext root;
  InitJumpContext(&root, nullptr, nullptr, 0);
  root.continue_target = -1;
  // Bodies nest, so without this save and the restore below, the code compiled after this body
  // would see its self name and last line.
  const char* saved_self = g_compiler.self_name;
  int32_t saved_line = g_compiler.last_line;
  g_compiler.self_name = self_name;
  g_compiler.last_line = -1;
  // An expression body is compiled as if it were returned, through a temporary return node. A null
  // body takes the other branch.
  if (body && body->kind != AST_BLOCK) {
    AstNode* wrapper = NewAstNode(AST_RETURN);
    if (wrapper) {
      wrapper->line = body->line;
      wrapper->return_.value = body;
      CompileNode(wrapper, chunk, scope, &root, file_name);
      // The tree still owns the body, so it is detached before the wrapper is freed; otherwise
      // FreeAst would release it too.
      wrapper->return_.value = nullptr;
      FreeAst(wrapper);
    }
  } else {
    CompileNode(body, chunk, scope, &root, file_name);
  }
  g_compiler.self_name = saved_self;
  g_compiler.last_line = saved_line;
  FreeJumpList(&root.break_jumps);
  FreeJumpList(&root.continue_jumps);
  FreeJumpList(&root.break_leaves);
  FreeJumpList(&root.continue_leaves);
  // Gives a body that runs to its end without a return a nil result.
  EmitByte(chunk, OP_RETURN_NIL);
  return chunk;
}

// A function with an enclosing scope gets FN_CAPTURE even when it captures nothing; its count byte
// is then 0. Two captures make 1 + 2 + 1 + 2 * 3 = 10 bytes, the layout OperandPass in the
// validator reads back.
void EmitClosure(Chunk* chunk, uint16_t function_constant, const LocalScope* enclosing,
                 const CaptureEntry* captures, int32_t capture_count) {
  if (!enclosing && capture_count == 0) {
    EmitByte(chunk, OP_FN);
    EmitU16(chunk, function_constant);
    return;
  }
  EmitByte(chunk, OP_FN_CAPTURE);
  EmitU16(chunk, function_constant);
  // FindCaptures stops at MAX_CAPTURES (64), so its count fits this byte.
  EmitByte(chunk, static_cast<uint8_t>(capture_count));
  for (int32_t i = 0; i < capture_count; i++) {
    EmitNameConstant(chunk, captures[i].name);
    EmitByte(chunk, static_cast<uint8_t>(captures[i].slot));
  }
}

namespace {

struct DeclaredWalk {
  const char** list;
  int32_t count;
  int32_t capacity;
  bool* overflow;
};

// Null names are ignored and duplicates kept. A name that finds the list full is dropped with the
// flag set, and the walk goes on.
void AddDeclared(DeclaredWalk* walk, const char* name) {
  if (!name) return;
  if (walk->count >= walk->capacity) {
    *walk->overflow = true;
    return;
  }
  walk->list[walk->count++] = name;
}

void WalkDeclared(AstNode* node, void* data) {
  // This applies to the starting node as well, so a function's own names are found only by
  // starting at its body.
  if (!node || node->kind == AST_FUNCTION || node->kind == AST_CLASS) return;
  DeclaredWalk* walk = static_cast<DeclaredWalk*>(data);
  switch (node->kind) {
    case AST_LET:
      if (!node->let.is_global) AddDeclared(walk, node->let.name);
      break;
    case AST_CONST: AddDeclared(walk, node->const_.name); break;
    case AST_ITER: AddDeclared(walk, node->iter.var_name); break;
    case AST_FOREACH:
      AddDeclared(walk, node->foreach.var_name);
      AddDeclared(walk, node->foreach.second_var_name);
      break;
    case AST_TRY: AddDeclared(walk, node->try_.catch_var); break;
    default: break;
  }
  ForEachAstChild(node, WalkDeclared, data);
}

// Null entries are skipped because WalkCaptures stores parameter names without checking them.
bool InList(const char* const* list, int32_t count, const char* name) {
  for (int32_t i = 0; i < count; i++)
    if (list[i] && std::strcmp(list[i], name) == 0) return true;
  return false;
}

struct CaptureWalk {
  const LocalScope* function_scope;
  const LocalScope* enclosing;
  const char* const* declared;
  int32_t declared_count;
  const char* shadow[MAX_LOCALS];
  int32_t shadow_count;
  CaptureEntry* captures;
  int32_t capture_count;
  bool* overflow;
};

void WalkCaptures(AstNode* node, void* data) {
  if (!node || node->kind == AST_CLASS) return;
  CaptureWalk* walk = static_cast<CaptureWalk*>(data);
  if (node->kind == AST_FUNCTION) {
    // Names of a nested function hide enclosing locals only inside it. They are pushed onto
    // `shadow` here and dropped again at `mark`, so a sibling function does not see them.
    int32_t mark = walk->shadow_count;
    for (int32_t i = 0; i < node->function.param_count; i++) {
      if (walk->shadow_count >= MAX_LOCALS) {
        *walk->overflow = true;
        break;
      }
      walk->shadow[walk->shadow_count++] = node->function.param_names[i];
    }
    // Starts at the current count, so the declared names land behind the parameters in the same
    // array.
    DeclaredWalk inner = {walk->shadow, walk->shadow_count, MAX_LOCALS, walk->overflow};
    WalkDeclared(node->function.body, &inner);
    walk->shadow_count = inner.count;
    WalkCaptures(node->function.body, data);
    walk->shadow_count = mark;
    return;
  }
  if (node->kind == AST_IDENTIFIER && node->identifier.name) {
    const char* name = node->identifier.name;
    if (std::strcmp(name, "this") == 0 || std::strcmp(name, "super") == 0) return;
    // The body's own names win over enclosing ones: with `x` declared in both, a reference to `x`
    // captures nothing.
    if (ResolveLocal(walk->function_scope, name) >= 0) return;
    if (InList(walk->declared, walk->declared_count, name) || InList(walk->shadow, walk->shadow_count, name)) return;
    int32_t slot = ResolveLocal(walk->enclosing, name);
    if (slot < 0) return;
    // One entry per name: references `a`, `b`, `a` give the captures `a`, `b`.
    for (int32_t i = 0; i < walk->capture_count; i++)
      if (std::strcmp(walk->captures[i].name, name) == 0) return;
    if (walk->capture_count >= MAX_CAPTURES) {
      *walk->overflow = true;
      return;
    }
    walk->captures[walk->capture_count++] = {name, slot};
    return;
  }
  ForEachAstChild(node, WalkCaptures, data);
}

}  // namespace

int32_t CollectDeclaredNames(AstNode* node, const char** list, int32_t count, int32_t capacity, bool* overflow) {
  DeclaredWalk walk = {list, count, capacity, overflow};
  WalkDeclared(node, &walk);
  return walk.count;
}

int32_t FindCaptures(AstNode* body, const LocalScope* function_scope, const LocalScope* enclosing,
                     const char* const* declared, int32_t declared_count, CaptureEntry* captures, bool* overflow) {
  CaptureWalk walk = {};
  walk.function_scope = function_scope;
  walk.enclosing = enclosing;
  walk.declared = declared;
  walk.declared_count = declared_count;
  walk.captures = captures;
  walk.overflow = overflow;
  WalkCaptures(body, &walk);
  return walk.capture_count;
}

}  // namespace kestro
