// The built-in Exception class: its static class cell, member names and
// method records, the script-visible methods (constructor, toString, Name,
// StackTraceString), the making of Exception instances and stack traces,
// and the printed reports of exceptions.
//
// The class cell, its name strings and its method records are process-wide
// static cells (never counted or freed). The class record behind the cell
// and its class id belong to one heap: when the current heap does not know
// the cell (a new VM, or a test's fresh heap), the record is rebuilt and
// the cell registered with that heap.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/layer_services.h"
#include "core/object.h"
#include "core/options.h"
#include "core/print.h"
#include "core/string.h"
#include "core/string_builder.h"

namespace kestro {


namespace {

// Both constant tables have this length and are paired by index in BuildClass, so a new code needs
// a name and a number at the same position. The 28 codes less code 13 give 27. A table left short
// would still compile, with a null name that InitStaticString would pass to strlen, or a code of
// 0.
constexpr uint32_t kConstantCount = 27;
constexpr uint32_t kTraceLineBytes = 256;     // 255 bytes and the NUL
constexpr uint32_t kToStringBytes = 320;      // 319 bytes and the NUL
constexpr uint64_t kStackTraceStringStart = 256;

// The class's constants in the order they are added and listed: codes
// 0..12, 14, then ModuleDenied (25), then 15..24, 26, 27. Code 13 has none.
const char* const kConstantNames[kConstantCount] = {
    "NullPtr",       "DivByZero",          "ModByZero",         "InvalidArguments", "OutOfBounds",
    "IOError",       "RuntimeError",       "InvalidState",      "OutOfMemory",      "InvalidMemoryAccess",
    "SizeLimit",     "GuardCheck",         "StackError",        "UnsafeOperation",  "ModuleDenied",
    "NestingError",  "IllegalInstruction", "ExecOutOfMemory",   "OutOfFibers",      "ConstAssign",
    "ChecksumError", "ClassNonStaticCall", "TypeMismatch",      "AssertionFailed",  "FieldUndeclared",
    "Cancelled",     "Interrupted",
};
// Entry i is the code of kConstantNames[i]. The two lists part from plain counting at index 13,
// which holds 14 (UnsafeOperation); index 14 holds 25 (ModuleDenied), and index 15 is back in step
// with 15 (NestingError).
const int32_t kConstantCodes[kConstantCount] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 25, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27,
};

// Indexes kFixedNames and g_fixed_name_cells alike, so the order here must match the strings
// below. FIXED_NAME_COUNT has to stay last, because it sizes both arrays.
enum FixedName : uint32_t {
  NAME_CLASS,
  NAME_CONSTRUCTOR,
  NAME_TO_STRING,
  NAME_NAME,
  NAME_STACK_TRACE_STRING,
  NAME_CODE,
  NAME_ERROR,
  NAME_STACK_TRACE,
  FIXED_NAME_COUNT,
};
const char* const kFixedNames[FIXED_NAME_COUNT] = {
    "Exception", "constructor", "toString", "Name", "StackTraceString", "Code", "Error", "StackTrace",
};

HeapObject g_fixed_name_cells[FIXED_NAME_COUNT];
HeapObject g_constant_name_cells[kConstantCount];
// Covers the name cells and the hashes below. It is not tied to a heap: a rebuilt class record
// reuses the same cells.
bool g_names_ready = false;

// These stay 0 until InitNames has run, so a function that looks up a member by hash must call
// InitNames first or be reachable only after the class was built.
uint64_t g_hash_to_string = 0;
uint64_t g_hash_name = 0;
uint64_t g_hash_stack_trace_string = 0;
uint64_t g_hash_code = 0;
uint64_t g_hash_error = 0;
uint64_t g_hash_stack_trace = 0;
uint64_t g_hash_exception = 0;

// The payload holds the address of the ClassObject record, and 0 means no record exists. The cell
// keeps its address when the record is replaced, so the class value is the same word for every
// heap.
HeapObject g_class_cell = {HEAP_STATIC, 0xFFFFFFFFu, TYPE_CLASS, 0, 0, 0};
// Set while the class record is being built: raises meanwhile make no
// Exception instance.
bool g_building_class = false;

// The text must outlive the cell, since a long name is pointed at and not copied. The hash is
// stored in aux at once, and BuildClass uses it as the member key of the constants.
void InitStaticString(HeapObject* cell, const char* text) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  cell->flags = HEAP_STATIC | HEAP_FROZEN;
  cell->ref_count = 0xFFFFFFFFu;
  cell->type = TYPE_STRING;
  cell->length = length;
  cell->aux = Xxh64(text, length, 0);
  cell->payload = 0;
  // A short text lives in the payload word itself. The payload was zeroed above, so the bytes
  // after a shorter text are 0.
  if (length <= STRING_INLINE_MAX) {
    cell->flags |= HEAP_INLINE;
    std::memcpy(&cell->payload, text, length);
  } else {
    cell->payload = reinterpret_cast<uint64_t>(text);
  }
}

