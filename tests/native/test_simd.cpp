#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "simd/simd.hpp"

namespace simd = qorv::v2::simd;

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kSlack = 40;

// Obviously correct twins of the kernels: signed-byte residual magnitude against the
// left neighbour (0 before the row), and the wrapping left difference.
uint64_t reference_cost(const std::vector<uint8_t>& row) {
    uint64_t cost = 0;
    int previous = 0;
    for (const uint8_t value : row) {
        const int residual = static_cast<int8_t>(static_cast<uint8_t>(value - previous));
        cost += residual == -128 ? 128 : static_cast<uint64_t>(std::abs(residual));
        previous = value;
    }
    return cost;
}

std::vector<uint8_t> reference_emit(const std::vector<uint8_t>& row) {
    std::vector<uint8_t> out(row.size());
    for (size_t x = 0; x < row.size(); ++x) out[x] = static_cast<uint8_t>(row[x] - (x == 0 ? 0 : row[x - 1]));
    return out;
}

struct Variant {
    std::string name;
    uint64_t (*cost)(const uint8_t*, size_t);
    void (*emit)(const uint8_t*, uint8_t*, size_t);
    bool needs_avx2;
};

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
    return info.param.name;
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Random rows of both kinds that matter: uniform bytes (every residual, 0x80 included)
// and a small-step walk that wraps around 0 and 255.
std::vector<std::vector<uint8_t>> random_rows(size_t width, std::mt19937& random) {
    std::vector<uint8_t> uniform(width);
    std::vector<uint8_t> walk(width);
    uint8_t level = static_cast<uint8_t>(random());
    for (size_t x = 0; x < width; ++x) {
        uniform[x] = static_cast<uint8_t>(random());
        level = static_cast<uint8_t>(level + static_cast<int>(random() % 7) - 3);
        walk[x] = level;
    }
    return {uniform, walk};
}

std::vector<uint8_t> ramp(size_t width, int step) {
    std::vector<uint8_t> row(width);
    for (size_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(x * step);
    return row;
}

std::vector<uint8_t> alternating(size_t width) {
    std::vector<uint8_t> row(width);
    for (size_t x = 0; x < width; ++x) row[x] = x % 2 == 0 ? 0 : 128;
    return row;
}

class LeftFilterKernel : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        if (GetParam().needs_avx2 && !cpu_has_avx2()) GTEST_SKIP() << "processor without AVX2";
    }

    // The kernel's cost and emitted bytes match the reference; nothing past `width` is written.
    void check_row(const std::vector<uint8_t>& row) {
        const auto& kernel = GetParam();
        SCOPED_TRACE("width " + std::to_string(row.size()));
        EXPECT_EQ(kernel.cost(row.data(), row.size()), reference_cost(row));
        std::vector<uint8_t> out(row.size() + kSlack, kSentinel);
        kernel.emit(row.data(), out.data(), row.size());
        const std::vector<uint8_t> emitted(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(row.size()));
        EXPECT_EQ(emitted, reference_emit(row));
        for (size_t x = row.size(); x < out.size(); ++x) ASSERT_EQ(out[x], kSentinel) << "written at " << x;
    }
};

}  // namespace

TEST_P(LeftFilterKernel, MatchesReferenceOnRandomRowsOfEveryWidth) {
    std::mt19937 random(2024);
    for (size_t width = 0; width <= 300; ++width) {
        for (const auto& row : random_rows(width, random)) check_row(row);
    }
}

TEST_P(LeftFilterKernel, ListedRows) {
    const auto& kernel = GetParam();
    EXPECT_EQ(kernel.cost(nullptr, 0), 0u);
    kernel.emit(nullptr, nullptr, 0);

    for (const auto& [value, cost] : std::vector<std::pair<uint8_t, uint64_t>>{{200, 56}, {128, 128}, {0, 0}, {255, 1}}) {
        const uint8_t row[1] = {value};
        uint8_t out[2] = {kSentinel, kSentinel};
        EXPECT_EQ(kernel.cost(row, 1), cost) << int(value);
        kernel.emit(row, out, 1);
        EXPECT_EQ(out[0], value);
        EXPECT_EQ(out[1], kSentinel);
    }

    EXPECT_EQ(kernel.cost(ramp(256, 1).data(), 256), 255u);
    EXPECT_EQ(kernel.cost(alternating(4).data(), 4), 384u);
    EXPECT_EQ(kernel.cost(alternating(257).data(), 257), 256u * 128);
    for (const uint8_t value : {0, 1, 127, 128, 129, 200, 255}) {
        for (const size_t width : {31, 32, 33, 64, 65, 97}) {
            const std::vector<uint8_t> row(width, value);
            EXPECT_EQ(kernel.cost(row.data(), width), std::min<uint64_t>(value, 256 - value));
            std::vector<uint8_t> expected(width, 0);
            expected[0] = value;
            std::vector<uint8_t> out(width);
            kernel.emit(row.data(), out.data(), width);
            EXPECT_EQ(out, expected);
        }
    }
    for (const size_t width : {32, 33, 64, 65}) {
        check_row(ramp(width, 37));
        check_row(alternating(width));
    }
}

// The largest residual everywhere: the 64-bit lanes must not overflow on a long row.
TEST_P(LeftFilterKernel, LongRowOfHalfWayResiduals) {
    const std::vector<uint8_t> row = alternating(1 << 20);
    EXPECT_EQ(GetParam().cost(row.data(), row.size()), uint64_t{1 << 20} * 128 - 128);
}

INSTANTIATE_TEST_SUITE_P(Variants, LeftFilterKernel,
                         ::testing::Values(Variant{"scalar", simd::scalar::left_filter_cost,
                                                   simd::scalar::left_filter_emit, false},
                                           Variant{"avx2", simd::avx2::left_filter_cost,
                                                   simd::avx2::left_filter_emit, true},
                                           Variant{"dispatch", simd::left_filter_cost, simd::left_filter_emit,
                                                   false}),
                         variant_name);

TEST(CpuFeatures, StableAndNoHardwareCrcOnX86) {
    EXPECT_FALSE(simd::has_hardware_crc32());
    // AVX2 is dispatched to only where the processor has it (a scalar-only build never does).
    EXPECT_TRUE(!simd::has_avx2() || cpu_has_avx2());
}
