#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "crc32.hpp"

using namespace qorv::v2;

namespace {

using Bytes = std::vector<uint8_t>;

// A container whose tiles cover the grid row by row, each payload a raw tile of a
// diagonal gradient (payload length = raw size).
ContainerInfo grid_container(uint32_t width, uint32_t height, uint16_t tile_size, uint8_t channels = 1,
                             uint8_t bit_depth = 8, std::string metadata = "") {
    ContainerInfo info;
    info.flags = 1;
    info.bit_depth = bit_depth;
    info.channels = channels;
    info.width = width;
    info.height = height;
    info.tile_size = tile_size;
    info.metadata = std::move(metadata);
    const uint32_t bytes_per_sample = bit_depth == 8 ? 1 : 2;
    for (uint32_t y = 0; y < height; y += tile_size) {
        for (uint32_t x = 0; x < width; x += tile_size) {
            TileRecord tile;
            tile.x = static_cast<uint16_t>(x);
            tile.y = static_cast<uint16_t>(y);
            tile.width = static_cast<uint16_t>(std::min<uint32_t>(tile_size, width - x));
            tile.height = static_cast<uint16_t>(std::min<uint32_t>(tile_size, height - y));
            for (uint32_t row = 0; row < tile.height; ++row) {
                for (uint32_t i = 0; i < tile.width * channels * bytes_per_sample; ++i) {
                    tile.payload.push_back(static_cast<uint8_t>(x + y + row + i));
                }
            }
            tile.raw_size = static_cast<uint32_t>(tile.payload.size());
            info.tiles.push_back(std::move(tile));
        }
    }
    return info;
}

size_t entry_at(const Bytes& bytes, size_t index) {
    return kHeaderSize + read32(bytes.data() + 18) + index * kEntrySize;
}

uint64_t data_start(const Bytes& bytes) {
    return kHeaderSize + read32(bytes.data() + 18) + kEntrySize * read32(bytes.data() + 22);
}

template <class T>
void patch(Bytes& bytes, size_t position, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) bytes[position + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The parser's message, or "" when it accepts the bytes.
std::string parse_error(const Bytes& bytes) {
    try {
        parse_container(bytes.data(), bytes.size());
        return "";
    } catch (const CorruptData& error) {
        return error.what();
    }
}

const char* const kNotSupported = "not a supported QOR2 container";
const char* const kBadProperties = "invalid QOR2 properties";
const char* const kTruncated = "truncated QOR2 index";
const char* const kCountMismatch = "QOR2 tile count mismatch";
const char* const kBadEntry = "invalid QOR2 tile entry";

}  // namespace

// ---- write then parse -------------------------------------------------------

struct Geometry {
    uint32_t width;
    uint32_t height;
    uint16_t tile_size;
    uint8_t channels;
    uint8_t bit_depth;
    const char* metadata;
};

class ContainerRoundTrip : public ::testing::TestWithParam<Geometry> {};

TEST_P(ContainerRoundTrip, ParseReturnsWhatWasWritten) {
    const Geometry& g = GetParam();
    const ContainerInfo info = grid_container(g.width, g.height, g.tile_size, g.channels, g.bit_depth, g.metadata);
    const Bytes bytes = write_container(info);
    const ContainerInfo parsed = parse_container(bytes.data(), bytes.size());

    EXPECT_EQ(parsed.flags, info.flags);
    EXPECT_EQ(parsed.bit_depth, g.bit_depth);
    EXPECT_EQ(parsed.channels, g.channels);
    EXPECT_EQ(parsed.width, g.width);
    EXPECT_EQ(parsed.height, g.height);
    EXPECT_EQ(parsed.tile_size, g.tile_size);
    EXPECT_EQ(parsed.metadata, info.metadata);
    ASSERT_EQ(parsed.tiles.size(), info.tiles.size());
    uint64_t offset = kHeaderSize + info.metadata.size() + kEntrySize * info.tiles.size();
    for (size_t i = 0; i < info.tiles.size(); ++i) {
        const TileRecord& want = info.tiles[i];
        const TileRecord& got = parsed.tiles[i];
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.mode, want.mode);
        EXPECT_EQ(got.entropy, want.entropy);
        EXPECT_EQ(got.layers, 1);
        EXPECT_EQ(got.offset, offset);
        EXPECT_EQ(got.size, want.payload.size());
        EXPECT_EQ(got.raw_size, want.raw_size);
        EXPECT_EQ(got.checksum, crc32(want.payload.data(), want.payload.size()));
        EXPECT_TRUE(got.payload.empty());
        ASSERT_LE(got.offset + got.size, bytes.size());
        EXPECT_TRUE(std::equal(want.payload.begin(), want.payload.end(), bytes.begin() + got.offset));
        offset += got.size;
    }
    EXPECT_EQ(offset, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Geometries, ContainerRoundTrip,
                         ::testing::Values(Geometry{300, 200, 256, 1, 8, ""}, Geometry{1, 1, 16, 1, 8, "m"},
                                           Geometry{33, 17, 16, 3, 8, "metadata block"},
                                           Geometry{40, 40, 32, 16, 16, ""}, Geometry{70, 20, 16, 2, 10, "x"}));

TEST(Container, HeaderBytesAreLittleEndian) {
    const Bytes bytes = write_container(grid_container(300, 200, 256, 3, 8, "ab"));
    const Bytes header(bytes.begin(), bytes.begin() + 28);
    const Bytes want = {'Q', 'O', 'R', '2', 2, 1, 8, 3, 0x2C, 1, 0, 0, 0xC8, 0,
                        0,   0,   0,   1,   2, 0, 0, 0, 2,    0, 0, 0, 'a',  'b'};
    EXPECT_EQ(header, want);
    // Second entry: x 256, y 0, 44 x 200, mode/entropy/layers, reserved 0, offset, size.
    const size_t entry = entry_at(bytes, 1);
    EXPECT_EQ(read16(&bytes[entry]), 256);
    EXPECT_EQ(read16(&bytes[entry + 4]), 44);
    EXPECT_EQ(read16(&bytes[entry + 6]), 200);
    EXPECT_EQ(bytes[entry + 10], 1);
    EXPECT_EQ(bytes[entry + 11], 0);
    EXPECT_EQ(read64(&bytes[entry + 12]), 26u + 2 + 64 + 256 * 200 * 3);
}

TEST(Container, GridOf300By200At256InEitherOrder) {
    ContainerInfo info = grid_container(300, 200, 256);
    ASSERT_EQ(info.tiles.size(), 2u);
    EXPECT_EQ(info.tiles[1].x, 256);
    EXPECT_EQ(info.tiles[1].width, 44);
    std::swap(info.tiles[0], info.tiles[1]);
    const Bytes bytes = write_container(info);
    const ContainerInfo parsed = parse_container(bytes.data(), bytes.size());
    EXPECT_EQ(parsed.tiles[0].x, 256);
    EXPECT_EQ(parsed.tiles[0].width, 44);
    EXPECT_EQ(parsed.tiles[1].x, 0);
    EXPECT_EQ(parsed.tiles[1].width, 256);
}

TEST(Container, WriterKeepsRecordsTheParserRefuses) {
    ContainerInfo info = grid_container(48, 20, 16);
    info.tiles[2].layers = 2;
    info.tiles[2].offset = 12345;  // offset, size and checksum of the record are ignored
    info.tiles[2].checksum = 7;
    Bytes bytes = write_container(info);
    EXPECT_EQ(bytes[entry_at(bytes, 2) + 10], 2);
    EXPECT_EQ(parse_error(bytes), kBadEntry);

    info.tiles.pop_back();
    bytes = write_container(info);
    EXPECT_EQ(read32(&bytes[22]), 5u);
    EXPECT_EQ(parse_error(bytes), kCountMismatch);
}

class WriterRefusal : public ::testing::TestWithParam<void (*)(ContainerInfo&)> {};

TEST_P(WriterRefusal, InvalidContainer) {
    ContainerInfo info = grid_container(32, 32, 16);
    GetParam()(info);
    try {
        write_container(info);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "invalid QOR2 container");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Properties, WriterRefusal,
    ::testing::Values([](ContainerInfo& c) { c.width = 0; }, [](ContainerInfo& c) { c.height = 0; },
                      [](ContainerInfo& c) { c.channels = 0; }, [](ContainerInfo& c) { c.channels = 17; },
                      [](ContainerInfo& c) { c.bit_depth = 12; }, [](ContainerInfo& c) { c.tile_size = 15; },
                      [](ContainerInfo& c) { c.tile_size = 257; },
                      [](ContainerInfo& c) { c.metadata.assign(16777217, 'm'); }));

TEST(Container, WriterAcceptsLargestMetadata) {
    ContainerInfo info = grid_container(16, 16, 16);
    info.metadata.assign(16777216, 'm');
    const Bytes bytes = write_container(info);
    EXPECT_EQ(parse_container(bytes.data(), bytes.size()).metadata.size(), 16777216u);
}

// ---- parser checks ----------------------------------------------------------

struct ParseCase {
    const char* name;
    void (*mutate)(Bytes&);
    const char* error;  // nullptr: accepted
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseCheck : public ::testing::TestWithParam<ParseCase> {};

// Base: 48 x 20 image at tile size 16 (3 x 2 tiles, bottom row 4 high), 3 channels,
// 5 bytes of metadata.
TEST_P(ParseCheck, GivesTheStatedOutcome) {
    Bytes bytes = write_container(grid_container(48, 20, 16, 3, 8, "meta!"));
    GetParam().mutate(bytes);
    EXPECT_EQ(parse_error(bytes), GetParam().error ? GetParam().error : "");
}

constexpr size_t kOffset = 12;
constexpr size_t kSize = 20;
constexpr size_t kRawSize = 24;

INSTANTIATE_TEST_SUITE_P(
    Header, ParseCheck,
    ::testing::Values(
        ParseCase{"25_bytes", [](Bytes& b) { b.resize(25); }, kNotSupported},
        ParseCase{"empty", [](Bytes& b) { b.clear(); }, kNotSupported},
        ParseCase{"magic", [](Bytes& b) { b[3] = '1'; }, kNotSupported},
        ParseCase{"version_1", [](Bytes& b) { b[4] = 1; }, kNotSupported},
        ParseCase{"version_3", [](Bytes& b) { b[4] = 3; }, kNotSupported},
        ParseCase{"flags_kept", [](Bytes& b) { b[5] = 0xFF; }, nullptr},
        ParseCase{"bit_depth_12", [](Bytes& b) { b[6] = 12; }, kBadProperties},
        ParseCase{"channels_0", [](Bytes& b) { b[7] = 0; }, kBadProperties},
        ParseCase{"channels_17", [](Bytes& b) { b[7] = 17; }, kBadProperties},
        ParseCase{"width_0", [](Bytes& b) { patch<uint32_t>(b, 8, 0); }, kBadProperties},
        ParseCase{"height_0", [](Bytes& b) { patch<uint32_t>(b, 12, 0); }, kBadProperties},
        ParseCase{"tile_size_15", [](Bytes& b) { patch<uint16_t>(b, 16, 15); }, kBadProperties},
        ParseCase{"tile_size_257", [](Bytes& b) { patch<uint16_t>(b, 16, 257); }, kBadProperties},
        ParseCase{"metadata_over_16M", [](Bytes& b) { patch<uint32_t>(b, 18, 16777217); }, kBadProperties},
        ParseCase{"metadata_max_u32", [](Bytes& b) { patch<uint32_t>(b, 18, 0xFFFFFFFF); }, kBadProperties},
        ParseCase{"count_over_16M", [](Bytes& b) { patch<uint32_t>(b, 22, 16777217); }, kBadProperties},
        ParseCase{"count_16M_truncated", [](Bytes& b) { patch<uint32_t>(b, 22, 16777216); }, kTruncated},
        ParseCase{"metadata_16M_truncated", [](Bytes& b) { patch<uint32_t>(b, 18, 16777216); }, kTruncated},
        ParseCase{"header_only", [](Bytes& b) { b.resize(26); }, kTruncated},
        ParseCase{"index_one_short", [](Bytes& b) { b.resize(data_start(b) - 1); }, kTruncated},
        ParseCase{"count_5", [](Bytes& b) { patch<uint32_t>(b, 22, 5); }, kCountMismatch},
        ParseCase{"count_0", [](Bytes& b) { patch<uint32_t>(b, 22, 0); }, kCountMismatch},
        // 2^32 - 1 wide at tile size 16 is 2^28 columns: the product must not wrap to 6.
        ParseCase{"width_huge", [](Bytes& b) { patch<uint32_t>(b, 8, 0xFFFFFFFF); }, kCountMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Entries, ParseCheck,
    ::testing::Values(
        ParseCase{"reserved_byte_ignored", [](Bytes& b) { b[entry_at(b, 0) + 11] = 0xA5; }, nullptr},
        ParseCase{"width_0", [](Bytes& b) { patch<uint16_t>(b, entry_at(b, 0) + 4, 0); }, kBadEntry},
        ParseCase{"height_0", [](Bytes& b) { patch<uint16_t>(b, entry_at(b, 0) + 6, 0); }, kBadEntry},
        ParseCase{"mode_3", [](Bytes& b) { b[entry_at(b, 1) + 8] = 3; }, nullptr},
        ParseCase{"mode_4", [](Bytes& b) { b[entry_at(b, 1) + 8] = 4; }, kBadEntry},
        ParseCase{"entropy_1", [](Bytes& b) { b[entry_at(b, 1) + 9] = 1; }, nullptr},
        ParseCase{"entropy_2", [](Bytes& b) { b[entry_at(b, 1) + 9] = 2; }, kBadEntry},
        ParseCase{"layers_0", [](Bytes& b) { b[entry_at(b, 1) + 10] = 0; }, kBadEntry},
        ParseCase{"layers_2", [](Bytes& b) { b[entry_at(b, 1) + 10] = 2; }, kBadEntry},
        ParseCase{"past_right_edge", [](Bytes& b) { patch<uint16_t>(b, entry_at(b, 2), 48); }, kBadEntry},
        ParseCase{"past_bottom_edge", [](Bytes& b) { patch<uint16_t>(b, entry_at(b, 3) + 2, 32); }, kBadEntry},
        ParseCase{"x_65535", [](Bytes& b) { patch<uint16_t>(b, entry_at(b, 0), 0xFFFF); }, kBadEntry},
        ParseCase{"x_off_grid", [](Bytes& b) { patch<uint16_t>(b, entry_at(b, 0), 8); }, kBadEntry},
        ParseCase{"width_short", [](Bytes& b) { patch<uint16_t>(b, entry_at(b, 0) + 4, 15); }, kBadEntry},
        ParseCase{"edge_height_full", [](Bytes& b) { patch<uint16_t>(b, entry_at(b, 3) + 6, 16); }, kBadEntry},
        ParseCase{"duplicate",
                  [](Bytes& b) {
                      patch<uint16_t>(b, entry_at(b, 1), 32);  // a valid cell, but x 32 twice
                  },
                  kBadEntry},
        ParseCase{"offset_at_data_start", [](Bytes& b) { patch<uint64_t>(b, entry_at(b, 2) + kOffset, data_start(b)); },
                  nullptr},
        ParseCase{"offset_inside_index",
                  [](Bytes& b) { patch<uint64_t>(b, entry_at(b, 2) + kOffset, data_start(b) - 1); }, kBadEntry},
        ParseCase{"offset_0", [](Bytes& b) { patch<uint64_t>(b, entry_at(b, 2) + kOffset, 0); }, kBadEntry},
        ParseCase{"payload_ends_at_end",
                  [](Bytes& b) {
                      const size_t e = entry_at(b, 0);
                      patch<uint64_t>(b, e + kOffset, b.size() - read32(&b[e + kSize]));
                  },
                  nullptr},
        ParseCase{"payload_one_past_end",
                  [](Bytes& b) {
                      const size_t e = entry_at(b, 0);
                      patch<uint64_t>(b, e + kOffset, b.size() - read32(&b[e + kSize]) + 1);
                  },
                  kBadEntry},
        ParseCase{"empty_payload_at_end",
                  [](Bytes& b) {
                      const size_t e = entry_at(b, 0);
                      patch<uint32_t>(b, e + kSize, 0);
                      patch<uint64_t>(b, e + kOffset, b.size());
                  },
                  nullptr},
        ParseCase{"offset_past_end",
                  [](Bytes& b) {
                      const size_t e = entry_at(b, 0);
                      patch<uint32_t>(b, e + kSize, 0);
                      patch<uint64_t>(b, e + kOffset, b.size() + 1);
                  },
                  kBadEntry},
        ParseCase{"offset_max_u64",
                  [](Bytes& b) { patch<uint64_t>(b, entry_at(b, 0) + kOffset, std::numeric_limits<uint64_t>::max()); },
                  kBadEntry},
        ParseCase{"offset_near_2_64",
                  [](Bytes& b) {
                      const size_t e = entry_at(b, 0);
                      patch<uint64_t>(b, e + kOffset, std::numeric_limits<uint64_t>::max() - 100);
                      patch<uint32_t>(b, e + kSize, 200);  // offset + size wraps to a small number
                  },
                  kBadEntry},
        ParseCase{"size_max_u32", [](Bytes& b) { patch<uint32_t>(b, entry_at(b, 0) + kSize, 0xFFFFFFFF); }, kBadEntry},
        // 16 x 16 x 3 tile: 64 x 768 is below 1 MiB, so the bound is 1 MiB.
        ParseCase{"raw_size_at_bound", [](Bytes& b) { patch<uint32_t>(b, entry_at(b, 0) + kRawSize, 1048576); },
                  nullptr},
        ParseCase{"raw_size_over_bound", [](Bytes& b) { patch<uint32_t>(b, entry_at(b, 0) + kRawSize, 1048577); },
                  kBadEntry}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Container, NullDataIsNotAContainer) {
    EXPECT_THROW(
        {
            try {
                parse_container(nullptr, 100);
            } catch (const CorruptData& error) {
                EXPECT_STREQ(error.what(), kNotSupported);
                throw;
            }
        },
        CorruptData);
}

TEST(Container, MaxRawScalesWithLargeTiles) {
    // 256 x 256 x 16 channels: 64 bytes per sample is 67,108,864, above 1 MiB.
    Bytes bytes = write_container(grid_container(256, 256, 256, 16, 16));
    patch<uint32_t>(bytes, entry_at(bytes, 0) + kRawSize, 67108864);
    EXPECT_EQ(parse_error(bytes), "");
    patch<uint32_t>(bytes, entry_at(bytes, 0) + kRawSize, 67108865);
    EXPECT_EQ(parse_error(bytes), kBadEntry);
}

TEST(Container, PayloadsMayShareBytesAndLeaveGaps) {
    Bytes bytes = write_container(grid_container(48, 20, 16));
    const uint64_t start = data_start(bytes);
    for (size_t i = 0; i < 6; ++i) patch<uint64_t>(bytes, entry_at(bytes, i) + kOffset, start + 3);
    patch<uint32_t>(bytes, entry_at(bytes, 0) + kSize, 5);
    EXPECT_EQ(parse_error(bytes), "");
}

// ---- rewrite_metadata -------------------------------------------------------

TEST(RewriteMetadata, EmptyMetadataShrinksAndMovesOffsets) {
    const Bytes original = write_container(grid_container(300, 200, 256, 3, 8, "some metadata"));
    Bytes rewritten;
    const Status status = rewrite_metadata(original.data(), original.size(), "", rewritten);
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(rewritten.size(), original.size() - 13);

    const ContainerInfo before = parse_container(original.data(), original.size());
    const ContainerInfo after = parse_container(rewritten.data(), rewritten.size());
    EXPECT_EQ(after.metadata, "");
    EXPECT_EQ(after.flags, before.flags);
    ASSERT_EQ(after.tiles.size(), before.tiles.size());
    for (size_t i = 0; i < before.tiles.size(); ++i) {
        EXPECT_EQ(after.tiles[i].offset, before.tiles[i].offset - 13);
        EXPECT_EQ(after.tiles[i].checksum, before.tiles[i].checksum);
        EXPECT_TRUE(std::equal(original.begin() + before.tiles[i].offset,
                               original.begin() + before.tiles[i].offset + before.tiles[i].size,
                               rewritten.begin() + after.tiles[i].offset));
    }
}

TEST(RewriteMetadata, KeepsSharedPayloadsShared) {
    ContainerInfo info = grid_container(300, 200, 256);
    std::swap(info.tiles[0], info.tiles[1]);
    Bytes bytes = write_container(info);
    // Let both entries point at the second payload.
    const size_t first = entry_at(bytes, 0);
    const size_t second = entry_at(bytes, 1);
    std::memcpy(&bytes[first + kOffset], &bytes[second + kOffset], 8);
    std::memcpy(&bytes[first + kSize], &bytes[second + kSize], 4);
    std::memcpy(&bytes[first + 28], &bytes[second + 28], 4);

    Bytes rewritten;
    ASSERT_TRUE(rewrite_metadata(bytes.data(), bytes.size(), "new", rewritten));
    const ContainerInfo after = parse_container(rewritten.data(), rewritten.size());
    EXPECT_EQ(after.metadata, "new");
    EXPECT_EQ(after.tiles[0].x, 256);
    EXPECT_EQ(after.tiles[1].x, 0);
    // One copy of the shared payload, which both entries point at.
    EXPECT_EQ(after.tiles[1].offset, after.tiles[0].offset);
    EXPECT_EQ(rewritten.size(), data_start(rewritten) + after.tiles[0].size);
}

struct RewriteFailure {
    const char* name;
    void (*mutate)(Bytes&, std::string&);
    ErrorCode code;
    const char* message;
};

void PrintTo(const RewriteFailure& c, std::ostream* os) {
    *os << c.name;
}

class RewriteRefusal : public ::testing::TestWithParam<RewriteFailure> {};

TEST_P(RewriteRefusal, ReportsStatusAndLeavesOutputAlone) {
    Bytes bytes = write_container(grid_container(48, 20, 16, 1, 8, "old"));
    std::string metadata = "new";
    GetParam().mutate(bytes, metadata);
    Bytes rewritten = {9, 9, 9};
    const Status status = rewrite_metadata(bytes.data(), bytes.size(), metadata, rewritten);
    EXPECT_EQ(status.code, GetParam().code);
    EXPECT_EQ(status.message, GetParam().message);
    EXPECT_EQ(rewritten, (Bytes{9, 9, 9}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteRefusal,
    ::testing::Values(RewriteFailure{"metadata_too_large", [](Bytes&, std::string& m) { m.assign(16777217, 'm'); },
                                     ErrorCode::InvalidArgument, "metadata is too large"},
                      RewriteFailure{"not_a_container", [](Bytes& b, std::string&) { b.resize(4); },
                                     ErrorCode::CorruptData, kNotSupported},
                      RewriteFailure{"truncated", [](Bytes& b, std::string&) { b.resize(60); }, ErrorCode::CorruptData,
                                     kTruncated},
                      RewriteFailure{"bad_entry", [](Bytes& b, std::string&) { b[entry_at(b, 0) + 10] = 2; },
                                     ErrorCode::CorruptData, kBadEntry},
                      RewriteFailure{"damaged_payload", [](Bytes& b, std::string&) { b.back() ^= 0x40; },
                                     ErrorCode::CorruptData, "QORV v2 tile checksum mismatch"},
                      RewriteFailure{"wrong_checksum", [](Bytes& b, std::string&) { b[entry_at(b, 3) + 28] ^= 1; },
                                     ErrorCode::CorruptData, "QORV v2 tile checksum mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- robustness -------------------------------------------------------------

// Damaged containers (flipped bytes, fields set to boundary values, truncation)
// only ever produce the parser's messages, and whatever parses stays inside the buffer.
TEST(ContainerRobustness, DamagedContainersFailCleanly) {
    const std::vector<std::string> known = {kNotSupported, kBadProperties, kTruncated, kCountMismatch, kBadEntry};
    const Bytes original = write_container(grid_container(70, 40, 16, 3, 8, "metadata"));
    const uint64_t boundary[] = {
        0, 1, 0xFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, original.size(), original.size() - 1, 0x7FFFFFFFFFFFFFFF};
    std::mt19937_64 random(20240611);
    size_t accepted = 0;
    for (int round = 0; round < 5000; ++round) {
        Bytes bytes = original;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % bytes.size();
            switch (random() % 3) {
                case 0: bytes[at] = static_cast<uint8_t>(random()); break;
                case 1: {
                    const uint64_t value = boundary[random() % std::size(boundary)];
                    for (size_t i = 0; i < 8 && at + i < bytes.size(); ++i) bytes[at + i] = uint8_t(value >> (8 * i));
                    break;
                }
                default: bytes.resize(at); break;
            }
            if (bytes.empty()) break;
        }
        // A heap copy of exactly the right length lets a sanitizer build see any stray read.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        try {
            const ContainerInfo info = parse_container(exact.get(), bytes.size());
            ++accepted;
            for (const TileRecord& tile : info.tiles) {
                ASSERT_LE(tile.offset, bytes.size());
                ASSERT_LE(tile.size, bytes.size() - tile.offset);
            }
        } catch (const CorruptData& error) {
            ASSERT_NE(std::find(known.begin(), known.end(), error.what()), known.end()) << error.what();
        }
        Bytes rewritten;
        const Status status = rewrite_metadata(exact.get(), bytes.size(), "m", rewritten);
        ASSERT_TRUE(status.code == ErrorCode::Ok || status.code == ErrorCode::CorruptData) << status.message;
    }
    EXPECT_GT(accepted, 0u);  // some edits only touch payloads or ignored bytes
}
