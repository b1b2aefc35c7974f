// Out-of-line helpers of the iteration and fiber instructions (vm/ops_iteration.inc):
// the slow paths the dispatch loop calls.
#pragma once

#include "core/value.h"

namespace kestro {}  // namespace kestro
