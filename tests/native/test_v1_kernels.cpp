#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "v1/bands.hpp"
#include "v1/files.hpp"
#include "v1/kernels.hpp"
#include "v1/lossy_format.hpp"

using namespace qorv::v1;

namespace {

// Integer inverse of the YCoCg-R lifting, with wrapping like the forward kernel.
void ycocg_inverse_int(int32_t* px) {
    const auto sub = [](int32_t a, int32_t b) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    };
    const auto add = [](int32_t a, int32_t b) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    };
    const int32_t t = sub(px[0], px[2] >> 1);
    const int32_t g = add(px[2], t);
    const int32_t b = sub(t, px[1] >> 1);
    px[0] = add(b, px[1]);
    px[1] = g;
    px[2] = b;
}

// Layer bytes holding `count` int16 values.
std::string layer_of(size_t count) {
    return std::string(2 * count, '\0');
}

}  // namespace

TEST(V1Colour, ForwardIsExactlyInvertibleIncludingExtremes) {
    constexpr int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    std::vector<int32_t> pixels = {255, 0, 0, 0, 0, 255, lo, hi, lo, hi, lo, hi, -7, 3, -1, 12, 200, 99};
    const std::vector<int32_t> original = pixels;
    ycocg_forward_raw(pixels.data(), 3, 2);
    EXPECT_EQ(pixels[0], 63);
    EXPECT_EQ(pixels[1], 255);
    EXPECT_EQ(pixels[2], -127);
    for (size_t i = 0; i < pixels.size(); i += 3) ycocg_inverse_int(&pixels[i]);
    EXPECT_EQ(pixels, original);
}

TEST(V1Colour, FloatInverseFloorsHalves) {
    std::vector<float> pixels = {63, 255, -127, 10, -3, 5};
    ycocg_inverse_raw(pixels.data(), 2);
    EXPECT_EQ(pixels[0], 255);
    EXPECT_EQ(pixels[1], 0);
    EXPECT_EQ(pixels[2], 0);
    // y=10, co=-3, cg=5: t = 10 - 2 = 8, g = 13, b = 8 - (-2) = 10, r = 7.
    EXPECT_EQ(pixels[3], 7);
    EXPECT_EQ(pixels[4], 13);
    EXPECT_EQ(pixels[5], 10);
}

TEST(V1Haar, OddEdgesAreDroppedAndConstantPlanesHaveNoDetail) {
    std::vector<float> plane(5 * 7, 9.0f);
    plane[4 * 7 + 2] = 1000;  // last row: ignored
    plane[1 * 7 + 6] = 1000;  // last column: ignored
    std::vector<float> ll(6, -1), hl(6, -1), lh(6, -1), hh(6, -1);
    haar_2d_raw(plane.data(), ll.data(), hl.data(), lh.data(), hh.data(), 5, 7);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ll[i], 9.0f);
        EXPECT_EQ(hl[i], 0.0f);
        EXPECT_EQ(lh[i], 0.0f);
        EXPECT_EQ(hh[i], 0.0f);
    }
}

TEST(V1Haar, NamesTheDifferencesAndInvertsEvenPlanes) {
    // a b / c d = 8 4 / 2 1
    const std::vector<float> plane = {8, 4, 2, 1};
    float ll, hl, lh, hh;
    haar_2d_raw(plane.data(), &ll, &hl, &lh, &hh, 2, 2);
    EXPECT_EQ(ll, 3.75f);
    EXPECT_EQ(hl, 1.25f);  // ((8 - 4) + 2 - 1) / 4
    EXPECT_EQ(lh, 2.25f);  // ((8 + 4) - 2 - 1) / 4
    EXPECT_EQ(hh, 0.75f);  // ((8 - 4) - 2 + 1) / 4
    std::vector<float> back(4);
    ihaar_2d_raw(&ll, &hl, &lh, &hh, back.data(), 1, 1);
    EXPECT_EQ(back, plane);
}

TEST(V1Haar, DegeneratePlanesWriteNothing) {
    const std::vector<float> plane(5, 1.0f);
    float sentinel = -1;
    haar_2d_raw(plane.data(), &sentinel, &sentinel, &sentinel, &sentinel, 1, 5);
    haar_2d_raw(plane.data(), &sentinel, &sentinel, &sentinel, &sentinel, 5, 1);
    ihaar_2d_raw(plane.data(), plane.data(), plane.data(), plane.data(), &sentinel, 0, 3);
    EXPECT_EQ(sentinel, -1);
}

