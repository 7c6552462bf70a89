// AVX2 twins of the wavelet kernels: 5/3 and 9/7 lifting, scaling, dequantizing, sample
// conversion, the integer-plane helpers and line (de)interleaving. Each function is
// compiled for AVX2 by its own target attribute and reached only through the kernel
// table; results are bit-identical to the scalar twins in scalar_wavelet.cpp.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "simd.hpp"

namespace qorv::v2::simd::avx2 {

namespace {

template <Lift53 Step>
__attribute__((target("avx2"))) void lift53_lines(int32_t* target, const int32_t* a, const int32_t* b, size_t n) {
    constexpr bool kQuarter = Step == Lift53::AddQuarter || Step == Lift53::SubtractQuarter;
    constexpr bool kSubtract = Step == Lift53::SubtractHalf || Step == Lift53::SubtractQuarter;
    const __m256i bias = _mm256_set1_epi32(kQuarter ? 2 : 0);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i sum = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
        const __m256i delta = kQuarter ? _mm256_srai_epi32(_mm256_add_epi32(sum, bias), 2) : _mm256_srai_epi32(sum, 1);
        const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + i),
                            kSubtract ? _mm256_sub_epi32(value, delta) : _mm256_add_epi32(value, delta));
    }
    for (; i < n; ++i) target[i] = lift53_value(target[i], a[i], b[i], Step);
}

}  // namespace

__attribute__((target("avx2"))) void lift53_i32(int32_t* target, const int32_t* a, const int32_t* b, size_t n,
                                                Lift53 step) {
    switch (step) {
        case Lift53::SubtractHalf: return lift53_lines<Lift53::SubtractHalf>(target, a, b, n);
        case Lift53::AddQuarter: return lift53_lines<Lift53::AddQuarter>(target, a, b, n);
        case Lift53::SubtractQuarter: return lift53_lines<Lift53::SubtractQuarter>(target, a, b, n);
        default: return lift53_lines<Lift53::AddHalf>(target, a, b, n);
    }
}

// The sum, then the product, then the addition: separate instructions, never fused.
__attribute__((target("avx2"))) void lift97(double* target, const double* a, const double* b, size_t n, double factor) {
    const __m256d f = _mm256_set1_pd(factor);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d sum = _mm256_add_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i));
        _mm256_storeu_pd(target + i, _mm256_add_pd(_mm256_loadu_pd(target + i), _mm256_mul_pd(f, sum)));
    }
    scalar::lift97(target + i, a + i, b + i, n - i, factor);
}

__attribute__((target("avx2"))) void interleave_i32(const int32_t* even, const int32_t* odd, size_t half, size_t odds,
                                                    int32_t* out) {
    size_t i = 0;
    for (; i + 8 <= odds; i += 8) {
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + i));
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd + i));
        const __m256i low = _mm256_unpacklo_epi32(e, o);
        const __m256i high = _mm256_unpackhi_epi32(e, o);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 8), _mm256_permute2x128_si256(low, high, 0x31));
    }
    scalar::interleave_i32(even + i, odd + i, half - i, odds - i, out + 2 * i);
}

__attribute__((target("avx2"))) void deinterleave_i32(const int32_t* in, size_t n, int32_t* even, int32_t* odd) {
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    size_t i = 0;
    for (; 2 * i + 16 <= n; i += 8) {
        const __m256i a =
            _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i)), split);
        const __m256i b =
            _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i + 8)), split);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(even + i), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd + i), _mm256_permute2x128_si256(a, b, 0x31));
    }
    scalar::deinterleave_i32(in + 2 * i, n - 2 * i, even + i, odd + i);
}

__attribute__((target("avx2"))) void interleave_f64(const double* even, const double* odd, size_t half, size_t odds,
                                                    double* out) {
    size_t i = 0;
    for (; i + 4 <= odds; i += 4) {
        const __m256d e = _mm256_loadu_pd(even + i);
        const __m256d o = _mm256_loadu_pd(odd + i);
        const __m256d low = _mm256_unpacklo_pd(e, o);
        const __m256d high = _mm256_unpackhi_pd(e, o);
        _mm256_storeu_pd(out + 2 * i, _mm256_permute2f128_pd(low, high, 0x20));
        _mm256_storeu_pd(out + 2 * i + 4, _mm256_permute2f128_pd(low, high, 0x31));
    }
    scalar::interleave_f64(even + i, odd + i, half - i, odds - i, out + 2 * i);
}