void InitNames() {
  if (g_names_ready) return;
  for (uint32_t i = 0; i < FIXED_NAME_COUNT; i++) InitStaticString(&g_fixed_name_cells[i], kFixedNames[i]);
  for (uint32_t i = 0; i < kConstantCount; i++) InitStaticString(&g_constant_name_cells[i], kConstantNames[i]);
  g_hash_to_string = HashName("ToString");
  g_hash_name = HashName("Name");
  g_hash_stack_trace_string = HashName("StackTraceString");
  g_hash_code = HashName("Code");
  g_hash_error = HashName("Error");
  g_hash_stack_trace = HashName("StackTrace");
  g_hash_exception = HashName("Exception");
  g_names_ready = true;
}

Value NameCell(FixedName n) { return ObjectValue(&g_fixed_name_cells[n]); }

// ---- Field access on any receiver -------------------------------------------

// A member of an object-like value, borrowed; the zero word otherwise.
Value FieldOf(Value v, uint64_t hash) {
  // This check lets the script methods pass the zero word when they were called without a
  // receiver.
  if (!IsObjectLike(v)) return VALUE_NONE;
  return MemberGet(v, hash);
}

// The class name of an instance's class; "Exception" for anything else.
const char* ClassNameOf(Value receiver) {
  // Goes through the instance's own class id, so an instance of a subclass reports the subclass
  // name. The returned text belongs to the class and is not to be freed.
  if (IsInstance(receiver)) {
    Value cls = ClassById(InstanceClassId(AsObject(receiver)));
    if (IsClass(cls) && IsString(ClassOf(cls)->name)) return StringText(AsObject(ClassOf(cls)->name));
  }
  return "Exception";
}

// ---- The methods ---------------------------------------------------------------

Value ExceptionConstructor(Value* args, int32_t argc) {
  InitNames();
  // args[0] is the receiver and argc counts it, so the code is args[1] and the message args[2].
  if (argc < 1) return VALUE_NONE;
  const Value self = args[0];
  if (!IsInstance(self)) return VALUE_NONE;
  // A zero word counts as an argument not given, and the field then keeps the value it had.
  if (argc >= 2 && args[1] != VALUE_NONE) {
    // The arguments stay the caller's, so the field needs a reference of its own.
    RetainValue(args[1]);
    InstanceFieldSetByName(self, g_hash_code, UnshareValue(args[1]));
  }
  if (argc >= 3 && args[2] != VALUE_NONE) {
    RetainValue(args[2]);
    InstanceFieldSetByName(self, g_hash_error, UnshareValue(args[2]));
  }
  // Set whatever arguments came, so the trace shows where the exception was constructed, not where
  // it is later thrown.
  InstanceFieldSetByName(self, g_hash_stack_trace, CaptureStackTrace());
  // A call expression always leaves a value: super(code, message) as a
  // statement pops it.
  return NilValue();
}

// The constructor stores its arguments without checking their types, so both fields are tested
// here: a Code that is no int prints as 0 and an Error that is no string as empty text. Code 1
// with the message "bad" gives "Exception (code 1): bad". Longer text is cut to fit the buffer.
Value ExceptionToString(Value* args, int32_t argc) {
  InitNames();
  const Value self = argc >= 1 ? args[0] : VALUE_NONE;
  const Value code = FieldOf(self, g_hash_code);
  const Value error = FieldOf(self, g_hash_error);
  char text[kToStringBytes];
  std::snprintf(text, sizeof text, "%s (code %lld): %s", ClassNameOf(self),
                static_cast<long long>(IsInt(code) ? ValueToInt(code) : 0),
                IsString(error) ? StringText(AsObject(error)) : "");
  return MakeStringCopy(text);
}

