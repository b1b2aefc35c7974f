// The fixture of the class, function and record-value tests: the container
// fixture's fresh heap and leak check, plus an optional bare running fiber
// (destructors and nested calls run on the current fiber), a capture of
// log lines, and built-in records that stand in for script methods.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "container_fixture.h"
#include "core/callable_values.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/log.h"
#include "kestro.h"

namespace kestro::test {

class ValueKindsTest : public ContainerTest {
 protected:
  void TearDown() override {
    StopCapture();
    UninstallFiber();
    ContainerTest::TearDown();
  }

  // A running fiber record with no frames as the current fiber.
  Fiber* InstallFiber() {
    fiber_ = static_cast<Fiber*>(std::calloc(1, sizeof(Fiber)));
    fiber_->state = FIBER_RUNNING;
    fiber_->top_handler = -1;
    fiber_->limits = LimitsBlock{256, 8, 0, 0};
    g_current_fiber = fiber_;
    return fiber_;
  }
  void UninstallFiber() {
    if (!fiber_) return;
    ClearPendingError();
    g_current_fiber = nullptr;
    std::free(fiber_);
    fiber_ = nullptr;
  }

  // Log lines go to lines_ (levels and text) until the end of the test.
  void CaptureLog() {
    saved_quiet_log_ = QuietDiagnostics;
    QuietDiagnostics = false;
    lines_.clear();
    capturing_ = true;
    KestroSetLogHandler(&ValueKindsTest::Record, &lines_);
  }
  void StopCapture() {
    if (!capturing_) return;
    KestroSetLogHandler(nullptr, nullptr);
    QuietDiagnostics = saved_quiet_log_;
    capturing_ = false;
  }
  static void Record(int level, const char* message, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(level) + ":" + message);
  }

  Fiber* fiber_ = nullptr;
  std::vector<std::string> lines_;
  bool capturing_ = false;
  bool saved_quiet_log_ = true;
};

}  // namespace kestro::test
