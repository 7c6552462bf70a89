// Dense tile codec: edge-following prediction with an optional reference channel,
// residuals coded under static per-tile rANS tables chosen by the magnitudes of the
// neighbouring residuals; lossless, or with every sample within max_error. The encoder
// is dense_encode.cpp, the decoder dense_decode.cpp; what both share is in
// dense_model.hpp (tokens, predictors, contexts), dense_rans.hpp (the coder) and
// dense_tables.hpp (the tables). docs/format.md has its payload byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format.hpp"
#include "image_view.hpp"

namespace qorv::v2 {

// Largest max_error of a bit depth: its largest sample value (255, 1023, 65535).
constexpr uint32_t dense_max_error_limit(uint8_t bit_depth) {
    return (1u << bit_depth) - 1;
}

// Encodes a tile of `bit_depth`-bit samples (8, 10 or 16; one byte per sample for 8,
// two otherwise); every sample decodes to within max_error of the tile's. `effort`
// (kDenseFastestEffort .. kDenseLargestEffort) picks how hard the predictor plans are
// searched; the payload records it. Throws InvalidArgument for a 10-bit sample above
// 1023, a max_error above the limit, an effort outside 1..3 or a side outside 1..256
// (the tile sizes of a container).
std::vector<uint8_t> encode_dense(const ImageView& tile, uint8_t bit_depth, uint32_t max_error,
                                  uint8_t effort = kDenseDefaultEffort);

// The longest payload encode_dense can write for a tile of this geometry; decoders
// refuse longer ones before allocating anything for them.
uint64_t max_dense_payload(uint32_t width, uint32_t height, uint8_t channels);

// Decodes into `out`, row y at out + y * out_stride (w * ch * bytes-per-sample bytes
// each). CorruptData for a payload encode_dense could not have written.
void decode_dense_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch, uint8_t bit_depth,
                       uint8_t* out, size_t out_stride);
std::vector<uint8_t> decode_dense(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch,
                                  uint8_t bit_depth);

// The max_error a payload records; CorruptData when it is too short to hold one.
uint32_t dense_payload_max_error(const uint8_t* data, size_t size);

// The effort a payload records; CorruptData when it is too short to hold one.
uint8_t dense_payload_effort(const uint8_t* data, size_t size);

}  // namespace qorv::v2
