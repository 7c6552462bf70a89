// The entropy stage: one Zstandard frame per non-raw tile payload (entropy.cpp, the
// only file that talks to the Zstandard library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search_preset.hpp"
#include "uninitialized.hpp"

namespace qorv::v2 {

std::vector<uint8_t> compress_zstd(const std::vector<uint8_t>& input, SearchPreset preset);
// Exactly `expected` bytes, or CorruptData.
std::vector<uint8_t> decompress_zstd(const uint8_t* input, size_t size, size_t expected);
// The same into `output`, resized to `expected` bytes that only the library writes (a
// buffer kept from tile to tile is neither cleared nor allocated again).
void decompress_zstd_into(const uint8_t* input, size_t size, size_t expected, UninitializedBytes& output);
// The version of the library actually linked.
const char* zstd_version_string();

// What the frames of a zstd tile payload hold, from one walk over their headers.
struct ZstdFrames {
    size_t begin = 0;             // first byte of the first data (not skippable) frame
    size_t end = 0;               // one past the last data frame
    uint64_t declared = 0;        // sum of the content sizes the data frames declare
    bool declared_known = false;  // every data frame declares its content size
};

// The whole payload (begin 0, end size, nothing declared) when it is not a sequence of
// whole frames or holds no data frame; decompression then reports what is wrong.
ZstdFrames scan_zstd_frames(const uint8_t* data, size_t size);

// The largest data-frame span a zstd tile of `raw_size` bytes may hold.
uint64_t max_zstd_span(uint64_t raw_size);

}  // namespace qorv::v2
