// The embedding interface's own records: the execution context behind a
// KestroContext handle, the table that turns handles into contexts, the
// process-wide list of live contexts, the script argument vector, the
// notify handler, and the re-entrancy state of the interface (which
// entries are running library code, which contexts they hold busy).
//
// A handle is not the record's address: it packs a slot index of the
// context table with a process-wide creation stamp, so that a destroyed
// context's handle, or one of an earlier VM, never resolves again, even
// when the record's memory or the slot is reused. Inside the runtime (a
// fiber's owner, the scheduler's context arguments) KestroContext* is the
// record itself.
//
// VM thread only.
#pragma once

#include <cstdint>

#include "core/fiber.h"
#include "kestro.h"

namespace kestro {
struct Environment;
}

struct KestroContext {
  kestro::Environment* ns;            // child of the root namespace
  kestro::PermissionBlock permission;  // laid out as a fiber's
  kestro::LimitsBlock limits;          // laid out as a fiber's
  KestroContext* next;                 // the context list, newest first
  uint32_t interrupt;                  // set by KestroInterrupt
  uint32_t busy;                       // loads and calls through it now running
  KestroContext* prev;                 // the context list, towards the head
  KestroContext* handle;               // what the host holds
};

namespace kestro {

inline constexpr int32_t MAX_SCRIPT_ARGS = 128;

// The newest live context, or null.
extern KestroContext* g_context_list;
// The script arguments the host set (borrowed).
extern int32_t g_script_argc;
extern char** g_script_argv;
// The host's notify handler and its user pointer.
extern KestroNotifyHandler g_notify_handler;
extern void* g_notify_user;
// Entries of the interface that are running library code right now, any
// of which may call back into the host (host functions, the log handler):
// above 0, the VM may not be started or shut down.
extern int32_t g_host_entry_depth;

// Whether KestroInitVM, KestroShutdownVM or KestroDestroyContext is
// running (a callback made from one of them must not change the VM).
bool InterfaceLifecycleRunning();

// The live context of a handle; null for a null, destroyed or forged
// handle, and for one of an earlier VM. Constant time.
KestroContext* ContextOfHandle(KestroContext* handle);
// Finishes every context's work and frees them all; the list ends empty
// and every handle given out is stale.
void DestroyAllContexts();

}  // namespace kestro