// Needs no InitNames, because it looks up no member by hash.
Value ExceptionName(Value* args, int32_t argc) {
  return MakeStringCopy(ClassNameOf(argc >= 1 ? args[0] : VALUE_NONE));
}

Value ExceptionStackTraceString(Value* args, int32_t argc) {
  InitNames();
  const Value trace = FieldOf(argc >= 1 ? args[0] : VALUE_NONE, g_hash_stack_trace);
  // A script can get here with no trace, an empty one or an array whose items are not stored as
  // values; each yields the empty string.
  if (!IsArray(trace) || AsObject(trace)->length == 0 || ArrayHasRawItems(AsObject(trace))) {
    return MakeStringCopy("");
  }
  const HeapObject* items = AsObject(trace);
  StringBuilder sb;
  StringBuilderInit(&sb, kStackTraceStringStart);
  for (uint32_t i = 0; i < items->length; i++) {
    const Value line = ArrayValues(items)[i];
    if (!IsString(line)) continue;
    // Tests what has been written and not i, so skipped items leave no leading newline: nil, "a",
    // "b" becomes "a", a newline, "b".
    if (sb.length > 0) StringBuilderAppendChar(&sb, '\n');
    StringBuilderAppend(&sb, StringText(AsObject(line)), AsObject(line)->length);
  }
  // The string has to be made before the builder is freed, as it is read from the builder's
  // buffer. With no buffer the result is the empty string.
  Value result = sb.data ? MakeStringLazyHash(sb.data, static_cast<uint32_t>(sb.length)) : MakeStringCopy("");
  StringBuilderFree(&sb);
  return result;
}

// Lists the types of code and message only; the receiver is not among them, though the native
// function finds it in args[0].
const TypeSignature kConstructorSignature = {TYPE_NIL, {TYPE_INT, TYPE_STRING, 0, 0, 0, 0}, SIG_METHOD};
const TypeSignature kStringMethodSignature = {TYPE_STRING, {0, 0, 0, 0, 0, 0}, SIG_METHOD};

BuiltinDef g_constructor_def = {HEAP_STATIC, 0xFFFFFFFFu, TYPE_BUILTIN, 0, 2, 0, &ExceptionConstructor,
                                &kConstructorSignature};
BuiltinDef g_to_string_def = {HEAP_STATIC, 0xFFFFFFFFu, TYPE_BUILTIN, 0, 0, 0, &ExceptionToString,
                              &kStringMethodSignature};
BuiltinDef g_name_def = {HEAP_STATIC, 0xFFFFFFFFu, TYPE_BUILTIN, 0, 0, 0, &ExceptionName, &kStringMethodSignature};
BuiltinDef g_stack_trace_string_def = {HEAP_STATIC, 0xFFFFFFFFu, TYPE_BUILTIN, 0, 0, 0, &ExceptionStackTraceString,
                                       &kStringMethodSignature};

// The record starts with the same flags, reference count and type as a heap object, which lets its
// address serve as a value.
Value BuiltinValue(BuiltinDef* def) { return reinterpret_cast<Value>(def); }

// ---- Building the class ----------------------------------------------------------

bool ClassKnownToHeap() {
  if (!g_class_cell.payload) return false;
  const ClassObject* c = reinterpret_cast<const ClassObject*>(g_class_cell.payload);
  return c->class_id != 0 && ClassById(c->class_id) == ObjectValue(&g_class_cell);
}

// Frees a record left from another heap. Its member values are static
// cells and immediates, or values of a heap that is gone: none is released.
void DropStaleRecord() {
  ClassObject* old = reinterpret_cast<ClassObject*>(g_class_cell.payload);
  // Cleared before the frees, so the cell never points at freed memory.
  g_class_cell.payload = 0;
  if (!old) return;
  std::free(old->members);
  std::free(old->layout);
  std::free(old);
}

