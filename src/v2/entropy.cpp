// Tile entropy stage: one Zstandard frame per non-raw tile payload. The only file
// that talks to the Zstandard library.
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "entropy.hpp"

#include "bytes.hpp"
#include "status.hpp"

namespace qorv::v2 {

namespace {

struct CctxCloser {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

struct DctxCloser {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The compressed frames of a thread's calls share one buffer up to this size.
constexpr size_t kKeptFrameBytes = size_t{4} << 20;

int level_for(SearchPreset preset) {
    switch (preset) {
        case SearchPreset::Fast: return 3;
        case SearchPreset::Balanced: return 9;
        case SearchPreset::Extreme: return 19;
    }
    return 9;
}

// One context per thread, created on the thread's first use (never retried) and
// freed when the thread ends.
ZSTD_CCtx* compression_context() {
    thread_local const std::unique_ptr<ZSTD_CCtx, CctxCloser> context(ZSTD_createCCtx());
    if (!context) throw ResourceLimit();
    return context.get();
}

ZSTD_DCtx* decompression_context() {
    thread_local const std::unique_ptr<ZSTD_DCtx, DctxCloser> context(ZSTD_createDCtx());
    if (!context) throw ResourceLimit();
    return context.get();
}

}  // namespace

std::vector<uint8_t> compress_zstd(const std::vector<uint8_t>& input, SearchPreset preset) {
    const int level = level_for(preset);
    ZSTD_CCtx* context = compression_context();
    const size_t bound = ZSTD_compressBound(input.size());
    if (ZSTD_isError(bound)) throw InternalError(ZSTD_getErrorName(bound));
    // The frame goes to a per-thread buffer of the bound's size that nothing fills
    // beforehand, then to a vector of its exact size (one copy of the frame, no zeroed
    // bound). A buffer grown past a few tiles' worth is released after the call.
    thread_local UninitializedBytes frame;
    frame.resize(bound);
    const size_t size = ZSTD_compressCCtx(context, frame.data(), frame.size(), input.data(), input.size(), level);
    std::vector<uint8_t> output;
    if (!ZSTD_isError(size)) output.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
    if (frame.capacity() > kKeptFrameBytes) UninitializedBytes().swap(frame);
    if (ZSTD_isError(size)) throw InternalError(ZSTD_getErrorName(size));
    return output;
}

void decompress_zstd_into(const uint8_t* input, size_t size, size_t expected, UninitializedBytes& output) {
    ZSTD_DCtx* context = decompression_context();
    // Nothing fills the bytes beforehand, so that a frame that does not declare its size
    // (or declares another) makes resident only what it produces before it fails; one
    // that would expand beyond `expected` fails inside the library call.
    output.resize(expected);
    const size_t actual = ZSTD_decompressDCtx(context, output.data(), expected, input, size);
    if (ZSTD_isError(actual) || actual != expected) throw CorruptData("invalid zstd tile payload");
}

std::vector<uint8_t> decompress_zstd(const uint8_t* input, size_t size, size_t expected) {
    UninitializedBytes output;
    decompress_zstd_into(input, size, expected, output);
    return std::vector<uint8_t>(output.begin(), output.end());
}

ZstdFrames scan_zstd_frames(const uint8_t* data, size_t size) {
    const ZstdFrames whole{0, size, 0, false};
    ZstdFrames frames{size, 0, 0, true};
    size_t position = 0;
    while (position < size) {
        const size_t length = ZSTD_findFrameCompressedSize(data + position, size - position);
        if (ZSTD_isError(length) || length == 0) return whole;
        // Skippable frames carry magic numbers 0x184D2A50..0x184D2A5F.
        const bool skippable = size - position >= 4 && (read32(data + position) & 0xFFFFFFF0u) == 0x184D2A50u;
        if (!skippable) {
            const unsigned long long content = ZSTD_getFrameContentSize(data + position, length);
            if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
                __builtin_add_overflow(frames.declared, content, &frames.declared)) {
                frames.declared_known = false;
            }
            frames.begin = std::min(frames.begin, position);
            frames.end = position + length;
        }
        position += length;
    }
    return frames.begin < frames.end ? frames : whole;
}

uint64_t max_zstd_span(uint64_t raw_size) {
    // Twice what the library's own compressor may need: every honest frame fits.
    return 2 * static_cast<uint64_t>(ZSTD_compressBound(static_cast<size_t>(raw_size)));
}

const char* zstd_version_string() {
    return ZSTD_versionString();
}

}  // namespace qorv::v2
