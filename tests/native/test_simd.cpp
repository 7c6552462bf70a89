#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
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

    for (const auto& [value, cost] :
         std::vector<std::pair<uint8_t, uint64_t>>{{200, 56}, {128, 128}, {0, 0}, {255, 1}}) {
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

INSTANTIATE_TEST_SUITE_P(
    Variants, LeftFilterKernel,
    ::testing::Values(Variant{"scalar", simd::scalar::left_filter_cost, simd::scalar::left_filter_emit, false},
                      Variant{"avx2", simd::avx2::left_filter_cost, simd::avx2::left_filter_emit, true},
                      Variant{"dispatch", simd::left_filter_cost, simd::left_filter_emit, false}),
    variant_name);

TEST(CpuFeatures, StableAndNoHardwareCrcOnX86) {
    EXPECT_FALSE(simd::has_hardware_crc32());
    // AVX2 is dispatched to only where the processor has it (a scalar-only build never does).
    EXPECT_TRUE(!simd::has_avx2() || cpu_has_avx2());
}

namespace {

// Obviously correct twin of the predictive row kernels: predictions from p = l + u - ul
// in 64 bits, residual cost as the signed-byte magnitude.
uint8_t reference_prediction(int kind, int64_t l, int64_t u, int64_t ul) {
    if (kind == 0) return 0;
    if (kind == 1) return static_cast<uint8_t>(l);
    if (kind == 2) return static_cast<uint8_t>(u);
    const int64_t p = l + u - ul;
    const int64_t pa = std::llabs(p - l), pb = std::llabs(p - u), pc = std::llabs(p - ul);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? l : (pb <= pc ? u : ul));
}

struct RowReference {
    uint64_t costs[4] = {0, 0, 0, 0};
    std::vector<uint8_t> residuals[4];
};

RowReference reference_row(const std::vector<uint8_t>& row, const std::vector<uint8_t>& above) {
    RowReference ref;
    for (int kind = 0; kind < 4; ++kind) {
        for (size_t x = 0; x < row.size(); ++x) {
            const int64_t l = x == 0 ? 0 : row[x - 1];
            const int64_t ul = x == 0 ? 0 : above[x - 1];
            const auto r = static_cast<uint8_t>(row[x] - reference_prediction(kind, l, above[x], ul));
            const int residual = static_cast<int8_t>(r);
            ref.costs[kind] += residual == -128 ? 128 : static_cast<uint64_t>(std::abs(residual));
            ref.residuals[kind].push_back(r);
        }
    }
    return ref;
}

struct RowVariant {
    std::string name;
    void (*costs)(const uint8_t*, const uint8_t*, size_t, uint64_t (&)[4]);
    void (*residuals)(uint8_t, const uint8_t*, const uint8_t*, uint8_t*, size_t);
    bool needs_avx2;
};

std::string row_variant_name(const ::testing::TestParamInfo<RowVariant>& info) {
    return info.param.name;
}

class PredictiveRowKernel : public ::testing::TestWithParam<RowVariant> {
protected:
    void SetUp() override {
        if (GetParam().needs_avx2 && !cpu_has_avx2()) GTEST_SKIP() << "processor without AVX2";
    }

    void check(const std::vector<uint8_t>& row, const std::vector<uint8_t>& above) {
        const auto& kernel = GetParam();
        SCOPED_TRACE("width " + std::to_string(row.size()));
        const RowReference ref = reference_row(row, above);
        uint64_t costs[4] = {7, 7, 7, 7};
        kernel.costs(row.data(), above.data(), row.size(), costs);
        for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(costs[kind], ref.costs[kind]) << "kind " << kind;
        for (uint8_t kind = 0; kind < 4; ++kind) {
            std::vector<uint8_t> out(row.size() + kSlack, kSentinel);
            kernel.residuals(kind, row.data(), above.data(), out.data(), row.size());
            EXPECT_TRUE(std::equal(ref.residuals[kind].begin(), ref.residuals[kind].end(), out.begin()))
                << "kind " << int(kind);
            for (size_t x = row.size(); x < out.size(); ++x) ASSERT_EQ(out[x], kSentinel) << "written at " << x;
        }
    }
};

}  // namespace

