// Out-of-line helpers of the method invocation instructions (vm/ops_invoke.inc):
// the slow paths the dispatch loop calls.
#pragma once

#include "core/value.h"

namespace kestro {}  // namespace kestro
