// Tests of raising: the code table raised and caught on a fiber, replacing
// a pending exception, capture mode per thread, the no-fiber slot, the
// messages of the value and index helpers, stack traces, unwinding, and the
// reports and exit statuses of unhandled exceptions (in child processes).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/chunk.h"
#include "core/array.h"
#include "core/class.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/options.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "support/child_process.h"
#include "support/heap_fixture.h"
#include "vm/scheduler.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kestro {
namespace {

// A child that ends the process through ExitVm leaves the heap's cells to
// the VM's shutdown, which these children do not have: what they allocate
// is not a leak.
void IgnoreLeaksOfThisChild() {
#if defined(__SANITIZE_ADDRESS__)
  // Nothing turns the checks back on, so this is for a child that is about to end, not for the
  // test process, where it would hide real leaks.
  __lsan_disable();
#endif
}

// Sizes the chunk and name tables as well as the frame limit handed to the fiber. A larger value
// needs more entries in kFrameNames, or the added frames get null names.
constexpr int kMaxFrames = 8;

// A fresh heap and, on demand, a running fiber with frames over chunks of
// its own and a value stack installed as the current one.
class RaiseTest : public test::HeapTest {
 protected:
  // The base fixture goes first; then the process-wide settings these tests change are saved, so
  // that TearDown can hand them back to the next test.
  void SetUp() override {
    HeapTest::SetUp();
    saved_quiet_ = QuietDiagnostics;
    QuietDiagnostics = true;
    saved_stack_ = g_value_stack;
    saved_options_ = g_vm_options->word;
  }
  // The order matters. The pending exception and the frames hold heap cells, so they are released
  // while the heap is still up, and before the saved value stack returns, since unwinding empties
  // the stack installed by InstallFiber. The frame store is freed only once no fiber is current.
  void TearDown() override {
    if (fiber_) {
      ClearPendingError();
      UnwindCurrentFiber();
      g_current_fiber = nullptr;
      FreeFrameStore(fiber_);
      std::free(fiber_);
      fiber_ = nullptr;
    }
    // Goes over the whole table, so slots that InstallFiber did not fill are passed as null.
    for (int i = 0; i < kMaxFrames; i++) FreeChunk(chunks_[i]);
    g_value_stack = saved_stack_;
    g_vm_options->word = saved_options_;
    QuietDiagnostics = saved_quiet_;
    // Set to a fixed value, not to a saved one: a test that turned host mode off must not leave it
    // off, because later raises without a handler would then end the whole test process.
    HostMode = true;
    HeapTest::TearDown();
  }

  // The running fiber with `frames` frames: frame i runs chunk i at
  // ip 10 * i + 1, line 100 + i, named "f<i>", from the file "main.ks".
  Fiber* InstallFiber(int frames) {
    // Zeroed memory gives a fiber with no frames, no flags and nothing pending. It comes from
    // calloc, so TearDown returns it with free. `frames` must not exceed kMaxFrames, the size of
    // the tables indexed below.
    fiber_ = static_cast<Fiber*>(std::calloc(1, sizeof(Fiber)));
    fiber_->id = 42;
    fiber_->state = FIBER_RUNNING;
    // -1 means that no try handler is entered; EnterTry moves it to 0, the first handler.
    fiber_->top_handler = -1;
    fiber_->limits = LimitsBlock{64, kMaxFrames, 0, 0};
    EXPECT_TRUE(NewFrameStore(fiber_));
    // Growing may take several rounds. A failed round leaves the loop, which would otherwise never
    // end. It is reported with ADD_FAILURE because a fatal assertion cannot be used in a function
    // that returns a value.
    while (fiber_->frame_capacity < frames) {
      if (!GrowFrames(fiber_)) {
        ADD_FAILURE() << "no room for " << frames << " frames";
        break;
      }
    }
    // The fiber and the global stack record must describe the same 64 slots: pushes go through
    // g_value_stack, while the fiber keeps its own pointer and capacity.
    fiber_->value_stack = stack_slots_;
    fiber_->capacity = 64;
    g_value_stack = ValueStack{stack_slots_, 0, 64};
    for (int i = 0; i < frames; i++) {
      chunks_[i] = NewChunk();
      chunks_[i]->name = "main.ks";
      CallFrame* f = FrameAt(fiber_, i);
      f->chunk = chunks_[i];
      f->ip = static_cast<uint32_t>(10 * i + 1);
      f->line = static_cast<uint32_t>(100 + i);
      f->function_name = kFrameNames[i];
    }
    // Counted as active only after every frame has its chunk, position and name, which the stack
    // trace reads.
    fiber_->frame_count = frames;
    g_current_fiber = fiber_;
    return fiber_;
  }
  // Pushes a try handler, as entering a try block does.
  void EnterTry() { fiber_->top_handler++; }

