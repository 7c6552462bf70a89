// The Dense decoder: the channel plans, the tables, then row by row each channel's
// residuals (dense_rans.hpp) and its reconstruction (dense_model.hpp). docs/format.md
// has the payload byte by byte.
#include <algorithm>
#include <array>
#include <vector>

#include "bytes.hpp"
#include "dense.hpp"
#include "dense_model.hpp"
#include "dense_rans.hpp"
#include "dense_tables.hpp"
#include "format.hpp"
#include "status.hpp"
#include "uninitialized.hpp"
#include "work_counters.hpp"

namespace qorv::v2 {

using namespace dense;

namespace {

// What a tile's decode works in, kept by its thread from tile to tile.
struct DenseWorkspace {
    std::vector<DecodeTable> tables;
    UninitializedBytes maps;
    std::vector<const DecodeTable*> table_of;
    std::vector<int32_t, UninitializedAllocator<int32_t>> samples;      // two rows of every channel
    std::vector<uint16_t, UninitializedAllocator<uint16_t>> residuals;  // three rows of every channel
    UninitializedBytes contexts;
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
    const auto walk = [&](auto checked, auto in_room) {
        for (uint32_t x = 0; x < width; ++x) {
            const DecodeTable* table = tables[contexts[x]];
            if (table == nullptr) corrupt();
            const uint32_t token = decode_symbol<decltype(checked)::value, Mapped>(*table, s0, pos, end, overrun);
            const uint32_t extra_bits = kTokens.extra_bits[token];
            const uint32_t extra = in_room ? raw_bits.get_in_room(extra_bits) : raw_bits.get(extra_bits);
            z[x] = static_cast<uint16_t>(kTokens.base[token] + extra);
            const uint32_t done = s0;
            s0 = s1;
            s1 = s2;
            s2 = s3;
            s3 = done;
        }
    };
    // A symbol takes at most one word: with a word left for each, no read needs a check;
    // nor does a raw value while the row's longest raw bits fit.
    if (static_cast<size_t>(end - pos) >= 2 * size_t{width} && raw_bits.room(width)) {
        walk(std::false_type{}, std::true_type{});
    } else {
        walk(std::true_type{}, std::false_type{});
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

// The channel plans after max_error; CorruptData for a reserved bit, an unknown
// predictor or a reference that is not an earlier channel.
std::vector<ChannelPlan> read_plans(const uint8_t* data, uint32_t ch) {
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
    return plans;
}

// A first walk over the tables' bytes from `pos`: how many tables are present (each
// costs at least two bytes), so that memory follows the payload; CorruptData for a
// table that runs past the payload or a copy with no table before it.
size_t count_present_tables(const uint8_t* data, size_t size, size_t pos, size_t table_count) {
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
    return present;
}

// Reads the tables from `pos` (which moves past them) into the workspace: table_of[t]
// is context t's table, null for an absent one.
void read_tables(const uint8_t* data, size_t size, size_t& pos, size_t table_count, bool mapped,
                 DenseWorkspace& workspace) {
    std::vector<const DecodeTable*>& table_of = workspace.table_of;
    table_of.assign(table_count, nullptr);
    for (size_t t = 0, next = 0; t < table_count; ++t) {
        if (data[pos] == 0) {  // inside the payload: the walk before checked every count
            ++pos;
            continue;
        }
        if (data[pos] == kDenseTableCopy) {  // the walk before made sure that t is no channel's first
            ++pos;
            if (table_of[t - 1] == nullptr) corrupt();
            table_of[t] = table_of[t - 1];
            continue;
        }
        read_table(data, size, pos, workspace.tables[next],
                   mapped ? workspace.maps.data() + next * kTableTotal : nullptr);
        table_of[t] = &workspace.tables[next++];
    }
}

// The rANS stream at data[pos] (its size, then the states and words) and the raw bits
// after it, to the payload's end.
struct Streams {
    StreamState rans;
    BitReader raw_bits;
};

Streams open_streams(const uint8_t* data, size_t size, size_t pos) {
    if (size - pos < 4) corrupt();
    const uint32_t rans_size = read32(data + pos);
    pos += 4;
    if (rans_size < 4 * kDenseStreams || rans_size > size - pos) corrupt();
    const uint8_t* stream = data + pos;
    const uint8_t* stream_end = stream + rans_size;
    Streams streams{{{}, stream + 4 * kDenseStreams, stream_end}, BitReader(stream_end, size - pos - rans_size)};
    for (unsigned j = 0; j < kDenseStreams; ++j) {
        streams.rans.states[j] = read32(stream + 4 * j);
        if (streams.rans.states[j] < kDenseStateLow) corrupt();
    }
    return streams;
}

// Every state back at its start, every word and raw bit read: else CorruptData.
void finish_streams(const Streams& streams) {
    for (const uint32_t s : streams.rans.states) {
        if (s != kDenseStateLow) corrupt();
    }
    if (streams.rans.pos != streams.rans.end) corrupt();
    streams.raw_bits.finish();
}

// Writes one channel's reconstructed row into the interleaved output row.
void place_channel(const int32_t* cur, uint32_t w, uint32_t c, uint32_t ch, uint32_t bps, uint8_t* row_out) {
    if (bps == 1) {
        for (uint32_t x = 0; x < w; ++x) row_out[size_t{x} * ch + c] = static_cast<uint8_t>(cur[x]);
    } else {
        for (uint32_t x = 0; x < w; ++x)
            store_sample(row_out + (size_t{x} * ch + c) * 2, static_cast<uint32_t>(cur[x]), 2);
    }
}

// A tile's decode after its tables: what every row reads.
struct TileDecode {
    const std::vector<ChannelPlan>& plans;
    const DecodeTable* const* table_of;
    bool mapped;
    uint32_t bps;
    RowConstants constants;
    Streams& streams;
    DenseWorkspace& workspace;
};

// Decodes and reconstructs row y of channel c into `cur` (rows[c].cur); z_up and z_up2 are the residuals of the
// channel's two rows above (null on the first row, z_up again on the second).
void decode_channel_row(TileDecode& d, const std::vector<ChannelRows>& rows, uint32_t c, int32_t* cur, uint16_t* z,
                        const uint16_t* z_up, const uint16_t* z_up2) {
    const uint32_t w = d.constants.width;
    const ChannelPlan& plan = d.plans[c];
    const ChannelRows* reference = plan.reference >= 0 ? &rows[static_cast<size_t>(plan.reference)] : nullptr;
    uint8_t* contexts = d.workspace.contexts.data();
    row_contexts(z_up, z_up2, w, contexts);
    const DecodeTable* const* channel_tables = d.table_of + size_t{c} * kDenseContexts;
    if (d.mapped) {
        decode_residuals<true>(channel_tables, contexts, w, d.streams.rans, d.streams.raw_bits, z);
    } else {
        decode_residuals<false>(channel_tables, contexts, w, d.streams.rans, d.streams.raw_bits, z);
    }
    with_kind(plan.kind, [&](auto kind) {
        if (d.constants.step == 1) {
            reconstruct_row<kind, true>(rows[c], cur, reference, z, d.constants);
        } else {
            reconstruct_row<kind, false>(rows[c], cur, reference, z, d.constants);
        }
    });
}

// Decodes every row into `out`: reconstructed samples of this row and the one above,
// residuals of this row and the two above, as the contexts read them.
void decode_rows(TileDecode& d, uint32_t h, uint8_t* out, size_t out_stride) {
    const uint32_t w = d.constants.width;
    const uint32_t ch = static_cast<uint32_t>(d.plans.size());
    const size_t row_values = size_t{ch} * w;
    int32_t* rec = d.workspace.samples.data();
    uint16_t* zz = d.workspace.residuals.data();
    std::vector<ChannelRows> rows(ch);
    for (uint32_t y = 0; y < h; ++y) {
        const size_t now = (y & 1) * row_values;
        const size_t before = ((y + 1) & 1) * row_values;
        uint16_t* z_now = zz + (y % 3) * row_values;
        const uint16_t* z_up = y == 0 ? nullptr : zz + ((y + 2) % 3) * row_values;
        const uint16_t* z_up2 = y < 2 ? z_up : zz + ((y + 1) % 3) * row_values;
        for (uint32_t c = 0; c < ch; ++c) {
            rows[c] = {y == 0 ? nullptr : rec + before + size_t{c} * w, rec + now + size_t{c} * w};
        }
        uint8_t* row_out = out + size_t{y} * out_stride;
        for (uint32_t c = 0; c < ch; ++c) {
            const size_t offset = size_t{c} * w;
            decode_channel_row(d, rows, c, rec + now + offset, z_now + offset,
                               z_up == nullptr ? nullptr : z_up + offset, z_up2 == nullptr ? nullptr : z_up2 + offset);
            place_channel(rows[c].cur, w, c, ch, d.bps, row_out);
        }
    }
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

uint8_t dense_payload_effort(const uint8_t* data, size_t size) {
    if (size < kDenseHeaderSize) corrupt();
    return data[kDenseEffortOffset];
}

void decode_dense_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch, uint8_t bit_depth,
                       uint8_t* out, size_t out_stride) {
    if (!valid_bit_depth(bit_depth) || ch < kMinChannels || ch > kMaxChannels || w == 0 || h == 0 || w > kMaxTileSize ||
        h > kMaxTileSize) {
        throw CorruptData("invalid dense tile geometry");
    }
    if (size > max_dense_payload(w, h, ch)) corrupt();
    const int32_t max = static_cast<int32_t>(dense_max_error_limit(bit_depth));
    const uint32_t bps = bit_depth == 8 ? 1 : 2;
    if (size < kDenseHeaderSize + ch) corrupt();
    const uint32_t max_error = read16(data);
    if (max_error > static_cast<uint32_t>(max)) corrupt();
    const uint8_t effort = data[kDenseEffortOffset];
    if (effort < kDenseFastestEffort || effort > kDenseLargestEffort) corrupt();
    const std::vector<ChannelPlan> plans = read_plans(data, ch);
    size_t pos = kDenseHeaderSize + ch;
    const size_t table_count = size_t{ch} * kDenseContexts;
    const size_t present = count_present_tables(data, size, pos, table_count);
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
    workspace.tables.resize(present);
    workspace.maps.resize(mapped ? present * kTableTotal : 0);
    read_tables(data, size, pos, table_count, mapped, workspace);
    Streams streams = open_streams(data, size, pos);
    workspace.samples.resize(2 * row_values);
    workspace.residuals.resize(3 * row_values);
    workspace.contexts.resize(w);
    TileDecode decode{plans,
                      workspace.table_of.data(),
                      mapped,
                      bps,
                      {w, max, (1u << bit_depth) - 1, 2 * int64_t{max_error} + 1},
                      streams,
                      workspace};
    decode_rows(decode, h, out, out_stride);
    finish_streams(streams);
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
