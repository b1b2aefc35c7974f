// The Debug module's entries and table. Everything prints on the standard
// output with plain stdio writes, not through the log sink.
#include "lib/system/debug_module.h"

#include <cstdio>

#include "core/compare.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/heap.h"
#include "core/options.h"
#include "core/print.h"
#include "core/value_stack.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// The result can be null, so both users, the assertion report and Here, test it before they read
// its line or chunk.
const CallFrame* RunningTopFrame() { return TopFrame(g_current_fiber); }

// The type number the assertion report shows: a heap value's type word
// (every array as TYPE_ARRAY), an immediate's kind.
int32_t ReportTypeNumber(Value v) {
  // The zero word is answered with -1 before ValueKind is asked about it.
  if (v == 0) return -1;
  return static_cast<int32_t>(ValueKind(v));
}

// Gives one line of the report: the padded label, the type number in brackets, then the value as
// PrintValue writes it.
void PrintReportValue(const char* label, Value v) {
  std::printf("  %s(%d): ", label, ReportTypeNumber(v));
  PrintValue(v);
  std::printf("\n");
}

// Prints the report of a failed assertion and fails: the process ends with
// status 3, or under a host error 6 is raised. The result is nil.
Value FailAssertion(const Value* values, const char* const* labels, int32_t count, const Value* message) {
  std::printf("\xE2\x9D\x8C Assertion failed");
  const CallFrame* top = RunningTopFrame();
  // A frame whose line is 0 counts as having no known line, so the heading then ends at the colon
  // without a number.
  if (top && top->line >= 1) {
    std::printf(" on line %u:\n", top->line);
  } else {
    std::printf(":\n");
  }
  for (int32_t i = 0; i < count; i++) PrintReportValue(labels[i], values[i]);
  TextArg text;
  // The message is optional: a null pointer means the caller passed none, and a value that is not
  // a string is left out of the report without an error.
  if (message && StringBytes(*message, &text)) {
    std::printf("  Message: ");
    // Written by length rather than with %s, so a NUL inside the message does not cut it short.
    std::fwrite(text.bytes, 1, text.length, stdout);
    std::printf("\n");
  }
  Value trace = CaptureStackTrace();
  if (IsArray(trace)) {
    PrintArray(trace);
  } else {
    std::printf("<not-an-array>");
  }
  // The trace belongs to this function, so it is released on both paths, before the process may
  // end or the exception is raised.
  ReleaseValue(trace);
  if (!HostMode) {
    // The report may still sit in the stdio buffer, so it is flushed before the process ends.
    std::fflush(stdout);
    ExitVm(3);
  }
  RaiseException(ERR_RUNTIME, "assertion failed");
  return NilValue();
}

Value DebugStack(Value*, int32_t) {
  StackDump();
  return NilValue();
}

// Walks the slab list twice: first one usage line for each slab, then the live cells slab by slab.
// Both passes number slabs from 0 in list order, so the numbers match. Prints nothing when there
// is no heap.
Value DebugPool(Value*, int32_t) {
  const HeapState* h = g_heap;
  if (!h) return NilValue();
  int32_t n = 0;
  for (const Slab* s = h->slab_list; s; s = s->next, n++)
    std::printf("Slab %d: capacity=%u, used=%u, free=%u\n", n, s->capacity, s->used, s->capacity - s->used);
  n = 0;
  for (const Slab* s = h->slab_list; s; s = s->next, n++) {
    std::printf("Slab %d: ", n);
    // Cells from high_water on are not looked at; the capacity test also keeps the index inside
    // the slab.
    for (uint32_t i = 0; i < s->high_water && i < s->capacity; i++) {
      // One bit per cell in 64-bit words, where a set bit means free: cell 70 is bit 6 of word 1.
      if ((s->bitmap[i / 64] >> (i % 64)) & 1) continue;  // free
      const HeapObject* cell = &s->cells[i];
      if (cell->flags & HEAP_QUEUED) continue;
      // A nil-typed cell that nobody references holds no value to show, even though its bit does
      // not say free.
      if (cell->type == TYPE_NIL && cell->ref_count == 0) continue;
      DebugDumpValue(ObjectValue(cell));
    }
  }
  return NilValue();
}

// Turns the detail option on for this one dump by changing the shared option word, then puts the
// saved word back so that later printing is not affected.
Value DebugValue(Value* args, int32_t) {
  const uint16_t saved = g_vm_options->word;
  g_vm_options->word = static_cast<uint16_t>(saved | VM_OPTION_DETAIL);
  DebugDumpValue(args[0]);
  g_vm_options->word = saved;
  return NilValue();
}

