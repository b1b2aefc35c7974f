// The process-wide option block used until a VM installs its own.
#include "core/options.h"

namespace kestro {

namespace {
VmOptionBlock g_default_options = {VM_OPTION_DEFAULTS, 0};
}  // namespace

VmOptionBlock* g_vm_options = &g_default_options;

void InitOptionDefaults(VmOptionBlock* block) {
  block->word = VM_OPTION_DEFAULTS;
  block->companion = 0;
}

}  // namespace kestro
