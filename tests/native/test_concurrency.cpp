// Several callers at once, each running threaded encodes and decodes under one shared
// control that another thread cancels and re-arms: every call returns the sequential
// result or Cancelled. Run under TSan by `make test-tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "codec.hpp"

using namespace qorv::v2;

namespace {

bool shared_cancelled(void* context) {
    return static_cast<std::atomic<bool>*>(context)->load();
}

void ignore_progress(void*, const char*, uint64_t, uint64_t) {}

std::vector<uint8_t> textured_image(uint32_t width, uint32_t height) {
    std::vector<uint8_t> pixels(size_t{width} * height * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 7 + (i / 97) * 13) ^ (i >> 5));
    return pixels;
}

}  // namespace

TEST(ThreadedConcurrency, CallersSharingACancelledControlGetSequentialResultsOrCancelled) {
    constexpr uint32_t kWidth = 80, kHeight = 48;
    const std::vector<uint8_t> pixels = textured_image(kWidth, kHeight);
    const ImageView view{pixels.data(), kWidth, kHeight, 3, 1, size_t{kWidth} * 3};
    EncodeOptions encode_options;
    encode_options.tile_size = 16;
    encode_options.preset = SearchPreset::Fast;
    encode_options.lossless = false;
    encode_options.quality = 6;
    std::vector<uint8_t> reference;
    ASSERT_TRUE(encode_image(view, encode_options, reference, nullptr));
    DecodeOptions decode_options;
    decode_options.max_output_bytes = pixels.size();
    DecodeResult reference_pixels;
    ASSERT_TRUE(decode_image(reference.data(), reference.size(), decode_options, reference_pixels));

    std::atomic<bool> cancel{false};
    const OperationControl control{&cancel, shared_cancelled, ignore_progress};
    std::atomic<int> mismatches{0}, finished{0}, cancelled{0};
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                EncodeOptions options = encode_options;
                options.threads = 1 + (t + round) % 3;
                options.control = &control;
                std::vector<uint8_t> encoded;
                const Status status = encode_image(view, options, encoded, nullptr);
                if (status) {
                    mismatches += encoded != reference;
                    ++finished;
                } else {
                    mismatches += status.code != ErrorCode::Cancelled;
                    ++cancelled;
                }
                DecodeOptions decode = decode_options;
                decode.threads = options.threads;
                decode.control = &control;
                DecodeResult decoded;
                const Status decoded_status = decode_image(reference.data(), reference.size(), decode, decoded);
                if (decoded_status) {
                    mismatches += decoded.pixels != reference_pixels.pixels;
                } else {
                    mismatches += decoded_status.code != ErrorCode::Cancelled;
                }
            }
        });
    }
    for (int flip = 0; finished + cancelled < 24; ++flip) {
        cancel.store(flip % 2 == 1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(mismatches.load(), 0);
}
