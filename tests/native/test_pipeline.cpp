#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "codec.hpp"

using namespace qorv::v2;

namespace {

struct Report {
    std::string stage;
    uint64_t completed, total;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Report> reports;
    int cancel_after_reports = -1;  // cancel once this many reports arrived
};

bool recorder_cancelled(void* context) {
    auto* recorder = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    return recorder->cancel_after_reports >= 0 &&
           static_cast<int>(recorder->reports.size()) >= recorder->cancel_after_reports;
}

void recorder_progress(void* context, const char* stage, uint64_t completed, uint64_t total) {
    auto* recorder = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->reports.push_back({stage, completed, total});
}

std::vector<uint8_t> gradient_image(uint32_t width, uint32_t height, uint8_t channels) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint8_t c = 0; c < channels; ++c)
                pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
                    static_cast<uint8_t>((x * 3 + y * 5 + c * 40 + (x * y) % 7) & 0xFF);
    return pixels;
}

ImageView view_of(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, uint8_t channels,
                  uint8_t bps = 1) {
    return ImageView{pixels.data(), width, height, channels, bps, static_cast<size_t>(width) * channels * bps};
}

EncodeOptions small_tiles(unsigned threads, ExecutionPolicy execution) {
    EncodeOptions options;
    options.tile_size = 16;
    options.threads = threads;
    options.execution = execution;
    options.preset = SearchPreset::Fast;
    return options;
}

}  // namespace

