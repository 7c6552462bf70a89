/*
 * Converts planes of float samples to and from three layers of little-endian int16 coefficients,
 * and frames those layers in a byte stream. Encoding runs from quantiser steps through
 * build_layers to append_layer, called once per layer after the quality byte. Decoding splits the
 * stream, derives the block grid, and checks the decompressed sizes before reconstruct_image reads
 * them. That check must come first, because the band reader has no bounds test. Compression
 * happens in the caller, and no state is kept between calls.
 */
#include "lossy_format.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "bands.hpp"
#include "kernels.hpp"

namespace qorv::v1 {

namespace {

constexpr uint32_t kMaxLayerBytes = 0xFFFFFFFFu;

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would overflow
// int. Bytewise loading also allows unaligned offsets.
uint32_t load_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

const uint8_t* bytes_of(std::string_view data) {
    return reinterpret_cast<const uint8_t*>(data.data());
}

void append_u32(std::string& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Going through uint16_t makes the right shift bring in zeros: -2 is stored as FE FF.
void append_band(std::string& layer, const std::vector<int16_t>& band) {
    for (const int16_t v : band) {
        const auto bits = static_cast<uint16_t>(v);
        layer.push_back(static_cast<char>(bits & 0xFF));
        layer.push_back(static_cast<char>(bits >> 8));
    }
}

// Layer values as floats times `scale`, from value `first` on.
void load_band(std::string_view layer, int64_t first, int64_t count, float scale, float* out) {
    // `first` counts values, not bytes, hence the doubling. The caller guarantees that 2 * (first
    // + count) bytes exist.
    const uint8_t* p = bytes_of(layer) + 2 * first;
    for (int64_t i = 0; i < count; ++i) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
        out[i] = static_cast<float>(v) * scale;
    }
}

// count = factor_a * factor_b * factor_c, or false on overflow.
bool checked_count(int64_t a, int64_t b, int64_t c, int64_t& count) {
    // When this returns false, `count` must not be used.
    int64_t ab = 0;
    return !__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, &count);
}

}  // namespace

// Higher quality shrinks the steps until they reach 1, where they stay. Without bit10, quality 4
// gives q1 = 16 - 6 = 10, q2 = 8 - 3 = 5 and nf about 1.2.
QuantParams quant_params(int quality, bool bit10) {
    const float q = static_cast<float>(quality);
    const float ds = bit10 ? 32.0f : 8.0f;
    return {std::max(1.0f, 2.0f * ds - 1.5f * q), std::max(1.0f, ds - 0.75f * q), std::max(0.0f, ds / 4.0f - 0.2f * q)};
}

std::array<std::string, kLayerCount> build_layers(const float* input, int64_t chans, int64_t h, int64_t w,
                                                  const QuantParams& params) {
    std::array<std::string, kLayerCount> layers;
    const int64_t plane = h * w;
    for (int64_t c = 0; c < chans; ++c) {
        ChannelBands bands;
        process_channel_to_bands(input + c * plane, h, w, bands, params.q1, params.q2, params.nf);
        append_band(layers[0], bands.bands[0]);
        // Three detail bands per channel are appended back to back, so band k of channel c starts
        // at (3 * c + k) band lengths; reconstruct_image relies on this order.
        for (size_t k = 1; k <= 3; ++k) append_band(layers[1], bands.bands[k]);
        for (size_t k = 4; k <= 6; ++k) append_band(layers[2], bands.bands[k]);
    }
    return layers;
}

uint8_t quality_byte(int quality) {
    return static_cast<uint8_t>(((quality << 4) | kQualityTag) & 0xFF);
}

void append_layer(std::string& stream, std::string_view layer) {
    if (layer.size() > kMaxLayerBytes) throw std::overflow_error("compressed layer is too large");
    append_u32(stream, static_cast<uint32_t>(layer.size()));
    stream.append(layer);
}

// The returned layers are views into `stream`, so its bytes must outlive them.
StreamParts split_stream(std::string_view stream) {
    if (stream.empty()) throw std::invalid_argument("lossy stream is empty");
    StreamParts parts;
    parts.quality = static_cast<uint8_t>(stream[0]) >> 4;
    size_t offset = 1;
    for (auto& layer : parts.layers) {
        // `offset` never exceeds the size, so the subtraction cannot wrap, whereas adding an
        // untested length to `offset` could.
        if (stream.size() - offset < 4) throw std::invalid_argument("lossy stream is truncated");
        const size_t length = load_u32(bytes_of(stream) + offset);
        offset += 4;
        if (stream.size() - offset < length) throw std::invalid_argument("lossy stream is truncated");
        layer = stream.substr(offset, length);
        offset += length;
    }
    return parts;
}

