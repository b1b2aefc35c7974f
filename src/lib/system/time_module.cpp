// The Time module's entries. Calendar work is UTC through the module's own
// civil-date arithmetic; only TimeZoneOffsetMins reads the local zone.
// Formatting and parsing use a private C locale whatever the host set.
#include "lib/system/time_module.h"

#include <locale.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/data/string_text.h"

namespace kestro {

// Splits t into whole days and seconds of the day, then counts the days in 400-year eras of 146097
// days with years that start on 1 March, so that a leap day is the last day of its year.
// TimeFormat and the component entries both rest on it. On false, out is left untouched.
bool UtcFromUnixSeconds(int64_t t, CivilTime* out) {
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: t = -1 gives day 0 and
  // second -1, which becomes day -1 and second 86399, or 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  // 719468 is the number of days from 0000-03-01 to 1970-01-01.
  const int64_t z = days + 719468;
  // Subtracting 146096 first makes the truncating division round down for negative z, which keeps
  // doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. For doe = 1460, the leap day that
  // ends the fourth year, (1460 - 1) / 365 gives year 3, where a plain division would give 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and 153 is the length of each five-month run of 31, 30, 31, 30,
  // 31 days. Day 31 gives (155 + 2) / 153 = 1, April, and then day 31 - 31 + 1 = 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int32_t day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  const int32_t month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // TimeFormat stores year - 1900 in an int, and this check keeps that cast from losing bits.
  if (year - 1900 < INT32_MIN || year - 1900 > INT32_MAX) return false;
  static constexpr int32_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Day 0 was a Thursday, hence the 4. Earlier days can leave a negative remainder: day -5 gives
  // -1, which becomes 6, Saturday.
  int64_t weekday = (days + 4) % 7;
  if (weekday < 0) weekday += 7;
  out->year = year;
  out->month = month;
  out->day = day;
  out->hour = static_cast<int32_t>(secs / 3600);
  out->minute = static_cast<int32_t>(secs / 60 % 60);
  out->second = static_cast<int32_t>(secs % 60);
  out->weekday = static_cast<int32_t>(weekday);
  // In a leap year the dates after February move up by one: 1 March 2024 is 59 + 0 + 1 = 60.
  out->yday = kDaysBefore[month - 1] + day - 1 + (leap && month > 2 ? 1 : 0);
  return true;
}

// The inverse of the day arithmetic in UtcFromUnixSeconds, with the same March-based years and
// eras. The month must be 1..12, while the day is simply added on. For 1970-01-01 the year becomes
// 1969, era 4 and yoe 369, doe comes to 135080, and 584388 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

constexpr uint32_t I = TYPE_INT;
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t F = TYPE_FLOAT;
constexpr uint32_t N = TYPE_NUMBER;

// The process-wide C locale the formatting and parsing entries use.
locale_t CLocale() {
  // Created on the first call and kept for the life of the process, so callers must not free it.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Fetches an integer argument without converting other types. On false, out is not written, so a
// caller must return or supply its own value.
bool IntArg(const Value* args, int32_t argc, int32_t i, int64_t* out) {
  if (i >= argc || !IsInt(args[i])) return false;
  *out = ValueToInt(args[i]);
  return true;
}

// The origin of this clock is arbitrary, so only differences between readings mean anything.
// Setting the system time does not make it jump.
int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Value TimeNow(Value*, int32_t) { return MakeInt(static_cast<int64_t>(time(nullptr))); }
Value TimeMillis(Value*, int32_t) { return MakeInt(MonotonicNanos() / 1000000); }
Value TimeTicks(Value*, int32_t) { return MakeInt(MonotonicNanos()); }
// Unlike TimeMillis this reads the wall clock, so it counts from 1970 and can jump when the system
// time is set.
Value TimeNowMillis(Value*, int32_t) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return MakeInt(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// ---- Format ------------------------------------------------------------------
constexpr uint64_t kMaxFormatText = 128;
constexpr size_t kFormatOutput = 512;

struct NamedPattern {
  const char* name;
  const char* pattern;
};
constexpr NamedPattern kFormatNames[] = {
    {"short", "%Y-%m-%d"},       {"long", "%Y-%m-%d %H:%M:%S"}, {"log", "%Y-%m-%d %H:%M:%S"},
    {"time", "%H:%M:%S"},        {"iso", "%Y-%m-%dT%H:%M:%SZ"},
};

// Names match exactly, including case. Text that is no name comes back unchanged and serves as the
// pattern itself, so the result can point into the caller's string.
const char* NamedOr(const NamedPattern* table, size_t n, const char* text) {
  for (size_t i = 0; i < n; i++) {
    if (std::strcmp(table[i].name, text) == 0) return table[i].pattern;
  }
  return text;
}

// Copies the pattern with the zone conversions spelled out, since the
// broken-down time is UTC: %Z becomes "UTC", %z "+0000" and %s the value
// itself. Every other conversion (and "%%") is left for strftime.
void ExpandZoneConversions(const char* pattern, int64_t t, char* out, size_t capacity) {
  size_t o = 0;
  // The 24 spare bytes hold the longest single step, a 20-character number from %s with its
  // terminator. At most 64 such conversions fit in 128 bytes of text, 1280 characters, so
  // TimeFormat's buffer does not cut a pattern short.
  for (const char* p = pattern; *p && o + 24 < capacity; p++) {
    // Taking the conversion as a pair keeps "%%Z" intact, since its Z is not read as a zone. A
    // lone '%' at the end is copied as it is.
    if (p[0] == '%' && p[1] != '\0') {
      const char c = p[1];
      p++;
      if (c == 'Z') {
        std::memcpy(out + o, "UTC", 3);
        o += 3;
      } else if (c == 'z') {
        std::memcpy(out + o, "+0000", 5);
        o += 5;
      } else if (c == 's') {
        o += static_cast<size_t>(std::snprintf(out + o, capacity - o, "%lld", static_cast<long long>(t)));
      } else {
        out[o++] = '%';
        out[o++] = c;
      }
    } else {
      out[o++] = *p;
    }
  }
  out[o] = '\0';
}

Value TimeFormat(Value* args, int32_t argc) {
  int64_t t;
  if (!IntArg(args, argc, 0, &t)) return NilValue();
  const char* format = "%Y-%m-%d %H:%M:%S";
  TextArg text;
  // A second argument that is not a string is ignored and the default pattern stays.
  if (argc > 1 && StringBytes(args[1], &text)) {
    if (strnlen(text.bytes, text.length) > kMaxFormatText) return NilValue();
    format = text.bytes;
  }
  const char* pattern = NamedOr(kFormatNames, sizeof kFormatNames / sizeof kFormatNames[0], format);
  // strftime_l returns 0 both for empty output and for a full buffer, so an empty pattern is
  // answered here before 0 is taken as failure.
  if (pattern[0] == '\0') return EmptyStringValue();
  CivilTime c;
  if (!UtcFromUnixSeconds(t, &c)) return NilValue();
  tm broken{};
  broken.tm_sec = c.second;
  broken.tm_min = c.minute;
  broken.tm_hour = c.hour;
  broken.tm_mday = c.day;
  broken.tm_mon = c.month - 1;
  broken.tm_year = static_cast<int>(c.year - 1900);
  broken.tm_wday = c.weekday;
  broken.tm_yday = c.yday;
  broken.tm_isdst = 0;
  broken.tm_gmtoff = 0;
  broken.tm_zone = "UTC";
  // Each conversion of the 128-byte text grows to at most 20 bytes.
  char expanded[kMaxFormatText * 12 + 32];
  ExpandZoneConversions(pattern, t, expanded, sizeof expanded);
  char out[kFormatOutput];
  const size_t n = strftime_l(out, sizeof out, expanded, &broken, CLocale());
  // The result did not fit in kFormatOutput bytes with its terminator.
  if (n == 0) return NilValue();
  return StringFromBytes(out, n);
}

// ---- Parse -------------------------------------------------------------------
constexpr NamedPattern kParseKinds[] = {
    {"ISO", "%Y-%m-%dT%H:%M:%S"},
    {"RFC", "%a, %d %b %Y %H:%M:%S"},
    {"DATE_ONLY", "%Y-%m-%d"},
};

// Reads exactly n decimal digits, with no sign or space allowed. It stops at the first other
// character, so a terminator ends the read early.
bool Digits(const char* p, int n, int64_t* out) {
  int64_t v = 0;
  for (int i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

// A UTC offset of ±HH:MM or ±HHMM at `p`, in seconds east of Greenwich;
// false for anything else.
bool ReadOffset(const char* p, size_t n, int64_t* seconds) {
  if (n < 5 || (p[0] != '+' && p[0] != '-')) return false;
  int64_t hh, mm;
  if (!Digits(p + 1, 2, &hh)) return false;
  const char* m = p[3] == ':' ? p + 4 : p + 3;
  // With a colon the minutes end at byte 6, so "+05:3" fails. "-0330" gives -(3 * 3600 + 30 * 60)
  // = -12600. Text after the offset is not refused here.
  if (static_cast<size_t>(m + 2 - p) > n || !Digits(m, 2, &mm) || hh > 23 || mm > 59) return false;
  *seconds = (hh * 3600 + mm * 60) * (p[0] == '-' ? -1 : 1);
  return true;
}

// Does no range checks: second 60 runs on into the next minute, just as a day past the month's end
// does into the next month.
int64_t SecondsFromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                          int64_t second) {
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// The ISO fast path: YYYY-MM-DDTHH:MM:SS followed by nothing, 'Z' or an
// offset, each field in range.
bool ParseIsoFast(const char* s, size_t n, int64_t* out) {
  if (n < 19) return false;
  int64_t y, mo, d, h, mi, se;
  if (!Digits(s, 4, &y) || s[4] != '-' || !Digits(s + 5, 2, &mo) || s[7] != '-' || !Digits(s + 8, 2, &d) ||
      s[10] != 'T' || !Digits(s + 11, 2, &h) || s[13] != ':' || !Digits(s + 14, 2, &mi) || s[16] != ':' ||
      !Digits(s + 17, 2, &se)) {
    return false;
  }
  int64_t offset = 0;
  const bool zulu = n == 20 && s[19] == 'Z';
  // ReadOffset accepts a longer tail, so the total length is checked too: 24 for +HHMM, 25 for
  // +HH:MM.
  const bool offset_tail = !zulu && n > 19 && ReadOffset(s + 19, n - 19, &offset) &&
                           (n == 24 || (n == 25 && s[22] == ':'));
  if (n != 19 && !zulu && !offset_tail) return false;
  // Second 60 is let through for leap seconds. The offset is then subtracted, as local time is
  // ahead of UTC to the east: 12:00:00+02:00 is 10:00:00 UTC.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  *out = SecondsFromFields(y, mo, d, h, mi, se) - offset;
  return true;
}

Value TimeParse(Value* args, int32_t argc) {
  TextArg text;
  if (argc < 1 || !StringBytes(args[0], &text)) return NilValue();
  const char* kind = "ISO";
  TextArg kind_text;
  if (argc > 1 && StringBytes(args[1], &kind_text)) kind = kind_text.bytes;
  const size_t n = strnlen(text.bytes, text.length);
  const bool iso = std::strcmp(kind, "ISO") == 0;
  int64_t result;
  // ISO text the fast path refuses still gets a try with strptime_l below, which is looser about
  // things such as digit counts.
  if (iso && ParseIsoFast(text.bytes, n, &result)) return MakeInt(result);
  // A kind that is not in the table is itself used as the strptime pattern.
  const char* pattern = NamedOr(kParseKinds, sizeof kParseKinds / sizeof kParseKinds[0], kind);
  tm broken{};
  const char* rest = strptime_l(text.bytes, pattern, &broken, CLocale());
  if (!rest) return NilValue();
  // The fields are taken as UTC. mktime would read them in the local zone instead.
  result = SecondsFromFields(static_cast<int64_t>(broken.tm_year) + 1900, broken.tm_mon + 1, broken.tm_mday,
                             broken.tm_hour, broken.tm_min, broken.tm_sec);
  int64_t offset;
  // rest points just past the seconds. Only the ISO kind looks there for an offset.
  if (iso && ReadOffset(rest, std::strlen(rest), &offset)) result -= offset;
  return MakeInt(result);
}

// ---- Arithmetic --------------------------------------------------------------
Value AddScaled(Value* args, int32_t argc, double unit) {
  int64_t t;
  if (!IntArg(args, argc, 0, &t) || argc < 2 || !IsNumber(args[1])) return NilValue();
  const double product = ValueToFloat(args[1]) * unit;
  // Written so that NaN fails as well. The bound also keeps the cast to int64_t defined, since a
  // double outside that range has no valid conversion.
  if (!(product >= -9e15 && product <= 9e15)) return NilValue();
  int64_t sum;
  // The cast drops the fraction toward zero: 1.5 minutes adds 90 seconds, and 0.01 minutes, 0.6
  // seconds, adds nothing.
  if (__builtin_add_overflow(t, static_cast<int64_t>(product), &sum)) return NilValue();
  return MakeInt(sum);
}
Value TimeAddSeconds(Value* args, int32_t argc) { return AddScaled(args, argc, 1.0); }
Value TimeAddMinutes(Value* args, int32_t argc) { return AddScaled(args, argc, 60.0); }
Value TimeAddHours(Value* args, int32_t argc) { return AddScaled(args, argc, 3600.0); }
Value TimeAddDays(Value* args, int32_t argc) { return AddScaled(args, argc, 86400.0); }
Value TimeAddWeeks(Value* args, int32_t argc) { return AddScaled(args, argc, 604800.0); }

// Counts full 86400-second spans from b to a, not calendar dates: 86399 seconds apart gives 0, and
// -90000 gives -1. The subtraction is unsigned because signed overflow would be undefined.
Value TimeDiffDays(Value* args, int32_t argc) {
  int64_t a, b;
  if (!IntArg(args, argc, 0, &a) || !IntArg(args, argc, 1, &b)) return NilValue();
  const int64_t diff = static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  return MakeInt(diff / 86400);
}

// ---- Components --------------------------------------------------------------
template <typename Field>
Value Component(Value* args, int32_t argc, Field field) {
  int64_t t;
  CivilTime c;
  // Order matters here: t is set only once IntArg succeeds, and c only once the split does.
  if (!IntArg(args, argc, 0, &t) || !UtcFromUnixSeconds(t, &c)) return NilValue();
  return MakeInt(field(c));
}
Value TimeYear(Value* a, int32_t n) { return Component(a, n, [](const CivilTime& c) { return c.year; }); }
Value TimeMonth(Value* a, int32_t n) { return Component(a, n, [](const CivilTime& c) { return int64_t{c.month}; }); }
Value TimeDay(Value* a, int32_t n) { return Component(a, n, [](const CivilTime& c) { return int64_t{c.day}; }); }
Value TimeHour(Value* a, int32_t n) { return Component(a, n, [](const CivilTime& c) { return int64_t{c.hour}; }); }
Value TimeMinute(Value* a, int32_t n) { return Component(a, n, [](const CivilTime& c) { return int64_t{c.minute}; }); }
Value TimeSecond(Value* a, int32_t n) { return Component(a, n, [](const CivilTime& c) { return int64_t{c.second}; }); }
Value TimeWeekday(Value* a, int32_t n) {
  return Component(a, n, [](const CivilTime& c) { return int64_t{c.weekday}; });
}

// Rounds toward zero: 1999 gives 1 and -1500 gives -1.
Value TimeFromMillis(Value* args, int32_t argc) {
  int64_t ms;
  if (!IntArg(args, argc, 0, &ms)) return NilValue();
  return MakeInt(ms / 1000);
}

// The unsigned multiplication makes a product too large for 64 bits wrap around, where a signed
// one would be undefined.
Value TimeToMillis(Value* args, int32_t argc) {
  int64_t s;
  if (!IntArg(args, argc, 0, &s)) return NilValue();
  return MakeInt(static_cast<int64_t>(static_cast<uint64_t>(s) * 1000u));
}

// The local zone's offset from UTC at t (now when absent), in minutes east.
Value TimeTimeZoneOffsetMins(Value* args, int32_t argc) {
  int64_t t;
  // A missing or non-integer argument means now, where the other entries return nil.
  if (!IntArg(args, argc, 0, &t)) t = static_cast<int64_t>(time(nullptr));
  CivilTime c;
  if (!UtcFromUnixSeconds(t, &c)) return MakeInt(0);
  const time_t tt = static_cast<time_t>(t);
  tm local{};
  if (!localtime_r(&tt, &local)) return MakeInt(0);
  // Seconds of an offset are dropped. 19800 gives 330, and zones west of Greenwich are negative:
  // -18000 gives -300.
  return MakeInt(static_cast<int64_t>(local.tm_gmtoff) / 60);
}

// Ticks are the nanoseconds TimeTicks returns, so 1500000 gives 1.5.
Value TimeTicksToMs(Value* args, int32_t argc) {
  int64_t ticks;
  if (!IntArg(args, argc, 0, &ticks)) return NilValue();
  return MakeFloat(static_cast<double>(ticks) / 1e6);
}
Value TimeTicksToUs(Value* args, int32_t argc) {
  int64_t ticks;
  if (!IntArg(args, argc, 0, &ticks)) return NilValue();
  return MakeFloat(static_cast<double>(ticks) / 1000.0);
}

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
constexpr uint32_t EFFECTS = BUILTIN_JIT_EFFECTS;
constexpr uint32_t HEAP = BUILTIN_JIT_HEAP_RESULT;

constexpr TypeSignature kI_N = {I, {}, 0};
constexpr TypeSignature kS_IS = {S, {I, S}, 0};
constexpr TypeSignature kI_SS = {I, {S, S}, 0};
constexpr TypeSignature kI_IN = {I, {I, N}, 0};
constexpr TypeSignature kI_II = {I, {I, I}, 0};
constexpr TypeSignature kI_I = {I, {I}, 0};
constexpr TypeSignature kF_I = {F, {I}, 0};

// An entry's position ties it to the name at the same index in kNames, so both tables must change
// together. Entries marked PURE compute from their arguments alone; one that reads a clock or the
// local zone must not be marked so.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(TimeNow, 0, 0, EFFECTS, &kI_N),                  // 0
    BuiltinFunctionEntry(TimeMillis, 0, 0, EFFECTS, &kI_N),               // 1
    BuiltinFunctionEntry(TimeFormat, 1, 1, EFFECTS | HEAP, &kS_IS),       // 2
    BuiltinFunctionEntry(TimeParse, 1, 1, EFFECTS, &kI_SS),               // 3
    BuiltinFunctionEntry(TimeAddSeconds, 2, 0, PURE, &kI_IN),             // 4
    BuiltinFunctionEntry(TimeAddMinutes, 2, 0, PURE, &kI_IN),             // 5
    BuiltinFunctionEntry(TimeAddHours, 2, 0, PURE, &kI_IN),               // 6
    BuiltinFunctionEntry(TimeAddDays, 2, 0, PURE, &kI_IN),                // 7
    BuiltinFunctionEntry(TimeAddWeeks, 2, 0, PURE, &kI_IN),               // 8
    BuiltinFunctionEntry(TimeDiffDays, 2, 0, PURE, &kI_II),               // 9
    BuiltinFunctionEntry(TimeYear, 1, 0, PURE, &kI_I),                    // 10
    BuiltinFunctionEntry(TimeMonth, 1, 0, PURE, &kI_I),                   // 11
    BuiltinFunctionEntry(TimeDay, 1, 0, PURE, &kI_I),                     // 12
    BuiltinFunctionEntry(TimeHour, 1, 0, PURE, &kI_I),                    // 13
    BuiltinFunctionEntry(TimeMinute, 1, 0, PURE, &kI_I),                  // 14
    BuiltinFunctionEntry(TimeSecond, 1, 0, PURE, &kI_I),                  // 15
    BuiltinFunctionEntry(TimeWeekday, 1, 0, PURE, &kI_I),                 // 16
    BuiltinFunctionEntry(TimeFromMillis, 1, 0, PURE, &kI_I),              // 17
    BuiltinFunctionEntry(TimeTimeZoneOffsetMins, 0, 1, 0, &kI_I),         // 18
    BuiltinFunctionEntry(TimeTicks, 0, 0, EFFECTS, &kI_N),                // 19
    BuiltinFunctionEntry(TimeTicksToMs, 1, 0, PURE, &kF_I),               // 20
    BuiltinFunctionEntry(TimeTicksToUs, 1, 0, PURE, &kF_I),               // 21
    BuiltinFunctionEntry(TimeNowMillis, 0, 0, EFFECTS, &kI_N),            // 22
    BuiltinFunctionEntry(TimeToMillis, 1, 0, PURE, &kI_I),                // 23
};

constexpr const char* kNames[] = {
    "Now",     "Millis",  "Format",  "Parse",    "AddSeconds", "AddMinutes",         "AddHours", "AddDays",
    "AddWeeks", "DiffDays", "Year",  "Month",    "Day",        "Hour",               "Minute",   "Second",
    "Weekday", "FromMillis", "TimeZoneOffsetMins", "Ticks", "TicksToMs", "TicksToUs", "NowMillis", "ToMillis",
};
// These catch a missing entry or name, but not two in the wrong order.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 24);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 24);

}  // namespace

const BuiltinModule TimeModule = {"Time", kEntries, kNames, 24};

}  // namespace kestro
