// Images wider or taller than 65,535 pixels: the encoder writes them as version 3
// containers whose index holds grid columns and rows, only when asked (EncodeOptions::
// wide) and only when a side needs it; the parser reads that index only when extended,
// holding every entry to its cell as strictly as a narrow one; the tile-count cap names
// a tile size that fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"

using namespace qorv::v2;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWide = 70001;  // past 65,535, and not a multiple of any tile size

// A strip of noise with a gradient, so that tiles differ and modes vary.
Bytes strip_pixels(uint32_t width, uint32_t height, uint8_t channels) {
    Bytes pixels(size_t{width} * height * channels);
    std::mt19937 random(7);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i / 97 + (random() & 7));
    return pixels;
}

ImageView view_of(const Bytes& pixels, uint32_t width, uint32_t height, uint8_t channels) {
    return {pixels.data(), width, height, channels, 1, size_t{width} * channels};
}

Status encode(const ImageView& image, uint16_t tile_size, bool wide, Bytes& out) {
    EncodeOptions options;
    options.tile_size = tile_size;
    options.wide = wide;
    options.preset = SearchPreset::Fast;
    return encode_image(image, options, out, nullptr);
}

DecodeOptions extended_options() {
    DecodeOptions options;
    options.max_output_bytes = kMaxOutputBytes;
    options.extended = true;
    return options;
}

size_t entry_at(const Bytes& bytes, size_t index) {
    return kHeaderSize + read32(bytes.data() + kHeaderMetadataSizeOffset) + index * kEntrySize;
}

std::string parse_error(const Bytes& bytes, bool extended = true) {
    try {
        parse_container(bytes.data(), bytes.size(), extended);
        return "";
    } catch (const CorruptData& error) {
        return error.what();
    }
}

struct WideCase {
    uint32_t width, height;
    uint8_t channels;
    uint16_t tile_size;
};

class ThreadedWideRoundTrip : public ::testing::TestWithParam<WideCase> {};

}  // namespace

// Wide and tall strips round-trip exactly, whole and by a region straddling pixel
// 65,535; the index holds column and row numbers; the plain reader refuses the file.
TEST_P(ThreadedWideRoundTrip, ExactWholeAndRegion) {
    const WideCase c = GetParam();
    const Bytes pixels = strip_pixels(c.width, c.height, c.channels);
    Bytes encoded;
    ASSERT_TRUE(encode(view_of(pixels, c.width, c.height, c.channels), c.tile_size, true, encoded));
    EXPECT_EQ(encoded[kHeaderVersionOffset], kExtendedFormatVersion);
    EXPECT_EQ(encoded[kHeaderFlagsOffset] & kFlagWideIndex, kFlagWideIndex);

    const ContainerInfo info = parse_container(encoded.data(), encoded.size(), true);
    const uint32_t columns = (c.width + c.tile_size - 1) / c.tile_size;
    for (size_t i = 0; i < info.tiles.size(); ++i) {
        // Tiles in grid order: the stored fields are the cell, the record the pixel position.
        const size_t at = entry_at(encoded, i);
        EXPECT_EQ(read16(encoded.data() + at + kEntryXOffset), i % columns);
        EXPECT_EQ(read16(encoded.data() + at + kEntryYOffset), i / columns);
        ASSERT_EQ(info.tiles[i].x, (i % columns) * c.tile_size);
        ASSERT_EQ(info.tiles[i].y, (i / columns) * c.tile_size);
    }

    DecodeOptions options = extended_options();
    DecodeResult decoded;
    ASSERT_TRUE(decode_image(encoded.data(), encoded.size(), options, decoded));
    ASSERT_EQ(decoded.width, c.width);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), decoded.pixels.data()));

    // 20 pixels across x (or y) = 65,535 on the long side, the whole short side.
    const bool wide = c.width > kMaxSide;
    options.use_roi = true;
    options.roi_x = wide ? kMaxSide - 9 : 0;
    options.roi_y = wide ? 0 : kMaxSide - 9;
    options.roi_width = wide ? 20 : c.width;
    options.roi_height = wide ? c.height : 20;
    DecodeResult region;
    ASSERT_TRUE(decode_image(encoded.data(), encoded.size(), options, region));
    const size_t pixel = c.channels;
    for (uint32_t r = 0; r < options.roi_height; ++r) {
        const uint8_t* want = pixels.data() + ((size_t{r} + options.roi_y) * c.width + options.roi_x) * pixel;
        ASSERT_TRUE(std::equal(want, want + options.roi_width * pixel,
                               region.pixels.data() + size_t{r} * options.roi_width * pixel))
            << r;
    }

    DecodeOptions plain;
    plain.max_output_bytes = kMaxOutputBytes;
    const Status refused = decode_image(encoded.data(), encoded.size(), plain, decoded);
    EXPECT_EQ(refused.code, ErrorCode::CorruptData);
    EXPECT_EQ(refused.message, "not a supported QOR2 container");
}

INSTANTIATE_TEST_SUITE_P(Wide, ThreadedWideRoundTrip,
                         ::testing::Values(WideCase{kWide, 3, 1, 16}, WideCase{kWide, 3, 3, 256},
                                           WideCase{2, kWide, 1, 64}));

