// VM start-up and shutdown through KestroInitVM: the configuration checks
// at every limit boundary, the defaults of a null record, the switches,
// re-initialisation, contexts and their options, the host-interrupt check
// and the top-level run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "compiler/compile_driver.h"
#include "core/callable_values.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/tracked_files.h"
#include "embed_fixture.h"
#include "support/assembler.h"
#include "vm/embedding.h"
#include "vm/host_modules.h"

namespace kestro::test {
namespace {


using VmInstanceTest = EmbedTest;

// The value that turns a switch off. A switch takes 1 for on and kOff for off, and since an
// untouched default record must keep the defaults, plain 0 is not a way to say off. Other values,
// such as 2 or 0xFFFFFFFE, are refused.
constexpr uint32_t kOff = 0xFFFFFFFFu;

// One change to the default configuration and whether KestroInitVM must take it. The lambdas
// capture nothing, so they convert to plain function pointers.
struct ConfigCase {
  const char* what;
  void (*set)(KestroConfig*);
  bool accepted;
};

// Each range is probed on its edges: stack 64 to 65535, frames 8 to 1024, at most 16 io threads.
// Fifo (8 to 1024) and fibers (2 to 1024) must also be powers of two, so fifo 12 and fibers 3 are
// refused although they lie inside their ranges, while frames 100 is fine.
const ConfigCase kConfigCases[] = {
    {"stack 63", [](KestroConfig* c) { c->stack_slots = 63; }, false},
    {"stack 64", [](KestroConfig* c) { c->stack_slots = 64; }, true},
    {"stack 65535", [](KestroConfig* c) { c->stack_slots = 65535; }, true},
    {"stack 65536", [](KestroConfig* c) { c->stack_slots = 65536; }, false},
    {"fifo 4", [](KestroConfig* c) { c->fifo_slots = 4; }, false},
    {"fifo 8", [](KestroConfig* c) { c->fifo_slots = 8; }, true},
    {"fifo 12", [](KestroConfig* c) { c->fifo_slots = 12; }, false},
    {"fifo 1024", [](KestroConfig* c) { c->fifo_slots = 1024; }, true},
    {"fifo 2048", [](KestroConfig* c) { c->fifo_slots = 2048; }, false},
    {"fibers 1", [](KestroConfig* c) { c->max_fibers = 1; }, false},
    {"fibers 2", [](KestroConfig* c) { c->max_fibers = 2; }, true},
    {"fibers 3", [](KestroConfig* c) { c->max_fibers = 3; }, false},
    {"fibers 1024", [](KestroConfig* c) { c->max_fibers = 1024; }, true},
    {"fibers 2048", [](KestroConfig* c) { c->max_fibers = 2048; }, false},
    {"frames 7", [](KestroConfig* c) { c->max_frames = 7; }, false},
    {"frames 8", [](KestroConfig* c) { c->max_frames = 8; }, true},
    {"frames 100", [](KestroConfig* c) { c->max_frames = 100; }, true},
    {"frames 1024", [](KestroConfig* c) { c->max_frames = 1024; }, true},
    {"frames 1025", [](KestroConfig* c) { c->max_frames = 1025; }, false},
    {"io threads 16", [](KestroConfig* c) { c->io_threads = 16; }, true},
    {"io threads 17", [](KestroConfig* c) { c->io_threads = 17; }, false},
    {"slabs 1", [](KestroConfig* c) { c->max_slabs = 1; }, true},
    {"slabs 65535", [](KestroConfig* c) { c->max_slabs = 65535; }, true},
    {"signal handlers 2", [](KestroConfig* c) { c->signal_handlers = 2; }, false},
    {"io pool 2", [](KestroConfig* c) { c->io_pool = 2; }, false},
    {"jit 2", [](KestroConfig* c) { c->jit = 2; }, false},
    {"optimize -2", [](KestroConfig* c) { c->optimize = 0xFFFFFFFEu; }, false},
    {"debug names 2", [](KestroConfig* c) { c->debug_names = 2; }, false},
    {"plugin pins 2", [](KestroConfig* c) { c->plugin_pins = 2; }, false},
    {"require signed 2", [](KestroConfig* c) { c->require_signed = 2; }, false},
    {"verbose 2", [](KestroConfig* c) { c->verbose = 2; }, false},
    {"color 2", [](KestroConfig* c) { c->color = 2; }, false},
    {"every switch off", [](KestroConfig* c) {
       // Every switch at once, to show that kOff passes the same check that refuses 2.
       c->signal_handlers = c->io_pool = c->jit = c->optimize = c->debug_names = kOff;
       c->plugin_pins = c->require_signed = c->verbose = c->color = kOff;
     }, true},
};

TEST_F(VmInstanceTest, EachLimitIsCheckedAtItsBoundaries) {
  const char* refusal = "InitVmEx: VM limit out of range or not a power of two.";
  for (const ConfigCase& c : kConfigCases) {
    SCOPED_TRACE(c.what);
    // The VM of the previous case has to go first, or the null checks after a refusal would see
    // its state.
    KestroShutdownVM(0);
    lines_.clear();
    // Set to a known value so that a refused configuration can be shown to leave it alone.
    ColorOutput = true;
    // g_vm_options can be read with no VM running, so the word before and after a refusal can be
    // compared.
    const uint16_t word_before = g_vm_options->word;
    KestroConfig config = kestroConfigDefaults;
    c.set(&config);
    const int rc = Init(&config);
    if (c.accepted) {
      EXPECT_EQ(rc, KESTRO_OK);
      EXPECT_EQ(CountLines(refusal), 0);
      EXPECT_NE(g_current_vm, nullptr);
    } else {
      // A refusal has to come before anything is changed: one line is logged, and no VM, root
      // environment, option or colour setting is left half set.
      EXPECT_EQ(rc, KESTRO_ELIMIT);
      EXPECT_EQ(CountLines(refusal), 1) << AllLines();
      EXPECT_EQ(lines_.size(), 1u) << AllLines();
      EXPECT_EQ(g_current_vm, nullptr);
      EXPECT_EQ(g_vm_options->word, word_before);
      EXPECT_TRUE(ColorOutput);
      EXPECT_EQ(GlobalEnvironment, nullptr);
      EXPECT_FALSE(g_vm_initialised);
    }
  }
  // The last case turns colour off and is accepted, so the global is put back for later tests.
  ColorOutput = true;
}

// These numbers pin the defaults that a null record stands for; the other tests build on them,
// above all option word 0x35, permissions 4, 4096 stack slots and 64 frames.
TEST_F(VmInstanceTest, NullConfigGivesEveryDefault) {
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  const VmInstance* vm = g_current_vm;
  ASSERT_NE(vm, nullptr);
  // The global options pointer leads into the running VM's own record, not to a copy.
  EXPECT_EQ(g_vm_options, &vm->options);
  EXPECT_EQ(vm->options.word, 0x35);
  EXPECT_EQ(g_vm_permission->permissions, 4u);
  EXPECT_EQ(g_vm_permission->disabled_modules, 0u);
  EXPECT_EQ(g_vm_limits->stack_limit, 4096u);
  EXPECT_EQ(g_vm_limits->frame_limit, 64);
  EXPECT_EQ(g_vm_limits->quantum_setting, 0u);
  EXPECT_EQ(vm->heap->ring_capacity, 1024);
  EXPECT_EQ(vm->heap->slab_limit, 1024);
  EXPECT_EQ(vm->fiber_capacity, 256);
  EXPECT_EQ(vm->library_path, nullptr);
  EXPECT_TRUE(HostMode);
  EXPECT_TRUE(g_vm_initialised);
  EXPECT_NE(GlobalEnvironment, nullptr);
  EXPECT_NE(vm->module_cache, nullptr);
  EXPECT_TRUE(ColorOutput);
}

// Each changed setting has a value different from its default, so a setting that is not passed on
// shows up. The second half starts another VM to show that none of them stay behind.
TEST_F(VmInstanceTest, SwitchesAndLimitsApply) {
  KestroConfig config = kestroConfigDefaults;
  config.jit = kOff;
  config.verbose = 1;
  config.require_signed = 1;
  config.color = kOff;
  config.stack_slots = 100;
  config.fifo_slots = 16;
  config.max_slabs = 7;
  config.max_fibers = 8;
  config.max_frames = 9;
  config.grant_permissions = 0x1 | 0x8;
  config.revoke_permissions = 0x4;
  config.disabled_modules = 0x30;
  config.library_path = "/a;/b";
  ASSERT_EQ(Init(&config), KESTRO_OK);
  const VmInstance* vm = g_current_vm;
  // Turning jit off clears 0x4, so 0x35 becomes 0x31; verbose and require_signed add 0x800 and
  // 0x40 between them, which gives 0x871. Colour is not part of this word and lands in
  // ColorOutput.
  EXPECT_EQ(vm->options.word, (0x35 & ~0x4) | 0x800 | 0x40);
  EXPECT_FALSE(ColorOutput);
  EXPECT_EQ(g_vm_limits->stack_limit, 100u);
  EXPECT_EQ(g_vm_limits->frame_limit, 9);
  EXPECT_EQ(vm->heap->ring_capacity, 16);
  EXPECT_EQ(vm->heap->slab_limit, 7);
  EXPECT_EQ(vm->fiber_capacity, 8);
  // The default 4 plus the granted 0x9 is 0xD, and revoking 0x4 leaves 0x9.
  EXPECT_EQ(g_vm_permission->permissions, 0x9u);
  EXPECT_EQ(g_vm_permission->disabled_modules, 0x30u);
  EXPECT_STREQ(vm->library_path, "/a;/b");
  // The path and stack lines show that verbose had already taken effect when start-up reported its
  // settings.
  EXPECT_EQ(CountLines("Library-path: /a;/b"), 1);
  EXPECT_EQ(CountLines("Stack:  100 slots"), 1);

  // A new VM starts from the defaults again: nothing of the last one carries over.
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  EXPECT_EQ(g_current_vm->options.word, 0x35);
  EXPECT_TRUE(ColorOutput);
  EXPECT_EQ(g_vm_permission->permissions, 4u);
  EXPECT_EQ(g_vm_permission->disabled_modules, 0u);
  EXPECT_EQ(g_vm_limits->stack_limit, 4096u);
  EXPECT_EQ(g_vm_limits->frame_limit, 64);
  EXPECT_EQ(g_current_vm->library_path, nullptr);
}

// Bit 0x4 of the option word follows the jit switch: the untouched default record leaves it set
// and kOff clears it. The second Init replaces the running VM without a shutdown in between.
TEST_F(VmInstanceTest, JitSwitchZeroKeepsTheDefault) {
  KestroConfig config = kestroConfigDefaults;
  ASSERT_EQ(Init(&config), KESTRO_OK);
  EXPECT_TRUE(g_current_vm->options.word & 0x4);
  config.jit = kOff;
  ASSERT_EQ(Init(&config), KESTRO_OK);
  EXPECT_FALSE(g_current_vm->options.word & 0x4);
}

// Serves only as a function to register; no test here calls it. The argc check keeps an empty call
// from reading args[0].
KestroValue Identity(KestroValue* args, int32_t argc) { return argc > 0 ? args[0] : KestroNil(); }

// Starting a VM over a running one must end everything that hung on the old one: its contexts, its
// registered host modules and its extra permissions.
TEST_F(VmInstanceTest, ReinitDropsContextsHostModulesAndGrants) {
  KestroConfig config = kestroConfigDefaults;
  config.grant_permissions = 0x1;
  ASSERT_EQ(Init(&config), KESTRO_OK);
  KestroContext* first = nullptr;
  KestroContext* second = nullptr;
  ASSERT_EQ(KestroCreateContext(nullptr, &first), KESTRO_OK);
  ASSERT_EQ(KestroCreateContext(nullptr, &second), KESTRO_OK);
  KestroModuleFunction fns[1] = {};
  fns[0].name = "Same";
  fns[0].function = &Identity;
  fns[0].required = 1;
  ASSERT_EQ(KestroRegisterModule("HostThing", fns, 1), KESTRO_OK);
  EXPECT_EQ(HostModuleCount(), 1u);
  // The default 4 together with the granted 0x1.
  EXPECT_EQ(g_vm_permission->permissions, 5u);

  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  EXPECT_EQ(g_context_list, nullptr);
  EXPECT_EQ(HostModuleCount(), 0u);
  EXPECT_EQ(g_vm_permission->permissions, 4u);
  // Handles of the earlier VM are stale: refused, nothing freed twice.
  EXPECT_EQ(KestroDestroyContext(first), KESTRO_EINVAL);
  // Both handles are tried, so each context in the list must have been ended, not just its head.
  EXPECT_EQ(KestroDestroyContext(second), KESTRO_EINVAL);
  // The module name is free again.
  EXPECT_EQ(KestroRegisterModule("HostThing", fns, 1), KESTRO_OK);
}

// Shutdown is tried before any start, after one and once more after that. Each call reports
// success, so callers need not track whether a VM exists.
TEST_F(VmInstanceTest, ShutdownIsHarmlessTwiceAndWithoutVm) {
  EXPECT_EQ(KestroShutdownVM(0), KESTRO_OK);
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  EXPECT_EQ(KestroShutdownVM(3), KESTRO_OK);
  EXPECT_EQ(g_current_vm, nullptr);
  EXPECT_EQ(GlobalEnvironment, nullptr);
  EXPECT_FALSE(g_vm_initialised);
  EXPECT_EQ(KestroShutdownVM(0), KESTRO_OK);
  // The internal function behind the interface must accept having no VM as well.
  ShutdownVm(0);
}

// The file is left open on purpose. Shutdown must close it and report it as its very last line,
// after anything else that could still have used or closed a file.
TEST_F(VmInstanceTest, ShutdownForceClosesLeakedFilesLast) {
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  char path[] = "/tmp/kestro_leak_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp only serves to create the file; its own descriptor is closed so that the tracked
  // stream is the single one left open.
  close(fd);
  FILE* f = OpenTrackedFile(path, "rb");
  ASSERT_NE(f, nullptr);
  // Start-up lines are dropped, so what is checked below was logged by the shutdown.
  lines_.clear();
  KestroShutdownVM(0);
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("Force-closed 1 leaked file(s)"), std::string::npos) << AllLines();
  EXPECT_EQ(g_tracked_files.open_count, 0);
  std::remove(path);
}

TEST_F(VmInstanceTest, ContextOptionsAreChecked) {
  KestroConfig config = kestroConfigDefaults;
  // A frame limit below the default of 64 shows that contexts are measured against the running VM:
  // 32 passes below and 33 does not.
  config.max_frames = 32;
  // A non-null start value proves that a failed create clears the output. The word is never used
  // as a context.
  KestroContext* ctx = reinterpret_cast<KestroContext*>(1);
  // The missing output is reported before the missing VM: both are wrong here, and the answer is
  // KESTRO_EINVAL.
  EXPECT_EQ(KestroCreateContext(nullptr, nullptr), KESTRO_EINVAL);
  EXPECT_EQ(KestroCreateContext(nullptr, &ctx), KESTRO_ENOVM);
  EXPECT_EQ(ctx, nullptr);
  ASSERT_EQ(Init(&config), KESTRO_OK);

  struct Case {
    uint32_t stack_slots;
    uint32_t max_frames;
    int32_t quantum;
    int expected;
  };
  // A zero field takes the VM's limit. A context needs at least 65 stack slots, one more than the
  // smallest VM stack, and at most the VM's 4096. Frames run from 8 to the VM's 32, and a negative
  // quantum is refused.
  const Case cases[] = {
      {64, 0, 0, KESTRO_ELIMIT},   {65, 0, 0, KESTRO_OK},       {4096, 0, 0, KESTRO_OK},
      {4097, 0, 0, KESTRO_ELIMIT}, {0, 7, 0, KESTRO_ELIMIT},    {0, 8, 0, KESTRO_OK},
      {0, 32, 0, KESTRO_OK},       {0, 33, 0, KESTRO_ELIMIT},   {0, 0, -1, KESTRO_ELIMIT},
      {0, 0, 500, KESTRO_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stack_slots << " " << c.max_frames << " " << c.quantum);
    KestroOptions options = kestroOptionsDefaults;
    options.stack_slots = c.stack_slots;
    options.max_frames = c.max_frames;
    options.quantum = c.quantum;
    KestroContext* out = nullptr;
    EXPECT_EQ(KestroCreateContext(&options, &out), c.expected);
    // The output is set exactly when the call succeeds.
    EXPECT_EQ(out != nullptr, c.expected == KESTRO_OK);
    if (out) {
      EXPECT_EQ(ContextOfHandle(out)->limits.stack_limit, c.stack_slots ? c.stack_slots : 4096u);
      EXPECT_EQ(ContextOfHandle(out)->limits.frame_limit, c.max_frames ? c.max_frames : 32u);
      EXPECT_EQ(ContextOfHandle(out)->limits.quantum_setting, static_cast<uint32_t>(c.quantum));
      EXPECT_EQ(KestroDestroyContext(out), KESTRO_OK);
      // A destroyed handle is recognised as stale and answered with an error, so destroying twice
      // does not free twice.
      EXPECT_EQ(KestroDestroyContext(out), KESTRO_EINVAL);
    }
  }
  EXPECT_EQ(KestroDestroyContext(nullptr), KESTRO_EINVAL);
}

// A context starts from the VM's permissions and applies its own options on top, while disabled
// modules only add up.
TEST_F(VmInstanceTest, ContextPermissionsDeriveFromTheVm) {
  KestroConfig config = kestroConfigDefaults;
  config.disabled_modules = 0x1;
  ASSERT_EQ(Init(&config), KESTRO_OK);
  KestroOptions options = kestroOptionsDefaults;
  options.grant_permissions = 0x2;
  options.revoke_permissions = 0x4;
  options.disabled_modules = 0x100;
  KestroContext* ctx = nullptr;
  ASSERT_EQ(KestroCreateContext(&options, &ctx), KESTRO_OK);
  // The VM's 4 plus the granted 0x2 is 6, and revoking 0x4 leaves 0x2.
  EXPECT_EQ(ContextOfHandle(ctx)->permission.permissions, 0x2u);
  // The VM's 0x1 is kept beside the context's own 0x100, so a context cannot enable a module the
  // VM has disabled.
  EXPECT_EQ(ContextOfHandle(ctx)->permission.disabled_modules, 0x101u);
  EXPECT_EQ(ContextOfHandle(ctx)->ns->parent, GlobalEnvironment);
  // New contexts go to the head of the list.
  EXPECT_EQ(g_context_list, ContextOfHandle(ctx));
  // The context's globals live in its own namespace, not the root.
  DefineVariable(ContextOfHandle(ctx)->ns, HashName("only_here"), MakeInt(1));
  // The local lookup searches this one environment; finding nothing there shows that the
  // definition stayed in the child.
  EXPECT_EQ(LookupLocalVariable(GlobalEnvironment, HashName("only_here")), VALUE_NONE);
}

// An interrupt can be requested on the fiber itself or on the context that owns it.
// CheckHostInterrupt turns either request into a pending exception, unless an injected error is
// already marked on the fiber.
TEST_F(VmInstanceTest, HostInterruptBecomesAnInjectedError) {
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  KestroContext* ctx = nullptr;
  ASSERT_EQ(KestroCreateContext(nullptr, &ctx), KESTRO_OK);
  struct Case {
    const char* what;
    uint8_t flags;
    bool owned;
    uint32_t context_interrupt;
    bool injected;
  };
  const Case cases[] = {
      {"own flag", HOST_INTERRUPT, false, 0, true},
      {"context flag", 0, true, 1, true},
      {"context without its flag", 0, true, 0, false},
      {"nothing pending", 0, false, 0, false},
      {"already injected", HOST_INTERRUPT | ERROR_INJECTED, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fiber made by hand is enough, as the check works on its flags, owner and pending
    // exception. The handler index -1 means that no handler is installed.
    Fiber fiber = {};
    fiber.top_handler = -1;
    fiber.flags = c.flags;
    fiber.owner = c.owned ? ContextOfHandle(ctx) : nullptr;
    ContextOfHandle(ctx)->interrupt = c.context_interrupt;
    CheckHostInterrupt(&fiber);
    EXPECT_EQ((fiber.flags & EXCEPTION_PENDING) != 0, c.injected);
    if (c.injected) {
      // The request is used up and replaced by the injected mark, so the next check does not raise
      // a second error for the same interrupt.
      EXPECT_TRUE(fiber.flags & ERROR_INJECTED);
      EXPECT_FALSE(fiber.flags & HOST_INTERRUPT);
      int64_t code = 0;
      ASSERT_TRUE(ExceptionCodeOf(fiber.pending_exception, &code));
      EXPECT_EQ(code, 27);
    }
    // Rows without an injection release the zero word left by the initialiser, which is harmless.
    ReleaseValue(fiber.pending_exception);
  }
  // With no fiber there is nothing to interrupt, and the call must simply return.
  CheckHostInterrupt(nullptr);
}

TEST_F(VmInstanceTest, RunMainChunkRunsTheTopLevel) {
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  // A null chunk has its own code, -2, apart from the -3 of a program that raised.
  EXPECT_EQ(RunMainChunk(nullptr), -2);
  Chunk* chunk = CompileSource("global answer = 42;\n", "top.ks", 0, test::LibraryOptions());
  ASSERT_NE(chunk, nullptr) << AllLines();
  EXPECT_EQ(RunMainChunk(chunk), 0);
  EXPECT_EQ(ValueToInt(LookupVariable(GlobalEnvironment, HashName("answer"))), 42);
  // The top level runs as a fiber of its own, which the VM still holds after the run, under id 0.
  const Fiber* top = FiberOf(g_current_vm->top_fiber_value);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->id, 0u);
  // The chunk is the VM's program now: shutdown frees it.
}

TEST_F(VmInstanceTest, RunMainChunkReportsARaisingTopLevel) {
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  // Index 7 lies outside the two items, so the second line raises before broken gets a value.
  Chunk* chunk = CompileSource("global a = [1, 2];\nglobal broken = a[7];\n", "top.ks", 0, test::LibraryOptions());
  ASSERT_NE(chunk, nullptr) << AllLines();
  // The report of an unhandled exception goes to standard output, so the capture has to start
  // before the run.
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunMainChunk(chunk), -3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unhandled exception (code "), std::string::npos) << out;
  EXPECT_NE(g_unhandled_exit_status, 0);
  // The first line had run, but the raising one stored nothing, so the name reads as nil.
  EXPECT_EQ(LookupVariable(GlobalEnvironment, HashName("broken")), NilValue());
  // The status is a process-wide global; left set, it would leak into later tests.
  g_unhandled_exit_status = 0;
}

// Called from script, it tries to stop and to restart the VM that is running it. Both codes are
// packed into one int, the shutdown result in the hundreds, so that the script can store them in a
// single global.
KestroValue StopFromScript(KestroValue*, int32_t) {
  return KestroInt(KestroShutdownVM(0) * 100 + KestroInitVM(nullptr));
}

// Stopping the VM here would free the chunk and fiber still in use, so both calls must be refused
// while script code runs.
TEST_F(VmInstanceTest, VmCannotBeStoppedOrRestartedFromScriptCode) {
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  KestroModuleFunction fns[1] = {};
  fns[0].name = "Stop";
  fns[0].function = &StopFromScript;
  ASSERT_EQ(KestroRegisterModule("Embedder", fns, 1), KESTRO_OK);
  // global r = Embedder.Stop();
  Assembler a;
  // The call takes two 32-bit operands, the hash of the module name and then that of the function
  // name, matching the names registered above.
  a.Op(OP_CALL0_HOST).U32(static_cast<uint32_t>(HashName("Embedder"))).U32(static_cast<uint32_t>(HashName("Stop")));
  a.DefineGlobal("r").Op(OP_RETURN_NONE);
  Chunk* chunk = a.Finish();
  // Set by hand, because this chunk is assembled directly instead of being compiled from source.
  chunk->has_host_calls = 1;
  VmInstance* vm = g_current_vm;
  // As every entry point that runs script code does.
  g_host_entry_depth++;
  const int rc = RunMainChunk(chunk);
  // Lowered again before any check, so that a failing test cannot leave the VM looking busy to the
  // fixture's teardown.
  g_host_entry_depth--;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_current_vm, vm);
  EXPECT_TRUE(g_vm_initialised);
  // Each call answered KESTRO_ERUNNING, so r holds that code times 100 plus the same code.
  EXPECT_EQ(ValueToInt(LookupVariable(GlobalEnvironment, HashName("r"))), KESTRO_ERUNNING * 100 + KESTRO_ERUNNING);
}

// The exception code becomes the exit status when it can serve as one, as 5 and 23 do. Code 0
// would read as success and 300 does not fit in a byte, so both give 6, as does a fiber with no
// exception value.
TEST_F(VmInstanceTest, UnhandledExceptionStatusIsRecordedInHostMode) {
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  struct Case {
    int32_t code;  // -1: no exception value at all
    int32_t status;
  };
  const Case cases[] = {{5, 5}, {23, 23}, {0, 6}, {300, 6}, {-1, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Fiber fiber = {};
    fiber.top_handler = -1;
    fiber.state = FIBER_RUNNING;
    if (c.code >= 0) {
      fiber.pending_exception = NewException(c.code, "boom");
      fiber.flags = EXCEPTION_PENDING;
    }
    // ReportUnhandledException takes no argument and works on the current fiber, so the hand-made
    // one is installed for the call.
    g_current_fiber = &fiber;
    g_unhandled_exit_status = 0;
    testing::internal::CaptureStdout();
    ReportUnhandledException();
    testing::internal::GetCapturedStdout();
    // The fiber lives on this loop's stack, so the global must let go of it before the iteration
    // ends.
    g_current_fiber = nullptr;
    EXPECT_EQ(g_unhandled_exit_status, c.status);
    EXPECT_EQ(fiber.state, FIBER_FINISHED);
    ReleaseValue(fiber.pending_exception);
  }
  g_unhandled_exit_status = 0;
}

}  // namespace
}  // namespace kestro::test
