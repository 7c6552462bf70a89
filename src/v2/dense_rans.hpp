// The Dense codec's entropy coder: the raw bits that follow a token, and the
// interleaved rANS states over one shared stream of 16-bit words.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.hpp"
#include "dense_tables.hpp"
#include "format.hpp"
#include "uninitialized.hpp"

namespace qorv::v2::dense {

// ---- raw bits ----------------------------------------------------------------

// Writes bits least significant first into a buffer sized for `max_bits`, four bytes at a
// time. Each put carries at most 31 bits.
class BitWriter {
public:
    BitWriter(UninitializedBytes& bytes, uint64_t max_bits) : bytes_(bytes) { bytes_.resize((max_bits + 7) / 8 + 8); }
    void put(uint32_t value, uint32_t count) {
        acc_ |= static_cast<uint64_t>(value) << filled_;
        filled_ += count;
        if (filled_ >= 32) {
            store32(bytes_.data() + size_, static_cast<uint32_t>(acc_));
            size_ += 4;
            acc_ >>= 32;
            filled_ -= 32;
        }
    }
    // Bytes that hold the bits written so far.
    size_t size() const { return size_ + (filled_ + 7) / 8; }
    // The bits written, as whole bytes at the front of the buffer: their count.
    size_t finish() {
        for (; filled_ > 0; filled_ -= std::min<uint32_t>(filled_, 8)) {
            bytes_[size_++] = static_cast<uint8_t>(acc_);
            acc_ >>= 8;
        }
        return size_;
    }

private:
    UninitializedBytes& bytes_;
    size_t size_ = 0;
    uint64_t acc_ = 0;
    uint32_t filled_ = 0;
};

// Reads bits least significant first, from a bit position: a value is one unaligned
// load, a shift and a mask, so the only chain from one value to the next is the
// position. Past the end it reads zeros, and finish() refuses a stream that was read past
// its end or not read to its last byte. Reads of up to 15 bits, the longest a token
// carries.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Whether `count` values of up to 15 bits can be read by get_in_room: their bytes and
    // the three after them lie inside the stream.
    bool room(size_t count) const { return (bit_ + 15 * uint64_t{count}) / 8 + 4 <= size_; }
    uint32_t get_in_room(uint32_t count) {
        const uint32_t value = (read32(data_ + (bit_ >> 3)) >> (bit_ & 7)) & ((1u << count) - 1);
        bit_ += count;
        return value;
    }
    uint32_t get(uint32_t count) {
        uint32_t word = 0;
        for (uint64_t i = 0, byte = bit_ >> 3; i < 3; ++i, ++byte) {
            if (byte < size_) word |= uint32_t{data_[byte]} << (8 * i);
        }
        const uint32_t value = (word >> (bit_ & 7)) & ((1u << count) - 1);
        bit_ += count;
        return value;
    }
    void finish() const {
        if ((bit_ + 7) / 8 != size_) corrupt();
    }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t bit_ = 0;
};

// ---- rANS --------------------------------------------------------------------

// Decodes a token and renormalises without a data-dependent branch. Checked, a stream
// that runs out sets `overrun` (the caller refuses the payload) and reads zeros from then
// on; unchecked, the caller has made sure that a word is left for every symbol.
template <bool Checked, bool Mapped>
inline uint32_t decode_symbol(const DecodeTable& table, uint32_t& state, const uint8_t*& pos, const uint8_t* end,
                              uint32_t& overrun) {
    const uint32_t slot = state & kSlotMask;
    const uint32_t token = token_of_slot<Mapped>(table, slot);
    const uint32_t start = table.start[token];
    state = (table.start[token + 1] - start) * (state >> kDenseTableBits) + slot - start;
    uint32_t take = static_cast<uint32_t>(state < kDenseStateLow);
    uint32_t word;
    if constexpr (Checked) {
        const uint32_t available = end - pos >= 2;
        word = available != 0 ? read16(pos) : 0;
        overrun |= take & (available ^ 1);
        take &= available;
    } else {
        word = read16(pos);
    }
    state = (state << (16 * take)) | (word & (0u - take));
    pos += 2 * take;
    return token;
}

// The payload's fixed part: max_error and the channel plans.
// The interleaved rANS states, the one of the next sample first, and the stream.
struct StreamState {
    std::array<uint32_t, kDenseStreams> states;
    const uint8_t* pos;
    const uint8_t* end;
};

// Per table and token: its frequency, the start of its slots and the frequency's
// reciprocal, 2^44 / freq rounded up. States reaching the division are below
// freq x 2^20 (renormalised), so state x freq < 2^44 and state x reciprocal / 2^44
// rounded down is the exact quotient.
struct EncodeSymbol {
    uint64_t reciprocal = 0;
    uint32_t freq = 0;
    uint32_t start = 0;
};
using EncodeTable = std::array<EncodeSymbol, kDenseAlphabet>;

// The encoding table of `freq`.
EncodeTable encode_table(const std::array<uint16_t, kDenseAlphabet>& freq);

// Appends the rANS stream of symbols 0 .. count - 1 (symbol i: token tokens[i] under
// coder[tables[i]]) to `out`: its size as u32, then the states and words in the order a
// decoder reads them. `reversed` is working space.
void encode_rans(const std::vector<EncodeTable>& coder, const uint16_t* tables, const uint8_t* tokens, size_t count,
                 UninitializedBytes& reversed, std::vector<uint8_t>& out);

}  // namespace qorv::v2::dense
