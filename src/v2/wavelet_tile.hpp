// Wavelet tile payload (wavelet_tile.cpp): padded planes, their transforms, and the
// coefficients stored by subband; docs/format.md has the layout. The parts below the
// three tile functions are exposed for tests, fuzz targets and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_view.hpp"

namespace qorv::v2 {

std::vector<uint8_t> encode_wavelet_tile(const ImageView& tile, uint8_t quality, bool lossless,
                                         std::vector<uint8_t>* reconstructed, float quantizer_scale);
std::vector<uint8_t> decode_wavelet_tile(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                                         uint8_t channels, uint8_t bytes_per_sample);
// Decodes into `out`, row y at out + y * out_stride.
void decode_wavelet_tile_into(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint8_t channels,
                              uint8_t bytes_per_sample, uint8_t* out, size_t out_stride);

uint32_t next_power_of_two(uint32_t value);
uint32_t symmetric_index(int64_t index, uint32_t length);
std::vector<int64_t> reorder_subbands(const std::vector<int64_t>& coefficients, uint32_t width, uint32_t height,
                                      unsigned levels);
std::vector<int64_t> restore_raster_order(const std::vector<int64_t>& ordered, uint32_t width, uint32_t height,
                                          unsigned levels);
// The two packings of a tile's coefficients (zero runs and values): marked, with a 0x00
// marker before every pair, and compact, without; the payload's form byte picks one.
std::vector<uint8_t> pack_coefficients_marked(const std::vector<int64_t>& coefficients);
std::vector<uint8_t> pack_coefficients_compact(const std::vector<int64_t>& coefficients);
std::vector<int64_t> unpack_coefficients_marked(const uint8_t* data, size_t size, size_t count);
std::vector<int64_t> unpack_coefficients_compact(const uint8_t* data, size_t size, size_t count);

}  // namespace qorv::v2
