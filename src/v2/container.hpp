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
    uint16_t x = 0;
    uint16_t y = 0;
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
    uint8_t version = kFormatVersion;  // kExtendedFormatVersion when a tile is Dense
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
// entry's checksum computed.
std::vector<uint8_t> write_container(const ContainerInfo& container);

}  // namespace qorv::v2
