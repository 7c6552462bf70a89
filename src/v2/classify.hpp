// Tile classification: the mode the encoder tries first for a tile (classify.cpp).
#pragma once

#include "format.hpp"
#include "image_view.hpp"

namespace qorv::v2 {

TileMode classify_tile(const ImageView& v);

}  // namespace qorv::v2
