// The container as records: one TileRecord per index entry, the header's fields in
// ContainerInfo, and the writer and parser between them and the bytes (container.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format.hpp"

namespace qorv::v2 {

struct TileRecord {
    uint32_t x = 0;  // pixel position, whatever the index stores (see kFlagWideIndex)
    uint32_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    TileMode mode = TileMode::Raw;
    uint8_t entropy = kEntropyNone;
    uint8_t layers = 1;
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t raw_size = 0;
    uint32_t checksum = 0;
    std::vector<uint8_t> payload;
};

struct ContainerInfo {
    uint8_t version = kFormatVersion;  // kExtendedFormatVersion when a tile is Dense or the index wide
    uint8_t flags = 0;
    uint8_t bit_depth = 8;
    uint8_t channels = 1;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t tile_size = 256;
    std::string metadata;
    std::vector<TileRecord> tiles;
};

// Checks the header and every index entry against the grid and the buffer (CorruptData
// otherwise); reads no payload byte. Version 3 containers (and with them Dense tiles)
// only when `extended`; otherwise they are "not a supported QOR2 container".
ContainerInfo parse_container(const uint8_t* data, size_t size, bool extended = false);
// Header (with container.version), metadata, index and payloads in tile order, each
// entry's checksum computed. A tile position the index cannot hold (above kMaxSide, or
// off the grid in a wide index) is an InvalidArgument.
std::vector<uint8_t> write_container(const ContainerInfo& container);

// The bytes before the first payload: header, metadata and index.
uint64_t header_and_index_size(const ContainerInfo& container);
// Where one tile's payload lies in a container being written, and its checksum.
struct PayloadPlacement {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t checksum = 0;
};
// Checks `container` as write_container does (InvalidArgument "invalid QOR2 container",
// std::overflow_error for a payload above kMaxPayloadSize) and places its payloads one
// after another behind the index, in tile order, each with the checksum its record
// holds (TileRecord::checksum, computed by the caller). `total` is the container's size.
std::vector<PayloadPlacement> place_payloads(const ContainerInfo& container, uint64_t& total);
// The header and metadata of `container`, its first kHeaderSize + metadata bytes, at `out`.
void write_header(const ContainerInfo& container, uint8_t* out);
// Index entry `tile` of `container` with its placement, at its place in the container
// that begins at `out`. Positions must fit the index (as they do in a parsed container,
// or one place_payloads accepted).
void write_index_entry(const ContainerInfo& container, size_t tile, const PayloadPlacement& placement, uint8_t* out);
// The header, metadata and index of `container` into `out` (empty), reserved for `total`
// bytes; placements[i] gives tile i's entry its payload's offset, size and checksum.
void write_header_and_index(const ContainerInfo& container, uint64_t total,
                            const std::vector<PayloadPlacement>& placements, std::vector<uint8_t>& out);

// Whether a width x height image at `tile_size` (kMinTileSize to kMaxTileSize) stays
// within the tile-count cap and the column and row numbers of a wide index.
bool grid_fits(uint32_t width, uint32_t height, uint32_t tile_size);
// The smallest power-of-two tile size (kMinTileSize to kMaxTileSize) at which the grid
// fits, or 0 when none does.
uint32_t fitting_tile_size(uint32_t width, uint32_t height);

}  // namespace qorv::v2
