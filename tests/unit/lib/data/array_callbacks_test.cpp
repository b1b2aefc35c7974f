// Array callbacks and background kernels: every Array entry that a
// callback loop calls directly, over values of every kind; the refusal of
// frozen arrays by every entry that changes one (const arrays, and arrays
// a background kernel holds); which arrays suit which kernels; and the
// rules of the worker path (parameters, boxed results, dropped built-in
// callbacks) on the real worker pool.
#include <atomic>
#include <unistd.h>

#include "core/clock.h"
#include "core/function.h"
#include "core/object.h"
#include "lib/data/array_fixture.h"
#include "vm/events.h"
#include "vm/ops_index.h"

namespace kestro::test {
namespace {

class ArrayCallbackTest : public ArrayVmTest {
 protected:
  // One value of every kind an element can have.
  std::vector<Value> EveryKind() {
    Value object = Keep(NewObject());
    return {NilValue(),
            VALUE_TRUE,
            I(3),
            I(-(int64_t(1) << 61)),  // boxed; negative, so no entry reserves 10^7 items with it
            F(2.5),
            MakeChar('c'),
            S("text"),
            Arr({I(1), S("x")}),
            Ints({4, 5}),
            Floats({1.5}),
            Call("Create", {I(2), I(2)}),
            Call("Create", {I(1), I(16)}),
            Call("Create", {I(1), I(128)}),
            object,
            Entry("First")};
  }

