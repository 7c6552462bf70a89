// Predictive tile codec (predictive.cpp); docs/format.md has its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_view.hpp"

namespace qorv::v2 {

std::vector<uint8_t> encode_predictive(const ImageView& v);
std::vector<uint8_t> decode_predictive(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch,
                                       uint8_t bps);
// Decodes into `out`, row y at out + y * out_stride (w * ch * bps bytes each).
void decode_predictive_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps,
                            uint8_t* out, size_t out_stride);

}  // namespace qorv::v2