  // The pending exception taken over as a catch clause takes it.
  Value Catch() {
    // The fiber's reference passes to the caller, who must release it. Both the slot and the flag
    // are cleared: with the slot still filled, the next raise would release a value that the
    // caller now owns.
    Value e = fiber_->pending_exception;
    fiber_->pending_exception = 0;
    fiber_->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
    return e;
  }

  // The result is borrowed from the exception: callers do not release it, and it must not be used
  // after the exception itself is released.
  static Value Field(Value exception, const char* name) { return MemberGet(exception, HashName(name)); }
  // Copies by stored length instead of looking for a terminator. For any other value it returns a
  // marker text, so a wrong type shows up as a failed comparison and not as a bad read.
  static std::string Text(Value v) { return IsString(v) ? std::string(StringText(AsObject(v)), AsObject(v)->length) : "<not a string>"; }

  static constexpr const char* kFrameNames[kMaxFrames] = {"Main", "Outer", "Inner", "f3", "f4", "f5", "f6", "f7"};
  Fiber* fiber_ = nullptr;
  Chunk* chunks_[kMaxFrames] = {};
  Value stack_slots_[64] = {};
  ValueStack saved_stack_{};
  uint16_t saved_options_ = 0;
  bool saved_quiet_ = false;
};

// ---- The code table, raised and caught ------------------------------------------

struct CodeCase {
  int32_t code;
  const char* message;
  const char* constant;  // the Exception class constant, or null
};

// Ordered by code, without gaps. Codes 13 and 28 have no class constant, and 28 is the first code
// past the named ones, so it shares its message with every code outside the table.
const CodeCase kCodes[] = {
    {0, "Null-pointer access", "NullPtr"},
    {1, "Division by zero", "DivByZero"},
    {2, "Modulo by zero", "ModByZero"},
    {3, "Invalid argument(s) - type or length mismatch", "InvalidArguments"},
    {4, "Index out of bounds", "OutOfBounds"},
    {5, "I/O-error", "IOError"},
    {6, "Runtime-error", "RuntimeError"},
    {7, "Invalid state", "InvalidState"},
    {8, "Out of memory", "OutOfMemory"},
    {9, "Forbidden/Invalid memory-access", "InvalidMemoryAccess"},
    {10, "Array/Object: maximum items exceeded", "SizeLimit"},
    {11, "Guard-check", "GuardCheck"},
    {12, "Stack full or empty", "StackError"},
    {13, "Low-level I/O-error (descriptor error)", nullptr},
    {14, "Unsafe memory access is not enabled. Use --unsafe to allow.", "UnsafeOperation"},
    {15, "Nesting-level too deep", "NestingError"},
    {16, "Illegal instruction execution", "IllegalInstruction"},
    {17, "Out-of-chunk memory execution", "ExecOutOfMemory"},
    {18, "VM has run out of fibers", "OutOfFibers"},
    {19, "Invalid assignment of const-object", "ConstAssign"},
    {20, "Checksum mismatch", "ChecksumError"},
    {21, "Attempt to call non-static method on class", "ClassNonStaticCall"},
    {22, "Type mismatch: value incompatible with typed array element type", "TypeMismatch"},
    {23, "Assertion failed", "AssertionFailed"},
    {24, "Instance field not declared - declare it with var/let in the class body", "FieldUndeclared"},
    {25, "Module disabled by the host application", "ModuleDenied"},
    {26, "Fiber cancelled", "Cancelled"},
    {27, "Execution interrupted by the host application", "Interrupted"},
    {28, "Unknown error", nullptr},
};

TEST_F(RaiseTest, EveryCodeIsRaisedAndCaughtWithItsMessageAndConstant) {
  HostMode = false;  // a try handler catches it, so the process goes on
  InstallFiber(3);
  // One handler serves the whole loop, because raising does not pop it. Without it, the first
  // raise would end the process, as host mode is off.
  EnterTry();
  const Value cls = ExceptionClass();
  ASSERT_TRUE(IsClass(cls));
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(c.code);
    RaiseError(c.code);
    ASSERT_TRUE(fiber_->flags & EXCEPTION_PENDING);
    EXPECT_EQ(PendingErrorCode(), c.code);
    // Taking the exception in each round empties the fiber, so the next code is checked on its own
    // and not as a replacement of this one.
    Value e = Catch();
    ASSERT_TRUE(IsInstance(e));
    // An instance stores only a class id. Looking it up must lead back to the very cell that
    // ExceptionClass returns, not to a copy.
    EXPECT_EQ(ClassById(InstanceClassId(AsObject(e))), cls);
    EXPECT_EQ(Field(e, "Code"), MakeInt(c.code));
    EXPECT_EQ(Text(Field(e, "Error")), c.message);
    EXPECT_EQ(std::string(ErrorMessage(c.code)), c.message);
    Value trace = Field(e, "StackTrace");
    ASSERT_TRUE(IsArray(trace));
    EXPECT_EQ(AsObject(trace)->length, 3u) << "one line per active frame";
    // Rows without a constant skip the lookup. For the others the pointer is asserted before its
    // kind and value are read.
    ClassMember* constant = c.constant ? ClassMemberFind(cls, HashName(c.constant)) : nullptr;
    if (c.constant) {
      ASSERT_NE(constant, nullptr) << c.constant;
      EXPECT_EQ(constant->kind, MEMBER_CONSTANT);
      EXPECT_EQ(constant->value, MakeInt(c.code));
    }
    ReleaseValue(e);
  }
  EXPECT_EQ(fiber_->top_handler, 0) << "raising leaves the handler to the interpreter";
}

