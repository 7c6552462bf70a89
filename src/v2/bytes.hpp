// Little-endian fixed-width numbers, varints and floats as stored in containers and payloads.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "status.hpp"

namespace qorv::v2 {

inline void put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

inline void put64(std::vector<uint8_t>& out, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

inline uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// One image sample of `bytes` bytes (1 or 2).
inline uint32_t read_sample(const uint8_t* p, uint8_t bytes) {
    return bytes == 1 ? p[0] : read16(p);
}

// Writes the low `bytes` bytes (1 or 2) of a sample; any other width gets its low byte only.
inline void store_sample(uint8_t* p, uint32_t value, uint8_t bytes) {
    p[0] = static_cast<uint8_t>(value);
    if (bytes == 2) p[1] = static_cast<uint8_t>(value >> 8);
}

// Writes in place, for fields filled in after what follows them and for buffers whose
// size is known before they are filled.
inline void store16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void store32(uint8_t* p, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) *p++ = static_cast<uint8_t>(value >> shift);
}

inline void store64(uint8_t* p, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) *p++ = static_cast<uint8_t>(value >> shift);
}

inline uint64_t read64(const uint8_t* p) {
    return static_cast<uint64_t>(read32(p)) | (static_cast<uint64_t>(read32(p + 4)) << 32);
}

// 7 bits per byte, least significant group first, bit 7 set on every byte but the last;
// at most kMaxVarintBytes bytes, written at `out`. Returns the end of what was written.
constexpr size_t kMaxVarintBytes = 10;

inline uint8_t* write_varint(uint8_t* out, uint64_t value) {
    while (value > 0x7F) {
        *out++ = static_cast<uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<uint8_t>(value);
    return out;
}

inline void append_varint(std::vector<uint8_t>& output, uint64_t value) {
    uint8_t bytes[kMaxVarintBytes];
    output.insert(output.end(), bytes, write_varint(bytes, value));
}

// Reads one varint at data[position], never at or past data[size]. Of a tenth byte
// only bit 0 fits into 64 bits; its other low bits are ignored.
inline uint64_t read_varint(const uint8_t* data, size_t size, size_t& position) {
    uint64_t value = 0;
    unsigned shift = 0;
    for (int i = 0; i < 10; ++i) {
        if (position >= size) throw CorruptData("truncated coefficient varint");
        const uint8_t byte = data[position++];
        if (i < 9) {
            value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if (byte < 0x80) return value;
            shift += 7;
        } else {
            if (byte >= 0x80) throw CorruptData("oversized coefficient varint");
            return value | (static_cast<uint64_t>(byte) << 63);
        }
    }
    return value;  // not reached: the tenth byte always returns or throws
}

inline void append_float(std::vector<uint8_t>& output, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put32(output, bits);
}

inline float read_float(const uint8_t* input) {
    const uint32_t bits = read32(input);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace qorv::v2