// Uniform bytes reach every Paeth branch and the 0x80 residual; walks give the close
// ties of real images; widths cover the block edges at 1 + 32k.
TEST_P(PredictiveRowKernel, MatchesReferenceOnRandomRowPairsOfEveryWidth) {
    std::mt19937 random(7);
    for (size_t width = 0; width <= 200; ++width) {
        const auto rows = random_rows(width, random);
        const auto aboves = random_rows(width, random);
        for (const auto& row : rows) {
            for (const auto& above : aboves) check(row, above);
        }
        check(rows[1], std::vector<uint8_t>(width, 0));  // first row of a tile
    }
}

TEST_P(PredictiveRowKernel, TiesAndExtremes) {
    // Every (left, up, up-left) triple from a set of edge values, in one long row pair.
    const uint8_t values[] = {0, 1, 2, 127, 128, 129, 254, 255};
    std::vector<uint8_t> row;
    std::vector<uint8_t> above;
    for (const uint8_t l : values) {
        for (const uint8_t u : values) {
            for (const uint8_t ul : values) {
                for (const uint8_t v : {uint8_t{0}, l, u, uint8_t{200}}) {
                    row.insert(row.end(), {l, v});
                    above.insert(above.end(), {ul, u});
                }
            }
        }
    }
    check(row, above);
    const std::vector<uint8_t> half_way(1 << 16, 128);
    uint64_t costs[4];
    GetParam().costs(half_way.data(), std::vector<uint8_t>(1 << 16, 0).data(), half_way.size(), costs);
    EXPECT_EQ(costs[0], uint64_t{1 << 16} * 128);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PredictiveRowKernel,
    ::testing::Values(RowVariant{"scalar", simd::scalar::row_costs, simd::scalar::row_residuals, false},
                      RowVariant{"avx2", simd::avx2::row_costs, simd::avx2::row_residuals, true},
                      RowVariant{"table", simd::kernels().row_costs, simd::kernels().row_residuals, false}),
    row_variant_name);

namespace {

struct ReconstructVariant {
    std::string name;
    void (*reconstruct)(const uint8_t* const*, const uint8_t*, uint8_t, uint8_t, const uint8_t*, uint8_t*, size_t,
                        uint8_t*);
    void (*interleave)(const uint8_t* const*, uint8_t, uint8_t, size_t, uint8_t*);
    void (*pair)(const uint8_t* const*, const uint8_t*, const uint8_t* const*, const uint8_t*, uint8_t, uint8_t,
                 const uint8_t*, uint8_t*, uint8_t*, size_t, uint8_t*);
    void (*quad)(const uint8_t* const*, const uint8_t*, uint8_t, uint8_t, const uint8_t*, uint8_t*, size_t, size_t,
                 uint8_t*);
    bool needs_avx2;
};

std::string reconstruct_variant_name(const ::testing::TestParamInfo<ReconstructVariant>& info) {
    return info.param.name;
}

class ReconstructRowKernel : public ::testing::TestWithParam<ReconstructVariant> {
protected:
    void SetUp() override {
        if (GetParam().needs_avx2 && !cpu_has_avx2()) GTEST_SKIP() << "processor without AVX2";
    }
};

// Kinds of a row: all of one kind (the whole-row paths) or drawn per channel.
std::vector<uint8_t> row_kinds(int pattern, uint8_t channels, std::mt19937& random) {
    std::vector<uint8_t> kinds(channels);
    for (auto& kind : kinds) kind = pattern < 4 ? static_cast<uint8_t>(pattern) : static_cast<uint8_t>(random() % 4);
    return kinds;
}

}  // namespace

