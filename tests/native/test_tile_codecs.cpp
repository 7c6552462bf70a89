#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec.hpp"
#include "palette.hpp"
#include "predictive.hpp"

using namespace qorv::v2;

namespace {

using Bytes = std::vector<uint8_t>;

ImageView packed_view(const Bytes& pixels, uint32_t width, uint32_t height, uint8_t channels, uint8_t bps) {
    return ImageView{pixels.data(), width, height, channels, bps, static_cast<size_t>(width) * channels * bps};
}

// The same pixels with `padding` junk bytes after every row.
Bytes pad_rows(const Bytes& packed, size_t row_bytes, size_t padding) {
    Bytes padded;
    for (size_t at = 0; at < packed.size(); at += row_bytes) {
        padded.insert(padded.end(), packed.begin() + at, packed.begin() + at + row_bytes);
        padded.insert(padded.end(), padding, 0xEE);
    }
    return padded;
}

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

void expect_corrupt(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected \"" << message << "\"";
    } catch (const CorruptData& error) {
        EXPECT_EQ(error.what(), message);
    }
}

using Codec = std::vector<uint8_t> (*)(const ImageView&);
using Decoder = std::vector<uint8_t> (*)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t, uint8_t);

struct Shape {
    uint32_t width, height;
    uint8_t channels, bps;
};

}  // namespace

// ---- both codecs: round trips through padded rows ----------------------------------

class RoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(RoundTrip, PaddedRowsDecodeToPackedPixels) {
    const Shape s = GetParam();
    const size_t row_bytes = static_cast<size_t>(s.width) * s.channels * s.bps;
    // Few levels so that small shapes also fit a palette; a smooth ramp mixed in.
    Bytes packed = random_bytes(row_bytes * s.height, s.width * 131 + s.channels);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>((packed[i] & 3) + i / 7);
    const Bytes padded = pad_rows(packed, row_bytes, 5);
    const ImageView view{padded.data(), s.width, s.height, s.channels, s.bps, row_bytes + 5};

    const Bytes predictive = encode_predictive(view);
    ASSERT_EQ(predictive.size(), size_t{s.channels} * s.height * (1 + s.width * s.bps));
    EXPECT_EQ(decode_predictive(predictive.data(), predictive.size(), s.width, s.height, s.channels, s.bps), packed);

