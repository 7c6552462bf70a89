// The QOR2 container: a 26-byte header, a free metadata block, one 32-byte index
// entry per tile and the tile payloads behind the index. Field offsets and limits are
// named in format.hpp; docs/format.md has the byte tables.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "bytes.hpp"
#include "container.hpp"
#include "crc32.hpp"
#include "status.hpp"

namespace qorv::v2 {

namespace {

// Smallest decompression bound of a tile, whatever its geometry.
constexpr uint64_t kMinRawBound = 1048576;

// Shared by place_payloads and parse_container, so writing and reading hold to the same limits.
// Both evaluate it first in an || chain, because the tests after it divide by tile_size.
bool valid_properties(uint8_t bit_depth, uint8_t channels, uint32_t width, uint32_t height, uint16_t tile_size) {
    return width != 0 && height != 0 && channels >= kMinChannels && channels <= kMaxChannels &&
           valid_bit_depth(bit_depth) && tile_size >= kMinTileSize && tile_size <= kMaxTileSize;
}

// Division rounded up, so a partial last tile counts as a cell: a length of 600 with tiles of 256
// gives 855 / 256 = 3. The sum is taken in 64 bits because a length near 2^32 would wrap in 32.
uint64_t grid_cells(uint32_t length, uint16_t tile_size) {
    return (static_cast<uint64_t>(length) + tile_size - 1) / tile_size;
}

// Largest raw_size a tile may claim: 64 bytes per sample, at least 1 MiB. This caps
// what a tile's decompression may allocate.
uint64_t max_raw_size(uint8_t bit_depth, uint8_t channels, uint16_t width, uint16_t height) {
    // The integer division gives 1 for 8 and 10 bits and 2 for 16, so the factor is 2 for each of
    // them. A 256 x 256 tile of 4 channels may thus claim 64 * 4 * 65536 = 16777216 bytes, while a
    // 64 x 64 tile of 3 channels comes to 786432 and is raised to the minimum. The factor's type
    // keeps the whole product in 64 bits.
    const uint64_t factor = std::max<uint64_t>(bit_depth / 8, 2);
    return std::max<uint64_t>(kMinRawBound, 32 * factor * channels * width * height);
}

// Checks one index entry (its mode byte aside) against the image and the buffer; true
// when it is sound.
bool valid_entry(const ContainerInfo& info, const TileRecord& t, uint64_t data_start, uint64_t size,
                 std::unordered_set<uint64_t>& seen) {
    if (t.width == 0 || t.height == 0 || t.entropy > 1 || t.layers != 1) return false;
    // The sums cannot wrap: the parser builds a position from a 16-bit number times at most a
    // 16-bit tile size, and 65535 * 65535 + 65535 is still below 2^32.
    if (static_cast<uint32_t>(t.x) + t.width > info.width || static_cast<uint32_t>(t.y) + t.height > info.height) {
        return false;
    }
    if (t.x % info.tile_size != 0 || t.y % info.tile_size != 0) return false;
    // Only the last column and row may be smaller than tile_size: an image 600 wide with tiles of
    // 256 needs widths 256, 256 and 88. The subtractions rely on the bounds check above.
    if (t.width != std::min<uint32_t>(info.tile_size, info.width - t.x) ||
        t.height != std::min<uint32_t>(info.tile_size, info.height - t.y)) {
        return false;
    }
    // Refuses a second tile at the same position. Together with the grid alignment and the tile
    // count parse_container demands, this means the accepted tiles cover each pixel exactly once.
    if (!seen.insert((static_cast<uint64_t>(t.y) << 32) | t.x).second) return false;
    // offset <= size first, so that size - offset cannot wrap.
    if (t.offset > size || t.offset < data_start) return false;
    if (size - t.offset < t.size) return false;
    return t.raw_size <= max_raw_size(info.bit_depth, info.channels, t.width, t.height);
}

// Whether every tile position fits the index's two-byte fields: a pixel position up to
// kMaxSide, or in a wide index a multiple of the tile size whose column (row) number
// does.
bool positions_fit(const ContainerInfo& container) {
    // The layout depends on version and flags together, so both must be final before the positions
    // are checked or written.
    const bool wide = wide_index(container.version, container.flags);
    const auto fits = [&](uint32_t position) {
        if (!wide) return position <= kMaxSide;
        return position % container.tile_size == 0 && position / container.tile_size < kMaxWideGridCells;
    };
    return std::all_of(container.tiles.begin(), container.tiles.end(),
                       [&](const TileRecord& tile) { return fits(tile.x) && fits(tile.y); });
}

}  // namespace

// Also the offset of the first payload, since place_payloads starts counting from here.
uint64_t header_and_index_size(const ContainerInfo& container) {
    return kHeaderSize + container.metadata.size() + kEntrySize * container.tiles.size();
}

// Checks nothing itself: the narrowing of the metadata size and tile count to 32 bits relies on
// the limits place_payloads enforces. `out` needs room for the header and the metadata.
void write_header(const ContainerInfo& container, uint8_t* out) {
    std::memcpy(out, kMagic, sizeof kMagic);
    out[kHeaderVersionOffset] = container.version;
    out[kHeaderFlagsOffset] = container.flags;
    out[kHeaderBitDepthOffset] = container.bit_depth;
    out[kHeaderChannelsOffset] = container.channels;
    store32(out + kHeaderWidthOffset, container.width);
    store32(out + kHeaderHeightOffset, container.height);
    store16(out + kHeaderTileSizeOffset, container.tile_size);
    store32(out + kHeaderMetadataSizeOffset, static_cast<uint32_t>(container.metadata.size()));
    store32(out + kHeaderTileCountOffset, static_cast<uint32_t>(container.tiles.size()));
    std::memcpy(out + kHeaderSize, container.metadata.data(), container.metadata.size());
}

// `out` is the start of the container, not of the entry. Each call touches only its own tile's
// entry, so entries can be written in any order. Offset, size and checksum come from the placement
// and the other fields from the record, whose payload is not looked at.
void write_index_entry(const ContainerInfo& container, size_t tile, const PayloadPlacement& placement, uint8_t* out) {
    const TileRecord& record = container.tiles[tile];
    uint8_t* entry = out + kHeaderSize + container.metadata.size() + kEntrySize * tile;
    // A wide index stores cell numbers: with tiles of 256, x = 512 is stored as 2, and
    // parse_container multiplies it back.
    const bool wide = wide_index(container.version, container.flags);
    // positions_fit (or the parser) has made sure that each fits in two bytes.
    store16(entry + kEntryXOffset, static_cast<uint16_t>(wide ? record.x / container.tile_size : record.x));
    store16(entry + kEntryYOffset, static_cast<uint16_t>(wide ? record.y / container.tile_size : record.y));
    store16(entry + kEntryWidthOffset, record.width);
    store16(entry + kEntryHeightOffset, record.height);
    entry[kEntryModeOffset] = static_cast<uint8_t>(record.mode);
    entry[kEntryEntropyOffset] = record.entropy;
    entry[kEntryLayersOffset] = record.layers;
    // Written explicitly so that the entry does not depend on what the buffer held before;
    // parse_container does not read this byte.
    entry[kEntryReservedOffset] = 0;
    store64(entry + kEntryOffsetOffset, placement.offset);
    store32(entry + kEntrySizeOffset, placement.size);
    store32(entry + kEntryRawSizeOffset, record.raw_size);
    store32(entry + kEntryChecksumOffset, placement.checksum);
}

// `placements` must hold one element per tile, in tile order. Capacity is reserved for the whole
// container but the size stops at the end of the index, so the caller can append payloads without
// a reallocation.
void write_header_and_index(const ContainerInfo& container, uint64_t total,
                            const std::vector<PayloadPlacement>& placements, std::vector<uint8_t>& out) {
    out.reserve(total);
    out.resize(header_and_index_size(container));
    write_header(container, out.data());
    for (size_t i = 0; i < container.tiles.size(); ++i) write_index_entry(container, i, placements[i], out.data());
}

// Validates the container, then lays the payloads end to end in tile order. With 10 bytes of
// metadata and two tiles the first payload starts at 26 + 10 + 64 = 100; if it has 40 bytes, the
// second starts at 140. `total` is set only on success.
std::vector<PayloadPlacement> place_payloads(const ContainerInfo& container, uint64_t& total) {
    if ((container.version != kFormatVersion && container.version != kExtendedFormatVersion) ||
        !valid_properties(container.bit_depth, container.channels, container.width, container.height,
                          container.tile_size) ||
        container.metadata.size() > kMaxMetadataSize || container.tiles.size() > kMaxTiles ||
        !positions_fit(container)) {
        throw InvalidArgument("invalid QOR2 container");
    }
    // Bounded by 2^24 tiles of less than 2^32 bytes each: no 64-bit sum can wrap.
    std::vector<PayloadPlacement> placements;
    placements.reserve(container.tiles.size());
    uint64_t offset = header_and_index_size(container);
    for (const TileRecord& tile : container.tiles) {
        // Must come before the size is narrowed to 32 bits below.
        if (tile.payload.size() > kMaxPayloadSize) throw std::overflow_error("tile payload too large");
        placements.push_back({offset, static_cast<uint32_t>(tile.payload.size()), tile.checksum});
        offset += tile.payload.size();
    }
    total = offset;
    return placements;
}

// The checksums have to be filled in before the index is written, as the index carries them. They
// are computed here from the payloads, replacing the records' own values that place_payloads
// copied.
std::vector<uint8_t> write_container(const ContainerInfo& container) {
    uint64_t total = 0;
    std::vector<PayloadPlacement> placements = place_payloads(container, total);
    for (size_t i = 0; i < placements.size(); ++i) {
        const std::vector<uint8_t>& payload = container.tiles[i].payload;
        placements[i].checksum = crc32(payload.data(), payload.size());
    }
    std::vector<uint8_t> out;
    write_header_and_index(container, total, placements, out);
    // Appending in tile order puts each payload at the offset place_payloads gave it, because
    // `out` ends exactly where the index does.
    for (const TileRecord& tile : container.tiles) out.insert(out.end(), tile.payload.begin(), tile.payload.end());
    return out;
}

// Reads the header and index only: each record gets its payload's offset and size, while its
// payload vector stays empty and its checksum is not compared with the stored bytes. Any violation
// throws CorruptData.
ContainerInfo parse_container(const uint8_t* data, size_t size, bool extended) {
    // The size test has to precede the reads of the magic and the version byte.
    if (data == nullptr || size < kHeaderSize || std::memcmp(data, kMagic, sizeof kMagic) != 0 ||
        (data[kHeaderVersionOffset] != kFormatVersion &&
         !(extended && data[kHeaderVersionOffset] == kExtendedFormatVersion))) {
        throw CorruptData("not a supported QOR2 container");
    }
    ContainerInfo info;
    info.version = data[kHeaderVersionOffset];
    info.flags = data[kHeaderFlagsOffset];
    info.bit_depth = data[kHeaderBitDepthOffset];
    info.channels = data[kHeaderChannelsOffset];
    info.width = read32(data + kHeaderWidthOffset);
    info.height = read32(data + kHeaderHeightOffset);
    info.tile_size = read16(data + kHeaderTileSizeOffset);
    const uint64_t metadata_size = read32(data + kHeaderMetadataSizeOffset);
    const uint64_t count = read32(data + kHeaderTileCountOffset);
    const bool wide = wide_index(info.version, info.flags);
    if (!valid_properties(info.bit_depth, info.channels, info.width, info.height, info.tile_size) ||
        metadata_size > kMaxMetadataSize || count > kMaxTiles ||
        (wide && (grid_cells(info.width, info.tile_size) > kMaxWideGridCells ||
                  grid_cells(info.height, info.tile_size) > kMaxWideGridCells))) {
        throw CorruptData("invalid QOR2 properties");
    }
    // A wide index names grid cells; the checks below hold every entry to its cell's
    // pixel position as they hold a narrow one.
    const uint32_t position_unit = wide ? info.tile_size : 1;

    const uint64_t index_start = kHeaderSize + metadata_size;
    const uint64_t data_start = index_start + kEntrySize * count;
    // Every read in the entry loop depends on this check; the sums above are 64-bit, so a large
    // count cannot wrap past it.
    if (size < data_start) throw CorruptData("truncated QOR2 index");

    // Both allocations are bounded by the buffer the caller already holds.
    info.metadata.assign(reinterpret_cast<const char*>(data + kHeaderSize), metadata_size);
    info.tiles.reserve(count);
    // A 600 x 300 image with tiles of 256 needs exactly 3 * 2 = 6 entries.
    if (count != grid_cells(info.width, info.tile_size) * grid_cells(info.height, info.tile_size)) {
        throw CorruptData("QOR2 tile count mismatch");
    }

    std::unordered_set<uint64_t> seen;
    seen.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + index_start + i * kEntrySize;
        TileRecord tile;
        tile.x = read16(entry + kEntryXOffset) * position_unit;
        tile.y = read16(entry + kEntryYOffset) * position_unit;
        tile.width = read16(entry + kEntryWidthOffset);
        tile.height = read16(entry + kEntryHeightOffset);
        const uint8_t mode = entry[kEntryModeOffset];
        tile.mode = static_cast<TileMode>(mode);
        tile.entropy = entry[kEntryEntropyOffset];
        tile.layers = entry[kEntryLayersOffset];
        tile.offset = read64(entry + kEntryOffsetOffset);
        tile.size = read32(entry + kEntrySizeOffset);
        tile.raw_size = read32(entry + kEntryRawSizeOffset);
        tile.checksum = read32(entry + kEntryChecksumOffset);
        // The raw mode byte is judged against the container's version, so a mode may be accepted
        // in one version and refused in another.
        if (!known_tile_mode(mode, info.version) || !valid_entry(info, tile, data_start, size, seen)) {
            throw CorruptData("invalid QOR2 tile entry");
        }
        info.tiles.push_back(std::move(tile));
    }
    return info;
}

// The range test comes before the casts to 16 bits, which would otherwise turn 65792 into 256. A
// zero side counts as zero cells and passes.
bool grid_fits(uint32_t width, uint32_t height, uint32_t tile_size) {
    if (tile_size < kMinTileSize || tile_size > kMaxTileSize) return false;
    const uint64_t columns = grid_cells(width, static_cast<uint16_t>(tile_size));
    const uint64_t rows = grid_cells(height, static_cast<uint16_t>(tile_size));
    return columns <= kMaxWideGridCells && rows <= kMaxWideGridCells && columns * rows <= kMaxTiles;
}

// Tries kMinTileSize and its doublings in rising order, so the result is the smallest of those
// that fits, or 0 when none does.
uint32_t fitting_tile_size(uint32_t width, uint32_t height) {
    for (uint32_t size = kMinTileSize; size <= kMaxTileSize; size *= 2) {
        if (grid_fits(width, height, size)) return size;
    }
    return 0;
}

}  // namespace qorv::v2
