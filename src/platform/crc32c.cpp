// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): the hardware path
// (SSE4.2 crc32 on x86_64, the ARMv8 crc32c instructions on aarch64, both
// chosen at run time since the build targets the base instruction sets) and
// the portable slicing-by-8 table path. The table is computed at compile
// time, so no path keeps mutable state.
#include "platform/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <sys/auxv.h>
#ifndef HWCAP_CRC32
#define HWCAP_CRC32 (1 << 7)
#endif
#endif

namespace kestro {
namespace {

constexpr uint32_t kCastagnoliReflected = 0x82F63B78u;

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables BuildSliceTables() {
  SliceTables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? (crc >> 1) ^ kCastagnoliReflected : crc >> 1;
    }
    tables[0][i] = crc;
  }
  // tables[k][i] is the CRC of byte i followed by k zero bytes.
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t prev = tables[k - 1][i];
      tables[k][i] = (prev >> 8) ^ tables[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr SliceTables kSlice = BuildSliceTables();

inline uint32_t Load32Le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

[[maybe_unused]] inline uint64_t Load64Le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

[[maybe_unused]] inline uint16_t Load16Le(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}

#if defined(__x86_64__)

__attribute__((target("sse4.2"))) uint32_t HardwareCrc(const uint8_t* p, uint64_t n) {
  uint64_t crc = 0xFFFFFFFFu;
  while (n >= 8) {
    crc = _mm_crc32_u64(crc, Load64Le(p));
    p += 8;
    n -= 8;
  }
  uint32_t c = static_cast<uint32_t>(crc);
  if (n & 4) {
    c = _mm_crc32_u32(c, Load32Le(p));
    p += 4;
  }
  if (n & 2) {
    c = _mm_crc32_u16(c, Load16Le(p));
    p += 2;
  }
  if (n & 1) c = _mm_crc32_u8(c, *p);
  return ~c;
}

// One CPUID leaf, asked on first use. (__builtin_cpu_supports would link in
// the compiler's CPU-model constructor, which runs a dozen CPUID queries at
// every program start, each a trap to the hypervisor on a virtual machine.)
bool DetectHardware() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSE4_2) != 0;
}

#elif defined(__aarch64__)

__attribute__((target("+crc"))) uint32_t HardwareCrc(const uint8_t* p, uint64_t n) {
  uint32_t c = 0xFFFFFFFFu;
  while (n >= 8) {
    c = __crc32cd(c, Load64Le(p));
    p += 8;
    n -= 8;
  }
  if (n & 4) {
    c = __crc32cw(c, Load32Le(p));
    p += 4;
  }
  if (n & 2) {
    c = __crc32ch(c, Load16Le(p));
    p += 2;
  }
  if (n & 1) c = __crc32cb(c, *p);
  return ~c;
}

bool DetectHardware() { return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }

#else

uint32_t HardwareCrc(const uint8_t* p, uint64_t n) { return Crc32cTable(p, n); }

bool DetectHardware() { return false; }

#endif

}  // namespace

bool Crc32cHardwareAvailable() {
  static const bool available = DetectHardware();
  return available;
}

uint32_t Crc32cHardware(const void* data, uint64_t length) {
  if (length == 0) return 0;
  return HardwareCrc(static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32cTable(const void* data, uint64_t length) {
  if (length == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  while (length >= 8) {
    uint32_t low = crc ^ Load32Le(p);
    crc = kSlice[7][low & 0xFFu] ^ kSlice[6][(low >> 8) & 0xFFu] ^
          kSlice[5][(low >> 16) & 0xFFu] ^ kSlice[4][low >> 24] ^ kSlice[3][p[4]] ^
          kSlice[2][p[5]] ^ kSlice[1][p[6]] ^ kSlice[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length > 0) {
    crc = (crc >> 8) ^ kSlice[0][(crc ^ *p) & 0xFFu];
    ++p;
    --length;
  }
  return ~crc;
}

}  // namespace kestro