    const Bytes palette = encode_palette(view);
    if (!palette.empty()) {
        EXPECT_EQ(decode_palette(palette.data(), palette.size(), s.width, s.height, s.channels, s.bps), packed);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RoundTrip,
                         ::testing::Values(Shape{1, 1, 1, 1}, Shape{33, 5, 1, 1}, Shape{65, 9, 3, 1},
                                           Shape{7, 13, 4, 2}, Shape{40, 3, 16, 2}, Shape{256, 4, 2, 1}));

// ---- predictive ------------------------------------------------------------------

TEST(Predictive, OnePixelChoosesNoPrediction) {
    const Bytes pixels = {200, 7, 0x34, 0x12};
    EXPECT_EQ(encode_predictive(packed_view(pixels, 1, 1, 2, 1)), (Bytes{0, 200, 0, 7}));
    EXPECT_EQ(encode_predictive(packed_view(pixels, 1, 1, 2, 2)), (Bytes{0, 200, 7, 0, 0x34, 0x12}));
}

TEST(Predictive, ConstantTileKinds) {
    const Bytes grey(3 * 4, 90);
    // Row 0: left and Paeth tie and the lower kind wins; later rows: up, all residuals 0.
    EXPECT_EQ(encode_predictive(packed_view(grey, 3, 4, 1, 1)),
              (Bytes{1, 90, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
    const Bytes black(2 * 3 * 2, 0);
    EXPECT_EQ(encode_predictive(packed_view(black, 2, 3, 2, 1)), Bytes(2 * 3 * 3, 0));
}

TEST(Predictive, SixteenBitResidualsAndHalfWayCost) {
    // Row 0 residuals against left: 0x8000 costs 32768, the same as no prediction
    // (0x0000, 0x8000 costs 0 + 32768), so kind 0 wins the tie.
    const Bytes halfway = {0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(encode_predictive(packed_view(halfway, 2, 1, 1, 2)), (Bytes{0, 0x00, 0x00, 0x00, 0x80}));
    // 0x7FFF, 0x8001: left (32767 + 2) beats no prediction (32767 + 32767); low byte first.
    const Bytes near_half = {0xFF, 0x7F, 0x01, 0x80};
    EXPECT_EQ(encode_predictive(packed_view(near_half, 2, 1, 1, 2)), (Bytes{1, 0xFF, 0x7F, 0x02, 0x00}));
    // Decoding wraps modulo 65536.
    const Bytes payload = {1, 0xFF, 0xFF, 0x02, 0x00};
    EXPECT_EQ(decode_predictive(payload.data(), payload.size(), 2, 1, 1, 2), (Bytes{0xFF, 0xFF, 0x01, 0x00}));
}

TEST(Predictive, PaethBranches) {
    // Row 0 [30, 50]: left and Paeth tie at 50, left wins. Row 1 [10, 31]: Paeth predicts
    // up (30) at x = 0 and up-left (30) at x = 1, costing 20 + 1 against left's 31.
    const Bytes pixels = {30, 50, 10, 31};
    const Bytes payload = encode_predictive(packed_view(pixels, 2, 2, 1, 1));
    EXPECT_EQ(payload, (Bytes{1, 30, 20, 3, 236, 1}));
    EXPECT_EQ(decode_predictive(payload.data(), payload.size(), 2, 2, 1, 1), pixels);
}

TEST(Predictive, DecoderRefusesBadPayloads) {
    const Bytes payload = encode_predictive(packed_view(Bytes(12, 5), 2, 2, 3, 1));
    const auto decode = [](const Bytes& p, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps) {
        return [=] { decode_predictive(p.data(), p.size(), w, h, ch, bps); };
    };
    Bytes short_payload(payload.begin(), payload.end() - 1);
    Bytes long_payload = payload;
    long_payload.push_back(0);
    Bytes bad_kind = payload;
    bad_kind[payload.size() - 3] = 4;
    expect_corrupt(decode(short_payload, 2, 2, 3, 1), "invalid predictive payload");
    expect_corrupt(decode(long_payload, 2, 2, 3, 1), "invalid predictive payload");
    expect_corrupt(decode(bad_kind, 2, 2, 3, 1), "invalid predictor");
    // Sizes whose product wraps around 64 bits never match.
    expect_corrupt(decode(payload, 0xFFFFFFFF, 0xFFFFFFFF, 255, 2), "invalid predictive payload");
    for (const uint8_t bps : {0, 3, 255}) {
        expect_corrupt(decode(Bytes(12, 0), 1, 2, 2, bps), "invalid predictive payload");
    }
}

TEST(Predictive, DecoderEmptyShapes) {
    // Width 0: one kind byte per row and channel, still checked.
    const Bytes kinds = {0, 1, 2, 3, 3, 0};
    EXPECT_TRUE(decode_predictive(kinds.data(), kinds.size(), 0, 3, 2, 2).empty());
    const Bytes bad = {0, 1, 9, 3, 3, 0};
    expect_corrupt([&] { decode_predictive(bad.data(), bad.size(), 0, 3, 2, 2); }, "invalid predictor");
    EXPECT_TRUE(decode_predictive(nullptr, 0, 5, 0, 3, 1).empty());
    EXPECT_TRUE(decode_predictive(nullptr, 0, 5, 4, 0, 1).empty());
}

// ---- palette ---------------------------------------------------------------------

TEST(Palette, FirstAppearanceOrderAndExactSize) {
    const Bytes blue = {0, 0, 255}, red = {255, 0, 0}, green = {0, 255, 0};
    Bytes pixels;
    for (const auto* pixel : {&blue, &red, &blue, &green, &red, &red})
        pixels.insert(pixels.end(), pixel->begin(), pixel->end());
    EXPECT_EQ(encode_palette(packed_view(pixels, 3, 2, 3, 1)),
              (Bytes{3, 0, 0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 1, 0, 2, 1, 1}));
}

TEST(Palette, SixteenBitHighByteDistinguishesColours) {
    const Bytes pixels = {0x10, 0x00, 0x10, 0x01, 0x10, 0x00};
    EXPECT_EQ(encode_palette(packed_view(pixels, 3, 1, 1, 2)), (Bytes{2, 0, 0x10, 0x00, 0x10, 0x01, 0, 1, 0}));
}

TEST(Palette, AtMost256Colours) {
    Bytes grey16;
    for (int value = 0; value < 256; ++value) {
        grey16.push_back(static_cast<uint8_t>(value));
        grey16.push_back(static_cast<uint8_t>(255 - value));
    }
    const Bytes payload = encode_palette(packed_view(grey16, 16, 16, 1, 2));
    ASSERT_EQ(payload.size(), 2u + 512 + 256);
    EXPECT_EQ(payload[0], 0x00);
    EXPECT_EQ(payload[1], 0x01);
    EXPECT_EQ(payload.back(), 255);
    EXPECT_EQ(decode_palette(payload.data(), payload.size(), 16, 16, 1, 2), grey16);

    // A 257th colour at the end, or at the start, gives up.
    Bytes more = grey16;
    more.insert(more.end(), {0x00, 0x00});
    more.insert(more.end(), {0x12, 0x34});
    EXPECT_TRUE(encode_palette(packed_view(more, 258, 1, 1, 2)).empty());
    Bytes first = {0x12, 0x34};
    first.insert(first.end(), grey16.begin(), grey16.end());
    EXPECT_TRUE(encode_palette(packed_view(first, 257, 1, 1, 2)).empty());
}

TEST(Palette, DecoderChecksInOrder) {
    const auto decode = [](const Bytes& p, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps) {
        return [=] { decode_palette(p.data(), p.size(), w, h, ch, bps); };
    };
    expect_corrupt(decode({1}, 1, 1, 1, 1), "truncated palette");
    expect_corrupt(decode({}, 0, 0, 1, 1), "truncated palette");
    expect_corrupt(decode({0, 0}, 0, 0, 1, 1), "invalid palette");
    expect_corrupt(decode({1, 1, 9}, 1, 1, 1, 1), "invalid palette");  // 257, wrong size too
    expect_corrupt(decode({2, 0, 7, 8}, 1, 1, 1, 1), "invalid palette payload");
    expect_corrupt(decode({2, 0, 7, 8, 0, 1}, 1, 1, 1, 1), "invalid palette payload");
    expect_corrupt(decode({1, 0, 7}, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1), "invalid palette payload");
    expect_corrupt(decode({2, 0, 7, 8, 0, 1, 2, 0}, 2, 2, 1, 1), "palette index out of range");
    // No bytes per pixel: indices are still checked and the output is empty.
    EXPECT_TRUE(decode_palette(Bytes{3, 0, 2, 1, 0}.data(), 5, 3, 1, 0, 1).empty());
    expect_corrupt(decode({3, 0, 2, 3, 0}, 3, 1, 1, 0), "palette index out of range");
}