// Every width 0..300 and every channel count 1..16, both sample widths, against the
// scalar reconstruction: uniform bytes reach every Paeth case, and nothing is written
// past the row.
TEST_P(ReconstructRowKernel, MatchesScalarOnRandomRowsOfEveryWidthAndChannelCount) {
    const auto& kernel = GetParam();
    std::mt19937 random(29);
    for (uint8_t bps : {uint8_t{1}, uint8_t{2}}) {
        for (uint8_t channels = 1; channels <= 16; ++channels) {
            for (size_t width = 0; width <= 300; ++width) {
                const size_t row_bytes = width * channels * bps;
                std::vector<std::vector<uint8_t>> planes(channels, std::vector<uint8_t>(width * bps + 1));
                std::vector<const uint8_t*> pointers;
                for (auto& plane : planes) {
                    for (auto& byte : plane) byte = static_cast<uint8_t>(random());
                    pointers.push_back(plane.data());
                }
                std::vector<uint8_t> above(row_bytes);
                for (auto& byte : above) byte = static_cast<uint8_t>(random());
                std::vector<uint8_t> scratch(simd::reconstruct_scratch_size(width, channels, bps));
                const int pattern = static_cast<int>(width % 6);  // 0..3 uniform, 4 and 5 mixed
                const std::vector<uint8_t> kinds = row_kinds(pattern, channels, random);
                std::vector<uint8_t> expected(row_bytes);
                simd::scalar::reconstruct_row(pointers.data(), kinds.data(), channels, bps, above.data(),
                                              expected.data(), width, scratch.data());
                std::vector<uint8_t> out(row_bytes + kSlack, kSentinel);
                kernel.reconstruct(pointers.data(), kinds.data(), channels, bps, above.data(), out.data(), width,
                                   scratch.data());
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
                    << "width " << width << " channels " << int(channels) << " bps " << int(bps);
                for (size_t i = row_bytes; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << "written at " << i;

                std::vector<uint8_t> interleaved(row_bytes + kSlack, kSentinel);
                kernel.interleave(pointers.data(), channels, bps, width, interleaved.data());
                for (size_t x = 0; x < width; ++x) {
                    for (uint8_t c = 0; c < channels; ++c) {
                        for (uint8_t b = 0; b < bps; ++b) {
                            ASSERT_EQ(interleaved[(x * channels + c) * bps + b], planes[c][x * bps + b]);
                        }
                    }
                }
                for (size_t i = row_bytes; i < interleaved.size(); ++i) ASSERT_EQ(interleaved[i], kSentinel);
            }
        }
    }
}

// Two and four rows at once against the scalar rows one after the other, every width
// 0..300 and channel count 1..16: each row's kinds uniform or mixed (so that some row
// groups go through the per-lane chains and others fall back), rows a stride apart with
// a gap after each that must stay untouched.
TEST_P(ReconstructRowKernel, RowGroupsMatchScalarRows) {
    const auto& kernel = GetParam();
    std::mt19937 random(31);
    for (const size_t rows : {size_t{2}, size_t{4}}) {
        for (uint8_t bps : {uint8_t{1}, uint8_t{2}}) {
            for (uint8_t channels = 1; channels <= 16; ++channels) {
                for (size_t width = 0; width <= 300; ++width) {
                    const size_t row_bytes = width * channels * bps;
                    const size_t stride = row_bytes + kSlack;
                    std::vector<std::vector<uint8_t>> planes(rows * channels, std::vector<uint8_t>(width * bps + 1));
                    std::vector<const uint8_t*> pointers;
                    for (auto& plane : planes) {
                        for (auto& byte : plane) {
                            byte = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 5);
                        }
                        pointers.push_back(plane.data());
                    }
                    std::vector<uint8_t> above(row_bytes);
                    for (auto& byte : above) byte = static_cast<uint8_t>(random());
                    std::vector<uint8_t> kinds;
                    for (size_t k = 0; k < rows; ++k) {
                        const int pattern =
                            random() % 3 == 0 ? static_cast<int>(random() % 6) : static_cast<int>(4 + (k + width) % 2);
                        const std::vector<uint8_t> row = row_kinds(pattern, channels, random);
                        kinds.insert(kinds.end(), row.begin(), row.end());
                    }
                    std::vector<uint8_t> scratch(simd::reconstruct_scratch_size(width, channels, bps));
                    std::vector<uint8_t> expected(rows * stride, kSentinel);
                    for (size_t k = 0; k < rows; ++k) {
                        simd::scalar::reconstruct_row(pointers.data() + k * channels, kinds.data() + k * channels,
                                                      channels, bps,
                                                      k == 0 ? above.data() : &expected[(k - 1) * stride],
                                                      &expected[k * stride], width, scratch.data());
                    }
                    std::vector<uint8_t> out(rows * stride, kSentinel);
                    if (rows == 2) {
                        kernel.pair(pointers.data(), kinds.data(), pointers.data() + channels, kinds.data() + channels,
                                    channels, bps, above.data(), out.data(), out.data() + stride, width,
                                    scratch.data());
                    } else {
                        kernel.quad(pointers.data(), kinds.data(), channels, bps, above.data(), out.data(), stride,
                                    width, scratch.data());
                    }
                    ASSERT_EQ(out, expected)
                        << rows << " rows, width " << width << " channels " << int(channels) << " bps " << int(bps);
                }
            }
        }
    }
}

