#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "codec.hpp"

using namespace qorv::v2;

namespace {

ImageView view_of(const std::vector<uint8_t>& data, uint32_t width, uint32_t height, uint8_t channels, uint8_t bps,
                  size_t row_stride) {
    return ImageView{data.data(), width, height, channels, bps, row_stride};
}

}  // namespace

TEST(Compare, RowStridesMayDiffer) {
    // 3 × 2 RGB; the second copy has 5 padding bytes per row.
    std::vector<uint8_t> packed(18);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> padded(2 * 14, 0xEE);
    for (size_t y = 0; y < 2; ++y) {
        for (size_t i = 0; i < 9; ++i) padded[y * 14 + i] = packed[y * 9 + i];
    }
    padded[14 + 2] ^= 4;  // one sample differs by 4
    CompareResult result;
    ASSERT_TRUE(compare_images(view_of(packed, 3, 2, 3, 1, 9), view_of(padded, 3, 2, 3, 1, 14), 8, result));
    EXPECT_EQ(result.maximum_error, 4u);
    EXPECT_EQ(result.difference.size(), 18u);
    EXPECT_EQ(result.difference[9 + 2], 4);
    EXPECT_DOUBLE_EQ(result.mse, 16.0 / 18.0);
    EXPECT_DOUBLE_EQ(result.psnr, 10.0 * std::log10(255.0 * 255.0 / (16.0 / 18.0)));
}

TEST(Compare, TenBitPeakAndLittleEndianDifferences) {
    // Samples above the 10-bit peak still use 1023 as the peak.
    const std::vector<uint8_t> first{0xD0, 0x07};   // 2000
    const std::vector<uint8_t> second{0xA4, 0x06};  // 1700
    CompareResult result;
    ASSERT_TRUE(compare_images(view_of(first, 1, 1, 1, 2, 2), view_of(second, 1, 1, 1, 2, 2), 10, result));
    EXPECT_EQ(result.difference, (std::vector<uint8_t>{0x2C, 0x01}));
    EXPECT_EQ(result.maximum_error, 300u);
    EXPECT_EQ(result.mse, 90000.0);
    EXPECT_DOUBLE_EQ(result.psnr, 10.0 * std::log10(1023.0 * 1023.0 / 90000.0));
}

struct RefusedCase {
    uint8_t bps;
    uint8_t bit_depth;
    uint32_t second_width;
};

class CompareRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CompareRefuses, ImagesThatAreNotComparable) {
    const std::vector<uint8_t> data(64, 1);
    const RefusedCase& c = GetParam();
    CompareResult result;
    result.mse = 7.0;
    const Status status = compare_images(view_of(data, 2, 2, 1, c.bps, 8),
                                         view_of(data, c.second_width, 2, 1, c.bps, 8), c.bit_depth, result);
    EXPECT_EQ(status.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(status.message, "images are not comparable");
    EXPECT_EQ(result.mse, 7.0);  // untouched on a refused comparison
}

INSTANTIATE_TEST_SUITE_P(Cases, CompareRefuses,
                         ::testing::Values(RefusedCase{2, 12, 2}, RefusedCase{2, 8, 2}, RefusedCase{1, 10, 2},
                                           RefusedCase{1, 16, 2}, RefusedCase{1, 8, 3}));

TEST(Compare, ReportsAnInvalidView) {
    const std::vector<uint8_t> data(16, 0);
    CompareResult result;
    const Status status = compare_images(view_of(data, 2, 2, 1, 1, 1), view_of(data, 2, 2, 1, 1, 2), 8, result);
    EXPECT_EQ(status.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(status.message, "row stride is too small");
}

TEST(Compare, SampleCountBeyondSixtyFourBitsIsAResourceLimit) {
    // width × height × channels = 2^64 + 4: a wrapped count would walk far past the
    // 4 bytes behind the views.
    const std::vector<uint8_t> data(4, 0);
    const size_t stride = size_t{4294836226u} * 5;
    CompareResult result;
    const Status status = compare_images(view_of(data, 4294836226u, 859019674u, 5, 1, stride),
                                         view_of(data, 4294836226u, 859019674u, 5, 1, stride), 8, result);
    EXPECT_EQ(status.code, ErrorCode::ResourceLimit);
    EXPECT_EQ(status.message, "std::bad_alloc");
}
