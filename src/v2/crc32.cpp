// CRC-32 (reflected polynomial 0xEDB88320, as in zlib and PNG): slicing-by-8 tables,
// and carry-less multiplication folding where the processor has it.
#include "crc32.hpp"
#include "bytes.hpp"
#include "crc_tables.hpp"
#include "simd/simd.hpp"

namespace qorv::v2 {

namespace simd {

uint32_t crc32_table_update(uint32_t crc, const uint8_t* data, size_t size) {
    const auto& s = kCrcSlices.entries;
    while (size >= 8) {
        const uint32_t w0 = crc ^ read32(data);
        const uint32_t w1 = read32(data + 4);
        crc = s[7][w0 & 0xFF] ^ s[6][(w0 >> 8) & 0xFF] ^ s[5][(w0 >> 16) & 0xFF] ^ s[4][w0 >> 24] ^ s[3][w1 & 0xFF] ^
              s[2][(w1 >> 8) & 0xFF] ^ s[1][(w1 >> 16) & 0xFF] ^ s[0][w1 >> 24];
        data += 8;
        size -= 8;
    }
    for (; size > 0; --size, ++data) crc = (crc >> 8) ^ kCrcTable.entries[(crc ^ *data) & 0xFF];
    return crc;
}

uint32_t crc32_table(const uint8_t* data, size_t size) {
    return crc32_table_update(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
}

// No instruction computes this polynomial's CRC directly on x86-64; where carry-less
// multiplication exists, folding gives the table method's values at memory speed.
uint32_t crc32(const uint8_t* data, size_t size) {
    return kernels().crc32_update(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
}

}  // namespace simd

uint32_t crc32(const uint8_t* data, size_t size) {
    return simd::crc32(data, size);
}

}  // namespace qorv::v2