Value DebugAssert(Value* args, int32_t argc) {
  if (CompareValues(args[0], args[1], 0)) return MakeBool(true);
  // Both labels are padded to six characters so that the two values line up in the report.
  static const char* const kLabels[] = {"Left  ", "Right "};
  return FailAssertion(args, kLabels, 2, argc > 2 ? &args[2] : nullptr);
}

Value DebugAssertTrue(Value* args, int32_t argc) {
  if (IsTruthy(args[0])) return MakeBool(true);
  static const char* const kLabels[] = {"Condition "};
  return FailAssertion(args, kLabels, 1, argc > 1 ? &args[1] : nullptr);
}

Value DebugStackPtr(Value*, int32_t) { return MakeInt(g_value_stack.count); }

// Gives one less than the stored count, so a ref_count of 3 is reported as 2. Immediates have no
// count and give -1.
Value DebugRefs(Value* args, int32_t) {
  if (!IsHeapValue(args[0])) return MakeInt(-1);
  return MakeInt(static_cast<uint32_t>(AsObject(args[0])->ref_count - 1));
}

Value DebugGuardAddress(Value* args, int32_t) {
  if (g_heap) g_heap->watch_address = static_cast<uint64_t>(ValueToInt(args[0]));
  return NilValue();
}

// Prints one line such as "[Here] init | main:12 in run" for the label "init". Without a string
// label the part up to the bar is left out, and a frame without a chunk is reported as no active
// frame.
Value DebugHere(Value* args, int32_t argc) {
  std::printf("[Here] ");
  TextArg label;
  if (argc > 0 && StringBytes(args[0], &label)) {
    std::fwrite(label.bytes, 1, label.length, stdout);
    std::printf(" | ");
  }
  const CallFrame* top = RunningTopFrame();
  if (top && top->chunk) {
    const char* source = ChunkSourceName(top->chunk);
    std::printf("%s:%u in %s\n", source ? source : "", top->line,
                top->function_name ? top->function_name : "<anon>");
  } else {
    std::printf("<no active frame>\n");
  }
  return NilValue();
}

constexpr uint32_t A = TYPE_ANY;
constexpr TypeSignature kN_N = {TYPE_NIL, {}, 0};
constexpr TypeSignature kN_A = {TYPE_NIL, {A}, 0};
constexpr TypeSignature kN_Label = {TYPE_NIL, {0}, 0};
constexpr TypeSignature kB_AAS = {TYPE_BOOL, {A, A, 0}, 0};
constexpr TypeSignature kB_AS = {TYPE_BOOL, {A, 0}, 0};
constexpr TypeSignature kI_N = {TYPE_INT, {}, 0};
constexpr TypeSignature kI_A = {TYPE_INT, {A}, 0};
constexpr TypeSignature kN_I = {TYPE_NIL, {TYPE_INT}, 0};

// The numbers after each function are its required and optional argument counts. The functions
// rely on them: Assert reads args[0] and args[1] unchecked and tests argc only for the message.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(DebugStack, 0, 0, 0, &kN_N),         // 0
    BuiltinFunctionEntry(DebugPool, 0, 0, 0, &kN_N),          // 1
    BuiltinFunctionEntry(DebugValue, 1, 0, 0, &kN_A),         // 2
    BuiltinFunctionEntry(DebugAssert, 2, 1, 0, &kB_AAS),      // 3
    BuiltinFunctionEntry(DebugAssertTrue, 1, 1, 0, &kB_AS),   // 4
    BuiltinFunctionEntry(DebugStackPtr, 0, 0, 0, &kI_N),      // 5
    BuiltinFunctionEntry(DebugRefs, 1, 0, 0, &kI_A),          // 6
    BuiltinFunctionEntry(DebugGuardAddress, 1, 0, 0, &kN_I),  // 7
    BuiltinFunctionEntry(DebugHere, 0, 1, 0, &kN_Label),          // 8
};
// Names pair with kEntries by position, so both lists must be changed together. The assertions
// below check the lengths, not the order.
constexpr const char* kNames[] = {"Stack", "Pool", "Value", "Assert", "AssertTrue",
                                  "StackPtr", "Refs", "GuardAddress", "Here"};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 9);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 9);

}  // namespace

const BuiltinModule DebugModule = {"Debug", kEntries, kNames, 9};

}  // namespace kestro
