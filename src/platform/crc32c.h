// CRC-32C (Castagnoli) computation: the processor's CRC-32C instructions
// where the machine has them, a slicing-by-8 table everywhere else. Both
// paths return the finished CRC (initial value and final XOR 0xFFFFFFFF).
#pragma once

#include <cstdint>

namespace kestro {

// Whether this processor has CRC-32C instructions (SSE4.2 on x86_64, the
// ARMv8 CRC extension on aarch64). Detected once and cached.
bool Crc32cHardwareAvailable();

// CRC-32C through the CRC instructions. Only meaningful when
// Crc32cHardwareAvailable() is true; on a target without such instructions
// it computes with the table instead.
uint32_t Crc32cHardware(const void* data, uint64_t length);

// CRC-32C through the slicing-by-8 table, on any processor.
uint32_t Crc32cTable(const void* data, uint64_t length);

}  // namespace kestro