// Without the option a side above 65,535 stays refused as it always was; with it, an
// image that needs no wide index is written byte for byte as before.
TEST(ThreadedWide, OnlyWhenAskedAndNeeded) {
    const Bytes pixels = strip_pixels(kWide, 1, 1);
    Bytes encoded;
    const Status refused = encode(view_of(pixels, kWide, 1, 1), 256, false, encoded);
    EXPECT_EQ(refused.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(refused.message, "invalid encode options");

    Bytes narrow, narrow_wide;
    const ImageView edge = view_of(pixels, kMaxSide, 1, 1);
    ASSERT_TRUE(encode(edge, 64, false, narrow));
    ASSERT_TRUE(encode(edge, 64, true, narrow_wide));
    EXPECT_EQ(narrow, narrow_wide);
    EXPECT_EQ(narrow[kHeaderVersionOffset], kFormatVersion);
}

// Past the tile-count cap (or 65,536 columns) the encoder refuses before reading a
// pixel, naming the smallest power-of-two tile size that fits.
TEST(Wide, TileCountCapNamesATileSize) {
    EXPECT_TRUE(grid_fits(100000, 100000, 256));  // 391 x 391 = 152,881 tiles
    EXPECT_FALSE(grid_fits(100000, 100000, 16));
    EXPECT_TRUE(grid_fits(65536 * 16, 1, 16));
    EXPECT_FALSE(grid_fits(65536 * 16 + 1, 1, 16));
    EXPECT_EQ(fitting_tile_size(100000, 100000), 32u);
    EXPECT_EQ(fitting_tile_size(65535, 65535), 16u);
    EXPECT_EQ(fitting_tile_size(65536u * 256 + 1, 1), 0u);

    const Bytes pixels = strip_pixels(65536 * 16 + 1, 1, 1);
    Bytes encoded;
    const Status refused = encode(view_of(pixels, 65536 * 16 + 1, 1, 1), 16, true, encoded);
    EXPECT_EQ(refused.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(refused.message,
              "1048577 x 1 pixels at tile size 16 make 65537 x 1 tiles, above the limit of 16777216 tiles and "
              "65536 a side: choose tile size 32 or larger");
}

// Every entry must name exactly its own cell; a wide flag is read only in version 3.
TEST(ThreadedWide, ParserHoldsEntriesToTheirCells) {
    const Bytes pixels = strip_pixels(kWide, 20, 1);
    Bytes encoded;
    ASSERT_TRUE(encode(view_of(pixels, kWide, 20, 1), 16, true, encoded));
    ASSERT_EQ(parse_error(encoded), "");
    const size_t last = read32(encoded.data() + kHeaderTileCountOffset) - 1;
    struct Case {
        const char* what;
        void (*change)(Bytes&, size_t last);
        const char* message;
    };
    const Case cases[] = {
        {"column past the grid", [](Bytes& b, size_t n) { b[entry_at(b, n) + kEntryXOffset] += 1; },
         "invalid QOR2 tile entry"},
        {"two entries on one cell",
         [](Bytes& b, size_t n) { std::copy_n(b.begin() + entry_at(b, 0), 4, b.begin() + entry_at(b, n)); },
         "invalid QOR2 tile entry"},
        {"flag cleared: cells read as pixels", [](Bytes& b, size_t) { b[kHeaderFlagsOffset] &= ~kFlagWideIndex; },
         "invalid QOR2 tile entry"},
        {"version 2: the flag means nothing", [](Bytes& b, size_t) { b[kHeaderVersionOffset] = kFormatVersion; },
         "invalid QOR2 tile entry"},
        {"more than 65,536 columns",
         [](Bytes& b, size_t) {
             for (int i = 0; i < 4; ++i) b[kHeaderWidthOffset + i] = static_cast<uint8_t>((65536u * 16 + 1) >> (8 * i));
         },
         "invalid QOR2 properties"},
    };
    for (const Case& c : cases) {
        Bytes damaged = encoded;
        c.change(damaged, last);
        EXPECT_EQ(parse_error(damaged), c.message) << c.what;
    }
    EXPECT_EQ(parse_error(encoded, false), "not a supported QOR2 container");
}

// The writer refuses positions its index cannot hold rather than cutting them to 16
// bits; a rewrite of the metadata keeps the wide index.
TEST(ThreadedWide, WriterAndRewriteKeepPositions) {
    const Bytes pixels = strip_pixels(kWide, 2, 1);
    Bytes encoded;
    ASSERT_TRUE(encode(view_of(pixels, kWide, 2, 1), 256, true, encoded));
    ContainerInfo info = parse_container(encoded.data(), encoded.size(), true);
    for (TileRecord& tile : info.tiles) {
        tile.payload.assign(encoded.begin() + static_cast<std::ptrdiff_t>(tile.offset),
                            encoded.begin() + static_cast<std::ptrdiff_t>(tile.offset + tile.size));
    }
    EXPECT_EQ(write_container(info), encoded);

    ContainerInfo narrow = info;
    narrow.version = kFormatVersion;
    EXPECT_THROW(write_container(narrow), InvalidArgument);
    ContainerInfo off_grid = info;
    off_grid.tiles.back().x += 1;
    EXPECT_THROW(write_container(off_grid), InvalidArgument);

    Bytes rewritten;
    ASSERT_TRUE(rewrite_metadata(encoded.data(), encoded.size(), "note", rewritten, true));
    DecodeResult decoded;
    ASSERT_TRUE(decode_image(rewritten.data(), rewritten.size(), extended_options(), decoded));
    EXPECT_EQ(decoded.metadata, "note");
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), decoded.pixels.data()));
}
