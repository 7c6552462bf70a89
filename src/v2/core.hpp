// The vocabulary of the QOR2 codec: records, enumerations, errors, shared helpers
// and the declarations of every operation that crosses a file boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "format.hpp"
#include "uninitialized.hpp"

namespace qorv::v2 {

enum class CodecMode : uint8_t { Auto = 0, Raw = 1, Predictive = 2, Palette = 3, Wavelet = 4 };
enum class SearchPreset : uint8_t { Fast = 0, Balanced = 1, Extreme = 2 };
enum class ExecutionPolicy : uint8_t { Synchronous = 0, Threaded = 1 };
enum class ErrorCode : uint8_t {
    Ok = 0,
    InvalidArgument = 1,
    CorruptData = 2,
    ResourceLimit = 3,
    Internal = 4,
    Cancelled = 5,
};

// Borrowed read-only pixels: interleaved channels, 2-byte samples little-endian.
struct ImageView {
    const uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 0;
    uint8_t bytes_per_sample = 0;
    size_t row_stride = 0;
};

// Caller hooks for one long operation; every member, and the pointer to it, may be null.
struct OperationControl {
    void* context = nullptr;
    bool (*is_cancelled)(void* context) = nullptr;
    void (*on_progress)(void* context, const char* stage, uint64_t completed, uint64_t total) = nullptr;
};

struct Status {
    ErrorCode code = ErrorCode::Ok;
    std::string message;

    explicit operator bool() const { return code == ErrorCode::Ok; }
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
};

struct CodecStats {
    uint32_t raw_tiles = 0;
    uint32_t predictive_tiles = 0;
    uint32_t palette_tiles = 0;
    uint32_t wavelet_tiles = 0;
    unsigned int effective_threads = 1;
};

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

struct TileRecord {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t mode = 0;
    uint8_t entropy = kEntropyNone;
    uint8_t layers = 1;
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t raw_size = 0;
    uint32_t checksum = 0;
    std::vector<uint8_t> payload;
};

struct ContainerInfo {
    uint8_t flags = 0;
    uint8_t bit_depth = 8;
    uint8_t channels = 1;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t tile_size = 256;
    std::string metadata;
    std::vector<TileRecord> tiles;
};

struct RuntimeInfo {
    std::string architecture;
    std::string simd;
    unsigned int hardware_threads = 1;
};

// Thrown at a cancellation point; unwinds an encode or decode.
struct OperationCancelled : std::runtime_error {
    OperationCancelled() : std::runtime_error("operation cancelled") {}
};

// ---- shared helpers --------------------------------------------------------

void validate(const ImageView& v);
Status failure(ErrorCode code, const std::exception& error);
void count_mode(CodecStats& stats, uint8_t mode);
size_t checked_mul(size_t left, size_t right);

inline uint32_t sample(const ImageView& v, uint32_t x, uint32_t y, uint8_t c) {
    const uint8_t* p = v.data + static_cast<size_t>(y) * v.row_stride +
                       (static_cast<size_t>(x) * v.channels + c) * v.bytes_per_sample;
    return read_sample(p, v.bytes_per_sample);
}

// How one of the four Status operations maps exceptions to codes. The handlers
// are tried in this order: cancellation, caller error, memory, anything else.
struct StatusMapping {
    bool recognises_cancel;  // false: a cancellation falls into the last row
    ErrorCode other;         // code for any other std::exception
};
constexpr StatusMapping kEncodeStatus{true, ErrorCode::Internal};
constexpr StatusMapping kDecodeStatus{true, ErrorCode::CorruptData};
constexpr StatusMapping kRewriteStatus{false, ErrorCode::CorruptData};
constexpr StatusMapping kCompareStatus{false, ErrorCode::Internal};

// Runs body() and turns what it throws into a Status; Ok when it returns.
template <class Body>
Status run_with_status(const StatusMapping& mapping, Body&& body) {
    try {
        body();
        return Status{};
    } catch (const OperationCancelled& error) {
        return failure(mapping.recognises_cancel ? ErrorCode::Cancelled : mapping.other, error);
    } catch (const std::invalid_argument& error) {
        return failure(ErrorCode::InvalidArgument, error);
    } catch (const std::bad_alloc& error) {
        return failure(ErrorCode::ResourceLimit, error);
    } catch (const std::exception& error) {
        return failure(mapping.other, error);
    }
}

// ---- public operations -----------------------------------------------------

Status encode_image(const ImageView& image, const EncodeOptions& options, std::vector<uint8_t>& encoded,
                    CodecStats* stats);
Status decode_image(const uint8_t* data, size_t size, const DecodeOptions& options, DecodeResult& decoded);
Status rewrite_metadata(const uint8_t* data, size_t size, const std::string& metadata,
                        std::vector<uint8_t>& rewritten);
ContainerInfo parse_container(const uint8_t* data, size_t size);
std::vector<uint8_t> write_container(const ContainerInfo& container);
uint32_t crc32(const uint8_t* data, size_t size);
Status compare_images(const ImageView& first, const ImageView& second, uint8_t bit_depth,
                      CompareResult& compared);
RuntimeInfo runtime_info();

TileMode classify_tile(const ImageView& v);
std::vector<uint8_t> encode_predictive(const ImageView& v);
std::vector<uint8_t> decode_predictive(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch,
                                       uint8_t bps);
// Decodes into `out`, row y at out + y * out_stride (w * ch * bps bytes each).
void decode_predictive_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps,
                            uint8_t* out, size_t out_stride);
