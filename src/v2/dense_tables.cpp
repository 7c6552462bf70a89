// The Dense codec's rANS tables (dense_tables.hpp).
#include "dense_tables.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qorv::v2::dense {

std::array<uint16_t, kDenseAlphabet> normalise(const std::array<uint32_t, kDenseAlphabet>& counts) {
    std::array<uint16_t, kDenseAlphabet> freq{};
    uint64_t total = 0;
    for (const uint32_t c : counts) total += c;
    if (total == 0) return freq;
    uint32_t sum = 0;
    for (uint32_t t = 0; t < kDenseAlphabet; ++t) {
        if (counts[t] == 0) continue;
        freq[t] = static_cast<uint16_t>(std::max<uint64_t>(1, (uint64_t{counts[t]} * kTableTotal) / total));
        sum += freq[t];
    }
    // Rounding down leaves a shortfall for the most frequent token; the floor of 1 may
    // leave an excess, taken from the largest frequencies.
    while (sum != kTableTotal) {
        const size_t top = static_cast<size_t>(std::max_element(freq.begin(), freq.end()) - freq.begin());
        if (sum < kTableTotal) {
            freq[top] = static_cast<uint16_t>(freq[top] + (kTableTotal - sum));
            sum = kTableTotal;
        } else {
            const uint32_t cut = std::min<uint32_t>(sum - kTableTotal, freq[top] - 1u);
            freq[top] = static_cast<uint16_t>(freq[top] - cut);
            sum -= cut;
        }
    }
    return freq;
}

namespace {

// A table is stored as one weight code per token (0: absent); both sides normalise the
// weights the codes stand for. Codes 1..32 are themselves, code 33 + 16e + m stands for
// (16 + m) << (e + 1): counts rounded to five significant bits.
constexpr uint32_t kExactWeights = 32;
constexpr uint32_t kLargestWeightCode = 255;

inline uint32_t weight_of(uint32_t code) {
    if (code <= kExactWeights) return code;
    const uint32_t e = (code - kExactWeights - 1) >> 4;
    const uint32_t m = (code - kExactWeights - 1) & 15;
    return (16 + m) << (e + 1);
}

inline uint32_t weight_code(uint32_t count) {
    if (count <= kExactWeights) return count;
    uint32_t n = static_cast<uint32_t>(std::bit_width(count)) - 1;  // at least 5
    uint32_t m = ((count + (1u << (n - 5))) >> (n - 4)) - 16;
    if (m == 16) {
        m = 0;
        ++n;
    }
    return kExactWeights + 1 + 16 * (n - 5) + m;
}

// The codes of a tile's counts (one channel: at most 2^16, code 209), how many are
// stored (up to the last token counted), and the frequencies both sides derive from them.
struct TableCodes {
    std::array<uint8_t, kDenseAlphabet> codes{};
    uint32_t used = 0;
    std::array<uint16_t, kDenseAlphabet> freq{};
};

TableCodes table_codes(const std::array<uint32_t, kDenseAlphabet>& counts) {
    TableCodes table;
    std::array<uint32_t, kDenseAlphabet> weights{};
    for (uint32_t t = 0; t < kDenseAlphabet; ++t) {
        const uint32_t code = weight_code(counts[t]);
        if (code > kLargestWeightCode) throw InternalError("dense token count out of range");
        table.codes[t] = static_cast<uint8_t>(code);
        weights[t] = weight_of(code);
        if (code != 0) table.used = t + 1;
    }
    table.freq = normalise(weights);
    return table;
}

// -log2(f / kTableTotal) in sixteenths of a bit for f = 1 .. kTableTotal, by integer
// arithmetic alone (the same table on every machine, so encoder choices made with it
// are too).
const std::array<uint32_t, kTableTotal + 1>& sixteenth_bits() {
    static const std::array<uint32_t, kTableTotal + 1> bits = [] {
        std::array<uint32_t, kTableTotal + 1> out{};
        for (uint32_t f = 1; f <= kTableTotal; ++f) {
            // log2 f in 16.16 fixed point: the integer part, then the fraction bit by bit
            // from repeated squaring of the mantissa in [1, 2).
            const uint32_t whole = static_cast<uint32_t>(std::bit_width(f)) - 1;
            uint64_t mantissa = (uint64_t{f} << 16) >> whole;
            uint32_t log = whole << 16;
            for (uint32_t bit = 15; bit < 16; --bit) {
                mantissa = (mantissa * mantissa) >> 16;
                if (mantissa >= (uint64_t{2} << 16)) {
                    mantissa >>= 1;
                    log |= 1u << bit;
                }
            }
            out[f] = ((kDenseTableBits << 16) - log + (1u << 11)) >> 12;
        }
        return out;
    }();
    return bits;
}

// Sixteenths of a bit to code `counts` with their own table, the table's bytes included.
uint64_t coded_size(const std::array<uint32_t, kDenseAlphabet>& counts) {
    const TableCodes table = table_codes(counts);
    const std::array<uint32_t, kTableTotal + 1>& bits = sixteenth_bits();
    uint64_t size = uint64_t{16} * 8 * (1 + table.used);
    for (uint32_t t = 0; t < kDenseAlphabet; ++t) size += uint64_t{counts[t]} * bits[table.freq[t]];
    return size;
}

}  // namespace

