// Encode pipeline: validate, decorrelate colour, then for every tile try the candidate
// modes, score each by stored size plus weighted distortion, keep the best, and write
// the container.
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "bytes.hpp"
#include "classify.hpp"
#include "codec.hpp"
#include "crc32.hpp"
#include "dense.hpp"
#include "entropy.hpp"
#include "lossy_tuning.hpp"
#include "palette.hpp"
#include "parallel.hpp"
#include "predictive.hpp"
#include "simd/simd.hpp"
#include "squared_error.hpp"
#include "wavelet_tile.hpp"

namespace qorv::v2 {

namespace {

struct Grid {
    uint32_t columns = 0;
    uint32_t rows = 0;
    size_t count = 0;
};

struct TileRect {
    uint32_t x, y, width, height;
};

TileRect tile_rect(const Grid& grid, uint32_t tile_size, uint32_t image_width, uint32_t image_height, size_t index) {
    const uint32_t x = static_cast<uint32_t>(index % grid.columns) * tile_size;
    const uint32_t y = static_cast<uint32_t>(index / grid.columns) * tile_size;
    return {x, y, std::min(tile_size, image_width - x), std::min(tile_size, image_height - y)};
}

void check_options(const ImageView& image, const EncodeOptions& options) {
    const uint8_t wanted_bps = options.bit_depth == 8 ? 1 : 2;
    if (!valid_bit_depth(options.bit_depth) || image.bytes_per_sample != wanted_bps || options.quality < 1 ||
        options.quality > 10 || options.tile_size < kMinTileSize || options.tile_size > kMaxTileSize ||
        (!options.wide && (image.width > kMaxSide || image.height > kMaxSide)) ||
        options.metadata.size() > kMaxMetadataSize) {
        throw std::invalid_argument("invalid encode options");
    }
    // Never refuses an image of sides up to kMaxSide: its grid has at most 4096^2 tiles.
    if (!grid_fits(image.width, image.height, options.tile_size)) {
        const uint32_t fitting = fitting_tile_size(image.width, image.height);
        const uint64_t columns = (uint64_t{image.width} + options.tile_size - 1) / options.tile_size;
        const uint64_t rows = (uint64_t{image.height} + options.tile_size - 1) / options.tile_size;
        std::string message = std::to_string(image.width) + " x " + std::to_string(image.height) +
                              " pixels at tile size " + std::to_string(options.tile_size) + " make " +
                              std::to_string(columns) + " x " + std::to_string(rows) + " tiles, above the limit of " +
                              std::to_string(kMaxTiles) + " tiles and " + std::to_string(kMaxWideGridCells) +
                              " a side: ";
        message += fitting != 0 ? "choose tile size " + std::to_string(fitting) + " or larger"
                                : "no tile size fits; encode the image in parts";
        throw InvalidArgument(message);
    }
    if (options.dense && (!options.lossless || options.codec != CodecMode::Auto)) {
        throw InvalidArgument("the Dense preset is lossless or error-bounded only, with codec auto");
    }
    if (options.max_error != 0 && !options.dense) throw InvalidArgument("max_error needs the Dense preset");
    if (options.dense_effort != kDenseDefaultEffort && !options.dense) {
        throw InvalidArgument("effort needs the Dense preset");
    }
    if (options.dense_effort < kDenseFastestEffort || options.dense_effort > kDenseLargestEffort) {
        throw InvalidArgument("the Dense effort lies in 1..3");
    }
    if (options.max_error > dense_max_error_limit(options.bit_depth)) {
        throw InvalidArgument("max_error is too large for the bit depth");
    }
}

std::vector<TileMode> candidate_modes(const ImageView& tile, const EncodeOptions& options) {
    if (options.dense) return {TileMode::Dense, TileMode::Raw};
    switch (options.codec) {
        case CodecMode::Auto: {
            const TileMode ranked = classify_tile(tile);
            if (options.preset == SearchPreset::Fast) return {ranked, TileMode::Raw};
            if (options.preset == SearchPreset::Extreme)
                return {TileMode::Palette, TileMode::Predictive, TileMode::Wavelet, TileMode::Raw};
            if (ranked == TileMode::Palette) return {TileMode::Palette, TileMode::Predictive, TileMode::Raw};
            if (ranked == TileMode::Predictive) return {TileMode::Predictive, TileMode::Wavelet, TileMode::Raw};
            return {TileMode::Wavelet, TileMode::Predictive, TileMode::Raw};
        }
        case CodecMode::Predictive: return {TileMode::Predictive, TileMode::Raw};
        case CodecMode::Palette: return {TileMode::Palette, TileMode::Raw};
        case CodecMode::Wavelet: return {TileMode::Wavelet, TileMode::Raw};
        default: return {TileMode::Raw};
    }
}

// Mean over all samples of the squared difference between a tile and its reconstruction.
double mean_squared_error(const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& reconstructed,
                          uint8_t bytes_per_sample) {
    const size_t samples = pixels.size() / bytes_per_sample;
    if (samples == 0) return 0.0;
    // A tile holds far fewer than 2^31 samples, so the sum is exact.
    const uint64_t sum = bytes_per_sample == 1 ? squared_error_sum<1>(pixels.data(), reconstructed.data(), samples)
                                               : squared_error_sum<2>(pixels.data(), reconstructed.data(), samples);
    return static_cast<double>(sum) / static_cast<double>(samples);
}

struct Best {
    double score = std::numeric_limits<double>::infinity();
    size_t size = std::numeric_limits<size_t>::max();
    TileMode mode = TileMode::Raw;
    std::vector<uint8_t> raw;
    std::vector<uint8_t> payload;
};

// One candidate of a tile: its pre-entropy bytes, the frame they are scored by, and for
// lossy wavelet trials the samples a decoder will produce.
struct Trial {
    TileMode mode = TileMode::Raw;
    float scale = 1.0f;
    bool skipped = false;  // a palette trial on a tile of too many colours
    std::vector<uint8_t> raw;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> reconstructed;
};

// Signed samples (two's complement, little-endian) as a container stores them: x XOR the
// sign bit of the bit depth; a 10-bit sample outside -512..511 is refused.
void store_signed_as_unsigned(std::vector<uint8_t>& samples, uint8_t bit_depth) {
    if (bit_depth == 8) {
        for (uint8_t& sample : samples) sample ^= 0x80;
        return;
    }
    bool outside = false;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        uint16_t value = read16(&samples[i]);
        if (bit_depth == 10) {
            outside |= static_cast<uint16_t>(value + 512) >= 1024;
            value = static_cast<uint16_t>((value & 0x3FF) ^ 0x200);
        } else {
            value ^= 0x8000;
        }
        store16(&samples[i], value);
    }
    if (outside) throw InvalidArgument("10-bit signed samples must lie in -512..511");
}

// Packed copy of a tile, stored unsigned and colour-decorrelated when asked (done per
// tile, on the workers).
std::vector<uint8_t> copy_tile(const ImageView& image, const TileRect& rect, const EncodeOptions& options,
                               bool color_decorrelated) {
    const size_t pixel_bytes = static_cast<size_t>(image.channels) * image.bytes_per_sample;
    const size_t row_bytes = pixel_bytes * rect.width;
    std::vector<uint8_t> out(row_bytes * rect.height);
    for (uint32_t r = 0; r < rect.height; ++r) {
        std::memcpy(out.data() + r * row_bytes, image.data + (rect.y + r) * image.row_stride + rect.x * pixel_bytes,
                    row_bytes);
    }
    if (options.signed_samples) store_signed_as_unsigned(out, options.bit_depth);
    if (color_decorrelated) simd::kernels().shift_green(out.data(), out.size(), image.channels, false);
    return out;
}

// The candidate modes in order; a lossy wavelet candidate is tried at two quantizer scales.
std::vector<Trial> plan_trials(const ImageView& tile, const EncodeOptions& options) {
    std::vector<Trial> trials;
    for (const TileMode mode : candidate_modes(tile, options)) {
        if (mode == TileMode::Wavelet && !options.lossless) {
            for (const float scale : kQuantizerScales) trials.push_back(Trial{mode, scale, false, {}, {}, {}});
        } else {
            trials.push_back(Trial{mode, 1.0f, false, {}, {}, {}});
        }
    }
    return trials;
}

void run_trial(Trial& trial, const ImageView& tile, const EncodeOptions& options, SearchPreset scoring_preset) {
    switch (trial.mode) {
        case TileMode::Raw: return;  // stored as they are: the tile's own bytes, taken only if it wins
        case TileMode::Predictive: trial.raw = encode_predictive(tile); break;
        case TileMode::Palette:
            trial.raw = encode_palette(tile);
            if (trial.raw.empty()) {
                trial.skipped = true;
                return;
            }
            break;
        case TileMode::Wavelet:
            trial.raw = encode_wavelet_tile(tile, options.quality, options.lossless,
                                            options.lossless ? nullptr : &trial.reconstructed, trial.scale);
            break;
        case TileMode::Dense:
            // Entropy-coded already: stored as it is.
            trial.payload = encode_dense(tile, options.bit_depth, options.max_error, options.dense_effort);
            return;
    }
    trial.payload = compress_zstd(trial.raw, scoring_preset);
}

TileRecord encode_tile(const ImageView& source, bool color_decorrelated, const EncodeOptions& options,
                       const TileRect& rect, unsigned trial_workers) {
    std::vector<uint8_t> pixels = copy_tile(source, rect, options, color_decorrelated);
    const ImageView tile{pixels.data(),
                         rect.width,
                         rect.height,
                         source.channels,
                         source.bytes_per_sample,
                         static_cast<size_t>(rect.width) * source.channels * source.bytes_per_sample};
    const bool lossy = !options.lossless;
    // Lossy Extreme scores its trials at the Balanced level and spends level 19 on the winner only.
    const SearchPreset scoring_preset =
        (lossy && options.preset == SearchPreset::Extreme) ? SearchPreset::Balanced : options.preset;
    const double quality_steps = kQualitySteps - options.quality;
    const double weight = std::max(kDistortionWeight * quality_steps * quality_steps, kMinDistortionWeight);
    const size_t sample_count = static_cast<size_t>(rect.width) * rect.height * source.channels;

    Best best;
    // Scores one finished trial and keeps it when it beats the best so far; a loser's
    // buffers are released with the trial.
    auto consider = [&](Trial& trial) {
        if (trial.skipped) return;
        double distortion = 0.0;
        if (lossy && !trial.reconstructed.empty())
            distortion = mean_squared_error(pixels, trial.reconstructed, source.bytes_per_sample);
        const size_t size = trial.mode == TileMode::Raw ? pixels.size() : trial.payload.size();
        double score = static_cast<double>(size);
        if (lossy) score += static_cast<double>(sample_count) * distortion / weight;
        const bool better =
            score < best.score ||
            (score == best.score && (size < best.size || (size == best.size && static_cast<uint8_t>(trial.mode) <
                                                                                   static_cast<uint8_t>(best.mode))));
        if (better) {
            best.score = score;
            best.size = size;
            best.mode = trial.mode;
            best.raw = std::move(trial.raw);
            best.payload = std::move(trial.payload);
        }
        trial = Trial{};
    };

    std::vector<Trial> trials = plan_trials(tile, options);
    if (trial_workers > 1 && trials.size() > 1) {
        // Workers the tiles leave idle run the trials side by side; scoring in candidate
        // order afterwards keeps the choice identical to the sequential one.
        const unsigned helpers = std::min<unsigned>(trial_workers, static_cast<unsigned>(trials.size()));
        parallel_for(trials.size(), helpers, [&](size_t i) { run_trial(trials[i], tile, options, scoring_preset); });
        for (Trial& trial : trials) consider(trial);
    } else {
        for (Trial& trial : trials) {
            run_trial(trial, tile, options, scoring_preset);
            consider(trial);
        }
    }

    TileRecord record;
    record.x = rect.x;
    record.y = rect.y;
    record.width = static_cast<uint16_t>(rect.width);
    record.height = static_cast<uint16_t>(rect.height);
    record.mode = best.mode;
    const bool stored = best.mode == TileMode::Raw || best.mode == TileMode::Dense;
    record.entropy = stored ? kEntropyNone : kEntropyZstd;
    record.layers = 1;
    if (best.mode == TileMode::Raw) {
        record.raw_size = static_cast<uint32_t>(pixels.size());
        record.payload = std::move(pixels);  // no trial reads them any more
        return record;
    }
    if (best.mode == TileMode::Dense) {
        record.raw_size = static_cast<uint32_t>(best.payload.size());
        record.payload = std::move(best.payload);
        return record;
    }
    record.raw_size = static_cast<uint32_t>(best.raw.size());
    // The scored frame is already the stored one unless scoring used another level.
    if (scoring_preset != options.preset)
        record.payload = compress_zstd(best.raw, options.preset);
    else
        record.payload = std::move(best.payload);
    return record;
}

// Writes the container into the buffer `allocate` gives: the header on this thread, each
// tile's index entry and payload by the workers, a batch of tiles at a time, every
// payload released once it is placed; `trailer` follows the last payload.
void place_container(ContainerInfo& container, const std::string& trailer, unsigned workers,
                     const AllocateOutput& allocate) {
    uint64_t payloads_end = 0;
    const std::vector<PayloadPlacement> placements = place_payloads(container, payloads_end);
    if (!trailer.empty()) container.flags |= kFlagRecords;
    uint8_t* const out = allocate(payloads_end + trailer.size());
    write_header(container, out);
    std::memcpy(out + payloads_end, trailer.data(), trailer.size());
    constexpr size_t kTilesPerBatch = 16;
    const size_t batches = (container.tiles.size() + kTilesPerBatch - 1) / kTilesPerBatch;
    parallel_for(batches, std::min<size_t>(workers, batches), [&](size_t batch) {
        const size_t end = std::min(container.tiles.size(), (batch + 1) * kTilesPerBatch);
        for (size_t i = batch * kTilesPerBatch; i < end; ++i) {
            std::vector<uint8_t>& payload = container.tiles[i].payload;
            write_index_entry(container, i, placements[i], out);
            if (!payload.empty()) std::memcpy(out + placements[i].offset, payload.data(), payload.size());
            std::vector<uint8_t>().swap(payload);
        }
    });
}

}  // namespace

