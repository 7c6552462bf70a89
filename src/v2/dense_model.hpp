// The Dense codec's shared model, what its encoder (dense_encode.cpp) and decoder
// (dense_decode.cpp) compute alike. Per pixel, row by row and within a row channel by
// channel:
//   prediction  one of seven neighbourhood predictors of the channel's own reconstructed
//               samples, plus (with a reference channel) the reference's reconstructed
//               sample minus the same predictor applied to the reference: the channel's
//               difference to its reference is what gets predicted;
//   residual    sample - prediction, wrapped to the bit depth when lossless, quantised
//               with step 2k + 1 when max_error k > 0 (the prediction loop runs on the
//               reconstructed samples, so the bound holds for every sample);
//   token       the zigzagged residual: values below 16 are tokens, larger ones an
//               exponent and one mantissa bit, with the remaining low bits stored raw;
//   context     a bucket of the residual magnitudes of the same channel in the two rows
//               above, so a row's residuals decode before any of its samples is
//               reconstructed, and no sample's table waits for the sample before it;
//   coding      one static rANS table per channel and context (dense_tables.hpp), four
//               interleaved states (dense_rans.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "format.hpp"
#include "simd/simd.hpp"

namespace qorv::v2::dense {

inline uint32_t zigzag(int32_t v) {
    return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
inline int32_t unzigzag(uint32_t z) {
    return static_cast<int32_t>(z >> 1) ^ -static_cast<int32_t>(z & 1);
}

// ---- tokens ------------------------------------------------------------------

struct TokenCode {
    uint32_t token;
    uint32_t extra_bits;
    uint32_t extra;
};

inline TokenCode tokenize(uint32_t value) {
    if (value < kDenseDirectTokens) return {value, 0, 0};
    const uint32_t n = static_cast<uint32_t>(std::bit_width(value)) - 1;  // at least kDenseDirectBits
    const uint32_t token = kDenseDirectTokens + 2 * (n - kDenseDirectBits) + ((value >> (n - 1)) & 1);
    return {token, n - 1, value & ((1u << (n - 1)) - 1)};
}

// The smallest value of each token and the raw bits that follow it.
struct TokenTable {
    std::array<uint32_t, kDenseAlphabet> base{};
    std::array<uint8_t, kDenseAlphabet> extra_bits{};
    constexpr TokenTable() {
        for (uint32_t t = 0; t < kDenseAlphabet; ++t) {
            if (t < kDenseDirectTokens) {
                base[t] = t;
                continue;
            }
            const uint32_t n = kDenseDirectBits + (t - kDenseDirectTokens) / 2;
            base[t] = (1u << n) | (((t - kDenseDirectTokens) & 1) << (n - 1));
            extra_bits[t] = static_cast<uint8_t>(n - 1);
        }
    }
};
constexpr TokenTable kTokens;
static_assert(kDenseDirectTokens + 2 * (16 - kDenseDirectBits) == kDenseAlphabet, "tokens cover values below 2^16");

// ---- contexts ----------------------------------------------------------------

// The context of every residual of a row, from the zigzagged residuals of the same
// channel in the two rows above: `up` (null on the tile's first row, whose residuals all
// take kDenseFirstRowContext) and `up2` (`up` again on the second row). Nothing of the
// row itself is read, so a decoder knows a row's contexts before it decodes the row.
inline void row_contexts(const uint16_t* up, const uint16_t* up2, uint32_t width, uint8_t* out) {
    if (up == nullptr) {
        std::memset(out, kDenseFirstRowContext, width);
    } else {
        simd::kernels().dense_contexts(up, up2, width, out);
    }
}

// ---- prediction --------------------------------------------------------------

// The median edge predictor: min(w, n) below an edge, max(w, n) above it, otherwise
// w + n - nw; the same as the median of w, n and w + n - nw, computed without branches.
inline int32_t med(int32_t w, int32_t n, int32_t nw) {
    const int32_t lo = std::min(w, n);
    const int32_t hi = std::max(w, n);
    return std::max(lo, std::min(hi, w + n - nw));
}

// Predictor `kind` from the four neighbours.
template <uint32_t Kind>
inline int32_t predict(int32_t w, int32_t n, int32_t nw, int32_t ne, int32_t max) {
    if constexpr (Kind == 0) return med(w, n, nw);
    if constexpr (Kind == 1) return w;
    if constexpr (Kind == 2) return n;
    if constexpr (Kind == 3) return (w + n) >> 1;
    if constexpr (Kind == 4) return std::clamp(w + n - nw, 0, max);
    if constexpr (Kind == 5) return (w + ne) >> 1;
    if constexpr (Kind == 6) return (w + n + nw + ne + 2) >> 2;
}

// The neighbours W, N, NW, NE of x from reconstructed samples of the row (`cur`, left of
// x) and the row above (`up`, null on the first row, where every neighbour is the left
// one, and the first sample's is 0).
struct Neighbours {
    int32_t w, n, nw, ne;
};

inline Neighbours neighbours(const int32_t* up, const int32_t* cur, uint32_t x, uint32_t width) {
    if (up == nullptr) {
        const int32_t w = x == 0 ? 0 : cur[x - 1];
        return {w, w, w, w};
    }
    const int32_t n = up[x];
    return {x == 0 ? n : cur[x - 1], n, x == 0 ? n : up[x - 1], x + 1 < width ? up[x + 1] : n};
}

// Predictor `kind` at x, with the edge rules of neighbours().
template <uint32_t Kind>
inline int32_t neighbourhood(const int32_t* up, const int32_t* cur, uint32_t x, uint32_t width, int32_t max) {
    const Neighbours a = neighbours(up, cur, x, width);
    return predict<Kind>(a.w, a.n, a.nw, a.ne, max);
}

// The same away from the tile's edges (0 < x < width - 1, a row above), without the
// edge rules.
template <uint32_t Kind>
inline int32_t inner_neighbourhood(const int32_t* up, const int32_t* cur, uint32_t x, int32_t max) {
    return predict<Kind>(cur[x - 1], up[x], up[x - 1], up[x + 1], max);
}

// Calls body(std::integral_constant<uint32_t, kind>) for a predictor kind below
// kDensePredictors, so that a row's loop runs with its predictor fixed.
template <class Body>
inline void with_kind(uint32_t kind, Body&& body) {
    switch (kind) {
        case 0: return body(std::integral_constant<uint32_t, 0>{});
        case 1: return body(std::integral_constant<uint32_t, 1>{});
        case 2: return body(std::integral_constant<uint32_t, 2>{});
        case 3: return body(std::integral_constant<uint32_t, 3>{});
        case 4: return body(std::integral_constant<uint32_t, 4>{});
        case 5: return body(std::integral_constant<uint32_t, 5>{});
        default: return body(std::integral_constant<uint32_t, 6>{});
    }
}

// Rows of one channel, as the prediction reads them.
struct ChannelRows {
    const int32_t* up;   // reconstructed row above, null on the first row
    const int32_t* cur;  // reconstructed row, written up to x
};

// How a channel is predicted: its predictor kind and its reference channel (or none).
struct ChannelPlan {
    uint32_t kind = 0;
    int reference = -1;
};

inline uint8_t channel_byte(const ChannelPlan& plan) {
    return static_cast<uint8_t>(plan.kind | ((plan.reference + 1) << kDenseReferenceShift));
}

template <uint32_t Kind>
inline int32_t prediction(const ChannelRows& own, const ChannelRows* reference, uint32_t x, uint32_t width,
                          int32_t max) {
    const int32_t p = neighbourhood<Kind>(own.up, own.cur, x, width, max);
    if (reference == nullptr) return p;
    const int32_t q = neighbourhood<Kind>(reference->up, reference->cur, x, width, max);
    return std::clamp(p + reference->cur[x] - q, 0, max);
}

// Lossless residuals wrap to the bit depth, so that they fit 16 bits zigzagged.
inline int32_t wrap(int32_t e, uint32_t bits) {
    const int32_t half = 1 << (bits - 1);
    return ((e + half) & ((1 << bits) - 1)) - half;
}

// Calls sample(x, prediction) for x = 0 .. width - 1 of one channel's row, in order;
// sample returns the reconstructed sample at x, which it has stored at own.cur[x]. Away
// from the tile's edges the prediction skips the edge rules, and the left neighbour comes
// from sample's result rather than back from memory, so the chain from one sample to the
// next holds only the prediction and the reconstruction.
template <uint32_t Kind, class Sample>
inline void walk_row(const ChannelRows& own, const ChannelRows* reference, uint32_t width, int32_t max,
                     Sample&& sample) {
    const auto edge = [&](uint32_t x) { return sample(x, prediction<Kind>(own, reference, x, width, max)); };
    if (own.up == nullptr || width < 3) {
        for (uint32_t x = 0; x < width; ++x) edge(x);
        return;
    }
    int32_t w = edge(0);
    const int32_t* up = own.up;
    if (reference == nullptr) {
        for (uint32_t x = 1; x + 1 < width; ++x) w = sample(x, predict<Kind>(w, up[x], up[x - 1], up[x + 1], max));
    } else {
        for (uint32_t x = 1; x + 1 < width; ++x) {
            const int32_t q = inner_neighbourhood<Kind>(reference->up, reference->cur, x, max);
            const int32_t p = predict<Kind>(w, up[x], up[x - 1], up[x + 1], max);
            w = sample(x, std::clamp(p + reference->cur[x] - q, 0, max));
        }
    }
    edge(width - 1);
}

}  // namespace qorv::v2::dense
