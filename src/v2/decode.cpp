// Decode pipeline: parse the container, select the tiles that touch the region, verify
// and decode each on the workers, copy its overlap into the output, undo the colour step.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core.hpp"
#include "parallel.hpp"
#include "tile_payloads.hpp"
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
        throw std::invalid_argument("ROI is outside image");
    }
    return {options.roi_x, options.roi_y, options.roi_width, options.roi_height};
}

// `payload` has passed PayloadRanges::verify, which bounds what is allocated here.
std::vector<uint8_t> decode_tile_pixels(PayloadSpan payload, const TileRecord& tile, uint8_t channels,
                                        uint8_t bytes_per_sample) {
    const uint8_t* packed = payload.data;
    count_allocated(tile.entropy == kEntropyNone ? payload.size : tile.raw_size);
    std::vector<uint8_t> raw = tile.entropy == kEntropyNone ? std::vector<uint8_t>(packed, packed + payload.size)
                                                            : decompress_zstd(packed, payload.size, tile.raw_size);
    count_allocated(static_cast<uint64_t>(tile.width) * tile.height * channels * bytes_per_sample);
    switch (tile.mode) {
        case 0: {
            const size_t expected = static_cast<size_t>(tile.width) * tile.height * channels * bytes_per_sample;
            if (raw.size() != expected) throw std::runtime_error("invalid raw tile length");
            return raw;
        }
        case 1:
            return decode_predictive(raw.data(), raw.size(), tile.width, tile.height, channels, bytes_per_sample);
        case 2:
            return decode_palette(raw.data(), raw.size(), tile.width, tile.height, channels, bytes_per_sample);
        default:
            return decode_wavelet_tile(raw.data(), raw.size(), tile.width, tile.height, channels,
                                       bytes_per_sample);
    }
}

// Lossy wavelet tiles may overshoot the largest sample of their bit depth; 10-bit
// samples are clamped to 1023 so that a decoded image is always a valid one.
void clamp_10_bit(std::vector<uint8_t>& pixels) {
    for (size_t i = 0; i + 1 < pixels.size(); i += 2) {
        if ((pixels[i] | (pixels[i + 1] << 8)) > 1023) {
            pixels[i] = 0xFF;
            pixels[i + 1] = 0x03;
        }
    }
}

// Adds channel 1 back to channels 0 and 2 (mod 256) in packed 8-bit pixels.
void recorrelate(uint8_t* pixels, size_t size, uint8_t channels) {
    for (size_t i = 0; i + channels <= size; i += channels) {
        pixels[i] = static_cast<uint8_t>(pixels[i] + pixels[i + 1]);
        pixels[i + 2] = static_cast<uint8_t>(pixels[i + 2] + pixels[i + 1]);
    }
}

}  // namespace

Status decode_image(const uint8_t* data, size_t size, const DecodeOptions& options, DecodeResult& decoded) {
    return run_with_status(kDecodeStatus, [&] {
        const ContainerInfo container = parse_container(data, size);
        check_cancelled(options.control);
        const uint8_t bytes_per_sample = container.bit_depth == 8 ? 1 : 2;
        const Region region = choose_region(container, options);
        const size_t pixel_bytes = static_cast<size_t>(container.channels) * bytes_per_sample;
        const uint64_t output_size = static_cast<uint64_t>(pixel_bytes) * region.width * region.height;
        if (options.max_output_bytes == 0 || options.max_output_bytes < output_size) throw std::bad_alloc();

        std::vector<size_t> selected;
        for (size_t i = 0; i < container.tiles.size(); ++i) {
            const TileRecord& tile = container.tiles[i];
            if (tile.x < region.x + region.width && tile.y < region.y + region.height &&
                region.x < static_cast<uint32_t>(tile.x) + tile.width &&
                region.y < static_cast<uint32_t>(tile.y) + tile.height) {
                selected.push_back(i);
            }
        }
        PayloadRanges ranges(container, selected, size);

        decoded = DecodeResult{};
        decoded.width = region.width;
        decoded.height = region.height;
        decoded.channels = container.channels;
        decoded.bit_depth = container.bit_depth;
        decoded.metadata = container.metadata;
        // Left unfilled: the exact tile grid has one tile write every byte.
        count_allocated(output_size);
        decoded.pixels.resize(output_size);

        const unsigned workers = effective_threads(options.threads, options.execution, selected.size());
        std::atomic<uint64_t> completed{0};
        report_progress(options.control, "decode", 0, selected.size());
        uint8_t* output = decoded.pixels.data();
        // The colour step runs on each copied row on the workers rather than in a serial
        // pass over the whole output afterwards.
        const bool recorrelated = (container.flags & 2) != 0 && container.bit_depth == 8 && container.channels >= 3;
        parallel_for(selected.size(), workers, [&](size_t position) {
            check_cancelled(options.control);
            const TileRecord& tile = container.tiles[selected[position]];
            std::vector<uint8_t> pixels = decode_tile_pixels(
                ranges.verify(position, data, tile, container.channels, bytes_per_sample), tile, container.channels,
                bytes_per_sample);
            if (tile.mode == 3 && container.bit_depth == 10) clamp_10_bit(pixels);
            const uint32_t x0 = std::max<uint32_t>(region.x, tile.x);
            const uint32_t y0 = std::max<uint32_t>(region.y, tile.y);
            const uint32_t x1 = std::min<uint32_t>(tile.x + tile.width, region.x + region.width);
            const uint32_t y1 = std::min<uint32_t>(tile.y + tile.height, region.y + region.height);
            const size_t span = (x1 - x0) * pixel_bytes;
            for (uint32_t r = y0; r < y1; ++r) {
                const size_t from = ((static_cast<size_t>(r) - tile.y) * tile.width + (x0 - tile.x)) * pixel_bytes;
                const size_t to =
                    ((static_cast<size_t>(r) - region.y) * region.width + (x0 - region.x)) * pixel_bytes;
                std::memcpy(output + to, pixels.data() + from, span);
                if (recorrelated) recorrelate(output + to, span, container.channels);
            }
            const uint64_t n = ++completed;
            report_progress(options.control, "decode", n, selected.size());
        });

        decoded.stats.effective_threads = workers;
        for (const size_t index : selected) count_mode(decoded.stats, container.tiles[index].mode);
    });
}

}  // namespace qorv::v2
