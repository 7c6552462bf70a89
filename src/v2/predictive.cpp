// Predictive tile codec: per row and channel, one predictor kind byte (0 none, 1 left,
// 2 up, 3 Paeth) followed by the residuals (sample - prediction) mod 2^(8 * bytes per
// sample), little-endian. All rows of channel 0 come first, then channel 1, and so on.
//
// Both directions work on one channel row at a time, gathered into a contiguous row of
// samples next to the row above it (zeros above the first row).
#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "core.hpp"
#include "simd/simd.hpp"

namespace qorv::v2 {

namespace {

constexpr uint8_t kKindNone = 0;
constexpr uint8_t kKindLeft = 1;
constexpr uint8_t kKindUp = 2;
constexpr uint8_t kKindPaeth = 3;

template <class T>
constexpr uint32_t kMask = sizeof(T) == 1 ? 0xFFu : 0xFFFFu;

// p = a + b - c, so |p - a| = |b - c|, |p - b| = |a - c| and |p - c| = |a + b - 2c|;
// 32 bits hold them for 16-bit samples, and the selection compiles without branches.
uint32_t paeth(uint32_t a, uint32_t b, uint32_t c) {
    const int32_t pa = std::abs(static_cast<int32_t>(b) - static_cast<int32_t>(c));
    const int32_t pb = std::abs(static_cast<int32_t>(a) - static_cast<int32_t>(c));
    const int32_t pc = std::abs(static_cast<int32_t>(a + b) - 2 * static_cast<int32_t>(c));
    const uint32_t b_or_c = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : b_or_c;
}

template <uint8_t Kind>
uint32_t predict(uint32_t left, uint32_t up, uint32_t up_left) {
    if constexpr (Kind == kKindNone) return 0;
    if constexpr (Kind == kKindLeft) return left;
    if constexpr (Kind == kKindUp) return up;
    if constexpr (Kind == kKindPaeth) return paeth(left, up, up_left);
}

// Magnitude of a residual read as a signed number of the sample width; the half-way
// value costs 128 or 32768.
template <class T>
uint64_t residual_cost(uint32_t sample, uint32_t prediction) {
    const uint32_t r = (sample - prediction) & kMask<T>;
    return std::min(r, kMask<T> + 1 - r);
}

template <class T>
uint32_t load(const uint8_t* p) {
    if constexpr (sizeof(T) == 1) {
        return p[0];
    } else {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
    }
}

template <class T>
void store(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    if constexpr (sizeof(T) == 2) p[1] = static_cast<uint8_t>(value >> 8);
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
        costs[kKindPaeth] += residual_cost<uint16_t>(value, paeth(left, up, up_left));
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
        store<T>(out + x * sizeof(T), (row[x] - predict<Kind>(left, up, up_left)) & kMask<T>);
        left = row[x];
        up_left = up;
    }
}

template <class T, uint8_t Kind>
void rebuild_row(const uint8_t* in, const T* above, size_t width, T* row) {
    uint32_t left = 0;
    uint32_t up_left = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint32_t up = above[x];
        const uint32_t value = (load<T>(in + x * sizeof(T)) + predict<Kind>(left, up, up_left)) & kMask<T>;
        row[x] = static_cast<T>(value);
        left = value;
        up_left = up;
    }
}

// Appends one row: the kind with the lowest cost (the lowest kind on a tie), then its
// residuals. 8-bit rows are costed and emitted by the vector kernels.
template <class T>
void encode_row(const T* row, const T* above, size_t width, std::vector<uint8_t>& out) {
    uint64_t costs[4] = {0, 0, 0, 0};
    if constexpr (sizeof(T) == 1) {
        simd::row_costs(row, above, width, costs);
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
        simd::row_residuals(kind, row, above, residuals, width);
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
            for (size_t x = 0; x < v.width; ++x) row[x] = static_cast<T>(load<T>(first + x * pitch));
            encode_row(row.data(), above.data(), v.width, out);
            std::swap(row, above);
        }
    }
}

// Rebuilds every row from the payload at `in` (whose size has been checked) into the
// tightly packed `out`.
template <class T>
void decode_all(const uint8_t* in, uint32_t w, uint32_t h, uint8_t ch, std::vector<uint8_t>& out) {
    std::vector<T> row(w);
    std::vector<T> above(w);
    const size_t pitch = static_cast<size_t>(ch) * sizeof(T);
    for (uint8_t c = 0; c < ch; ++c) {
        std::fill(above.begin(), above.end(), T{0});
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t kind = *in++;
            switch (kind) {
                case kKindNone: rebuild_row<T, kKindNone>(in, above.data(), w, row.data()); break;
                case kKindLeft: rebuild_row<T, kKindLeft>(in, above.data(), w, row.data()); break;
                case kKindUp: rebuild_row<T, kKindUp>(in, above.data(), w, row.data()); break;
                case kKindPaeth: rebuild_row<T, kKindPaeth>(in, above.data(), w, row.data()); break;
                default: throw std::runtime_error("invalid predictor");
            }
            in += static_cast<size_t>(w) * sizeof(T);
            for (size_t x = 0; x < w; ++x) {
                store<T>(out.data() + static_cast<size_t>(y) * w * pitch + x * pitch + c * sizeof(T), row[x]);
            }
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

std::vector<uint8_t> decode_predictive(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch,
                                       uint8_t bps) {
    // Only 1- and 2-byte samples have a defined layout; anything else is refused
    // rather than read or written with the wrong width.
    if (bps != 1 && bps != 2) throw std::runtime_error("invalid predictive payload");
    uint64_t expected = 0;
    const uint64_t row_bytes = 1 + static_cast<uint64_t>(w) * bps;
    if (!product_fits(ch, h, row_bytes, expected) || expected != size) {
        throw std::runtime_error("invalid predictive payload");
    }
    // Fits: it is at most the payload size when there is any row, and 0 otherwise.
    const size_t output_size = static_cast<size_t>(ch) * h == 0 ? 0 : static_cast<size_t>(ch) * h * w * bps;
    std::vector<uint8_t> out(output_size);
    if (bps == 1) {
        decode_all<uint8_t>(data, w, h, ch, out);
    } else {
        decode_all<uint16_t>(data, w, h, ch, out);
    }
    return out;
}

}  // namespace qorv::v2
