// Secure random bytes from the kernel's getrandom(2), looping over short
// reads and interrupted calls; any other failure aborts the process.
#include "platform/secure_random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestro {
namespace {

// The kernel returns at most 32 MiB - 1 bytes per call from this source;
// asking for no more than this keeps the size_t/ssize_t arithmetic simple.
constexpr uint64_t kMaxRequest = 1u << 24;

[[noreturn]] void FailRandom(int error) {
  static const char prefix[] = "kestro: secure random source failed: ";
  const char* reason = strerror(error);
  // write(2) keeps this usable however broken the process state is.
  ssize_t ignored = write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
  ignored = write(STDERR_FILENO, reason, strlen(reason));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  abort();
}

}  // namespace

void OsSecureRandom(void* buffer, uint64_t n) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    size_t want = static_cast<size_t>(n < kMaxRequest ? n : kMaxRequest);
    ssize_t got = getrandom(out, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      FailRandom(errno);
    }
    if (got == 0) FailRandom(EIO);  // no progress; never spin forever
    out += got;
    n -= static_cast<uint64_t>(got);
  }
}

}  // namespace kestro
