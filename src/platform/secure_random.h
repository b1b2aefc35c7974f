// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>

namespace kestro {

// Fills buffer[0..n) with secure random bytes from getrandom(2). It never
// returns with bytes unfilled: if the kernel refuses, it writes a one-line
// reason to standard error and aborts the process.
void OsSecureRandom(void* buffer, uint64_t n);

}  // namespace kestro
