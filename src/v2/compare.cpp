// Image comparison: per-sample absolute differences, MSE, PSNR and the largest error.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "codec.hpp"
#include "squared_error.hpp"

namespace qorv::v2 {

namespace {

// Samples per chunk of the exact integer sum: a chunk of squared 16-bit
// differences stays below 2^63, and a long double holds every integer below 2^64,
// so up to that total the chunk sums add up exactly as the single squares would.
constexpr uint64_t kSumChunk = uint64_t{1} << 31;

bool comparable(const ImageView& first, const ImageView& second, uint8_t bit_depth) {
    if (first.width != second.width || first.height != second.height || first.channels != second.channels ||
        first.bytes_per_sample != second.bytes_per_sample) {
        return false;
    }
    if (bit_depth == 8) return first.bytes_per_sample == 1;
    if (bit_depth == 10 || bit_depth == 16) return first.bytes_per_sample == 2;
    return false;
}

// One pass for one sample width: writes the difference map, returns the largest
// difference and adds the squared differences to `squared`.
template <uint8_t kBytes>
uint32_t compare_samples(const ImageView& first, const ImageView& second, uint8_t* out, long double& squared) {
    const size_t row_samples = static_cast<size_t>(first.width) * first.channels;
    uint32_t maximum_error = 0;
    for (uint32_t y = 0; y < first.height; ++y) {
        const uint8_t* a = first.data + static_cast<size_t>(y) * first.row_stride;
        const uint8_t* b = second.data + static_cast<size_t>(y) * second.row_stride;
        uint8_t* d = out + static_cast<size_t>(y) * row_samples * kBytes;
        for (size_t begin = 0; begin < row_samples; begin += kSumChunk) {
            const size_t end = std::min<size_t>(row_samples, begin + kSumChunk);
            uint8_t* chunk_out = d + begin * kBytes;
            const uint64_t chunk_sum = squared_error_sum<kBytes>(
                a + begin * kBytes, b + begin * kBytes, end - begin, [&](size_t i, uint32_t delta) {
                    maximum_error = std::max(maximum_error, delta);
                    store_sample(chunk_out + i * kBytes, delta, kBytes);
                });
            squared += static_cast<long double>(chunk_sum);
        }
    }
    return maximum_error;
}

}  // namespace

Status compare_images(const ImageView& first, const ImageView& second, uint8_t bit_depth, CompareResult& compared) {
    return run_with_status(kCompareStatus, [&] {
        validate(first);
        validate(second);
        if (!comparable(first, second, bit_depth)) throw InvalidArgument("images are not comparable");

        const uint8_t bps = first.bytes_per_sample;
        uint64_t sample_count = 0;
        uint64_t byte_count = 0;
        if (__builtin_mul_overflow(static_cast<uint64_t>(first.width) * first.height, first.channels, &sample_count) ||
            __builtin_mul_overflow(sample_count, bps, &byte_count) || byte_count > compared.difference.max_size()) {
            throw ResourceLimit();
        }

        compared.difference = std::vector<uint8_t>();
        compared.mse = 0.0;
        compared.maximum_error = 0;
        compared.psnr = 0.0;
        compared.difference.assign(static_cast<size_t>(byte_count), 0);

        long double squared = 0.0L;
        const uint32_t maximum_error = bps == 1
                                           ? compare_samples<1>(first, second, compared.difference.data(), squared)
                                           : compare_samples<2>(first, second, compared.difference.data(), squared);
        compared.maximum_error = maximum_error;
        compared.mse = static_cast<double>(squared / static_cast<long double>(sample_count));
        if (compared.mse != 0.0) {
            const double peak = static_cast<double>((uint32_t{1} << bit_depth) - 1);
            compared.psnr = 10.0 * std::log10(peak * peak / compared.mse);
        } else {
            compared.psnr = std::numeric_limits<double>::infinity();
        }
    });
}

}  // namespace qorv::v2