TEST_F(RaiseTest, CodesOutsideTheTableAreUnknownErrors) {
  // Covers both sides of the table: the nearest codes outside it, -1 and 28, and a far one on each
  // side, so a lookup by index must check both bounds.
  for (int32_t code : {-1, 28, 1000, INT32_MIN}) EXPECT_STREQ(ErrorMessage(code), "Unknown error") << code;
}

TEST_F(RaiseTest, TheTraceOfACaughtExceptionListsTheFramesOutermostFirst) {
  InstallFiber(3);
  EnterTry();
  RaiseError(ERR_OUT_OF_BOUNDS);
  Value e = Catch();
  Value trace = Field(e, "StackTrace");
  ASSERT_TRUE(IsArray(trace));
  // Fatal on purpose: the lines below index the array directly and need all three entries.
  ASSERT_EQ(AsObject(trace)->length, 3u);
  EXPECT_EQ(Text(ArrayValues(AsObject(trace))[0]), "at Main (main.ks) [ip=1, line=100]");
  EXPECT_EQ(Text(ArrayValues(AsObject(trace))[1]), "at Outer (main.ks) [ip=11, line=101]");
  EXPECT_EQ(Text(ArrayValues(AsObject(trace))[2]), "at Inner (main.ks) [ip=21, line=102]");
  ReleaseValue(e);
}

