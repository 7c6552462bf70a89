#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.hpp"
#include "entropy.hpp"
#include "parallel.hpp"

using namespace qorv::v2;

namespace {

// A gradient with some text: compressible but not trivial.
std::vector<uint8_t> sample_payload(size_t size) {
    std::vector<uint8_t> data(size);
    const char* text = "the quick brown fox jumps over the lazy dog ";
    const size_t text_size = std::strlen(text);
    for (size_t i = 0; i < size; ++i) {
        data[i] = (i / 64) % 3 == 0 ? static_cast<uint8_t>(text[i % text_size]) : static_cast<uint8_t>(i * 7 / 5);
    }
    return data;
}

void expect_refused(const std::vector<uint8_t>& frame, size_t size, size_t expected) {
    try {
        decompress_zstd(frame.data(), size, expected);
        FAIL() << "accepted size " << size << " expected " << expected;
    } catch (const CorruptData& error) {
        EXPECT_STREQ(error.what(), "invalid zstd tile payload");
    }
}

}  // namespace

class EntropyPresets : public ::testing::TestWithParam<SearchPreset> {};

TEST_P(EntropyPresets, RoundTrips) {
    const std::vector<uint8_t> input = sample_payload(20000);
    const std::vector<uint8_t> frame = compress_zstd(input, GetParam());
    EXPECT_LT(frame.size(), input.size());
    EXPECT_EQ(frame.capacity(), frame.size());
    EXPECT_EQ(decompress_zstd(frame.data(), frame.size(), input.size()), input);
}

TEST_P(EntropyPresets, RefusesWrongLengthsAndTruncation) {
    const std::vector<uint8_t> input = sample_payload(4096);
    const std::vector<uint8_t> frame = compress_zstd(input, GetParam());
    expect_refused(frame, frame.size(), input.size() + 1);
    expect_refused(frame, frame.size(), input.size() - 1);
    expect_refused(frame, frame.size() - 1, input.size());
}

INSTANTIATE_TEST_SUITE_P(Levels, EntropyPresets,
                         ::testing::Values(SearchPreset::Fast, SearchPreset::Balanced, SearchPreset::Extreme));

TEST(ThreadedEntropy, PresetsChooseDifferentLevels) {
    // Three levels on a larger, mildly redundant input give at least two distinct frames.
    const std::vector<uint8_t> input = sample_payload(200000);
    std::set<std::vector<uint8_t>> frames;
    for (SearchPreset preset : {SearchPreset::Fast, SearchPreset::Balanced, SearchPreset::Extreme}) {
        frames.insert(compress_zstd(input, preset));
    }
    EXPECT_GE(frames.size(), 2u);
}

TEST(ThreadedEntropy, UnknownPresetActsAsBalanced) {
    const std::vector<uint8_t> input = sample_payload(50000);
    EXPECT_EQ(compress_zstd(input, static_cast<SearchPreset>(7)), compress_zstd(input, SearchPreset::Balanced));
}

TEST(ThreadedEntropy, EmptyContent) {
    const std::vector<uint8_t> frame = compress_zstd({}, SearchPreset::Fast);
    EXPECT_FALSE(frame.empty());
    EXPECT_TRUE(decompress_zstd(frame.data(), frame.size(), 0).empty());
    expect_refused(frame, frame.size(), 1);
}

TEST(ThreadedEntropy, RefusesBytesThatAreNotAFrame) {
    const std::vector<uint8_t> garbage = sample_payload(100);
    expect_refused(garbage, garbage.size(), 100);
    expect_refused(garbage, garbage.size(), 0);
}

TEST(ThreadedEntropy, WorksOnManyThreadsAtOnce) {
    // Each worker uses its own contexts.
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t i = 0; i < 32; ++i) inputs.push_back(sample_payload(1000 + 97 * i));
    std::vector<int> ok(inputs.size(), 0);
    parallel_for(inputs.size(), 4, [&](size_t i) {
        const std::vector<uint8_t> frame = compress_zstd(inputs[i], static_cast<SearchPreset>(i % 3));
        ok[i] = decompress_zstd(frame.data(), frame.size(), inputs[i].size()) == inputs[i];
    });
    for (size_t i = 0; i < ok.size(); ++i) EXPECT_EQ(ok[i], 1) << "input " << i;
}

TEST(ThreadedEntropy, ReportsTheLinkedLibraryVersion) {
    const std::string version = zstd_version_string();
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
}
