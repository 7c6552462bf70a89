// Squared differences between two runs of samples: the distortion an encoder scores a
// lossy tile by and the error image comparison reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.hpp"

namespace qorv::v2 {

// The sum of (a[i] - b[i])^2 over `count` samples of kBytes bytes (1 or 2), exact
// while count is below 2^31 (each square is below 2^32). visit(i, |a[i] - b[i]|) is
// called for every sample in order.
template <uint8_t kBytes, class Visit>
uint64_t squared_error_sum(const uint8_t* a, const uint8_t* b, size_t count, Visit&& visit) {
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t left = read_sample(a + i * kBytes, kBytes);
        const uint32_t right = read_sample(b + i * kBytes, kBytes);
        const uint32_t delta = left > right ? left - right : right - left;
        visit(i, delta);
        sum += static_cast<uint64_t>(delta) * delta;
    }
    return sum;
}

template <uint8_t kBytes>
uint64_t squared_error_sum(const uint8_t* a, const uint8_t* b, size_t count) {
    return squared_error_sum<kBytes>(a, b, count, [](size_t, uint32_t) {});
}

}  // namespace qorv::v2