TEST_F(RaiseTest, ASecondRaiseReplacesAndReleasesTheFirst) {
  InstallFiber(1);
  EnterTry();
  // Taken before anything is raised, so the last check can prove that both exceptions, with all
  // their cells, are gone.
  const uint32_t live_before = heap_->live_count;
  RaiseError(ERR_IO);
  Value first = fiber_->pending_exception;
  ASSERT_TRUE(IsInstance(first));
  const uint32_t live_with_one = heap_->live_count;
  // The count is now 2, the fiber's reference and this one. The second raise drops the fiber's,
  // which leaves the 1 checked below; without this extra reference the cell would already be freed
  // there.
  RetainValue(first);  // keep the cell readable
  RaiseException(ERR_RUNTIME, "second");
  EXPECT_EQ(AsObject(first)->ref_count, 1u) << "the fiber's reference was dropped";
  EXPECT_EQ(PendingErrorCode(), ERR_RUNTIME);
  EXPECT_EQ(Text(Field(fiber_->pending_exception, "Error")), "second");
  ReleaseValue(first);
  EXPECT_EQ(heap_->live_count, live_with_one) << "only the second exception is alive (both take as many cells)";
  ClearPendingError();
  EXPECT_EQ(heap_->live_count, live_before);
}

TEST_F(RaiseTest, InHostModeARaiseWithoutAHandlerStaysPendingOnTheFiber) {
  HostMode = true;
  // EnterTry is left out on purpose, so top_handler stays -1. The same raise outside host mode
  // would end the process.
  InstallFiber(2);
  RaiseException(ERR_ASSERTION_FAILED, "custom text");
  EXPECT_TRUE(HasPendingError());
  EXPECT_EQ(PendingErrorCode(), ERR_ASSERTION_FAILED);
  EXPECT_EQ(Text(Field(fiber_->pending_exception, "Error")), "custom text");
  EXPECT_EQ(fiber_->frame_count, 2) << "raising never unwinds";
}

TEST_F(RaiseTest, WithoutAFiberInHostModeTheCodeWaitsInTheNoFiberSlot) {
  const uint32_t live_before = heap_->live_count;
  // No fiber is installed, and host mode is the state that TearDown leaves behind. With no fiber
  // to hold an exception object, only the number is kept.
  RaiseError(ERR_NULL_PTR);
  EXPECT_TRUE(HasPendingError());
  EXPECT_EQ(PendingErrorCode(), ERR_NULL_PTR) << "code 0 is told apart from nothing pending";
  EXPECT_EQ(heap_->live_count, live_before) << "no instance is made without a fiber";
  // The slot holds one code and the newest wins, unlike capture mode, which keeps the first.
  // Taking the code also empties the slot, after which the pending code reads -1.
  RaiseError(ERR_CHECKSUM);
  EXPECT_EQ(TakePendingCode(), ERR_CHECKSUM);
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(PendingErrorCode(), -1);
}

TEST_F(RaiseTest, WithoutAHeapARaiseOnAFiberPendsTheBareCode) {
  InstallFiber(1);
  EnterTry();
  // The heap is hidden just for the raise and put back before any check, since TearDown needs it
  // to release cells. With no heap there can be no exception object, so the fiber must carry the
  // code alone.
  HeapState* heap = g_heap;
  g_heap = nullptr;
  RaiseError(ERR_STACK);
  g_heap = heap;
  EXPECT_EQ(PendingErrorCode(), ERR_STACK);
}

// ---- Message helpers --------------------------------------------------------------

