// The v1 lossy decoder's native part, after the layers are decompressed:
//   bytes 0..1  w (0..255), bytes 2..3  h (0..255), byte 4  chans (0..4),
//   byte 5  quality (high four bits) and bit 0 the 10-bit scale, bit 1 fill each
//           layer by repeating the input (else slice the input into three layers,
//           with u16 lengths in bytes 6..11)
//   then the layer bytes.
// The stream splitter and the header reader also run on the whole input.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "v1/lossy_format.hpp"

using namespace qorv::v1;

namespace {

uint16_t u16_at(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    try {
        const StreamParts parts = split_stream(whole);
        size_t total = 1;
        for (const auto layer : parts.layers) {
            if (layer.data() < whole.data() || layer.data() + layer.size() > whole.data() + whole.size()) std::abort();
            total += 4 + layer.size();
        }
        if (total > size) std::abort();
    } catch (const std::invalid_argument&) {
    }
    try {
        read_header({data, size});
    } catch (const std::invalid_argument&) {
    }

    if (size < 12) return 0;
    const int64_t w = u16_at(data) % 256, h = u16_at(data + 2) % 256, chans = data[4] % 5;
    const uint8_t control = data[5];
    const uint8_t* body = data + 12;
    const size_t body_size = size - 12;
    std::array<std::string, kLayerCount> storage;
    const DecodeGeometry geometry = decode_geometry(w, h);
    if (control & 2) {
        if (body_size == 0) return 0;
        const int64_t values[kLayerCount] = {chans * geometry.b2, 3 * chans * geometry.b2, 3 * chans * geometry.b1};
        for (size_t k = 0; k < kLayerCount; ++k) {
            storage[k].resize(static_cast<size_t>(2 * values[k]));
            for (size_t i = 0; i < storage[k].size(); ++i) storage[k][i] = static_cast<char>(body[(i + k) % body_size]);
        }
    } else {
        size_t at = 0;
        for (size_t k = 0; k < kLayerCount; ++k) {
            const size_t length = std::min<size_t>(u16_at(data + 6 + 2 * k), body_size - at);
            storage[k].assign(reinterpret_cast<const char*>(body + at), length);
            at += length;
        }
    }
    const std::array<std::string_view, kLayerCount> layers = {storage[0], storage[1], storage[2]};
    try {
        check_layer_sizes(layers, geometry, chans);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    std::vector<uint8_t> out(static_cast<size_t>(w * h * chans));
    reconstruct_image(layers, geometry, w, h, chans, quant_params(control >> 4, control & 1), out.data());
    return 0;
}
