// Processor features, the codec's kernels and their table, and the CRC-32 implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qorv::v2::simd {

bool has_avx2();
bool has_hardware_crc32();

// The left filter, dispatched on every call by the processor's features; the codec
// itself costs and emits rows through Kernels::row_costs and row_residuals.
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

// The twins of every kernel with a vector form: scalar references and AVX2 versions.
#define QORV_SIMD_KERNEL_SET \
    uint64_t magnitude_bound(const int64_t* values, size_t n); \
    void narrow_to_i32(const int64_t* values, size_t n, int32_t* out); \
    void samples_from_i32(const int32_t* in, size_t n, uint8_t bps, uint8_t* out); \
    void scale_f64(const double* in, double* out, size_t n, double factor, bool divide); \
    void dequantize_f64(const int64_t* in, size_t n, double step, double* out); \
    void samples_from_f64(const double* in, size_t n, uint32_t max, uint8_t bps, uint8_t* out); \
    void lift53_i32(int32_t* target, const int32_t* a, const int32_t* b, size_t n, Lift53 step); \
    void lift97(double* target, const double* a, const double* b, size_t n, double factor); \
    void interleave_i32(const int32_t* even, const int32_t* odd, size_t half, size_t odds, int32_t* out); \
    void deinterleave_i32(const int32_t* in, size_t n, int32_t* even, int32_t* odd); \
    void interleave_f64(const double* even, const double* odd, size_t half, size_t odds, double* out); \
    void deinterleave_f64(const double* in, size_t n, double* even, double* odd); \
    void reconstruct_row(const uint8_t* const* residuals, const uint8_t* kinds, uint8_t channels, uint8_t bps, \
                        const uint8_t* above, uint8_t* out, size_t width, uint8_t* scratch); \
    void reconstruct_row_pair(const uint8_t* const* residuals0, const uint8_t* kinds0, \
                              const uint8_t* const* residuals1, const uint8_t* kinds1, uint8_t channels, uint8_t bps, \
                              const uint8_t* above, uint8_t* out0, uint8_t* out1, size_t width, uint8_t* scratch); \
    void reconstruct_row_quad(const uint8_t* const* residuals, const uint8_t* kinds, uint8_t channels, uint8_t bps, \
                              const uint8_t* above, uint8_t* out, size_t out_stride, size_t width, uint8_t* scratch); \
    void interleave_rows(const uint8_t* const* planes, uint8_t channels, uint8_t bps, size_t width, uint8_t* out); \
    void shift_green(uint8_t* pixels, size_t size, uint8_t channels, bool add); \
    uint64_t left_filter_cost(const uint8_t* row, size_t width); \
    void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width); \
    void row_costs(const uint8_t* row, const uint8_t* above, size_t width, uint64_t (&costs)[4]); \
    void row_residuals(uint8_t kind, const uint8_t* row, const uint8_t* above, uint8_t* out, size_t width);

namespace scalar {
QORV_SIMD_KERNEL_SET
}  // namespace scalar

namespace avx2 {
QORV_SIMD_KERNEL_SET
}  // namespace avx2

#undef QORV_SIMD_KERNEL_SET

// The codec's kernels, one entry per twin pair. kernels() hands out the table of the
// running processor, filled once at its first use: the AVX2 twins where the processor
// has AVX2 and the build does not force the scalar kernels, and the folding CRC-32
// where it has carry-less multiplication. Both tables give identical results, so
// encoded bytes and decoded pixels never depend on the processor.
struct Kernels {
    // Predictive coding of one 8-bit channel row against the row above it (zeros above
    // the first row): the costs of the four predictor kinds (0 none, 1 left, 2 up,
    // 3 Paeth; a residual costs its magnitude read as a signed byte, 0x80 costs 128)
    // and the residuals of one kind. `kind` above 3 is taken as 3.
    decltype(&scalar::row_costs) row_costs;
    decltype(&scalar::row_residuals) row_residuals;

    // Predictive reconstruction of one image row. Channel c's `width` residuals (samples
    // of `bps` bytes, 1 or 2, little-endian) start at residuals[c] and kinds[c] (0..3,
    // checked by the caller) is its predictor kind; `above` is the reconstructed row
    // before it (zeros above the first row) and `out` receives the row, both interleaved
    // (width * channels * bps bytes). `scratch` holds at least
    // reconstruct_scratch_size(width, channels, bps) bytes; `out` may not overlap anything.
    decltype(&scalar::reconstruct_row) reconstruct_row;
    // Two consecutive rows at once: the second is rebuilt against the first (out0).
    decltype(&scalar::reconstruct_row_pair) reconstruct_row_pair;
    // Four consecutive rows at once, row k at out + k * out_stride rebuilt against row
    // k - 1 (row 0 against `above`); row k's channels at residuals[k * channels + c]
    // with kinds[k * channels + c].
    decltype(&scalar::reconstruct_row_quad) reconstruct_row_quad;
    // Interleaves `channels` rows of `width` samples of `bps` bytes (row c at
    // planes[c]) into `out`: sample x of row c lands at (x * channels + c) * bps.
    decltype(&scalar::interleave_rows) interleave_rows;
    // The colour step of packed 8-bit pixels of `channels` (3 or more) samples, in place:
    // channel 1 added to (or, `add` false, subtracted from) channels 0 and 2, mod 256.
    // Pixels end at the last whole one within `size` bytes.
    decltype(&scalar::shift_green) shift_green;

    // Lifting steps of the wavelet transforms over n values of contiguous lines (a row
    // of a line's evens or odds, or a whole row of columns): the 5/3 steps on 32-bit
    // integers (callers prove that no sum or result leaves the 32-bit range) and the 9/7
    // step target + factor * (a + b), formed in exactly that order.
    decltype(&scalar::lift53_i32) lift53_i32;
    decltype(&scalar::lift97) lift97;
    // out[i] = in[i] * factor, or in[i] / factor when `divide` (never the product with
    // the reciprocal, which differs in the last bit).
    decltype(&scalar::scale_f64) scale_f64;
    // out[i] = (double)in[i] * step: the conversion rounds as a plain cast does.
    decltype(&scalar::dequantize_f64) dequantize_f64;
    // Samples of `bps` bytes (1 or 2, little-endian) from doubles: rounded half away from
    // zero, clamped to [0, max], NaN read as 0.
    decltype(&scalar::samples_from_f64) samples_from_f64;
    // The bitwise OR of |v| over the values: at least their largest magnitude and below
    // twice it (the most negative int64 counts as 2^63).
    decltype(&scalar::magnitude_bound) magnitude_bound;
    // Values that fit in 32 bits, narrowed.
    decltype(&scalar::narrow_to_i32) narrow_to_i32;
    // Samples of `bps` bytes (1 or 2, little-endian) from integers clamped to [0, 255] or
    // [0, 65535].
    decltype(&scalar::samples_from_i32) samples_from_i32;
    // Interleaving of a line's evens and odds (half = (n + 1) / 2 evens, odds = n / 2)
    // and the split back.
    decltype(&scalar::interleave_i32) interleave_i32;
    decltype(&scalar::deinterleave_i32) deinterleave_i32;
    decltype(&scalar::interleave_f64) interleave_f64;
    decltype(&scalar::deinterleave_f64) deinterleave_f64;

    // The CRC-32 register continued over `size` bytes (crc32_table_update's contract).
    decltype(&crc32_table_update) crc32_update;
};

const Kernels& kernels();

}  // namespace qorv::v2::simd