TEST_F(RaiseTest, TheValueAndIndexHelpersFormatTheirMessages) {
  InstallFiber(1);
  EnterTry();
  Value s = MakeStringCopy("text");
  // Each row wraps one helper call in a lambda without captures, so that it converts to a plain
  // function pointer. All take the shared string, though only the "Bad element" row uses it. The
  // last row has the extreme 64-bit values, which must print in full.
  struct {
    void (*raise)(Value);
    int32_t code;
    std::string message;
  } cases[] = {
      {[](Value) { RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Expected an array", MakeInt(3)); }, 3,
       "Expected an array (got int)"},
      {[](Value v) { RaiseErrorWithValue(ERR_TYPE_MISMATCH, "Bad element", v); }, 22, "Bad element (got string)"},
      {[](Value) { RaiseErrorWithValue(ERR_RUNTIME, "Nothing", VALUE_NONE); }, 6, "Nothing (got <unknown>)"},
      {[](Value) { RaiseIndexError(7, 3); }, 4, "Index 7 out of bounds (length 3)"},
      {[](Value) { RaiseIndexError(-1, 0); }, 4, "Index -1 out of bounds (length 0)"},
      {[](Value) { RaiseIndexError(INT64_MIN, INT64_MAX); }, 4,
       "Index -9223372036854775808 out of bounds (length 9223372036854775807)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.raise(s);
    EXPECT_EQ(PendingErrorCode(), c.code);
    EXPECT_EQ(Text(Field(fiber_->pending_exception, "Error")), c.message);
    // Dropped in each round so that a helper which raised nothing could not pass on the previous
    // row's exception.
    ClearPendingError();
  }
  ReleaseValue(s);
}

TEST_F(RaiseTest, ALongTextIsCutTo191BytesWithTheValue) {
  InstallFiber(1);
  EnterTry();
  const std::string text(300, 'x');
  // The 300 bytes of text already exceed the limit, so 191 of them survive and the " (got int)"
  // suffix is lost entirely: the cut applies to the finished message, with no room kept for the
  // suffix.
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, text.c_str(), MakeInt(1));
  EXPECT_EQ(Text(Field(fiber_->pending_exception, "Error")), std::string(191, 'x'));
}

// ---- Capture mode -------------------------------------------------------------------

TEST_F(RaiseTest, CaptureRecordsTheFirstCodeAndRaisesNothing) {
  InstallFiber(1);
  EnterTry();
  // The code alone cannot tell "nothing raised" from a raised NullPtr, as both give 0; only
  // `raised` separates the first row from the third. In the second row 5 is kept and 6 is dropped.
  struct {
    std::vector<int32_t> raises;
    bool raised;
    int32_t code;
  } cases[] = {
      {{}, false, 0},
      {{5, 6}, true, 5},
      {{ERR_NULL_PTR}, true, 0},
      {{ERR_NULL_PTR, 6}, true, 0},  // NullPtr is a code like any other
      {{28, 3}, true, 28},
  };
  for (auto& c : cases) {
    BeginErrorCapture();
    for (int32_t code : c.raises) RaiseError(code);
    // Starts at a value that no row expects, which proves that the call writes the code even when
    // nothing was raised.
    int32_t code = -1;
    EXPECT_EQ(EndErrorCaptureRaised(&code), c.raised);
    EXPECT_EQ(code, c.code);
    EXPECT_FALSE(HasPendingError()) << "nothing reaches the fiber";
  }
  // The short form returns only the code, so a captured NullPtr comes back as a plain 0. Use
  // EndErrorCaptureRaised where that has to be told apart from no raise.
  BeginErrorCapture();
  RaiseError(ERR_NULL_PTR);
  EXPECT_EQ(EndErrorCapture(), 0);
  BeginErrorCapture();
  RaiseError(ERR_IO);
  RaiseError(ERR_RUNTIME);
  EXPECT_EQ(EndErrorCapture(), ERR_IO);
  // Called with no capture open and with a null pointer for the code: it reports false, because
  // the record of the last capture is gone.
  EXPECT_FALSE(EndErrorCaptureRaised(nullptr)) << "ending clears the record";
  RaiseError(ERR_IO);
  EXPECT_EQ(PendingErrorCode(), ERR_IO) << "raising works again after capture";
}

// The worker of the capture test. It runs on a bare pthread and allocates
// nothing: a thread that mallocs gets an arena of its own, and that arena
// would let the memory-limit tests of this binary (run later, in children)
// allocate past their limit.
struct CaptureWorker {
  // Drives the handshake: 1 when the worker is capturing, 2 when the VM thread has captured and
  // raised too, 3 when the worker has stored its result. The two plain fields below are written
  // before step becomes 3 and read after it, so they need no lock.
  std::atomic<int> step{0};
  int32_t code = -1;
  bool raised = false;
};

void* RunCaptureWorker(void* arg) {
  CaptureWorker* w = static_cast<CaptureWorker*>(arg);
  // Must come before step becomes 1, since the VM thread takes that as proof that a capture is
  // open on this thread while it raises.
  BeginErrorCapture();
  w->step = 1;
  while (w->step != 2) sched_yield();
  // Two raises, of which the first must be kept. They run while the VM thread has its own capture
  // open, so a shared record would mix the codes of the two threads.
  RaiseError(ERR_CANCELLED);
  RaiseError(ERR_IO);
  w->raised = EndErrorCaptureRaised(&w->code);
  w->step = 3;
  return nullptr;
}

TEST_F(RaiseTest, CaptureBelongsToTheThreadThatEntersIt) {
  // Under qemu-user this handshake between two threads never completes once
  // earlier tests of the suite have run; the native builds run it.
  if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "thread handshake hangs under qemu-user";
  InstallFiber(1);
  EnterTry();
  // Lives on this test's stack and is used by the thread, so the test must not return before the
  // join.
  CaptureWorker worker;
  pthread_t thread;
  // Fatal if it fails, as the wait below would otherwise spin forever on a worker that never
  // started.
  ASSERT_EQ(pthread_create(&thread, nullptr, RunCaptureWorker, &worker), 0);
  while (worker.step != 1) sched_yield();
  // The worker is capturing; the VM thread's raise is raised as usual.
  RaiseError(ERR_DIV_BY_ZERO);
  EXPECT_EQ(PendingErrorCode(), ERR_DIV_BY_ZERO);
  ClearPendingError();
  // The VM thread captures too: each thread keeps its own first code.
  BeginErrorCapture();
  // Recorded before the worker is let go. If the record were shared, the worker's later raises
  // would run into this one.
  RaiseError(ERR_MOD_BY_ZERO);
  worker.step = 2;
  while (worker.step != 3) sched_yield();
  // The join follows the last step, so it waits only for the thread to return, and `worker` can
  // then go out of scope.
  pthread_join(thread, nullptr);
  EXPECT_EQ(EndErrorCapture(), ERR_MOD_BY_ZERO);
  EXPECT_TRUE(worker.raised);
  EXPECT_EQ(worker.code, ERR_CANCELLED);
  EXPECT_FALSE(HasPendingError());
}

// ---- Unwinding --------------------------------------------------------------------

TEST_F(RaiseTest, UnwindingReleasesWhatTheDroppedFramesStackAndHandlersHold) {
  InstallFiber(3);
  const uint32_t live_before = heap_->live_count;
  for (int i = 0; i < 3; i++) {
    CallFrame* f = FrameAt(fiber_, i);
    // Each frame owns two cells, this string and the function value below. The nil in slot 1
    // counts as a live local but takes no cell, so three frames hold 6 cells.
    f->locals[0] = MakeStringCopy("a local string");
    f->locals[1] = NilValue();
    f->live_locals = 2;
    f->function = MakeStringCopy("stand-in function value");
  }
  // The stack takes over each new string, so nothing is released here.
  for (int i = 0; i < 4; i++) StackPushOwned(MakeStringCopy("a stack value"));
  // Three handlers, 0 to 2, are entered. The index is set before EnsureTryHandlers is called, and
  // only then are the records written to.
  fiber_->top_handler = 2;
  ASSERT_TRUE(EnsureTryHandlers(fiber_));
  for (int h = 0; h < 3; h++) fiber_->try_handlers[h].pending = MakeStringCopy("a pending value");
  ASSERT_EQ(heap_->live_count, live_before + 6 + 4 + 3);

  // The arguments are the frames, the stack depth and the top handler to keep. Of the 13 cells,
  // frame 0 keeps 2, the stack 1 and handler 0 another 1, so 4 stay alive.
  UnwindFiberTo(1, 1, 0);
  EXPECT_EQ(fiber_->frame_count, 1);
  EXPECT_EQ(g_value_stack.count, 1u);
  EXPECT_EQ(fiber_->saved_depth, 1u);
  EXPECT_EQ(fiber_->top_handler, 0);
  // The storage of dropped frames stays readable, so the test can look at frames 1 and 2 past the
  // frame count and see that they hold nothing that could be released twice.
  EXPECT_EQ(FrameAt(fiber_, 1)->live_locals, 0);
  EXPECT_EQ(FrameAt(fiber_, 2)->function, 0u);
  EXPECT_NE(fiber_->try_handlers[0].pending, 0u) << "the handler kept is left alone";
  EXPECT_EQ(fiber_->try_handlers[1].pending, 0u);
  EXPECT_EQ(heap_->live_count, live_before + 2 + 1 + 1);

  UnwindCurrentFiber();
  EXPECT_EQ(fiber_->frame_count, 0);
  EXPECT_EQ(g_value_stack.count, 0u);
  EXPECT_EQ(fiber_->top_handler, -1);
  EXPECT_EQ(heap_->live_count, live_before);
}

// ---- Unhandled exceptions (child processes) ----------------------------------------

struct ExitCase {
  int32_t code;
  int status;
};

// A raise with no try handler outside host mode ends the process.
void RaiseUnhandledInChild(void* arg) {
  IgnoreLeaksOfThisChild();
  const ExitCase* c = static_cast<const ExitCase*>(arg);
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the report goes to the standard output
  HostMode = false;
  // The fiber that the test installed before it started the child, with its two frames.
  Fiber* fiber = g_current_fiber;
  fiber->top_handler = -1;
  RaiseError(c->code);
  // Reached only if the raise returns. The text would then appear in the output and break the
  // exact comparison in the test.
  std::printf("survived\n");
}

TEST_F(RaiseTest, AnUnhandledRaiseEndsTheProcessWithItsCodeOrStatus6) {
  // Codes 1 to 255 become the exit status; the others give 6. An exit status has only 8 bits, so
  // 256 would turn into 0 and look like success, and 300 would turn into 44.
  const ExitCase cases[] = {{4, 4}, {27, 27}, {0, 6}, {-1, 6}, {255, 255}, {256, 6}, {300, 6}};
  InstallFiber(2);
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.code);
    std::string out;
    int status = test::RunInChild(RaiseUnhandledInChild, const_cast<ExitCase*>(&c), &out);
    // A child killed by a signal has no exit status, so this is settled before the status is read.
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    const std::string head = "Unhandled exception! IP=11 Line: 101 Code: " + std::to_string(c.code) +
                             ", Message: '" + ErrorMessage(c.code) + "'\n";
    EXPECT_EQ(out, head + "Stack trace (depth: 2):\n  at Main (main.ks) [ip=1, line=100]\n"
                          "  at Outer (main.ks) [ip=11, line=101]\n");
  }
}

