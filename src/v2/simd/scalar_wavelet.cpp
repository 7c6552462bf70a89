// Scalar twins of the wavelet kernels on contiguous lines: lifting, scaling,
// dequantizing, sample conversion, the integer-plane helpers and line (de)interleaving.
// Each value sees the same operations in the same order as in avx2_wavelet.cpp, so the
// AVX2 results are bit-identical.
#include <algorithm>
#include <cmath>

#include "simd.hpp"

namespace qorv::v2::simd {

namespace scalar {

uint64_t magnitude_bound(const int64_t* values, size_t n) {
    uint64_t bound = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t v = static_cast<uint64_t>(values[i]);
        bound |= values[i] < 0 ? 0 - v : v;
    }
    return bound;
}

void narrow_to_i32(const int64_t* values, size_t n, int32_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(values[i]);
}

void samples_from_i32(const int32_t* in, size_t n, uint8_t bps, uint8_t* out) {
    const int32_t max = bps == 1 ? 255 : 65535;
    for (size_t i = 0; i < n; ++i) {
        const auto sample = static_cast<uint32_t>(std::clamp(in[i], 0, max));
        out[i * bps] = static_cast<uint8_t>(sample);
        if (bps == 2) out[i * bps + 1] = static_cast<uint8_t>(sample >> 8);
    }
}

void scale_f64(const double* in, double* out, size_t n, double factor, bool divide) {
    if (divide) {
        for (size_t i = 0; i < n; ++i) out[i] = in[i] / factor;
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = in[i] * factor;
    }
}

void dequantize_f64(const int64_t* in, size_t n, double step, double* out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(in[i]) * step;
}

// Below 2^52 in magnitude the fraction value - trunc(value) is exact; above, values
// are integers and every clamp bound is far below.
void samples_from_f64(const double* in, size_t n, uint32_t max, uint8_t bps, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) {
        const double value = in[i];
        uint32_t sample = 0;
        if (value >= static_cast<double>(max)) {
            sample = max;
        } else if (value > 0.0) {
            const double truncated = std::trunc(value);
            sample = static_cast<uint32_t>(truncated) + (value - truncated >= 0.5 ? 1 : 0);
        }
        out[i * bps] = static_cast<uint8_t>(sample);
        if (bps == 2) out[i * bps + 1] = static_cast<uint8_t>(sample >> 8);
    }
}

void lift53_i32(int32_t* target, const int32_t* a, const int32_t* b, size_t n, Lift53 step) {
    for (size_t i = 0; i < n; ++i) target[i] = lift53_value(target[i], a[i], b[i], step);
}

void lift97(double* target, const double* a, const double* b, size_t n, double factor) {
    for (size_t i = 0; i < n; ++i) {
        const double sum = a[i] + b[i];
        target[i] = target[i] + factor * sum;
    }
}

template <class T>
void interleave(const T* even, const T* odd, size_t half, size_t odds, T* out) {
    for (size_t i = 0; i < half; ++i) out[2 * i] = even[i];
    for (size_t i = 0; i < odds; ++i) out[2 * i + 1] = odd[i];
}

template <class T>
void deinterleave(const T* in, size_t n, T* even, T* odd) {
    for (size_t i = 0; i < (n + 1) / 2; ++i) even[i] = in[2 * i];
    for (size_t i = 0; i < n / 2; ++i) odd[i] = in[2 * i + 1];
}

void interleave_i32(const int32_t* even, const int32_t* odd, size_t half, size_t odds, int32_t* out) {
    interleave(even, odd, half, odds, out);
}

void deinterleave_i32(const int32_t* in, size_t n, int32_t* even, int32_t* odd) {
    deinterleave(in, n, even, odd);
}

void interleave_f64(const double* even, const double* odd, size_t half, size_t odds, double* out) {
    interleave(even, odd, half, odds, out);
}

void deinterleave_f64(const double* in, size_t n, double* even, double* odd) {
    deinterleave(in, n, even, odd);
}

}  // namespace scalar

}  // namespace qorv::v2::simd
