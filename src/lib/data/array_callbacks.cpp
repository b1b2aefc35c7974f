// Array entries that run script code over an array: Process, ProcessIdx,
// ForEach, Select, Where and Reduce call back once per element on the
// calling fiber; ProcessCallback and ProcessEvent hand the whole array to a
// kernel through the VM's background job service. Also the callback forms
// every Array entry shares and the kernel suitability test.
//
// Callback loops read the array's length before every step and never keep
// its items pointer across a call: a callback may grow, shrink or clear it.
#include <cstdlib>

#include "core/alloc.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function.h"
#include "core/value_stack.h"
#include "lib/data/array_entries.h"
#include "lib/data/array_module.h"
#include "vm/call.h"
#include "core/fiber.h"
#include "vm/io_pool.h"

namespace kestro {

// ---- Callback forms -------------------------------------------------------------

ArrayCallback PrepareCallback(Value fn, int32_t argc, uint32_t forms) {
  ArrayCallback cb{fn, nullptr, false};
  if ((forms & CALLBACK_DIRECT) && IsHeapOfType(fn, TYPE_BUILTIN)) {
    const BuiltinDef* def = BuiltinOf(fn);
    // A built-in is called directly only when argc lies between its required count and required
    // plus optional. With required 1 and optional 1, argc 2 fits, while argc 3 leaves the callback
    // in the stack form. The variadic marker is replaced by a real count first, so it does not
    // enter that sum.
    const int32_t optional = def->optional == BUILTIN_VARIADIC ? int32_t(BUILTIN_VARIADIC_EXTRA) : def->optional;
    if (def->required <= argc && def->required + optional >= argc) cb.direct = def->implementation;
  } else if ((forms & CALLBACK_COMPILED) && IsFunction(fn) && FunctionOf(fn)->native_entry) {
    cb.compiled = true;
  }
  return cb;
}

// LEAVE counts as failure just like a pending exception: in both cases the loop that made the call
// has to stop without using a result.
bool CallbackFailed() {
  if (g_current_fiber) return (g_current_fiber->flags & (EXCEPTION_PENDING | LEAVE)) != 0;
  return HasPendingError();
}

Value InvokeCallback(const ArrayCallback& cb, Value* args, int32_t argc) {
  Value result;
  if (cb.direct) {
    result = cb.direct(args, argc);
    if (!result) result = NilValue();
  } else if (cb.compiled) {
    result = CallFunctionFast(cb.fn, args, argc);
  } else {
    for (int32_t k = 0; k < argc; k++) StackPush(args[k]);
    StackPush(cb.fn);
    result = CallFromStack(argc);
    if (!result) return 0;
  }
  // A value may come back even though the call raised or left the fiber. It is dropped here, so
  // callers have a single failure sign to handle, 0.
  if (CallbackFailed()) {
    ReleaseValue(result);
    return 0;
  }
  return result;
}

bool AppendOwned(Value array, Value v) {
  ArrayAppend(array, v, 0);
  // The outcome of the append is read from the pending error state, not from a return value.
  if (!CallbackFailed()) return true;
  ReleaseValue(v);
  return false;
}

namespace {

inline Value RaiseNotArray() {
  RaiseError(ERR_INVALID_ARGUMENTS);
  return NilValue();
}

// Turns a raw result array into Value storage: every item becomes a Value,
// the capacity max(length, 1). False (error pending) when out of memory.
bool ConvertToValues(Value array) {
  HeapObject* o = AsObject(array);
  const uint32_t n = o->length;
  // The new block is filled before the old one is freed, so a failed allocation leaves the raw
  // array as it was.
  Value* items = static_cast<Value*>(AllocArray(8, n ? n : 1));
  if (!items) return false;
  for (uint32_t i = 0; i < n; i++) items[i] = ArrayGetElement(array, i);
  std::free(reinterpret_cast<void*>(o->payload));
  o->payload = reinterpret_cast<uint64_t>(items);
  o->aux = n ? n : 1;
  // The raw flags stay set until the loop above is done, because they tell how the old words are
  // to be read.
  o->flags &= ~(HEAP_INT_ITEMS | HEAP_FLOAT_ITEMS);
  o->type = TYPE_ARRAY;
  return true;
}

// Process and ProcessIdx: each element replaced by fn(element[, index]).
Value ProcessEach(Value* args, bool with_index) {
  Value array = args[0];
  if (!IsArray(array)) return RaiseNotArray();
  if (RefuseFrozen(array)) return NilValue();
  HeapObject* o = AsObject(array);
  const bool raw = RawItems(o);
  const int32_t argc = with_index ? 2 : 1;
  const uint32_t forms = raw ? 0 : (with_index ? CALLBACK_COMPILED : CALLBACK_DIRECT | CALLBACK_COMPILED);
  const ArrayCallback cb = PrepareCallback(args[1], argc, forms);
  for (uint32_t i = 0; i < o->length; i++) {
    Value call[2] = {ArrayGetElement(array, i), MakeInt(i)};
    Value r = InvokeCallback(cb, call, argc);
    ReleaseValue(call[0]);
    if (!r) return NilValue();
    // Without this test the store below could write past the length: if the call for i = 3 cuts
    // the array to 2 items, slot 3 is gone. The result is dropped and the entry still ends
    // normally.
    if (i >= o->length) {  // the callback shortened the array
      ReleaseValue(r);
      break;
    }
    // The callback may also have frozen the array, for example by giving it to a background job,
    // so the test made before the loop is repeated before each store.
    if (RefuseFrozen(array)) {
      ReleaseValue(r);
      return NilValue();
    }
    if (raw) {
      const bool fits = FitsRaw(o, r);
      if (fits) StoreRaw(o, i, r);
      ReleaseValue(r);
      if (!fits) {
        RaiseError(ERR_TYPE_MISMATCH);
        return NilValue();
      }
    } else {
      // The old value is read after the call, since the callback may have changed this slot, and
      // is released only once the new one is in place. The reference to r passes into the slot.
      Value old = ArrayValues(o)[i];
      ArrayValues(o)[i] = UnshareValue(r);
      ReleaseValue(old);
    }
  }
  return SameArray(array);
}

}  // namespace

Value ArrayProcess(Value* args, int32_t) { return ProcessEach(args, false); }
Value ArrayProcessIdx(Value* args, int32_t) { return ProcessEach(args, true); }

Value ArrayForEach(Value* args, int32_t) {
  Value array = args[0];
  if (!IsArray(array)) return RaiseNotArray();
  const HeapObject* o = AsObject(array);
  const ArrayCallback cb = PrepareCallback(args[1], 1, RawItems(o) ? 0 : CALLBACK_DIRECT | CALLBACK_COMPILED);
  // Elements the callback appends are visited too, as the length is read again for each step.
  for (uint32_t i = 0; i < o->length; i++) {
    Value element = ArrayGetElement(array, i);
    Value r = InvokeCallback(cb, &element, 1);
    ReleaseValue(element);
    if (!r) return NilValue();
    ReleaseValue(r);
  }
  return SameArray(array);
}

Value ArraySelect(Value* args, int32_t) {
  Value array = args[0];
  if (!IsArray(array)) return RaiseNotArray();
  const HeapObject* o = AsObject(array);
  const bool raw = RawItems(o);
  Value result = raw ? (IntItems(o) ? NewIntArray(0) : NewFloatArray(0)) : NewArray(o->length);
  if (!IsArray(result)) return result;
  const ArrayCallback cb = PrepareCallback(args[1], 1, raw ? CALLBACK_COMPILED : CALLBACK_DIRECT | CALLBACK_COMPILED);
  for (uint32_t i = 0; i < o->length; i++) {
    Value element = ArrayGetElement(array, i);
    Value r = InvokeCallback(cb, &element, 1);
    ReleaseValue(element);
    if (!r) {
      ReleaseValue(result);
      return NilValue();
    }
    const HeapObject* ro = AsObject(result);
    // The result stays raw as long as the callback's results fit. If a raw int array yields 1 and
    // then a string, the 1 is stored raw; the string fails FitsRaw, the result is converted with
    // the 1 in it, and the string is appended as a Value.
    if (RawItems(ro) && !FitsRaw(ro, r) && !ConvertToValues(result)) {
      ReleaseValue(r);
      ReleaseValue(result);
      return NilValue();
    }
    if (!AppendOwned(result, r)) {
      ReleaseValue(result);
      return NilValue();
    }
  }
  return result;
}

Value ArrayWhere(Value* args, int32_t) {
  Value array = args[0];
  if (!IsArray(array)) return RaiseNotArray();
  const HeapObject* o = AsObject(array);
  const bool raw = RawItems(o);
  Value result = raw ? (IntItems(o) ? NewIntArray(0) : NewFloatArray(0)) : NewArray(o->length / 2);
  if (!IsArray(result)) return result;
  const ArrayCallback cb = PrepareCallback(args[1], 1, raw ? CALLBACK_COMPILED : CALLBACK_DIRECT | CALLBACK_COMPILED);
  for (uint32_t i = 0; i < o->length; i++) {
    Value element = ArrayGetElement(array, i);
    Value r = InvokeCallback(cb, &element, 1);
    if (!r) {
      ReleaseValue(element);
      ReleaseValue(result);
      return NilValue();
    }
    // What goes into the result is the element, not r, so its reference is kept across the call.
    // From here it is either dropped or handed to AppendOwned, exactly one of the two.
    const bool keep = IsTruthy(r);
    ReleaseValue(r);
    if (!keep) {
      ReleaseValue(element);
    } else if (!AppendOwned(result, element)) {
      ReleaseValue(result);
      return NilValue();
    }
  }
  return result;
}

Value ArrayReduce(Value* args, int32_t argc) {
  Value array = args[0];
  if (!IsArray(array)) return RaiseNotArray();
  const HeapObject* o = AsObject(array);
  Value acc;
  uint32_t i = 0;
  // Without an initial value the first element seeds the accumulator and the loop starts at 1: [1,
  // 2, 3] with addition goes 1, 3, 6. An empty array then has no seed and gives nil; with an
  // initial value it gives that value back.
  if (argc < 3) {
    if (o->length == 0) return NilValue();
    acc = ArrayGetElement(array, 0);
    i = 1;
  } else {
    acc = args[2];
    // The arguments are borrowed, but the loop releases acc after each call, so the initial value
    // needs a reference of its own.
    RetainValue(acc);
  }
  const ArrayCallback cb = PrepareCallback(args[1], 2, CALLBACK_DIRECT | CALLBACK_COMPILED);
  for (; i < o->length; i++) {
    Value call[2] = {acc, ArrayGetElement(array, i)};
    Value r = InvokeCallback(cb, call, 2);
    ReleaseValue(call[1]);
    ReleaseValue(acc);
    if (!r) return NilValue();
    acc = r;
  }
  return acc;
}

// ---- Background kernels ---------------------------------------------------------

uint32_t KernelElementKind(Value kernel) {
  // A callable that is not a script function gives 0, as does a parameter whose low type bits name
  // just an array. CanRunKernel accepts 0 for both raw storages.
  if (!IsFunction(kernel)) return 0;
  const FunctionObject* f = FunctionOf(kernel);
  uint32_t mask = f->param_count ? f->param_types[0] & ~TYPE_NULLABLE : 0;
  if (mask == 0) mask = TYPE_ANY;  // untyped
  return mask & 0xFFFF & ~TYPE_ARRAY;
}

bool CanRunKernel(Value kernel, Value array) {
  if (!IsArray(array)) return false;
  const uint32_t k = KernelElementKind(kernel);
  const HeapObject* o = AsObject(array);
  if (FloatItems(o)) return k == 0 || k == TYPE_FLOAT;
  if (IntItems(o)) return k == 0 || k == TYPE_INT;
  if (o->length == 0) return k != TYPE_FLOAT;
  if (k == TYPE_FLOAT) return false;
  const Value* items = ArrayValues(o);
  for (uint32_t i = 0; i < o->length; i++) {
    const Value v = items[i];
    bool ok;
    // A mask of exactly char, int or bool demands that kind of each item. Other masks, such as int
    // and char together, fall to the default, which demands that one of the value's two low bits
    // is set. One unsuitable item refuses the whole array.
    switch (k) {
      case TYPE_CHAR: ok = IsChar(v); break;
      case TYPE_INT: ok = IsSmallInt(v); break;
      case TYPE_BOOL: ok = IsBool(v); break;
      default: ok = (v & 3) != 0; break;
    }
    if (!ok) return false;
  }
  return true;
}

Value ArrayProcessCallback(Value* args, int32_t) {
  const Value kernel = args[0], array = args[1], callback = args[3];
  // A refusal raises nothing and gives nil, the same result as a job that was handed over.
  if (!IsCallable(kernel) || !IsCallable(callback) || !CanRunKernel(kernel, array)) return NilValue();
  const int64_t arg = ValueToInt(args[2]);
  ProcessCallbackAsync(kernel, array, &arg, 1, array, callback);
  return NilValue();
}

Value ArrayProcessEvent(Value* args, int32_t) {
  const Value kernel = args[0], array = args[1];
  const int64_t event = ValueToInt(args[3]);
  // The event number is tested in 64 bits, before the cast to int, so a number such as 2^32 cannot
  // wrap to a valid one.
  if (event < 0 || event > 63 || !IsCallable(kernel) || !CanRunKernel(kernel, array)) return NilValue();
  const int64_t arg = ValueToInt(args[2]);
  ProcessEventAsync(kernel, array, &arg, 1, static_cast<int>(event));
  return NilValue();
}

}  // namespace kestro
