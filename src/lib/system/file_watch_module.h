// The FileWatch built-in module (module 28): watches on files and
// directories whose changes call a script function, and the process-wide
// table of 64 watches that the scheduler polls once per turn.
//
// A callback runs on its own detached fiber with the identity (permissions,
// disabled modules, context, limits) of the fiber that opened the watch,
// whoever happens to run when the change is seen. Watches do not keep the
// scheduler's loop alive. VM thread only.
#pragma once

#include <cstdint>

#include "vm/builtins.h"

namespace kestro {

struct Environment;

inline constexpr uint32_t MAX_FILE_WATCHES = 64;

extern const BuiltinModule FileWatchModule;

// Watches in use (the scheduler tests it inline every turn).
extern uint32_t g_file_watch_count;
// PollFileWatches past its test for an open watch.
void PollOpenFileWatches();
// One poll of every watch, without waiting: each watch with changes that
// pass its filter starts its callback once with the merged changes. Returns
// at once when no watch is open.
inline void PollFileWatches() {
  if (g_file_watch_count != 0) PollOpenFileWatches();
}
// Closes the watches whose callbacks are script functions of the namespace
// (or of one inside it); the number closed.
int CloseFileWatchesInScope(Environment* ns);
// Closes every watch (VM shutdown).
void CloseAllFileWatches();
// Watches in use.
uint32_t OpenFileWatchCount();

}  // namespace kestro