std::array<uint16_t, kDenseAlphabet> write_table(const std::array<uint32_t, kDenseAlphabet>& counts,
                                                 std::vector<uint8_t>& out) {
    const TableCodes table = table_codes(counts);
    out.push_back(static_cast<uint8_t>(table.used));
    out.insert(out.end(), table.codes.begin(), table.codes.begin() + table.used);
    return table.freq;
}

std::array<bool, kDenseContexts> share_tables(const std::array<uint32_t, kDenseAlphabet>* counts,
                                              std::array<uint32_t, kDenseAlphabet>* merged) {
    std::array<bool, kDenseContexts> copies{};
    int run = -1;  // the first context of the current run, or none
    uint64_t run_size = 0;
    for (uint32_t ctx = 0; ctx < kDenseContexts; ++ctx) {
        merged[ctx] = counts[ctx];
        const bool counted = std::any_of(counts[ctx].begin(), counts[ctx].end(), [](uint32_t n) { return n != 0; });
        if (!counted) {
            run = -1;
            continue;
        }
        const uint64_t alone = coded_size(counts[ctx]);
        if (run >= 0) {
            std::array<uint32_t, kDenseAlphabet> both = merged[run];
            for (uint32_t t = 0; t < kDenseAlphabet; ++t) both[t] += counts[ctx][t];
            const uint64_t together = coded_size(both) + 16 * 8;  // the copy's byte
            if (together < run_size + alone) {
                merged[run] = both;
                run_size = together;
                copies[ctx] = true;
                continue;
            }
        }
        run = static_cast<int>(ctx);
        run_size = alone;
    }
    return copies;
}

void read_table(const uint8_t* data, size_t size, size_t& pos, DecodeTable& table, uint8_t* map) {
    if (pos >= size) corrupt();
    const uint32_t used = data[pos++];
    if (used == 0 || used > kDenseAlphabet || size - pos < used) corrupt();
    std::array<uint32_t, kDenseAlphabet> weights{};
    for (uint32_t t = 0; t < used; ++t) weights[t] = weight_of(data[pos + t]);
    pos += used;
    if (weights[used - 1] == 0) corrupt();
    const std::array<uint16_t, kDenseAlphabet> freq = normalise(weights);
    uint32_t sum = 0;
    for (uint32_t t = 0; t < kDenseAlphabet; ++t) {
        table.start[t] = static_cast<uint16_t>(sum);
        sum += freq[t];
    }
    table.start[kDenseAlphabet] = static_cast<uint16_t>(sum);
    uint32_t token = 0;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        while (table.start[token + 1] <= (b << kBucketShift)) ++token;
        table.first[b] = static_cast<uint8_t>(token);
    }
    table.token_of = map;
    if (map == nullptr) return;
    for (uint32_t t = 0; t < kDenseAlphabet; ++t) {
        std::memset(map + table.start[t], static_cast<int>(t), table.start[t + 1] - table.start[t]);
    }
}

uint64_t table_bytes_bound(uint8_t channels) {
    // Per table: its length and up to kDenseAlphabet weight codes.
    return uint64_t{channels} * kDenseContexts * (1 + kDenseAlphabet);
}

}  // namespace qorv::v2::dense
