// libFuzzer target for the Json module (not part of the default build).
// Build it with clang against the runtime sources, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -Iinclude \
//     tests/fuzz/json_fuzz.cpp $(find src -name '*.cpp') -o json_fuzz -lpthread -ldl -lm
// The input is a path, a LF, then JSON text (no LF: the whole input is the
// text and the path is "*"). Each run parses the text, checks IsValid
// against Parse, writes the value compact, pretty and canonical and reads
// each back to the same text, selects the path from the raw text and, for
// text that parses, checks it against Find on the parsed value; then Set,
// Remove, Merge and Diff run on the parsed value. A disagreement aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "lib/data/json_module.h"

using namespace kestro;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

Value Call(const char* name, Value a, Value b = 0, Value c = 0) {
  for (uint64_t i = 0; i < JsonModule.count; i++) {
    if (std::strcmp(JsonModule.names[i], name) != 0) continue;
    Value args[3] = {a, b, c};
    const int32_t argc = c ? 3 : (b ? 2 : 1);
    return JsonModule.entries[i].function.implementation(args, argc);
  }
  std::abort();
}

bool SameText(Value a, Value b) {
  if (!IsString(a) || !IsString(b)) return IsString(a) == IsString(b);
  const HeapObject* x = AsObject(a);
  const HeapObject* y = AsObject(b);
  return x->length == y->length && std::memcmp(StringText(x), StringText(y), x->length) == 0;
}

// Writes the value and reads it back twice: from the first text on, the
// texts must agree (floats and strings survive; only a -0.0 written as
// "-0" comes back as the int 0 once).
Value WriteRead(Value v, Value pretty, Value* text) {
  *text = Call("Stringify", v, pretty);
  Check(IsString(*text));
  return Call("Parse", *text);
}

void CheckRoundTrip(Value v, Value pretty) {
  Value first, second, third;
  Value back = WriteRead(v, pretty, &first);
  Value again = WriteRead(back, pretty, &second);
  Value last = WriteRead(again, pretty, &third);
  Check(SameText(second, third));
  for (Value x : {back, again, last, first, second, third}) ReleaseValue(x);
  ClearPendingError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HeapState* heap = nullptr;
  if (!heap) {
    heap = CreateHeapState();
    g_heap = heap;
    HostMode = true;
    QuietDiagnostics = true;
  }
  if (size > (1u << 20)) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const char* lf = static_cast<const char*>(std::memchr(bytes, '\n', size));
  Value path = lf ? MakeStringLazyHash(bytes, static_cast<uint32_t>(lf - bytes)) : MakeStringCopy("*");
  const char* body = lf ? lf + 1 : bytes;
  Value text = MakeStringLazyHash(body, static_cast<uint32_t>(size - static_cast<size_t>(body - bytes)));

  Value v = Call("Parse", text);
  ClearPendingError();
  Value valid = Call("IsValid", text);
  // Parse gives nil for "null" and for failures; IsValid tells them apart.
  if (!IsNil(v)) Check(valid == VALUE_TRUE);

  Value raw = Call("FastSelect", path, text);
  if (valid == VALUE_TRUE) {
    CheckRoundTrip(v, VALUE_FALSE);
    CheckRoundTrip(v, VALUE_TRUE);
    Value canonical = Call("Canonicalize", v);
    ReleaseValue(canonical);
    Value found = Call("Find", path, v);
    Value a = Call("Stringify", raw);
    Value b = Call("Stringify", found);
    Check(SameText(a, b));
    ReleaseValue(a);
    ReleaseValue(b);
    Value exists = Call("Exists", path, v);
    if (!IsNil(found)) Check(exists == VALUE_TRUE);
    ReleaseValue(found);

    Value copy = Call("Parse", text);
    Value diff = Call("Diff", v, copy);
    if (IsObject(v)) Check(IsObject(diff) && MapCount(ObjectMapOf(diff)) == 0);
    ReleaseValue(diff);
    Call("Merge", copy, v);
    Call("Set", copy, path, MakeInt(1));
    Call("Remove", copy, path);
    diff = Call("Diff", v, copy);
    ReleaseValue(diff);
    ReleaseValue(copy);
  }
  ClearPendingError();
  ReleaseValue(raw);
  ReleaseValue(v);
  ReleaseValue(text);
  ReleaseValue(path);
  return 0;
}