Status encode_image_into(const ImageView& image, const EncodeOptions& options, const AllocateOutput& allocate,
                         CodecStats* stats) {
    return run_with_status(kEncodeStatus, [&] {
        validate(image);
        check_options(image, options);

        // Only lossless encodes decorrelate: a lossy error in a difference taken modulo 256
        // can cross the wrap-around point and come back as an error of up to 255.
        // The Dense mode predicts across channels itself.
        const bool color_decorrelated = options.lossless && !options.dense &&
                                        (image.channels == 3 || image.channels == 4) && image.bytes_per_sample == 1;

        const uint32_t tile_size = options.tile_size;
        Grid grid;
        grid.columns = (image.width + tile_size - 1) / tile_size;
        grid.rows = (image.height + tile_size - 1) / tile_size;
        grid.count = static_cast<size_t>(grid.columns) * grid.rows;

        check_cancelled(options.control);
        report_progress(options.control, "encode", 0, grid.count);

        ContainerInfo container;
        const bool exact = options.lossless && options.max_error == 0;
        container.flags =
            static_cast<uint8_t>((color_decorrelated ? kFlagColorDecorrelated : 0) | (exact ? kFlagLossless : 0));
        container.bit_depth = options.bit_depth;
        container.channels = image.channels;
        container.width = image.width;
        container.height = image.height;
        container.tile_size = options.tile_size;
        container.metadata = options.metadata;
        container.tiles.resize(grid.count);

        const unsigned workers = effective_threads(options.threads, options.execution, grid.count);
        // With fewer tiles than wanted workers, the level-19 trials of a lossless Extreme
        // tile share the idle ones; the other presets' trials are too short to pay for
        // starting threads.
        const unsigned wanted =
            effective_threads(options.threads, options.execution, std::numeric_limits<size_t>::max());
        const bool slow_trials = options.preset == SearchPreset::Extreme && options.lossless;
        const unsigned trial_workers = slow_trials ? std::max(1u, wanted / workers) : 1u;
        std::atomic<uint64_t> completed{0};
        parallel_for(grid.count, workers, [&](size_t index) {
            check_cancelled(options.control);
            TileRecord& record = container.tiles[index] =
                encode_tile(image, color_decorrelated, options,
                            tile_rect(grid, tile_size, image.width, image.height, index), trial_workers);
            record.checksum = crc32(record.payload.data(), record.payload.size());
            const uint64_t n = ++completed;
            report_progress(options.control, "encode", n, grid.count);
        });

        check_cancelled(options.control);
        report_progress(options.control, "container", grid.count, grid.count);

        for (const TileRecord& record : container.tiles) {
            if (record.mode == TileMode::Dense) container.version = kExtendedFormatVersion;
        }
        if (image.width > kMaxSide || image.height > kMaxSide) {
            container.version = kExtendedFormatVersion;
            container.flags |= kFlagWideIndex;
        }
        CodecStats counted;
        counted.effective_threads = workers;
        for (const TileRecord& record : container.tiles) count_mode(counted, record.mode);
        if (counted.dense_tiles != 0) counted.max_error = options.max_error;
        place_container(container, options.trailer, workers, allocate);
        if (stats != nullptr) *stats = counted;
    });
}

Status encode_image(const ImageView& image, const EncodeOptions& options, std::vector<uint8_t>& encoded,
                    CodecStats* stats) {
    std::vector<uint8_t> bytes;
    const Status status = encode_image_into(
        image, options,
        [&](uint64_t size) {
            bytes.resize(size);
            return bytes.data();
        },
        stats);
    if (status) encoded = std::move(bytes);
    return status;
}

}  // namespace qorv::v2
