// A fresh heap for each test, in host mode so that raising with no fiber
// leaves the error in the no-fiber slot instead of ending the process.
#pragma once

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/heap.h"

namespace kestro::test {

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_ = CreateHeapState();
    ASSERT_NE(heap_, nullptr);
    g_heap = heap_;
    HostMode = true;
    ClearPendingError();
  }
  void TearDown() override {
    ClearPendingError();
    ReleaseHeapMemory(heap_);
    FreeHeapState(heap_);
    g_heap = nullptr;
  }
  // The code of the pending error, cleared; -1 when none is pending.
  int32_t TakePendingCode() {
    int32_t code = PendingErrorCode();
    ClearPendingError();
    return code;
  }
  HeapState* heap_ = nullptr;
};

}  // namespace kestro::test
