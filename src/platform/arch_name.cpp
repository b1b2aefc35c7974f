// The architecture name of the build target.
#include "platform/arch_name.h"

namespace kestro {

const char* GetArchName() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#else
#error "unsupported target architecture"
#endif
}

}  // namespace kestro