  // Calls every entry that changes an array's contents or storage on `a`;
  // each must raise ConstAssign and leave `a` as it was.
  void ExpectEveryChangeRefused(Value a) {
    const std::string before = ShowValue(a);
    const uint32_t capacity = ArrayCapacity(AsObject(a));
    const Value identity2 = Identity(2);
    const struct {
      const char* entry;
      std::vector<Value> args;
      const char* neutral;
    } cases[] = {
        {"Append", {a, I(4)}, "nil"},
        {"Reserve", {a, I(100)}, "nil"},
        {"RemoveAt", {a, I(0)}, "nil"},
        {"InsertAt", {a, I(0), I(9)}, "nil"},
        {"Swap", {a, I(0), I(1)}, "nil"},
        {"Clear", {a}, "false"},
        {"Reverse", {a}, "nil"},
        {"ShrinkToFit", {a}, "false"},
        {"Fill", {a, I(0)}, "nil"},
        {"Sort", {a}, "nil"},
        {"Sort", {a, Entry("First")}, "nil"},
        {"Process", {a, Entry("First")}, "nil"},
        {"ProcessIdx", {a, identity2}, "nil"},
        {"SortBy", {a, Entry("First")}, "nil"},
        {"Shuffle", {a}, "nil"},
        {"SortedInsert", {a, I(2)}, "nil"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(Run(c.entry, c.args), c.neutral) << c.entry;
      EXPECT_EQ(Code(), ERR_CONST_ASSIGN) << c.entry;
      EXPECT_EQ(ShowValue(a), before) << c.entry;
      EXPECT_EQ(ArrayCapacity(AsObject(a)), capacity) << c.entry;
    }
    EXPECT_FALSE(ArraySetAt(a, 0, MakeInt(7)));
    EXPECT_EQ(Code(), ERR_CONST_ASSIGN) << "the index store";
    EXPECT_EQ(ShowValue(a), before);
  }
};

// Built-in callees skip the argument check: each entry must read whatever
// it is handed as the Parts' nil would read, and never write into a value
// that is not an array.
TEST_F(ArrayCallbackTest, EveryDirectEntryOverEveryKind) {
  const std::vector<Value> kinds = EveryKind();
  Value text = kinds[6];
  Value object = kinds[13];
  for (uint64_t k = 0; k < ArrayModule.count; k++) {
    const BuiltinDef& def = ArrayModule.entries[k].function;
    const Value callee = BuiltinEntryValue(&ArrayModule.entries[k]);
    if (def.required <= 1 && def.required + def.optional >= 1) {
      Value all = NewArray(0);
      for (Value v : kinds) ArrayAppend(all, v, 1);
      Call("Select", {Keep(all), callee});
      Code();
    }
    if (def.required <= 2 && def.required + def.optional >= 2) {
      for (Value x : kinds)
        for (Value y : kinds) {
          Call("Reduce", {Arr({x, y}), callee});
          Code();
        }
    }
  }
  EXPECT_EQ(ShowValue(text), "\"text\"");
  EXPECT_EQ(AsObject(text)->length, 4u);
  EXPECT_EQ(MapCount(ObjectMapOf(object)), 0u);
  // Append, Fill and InsertAt put arrays into each other (and themselves):
  // emptying them breaks the cycles.
  for (Value v : kinds)
    if (IsArray(v)) Call("Clear", {v});
}

TEST_F(ArrayCallbackTest, AppendAsReduceCalleeRefusesAString) {
  Value a = S("a");
  EXPECT_EQ(Run("Reduce", {Arr({a, S("b")}), Entry("Append")}), "nil");
  EXPECT_EQ(Code(), ERR_TYPE_MISMATCH);
  EXPECT_EQ(ShowValue(a), "\"a\"");
  // Built-in callees that fit are called directly, with their results.
  EXPECT_EQ(Run("Select", {Arr({Arr({I(1), I(2)}), Arr({}), Ints({7})}), Entry("First")}), "[1, nil, 7]");
  EXPECT_EQ(Run("Reduce", {Arr({Arr({}), I(1), I(2)}), Entry("Append")}), "[1, 2]");
  EXPECT_EQ(Run("Reduce", {Arr({}), Entry("Append"), I(7)}), "7");
  EXPECT_EQ(Run("Reduce", {Arr({I(5)}), Entry("Append")}), "5");
  EXPECT_EQ(Run("Reduce", {Arr({}), Entry("Append")}), "nil");
  EXPECT_EQ(Run("Select", {S("x"), Entry("First")}), "nil");
  EXPECT_EQ(Code(), ERR_INVALID_ARGUMENTS);
}

TEST_F(ArrayCallbackTest, FrozenArraysRefuseEveryChange) {
  for (Value a : {Arr({I(3), I(1), I(2)}), Ints({3, 1, 2}), Floats({3, 1, 2})}) {
    ASSERT_TRUE(ArrayReserve(a, 8));  // room for ShrinkToFit to give back
    AsObject(a)->flags |= HEAP_FROZEN;
    ExpectEveryChangeRefused(a);
  }
  // Reading entries still work on a frozen array.
  Value a = Arr({I(3), I(1)});
  AsObject(a)->flags |= HEAP_FROZEN;
  EXPECT_EQ(Run("Select", {a, Entry("Capacity")}), "[0, 0]");
  EXPECT_EQ(Run("Clone", {a}), "[3, 1]");
  EXPECT_EQ(Run("BinarySearch", {a, I(3)}), "-3");
}

// ---- Kernels ---------------------------------------------------------------------

std::atomic<bool> g_kernel_gate{true};
std::atomic<int> g_kernel_calls{0};

// kernel(data, k): the sum of the raw ints times k, once the gate opens.
int64_t GatedSum(uint64_t data, int64_t k, int64_t, int64_t, int64_t, int64_t, uint64_t, uint64_t) {
  g_kernel_calls.fetch_add(1);
  while (!g_kernel_gate.load()) usleep(200);
  const HeapObject* o = reinterpret_cast<const HeapObject*>(data);
  int64_t sum = 0;
  for (uint32_t i = 0; i < o->length; i++) sum += reinterpret_cast<const int64_t*>(o->payload)[i];
  return sum * k;
}

int64_t Letter(uint64_t, int64_t k, int64_t, int64_t, int64_t, int64_t, uint64_t, uint64_t) {
  g_kernel_calls.fetch_add(1);
  return 'A' + k;
}

class ArrayKernelTest : public ArrayCallbackTest {
 protected:
  void SetUp() override {
    ArrayCallbackTest::SetUp();
    g_kernel_gate = true;
    g_kernel_calls = 0;
  }
  void TearDown() override {
    g_kernel_gate = true;
    ArrayCallbackTest::TearDown();
  }
  // A compiled leaf kernel: `body` as its raw body, the first parameter of
  // type `first`, then the given parameter types.
  Value Kernel(void* body, uint32_t first, uint32_t result, std::initializer_list<uint32_t> rest = {TYPE_INT}) {
    Value fn = Fn("kernel", static_cast<uint8_t>(1 + rest.size()));
    FunctionObject* f = FunctionOf(fn);
    f->native_body = body;
    f->flags |= FN_JIT_LEAF | FN_TYPED_PARAMS;
    f->param_types[0] = first;
    uint32_t k = 1;
    for (uint32_t t : rest) f->param_types[k++] = t;
    f->return_type = result;
    return fn;
  }
};

TEST_F(ArrayKernelTest, ArraysAKernelHoldsRefuseEveryChangeUntilItEnds) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(2);
  Value data = Ints({1, 2, 3});
  ASSERT_TRUE(ArrayReserve(data, 8));
  g_kernel_gate = false;
  EXPECT_EQ(Run("ProcessEvent", {Kernel(reinterpret_cast<void*>(GatedSum), TYPE_INT_ARRAY, TYPE_INT), data, I(10), I(5)}),
            "nil");
  EXPECT_EQ(Code(), -1);
  ExpectEveryChangeRefused(data);
  g_kernel_gate = true;
  ASSERT_TRUE(PollUntilSignalled(5));
  EXPECT_EQ(events_->payloads[5], MakeInt(60));
  EXPECT_EQ(g_kernel_calls.load(), 1);
  EXPECT_EQ(Run("Append", {data, I(4)}), "[1, 2, 3, 4]") << "free again once the job is done";
}

TEST_F(ArrayKernelTest, ConstArraysStayFrozenAfterAKernel) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(1);
  Value data = Ints({1, 2});
  AsObject(data)->flags |= HEAP_FROZEN;
  Call("ProcessEvent", {Kernel(reinterpret_cast<void*>(GatedSum), TYPE_INT_ARRAY, TYPE_INT), data, I(1), I(2)});
  ASSERT_TRUE(PollUntilSignalled(2));
  EXPECT_EQ(Run("Append", {data, I(4)}), "nil");
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
}

TEST_F(ArrayKernelTest, WorkerResultsAreBoxedByTheResultType) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(1);
  const struct {
    uint32_t type;
    Value want;
  } cases[] = {{TYPE_CHAR, MakeChar('C')}, {TYPE_BOOL, VALUE_TRUE}, {TYPE_INT, MakeInt('C')}};
  uint32_t event = 10;
  for (const auto& c : cases) {
    Call("ProcessEvent", {Kernel(reinterpret_cast<void*>(Letter), TYPE_INT_ARRAY, c.type), Ints({1}), I(2), I(event)});
    ASSERT_TRUE(PollUntilSignalled(event));
    EXPECT_EQ(events_->payloads[event], c.want) << c.type;
    event++;
  }
  EXPECT_EQ(g_kernel_calls.load(), 3);
}

