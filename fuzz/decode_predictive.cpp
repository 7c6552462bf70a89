// decode_predictive with fuzzed geometry (any sample width) and payload; an accepted
// payload decodes to exactly the tile's size and, re-encoded, decodes to the same pixels.
#include "tile_params.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in{data, size};
    const fuzz::TileParams p = fuzz::read_tile_params(in);
    const std::vector<uint8_t> payload = in.rest();
    std::vector<uint8_t> pixels;
    try {
        pixels = v2::decode_predictive(payload.data(), payload.size(), p.width, p.height, p.channels,
                                       p.bytes_per_sample);
    } catch (const std::runtime_error&) {
        return 0;
    }
    fuzz::require(pixels.size() == size_t{p.width} * p.height * p.channels * p.bytes_per_sample);
    if (pixels.empty() || p.channels > 16) return 0;  // the encoder takes 1..16 channels
    v2::ImageView view{pixels.data(), p.width, p.height, p.channels, p.bytes_per_sample,
                       size_t{p.width} * p.channels * p.bytes_per_sample};
    const std::vector<uint8_t> again = v2::encode_predictive(view);
    fuzz::require(v2::decode_predictive(again.data(), again.size(), p.width, p.height, p.channels,
                                        p.bytes_per_sample) == pixels);
    return 0;
}
