// Tile entropy stage: one Zstandard frame per non-raw tile payload. The only file
// that talks to the Zstandard library.
#include <zstd.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "core.hpp"

namespace qorv::v2 {

namespace {

struct CctxCloser {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

struct DctxCloser {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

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
    if (!context) throw std::bad_alloc();
    return context.get();
}

ZSTD_DCtx* decompression_context() {
    thread_local const std::unique_ptr<ZSTD_DCtx, DctxCloser> context(ZSTD_createDCtx());
    if (!context) throw std::bad_alloc();
    return context.get();
}

}  // namespace

std::vector<uint8_t> compress_zstd(const std::vector<uint8_t>& input, SearchPreset preset) {
    const int level = level_for(preset);
    ZSTD_CCtx* context = compression_context();
    const size_t bound = ZSTD_compressBound(input.size());
    if (ZSTD_isError(bound)) throw std::runtime_error(ZSTD_getErrorName(bound));
    std::vector<uint8_t> output(bound);
    const size_t size = ZSTD_compressCCtx(context, output.data(), output.size(), input.data(), input.size(), level);
    if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
    output.resize(size);
    output.shrink_to_fit();
    return output;
}

std::vector<uint8_t> decompress_zstd(const uint8_t* input, size_t size, size_t expected) {
    ZSTD_DCtx* context = decompression_context();
    std::vector<uint8_t> output(expected);
    // A frame that would expand beyond `expected` fails inside the library call.
    const size_t actual = ZSTD_decompressDCtx(context, output.data(), output.size(), input, size);
    if (ZSTD_isError(actual) || actual != expected) throw std::runtime_error("invalid zstd tile payload");
    return output;
}

const char* zstd_version_string() {
    return ZSTD_versionString();
}

}  // namespace qorv::v2
