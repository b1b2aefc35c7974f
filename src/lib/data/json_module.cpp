// The Json module's table (14 entries in bytecode order) and the entries
// built directly on the reader and the writer: Parse, IsValid, ParseLines,
// Deserialize, Stringify, Canonicalize and StringifyLines.
#include "lib/data/json_module.h"

#include <cstring>

#include "core/array.h"
#include "core/class.h"
#include "core/error.h"
#include "core/property_map.h"
#include "core/string.h"
#include "lib/data/json_reader.h"
#include "lib/data/json_writer.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// Reads a whole string argument as one document; the null word on any
// failure, with *node_limit telling a node-limit failure.
Value ReadDocumentArgument(Value text, bool* node_limit) {
  *node_limit = false;
  // A value that is not a string fails with the flag still false, so Parse answers nil for it and
  // raises nothing.
  if (!IsString(text)) return 0;
  const HeapObject* o = AsObject(text);
  // The cursor holds a pointer to this cache, so the cache is set up before the cursor and freed
  // after it.
  JsonKeyCache keys;
  JsonKeyCacheInit(&keys);
  JsonCursor c;
  JsonCursorInit(&c, StringText(o), o->length, &keys);
  Value v = JsonReadDocument(&c);
  *node_limit = c.node_limit;
  JsonCursorFree(&c);
  JsonKeyCacheFree(&keys);
  return v;
}

// Malformed text gives a plain nil; only a document over the node limit also raises an exception.
Value JsonParse(Value* args, int32_t) {
  bool node_limit;
  Value v = ReadDocumentArgument(args[0], &node_limit);
  if (v) return v;
  if (node_limit) RaiseException(ERR_RUNTIME, "Json.Parse: input exceeds the maximum node count (MAX_JSON_NODES)");
  return NilValue();
}

// Unlike Parse, this raises nothing for the node limit: such a document just counts as not valid.
Value JsonIsValid(Value* args, int32_t) {
  bool node_limit;
  Value v = ReadDocumentArgument(args[0], &node_limit);
  // The document is built in full only to be dropped. The test below looks at the word itself,
  // never at the released object.
  ReleaseValue(v);
  return MakeBool(v != 0);
}

inline bool IsBlankByte(char ch) { return ch == ' ' || ch == '\t'; }

// All or nothing: one line that fails to parse discards the results so far and gives nil, while
// empty text gives an empty array. For "{}\r\n\n[1]" the first line is cut to "{}", the empty
// second line is skipped, and the last one needs no newline, so the result has two elements.
Value JsonParseLines(Value* args, int32_t) {
  if (!IsString(args[0])) return NilValue();
  const HeapObject* o = AsObject(args[0]);
  const char* p = StringText(o);
  const char* end = p + o->length;
  Value result = NewArray(0);
  if (!IsArray(result)) return NilValue();
  // One key cache serves every line, while each line gets a cursor of its own.
  JsonKeyCache keys;
  JsonKeyCacheInit(&keys);
  bool ok = true;
  while (ok && p < end) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    // Taken before line_end is trimmed, so dropping a carriage return does not shift the start of
    // the next line.
    const char* next = line_end ? line_end + 1 : end;
    if (!line_end) line_end = end;
    // The line_end > p test keeps an empty first line from reading the byte before the text.
    if (line_end > p && line_end[-1] == '\r') line_end--;
    const char* q = p;
    while (q < line_end && IsBlankByte(*q)) q++;
    if (q < line_end) {
      JsonCursor c;
      JsonCursorInit(&c, p, static_cast<uint64_t>(line_end - p), &keys);
      Value v = JsonReadDocument(&c);
      JsonCursorFree(&c);
      // The length shows whether the append took the value. If it did not grow, the reference is
      // still held here and must be released.
      const uint32_t before = AsObject(result)->length;
      if (v) ArrayAppend(result, v, 0);
      if (!v || AsObject(result)->length == before) {
        ReleaseValue(v);
        ok = false;
      }
    }
    p = next;
  }
  JsonKeyCacheFree(&keys);
  if (ok) return result;
  ReleaseValue(result);
  return NilValue();
}

