// Dense tile codec. Per pixel, row by row and within a row channel by channel:
//
//   prediction  one of seven neighbourhood predictors of the channel's own reconstructed
//               samples, plus (with a reference channel) the reference's reconstructed
//               sample minus the same predictor applied to the reference: the channel's
//               difference to its reference is what gets predicted;
//   residual    sample - prediction, wrapped to the bit depth when lossless, quantised
//               with step 2k + 1 when max_error k > 0 (the prediction loop runs on the
//               reconstructed samples, so the bound holds for every sample);
//   token       the zigzagged residual: values below 16 are tokens, larger ones an
//               exponent and one mantissa bit, with the remaining low bits stored raw;
//   context     a bucket of the residual magnitudes of the same channel in the two rows
//               above, so a row's residuals decode before any of its samples is
//               reconstructed, and no sample's table waits for the sample before it;
//   coding      one static rANS table per channel and context, four interleaved states.
#include "dense.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "bytes.hpp"
#include "format.hpp"
#include "simd/simd.hpp"
#include "status.hpp"
#include "uninitialized.hpp"
#include "work_counters.hpp"

namespace qorv::v2 {

namespace {

constexpr uint32_t kTableTotal = 1u << kDenseTableBits;
constexpr uint32_t kSlotMask = kTableTotal - 1;
constexpr unsigned kBucketShift = 4;  // the decoder's symbol search starts from slot >> 4
constexpr uint32_t kBuckets = kTableTotal >> kBucketShift;

[[noreturn]] void corrupt() {
    throw CorruptData("invalid dense payload");
}

inline uint32_t zigzag(int32_t v) {
    return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
inline int32_t unzigzag(uint32_t z) {
    return static_cast<int32_t>(z >> 1) ^ -static_cast<int32_t>(z & 1);
}

// ---- tokens ------------------------------------------------------------------

struct TokenCode {
    uint32_t token;
    uint32_t extra_bits;
    uint32_t extra;
};

inline TokenCode tokenize(uint32_t value) {
    if (value < kDenseDirectTokens) return {value, 0, 0};
    const uint32_t n = static_cast<uint32_t>(std::bit_width(value)) - 1;  // at least kDenseDirectBits
    const uint32_t token = kDenseDirectTokens + 2 * (n - kDenseDirectBits) + ((value >> (n - 1)) & 1);
    return {token, n - 1, value & ((1u << (n - 1)) - 1)};
}

// The smallest value of each token and the raw bits that follow it.
struct TokenTable {
    std::array<uint32_t, kDenseAlphabet> base{};
    std::array<uint8_t, kDenseAlphabet> extra_bits{};
    constexpr TokenTable() {
        for (uint32_t t = 0; t < kDenseAlphabet; ++t) {
            if (t < kDenseDirectTokens) {
                base[t] = t;
                continue;
            }
            const uint32_t n = kDenseDirectBits + (t - kDenseDirectTokens) / 2;
            base[t] = (1u << n) | (((t - kDenseDirectTokens) & 1) << (n - 1));
            extra_bits[t] = static_cast<uint8_t>(n - 1);
        }
    }
};
constexpr TokenTable kTokens;
static_assert(kDenseDirectTokens + 2 * (16 - kDenseDirectBits) == kDenseAlphabet, "tokens cover values below 2^16");

// ---- contexts ----------------------------------------------------------------

// The context of every residual of a row, from the zigzagged residuals of the same
// channel in the two rows above: `up` (null on the tile's first row, whose residuals all
// take kDenseFirstRowContext) and `up2` (`up` again on the second row). Nothing of the
// row itself is read, so a decoder knows a row's contexts before it decodes the row.
void row_contexts(const uint16_t* up, const uint16_t* up2, uint32_t width, uint8_t* out) {
    if (up == nullptr) {
        std::memset(out, kDenseFirstRowContext, width);
    } else {
        simd::kernels().dense_contexts(up, up2, width, out);
    }
}

// ---- prediction --------------------------------------------------------------

// The median edge predictor: min(w, n) below an edge, max(w, n) above it, otherwise
// w + n - nw; the same as the median of w, n and w + n - nw, computed without branches.
inline int32_t med(int32_t w, int32_t n, int32_t nw) {
    const int32_t lo = std::min(w, n);
    const int32_t hi = std::max(w, n);
    return std::max(lo, std::min(hi, w + n - nw));
}

// Predictor `kind` from the four neighbours.
template <uint32_t Kind>
inline int32_t predict(int32_t w, int32_t n, int32_t nw, int32_t ne, int32_t max) {
    if constexpr (Kind == 0) return med(w, n, nw);
    if constexpr (Kind == 1) return w;
    if constexpr (Kind == 2) return n;
    if constexpr (Kind == 3) return (w + n) >> 1;
    if constexpr (Kind == 4) return std::clamp(w + n - nw, 0, max);
    if constexpr (Kind == 5) return (w + ne) >> 1;
    if constexpr (Kind == 6) return (w + n + nw + ne + 2) >> 2;
}

// The neighbours W, N, NW, NE of x from reconstructed samples of the row (`cur`, left of
// x) and the row above (`up`, null on the first row, where every neighbour is the left
// one, and the first sample's is 0).
struct Neighbours {
    int32_t w, n, nw, ne;
};

inline Neighbours neighbours(const int32_t* up, const int32_t* cur, uint32_t x, uint32_t width) {
    if (up == nullptr) {
        const int32_t w = x == 0 ? 0 : cur[x - 1];
        return {w, w, w, w};
    }
    const int32_t n = up[x];
    return {x == 0 ? n : cur[x - 1], n, x == 0 ? n : up[x - 1], x + 1 < width ? up[x + 1] : n};
}

// Predictor `kind` at x, with the edge rules of neighbours().
template <uint32_t Kind>
inline int32_t neighbourhood(const int32_t* up, const int32_t* cur, uint32_t x, uint32_t width, int32_t max) {
    const Neighbours a = neighbours(up, cur, x, width);
    return predict<Kind>(a.w, a.n, a.nw, a.ne, max);
}

// The same away from the tile's edges (0 < x < width - 1, a row above), without the
// edge rules.
template <uint32_t Kind>
inline int32_t inner_neighbourhood(const int32_t* up, const int32_t* cur, uint32_t x, int32_t max) {
    return predict<Kind>(cur[x - 1], up[x], up[x - 1], up[x + 1], max);
}

// Calls body(std::integral_constant<uint32_t, kind>) for a predictor kind below
// kDensePredictors, so that a row's loop runs with its predictor fixed.
template <class Body>
inline void with_kind(uint32_t kind, Body&& body) {
    switch (kind) {
        case 0: return body(std::integral_constant<uint32_t, 0>{});
        case 1: return body(std::integral_constant<uint32_t, 1>{});
        case 2: return body(std::integral_constant<uint32_t, 2>{});
        case 3: return body(std::integral_constant<uint32_t, 3>{});
        case 4: return body(std::integral_constant<uint32_t, 4>{});
        case 5: return body(std::integral_constant<uint32_t, 5>{});
        default: return body(std::integral_constant<uint32_t, 6>{});
    }
}

// Rows of one channel, as the prediction reads them.
struct ChannelRows {
    const int32_t* up;   // reconstructed row above, null on the first row
    const int32_t* cur;  // reconstructed row, written up to x
};

// How a channel is predicted: its predictor kind and its reference channel (or none).
struct ChannelPlan {
    uint32_t kind = 0;
    int reference = -1;
};

inline uint8_t channel_byte(const ChannelPlan& plan) {
    return static_cast<uint8_t>(plan.kind | ((plan.reference + 1) << kDenseReferenceShift));
}

template <uint32_t Kind>
inline int32_t prediction(const ChannelRows& own, const ChannelRows* reference, uint32_t x, uint32_t width,
                          int32_t max) {
    const int32_t p = neighbourhood<Kind>(own.up, own.cur, x, width, max);
    if (reference == nullptr) return p;
    const int32_t q = neighbourhood<Kind>(reference->up, reference->cur, x, width, max);
    return std::clamp(p + reference->cur[x] - q, 0, max);
}

// Lossless residuals wrap to the bit depth, so that they fit 16 bits zigzagged.
inline int32_t wrap(int32_t e, uint32_t bits) {
    const int32_t half = 1 << (bits - 1);
    return ((e + half) & ((1 << bits) - 1)) - half;
}

// Calls sample(x, prediction) for x = 0 .. width - 1 of one channel's row, in order;
// sample returns the reconstructed sample at x, which it has stored at own.cur[x]. Away
// from the tile's edges the prediction skips the edge rules, and the left neighbour comes
// from sample's result rather than back from memory, so the chain from one sample to the
// next holds only the prediction and the reconstruction.
template <uint32_t Kind, class Sample>
inline void walk_row(const ChannelRows& own, const ChannelRows* reference, uint32_t width, int32_t max,
                     Sample&& sample) {
    const auto edge = [&](uint32_t x) { return sample(x, prediction<Kind>(own, reference, x, width, max)); };
    if (own.up == nullptr || width < 3) {
        for (uint32_t x = 0; x < width; ++x) edge(x);
        return;
    }
    int32_t w = edge(0);
    const int32_t* up = own.up;
    if (reference == nullptr) {
        for (uint32_t x = 1; x + 1 < width; ++x) w = sample(x, predict<Kind>(w, up[x], up[x - 1], up[x + 1], max));
    } else {
        for (uint32_t x = 1; x + 1 < width; ++x) {
            const int32_t q = inner_neighbourhood<Kind>(reference->up, reference->cur, x, max);
            const int32_t p = predict<Kind>(w, up[x], up[x - 1], up[x + 1], max);
            w = sample(x, std::clamp(p + reference->cur[x] - q, 0, max));
        }
    }
    edge(width - 1);
}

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

// Reads bits least significant first; past the end it reads zeros, and finish()
// refuses a stream that was read past its end or not read to its last byte. Reads of up
// to 15 bits, the longest a token carries.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t get(uint32_t count) {
        if (filled_ < 15) refill();
        const uint32_t value = static_cast<uint32_t>(acc_) & ((1u << count) - 1);
        acc_ >>= count;
        filled_ -= count;
        return value;
    }
    void finish() const {
        // Bits taken: every byte loaded into the accumulator less those still held.
        const uint64_t consumed = 8 * uint64_t{next_} - filled_;
        if ((consumed + 7) / 8 != size_) corrupt();
    }

private:
    void refill() {
        if (next_ + 8 <= size_) {
            // Eight bytes at once: the whole bytes that fit beside the bits held count
            // as loaded; the rest of the word lands where the next refill puts the same
            // bytes again.
            acc_ |= read64(data_ + next_) << filled_;
            next_ += (63 - filled_) >> 3;
            filled_ |= 56;
            return;
        }
        while (filled_ <= 56) {
            const uint64_t byte = next_ < size_ ? data_[next_] : 0;
            ++next_;
            acc_ |= byte << filled_;
            filled_ += 8;
        }
    }
    const uint8_t* data_;
    size_t size_;
    size_t next_ = 0;
    uint64_t acc_ = 0;
    uint32_t filled_ = 0;
};

// ---- tables ------------------------------------------------------------------

// Frequencies adding up to kTableTotal, every counted token at least 1; all zero when
// nothing was counted.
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

std::array<uint16_t, kDenseAlphabet> write_table(const std::array<uint32_t, kDenseAlphabet>& counts,
                                                 std::vector<uint8_t>& out) {
    const TableCodes table = table_codes(counts);
    out.push_back(static_cast<uint8_t>(table.used));
    out.insert(out.end(), table.codes.begin(), table.codes.begin() + table.used);
    return table.freq;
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

// Which contexts of one channel (counts[0 .. kDenseContexts)) share the table of the
// context before them: a context joins the run of tables before it when coding both
// with one table, written once, costs less than apart. `merged` receives each run's
// summed counts at the run's first context.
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

// A decoding table: cumulative frequencies, per bucket of 16 slots the token a search
// starts from, and, when the tile is large enough to pay for it, a map of every slot to
// its token (4 KiB).
struct DecodeTable {
    std::array<uint16_t, kDenseAlphabet + 1> start{};
    std::array<uint8_t, kBuckets> first{};
    uint8_t* token_of = nullptr;
};

// A present table (count 1..40) at data[pos]; pos moves past it. `map`, when not null,
// is the table's slot map to fill.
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
struct Header {
    uint32_t max_error = 0;
    std::vector<ChannelPlan> plans;
};

uint64_t table_bytes_bound(uint8_t channels) {
    // Per table: its length and up to kDenseAlphabet weight codes.
    return uint64_t{channels} * kDenseContexts * (1 + kDenseAlphabet);
}

// ---- encoder-side helpers ----------------------------------------------------

using Plane = std::vector<int32_t, UninitializedAllocator<int32_t>>;
using Residuals = std::vector<uint16_t, UninitializedAllocator<uint16_t>>;

// What a tile's encode works in: the samples, the reconstructed samples (max_error above
// 0), the zigzagged residuals per channel, per sample its table and token, the raw bits
// and the reversed rANS stream.
struct EncodeWorkspace {
    std::vector<Plane> planes;
    std::vector<Plane> reconstructed;
    std::vector<Residuals> residuals;
    std::vector<uint16_t, UninitializedAllocator<uint16_t>> tables;
    UninitializedBytes tokens;
    UninitializedBytes raw_bits;
    UninitializedBytes reversed;
    UninitializedBytes contexts;
};
constexpr size_t kKeptEncodeSamples = size_t{4} << 16;

// The rows a plan is chosen on: every eighth row from row 1 (row 0 of a one-row tile).
template <class Row>
inline void for_each_sampled_row(uint32_t height, Row&& row) {
    for (uint32_t y = height > 1 ? 1 : 0; y < height; y += 8) row(y);
}

// The cost of a residual: the bit length of its lossless value zigzagged.
inline uint64_t residual_cost(int32_t sample, int32_t prediction, uint32_t bits) {
    return static_cast<uint64_t>(std::bit_width(zigzag(wrap(sample - prediction, bits))));
}

// Estimated bits of channel c's residuals under each predictor kind without a reference,
// on the sampled rows of the (lossless) samples: one walk, every kind per sample.
std::array<uint64_t, kDensePredictors> estimate_kinds(const Plane& plane, uint32_t width, uint32_t height,
                                                      uint32_t bits) {
    const int32_t max = (1 << bits) - 1;
    std::array<uint64_t, kDensePredictors> costs{};
    for_each_sampled_row(height, [&](uint32_t y) {
        const int32_t* cur = plane.data() + size_t{y} * width;
        const int32_t* up = y == 0 ? nullptr : cur - width;
        for (uint32_t x = 0; x < width; ++x) {
            const Neighbours a = neighbours(up, cur, x, width);
            const int32_t v = cur[x];
            costs[0] += residual_cost(v, predict<0>(a.w, a.n, a.nw, a.ne, max), bits);
            costs[1] += residual_cost(v, predict<1>(a.w, a.n, a.nw, a.ne, max), bits);
            costs[2] += residual_cost(v, predict<2>(a.w, a.n, a.nw, a.ne, max), bits);
            costs[3] += residual_cost(v, predict<3>(a.w, a.n, a.nw, a.ne, max), bits);
            costs[4] += residual_cost(v, predict<4>(a.w, a.n, a.nw, a.ne, max), bits);
            costs[5] += residual_cost(v, predict<5>(a.w, a.n, a.nw, a.ne, max), bits);
            costs[6] += residual_cost(v, predict<6>(a.w, a.n, a.nw, a.ne, max), bits);
        }
    });
    static_assert(kDensePredictors == 7, "every kind is costed above");
    return costs;
}

// Estimated bits of channel c's residuals under `plan` (with its reference), on the
// sampled rows.
uint64_t estimate_cost(const std::vector<Plane>& planes, uint32_t c, const ChannelPlan& plan, uint32_t width,
                       uint32_t height, uint32_t bits) {
    const int32_t max = (1 << bits) - 1;
    uint64_t cost = 0;
    for_each_sampled_row(height, [&](uint32_t y) {
        const int32_t* cur = planes[c].data() + size_t{y} * width;
        const ChannelRows own{y == 0 ? nullptr : cur - width, cur};
        const int32_t* rcur = planes[static_cast<size_t>(plan.reference)].data() + size_t{y} * width;
        const ChannelRows ref{y == 0 ? nullptr : rcur - width, rcur};
        with_kind(plan.kind, [&](auto kind) {
            walk_row<kind>(own, &ref, width, max, [&](uint32_t x, int32_t p) {
                cost += residual_cost(cur[x], p, bits);
                return cur[x];
            });
        });
    });
    return cost;
}

// The kind with the smallest estimate (the lowest on a tie); then the reference (the
// previous channel, then channel 0) if it lowers the estimate further.
ChannelPlan choose_plan(const std::vector<Plane>& planes, uint32_t c, uint32_t width, uint32_t height, uint32_t bits) {
    const std::array<uint64_t, kDensePredictors> costs = estimate_kinds(planes[c], width, height, bits);
    ChannelPlan best;
    uint64_t best_cost = costs[0];
    for (uint32_t kind = 1; kind < kDensePredictors; ++kind) {
        if (costs[kind] < best_cost) {
            best_cost = costs[kind];
            best = {kind, -1};
        }
    }
    const int candidates[2] = {static_cast<int>(c) - 1, c >= 2 ? 0 : -1};
    const uint32_t kind = best.kind;
    for (const int reference : candidates) {
        if (reference < 0) continue;
        const ChannelPlan plan{kind, reference};
        const uint64_t cost = estimate_cost(planes, c, plan, width, height, bits);
        if (cost < best_cost) {
            best_cost = cost;
            best = plan;
        }
    }
    return best;
}

// ---- decoding a row ----------------------------------------------------------

// What a tile's decode works in, kept by its thread from tile to tile.
struct DenseWorkspace {
    std::vector<DecodeTable> tables;
    UninitializedBytes maps;
    std::vector<const DecodeTable*> table_of;
    std::vector<int32_t, UninitializedAllocator<int32_t>> samples;      // two rows of every channel
    std::vector<uint16_t, UninitializedAllocator<uint16_t>> residuals;  // three rows of every channel
    UninitializedBytes contexts;
};

// The interleaved rANS states, the one of the next sample first, and the stream.
struct StreamState {
    std::array<uint32_t, kDenseStreams> states;
    const uint8_t* pos;
    const uint8_t* end;
};

// Decodes the zigzagged residuals of one channel's row: per sample its token under the
// table of its context, then its raw bits. Contexts come from the rows above, so the
// states' chains do not wait for one another; the states turn by one each sample.
template <bool Mapped>
void decode_residuals(const DecodeTable* const* tables, const uint8_t* contexts, uint32_t width, StreamState& stream,
                      BitReader& raw_bits_in, uint16_t* z) {
    static_assert(kDenseStreams == 4, "the loop turns four states");
    uint32_t s0 = stream.states[0], s1 = stream.states[1], s2 = stream.states[2], s3 = stream.states[3];
    const uint8_t* pos = stream.pos;
    const uint8_t* const end = stream.end;
    BitReader raw_bits = raw_bits_in;
    uint32_t overrun = 0;
    const auto walk = [&](auto checked) {
        for (uint32_t x = 0; x < width; ++x) {
            const DecodeTable* table = tables[contexts[x]];
            if (table == nullptr) corrupt();
            const uint32_t token = decode_symbol<decltype(checked)::value, Mapped>(*table, s0, pos, end, overrun);
            z[x] = static_cast<uint16_t>(kTokens.base[token] + raw_bits.get(kTokens.extra_bits[token]));
            const uint32_t done = s0;
            s0 = s1;
            s1 = s2;
            s2 = s3;
            s3 = done;
        }
    };
    // A symbol takes at most one word: with a word left for each, no read needs a check.
    if (static_cast<size_t>(end - pos) >= 2 * size_t{width}) {
        walk(std::false_type{});
    } else {
        walk(std::true_type{});
    }
    if (overrun != 0) corrupt();
    stream.states = {s0, s1, s2, s3};
    stream.pos = pos;
    raw_bits_in = raw_bits;
}

struct RowConstants {
    uint32_t width;
    int32_t max;
    uint32_t mask;  // lossless: reconstruction modulo 2^bit_depth
    int64_t step;   // 2 max_error + 1
};

// Reconstructs one channel's row from its zigzagged residuals and prediction `Kind`.
template <uint32_t Kind, bool Lossless>
void reconstruct_row(const ChannelRows& own, int32_t* cur, const ChannelRows* reference, const uint16_t* z,
                     const RowConstants& k) {
    walk_row<Kind>(own, reference, k.width, k.max, [&](uint32_t x, int32_t p) {
        int32_t value;
        if constexpr (Lossless) {
            value = static_cast<int32_t>((static_cast<uint32_t>(p) + static_cast<uint32_t>(unzigzag(z[x]))) & k.mask);
        } else {
            value = static_cast<int32_t>(std::clamp<int64_t>(p + unzigzag(z[x]) * k.step, 0, k.max));
        }
        cur[x] = value;
        return value;
    });
}

}  // namespace

uint64_t max_dense_payload(uint32_t width, uint32_t height, uint8_t channels) {
    // The rANS stream: its states and at most one 16-bit word per symbol; the raw
    // bits: at most 15 per sample.
    const uint64_t samples = uint64_t{width} * height * channels;
    return kDenseHeaderSize + channels + table_bytes_bound(channels) + 4 + 4 * kDenseStreams + 2 * samples +
           (15 * samples + 7) / 8;
}

uint32_t dense_payload_max_error(const uint8_t* data, size_t size) {
    if (size < kDenseHeaderSize) corrupt();
    return read16(data);
}

std::vector<uint8_t> encode_dense(const ImageView& tile, uint8_t bit_depth, uint32_t max_error) {
    const uint32_t width = tile.width;
    const uint32_t height = tile.height;
    const uint32_t channels = tile.channels;
    const uint32_t bits = bit_depth;
    const int32_t max = static_cast<int32_t>(dense_max_error_limit(bit_depth));
    if (max_error > static_cast<uint32_t>(max)) throw InvalidArgument("max_error is too large for the bit depth");
    if (width == 0 || height == 0 || width > kMaxTileSize || height > kMaxTileSize) {
        throw InvalidArgument("a dense tile's sides lie in 1..256");
    }
    const size_t plane_size = size_t{width} * height;

    // Working buffers are written before they are read: none is cleared first. They stay
    // with the thread for its next tile, unless this one was larger than four channels
    // of a 256 x 256 tile (about 4 MiB of them).
    thread_local EncodeWorkspace workspace;
    struct Release {
        EncodeWorkspace& workspace;
        bool large;
        ~Release() {
            if (large) workspace = EncodeWorkspace{};
        }
    } release{workspace, plane_size * channels > kKeptEncodeSamples};
    std::vector<Plane>& planes = workspace.planes;
    planes.resize(channels);
    for (Plane& plane : planes) plane.resize(plane_size);
    uint32_t largest = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = tile.data + size_t{y} * tile.row_stride;
        for (uint32_t c = 0; c < channels; ++c) {
            int32_t* plane_row = planes[c].data() + size_t{y} * width;
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t v =
                    read_sample(row + (size_t{x} * channels + c) * tile.bytes_per_sample, tile.bytes_per_sample);
                largest = std::max(largest, v);
                plane_row[x] = static_cast<int32_t>(v);
            }
        }
    }
    if (largest > static_cast<uint32_t>(max)) throw InvalidArgument("sample above the bit depth's largest value");

    std::vector<ChannelPlan> plans(channels);
    for (uint32_t c = 0; c < channels; ++c) plans[c] = choose_plan(planes, c, width, height, bits);

    // The prediction loop: reconstructed samples (the originals when lossless), the
    // zigzagged residuals of the context rows, and per sample its table and token.
    std::vector<Plane>& lossy_rec = workspace.reconstructed;
    lossy_rec.resize(max_error == 0 ? 0 : channels);
    for (Plane& plane : lossy_rec) plane.resize(plane_size);
    std::vector<Plane>& rec = max_error == 0 ? planes : lossy_rec;
    std::vector<Residuals>& zz = workspace.residuals;
    zz.resize(channels);
    for (auto& plane : zz) plane.resize(plane_size);
    std::vector<uint16_t, UninitializedAllocator<uint16_t>>& tables = workspace.tables;
    tables.resize(plane_size * channels);
    UninitializedBytes& tokens = workspace.tokens;
    tokens.resize(plane_size * channels);
    std::vector<std::array<uint32_t, kDenseAlphabet>> counts(size_t{channels} * kDenseContexts);
    BitWriter raw_bits(workspace.raw_bits, uint64_t{15} * plane_size * channels);  // at most 15 raw bits a sample
    const int32_t step = static_cast<int32_t>(2 * max_error + 1);
    const int32_t k = static_cast<int32_t>(max_error);
    size_t symbol = 0;
    std::vector<ChannelRows> rows(channels);
    UninitializedBytes& contexts = workspace.contexts;
    contexts.resize(width);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t c = 0; c < channels; ++c) {
            int32_t* cur = rec[c].data() + size_t{y} * width;
            rows[c] = {y == 0 ? nullptr : cur - width, cur};
        }
        for (uint32_t c = 0; c < channels; ++c) {
            const ChannelPlan& plan = plans[c];
            const ChannelRows* reference = plan.reference >= 0 ? &rows[static_cast<size_t>(plan.reference)] : nullptr;
            const int32_t* source = planes[c].data() + size_t{y} * width;
            int32_t* cur = rec[c].data() + size_t{y} * width;
            uint16_t* zcur = zz[c].data() + size_t{y} * width;
            const uint16_t* zup = y == 0 ? nullptr : zcur - width;
            row_contexts(zup, y < 2 ? zup : zup - width, width, contexts.data());
            with_kind(plan.kind, [&](auto kind) {
                walk_row<kind>(rows[c], reference, width, max, [&](uint32_t x, int32_t p) {
                    const int32_t e = source[x] - p;
                    int32_t q;
                    if (max_error == 0) {
                        q = wrap(e, bits);
                    } else {
                        q = e >= 0 ? (e + k) / step : -((k - e) / step);
                        cur[x] = std::clamp(p + q * step, 0, max);
                    }
                    const uint32_t z = zigzag(q);
                    const uint32_t table = c * kDenseContexts + contexts[x];
                    const TokenCode code = tokenize(z);
                    zcur[x] = static_cast<uint16_t>(z);
                    tables[symbol] = static_cast<uint16_t>(table);
                    tokens[symbol] = static_cast<uint8_t>(code.token);
                    ++counts[table][code.token];
                    raw_bits.put(code.extra, code.extra_bits);
                    ++symbol;
                    return cur[x];
                });
            });
        }
    }

    // The payload in one allocation: its tables and streams are known to fit the bound
    // once the symbols are counted.
    std::vector<uint8_t> out;
    out.reserve(kDenseHeaderSize + channels + table_bytes_bound(static_cast<uint8_t>(channels)) + 4 + 2 * symbol +
                4 * kDenseStreams + raw_bits.size());
    put16(out, static_cast<uint16_t>(max_error));
    for (const ChannelPlan& plan : plans) out.push_back(channel_byte(plan));
    // Per table and token: its frequency, the start of its slots and the frequency's
    // reciprocal, 2^44 / freq rounded up. States reaching the division are below
    // freq x 2^20 (renormalised), so state x freq < 2^44 and state x reciprocal / 2^44
    // rounded down is the exact quotient.
    struct EncodeSymbol {
        uint64_t reciprocal = 0;
        uint32_t freq = 0;
        uint32_t start = 0;
    };
    constexpr unsigned kReciprocalBits = 44;
    std::vector<std::array<EncodeSymbol, kDenseAlphabet>> coder(counts.size());
    std::vector<std::array<uint32_t, kDenseAlphabet>> merged(counts.size());
    for (uint32_t c = 0; c < channels; ++c) {
        const size_t first = size_t{c} * kDenseContexts;
        const std::array<bool, kDenseContexts> copies = share_tables(&counts[first], &merged[first]);
        for (size_t t = first; t < first + kDenseContexts; ++t) {
            if (copies[t - first]) {
                out.push_back(kDenseTableCopy);
                coder[t] = coder[t - 1];
                continue;
            }
            const std::array<uint16_t, kDenseAlphabet> freq = write_table(merged[t], out);
            uint32_t sum = 0;
            for (uint32_t token = 0; token < kDenseAlphabet; ++token) {
                const uint32_t f = freq[token];
                coder[t][token] = {f == 0 ? 0 : ((uint64_t{1} << kReciprocalBits) + f - 1) / f, f, sum};
                sum += f;
            }
        }
    }

    // rANS runs backwards over the symbols; the stream is built reversed, then turned.
    // Each step stores a word in place and keeps it only when the state renormalises.
    __extension__ using Product = unsigned __int128;
    UninitializedBytes& reversed = workspace.reversed;
    reversed.resize(2 * symbol + 4 * kDenseStreams);
    size_t written = 0;
    const auto encode_symbol = [&](uint32_t& s, size_t i) {
        const EncodeSymbol& code = coder[tables[i]][tokens[i]];
        const uint32_t take = uint64_t{s} >= (uint64_t{code.freq} << (32 - kDenseTableBits)) ? 1 : 0;
        reversed[written] = static_cast<uint8_t>(s >> 8);
        reversed[written + 1] = static_cast<uint8_t>(s);
        written += 2 * take;
        s >>= 16 * take;
        const uint32_t q = static_cast<uint32_t>((Product{s} * code.reciprocal) >> kReciprocalBits);
        s = (q << kDenseTableBits) + (s - q * code.freq) + code.start;
    };
    std::array<uint32_t, kDenseStreams> state;
    state.fill(kDenseStateLow);
    for (size_t i = symbol; i-- > 0;) encode_symbol(state[i % kDenseStreams], i);
    for (unsigned j = kDenseStreams; j-- > 0;) {
        for (int b = 3; b >= 0; --b) reversed[written++] = static_cast<uint8_t>(state[j] >> (8 * b));
    }
    reversed.resize(written);
    put32(out, static_cast<uint32_t>(reversed.size()));
    out.insert(out.end(), reversed.rbegin(), reversed.rend());
    const size_t extra = raw_bits.finish();
    out.insert(out.end(), workspace.raw_bits.begin(), workspace.raw_bits.begin() + static_cast<ptrdiff_t>(extra));
    return out;
}

