// Tile geometry prefix shared by the tile decoder targets:
// width u16, height u16, channels u8, bytes per sample u8, then the payload.
#pragma once

#include "fuzz_input.hpp"

namespace qorv::fuzz {

struct TileParams {
    uint32_t width;
    uint32_t height;
    uint8_t channels;
    uint8_t bytes_per_sample;
};

inline TileParams read_tile_params(FuzzInput& in) {
    TileParams p;
    p.width = in.u16();
    p.height = in.u16();
    p.channels = in.byte();
    p.bytes_per_sample = in.byte();
    return p;
}

}  // namespace qorv::fuzz
