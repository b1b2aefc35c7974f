// The processor architecture name reported to scripts.
#pragma once

namespace kestro {

// "arm64" on aarch64, "x86_64" on x86_64.
const char* GetArchName();

}  // namespace kestro
