// The embedding tests' fixture: a VM made through the exported interface
// for each test (in host mode), with every log line captured through the
// host log handler, and shut down afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/heap.h"
#include "core/log.h"
#include "frontend/diagnostics.h"
#include "kestro.h"
#include "vm/vm_instance.h"

namespace kestro::test {

class EmbedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_.clear();
    KestroSetLogHandler(&EmbedTest::Capture, this);
  }
  void TearDown() override {
    KestroShutdownVM(0);
    KestroSetLogHandler(nullptr, nullptr);
  }

  // Starts a VM; its result.
  int Init(const KestroConfig* config = nullptr) { return KestroInitVM(config); }

  // The captured lines that contain the text.
  int CountLines(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) n++;
    return n;
  }
  std::string AllLines() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

  static void Capture(int, const char* message, void* user) {
    static_cast<EmbedTest*>(user)->lines_.push_back(message ? message : "");
  }

  std::vector<std::string> lines_;
};

// Library snippets without Main, compiled as VM.Compile does: no entry
// point required, unused names not reported.
inline const AnalysisOptions* LibraryOptions() {
  static const AnalysisOptions options = [] {
    AnalysisOptions o = DefaultAnalysisOptions();
    o.require_entry = 0;
    o.disabled_warnings |= 1u;
    return o;
  }();
  return &options;
}

}  // namespace kestro::test
