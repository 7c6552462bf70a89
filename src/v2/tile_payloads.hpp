// The payload ranges of the tiles one call touches, and the bounds that keep a tile's
// decoding proportional to its size: distinct ranges are checksummed once and may not
// add up to more than the container, and no tile may claim more raw bytes than its mode
// can produce for its geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "container.hpp"
#include "entropy.hpp"

namespace qorv::v2 {

// Refuses a tile whose raw bytes (`length`: raw_size, or the stored size without entropy
// coding) exceed the largest payload its mode can produce for its geometry, with that
// mode's message for a payload of the wrong size.
void check_raw_length(const TileRecord& tile, uint8_t channels, uint8_t bytes_per_sample, uint64_t length);

// The bytes a tile's decoder reads: its stored range, or for a zstd tile the span of
// its data frames (the skippable frames around them decode to nothing).
struct PayloadSpan {
    const uint8_t* data;
    size_t size;
};

class PayloadRanges {
public:
    // `tiles` are indices into container.tiles. Throws CorruptData "QORV v2 tile
    // payloads overlap" when their distinct (offset, size) ranges add up to more than
    // `container_size`; reads no payload byte.
    PayloadRanges(const ContainerInfo& container, const std::vector<size_t>& tiles, size_t container_size);

    // Checks the tile at `position` of `tiles` against its range's CRC-32, computed once
    // per distinct range whichever thread asks first; returns the stored bytes. Throws
    // CorruptData "QORV v2 tile checksum mismatch".
    PayloadSpan verify_checksum(size_t position, const uint8_t* data, const TileRecord& tile);

    // verify_checksum, then, before anything is allocated for the tile: the sizes a zstd
    // tile's frames declare must add up to its raw_size ("invalid zstd tile payload"),
    // its raw bytes must fit its mode (check_raw_length), and its data frames must span
    // at most max_zstd_span(raw_size). Returns the bytes to decode.
    PayloadSpan verify(size_t position, const uint8_t* data, const TileRecord& tile, uint8_t channels,
                       uint8_t bytes_per_sample);

    size_t range_count() const { return range_count_; }
    // The distinct range of the tile at `position`, 0 .. range_count() - 1.
    uint32_t range_of(size_t position) const { return range_of_[position]; }

private:
    struct Range {
        uint64_t offset = 0;
        uint32_t size = 0;
        std::once_flag once;
        uint32_t checksum = 0;
        ZstdFrames frames;
    };
    std::unique_ptr<Range[]> ranges_;
    size_t range_count_ = 0;
    std::vector<uint32_t> range_of_;  // per position of `tiles`
};

}  // namespace qorv::v2
