// Processor features, the codec's kernels and their table, and the CRC-32 implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qorv::v2::simd {

bool has_avx2();
bool has_hardware_crc32();

// The left filter, dispatched on every call by the processor's features (never by the
// tests' switch); the codec itself costs and emits rows through Kernels::row_costs and
// row_residuals.
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);

// Reference rules shared by the kernels and their tails.
inline uint32_t byte_cost(uint8_t residual) {
    return residual <= 128 ? residual : 256u - residual;
}

// Paeth over bytes: the neighbour closest to left + up - up_left, left first, then up.
inline uint8_t paeth_byte(int left, int up, int up_left) {
    const int pa = std::abs(up - up_left);
    const int pb = std::abs(left - up_left);
    const int pc = std::abs(left + up - 2 * up_left);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? left : (pb <= pc ? up : up_left));
}

// Bytes of `scratch` the reconstruction kernels need (for up to four rows at once).
inline size_t reconstruct_scratch_size(size_t width, uint8_t channels, uint8_t bps) {
    return 4 * (width * channels * bps + 32) + 64;
}

// Paeth over samples of up to 16 bits: the neighbour closest to left + up - up_left,
// left first, then up. p - left = up - up_left and so on, so 32 bits hold every
// distance, and the selection compiles without branches.
inline uint32_t paeth_sample(uint32_t left, uint32_t up, uint32_t up_left) {
    const int32_t pa = std::abs(static_cast<int32_t>(up) - static_cast<int32_t>(up_left));
    const int32_t pb = std::abs(static_cast<int32_t>(left) - static_cast<int32_t>(up_left));
    const int32_t pc = std::abs(static_cast<int32_t>(left + up) - 2 * static_cast<int32_t>(up_left));
    const uint32_t up_or_up_left = pb <= pc ? up : up_left;
    return pa <= pb && pa <= pc ? left : up_or_up_left;
}

// The steps of the 5/3 lifting (see Kernels::lift53_i32).
enum class Lift53 : uint8_t {
    SubtractHalf,     // target - floor((a + b) / 2)
    AddQuarter,       // target + floor((a + b + 2) / 4)
    SubtractQuarter,  // target - floor((a + b + 2) / 4)
    AddHalf,          // target + floor((a + b) / 2)
};

inline int32_t lift53_value(int32_t target, int32_t a, int32_t b, Lift53 step) {
    switch (step) {
        case Lift53::SubtractHalf: return target - ((a + b) >> 1);
        case Lift53::AddQuarter: return target + ((a + b + 2) >> 2);
        case Lift53::SubtractQuarter: return target - ((a + b + 2) >> 2);
        default: return target + ((a + b) >> 1);
    }
}

// CRC-32 of the reflected polynomial 0xEDB88320 (as in zlib and PNG). The _update
// forms continue a running register (no inversion at either end).
uint32_t crc32(const uint8_t* data, size_t size);
uint32_t crc32_table(const uint8_t* data, size_t size);
uint32_t crc32_table_update(uint32_t state, const uint8_t* data, size_t size);
bool has_clmul();

namespace clmul {
uint32_t crc32_update(uint32_t state, const uint8_t* data, size_t size);
}  // namespace clmul

// The twins of every kernel with a vector form (kernel_list.hpp): scalar references and
// AVX2 versions.
namespace scalar {
#define QORV_KERNEL(name, result, params) result name params;
#include "kernel_list.hpp"
}  // namespace scalar

namespace avx2 {
#define QORV_KERNEL(name, result, params) result name params;
#include "kernel_list.hpp"
}  // namespace avx2

// The codec's kernels, one entry per twin pair of kernel_list.hpp (whose comments say what
// each computes), and the CRC-32 update. kernels() hands out the table of the running
// processor, filled once at its first use: the AVX2 twins where the processor has AVX2
// and the build does not force the scalar kernels, and the folding CRC-32 where it has
// carry-less multiplication. Both tables give identical results, so encoded bytes and
// decoded pixels never depend on the processor.
struct Kernels {
#define QORV_KERNEL(name, result, params) result(*name) params;
#include "kernel_list.hpp"

    // The CRC-32 register continued over `size` bytes (crc32_table_update's contract).
    decltype(&crc32_table_update) crc32_update;
};

const Kernels& kernels();

}  // namespace qorv::v2::simd