// The raw body reads its integers from integer registers: a kernel whose
// parameters after the data are not exactly one int-class parameter runs
// on the interpreter instead (its bytecode returns nil), before the entry
// returns, and its raw body is never entered. Where the interpreter's call
// raises (the int is no float; the counts differ), no event is signalled.
TEST_F(ArrayKernelTest, KernelsWhoseParametersDoNotFitRunSynchronously) {
  if (!std::getenv("KESTRO_UNDER_EMULATOR")) StartIoPool(1);
  const struct {
    std::initializer_list<uint32_t> rest;
    int32_t code;
  } shapes[] = {{{TYPE_ANY}, -1}, {{TYPE_FLOAT}, ERR_INVALID_ARGUMENTS}, {{TYPE_INT, TYPE_INT}, ERR_INVALID_ARGUMENTS},
                {{}, ERR_INVALID_ARGUMENTS}};
  uint32_t event = 20;
  for (const auto& shape : shapes) {
    Value kernel = Kernel(reinterpret_cast<void*>(Letter), TYPE_INT_ARRAY, TYPE_INT, shape.rest);
    EXPECT_EQ(Run("ProcessEvent", {kernel, Ints({1}), I(2), I(event)}), "nil");
    EXPECT_EQ(Code(), shape.code) << event;
    EXPECT_EQ((events_->signalled >> event) & 1, shape.code < 0 ? 1u : 0u) << "signalled before the entry returned";
    EXPECT_TRUE(!events_->payloads[event] || IsNil(events_->payloads[event]));
    event++;
  }
  EXPECT_EQ(g_kernel_calls.load(), 0);
  EXPECT_EQ(IoPoolInFlight(), 0u);
}

