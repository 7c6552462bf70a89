// The kernel table as the codec meets it: the processor's table and the scalar one
// (forced by the test hook) must write the same bytes and decode the same pixels, so
// this one build covers both paths. Where the processor lacks AVX2, or the build forces
// the scalar kernels, both runs take the scalar path and the comparison is trivial.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codec.hpp"
#include "simd/simd.hpp"
#include "simd/testing.hpp"

using namespace qorv::v2;
using simd::testing::ScopedScalarKernels;

TEST(KernelTable, ProcessorTableAndTheScalarHook) {
    const simd::Kernels& processor = simd::kernels();
    const bool avx2 = simd::has_avx2();
    EXPECT_EQ(processor.row_costs, avx2 ? &simd::avx2::row_costs : &simd::scalar::row_costs);
    EXPECT_EQ(processor.reconstruct_row_pair,
              avx2 ? &simd::avx2::reconstruct_row_pair : &simd::scalar::reconstruct_row_pair);
    EXPECT_EQ(processor.lift97, avx2 ? &simd::avx2::lift97 : &simd::scalar::lift97);
    EXPECT_EQ(processor.samples_from_f64, avx2 ? &simd::avx2::samples_from_f64 : &simd::scalar::samples_from_f64);
    EXPECT_EQ(processor.crc32_update, simd::has_clmul() ? &simd::clmul::crc32_update : &simd::crc32_table_update);
    {
        const ScopedScalarKernels outer;
        { const ScopedScalarKernels inner; }
        // Still forced once the inner hook is gone.
        const simd::Kernels& scalar = simd::kernels();
        EXPECT_EQ(scalar.row_costs, &simd::scalar::row_costs);
        EXPECT_EQ(scalar.reconstruct_row_pair, &simd::scalar::reconstruct_row_pair);
        EXPECT_EQ(scalar.lift97, &simd::scalar::lift97);
        EXPECT_EQ(scalar.samples_from_f64, &simd::scalar::samples_from_f64);
        EXPECT_EQ(scalar.crc32_update, &simd::crc32_table_update);
    }
    EXPECT_EQ(&simd::kernels(), &processor);
}

// Every entry of both tables, walked by the one kernel list: set, and set to the twin of
// its own name and path (a missing entry would be a null pointer, a crossed one a wrong
// kernel that the agreement tests might only catch on some inputs).
TEST(KernelTable, EveryEntryOfBothTablesIsItsOwnTwin) {
    const simd::Kernels& scalar = simd::testing::scalar_table();
    const simd::Kernels& avx2 = simd::testing::avx2_table();
    size_t entries = 0;
#define QORV_KERNEL(name, result, params)                 \
    ++entries;                                            \
    EXPECT_NE(scalar.name, nullptr) << #name;             \
    EXPECT_NE(avx2.name, nullptr) << #name;               \
    EXPECT_EQ(scalar.name, &simd::scalar::name) << #name; \
    EXPECT_EQ(avx2.name, &simd::avx2::name) << #name;
#include "simd/kernel_list.hpp"
    EXPECT_GT(entries, 20u);
    EXPECT_EQ(scalar.crc32_update, &simd::crc32_table_update);
    EXPECT_EQ(avx2.crc32_update, &simd::crc32_table_update);
}

