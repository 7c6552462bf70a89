// Decode pipeline: parse the container, select the tiles that touch the region, verify
// and decode each on the workers straight into the output (or copy its overlap there),
// undo the colour step.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "codec.hpp"
#include "dense.hpp"
#include "entropy.hpp"
#include "palette.hpp"
#include "parallel.hpp"
#include "predictive.hpp"
#include "simd/simd.hpp"
#include "tile_payloads.hpp"
#include "wavelet_tile.hpp"
#include "work_counters.hpp"

namespace qorv::v2 {

namespace {

struct Region {
    uint32_t x, y, width, height;
};

Region choose_region(const ContainerInfo& container, const DecodeOptions& options) {
    if (!options.use_roi) return {0, 0, container.width, container.height};
    if (options.roi_width == 0 || options.roi_height == 0 || options.roi_x > container.width ||
        options.roi_y > container.height || container.width - options.roi_x < options.roi_width ||
        container.height - options.roi_y < options.roi_height) {
        throw InvalidArgument("ROI is outside image");
    }
    return {options.roi_x, options.roi_y, options.roi_width, options.roi_height};
}

// Where a tile's pixels go: the output rows it overlaps.
struct Placement {
    uint32_t x0, y0, x1, y1;  // the overlap in image coordinates
    uint8_t* first;           // output byte of (x0, y0)
    size_t stride;            // output row pitch
};

// The thread's buffer of decompressed payload bytes, kept from tile to tile so that a
// tile costs no allocation and faults in no fresh pages. A buffer grown beyond any
// honest tile's payload (a hostile raw size within its mode's bound) is let go once
// its tile is done, so that it does not outlive the call.
struct KeptPayloadBuffer {
    static constexpr size_t kKeptBytes = size_t{4} << 20;
    UninitializedBytes& bytes = buffer();
    ~KeptPayloadBuffer() {
        if (bytes.capacity() > kKeptBytes) UninitializedBytes().swap(bytes);
    }
    static UninitializedBytes& buffer() {
        thread_local UninitializedBytes kept;
        return kept;
    }
};

// `payload` has passed PayloadRanges::verify, which bounds what is allocated here.
// Predictive and wavelet tiles wholly inside the region decode straight into the
// output; any other tile decodes into its own buffer and its overlap is copied.
// A Dense tile raises `max_error` to the bound its payload records.
void decode_tile(PayloadSpan payload, const TileRecord& tile, uint8_t channels, uint8_t bit_depth,
                 const Placement& place, std::atomic<uint32_t>& max_error) {
    const uint8_t bytes_per_sample = bit_depth == 8 ? 1 : 2;
    const size_t pixel_bytes = size_t{channels} * bytes_per_sample;
    const bool whole = place.x0 == tile.x && place.y0 == tile.y && place.x1 == uint32_t{tile.x} + tile.width &&
                       place.y1 == uint32_t{tile.y} + tile.height;
    // Stored payloads are read in place; zstd payloads decompress into the kept buffer.
    const KeptPayloadBuffer decompressed;
    const uint8_t* raw = payload.data;
    size_t raw_size = payload.size;
    if (tile.entropy != kEntropyNone) {
        count_allocated(tile.raw_size);
        decompress_zstd_into(payload.data, payload.size, tile.raw_size, decompressed.bytes);
        raw = decompressed.bytes.data();
        raw_size = decompressed.bytes.size();
    }
    if (whole && tile.mode == TileMode::Predictive) {
        return decode_predictive_into(raw, raw_size, tile.width, tile.height, channels, bytes_per_sample, place.first,
                                      place.stride);
    }
    if (whole && tile.mode == TileMode::Wavelet) {
        return decode_wavelet_tile_into(raw, raw_size, tile.width, tile.height, channels, bytes_per_sample, place.first,
                                        place.stride);
    }
    if (tile.mode == TileMode::Dense) {
        const uint32_t bound = dense_payload_max_error(raw, raw_size);
        uint32_t seen = max_error.load(std::memory_order_relaxed);
        while (seen < bound && !max_error.compare_exchange_weak(seen, bound, std::memory_order_relaxed)) {
        }
    }
    if (whole && tile.mode == TileMode::Dense) {
        return decode_dense_into(raw, raw_size, tile.width, tile.height, channels, bit_depth, place.first,
                                 place.stride);
    }
    std::vector<uint8_t> pixels;
    const uint8_t* source = raw;
    if (tile.mode == TileMode::Raw) {
        const size_t expected = static_cast<size_t>(tile.width) * tile.height * pixel_bytes;
        if (raw_size != expected) throw CorruptData("invalid raw tile length");
    } else {
        count_allocated(static_cast<uint64_t>(tile.width) * tile.height * pixel_bytes);
        switch (tile.mode) {
            case TileMode::Raw: break;  // handled above
            case TileMode::Predictive:
                pixels = decode_predictive(raw, raw_size, tile.width, tile.height, channels, bytes_per_sample);
                break;
            case TileMode::Palette:
                pixels = decode_palette(raw, raw_size, tile.width, tile.height, channels, bytes_per_sample);
                break;
            case TileMode::Wavelet:
                pixels = decode_wavelet_tile(raw, raw_size, tile.width, tile.height, channels, bytes_per_sample);
                break;
            case TileMode::Dense:
                pixels = decode_dense(raw, raw_size, tile.width, tile.height, channels, bit_depth);
                break;
        }
        source = pixels.data();
    }
    const size_t span = (place.x1 - place.x0) * pixel_bytes;
    for (uint32_t r = place.y0; r < place.y1; ++r) {
        const size_t from = ((static_cast<size_t>(r) - tile.y) * tile.width + (place.x0 - tile.x)) * pixel_bytes;
        std::memcpy(place.first + (r - place.y0) * place.stride, source + from, span);
    }
}

// Lossy wavelet tiles may overshoot the largest sample of their bit depth; 10-bit
// samples are clamped to 1023 so that a decoded image is always a valid one.
void clamp_10_bit(uint8_t* pixels, size_t size) {
    for (size_t i = 0; i + 1 < size; i += 2) {
        if (read16(pixels + i) > 1023) {
            pixels[i] = 0xFF;
            pixels[i + 1] = 0x03;
        }
    }
}

// Rough relative cost of decoding a tile, for ordering only: its pixels weighted by its
// mode, and its stored bytes.
uint64_t decode_cost(const TileRecord& tile) {
    uint64_t weight = 1;  // raw: a copy
    switch (tile.mode) {
        case TileMode::Raw: break;
        case TileMode::Predictive:
        case TileMode::Palette: weight = 4; break;
        case TileMode::Dense: weight = 16; break;
        case TileMode::Wavelet: weight = 8; break;
    }
    // Entropy decoding grows with the stored bytes, so among tiles of one mode and size
    // the larger payload goes first.
    return weight * tile.width * tile.height + tile.size;
}

// The selected tiles' positions, costliest first (ties in index order), so that the
// workers finish together: a costly tile taken last would leave the others idle.
std::vector<size_t> costliest_first(const ContainerInfo& container, const std::vector<size_t>& selected) {
    std::vector<size_t> order(selected.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return decode_cost(container.tiles[selected[a]]) > decode_cost(container.tiles[selected[b]]);
    });
    return order;
}

// A fault in one tile's stored bytes, with the tile's index in the container: the
// message stays the one the check gave, and the index goes into the plan.
struct TileFault : CorruptData {
    TileFault(const CorruptData& fault, size_t index) : CorruptData(fault), tile(index) {}
    size_t tile;
};

// Runs check(position) for each selected tile on the workers; a CorruptData leaves as
// a TileFault of that tile, whose index the plan keeps. Returns the workers used.
template <class Check>
unsigned for_each_tile(DecodePlan& plan, const DecodeOptions& options, const char* stage, Check&& check) {
    const std::vector<size_t>& selected = plan.selected;
    const unsigned workers = effective_threads(options.threads, options.execution, selected.size());
    const std::vector<size_t> order = workers > 1 ? costliest_first(plan.container, selected) : std::vector<size_t>();
    std::atomic<uint64_t> completed{0};
    report_progress(options.control, stage, 0, selected.size());
    plan.damaged_tile.reset();
    try {
        parallel_for(selected.size(), workers, [&](size_t item) {
            check_cancelled(options.control);
            const size_t position = workers > 1 ? order[item] : item;
            try {
                check(position);
            } catch (const CorruptData& fault) {
                throw TileFault(fault, selected[position]);
            }
            const uint64_t n = ++completed;
            report_progress(options.control, stage, n, selected.size());
        });
    } catch (const TileFault& fault) {
        plan.damaged_tile = fault.tile;
        throw;
    }
    return workers;
}

}  // namespace