TEST_F(ArrayKernelTest, BuiltInCallbacksAreNeverCalledFromAWorker) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(1);
  Value data = Ints({1, 2});
  Call("ProcessCallback", {Kernel(reinterpret_cast<void*>(GatedSum), TYPE_INT_ARRAY, TYPE_INT), data, I(1),
                           Entry("Clear")});
  const double end = MonotonicMillis() + 10000;
  while (*GetPendingAsyncCounter() > 0 && MonotonicMillis() < end) PollIoOnce(20);
  EXPECT_EQ(g_kernel_calls.load(), 1);
  EXPECT_EQ(ShowValue(data), "[1, 2]");
  EXPECT_FALSE(HasReadyFibers());
}

TEST_F(ArrayKernelTest, EntriesRefuseBadEventsKernelsAndArrays) {
  Value kernel = Kernel(reinterpret_cast<void*>(Letter), TYPE_FLOAT_ARRAY, TYPE_INT);
  const struct {
    const char* entry;
    std::vector<Value> args;
  } cases[] = {
      {"ProcessEvent", {kernel, Floats({1}), I(1), I(64)}},
      {"ProcessEvent", {kernel, Floats({1}), I(1), I(-1)}},
      {"ProcessEvent", {kernel, Ints({1}), I(1), I(30)}},  // a float-array kernel, raw int data
      {"ProcessEvent", {NilValue(), Floats({1}), I(1), I(31)}},
      {"ProcessCallback", {kernel, Ints({1}), I(1), Fn("callback", 2)}},
      {"ProcessCallback", {kernel, Floats({1}), I(1), NilValue()}},
      {"ProcessCallback", {NilValue(), Floats({1}), I(1), Fn("callback", 2)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.entry, c.args), "nil");
    EXPECT_EQ(Code(), -1);
  }
  EXPECT_EQ(events_->signalled, 0u);
  EXPECT_EQ(g_kernel_calls.load(), 0);
  EXPECT_FALSE(HasReadyFibers());
}

TEST_F(ArrayKernelTest, WhichArraysSuitWhichKernels) {
  Value untyped = Fn("untyped", 2);
  auto typed = [&](uint32_t first) { return Kernel(reinterpret_cast<void*>(Letter), first, TYPE_INT); };
  const Value kernels[] = {Entry("First"), untyped, typed(TYPE_INT_ARRAY), typed(TYPE_FLOAT_ARRAY),
                           typed(TYPE_CHAR_ARRAY), typed(TYPE_BOOL_ARRAY), typed(TYPE_STRING_ARRAY)};
  // Columns: built-in (K 0), untyped (0xFFBF), int, float, char, bool and
  // string arrays (K 0x8, 0x4, 0x2, 0x80, 0x10).
  const struct {
    const char* storage;
    Value array;
    const char* suits;
  } rows[] = {
      {"raw int", Ints({1}), "1010000"},
      {"raw float", Floats({1}), "1001000"},
      {"empty plain", Arr({}), "1110111"},
      {"small ints", Arr({I(1), I(2)}), "1110001"},
      {"a boxed int", Arr({I(1), I(int64_t(1) << 61)}), "0000000"},
      {"chars", Arr({MakeChar('a')}), "1100101"},
      {"bools", Arr({VALUE_FALSE}), "1100011"},
      {"mixed immediates", Arr({I(1), MakeChar('a'), VALUE_TRUE}), "1100001"},
      {"a string", Arr({S("s")}), "0000000"},
      {"not an array", S("s"), "0000000"},
  };
  for (const auto& r : rows) {
    std::string got;
    for (Value k : kernels) got += CanRunKernel(k, r.array) ? '1' : '0';
    EXPECT_EQ(got, r.suits) << r.storage;
  }
  EXPECT_EQ(KernelElementKind(untyped), 0xFFBFu);
  EXPECT_EQ(KernelElementKind(Entry("First")), 0u);
}

}  // namespace
}  // namespace kestro::test
