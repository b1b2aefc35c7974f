// Out-of-line helpers of the indexing instructions (vm/ops_index.inc):
// the slow paths the dispatch loop calls.
#pragma once

#include "core/value.h"

namespace kestro {}  // namespace kestro
