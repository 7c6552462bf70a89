// AVX2 twins of the predictive encoder's row kernels: the four predictors' costs, the
// residuals of one predictor and the left filter. Each function is compiled for AVX2 by
// its own target attribute and reached only through the dispatch in dispatch.cpp; results
// are bit-identical to the scalar twins in scalar_predictive.cpp.
#include <immintrin.h>

#include "avx2_common.hpp"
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

namespace {

// Paeth predictions of 32 bytes from their left, up and up-left neighbours, formed in
// 16-bit lanes: |up - up_left|, |left - up_left| and |left + up - 2 up_left| decide.
__attribute__((target("avx2"))) inline __m256i paeth_half(__m256i a, __m256i b, __m256i c) {
    const __m256i pa = _mm256_abs_epi16(_mm256_sub_epi16(b, c));
    const __m256i pb = _mm256_abs_epi16(_mm256_sub_epi16(a, c));
    const __m256i pc = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(c, c)));
    const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    const __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
    return _mm256_blendv_epi8(a, b_or_c, not_a);
}

__attribute__((target("avx2"))) inline __m256i paeth32(__m256i left, __m256i up, __m256i up_left) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = paeth_half(_mm256_unpacklo_epi8(left, zero), _mm256_unpacklo_epi8(up, zero),
                                   _mm256_unpacklo_epi8(up_left, zero));
    const __m256i high = paeth_half(_mm256_unpackhi_epi8(left, zero), _mm256_unpackhi_epi8(up, zero),
                                    _mm256_unpackhi_epi8(up_left, zero));
    // Unpacking and packing both work within 128-bit halves, so the byte order comes back.
    return _mm256_packus_epi16(low, high);
}

// Per-byte signed magnitude of residuals, summed into 64-bit lanes.
__attribute__((target("avx2"))) inline __m256i add_cost(__m256i lanes, __m256i residual) {
    const __m256i magnitude = _mm256_min_epu8(residual, _mm256_sub_epi8(_mm256_setzero_si256(), residual));
    return _mm256_add_epi64(lanes, _mm256_sad_epu8(magnitude, _mm256_setzero_si256()));
}

__attribute__((target("avx2"))) inline uint64_t lane_sum(__m256i lanes) {
    alignas(32) uint64_t sums[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), lanes);
    return sums[0] + sums[1] + sums[2] + sums[3];
}

}  // namespace

// Position 0 (whose left neighbours are outside the row) goes through the scalar
// kernel, blocks of 32 start at 1, and the tail follows the shared reference rules.
__attribute__((target("avx2"))) void row_costs(const uint8_t* row, const uint8_t* above, size_t width,
                                               uint64_t (&costs)[4]) {
    uint64_t head[4] = {0, 0, 0, 0};
    scalar::row_costs(row, above, width == 0 ? 0 : 1, head);
    __m256i none = _mm256_setzero_si256();
    __m256i left = _mm256_setzero_si256();
    __m256i up = _mm256_setzero_si256();
    __m256i paeth = _mm256_setzero_si256();
    size_t x = 1;
    for (; x + 32 <= width; x += 32) {
        const __m256i current = load(row + x);
        const __m256i previous = load(row + x - 1);
        const __m256i over = load(above + x);
        const __m256i over_left = load(above + x - 1);
        none = add_cost(none, current);
        left = add_cost(left, _mm256_sub_epi8(current, previous));
        up = add_cost(up, _mm256_sub_epi8(current, over));
        paeth = add_cost(paeth, _mm256_sub_epi8(current, paeth32(previous, over, over_left)));
    }
    costs[0] = head[0] + lane_sum(none);
    costs[1] = head[1] + lane_sum(left);
    costs[2] = head[2] + lane_sum(up);
    costs[3] = head[3] + lane_sum(paeth);
    for (; x < width; ++x) {
        const uint8_t value = row[x];
        costs[0] += byte_cost(value);
        costs[1] += byte_cost(static_cast<uint8_t>(value - row[x - 1]));
        costs[2] += byte_cost(static_cast<uint8_t>(value - above[x]));
        costs[3] += byte_cost(static_cast<uint8_t>(value - paeth_byte(row[x - 1], above[x], above[x - 1])));
    }
}

__attribute__((target("avx2"))) void row_residuals(uint8_t kind, const uint8_t* row, const uint8_t* above, uint8_t* out,
                                                   size_t width) {
    if (kind == 0) {
        for (size_t x = 0; x < width; ++x) out[x] = row[x];
        return;
    }
    if (kind == 1) return left_filter_emit(row, out, width);
    if (width == 0) return;
    scalar::row_residuals(kind, row, above, out, 1);
    size_t x = 1;
    for (; x + 32 <= width; x += 32) {
        const __m256i current = load(row + x);
        const __m256i over = load(above + x);
        const __m256i prediction = kind == 2 ? over : paeth32(load(row + x - 1), over, load(above + x - 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_sub_epi8(current, prediction));
    }
    for (; x < width; ++x) {
        const uint8_t prediction = kind == 2 ? above[x] : paeth_byte(row[x - 1], above[x], above[x - 1]);
        out[x] = static_cast<uint8_t>(row[x] - prediction);
    }
}

}  // namespace qorv::v2::simd::avx2
