// Out-of-line helpers of the property, field and construction instructions (vm/ops_members.inc):
// the slow paths the dispatch loop calls.
#pragma once

#include "core/value.h"

namespace kestro {}  // namespace kestro
