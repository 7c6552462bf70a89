// The Dense tile mode: exact round trips at every bit depth, channel count and edge
// tile; the max_error bound on random and adversarial images; version gating of the
// container; damaged payloads refused with CorruptData.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec.hpp"
#include "crc32.hpp"
#include "dense.hpp"
#include "work_counters.hpp"

using namespace qorv::v2;

namespace {

using Bytes = std::vector<uint8_t>;

struct Image {
    Bytes pixels;
    uint32_t width, height;
    uint8_t channels, bit_depth;
    uint8_t bps() const { return bit_depth == 8 ? 1 : 2; }
    ImageView view() const { return {pixels.data(), width, height, channels, bps(), size_t{width} * channels * bps()}; }
    uint32_t at(size_t i) const { return bps() == 1 ? pixels[i] : read16(pixels.data() + 2 * i); }
    size_t samples() const { return size_t{width} * height * channels; }
};

enum class Pattern { Random, Smooth, Extremes, Checkerboard, Ramp, Constant };

// `pattern` at every sample, within the bit depth's range.
Image make_image(Pattern pattern, uint32_t width, uint32_t height, uint8_t channels, uint8_t bit_depth, uint32_t seed) {
    Image image{{}, width, height, channels, bit_depth};
    const uint32_t max = (1u << bit_depth) - 1;
    std::mt19937 random(seed);
    image.pixels.resize(image.samples() * image.bps());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                uint32_t v = 0;
                switch (pattern) {
                    case Pattern::Random: v = random() & max; break;
                    case Pattern::Smooth: {
                        const uint32_t base = (x * 7 + y * 3 + c * 11) * (max / 600 + 1);
                        v = std::min<uint32_t>(max, base % (max + 1) + (random() % 5));
                        break;
                    }
                    case Pattern::Extremes: v = (random() & 1) ? max : 0; break;
                    case Pattern::Checkerboard: v = ((x + y + c) & 1) ? max : 0; break;
                    case Pattern::Ramp: v = (x * (max / 37 + 1) + c) % (max + 1); break;
                    case Pattern::Constant: v = max / 3; break;
                }
                const size_t i = (size_t{y} * width + x) * channels + c;
                if (image.bps() == 1) {
                    image.pixels[i] = static_cast<uint8_t>(v);
                } else {
                    store_sample(image.pixels.data() + 2 * i, v, 2);
                }
            }
        }
    }
    return image;
}

Bytes encode(const Image& image, uint32_t max_error = 0, uint16_t tile_size = 64) {
    EncodeOptions options;
    options.bit_depth = image.bit_depth;
    options.dense = true;
    options.max_error = max_error;
    options.tile_size = tile_size;
    Bytes encoded;
    const Status status = encode_image(image.view(), options, encoded, nullptr);
    EXPECT_TRUE(status) << status.message;
    return encoded;
}

DecodeResult decode(const Bytes& encoded, bool extended = true) {
    DecodeOptions options;
    options.max_output_bytes = kMaxOutputBytes;
    options.extended = extended;
    DecodeResult decoded;
    const Status status = decode_image(encoded.data(), encoded.size(), options, decoded);
    EXPECT_TRUE(status) << status.message;
    return decoded;
}

uint32_t largest_error(const Image& image, const DecodeResult& decoded) {
    uint32_t worst = 0;
    for (size_t i = 0; i < image.samples(); ++i) {
        const uint32_t got = image.bps() == 1 ? decoded.pixels.data()[i] : read16(decoded.pixels.data() + 2 * i);
        worst = std::max<uint32_t>(worst, static_cast<uint32_t>(std::abs(int64_t{got} - image.at(i))));
    }
    return worst;
}

// ---- round trips and the error bound -------------------------------------------

struct Shape {
    uint8_t bit_depth;
    uint8_t channels;
    uint32_t width, height;
    uint16_t tile_size;
};

class ThreadedDenseShapes : public ::testing::TestWithParam<Shape> {};

