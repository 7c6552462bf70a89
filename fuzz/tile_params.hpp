// Tile geometry prefix shared by the tile decoder targets:
// width u16, height u16, channels u8, bytes per sample u8, then the payload.
#pragma once

#include <stdexcept>
#include <vector>

#include "codec.hpp"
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

using TileDecoder = std::vector<uint8_t> (*)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t, uint8_t);
using TileEncoder = std::vector<uint8_t> (*)(const v2::ImageView&);

// Decodes a fuzzed payload with fuzzed geometry; an accepted payload must give exactly
// the tile's size and, encoded again, decode to the same pixels.
inline int check_tile_codec(const uint8_t* data, size_t size, TileDecoder decode, TileEncoder encode) {
    FuzzInput in{data, size};
    const TileParams p = read_tile_params(in);
    const std::vector<uint8_t> payload = in.rest();
    std::vector<uint8_t> pixels;
    try {
        pixels = decode(payload.data(), payload.size(), p.width, p.height, p.channels, p.bytes_per_sample);
    } catch (const std::runtime_error&) {
        return 0;
    }
    require(pixels.size() == size_t{p.width} * p.height * p.channels * p.bytes_per_sample);
    // The encoders take views of 1..16 channels of 1- or 2-byte samples only.
    if (pixels.empty() || p.channels == 0 || p.channels > 16 || (p.bytes_per_sample != 1 && p.bytes_per_sample != 2))
        return 0;
    const v2::ImageView view{pixels.data(),      p.width,
                             p.height,           p.channels,
                             p.bytes_per_sample, size_t{p.width} * p.channels * p.bytes_per_sample};
    const std::vector<uint8_t> again = encode(view);
    require(!again.empty());
    require(decode(again.data(), again.size(), p.width, p.height, p.channels, p.bytes_per_sample) == pixels);
    return 0;
}

}  // namespace qorv::fuzz
