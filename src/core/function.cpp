// Script function values: construction, the signature summary, closure
// copies and finalisation (the chunk, native code and argument guards a
// function owns).
#include "core/function.h"

#include <sys/mman.h>

#include <cstdlib>

#include "core/alloc.h"
#include "core/environment.h"
#include "core/heap.h"
#include "core/layer_services.h"
#include "core/namespace.h"
#include "core/string.h"

namespace kestro {

namespace {

// The cell holds only a raw pointer to the record: FunctionOf reads it back from payload and
// FinalizeFunction frees it. A cell taken from a free list may have carried its link in aux, so
// aux is cleared here.
Value FunctionCell(FunctionObject* f) {
  HeapObject* o = AllocObject();
  o->type = TYPE_FUNCTION;
  o->length = 0;
  o->aux = 0;
  o->payload = reinterpret_cast<uint64_t>(f);
  return ObjectValue(o);
}

}  // namespace

Value NewFunction(const char* name, uint8_t param_count, Chunk* chunk) {
  FunctionObject* f = static_cast<FunctionObject*>(AllocZeroed(sizeof(FunctionObject)));
  if (!f) return NilValue();
  f->name = name ? MakeStringCopy(name) : 0;
  f->param_count = param_count;
  f->chunk = chunk;
  // The zeroed record has no globals and holds nothing, so this call releases nothing and takes a
  // reference only if the namespace is counted.
  SetFunctionGlobals(f, g_current_namespace);
  f->return_type = TYPE_ANY;
  return FunctionCell(f);
}

void SetFunctionGlobals(FunctionObject* f, Environment* env) {
  // Only a namespace the function holds is read here: the others may be
  // gone already (the root at shutdown, before the heap's last sweep).
  Environment* old = f->globals;
  const bool held = f->holds_globals != 0;
  // The same pointer still goes on when env is counted but not yet held, so that the missing
  // reference is taken.
  if (old == env && (held || !env || !env->counted)) return;
  f->holds_globals = env && env->counted ? 1 : 0;
  if (f->holds_globals) env->ref_count++;
  f->globals = env;
  // The old reference is dropped last, when f already points at env.
  if (held) ReleaseEnvironment(old);
}

void SummarizeSignature(FunctionObject* f) {
  const uint32_t n = f->param_count < MAX_CALL_ARGUMENTS ? f->param_count : MAX_CALL_ARGUMENTS;
  uint32_t optional = 0;
  bool typed = false;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t mask = f->param_types[i];
    if (mask & TYPE_NULLABLE) optional++;
    const uint32_t kinds = mask & ~TYPE_NULLABLE;
    // A mask of 0 or of all kinds restricts nothing, so neither makes the function typed.
    if (kinds != 0 && kinds != (TYPE_ANY & ~TYPE_NULLABLE)) typed = true;
  }
  f->optional_count = static_cast<uint8_t>(optional);
  // With three parameters, one of them nullable, this gives optional 1 and required 2.
  f->required_count = static_cast<uint8_t>(f->param_count - optional);
  if (typed) {
    f->flags |= FN_TYPED_PARAMS;
  } else {
    // Cleared as well as set, so a recount after the masks change leaves no stale flag.
    f->flags &= ~FN_TYPED_PARAMS;
  }
}

Value CopyFunction(Value fn) {
  if (!IsFunction(fn)) return NilValue();
  const FunctionObject* source = FunctionOf(fn);
  FunctionObject* f = static_cast<FunctionObject*>(AllocZeroed(sizeof(FunctionObject)));
  if (!f) return NilValue();
  // Everything from patch through owner_class; the native fields stay empty.
  f->name = source->name;
  f->chunk = source->chunk;
  f->param_count = source->param_count;
  f->required_count = source->required_count;
  f->optional_count = source->optional_count;
  f->local_count = source->local_count;
  // FN_COPY tells FinalizeFunction that name and chunk are borrowed.
  f->flags = source->flags | FN_COPY;
  f->return_type = source->return_type;
  for (int i = 0; i < MAX_CALL_ARGUMENTS; i++) f->param_types[i] = source->param_types[i];
  f->owner_class = source->owner_class;
  f->patch = 0;
  f->globals = nullptr;
  // This reference keeps the borrowed name and chunk alive. In a copy of a copy each one holds the
  // one before it, back to the owner.
  RetainValue(fn);
  f->source_function = fn;
  return FunctionCell(f);
}

void FinalizeFunction(HeapObject* o) {
  FunctionObject* f = reinterpret_cast<FunctionObject*>(o->payload);
  // Cleared before anything is released, so finalising the same cell again stops at the null
  // check.
  o->payload = 0;
  if (!f) return;
  ReleaseValue(f->patch);
  if (f->flags & FN_COPY) {
    if (f->flags & FN_CLOSURE) ReleaseEnvironment(f->globals);
    ReleaseValue(f->source_function);
  } else {
    ReleaseValue(f->name);
    SetFunctionGlobals(f, nullptr);
    FreeChunk(f->chunk);
    // native_body lies inside this mapping and goes away with it.
    if (f->native_entry && f->native_code_size) munmap(f->native_entry, f->native_code_size);
    std::free(f->param_classes);
  }
  std::free(f);
}

}  // namespace kestro
