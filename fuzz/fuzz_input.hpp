// Shared helpers of the fuzz targets: parameters read from the front of the input,
// and checksum repair so that mutated containers reach the tile decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "crc32.hpp"
#include "work_counters.hpp"

namespace qorv::fuzz {

// Consumes the input from the front; bytes past the end read as zero.
struct FuzzInput {
    const uint8_t* data;
    size_t size;

    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
    double f64() {
        const uint64_t bits = u64();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // The next `count` bytes (fewer at the end of the input).
    std::vector<uint8_t> take(size_t count) {
        count = count < size ? count : size;
        std::vector<uint8_t> out(data, data + count);
        data += count;
        size -= count;
        return out;
    }
    std::vector<uint8_t> rest() { return take(size); }
};

// A failed invariant: abort so that libFuzzer records the input.
inline void require(bool condition) {
    if (!condition) std::abort();
}

// The decoders' budget (docs/robustness.md), checked through the work counters after a
// call that read `input` bytes and produced (or, for a failed call, claimed) `output`
// bytes: payload bytes checksummed at most once each, at most four transformed samples
// per output sample, and allocations within a fixed multiple of input plus output.
constexpr uint64_t kAllocatedPerByte = 256;
inline void require_within_budget(uint64_t input, uint64_t output) {
    const v2::WorkCounts counts = v2::work_counts();
    require(counts.bytes_checksummed <= input);
    require(counts.samples_transformed <= 4 * output);
    require(counts.bytes_allocated <= kAllocatedPerByte * (input + output));
}

// The output a decode of `container` produced, or for a failed one the most it may
// have decoded before failing: the image's size in two-byte samples, up to `limit`.
inline uint64_t claimed_output(const std::vector<uint8_t>& container, const v2::Status& status, uint64_t decoded,
                               uint64_t limit) {
    if (status || container.size() < v2::kHeaderSize) return decoded;
    const unsigned __int128 image = static_cast<unsigned __int128>(v2::read32(container.data() + 8)) *
                                    v2::read32(container.data() + 12) * container[7] * 2;
    return image < limit ? static_cast<uint64_t>(image) : limit;
}

// Rewrites every index entry's checksum to match its payload, when the container
// parses (as an extended one too when `extended`); the tile decoders are otherwise
// unreachable for mutated payloads.
inline void repair_checksums(std::vector<uint8_t>& container, bool extended = false) {
    try {
        const v2::ContainerInfo info = v2::parse_container(container.data(), container.size(), extended);
        const size_t index_start = v2::kHeaderSize + info.metadata.size();
        for (size_t i = 0; i < info.tiles.size(); ++i) {
            const v2::TileRecord& tile = info.tiles[i];
            v2::store32(container.data() + index_start + i * v2::kEntrySize + v2::kEntryChecksumOffset,
                        v2::crc32(container.data() + tile.offset, tile.size));
        }
    } catch (const std::exception&) {
    }
}

}  // namespace qorv::fuzz
