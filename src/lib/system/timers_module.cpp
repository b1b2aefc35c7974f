// The Timers module's entries and table. A timer's target runs on its own
// detached fiber, as the fiber that created the timer (vm/timers.h).
#include "lib/system/timers_module.h"

#include <cmath>

#include "core/clock.h"
#include "core/function.h"
#include "vm/timers.h"

namespace kestro {

namespace {

// Ids that Cancel and IsActive accept.
constexpr int64_t kMaxTimerId = 0x7FFFFFFF;

// A timer of a script function due at `due` (timer clock), repeating every
// `interval` (<= 0: once): its id, or nil for a target no fiber can run or
// a full table (error 6 raised).
Value StartTimer(Value target, double due, double interval) {
  if (!IsFunction(target)) return NilValue();
  const int64_t id = AddTimer(target, due, interval);
  return id < 0 ? NilValue() : MakeInt(id);
}

Value TimersSetTimeout(Value* args, int32_t) {
  const double delay = ValueToFloat(args[0]);
  if (std::isnan(delay)) return NilValue();
  return StartTimer(args[1], TimerNow() + (delay > 0 ? delay : 0), 0);
}

Value TimersSetAtTime(Value* args, int32_t) {
  const double at = ValueToFloat(args[0]) * 1000.0;
  if (std::isnan(at)) return NilValue();
  const double delay = at - WallClockMillis();
  return StartTimer(args[1], TimerNow() + (delay > 0 ? delay : 0), 0);
}

Value TimersSetInterval(Value* args, int32_t) {
  const double period = ValueToFloat(args[0]);
  if (!(period > 0)) return NilValue();
  return StartTimer(args[1], TimerNow() + period, period);
}

Value TimersSetImmediate(Value* args, int32_t) { return StartTimer(args[0], TimerNow(), 0); }

// The slot of a pending timer named by an id argument, or -1.
int32_t PendingSlot(Value id) {
  const int64_t n = ValueToInt(id);
  if (n < 1 || n > kMaxTimerId) return -1;
  return FindTimer(static_cast<uint32_t>(n));
}

Value TimersCancel(Value* args, int32_t) {
  const int32_t slot = PendingSlot(args[0]);
  if (slot < 0) return MakeBool(false);
  CancelTimer(slot);
  return MakeBool(true);
}

Value TimersIsActive(Value* args, int32_t) { return MakeBool(PendingSlot(args[0]) >= 0); }

constexpr uint32_t N = TYPE_NUMBER;
constexpr uint32_t F = TYPE_FUNCTION;
constexpr TypeSignature kI_NF = {TYPE_INT, {N, F}, 0};
constexpr TypeSignature kI_F = {TYPE_INT, {F}, 0};
constexpr TypeSignature kB_N = {TYPE_BOOL, {N}, 0};

constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(TimersSetTimeout, 2, 0, 0, &kI_NF),   // 0
    BuiltinFunctionEntry(TimersSetAtTime, 2, 0, 0, &kI_NF),    // 1
    BuiltinFunctionEntry(TimersSetInterval, 2, 0, 0, &kI_NF),  // 2
    BuiltinFunctionEntry(TimersCancel, 1, 0, 0, &kB_N),        // 3
    BuiltinFunctionEntry(TimersIsActive, 1, 0, 0, &kB_N),      // 4
    BuiltinFunctionEntry(TimersSetImmediate, 1, 0, 0, &kI_F),  // 5
};

constexpr const char* kNames[] = {"SetTimeout", "SetAtTime", "SetInterval", "Cancel", "IsActive", "SetImmediate"};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 6);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 6);

}  // namespace

const BuiltinModule TimersModule = {"Timers", kEntries, kNames, 6};

}  // namespace kestro
