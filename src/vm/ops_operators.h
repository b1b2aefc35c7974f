// Out-of-line helpers of the operator, comparison, jump and conversion instructions (vm/ops_operators.inc):
// the slow paths the dispatch loop calls.
#pragma once

#include "core/value.h"

namespace kestro {}  // namespace kestro