void RaiseWithoutFiberInChild(void* arg) {
  IgnoreLeaksOfThisChild();
  const ExitCase* c = static_cast<const ExitCase*>(arg);
  HostMode = false;
  // SetUp silenced diagnostics, but here the diagnostic is the very text that the test looks for.
  QuietDiagnostics = false;
  g_current_fiber = nullptr;
  RaiseError(c->code);
  std::fprintf(stderr, "survived\n");
}

TEST_F(RaiseTest, ARaiseWithoutAFiberOutsideHostModeEndsTheProcess) {
  const ExitCase cases[] = {{ERR_IO, ERR_IO}, {ERR_NULL_PTR, 6}};
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.code);
    std::string err;
    int status = test::RunInChild(RaiseWithoutFiberInChild, const_cast<ExitCase*>(&c), &err);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << err;
    // Searched for and not compared whole, so the test does not depend on what else the log line
    // carries.
    EXPECT_NE(err.find("No current fiber to raise exception on - exception (code " + std::to_string(c.code) +
                       "): " + ErrorMessage(c.code)),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("survived"), std::string::npos);
  }
}

// The fiber ends with this pending value (0: none) and is reported.
struct ReportCase {
  const char* name;
  // A function and not a value, because it is run inside the child. The fiber takes over what it
  // returns.
  Value (*make)();
  int status;
  const char* report;
};

