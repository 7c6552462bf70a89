// The decoders' work counters: what a decode or a rewrite spends stays proportional to
// its input and output, also when every tile entry points at the same payload.
#include <gtest/gtest.h>

#include <cstring>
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

class DecodeBudget : public ::testing::TestWithParam<bool> {};

TEST_P(DecodeBudget, WorkIsBoundedByInputAndOutput) {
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

INSTANTIATE_TEST_SUITE_P(Payloads, DecodeBudget, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shared" : "Distinct"; });

TEST(RewriteBudget, SharedPayloadIsCopiedAndChecksummedOnce) {
    Bytes container = wavelet_container();
    share_first_payload(container);
    const ContainerInfo info = parse_container(container.data(), container.size());
    Bytes rewritten;
    reset_work_counts();
    ASSERT_TRUE(rewrite_metadata(container.data(), container.size(), "longer metadata", rewritten));
    EXPECT_EQ(work_counts().bytes_checksummed, info.tiles[0].size);
    const ContainerInfo after = parse_container(rewritten.data(), rewritten.size());
    EXPECT_EQ(rewritten.size(), kHeaderSize + after.metadata.size() + kEntrySize * after.tiles.size() +
                                    info.tiles[0].size);
    for (const TileRecord& tile : after.tiles) EXPECT_EQ(tile.offset, after.tiles[0].offset);
}
