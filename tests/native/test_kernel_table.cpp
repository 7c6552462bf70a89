// The kernel table as the codec meets it: the processor's table and the scalar one
// (forced by the test hook) must write the same bytes and decode the same pixels, so
// this one build covers both paths. Where the processor lacks AVX2, or the build forces
// the scalar kernels, both runs take the scalar path and the comparison is trivial.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codec.hpp"
#include "simd/simd.hpp"
#include "simd/testing.hpp"
#include "wavelet.hpp"

using namespace qorv::v2;
using simd::testing::ScopedScalarKernels;

TEST(KernelTable, ProcessorTableAndTheScalarHook) {
    const simd::Kernels& processor = simd::kernels();
    const bool avx2 = simd::has_avx2();
    EXPECT_EQ(processor.row_costs, avx2 ? &simd::avx2::row_costs : &simd::scalar::row_costs);
    EXPECT_EQ(processor.reconstruct_row_pair,
              avx2 ? &simd::avx2::reconstruct_row_pair : &simd::scalar::reconstruct_row_pair);
    EXPECT_EQ(processor.lift97, avx2 ? &simd::avx2::lift97 : &simd::scalar::lift97);
    EXPECT_EQ(processor.samples_from_f64, avx2 ? &simd::avx2::samples_from_f64 : &simd::scalar::samples_from_f64);
    EXPECT_EQ(processor.crc32_update, simd::has_clmul() ? &simd::clmul::crc32_update : &simd::crc32_table_update);
    {
        const ScopedScalarKernels outer;
        { const ScopedScalarKernels inner; }
        // Still forced once the inner hook is gone.
        const simd::Kernels& scalar = simd::kernels();
        EXPECT_EQ(scalar.row_costs, &simd::scalar::row_costs);
        EXPECT_EQ(scalar.reconstruct_row_pair, &simd::scalar::reconstruct_row_pair);
        EXPECT_EQ(scalar.lift97, &simd::scalar::lift97);
        EXPECT_EQ(scalar.samples_from_f64, &simd::scalar::samples_from_f64);
        EXPECT_EQ(scalar.crc32_update, &simd::crc32_table_update);
    }
    EXPECT_EQ(&simd::kernels(), &processor);
}

namespace {

struct CodecCase {
    std::string name;
    uint32_t width, height;
    uint8_t channels, bit_depth;
    CodecMode codec;
    bool lossless;
    uint8_t quality;
    bool dense = false;
    uint32_t max_error = 0;
};

std::string case_name(const ::testing::TestParamInfo<CodecCase>& info) {
    return info.param.name;
}

// A photograph's ingredients: smooth shading, grain, a hard edge and a flat patch,
// with each channel its own shifted copy so the predictor kinds differ per channel.
std::vector<uint8_t> photo_like(const CodecCase& c) {
    const uint8_t bps = c.bit_depth == 8 ? 1 : 2;
    const double top = std::ldexp(1.0, c.bit_depth) - 1;
    std::mt19937 random(c.width * 131 + c.height * 7 + c.channels);
    std::normal_distribution<double> grain(0.0, top / 300);
    std::vector<uint8_t> pixels(size_t{c.width} * c.height * c.channels * bps);
    size_t at = 0;
    for (uint32_t y = 0; y < c.height; ++y) {
        for (uint32_t x = 0; x < c.width; ++x) {
            for (uint8_t ch = 0; ch < c.channels; ++ch) {
                double v = top * (0.5 + 0.3 * std::sin(x * 0.05 + ch) * std::cos(y * 0.07 - ch));
                const bool flat = x > c.width / 2 && y < c.height / 3;
                const bool inverted = (x + y) % 97 < 40;  // a diagonal band with hard edges
                if (flat) {
                    v = top;  // a blown highlight, where lossy decodes overshoot the range
                } else {
                    v = (inverted ? top - v : v) + grain(random);
                }
                const auto sample = static_cast<uint32_t>(std::clamp(std::lround(v), 0L, std::lround(top)));
                pixels[at++] = static_cast<uint8_t>(sample);
                if (bps == 2) pixels[at++] = static_cast<uint8_t>(sample >> 8);
            }
        }
    }
    return pixels;
}

std::vector<uint8_t> encode(const CodecCase& c, const std::vector<uint8_t>& pixels, unsigned threads = 2) {
    const uint8_t bps = c.bit_depth == 8 ? 1 : 2;
    const ImageView view{pixels.data(), c.width, c.height, c.channels, bps, size_t{c.width} * c.channels * bps};
    EncodeOptions options;
    options.bit_depth = c.bit_depth;
    options.codec = c.codec;
    options.lossless = c.lossless;
    options.quality = c.quality;
    options.dense = c.dense;
    options.max_error = c.max_error;
    options.tile_size = 64;
    options.threads = threads;
    std::vector<uint8_t> encoded;
    CodecStats stats;
    const Status status = encode_image(view, options, encoded, &stats);
    EXPECT_TRUE(status) << c.name << ": " << status.message;
    if (c.codec == CodecMode::Predictive) {
        EXPECT_GT(stats.predictive_tiles, 0u);
    }
    if (c.codec == CodecMode::Wavelet) {
        EXPECT_GT(stats.wavelet_tiles, 0u);
    }
    return encoded;
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& encoded, unsigned threads = 2) {
    DecodeOptions options;
    options.threads = threads;
    options.extended = true;
    options.max_output_bytes = uint64_t{1} << 24;
    DecodeResult decoded;
    const Status status = decode_image(encoded.data(), encoded.size(), options, decoded);
    EXPECT_TRUE(status) << status.message;
    return {decoded.pixels.begin(), decoded.pixels.end()};
}

class ThreadedKernelPaths : public ::testing::TestWithParam<CodecCase> {};

}  // namespace

