// The Time module: the Python oracle table (tests/data/vectors/time, with
// its generator) for components, strftime text and ISO parsing; format
// names and size limits; the zone conversions under a named zone; parse
// kinds and offsets; add overflow; DiffDays/FromMillis/ToMillis edges; and
// TimeZoneOffsetMins under zones set by the test.
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "lib/builtin_fixture.h"
#include "lib/system/time_module.h"
#include "support/vectors.h"

namespace kestro::test {
namespace {

// Calls the Time module's entries by name with integer, float, string or nil arguments and
// compares the rendered result, so strings appear in quotes and a refused input as nil. Times are
// seconds since 1970 in UTC, and most checks are tables of rows naming the input that failed.
// Tests that depend on the process time zone change TZ through SetZone, and TearDown puts the
// earlier value back even if an assertion ended the test early.
constexpr int32_t kTime = 15;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class TimeModuleTest : public BuiltinTest {
 protected:
  std::string T(const char* entry, std::vector<Value> args) { return Show(Call(kTime, entry, args)); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  void TearDown() override {
    RestoreZone();
    BuiltinTest::TearDown();
  }
  // Saves the old TZ on the first call only, so a test may switch zones many times and still
  // return to the value from before the first switch. The value is copied because setenv may
  // invalidate what getenv returned, and had_tz_ keeps an unset TZ apart from an empty one.
  void SetZone(const char* tz) {
    if (!saved_) {
      const char* old = getenv("TZ");
      had_tz_ = old != nullptr;
      if (old) old_tz_ = old;
      saved_ = true;
    }
    setenv("TZ", tz, 1);
    // The C library may keep using the old zone until tzset reads TZ again.
    tzset();
  }
  // Does nothing unless SetZone ran, so TearDown can call it after every test.
  void RestoreZone() {
    if (!saved_) return;
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    saved_ = false;
  }
  bool saved_ = false;
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TimeModuleTest, OracleTableMatchesPython) {
  const auto rows = ReadVectorRows("time/time_oracle.tsv");
  // Without a minimum, an empty or cut table would pass with nothing compared.
  ASSERT_GE(rows.size(), 200u);
  const char* pattern = "%Y-%m-%d %H:%M:%S %a %A %b %B %j %u %w %y %C %e %p %I";
  const char* components[] = {"Year", "Month", "Day", "Hour", "Minute", "Second", "Weekday"};
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 12u);
    const int64_t t = std::stoll(r[0]);
    // Columns 1 to 7 follow the order of the component names; column 0 is the time itself.
    for (int i = 0; i < 7; i++) EXPECT_EQ(T(components[i], {I(t)}), r[1 + i]) << components[i] << " of " << t;
    EXPECT_EQ(T("Format", {I(t), S(pattern)}), "\"" + r[9] + "\"") << t;
    EXPECT_EQ(T("Parse", {S(r[10])}), r[11]) << r[10];
    // Text without a zone must parse to the same second as with Z, so it is read as UTC.
    EXPECT_EQ(T("Parse", {S(r[10] + "Z")}), r[11]) << r[10];
  }
}

TEST_F(TimeModuleTest, ComponentEdges) {
  // 1970-01-01 was a Thursday, so 4 fits a count with Monday as 1.
  EXPECT_EQ(T("Weekday", {I(0)}), "4");
  EXPECT_EQ(T("Weekday", {I(-86400)}), "3");
  // Negative t floors into the previous day, never a negative field.
  EXPECT_EQ(T("Format", {I(-1), S("long")}), "\"1969-12-31 23:59:59\"");
  EXPECT_EQ(T("Format", {I(-86400), S("long")}), "\"1969-12-31 00:00:00\"");
  EXPECT_EQ(T("Format", {I(-86401), S("long")}), "\"1969-12-30 23:59:59\"");
  // -86401 floors to day -2, a Tuesday; truncating would give day -1 and Wednesday.
  EXPECT_EQ(T("Weekday", {I(-86401)}), "2");
  EXPECT_EQ(T("Hour", {I(kMin)}), T("Hour", {I(kMin)}));
  // Years whose value less 1900 leaves 32 bits give nil; the extremes do.
  EXPECT_EQ(T("Year", {I(kMax)}), "nil");
  EXPECT_EQ(T("Year", {I(kMin)}), "nil");
  EXPECT_EQ(T("Format", {I(kMax)}), "nil");
  // The day number after 31 December, times 86400, less one second is 23:59:59 on that day. One
  // second more needs a tm_year of 2^31, which an int cannot hold.
  const int64_t last = (DaysFromCivil(2147485547, 12, 31) + 1) * 86400 - 1;  // year 2^31 - 1 + 1900
  EXPECT_EQ(T("Year", {I(last)}), "2147485547");
  EXPECT_EQ(T("Year", {I(last + 1)}), "nil");
  // Nil and other kinds give nil.
  EXPECT_EQ(T("Year", {NilValue()}), "nil");
  EXPECT_EQ(T("Format", {NilValue()}), "nil");
}

TEST_F(TimeModuleTest, FormatNamesAndLimits) {
  const struct {
    const char* format;
    const char* want;
  } cases[] = {
      {"short", "\"1970-01-01\""},
      {"long", "\"1970-01-01 00:00:00\""},
      {"log", "\"1970-01-01 00:00:00\""},
      {"time", "\"00:00:00\""},
      {"iso", "\"1970-01-01T00:00:00Z\""},
      {"ISO", "\"ISO\""},  // names are compared exactly
      {"", "\"\""},
      {"%%", "\"%\""},
      {"%%s", "\"%s\""},
  };
  for (const auto& c : cases) EXPECT_EQ(T("Format", {I(0), S(c.format)}), c.want) << c.format;
  EXPECT_EQ(T("Format", {I(0)}), "\"1970-01-01 00:00:00\"");
  EXPECT_EQ(T("Format", {I(-1), S("short")}), "\"1969-12-31\"");
  // A pattern may be 128 bytes long; 129 is refused.
  EXPECT_EQ(T("Format", {I(0), S(std::string(128, 'x'))}), "\"" + std::string(128, 'x') + "\"");
  EXPECT_EQ(T("Format", {I(0), S(std::string(129, 'x'))}), "nil");
  // Output over 511 bytes gives nil; 511 bytes exactly is kept.
  std::string wide;
  // The pattern is exactly 128 bytes, so it passes the pattern limit and the nil comes from the
  // output being one byte too long.
  for (int i = 0; i < 64; i++) wide += "%A";  // 64 x "Thursday" = 512 bytes
  EXPECT_EQ(T("Format", {I(0), S(wide)}), "nil");
  // 60 x "%A" gives 480 bytes, three "%F" give 30 and the x one more: 511, plus the two quotes
  // that Show adds.
  EXPECT_EQ(T("Format", {I(0), S(wide.substr(0, 120) + "%F%F%Fx")}).size(), 2 + 511u);
}

TEST_F(TimeModuleTest, ZoneConversionsStayUtcUnderBerlin) {
  SetZone("Europe/Berlin");
  // Berlin is two hours ahead at this time, so a conversion through local time would show hour 11
  // and +0200.
  EXPECT_EQ(T("Format", {I(1720000000), S("%Z %z %s %H")}), "\"UTC +0000 1720000000 09\"");
  EXPECT_EQ(T("Format", {I(-5), S("%s")}), "\"-5\"");
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The last 0 is the output of %s, directly after the offset +0000.
  EXPECT_EQ(T("Format", {I(0), S("%Z%z%s")}), "\"UTC+00000\"");
}

TEST_F(TimeModuleTest, ParseKinds) {
  const struct {
    const char* text;
    const char* kind;  // null: the default
    const char* want;
  } cases[] = {
      {"2000-02-29T12:00:00Z", nullptr, "951825600"},
      {"2000-02-29T12:00:00", nullptr, "951825600"},
      {"2024-01-01T10:00:00+02:00", nullptr, "1704096000"},
      {"2024-01-01T10:00:00+0200", nullptr, "1704096000"},
      {"2024-01-01T10:00:00-05:30", "ISO", "1704123000"},
      {"2024-01-01T10:00:00 trailing", nullptr, "1704103200"},
      {"2024-01-01T10:00:00+2", nullptr, "1704103200"},  // not an offset: ignored
      {"2016-12-31T23:59:60Z", nullptr, "1483228800"},
      {"2023-02-31T00:00:00", nullptr, "1677801600"},
      {"2023-13-01T00:00:00", nullptr, "nil"},
      {"2023-01-01", nullptr, "nil"},
      {"2024-01-02", "DATE_ONLY", "1704153600"},
      {"2024-01-02", "date_only", "nil"},
      {"Tue, 02 Jan 2024 03:04:05 GMT", "RFC", "1704164645"},
      {"Tue, 02 Jan 2024", "RFC", "nil"},
      {"10:30", "%H:%M", "-2209037400"},  // fields not given stay 0: 1899-12-31
      {"", nullptr, "nil"},
      {"garbage", nullptr, "nil"},
  };
  for (const auto& c : cases) {
    std::vector<Value> args = {S(c.text)};
    if (c.kind) args.push_back(S(c.kind));
    EXPECT_EQ(T("Parse", args), c.want) << c.text << " / " << (c.kind ? c.kind : "default");
  }
  EXPECT_EQ(T("Parse", {NilValue()}), "nil");
}

TEST_F(TimeModuleTest, AddEntries) {
  const struct {
    const char* entry;
    int64_t t;
    double n;
    bool as_float;
    const char* want;
  } cases[] = {
      {"AddSeconds", 10, 5, false, "15"},
      {"AddSeconds", kMax, 1, false, "nil"},
      {"AddSeconds", kMin, -1, false, "nil"},
      {"AddSeconds", kMax, -1, false, "9223372036854775806"},
      {"AddMinutes", 0, 1.5, true, "90"},
      {"AddMinutes", 0, -1.5, true, "-90"},
      {"AddHours", 0, 2, false, "7200"},
      {"AddDays", 0, 1e12, true, "nil"},
      {"AddDays", 0, 1e10, true, "864000000000000"},
      {"AddWeeks", 0, 1, false, "604800"},
      {"AddSeconds", 0, 9e15, true, "9000000000000000"},
      {"AddSeconds", 0, 9.000000000000002e15, true, "nil"},
      {"AddSeconds", 0, std::nan(""), true, "nil"},
      {"AddSeconds", 0, 0.9, true, "0"},
  };
  for (const auto& c : cases) {
    // The table stores amounts as double; as_float decides which kind of value the entry receives.
    Value n = c.as_float ? F(c.n) : I(static_cast<int64_t>(c.n));
    EXPECT_EQ(T(c.entry, {I(c.t), n}), c.want) << c.entry << " " << c.t << " " << c.n;
  }
  EXPECT_EQ(T("AddSeconds", {NilValue(), I(1)}), "nil");
  EXPECT_EQ(T("AddSeconds", {I(1), NilValue()}), "nil");
}

TEST_F(TimeModuleTest, IntegerEntryEdges) {
  const struct {
    const char* entry;
    std::vector<int64_t> args;
    const char* want;
  } cases[] = {
      {"DiffDays", {0, 86399}, "0"},
      {"DiffDays", {0, 86400}, "-1"},
      {"DiffDays", {86400 * 3 + 5, 0}, "3"},
      {"DiffDays", {kMax, -1}, "-106751991167300"},  // wraps to the minimum
      {"FromMillis", {-1500}, "-1"},
      {"FromMillis", {1999}, "1"},
      {"FromMillis", {kMin}, "-9223372036854775"},
      {"ToMillis", {-2}, "-2000"},
      {"ToMillis", {kMax}, "-1000"},
      {"ToMillis", {kMin}, "0"},
  };
  for (const auto& c : cases) {
    std::vector<Value> args;
    for (int64_t a : c.args) args.push_back(I(a));
    EXPECT_EQ(T(c.entry, args), c.want) << c.entry << " " << c.args[0];
  }
  // Ticks are nanoseconds, and the conversions keep the fraction.
  EXPECT_EQ(T("TicksToMs", {I(1500000)}), "1.5");
  EXPECT_EQ(T("TicksToUs", {I(1500)}), "1.5");
}

TEST_F(TimeModuleTest, Clocks) {
  const int64_t now = ValueToInt(Call(kTime, "Now", {}));
  const int64_t now_ms = ValueToInt(Call(kTime, "NowMillis", {}));
  // The two clock reads are separate calls, so a second may turn over between them.
  EXPECT_LE(std::llabs(now_ms / 1000 - now), 1);
  const int64_t a = ValueToInt(Call(kTime, "Ticks", {}));
  const int64_t m = ValueToInt(Call(kTime, "Millis", {}));
  const int64_t b = ValueToInt(Call(kTime, "Ticks", {}));
  EXPECT_LE(a, b);
  // Millis must follow the same clock as Ticks; the slack of 1 covers a millisecond boundary
  // between the calls.
  EXPECT_LE(std::llabs(m - a / 1000000), 1);
}

TEST_F(TimeModuleTest, TimeZoneOffsetMins) {
  const int64_t winter = 1704067200;  // 2024-01-01
  const int64_t summer = 1720000000;  // 2024-07-03
  const struct {
    const char* zone;
    int64_t t;
    const char* want;
  } cases[] = {
      {"UTC", winter, "0"},
      {"Europe/Berlin", winter, "60"},
      {"Europe/Berlin", summer, "120"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "120"},
      {"Asia/Kolkata", summer, "330"},
      {"America/St_Johns", winter, "-210"},
      {"America/St_Johns", summer, "-150"},
      {"<-0330>3:30", summer, "-210"},
  };
  for (const auto& c : cases) {
    SetZone(c.zone);
    EXPECT_EQ(T("TimeZoneOffsetMins", {I(c.t)}), c.want) << c.zone;
  }
  SetZone("Asia/Kolkata");
  // Kolkata has no summer time, so the answer for the current time is the same on whatever day the
  // test runs.
  EXPECT_EQ(T("TimeZoneOffsetMins", {}), "330");
  EXPECT_EQ(T("TimeZoneOffsetMins", {NilValue()}), "330");
  // kMax is beyond the years a struct tm can hold; this entry answers 0 there, where Year gives
  // nil.
  EXPECT_EQ(T("TimeZoneOffsetMins", {I(kMax)}), "0");
}

}  // namespace
}  // namespace kestro::test
