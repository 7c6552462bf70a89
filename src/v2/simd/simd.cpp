// Processor feature record, kernel dispatch and the scalar reference kernels.
#include "simd.hpp"

namespace qorv::v2::simd {

namespace {

struct Features {
    bool avx2 = false;
    bool hardware_crc32 = false;
};

// CPUID leaf 7 / OSXSAVE / XCR0 / AVX2 bit: the compiler's feature query performs exactly
// this test. A build with QORV_FORCE_SCALAR never dispatches to AVX2.
bool detect_avx2() {
#if defined(QORV_FORCE_SCALAR)
    return false;
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

Features detect_features() {
    Features features;
    features.avx2 = detect_avx2();
    features.hardware_crc32 = false;
    return features;
}

const Features& features() {
    static const Features cached = detect_features();
    return cached;
}

}  // namespace

bool has_avx2() {
    return features().avx2;
}

bool has_hardware_crc32() {
    return features().hardware_crc32;
}

uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    if (features().avx2) return avx2::left_filter_cost(row, width);
    return scalar::left_filter_cost(row, width);
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (features().avx2) return avx2::left_filter_emit(row, out, width);
    return scalar::left_filter_emit(row, out, width);
}

void row_costs(const uint8_t* row, const uint8_t* above, size_t width, uint64_t (&costs)[4]) {
    if (features().avx2) return avx2::row_costs(row, above, width, costs);
    return scalar::row_costs(row, above, width, costs);
}

void row_residuals(uint8_t kind, const uint8_t* row, const uint8_t* above, uint8_t* out, size_t width) {
    if (features().avx2) return avx2::row_residuals(kind, row, above, out, width);
    return scalar::row_residuals(kind, row, above, out, width);
}

namespace scalar {

void row_costs(const uint8_t* row, const uint8_t* above, size_t width, uint64_t (&costs)[4]) {
    uint64_t none = 0, left_cost = 0, up_cost = 0, paeth_cost = 0;
    uint8_t left = 0;
    uint8_t up_left = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t value = row[x];
        const uint8_t up = above[x];
        none += byte_cost(value);
        left_cost += byte_cost(static_cast<uint8_t>(value - left));
        up_cost += byte_cost(static_cast<uint8_t>(value - up));
        paeth_cost += byte_cost(static_cast<uint8_t>(value - paeth_byte(left, up, up_left)));
        left = value;
        up_left = up;
    }
    costs[0] = none;
    costs[1] = left_cost;
    costs[2] = up_cost;
    costs[3] = paeth_cost;
}

void row_residuals(uint8_t kind, const uint8_t* row, const uint8_t* above, uint8_t* out, size_t width) {
    uint8_t left = 0;
    uint8_t up_left = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t up = above[x];
        uint8_t prediction = 0;
        switch (kind) {
            case 0: break;
            case 1: prediction = left; break;
            case 2: prediction = up; break;
            default: prediction = paeth_byte(left, up, up_left); break;
        }
        out[x] = static_cast<uint8_t>(row[x] - prediction);
        left = row[x];
        up_left = up;
    }
}

// Residual magnitude read as a signed byte; 0x80 costs 128.
uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    uint64_t cost = 0;
    uint8_t previous = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t residual = static_cast<uint8_t>(row[x] - previous);
        cost += residual <= 128 ? residual : 256u - residual;
        previous = row[x];
    }
    return cost;
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (width == 0) return;
    out[0] = row[0];
    for (size_t x = 1; x < width; ++x) out[x] = static_cast<uint8_t>(row[x] - row[x - 1]);
}

}  // namespace scalar

}  // namespace qorv::v2::simd
