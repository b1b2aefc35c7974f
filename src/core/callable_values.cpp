// Bound methods, run-time built-in records, modules, fibers (with their
// on-demand frame store), streams and FFI function values: constructors and
// finalisation; the event-mask operations and the native plug-in call guard.
#include "core/callable_values.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/heap.h"
#include "core/layer_services.h"
#include "core/log.h"
#include "core/property_map.h"
#include "core/value_stack.h"

namespace kestro {

namespace {

PermissionBlock g_default_permission = {0, 0x4, 0};  // local module imports
LimitsBlock g_default_limits = {DEFAULT_STACK_SLOTS, 64, 0, 0};
uint64_t g_default_armed_events = 0;
uint64_t g_default_waited_events = 0;
std::jmp_buf* g_default_ffi_jump_buffer = nullptr;

// Wraps an out-of-line record in a fresh cell. The cell takes over the record without copying it,
// so the matching finaliser has to free it.
Value RecordCell(uint32_t type, void* record) {
  HeapObject* o = AllocObject();
  o->type = type;
  o->length = 0;
  o->aux = 0;
  o->payload = reinterpret_cast<uint64_t>(record);
  return ObjectValue(o);
}

}  // namespace

PermissionBlock* g_vm_permission = &g_default_permission;
LimitsBlock* g_vm_limits = &g_default_limits;
uint32_t g_next_fiber_id = 1;
uint64_t* g_armed_events = &g_default_armed_events;
uint64_t* g_waited_events = &g_default_waited_events;
std::jmp_buf** g_ffi_jump_buffer = &g_default_ffi_jump_buffer;

const TypeSignature kDefaultBuiltinSignature = {TYPE_ANY, {0, 0, 0, 0, 0, 0}, SIG_METHOD};

// ---- Bound methods ---------------------------------------------------------

Value MakeBoundMethod(Value receiver, Value callable) {
  // The pair is allocated before either reference is taken, so a failed allocation leaves both
  // counts as they were.
  BoundMethod* pair = static_cast<BoundMethod*>(AllocZeroed(sizeof(BoundMethod)));
  if (!pair) return NilValue();
  RetainValue(receiver);
  RetainValue(callable);
  pair->receiver = receiver;
  pair->callable = callable;
  return RecordCell(TYPE_BOUND_METHOD, pair);
}

void FinalizeBoundMethod(HeapObject* o) {
  BoundMethod* pair = reinterpret_cast<BoundMethod*>(o->payload);
  o->payload = 0;
  if (!pair) return;
  // Both values are copied out and the pair is freed before the releases, because a release can
  // run a destructor, which must not meet a half-dismantled pair.
  Value receiver = pair->receiver;
  Value callable = pair->callable;
  std::free(pair);
  ReleaseValue(receiver);
  ReleaseValue(callable);
}

// ---- Built-in records ------------------------------------------------------

Value MakeBuiltin(BuiltinFn implementation, uint8_t required, uint8_t optional) {
  HeapObject* o = AllocObject();
  o->type = TYPE_BUILTIN;
  // Packs the counts as BuiltinDef lays them out: required in the low byte, optional in the next.
  // Two required and one optional give 0x0102. The upper half, the fit word, stays 0, so calls to
  // this record take the full signature walk.
  o->length = uint32_t(required) | (uint32_t(optional) << 8);
  o->aux = reinterpret_cast<uint64_t>(implementation);
  o->payload = reinterpret_cast<uint64_t>(&kDefaultBuiltinSignature);
  return ObjectValue(o);
}

// A script function returns its whole flags word, a built-in only the low byte of its method
// flags. A record from MakeBuiltin therefore gives SIG_METHOD, and a built-in without a signature
// gives 0.
uint32_t CallableFlags(Value v) {
  if (!IsHeapValue(v)) return 0;
  const HeapObject* o = AsObject(v);
  if (o->type == TYPE_FUNCTION) return FunctionOf(v)->flags;
  if (o->type == TYPE_BUILTIN) {
    const TypeSignature* s = BuiltinOf(v)->signature;
    return s ? (s->method_flags & 0xFF) : 0;
  }
  return 0;
}

// ---- Modules ---------------------------------------------------------------

Value MakeModule(ModuleRecord* record) { return RecordCell(TYPE_MODULE, record); }

void FinalizeModule(HeapObject* o) {
  ModuleRecord* m = reinterpret_cast<ModuleRecord*>(o->payload);
  o->payload = 0;
  if (!m) return;
  // The exports' keys and values are the module's to release; the map
  // itself goes with the environment that holds it.
  MapClear(m->exports, MAP_CLEAR_RELEASE);
  // Without an environment no one else holds the export map, so it is freed here directly.
  if (m->environment) {
    ReleaseEnvironment(m->environment);
  } else {
    MapFree(m->exports);
  }
  std::free(m->name);
  std::free(m->path);
  std::free(m);
}

// ---- Fibers ----------------------------------------------------------------

bool NewFrameStore(Fiber* f) {
  // Cleared first so that either failure below leaves the fiber plainly without frames, the state
  // GrowFrames and FreeFrameStore test for.
  f->frames = nullptr;
  f->frame_capacity = 0;
  const int32_t limit = f->limits.frame_limit;
  if (limit == 0) {
    RaiseError(ERR_RUNTIME);
    return false;
  }
  FrameStore* s = static_cast<FrameStore*>(AllocZeroed(sizeof(FrameStore)));
  if (!s) return false;
  // Block 0 is part of the store's own allocation; only later blocks are separate.
  s->blocks[0] = s->first;
  s->block_count = 1;
  f->frames = s->first;
  f->frame_capacity = limit < FIRST_FRAME_BLOCK ? limit : FIRST_FRAME_BLOCK;
  return true;
}

bool GrowFrames(Fiber* f) {
  const int32_t limit = f->limits.frame_limit;
  if (!f->frames || f->frame_capacity >= limit) {
    RaiseError(ERR_STACK);
    return false;
  }
  FrameStore* s = FrameStoreOf(f);
  const int k = s->block_count;
  // Block k starts at frame FIRST_FRAME_BLOCK * (2^k - 1); a capacity short
  // of that means the last block was cut at a lower frame limit.
  if (k >= FRAME_BLOCK_COUNT || f->frame_capacity != FIRST_FRAME_BLOCK * ((1 << k) - 1)) {
    RaiseError(ERR_STACK);
    return false;
  }
  // Each block is twice the last, so with F = FIRST_FRAME_BLOCK the capacity runs F, 3F, 7F. At a
  // limit of 5F the third block is cut from 4F to 2F; if the limit rose afterwards, 5F would not
  // match 7F and the check above would refuse to grow. Existing blocks do not move, so pointers to
  // live frames stay valid.
  int32_t n = FIRST_FRAME_BLOCK << k;
  if (n > limit - f->frame_capacity) n = limit - f->frame_capacity;
  CallFrame* block = nullptr;
  if (!ResizeAccounted(&block, sizeof(CallFrame) * static_cast<uint64_t>(n))) return false;
  // Gives these frames the same zeroed start as the first block, which came from AllocZeroed.
  std::memset(static_cast<void*>(block), 0, sizeof(CallFrame) * static_cast<size_t>(n));
  s->blocks[k] = block;
  s->block_count = k + 1;
  f->frame_capacity += n;
  return true;
}

// Allocates the handler array on first need. A failure leaves the pointer null, so a later call
// tries again.
bool EnsureTryHandlers(Fiber* f) {
  if (f->try_handlers) return true;
  f->try_handlers = static_cast<TryHandler*>(AllocZeroed(sizeof(TryHandler) * MAX_TRY_HANDLERS));
  return f->try_handlers != nullptr;
}

void FreeFrameStore(Fiber* f) {
  std::free(f->try_handlers);
  f->try_handlers = nullptr;
  if (!f->frames) return;
  FrameStore* s = FrameStoreOf(f);
  // Starts at 1 because block 0 goes with the store itself.
  for (int k = 1; k < s->block_count; k++) std::free(s->blocks[k]);
  std::free(s);
  f->frames = nullptr;
  f->frame_capacity = 0;
}

Value NewFiber(Value entry) {
  if (!IsHeapOfType(entry, TYPE_FUNCTION)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  Fiber* f = static_cast<Fiber*>(AllocZeroed(sizeof(Fiber)));
  if (!f) return NilValue();
  RetainValue(entry);
  f->entry_function = entry;
  f->state = FIBER_NEW;
  Value fiber = RecordCell(TYPE_FIBER, f);
  f->id = g_next_fiber_id++;
  RegisterFiber(fiber);
  // Handler indexes start at 0, so the zeroed record would claim an active handler; -1 means none.
  f->top_handler = -1;
  if (const Fiber* running = g_current_fiber) {
    f->permission = running->permission;
    f->owner = running->owner;
    f->limits = running->limits;
  } else {
    f->permission = *g_vm_permission;
    f->owner = nullptr;
    f->limits = *g_vm_limits;
    f->limits.quantum_setting = 0;
  }
  f->quantum = f->limits.quantum_setting;
  // Must follow the limits, since frame_limit sizes the first block. If it fails, the fiber is
  // still returned, with null frames and capacity 0.
  NewFrameStore(f);
  // The value stack comes with the fiber's first push (core/value_stack.h):
  // a fiber that never runs costs none.
  return fiber;
}

void FinalizeFiber(HeapObject* o) {
  Fiber* f = reinterpret_cast<Fiber*>(o->payload);
  if (!f) return;
  UnregisterFiber(ObjectValue(o));
  o->payload = 0;
  // The await links are plain pointers, so the fiber at the other end must forget this one before
  // it is freed. A link is cleared only if it still points back here.
  if (f->awaited_fiber && f->awaited_fiber->awaiting_fiber == f) f->awaited_fiber->awaiting_fiber = nullptr;
  if (f->awaiting_fiber && f->awaiting_fiber->awaited_fiber == f) f->awaiting_fiber->awaited_fiber = nullptr;
  f->awaited_fiber = nullptr;
  f->awaiting_fiber = nullptr;
  ReleaseValue(f->entry_function);
  f->entry_function = 0;
  ReleaseValue(f->async_early);
  f->async_early = 0;
  if (f->mailbox) {
    // The mailbox is a ring: with N slots, head N - 1 and count 2, this releases slot N - 1 and
    // then slot 0.
    for (uint32_t k = 0; k < f->mailbox_count && k < FIBER_MAILBOX_SLOTS; k++) {
      Value* slot = &f->mailbox[(f->mailbox_head + k) % FIBER_MAILBOX_SLOTS];
      Value message = *slot;
      *slot = 0;
      ReleaseValue(message);
    }
    std::free(f->mailbox);
    f->mailbox = nullptr;
    f->mailbox_count = 0;
  }
  ReleaseValue(f->pending_exception);
  f->pending_exception = 0;
  ReleaseValue(f->resume_value);
  f->resume_value = 0;
  // Values held by try handlers that were still active.
  for (int32_t h = f->top_handler; f->try_handlers && h >= 0 && h < MAX_TRY_HANDLERS; h--) {
    Value pending = f->try_handlers[h].pending;
    f->try_handlers[h].pending = 0;
    ReleaseValue(pending);
  }
  f->top_handler = -1;
  if (f->frames) {
    // Clamped so that FrameAt is not asked for a frame beyond the allocated blocks.
    const int32_t frames = f->frame_count < f->frame_capacity ? f->frame_count : f->frame_capacity;
    for (int32_t i = 0; i < frames; i++) {
      ClearFrame(FrameAt(f, i));
    }
  }
  f->frame_count = 0;
  if (f->value_stack) {
    // A stack still installed holds its live depth there, not in the fiber.
    const bool installed = g_value_stack.slots == f->value_stack;
    uint32_t depth = installed ? g_value_stack.count : f->saved_depth;
    if (depth > f->capacity) depth = f->capacity;
    // Uninstalled before the releases and the free, so that code they run cannot push onto a stack
    // that is going away.
    if (installed) g_value_stack = ValueStack{nullptr, 0, 0};
    if (depth) {
      LogError("Fiber stck not empty! Found %d items on fiber %d's stack.\n", static_cast<int>(depth),
               static_cast<int>(f->id));
      for (uint32_t i = 0; i < depth; i++) {
        Value v = f->value_stack[i];
        f->value_stack[i] = 0;
        ReleaseValue(v);
      }
    }
    std::free(f->value_stack);
  }
  // Comes after the handler and frame loops, which read the storage it frees.
  FreeFrameStore(f);
  // NewFiber reads through this pointer to inherit settings, so it must not outlast the record.
  if (g_current_fiber == f) g_current_fiber = nullptr;
  std::free(f);
}

// ---- Streams ---------------------------------------------------------------

Value MakeStream(int32_t descriptor, uint8_t kind) {
  HeapObject* o = AllocObject();
  o->type = TYPE_STREAM;
  o->length = 0;
  o->aux = 0;
  // The cast through uint32_t prevents sign extension: descriptor -1 fills only the low 32 bits,
  // where a direct widening would turn the kind byte into 0xFF.
  o->payload = static_cast<uint64_t>(static_cast<uint32_t>(descriptor)) | (uint64_t(kind) << 32);
  return ObjectValue(o);
}

void FinalizeStream(HeapObject* o) {
  const int32_t fd = StreamDescriptor(o);
  if (fd >= 0) {
    // A TLS handle id is not a system descriptor; passing it to close could shut an unrelated
    // file.
    if (StreamKindOf(o) == STREAM_TLS) {
      CloseTlsHandle(static_cast<uint32_t>(fd));
    } else {
      close(fd);
    }
  }
  // Keeps the kind but marks the stream closed, so a second pass closes nothing.
  SetStreamDescriptor(o, -1);
}

// ---- FFI function values ---------------------------------------------------

void FinalizeFfiFunction(HeapObject* o) {
  FfiFunctionDescriptor* d = reinterpret_cast<FfiFunctionDescriptor*>(o->payload);
  o->payload = 0;
  o->aux = 0;
  if (!d) return;
  // Only the name copy and the descriptor are freed; the library handle and the symbol are left
  // alone.
  std::free(d->symbol_name);
  std::free(d);
}

// ---- Events ----------------------------------------------------------------

uint32_t FirstFreeEvent() {
  const uint64_t free_bits = ~*g_armed_events;
  // Tested first because __builtin_ctzll is undefined for 0. With events 0, 1 and 3 armed, the
  // lowest free bit is 2.
  if (free_bits == 0) return 255;
  return static_cast<uint32_t>(__builtin_ctzll(free_bits));
}

// ---- Native plug-in call guard ---------------------------------------------

void SetFfiJumpBuffer(std::jmp_buf* buffer) { *g_ffi_jump_buffer = buffer; }

// Returns the previous guard so that a nested plug-in call can put it back when it ends.
std::jmp_buf* SwapFfiJumpBuffer(std::jmp_buf* buffer) {
  std::jmp_buf* previous = *g_ffi_jump_buffer;
  *g_ffi_jump_buffer = buffer;
  return previous;
}

void FfiErrorJump() {
  std::jmp_buf* guard = *g_ffi_jump_buffer;
  // The function that called setjmp must still be active. The jump skips the frames in between, so
  // references they hold are not released, and it leaves the guard installed for the landing side
  // to replace.
  if (guard) std::longjmp(*guard, 1);
}

}  // namespace kestro