TEST(V1Bytes, ChecksumIsModuloTwoToThe32MinusOne) {
    const std::string abc = "abc";
    EXPECT_EQ(calculate_checksum_raw(reinterpret_cast<const uint8_t*>(abc.data()), 3), 294u);
    EXPECT_EQ(calculate_checksum_raw(nullptr, 0), 0u);
    const std::vector<uint8_t> full(16843009, 255);  // sum = 2^32 - 1
    EXPECT_EQ(calculate_checksum_raw(full.data(), full.size()), 0u);
    EXPECT_EQ(calculate_checksum_raw(full.data(), full.size() - 1), 4294967040u);
}

TEST(V1Filters, CostReadsTheLowByteAsSigned) {
    // One row of one value per candidate: costs 56 (200), 128 (128), 0 (256), 1 (-1).
    const int16_t r0 = 200, r1 = 128, r2 = 256, r3 = -1;
    EXPECT_EQ(select_best_filters_raw(&r0, &r1, &r2, &r3, 1, 1), std::vector<uint8_t>{2});
    const int16_t a = 56, b = -56;
    EXPECT_EQ(select_best_filters_raw(&r0, &a, &b, &a, 1, 1), std::vector<uint8_t>{0});  // ties keep the lower index
    EXPECT_EQ(select_best_filters_raw(&r0, &r0, &r0, &r1, 3, 0), std::vector<uint8_t>(3, 0));
}

TEST(V1Filters, PaethPrefersLeftThenAboveAndWraps) {
    const std::vector<int16_t> arr = {5, 5, 5, -32768};
    const std::vector<int16_t> left = {7, 10, 0, 1};
    const std::vector<int16_t> above = {7, 20, 9, 0};
    const std::vector<int16_t> above_left = {7, 25, 9, 0};
    std::vector<int16_t> out(4);
    paeth_filter_raw(arr.data(), left.data(), above.data(), above_left.data(), out.data(), out.size());
    // p = 5 picks left 10; p = 0 picks left 0 (pa = 0); last: -32768 - 1 wraps to 32767.
    EXPECT_EQ(out, (std::vector<int16_t>{-2, -5, 5, 32767}));
}

struct TileFitCase {
    TileSpan span;
    int64_t large_rows, large_cols, tile_rows, tile_cols;
    bool fits;
};

class TileFitTest : public ::testing::TestWithParam<TileFitCase> {};

