// Scalar twins of the decoder's row kernels: predictive reconstruction of one, two and
// four rows, row interleaving and the colour step; the references the AVX2 twins in
// avx2_reconstruct.cpp match bit for bit.
#include "simd.hpp"

namespace qorv::v2::simd {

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

}  // namespace scalar

}  // namespace qorv::v2::simd