// The scalar reconstruction itself against the prediction rule, on a two-channel row
// pair with ties and wrap-around.
TEST(ReconstructRowKernel, ScalarFollowsThePredictionRule) {
    const std::vector<uint8_t> r0 = {5, 250, 3, 128, 0, 7};
    const std::vector<uint8_t> r1 = {1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> above = {10, 200, 20, 0, 30, 255, 40, 128, 50, 1, 60, 2};
    const uint8_t* rows[] = {r0.data(), r1.data()};
    for (uint8_t k0 = 0; k0 < 4; ++k0) {
        for (uint8_t k1 = 0; k1 < 4; ++k1) {
            const uint8_t kinds[] = {k0, k1};
            std::vector<uint8_t> out(12);
            simd::scalar::reconstruct_row(rows, kinds, 2, 1, above.data(), out.data(), 6, nullptr);
            for (uint8_t c = 0; c < 2; ++c) {
                for (size_t x = 0; x < 6; ++x) {
                    const int64_t l = x == 0 ? 0 : out[(x - 1) * 2 + c];
                    const int64_t ul = x == 0 ? 0 : above[(x - 1) * 2 + c];
                    const uint8_t residual = (c == 0 ? r0 : r1)[x];
                    const auto expected =
                        static_cast<uint8_t>(residual + reference_prediction(kinds[c], l, above[x * 2 + c], ul));
                    EXPECT_EQ(out[x * 2 + c], expected) << "kinds " << int(k0) << int(k1) << " x " << x;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ReconstructRowKernel,
    ::testing::Values(ReconstructVariant{"avx2", simd::avx2::reconstruct_row, simd::avx2::interleave_rows,
                                         simd::avx2::reconstruct_row_pair, simd::avx2::reconstruct_row_quad, true},
                      ReconstructVariant{"table", simd::kernels().reconstruct_row, simd::kernels().interleave_rows,
                                         simd::kernels().reconstruct_row_pair, simd::kernels().reconstruct_row_quad,
                                         false}),
    reconstruct_variant_name);

// The colour step: the AVX2 twin against the scalar one at every buffer size 0..400
// (partial last pixels included) for three to six channels, both directions; adding
// undoes subtracting; only channels 0 and 2 change, by channel 1.
TEST(ColourStepKernel, MatchesScalarAndUndoesItself) {
    if (!simd::has_avx2()) GTEST_SKIP() << "processor without AVX2";
    std::mt19937 random(43);
    for (uint8_t channels = 3; channels <= 6; ++channels) {
        for (size_t size = 0; size <= 400; ++size) {
            std::vector<uint8_t> pixels(size);
            for (auto& byte : pixels) byte = static_cast<uint8_t>(random());
            for (const bool add : {false, true}) {
                auto expected = pixels, got = pixels;
                simd::scalar::shift_green(expected.data(), size, channels, add);
                simd::avx2::shift_green(got.data(), size, channels, add);
                ASSERT_EQ(got, expected) << "channels " << int{channels} << " size " << size << " add " << add;
            }
            auto round_trip = pixels;
            simd::avx2::shift_green(round_trip.data(), size, channels, false);
            simd::avx2::shift_green(round_trip.data(), size, channels, true);
            ASSERT_EQ(round_trip, pixels);
        }
    }
    std::vector<uint8_t> pixel = {10, 250, 20, 7};
    simd::scalar::shift_green(pixel.data(), pixel.size(), 4, true);
    EXPECT_EQ(pixel, (std::vector<uint8_t>{4, 250, 14, 7}));
}

// The Dense context kernel: the AVX2 twin against the scalar one at every width 1..300
// on residuals of every magnitude class (small, around the bucket edges, up to 65535);
// and the scalar twin against sums worked by hand.
TEST(DenseContextKernel, MatchesScalarAndTheRule) {
    std::mt19937 random(47);
    for (const uint32_t largest : {3u, 40u, 4096u, 65535u}) {
        for (size_t width = 1; width <= 300; ++width) {
            std::vector<uint16_t> up(width), up2(width);
            for (auto* row : {&up, &up2}) {
                for (auto& value : *row) value = static_cast<uint16_t>(random() % (largest + 1));
            }
            std::vector<uint8_t> expected(width), got(width, 0xFF);
            simd::scalar::dense_contexts(up.data(), up2.data(), width, expected.data());
            if (!simd::has_avx2()) continue;
            simd::avx2::dense_contexts(up.data(), up2.data(), width, got.data());
            ASSERT_EQ(got, expected) << "width " << width << " largest " << largest;
        }
    }
    // s = (2 n + nw + ne + nn + (nnw + nne) / 2) / 2 at x = 1: n 3, nw 1, ne 2, nn 4,
    // nnw 5, nne 0 give (6 + 1 + 2 + 4 + 2) / 2 = 7, bucket 4 + 2 (2 - 2) + 1 = 5; at x = 0
    // nw and nnw are n and nn: (2 + 1 + 3 + 5 + 4) / 2 = 7, bucket 5; at x = 2 ne and nne
    // are n and nn: (4 + 3 + 2 + 0 + 2) / 2 = 5, bucket 4.
    const std::vector<uint16_t> up = {1, 3, 2}, up2 = {5, 4, 0};
    std::vector<uint8_t> contexts(3);
    simd::scalar::dense_contexts(up.data(), up2.data(), 3, contexts.data());
    EXPECT_EQ(contexts, (std::vector<uint8_t>{5, 5, 4}));
    const std::vector<uint16_t> top = {65535};
    simd::scalar::dense_contexts(top.data(), top.data(), 1, contexts.data());
    EXPECT_EQ(contexts[0], 23);
}

// The folding CRC-32 against the table method over every length 0..4096 (lengths
// around each block edge included) at every alignment within 16 bytes.
TEST(Crc32Kernel, FoldingMatchesTheTableMethod) {
    if (!simd::has_clmul()) GTEST_SKIP() << "processor without carry-less multiplication";
    std::mt19937 random(41);
    std::vector<uint8_t> data(4096 + 16);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    for (size_t size = 0; size <= 4096; ++size) {
        const size_t offset = random() % 16;
        const uint8_t* start = data.data() + offset;
        ASSERT_EQ(simd::clmul::crc32_update(0xFFFFFFFFu, start, size) ^ 0xFFFFFFFFu, simd::crc32_table(start, size))
            << "size " << size << " offset " << offset;
        ASSERT_EQ(simd::crc32(start, size), simd::crc32_table(start, size));
    }
    // Zeros and ones reach the all-zero and all-one lanes; a running register continues.
    const std::vector<uint8_t> zeros(1000, 0x00), ones(1000, 0xFF);
    EXPECT_EQ(simd::crc32(zeros.data(), zeros.size()), simd::crc32_table(zeros.data(), zeros.size()));
    EXPECT_EQ(simd::crc32(ones.data(), ones.size()), simd::crc32_table(ones.data(), ones.size()));
    EXPECT_EQ(simd::clmul::crc32_update(0x12345678u, data.data(), 700),
              simd::crc32_table_update(0x12345678u, data.data(), 700));
}

namespace {

// AVX2 lifting kernels against their scalar twins; skipped without AVX2.
class LiftingKernel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cpu_has_avx2()) GTEST_SKIP() << "processor without AVX2";
    }
};

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

// Every length 0..300: the four 5/3 steps on values near the proven 32-bit bound, the
// 9/7 step and both scalings bit for bit, and the interleaving both ways.
TEST_F(LiftingKernel, MatchesScalarOnEveryLength) {
    std::mt19937 random(53);
    std::uniform_int_distribution<int32_t> near_bound(-(1 << 29), 1 << 29);
    std::uniform_real_distribution<double> real(-3000.0, 3000.0);
    for (size_t n = 0; n <= 300; ++n) {
        std::vector<int32_t> a(n), b(n), t(n);
        std::vector<double> fa(n), fb(n), ft(n);
        for (size_t i = 0; i < n; ++i) {
            a[i] = near_bound(random), b[i] = near_bound(random), t[i] = near_bound(random);
            fa[i] = real(random), fb[i] = real(random), ft[i] = real(random);
        }
        for (const auto step : {simd::Lift53::SubtractHalf, simd::Lift53::AddQuarter, simd::Lift53::SubtractQuarter,
                                simd::Lift53::AddHalf}) {
            auto expected = t, got = t;
            simd::scalar::lift53_i32(expected.data(), a.data(), b.data(), n, step);
            simd::avx2::lift53_i32(got.data(), a.data(), b.data(), n, step);
            ASSERT_EQ(got, expected) << "n " << n;
        }
        for (const double factor : {-1.586134342, 0.4435068522}) {
            auto expected = ft, got = ft;
            simd::scalar::lift97(expected.data(), fa.data(), fb.data(), n, factor);
            simd::avx2::lift97(got.data(), fa.data(), fb.data(), n, factor);
            ASSERT_TRUE(same_bits(got, expected)) << "n " << n;
        }
        for (const bool divide : {false, true}) {
            std::vector<double> expected(n), got(n);
            simd::scalar::scale_f64(fa.data(), expected.data(), n, 1.149604398, divide);
            simd::avx2::scale_f64(fa.data(), got.data(), n, 1.149604398, divide);
            ASSERT_TRUE(same_bits(got, expected)) << "n " << n;
        }
        const size_t half = (n + 1) / 2;
        std::vector<int32_t> even(half + 1, -1), odd(n / 2 + 1, -1), even2 = even, odd2 = odd;
        simd::scalar::deinterleave_i32(a.data(), n, even.data(), odd.data());
        simd::avx2::deinterleave_i32(a.data(), n, even2.data(), odd2.data());
        ASSERT_EQ(even2, even);
        ASSERT_EQ(odd2, odd);
        std::vector<int32_t> joined(n + 1, -1);
        simd::avx2::interleave_i32(even.data(), odd.data(), half, n / 2, joined.data());
        ASSERT_TRUE(std::equal(a.begin(), a.end(), joined.begin()));
        ASSERT_EQ(joined[n], -1);
        std::vector<double> de(half), dodd(n / 2), fjoined(n);
        simd::avx2::deinterleave_f64(fa.data(), n, de.data(), dodd.data());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(i % 2 == 0 ? de[i / 2] : dodd[i / 2], fa[i]);
        simd::avx2::interleave_f64(de.data(), dodd.data(), half, n / 2, fjoined.data());
        ASSERT_TRUE(same_bits(fjoined, std::vector<double>(fa.begin(), fa.end())));
    }
}

// Rounding half away from zero and clamping, on halves, the clamp bounds, infinities
// and NaN, for both sample widths, at positions inside and after the vector blocks.
TEST_F(LiftingKernel, SamplesFromDoublesMatchScalar) {
    // clang-format off
    const double cases[] = {-0.5,  -0.49, 0.0,   -0.0,  0.49,    0.5,   1.5,   2.5,      254.49, 254.5,
                            255.0, 255.4, 256.0, 1e300, -1e300,  65534.5, 65535.5, 70000.0,
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(), 3.0000000000000004, 127.50000000000001};
    // clang-format on
    std::vector<double> values(std::begin(cases), std::end(cases));
    std::mt19937 random(3);
    std::uniform_real_distribution<double> real(-100.0, 70000.0);
    for (int i = 0; i < 200; ++i) values.push_back(std::round(real(random)) + (i % 3 == 0 ? 0.5 : 0.25));
    for (const uint8_t bps : {uint8_t{1}, uint8_t{2}}) {
        const uint32_t max = bps == 1 ? 255 : 65535;
        for (size_t offset = 0; offset < 8; ++offset) {
            const size_t n = values.size() - offset;
            std::vector<uint8_t> expected(n * bps), got(n * bps);
            simd::scalar::samples_from_f64(values.data() + offset, n, max, bps, expected.data());
            simd::avx2::samples_from_f64(values.data() + offset, n, max, bps, got.data());
            ASSERT_EQ(got, expected) << "bps " << int(bps) << " offset " << offset;
        }
        uint8_t one[2];
        simd::scalar::samples_from_f64(&cases[5], 1, max, bps, one);
        EXPECT_EQ(one[0], 1);  // 0.5 rounds away from zero
    }
}

// The integer plane helpers at every length 0..100: magnitudes with the int64 extremes,
// dequantizing, narrowing, and sample clamping of values far outside both sample ranges.
TEST_F(LiftingKernel, IntegerPlaneHelpersMatchScalar) {
    std::mt19937_64 random(59);
    // clang-format off
    const int64_t extremes[] = {0, -1, 1, 255, 256, -256, 65535, 65536, -65536, INT32_MAX, INT32_MIN,
                                int64_t{1} << 51, -(int64_t{1} << 51), (int64_t{1} << 51) + 1, (int64_t{1} << 53) + 1,
                                std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    // clang-format on
    for (size_t n = 0; n <= 100; ++n) {
        std::vector<int64_t> wide(n);
        std::vector<int32_t> narrow(n);
        for (size_t i = 0; i < n; ++i) {
            wide[i] = random() % 5 == 0 ? extremes[random() % std::size(extremes)]
                                        : static_cast<int64_t>(random() % 200000) - 100000;
            narrow[i] = static_cast<int32_t>(random() % 3 == 0 ? random() : random() % 140000) - 70000;
        }
        ASSERT_EQ(simd::avx2::magnitude_bound(wide.data(), n), simd::scalar::magnitude_bound(wide.data(), n));
        std::vector<int32_t> expected(n), got(n);
        simd::scalar::narrow_to_i32(wide.data(), n, expected.data());
        simd::avx2::narrow_to_i32(wide.data(), n, got.data());
        ASSERT_EQ(got, expected);
        // The exact conversion below 2^51 and the plain cast beyond it.
        for (const double step : {1.0, 7.25, 3.0e38}) {
            std::vector<double> scaled(n), vector_scaled(n);
            simd::scalar::dequantize_f64(wide.data(), n, step, scaled.data());
            simd::avx2::dequantize_f64(wide.data(), n, step, vector_scaled.data());
            ASSERT_TRUE(same_bits(vector_scaled, scaled)) << "n " << n << " step " << step;
        }
        for (const uint8_t bps : {uint8_t{1}, uint8_t{2}}) {
            std::vector<uint8_t> samples(n * bps), vector_samples(n * bps);
            simd::scalar::samples_from_i32(narrow.data(), n, bps, samples.data());
            simd::avx2::samples_from_i32(narrow.data(), n, bps, vector_samples.data());
            ASSERT_EQ(vector_samples, samples) << "n " << n << " bps " << int(bps);
        }
    }
    const int64_t values[] = {-5, 3, std::numeric_limits<int64_t>::min()};
    EXPECT_EQ(simd::scalar::magnitude_bound(values, 2), 7u);
    EXPECT_EQ(simd::scalar::magnitude_bound(values, 3), uint64_t{1} << 63 | 7);
    const int32_t clamped[] = {-1, 300, 70000};
    uint8_t bytes[3];
    simd::scalar::samples_from_i32(clamped, 3, 1, bytes);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 255);
    EXPECT_EQ(bytes[2], 255);
}
