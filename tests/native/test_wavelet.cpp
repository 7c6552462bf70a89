/*
 * Checks the wavelet transform and the tile payload built on it against exact integers, bytes and
 * error texts worked out by hand, against a plain reference inverse, and by round trips. The
 * transform tests come first, then the coefficient packing and subband order, then whole tiles
 * encoded and decoded, and last hand-built payloads that the decoder must refuse or survive.
 * Sample data comes from fixed seeds, so a failure repeats. Helpers in the unnamed namespaces
 * build pixels, headers and blocks, and turn a thrown exception into its text so that it can be
 * compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "wavelet.hpp"
#include "wavelet_tile.hpp"

using namespace qorv::v2;

namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
// The negative end lies one further from zero than the positive end, so -kMax64 does not reach it
// and kMin64 needs cases of its own.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Photograph-like samples: a smooth gradient, a few sharp edges, fine texture and
// a little noise, so every subband carries something.
std::vector<uint8_t> image_like(uint32_t width, uint32_t height, uint8_t channels, uint8_t bps, uint32_t seed = 1) {
    // The engine is seeded from the argument, so one seed gives the same samples on every run. The
    // output of std::normal_distribution differs between standard libraries, so tests on this data
    // should compare round trips and bounds, not stored bytes.
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    const double max = bps == 1 ? 255.0 : 65535.0;
    // 257 stretches the 8-bit range onto the 16-bit one exactly: 255 × 257 = 65535.
    const double unit = bps == 1 ? 1.0 : 257.0;
    std::vector<uint8_t> data;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint8_t c = 0; c < channels; ++c) {
                double v = 40.0 + 0.5 * x + 0.3 * y + 20.0 * c;
                // Blocks of 23 × 17 pixels whose indices add up to a multiple of 3 are brighter by
                // 60, which makes the sharp edges. At x = 23, y = 34 the indices are 1 and 2, so
                // that block is lifted.
                if ((x / 23 + y / 17) % 3 == 0) v += 60.0;
                v += 12.0 * std::sin(x * 0.7 + c) * std::cos(y * 0.4);
                v = (v + noise(random)) * unit;
                // Clamping has to come before the cast, because converting a negative double to an
                // unsigned integer is undefined.
                const auto value = static_cast<uint32_t>(std::clamp(v, 0.0, max));
                data.push_back(static_cast<uint8_t>(value));
                // Two-byte samples are stored low byte first, the order in which the transform
                // reads and writes them.
                if (bps == 2) data.push_back(static_cast<uint8_t>(value >> 8));
            }
        }
    }
    return data;
}

// The view is built on the vector's own storage, so the vector must outlive it. The last field is
// the length of a row in bytes with no padding: 5 pixels of 2 channels at 2 bytes give 20.
ImageView view_of(const std::vector<uint8_t>& data, uint32_t width, uint32_t height, uint8_t channels, uint8_t bps) {
    return ImageView{data.data(), width, height, channels, bps, size_t{width} * channels * bps};
}

// Runs the call and returns the text of the exception it threw, or "no error" if it returned
// normally. The exception's type is lost here, so tests that care about the type use EXPECT_THROW
// as well. Anything not derived from std::exception passes through to the test framework.
template <class Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Taking ints lets tests write plain numbers without narrowing errors; the cast keeps the low
// eight bits of each.
std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (const int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

}  // namespace

// ---- transform -------------------------------------------------------------

TEST(WaveletTransform, TwoByTwoWorkedExample) {
    const std::vector<uint8_t> plane = {10, 20, 30, 40};
    // Rows first: 10, 20 gives high 20 - 10 = 10 and low 10 + floor((10 + 10 + 2) / 4) = 15; 30,
    // 40 gives 10 and 35. Then the column 15, 35 gives high 20 and low 15 + floor(42 / 4) = 25,
    // and the column 10, 10 gives 0 and 10.
    const auto lossless = wavelet_forward(plane.data(), 2, 2, 1, true, 1, 1.0);
    EXPECT_EQ(lossless, (std::vector<int64_t>{25, 10, 20, 0}));
    // The irreversible transform scales its low band differently: 50 is twice the mean of the four
    // samples, where the reversible one gives 25.
    const auto lossy = wavelet_forward(plane.data(), 2, 2, 1, false, 1, 1.0);
    EXPECT_EQ(lossy, (std::vector<int64_t>{50, 10, 20, 0}));
    EXPECT_EQ(wavelet_inverse(lossless.data(), 4, 2, 2, 1, true, 1, 1.0), plane);
    EXPECT_EQ(wavelet_inverse(lossy.data(), 4, 2, 2, 1, false, 1, 1.0), plane);
}

TEST(WaveletTransform, FiveThreeLine) {
    const std::vector<uint8_t> line = {1, 2, 3, 4, 5};
    // Each odd sample is predicted by the mean of its neighbours, 2 from 1 and 3, 4 from 3 and 5,
    // so both high values are 0. The evens then gain floor((0 + 0 + 2) / 4) = 0 and stay 1, 3, 5.
    // The low half is stored before the high half.
    const auto coefficients = wavelet_forward(line.data(), 5, 1, 1, true, 1, 1.0);
    EXPECT_EQ(coefficients, (std::vector<int64_t>{1, 3, 5, 0, 0}));
    // The same line as a column.
    EXPECT_EQ(wavelet_forward(line.data(), 1, 5, 1, true, 1, 1.0), coefficients);
    EXPECT_EQ(wavelet_inverse(coefficients.data(), 5, 5, 1, 1, true, 1, 1.0), line);
}

TEST(WaveletTransform, OddSizesKeepTheLowBandsRoundedUp) {
    // A flat 5 × 3 plane leaves everything in the 3 × 2 low band.
    const std::vector<uint8_t> plane(15, 7);
    const auto coefficients = wavelet_forward(plane.data(), 5, 3, 1, true, 1, 1.0);
    // The low band has ceil(5 / 2) = 3 columns and ceil(3 / 2) = 2 rows. With equal neighbours
    // every prediction is exact, so the cells outside it must be 0 and those inside keep the 7.
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(coefficients[y * 5 + x], (x < 3 && y < 2) ? 7 : 0) << x << "," << y;
    }
}

TEST(WaveletTransform, LevelZeroQuantisesOnly) {
    const std::vector<uint8_t> plane = {1, 3, 5, 254};
    // Halves round away from zero; a negative quantizer negates.
    EXPECT_EQ(wavelet_forward(plane.data(), 4, 1, 1, true, 0, 2.0), (std::vector<int64_t>{1, 2, 3, 127}));
    EXPECT_EQ(wavelet_forward(plane.data(), 4, 1, 1, false, 0, -1.0), (std::vector<int64_t>{-1, -3, -5, -254}));
    // Dequantising multiplies, then rounds and clamps. With 2.0, -6 becomes 0 and 256 becomes 255;
    // with 0.25, the value 0.25 falls to 0 and 128 gives 32.
    const std::vector<int64_t> coefficients = {-3, 1, 100, 128};
    EXPECT_EQ(wavelet_inverse(coefficients.data(), 4, 4, 1, 1, false, 0, 2.0), bytes_of({0, 2, 200, 255}));
    EXPECT_EQ(wavelet_inverse(coefficients.data(), 4, 4, 1, 1, false, 0, 0.25), bytes_of({0, 0, 25, 32}));
}

TEST(WaveletTransform, QuantisationRoundsLikeLlround) {
    std::mt19937 random(3);
    // Room for 64 × 64 samples of two bytes each. Level 0 applies no filter, so each coefficient
    // is just its sample divided by q and rounded.
    std::vector<uint8_t> plane(2 * 4096);
    for (auto& byte : plane) byte = static_cast<uint8_t>(random());
    // The list mixes quantizers a double holds exactly with ones it does not. 1e-12 gives
    // quotients up to about 6.6e16, beyond 2^53 but inside the int64 range, so std::llround stays
    // defined as the yardstick.
    for (const double q : {0.5, 3.0, -7.0, 0.1, 1.0 / 3.0, 2.0 / 7.0, 1e-12}) {
        const auto coefficients = wavelet_forward(plane.data(), 64, 64, 2, true, 0, q);
        for (size_t i = 0; i < coefficients.size(); ++i) {
            const double value = plane[2 * i] + 256.0 * plane[2 * i + 1];
            ASSERT_EQ(coefficients[i], std::llround(value / q)) << q << " " << value;
        }
    }
}

TEST(WaveletTransform, SixteenBitSamplesClampToTheirRange) {
    const std::vector<uint8_t> plane = {0xFF, 0xFF, 0x00, 0x00, 0x34, 0x12};  // 65535, 0, 0x1234
    const auto coefficients = wavelet_forward(plane.data(), 3, 1, 2, true, 0, 1.0);
    EXPECT_EQ(coefficients, (std::vector<int64_t>{65535, 0, 0x1234}));
    EXPECT_EQ(wavelet_inverse(coefficients.data(), 3, 3, 1, 2, true, 0, 1.0), plane);
    // Values past either end stick to that end: 65536 and 70000 become 65535 and -1 becomes 0.
    // With one-byte samples the same input clamps to 255, 0, 255.
    const std::vector<int64_t> beyond = {65536, -1, 70000};
    EXPECT_EQ(wavelet_inverse(beyond.data(), 3, 3, 1, 2, true, 0, 1.0), bytes_of({0xFF, 0xFF, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(wavelet_inverse(beyond.data(), 3, 3, 1, 1, true, 0, 1.0), bytes_of({255, 0, 255}));
}

TEST(WaveletTransform, OtherSampleWidths) {
    const std::vector<int64_t> coefficients = {300, 7};
    // Any width but 1 clamps to 65535; only the low byte of each sample is written.
    EXPECT_EQ(wavelet_inverse(coefficients.data(), 2, 2, 1, 3, true, 0, 1.0), bytes_of({0x2C, 0, 0, 7, 0, 0}));
    // A sample width of 0 leaves no bytes to write, so the result is empty and no error is raised.
    EXPECT_TRUE(wavelet_inverse(coefficients.data(), 2, 2, 1, 0, true, 1, 1.0).empty());
    // Any width but 1 reads 16-bit samples.
    const std::vector<uint8_t> plane = {0x01, 0x02};
    // The sample is 0x01 + 0x02 × 256. The plane holds only two bytes although the width says 4,
    // so reading more than 16 bits per sample here would run past its end.
    EXPECT_EQ(wavelet_forward(plane.data(), 1, 1, 4, true, 0, 1.0), (std::vector<int64_t>{0x0201}));
}

TEST(WaveletTransform, RefusesBadInput) {
    const std::vector<uint8_t> plane(16, 1);
    // Fixes one-byte samples and the reversible filter, so each case below changes a single
    // argument of an otherwise valid 4 × 4 call.
    const auto forward = [&](const uint8_t* data, uint32_t w, uint32_t h, unsigned levels, double q) {
        return error_of([&] { wavelet_forward(data, w, h, 1, true, levels, q); });
    };
    // Negative quantizers are allowed, as the level 0 test shows. Zero of either sign, NaN and the
    // infinities are refused.
    for (const double q : {0.0, -0.0, kNaN, kInf, -kInf})
        EXPECT_EQ(forward(plane.data(), 4, 4, 1, q), "invalid wavelet input") << q;
    EXPECT_EQ(forward(nullptr, 4, 4, 1, 1.0), "invalid wavelet input");
    EXPECT_EQ(forward(plane.data(), 0, 4, 1, 1.0), "invalid wavelet input");
    EXPECT_EQ(forward(plane.data(), 4, 0, 1, 1.0), "invalid wavelet input");
    EXPECT_EQ(forward(plane.data(), 4, 4, 9, 1.0), "invalid wavelet input");
    // The limit of 8 levels is a fixed number and does not depend on the sides: a 4 × 4 plane is
    // accepted although two levels already bring it down to one sample.
    EXPECT_EQ(forward(plane.data(), 4, 4, 8, 1.0), "no error");
    // 2^60 samples as 8-byte coefficients would take 2^63 bytes, more than a vector can hold. The
    // exception has to come before any sample is read, because the plane has only 16 bytes.
    EXPECT_THROW(wavelet_forward(plane.data(), 1u << 30, 1u << 30, 1, true, 0, 1.0), std::length_error);

    const std::vector<int64_t> coefficients(16, 1);
    EXPECT_EQ(error_of([&] { wavelet_inverse(coefficients.data(), 15, 4, 4, 1, true, 1, 1.0); }),
              "invalid coefficient count");
    EXPECT_EQ(error_of([&] { wavelet_inverse(coefficients.data(), 16, 4, 4, 1, true, 9, 1.0); }),
              "invalid wavelet input");
    // The same call as above, repeated because error_of compares only the text and not the type.
    EXPECT_THROW(wavelet_inverse(coefficients.data(), 15, 4, 4, 1, true, 1, 1.0), std::invalid_argument);
}

// Planes with a side of 1 or 2 reach single-sample lines after a level or two;
// those pass through, so the 5/3 round trip stays exact at every level count.
struct PlaneSize {
    uint32_t width;
    uint32_t height;
};

class WaveletRoundTrip : public ::testing::TestWithParam<PlaneSize> {};

TEST_P(WaveletRoundTrip, ReversibleIsExactAtEveryLevelCount) {
    const auto [width, height] = GetParam();
    for (const uint8_t bps : {1, 2}) {
        // The seed depends on both sides, so planes such as 1 × 9 and 9 × 1 get different noise.
        const std::vector<uint8_t> plane = image_like(width, height, 1, bps, width * 31 + height);
        // 0 to 8 is the whole range of level counts that the transform accepts.
        for (unsigned levels = 0; levels <= 8; ++levels) {
            const auto coefficients = wavelet_forward(plane.data(), width, height, bps, true, levels, 1.0);
            ASSERT_EQ(wavelet_inverse(coefficients.data(), coefficients.size(), width, height, bps, true, levels, 1.0),
                      plane)
                << "bps " << int{bps} << " levels " << levels;
        }
    }
}

// The 9/7 path rounds its coefficients to integers even at a quantizer of 1, so the result can
// only be close. A sample may be off by up to 3 at any level count.
TEST_P(WaveletRoundTrip, IrreversibleStaysClose) {
    const auto [width, height] = GetParam();
    const std::vector<uint8_t> plane = image_like(width, height, 1, 1, width + height);
    for (unsigned levels = 0; levels <= 8; ++levels) {
        const auto coefficients = wavelet_forward(plane.data(), width, height, 1, false, levels, 1.0);
        const auto decoded =
            wavelet_inverse(coefficients.data(), coefficients.size(), width, height, 1, false, levels, 1.0);
        ASSERT_EQ(decoded.size(), plane.size());
        for (size_t i = 0; i < plane.size(); ++i) ASSERT_NEAR(decoded[i], plane[i], 3) << "levels " << levels;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WaveletRoundTrip,
                         ::testing::Values(PlaneSize{1, 1}, PlaneSize{1, 9}, PlaneSize{9, 1}, PlaneSize{2, 2},
                                           PlaneSize{2, 13}, PlaneSize{3, 3}, PlaneSize{5, 3}, PlaneSize{17, 31},
                                           PlaneSize{64, 64}, PlaneSize{100, 37}),
                         [](const auto& info) {
                             // GoogleTest needs each suffix to be unique and made of letters,
                             // digits or underscores, so the sides are joined with an "x", as in
                             // 17x31.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(WaveletTransform, SingleSamplePlanePassesThroughEveryLevel) {
    const std::vector<uint8_t> plane = {123};
    for (const bool rev : {true, false}) {
        // One sample has no neighbour to filter with and must not be scaled either, in both modes.
        // A gain like the one that turns 25 into 50 in the 2 × 2 example would alter 123 at each
        // of the 8 levels.
        EXPECT_EQ(wavelet_forward(plane.data(), 1, 1, 1, rev, 8, 1.0), (std::vector<int64_t>{123}));
    }
}

// Crafted coefficients anywhere in the int64 range: sums cannot overflow, values
// beyond the range clamp by sign, and the samples clamp by sign as well.
TEST(WaveletTransform, ExtremeCoefficientsClampBySign) {
    for (const bool rev : {true, false}) {
        std::vector<int64_t> coefficients(16, 0);
        // Either side of 2^60, where the 5/3 lines switch to 128-bit sums.
        for (const int64_t big : {(int64_t{1} << 60) - 1, int64_t{1} << 60, kMax64}) {
            // Two levels shrink a 4 × 4 plane to a low band of one sample at index 0. With all
            // details zero, that value spreads to all 16 samples, so one entry decides the whole
            // output.
            coefficients[0] = big;
            EXPECT_EQ(wavelet_inverse(coefficients.data(), 16, 4, 4, 1, rev, 2, 1.0), std::vector<uint8_t>(16, 255));
            coefficients[0] = -big;
            EXPECT_EQ(wavelet_inverse(coefficients.data(), 16, 4, 4, 1, rev, 2, 1.0), std::vector<uint8_t>(16, 0));
        }
        coefficients[0] = kMax64;
        auto decoded = wavelet_inverse(coefficients.data(), 16, 4, 4, 1, rev, 2, 1.0);
        EXPECT_EQ(decoded, std::vector<uint8_t>(16, 255)) << rev;
        // The product is near 9.2e48, far outside int64, so it has to be clamped before it becomes
        // an integer. The 32 bytes are 16 samples of 65535.
        decoded = wavelet_inverse(coefficients.data(), 16, 4, 4, 2, rev, 2, 1e30);
        EXPECT_EQ(decoded, std::vector<uint8_t>(32, 255)) << rev;
        coefficients[0] = kMin64;
        decoded = wavelet_inverse(coefficients.data(), 16, 4, 4, 1, rev, 2, 1e30);
        EXPECT_EQ(decoded, std::vector<uint8_t>(16, 0)) << rev;
    }
    // Mixed extremes at every position, any quantizer: defined results, no faults.
    std::mt19937 random(5);
    std::vector<int64_t> wild(7 * 5);
    // Every value lies within 2 of one end of the range, so nearly any plain 64-bit sum of two
    // with the same sign would overflow.
    for (auto& value : wild) value = random() % 2 ? kMax64 - static_cast<int64_t>(random() % 3) : kMin64 + random() % 3;
    for (const bool rev : {true, false}) {
        // The inverse takes infinite and NaN quantizers, which the forward transform refuses. Only
        // the output size is checked, since the point is that the call returns.
        for (const double q : {1.0, -1.0, 1e300, kInf, kNaN}) {
            EXPECT_EQ(wavelet_inverse(wild.data(), wild.size(), 7, 5, 1, rev, 8, q).size(), wild.size());
        }
    }
    // A forward quotient beyond the int64 range clamps as well.
    const std::vector<uint8_t> plane = {0, 9};
    // 9 / 1e-300 is 9e300, which clamps to the end of the range with the sign of the quotient; 0
    // stays 0.
    EXPECT_EQ(wavelet_forward(plane.data(), 2, 1, 1, true, 0, 1e-300), (std::vector<int64_t>{0, kMax64}));
    EXPECT_EQ(wavelet_forward(plane.data(), 2, 1, 1, true, 0, -1e-300), (std::vector<int64_t>{0, kMin64}));
}

namespace {

// Plain 64-bit 5/3 inverse of one line held as low half then high half (n >= 2).
void reference_inverse_line(std::vector<int64_t>& x) {
    // An odd length gives the low half the extra sample: n = 5 splits into 3 evens and 2 odds.
    const size_t n = x.size(), half = (n + 1) / 2, odds = n / 2;
    std::vector<int64_t> e(x.begin(), x.begin() + half), o(x.begin() + half, x.end());
    // The evens must be restored first, because the next loop predicts the odds from restored
    // evens. At the ends the nearest odd stands in for the missing neighbour. With n below 2 there
    // would be no odd at all and odds - 1 would wrap, which is why the caller skips such lines.
    for (size_t i = 0; i < half; ++i) e[i] -= (o[i == 0 ? 0 : i - 1] + o[std::min(i, odds - 1)] + 2) >> 2;
    // The last odd of an even-length line has no even to its right and uses the left one twice.
    // For 1, 3, 5, 0, 0 this gives 0 + floor(4 / 2) = 2 and 0 + floor(8 / 2) = 4, and interleaving
    // restores 1 to 5.
    for (size_t i = 0; i < odds; ++i) o[i] += (e[i] + e[std::min(i + 1, half - 1)]) >> 1;
    for (size_t i = 0; i < n; ++i) x[i] = i % 2 == 0 ? e[i / 2] : o[i / 2];
}

// Undoes the levels in place on its own copy of the plane, from the coarsest to the finest, each
// one working on the top left region that the previous one completed. It clamps to 0..255, so it
// can only stand against one-byte output.
std::vector<uint8_t> reference_inverse53(std::vector<int64_t> plane, size_t w, size_t h, unsigned levels) {
    for (unsigned level = levels; level-- > 0;) {
        // The region's side is w / 2^level rounded up. For w = 37 and three levels it grows 10,
        // 19, 37.
        const size_t rw = (w + (size_t{1} << level) - 1) >> level;
        const size_t rh = (h + (size_t{1} << level) - 1) >> level;
        // Columns come before rows. The shifts round down, so swapping the two passes could change
        // the low bits and break the exact comparison. Lines of a single sample are left alone.
        for (size_t x = 0; x < rw && rh >= 2; ++x) {
            std::vector<int64_t> line(rh);
            for (size_t y = 0; y < rh; ++y) line[y] = plane[y * w + x];
            reference_inverse_line(line);
            for (size_t y = 0; y < rh; ++y) plane[y * w + x] = line[y];
        }
        for (size_t y = 0; y < rh && rw >= 2; ++y) {
            // Rows are w apart even when only the first rw cells take part, since the plane keeps
            // its full stride at every level.
            std::vector<int64_t> line(plane.begin() + y * w, plane.begin() + y * w + rw);
            reference_inverse_line(line);
            std::copy(line.begin(), line.end(), plane.begin() + y * w);
        }
    }
    std::vector<uint8_t> samples;
    for (const int64_t v : plane) samples.push_back(static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)));
    return samples;
}

}  // namespace

// Small coefficients run on 32-bit lanes, large ones (up to the exact-double limit
// 2^28) on 64-bit integers wherever 32 bits could overflow: both agree with a plain
// 64-bit inverse, at odd sizes and with the signs that grow values fastest.
TEST(WaveletTransform, FiveThreeInverseOnEveryIntegerWidth) {
    std::mt19937 random(17);
    const int64_t magnitudes[] = {300, 70000, (int64_t{1} << 24) + 1, (int64_t{1} << 28) - 1};
    for (const auto& [w, h] : std::vector<std::pair<size_t, size_t>>{{16, 16}, {37, 21}, {64, 9}}) {
        for (unsigned levels = 1; levels <= 3; ++levels) {
            for (const int64_t magnitude : magnitudes) {
                std::vector<int64_t> plane(w * h);
                for (size_t i = 0; i < plane.size(); ++i) {
                    // A checkerboard of signs: cells whose row and column add up to an even number
                    // are positive, so neighbours oppose each other and the filter sums add up
                    // instead of cancelling.
                    const int64_t sign = (i / w + i % w) % 2 == 0 ? 1 : -1;
                    // About a quarter of the cells are replaced by a random value from -magnitude
                    // to magnitude - 1, so that the pattern is not perfectly regular.
                    plane[i] = random() % 4 == 0 ? static_cast<int64_t>(random() % (2 * magnitude)) - magnitude
                                                 : sign * magnitude;
                }
                EXPECT_EQ(wavelet_inverse(plane.data(), plane.size(), w, h, 1, true, levels, 1.0),
                          reference_inverse53(plane, w, h, levels))
                    << w << "x" << h << " levels " << levels << " magnitude " << magnitude;
            }
        }
    }
}

TEST(WaveletTransform, DequantisedReversibleValuesTruncate) {
    // 5/3 with q other than 1: the inverse truncates dequantised values towards zero.
    const std::vector<int64_t> coefficients = {3, 1};  // 1.5, 0.5 with q 0.5
    const auto decoded = wavelet_inverse(coefficients.data(), 2, 2, 1, 1, true, 1, 0.5);
    // e = 1 - floor((0 + 0 + 2) / 4) = 1; o = 0 + floor((1 + 1) / 2) = 1.
    EXPECT_EQ(decoded, bytes_of({1, 1}));
}

// ---- tile payload helpers --------------------------------------------------

TEST(WaveletTile, PowerOfTwoAndMirrorIndex) {
    // The smallest result is 2, even for 0 and 1, so a padded side always has room for one level.
    const std::vector<std::pair<uint32_t, uint32_t>> powers = {{0, 2},   {1, 2},     {2, 2},    {3, 4},
                                                               {37, 64}, {200, 256}, {256, 256}};
    for (const auto& [value, expected] : powers) EXPECT_EQ(next_power_of_two(value), expected) << value;

    std::vector<uint32_t> mirrored;
    // The mirror repeats the edge sample: for a length of 3 the indices run 0, 1, 2, 2, 1, 0 and
    // start again after 6. Negative indices reflect the same way, -1 to 0 and -2 to 1, and a
    // length of 1 always gives 0.
    for (int64_t i = 0; i < 8; ++i) mirrored.push_back(symmetric_index(i, 3));
    EXPECT_EQ(mirrored, (std::vector<uint32_t>{0, 1, 2, 2, 1, 0, 0, 1}));
    EXPECT_EQ(symmetric_index(5, 1), 0u);
    EXPECT_EQ(symmetric_index(-1, 3), 0u);
    EXPECT_EQ(symmetric_index(-2, 3), 1u);
}

TEST(WaveletTile, PackingByteStrings) {
    // Each nonzero value is stored as the count of zeros before it and then its zigzag code. Two
    // zeros and 5 become 02 0A, one zero and -1 become 01 01. The marked form puts a 00 byte
    // before each pair.
    const std::vector<int64_t> coefficients = {0, 0, 5, 0, -1};
    EXPECT_EQ(pack_coefficients_compact(coefficients), bytes_of({0x02, 0x0A, 0x01, 0x01}));
    EXPECT_EQ(pack_coefficients_marked(coefficients), bytes_of({0x00, 0x02, 0x0A, 0x00, 0x01, 0x01}));
    // Trailing zeros are not stored, so a block of only zeros packs to no bytes, and unpacking
    // nothing gives zeros up to the count.
    EXPECT_TRUE(pack_coefficients_marked(std::vector<int64_t>(9, 0)).empty());
    EXPECT_TRUE(pack_coefficients_compact(std::vector<int64_t>(9, 0)).empty());
    EXPECT_EQ(unpack_coefficients_marked(nullptr, 0, 4), std::vector<int64_t>(4, 0));
    EXPECT_EQ(unpack_coefficients_compact(nullptr, 0, 4), std::vector<int64_t>(4, 0));

    // Extremes survive both packings; trailing zeros are restored from the count.
    const std::vector<int64_t> extremes = {kMin64, 0, kMax64, -1, 1, 0, 0};
    const auto v1 = pack_coefficients_marked(extremes);
    const auto v2 = pack_coefficients_compact(extremes);
    EXPECT_EQ(unpack_coefficients_marked(v1.data(), v1.size(), extremes.size()), extremes);
    EXPECT_EQ(unpack_coefficients_compact(v2.data(), v2.size(), extremes.size()), extremes);

    // Pairs of one-byte varints (the unpacker's short way) mixed with longer runs and
    // values, ending in a short pair, a long one or zeros.
    std::mt19937_64 random(17);
    for (int block = 0; block < 30; ++block) {
        std::vector<int64_t> mixed;
        while (mixed.size() < 2000) {
            const uint64_t pick = random() % 8;
            // Runs reach 299, and a run of 128 or more needs a two-byte varint, so both lengths
            // occur.
            if (pick == 0) mixed.insert(mixed.end(), random() % 300, 0);
            // -64..63 maps to zigzag codes 0..127, just what one varint byte can hold. The other
            // branch shifts by a random amount and so yields values of widely varying bit length.
            mixed.push_back(pick < 5 ? static_cast<int64_t>(random() % 128) - 64
                                     : static_cast<int64_t>(random() >> (random() % 64)));
        }
        // Every third block ends in at least five zeros, which the packers drop and the count has
        // to bring back.
        mixed.insert(mixed.end(), block % 3 == 0 ? 5 : 0, 0);
        const auto marked = pack_coefficients_marked(mixed);
        const auto compact = pack_coefficients_compact(mixed);
        ASSERT_EQ(unpack_coefficients_marked(marked.data(), marked.size(), mixed.size()), mixed);
        ASSERT_EQ(unpack_coefficients_compact(compact.data(), compact.size(), mixed.size()), mixed);
    }
}

TEST(WaveletTile, UnpackersRefuseDamagedBlocks) {
    const auto unpack_v1 = [](std::vector<uint8_t> bytes, size_t count) {
        return error_of([&] { unpack_coefficients_marked(bytes.data(), bytes.size(), count); });
    };
    const auto unpack_v2 = [](std::vector<uint8_t> bytes, size_t count) {
        return error_of([&] { unpack_coefficients_compact(bytes.data(), bytes.size(), count); });
    };
    // The block starts with 01 where the marker 00 has to stand.
    EXPECT_EQ(unpack_v1(bytes_of({0x01, 0x00, 0x02}), 4), "invalid coefficient marker");
    EXPECT_EQ(unpack_v2(bytes_of({0x05, 0x02}), 4), "coefficient zero run exceeds tile");
    // A run that reaches the count exactly ends the block; anything after it is trailing.
    EXPECT_EQ(unpack_v2(bytes_of({0x04}), 4), "no error");
    EXPECT_EQ(unpack_v2(bytes_of({0x04, 0x02}), 4), "trailing coefficient data");
    // Two pairs, each a run of 0 and the value 1, fill the count of 2, so the fifth byte is left
    // over.
    EXPECT_EQ(unpack_v2(bytes_of({0x00, 0x02, 0x00, 0x02, 0x00}), 2), "trailing coefficient data");
    // 0x80 has its continuation bit set, but no byte follows.
    EXPECT_EQ(unpack_v2(bytes_of({0x00, 0x80}), 4), "truncated coefficient varint");
    EXPECT_EQ(unpack_v1(bytes_of({0x00}), 4), "truncated coefficient varint");
    // Nine bytes carry 63 bits, which leaves the tenth room for one more. 0x81 also sets the
    // continuation bit and so asks for an eleventh byte, more than a 64-bit value can need.
    std::vector<uint8_t> oversized(9, 0xFF);
    oversized.push_back(0x81);
    EXPECT_EQ(unpack_v2(oversized, 4), "oversized coefficient varint");
}

TEST(WaveletTile, SubbandOrder) {
    std::vector<int64_t> raster(16);
    for (int64_t i = 0; i < 16; ++i) raster[static_cast<size_t>(i)] = i;
    // The four quadrants follow one another, each read row by row: top left, top right, bottom
    // left, bottom right.
    const std::vector<int64_t> one_level = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    EXPECT_EQ(reorder_subbands(raster, 4, 4, 1), one_level);

    std::vector<int64_t> wide(8 * 4);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<int64_t>(i);
    // With two levels the top left 4 × 2 quadrant is itself split first: low band 0, 1, then 2, 3,
    // then 8, 9, then 10, 11. The finer quadrants follow.
    const std::vector<int64_t> two_levels = {0,  1,  2,  3,  8,  9,  10, 11, 4,  5,  6,  7,  12, 13, 14, 15,
                                             16, 17, 18, 19, 24, 25, 26, 27, 20, 21, 22, 23, 28, 29, 30, 31};
    EXPECT_EQ(reorder_subbands(wide, 8, 4, 2), two_levels);
    // The values are now distinct from their indices and partly negative, so a mix-up of position
    // and value would show.
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<int64_t>(i) * 3 - 40;
    for (unsigned levels = 0; levels <= 2; ++levels) {
        EXPECT_EQ(restore_raster_order(reorder_subbands(wide, 8, 4, levels), 8, 4, levels), wide) << levels;
    }
    // Beyond log2 of the shorter side the bands no longer cover the plane; restoring
    // reads what they cover and leaves the rest zero.
    EXPECT_EQ(reorder_subbands(wide, 8, 4, 3).size(), 30u);  // row 0, columns 0..1 missing
    // At the third level the sides 8 and 4 shift down to 1 and 0, so those bands are empty. The
    // first stream value therefore lands in column 2 of row 0, and columns 0 and 1 stay zero.
    const auto partial = restore_raster_order(wide, 8, 4, 3);
    EXPECT_EQ(partial[0], 0);
    EXPECT_EQ(partial[2], wide[0]);
    // 8 × 5 needs 40 values and there are 32; the size must match the sides exactly.
    EXPECT_THROW(reorder_subbands(wide, 8, 5, 1), std::invalid_argument);
    EXPECT_THROW(restore_raster_order(wide, 4, 4, 1), std::invalid_argument);
}

// ---- tile payload ----------------------------------------------------------

struct PaddingCase {
    uint32_t width;
    uint32_t height;
    uint16_t padded_width;
    uint16_t padded_height;
    uint8_t levels;
};

class WaveletTilePadding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(WaveletTilePadding, HeaderAndExactLosslessDecode) {
    const PaddingCase p = GetParam();
    const auto pixels = image_like(p.width, p.height, 1, 1);
    const auto payload = encode_wavelet_tile(view_of(pixels, p.width, p.height, 1, 1), 10, true, nullptr, 1.0f);
    // An ASSERT, because the checks below read the ten header bytes directly and must not run on a
    // shorter payload.
    ASSERT_GE(payload.size(), 10u);
    // The height comes first in the header, before the width.
    EXPECT_EQ(read16(payload.data()), p.padded_height);
    EXPECT_EQ(read16(payload.data() + 2), p.padded_width);
    // The top bit marks coefficients stored in subband order; the low bits hold the level count.
    EXPECT_EQ(payload[4], 0x80 | p.levels);
    EXPECT_EQ(payload[5], 1);
    // The quantizer 1.0f is 0x3F800000, stored low byte first. A lossless tile uses it whatever
    // the quality argument says.
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 6, payload.begin() + 10), bytes_of({0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), p.width, p.height, 1, 1), pixels);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WaveletTilePadding,
                         ::testing::Values(PaddingCase{1, 1, 2, 2, 1}, PaddingCase{16, 16, 16, 16, 3},
                                           PaddingCase{200, 37, 256, 64, 3}, PaddingCase{3, 100, 4, 128, 2},
                                           PaddingCase{2, 256, 2, 256, 1}, PaddingCase{256, 256, 256, 256, 3}));

struct TileCase {
    uint32_t width;
    uint32_t height;
    uint8_t channels;
    uint8_t bps;
};

class WaveletTileCodec : public ::testing::TestWithParam<TileCase> {};

TEST_P(WaveletTileCodec, LosslessDecodesExactly) {
    const TileCase t = GetParam();
    const auto pixels = image_like(t.width, t.height, t.channels, t.bps, 3);
    std::vector<uint8_t> reconstructed;
    const ImageView view = view_of(pixels, t.width, t.height, t.channels, t.bps);
    const auto payload = encode_wavelet_tile(view, 10, true, &reconstructed, 1.0f);
    // The encoder can hand back the pixels a decoder will see. For a lossless tile these must be
    // the input itself.
    EXPECT_EQ(reconstructed, pixels);
    EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), t.width, t.height, t.channels, t.bps), pixels);
}

// Compares the decoder with the encoder's own reconstruction, not with the source pixels. The two
// have to agree to the byte, or a caller relying on the reported result would work with pixels no
// decoder produces.
TEST_P(WaveletTileCodec, LossyDecodesToTheReportedReconstruction) {
    const TileCase t = GetParam();
    const auto pixels = image_like(t.width, t.height, t.channels, t.bps, 4);
    const ImageView view = view_of(pixels, t.width, t.height, t.channels, t.bps);
    for (const uint8_t quality : {1, 5, 10}) {
        std::vector<uint8_t> reconstructed;
        const auto payload = encode_wavelet_tile(view, quality, false, &reconstructed, 1.0f);
        EXPECT_EQ(payload[5], 2);
        const auto decoded = decode_wavelet_tile(payload.data(), payload.size(), t.width, t.height, t.channels, t.bps);
        EXPECT_EQ(decoded, reconstructed) << "quality " << int{quality};
        ASSERT_EQ(decoded.size(), pixels.size());
        // Without this, an encoder and a decoder that both gave an all-zero tile would still agree
        // and pass.
        EXPECT_NE(decoded, std::vector<uint8_t>(decoded.size(), 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Tiles, WaveletTileCodec,
                         ::testing::Values(TileCase{256, 256, 3, 1}, TileCase{64, 64, 4, 1}, TileCase{37, 200, 1, 2},
                                           TileCase{1, 1, 3, 1}, TileCase{5, 3, 2, 2}, TileCase{100, 128, 16, 1}));

TEST(WaveletTile, LossyErrorFollowsQuality) {
    const auto pixels = image_like(128, 128, 3, 1, 9);
    const ImageView view = view_of(pixels, 128, 128, 3, 1);
    const auto max_error = [&](uint8_t quality) {
        std::vector<uint8_t> reconstructed;
        encode_wavelet_tile(view, quality, false, &reconstructed, 1.0f);
        int worst = 0;
        // The bytes are promoted to int before the subtraction, so the difference may be negative
        // and does not wrap.
        for (size_t i = 0; i < pixels.size(); ++i) worst = std::max(worst, std::abs(pixels[i] - reconstructed[i]));
        return worst;
    };
    const int fine = max_error(10);
    EXPECT_LE(fine, 12);
    EXPECT_LT(fine, max_error(1));
}

TEST(WaveletTile, QuantizerFromQualityAndActivity) {
    // The quantizer sits at offset 6, after two 16-bit sides, the level byte and the format byte.
    const auto quantizer_of = [](const std::vector<uint8_t>& payload) { return read_float(payload.data() + 6); };
    // A flat tile has activity 0.5: quality 10 gives 2.5 × 0.5.
    const std::vector<uint8_t> flat(32 * 32, 77);
    EXPECT_EQ(quantizer_of(encode_wavelet_tile(view_of(flat, 32, 32, 1, 1), 10, false, nullptr, 1.0f)), 1.25f);
    // A checkerboard of 0 and 255 on the sampling grid (step 2 for 80 pixels) is as
    // busy as it gets: activity 2, base 25 at quality 1.
    std::vector<uint8_t> busy(80 * 80);
    for (uint32_t y = 0; y < 80; ++y) {
        // The squares are 2 × 2 pixels, so neighbours on a grid of every second pixel always
        // differ by the full 255. The result is 25 × 2 = 50.
        for (uint32_t x = 0; x < 80; ++x) busy[y * 80 + x] = ((x / 2 + y / 2) % 2) ? 255 : 0;
    }
    EXPECT_EQ(quantizer_of(encode_wavelet_tile(view_of(busy, 80, 80, 1, 1), 1, false, nullptr, 1.0f)), 50.0f);
    // The base step never drops below 1, nor does the quantizer.
    EXPECT_EQ(quantizer_of(encode_wavelet_tile(view_of(flat, 32, 32, 1, 1), 10, false, nullptr, 0.1f)), 1.0f);
    // Scale multiplies the base step: 9 × 2.5 × 2 = 45, times activity 0.5.
    EXPECT_EQ(quantizer_of(encode_wavelet_tile(view_of(flat, 32, 32, 1, 1), 2, false, nullptr, 2.0f)), 22.5f);
}

TEST(WaveletTile, EncoderRefusesTilesItCannotDescribe) {
    const std::vector<uint8_t> pixels(300, 1);
    // A side of 300 is over the 256 that a tile may have. An empty view fails an earlier check
    // with a message of its own.
    EXPECT_EQ(error_of([&] { encode_wavelet_tile(view_of(pixels, 300, 1, 1, 1), 10, true, nullptr, 1.0f); }),
              "invalid wavelet input");
    EXPECT_EQ(error_of([&] { encode_wavelet_tile(view_of(pixels, 0, 1, 1, 1), 10, true, nullptr, 1.0f); }),
              "invalid image view");
}

// ---- decoder failures ------------------------------------------------------

namespace {

// A lossless 4 × 4 single-channel payload: header then one block.
std::vector<uint8_t> small_payload() {
    std::vector<uint8_t> pixels(16);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 13);
    return encode_wavelet_tile(view_of(pixels, 4, 4, 1, 1), 10, true, nullptr, 1.0f);
}

// Writes the ten header bytes without checking them, so tests can build headers the encoder would
// never produce. The order is height, width, levels, format, quantizer.
std::vector<uint8_t> header(uint16_t padded_height, uint16_t padded_width, uint8_t levels, uint8_t format,
                            float quantizer) {
    std::vector<uint8_t> out;
    put16(out, padded_height);
    put16(out, padded_width);
    out.push_back(levels);
    out.push_back(format);
    append_float(out, quantizer);
    return out;
}

// Appends one channel: a 32-bit length, then the block. The payload is taken by value, so the
// caller's header can be reused for the next case.
std::vector<uint8_t> with_block(std::vector<uint8_t> payload, const std::vector<uint8_t>& block) {
    put32(payload, static_cast<uint32_t>(block.size()));
    payload.insert(payload.end(), block.begin(), block.end());
    return payload;
}

std::string decode_error(const std::vector<uint8_t>& payload, uint32_t width = 4, uint32_t height = 4,
                         uint8_t channels = 1) {
    return error_of([&] { decode_wavelet_tile(payload.data(), payload.size(), width, height, channels, 1); });
}

}  // namespace

TEST(WaveletTileDecoder, EveryMessage) {
    const auto good = small_payload();
    EXPECT_EQ(decode_error(good), "no error");
    // Nine bytes, one short of the header.
    EXPECT_EQ(decode_error(std::vector<uint8_t>(good.begin(), good.begin() + 9)), "truncated wavelet tile");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // In order: a side over 256, a side smaller than the 4 × 4 tile, nine levels, an unknown
    // format, and quantizers that are zero, negative, NaN or infinite. Each header differs from a
    // valid one in one respect.
    const std::vector<std::vector<uint8_t>> bad_headers = {header(4, 257, 0x82, 1, 1.0f), header(257, 4, 0x82, 1, 1.0f),
                                                           header(4, 2, 0x81, 1, 1.0f),   header(2, 4, 0x81, 1, 1.0f),
                                                           header(4, 4, 0x89, 1, 1.0f),   header(4, 4, 0x82, 3, 1.0f),
                                                           header(4, 4, 0x82, 1, 0.0f),   header(4, 4, 0x82, 1, -1.0f),
                                                           header(4, 4, 0x82, 1, nan),    header(4, 4, 0x82, 1, inf)};
    for (const auto& bad : bad_headers) EXPECT_EQ(decode_error(with_block(bad, {})), "invalid wavelet dimensions");

    const auto lossless = header(4, 4, 0x82, 1, 1.0f);
    EXPECT_EQ(decode_error(lossless), "truncated wavelet channel");
    auto three_bytes = lossless;
    // The channel length takes four bytes, and only three are there.
    three_bytes.insert(three_bytes.end(), {0, 0, 0});
    EXPECT_EQ(decode_error(three_bytes), "truncated wavelet channel");
    // The length field still says 3 after the last byte is removed, so the block claims more than
    // the payload holds.
    auto long_block = with_block(lossless, {0x00, 0x01, 0x02});
    long_block.pop_back();
    EXPECT_EQ(decode_error(long_block), "truncated wavelet coefficients");
    EXPECT_EQ(decode_error(with_block(lossless, {0x01, 0x01, 0x02})), "invalid coefficient marker");
    // The tile has 16 coefficients. A run of 0x11 = 17 goes past them, while 0x10 = 16 fills them
    // exactly and makes the next byte trailing data.
    EXPECT_EQ(decode_error(with_block(lossless, {0x00, 0x11, 0x02})), "coefficient zero run exceeds tile");
    EXPECT_EQ(decode_error(with_block(lossless, {0x00, 0x10, 0x07})), "trailing coefficient data");
    EXPECT_EQ(decode_error(with_block(lossless, {0x00, 0x01})), "truncated coefficient varint");
    // Marker, a run of 0, then a value whose tenth byte still sets the continuation bit.
    std::vector<uint8_t> oversized = {0x00, 0x00};
    oversized.insert(oversized.end(), 9, 0xFF);
    oversized.push_back(0x82);
    EXPECT_EQ(decode_error(with_block(lossless, oversized)), "oversized coefficient varint");

    auto trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(decode_error(trailing), "trailing wavelet tile data");
    // Two channels declared, one block present.
    EXPECT_EQ(decode_error(good, 4, 4, 2), "truncated wavelet channel");

    // All of them are runtime errors.
    EXPECT_THROW(decode_wavelet_tile(trailing.data(), trailing.size(), 4, 4, 1, 1), std::runtime_error);
}

TEST(WaveletTileDecoder, ChecksRunInOrder) {
    // A bad header is reported before a missing channel; a damaged block before trailing bytes.
    EXPECT_EQ(decode_error(header(4, 4, 0x89, 1, 1.0f)), "invalid wavelet dimensions");
    // This payload has two faults, a wrong marker and an extra byte after the block. The marker
    // has to be the one reported.
    auto damaged = with_block(header(4, 4, 0x82, 1, 1.0f), {0x05});
    damaged.push_back(0);
    EXPECT_EQ(decode_error(damaged), "invalid coefficient marker");
}

TEST(WaveletTileDecoder, CraftedPayloadsDecodeWithoutFaults) {
    // Sides that are not powers of two and more levels than the sides allow pass to
    // the transform as read; single-sample lines pass through.
    for (const uint8_t format : {0, 1, 2}) {
        // Both blocks hold the same coefficients, 5, three zeros and -2; formats 0 and 1 use the
        // marked packing and format 2 the compact one.
        const std::vector<uint8_t> block =
            format == 2 ? bytes_of({0x00, 0x0A, 0x03, 0x03}) : bytes_of({0x00, 0x00, 0x0A, 0x00, 0x03, 0x03});
        for (const uint8_t levels : {0x00, 0x88, 0x08, 0x83}) {
            const auto payload = with_block(header(5, 3, levels, format, 2.0f), block);
            // 3 × 5 samples of two bytes give 30. Only the size is checked, because the point is
            // that odd sides and up to eight levels decode at all.
            EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), 3, 5, 1, 2).size(), 30u);
        }
    }
    // A huge positive low-band value reconstructs to the top of the range, never to 0.
    std::vector<uint8_t> huge = {0x00, 0x00};
    append_varint(huge, std::numeric_limits<uint64_t>::max() - 1);  // zigzag of kMax64
    for (const uint8_t format : {0, 1}) {
        // 3.0e38f is still a finite float, so the header check lets it through, and the product
        // with kMax64 then goes far beyond any integer type.
        const auto payload = with_block(header(4, 4, 0x82, format, 3.0e38f), huge);
        EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), 4, 4, 1, 1), std::vector<uint8_t>(16, 255));
        EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), 4, 4, 1, 2), std::vector<uint8_t>(32, 255));
    }
    // An empty tile region decodes to nothing.
    const auto empty = header(0, 0, 0x80, 1, 1.0f);
    EXPECT_TRUE(decode_wavelet_tile(empty.data(), empty.size(), 0, 0, 0, 1).empty());
}

// The decoder places coefficients straight into the transform's plane: doubles for the
// irreversible tiles, 32-bit values for reversible ones whose coefficients allow it
// (falling back to the 64-bit raster otherwise). It must give what the plane transform
// gives on the same coefficients in raster order, for every packing, with and without
// subband order, at sizes the bands do not cover whole, with more levels than the sides
// allow, and with values near the top of the double range.
struct PlaneCase {
    uint16_t width, height;
    uint8_t levels;
    float quantizer;
};

class TileDecodeIntoPlane : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(TileDecodeIntoPlane, MatchesThePlaneTransform) {
    const PlaneCase p = GetParam();
    const size_t count = size_t{p.width} * p.height;
    std::mt19937_64 random(p.width * 1000 + p.height);
    std::vector<int64_t> stream(count);
    for (auto& value : stream) {
        const uint64_t pick = random() % 16;
        // Ten of sixteen values are zero and five lie in -40..40, as in a real tile. The last may
        // be any 64-bit number, which tests the clamping and rules out the 32-bit path.
        value = pick < 10 ? 0 : pick < 15 ? static_cast<int64_t>(random() % 81) - 40 : static_cast<int64_t>(random());
    }
    std::vector<int64_t> small = stream;
    for (auto& value : small) value = std::clamp<int64_t>(value, -3000, 3000);
    // (coefficient format byte, quantizer, coefficients): both irreversible packings, and the
    // reversible one at a quantizer of 1 with coefficients that fit 32 bits and without.
    const struct {
        uint8_t format;
        float quantizer;
        const std::vector<int64_t>& coefficients;
    } forms[] = {{0, p.quantizer, stream}, {2, p.quantizer, stream}, {1, 1.0f, small}, {1, 1.0f, stream}};
    for (const bool subband : {false, true}) {
        for (const auto& form : forms) {
            const auto& coefficients = form.coefficients;
            // The payload carries the coefficients in stream order. The plane transform expects
            // raster order, so its input is rearranged first when the subband bit is set.
            const std::vector<int64_t> raster =
                subband ? restore_raster_order(coefficients, p.width, p.height, p.levels) : coefficients;
            const auto block =
                form.format == 2 ? pack_coefficients_compact(coefficients) : pack_coefficients_marked(coefficients);
            const auto levels = static_cast<uint8_t>(p.levels | (subband ? 0x80 : 0));
            const auto payload = with_block(header(p.height, p.width, levels, form.format, form.quantizer), block);
            for (const uint8_t bps : {1, 2}) {
                // Format 1 is the reversible one; 0 and 2 are irreversible and differ only in
                // packing.
                EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), p.width, p.height, 1, bps),
                          wavelet_inverse(raster.data(), count, p.width, p.height, bps, form.format == 1, p.levels,
                                          form.quantizer))
                    << "subband " << subband << " form " << int{form.format} << " bps " << int{bps};
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Planes, TileDecodeIntoPlane,
                         ::testing::Values(PlaneCase{256, 256, 3, 7.5f}, PlaneCase{6, 5, 2, 1.0f},
                                           PlaneCase{16, 4, 5, 0.3f}, PlaneCase{3, 7, 1, 2.0f},
                                           PlaneCase{12, 10, 3, 3.0e38f}));
