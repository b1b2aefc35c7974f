// Fiber cancellation and background jobs, on an embedded VM with a real
// child process behind Os.ExecuteAsync: a fiber cancelled while it awaits a
// job must not take that job's late result as the result of a later wait.
// Child processes and worker threads do not run under qemu-user: skipped
// there.
#include <unistd.h>

#include <cstdlib>

#include "core/fiber.h"
#include "embed/embed_fixture.h"
#include "vm/io.h"
#include "vm/scheduler.h"

namespace kestro::test {
namespace {

class FiberCancelTest : public EmbedTest {
 protected:
  void SetUp() override {
    EmbedTest::SetUp();
    if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "child processes and threads do not run under qemu-user";
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    ASSERT_EQ(KestroCreateContext(nullptr, &ctx_), KESTRO_OK);
  }
  KestroContext* ctx_ = nullptr;
};

TEST_F(FiberCancelTest, LateCompletionAfterCancelIsDropped) {
  ASSERT_EQ(KestroLoadSourceText(ctx_,
                                 "fn Work() { return await Os.ExecuteAsync(\"sleep 0.2; echo late\"); }\n"
                                 "fn Make() { return Fiber.New(Work); }\n",
                                 "cancel.ks"),
            KESTRO_OK)
      << AllLines();
  KestroValue fiber = 0;
  ASSERT_EQ(KestroCall(ctx_, "Make", nullptr, 0, &fiber, nullptr, 0), KESTRO_OK);
  Fiber* f = FiberOf(fiber);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(EnqueueFiber(fiber));
  KestroPump(nullptr, 1);
  ASSERT_EQ(f->state, FIBER_WAIT_IO);
  ASSERT_TRUE(CancelFiber(fiber, 26));
  // As if the fiber, before its next turn, were parked on some other wait.
  f->state = FIBER_WAIT_IO;
  for (int i = 0; i < 100 && *GetPendingAsyncCounter() > 0; i++) PollIoOnce(20);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0);
  EXPECT_EQ(f->resume_value, 0u) << "the cancelled job's value was delivered";
  f->state = FIBER_SUSPENDED;
  KestroRunToCompletion();
  EXPECT_EQ(f->state, FIBER_FINISHED);
  KestroReleaseValue(fiber);
}

}  // namespace
}  // namespace kestro::test