void BuildClass() {
  InitNames();
  DropStaleRecord();
  ClassObject* c = static_cast<ClassObject*>(AllocZeroed(sizeof(ClassObject)));
  // The payload is still 0 here, so ExceptionClass sees the failure and returns the zero word.
  if (!c) return;
  c->name = NameCell(NAME_CLASS);
  // Attached before registration and the member calls, because those receive only the cell and
  // reach the record through it.
  g_class_cell.payload = reinterpret_cast<uint64_t>(c);
  const Value cls = ObjectValue(&g_class_cell);
  // If no id is obtained, ClassKnownToHeap stays false, and the next request drops this record and
  // builds again.
  c->class_id = RegisterClassId(cls);

  ClassMemberSet(cls, CONSTRUCTOR_HASH, MEMBER_METHOD, BuiltinValue(&g_constructor_def), NameCell(NAME_CONSTRUCTOR));
  ClassMemberSet(cls, g_hash_to_string, MEMBER_METHOD, BuiltinValue(&g_to_string_def), NameCell(NAME_TO_STRING));
  ClassMemberSet(cls, g_hash_name, MEMBER_METHOD, BuiltinValue(&g_name_def), NameCell(NAME_NAME));
  ClassMemberSet(cls, g_hash_stack_trace_string, MEMBER_METHOD, BuiltinValue(&g_stack_trace_string_def),
                 NameCell(NAME_STACK_TRACE_STRING));
  for (uint32_t i = 0; i < kConstantCount; i++) {
    const Value key = ObjectValue(&g_constant_name_cells[i]);
    ClassMemberSet(cls, AsObject(key)->aux, MEMBER_CONSTANT, MakeInt(kConstantCodes[i]), key);
  }
  // The starting values of an instance's fields: code 0, no message, no trace.
  ClassMemberSet(cls, g_hash_code, MEMBER_FIELD, MakeInt(0), NameCell(NAME_CODE));
  ClassMemberSet(cls, g_hash_error, MEMBER_FIELD, NilValue(), NameCell(NAME_ERROR));
  ClassMemberSet(cls, g_hash_stack_trace, MEMBER_FIELD, NilValue(), NameCell(NAME_STACK_TRACE));
}

// ---- Stack traces ---------------------------------------------------------------

Value TraceLine(const CallFrame* frame) {
  // Must live until the text is formatted, since name may point into it. The frame's own name is
  // preferred, then the chunk's global function name, then "<anon>".
  char name_buffer[kTraceLineBytes];
  const char* name = frame->function_name;
  if (!name) name = ChunkGlobalFunctionName(frame->chunk, name_buffer, sizeof name_buffer);
  if (!name) name = "<anon>";
  const char* file = ChunkSourceName(frame->chunk);
  const int ip = static_cast<int>(frame->ip);
  const int line = static_cast<int>(frame->line);
  char text[kTraceLineBytes];
  // Without a source name the parentheses are left out: "at run [ip=12, line=3]" instead of "at
  // run (a) [ip=12, line=3]".
  if (file) {
    std::snprintf(text, sizeof text, "at %s (%s) [ip=%d, line=%d]", name, file, ip, line);
  } else {
    std::snprintf(text, sizeof text, "at %s [ip=%d, line=%d]", name, ip, line);
  }
  return MakeStringCopy(text);
}

}  // namespace

// ---- Public ----------------------------------------------------------------------

Value ExceptionClass() {
  if (!g_heap) return VALUE_NONE;
  if (!ClassKnownToHeap()) {
    // A failed allocation during the build raises, and the raise asks for this class again.
    // Without this test the nested call would start another build, which could fail the same way
    // without end.
    if (g_building_class) return VALUE_NONE;
    g_building_class = true;
    BuildClass();
    g_building_class = false;
    // BuildClass returns no status; asking again is how a failed allocation or registration is
    // noticed.
    if (!ClassKnownToHeap()) return VALUE_NONE;
  }
  return ObjectValue(&g_class_cell);
}

void InitExceptionClass() {
  const Value cls = ExceptionClass();
  if (!cls || !GlobalEnvironment) return;
  // The hash is set by now: a class value exists only after BuildClass, which runs InitNames.
  // NewException relies on the same order.
  DefineVariable(GlobalEnvironment, g_hash_exception, cls);
}

// Fills the fields directly and does not run the script-visible constructor.
Value NewException(int32_t code, const char* message) {
  const Value cls = ExceptionClass();
  if (!cls) return VALUE_NONE;
  const Value exception = NewInstance(cls);
  if (!IsInstance(exception)) return VALUE_NONE;
  InstanceFieldSetByName(exception, g_hash_code, MakeInt(code));
  InstanceFieldSetByName(exception, g_hash_error, message ? MakeStringCopy(message) : NilValue());
  InstanceFieldSetByName(exception, g_hash_stack_trace, CaptureStackTrace());
  return exception;
}

