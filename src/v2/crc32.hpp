// CRC-32 of a byte range, the checksum of every tile payload (crc32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorv::v2 {

uint32_t crc32(const uint8_t* data, size_t size);

}  // namespace qorv::v2