namespace {

struct CodecCase {
    std::string name;
    uint32_t width, height;
    uint8_t channels, bit_depth;
    CodecMode codec;
    bool lossless;
    uint8_t quality;
};

std::string case_name(const ::testing::TestParamInfo<CodecCase>& info) {
    return info.param.name;
}

// A photograph's ingredients: smooth shading, grain, a hard edge and a flat patch,
// with each channel its own shifted copy so the predictor kinds differ per channel.
std::vector<uint8_t> photo_like(const CodecCase& c) {
    const uint8_t bps = c.bit_depth == 8 ? 1 : 2;
    const double top = std::ldexp(1.0, c.bit_depth) - 1;
    std::mt19937 random(c.width * 131 + c.height * 7 + c.channels);
    std::normal_distribution<double> grain(0.0, top / 300);
    std::vector<uint8_t> pixels(size_t{c.width} * c.height * c.channels * bps);
    size_t at = 0;
    for (uint32_t y = 0; y < c.height; ++y) {
        for (uint32_t x = 0; x < c.width; ++x) {
            for (uint8_t ch = 0; ch < c.channels; ++ch) {
                double v = top * (0.5 + 0.3 * std::sin(x * 0.05 + ch) * std::cos(y * 0.07 - ch));
                const bool flat = x > c.width / 2 && y < c.height / 3;
                const bool inverted = (x + y) % 97 < 40;  // a diagonal band with hard edges
                if (flat) {
                    v = top;  // a blown highlight, where lossy decodes overshoot the range
                } else {
                    v = (inverted ? top - v : v) + grain(random);
                }
                const auto sample = static_cast<uint32_t>(std::clamp(std::lround(v), 0L, std::lround(top)));
                pixels[at++] = static_cast<uint8_t>(sample);
                if (bps == 2) pixels[at++] = static_cast<uint8_t>(sample >> 8);
            }
        }
    }
    return pixels;
}

std::vector<uint8_t> encode(const CodecCase& c, const std::vector<uint8_t>& pixels) {
    const uint8_t bps = c.bit_depth == 8 ? 1 : 2;
    const ImageView view{pixels.data(), c.width, c.height, c.channels, bps, size_t{c.width} * c.channels * bps};
    EncodeOptions options;
    options.bit_depth = c.bit_depth;
    options.codec = c.codec;
    options.lossless = c.lossless;
    options.quality = c.quality;
    options.tile_size = 64;
    options.threads = 2;
    std::vector<uint8_t> encoded;
    CodecStats stats;
    const Status status = encode_image(view, options, encoded, &stats);
    EXPECT_TRUE(status) << status.message;
    if (c.codec == CodecMode::Predictive) {
        EXPECT_GT(stats.predictive_tiles, 0u);
    }
    if (c.codec == CodecMode::Wavelet) {
        EXPECT_GT(stats.wavelet_tiles, 0u);
    }
    return encoded;
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& encoded) {
    DecodeOptions options;
    options.threads = 2;
    options.max_output_bytes = uint64_t{1} << 24;
    DecodeResult decoded;
    const Status status = decode_image(encoded.data(), encoded.size(), options, decoded);
    EXPECT_TRUE(status) << status.message;
    return {decoded.pixels.begin(), decoded.pixels.end()};
}

class ThreadedKernelPaths : public ::testing::TestWithParam<CodecCase> {};

}  // namespace

TEST_P(ThreadedKernelPaths, ScalarTableWritesTheSameBytesAndDecodesTheSamePixels) {
    const CodecCase& c = GetParam();
    const std::vector<uint8_t> pixels = photo_like(c);
    const std::vector<uint8_t> encoded = encode(c, pixels);
    const std::vector<uint8_t> decoded = decode(encoded);
    std::vector<uint8_t> scalar_encoded, scalar_decoded;
    {
        const ScopedScalarKernels scalar;
        scalar_encoded = encode(c, pixels);
        scalar_decoded = decode(encoded);
    }
    EXPECT_TRUE(scalar_encoded == encoded) << "encoded bytes differ between the tables";
    EXPECT_TRUE(scalar_decoded == decoded) << "decoded pixels differ between the tables";
    if (c.lossless) {
        EXPECT_TRUE(decoded == pixels) << "lossless round trip changed pixels";
    }
}

// Sizes off the tile grid and the vector widths; every channel count the
// reconstruction treats apart (one, the 8-channel pair limit, wide pixels).
INSTANTIATE_TEST_SUITE_P(Codecs, ThreadedKernelPaths,
                         ::testing::Values(CodecCase{"Predictive8Gray", 131, 77, 1, 8, CodecMode::Predictive, true, 10},
                                           CodecCase{"Predictive8Rgb", 150, 90, 3, 8, CodecMode::Predictive, true, 10},
                                           CodecCase{"Predictive8Rgba", 97, 70, 4, 8, CodecMode::Predictive, true, 10},
                                           CodecCase{"Predictive8Wide", 45, 40, 12, 8, CodecMode::Predictive, true, 10},
                                           CodecCase{"Predictive16Rgb", 83, 66, 3, 16, CodecMode::Predictive, true, 10},
                                           CodecCase{"Auto8Rgb", 140, 100, 3, 8, CodecMode::Auto, true, 10},
                                           CodecCase{"Reversible8Rgb", 150, 90, 3, 8, CodecMode::Wavelet, true, 10},
                                           CodecCase{"Reversible16Gray", 99, 70, 1, 16, CodecMode::Wavelet, true, 10},
                                           CodecCase{"Irreversible8Rgb", 150, 90, 3, 8, CodecMode::Wavelet, false, 6},
                                           CodecCase{"Irreversible10Rgba", 77, 65, 4, 10, CodecMode::Wavelet, false, 3},
                                           CodecCase{"Irreversible16Gray", 129, 70, 1, 16, CodecMode::Wavelet, false,
                                                     8}),
                         case_name);
