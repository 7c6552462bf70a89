// Processor feature record, the kernel table and the scalar reference kernels.
#include <atomic>

#include "simd.hpp"
#include "testing.hpp"

namespace qorv::v2::simd {

namespace {

struct Features {
    bool avx2 = false;
    bool hardware_crc32 = false;
    bool clmul = false;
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

// Carry-less multiplication for the folding CRC-32; never in a scalar-only build.
bool detect_clmul() {
#if defined(QORV_FORCE_SCALAR)
    return false;
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

Features detect_features() {
    Features features;
    features.avx2 = detect_avx2();
    features.hardware_crc32 = false;
    features.clmul = detect_clmul();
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

bool has_clmul() {
    return features().clmul;
}

uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    if (features().avx2) return avx2::left_filter_cost(row, width);
    return scalar::left_filter_cost(row, width);
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (features().avx2) return avx2::left_filter_emit(row, out, width);
    return scalar::left_filter_emit(row, out, width);
}

namespace {

// Every twin pair of the table from one namespace, each entry by name; the scalar
// table continues the CRC register by the slicing tables.
#define QORV_KERNEL_TABLE(path)                                                                              \
    Kernels {                                                                                                \
        .row_costs = path::row_costs, .row_residuals = path::row_residuals,                                  \
        .reconstruct_row = path::reconstruct_row, .reconstruct_row_pair = path::reconstruct_row_pair,        \
        .reconstruct_row_quad = path::reconstruct_row_quad,                                                  \
        .interleave_rows = path::interleave_rows, .shift_green = path::shift_green,                          \
        .lift53_i32 = path::lift53_i32, .lift97 = path::lift97,                                              \
        .scale_f64 = path::scale_f64, .dequantize_f64 = path::dequantize_f64,                                \
        .samples_from_f64 = path::samples_from_f64,                                                          \
        .magnitude_bound = path::magnitude_bound, .narrow_to_i32 = path::narrow_to_i32,                      \
        .samples_from_i32 = path::samples_from_i32, .interleave_i32 = path::interleave_i32,                  \
        .deinterleave_i32 = path::deinterleave_i32, .interleave_f64 = path::interleave_f64,                  \
        .deinterleave_f64 = path::deinterleave_f64, .crc32_update = crc32_table_update                       \
    }
constexpr Kernels kScalarKernels = QORV_KERNEL_TABLE(scalar);
constexpr Kernels kAvx2Kernels = QORV_KERNEL_TABLE(avx2);
#undef QORV_KERNEL_TABLE

Kernels processor_kernels() {
    Kernels table = has_avx2() ? kAvx2Kernels : kScalarKernels;
    if (has_clmul()) table.crc32_update = clmul::crc32_update;
    return table;
}

// Set only by testing::ScopedScalarKernels.
std::atomic<bool> scalar_kernels_forced{false};

}  // namespace

const Kernels& kernels() {
    static const Kernels processor = processor_kernels();
    return scalar_kernels_forced.load(std::memory_order_relaxed) ? kScalarKernels : processor;
}

namespace testing {

ScopedScalarKernels::ScopedScalarKernels() : previous_(scalar_kernels_forced.exchange(true)) {}

ScopedScalarKernels::~ScopedScalarKernels() {
    scalar_kernels_forced.store(previous_);
}

}  // namespace testing

namespace scalar {

namespace {

inline uint32_t load_sample(const uint8_t* p, uint8_t bps) {
    return bps == 1 ? p[0] : static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

inline void store_sample(uint8_t* p, uint32_t value, uint8_t bps) {
    p[0] = static_cast<uint8_t>(value);
    if (bps == 2) p[1] = static_cast<uint8_t>(value >> 8);
}

// One channel of an interleaved row: samples `pitch` bytes apart.
template <uint8_t Kind>
void reconstruct_channel(const uint8_t* in, const uint8_t* above, uint8_t* out, size_t width, size_t pitch,
                         uint8_t bps) {
    const uint32_t mask = bps == 1 ? 0xFFu : 0xFFFFu;
    uint32_t left = 0;
    uint32_t up_left = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint32_t up = load_sample(above + x * pitch, bps);
        uint32_t prediction = 0;
        if constexpr (Kind == 1) prediction = left;
        if constexpr (Kind == 2) prediction = up;
        if constexpr (Kind == 3) prediction = paeth_sample(left, up, up_left);
        const uint32_t value = (load_sample(in + x * bps, bps) + prediction) & mask;
        store_sample(out + x * pitch, value, bps);
        left = value;
        up_left = up;
    }
}

}  // namespace

void reconstruct_row(const uint8_t* const* residuals, const uint8_t* kinds, uint8_t channels, uint8_t bps,
                     const uint8_t* above, uint8_t* out, size_t width, uint8_t* /*scratch*/) {
    // An empty row may come with null buffers, which take no offset.
    if (width == 0) return;
    const size_t pitch = size_t{channels} * bps;
    for (uint8_t c = 0; c < channels; ++c) {
        const size_t at = size_t{c} * bps;
        switch (kinds[c]) {
            case 0: reconstruct_channel<0>(residuals[c], above + at, out + at, width, pitch, bps); break;
            case 1: reconstruct_channel<1>(residuals[c], above + at, out + at, width, pitch, bps); break;
            case 2: reconstruct_channel<2>(residuals[c], above + at, out + at, width, pitch, bps); break;
            default: reconstruct_channel<3>(residuals[c], above + at, out + at, width, pitch, bps); break;
        }
    }
}

void reconstruct_row_pair(const uint8_t* const* residuals0, const uint8_t* kinds0, const uint8_t* const* residuals1,
                          const uint8_t* kinds1, uint8_t channels, uint8_t bps, const uint8_t* above, uint8_t* out0,
                          uint8_t* out1, size_t width, uint8_t* scratch) {
    reconstruct_row(residuals0, kinds0, channels, bps, above, out0, width, scratch);
    reconstruct_row(residuals1, kinds1, channels, bps, out0, out1, width, scratch);
}

void shift_green(uint8_t* pixels, size_t size, uint8_t channels, bool add) {
    for (size_t i = 0; i + channels <= size; i += channels) {
        const uint8_t green = add ? pixels[i + 1] : static_cast<uint8_t>(0 - pixels[i + 1]);
        pixels[i] = static_cast<uint8_t>(pixels[i] + green);
        pixels[i + 2] = static_cast<uint8_t>(pixels[i + 2] + green);
    }
}

void reconstruct_row_quad(const uint8_t* const* residuals, const uint8_t* kinds, uint8_t channels, uint8_t bps,
                          const uint8_t* above, uint8_t* out, size_t out_stride, size_t width, uint8_t* scratch) {
    for (size_t k = 0; k < 4; ++k) {
        reconstruct_row(residuals + k * channels, kinds + k * channels, channels, bps,
                        k == 0 ? above : out + (k - 1) * out_stride, out + k * out_stride, width, scratch);
    }
}

void interleave_rows(const uint8_t* const* planes, uint8_t channels, uint8_t bps, size_t width, uint8_t* out) {
    if (width == 0) return;
    const size_t pitch = size_t{channels} * bps;
    for (uint8_t c = 0; c < channels; ++c) {
        const uint8_t* from = planes[c];
        uint8_t* to = out + size_t{c} * bps;
        if (bps == 1) {
            for (size_t x = 0; x < width; ++x) to[x * pitch] = from[x];
        } else {
            for (size_t x = 0; x < width; ++x) {
                to[x * pitch] = from[2 * x];
                to[x * pitch + 1] = from[2 * x + 1];
            }
        }
    }
}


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
