// The fixture of the container tests (maps, strings, arrays, objects,
// blocks): a fresh heap per test with diagnostics silenced, and a leak check
// at the end of every test: the heap's live count and its block regions are
// back where they started, and the map entry limit is restored.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/property_map.h"
#include "support/heap_fixture.h"

namespace kestro::test {

class ContainerTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    saved_quiet_ = QuietDiagnostics;
    QuietDiagnostics = true;
    live_at_start_ = heap_->live_count;
    regions_at_start_ = heap_->region_count;
    region_bytes_at_start_ = heap_->region_bytes;
  }
  void TearDown() override {
    ClearPendingError();
    g_map_item_limit = MAX_ITEMS;
    EXPECT_EQ(heap_->live_count, live_at_start_) << "cells leaked by this test";
    EXPECT_EQ(heap_->region_count, regions_at_start_) << "block regions left registered";
    EXPECT_EQ(heap_->region_bytes, region_bytes_at_start_);
    QuietDiagnostics = saved_quiet_;
    HeapTest::TearDown();
  }

  uint32_t live_at_start_ = 0;
  uint32_t regions_at_start_ = 0;
  uint64_t region_bytes_at_start_ = 0;
  bool saved_quiet_ = false;
};

// For a child process: limits the address space to what is mapped now
// plus `extra` bytes. Returns false when the limit does not take effect
// (qemu-user ignores it): a 64 MiB allocation still succeeds.
inline bool LimitAddressSpace(uint64_t extra) {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return false;
  unsigned long pages = 0;
  int got = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  if (got != 1) return false;
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + extra;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
  void* probe = std::malloc(64u << 20);
  if (probe) {
    std::free(probe);
    return false;
  }
  return true;
}

// Exit status of a child whose memory limit did not take effect.
inline constexpr int CHILD_SKIPPED = 77;

}  // namespace kestro::test