TEST_P(ThreadedKernelPaths, ScalarTableWritesTheSameBytesAndDecodesTheSamePixels) {
    const CodecCase& c = GetParam();
    const std::vector<uint8_t> pixels = photo_like(c);
    const std::vector<uint8_t> encoded = encode(c, pixels);
    const std::vector<uint8_t> decoded = decode(encoded);
    std::vector<uint8_t> scalar_encoded, scalar_decoded;
    {
        const ScopedScalarKernels scalar;
        scalar_encoded = encode(c, pixels);
        scalar_decoded = decode(encoded);
    }
    EXPECT_TRUE(scalar_encoded == encoded) << "encoded bytes differ between the tables";
    EXPECT_TRUE(scalar_decoded == decoded) << "decoded pixels differ between the tables";
    if (c.lossless) {
        EXPECT_TRUE(decoded == pixels) << "lossless round trip changed pixels";
    }
}

// Sizes off the tile grid and the vector widths; every channel count the
// reconstruction treats apart (one, the 8-channel pair limit, wide pixels).
INSTANTIATE_TEST_SUITE_P(Codecs, ThreadedKernelPaths,
                         ::testing::Values(CodecCase{"Predictive8Gray", 131, 77, 1, 8, CodecMode::Predictive, true, 10},
                                           CodecCase{"Predictive8Rgb", 150, 90, 3, 8, CodecMode::Predictive, true, 10},
                                           CodecCase{"Predictive8Rgba", 97, 70, 4, 8, CodecMode::Predictive, true, 10},
                                           CodecCase{"Predictive8Wide", 45, 40, 12, 8, CodecMode::Predictive, true, 10},
                                           CodecCase{"Predictive16Rgb", 83, 66, 3, 16, CodecMode::Predictive, true, 10},
                                           CodecCase{"Auto8Rgb", 140, 100, 3, 8, CodecMode::Auto, true, 10},
                                           CodecCase{"Reversible8Rgb", 150, 90, 3, 8, CodecMode::Wavelet, true, 10},
                                           CodecCase{"Reversible16Gray", 99, 70, 1, 16, CodecMode::Wavelet, true, 10},
                                           CodecCase{"Irreversible8Rgb", 150, 90, 3, 8, CodecMode::Wavelet, false, 6},
                                           CodecCase{"Irreversible10Rgba", 77, 65, 4, 10, CodecMode::Wavelet, false, 3},
                                           CodecCase{"Irreversible16Gray", 129, 70, 1, 16, CodecMode::Wavelet, false,
                                                     8}),
                         case_name);

// ---- every listed kernel, reached by the codec and agreeing with its twin -----------
//
// For each kernel of kernel_list.hpp in turn, the codec runs a small workload (every
// tile mode at the depths and channel counts that take different kernel paths, and the
// module's plane transform and left filter) on the scalar table with that one entry swapped for its
// processor twin (AVX2 where the processor has it) behind a call counter. The test fails
// naming the kernel when
// - the entry is never called: the codec bypasses the table for it (calls a twin
//   directly, so one processor runs the other's code or the vector kernel is dead), or a
//   new kernel was listed that nothing in the workload reaches, so no twin comparison
//   covers it here: extend the workload;
// - the bytes written or pixels decoded differ from the all-scalar run: that twin
//   disagrees on the inputs the codec really gives it.
// It walks the list, so kernels added to it are covered without editing this test.
namespace {

enum ListedKernel : size_t {
#define QORV_KERNEL(name, result, params) kListed_##name,
#include "simd/kernel_list.hpp"
    kListedKernels
};

std::array<std::atomic<uint64_t>, kListedKernels> listed_calls{};

// An entry's function behind a counter: Counted<i, type of the entry>::call.
template <size_t Index, class Entry>
struct Counted;
template <size_t Index, class Result, class... Args>
struct Counted<Index, Result (*)(Args...)> {
    static inline Result (*twin)(Args...) = nullptr;
    static Result call(Args... args) {
        listed_calls[Index].fetch_add(1, std::memory_order_relaxed);
        return twin(args...);
    }
};

struct Listed {
    const char* name;
    // Puts the entry of `from` into `table`, behind its counter.
    void (*swap_in)(simd::Kernels& table, const simd::Kernels& from);
};

const Listed kListed[] = {
#define QORV_KERNEL(name, result, params)                                              \
    Listed{#name, [](simd::Kernels& table, const simd::Kernels& from) {                \
               using Counter = Counted<kListed_##name, decltype(simd::Kernels::name)>; \
               Counter::twin = from.name;                                              \
               table.name = &Counter::call;                                            \
           }},
#include "simd/kernel_list.hpp"
};

