// libFuzzer target for the bytecode validator: the input's first byte picks
// the number of constants (strings and ints), the rest is the code. Not
// built by default; build with clang -fsanitize=fuzzer,address against the
// runtime objects.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compiler/chunk.h"
#include "compiler/validator.h"
#include "core/error.h"
#include "core/string.h"
#include "fuzz_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro;
  EnsureFuzzHeap();
  if (size < 2 || size > (1u << 20)) return 0;
  Chunk* c = NewChunk();
  if (!c) return 0;
  uint32_t constants = data[0] % 8;
  c->code_length = static_cast<uint32_t>(size - 1);
  c->code_capacity = c->code_length;
  c->code = static_cast<uint8_t*>(std::malloc(c->code_length));
  std::memcpy(c->code, data + 1, c->code_length);
  if (constants) {
    c->constants = static_cast<Value*>(std::calloc(constants, sizeof(Value)));
    for (uint32_t i = 0; i < constants; i++) {
      const char text[3] = {'c', static_cast<char>('0' + i), 0};
      c->constants[i] = (i & 1) ? MakeInt(i) : MakeStringCopy(text);
    }
    c->const_count = static_cast<uint16_t>(constants);
    c->const_capacity = c->const_count;
  }
  ValidateChunk(c, 0);
  FreeChunk(c);
  ClearPendingError();
  return 0;
}
