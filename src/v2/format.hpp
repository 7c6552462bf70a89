// The numbers that define a QOR2 container on disk: magic, version, fixed sizes, field
// offsets, flag bits and every limit. docs/format.md describes the layout in full; the
// package's qorv/_format.py restates these values and a test holds the two together.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorv::v2 {

// Header: 26 fixed bytes, then metadata_size bytes of metadata, then the index.
constexpr uint8_t kMagic[4] = {'Q', 'O', 'R', '2'};
constexpr uint8_t kFormatVersion = 2;
// Containers holding a tile of a mode that older readers cannot decode (TileMode::Dense)
// or a wide index (kFlagWideIndex) carry this version instead; a reader that does not know the extension refuses them
// as it refuses any unknown version.
constexpr uint8_t kExtendedFormatVersion = 3;
constexpr size_t kHeaderSize = 26;
constexpr size_t kHeaderVersionOffset = 4;
constexpr size_t kHeaderFlagsOffset = 5;
constexpr size_t kHeaderBitDepthOffset = 6;
constexpr size_t kHeaderChannelsOffset = 7;
constexpr size_t kHeaderWidthOffset = 8;          // u32
constexpr size_t kHeaderHeightOffset = 12;        // u32
constexpr size_t kHeaderTileSizeOffset = 16;      // u16
constexpr size_t kHeaderMetadataSizeOffset = 18;  // u32
constexpr size_t kHeaderTileCountOffset = 22;     // u32

// Header flag bits.
constexpr uint8_t kFlagLossless = 1;
constexpr uint8_t kFlagColorDecorrelated = 2;
// A records block (docs/format.md) follows the payloads, found through its trailer at the
// file's end; the decoder reads around it.
constexpr uint8_t kFlagRecords = 4;
// Wide index, in version 3 only (a version 2 reader never looks at the bit): each
// entry's x and y fields hold the tile's grid column and row instead of its pixel
// position, so that sides above kMaxSide stay addressable in two bytes. The encoder
// sets it exactly when the width or the height exceeds kMaxSide.
constexpr uint8_t kFlagWideIndex = 8;

// Index: one 32-byte entry per tile, in grid order or any other.
constexpr size_t kEntrySize = 32;
constexpr size_t kEntryXOffset = 0;       // u16 (grid column in a wide index)
constexpr size_t kEntryYOffset = 2;       // u16 (grid row in a wide index)
constexpr size_t kEntryWidthOffset = 4;   // u16
constexpr size_t kEntryHeightOffset = 6;  // u16
constexpr size_t kEntryModeOffset = 8;
constexpr size_t kEntryEntropyOffset = 9;
constexpr size_t kEntryLayersOffset = 10;
constexpr size_t kEntryReservedOffset = 11;  // written 0
constexpr size_t kEntryOffsetOffset = 12;    // u64
constexpr size_t kEntrySizeOffset = 20;      // u32
constexpr size_t kEntryRawSizeOffset = 24;   // u32
constexpr size_t kEntryChecksumOffset = 28;  // u32

// Entry mode byte: how a tile's pixels are coded.
enum class TileMode : uint8_t { Raw = 0, Predictive = 1, Palette = 2, Wavelet = 3, Dense = 4 };

// Whether a mode byte names a mode a container of `version` may hold; the parser
// refuses any other. Dense tiles live only in extended (version 3) containers.
constexpr bool known_tile_mode(uint8_t byte, uint8_t version = kFormatVersion) {
    switch (static_cast<TileMode>(byte)) {
        case TileMode::Raw:
        case TileMode::Predictive:
        case TileMode::Palette:
        case TileMode::Wavelet: return true;
        case TileMode::Dense: return version == kExtendedFormatVersion;
    }
    return false;
}

// Entry entropy byte: the payload is stored as is, or as Zstandard frames.
constexpr uint8_t kEntropyNone = 0;
constexpr uint8_t kEntropyZstd = 1;

// Image properties.
constexpr uint8_t kMinChannels = 1;
constexpr uint8_t kMaxChannels = 16;
constexpr uint16_t kMinTileSize = 16;
constexpr uint16_t kMaxTileSize = 256;
constexpr uint32_t kMaxSide = 65535;  // widest and tallest image of a version 2 container
// Most grid columns (and rows) of a wide index: column and row numbers 0..65535.
constexpr uint32_t kMaxWideGridCells = 65536;

// Whether a container's entries hold grid cells rather than pixel positions.
constexpr bool wide_index(uint8_t version, uint8_t flags) {
    return version == kExtendedFormatVersion && (flags & kFlagWideIndex) != 0;
}

constexpr bool valid_bit_depth(unsigned bit_depth) {
    return bit_depth == 8 || bit_depth == 10 || bit_depth == 16;
}

// Bounds the parser holds every container to.
constexpr uint64_t kMaxMetadataSize = 16777216;
constexpr uint64_t kMaxTiles = 16777216;
constexpr uint64_t kMaxPayloadSize = 4294967295u;

// Most pixel bytes one decode call returns (1 GiB); larger images are read by regions.
constexpr uint64_t kMaxOutputBytes = 1ull << 30;

// Most decomposition levels of a wavelet tile.
constexpr unsigned kMaxWaveletLevels = 8;

// Dense tiles (mode 4, dense_encode.cpp, dense_decode.cpp): context-modelled residuals under static rANS tables.
constexpr size_t kDenseHeaderSize = 3;      // u16 max_error, u8 effort, then one byte per channel
constexpr uint8_t kDenseFastestEffort = 1;  // efforts 1..3: 1 the fixed model (MED, no reference)
constexpr uint8_t kDenseDefaultEffort = 2;
constexpr uint8_t kDenseLargestEffort = 3;
constexpr size_t kDenseEffortOffset = 2;         // the effort's byte in a payload
constexpr uint8_t kDensePredictors = 7;          // predictor kinds 0..6 (low three bits)
constexpr unsigned kDenseReferenceShift = 4;     // reference channel + 1 in the high four bits
constexpr uint8_t kDenseChannelReserved = 0x08;  // must be clear
constexpr uint32_t kDenseActivityContexts = 24;  // contexts of the residual activity in the rows above
constexpr uint32_t kDenseFirstRowContext = 24;   // the context of a tile's first row
constexpr uint32_t kDenseContexts = 25;          // residual contexts per channel
constexpr uint8_t kDenseTableCopy = 0xFF;        // a table's count byte: the previous context's table
constexpr uint32_t kDenseDirectTokens = 16;      // values below are their own token
constexpr unsigned kDenseDirectBits = 4;         // log2 of kDenseDirectTokens
constexpr uint32_t kDenseAlphabet = 40;          // tokens 0..39: values below 2^16
constexpr unsigned kDenseTableBits = 12;         // frequencies of a table add up to 2^12
constexpr uint32_t kDenseStateLow = 1u << 16;    // rANS states live in [2^16, 2^32)
constexpr unsigned kDenseStreams = 4;            // interleaved rANS states

}  // namespace qorv::v2
