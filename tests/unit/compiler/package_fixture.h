// The package tests' fixture: a VM made through the embedding interface
// with its log lines captured, a temporary folder for package and key
// files, the trusted-keys file pointed into it (so the user's own keys
// never count), and loaders that report the chunk and what was logged.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compiler/chunk.h"
#include "compiler/package_reader.h"
#include "core/heap_maintenance.h"
#include "core/log.h"
#include "core/options.h"
#include "embed/embed_fixture.h"
#include "support/package_writer.h"

namespace kestro::test {

class PackageTest : public EmbedTest {
 protected:
  void SetUp() override {
    EmbedTest::SetUp();
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    ColorOutput = false;
    char dir[] = "/tmp/kestro_pkg_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    keys_path_ = dir_ + "/trusted_keys";
    setenv("KESTRO_TRUSTED_KEYS", keys_path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KESTRO_TRUSTED_KEYS");
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    ColorOutput = true;
    EmbedTest::TearDown();
  }

  // Writes the trusted-keys file.
  void WriteKeys(const std::string& text) {
    FILE* f = std::fopen(keys_path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  // LoadBytecodeBuffer of the image with the log cleared first; the chunk
  // (the caller frees it) or null.
  Chunk* Load(const std::vector<uint8_t>& image) {
    lines_.clear();
    BytecodeHeader header;
    return LoadBytecodeBuffer(image.data(), image.size(), &header);
  }
  // Whether the image loads (the chunk is freed again); a refusal or the
  // freed chunk must leave no cell alive.
  bool Loads(const std::vector<uint8_t>& image) {
    DrainDeferredFrees();
    const uint64_t live = g_heap->live_count;
    Chunk* chunk = Load(image);
    FreeChunk(chunk);
    DrainDeferredFrees();
    EXPECT_EQ(g_heap->live_count, live) << "cells leaked by a load\n" << AllLines();
    return chunk != nullptr;
  }

  void SetOption(uint16_t option, bool on) {
    if (on) g_vm_options->word |= option;
    else g_vm_options->word &= static_cast<uint16_t>(~option);
  }

  std::string dir_;
  std::string keys_path_;
};

// An image whose top-level chunk holds these constants and returns nil.
inline std::vector<uint8_t> ImageWithConstants(const std::vector<Out>& constants, const HeaderFields& fields = HeaderFields()) {
  return PackageImage(MainSection({}, ChunkRecord(constants, ReturnNilCode())), fields);
}

}  // namespace kestro::test
