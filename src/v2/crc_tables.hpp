// CRC-32 lookup tables, built at compile time.
#pragma once

#include <array>
#include <cstdint>

namespace qorv::v2 {

struct CrcTable {
    std::array<uint32_t, 256> entries;
};

struct CrcSlices {
    std::array<std::array<uint32_t, 256>, 8> entries;
};

constexpr CrcTable make_crc_table() {
    CrcTable table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        table.entries[i] = crc;
    }
    return table;
}

inline constexpr CrcTable kCrcTable = make_crc_table();

// Row k is row k-1 advanced by one more zero byte.
constexpr CrcSlices make_crc_slices() {
    CrcSlices slices{};
    slices.entries[0] = kCrcTable.entries;
    for (int k = 1; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            const uint32_t previous = slices.entries[k - 1][i];
            slices.entries[k][i] = (previous >> 8) ^ kCrcTable.entries[previous & 0xFF];
        }
    }
    return slices;
}

inline constexpr CrcSlices kCrcSlices = make_crc_slices();

}  // namespace qorv::v2
