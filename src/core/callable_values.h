// The record-backed value kinds besides functions and classes: bound
// methods, run-time built-in function records, modules, fibers, streams and
// FFI function descriptors, with their constructors and finalisation; and
// the small services that sit beside them: the interpreter's local-slot
// store, the event-mask operations and the jump guard around calls into
// native plug-ins.
//
// VM thread only.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "core/builtin_record.h"
#include "core/fiber.h"
#include "core/value.h"

namespace kestro {

struct Environment;
struct PropertyMap;

// ---- Bound methods ---------------------------------------------------------
// The pair behind a bound-method value; both hold one reference.
struct BoundMethod {
  Value receiver;
  Value callable;
};
inline BoundMethod* BoundMethodOf(Value v) { return reinterpret_cast<BoundMethod*>(AsObject(v)->payload); }

// A new bound method holding references to both; nil (error pending) when
// the pair cannot be allocated.
Value MakeBoundMethod(Value receiver, Value callable);

// ---- Built-in function records ---------------------------------------------
// The records (BuiltinDef, TypeSignature, BuiltinFn) live in vm/builtins.h;
// these are the ones made at run time.

// The signature every MakeBuiltin record shares: result TYPE_ANY, no
// argument masks, SIG_METHOD.
extern const TypeSignature kDefaultBuiltinSignature;

// A new counted built-in record over the default signature.
Value MakeBuiltin(BuiltinFn implementation, uint8_t required, uint8_t optional);
// A function's flags; a built-in's method-flags byte; 0 for anything else.
uint32_t CallableFlags(Value v);

// ---- Modules ---------------------------------------------------------------
// The record behind a module value, made by the module loader.
struct ModuleRecord {
  Environment* environment;  // the module's globals; null while deferred
  char* name;                // owned
  uint32_t version;          // packed a.b.c.d
  PropertyMap* exports;      // the environment's export map
  char fingerprint[65];      // 64 hex digits of the package image's SHA-256
  char* path;                // owned file to load for a deferred module, or null
  uint8_t loaded;            // 1 once the module has run
  uint8_t remote;            // 1 for a module downloaded from an address
};

// A module value over the record, which it takes over.
Value MakeModule(ModuleRecord* record);

// ---- Fibers ----------------------------------------------------------------
// The VM's permission and limits blocks that a fiber made while no fiber
// runs inherits. VM creation points these at its own blocks; until then
// they point at process-wide defaults (no module disabled, local imports
// permitted; 4096 stack slots, 64 frames, quantum 0).
extern PermissionBlock* g_vm_permission;
extern LimitsBlock* g_vm_limits;
// The id the next fiber gets; starts at 1.
extern uint32_t g_next_fiber_id;

// A new fiber (state new) that will run the script function `entry`,
// registered under the next id, inheriting the running fiber's permission
// block, owner, limits and quantum setting (or the VM's blocks, no owner
// and quantum 0). Anything but a script function raises InvalidArguments
// (3) and gives nil.
Value NewFiber(Value entry);

// ---- Streams ---------------------------------------------------------------
enum StreamKind : uint8_t {
  STREAM_FILE = 1,
  STREAM_SOCKET = 2,
  STREAM_SERIAL = 3,
  STREAM_PIPE = 4,
  STREAM_STANDARD = 5,  // a duplicate of descriptor 0, 1 or 2
  STREAM_TLS = 6,       // the descriptor is a TLS handle id
};

// A stream value's payload: the i32 descriptor, then the u8 kind.
inline int32_t StreamDescriptor(const HeapObject* o) { return static_cast<int32_t>(static_cast<uint32_t>(o->payload)); }
inline uint8_t StreamKindOf(const HeapObject* o) { return static_cast<uint8_t>(o->payload >> 32); }
inline void SetStreamDescriptor(HeapObject* o, int32_t fd) {
  o->payload = (o->payload & ~uint64_t(0xFFFFFFFF)) | static_cast<uint32_t>(fd);
}

// A stream value owning the descriptor.
Value MakeStream(int32_t descriptor, uint8_t kind);

// ---- FFI function values ---------------------------------------------------
// The payload of an FFI function value, made by the plug-in interface; the
// value owns it and its name copy.
struct FfiFunctionDescriptor {
  void* library;              // dynamic-loader handle, or null
  char* symbol_name;          // owned copy, or null
  uint8_t param_count;        // 255: no declared signature
  uint32_t return_type;       // 0 or all ones: not tested
  uint32_t param_types[16];
  void* symbol;               // the plug-in function
};

// ---- Local slots -----------------------------------------------------------
// Stores a value into local slot i of a frame, taking over the caller's
// reference: the frame's live count rises to i + 1 when it is not above i;
// the value the slot already holds drops the duplicate reference, any
// other value replaces (and releases) the old one.
inline void StoreLocalSlot(CallFrame* frame, Value* slots, uint32_t i, Value value) {
  if (frame->live_locals <= i) frame->live_locals = static_cast<uint8_t>(i + 1);
  Value old = slots[i];
  if (old == value) {
    ReleaseValue(value);
    return;
  }
  slots[i] = value;
  ReleaseValue(old);
}

// ---- Events ----------------------------------------------------------------
inline constexpr uint32_t EVENT_COUNT = 64;

// The VM's armed-event mask and the scheduler's union of awaited event
// masks. VM creation points these at its own words; until then they point
// at process-wide words.
extern uint64_t* g_armed_events;
extern uint64_t* g_waited_events;

// ORs event bits into the union of awaited masks.
inline void AddWaitMask(uint64_t bits) { *g_waited_events |= bits; }
// The lowest event index whose armed bit is clear; 255 when all are armed.
uint32_t FirstFreeEvent();

// ---- Native plug-in call guard ---------------------------------------------
// The active guard of a call into a native plug-in (null: none). VM
// creation points this at the scheduler's slot; until then it points at a
// process-wide one.
extern std::jmp_buf** g_ffi_jump_buffer;

void SetFfiJumpBuffer(std::jmp_buf* buffer);
std::jmp_buf* SwapFfiJumpBuffer(std::jmp_buf* buffer);
// Jumps back to the active guard with the value 1; returns when none.
void FfiErrorJump();

// ---- Finalisation (DestroyValue) -------------------------------------------
void FinalizeBoundMethod(HeapObject* o);
void FinalizeModule(HeapObject* o);
void FinalizeFiber(HeapObject* o);
void FinalizeStream(HeapObject* o);
void FinalizeFfiFunction(HeapObject* o);

}  // namespace kestro
