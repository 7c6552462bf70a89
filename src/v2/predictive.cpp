// Predictive tile codec: per row and channel, one predictor kind byte (0 none, 1 left,
// 2 up, 3 Paeth) followed by the residuals (sample - prediction) mod 2^(8 * bytes per
// sample), little-endian. All rows of channel 0 come first, then channel 1, and so on.
//
// The encoder works on one channel row at a time, gathered into a contiguous row of
// samples next to the row above it (zeros above the first row). The decoder rebuilds
// every channel of an image row at once, straight into the interleaved output.
#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "predictive.hpp"
#include "simd/simd.hpp"
#include "status.hpp"

namespace qorv::v2 {

namespace {

constexpr uint8_t kKindNone = 0;
constexpr uint8_t kKindLeft = 1;
constexpr uint8_t kKindUp = 2;
constexpr uint8_t kKindPaeth = 3;

template <class T>
constexpr uint32_t kMask = sizeof(T) == 1 ? 0xFFu : 0xFFFFu;

template <uint8_t Kind>
uint32_t predict(uint32_t left, uint32_t up, uint32_t up_left) {
    if constexpr (Kind == kKindNone) return 0;
    if constexpr (Kind == kKindLeft) return left;
    if constexpr (Kind == kKindUp) return up;
    if constexpr (Kind == kKindPaeth) return simd::paeth_sample(left, up, up_left);
}

// Magnitude of a residual read as a signed number of the sample width; the half-way
// value costs 128 or 32768.
template <class T>
uint64_t residual_cost(uint32_t sample, uint32_t prediction) {
    const uint32_t r = (sample - prediction) & kMask<T>;
    return std::min(r, kMask<T> + 1 - r);
}

// Adds every kind's cost over one 16-bit row in a single pass.
void add_costs(const uint16_t* row, const uint16_t* above, size_t width, uint64_t (&costs)[4]) {
    uint32_t left = 0;
    uint32_t up_left = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint32_t value = row[x];
        const uint32_t up = above[x];
        costs[kKindNone] += residual_cost<uint16_t>(value, 0);
        costs[kKindLeft] += residual_cost<uint16_t>(value, left);
        costs[kKindUp] += residual_cost<uint16_t>(value, up);
        costs[kKindPaeth] += residual_cost<uint16_t>(value, simd::paeth_sample(left, up, up_left));
        left = value;
        up_left = up;
    }
}

template <class T, uint8_t Kind>
void write_residuals(const T* row, const T* above, size_t width, uint8_t* out) {
    uint32_t left = 0;
    uint32_t up_left = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint32_t up = above[x];
        store_sample(out + x * sizeof(T), (row[x] - predict<Kind>(left, up, up_left)) & kMask<T>, sizeof(T));
        left = row[x];
        up_left = up;
    }
}

// Appends one row: the kind with the lowest cost (the lowest kind on a tie), then its
// residuals. 8-bit rows are costed and emitted by the vector kernels.
template <class T>
void encode_row(const T* row, const T* above, size_t width, std::vector<uint8_t>& out) {
    uint64_t costs[4] = {0, 0, 0, 0};
    if constexpr (sizeof(T) == 1) {
        simd::kernels().row_costs(row, above, width, costs);
    } else {
        add_costs(row, above, width, costs);
    }
    uint8_t kind = kKindNone;
    for (uint8_t k = 1; k < 4; ++k) {
        if (costs[k] < costs[kind]) kind = k;
    }
    out.push_back(kind);
    const size_t at = out.size();
    out.resize(at + width * sizeof(T));
    uint8_t* residuals = out.data() + at;
    if constexpr (sizeof(T) == 1) {
        simd::kernels().row_residuals(kind, row, above, residuals, width);
    } else {
        switch (kind) {
            case kKindNone: write_residuals<T, kKindNone>(row, above, width, residuals); break;
            case kKindLeft: write_residuals<T, kKindLeft>(row, above, width, residuals); break;
            case kKindUp: write_residuals<T, kKindUp>(row, above, width, residuals); break;
            default: write_residuals<T, kKindPaeth>(row, above, width, residuals); break;
        }
    }
}

template <class T>
void encode_all(const ImageView& v, std::vector<uint8_t>& out) {
    std::vector<T> row(v.width);
    std::vector<T> above(v.width);
    const size_t pitch = static_cast<size_t>(v.channels) * sizeof(T);
    for (uint8_t c = 0; c < v.channels; ++c) {
        std::fill(above.begin(), above.end(), T{0});
        for (uint32_t y = 0; y < v.height; ++y) {
            const uint8_t* first = v.data + static_cast<size_t>(y) * v.row_stride + c * sizeof(T);
            for (size_t x = 0; x < v.width; ++x) row[x] = static_cast<T>(read_sample(first + x * pitch, sizeof(T)));
            encode_row(row.data(), above.data(), v.width, out);
            std::swap(row, above);
        }
    }
}

