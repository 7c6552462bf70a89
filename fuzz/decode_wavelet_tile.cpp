// decode_wavelet_tile with fuzzed geometry and payload: width and height up to 256
// (the largest padded side), 1..16 channels, 1 or 2 bytes per sample.
#include "tile_params.hpp"
#include "wavelet_tile.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in{data, size};
    const fuzz::TileParams raw = fuzz::read_tile_params(in);
    const uint32_t width = 1 + raw.width % 256;
    const uint32_t height = 1 + raw.height % 256;
    const uint8_t channels = static_cast<uint8_t>(1 + raw.channels % 16);
    const uint8_t bps = static_cast<uint8_t>(1 + raw.bytes_per_sample % 2);
    const std::vector<uint8_t> payload = in.rest();
    v2::reset_work_counts();
    // Whether it fails or not, a payload may transform at most four samples per tile sample.
    struct Budget {
        uint64_t samples;
        ~Budget() { fuzz::require(v2::work_counts().samples_transformed <= 4 * samples); }
    } budget{uint64_t{width} * height * channels};
    try {
        const std::vector<uint8_t> pixels =
            v2::decode_wavelet_tile(payload.data(), payload.size(), width, height, channels, bps);
        fuzz::require(pixels.size() == size_t{width} * height * channels * bps);
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
        // A subband count that does not match the padded plane.
    }
    return 0;
}
