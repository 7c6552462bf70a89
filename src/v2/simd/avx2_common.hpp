// Helpers shared by the AVX2 kernel files; included only by them (each function carries
// its own target attribute, so nothing here reaches baseline code).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace qorv::v2::simd::avx2 {

// 32 bytes from any address.
__attribute__((target("avx2"))) inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace qorv::v2::simd::avx2
