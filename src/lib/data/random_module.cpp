// The Random module's table and its PCG32 generator class: Random.New makes
// an instance of a built-in class whose hidden `_state` field is a 16-byte
// block holding the generator's state and increment.
#include "lib/data/random_module.h"

#include <cstring>

#include "core/error.h"
#include "core/object.h"
#include "lib/data/builtin_class.h"
#include "lib/data/random_pcg32.h"
#include "lib/data/random_pool.h"

namespace kestro {

namespace {

// Random.New seeds a Pcg32, copies it into a new block and stores that block in field 0 of a
// g_generator instance. The generator methods reach it through StateOf, which starts from the
// receiver in args[0], so script arguments begin at args[1]. Draws advance the state in place
// inside the block, so calls on one instance continue one sequence, and equal int seeds give equal
// sequences.
constexpr uint32_t kStateField = 0;

Value GeneratorNext(Value* args, int32_t argc);
Value GeneratorNextInt(Value* args, int32_t argc);
Value GeneratorNextFloat(Value* args, int32_t argc);
Value GeneratorNextNormal(Value* args, int32_t argc);

constexpr BuiltinMethod kMethods[] = {
    {"Next", GeneratorNext, 0, 0},
    {"NextInt", GeneratorNextInt, 2, 0},
    {"NextFloat", GeneratorNextFloat, 0, 0},
    {"NextNormal", GeneratorNextNormal, 0, 2},
};
constexpr const char* kFields[] = {"_state"};

BuiltinClass g_generator = KESTRO_BUILTIN_CLASS(kMethods, kFields);

// The generator state of the receiver: its `_state` block of at least 16
// bytes; otherwise RuntimeError (6) and null.
Pcg32* StateOf(Value* args, int32_t argc) {
  HeapObject* self = BuiltinReceiver(&g_generator, args, argc);
  if (!self) return nullptr;
  const Value state = BuiltinField(self, kStateField);
  // The kind and size are tested before the cast because callers read and write both 64-bit words
  // through the returned pointer.
  if (!IsBlock(state) || BlockByteSize(AsObject(state)) < sizeof(Pcg32) || !BlockData(AsObject(state))) {
    RaiseError(ERR_RUNTIME);
    return nullptr;
  }
  return reinterpret_cast<Pcg32*>(BlockData(AsObject(state)));
}

Value GeneratorNext(Value* args, int32_t argc) {
  Pcg32* g = StateOf(args, argc);
  return g ? MakeInt(Pcg32Next(g)) : NilValue();
}

Value GeneratorNextInt(Value* args, int32_t argc) {
  Pcg32* g = StateOf(args, argc);
  if (!g) return NilValue();
  const int64_t lo = argc > 1 ? ValueToInt(args[1]) : 0;
  const int64_t hi = argc > 2 ? ValueToInt(args[2]) : 0;
  // Tested before any draw, so a reversed range leaves the sequence where it was; lo equal to hi
  // passes.
  if (hi < lo) return NilValue();
  return MakeInt(Pcg32NextInt(g, lo, hi));
}

Value GeneratorNextFloat(Value* args, int32_t argc) {
  Pcg32* g = StateOf(args, argc);
  return g ? MakeFloat(Pcg32NextFloat(g)) : NilValue();
}

// The count is tested first so that args[i] is not read past the end. An int 3 gives 3.0; nil or
// any other kind gives the fallback.
double NumberArg(const Value* args, int32_t argc, int32_t i, double fallback) {
  if (i >= argc || IsNil(args[i])) return fallback;
  if (IsInt(args[i])) return static_cast<double>(ValueToInt(args[i]));
  if (IsFloat(args[i])) return FloatOf(AsObject(args[i]));
  return fallback;
}

Value GeneratorNextNormal(Value* args, int32_t argc) {
  Pcg32* g = StateOf(args, argc);
  if (!g) return NilValue();
  return MakeFloat(Pcg32NextNormal(g, NumberArg(args, argc, 1, 0.0), NumberArg(args, argc, 2, 1.0)));
}

Value RandomNew(Value* args, int32_t argc) {
  uint64_t seed = 0;
  if (argc > 0 && IsInt(args[0])) {
    // The int is reused bit for bit, so -1 seeds with 0xFFFFFFFFFFFFFFFF. A missing seed or one of
    // another kind takes eight pool bytes instead.
    seed = static_cast<uint64_t>(ValueToInt(args[0]));
  } else {
    RandomPoolTake(&seed, sizeof seed);
  }
  Value instance = NewBuiltinInstance(&g_generator);
  if (!IsInstance(instance)) return NilValue();
  Value state = NewBlock(sizeof(Pcg32), 1);
  if (!IsBlock(state)) {
    ReleaseValue(instance);
    return NilValue();
  }
  const Pcg32 seeded = Pcg32Seeded(seed);
  // Sets both state and increment before the block is attached, so no method sees a half-filled
  // generator.
  std::memcpy(BlockData(AsObject(state)), &seeded, sizeof seeded);
  SetBuiltinField(AsObject(instance), kStateField, state);
  return instance;
}

constexpr TypeSignature kX_I = {TYPE_INSTANCE, {TYPE_INT}, 0};

constexpr BuiltinEntry kRandomEntries[] = {
    BuiltinFunctionEntry(RandomNew, 0, 1, 0, &kX_I),  // 0 New
};
constexpr const char* kRandomNames[] = {"New"};

}  // namespace

const BuiltinModule RandomModule = {"Random", kRandomEntries, kRandomNames, 1};

}  // namespace kestro
