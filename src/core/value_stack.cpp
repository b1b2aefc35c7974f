// The installed value stack, its failure paths and the stack dump.
#include "core/value_stack.h"

#include <cstdio>

#include "core/error.h"
#include "core/print.h"

namespace kestro {

ValueStack g_value_stack = {nullptr, 0, 0};

Value StackFault() {
  RaiseError(ERR_STACK);
  return NilValue();
}

void StackPushOwnedFull(Value v) {
  RaiseError(ERR_STACK);
  ReleaseValue(v);
}

void StackDump() {
  const ValueStack& s = g_value_stack;
  for (uint32_t i = s.count; i-- > 0;) {
    Value v = s.slots[i];
    std::printf(" %p  [%d] Value=", reinterpret_cast<void*>(v), static_cast<int>(i));
    PrintValue(v);
    std::fputc('\n', stdout);
  }
}

}  // namespace kestro