DecodePlan::DecodePlan() = default;
DecodePlan::~DecodePlan() = default;
DecodePlan::DecodePlan(DecodePlan&&) noexcept = default;
DecodePlan& DecodePlan::operator=(DecodePlan&&) noexcept = default;

Status plan_decode(const uint8_t* data, size_t size, const DecodeOptions& options, DecodePlan& plan) {
    return run_with_status(kDecodeStatus, [&] {
        plan = DecodePlan{};
        plan.container = parse_container(data, size, options.extended);
        check_cancelled(options.control);
        const ContainerInfo& container = plan.container;
        const uint8_t bytes_per_sample = container.bit_depth == 8 ? 1 : 2;
        const Region region = choose_region(container, options);
        const size_t pixel_bytes = static_cast<size_t>(container.channels) * bytes_per_sample;
        const uint64_t output_size = static_cast<uint64_t>(pixel_bytes) * region.width * region.height;
        if (options.max_output_bytes == 0 || options.max_output_bytes < output_size) throw ResourceLimit();
        plan.x = region.x;
        plan.y = region.y;
        plan.width = region.width;
        plan.height = region.height;
        plan.output_size = output_size;
        for (size_t i = 0; i < container.tiles.size(); ++i) {
            const TileRecord& tile = container.tiles[i];
            if (tile.x < region.x + region.width && tile.y < region.y + region.height &&
                region.x < static_cast<uint32_t>(tile.x) + tile.width &&
                region.y < static_cast<uint32_t>(tile.y) + tile.height) {
                plan.selected.push_back(i);
            }
        }
        plan.ranges = std::make_unique<PayloadRanges>(container, plan.selected, size);
    });
}