// Every pattern round-trips exactly, and within k for a few k, on grids whose last
// column and row are cut short; the counts and the version follow the tiles.
TEST_P(ThreadedDenseShapes, ExactAndWithinBound) {
    const Shape s = GetParam();
    const uint32_t limit = dense_max_error_limit(s.bit_depth);
    for (const Pattern pattern : {Pattern::Random, Pattern::Smooth, Pattern::Extremes, Pattern::Checkerboard,
                                  Pattern::Ramp, Pattern::Constant}) {
        const Image image = make_image(pattern, s.width, s.height, s.channels, s.bit_depth, 7);
        for (const uint32_t k : {0u, 1u, 2u, 7u, limit / 2, limit}) {
            SCOPED_TRACE("pattern " + std::to_string(static_cast<int>(pattern)) + " k " + std::to_string(k));
            const Bytes encoded = encode(image, k, s.tile_size);
            const DecodeResult decoded = decode(encoded);
            ASSERT_EQ(decoded.pixels.size(), image.pixels.size());
            EXPECT_LE(largest_error(image, decoded), k);
            EXPECT_EQ(encoded[kHeaderFlagsOffset] & kFlagLossless, k == 0 ? kFlagLossless : 0);
            const bool any_dense = decoded.stats.dense_tiles > 0;
            EXPECT_EQ(encoded[kHeaderVersionOffset], any_dense ? kExtendedFormatVersion : kFormatVersion);
            EXPECT_EQ(decoded.stats.raw_tiles + decoded.stats.dense_tiles,
                      ((s.width + s.tile_size - 1) / s.tile_size) * ((s.height + s.tile_size - 1) / s.tile_size));
            if (any_dense) {
                EXPECT_EQ(decoded.stats.max_error, k);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dense, ThreadedDenseShapes,
                         ::testing::Values(Shape{8, 1, 70, 45, 32}, Shape{8, 3, 37, 19, 16}, Shape{8, 4, 20, 33, 16},
                                           Shape{10, 1, 41, 17, 16}, Shape{10, 2, 33, 33, 32}, Shape{16, 1, 50, 40, 32},
                                           Shape{16, 5, 17, 23, 16}, Shape{16, 16, 18, 18, 16}, Shape{8, 16, 1, 1, 16},
                                           Shape{16, 3, 300, 7, 256}));

// A region decode of a Dense file equals the same crop of the whole decode.
TEST(ThreadedDense, RegionDecodeMatchesCrop) {
    const Image image = make_image(Pattern::Smooth, 90, 70, 3, 16, 3);
    const Bytes encoded = encode(image, 0, 32);
    DecodeOptions options;
    options.max_output_bytes = kMaxOutputBytes;
    options.extended = true;
    options.use_roi = true;
    options.roi_x = 17;
    options.roi_y = 30;
    options.roi_width = 50;
    options.roi_height = 33;
    DecodeResult region;
    ASSERT_TRUE(decode_image(encoded.data(), encoded.size(), options, region));
    const size_t pixel = 6;
    for (uint32_t r = 0; r < 33; ++r) {
        const uint8_t* want = image.pixels.data() + ((size_t{r} + 30) * 90 + 17) * pixel;
        ASSERT_TRUE(std::equal(want, want + 50 * pixel, region.pixels.data() + r * 50 * pixel)) << r;
    }
}

// ---- options --------------------------------------------------------------------

TEST(Dense, OptionsRefused) {
    const Image image = make_image(Pattern::Smooth, 20, 20, 1, 10, 1);
    struct Case {
        const char* what;
        void (*change)(EncodeOptions&);
    };
    const Case cases[] = {
        {"max_error without Dense",
         [](EncodeOptions& o) {
             o.dense = false;
             o.max_error = 1;
         }},
        {"max_error above 1023 at 10 bits", [](EncodeOptions& o) { o.max_error = 1024; }},
        {"Dense with lossless off", [](EncodeOptions& o) { o.lossless = false; }},
        {"Dense with a forced codec", [](EncodeOptions& o) { o.codec = CodecMode::Predictive; }},
        {"effort without Dense",
         [](EncodeOptions& o) {
             o.dense = false;
             o.dense_effort = kDenseFastestEffort;
         }},
        {"effort 0", [](EncodeOptions& o) { o.dense_effort = 0; }},
        {"effort 4", [](EncodeOptions& o) { o.dense_effort = kDenseLargestEffort + 1; }},
    };
    for (const Case& c : cases) {
        EncodeOptions options;
        options.bit_depth = 10;
        options.dense = true;
        c.change(options);
        Bytes encoded;
        const Status status = encode_image(image.view(), options, encoded, nullptr);
        EXPECT_EQ(status.code, ErrorCode::InvalidArgument) << c.what;
    }
    // A 10-bit sample above 1023 cannot be bounded or wrapped at ten bits.
    Image loud = image;
    store_sample(loud.pixels.data(), 1024, 2);
    EncodeOptions options;
    options.bit_depth = 10;
    options.dense = true;
    Bytes encoded;
    EXPECT_EQ(encode_image(loud.view(), options, encoded, nullptr).code, ErrorCode::InvalidArgument);
}

// Every effort round-trips (exactly, and within k) and is recorded in its payload's
// third byte; the fastest writes its fixed plan (the median edge predictor, colour
// channels referenced to the one before) whatever the samples.
TEST(Dense, EffortsRoundTripAndAreRecorded) {
    for (const uint8_t channels : {1, 3, 4}) {
        const Image image = make_image(Pattern::Smooth, 45, 38, channels, 16, channels);
        for (uint8_t effort = kDenseFastestEffort; effort <= kDenseLargestEffort; ++effort) {
            for (const uint32_t k : {0u, 3u}) {
                SCOPED_TRACE(testing::Message() << int{channels} << " channels, effort " << int{effort} << " k " << k);
                const Bytes payload = encode_dense(image.view(), 16, k, effort);
                EXPECT_EQ(payload[kDenseEffortOffset], effort);
                EXPECT_EQ(dense_payload_effort(payload.data(), payload.size()), effort);
                const Bytes pixels = decode_dense(payload.data(), payload.size(), 45, 38, channels, 16);
                Image decoded = image;
                decoded.pixels = pixels;
                uint32_t worst = 0;
                for (size_t i = 0; i < image.samples(); ++i) {
                    worst = std::max<uint32_t>(worst, static_cast<uint32_t>(std::abs(static_cast<int>(image.at(i)) -
                                                                                     static_cast<int>(decoded.at(i)))));
                }
                EXPECT_LE(worst, k);
                if (effort != kDenseFastestEffort) continue;
                for (uint32_t c = 0; c < channels; ++c) {
                    const bool colour = channels >= 3 && (c == 1 || c == 2);
                    EXPECT_EQ(payload[kDenseHeaderSize + c], colour ? c << kDenseReferenceShift : 0) << c;
                }
            }
        }
    }
    const Image image = make_image(Pattern::Smooth, 8, 8, 1, 8, 1);
    EXPECT_THROW(encode_dense(image.view(), 8, 0, 0), InvalidArgument);
    EXPECT_THROW(encode_dense(image.view(), 8, 0, kDenseLargestEffort + 1), InvalidArgument);
}

// ---- gating -----------------------------------------------------------------------

// Without the extension a version 3 container is refused as any unknown version, and a
// mode-4 entry in a version 2 container as any unknown mode.
TEST(Dense, ExtendedContainersAreGated) {
    const Image image = make_image(Pattern::Smooth, 40, 40, 1, 8, 2);
    Bytes encoded = encode(image);
    ASSERT_EQ(encoded[kHeaderVersionOffset], kExtendedFormatVersion);
    DecodeOptions options;
    options.max_output_bytes = kMaxOutputBytes;
    DecodeResult decoded;
    Status status = decode_image(encoded.data(), encoded.size(), options, decoded);
    EXPECT_EQ(status.code, ErrorCode::CorruptData);
    EXPECT_EQ(status.message, "not a supported QOR2 container");
    Bytes rewritten;
    EXPECT_EQ(rewrite_metadata(encoded.data(), encoded.size(), "x", rewritten).message,
              "not a supported QOR2 container");
    ASSERT_TRUE(rewrite_metadata(encoded.data(), encoded.size(), "x", rewritten, true));
    EXPECT_EQ(rewritten[kHeaderVersionOffset], kExtendedFormatVersion);
    EXPECT_EQ(decode(rewritten).pixels.size(), image.pixels.size());

    encoded[kHeaderVersionOffset] = kFormatVersion;
    options.extended = true;
    status = decode_image(encoded.data(), encoded.size(), options, decoded);
    EXPECT_EQ(status.message, "invalid QOR2 tile entry");
}

// The other presets never write the mode, so their files stay version 2.
TEST(ThreadedDense, OtherPresetsStayVersionTwo) {
    const Image image = make_image(Pattern::Smooth, 40, 40, 3, 8, 2);
    for (const SearchPreset preset : {SearchPreset::Fast, SearchPreset::Balanced, SearchPreset::Extreme}) {
        EncodeOptions options;
        options.preset = preset;
        Bytes encoded;
        ASSERT_TRUE(encode_image(image.view(), options, encoded, nullptr));
        EXPECT_EQ(encoded[kHeaderVersionOffset], kFormatVersion);
    }
}

// ---- the payload bytes ----------------------------------------------------------

// The encoder's payloads are fixed bytes: a faster encoder or decoder must keep them
// (median edge, N, mean and gradient predictors, reference channels, lossy steps, one-row
// and two-column tiles, every effort, tiles 200 and 256 wide).
TEST(Dense, PayloadBytesAreFixed) {
    struct Case {
        Pattern pattern;
        uint32_t width, height;
        uint8_t channels, bit_depth;
        uint32_t max_error;
        uint8_t effort;
        size_t size;
        uint32_t crc;
    };
    const Case cases[] = {
        {Pattern::Smooth, 61, 47, 3, 16, 0, 2, 4456, 0x0C455E10},
        {Pattern::Smooth, 64, 64, 4, 10, 0, 2, 7794, 0x2523ABAF},
        {Pattern::Random, 37, 29, 1, 8, 0, 2, 1163, 0x58CD8D84},
        {Pattern::Ramp, 50, 9, 2, 8, 0, 2, 113, 0xCF523E80},
        {Pattern::Checkerboard, 33, 17, 1, 16, 0, 2, 125, 0x2874C9E4},
        {Pattern::Smooth, 61, 47, 3, 16, 2, 2, 2733, 0x0FEC05A2},
        {Pattern::Random, 40, 40, 2, 10, 7, 2, 2845, 0xF09E09FE},
        {Pattern::Smooth, 2, 30, 1, 8, 1, 2, 69, 0x087C25A1},
        {Pattern::Smooth, 30, 1, 5, 16, 0, 2, 391, 0x9B045378},
        {Pattern::Smooth, 61, 47, 3, 16, 0, 1, 5705, 0xD36A82B3},
        {Pattern::Smooth, 61, 47, 3, 16, 0, 3, 3997, 0x96186764},
        {Pattern::Smooth, 64, 64, 4, 10, 1, 1, 4439, 0xE2A76B43},
        {Pattern::Smooth, 64, 64, 4, 10, 7, 3, 2582, 0x78FB87CC},
        {Pattern::Smooth, 256, 9, 2, 16, 0, 2, 2742, 0x03FA3E4D},
        {Pattern::Smooth, 200, 7, 3, 8, 1, 1, 1460, 0xC3E9F1EF},
        {Pattern::Random, 256, 5, 1, 10, 0, 3, 1699, 0x845E59F4},
    };
    for (const Case& c : cases) {
        const Image image = make_image(c.pattern, c.width, c.height, c.channels, c.bit_depth, 7);
        const Bytes payload = encode_dense(image.view(), c.bit_depth, c.max_error, c.effort);
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << int{c.channels} << " depth "
                                        << int{c.bit_depth} << " k " << c.max_error << " effort " << int{c.effort});
        EXPECT_EQ(payload.size(), c.size);
        EXPECT_EQ(crc32(payload.data(), payload.size()), c.crc);
    }
}

// ---- damaged payloads -------------------------------------------------------------

// Every truncation and every single-byte change of a payload either decodes to the
// tile's size or is refused with CorruptData, within the work budget.
TEST(Dense, DamagedPayloadsAreRefusedOrDecoded) {
    const Image image = make_image(Pattern::Smooth, 24, 20, 3, 16, 5);
    const Bytes payload = encode_dense(image.view(), 16, 0);
    ASSERT_EQ(decode_dense(payload.data(), payload.size(), 24, 20, 3, 16), image.pixels);
    size_t refused = 0;
    auto attempt = [&](const Bytes& bytes) {
        reset_work_counts();
        try {
            const Bytes out = decode_dense(bytes.data(), bytes.size(), 24, 20, 3, 16);
            EXPECT_EQ(out.size(), image.pixels.size());
        } catch (const CorruptData& error) {
            EXPECT_EQ(std::string(error.what()), "invalid dense payload");
            ++refused;
        }
        EXPECT_LE(work_counts().bytes_allocated, 256 * (bytes.size() + image.pixels.size()));
    };
    for (size_t cut = 0; cut < payload.size(); ++cut) attempt(Bytes(payload.begin(), payload.begin() + cut));
    for (size_t i = 0; i < payload.size(); ++i) {
        Bytes changed = payload;
        changed[i] ^= 0x5A;
        attempt(changed);
    }
    Bytes longer = payload;
    longer.push_back(0);
    attempt(longer);
    // Every truncation is refused (the stream must end exactly), as is the trailing byte.
    EXPECT_GE(refused, payload.size() + 1);
    // An effort outside 1..3, however the rest reads.
    for (const uint8_t effort : {0, kDenseLargestEffort + 1, 255}) {
        Bytes changed = payload;
        changed[kDenseEffortOffset] = effort;
        EXPECT_THROW(decode_dense(changed.data(), changed.size(), 24, 20, 3, 16), CorruptData) << int{effort};
    }
}

// A context may take the previous context's table (count byte 0xFF); the encoder does so
// where one table codes both for less. A copy must follow a table of the same channel:
// none at a channel's first context, none after an absent table.
TEST(Dense, TableCopies) {
    const Image image = make_image(Pattern::Smooth, 64, 64, 2, 16, 3);
    const Bytes payload = encode_dense(image.view(), 16, 0);
    ASSERT_EQ(decode_dense(payload.data(), payload.size(), 64, 64, 2, 16), image.pixels);
    // The count byte of each table, by its offset.
    std::vector<size_t> starts;
    for (size_t pos = 2 + 2, t = 0; t < 2 * kDenseContexts; ++t) {
        starts.push_back(pos);
        pos += payload[pos] == kDenseTableCopy ? 1 : 1 + payload[pos];
    }
    const auto copies = std::count_if(starts.begin(), starts.end(), [&](size_t at) { return payload[at] == 0xFF; });
    EXPECT_GT(copies, 0);
    const auto refused = [](const Bytes& bytes) {
        try {
            decode_dense(bytes.data(), bytes.size(), 64, 64, 2, 16);
        } catch (const CorruptData& error) {
            return std::string(error.what()) == "invalid dense payload";
        }
        return false;
    };
    for (const size_t first : {starts[0], starts[kDenseContexts]}) {
        Bytes changed = payload;
        changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                      changed.begin() + static_cast<std::ptrdiff_t>(first) + 1 + payload[first]);
        changed[first] = kDenseTableCopy;
        EXPECT_TRUE(refused(changed)) << "copy at a channel's first context";
    }
    size_t after_absent = 0;
    for (size_t t = 1; t < starts.size(); ++t) {
        if (payload[starts[t - 1]] != 0 || payload[starts[t]] == 0 || t % kDenseContexts == 0) continue;
        ++after_absent;
        Bytes changed = payload;
        const size_t at = starts[t];
        if (payload[at] != kDenseTableCopy) {
            changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                          changed.begin() + static_cast<std::ptrdiff_t>(at) + 1 + payload[at]);
        }
        changed[at] = kDenseTableCopy;
        EXPECT_TRUE(refused(changed)) << "copy after an absent table, context " << t;
    }
    EXPECT_GT(after_absent, 0u);
}

TEST(Dense, PayloadBoundHoldsForNoise) {
    for (const uint8_t depth : {8, 10, 16}) {
        const Image image = make_image(Pattern::Random, 256, 256, 2, depth, 9);
        const Bytes payload = encode_dense(image.view(), depth, 0);
        EXPECT_LE(payload.size(), max_dense_payload(256, 256, 2));
    }
}

}  // namespace
