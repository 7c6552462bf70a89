// The decoders' work counters: what a decode or a rewrite spends stays proportional to
// its input and output, also when every tile entry points at the same payload.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "work_counters.hpp"

using namespace qorv::v2;

namespace {

using Bytes = std::vector<uint8_t>;

// A lossless wavelet container of a 64 x 64 RGB gradient in 16 x 16 tiles.
Bytes wavelet_container() {
    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 / 3);
    const ImageView view{pixels.data(), 64, 64, 3, 1, 64 * 3};
    EncodeOptions options;
    options.codec = CodecMode::Wavelet;
    options.tile_size = 16;
    Bytes encoded;
    EXPECT_TRUE(encode_image(view, options, encoded, nullptr));
    return encoded;
}

// Points every index entry at the first tile's payload (all tiles are 16 x 16).
void share_first_payload(Bytes& container) {
    const size_t index = kHeaderSize + read32(container.data() + 18);
    const size_t count = read32(container.data() + 22);
    for (size_t i = 1; i < count; ++i) {
        std::memcpy(&container[index + i * kEntrySize + 12], &container[index + 12], kEntrySize - 12);
    }
}

WorkCounts decode_counts(const Bytes& container, unsigned threads, uint64_t& output) {
    DecodeOptions options;
    options.max_output_bytes = uint64_t{1} << 30;
    options.threads = threads;
    DecodeResult decoded;
    reset_work_counts();
    EXPECT_TRUE(decode_image(container.data(), container.size(), options, decoded));
    output = decoded.pixels.size();
    return work_counts();
}

}  // namespace

class ThreadedDecodeBudget : public ::testing::TestWithParam<bool> {};

TEST_P(ThreadedDecodeBudget, WorkIsBoundedByInputAndOutput) {
    Bytes container = wavelet_container();
    if (GetParam()) share_first_payload(container);
    for (const unsigned threads : {1u, 2u}) {
        uint64_t output = 0;
        const WorkCounts counts = decode_counts(container, threads, output);
        const ContainerInfo info = parse_container(container.data(), container.size());
        // Each distinct range once: one payload when all tiles share it.
        uint64_t stored = 0;
        for (const TileRecord& tile : info.tiles) stored += tile.size;
        EXPECT_EQ(counts.bytes_checksummed, GetParam() ? info.tiles[0].size : stored);
        // 16 x 16 tiles pad to themselves: one transformed sample per 8-bit output sample.
        EXPECT_EQ(counts.samples_transformed, output);
        EXPECT_LE(counts.bytes_allocated, 16 * (container.size() + output));
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, ThreadedDecodeBudget, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shared" : "Distinct"; });

TEST(ThreadedRewriteBudget, SharedPayloadIsCopiedAndChecksummedOnce) {
    Bytes container = wavelet_container();
    share_first_payload(container);
    const ContainerInfo info = parse_container(container.data(), container.size());
    Bytes rewritten;
    reset_work_counts();
    ASSERT_TRUE(rewrite_metadata(container.data(), container.size(), "longer metadata", rewritten));
    EXPECT_EQ(work_counts().bytes_checksummed, info.tiles[0].size);
    const ContainerInfo after = parse_container(rewritten.data(), rewritten.size());
    EXPECT_EQ(rewritten.size(),
              kHeaderSize + after.metadata.size() + kEntrySize * after.tiles.size() + info.tiles[0].size);
    for (const TileRecord& tile : after.tiles) EXPECT_EQ(tile.offset, after.tiles[0].offset);
}

// A failed tile is named in the plan by its index in the container, also when the
// region starts elsewhere, and finding it checksums each distinct range once.
struct DamagedTileCase {
    const char* name;
    bool shared;     // every entry points at the first tile's payload
    size_t damaged;  // the entry whose checksum is changed
    bool use_roi;
    uint32_t roi[4];
};

class ThreadedDamageLocator : public ::testing::TestWithParam<DamagedTileCase> {};

TEST_P(ThreadedDamageLocator, NamesTheFailedTileAndChecksumsEachRangeOnce) {
    const DamagedTileCase& param = GetParam();
    Bytes container = wavelet_container();
    if (param.shared) share_first_payload(container);
    const size_t index = kHeaderSize + read32(container.data() + 18);
    container[index + param.damaged * kEntrySize + 28] ^= 0x5A;  // its stored checksum
    const ContainerInfo info = parse_container(container.data(), container.size());
    for (const unsigned threads : {1u, 2u}) {
        DecodeOptions options;
        options.max_output_bytes = uint64_t{1} << 30;
        options.threads = threads;
        options.use_roi = param.use_roi;
        options.roi_x = param.roi[0];
        options.roi_y = param.roi[1];
        options.roi_width = param.roi[2];
        options.roi_height = param.roi[3];
        DecodePlan plan;
        ASSERT_TRUE(plan_decode(container.data(), container.size(), options, plan));
        std::vector<uint8_t> output(plan.output_size);
        CodecStats stats;
        reset_work_counts();
        const Status decoded = decode_planned(container.data(), plan, options, output.data(), stats);
        EXPECT_EQ(decoded.message, "QORV v2 tile checksum mismatch");
        ASSERT_TRUE(plan.damaged_tile.has_value());
        EXPECT_EQ(*plan.damaged_tile, param.damaged);
        if (param.shared) EXPECT_EQ(work_counts().bytes_checksummed, info.tiles[0].size);

        // The check alone finds the same tile, and passes the container once repaired.
        ASSERT_TRUE(plan_decode(container.data(), container.size(), options, plan));
        reset_work_counts();
        const Status verified = verify_planned(container.data(), plan, options);
        EXPECT_EQ(verified.message, "QORV v2 tile checksum mismatch");
        EXPECT_EQ(plan.damaged_tile, std::optional<size_t>(param.damaged));
        if (param.shared) EXPECT_EQ(work_counts().bytes_checksummed, info.tiles[0].size);
    }
    container[index + param.damaged * kEntrySize + 28] ^= 0x5A;
    DecodeOptions options;
    options.max_output_bytes = uint64_t{1} << 30;
    DecodePlan plan;
    ASSERT_TRUE(plan_decode(container.data(), container.size(), options, plan));
    EXPECT_TRUE(verify_planned(container.data(), plan, options));
    EXPECT_FALSE(plan.damaged_tile.has_value());
}

INSTANTIATE_TEST_SUITE_P(Tiles, ThreadedDamageLocator,
                         ::testing::Values(DamagedTileCase{"Last", false, 15, false, {0, 0, 0, 0}},
                                           DamagedTileCase{"SharedPayload", true, 9, false, {0, 0, 0, 0}},
                                           DamagedTileCase{"InRegion", false, 10, true, {40, 36, 20, 10}}),
                         [](const auto& info) { return std::string(info.param.name); });
