// Palette tile codec (palette.cpp); docs/format.md has its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_view.hpp"

namespace qorv::v2 {

// Empty when the tile has more colours than a palette holds.
std::vector<uint8_t> encode_palette(const ImageView& v);
std::vector<uint8_t> decode_palette(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps);

}  // namespace qorv::v2
