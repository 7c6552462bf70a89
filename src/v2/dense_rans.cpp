// The Dense codec's rANS encoder (dense_rans.hpp).
#include "dense_rans.hpp"

namespace qorv::v2::dense {

namespace {

constexpr unsigned kReciprocalBits = 44;

}  // namespace

// Each token's start is the sum of the frequencies before it, the slot layout decode_symbol
// undoes; a zero frequency gets reciprocal 0, which avoids dividing by zero.
EncodeTable encode_table(const std::array<uint16_t, kDenseAlphabet>& freq) {
    EncodeTable table;
    uint32_t sum = 0;
    for (uint32_t token = 0; token < kDenseAlphabet; ++token) {
        const uint32_t f = freq[token];
        table[token] = {f == 0 ? 0 : ((uint64_t{1} << kReciprocalBits) + f - 1) / f, f, sum};
        sum += f;
    }
    return table;
}

void encode_rans(const std::vector<EncodeTable>& coder, const uint16_t* tables, const uint8_t* tokens, size_t count,
                 UninitializedBytes& reversed, std::vector<uint8_t>& out) {
    // rANS runs backwards over the symbols; the stream is built reversed, then turned.
    // Each step stores a word in place and keeps it only when the state renormalises.
    __extension__ using Product = unsigned __int128;
    // At most one word per symbol, plus four bytes per final state.
    reversed.resize(2 * count + 4 * kDenseStreams);
    size_t written = 0;
    const auto encode_symbol = [&](uint32_t& s, size_t i) {
        const EncodeSymbol& code = coder[tables[i]][tokens[i]];
        // Compared in 64 bits because a frequency filling the whole table shifts to 2^32; such a
        // symbol never renormalises.
        const uint32_t take = uint64_t{s} >= (uint64_t{code.freq} << (32 - kDenseTableBits)) ? 1 : 0;
        // High byte first, so that the final reversal puts the low byte first.
        reversed[written] = static_cast<uint8_t>(s >> 8);
        reversed[written + 1] = static_cast<uint8_t>(s);
        written += 2 * take;
        s >>= 16 * take;
        const uint32_t q = static_cast<uint32_t>((Product{s} * code.reciprocal) >> kReciprocalBits);
        // Quotient above the table bits, remainder plus start below: with 12 table bits, s =
        // 100000, freq 3 and start 5 give 33333 * 4096 + 1 + 5, whose slot 6 lies in 5..7.
        s = (q << kDenseTableBits) + (s - q * code.freq) + code.start;
    };
    std::array<uint32_t, kDenseStreams> state;
    state.fill(kDenseStateLow);
    for (size_t i = count; i-- > 0;) encode_symbol(state[i % kDenseStreams], i);
    // Last state first, high byte first: reversed, state 0 leads the stream.
    for (unsigned j = kDenseStreams; j-- > 0;) {
        for (int b = 3; b >= 0; --b) reversed[written++] = static_cast<uint8_t>(state[j] >> (8 * b));
    }
    reversed.resize(written);
    put32(out, static_cast<uint32_t>(reversed.size()));
    out.insert(out.end(), reversed.rbegin(), reversed.rend());
}

}  // namespace qorv::v2::dense
