// The static nil and empty-string cells, boxing of numbers, the conversions,
// truthiness and the type names of values and type masks.
#include "core/value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/fiber.h"
#include "core/heap.h"
#include "core/property_map.h"

namespace kestro {

namespace {
// EMPTY_STRING_OBJECT lacks HEAP_INLINE, so StringText follows its payload pointer to this lone
// NUL.
char kEmptyText[1] = {0};
}

// HEAP_STATIC makes RetainValue and ReleaseValue skip the cell, so its count stays as set here and
// it is never handed back to the heap.
HeapObject NIL_OBJECT = {HEAP_STATIC, 0xFFFFFFFFu, TYPE_NIL, 0, 0, 0};
HeapObject EMPTY_STRING_OBJECT = {HEAP_STATIC, 0xFFFFFFFFu, TYPE_STRING, 0, 0xEF46DB3751D8E999ull,
                                  reinterpret_cast<uint64_t>(kEmptyText)};

// Sets type, length, aux and payload but not flags or ref_count, which stay as the allocator left
// them. MakeBoxedInt differs only in the allocator it calls.
Value MakeBoxedIntSmall(int64_t n) {
  HeapObject* o = AllocSmallObject();
  o->type = TYPE_INT;
  o->length = 0;
  o->aux = static_cast<uint64_t>(n);
  o->payload = 0;
  return ObjectValue(o);
}

Value MakeBoxedInt(int64_t n) {
  HeapObject* o = AllocObject();
  o->type = TYPE_INT;
  o->length = 0;
  o->aux = static_cast<uint64_t>(n);
  o->payload = 0;
  return ObjectValue(o);
}

Value MakeFloatUncached(double d) {
  HeapObject* o = AllocObject();
  o->type = TYPE_FLOAT;
  o->length = 0;
  SetFloatOf(o, d);
  o->payload = 0;
  return ObjectValue(o);
}

// NaN fails both comparisons, so it must be caught first or it would reach the cast, which is
// undefined for it. The upper test uses >= because 2^63 is exact as a double but one too large for
// int64_t; -2^63 fits and goes through the cast.
int64_t FloatToIntSaturated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Immediates are decoded from the word itself: 21 has tag 1 and gives 5, true (6) gives 1. Heap
// values other than numbers give 0, strings included; CoerceToInt is the one that parses text.
int64_t ValueToInt(Value v) {
  switch (v & 3) {
    case 1: return SmallIntOf(v);
    case 2: return (v >> 2) & 1;
    case 3: return static_cast<int64_t>(v >> 2);
    default: break;
  }
  if (v == 0) return 0;
  const HeapObject* o = AsObject(v);
  if (o->type == TYPE_INT) return BoxedIntOf(o);
  if (o->type == TYPE_FLOAT) return FloatToIntSaturated(FloatOf(o));
  return 0;
}

// Integers beyond 2^53 in magnitude may be rounded, since a double cannot hold them all.
double ValueToFloat(Value v) {
  switch (v & 3) {
    case 1: return static_cast<double>(SmallIntOf(v));
    case 2: return static_cast<double>((v >> 2) & 1);
    case 3: return static_cast<double>(v >> 2);
    default: break;
  }
  if (v == 0) return 0.0;
  const HeapObject* o = AsObject(v);
  if (o->type == TYPE_FLOAT) return FloatOf(o);
  if (o->type == TYPE_INT) return static_cast<double>(BoxedIntOf(o));
  return 0.0;
}

int64_t CoerceToInt(Value v) {
  if (IsString(v)) {
    // Optional blanks and sign, then leading decimal digits, as atoll reads
    // them; overflow wraps rather than being undefined.
    const char* p = StringText(AsObject(v));
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    // Steps over either sign but records only a minus.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<uint64_t>(*p++ - '0');
    // Negating while still unsigned keeps wrapped values defined. The text "-12abc" stops at 'a'
    // with n = 12 and gives -12; text without leading digits gives 0.
    return static_cast<int64_t>(negative ? 0 - n : n);
  }
  return ValueToInt(v);
}

bool IsTruthy(Value v) {
  switch (v & 3) {
    // The word 1 is the small int zero (0 << 2 | 1).
    case 1: return v != 1;
    case 2: return v == VALUE_TRUE;
    case 3: return (v >> 2) != 0;
    default: break;
  }
  if (v == 0) return false;
  const HeapObject* o = AsObject(v);
  uint32_t t = o->type;
  if (t == TYPE_NIL) return false;
  if (t == TYPE_INT) return o->aux != 0;
  if (t == TYPE_FLOAT) return FloatOf(o) != 0.0;  // NaN is true
  // Looks at the first byte, not the length, so a string that begins with a NUL byte is false too.
  if (t == TYPE_STRING) return StringText(o)[0] != 0;
  if (t == TYPE_OBJECT) return MapCount(reinterpret_cast<const PropertyMap*>(o->payload)) != 0;
  if ((t & TYPE_ARRAY) && t != TYPE_DEAD) return o->length != 0;
  return true;
}

const char* ValueTypeName(Value v) {
  static const char* const kImmediateNames[3] = {"int", "bool", "char"};
  if ((v & 3) != 0) return kImmediateNames[(v & 3) - 1];
  if (v == 0) return "<unknown>";
  uint32_t t = AsObject(v)->type;
  // An array's type may carry element bits beside TYPE_ARRAY, such as 0x48 for ints, which the
  // exact matches of the switch below would miss.
  if ((t & TYPE_ARRAY) && t != TYPE_DEAD && t < TYPE_FUNCTION) return "array";
  switch (t) {
    case TYPE_NIL: return "nil";
    case TYPE_FLOAT: return "float";
    case TYPE_INT: return "int";
    case TYPE_STRING: return "string";
    case TYPE_OBJECT: return "object";
    case TYPE_BLOCK: return "block";
    case TYPE_FUNCTION: return "function";
    case TYPE_BUILTIN: return "builtin";
    case TYPE_MODULE: return "module";
    case TYPE_EXCEPTION: return "exception";
    case TYPE_BOUND_METHOD: return "bound-method";
    case TYPE_POINTER: return "pointer";
    case TYPE_FIBER: return "fiber";
    case TYPE_FFI_FUNCTION: return "FFI-function";
    case TYPE_CLASS: return "class";
    case TYPE_INSTANCE: return "instance";
    default: return "<unknown>";
  }
}

namespace {

// used leaves out the NUL; any records that a name has been added, so the next one needs a
// separator.
struct TextOut {
  char* buffer;
  size_t size;
  size_t used;
  bool any;
};

// Text that does not fit is cut. Testing used + 1 against size keeps the last byte for the NUL.
void Append(TextOut& out, const char* text) {
  if (out.size == 0) return;
  if (out.any && out.used + 1 < out.size) out.buffer[out.used++] = '|';
  out.any = true;
  while (*text && out.used + 1 < out.size) out.buffer[out.used++] = *text++;
  out.buffer[out.used] = 0;
}

struct MaskName {
  uint32_t bit;
  const char* name;
};

// Names come out in table order, with the array entry between this table and the next. Bits in
// neither table add nothing, so TYPE_UNKNOWN alone reads "none".
const MaskName kNamesBeforeArray[] = {
    {TYPE_NIL, "nil"},         {TYPE_INT, "int"},           {TYPE_FLOAT, "float"},
    {TYPE_STRING, "string"},   {TYPE_CHAR, "char"},         {TYPE_BOOL, "bool"},
    {TYPE_FUNCTION, "function"}, {TYPE_BUILTIN, "builtin_function"},
    {TYPE_FFI_FUNCTION, "ffi_function"}, {TYPE_OBJECT, "object"},
    {TYPE_INSTANCE, "instance"}, {TYPE_CLASS, "class"},     {TYPE_MODULE, "module"},
    {TYPE_BLOCK, "block"},
};
const MaskName kNamesAfterArray[] = {
    {TYPE_FIBER, "fiber"}, {TYPE_POINTER, "pointer"}, {TYPE_EXCEPTION, "exception"},
    {TYPE_STREAM, "stream"},
};

}  // namespace

void TypeMaskToText(uint32_t mask, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  TextOut out = {buffer, size, 0, false};
  buffer[0] = 0;
  // These two must match the whole mask and come first; otherwise the loops would spell out their
  // individual bits.
  if (mask == TYPE_CALLABLE) return Append(out, "fn");
  if (mask == TYPE_ANY) return Append(out, "any");
  // Beside TYPE_ARRAY, the other low 16 bits describe the elements, and the loop below leaves them
  // out of the outer list. The mask 0x1000048 thus reads "class|[int]", not "int|class|array".
  uint32_t element = (mask & TYPE_ARRAY) ? (mask & 0xFFFF & ~TYPE_ARRAY) : 0;
  for (const MaskName& n : kNamesBeforeArray) {
    if ((mask & n.bit) && !(n.bit & element)) Append(out, n.name);
  }
  if (mask & TYPE_ARRAY) {
    if (element) {
      char inner[64];
      // Recurses only once, because element no longer has the TYPE_ARRAY bit.
      TypeMaskToText(element, inner, sizeof inner);
      char wrapped[80];
      std::snprintf(wrapped, sizeof wrapped, "[%s]", inner);
      Append(out, wrapped);
    } else {
      Append(out, "array");
    }
  }
  // These bits all lie above the low 16, so they cannot be element bits and need no filter.
  for (const MaskName& n : kNamesAfterArray) {
    if (mask & n.bit) Append(out, n.name);
  }
  if (!out.any) {
    out.any = false;
    Append(out, "none");
  }
}

// The caller must pass a boxed int or float, as UnshareValue does: any type but TYPE_INT is read
// as a float. The number is copied before the release, which may free the old cell.
Value UnshareBoxedNumber(Value v) {
  const HeapObject* o = AsObject(v);
  Value copy = o->type == TYPE_INT ? MakeBoxedIntSmall(BoxedIntOf(o)) : MakeFloat(FloatOf(o));
  ReleaseValue(v);
  return copy;
}

}  // namespace kestro