Status decode_planned(const uint8_t* data, DecodePlan& plan, const DecodeOptions& options, uint8_t* output,
                      CodecStats& stats) {
    return run_with_status(kDecodeStatus, [&] {
        const ContainerInfo& container = plan.container;
        const uint8_t bytes_per_sample = container.bit_depth == 8 ? 1 : 2;
        const size_t pixel_bytes = static_cast<size_t>(container.channels) * bytes_per_sample;
        const size_t stride = pixel_bytes * plan.width;
        // The output is left unfilled: the exact tile grid has one tile write every byte.
        count_allocated(plan.output_size);
        std::atomic<uint32_t> max_error{0};
        // The colour step and the 10-bit clamp run on each tile's rows on the workers
        // rather than in serial passes over the whole output afterwards.
        const bool recorrelated =
            (container.flags & kFlagColorDecorrelated) != 0 && container.bit_depth == 8 && container.channels >= 3;
        const unsigned workers = for_each_tile(plan, options, "decode", [&](size_t position) {
            const TileRecord& tile = container.tiles[plan.selected[position]];
            const uint32_t x0 = std::max<uint32_t>(plan.x, tile.x);
            const uint32_t y0 = std::max<uint32_t>(plan.y, tile.y);
            const uint32_t x1 = std::min<uint32_t>(tile.x + tile.width, plan.x + plan.width);
            const uint32_t y1 = std::min<uint32_t>(tile.y + tile.height, plan.y + plan.height);
            uint8_t* first = output + (static_cast<size_t>(y0) - plan.y) * stride + (x0 - plan.x) * pixel_bytes;
            const PayloadSpan payload = plan.ranges->verify(position, data, tile, container.channels, bytes_per_sample);
            decode_tile(payload, tile, container.channels, container.bit_depth,
                        Placement{x0, y0, x1, y1, first, stride}, max_error);
            const bool clamped = tile.mode == TileMode::Wavelet && container.bit_depth == 10;
            if (clamped || recorrelated) {
                const size_t span = (x1 - x0) * pixel_bytes;
                for (uint32_t r = y0; r < y1; ++r) {
                    uint8_t* row = first + (r - y0) * stride;
                    if (clamped) clamp_10_bit(row, span);
                    if (recorrelated) simd::kernels().shift_green(row, span, container.channels, true);
                }
            }
        });

        stats = CodecStats{};
        stats.effective_threads = workers;
        for (const size_t index : plan.selected) count_mode(stats, container.tiles[index].mode);
        stats.max_error = max_error.load();
    });
}

Status verify_planned(const uint8_t* data, DecodePlan& plan, const DecodeOptions& options) {
    return run_with_status(kDecodeStatus, [&] {
        const ContainerInfo& container = plan.container;
        const uint8_t bytes_per_sample = container.bit_depth == 8 ? 1 : 2;
        for_each_tile(plan, options, "verify", [&](size_t position) {
            plan.ranges->verify(position, data, container.tiles[plan.selected[position]], container.channels,
                                bytes_per_sample);
        });
    });
}

Status decode_image(const uint8_t* data, size_t size, const DecodeOptions& options, DecodeResult& decoded) {
    DecodePlan plan;
    Status status = plan_decode(data, size, options, plan);
    if (!status) return status;
    status = run_with_status(kDecodeStatus, [&] {
        decoded = DecodeResult{};
        decoded.width = plan.width;
        decoded.height = plan.height;
        decoded.channels = plan.container.channels;
        decoded.bit_depth = plan.container.bit_depth;
        decoded.metadata = plan.container.metadata;
        decoded.pixels.resize(plan.output_size);
    });
    if (!status) return status;
    return decode_planned(data, plan, options, decoded.pixels.data(), decoded.stats);
}

}  // namespace qorv::v2
