// AVX2 variants of the left-filter kernels. Compiled per function for AVX2 and reached
// only through the dispatch in simd.cpp; results are bit-identical to the scalar kernels.
#include <immintrin.h>

#include "simd.hpp"

namespace qorv::v2::simd::avx2 {

namespace {

inline uint64_t tail_cost(const uint8_t* row, size_t from, size_t width) {
    uint64_t cost = 0;
    for (size_t x = from; x < width; ++x) {
        const uint8_t residual = static_cast<uint8_t>(row[x] - row[x - 1]);
        cost += residual <= 128 ? residual : 256u - residual;
    }
    return cost;
}

}  // namespace

__attribute__((target("avx2"))) uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    if (width == 0) return 0;
    uint64_t cost = row[0] <= 128 ? row[0] : 256u - row[0];
    const __m256i zero = _mm256_setzero_si256();
    __m256i lanes = _mm256_setzero_si256();
    size_t x = 1;
    for (; x + 32 <= width; x += 32) {
        const __m256i current = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - 1));
        // min(a - b, b - a) per byte is the signed-byte magnitude of the residual.
        const __m256i magnitude = _mm256_min_epu8(_mm256_sub_epi8(current, left), _mm256_sub_epi8(left, current));
        lanes = _mm256_add_epi64(lanes, _mm256_sad_epu8(magnitude, zero));
    }
    alignas(32) uint64_t sums[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), lanes);
    cost += sums[0] + sums[1] + sums[2] + sums[3];
    return cost + tail_cost(row, x, width);
}

__attribute__((target("avx2"))) void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (width == 0) return;
    out[0] = row[0];
    size_t x = 1;
    for (; x + 32 <= width; x += 32) {
        const __m256i current = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_sub_epi8(current, left));
    }
    for (; x < width; ++x) out[x] = static_cast<uint8_t>(row[x] - row[x - 1]);
}

}  // namespace qorv::v2::simd::avx2
