// decode_predictive with fuzzed geometry (any sample width) and payload; an accepted
// payload decodes to exactly the tile's size and survives a re-encode.
#include "predictive.hpp"
#include "tile_params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qorv::fuzz::check_tile_codec(data, size, qorv::v2::decode_predictive, qorv::v2::encode_predictive);
}
