// Byte layout of the lossy stream and of the 17-byte header, free of the interpreter:
// quantiser parameters, layer assembly, stream splitting and image reconstruction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::v1 {

constexpr size_t kLayerCount = 3;
constexpr uint8_t kQualityTag = 9;
constexpr size_t kHeaderSize = 17;
constexpr int kMaxQuality = 15;

struct QuantParams {
    float q1 = 1;  // step of the level-1 detail bands
    float q2 = 1;  // step of the level-2 detail bands
    float nf = 0;  // dead zone (encoder only)
};

// ds = 32 with the "bit10" flag, 8 otherwise; all in float32.
QuantParams quant_params(int quality, bool bit10);

// Uncompressed layers of `chans` dense h x w planes, int16 little-endian: layer 0 the
// level-2 LL bands, layer 1 the level-2 details, layer 2 the level-1 details.
std::array<std::string, kLayerCount> build_layers(const float* input, int64_t chans, int64_t h, int64_t w,
                                                  const QuantParams& params);

// High four bits: quality; low four bits: the constant tag.
uint8_t quality_byte(int quality);

// Appends a uint32 length and the layer; std::overflow_error beyond 4294967295 bytes.
void append_layer(std::string& stream, std::string_view layer);

struct StreamParts {
    int quality = 0;
    std::array<std::string_view, kLayerCount> layers;
};

// Splits a stream into its quality and compressed layers; std::invalid_argument when
// the stream is empty or a length field or layer runs past the end. Trailing bytes
// are ignored.
StreamParts split_stream(std::string_view stream);

// The block grid the decoder rebuilds: gh x gw blocks of 16 x 16 pixels.
struct DecodeGeometry {
    int64_t gh = 0;
    int64_t gw = 0;
    int64_t b2 = 0;  // values of one level-2 band
    int64_t b1 = 0;  // values of one level-1 band
};

// std::invalid_argument for a negative w or h.
DecodeGeometry decode_geometry(int64_t w, int64_t h);

// Bytes of int16 values each layer must hold to reconstruct `chans` channels, or
// UINT64_MAX when the count does not fit; std::invalid_argument for a negative chans.
std::array<uint64_t, kLayerCount> layer_bytes_needed(const DecodeGeometry& geometry, int64_t chans);

// std::invalid_argument when a decompressed layer holds fewer int16 values than
// reconstructing `chans` channels reads.
void check_layer_sizes(const std::array<std::string_view, kLayerCount>& layers, const DecodeGeometry& geometry,
                       int64_t chans);

// Rebuilds the channels from checked decompressed layers into `out`, uint8 (h, w, chans)
// interleaved: clamps to 0..255 and truncates toward zero.
void reconstruct_image(const std::array<std::string_view, kLayerCount>& layers, const DecodeGeometry& geometry,
                       int64_t w, int64_t h, int64_t chans, const QuantParams& params, uint8_t* out);

// A reconstructed value as a pixel: below 0 (and NaN) gives 0, above 255 gives 255.
uint8_t to_pixel(float v);

struct Header {
    uint32_t w = 0;
    uint32_t h = 0;
    uint8_t byte12 = 0;
    uint32_t m_len = 0;
};

// std::invalid_argument for fewer than 17 bytes.
Header read_header(std::span<const uint8_t> data);

}  // namespace qorv::v1
