// The Dense encoder: the predictor plan of each channel, the prediction loop that
// models every sample (dense_model.hpp), the tables (dense_tables.hpp) and the rANS
// stream (dense_rans.hpp). docs/format.md has the payload byte by byte.
#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "bytes.hpp"
#include "dense.hpp"
#include "dense_model.hpp"
#include "dense_rans.hpp"
#include "dense_tables.hpp"
#include "format.hpp"
#include "status.hpp"
#include "uninitialized.hpp"

namespace qorv::v2 {

using namespace dense;

namespace {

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

// The rows a plan is chosen on: every `step`-th row from row 1 (row 0 of a one-row tile).
template <class Row>
inline void for_each_sampled_row(uint32_t height, uint32_t step, Row&& row) {
    for (uint32_t y = height > 1 ? 1 : 0; y < height; y += step) row(y);
}

// How a plan is searched at an effort above the fastest: every eighth row and the
// references with the best kind alone, or (the largest effort) every second row and the
// references with every kind.
struct PlanSearch {
    uint32_t row_step;
    bool every_kind;
};
inline PlanSearch plan_search(uint8_t effort) {
    return effort >= kDenseLargestEffort ? PlanSearch{2, true} : PlanSearch{8, false};
}

// The cost of a residual: the bit length of its lossless value zigzagged.
inline uint64_t residual_cost(int32_t sample, int32_t prediction, uint32_t bits) {
    return static_cast<uint64_t>(std::bit_width(zigzag(wrap(sample - prediction, bits))));
}

// Estimated bits of channel c's residuals under each predictor kind without a reference,
// on the sampled rows of the (lossless) samples: one walk, every kind per sample.
std::array<uint64_t, kDensePredictors> estimate_kinds(const Plane& plane, uint32_t width, uint32_t height,
                                                      uint32_t bits, uint32_t row_step) {
    const int32_t max = (1 << bits) - 1;
    std::array<uint64_t, kDensePredictors> costs{};
    for_each_sampled_row(height, row_step, [&](uint32_t y) {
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
                       uint32_t height, uint32_t bits, uint32_t row_step) {
    const int32_t max = (1 << bits) - 1;
    uint64_t cost = 0;
    for_each_sampled_row(height, row_step, [&](uint32_t y) {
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
// previous channel, then channel 0) with that kind, or with every kind, if it lowers
// the estimate further.
ChannelPlan choose_plan(const std::vector<Plane>& planes, uint32_t c, uint32_t width, uint32_t height, uint32_t bits,
                        PlanSearch search) {
    const std::array<uint64_t, kDensePredictors> costs =
        estimate_kinds(planes[c], width, height, bits, search.row_step);
    ChannelPlan best;
    uint64_t best_cost = costs[0];
    for (uint32_t kind = 1; kind < kDensePredictors; ++kind) {
        if (costs[kind] < best_cost) {
            best_cost = costs[kind];
            best = {kind, -1};
        }
    }
    const int candidates[2] = {static_cast<int>(c) - 1, c >= 2 ? 0 : -1};
    const uint32_t best_kind = best.kind;
    for (const int reference : candidates) {
        if (reference < 0) continue;
        for (uint32_t kind = 0; kind < kDensePredictors; ++kind) {
            if (kind != best_kind && !search.every_kind) continue;
            const ChannelPlan plan{kind, reference};
            const uint64_t cost = estimate_cost(planes, c, plan, width, height, bits, search.row_step);
            if (cost < best_cost) {
                best_cost = cost;
                best = plan;
            }
        }
    }
    return best;
}

// The fastest effort's fixed plan: the median edge predictor, and in a tile of three or
// four channels (colour, colour and alpha) the second and third channels referenced to
// the one before them.
ChannelPlan fixed_plan(uint32_t c, uint32_t channels) {
    const bool colour = (channels == 3 || channels == 4) && (c == 1 || c == 2);
    return {0, colour ? static_cast<int>(c) - 1 : -1};
}

// Reads the tile's samples into one plane per channel; InvalidArgument for a sample
// above `max`.
void read_planes(const ImageView& tile, int32_t max, std::vector<Plane>& planes) {
    const uint32_t width = tile.width;
    const uint32_t channels = tile.channels;
    planes.resize(channels);
    for (Plane& plane : planes) plane.resize(size_t{width} * tile.height);
    uint32_t largest = 0;
    for (uint32_t y = 0; y < tile.height; ++y) {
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
}

using Counts = std::array<uint32_t, kDenseAlphabet>;

// The prediction loop of a tile: reconstructed samples (the originals when lossless),
// the zigzagged residuals of the context rows, and per sample its table and token, the
// tables' counts and the raw bits.
struct Model {
    uint32_t width;
    uint32_t bits;
    int32_t max;
    uint32_t max_error;
    const std::vector<Plane>& planes;
    std::vector<Plane>& rec;
    std::vector<Residuals>& zz;
    uint16_t* tables;
    uint8_t* tokens;
    std::vector<Counts>& counts;
    BitWriter& raw_bits;
    uint8_t* contexts;
    size_t symbol = 0;
};

// Models row y of channel c, whose rows (and its reference's) are `rows`.
void model_row(Model& m, const ChannelPlan& plan, const std::vector<ChannelRows>& rows, uint32_t c, uint32_t y) {
    const uint32_t width = m.width;
    const ChannelRows* reference = plan.reference >= 0 ? &rows[static_cast<size_t>(plan.reference)] : nullptr;
    const int32_t* source = m.planes[c].data() + size_t{y} * width;
    int32_t* cur = m.rec[c].data() + size_t{y} * width;
    uint16_t* zcur = m.zz[c].data() + size_t{y} * width;
    const uint16_t* zup = y == 0 ? nullptr : zcur - width;
    row_contexts(zup, y < 2 ? zup : zup - width, width, m.contexts);
    const int32_t step = static_cast<int32_t>(2 * m.max_error + 1);
    const int32_t k = static_cast<int32_t>(m.max_error);
    with_kind(plan.kind, [&](auto kind) {
        walk_row<kind>(rows[c], reference, width, m.max, [&](uint32_t x, int32_t p) {
            const int32_t e = source[x] - p;
            int32_t q;
            if (m.max_error == 0) {
                q = wrap(e, m.bits);
            } else {
                q = e >= 0 ? (e + k) / step : -((k - e) / step);
                cur[x] = std::clamp(p + q * step, 0, m.max);
            }
            const uint32_t z = zigzag(q);
            const uint32_t table = c * kDenseContexts + m.contexts[x];
            const TokenCode code = tokenize(z);
            zcur[x] = static_cast<uint16_t>(z);
            m.tables[m.symbol] = static_cast<uint16_t>(table);
            m.tokens[m.symbol] = static_cast<uint8_t>(code.token);
            ++m.counts[table][code.token];
            m.raw_bits.put(code.extra, code.extra_bits);
            ++m.symbol;
            return cur[x];
        });
    });
}

// Models every row of the tile, channel by channel within a row.
void model_tile(Model& m, const std::vector<ChannelPlan>& plans, uint32_t height) {
    const uint32_t channels = static_cast<uint32_t>(plans.size());
    std::vector<ChannelRows> rows(channels);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t c = 0; c < channels; ++c) {
            int32_t* cur = m.rec[c].data() + size_t{y} * m.width;
            rows[c] = {y == 0 ? nullptr : cur - m.width, cur};
        }
        for (uint32_t c = 0; c < channels; ++c) model_row(m, plans[c], rows, c, y);
    }
}

// Writes every channel's tables to `out` (a run of contexts sharing one table as copy
// bytes after the run's first); returns the encoding table of every context.
std::vector<EncodeTable> write_tables(const std::vector<Counts>& counts, uint32_t channels, std::vector<uint8_t>& out) {
    std::vector<EncodeTable> coder(counts.size());
    std::vector<Counts> merged(counts.size());
    for (uint32_t c = 0; c < channels; ++c) {
        const size_t first = size_t{c} * kDenseContexts;
        const std::array<bool, kDenseContexts> copies = share_tables(&counts[first], &merged[first]);
        for (size_t t = first; t < first + kDenseContexts; ++t) {
            if (copies[t - first]) {
                out.push_back(kDenseTableCopy);
                coder[t] = coder[t - 1];
                continue;
            }
            coder[t] = encode_table(write_table(merged[t], out));
        }
    }
    return coder;
}

// Thread-local working buffers, released after a tile larger than four channels of a
// 256 x 256 tile (about 4 MiB of them).
struct ReleaseLarge {
    EncodeWorkspace& workspace;
    bool large;
    ~ReleaseLarge() {
        if (large) workspace = EncodeWorkspace{};
    }
};

}  // namespace

std::vector<uint8_t> encode_dense(const ImageView& tile, uint8_t bit_depth, uint32_t max_error, uint8_t effort) {
    const uint32_t width = tile.width;
    const uint32_t height = tile.height;
    const uint32_t channels = tile.channels;
    const int32_t max = static_cast<int32_t>(dense_max_error_limit(bit_depth));
    if (max_error > static_cast<uint32_t>(max)) throw InvalidArgument("max_error is too large for the bit depth");
    if (effort < kDenseFastestEffort || effort > kDenseLargestEffort) {
        throw InvalidArgument("the Dense effort lies in 1..3");
    }
    if (width == 0 || height == 0 || width > kMaxTileSize || height > kMaxTileSize) {
        throw InvalidArgument("a dense tile's sides lie in 1..256");
    }
    const size_t plane_size = size_t{width} * height;
    // Working buffers are written before they are read: none is cleared first. They stay
    // with the thread for its next tile, unless this one was large.
    thread_local EncodeWorkspace workspace;
    const ReleaseLarge release{workspace, plane_size * channels > kKeptEncodeSamples};
    read_planes(tile, max, workspace.planes);
    std::vector<ChannelPlan> plans(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        plans[c] = effort == kDenseFastestEffort
                       ? fixed_plan(c, channels)
                       : choose_plan(workspace.planes, c, width, height, bit_depth, plan_search(effort));
    }

    workspace.reconstructed.resize(max_error == 0 ? 0 : channels);
    for (Plane& plane : workspace.reconstructed) plane.resize(plane_size);
    workspace.residuals.resize(channels);
    for (Residuals& plane : workspace.residuals) plane.resize(plane_size);
    workspace.tables.resize(plane_size * channels);
    workspace.tokens.resize(plane_size * channels);
    workspace.contexts.resize(width);
    std::vector<Counts> counts(size_t{channels} * kDenseContexts);
    BitWriter raw_bits(workspace.raw_bits, uint64_t{15} * plane_size * channels);  // at most 15 raw bits a sample
    Model model{width,
                bit_depth,
                max,
                max_error,
                workspace.planes,
                max_error == 0 ? workspace.planes : workspace.reconstructed,
                workspace.residuals,
                workspace.tables.data(),
                workspace.tokens.data(),
                counts,
                raw_bits,
                workspace.contexts.data()};
    model_tile(model, plans, height);

    // The payload in one allocation: its tables and streams are known to fit the bound
    // once the symbols are counted.
    std::vector<uint8_t> out;
    out.reserve(kDenseHeaderSize + channels + table_bytes_bound(static_cast<uint8_t>(channels)) + 4 + 2 * model.symbol +
                4 * kDenseStreams + raw_bits.size());
    put16(out, static_cast<uint16_t>(max_error));
    out.push_back(effort);
    for (const ChannelPlan& plan : plans) out.push_back(channel_byte(plan));
    const std::vector<EncodeTable> coder = write_tables(counts, channels, out);
    encode_rans(coder, workspace.tables.data(), workspace.tokens.data(), model.symbol, workspace.reversed, out);
    const size_t extra = raw_bits.finish();
    out.insert(out.end(), workspace.raw_bits.begin(), workspace.raw_bits.begin() + static_cast<ptrdiff_t>(extra));
    return out;
}

}  // namespace qorv::v2
