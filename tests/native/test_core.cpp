/*
 * Tests the codec's small building blocks against fixed values: varint and little-endian byte
 * helpers, CRC-32, image-view validation, tile counting, and the turning of exceptions into status
 * codes. The larger groups pair a struct describing one case with an empty fixture and a table of
 * cases, so covering a new value means adding a row. Failure tests compare the exact message as
 * well as the exception type, which makes those texts part of the contract. Each test builds its
 * own data, and no order between tests is needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "crc32.hpp"
#include "crc_tables.hpp"
#include "simd/simd.hpp"

using namespace qorv::v2;

namespace {

// Works out the checksum bit by bit without any lookup table, so a wrong table entry cannot hide
// by being on both sides of the comparison. Empty input skips the loop and gives 0, since the
// start value and the final XOR cancel.
uint32_t crc32_bytewise(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The low bit leaves first, which is why the polynomial is in its reflected form. Starting
        // from a remainder of 1, eight of these steps give 0x77073096, the value expected of table
        // entry 1 below.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace

// A value with its exact encoding: seven bits per byte, lowest group first, the high bit set on
// every byte but the last.
struct VarintCase {
    uint64_t value;
    std::vector<uint8_t> bytes;
};

class VarintTest : public ::testing::TestWithParam<VarintCase> {};

TEST_P(VarintTest, EncodesAndDecodes) {
    const auto& param = GetParam();
    std::vector<uint8_t> out;
    append_varint(out, param.value);
    EXPECT_EQ(out, param.bytes);
    // The reader advances position itself; ending at out.size() shows that it consumed the whole
    // encoding and nothing beyond.
    size_t position = 0;
    EXPECT_EQ(read_varint(out.data(), out.size(), position), param.value);
    EXPECT_EQ(position, out.size());
}

// The values sit where the length changes: 127 is the last to fit one byte, 128 the first to need
// two. 300 is 2 * 128 + 44, so 44 with the continuation bit gives 0xAC, then 0x02. The maximum
// fills nine groups of seven bits, and its 64th bit needs a tenth byte.
INSTANTIATE_TEST_SUITE_P(Values, VarintTest,
                         ::testing::Values(VarintCase{0, {0x00}}, VarintCase{127, {0x7F}},
                                           VarintCase{128, {0x80, 0x01}}, VarintCase{300, {0xAC, 0x02}},
                                           VarintCase{std::numeric_limits<uint64_t>::max(),
                                                      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}));

TEST(Varint, RefusesTruncatedAndOversized) {
    const uint8_t truncated[] = {0x80, 0x80};
    size_t position = 0;
    // FAIL() returns from the test instead of throwing, so the catch below cannot swallow it. The
    // try block is there to reach the message, which EXPECT_THROW would not check.
    try {
        read_varint(truncated, 2, position);
        FAIL();
    } catch (const CorruptData& e) {
        EXPECT_STREQ(e.what(), "truncated coefficient varint");
    }
    // Starting at the end of the buffer must throw as well, without reading a byte.
    position = 2;
    EXPECT_THROW(read_varint(truncated, 2, position), CorruptData);

    // The tenth byte, 0x81, still has its continuation bit set. The buffer ends there too, yet the
    // error must be the oversized one, so the length limit is checked before an eleventh byte is
    // sought.
    std::vector<uint8_t> oversized(9, 0xFF);
    oversized.push_back(0x81);
    position = 0;
    try {
        read_varint(oversized.data(), oversized.size(), position);
        FAIL();
    } catch (const CorruptData& e) {
        EXPECT_STREQ(e.what(), "oversized coefficient varint");
    }
}

// Nine bytes supply 63 bits, so only the lowest bit of the tenth has room. A last byte of 0x7F
// therefore reads the same as 0x01: distinct byte strings can decode to one value.
TEST(Varint, TenthByteUpperBitsIgnored) {
    std::vector<uint8_t> bytes(9, 0xFF);
    bytes.push_back(0x7F);
    size_t position = 0;
    EXPECT_EQ(read_varint(bytes.data(), bytes.size(), position), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(position, 10u);
}

TEST(Bytes, FixedWidthLittleEndian) {
    std::vector<uint8_t> out;
    put16(out, 0x0102);
    put32(out, 0x03040506);
    put64(out, 0x0708090A0B0C0D0EULL);
    const std::vector<uint8_t> expected = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E,
                                           0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(read16(out.data()), 0x0102);
    EXPECT_EQ(read32(out.data() + 2), 0x03040506u);
    EXPECT_EQ(read64(out.data() + 6), 0x0708090A0B0C0D0EULL);
    // Offset 1 is unaligned and spans the end of the 16-bit value and most of the 32-bit one, so
    // bytes 1 to 4 change while 0 and 5 must stay.
    store32(out.data() + 1, 0xA1B2C3D4);  // in place, neighbours untouched
    EXPECT_EQ(out[0], 0x02);
    EXPECT_EQ(read32(out.data() + 1), 0xA1B2C3D4u);
    EXPECT_EQ(out[5], 0x03);
    EXPECT_EQ(out.size(), expected.size());
}

TEST(Bytes, FloatRoundTripIsBitExact) {
    const float values[] = {
        1.0f,  -0.0f,  0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        1.25f, 3.4e38f};
    for (float value : values) {
        std::vector<uint8_t> out;
        append_float(out, value);
        const float back = read_float(out.data());
        // Compares bytes because == would accept 0.0f in place of -0.0f.
        EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0);
    }
    std::vector<uint8_t> one;
    append_float(one, 1.0f);
    EXPECT_EQ(one, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
}

TEST(Crc32, TablesAreStandard) {
    EXPECT_EQ(kCrcTable.entries[1], 0x77073096u);
    EXPECT_EQ(kCrcTable.entries[255], 0x2D02EF8Du);
    // The first slice has to equal the plain table, as both describe a single byte step.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(kCrcSlices.entries[0][i], kCrcTable.entries[i]);
}

TEST(Crc32, CheckValueAndEverySplit) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xCBF43926u);
    // A null pointer is valid input as long as the size is zero.
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    std::vector<uint8_t> data(40);
    // The multiplier is odd, so all 40 bytes differ and a skipped or swapped byte shows up in the
    // checksum.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    // Starts cover every position within an 8-byte word, and lengths run from empty to one byte
    // past two such words. The furthest read ends at 7 + 17 = 24, well inside the buffer.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length <= 17; ++length) {
            const uint8_t* start = data.data() + offset;
            EXPECT_EQ(simd::crc32_table(start, length), crc32_bytewise(start, length))
                << "offset " << offset << " length " << length;
        }
    }
}

// Fields of one view and the message it must raise; name also becomes part of the test's name, so
// it has to be unique and made of letters, digits and underscores.
struct ViewCase {
    const char* name;
    uint32_t width, height;
    uint8_t channels, bytes_per_sample;
    size_t row_stride;
    bool null_data;
    const char* error;  // nullptr: valid
};

class ValidateTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ValidateTest, ChecksInOrder) {
    const auto& c = GetParam();
    // Views claim far more than this one byte, so validation must judge the fields alone and never
    // read pixels.
    static const uint8_t pixel[1] = {0};
    ImageView view{c.null_data ? nullptr : pixel, c.width, c.height, c.channels, c.bytes_per_sample, c.row_stride};
    if (c.error == nullptr) {
        EXPECT_NO_THROW(validate(view));
        return;
    }
    try {
        validate(view);
        FAIL() << c.name;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error) << c.name;
    }
}

// A full row of the first case is 4 * 16 * 2 = 128 bytes, so a stride of 128 passes and 127 fails.
// Rows with another fault have an ample stride of 1000, leaving that fault as the only cause. The
// last row needs a row size beyond 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    ::testing::Values(ViewCase{"sixteen_channels_exact_stride", 4, 2, 16, 2, 4 * 32, false, nullptr},
                      ViewCase{"seventeen_channels", 4, 2, 17, 1, 1000, false, "invalid image view"},
                      ViewCase{"zero_channels", 4, 2, 0, 1, 1000, false, "invalid image view"},
                      ViewCase{"three_bytes", 4, 2, 1, 3, 1000, false, "invalid image view"},
                      ViewCase{"null_data", 4, 2, 1, 1, 1000, true, "invalid image view"},
                      ViewCase{"zero_width", 0, 2, 1, 1, 1000, false, "invalid image view"},
                      ViewCase{"zero_height", 4, 0, 1, 1, 1000, false, "invalid image view"},
                      ViewCase{"stride_short", 4, 2, 16, 2, 4 * 32 - 1, false, "row stride is too small"},
                      ViewCase{"stride_overflow_free", 0xFFFFFFFFu, 1, 16, 2, 0xFFFFFFFFull * 32, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Core, CountModeAndDefaults) {
    CodecStats stats;
    EXPECT_EQ(stats.effective_threads, 1u);
    // Modes 0 to 3 go to the raw, predictive, palette and wavelet counters; 4 and 200 must leave
    // those four unchanged.
    for (uint8_t mode : {0, 1, 1, 2, 3, 3, 3, 4, 200}) count_mode(stats, static_cast<TileMode>(mode));
    EXPECT_EQ(stats.raw_tiles, 1u);
    EXPECT_EQ(stats.predictive_tiles, 2u);
    EXPECT_EQ(stats.palette_tiles, 1u);
    EXPECT_EQ(stats.wavelet_tiles, 3u);
    EXPECT_TRUE(static_cast<bool>(Status{}));
    EXPECT_FALSE(static_cast<bool>(Status{ErrorCode::Internal, "x"}));
    // 2^40 fits a 64-bit size_t, while the 2^80 below must throw instead of wrapping to 0.
    EXPECT_EQ(checked_mul(1u << 20, 1u << 20), size_t{1} << 40);
    EXPECT_THROW(checked_mul(size_t{1} << 40, size_t{1} << 40), std::overflow_error);
}

struct MappingCase {
    const char* thrown;
    ErrorCode encode, decode, rewrite, compare;
};

class StatusMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(StatusMappingTest, EachOperationHasItsColumn) {
    const auto& c = GetParam();
    const std::string kind = c.thrown;
    // A tag without a line of its own ends at runtime_error, as "runtime" does, so a new kind
    // needs its throw added here. The overflow and system errors derive from runtime_error too,
    // yet system_error must still get its own code.
    auto thrower = [&] {
        if (kind == "cancel") throw OperationCancelled();
        if (kind == "invalid") throw std::invalid_argument("bad argument");
        if (kind == "alloc") throw std::bad_alloc();
        if (kind == "corrupt") throw CorruptData("damaged");
        if (kind == "typed_invalid") throw InvalidArgument("bad argument");
        if (kind == "limit") throw ResourceLimit();
        if (kind == "internal") throw InternalError("broken promise");
        if (kind == "overflow") throw std::overflow_error("too big");
        if (kind == "thread") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        throw std::runtime_error("broken");
    };
    // Both arrays must keep the same order, since the index pairs each mapping with its expected
    // code.
    const StatusMapping* mappings[] = {&kEncodeStatus, &kDecodeStatus, &kRewriteStatus, &kCompareStatus};
    const ErrorCode expected[] = {c.encode, c.decode, c.rewrite, c.compare};
    for (int i = 0; i < 4; ++i) {
        const Status status = run_with_status(*mappings[i], thrower);
        EXPECT_EQ(status.code, expected[i]) << kind << " column " << i;
        EXPECT_FALSE(status.message.empty());
    }
    EXPECT_EQ(run_with_status(kEncodeStatus, [] {}).code, ErrorCode::Ok);
}

// Only cancel, overflow and runtime differ by column. For the last two, decode and rewrite blame
// the data, while encode and compare report Internal.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusMappingTest,
    ::testing::Values(
        MappingCase{"cancel", ErrorCode::Cancelled, ErrorCode::Cancelled, ErrorCode::CorruptData, ErrorCode::Internal},
        MappingCase{"invalid", ErrorCode::InvalidArgument, ErrorCode::InvalidArgument, ErrorCode::InvalidArgument,
                    ErrorCode::InvalidArgument},
        MappingCase{"alloc", ErrorCode::ResourceLimit, ErrorCode::ResourceLimit, ErrorCode::ResourceLimit,
                    ErrorCode::ResourceLimit},
        // A typed error has its own code whichever operation catches it.
        MappingCase{"corrupt", ErrorCode::CorruptData, ErrorCode::CorruptData, ErrorCode::CorruptData,
                    ErrorCode::CorruptData},
        MappingCase{"typed_invalid", ErrorCode::InvalidArgument, ErrorCode::InvalidArgument, ErrorCode::InvalidArgument,
                    ErrorCode::InvalidArgument},
        MappingCase{"limit", ErrorCode::ResourceLimit, ErrorCode::ResourceLimit, ErrorCode::ResourceLimit,
                    ErrorCode::ResourceLimit},
        MappingCase{"internal", ErrorCode::Internal, ErrorCode::Internal, ErrorCode::Internal, ErrorCode::Internal},
        // A thread the system refused is no fault of the data, whichever operation meets it.
        MappingCase{"thread", ErrorCode::SystemFailure, ErrorCode::SystemFailure, ErrorCode::SystemFailure,
                    ErrorCode::SystemFailure},
        MappingCase{"overflow", ErrorCode::Internal, ErrorCode::CorruptData, ErrorCode::CorruptData,
                    ErrorCode::Internal},
        MappingCase{"runtime", ErrorCode::Internal, ErrorCode::CorruptData, ErrorCode::CorruptData,
                    ErrorCode::Internal}));

// The text of a plain std::bad_alloc comes from the standard library, so the first check depends
// on that wording.
TEST(StatusMapping, MessagesAreTheExceptionText) {
    EXPECT_EQ(run_with_status(kEncodeStatus, [] { throw std::bad_alloc(); }).message, "std::bad_alloc");
    // Python recognises a refused claim by this text.
    EXPECT_EQ(run_with_status(kDecodeStatus, [] { throw ResourceLimit(); }).message, "std::bad_alloc");
    EXPECT_EQ(run_with_status(kDecodeStatus, [] { throw CorruptData("damaged"); }).message, "damaged");
    EXPECT_EQ(run_with_status(kDecodeStatus, [] { throw OperationCancelled(); }).message, "operation cancelled");
}
