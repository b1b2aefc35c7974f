// The VM option word: sixteen switches that compiling, loading and
// reporting read, with a companion word beside it. VM creation points
// g_vm_options at the VM's own block; until then it points at a
// process-wide block holding the defaults, so logging works before any VM.
#pragma once

#include <cstdint>

namespace kestro {

inline constexpr uint16_t VM_OPTION_OPTIMIZE = 0x1;             // optimisation passes
inline constexpr uint16_t VM_OPTION_JIT = 0x4;                  // JIT compilation
inline constexpr uint16_t VM_OPTION_JIT_REPORT = 0x8;           // JIT eligibility report
inline constexpr uint16_t VM_OPTION_DEBUG_NAMES = 0x10;         // line markers and names in chunks
inline constexpr uint16_t VM_OPTION_CHECK_PLUGIN_PINS = 0x20;   // SHA-256 pins of native plug-ins
inline constexpr uint16_t VM_OPTION_REQUIRE_SIGNED = 0x40;      // only signed packages load
inline constexpr uint16_t VM_OPTION_STATS = 0x100;              // end-of-run statistics
inline constexpr uint16_t VM_OPTION_MEMORY_REPORT = 0x200;      // memory report at shutdown
inline constexpr uint16_t VM_OPTION_DEBUG = 0x400;              // debugger mode
inline constexpr uint16_t VM_OPTION_VERBOSE = 0x800;            // info log lines
inline constexpr uint16_t VM_OPTION_DETAIL = 0x1000;            // detail log lines

inline constexpr uint16_t VM_OPTION_DEFAULTS =
    VM_OPTION_OPTIMIZE | VM_OPTION_JIT | VM_OPTION_DEBUG_NAMES | VM_OPTION_CHECK_PLUGIN_PINS;
static_assert(VM_OPTION_DEFAULTS == 0x35);

struct VmOptionBlock {
  uint16_t word;
  uint16_t companion;
};

// The option block in force; never null.
extern VmOptionBlock* g_vm_options;

// Sets the option word to its defaults (0x35) and the companion word to 0.
void InitOptionDefaults(VmOptionBlock* block);

}  // namespace kestro
