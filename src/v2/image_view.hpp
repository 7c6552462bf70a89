// Borrowed pixels, as every stage that reads an image takes them, and the checks and
// sample access shared by those stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include "bytes.hpp"

namespace qorv::v2 {

// Borrowed read-only pixels: interleaved channels, 2-byte samples little-endian.
struct ImageView {
    const uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 0;
    uint8_t bytes_per_sample = 0;
    size_t row_stride = 0;
};

// Throws std::invalid_argument for a view no stage can read.
void validate(const ImageView& v);

// left * right, or std::overflow_error when the product does not fit.
size_t checked_mul(size_t left, size_t right);

inline uint32_t sample(const ImageView& v, uint32_t x, uint32_t y, uint8_t c) {
    const uint8_t* p =
        v.data + static_cast<size_t>(y) * v.row_stride + (static_cast<size_t>(x) * v.channels + c) * v.bytes_per_sample;
    return read_sample(p, v.bytes_per_sample);
}

}  // namespace qorv::v2