// One instance of the class with the object's members in its fields; an
// int member of a field whose default is a float becomes a float.
Value InstanceFromObject(Value class_value, Value object) {
  // Goes through the fields of the class, not the members of the object, so members without a
  // matching field are ignored and fields without a member stay as NewInstance left them. Nested
  // objects are stored as plain objects.
  Value instance = NewInstance(class_value);
  if (!IsInstance(instance)) return 0;
  // The loop reads layout and layout_count, so the layout has to be final before it starts.
  ClassFinalizeLayout(class_value);
  const ClassObject* c = ClassOf(class_value);
  const PropertyMap* map = reinterpret_cast<const PropertyMap*>(AsObject(object)->payload);
  for (uint32_t i = 0; i < c->layout_count; i++) {
    const ClassMember* e = &c->layout[i];
    if (e->kind != MEMBER_FIELD) continue;
    Value member = MapGet(map, e->name_hash);
    if (!member) continue;
    // With a field default of 0.0, the member 3 is stored as 3.0.
    if (IsInt(member) && IsFloat(e->value)) {
      member = MakeFloat(static_cast<double>(ValueToInt(member)));
    } else {
      // The map only lends the member. The instance needs its own reference because
      // JsonDeserialize releases the document afterwards.
      RetainValue(member);
    }
    InstanceFieldSetByIndex(instance, e->slot, member);
  }
  return instance;
}

// An object gives one instance and an array of objects gives an array of instances; any other
// document gives nil. Going over the node limit also gives nil here, without an exception.
Value JsonDeserialize(Value* args, int32_t) {
  Value class_value = args[1];
  if (!IsClass(class_value)) return NilValue();
  bool node_limit;
  Value doc = ReadDocumentArgument(args[0], &node_limit);
  if (!doc) return NilValue();
  Value result = 0;
  if (IsObject(doc)) {
    result = InstanceFromObject(class_value, doc);
  } else if (IsArray(doc)) {
    const HeapObject* items = AsObject(doc);
    // Every element is checked before the first instance is made, so a mixed array such as [{}, 1]
    // builds nothing. An empty array passes and gives an empty result.
    bool all_objects = true;
    for (uint32_t i = 0; i < items->length && all_objects; i++) all_objects = IsObject(ArrayValues(items)[i]);
    result = all_objects ? NewArray(items->length) : 0;
    for (uint32_t i = 0; result && i < items->length; i++) {
      Value instance = InstanceFromObject(class_value, ArrayValues(items)[i]);
      const uint32_t before = AsObject(result)->length;
      if (instance) ArrayAppend(result, instance, 0);
      // One failed element drops the whole result, and the null word in result then ends the loop.
      if (!instance || AsObject(result)->length == before) {
        ReleaseValue(instance);
        ReleaseValue(result);
        result = 0;
      }
    }
  }
  ReleaseValue(doc);
  return result ? result : NilValue();
}

Value WriteOne(Value v, bool pretty, bool canonical, const char* entry) {
  JsonWriter w;
  JsonWriterInit(&w, pretty, canonical);
  JsonWriteValue(&w, v, 0, 0);
  return JsonWriterFinish(&w, entry, "value");
}

Value JsonStringify(Value* args, int32_t argc) {
  // Only true or a non-zero int turns on pretty output. The number is not passed on: 2 and 4 have
  // the same effect, and 0 means compact.
  const bool pretty = argc >= 2 && (args[1] == VALUE_TRUE || (IsInt(args[1]) && ValueToInt(args[1]) != 0));
  return WriteOne(args[0], pretty, false, "Json.Stringify");
}

Value JsonCanonicalize(Value* args, int32_t) { return WriteOne(args[0], false, true, "Json.Canonicalize"); }

// The newline goes before each element except the first, so [1, 2] becomes "1\n2" with none at the
// end. All elements share one writer, and its first error stops the loop.
Value JsonStringifyLines(Value* args, int32_t) {
  Value array = args[0];
  if (!IsArray(array)) return NilValue();
  JsonWriter w;
  JsonWriterInit(&w, false, false);
  for (uint32_t i = 0; i < AsObject(array)->length && !w.error; i++) {
    if (i) JsonWriterPut(&w, "\n", 1);
    // Hands over a new reference, released once the element is written.
    Value item = ArrayGetElement(array, i);
    JsonWriteValue(&w, item, 0, 0);
    ReleaseValue(item);
  }
  return JsonWriterFinish(&w, "Json.StringifyLines", "element");
}