Value CaptureStackTrace() {
  const Fiber* fiber = g_current_fiber;
  if (!fiber) return NilValue();
  // A fiber without frames gives an empty array, while having no fiber at all gives nil.
  const int32_t count = fiber->frames && fiber->frame_count > 0 ? fiber->frame_count : 0;
  Value trace = NewArray(static_cast<uint32_t>(count));
  if (!IsArray(trace)) return trace;
  // Frames lie in separate blocks, the first holding a single frame, so they must be reached
  // through FrameAt and not by stepping from fiber->frames.
  for (int32_t i = 0; i < count; i++) ArrayAppend(trace, TraceLine(FrameAt(fiber, i)), 0);
  return trace;
}

bool ExceptionCodeOf(Value exception, int64_t* code) {
  InitNames();
  const Value field = FieldOf(exception, g_hash_code);
  // Leaves *code untouched on failure, so callers set their own default beforehand.
  if (!IsInt(field)) return false;
  *code = ValueToInt(field);
  return true;
}

int32_t UnhandledExitStatus(int64_t code) {
  // For example 4 stays 4, while 0, -1 and 256 become 6; a system that keeps the low eight bits
  // would turn 256 into 0, which reads as success.
  return code >= 1 && code <= 255 ? static_cast<int32_t>(code) : UNHANDLED_FALLBACK_STATUS;
}

void PrintStackTraceLines(Value exception) {
  InitNames();
  const Value trace = FieldOf(exception, g_hash_stack_trace);
  const bool usable = IsArray(trace) && !ArrayHasRawItems(AsObject(trace));
  const uint32_t depth = usable ? AsObject(trace)->length : 0;
  std::printf("Stack trace (depth: %d):\n", static_cast<int>(depth));
  for (uint32_t i = 0; i < depth; i++) {
    char buffer[kTraceLineBytes];
    // Items that are no strings are formatted and printed too, whereas ExceptionStackTraceString
    // skips them.
    std::printf("  %s\n", FormatValue(ArrayValues(AsObject(trace))[i], buffer, sizeof buffer));
  }
}

void PrintException(Value exception) {
  if (exception == VALUE_NONE) return;
  InitNames();
  int64_t code = 0;
  // The result can be ignored: without an int Code, the 0 set above is printed.
  // ReportUnhandledException prints -1 in that case.
  ExceptionCodeOf(exception, &code);
  const Value error = FieldOf(exception, g_hash_error);
  char buffer[VALUE_TEXT_SCRATCH_BYTES];
  std::printf("Exception (code %lld): %s\n", static_cast<long long>(code), FormatValue(error, buffer, sizeof buffer));
}

void ReportUnhandledException() {
  InitNames();
  Fiber* fiber = g_current_fiber;
  // Borrowed from the fiber, so everything needed from it is printed or copied into locals before
  // the fiber is unwound.
  const Value exception = fiber ? fiber->pending_exception : VALUE_NONE;
  int64_t code = 0;
  bool has_code = false;
  if (exception) {
    has_code = ExceptionCodeOf(exception, &code);
    const Value error = FieldOf(exception, g_hash_error);
    std::printf("Unhandled exception (code %lld): %s\n", static_cast<long long>(has_code ? code : -1),
                IsString(error) ? StringText(AsObject(error)) : "<no message>");
    PrintStackTraceLines(exception);
  } else {
    std::printf("Unhandled exception in fiber %u\n", fiber ? fiber->id : 0u);
  }
  // Comes before the unwinding, while the frames the debugger is given still exist. TopFrame
  // accepts a null fiber, and with no frame the stop is skipped.
  if ((g_vm_options->word & VM_OPTION_DEBUG) && TopFrame(fiber)) DebuggerPostMortem(TopFrame(fiber), exception);
  UnwindCurrentFiber();
  const int32_t status = has_code ? UnhandledExitStatus(code) : UNHANDLED_FALLBACK_STATUS;
  // ExitVm does not return, so the lines below run in host mode only.
  if (!HostMode) ExitVm(status);
  // Keeps the first failure. A status is never 0 here, so 0 reliably means that nothing was
  // reported yet.
  if (g_unhandled_exit_status == 0) g_unhandled_exit_status = status;
  if (fiber) fiber->state = FIBER_FINISHED;
}

}  // namespace kestro
