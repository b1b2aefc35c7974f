// The blocking byte primitives under every synchronous Stream entry, and
// the waits that keep a would-block from losing bytes: a read that has
// already consumed part of what it needs waits for the rest (bounded by a
// socket's receive timeout), and writes wait for room (bounded by its send
// timeout). VM thread; the calls block it.
#pragma once

#include <cstdint>

namespace kestro {

// One read step: the count read (1..n), 0 at end of data, READ_STEP_FAILED
// on an error or a closed stream, READ_STEP_WOULD_BLOCK when nothing is
// there (the descriptor is non-blocking, or a receive timeout expired).
// Interrupted calls are retried. With `wait`, a non-blocking descriptor
// with nothing there is waited on until it is readable, bounded by the
// socket's receive timeout when one is set.
inline constexpr int64_t READ_STEP_FAILED = -1;
inline constexpr int64_t READ_STEP_WOULD_BLOCK = -2;
int64_t ReadStep(int32_t fd, uint8_t kind, uint8_t* buffer, uint64_t n, bool wait);

// The same on a socket, leaving the bytes there.
int64_t PeekStep(int32_t fd, uint8_t* buffer, uint64_t n, bool wait);

// Reads until n bytes are in, end of data, or a failure: the count read,
// 0..n. A would-block before any byte gives 0; once `resumed` (bytes of
// the same value were consumed by an earlier call) or once this call has
// read a byte, a would-block waits for the rest and a timeout ends the
// read short.
uint64_t ReadFully(int32_t fd, uint8_t kind, uint8_t* buffer, uint64_t n, bool resumed = false);

// Writes all n bytes: 1 when all were written (also for n = 0), else 0.
// Interrupted calls are retried; a full non-blocking descriptor is waited
// on (bounded by a socket's send timeout). A step that writes nothing or
// fails ends with 0.
int WriteFully(int32_t fd, uint8_t kind, const uint8_t* data, uint64_t n);

// One write step: the count written, 0 when a step wrote nothing, -1 on
// failure (after waiting for room as WriteFully does).
int64_t WriteStep(int32_t fd, uint8_t kind, const uint8_t* data, uint64_t n);

// The socket's receive timeout in ms: -1 when none is set or fd is no
// socket.
int32_t ReceiveTimeoutMs(int32_t fd);

}  // namespace kestro
