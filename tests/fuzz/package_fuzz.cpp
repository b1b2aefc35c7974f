// libFuzzer target for the package reader: the input is a whole package
// image. Inputs of 192 bytes or more get a valid magic and format version
// (so that the fuzzer spends its time past the header checks) unless the
// first byte is odd. Not built by default; build with clang
// -fsanitize=fuzzer,address against the runtime objects.
#include <cstdint>
#include <cstring>
#include <vector>

#include "compiler/chunk.h"
#include "compiler/package_reader.h"
#include "core/error.h"
#include "fuzz_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro;
  EnsureFuzzHeap();
  if (size > (1u << 22)) return 0;
  std::vector<uint8_t> image(data, data + size);
  if (size >= BYTECODE_HEADER_SIZE && (data[0] & 1) == 0) {
    const uint32_t magic = BYTECODE_MAGIC, version = BYTECODE_FORMAT_VERSION;
    std::memcpy(&image[0], &magic, 4);
    std::memcpy(&image[8], &version, 4);
  }
  BytecodeHeader header;
  FreeChunk(LoadBytecodeBuffer(image.data(), image.size(), &header));
  ClearPendingError();
  return 0;
}
