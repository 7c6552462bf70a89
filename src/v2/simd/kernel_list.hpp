// The one list of the kernels with a scalar and an AVX2 twin. Each entry is
// QORV_KERNEL(name, return type, (parameters)); a file that includes this header defines
// QORV_KERNEL first, and the header undefines it at its end. simd.hpp makes from it the
// declarations of both twins and the members of Kernels; dispatch.cpp the two tables;
// tests/native/test_kernel_table.cpp the check that the codec reaches every entry and
// that each twin agrees with the scalar one there.
// No include guard: it is read once per use.

// Kept as written: clang-format takes a parameter such as `uint8_t* pixels` in an entry for a product.
// clang-format off
// ---- predictive coding (scalar_predictive.cpp, avx2_predictive.cpp) ----
// Predictive coding of one 8-bit channel row against the row above it (zeros above the
// first row): the costs of the four predictor kinds (0 none, 1 left, 2 up, 3 Paeth; a
// residual costs its magnitude read as a signed byte, 0x80 costs 128) and the residuals
// of one kind. `kind` above 3 is taken as 3.
QORV_KERNEL(row_costs, void, (const uint8_t* row, const uint8_t* above, size_t width, uint64_t (&costs)[4]))
QORV_KERNEL(row_residuals, void, (uint8_t kind, const uint8_t* row, const uint8_t* above, uint8_t* out, size_t width))
// The left predictor alone: its cost, and its residuals.
QORV_KERNEL(left_filter_cost, uint64_t, (const uint8_t* row, size_t width))
QORV_KERNEL(left_filter_emit, void, (const uint8_t* row, uint8_t* out, size_t width))

// ---- predictive reconstruction (scalar_reconstruct.cpp, avx2_reconstruct.cpp) ----
// One image row. Channel c's `width` residuals (samples of `bps` bytes, 1 or 2,
// little-endian) start at residuals[c] and kinds[c] (0..3, checked by the caller) is its
// predictor kind; `above` is the reconstructed row before it (zeros above the first row)
// and `out` receives the row, both interleaved (width * channels * bps bytes). `scratch`
// holds at least reconstruct_scratch_size(width, channels, bps) bytes; `out` may not
// overlap anything.
QORV_KERNEL(reconstruct_row, void,
            (const uint8_t* const* residuals, const uint8_t* kinds, uint8_t channels, uint8_t bps,
             const uint8_t* above, uint8_t* out, size_t width, uint8_t* scratch))
// Two consecutive rows at once: the second is rebuilt against the first (out0).
QORV_KERNEL(reconstruct_row_pair, void,
            (const uint8_t* const* residuals0, const uint8_t* kinds0, const uint8_t* const* residuals1,
             const uint8_t* kinds1, uint8_t channels, uint8_t bps, const uint8_t* above, uint8_t* out0,
             uint8_t* out1, size_t width, uint8_t* scratch))
// Four consecutive rows at once, row k at out + k * out_stride rebuilt against row k - 1
// (row 0 against `above`); row k's channels at residuals[k * channels + c] with
// kinds[k * channels + c].
QORV_KERNEL(reconstruct_row_quad, void,
            (const uint8_t* const* residuals, const uint8_t* kinds, uint8_t channels, uint8_t bps,
             const uint8_t* above, uint8_t* out, size_t out_stride, size_t width, uint8_t* scratch))
// Interleaves `channels` rows of `width` samples of `bps` bytes (row c at planes[c]) into
// `out`: sample x of row c lands at (x * channels + c) * bps.
QORV_KERNEL(interleave_rows, void,
            (const uint8_t* const* planes, uint8_t channels, uint8_t bps, size_t width, uint8_t* out))
// The colour step of packed 8-bit pixels of `channels` (3 or more) samples, in place:
// channel 1 added to (or, `add` false, subtracted from) channels 0 and 2, mod 256.
// Pixels end at the last whole one within `size` bytes.
QORV_KERNEL(shift_green, void, (uint8_t* pixels, size_t size, uint8_t channels, bool add))

// ---- wavelet transforms (scalar_wavelet.cpp, avx2_wavelet.cpp) ----
// Lifting steps over n values of contiguous lines (a row of a line's evens or odds, or a
// whole row of columns): the 5/3 steps on 32-bit integers (callers prove that no sum or
// result leaves the 32-bit range) and the 9/7 step target + factor * (a + b), formed in
// exactly that order.
QORV_KERNEL(lift53_i32, void, (int32_t* target, const int32_t* a, const int32_t* b, size_t n, Lift53 step))
QORV_KERNEL(lift97, void, (double* target, const double* a, const double* b, size_t n, double factor))
// out[i] = in[i] * factor, or in[i] / factor when `divide` (never the product with the
// reciprocal, which differs in the last bit).
QORV_KERNEL(scale_f64, void, (const double* in, double* out, size_t n, double factor, bool divide))
// out[i] = (double)in[i] * step: the conversion rounds as a plain cast does.
QORV_KERNEL(dequantize_f64, void, (const int64_t* in, size_t n, double step, double* out))
// Samples of `bps` bytes (1 or 2, little-endian) from doubles: rounded half away from
// zero, clamped to [0, max], NaN read as 0.
QORV_KERNEL(samples_from_f64, void, (const double* in, size_t n, uint32_t max, uint8_t bps, uint8_t* out))
// The bitwise OR of |v| over the values: at least their largest magnitude and below
// twice it (the most negative int64 counts as 2^63).
QORV_KERNEL(magnitude_bound, uint64_t, (const int64_t* values, size_t n))
// Values that fit in 32 bits, narrowed.
QORV_KERNEL(narrow_to_i32, void, (const int64_t* values, size_t n, int32_t* out))
// Samples of `bps` bytes (1 or 2, little-endian) from integers clamped to [0, 255] or
// [0, 65535].
QORV_KERNEL(samples_from_i32, void, (const int32_t* in, size_t n, uint8_t bps, uint8_t* out))
// Interleaving of a line's evens and odds (half = (n + 1) / 2 evens, odds = n / 2) and
// the split back.
QORV_KERNEL(interleave_i32, void, (const int32_t* even, const int32_t* odd, size_t half, size_t odds, int32_t* out))
QORV_KERNEL(deinterleave_i32, void, (const int32_t* in, size_t n, int32_t* even, int32_t* odd))
QORV_KERNEL(interleave_f64, void, (const double* even, const double* odd, size_t half, size_t odds, double* out))
QORV_KERNEL(deinterleave_f64, void, (const double* in, size_t n, double* even, double* odd))


// ---- dense contexts (scalar_dense.cpp, avx2_dense.cpp) ----
// The context of each of a row's `width` residuals from the zigzagged residuals of the
// two rows above, `up` and `up2`: s = (2 n + nw + ne + nn + (nnw + nne) / 2) / 2, the
// diagonal neighbours beyond a row's ends taken from straight above; 0..3 for s < 4, then
// two per power of two, 23 for every s from 3 x 2^11.
QORV_KERNEL(dense_contexts, void, (const uint16_t* up, const uint16_t* up2, size_t width, uint8_t* out))

// clang-format on
#undef QORV_KERNEL