__attribute__((target("avx2"))) void deinterleave_f64(const double* in, size_t n, double* even, double* odd) {
    size_t i = 0;
    for (; 2 * i + 8 <= n; i += 4) {
        const __m256d a = _mm256_loadu_pd(in + 2 * i);
        const __m256d b = _mm256_loadu_pd(in + 2 * i + 4);
        _mm256_storeu_pd(even + i, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8));
        _mm256_storeu_pd(odd + i, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8));
    }
    scalar::deinterleave_f64(in + 2 * i, n - 2 * i, even + i, odd + i);
}

__attribute__((target("avx2"))) void scale_f64(const double* in, double* out, size_t n, double factor, bool divide) {
    const __m256d f = _mm256_set1_pd(factor);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(in + i);
        _mm256_storeu_pd(out + i, divide ? _mm256_div_pd(v, f) : _mm256_mul_pd(v, f));
    }
    scalar::scale_f64(in + i, out + i, n - i, factor, divide);
}

// Below 2^51 in magnitude an integer converts exactly by adding it to the bits of
// 2^52 + 2^51 and subtracting that double; a block of four with any value beyond goes
// through the plain cast.
__attribute__((target("avx2"))) void dequantize_f64(const int64_t* in, size_t n, double step, double* out) {
    const __m256d s = _mm256_set1_pd(step);
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);
    const __m256i magic_bits = _mm256_castpd_si256(magic);
    const __m256i low = _mm256_set1_epi64x(-(int64_t{1} << 51));
    const __m256i high = _mm256_set1_epi64x(int64_t{1} << 51);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi64(low, v), _mm256_cmpgt_epi64(v, high));
        if (!_mm256_testz_si256(outside, outside)) {
            scalar::dequantize_f64(in + i, 4, step, out + i);
            continue;
        }
        const __m256d exact = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(v, magic_bits)), magic);
        _mm256_storeu_pd(out + i, _mm256_mul_pd(exact, s));
    }
    scalar::dequantize_f64(in + i, n - i, step, out + i);
}

// Truncation, the fraction test and the clamp in doubles: max_pd returns its second
// operand for NaN, so NaN becomes 0; infinities clamp by their sign.
__attribute__((target("avx2"))) void samples_from_f64(const double* in, size_t n, uint32_t max, uint8_t bps,
                                                      uint8_t* out) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d top = _mm256_set1_pd(static_cast<double>(max));
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d one = _mm256_set1_pd(1.0);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i lanes[2];
        for (int part = 0; part < 2; ++part) {
            const __m256d v = _mm256_loadu_pd(in + i + 4 * part);
            const __m256d truncated = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256d up = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, truncated), half, _CMP_GE_OQ), one);
            const __m256d rounded = _mm256_add_pd(truncated, up);
            lanes[part] = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(rounded, zero), top));
        }
        const __m128i words = _mm_packus_epi32(lanes[0], lanes[1]);
        if (bps == 1) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), words);
        }
    }
    scalar::samples_from_f64(in + i, n - i, max, bps, out + i * bps);
}

// |v| as (v ^ sign) - sign, with the sign from a 64-bit compare against zero.
__attribute__((target("avx2"))) uint64_t magnitude_bound(const int64_t* values, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i bound = zero;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        const __m256i sign = _mm256_cmpgt_epi64(zero, v);
        bound = _mm256_or_si256(bound, _mm256_sub_epi64(_mm256_xor_si256(v, sign), sign));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), bound);
    return lanes[0] | lanes[1] | lanes[2] | lanes[3] | scalar::magnitude_bound(values + i, n - i);
}

__attribute__((target("avx2"))) void narrow_to_i32(const int64_t* values, size_t n, int32_t* out) {
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i a =
            _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)), low_halves);
        const __m256i b = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i + 4)), low_halves);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(a, b, 0x20));
    }
    scalar::narrow_to_i32(values + i, n - i, out + i);
}

// Saturating packs clamp exactly as the scalar kernel: 32 to 16 bits signed, then to
// unsigned bytes; or 32 to 16 bits unsigned.
__attribute__((target("avx2"))) void samples_from_i32(const int32_t* in, size_t n, uint8_t bps, uint8_t* out) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 8));
        if (bps == 1) {
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
        } else {
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), words);
        }
    }
    scalar::samples_from_i32(in + i, n - i, bps, out + i * bps);
}

}  // namespace qorv::v2::simd::avx2
