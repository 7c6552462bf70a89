// The Dense codec's rANS tables: how a table's weights are stored, normalised to
// frequencies adding up to 2^kDenseTableBits, shared between neighbouring contexts by
// the encoder, and read into decoding tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format.hpp"
#include "status.hpp"

namespace qorv::v2::dense {

constexpr uint32_t kTableTotal = 1u << kDenseTableBits;
constexpr uint32_t kSlotMask = kTableTotal - 1;
constexpr unsigned kBucketShift = 4;  // the decoder's symbol search starts from slot >> 4
constexpr uint32_t kBuckets = kTableTotal >> kBucketShift;

[[noreturn]] inline void corrupt() {
    throw CorruptData("invalid dense payload");
}

// Frequencies adding up to kTableTotal, every counted token at least 1; all zero when
// nothing was counted.
std::array<uint16_t, kDenseAlphabet> normalise(const std::array<uint32_t, kDenseAlphabet>& counts);

// Writes the table of `counts` (its count byte and weight codes) to `out`; returns the
// frequencies both sides derive from it.
std::array<uint16_t, kDenseAlphabet> write_table(const std::array<uint32_t, kDenseAlphabet>& counts,
                                                 std::vector<uint8_t>& out);

// Which contexts of one channel (counts[0 .. kDenseContexts)) share the table of the
// context before them: a context joins the run of tables before it when coding both
// with one table, written once, costs less than apart. `merged` receives each run's
// summed counts at the run's first context.
std::array<bool, kDenseContexts> share_tables(const std::array<uint32_t, kDenseAlphabet>* counts,
                                              std::array<uint32_t, kDenseAlphabet>* merged);

// The most bytes the tables of `channels` channels take.
uint64_t table_bytes_bound(uint8_t channels);

// A decoding table: cumulative frequencies, per bucket of 16 slots the token a search
// starts from, and, when the tile is large enough to pay for it, a map of every slot to
// its token (4 KiB).
struct DecodeTable {
    std::array<uint16_t, kDenseAlphabet + 1> start{};
    std::array<uint8_t, kBuckets> first{};
    uint8_t* token_of = nullptr;
};

// A present table (count 1..40) at data[pos]; pos moves past it. `map`, when not null,

// A present table (count 1..40) at data[pos]; pos moves past it. `map`, when not null,
// is the table's slot map to fill.
void read_table(const uint8_t* data, size_t size, size_t& pos, DecodeTable& table, uint8_t* map);

// The token of a slot: from the table's map, or searched from the slot's bucket.
template <bool Mapped>
inline uint32_t token_of_slot(const DecodeTable& table, uint32_t slot) {
    if constexpr (Mapped) {
        return table.token_of[slot];
    } else {
        uint32_t token = table.first[slot >> kBucketShift];
        while (slot >= table.start[token + 1]) ++token;
        return token;
    }
}

}  // namespace qorv::v2::dense