// Sizes off the tile grid and the vector widths: predictive rows of one and two bytes
// (rows in fours, pairs and one left over, the colour step), both wavelets, Dense with
// and without an error bound.
const CodecCase kWorkloads[] = {
    {"predictive 8-bit RGB", 150, 91, 3, 8, CodecMode::Predictive, true, 10},
    {"predictive 16-bit gray", 83, 67, 1, 16, CodecMode::Predictive, true, 10},
    {"reversible wavelet 8-bit RGBA", 97, 70, 4, 8, CodecMode::Wavelet, true, 10},
    {"irreversible wavelet 8-bit RGB", 150, 90, 3, 8, CodecMode::Wavelet, false, 6},
    {"irreversible wavelet 16-bit gray", 129, 70, 1, 16, CodecMode::Wavelet, false, 8},
    {"dense 8-bit RGB", 90, 70, 3, 8, CodecMode::Auto, true, 10, true, 0},
    {"dense 16-bit gray, bounded", 77, 65, 1, 16, CodecMode::Auto, true, 10, true, 3},
};

// Everything the workload writes and decodes, in order: the codec's, then the module's
// interface entries that reach the table apart from it (the plane transform, the left
// filter).
std::vector<uint8_t> run_workload() {
    std::vector<uint8_t> produced;
    const auto keep = [&produced](const uint8_t* data, size_t size) {
        produced.insert(produced.end(), data, data + size);
    };
    for (const CodecCase& c : kWorkloads) {
        const std::vector<uint8_t> encoded = encode(c, photo_like(c), 1);
        const std::vector<uint8_t> decoded = decode(encoded, 1);
        keep(encoded.data(), encoded.size());
        keep(decoded.data(), decoded.size());
    }
    const CodecCase plane_shape{"plane", 61, 45, 1, 16, CodecMode::Wavelet, true, 10};
    const std::vector<uint8_t> plane = photo_like(plane_shape);
    for (const bool reversible : {true, false}) {
        const double quantizer = reversible ? 1.0 : 3.5;
        const std::vector<int64_t> coefficients = wavelet_forward(plane.data(), 61, 45, 2, reversible, 3, quantizer);
        const std::vector<uint8_t> samples =
            wavelet_inverse(coefficients.data(), coefficients.size(), 61, 45, 2, reversible, 3, quantizer);
        keep(reinterpret_cast<const uint8_t*>(coefficients.data()), coefficients.size() * sizeof(int64_t));
        keep(samples.data(), samples.size());
    }
    std::vector<uint8_t> row(300), residuals(row.size());
    std::mt19937 random(7);
    for (uint8_t& byte : row) byte = static_cast<uint8_t>(random());
    const uint64_t cost = simd::left_filter_cost(row.data(), row.size());
    simd::left_filter_emit(row.data(), residuals.data(), row.size());
    keep(reinterpret_cast<const uint8_t*>(&cost), sizeof cost);
    keep(residuals.data(), residuals.size());
    return produced;
}

}  // namespace

TEST(KernelTable, CodecReachesEveryListedKernelAndEachTwinAgreesThere) {
    const simd::Kernels& scalar = simd::testing::scalar_table();
    const simd::Kernels& twins = simd::has_avx2() ? simd::testing::avx2_table() : scalar;
    std::vector<uint8_t> expected;
    {
        const simd::testing::ScopedKernelTable all_scalar(scalar);
        expected = run_workload();
    }
    ASSERT_FALSE(expected.empty());
    for (const Listed& kernel : kListed) {
        simd::Kernels table = scalar;
        kernel.swap_in(table, twins);
        for (std::atomic<uint64_t>& calls : listed_calls) calls.store(0);
        std::vector<uint8_t> produced;
        {
            const simd::testing::ScopedKernelTable swapped(table);
            produced = run_workload();
        }
        const size_t index = static_cast<size_t>(&kernel - kListed);
        EXPECT_GT(listed_calls[index].load(), 0u) << kernel.name << " is never called through the kernel table";
        EXPECT_TRUE(produced == expected) << kernel.name << "'s twin changes the bytes or pixels";
    }
}
