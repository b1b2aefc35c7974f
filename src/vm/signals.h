// POSIX signals delivered to script handlers. The process handler only
// records the signal in an atomic pending mask and pokes a self-pipe, so a
// VM thread sleeping or polling wakes at once; the scheduler turn then
// starts each caught signal's handler on its own detached fiber. A caught
// signal without a script handler ends the process with 128 plus its
// number. SIGPIPE is ignored while the handlers are installed.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

#include "core/value.h"
#include "vm/callback_identity.h"

namespace kestro {

struct Environment;

inline constexpr int MAX_SIGNALS = 32;

// The script handlers of one VM, indexed by signal number (entry 0 unused),
// one reference each, and the identity of whoever installed each one (its
// fiber runs as that registrant).
struct SignalState {
  Value handlers[MAX_SIGNALS];
  CallbackIdentity identities[MAX_SIGNALS];
};

// A zeroed block; null when it cannot be allocated (error pending).
SignalState* NewSignalState();
// Releases the handlers and frees the block.
void FreeSignalState(SignalState* state);
// Makes the block the one the process handler consults (null: no VM, so
// every caught signal ends the process).
void SetCurrentSignalState(SignalState* state);
SignalState* CurrentSignalState();
// Releases and clears the handlers that are script functions of the
// namespace; the number cleared.
int ReleaseSignalHandlersInScope(Environment* ns);

// SIGHUP, SIGINT, SIGTERM, SIGUSR1 and SIGUSR2.
void HandledSignalSet(sigset_t* set);
bool IsHandledSignal(int signal);
// Stores fn (retained; nil or 0 clears) as the handler of a handled signal
// in the current block, with the running fiber's identity; false for any other signal or without a block.
bool SetSignalHandler(int signal, Value fn);

// Installs the process handler for the handled signals (saving the previous
// actions), ignores SIGPIPE, clears the pending mask and opens the
// self-pipe. Nothing when already installed.
void InstallSignalHandlers();
// Restores the saved actions, clears the pending mask and closes the
// self-pipe. Nothing when not installed.
void RestoreSignalHandlers();
bool SignalHandlersInstalled();

// The process signal handler (signals 1..31).
void OnProcessSignal(int signal);
// The signals caught and not yet delivered (bit n: signal n), set by the
// process handler.
extern std::atomic<uint32_t> g_pending_signals;
// True when a caught signal waits for DeliverSignals.
inline bool SignalsPending() { return g_pending_signals.load(std::memory_order_acquire) != 0; }
// DeliverSignals past its test for a caught signal.
void DeliverCaughtSignals();
// Starts the handlers of the signals caught since the last call.
inline void DeliverSignals() {
  if (SignalsPending()) DeliverCaughtSignals();
}
// The self-pipe's read end (readable while a signal waits), or -1.
int SignalWakeFd();

}  // namespace kestro