TEST_P(TileFitTest, RefusesBlocksOutsideEitherGrid) {
    const auto& c = GetParam();
    if (c.fits) {
        EXPECT_NO_THROW(check_tile_fits(c.span, c.large_rows, c.large_cols, c.tile_rows, c.tile_cols));
    } else {
        EXPECT_THROW(check_tile_fits(c.span, c.large_rows, c.large_cols, c.tile_rows, c.tile_cols),
                     std::invalid_argument);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spans, TileFitTest,
    ::testing::Values(TileFitCase{{0, 0, 2, 4, 4}, 4, 4, 2, 2, true},
                      TileFitCase{{3, 3, 4, 4, 4}, 4, 4, 4, 4, true},    // edge tile clipped to one block
                      TileFitCase{{3, 3, 4, 4, 4}, 4, 4, 1, 1, true},    // only the visited blocks must fit
                      TileFitCase{{0, 0, 5, 5, 4}, 4, 4, 5, 5, false},   // gh beyond the large array
                      TileFitCase{{0, 0, 3, 4, 4}, 4, 4, 2, 3, false},   // tile array too small
                      TileFitCase{{-1, 0, 2, 4, 4}, 4, 4, 2, 2, false},  // negative position
                      TileFitCase{{0, 0, 0, 99, 99}, 1, 1, 0, 0, true},  // tile_size 0 copies nothing
                      TileFitCase{{7, 0, 2147483647, 2147483647, 4}, 4, 4, 2, 2, false},
                      TileFitCase{{9, 9, 2147483647, 8, 8}, 1, 1, 0, 0, true}));  // past the grid: nothing

TEST(V1Tiles, EdgeTileCopiesOnlyBlocksInsideTheGrid) {
    const int64_t rows = 3, cols = 2, edge = kBlockEdge;
    std::vector<float> large(static_cast<size_t>(rows * cols * edge * edge));
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<float>(i);
    std::vector<float> tile(static_cast<size_t>(4 * 4 * edge * edge), -1.0f);
    const TileSpan span{2, 1, 4, rows, cols};
    tile_copy_raw(large.data(), cols, tile.data(), 4, span);
    size_t copied = 0;
    for (int64_t by = 0; by < 4; ++by) {
        for (int64_t r = 0; r < edge; ++r) {
            for (int64_t bx = 0; bx < 4; ++bx) {
                for (int64_t s = 0; s < edge; ++s) {
                    const float got = tile[static_cast<size_t>(((by * edge + r) * 4 + bx) * edge + s)];
                    if (by == 0 && bx == 0) {
                        EXPECT_EQ(got, large[static_cast<size_t>(((2 * edge + r) * cols + 1) * edge + s)]);
                        ++copied;
                    } else {
                        EXPECT_EQ(got, -1.0f);
                    }
                }
            }
        }
    }
    EXPECT_EQ(copied, 256u);
    std::vector<float> back(large.size(), 0.0f);
    untile_copy_raw(tile.data(), 4, back.data(), cols, span);
    for (int64_t r = 0; r < edge; ++r) {
        for (int64_t s = 0; s < edge; ++s) {
            const size_t i = static_cast<size_t>(((2 * edge + r) * cols + 1) * edge + s);
            EXPECT_EQ(back[i], large[i]);
        }
    }
}

struct RoundCase {
    float value;
    int16_t expected;
};

class RoundTest : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundTest, HalvesAwayFromZeroThenWrapsTo16Bits) {
    EXPECT_EQ(round_to16(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RoundTest,
    ::testing::Values(RoundCase{2.5f, 3}, RoundCase{-2.5f, -3}, RoundCase{0.49f, 0}, RoundCase{32767.6f, -32768},
                      RoundCase{65536.0f + 5, 5}, RoundCase{std::nanf(""), 0},
                      RoundCase{std::numeric_limits<float>::infinity(), -1},  // saturates to INT32_MAX
                      RoundCase{-std::numeric_limits<float>::infinity(), 0},  // INT32_MIN
                      RoundCase{3e9f, -1}, RoundCase{-2147483648.0f, 0}));

TEST(V1Bands, DeadZoneIsStrictAndRoundingIsAwayFromZero) {
    // 2 x 2 planes: level-1 HL = (a + c) / 4 with b = d = 0.
    const struct {
        float a;
        int16_t hl;
    } cases[] = {{3.8f, 0}, {4.0f, 2}, {-5.0f, -3}};
    for (const auto& c : cases) {
        const std::vector<float> plane = {c.a, 0, c.a, 0};
        ChannelBands bands;
        process_channel_to_bands(plane.data(), 2, 2, bands, 1.0f, 1.0f, 2.0f);
        ASSERT_EQ(bands.bands[4].size(), 1u);
        EXPECT_EQ(bands.bands[4][0], c.hl) << c.a;
        for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(bands.bands[k].empty());
    }
}

TEST(V1Bands, LevelTwoStepAndResizedOutputs) {
    // Columns 0-1 at v, 2-3 at 0: level-2 HL = v / 2, so +-12 gives round(+-6 / 4) = +-2.
    for (const float v : {12.0f, -12.0f}) {
        std::vector<float> plane(16);
        for (int y = 0; y < 4; ++y) plane[y * 4] = plane[y * 4 + 1] = v;
        ChannelBands bands;
        for (auto& band : bands.bands) band.assign(40, 7);
        process_channel_to_bands(plane.data(), 4, 4, bands, 1.0f, 4.0f, 0.0f);
        const std::vector<size_t> sizes = {1, 1, 1, 1, 4, 4, 4};
        for (size_t k = 0; k < 7; ++k) EXPECT_EQ(bands.bands[k].size(), sizes[k]);
        EXPECT_EQ(bands.bands[0][0], v / 2);
        EXPECT_EQ(bands.bands[1][0], v > 0 ? 2 : -2);
        EXPECT_EQ(bands.bands[2][0], 0);
        for (size_t k = 4; k < 7; ++k) EXPECT_EQ(bands.bands[k], std::vector<int16_t>(4, 0));
    }
}

struct QuantCase {
    int quality;
    bool bit10;
    float q1, q2, nf;
};

class QuantTest : public ::testing::TestWithParam<QuantCase> {};

TEST_P(QuantTest, FollowsTheScaleAndQuality) {
    const auto& c = GetParam();
    const QuantParams p = quant_params(c.quality, c.bit10);
    EXPECT_EQ(p.q1, c.q1);
    EXPECT_EQ(p.q2, c.q2);
    EXPECT_FLOAT_EQ(p.nf, c.nf);
}

INSTANTIATE_TEST_SUITE_P(Qualities, QuantTest,
                         ::testing::Values(QuantCase{0, false, 16, 8, 2}, QuantCase{5, false, 8.5f, 4.25f, 1},
                                           QuantCase{10, false, 1, 1, 0}, QuantCase{15, false, 1, 1, 0},
                                           QuantCase{0, true, 64, 32, 8}, QuantCase{15, true, 41.5f, 20.75f, 5}));

class MalformedStreamTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedStreamTest, IsRefusedBeforeReading) {
    EXPECT_THROW(split_stream(GetParam()), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Streams, MalformedStreamTest,
                         ::testing::Values(std::string(), std::string("\x39", 1), std::string("\x39\0\0\0", 4),
                                           std::string("\x39\x01\0\0\0", 5),
                                           std::string("\x39\0\0\0\0\0\0\0\0\xff\xff\xff\xff", 13),
                                           std::string("\x39\0\0\0\0\0\0\0\0\0\0\0", 12)));

TEST(V1Stream, LayersAndLengthsRoundTripWithTrailingBytesIgnored) {
    std::string stream(1, static_cast<char>(quality_byte(3)));
    append_layer(stream, "ab");
    append_layer(stream, "");
    append_layer(stream, "xyz");
    EXPECT_EQ(stream.size(), 13u + 5u);
    stream += "tail";
    const StreamParts parts = split_stream(stream);
    EXPECT_EQ(static_cast<uint8_t>(stream[0]), 0x39);
    EXPECT_EQ(parts.quality, 3);
    EXPECT_EQ(parts.layers[0], "ab");
    EXPECT_EQ(parts.layers[1], "");
    EXPECT_EQ(parts.layers[2], "xyz");
}

TEST(V1Stream, LayerSizesAreCheckedIn64Bits) {
    const DecodeGeometry g = decode_geometry(30, 30);
    EXPECT_EQ(g.b2, 64);
    EXPECT_EQ(g.b1, 256);
    std::array<std::string, 3> owned = {layer_of(64), layer_of(192), layer_of(768)};
    std::array<std::string_view, 3> layers = {owned[0], owned[1], owned[2]};
    EXPECT_NO_THROW(check_layer_sizes(layers, g, 1));
    owned[2].pop_back();  // odd trailing byte: one value short
    layers[2] = owned[2];
    EXPECT_THROW(check_layer_sizes(layers, g, 1), std::invalid_argument);
    EXPECT_NO_THROW(check_layer_sizes(layers, g, 0));
    const DecodeGeometry huge = decode_geometry(2147483647, 2147483647);
    EXPECT_EQ(huge.gh, 134217728);
    EXPECT_THROW(check_layer_sizes(layers, huge, 2147483647), std::invalid_argument);
    EXPECT_THROW(decode_geometry(-1, 4), std::invalid_argument);
}

TEST(V1Stream, PixelsClampAndTruncate) {
    EXPECT_EQ(to_pixel(-3.2f), 0);
    EXPECT_EQ(to_pixel(300.0f), 255);
    EXPECT_EQ(to_pixel(128.99f), 128);
    EXPECT_EQ(to_pixel(254.9f), 254);
    EXPECT_EQ(to_pixel(std::nanf("")), 0);
}

TEST(V1Stream, HeaderFields) {
    const std::vector<uint8_t> header = {9, 9, 9, 9, 16, 0, 0, 0, 32, 0, 0, 0, 3, 5, 0, 0, 0};
    const Header h = read_header(header);
    EXPECT_EQ(h.w, 16u);
    EXPECT_EQ(h.h, 32u);
    EXPECT_EQ(h.byte12, 3);
    EXPECT_EQ(h.m_len, 5u);
    EXPECT_THROW(read_header(std::span<const uint8_t>(header.data(), 16)), std::invalid_argument);
}

TEST(V1Files, RoundTripAndFailures) {
    const auto path = std::filesystem::temp_directory_path() / ("qorv_v1_files_" + std::to_string(::getpid()));
    const std::string data("a\0b\xff", 4);
    c_save_file(path.string(), std::string(100, 'x'));
    c_save_file(path.string(), data);
    EXPECT_EQ(c_load_file(path.string()), data);
    c_save_file(path.string(), "");
    EXPECT_EQ(c_load_file(path.string()), "");
    std::filesystem::remove(path);
    EXPECT_THROW(c_load_file(path.string()), std::runtime_error);
    EXPECT_THROW(c_load_file(path.parent_path().string()), std::runtime_error);
    EXPECT_THROW(c_save_file((path / "missing").string(), data), std::runtime_error);
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_THROW(c_save_file("/dev/full", data), std::runtime_error);
    }
}