TEST(ThreadedPipeline, ThreadedProgressSequence) {
    const auto pixels = gradient_image(80, 48, 3);  // 5 x 3 tiles
    Recorder recorder;
    OperationControl control{&recorder, recorder_cancelled, recorder_progress};
    EncodeOptions options = small_tiles(2, ExecutionPolicy::Threaded);
    options.control = &control;
    std::vector<uint8_t> encoded;
    CodecStats stats;
    ASSERT_TRUE(encode_image(view_of(pixels, 80, 48, 3), options, encoded, &stats));
    EXPECT_EQ(stats.effective_threads, 2u);
    ASSERT_EQ(recorder.reports.size(), 17u);
    EXPECT_EQ(recorder.reports.front().stage, "encode");
    EXPECT_EQ(recorder.reports.front().completed, 0u);
    std::vector<uint64_t> seen;
    for (size_t i = 1; i + 1 < recorder.reports.size(); ++i) {
        EXPECT_EQ(recorder.reports[i].stage, "encode");
        EXPECT_EQ(recorder.reports[i].total, 15u);
        seen.push_back(recorder.reports[i].completed);
    }
    std::sort(seen.begin(), seen.end());
    for (uint64_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
    EXPECT_EQ(recorder.reports.back().stage, "container");
    EXPECT_EQ(recorder.reports.back().completed, 15u);

    recorder.reports.clear();
    DecodeOptions decode;
    decode.max_output_bytes = 1 << 20;
    decode.control = &control;
    DecodeResult result;
    ASSERT_TRUE(decode_image(encoded.data(), encoded.size(), decode, result));
    EXPECT_EQ(recorder.reports.front().stage, "decode");
    EXPECT_EQ(recorder.reports.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(result.pixels.begin(), result.pixels.end()), pixels);
}

TEST(ThreadedPipeline, CancelBetweenTilesStopsSynchronousEncode) {
    const auto pixels = gradient_image(64, 16, 1);  // 4 tiles
    Recorder recorder;
    recorder.cancel_after_reports = 3;  // ("encode", 0), then tiles 1 and 2
    OperationControl control{&recorder, recorder_cancelled, recorder_progress};
    EncodeOptions options = small_tiles(0, ExecutionPolicy::Synchronous);
    options.control = &control;
    std::vector<uint8_t> encoded = {1, 2, 3};
    CodecStats stats;
    stats.raw_tiles = 99;
    const Status status = encode_image(view_of(pixels, 64, 16, 1), options, encoded, &stats);
    EXPECT_EQ(status.code, ErrorCode::Cancelled);
    EXPECT_EQ(status.message, "operation cancelled");
    EXPECT_EQ(recorder.reports.size(), 3u);
    EXPECT_EQ(encoded, (std::vector<uint8_t>{1, 2, 3}));  // untouched on failure
    EXPECT_EQ(stats.raw_tiles, 99u);
}

TEST(ThreadedPipeline, NullControlsAndEqualScoresPreferLowerMode) {
    const auto pixels = gradient_image(16, 16, 1);
    OperationControl empty{};
    EncodeOptions options = small_tiles(1, ExecutionPolicy::Threaded);
    options.control = &empty;
    options.codec = CodecMode::Raw;
    std::vector<uint8_t> encoded;
    CodecStats stats;
    ASSERT_TRUE(encode_image(view_of(pixels, 16, 16, 1), options, encoded, &stats));
    const ContainerInfo info = parse_container(encoded.data(), encoded.size());
    EXPECT_EQ(info.tiles[0].mode, TileMode::Raw);
    EXPECT_EQ(info.tiles[0].entropy, 0);
    EXPECT_EQ(info.tiles[0].raw_size, 256u);
    EXPECT_EQ(info.tiles[0].size, 256u);
}

TEST(ThreadedPipeline, OutputLimitIsExact) {
    const auto pixels = gradient_image(40, 30, 3);
    std::vector<uint8_t> encoded;
    ASSERT_TRUE(encode_image(view_of(pixels, 40, 30, 3), small_tiles(0, ExecutionPolicy::Threaded), encoded, nullptr));
    DecodeOptions options;
    options.max_output_bytes = 40 * 30 * 3;
    DecodeResult result;
    EXPECT_TRUE(decode_image(encoded.data(), encoded.size(), options, result));
    options.max_output_bytes -= 1;
    const Status status = decode_image(encoded.data(), encoded.size(), options, result);
    EXPECT_EQ(status.code, ErrorCode::ResourceLimit);
    EXPECT_EQ(status.message, "std::bad_alloc");
    options.max_output_bytes = 0;
    EXPECT_EQ(decode_image(encoded.data(), encoded.size(), options, result).code, ErrorCode::ResourceLimit);
}

TEST(ThreadedPipeline, SixteenBitThreeChannelsNeverRecorrelated) {
    // Hand-made container: one raw 16-bit RGB tile with the decorrelated flag set.
    ContainerInfo info;
    info.flags = 3;
    info.bit_depth = 16;
    info.channels = 3;
    info.width = 1;
    info.height = 1;
    info.tile_size = 16;
    TileRecord tile;
    tile.width = 1;
    tile.height = 1;
    tile.payload = {1, 0, 2, 0, 3, 0};
    tile.raw_size = 6;
    info.tiles.push_back(tile);
    const auto bytes = write_container(info);
    DecodeOptions options;
    options.max_output_bytes = 64;
    DecodeResult result;
    ASSERT_TRUE(decode_image(bytes.data(), bytes.size(), options, result));
    EXPECT_EQ(std::vector<uint8_t>(result.pixels.begin(), result.pixels.end()), tile.payload);
}

TEST(ThreadedPipeline, RefusesBadViewsAndOptions) {
    const auto pixels = gradient_image(8, 8, 1);
    std::vector<uint8_t> encoded;
    EncodeOptions options = small_tiles(0, ExecutionPolicy::Threaded);
    ImageView bad = view_of(pixels, 8, 8, 1);
    bad.row_stride = 7;
    Status status = encode_image(bad, options, encoded, nullptr);
    EXPECT_EQ(status.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(status.message, "row stride is too small");
    options.bit_depth = 16;
    status = encode_image(view_of(pixels, 8, 8, 1), options, encoded, nullptr);
    EXPECT_EQ(status.message, "invalid encode options");
}

TEST(ThreadedPipeline, IdleWorkersRunTrialsWithoutChangingTheBytes) {
    // One tile and four wanted workers: the tile's trials run side by side.
    const auto pixels = gradient_image(40, 24, 3);
    EncodeOptions options = small_tiles(0, ExecutionPolicy::Synchronous);
    options.tile_size = 64;
    options.preset = SearchPreset::Extreme;
    std::vector<uint8_t> reference;
    ASSERT_TRUE(encode_image(view_of(pixels, 40, 24, 3), options, reference, nullptr));
    options.execution = ExecutionPolicy::Threaded;
    options.threads = 4;
    std::vector<uint8_t> threaded;
    CodecStats stats;
    ASSERT_TRUE(encode_image(view_of(pixels, 40, 24, 3), options, threaded, &stats));
    EXPECT_EQ(threaded, reference);
    EXPECT_EQ(stats.effective_threads, 1u);
}

TEST(ThreadedPipeline, EncodeIntoPlacesEveryTileAsTheSerialWriterDoes) {
    // 10 x 5 tiles: three full batches of placement and a partial one, on four workers.
    const auto pixels = gradient_image(150, 70, 3);
    EncodeOptions options = small_tiles(4, ExecutionPolicy::Threaded);
    options.metadata = "placed";

    std::vector<uint8_t> out;
    int calls = 0;
    const AllocateOutput allocate = [&](uint64_t size) {
        ++calls;
        out.assign(size, 0xA5);  // a byte left unwritten shows
        return out.data();
    };
    CodecStats stats;
    ASSERT_TRUE(encode_image_into(view_of(pixels, 150, 70, 3), options, allocate, &stats));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stats.effective_threads, 4u);

    // The serial writer, checksumming every payload itself, gives the same bytes.
    ContainerInfo parsed = parse_container(out.data(), out.size());
    ASSERT_EQ(parsed.tiles.size(), 50u);
    for (TileRecord& tile : parsed.tiles)
        tile.payload.assign(out.begin() + tile.offset, out.begin() + tile.offset + tile.size);
    EXPECT_EQ(write_container(parsed), out);
    std::vector<uint8_t> synchronous;
    options.execution = ExecutionPolicy::Synchronous;
    ASSERT_TRUE(encode_image(view_of(pixels, 150, 70, 3), options, synchronous, nullptr));
    EXPECT_EQ(synchronous, out);
}

TEST(ThreadedPipeline, RefusedOutputFailsTheEncodeAndLeavesTheStats) {
    const auto pixels = gradient_image(64, 32, 1);
    CodecStats stats;
    stats.effective_threads = 77;
    const AllocateOutput refuse = [](uint64_t) -> uint8_t* { throw ResourceLimit(); };
    const Status status =
        encode_image_into(view_of(pixels, 64, 32, 1), small_tiles(2, ExecutionPolicy::Threaded), refuse, &stats);
    EXPECT_EQ(status.code, ErrorCode::ResourceLimit);
    EXPECT_EQ(status.message, "std::bad_alloc");
    EXPECT_EQ(stats.effective_threads, 77u);
}