void decode_dense_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch, uint8_t bit_depth,
                       uint8_t* out, size_t out_stride) {
    if (!valid_bit_depth(bit_depth) || ch < kMinChannels || ch > kMaxChannels || w == 0 || h == 0 || w > kMaxTileSize ||
        h > kMaxTileSize) {
        throw CorruptData("invalid dense tile geometry");
    }
    if (size > max_dense_payload(w, h, ch)) corrupt();
    const uint32_t bits = bit_depth;
    const int32_t max = static_cast<int32_t>(dense_max_error_limit(bit_depth));
    const uint32_t bps = bit_depth == 8 ? 1 : 2;
    if (size < kDenseHeaderSize + ch) corrupt();
    const uint32_t max_error = read16(data);
    if (max_error > static_cast<uint32_t>(max)) corrupt();
    std::vector<ChannelPlan> plans(ch);
    for (uint32_t c = 0; c < ch; ++c) {
        const uint8_t byte = data[kDenseHeaderSize + c];
        const uint32_t kind = byte & 0x07;
        const int reference = (byte >> kDenseReferenceShift) - 1;
        if (kind >= kDensePredictors || (byte & kDenseChannelReserved) != 0 || reference >= static_cast<int>(c)) {
            corrupt();
        }
        plans[c] = {kind, reference};
    }
    size_t pos = kDenseHeaderSize + ch;

    // Memory follows the payload and the geometry: a first walk over the tables' bytes
    // counts the present ones (each costs at least two bytes), then two rows per
    // channel of reconstructed samples and of residuals.
    const size_t table_count = size_t{ch} * kDenseContexts;
    size_t present = 0;
    for (size_t t = 0, walk = pos; t < table_count; ++t) {
        if (walk >= size) corrupt();
        const uint32_t used = data[walk];
        if (used == kDenseTableCopy) {  // the previous context's table: none before a channel's first
            if (t % kDenseContexts == 0) corrupt();
            ++walk;
            continue;
        }
        if (used > kDenseAlphabet || size - walk - 1 < used) corrupt();
        walk += 1 + used;
        present += used != 0;
    }
    const size_t row_values = size_t{ch} * w;
    // Slot maps decode faster than a search; they are built when they take at most twice
    // the tile's output (a whole 256 x 256 tile, whatever its tables, pays for them).
    const uint64_t output_bytes = uint64_t{w} * h * ch * bps;
    const bool mapped = uint64_t{present} * kTableTotal <= 2 * output_bytes;
    count_allocated(present * sizeof(DecodeTable) + table_count * sizeof(const DecodeTable*) +
                    row_values * (2 * sizeof(int32_t) + 3 * sizeof(uint16_t)) + w +
                    (mapped ? present * kTableTotal : 0));
    // The working set stays with the thread from tile to tile (at most 400 tables, their
    // maps and two or three rows of 16 channels: under 2 MiB), so a tile costs no
    // allocation once its thread has decoded one as large; every part is written before
    // it is read.
    thread_local DenseWorkspace workspace;
    std::vector<DecodeTable>& tables = workspace.tables;
    tables.resize(present);
    UninitializedBytes& maps = workspace.maps;
    maps.resize(mapped ? present * kTableTotal : 0);
    std::vector<const DecodeTable*>& table_of = workspace.table_of;
    table_of.assign(table_count, nullptr);
    for (size_t t = 0, next = 0; t < table_count; ++t) {
        if (data[pos] == 0) {  // inside the payload: the walk above checked every count
            ++pos;
            continue;
        }
        if (data[pos] == kDenseTableCopy) {  // the walk above made sure that t is no channel's first
            ++pos;
            if (table_of[t - 1] == nullptr) corrupt();
            table_of[t] = table_of[t - 1];
            continue;
        }
        read_table(data, size, pos, tables[next], mapped ? maps.data() + next * kTableTotal : nullptr);
        table_of[t] = &tables[next++];
    }
    if (size - pos < 4) corrupt();
    const uint32_t rans_size = read32(data + pos);
    pos += 4;
    if (rans_size < 4 * kDenseStreams || rans_size > size - pos) corrupt();
    const uint8_t* stream = data + pos;
    const uint8_t* stream_end = stream + rans_size;
    StreamState stream_state{{}, stream + 4 * kDenseStreams, stream_end};
    for (unsigned j = 0; j < kDenseStreams; ++j) {
        stream_state.states[j] = read32(stream + 4 * j);
        if (stream_state.states[j] < kDenseStateLow) corrupt();
    }
    BitReader raw_bits(stream_end, size - pos - rans_size);

    // Reconstructed samples: this row and the one above; residuals: this row and the two
    // above, as the contexts read them.
    std::vector<int32_t, UninitializedAllocator<int32_t>>& rec = workspace.samples;
    rec.resize(2 * row_values);
    std::vector<uint16_t, UninitializedAllocator<uint16_t>>& zz = workspace.residuals;
    zz.resize(3 * row_values);
    UninitializedBytes& contexts = workspace.contexts;
    contexts.resize(w);
    std::vector<ChannelRows> rows(ch);
    const RowConstants constants{w, max, (1u << bits) - 1, 2 * int64_t{max_error} + 1};
    for (uint32_t y = 0; y < h; ++y) {
        const size_t now = (y & 1) * row_values;
        const size_t before = ((y + 1) & 1) * row_values;
        uint16_t* z_now = zz.data() + (y % 3) * row_values;
        const uint16_t* z_up = y == 0 ? nullptr : zz.data() + ((y + 2) % 3) * row_values;
        const uint16_t* z_up2 = y < 2 ? z_up : zz.data() + ((y + 1) % 3) * row_values;
        for (uint32_t c = 0; c < ch; ++c) {
            rows[c] = {y == 0 ? nullptr : rec.data() + before + size_t{c} * w, rec.data() + now + size_t{c} * w};
        }
        uint8_t* row_out = out + size_t{y} * out_stride;
        for (uint32_t c = 0; c < ch; ++c) {
            const ChannelPlan& plan = plans[c];
            const ChannelRows* reference = plan.reference >= 0 ? &rows[static_cast<size_t>(plan.reference)] : nullptr;
            int32_t* cur = rec.data() + now + size_t{c} * w;
            uint16_t* z = z_now + size_t{c} * w;
            row_contexts(z_up == nullptr ? nullptr : z_up + size_t{c} * w,
                         z_up2 == nullptr ? nullptr : z_up2 + size_t{c} * w, w, contexts.data());
            const DecodeTable* const* channel_tables = table_of.data() + size_t{c} * kDenseContexts;
            if (mapped) {
                decode_residuals<true>(channel_tables, contexts.data(), w, stream_state, raw_bits, z);
            } else {
                decode_residuals<false>(channel_tables, contexts.data(), w, stream_state, raw_bits, z);
            }
            with_kind(plan.kind, [&](auto kind) {
                if (max_error == 0) {
                    reconstruct_row<kind, true>(rows[c], cur, reference, z, constants);
                } else {
                    reconstruct_row<kind, false>(rows[c], cur, reference, z, constants);
                }
            });
            if (bps == 1) {
                for (uint32_t x = 0; x < w; ++x) row_out[size_t{x} * ch + c] = static_cast<uint8_t>(cur[x]);
            } else {
                for (uint32_t x = 0; x < w; ++x)
                    store_sample(row_out + (size_t{x} * ch + c) * 2, static_cast<uint32_t>(cur[x]), 2);
            }
        }
    }
    for (const uint32_t s : stream_state.states) {
        if (s != kDenseStateLow) corrupt();
    }
    if (stream_state.pos != stream_end) corrupt();
    raw_bits.finish();
}

std::vector<uint8_t> decode_dense(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch,
                                  uint8_t bit_depth) {
    const size_t pixel_bytes = size_t{ch} * (bit_depth == 8 ? 1 : 2);
    if (w == 0 || h == 0 || w > kMaxTileSize || h > kMaxTileSize || ch > kMaxChannels) {
        throw CorruptData("invalid dense tile geometry");
    }
    std::vector<uint8_t> pixels(size_t{w} * h * pixel_bytes);
    decode_dense_into(data, size, w, h, ch, bit_depth, pixels.data(), size_t{w} * pixel_bytes);
    return pixels;
}

}  // namespace qorv::v2
