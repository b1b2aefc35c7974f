// The number, bool and char parsers of the Convert module and its exact
// float text. Integer digits are read here rather than by strtoull, whose
// prefix rules differ between C library versions; floats go through
// strtod_l and snprintf under one "C" locale made once, whatever locale a
// host has set.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <strings.h>

#include "core/utf8.h"
#include "lib/data/convert_module.h"

namespace kestro {

namespace {

// White space of the "C" character tables.
inline bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline const char* SkipSpace(const char* p) {
  while (IsSpace(static_cast<unsigned char>(*p))) p++;
  return p;
}

// True when only white space is left.
inline bool OnlySpaceLeft(const char* p) { return *SkipSpace(p) == '\0'; }

// The value of a digit in bases up to 36; 36 for anything else.
inline uint32_t DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 36;
}

// What strtoull reads from `text` in `base`: white space, one optional
// sign (a minus negates modulo 2^64), "0x"/"0X" in base 16 only, then the
// digits. `end` is past the last digit, or `text` when none was read
// ("0x" without a hexadecimal digit reads the 0 and ends at the x).
struct UnsignedRead {
  uint64_t value;
  const char* end;
  bool overflow;
  bool minus;
};

UnsignedRead ReadUnsigned(const char* text, uint32_t base) {
  UnsignedRead r = {0, text, false, false};
  const char* p = SkipSpace(text);
  if (*p == '+' || *p == '-') r.minus = *p++ == '-';
  const char* zero = nullptr;
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    zero = p + 1;  // where a prefix without digits ends
    p += 2;
  }
  const char* start = p;
  uint64_t value = 0;
  for (uint32_t d; (d = DigitValue(static_cast<unsigned char>(*p))) < base; p++) {
    if (value > (UINT64_MAX - d) / base) r.overflow = true;
    value = value * base + d;
  }
  if (p == start) {
    if (zero) r.end = zero;
    return r;
  }
  r.end = p;
  r.value = r.minus ? 0 - value : value;
  return r;
}

// The int of a magnitude with a sign taken before it: without a minus up
// to INT64_MAX, with one up to 2^63.
bool SignedResult(uint64_t value, bool negative, int64_t* out) {
  if (!negative) {
    if (value > uint64_t(INT64_MAX)) return false;
    *out = static_cast<int64_t>(value);
    return true;
  }
  if (value > uint64_t(INT64_MAX) + 1) return false;
  *out = static_cast<int64_t>(0 - value);
  return true;
}

// The common body of the integer parsers once the base is known: digits
// from p, nothing but white space after them.
bool ReadDigits(const char* p, uint32_t base, UnsignedRead* r) {
  *r = ReadUnsigned(p, base);
  return r->end != p && !r->overflow && OnlySpaceLeft(r->end);
}

// An optional sign, then the base prefix; false for an empty text.
bool ReadSignAndBase(const char* text, const char** p, bool* negative, uint32_t* base) {
  const char* q = SkipSpace(text);
  if (*q == '\0') return false;
  *negative = false;
  if (*q == '+' || *q == '-') *negative = *q++ == '-';
  *base = 10;
  if (q[0] == '0') {
    const char c = static_cast<char>(q[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      *base = c == 'b' ? 2 : c == 'o' ? 8 : 16;
      q += 2;
    }
  }
  *p = q;
  return true;
}

locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

bool ParseIntText(const char* text, int64_t* out) {
  const char* p;
  bool negative;
  uint32_t base;
  UnsignedRead r;
  if (!ReadSignAndBase(text, &p, &negative, &base) || !ReadDigits(p, base, &r)) return false;
  return SignedResult(r.value, negative, out);
}

bool ParseUIntText(const char* text, int64_t* out) {
  const char* p;
  bool negative;
  uint32_t base;
  UnsignedRead r;
  if (!ReadSignAndBase(text, &p, &negative, &base) || negative || !ReadDigits(p, base, &r) || r.minus) return false;
  return SignedResult(r.value, false, out);
}

bool ParseRadixText(const char* text, int64_t radix, int64_t* out) {
  if (radix < 2 || radix > 36) return false;
  const char* p = SkipSpace(text);
  if (*p == '\0') return false;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  UnsignedRead r;
  if (!ReadDigits(p, static_cast<uint32_t>(radix), &r)) return false;
  return SignedResult(r.value, negative, out);
}

bool ParseFloatText(const char* text, double* out) {
  const char* p = SkipSpace(text);
  if (*p == '\0') return false;
  char* end = nullptr;
  const int saved = errno;
  errno = 0;
  const double d = strtod_l(p, &end, CLocale());
  const bool range = errno == ERANGE;
  errno = saved;
  if (end == p || range || !OnlySpaceLeft(end)) return false;
  *out = d;
  return true;
}

bool ParseBoolText(const char* text, bool* out) {
  const char* p = SkipSpace(text);
  size_t n = std::strlen(p);
  while (n > 0 && IsSpace(static_cast<unsigned char>(p[n - 1]))) n--;
  if (n == 1 && (*p == '0' || *p == '1')) {
    *out = *p == '1';
    return true;
  }
  if (n == 4 && strncasecmp(p, "true", 4) == 0) {
    *out = true;
    return true;
  }
  if (n == 5 && strncasecmp(p, "false", 5) == 0) {
    *out = false;
    return true;
  }
  return false;
}

bool ParseCharText(const char* text, uint32_t* out) {
  const size_t n = std::strlen(text);
  uint32_t cp, length;
  if (n == 0 || n > 4 || !Utf8DecodeAt(text, static_cast<int32_t>(n), 0, &cp, &length) || length != n) return false;
  *out = cp;
  return true;
}

int FormatFloatExact(double d, char* buffer) {
  if (std::isnan(d)) {
    std::memcpy(buffer, "nan", 4);
    return 3;
  }
  const locale_t previous = uselocale(CLocale());
  const int n = std::snprintf(buffer, 32, "%.17g", d);
  uselocale(previous);
  return n;
}

}  // namespace kestro
