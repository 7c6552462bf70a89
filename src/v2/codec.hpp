// The public face of the QOR2 codec: the operations the Python modules call, with their
// option and result records. It includes what its declarations name (the container
// records of DecodePlan, ImageView, Status, SearchPreset); a caller that also uses a
// layer below (the container writer, the checksum, a stage) includes that header too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container.hpp"
#include "format.hpp"
#include "image_view.hpp"
#include "search_preset.hpp"
#include "status.hpp"
#include "uninitialized.hpp"

namespace qorv::v2 {

enum class CodecMode : uint8_t { Auto = 0, Raw = 1, Predictive = 2, Palette = 3, Wavelet = 4 };
enum class ExecutionPolicy : uint8_t { Synchronous = 0, Threaded = 1 };

// Caller hooks for one long operation; every member, and the pointer to it, may be null.
struct OperationControl {
    void* context = nullptr;
    bool (*is_cancelled)(void* context) = nullptr;
    void (*on_progress)(void* context, const char* stage, uint64_t completed, uint64_t total) = nullptr;
};

struct EncodeOptions {
    uint8_t bit_depth = 8;
    uint8_t quality = 10;
    bool lossless = true;
    SearchPreset preset = SearchPreset::Balanced;
    CodecMode codec = CodecMode::Auto;
    uint16_t tile_size = 256;
    unsigned int threads = 0;
    ExecutionPolicy execution = ExecutionPolicy::Threaded;
    std::string metadata;
    const OperationControl* control = nullptr;
    // The Dense preset: every tile tries the context-modelled mode (TileMode::Dense) and
    // raw; a container holding a Dense tile is written as version 3, which only a reader
    // with DecodeOptions::extended decodes. Requires lossless, codec Auto.
    bool dense = false;
    // Dense only: every decoded sample within max_error of the input (0: lossless; at
    // most 255, 1023 or 65535 for 8-, 10- and 16-bit). Above 0 the header's lossless
    // flag is clear.
    uint32_t max_error = 0;
    // Dense only: the encoder's effort, kDenseFastestEffort (a fixed model: every channel
    // predicted by the median edge predictor, no reference channel) to
    // kDenseLargestEffort (the predictor plans costed on more rows and every predictor
    // with each reference); each payload records it.
    uint8_t dense_effort = kDenseDefaultEffort;
    // Take sides above kMaxSide: such an image is written as a version 3 container with
    // a wide index (kFlagWideIndex), which only a reader with DecodeOptions::extended
    // decodes. Off, they are invalid options.
    bool wide = false;
    // The samples are signed (two's complement int8 or int16): each tile's copy holds them
    // as a container stores them, x XOR the bit depth's sign bit (x + 2^(depth-1) modulo
    // 2^depth); a 10-bit sample outside -512..511 is an InvalidArgument.
    bool signed_samples = false;
    // Bytes written after the payloads, with the header's kFlagRecords set: the package's
    // records block and its trailer. Empty: nothing, and the flag clear.
    std::string trailer;
};

struct DecodeOptions {
    bool use_roi = false;
    uint32_t roi_x = 0;
    uint32_t roi_y = 0;
    uint32_t roi_width = 0;
    uint32_t roi_height = 0;
    uint8_t target_layer = 2;
    unsigned int threads = 0;
    ExecutionPolicy execution = ExecutionPolicy::Threaded;
    uint64_t max_output_bytes = 0;
    const OperationControl* control = nullptr;
    // Accept extended (version 3) containers: Dense tiles, wide indexes. Off, they are refused
    // exactly as any unknown version.
    bool extended = false;
};

struct CodecStats {
    uint32_t raw_tiles = 0;
    uint32_t predictive_tiles = 0;
    uint32_t palette_tiles = 0;
    uint32_t wavelet_tiles = 0;
    unsigned int effective_threads = 1;
    uint32_t dense_tiles = 0;
    uint32_t max_error = 0;  // the largest max_error of the Dense tiles counted
};

// Adds one tile of `mode` to the counts.
inline void count_mode(CodecStats& stats, TileMode mode) {
    switch (mode) {
        case TileMode::Raw: ++stats.raw_tiles; return;
        case TileMode::Predictive: ++stats.predictive_tiles; return;
        case TileMode::Palette: ++stats.palette_tiles; return;
        case TileMode::Wavelet: ++stats.wavelet_tiles; return;
        case TileMode::Dense: ++stats.dense_tiles; return;
    }
}

struct DecodeResult {
    UninitializedBytes pixels;  // every byte is written by exactly one tile
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 0;
    uint8_t bit_depth = 0;
    std::string metadata;
    CodecStats stats;
};

struct CompareResult {
    std::vector<uint8_t> difference;
    double mse = 0.0;
    uint32_t maximum_error = 0;
    double psnr = 0.0;
};

struct RuntimeInfo {
    std::string architecture;
    std::string simd;
    unsigned int hardware_threads = 1;
    std::string zstandard_version;  // of the library linked, not the one the codec was written against
};

Status encode_image(const ImageView& image, const EncodeOptions& options, std::vector<uint8_t>& encoded,
                    CodecStats* stats);
// Gives `size` writable bytes for the container, or throws (ResourceLimit when memory
// is refused); they must stay valid until the encode returns.
using AllocateOutput = std::function<uint8_t*(uint64_t size)>;
// encode_image writing the container straight into the one buffer `allocate` gives: called
// once, on the calling thread, when the tiles are encoded and the container's size is
// known; the workers then write every byte of it, each placing the payloads (and index
// entries) of the tiles it takes. The tiles' checksums are taken by the workers that
// encoded them. The image is read in place, each tile copied by the worker that codes it.
Status encode_image_into(const ImageView& image, const EncodeOptions& options, const AllocateOutput& allocate,
                         CodecStats* stats);
Status decode_image(const uint8_t* data, size_t size, const DecodeOptions& options, DecodeResult& decoded);
// `extended`: accept version 3 containers (see DecodeOptions::extended).
Status rewrite_metadata(const uint8_t* data, size_t size, const std::string& metadata, std::vector<uint8_t>& rewritten,
                        bool extended = false);
Status compare_images(const ImageView& first, const ImageView& second, uint8_t bit_depth, CompareResult& compared);
RuntimeInfo runtime_info();

// ---- decode in two steps -----------------------------------------------------
// So that a caller can own the output buffer: plan_decode parses and checks the
// container and fixes the region and the output size before anything of that size
// exists; decode_planned then decodes every selected tile straight into the caller's
// buffer. decode_image is the two with a buffer of its own.

class PayloadRanges;  // tile_payloads.hpp

struct DecodePlan {
    ContainerInfo container;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t output_size = 0;      // bytes of the region's interleaved pixels
    std::vector<size_t> selected;  // indices of the tiles the region touches
    std::unique_ptr<PayloadRanges> ranges;
    // After a decode_planned or verify_planned that failed on a tile's stored bytes
    // (checksum, frames, payload): that tile's index in container.tiles.
    std::optional<size_t> damaged_tile;

    // Defined where PayloadRanges is complete (decode.cpp).
    DecodePlan();
    ~DecodePlan();
    DecodePlan(DecodePlan&&) noexcept;
    DecodePlan& operator=(DecodePlan&&) noexcept;
};

// Parses the container, chooses the region and refuses an output above
// options.max_output_bytes or payload ranges that overlap; allocates nothing of the
// output's size.
Status plan_decode(const uint8_t* data, size_t size, const DecodeOptions& options, DecodePlan& plan);

// Decodes the planned region into `output` (plan.output_size bytes; its contents
// before the call do not matter), rows of width * channels * bytes per sample packed
// one after another. `data` is the container the plan was made from.
Status decode_planned(const uint8_t* data, DecodePlan& plan, const DecodeOptions& options, uint8_t* output,
                      CodecStats& stats);

// Checks the planned tiles' stored bytes as decode_planned does before decoding them
// (each distinct range's checksum once, the frames and the raw size against the tile's
// mode) and decodes nothing.
Status verify_planned(const uint8_t* data, DecodePlan& plan, const DecodeOptions& options);

}  // namespace qorv::v2
