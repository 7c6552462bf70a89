// Processor features, dispatched row kernels and the CRC-32 implementations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorv::v2::simd {

bool has_avx2();
bool has_hardware_crc32();

uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);

uint32_t crc32(const uint8_t* data, size_t size);
uint32_t crc32_table(const uint8_t* data, size_t size);

namespace scalar {
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);
}  // namespace scalar

namespace avx2 {
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);
}  // namespace avx2

}  // namespace qorv::v2::simd
