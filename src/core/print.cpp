// Value texts (FormatFloat, FormatInt, FormatValue, ValueToCString) and the
// printing of values to the standard output (PrintValue, PrintArray,
// PrintObject, DebugDumpValue).
#include "core/print.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/layer_services.h"
#include "core/object.h"
#include "core/options.h"
#include "core/property_map.h"
#include "core/utf8.h"

namespace kestro {

// Two separate paths turn a value into characters. The formatting path returns a C string, built
// in the caller's buffer or pointing at text that already exists, and describes containers by a
// fixed word instead of opening them. The printing path writes straight to stdout and recurses:
// PrintValue sorts by the low tag bits, hands heap objects to WriteHeapValue, and the array, map,
// class and instance writers call PrintValue again for their contents. That recursion shares one
// depth counter, which also ends the printing of containers that hold themselves. Both paths only
// borrow the values and change no reference count.
char ValueTextScratch[VALUE_TEXT_SCRATCH_BYTES];
// Raised and lowered by PrintValue alone; calling PrintArray or PrintObject directly adds no
// level, but their elements do.
int32_t g_print_depth = 0;
// Exactly 200 characters with no terminating NUL, so it can't be used as a C string. The pair for
// n starts at index 2 * n: 42 reads indexes 84 and 85, '4' and '2'.
const char kDigitPairs[200] = {
    '0', '0', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', '0', '6', '0', '7', '0', '8', '0', '9',
    '1', '0', '1', '1', '1', '2', '1', '3', '1', '4', '1', '5', '1', '6', '1', '7', '1', '8', '1', '9',
    '2', '0', '2', '1', '2', '2', '2', '3', '2', '4', '2', '5', '2', '6', '2', '7', '2', '8', '2', '9',
    '3', '0', '3', '1', '3', '2', '3', '3', '3', '4', '3', '5', '3', '6', '3', '7', '3', '8', '3', '9',
    '4', '0', '4', '1', '4', '2', '4', '3', '4', '4', '4', '5', '4', '6', '4', '7', '4', '8', '4', '9',
    '5', '0', '5', '1', '5', '2', '5', '3', '5', '4', '5', '5', '5', '6', '5', '7', '5', '8', '5', '9',
    '6', '0', '6', '1', '6', '2', '6', '3', '6', '4', '6', '5', '6', '6', '6', '7', '6', '8', '6', '9',
    '7', '0', '7', '1', '7', '2', '7', '3', '7', '4', '7', '5', '7', '6', '7', '7', '7', '8', '7', '9',
    '8', '0', '8', '1', '8', '2', '8', '3', '8', '4', '8', '5', '8', '6', '8', '7', '8', '8', '8', '9',
    '9', '0', '9', '1', '9', '2', '9', '3', '9', '4', '9', '5', '9', '6', '9', '7', '9', '8', '9', '9'};

namespace {

// Copies length bytes of text into the buffer, cut to size - 1, with a NUL.
void CopyBounded(char* buffer, uint64_t size, const char* text, uint64_t length) {
  // Size 0 must leave here, because size - 1 below is unsigned and would wrap to a huge limit.
  if (!buffer || size == 0) return;
  // Keeps one byte for the NUL: "12345" into 4 bytes becomes "123".
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
}

void WriteText(const char* text) { std::fputs(text, stdout); }

// "%.15g", with NaN written as "nan" whatever its sign bit.
void WriteFloat(double d) {
  // printf may show the sign of a NaN as "-nan", so NaN never reaches it. Infinities do, and come
  // out as "inf" or "-inf".
  if (std::isnan(d)) {
    WriteText("nan");
  } else {
    std::printf("%.15g", d);
  }
}

void WriteChar(uint32_t code_point) {
  // Room for the longest UTF-8 sequence, four bytes, and the NUL that fputs needs.
  char text[5];
  if (Utf8Encode(code_point, text) == 0) {
    WriteText("?");
  } else {
    WriteText(text);
  }
}

void WriteExceptionLine(const HeapObject* o) {
  // An exception's payload is a property map, and its fields are found by the hashes of their
  // names.
  const PropertyMap* map = reinterpret_cast<const PropertyMap*>(o->payload);
  const Value code = MapGet(map, HashName("Code"));
  const Value error = MapGet(map, HashName("Error"));
  // Needed only for errors that are numbers or chars; a string error comes back as its own text
  // and isn't cut to 32 bytes.
  char buffer[32];
  std::printf("Exception (code %lld): %s\n", static_cast<long long>(ValueToInt(code)),
              FormatValue(error, buffer, sizeof buffer));
}

void WriteBlock(const HeapObject* o) {
  const uint32_t size = BlockElementSize(o);
  const uint8_t* data = BlockData(o);
  WriteText("[");
  for (uint32_t i = 0; i < o->length && data; i++) {
    if (i) WriteText(", ");
    // The index is widened before multiplying, so the offset of a late element can't overflow 32
    // bits.
    const uint8_t* p = data + uint64_t(i) * size;
    switch (size) {
      case 1: std::printf("0x%02X", p[0]); break;
      case 2: {
        uint16_t x;
        // memcpy reads the element without assuming that the data is aligned for its type.
        std::memcpy(&x, p, sizeof x);
        std::printf("0x%04X", x);
        break;
      }
      case 4: {
        uint32_t x;
        std::memcpy(&x, p, sizeof x);
        std::printf("0x%08X", x);
        break;
      }
      case 8: {
        uint64_t x;
        std::memcpy(&x, p, sizeof x);
        std::printf("0x%016llX", static_cast<unsigned long long>(x));
        break;
      }
      default:
        // Other element sizes: the element's bytes as one little-endian
        // number, most significant byte first.
        WriteText("0x");
        // Testing k before the decrement lets an unsigned index run down to 0 without wrapping. A
        // 3-byte element 01 02 03 prints as 0x030201.
        for (uint32_t k = size; k-- > 0;) std::printf("%02X", p[k]);
        break;
    }
  }
  WriteText("]");
}

void WriteClass(Value v) {
  const ClassObject* c = ClassOf(v);
  if (!c) {
    WriteText("{}");
    return;
  }
  if (IsString(c->name)) std::printf("Class: %s, ", StringText(AsObject(c->name)));
  WriteText("{");
  for (uint32_t i = 0; i < c->member_count; i++) {
    if (i) WriteText(", ");
    PrintValue(c->members[i].value);
  }
  WriteText("}");
  if (c->parent) {
    std::printf(". Proto (%llX)=", static_cast<unsigned long long>(c->parent_hash));
    // The parent goes through PrintValue, so each ancestor uses one level of print depth and a
    // long chain ends in "...".
    PrintValue(c->parent);
  }
}

void WriteInstance(const HeapObject* o) {
  const Value class_value = ClassById(InstanceClassId(o));
  if (IsClass(class_value)) {
    const ClassObject* c = ClassOf(class_value);
    if (c && IsString(c->name)) std::printf("Instance: %s, ", StringText(AsObject(c->name)));
  }
  WriteText("{");
  const HeapObject* fields = InstanceCells(o);
  // Without field cells the count stays 0 and the instance prints as "{}".
  const uint32_t n = fields ? InstanceFieldCount(o) : 0;
  for (uint32_t i = 0; i < n; i++) {
    if (i) WriteText(", ");
    // Each field is a cell of its own, and the field's value sits in the cell's aux word.
    PrintValue(fields[i].aux);
  }
  WriteText("}");
}

void WriteHeapValue(Value v) {
  const HeapObject* o = AsObject(v);
  const uint32_t t = o->type;
  // Arrays are recognised by a bit, not by one type code, so this test must come before the
  // switch. The upper bound keeps out codes from TYPE_FUNCTION on that may have the same bit set.
  if ((t & TYPE_ARRAY) && t < TYPE_FUNCTION) {
    PrintArray(v);
    return;
  }
  switch (t) {
    case TYPE_INT:
      std::printf("%lld", static_cast<long long>(BoxedIntOf(o)));
      break;
    case TYPE_FLOAT:
      WriteFloat(FloatOf(o));
      break;
    case TYPE_STRING:
      // Writing by length keeps NUL bytes inside a string, where fputs would stop at the first.
      if (o->length && StringText(o)) std::fwrite(StringText(o), 1, o->length, stdout);
      break;
    case TYPE_NIL:
      WriteText("nil");
      break;
    case TYPE_OBJECT:
      PrintObject(reinterpret_cast<const PropertyMap*>(o->payload));
      break;
    case TYPE_EXCEPTION:
      WriteExceptionLine(o);
      break;
    case TYPE_FUNCTION: {
      const FunctionObject* f = FunctionOf(v);
      std::printf("<fn(%d) Flags:%X Hash:%llX>", f ? f->param_count : 0, f ? f->flags : 0u,
                  static_cast<unsigned long long>(ValueKey(v)));
      break;
    }
    case TYPE_BUILTIN:
      WriteText(BuiltinDisplayName(BuiltinOf(v)));
      break;
    case TYPE_MODULE: {
      const ModuleRecord* m = reinterpret_cast<const ModuleRecord*>(o->payload);
      std::printf("<module %s> ", m && m->name ? m->name : "");
      break;
    }
    case TYPE_BOUND_METHOD:
      WriteText("<bound method>");
      break;
    case TYPE_POINTER:
      std::printf("%p", reinterpret_cast<void*>(o->aux));
      break;
    case TYPE_FIBER: {
      const Fiber* f = FiberOf(v);
      std::printf("fiber [%d]", f ? static_cast<int>(f->id) : 0);
      break;
    }
    case TYPE_FFI_FUNCTION:
      WriteText("<ffi-fn>");
      break;
    case TYPE_CLASS:
      WriteClass(v);
      break;
    case TYPE_INSTANCE:
      WriteInstance(o);
      break;
    case TYPE_STREAM:
      std::printf("<stream FD: %d>", StreamDescriptor(o));
      break;
    case TYPE_BLOCK:
      WriteBlock(o);
      break;
    case TYPE_DEAD:
      WriteText("<unknown/unused>");
      break;
    default:
      std::printf("[Unknown %d]", static_cast<int>(t));
      break;
  }
}

inline bool Verbose() { return (g_vm_options->word & VM_OPTION_VERBOSE) != 0; }

}  // namespace

int FormatInt(int64_t n, char* buffer) {
  char digits[24];
  char* end = digits + sizeof digits;
  // The digits are produced from the last to the first, so the start is known only afterwards and
  // the text is then copied to the front of the buffer.
  const char* p = DecimalTextBefore(end, n);
  const int length = static_cast<int>(end - p);
  std::memcpy(buffer, p, static_cast<size_t>(length));
  buffer[length] = 0;
  return length;
}

void FormatFloat(char* buffer, uint64_t size, double x) {
  if (!buffer || size == 0) return;
  // Converting a double outside the int64_t range is undefined, so the range is checked before the
  // cast; 9e18 lies just below 2^63.
  if (std::isfinite(x) && x >= -9e18 && x <= 9e18) {
    const int64_t n = static_cast<int64_t>(x);
    // Only integral values survive the round trip: 3.0 gives "3", while 2.5 truncates to 2,
    // differs and falls through to "%g".
    if (static_cast<double>(n) == x) {
      char digits[24];
      CopyBounded(buffer, size, digits, static_cast<uint64_t>(FormatInt(n, digits)));
      return;
    }
  }
  if (std::isnan(x)) {
    CopyBounded(buffer, size, "nan", 3);
    return;
  }
  std::snprintf(buffer, size, "%g", x);
}

const char* FormatValue(Value v, char* buffer, uint64_t size) {
  // Without a buffer, numbers and most chars give "", while fixed words and texts owned by the
  // value are still returned.
  const bool room = buffer && size != 0;
  switch (v & 3) {
    case 1: {
      if (!room) return "";
      // A small int takes at most 19 digits and a sign, so 21 bytes hold it with its NUL and it
      // can be written directly.
      if (size > 20) {
        FormatInt(SmallIntOf(v), buffer);
        return buffer;
      }
      char digits[24];
      CopyBounded(buffer, size, digits, static_cast<uint64_t>(FormatInt(SmallIntOf(v), digits)));
      return buffer;
    }
    case 2:
      return v == VALUE_TRUE ? "true" : "false";
    case 3: {
      char text[5];
      if (Utf8Encode(ValueToChar(v), text) == 0) return "?";
      if (!room) return "";
      std::snprintf(buffer, size, "%s", text);
      return buffer;
    }
    default:
      break;
  }
  // Zero has the tag of a heap pointer and must be caught before the object is read.
  if (v == 0) return "null";
  const HeapObject* o = AsObject(v);
  const uint32_t t = o->type;
  if ((t & TYPE_ARRAY) && t < TYPE_FUNCTION) return "[array]";
  switch (t) {
    case TYPE_NIL:
      return "null";
    case TYPE_INT: {
      if (!room) return "";
      char digits[24];
      CopyBounded(buffer, size, digits, static_cast<uint64_t>(FormatInt(BoxedIntOf(o), digits)));
      return buffer;
    }
    case TYPE_FLOAT:
      if (!room) return "";
      FormatFloat(buffer, size, FloatOf(o));
      return buffer;
    case TYPE_STRING: {
      const char* text = StringText(o);
      // This is the string's own text, neither copied nor cut to size, so callers must use the
      // returned pointer and not their buffer.
      return text ? text : "";
    }
    case TYPE_OBJECT:
      return "[object]";
    case TYPE_EXCEPTION:
      return "[exception]";
    case TYPE_FUNCTION: {
      const FunctionObject* f = FunctionOf(v);
      if (f && IsString(f->name) && StringText(AsObject(f->name))) return StringText(AsObject(f->name));
      return "null";
    }
    default:
      return "[unknown]";
  }
}

const char* ValueToCString(Value v) { return FormatValue(v, ValueTextScratch, sizeof ValueTextScratch); }

void PrintValue(Value v) {
  // Checked before the increment, so returning here leaves the counter balanced. Sixty-four nested
  // calls run and the next one writes "...".
  if (g_print_depth >= MAX_PRINT_DEPTH) {
    WriteText("...");
    return;
  }
  // A null value prints nothing at all, whereas FormatValue gives "null".
  if (v == 0) return;
  g_print_depth++;
  if (g_vm_options->word & VM_OPTION_DETAIL) {
    std::printf("R:%d ", IsHeapValue(v) ? static_cast<int>(AsObject(v)->ref_count) : 1);
  }
  switch (v & 3) {
    case 1:
      std::printf("%lld", static_cast<long long>(SmallIntOf(v)));
      break;
    case 2:
      WriteText(v == VALUE_TRUE ? "true" : "false");
      break;
    case 3:
      WriteChar(ValueToChar(v));
      break;
    default:
      WriteHeapValue(v);
      break;
  }
  g_print_depth--;
}

void PrintArray(Value array) {
  if (!IsArray(array)) {
    WriteText("<not-an-array>");
    return;
  }
  const HeapObject* o = AsObject(array);
  const bool verbose = Verbose();
  if (verbose) std::printf(" R:%d ", static_cast<int>(o->ref_count));
  if (!o->payload) {
    WriteText("[]");
    return;
  }
  WriteText("[");
  for (uint32_t i = 0; i < o->length; i++) {
    if (i) WriteText(", ");
    // Packed int and float arrays hold raw numbers, not Values, so they are written directly and
    // never pass through PrintValue.
    if (o->flags & HEAP_INT_ITEMS) {
      std::printf("%lld", static_cast<long long>(ArrayInts(o)[i]));
    } else if (o->flags & HEAP_FLOAT_ITEMS) {
      WriteFloat(ArrayFloats(o)[i]);
    } else {
      const Value item = ArrayValues(o)[i];
      // Items that aren't heap values have no reference count; -12 is printed in its place.
      if (verbose) std::printf(" R:%d ", IsHeapValue(item) ? static_cast<int>(AsObject(item)->ref_count) : -12);
      PrintValue(item);
    }
  }
  WriteText("]");
}

void PrintObject(const PropertyMap* map) {
  if (!map || !map->entries) return;
  WriteText("{");
  bool first = true;
  for (uint32_t i = 0; i < map->used_entries; i++) {
    const MapEntry* e = &map->entries[i];
    // Removed entries keep their place in the entry array until a compaction, so they are skipped.
    // The separator therefore depends on a flag and not on i, as entry 0 may be a removed one.
    if (e->state != MAP_ENTRY_LIVE || !e->key || !e->value) continue;
    if (!first) WriteText(", ");
    first = false;
    PrintValue(e->key);
    WriteText(": ");
    PrintValue(e->value);
  }
  WriteText("}");
}

void DebugDumpValue(Value v) {
  if (v == 0) {
    WriteText("Value is NULL\n");
    return;
  }
  void* word = reinterpret_cast<void*>(v);
  switch (v & 3) {
    case 3:
      std::printf("DBG-VAL: [%p] type char. Value: %d\n", word, static_cast<int>(ValueToChar(v)));
      return;
    case 2:
      std::printf("DBG-VAL: [%p] type bool. Value: %s\n", word, v == VALUE_TRUE ? "true" : "false");
      return;
    case 1:
      // Small ints and heap values break out of the switch to share the PrintValue call and
      // newline below; chars and bools have already written a whole line and returned.
      std::printf("DBG-VAL: [%p] type int <boxed>. Value:", word);
      break;
    default: {
      const HeapObject* o = AsObject(v);
      std::printf("DBG-VAL: [%p] type %s. Refs %d Static %d. Alloc: %d Value:", word, ValueTypeName(v),
                  static_cast<int>(o->ref_count), static_cast<int>(o->flags & HEAP_STATIC),
                  (o->flags & HEAP_LIVE) ? 1 : 0);
      break;
    }
  }
  PrintValue(v);
  WriteText("\n");
}

}  // namespace kestro
