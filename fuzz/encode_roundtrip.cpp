// encode_image on a small fuzzed image, then decode_image: a lossless encode must
// give back the pixels, a lossy one the image's size.
//   byte 0  width - 1 (0..63), byte 1  height - 1 (0..63), byte 2  channels - 1 (0..3)
//   byte 3  bits 0..1 depth (8, 10, 16), bits 2..4 codec, bit 5 lossy
//   byte 4  quality (1..10), byte 5  tile size 16, 32 or 64
//   then the samples, repeated to fill the image.
#include <algorithm>

#include "fuzz_input.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in{data, size};
    const uint32_t width = 1 + in.byte() % 64, height = 1 + in.byte() % 64;
    const uint8_t channels = static_cast<uint8_t>(1 + in.byte() % 4);
    const uint8_t mode = in.byte();
    constexpr uint8_t kDepths[3] = {8, 10, 16};
    v2::EncodeOptions options;
    options.bit_depth = kDepths[(mode & 3) % 3];
    options.codec = static_cast<v2::CodecMode>(((mode >> 2) & 7) % 5);
    options.lossless = !(mode & 32);
    options.quality = static_cast<uint8_t>(1 + in.byte() % 10);
    options.tile_size = static_cast<uint16_t>(16 << (in.byte() % 3));
    options.preset = v2::SearchPreset::Fast;
    options.execution = v2::ExecutionPolicy::Synchronous;
    const std::vector<uint8_t> samples = in.rest();
    if (samples.empty()) return 0;

    const uint8_t bps = options.bit_depth == 8 ? 1 : 2;
    std::vector<uint8_t> pixels(size_t{width} * height * channels * bps);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = samples[i % samples.size()];
    // 10-bit samples keep to their range.
    if (options.bit_depth == 10) {
        for (size_t i = 1; i < pixels.size(); i += 2) pixels[i] &= 3;
    }
    const v2::ImageView view{pixels.data(), width, height, channels, bps, size_t{width} * channels * bps};
    std::vector<uint8_t> encoded;
    fuzz::require(static_cast<bool>(v2::encode_image(view, options, encoded, nullptr)));
    v2::DecodeOptions decode_options;
    decode_options.max_output_bytes = pixels.size();
    decode_options.execution = v2::ExecutionPolicy::Synchronous;
    v2::DecodeResult decoded;
    fuzz::require(static_cast<bool>(v2::decode_image(encoded.data(), encoded.size(), decode_options, decoded)));
    fuzz::require(decoded.width == width && decoded.height == height && decoded.pixels.size() == pixels.size());
    if (options.lossless) fuzz::require(std::equal(decoded.pixels.begin(), decoded.pixels.end(), pixels.begin()));
    return 0;
}
