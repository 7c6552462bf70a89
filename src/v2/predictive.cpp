// Predictive tile codec: per row and channel, one predictor kind byte (0 none, 1 left,
// 2 up, 3 Paeth) followed by the residuals (sample - prediction) mod 2^(8 * bytes per
// sample), little-endian. All rows of channel 0 come first, then channel 1, and so on.
#include <algorithm>
#include <cstdlib>

#include "core.hpp"
#include "simd/simd.hpp"

namespace qorv::v2 {

namespace {

constexpr uint8_t kKindNone = 0;
constexpr uint8_t kKindLeft = 1;
constexpr uint8_t kKindUp = 2;
constexpr uint8_t kKindPaeth = 3;

uint32_t paeth(uint32_t a, uint32_t b, uint32_t c) {
    const int64_t p = static_cast<int64_t>(a) + b - c;
    const int64_t pa = std::llabs(p - a);
    const int64_t pb = std::llabs(p - b);
    const int64_t pc = std::llabs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

template <int Bytes>
uint32_t load(const uint8_t* p) {
    if constexpr (Bytes == 1) {
        return p[0];
    } else {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
    }
}

template <int Bytes>
void store(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    if constexpr (Bytes == 2) p[1] = static_cast<uint8_t>(value >> 8);
}

// Samples of one channel along one row: `row` points at the channel's first sample,
// `up` at the same sample one row higher (null on the first row), `pitch` is the byte
// distance between neighbouring pixels.
struct RowSamples {
    const uint8_t* row;
    const uint8_t* up;
    size_t pitch;
};

struct Neighbours {
    uint32_t value, left, up, up_left;
};

// A sample and its left, up and up-left neighbours; 0 outside the tile.
template <int Bytes>
Neighbours neighbours(const RowSamples& s, size_t x) {
    Neighbours n{load<Bytes>(s.row + x * s.pitch), 0, 0, 0};
    if (x > 0) n.left = load<Bytes>(s.row + (x - 1) * s.pitch);
    if (s.up != nullptr) {
        n.up = load<Bytes>(s.up + x * s.pitch);
        if (x > 0) n.up_left = load<Bytes>(s.up + (x - 1) * s.pitch);
    }
    return n;
}

uint32_t predict(uint8_t kind, uint32_t left, uint32_t up, uint32_t up_left) {
    switch (kind) {
        case kKindNone: return 0;
        case kKindLeft: return left;
        case kKindUp: return up;
        default: return paeth(left, up, up_left);
    }
}

// Encodes one row of one channel. For 8-bit rows `scratch` holds the channel's samples
// and the left cost and left residuals come from the SIMD kernels.
template <int Bytes>
void encode_row(const RowSamples& s, size_t width, uint8_t* scratch, std::vector<uint8_t>& out) {
    constexpr uint32_t kMask = Bytes == 1 ? 0xFFu : 0xFFFFu;
    constexpr uint32_t kModulus = kMask + 1;
    uint64_t costs[4] = {0, 0, 0, 0};
    if constexpr (Bytes == 1) {
        for (size_t x = 0; x < width; ++x) scratch[x] = s.row[x * s.pitch];
        costs[kKindLeft] = simd::left_filter_cost(scratch, width);
    }
    const auto cost_of = [](uint32_t sample, uint32_t prediction) -> uint64_t {
        const uint32_t r = (sample - prediction) & kMask;
        return std::min(r, kModulus - r);
    };
    for (size_t x = 0; x < width; ++x) {
        const auto n = neighbours<Bytes>(s, x);
        costs[kKindNone] += cost_of(n.value, 0);
        if constexpr (Bytes == 2) costs[kKindLeft] += cost_of(n.value, n.left);
        costs[kKindUp] += cost_of(n.value, n.up);
        costs[kKindPaeth] += cost_of(n.value, paeth(n.left, n.up, n.up_left));
    }
    // The lowest kind among those of minimum cost: a later kind must be strictly cheaper.
    uint8_t kind = kKindNone;
    for (uint8_t k = 1; k < 4; ++k) {
        if (costs[k] < costs[kind]) kind = k;
    }
    out.push_back(kind);
    if constexpr (Bytes == 1) {
        if (kind == kKindLeft) {
            const size_t at = out.size();
            out.resize(at + width);
            simd::left_filter_emit(scratch, out.data() + at, width);
            return;
        }
    }
    for (size_t x = 0; x < width; ++x) {
        const auto n = neighbours<Bytes>(s, x);
        const uint32_t r = (n.value - predict(kind, n.left, n.up, n.up_left)) & kMask;
        append_sample(out, r, Bytes);
    }
}

template <int Bytes>
void encode_all(const ImageView& v, std::vector<uint8_t>& out) {
    std::vector<uint8_t> scratch(Bytes == 1 ? v.width : 0);
    const size_t pitch = static_cast<size_t>(v.channels) * Bytes;
    for (uint8_t c = 0; c < v.channels; ++c) {
        for (uint32_t y = 0; y < v.height; ++y) {
            const uint8_t* row = v.data + static_cast<size_t>(y) * v.row_stride + static_cast<size_t>(c) * Bytes;
            const RowSamples s{row, y > 0 ? row - v.row_stride : nullptr, pitch};
            encode_row<Bytes>(s, v.width, scratch.data(), out);
        }
    }
}

// Rebuilds every row from the payload at `in` (whose size has been checked) into the
// zero-filled, tightly packed `out`.
template <int Bytes>
void decode_all(const uint8_t* in, uint32_t w, uint32_t h, uint8_t ch, std::vector<uint8_t>& out) {
    constexpr uint32_t kMask = Bytes == 1 ? 0xFFu : 0xFFFFu;
    const size_t pitch = static_cast<size_t>(ch) * Bytes;
    const size_t stride = static_cast<size_t>(w) * pitch;
    for (uint8_t c = 0; c < ch; ++c) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t kind = *in++;
            if (kind > kKindPaeth) throw std::runtime_error("invalid predictor");
            if (w == 0) continue;
            uint8_t* row = out.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(c) * Bytes;
            const RowSamples s{row, y > 0 ? row - stride : nullptr, pitch};
            for (size_t x = 0; x < w; ++x) {
                const auto n = neighbours<Bytes>(s, x);
                const uint32_t residual = load<Bytes>(in);
                in += Bytes;
                store<Bytes>(row + x * pitch, (residual + predict(kind, n.left, n.up, n.up_left)) & kMask);
            }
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
        encode_all<1>(v, out);
    } else {
        encode_all<2>(v, out);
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
        decode_all<1>(data, w, h, ch, out);
    } else {
        decode_all<2>(data, w, h, ch, out);
    }
    return out;
}

}  // namespace qorv::v2