constexpr uint32_t ANY = TYPE_ANY;
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t B = TYPE_BOOL;
constexpr uint32_t A = TYPE_ARRAY;

// In these names the result type stands before the underscore and the arguments after it; IB is
// one argument that may be an int or a bool.
constexpr TypeSignature kAny_S = {ANY, {S}, 0};
constexpr TypeSignature kS_AnyIB = {S, {ANY, TYPE_INT | B}, 0};
constexpr TypeSignature kAny_SS = {ANY, {S, S}, 0};
constexpr TypeSignature kAny_SAny = {ANY, {S, ANY}, 0};
constexpr TypeSignature kB_SAny = {B, {S, ANY}, 0};
constexpr TypeSignature kB_S = {B, {S}, 0};
constexpr TypeSignature kB_AnySAny = {B, {ANY, S, ANY}, 0};
constexpr TypeSignature kB_AnyS = {B, {ANY, S}, 0};
constexpr TypeSignature kA_S = {A, {S}, 0};
constexpr TypeSignature kS_A = {S, {A}, 0};
constexpr TypeSignature kS_Any = {S, {ANY}, 0};
constexpr TypeSignature kAny_SC = {ANY, {S, TYPE_CLASS}, 0};
constexpr TypeSignature kB_AnyAny = {B, {ANY, ANY}, 0};
constexpr TypeSignature kAny_AnyAny = {ANY, {ANY, ANY}, 0};

// Set, Remove and Merge change their target in place and go without this flag, as do Deserialize
// and Diff.
constexpr uint32_t PURE = BUILTIN_JIT_PURE;

// The two numbers are the required and the optional argument counts: Stringify has 1 and 1, which
// is why it checks argc before reading args[1]. Bytecode refers to entries by position, so moving
// one changes what existing bytecode calls.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(JsonParse, 1, 0, PURE, &kAny_S),               // 0
    BuiltinFunctionEntry(JsonStringify, 1, 1, PURE, &kS_AnyIB),         // 1
    BuiltinFunctionEntry(JsonFastSelect, 2, 0, PURE, &kAny_SS),         // 2
    BuiltinFunctionEntry(JsonFind, 2, 0, PURE, &kAny_SAny),             // 3
    BuiltinFunctionEntry(JsonExists, 2, 0, PURE, &kB_SAny),             // 4
    BuiltinFunctionEntry(JsonIsValid, 1, 0, PURE, &kB_S),               // 5
    BuiltinFunctionEntry(JsonSet, 3, 0, 0, &kB_AnySAny),                // 6
    BuiltinFunctionEntry(JsonRemove, 2, 0, 0, &kB_AnyS),                // 7
    BuiltinFunctionEntry(JsonParseLines, 1, 0, PURE, &kA_S),            // 8
    BuiltinFunctionEntry(JsonStringifyLines, 1, 0, PURE, &kS_A),        // 9
    BuiltinFunctionEntry(JsonCanonicalize, 1, 0, PURE, &kS_Any),        // 10
    BuiltinFunctionEntry(JsonDeserialize, 2, 0, 0, &kAny_SC),           // 11
    BuiltinFunctionEntry(JsonMerge, 2, 0, 0, &kB_AnyAny),               // 12
    BuiltinFunctionEntry(JsonDiffEntry, 2, 0, 0, &kAny_AnyAny),         // 13
};

// Runs parallel to kEntries: the name at each index belongs to the entry at that index.
constexpr const char* kNames[] = {
    "Parse",      "Stringify",      "FastSelect",   "Find",        "Exists", "IsValid", "Set",
    "Remove",     "ParseLines",     "StringifyLines", "Canonicalize", "Deserialize", "Merge", "Diff",
};
// These catch a missing or extra row, but not two rows in a different order. The count in
// JsonModule has to change with them.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 14);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 14);

}  // namespace

const BuiltinModule JsonModule = {"Json", kEntries, kNames, 14};

}  // namespace kestro
