// The embedding interface's own records: the execution context behind a
// KestroContext handle and the process-wide list of live contexts, the
// script argument vector, the notify handler, and the count of calls from
// the host that are running script code right now.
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
// Entry points of the interface that are running script code right now
// (a host function called from a script sees it above 0).
extern int32_t g_host_entry_depth;

// Whether the context is on the list of live contexts.
bool IsLiveContext(const KestroContext* context);
// Finishes every context's work and frees them all; the list ends empty.
void DestroyAllContexts();

}  // namespace kestro
