// The array-backed kinds of the Collections module: Stack and Queue over
// one generic array (`_array`; the top of a stack is its last item, the
// front of a queue its item 0), and the binary heap of PriorityQueue and
// MaxPriorityQueue over two parallel arrays (`_vals`, `_pris`) with the
// order flag `_min`.
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "lib/data/collections_kinds.h"

namespace kestro {

namespace {

// ---- Stack and Queue ---------------------------------------------------------------
// The receiver's backing array, or null with RuntimeError raised (also for
// a receiver that is not an instance of the class). A method that changes
// the array refuses a frozen one with ConstAssign.
HeapObject* BackingArray(const BuiltinClass* cls, const Value* args, int32_t argc, bool change = false) {
  HeapObject* self = BuiltinReceiver(cls, args, argc);
  if (!self) return nullptr;
  HeapObject* array = ValueArrayOf(BuiltinField(self, 0));
  if (!array) {
    RaiseError(ERR_RUNTIME);
  } else if (change && (array->flags & HEAP_FROZEN)) {
    RaiseError(ERR_CONST_ASSIGN);
    return nullptr;
  }
  return array;
}

Value NewArrayKind(BuiltinClass* cls) {
  Value instance = NewBuiltinInstance(cls);
  if (!IsInstance(instance)) return instance;
  Value array = NewArray(8);
  if (!IsArray(array)) {
    ReleaseValue(instance);
    return NilValue();
  }
  SetBuiltinField(AsObject(instance), 0, array);
  return instance;
}

// Appends args[1] and returns the receiver (Push, Enqueue).
Value Append(const BuiltinClass* cls, Value* args, int32_t argc) {
  if (!BuiltinReceiver(cls, args, argc)) return NilValue();
  Value v = argc >= 2 ? args[1] : NilValue();
  RetainValue(v);
  v = UnshareValue(v);  // may allocate: the array is read after it
  HeapObject* array = BackingArray(cls, args, argc, true);
  if (!array || !AppendOwned(array, v)) {
    ReleaseValue(v);
    return NilValue();
  }
  RetainValue(args[0]);
  return args[0];
}

Value Size(const BuiltinClass* cls, Value* args, int32_t argc) {
  HeapObject* array = BackingArray(cls, args, argc);
  return MakeInt(array ? array->length : 0);
}

Value IsEmpty(const BuiltinClass* cls, Value* args, int32_t argc) {
  HeapObject* array = BackingArray(cls, args, argc);
  return MakeBool(!array || array->length == 0);
}

Value Clear(const BuiltinClass* cls, Value* args, int32_t argc) {
  if (HeapObject* array = BackingArray(cls, args, argc, true)) ClearValueArray(array);
  return NilValue();
}

Value ToArray(const BuiltinClass* cls, Value* args, int32_t argc) {
  HeapObject* array = BackingArray(cls, args, argc);
  if (!array) return NilValue();
  RetainValue(ObjectValue(array));
  return ObjectValue(array);
}

// Item i as a new reference, nil when the array is empty.
Value PeekAt(const BuiltinClass* cls, Value* args, int32_t argc, bool last) {
  HeapObject* array = BackingArray(cls, args, argc);
  if (!array || array->length == 0) return NilValue();
  Value v = ArrayValues(array)[last ? array->length - 1 : 0];
  RetainValue(v);
  return v;
}

Value StackPeek(Value* a, int32_t n) { return PeekAt(&StackClass, a, n, true); }
Value StackIsEmpty(Value* a, int32_t n) { return IsEmpty(&StackClass, a, n); }
Value StackSize(Value* a, int32_t n) { return Size(&StackClass, a, n); }
Value StackClear(Value* a, int32_t n) { return Clear(&StackClass, a, n); }
Value StackToArray(Value* a, int32_t n) { return ToArray(&StackClass, a, n); }
Value StackPush(Value* a, int32_t n) { return Append(&StackClass, a, n); }
Value StackPop(Value* args, int32_t argc) {
  HeapObject* array = BackingArray(&StackClass, args, argc, true);
  if (!array || array->length == 0) return NilValue();
  Value* items = ArrayValues(array);
  const uint32_t last = --array->length;
  const Value v = items[last];
  items[last] = 0;
  return v;  // the array's reference goes to the caller
}

Value QueuePeek(Value* a, int32_t n) { return PeekAt(&QueueClass, a, n, false); }
Value QueueIsEmpty(Value* a, int32_t n) { return IsEmpty(&QueueClass, a, n); }
Value QueueSize(Value* a, int32_t n) { return Size(&QueueClass, a, n); }
Value QueueClear(Value* a, int32_t n) { return Clear(&QueueClass, a, n); }
Value QueueToArray(Value* a, int32_t n) { return ToArray(&QueueClass, a, n); }
Value QueueEnqueue(Value* a, int32_t n) { return Append(&QueueClass, a, n); }
Value QueueDequeue(Value* args, int32_t argc) {
  HeapObject* array = BackingArray(&QueueClass, args, argc, true);
  if (!array || array->length == 0) return NilValue();
  Value* items = ArrayValues(array);
  const Value v = items[0];
  const uint32_t rest = --array->length;
  std::memmove(items, items + 1, uint64_t(rest) * sizeof(Value));
  items[rest] = 0;
  return v;
}

constexpr BuiltinMethod kStackMethods[] = {
    {"Peek", StackPeek, 0, 0},   {"IsEmpty", StackIsEmpty, 0, 0}, {"Size", StackSize, 0, 0},
    {"Clear", StackClear, 0, 0}, {"ToArray", StackToArray, 0, 0}, {"Push", StackPush, 1, 0},
    {"Pop", StackPop, 0, 0},
};
constexpr BuiltinMethod kQueueMethods[] = {
    {"Peek", QueuePeek, 0, 0},   {"IsEmpty", QueueIsEmpty, 0, 0}, {"Size", QueueSize, 0, 0},
    {"Clear", QueueClear, 0, 0}, {"ToArray", QueueToArray, 0, 0}, {"Enqueue", QueueEnqueue, 1, 0},
    {"Dequeue", QueueDequeue, 0, 0},
};
constexpr const char* kArrayFields[] = {"_array"};

// ---- PriorityQueue -------------------------------------------------------------------
enum { PQ_VALS = 0, PQ_PRIS = 1, PQ_MIN = 2 };

struct Heap {
  HeapObject* vals;
  HeapObject* pris;
  bool min;
};

// The receiver's two arrays, distinct and of one length; false with
// RuntimeError raised otherwise.
bool HeapOf(const Value* args, int32_t argc, Heap* heap, bool change = false) {
  HeapObject* self = BuiltinReceiver(&PriorityQueueClass, args, argc);
  if (!self) return false;
  heap->vals = ValueArrayOf(BuiltinField(self, PQ_VALS));
  heap->pris = ValueArrayOf(BuiltinField(self, PQ_PRIS));
  heap->min = BuiltinField(self, PQ_MIN) == VALUE_TRUE;
  if (!heap->vals || !heap->pris || heap->vals == heap->pris || heap->vals->length != heap->pris->length) {
    RaiseError(ERR_RUNTIME);
    return false;
  }
  if (change && ((heap->vals->flags | heap->pris->flags) & HEAP_FROZEN)) {
    RaiseError(ERR_CONST_ASSIGN);
    return false;
  }
  return true;
}

// A stored priority (always a float unless a script put something else
// into `_pris`).
inline double PriorityOf(Value v) { return IsFloat(v) ? FloatOf(AsObject(v)) : ValueToFloat(v); }
inline bool Better(bool min, double a, double b) { return min ? a < b : a > b; }

// Moves the slot at i up while it is better than its parent.
void SiftUp(const Heap& h, uint32_t i) {
  Value* vals = ArrayValues(h.vals);
  Value* pris = ArrayValues(h.pris);
  const Value v = vals[i];
  const Value p = pris[i];
  const double priority = PriorityOf(p);
  while (i > 0) {
    const uint32_t parent = (i - 1) / 2;
    if (!Better(h.min, priority, PriorityOf(pris[parent]))) break;
    vals[i] = vals[parent];
    pris[i] = pris[parent];
    i = parent;
  }
  vals[i] = v;
  pris[i] = p;
}

// Moves the root down: the best of the node and its children wins, the
// node on a tie and the left child over the right on a tie.
void SiftDown(const Heap& h) {
  const uint32_t n = h.vals->length;
  Value* vals = ArrayValues(h.vals);
  Value* pris = ArrayValues(h.pris);
  const Value v = vals[0];
  const Value p = pris[0];
  const double priority = PriorityOf(p);
  uint32_t i = 0;
  for (;;) {
    const uint64_t left = uint64_t(i) * 2 + 1;
    if (left >= n) break;
    uint32_t best = i;
    double best_priority = priority;
    const double lp = PriorityOf(pris[left]);
    if (Better(h.min, lp, best_priority)) {
      best = static_cast<uint32_t>(left);
      best_priority = lp;
    }
    if (left + 1 < n && Better(h.min, PriorityOf(pris[left + 1]), best_priority)) best = static_cast<uint32_t>(left + 1);
    if (best == i) break;
    vals[i] = vals[best];
    pris[i] = pris[best];
    i = best;
  }
  vals[i] = v;
  pris[i] = p;
}

Value PqIsEmpty(Value* args, int32_t argc) {
  Heap h;
  return MakeBool(!HeapOf(args, argc, &h) || h.vals->length == 0);
}

Value PqSize(Value* args, int32_t argc) {
  Heap h;
  return MakeInt(HeapOf(args, argc, &h) ? h.vals->length : 0);
}

Value PqPeek(Value* args, int32_t argc) {
  Heap h;
  if (!HeapOf(args, argc, &h) || h.vals->length == 0) return NilValue();
  Value v = ArrayValues(h.vals)[0];
  RetainValue(v);
  return v;
}

Value PqClear(Value* args, int32_t argc) {
  Heap h;
  if (!HeapOf(args, argc, &h, true)) return NilValue();
  // Both arrays are emptied before anything is released.
  Value* vals = ArrayValues(h.vals);
  Value* pris = ArrayValues(h.pris);
  const uint32_t n = h.vals->length;
  h.vals->payload = 0;
  h.pris->payload = 0;
  h.vals->length = 0;
  h.pris->length = 0;
  h.vals->aux &= ~uint64_t(0xFFFFFFFF);
  h.pris->aux &= ~uint64_t(0xFFFFFFFF);
  for (uint32_t i = 0; i < n; i++) {
    ReleaseValue(pris[i]);
    ReleaseValue(vals[i]);
  }
  std::free(vals);
  std::free(pris);
  return NilValue();
}

Value PqToArray(Value* args, int32_t argc) {
  Heap h;
  if (!HeapOf(args, argc, &h)) return NilValue();
  Value out = NewArray(h.vals->length ? h.vals->length : 8);
  if (!IsArray(out)) return NilValue();
  const CollectionHashes& k = Hashes();
  for (uint32_t i = 0;; i++) {
    Value entry = NewObject();
    // Read after the allocation, which may have run a destructor that
    // changed the queue.
    if (!IsObject(entry) || !HeapOf(args, argc, &h)) {
      ReleaseValue(entry);
      ReleaseValue(out);
      return NilValue();
    }
    if (i >= h.vals->length) {
      ReleaseValue(entry);
      break;
    }
    const Value v = ArrayValues(h.vals)[i];
    const Value p = ArrayValues(h.pris)[i];
    RetainValue(v);
    RetainValue(p);
    MemberSet(entry, k.value, v);
    MemberSet(entry, k.priority, p);
    if (!AppendOwned(AsObject(out), entry)) {
      ReleaseValue(entry);
      ReleaseValue(out);
      return NilValue();
    }
  }
  return out;
}

Value PqEnqueue(Value* args, int32_t argc) {
  if (!BuiltinReceiver(&PriorityQueueClass, args, argc)) return NilValue();
  const Value priority = argc >= 3 ? args[2] : NilValue();
  if (!IsNumber(priority)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  // The allocations first; the arrays are read after them.
  Value p = MakeFloat(ValueToFloat(priority));
  Value v = args[1];
  RetainValue(v);
  v = UnshareValue(v);
  Heap h;
  if (!HeapOf(args, argc, &h, true) || !AppendOwned(h.vals, v)) {
    ReleaseValue(v);
    ReleaseValue(p);
    return NilValue();
  }
  if (!AppendOwned(h.pris, p)) {
    ArrayValues(h.vals)[--h.vals->length] = 0;
    ReleaseValue(v);
    ReleaseValue(p);
    return NilValue();
  }
  SiftUp(h, h.vals->length - 1);
  RetainValue(args[0]);
  return args[0];
}

Value PqDequeue(Value* args, int32_t argc) {
  Heap h;
  if (!HeapOf(args, argc, &h, true) || h.vals->length == 0) return NilValue();
  Value* vals = ArrayValues(h.vals);
  Value* pris = ArrayValues(h.pris);
  const Value root = vals[0];
  const Value root_priority = pris[0];
  const uint32_t last = --h.vals->length;
  h.pris->length = last;
  vals[0] = vals[last];
  pris[0] = pris[last];
  vals[last] = 0;
  pris[last] = 0;
  if (last >= 2) SiftDown(h);
  ReleaseValue(root_priority);
  return root;  // the array's reference goes to the caller
}

Value NewPriorityQueue(bool min) {
  Value instance = NewBuiltinInstance(&PriorityQueueClass);
  if (!IsInstance(instance)) return instance;
  Value vals = NewArray(8);
  Value pris = IsArray(vals) ? NewArray(8) : NilValue();
  if (!IsArray(pris)) {
    ReleaseValue(vals);
    ReleaseValue(instance);
    return NilValue();
  }
  HeapObject* self = AsObject(instance);
  SetBuiltinField(self, PQ_VALS, vals);
  SetBuiltinField(self, PQ_PRIS, pris);
  SetBuiltinField(self, PQ_MIN, MakeBool(min));
  return instance;
}

constexpr BuiltinMethod kPqMethods[] = {
    {"IsEmpty", PqIsEmpty, 0, 0}, {"Size", PqSize, 0, 0},       {"Peek", PqPeek, 0, 0},
    {"Clear", PqClear, 0, 0},     {"ToArray", PqToArray, 0, 0}, {"Enqueue", PqEnqueue, 2, 0},
    {"Dequeue", PqDequeue, 0, 0},
};
constexpr const char* kPqFields[] = {"_vals", "_pris", "_min"};

}  // namespace

BuiltinClass StackClass = KESTRO_BUILTIN_CLASS(kStackMethods, kArrayFields);
BuiltinClass QueueClass = KESTRO_BUILTIN_CLASS(kQueueMethods, kArrayFields);
BuiltinClass PriorityQueueClass = KESTRO_BUILTIN_CLASS(kPqMethods, kPqFields);

Value CollectionsStack(Value*, int32_t) { return NewArrayKind(&StackClass); }
Value CollectionsQueue(Value*, int32_t) { return NewArrayKind(&QueueClass); }
Value CollectionsPriorityQueue(Value*, int32_t) { return NewPriorityQueue(true); }
Value CollectionsMaxPriorityQueue(Value*, int32_t) { return NewPriorityQueue(false); }

}  // namespace kestro
