// AVX2 twin of the Dense codec's context kernel, eight residuals a step; compiled for
// AVX2 by its target attribute and reached only through the dispatch in dispatch.cpp;
// results are bit-identical to the scalar twin in scalar_dense.cpp.
#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "../format.hpp"
#include "simd.hpp"

namespace qorv::v2::simd::avx2 {

namespace {

constexpr int kLastContext = static_cast<int>(kDenseActivityContexts) - 1;

// One residual's context, for the row's ends and the steps' remainder.
inline uint8_t context_at(const uint16_t* up, const uint16_t* up2, size_t x, size_t left, size_t right) {
    const uint32_t s = (2u * up[x] + up[left] + up[right] + up2[x] + ((up2[left] + up2[right]) >> 1)) >> 1;
    if (s < 4) return static_cast<uint8_t>(s);
    const uint32_t f = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(s)));
    return static_cast<uint8_t>(std::min<uint32_t>((f >> 22) - 2 * 127, kLastContext));
}

__attribute__((target("avx2"))) inline __m256i widen(const uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

__attribute__((target("avx2"))) void dense_contexts(const uint16_t* up, const uint16_t* up2, size_t width,
                                                    uint8_t* out) {
    if (width < 10) {
        for (size_t x = 0; x < width; ++x) {
            out[x] = context_at(up, up2, x, x == 0 ? x : x - 1, x + 1 < width ? x + 1 : x);
        }
        return;
    }
    out[0] = context_at(up, up2, 0, 0, 1);
    const __m256i four = _mm256_set1_epi32(4);
    const __m256i last = _mm256_set1_epi32(kLastContext);
    const __m256i bias = _mm256_set1_epi32(2 * 127);
    const __m256i gather_low = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    size_t x = 1;
    for (; x + 8 < width; x += 8) {
        const __m256i n = widen(up + x);
        const __m256i nn = widen(up2 + x);
        const __m256i diagonals = _mm256_add_epi32(widen(up + x - 1), widen(up + x + 1));
        const __m256i far = _mm256_srli_epi32(_mm256_add_epi32(widen(up2 + x - 1), widen(up2 + x + 1)), 1);
        const __m256i s = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(n, 1), diagonals), _mm256_add_epi32(nn, far)), 1);
        // 2 floor(log2 s) + the bit below the leading one: the float's exponent field and
        // first mantissa bit, read together as f >> 22, less twice the exponent bias
        // (exact: s < 2^24).
        const __m256i f = _mm256_castps_si256(_mm256_cvtepi32_ps(s));
        const __m256i octave = _mm256_sub_epi32(_mm256_srli_epi32(f, 22), bias);
        const __m256i context = _mm256_blendv_epi8(_mm256_min_epi32(octave, last), s, _mm256_cmpgt_epi32(four, s));
        const __m256i words = _mm256_packus_epi32(context, context);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x),
                         _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, gather_low)));
    }
    for (; x < width; ++x) out[x] = context_at(up, up2, x, x - 1, x + 1 < width ? x + 1 : x);
}

}  // namespace qorv::v2::simd::avx2
