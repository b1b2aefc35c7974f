// The Timers module on an embedded VM with the timer clock replaced by a
// test clock: a late interval fires once and keeps its period from then on
// (no burst of missed periods), refused times, the full table (error 6 and
// nil) and ids that are not reused.
#include <cmath>
#include <string>

#include "core/error.h"
#include "core/function.h"
#include "embed/embed_fixture.h"
#include "vm/builtins.h"
#include "vm/scheduler.h"
#include "vm/timers.h"

namespace kestro::test {
namespace {

// Index of the Timers module in BuiltinModuleTable. Entry uses it both to look a name up and to
// reach the entries, so it has to follow any reordering of that table.
constexpr int32_t kTimers = 9;
// A global because g_timer_clock is a plain function pointer and TestClock can carry no state of
// its own. Time stands still until a test assigns a new value, which makes due times exact.
double g_now = 0;
double TestClock() { return g_now; }

class TimersModuleTest : public EmbedTest {
 protected:
  void SetUp() override {
    EmbedTest::SetUp();
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    ASSERT_EQ(KestroCreateContext(nullptr, &ctx_), KESTRO_OK);
    ASSERT_EQ(KestroLoadSourceText(ctx_, "global ticks = {n: 0};\nfn Tick() { ticks.n = ticks.n + 1; }\n"
                                         "fn Ticks() { return ticks.n; }\n",
                                   "timers.ks"),
              KESTRO_OK);
    tick_ = KestroGetFunction(ctx_, "Tick");
    g_now = 1000;
    // The clock hook is shared by the whole process, so the old one is saved before it is replaced
    // and put back in TearDown. Otherwise later tests would run on a frozen clock.
    saved_clock_ = g_timer_clock;
    g_timer_clock = TestClock;
  }
  void TearDown() override {
    g_timer_clock = saved_clock_;
    KestroReleaseValue(tick_);
    EmbedTest::TearDown();
  }
  // Calls the builtin's C++ implementation directly, not from a script, so an error it raises is
  // found in g_no_fiber_error. The name must exist in the module: the index is used without a
  // check.
  Value Entry(const char* name, std::vector<Value> args) {
    const int32_t i = FindBuiltinIndex(kTimers, name);
    return BuiltinModuleTable[kTimers]->entries[i].function.implementation(args.data(),
                                                                           static_cast<int32_t>(args.size()));
  }
  // Reads the script's own counter, so a firing counts only once its callback has run. Call Turn
  // after FireDueTimers, which only queues the work.
  int64_t Ticks() {
    KestroValue r = 0;
    EXPECT_EQ(KestroCall(ctx_, "Ticks", nullptr, 0, &r, nullptr, 0), KESTRO_OK);
    const int64_t n = KestroAsInt(r);
    KestroReleaseValue(r);
    return n;
  }
  // Pumps until nothing more is reported, so callbacks queued by the callbacks themselves run too.
  void Turn() {
    while (KestroPump(nullptr, 0) > 0) {
    }
  }
  KestroContext* ctx_ = nullptr;
  KestroValue tick_ = 0;
  double (*saved_clock_)() = nullptr;
};

TEST_F(TimersModuleTest, LateIntervalFiresOnceThenKeepsItsPeriod) {
  Value id = Entry("SetInterval", {MakeInt(10), tick_});
  ASSERT_TRUE(IsInt(id));
  g_now = 1005;
  FireDueTimers();
  EXPECT_EQ(ReadyQueueCount(), 0u);
  // Four and a half periods late: one firing, not five.
  g_now = 1055;
  FireDueTimers();
  EXPECT_EQ(ReadyQueueCount(), 1u);
  Turn();
  EXPECT_EQ(Ticks(), 1);
  // The late firing at 1055 sets the next due time to 1055 + 10 = 1065, not to 1060 on the
  // original grid from 1000. Hence nothing at 1064 and one tick at 1065.
  g_now = 1064;
  FireDueTimers();
  EXPECT_EQ(ReadyQueueCount(), 0u);
  g_now = 1065;
  FireDueTimers();
  Turn();
  EXPECT_EQ(Ticks(), 2);
  EXPECT_TRUE(ValueToBool(Entry("Cancel", {id})));
}

TEST_F(TimersModuleTest, RefusedTimesCreateNothing) {
  const double nan = std::nan("");
  Value nan_value = MakeFloat(nan);
  struct Case {
    const char* entry;
    Value time;
  } cases[] = {{"SetTimeout", nan_value}, {"SetAtTime", nan_value}, {"SetInterval", nan_value},
               {"SetInterval", MakeInt(0)}, {"SetInterval", MakeInt(-5)}};
  for (const Case& c : cases) EXPECT_TRUE(IsNil(Entry(c.entry, {c.time, tick_}))) << c.entry;
  // A valid time with no callable target is refused as well.
  EXPECT_TRUE(IsNil(Entry("SetTimeout", {MakeInt(1), NilValue()})));
  EXPECT_EQ(ActiveTimerCount(), 0u);
  ReleaseValue(nan_value);
  // A negative delay is due at once, like zero.
  Entry("SetTimeout", {MakeInt(-50), tick_});
  FireDueTimers();
  Turn();
  EXPECT_EQ(Ticks(), 1);
}

TEST_F(TimersModuleTest, FullTableRaisesAndIdsAreNotReused) {
  std::vector<int64_t> ids;
  // The clock stays at 1000, so none of these 64 timers comes due and the table stays full.
  for (int i = 0; i < 64; i++) ids.push_back(ValueToInt(Entry("SetTimeout", {MakeInt(100000), tick_})));
  EXPECT_EQ(ids.back() - ids.front(), 63);
  EXPECT_TRUE(IsNil(Entry("SetTimeout", {MakeInt(1), tick_})));
  EXPECT_EQ(g_no_fiber_error.code, ERR_RUNTIME);
  // The error would otherwise still be pending for the calls below.
  ClearPendingError();
  EXPECT_TRUE(ValueToBool(Entry("Cancel", {MakeInt(ids[3])})));
  EXPECT_FALSE(ValueToBool(Entry("IsActive", {MakeInt(ids[3])})));
  // The cancelled timer left room for one more, yet the new id continues after the last one and
  // does not take over ids[3].
  const int64_t next = ValueToInt(Entry("SetImmediate", {tick_}));
  EXPECT_EQ(next, ids.back() + 1);
  // The last value is 2^31, one more than a signed 32-bit id can hold; it must be refused, not
  // wrapped.
  for (Value bad : {MakeInt(0), MakeInt(-1), MakeInt(int64_t(0x80000000))}) {
    EXPECT_FALSE(ValueToBool(Entry("Cancel", {bad})));
    EXPECT_FALSE(ValueToBool(Entry("IsActive", {bad})));
  }
  // 63 timeouts and the immediate are still in the table here; they are dropped before teardown
  // releases their target.
  FreeTimers();
}

}  // namespace
}  // namespace kestro::test