// a * b * c without wrap-around; false when the product does not fit.
bool product_fits(uint64_t a, uint64_t b, uint64_t c, uint64_t& product) {
    uint64_t partial;
    return !__builtin_mul_overflow(a, b, &partial) && !__builtin_mul_overflow(partial, c, &product);
}

}  // namespace

std::vector<uint8_t> encode_predictive(const ImageView& v) {
    validate(v);
    const size_t row_bytes = 1 + static_cast<size_t>(v.width) * v.bytes_per_sample;
    std::vector<uint8_t> out;
    out.reserve(checked_mul(checked_mul(v.channels, v.height), row_bytes));
    if (v.bytes_per_sample == 1) {
        encode_all<uint8_t>(v, out);
    } else {
        encode_all<uint16_t>(v, out);
    }
    return out;
}

void decode_predictive_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps,
                            uint8_t* out, size_t out_stride) {
    // Only 1- and 2-byte samples have a defined layout; anything else is refused
    // rather than read or written with the wrong width.
    if (bps != 1 && bps != 2) throw CorruptData("invalid predictive payload");
    uint64_t expected = 0;
    const uint64_t row_bytes = 1 + static_cast<uint64_t>(w) * bps;
    if (!product_fits(ch, h, row_bytes, expected) || expected != size) {
        throw CorruptData("invalid predictive payload");
    }
    for (uint64_t at = 0; at < expected; at += row_bytes) {
        if (data[at] > kKindPaeth) throw CorruptData("invalid predictor");
    }
    if (w == 0 || h == 0 || ch == 0) return;
    // Rows are rebuilt in image order, every channel of a row at once, each against the
    // row before it in the output.
    const size_t pixel_row = static_cast<size_t>(w) * ch * bps;
    std::vector<uint8_t> scratch(simd::reconstruct_scratch_size(w, ch, bps) + pixel_row);
    uint8_t* zeros = scratch.data() + simd::reconstruct_scratch_size(w, ch, bps);
    // Rows are taken four at a time where they can be, then two, each rebuilt against
    // the one before it.
    std::vector<const uint8_t*> residuals(4 * size_t{ch});
    std::vector<uint8_t> kinds(4 * size_t{ch});
    const size_t plane_bytes = static_cast<size_t>(h) * row_bytes;
    const auto gather = [&](uint32_t y, size_t slot) {
        for (uint8_t c = 0; c < ch; ++c) {
            const uint8_t* row = data + c * plane_bytes + y * row_bytes;
            kinds[slot + c] = row[0];
            residuals[slot + c] = row + 1;
        }
    };
    const simd::Kernels& kernels = simd::kernels();
    uint32_t y = 0;
    while (y < h) {
        uint8_t* target = out + y * out_stride;
        const uint8_t* above = y == 0 ? zeros : target - out_stride;
        const uint32_t rows = h - y >= 4 ? 4 : h - y >= 2 ? 2 : 1;
        for (uint32_t k = 0; k < rows; ++k) gather(y + k, k * size_t{ch});
        if (rows == 4) {
            kernels.reconstruct_row_quad(residuals.data(), kinds.data(), ch, bps, above, target, out_stride, w,
                                         scratch.data());
        } else if (rows == 2) {
            kernels.reconstruct_row_pair(residuals.data(), kinds.data(), residuals.data() + ch, kinds.data() + ch, ch,
                                         bps, above, target, target + out_stride, w, scratch.data());
        } else {
            kernels.reconstruct_row(residuals.data(), kinds.data(), ch, bps, above, target, w, scratch.data());
        }
        y += rows;
    }
}

std::vector<uint8_t> decode_predictive(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch,
                                       uint8_t bps) {
    if (bps != 1 && bps != 2) throw CorruptData("invalid predictive payload");
    // The payload holds more bytes than the pixels whenever its size is right.
    const size_t output_size = size > static_cast<size_t>(ch) * h ? size - static_cast<size_t>(ch) * h : 0;
    std::vector<uint8_t> out(output_size);
    decode_predictive_into(data, size, w, h, ch, bps, out.data(), static_cast<size_t>(w) * ch * bps);
    return out;
}

}  // namespace qorv::v2