void ReportInChild(void* arg) {
  IgnoreLeaksOfThisChild();
  const ReportCase* c = static_cast<const ReportCase*>(arg);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  HostMode = false;
  Fiber* fiber = g_current_fiber;
  // Stored directly instead of raised, so that the report also meets values which no raise would
  // produce, such as a plain string. The flag is set only for a real value, which keeps the
  // "nothing pending" row consistent.
  fiber->pending_exception = c->make();
  if (fiber->pending_exception) fiber->flags |= EXCEPTION_PENDING;
  ReportUnhandledException();
  std::printf("survived\n");
}

TEST_F(RaiseTest, AReportedUnhandledExceptionEndsTheProcessWithItsCodeOrStatus6) {
  // Code 9 becomes the status, while 0 and 1000 lie outside 1 to 255 and give 6. A thrown string
  // has no fields to read, hence code -1, no message and an empty trace. With nothing pending only
  // the fiber's id, 42, can be named.
  const ReportCase cases[] = {
      {"code 9", [] { return NewException(9, "bad access"); }, 9,
       "Unhandled exception (code 9): bad access\nStack trace (depth: 2):\n"
       "  at Main (main.ks) [ip=1, line=100]\n  at Outer (main.ks) [ip=11, line=101]\n"},
      {"code 0", [] { return NewException(0, "null"); }, 6,
       "Unhandled exception (code 0): null\nStack trace (depth: 2):\n"
       "  at Main (main.ks) [ip=1, line=100]\n  at Outer (main.ks) [ip=11, line=101]\n"},
      {"code 1000", [] { return NewException(1000, nullptr); }, 6,
       "Unhandled exception (code 1000): <no message>\nStack trace (depth: 2):\n"
       "  at Main (main.ks) [ip=1, line=100]\n  at Outer (main.ks) [ip=11, line=101]\n"},
      {"a thrown string", [] { return MakeStringCopy("thrown text"); }, 6,
       "Unhandled exception (code -1): <no message>\nStack trace (depth: 0):\n"},
      {"nothing pending", [] { return VALUE_NONE; }, 6, "Unhandled exception in fiber 42\n"},
  };
  InstallFiber(2);
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    int status = test::RunInChild(ReportInChild, const_cast<ReportCase*>(&c), &out);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    EXPECT_EQ(out, c.report);
  }
}

TEST_F(RaiseTest, InHostModeAReportedExceptionFinishesTheFiberAndReturns) {
  HostMode = true;
  g_vm_options->word |= VM_OPTION_DEBUG;  // the post-mortem stop returns at once
  InstallFiber(2);
  // A cell owned by the innermost frame, so the final checks can see whether finishing the fiber
  // also empties its locals.
  FrameAt(fiber_, 1)->locals[0] = MakeStringCopy("a local of the ending fiber");
  FrameAt(fiber_, 1)->live_locals = 1;
  RaiseException(ERR_INVALID_STATE, "state");
  // In host mode the report returns, so it can be captured in this process and needs no child.
  testing::internal::CaptureStdout();
  ReportUnhandledException();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Unhandled exception (code 7): state\nStack trace (depth: 2):\n"
            "  at Main (main.ks) [ip=1, line=100]\n  at Outer (main.ks) [ip=11, line=101]\n");
  EXPECT_EQ(fiber_->state, FIBER_FINISHED);
  EXPECT_EQ(fiber_->frame_count, 0) << "the fiber is unwound";
  EXPECT_EQ(FrameAt(fiber_, 1)->locals[0], 0u);
}

}  // namespace
}  // namespace kestro
