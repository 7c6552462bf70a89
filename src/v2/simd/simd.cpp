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

namespace scalar {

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
