// The value-stack call path the Object and Class built-ins share.
#include "lib/data/stack_call.h"

#include "core/error.h"
#include "core/value_stack.h"
#include "vm/call.h"

namespace kestro {

Value CallThroughStack(Value fn, const Value* args, int32_t argc) {
  const uint32_t depth = g_value_stack.count;
  for (int32_t i = 0; i < argc; i++) StackPush(args[i]);
  StackPush(fn);
  if (HasPendingError()) {
    // A full stack took only some of them: drop what was pushed.
    while (g_value_stack.count > depth) StackDrop();
    return 0;
  }
  return CallFromStack(argc);
}

}  // namespace kestro
