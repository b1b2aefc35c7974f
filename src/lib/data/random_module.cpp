// The Random module's table. Generator objects are instances of a built-in
// class, and this build has no built-in class mechanism yet: Random.New
// raises RuntimeError (6) with a message saying so and gives nil.
#include "lib/data/random_module.h"

#include "core/error.h"

namespace kestro {

namespace {

Value RandomNew(Value*, int32_t) {
  RaiseException(ERR_RUNTIME, "Random.New is not available in this build (generator objects need built-in classes)");
  return NilValue();
}

constexpr TypeSignature kX_I = {TYPE_INSTANCE, {TYPE_INT}, 0};

constexpr BuiltinEntry kRandomEntries[] = {
    BuiltinFunctionEntry(RandomNew, 0, 1, 0, &kX_I),  // 0 New
};
constexpr const char* kRandomNames[] = {"New"};

}  // namespace

const BuiltinModule RandomModule = {"Random", kRandomEntries, kRandomNames, 1};

}  // namespace kestro
