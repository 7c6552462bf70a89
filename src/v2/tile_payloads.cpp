// Distinct payload ranges of a call and the raw-size bounds of the tile modes.
#include "tile_payloads.hpp"

#include <algorithm>
#include <tuple>

#include "crc32.hpp"
#include "dense.hpp"
#include "status.hpp"
#include "work_counters.hpp"

namespace qorv::v2 {

namespace {

// Bytes per coefficient a wavelet channel may take: a marker and two varints of at
// most ten bytes each (over-long varints decode too).
constexpr uint64_t kMaxCoefficientBytes = 21;
constexpr uint64_t kWaveletHeaderBytes = 10;
constexpr uint64_t kMaxPaletteEntries = 256;

}  // namespace

void check_raw_length(const TileRecord& tile, uint8_t channels, uint8_t bytes_per_sample, uint64_t length) {
    // Every factor is below 2^16 (coefficients: 4 per pixel, padded sides at most twice
    // the tile's), so no product here can wrap.
    const uint64_t pixels = uint64_t{tile.width} * tile.height;
    const uint64_t pixel_bytes = uint64_t{channels} * bytes_per_sample;
    switch (tile.mode) {
        case TileMode::Raw:
            // Only the upper side is tested here and in the other modes: a length below the bound
            // passes.
            if (length > pixels * pixel_bytes) throw CorruptData("invalid raw tile length");
            return;
        case TileMode::Predictive:
            // Each row of each channel may take one byte besides its samples: 3 channels, 4 rows
            // of 5 two-byte samples give 3 * 4 * (1 + 10) = 132.
            if (length > uint64_t{channels} * tile.height * (1 + uint64_t{tile.width} * bytes_per_sample)) {
                throw CorruptData("invalid predictive payload");
            }
            return;
        case TileMode::Palette:
            // Two bytes, up to 256 entries of one whole pixel each, then one byte per pixel: 16 x
            // 16 with 3 one-byte channels gives 2 + 768 + 256 = 1026.
            if (length > 2 + kMaxPaletteEntries * pixel_bytes + pixels) {
                throw CorruptData("invalid palette payload");
            }
            return;
        case TileMode::Wavelet:
            if (length > kWaveletHeaderBytes + channels * (4 + kMaxCoefficientBytes * 4 * pixels)) {
                throw CorruptData("trailing wavelet tile data");
            }
            return;
        case TileMode::Dense:
            if (length > max_dense_payload(tile.width, tile.height, channels)) {
                throw CorruptData("invalid dense payload");
            }
            return;
    }
    throw InternalError("unknown tile mode");  // the parser admits none
}

PayloadRanges::PayloadRanges(const ContainerInfo& container, const std::vector<size_t>& tiles, size_t container_size)
    : range_of_(tiles.size()) {
    std::vector<std::tuple<uint64_t, uint32_t, size_t>> keyed;
    keyed.reserve(tiles.size());
    for (size_t position = 0; position < tiles.size(); ++position) {
        const TileRecord& tile = container.tiles[tiles[position]];
        keyed.emplace_back(tile.offset, tile.size, position);
    }
    // Sorting puts equal (offset, size) pairs next to each other, so comparing neighbours finds
    // the duplicates; the position carried along leads back to the tile. Pairs (0, 10), (10, 5),
    // (0, 10) get ranges 0, 1, 0 and a total of 15.
    std::sort(keyed.begin(), keyed.end());
    size_t distinct = 0;
    uint64_t total = 0;  // at most 2^24 ranges below 2^32 bytes: cannot wrap
    for (size_t i = 0; i < keyed.size(); ++i) {
        if (i == 0 || std::get<0>(keyed[i]) != std::get<0>(keyed[i - 1]) ||
            std::get<1>(keyed[i]) != std::get<1>(keyed[i - 1])) {
            ++distinct;
            total += std::get<1>(keyed[i]);
        }
        // The first entry always counts as distinct, so the subtraction cannot go below zero.
        range_of_[std::get<2>(keyed[i])] = static_cast<uint32_t>(distinct - 1);
    }
    if (total > container_size) throw CorruptData("QORV v2 tile payloads overlap");
    // A once_flag can be neither copied nor moved, so the ranges live in an array allocated once
    // at its final size.
    ranges_ = std::make_unique<Range[]>(distinct);
    range_count_ = distinct;
    for (size_t i = 0, next = 0; i < keyed.size(); ++i) {
        // Fills each range from its first tile in sorted order; later duplicates carry a number
        // already passed and are skipped.
        if (range_of_[std::get<2>(keyed[i])] != next) continue;
        ranges_[next].offset = std::get<0>(keyed[i]);
        ranges_[next].size = std::get<1>(keyed[i]);
        ++next;
    }
}

PayloadSpan PayloadRanges::verify_checksum(size_t position, const uint8_t* data, const TileRecord& tile) {
    Range& range = ranges_[range_of_[position]];
    const uint8_t* stored = data + range.offset;
    // Threads asking for the same range wait here until its fields are written, so they may be
    // read without a lock afterwards. If the work throws, the flag stays unset and the next caller
    // repeats it.
    std::call_once(range.once, [&] {
        range.checksum = crc32(stored, range.size);
        count_checksummed(range.size);
        range.frames = scan_zstd_frames(stored, range.size);
    });
    // Compared per tile, outside the once block, because tiles sharing a range may record
    // different checksums.
    if (range.checksum != tile.checksum) throw CorruptData("QORV v2 tile checksum mismatch");
    return {stored, range.size};
}

PayloadSpan PayloadRanges::verify(size_t position, const uint8_t* data, const TileRecord& tile, uint8_t channels,
                                  uint8_t bytes_per_sample) {
    const PayloadSpan stored = verify_checksum(position, data, tile);
    if (tile.entropy == kEntropyNone) {
        // Without entropy coding the stored bytes are the raw ones, so their size is bounded, not
        // raw_size.
        check_raw_length(tile, channels, bytes_per_sample, stored.size);
        return stored;
    }
    const ZstdFrames& frames = ranges_[range_of_[position]].frames;
    // When the frames' total is not known this test is skipped, and the bounds below still hold
    // raw_size and the span.
    if (frames.declared_known && frames.declared != tile.raw_size) {
        throw CorruptData("invalid zstd tile payload");
    }
    check_raw_length(tile, channels, bytes_per_sample, tile.raw_size);
    const size_t span = frames.end - frames.begin;
    if (span > max_zstd_span(tile.raw_size)) throw CorruptData("invalid zstd tile payload");
    return {stored.data + frames.begin, span};
}

}  // namespace qorv::v2
