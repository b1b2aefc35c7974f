// Stand-ins for the generic element read and write until the indexing
// group's own routines take their place: generic arrays with integer
// indices only (negative indices count from the end); anything else raises
// OutOfBounds (4).
#include "core/array.h"
#include "core/error.h"
#include "core/value_stack.h"
#include "vm/pending_members.h"

namespace kestro {

namespace {

bool ElementIndex(Value container, Value key, uint32_t* index) {
  if (!IsArray(container) || ArrayHasRawItems(AsObject(container)) || !IsInt(key)) return false;
  int64_t i = ValueToInt(key);
  const int64_t n = AsObject(container)->length;
  if (i < 0) i += n;
  if (i < 0 || i >= n) return false;
  *index = static_cast<uint32_t>(i);
  return true;
}

}  // namespace

void IndexGet(Value container, Value key) {
  uint32_t i = 0;
  if (!ElementIndex(container, key, &i)) {
    RaiseError(ERR_OUT_OF_BOUNDS);
    return;
  }
  StackPushOwned(ArrayGetElement(container, i));
}

void IndexSet(Value container, Value key, Value value) {
  uint32_t i = 0;
  if (!ElementIndex(container, key, &i)) {
    ReleaseValue(key);
    ReleaseValue(value);
    RaiseError(ERR_OUT_OF_BOUNDS);
    return;
  }
  Value* slot = &ArrayValues(AsObject(container))[i];
  Value old = *slot;
  *slot = UnshareValue(value);
  ReleaseValue(old);
  ReleaseValue(key);
}

}  // namespace kestro
