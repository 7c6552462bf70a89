// CRC-32 by carry-less multiplication: 64-byte blocks folded four 128-bit lanes at a
// time, the lanes folded into one, and what remains (under 16 bytes of data plus the
// folded lane) finished by the table method. Every result equals the table method's.
// Reached only through the kernel table on processors with PCLMULQDQ.
#include <immintrin.h>

#include "simd.hpp"

namespace qorv::v2::simd::clmul {

namespace {

// x^(512 + 32) and x^512, then x^(128 + 32) and x^128, modulo the polynomial, bit-reflected
// and shifted by one: the factors that move a lane 512 or 128 bits further along.
constexpr uint64_t kFold4Low = 0x154442bd4;
constexpr uint64_t kFold4High = 0x1c6e41596;
constexpr uint64_t kFold1Low = 0x1751997d0;
constexpr uint64_t kFold1High = 0x0ccaa009e;

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i lane, __m128i factors, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(lane, factors, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, factors, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_update(uint32_t state, const uint8_t* data, size_t size) {
    if (size < 64) return crc32_table_update(state, data, size);
    __m128i a = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i b = load(data + 16);
    __m128i c = load(data + 32);
    __m128i d = load(data + 48);
    data += 64;
    size -= 64;
    const __m128i four = _mm_set_epi64x(static_cast<long long>(kFold4High), static_cast<long long>(kFold4Low));
    for (; size >= 64; data += 64, size -= 64) {
        a = fold(a, four, load(data));
        b = fold(b, four, load(data + 16));
        c = fold(c, four, load(data + 32));
        d = fold(d, four, load(data + 48));
    }
    const __m128i one = _mm_set_epi64x(static_cast<long long>(kFold1High), static_cast<long long>(kFold1Low));
    a = fold(a, one, b);
    a = fold(a, one, c);
    a = fold(a, one, d);
    for (; size >= 16; data += 16, size -= 16) a = fold(a, one, load(data));
    alignas(16) uint8_t lane[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), a);
    return crc32_table_update(crc32_table_update(0, lane, sizeof lane), data, size);
}

}  // namespace qorv::v2::simd::clmul