std::vector<uint8_t> encode_palette(const ImageView& v);
std::vector<uint8_t> decode_palette(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch,
                                    uint8_t bps);
std::vector<int64_t> wavelet_forward(const uint8_t* data, uint32_t w, uint32_t h, uint8_t bps, bool rev,
                                     unsigned levels, double q);
std::vector<uint8_t> wavelet_inverse(const int64_t* coeff, size_t count, uint32_t w, uint32_t h, uint8_t bps,
                                     bool rev, unsigned levels, double q);
// Work buffers of wavelet_inverse_into, kept from one plane to the next (the channels
// of a tile) so that a plane costs no new allocations.
struct WaveletWorkspace {
    struct Buffers;
    WaveletWorkspace();
    ~WaveletWorkspace();
    std::unique_ptr<Buffers> buffers;
};
// wavelet_inverse into `output` (count * bps bytes).
void wavelet_inverse_into(const int64_t* coeff, size_t count, uint32_t w, uint32_t h, uint8_t bps, bool rev,
                          unsigned levels, double q, uint8_t* output, WaveletWorkspace& workspace);

// ---- internal stages shared between files ----------------------------------

// Tile entropy stage (entropy.cpp, the only user of the Zstandard library).
std::vector<uint8_t> compress_zstd(const std::vector<uint8_t>& input, SearchPreset preset);
std::vector<uint8_t> decompress_zstd(const uint8_t* input, size_t size, size_t expected);
const char* zstd_version_string();

// Wavelet tile payload (wavelet_tile.cpp).
std::vector<uint8_t> encode_wavelet_tile(const ImageView& tile, uint8_t quality, bool lossless,
                                         std::vector<uint8_t>* reconstructed, float quantizer_scale);
std::vector<uint8_t> decode_wavelet_tile(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                                         uint8_t channels, uint8_t bytes_per_sample);
// Decodes into `out`, row y at out + y * out_stride.
void decode_wavelet_tile_into(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint8_t channels,
                              uint8_t bytes_per_sample, uint8_t* out, size_t out_stride);
uint32_t next_power_of_two(uint32_t value);
uint32_t symmetric_index(int64_t index, uint32_t length);
std::vector<int64_t> reorder_subbands(const std::vector<int64_t>& coefficients, uint32_t width, uint32_t height,
                                      unsigned levels);
std::vector<int64_t> restore_raster_order(const std::vector<int64_t>& ordered, uint32_t width, uint32_t height,
                                          unsigned levels);
std::vector<uint8_t> pack_coefficients(const std::vector<int64_t>& coefficients);
std::vector<uint8_t> pack_coefficients_v2(const std::vector<int64_t>& coefficients);
std::vector<int64_t> unpack_coefficients(const uint8_t* data, size_t size, size_t count);
std::vector<int64_t> unpack_coefficients_v2(const uint8_t* data, size_t size, size_t count);

}  // namespace qorv::v2
