// Scalar twin of the Dense codec's context kernel; the reference avx2_dense.cpp matches
// bit for bit.
#include <algorithm>
#include <bit>

#include "../format.hpp"
#include "simd.hpp"

namespace qorv::v2::simd {

namespace scalar {

namespace {

constexpr uint32_t kLastContext = kDenseActivityContexts - 1;

// 0..3 as they are, then two buckets per power of two, the last one open-ended.
constexpr uint32_t context_of(uint32_t s) {
    if (s < 4) return s;
    const uint32_t n = static_cast<uint32_t>(std::bit_width(s)) - 1;
    return std::min(4 + 2 * (n - 2) + ((s >> (n - 1)) & 1), kLastContext);
}

// The AVX2 twin's way: the exponent and first mantissa bit of s as a float hold
// floor(log2 s) and the bit below the leading one exactly, for every s below 2^24.
constexpr uint32_t context_by_float(uint32_t s) {
    const uint32_t f = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(s)));
    return s < 4 ? s : std::min(2 * ((f >> 23) - 127) + ((f >> 22) & 1), kLastContext);
}

// Every sum below 2^13, those around each power of two and its half-way point, and the
// largest sum, 3 x 65535.
constexpr bool contexts_agree() {
    for (uint32_t s = 0; s < (1u << 13); ++s) {
        if (context_by_float(s) != context_of(s)) return false;
    }
    for (uint32_t n = 13; n < 18; ++n) {
        for (const uint32_t edge : {1u << n, (1u << n) + (1u << (n - 1))}) {
            for (uint32_t s = edge - 2; s < edge + 2; ++s) {
                if (context_by_float(s) != context_of(s)) return false;
            }
        }
    }
    return context_by_float(3 * 65535) == context_of(3 * 65535);
}
static_assert(contexts_agree(), "the AVX2 twin's float exponents give the same contexts");

}  // namespace

void dense_contexts(const uint16_t* up, const uint16_t* up2, size_t width, uint8_t* out) {
    for (size_t x = 0; x < width; ++x) {
        const size_t left = x == 0 ? x : x - 1;
        const size_t right = x + 1 < width ? x + 1 : x;
        const uint32_t sum = 2u * up[x] + up[left] + up[right] + up2[x] + ((up2[left] + up2[right]) >> 1);
        out[x] = static_cast<uint8_t>(context_of(sum >> 1));
    }
}

}  // namespace scalar

}  // namespace qorv::v2::simd