DecodeGeometry decode_geometry(int64_t w, int64_t h) {
    if (w < 0 || h < 0) throw std::invalid_argument("w, h and chans must not be negative");
    DecodeGeometry g;
    // Rounds up to whole blocks: w = 100, h = 50 gives gw = 7, gh = 4, b2 = 448 and b1 = 1792.
    g.gh = (h + 15) / 16;
    g.gw = (w + 15) / 16;
    g.b2 = 16 * g.gh * g.gw;
    g.b1 = 64 * g.gh * g.gw;
    return g;
}

std::array<uint64_t, kLayerCount> layer_bytes_needed(const DecodeGeometry& geometry, int64_t chans) {
    if (chans < 0) throw std::invalid_argument("w, h and chans must not be negative");
    const int64_t per_layer[kLayerCount][2] = {{1, geometry.b2}, {3, geometry.b2}, {3, geometry.b1}};
    std::array<uint64_t, kLayerCount> needed{};
    for (size_t k = 0; k < kLayerCount; ++k) {
        int64_t values = 0;
        // The limit on `values` keeps the doubling to bytes within range. The UINT64_MAX fallback
        // exceeds any real layer size, so check_layer_sizes rejects it.
        const bool fits = checked_count(per_layer[k][0], chans, per_layer[k][1], values) && values <= INT64_MAX / 2;
        needed[k] = fits ? 2 * static_cast<uint64_t>(values) : UINT64_MAX;
    }
    return needed;
}

void check_layer_sizes(const std::array<std::string_view, kLayerCount>& layers, const DecodeGeometry& geometry,
                       int64_t chans) {
    const std::array<uint64_t, kLayerCount> needed = layer_bytes_needed(geometry, chans);
    for (size_t k = 0; k < kLayerCount; ++k) {
        // An odd trailing byte holds no value.
        if (needed[k] > layers[k].size() - layers[k].size() % 2) {
            throw std::invalid_argument("decompressed layer is too short");
        }
    }
}

uint8_t to_pixel(float v) {
    // The negated test also catches NaN, and both tests precede the cast, which is undefined for
    // values outside the uint8_t range.
    if (!(v >= 0.0f)) return 0;
    if (v > 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

void reconstruct_image(const std::array<std::string_view, kLayerCount>& layers, const DecodeGeometry& geometry,
                       int64_t w, int64_t h, int64_t chans, const QuantParams& params, uint8_t* out) {
    // An empty image has nothing to write, and `out` may then address no storage.
    if (w == 0 || h == 0) return;
    const int64_t b2 = geometry.b2, b1 = geometry.b1;
    const int64_t full_w = 16 * geometry.gw;
    for (int64_t c = 0; c < chans; ++c) {
        std::vector<float> l2(static_cast<size_t>(4 * b2));
        load_band(layers[0], c * b2, b2, 1.0f, l2.data());
        for (int64_t k = 0; k < 3; ++k) load_band(layers[1], (3 * c + k) * b2, b2, params.q2, l2.data() + (k + 1) * b2);
        std::vector<float> l1(static_cast<size_t>(4 * b1));
        // The level-2 inverse yields 8*gh x 8*gw = b1 values, filling exactly the first quarter of
        // l1. That quarter is the LL input of the next inverse, so the level-1 details go in
        // behind it.
        ihaar_2d_raw(l2.data(), l2.data() + b2, l2.data() + 2 * b2, l2.data() + 3 * b2, l1.data(), 4 * geometry.gh,
                     4 * geometry.gw);
        for (int64_t k = 0; k < 3; ++k) load_band(layers[2], (3 * c + k) * b1, b1, params.q1, l1.data() + (k + 1) * b1);
        std::vector<float> full(static_cast<size_t>(4 * b1));
        ihaar_2d_raw(l1.data(), l1.data() + b1, l1.data() + 2 * b1, l1.data() + 3 * b1, full.data(), 8 * geometry.gh,
                     8 * geometry.gw);
        // Only the top-left h x w part of the padded plane is copied; `dst` steps by `chans` to
        // interleave the channels.
        for (int64_t y = 0; y < h; ++y) {
            const float* row = full.data() + y * full_w;
            uint8_t* dst = out + y * w * chans + c;
            for (int64_t x = 0; x < w; ++x) dst[x * chans] = to_pixel(row[x]);
        }
    }
}

Header read_header(std::span<const uint8_t> data) {
    // The last field occupies bytes 13 to 16, so this one size test covers every read below.
    if (data.size() < kHeaderSize) throw std::invalid_argument("header needs at least 17 bytes");
    return {load_u32(data.data() + 4), load_u32(data.data() + 8), data[12], load_u32(data.data() + 13)};
}

}  // namespace qorv::v1
