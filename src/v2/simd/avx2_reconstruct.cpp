// AVX2 twins of the decoder's row kernels: predictive reconstruction of one, two and
// four rows, row interleaving and the colour step. Each function is compiled for AVX2 by
// its own target attribute and reached only through the kernel table; results are
// bit-identical to the scalar twins in scalar_reconstruct.cpp.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "avx2_common.hpp"
#include "simd.hpp"

namespace qorv::v2::simd::avx2 {

namespace {

// pshufb masks that interleave 2 to 4 rows of 16-byte blocks: output register k of a
// block takes, for each row c, the bytes masks[k][c] select (0x80 selects zero).
struct InterleaveMasks {
    alignas(16) uint8_t bytes[4][4][16];
};

constexpr InterleaveMasks make_interleave_masks(unsigned channels, unsigned bps) {
    InterleaveMasks masks{};
    for (unsigned k = 0; k < channels; ++k) {
        for (unsigned c = 0; c < channels; ++c) {
            for (unsigned j = 0; j < 16; ++j) {
                const unsigned at = 16 * k + j;
                const unsigned pixel = at / (channels * bps);
                const unsigned channel = (at / bps) % channels;
                masks.bytes[k][c][j] = channel == c ? static_cast<uint8_t>(pixel * bps + at % bps) : 0x80;
            }
        }
    }
    return masks;
}

constexpr InterleaveMasks kInterleaveMasks[2][3] = {
    {make_interleave_masks(2, 1), make_interleave_masks(3, 1), make_interleave_masks(4, 1)},
    {make_interleave_masks(2, 2), make_interleave_masks(3, 2), make_interleave_masks(4, 2)},
};

template <unsigned Channels>
__attribute__((target("avx2"))) size_t interleave_blocks(const uint8_t* const* planes, uint8_t bps, size_t width,
                                                         uint8_t* out) {
    const InterleaveMasks& masks = kInterleaveMasks[bps - 1][Channels - 2];
    __m128i shuffle[Channels][Channels];
    for (unsigned k = 0; k < Channels; ++k) {
        for (unsigned c = 0; c < Channels; ++c) {
            shuffle[k][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks.bytes[k][c]));
        }
    }
    const size_t block = 16 / bps;
    size_t x = 0;
    for (; x + block <= width; x += block) {
        __m128i rows[Channels];
        for (unsigned c = 0; c < Channels; ++c) {
            rows[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[c] + x * bps));
        }
        uint8_t* to = out + x * Channels * bps;
        for (unsigned k = 0; k < Channels; ++k) {
            __m128i merged = _mm_shuffle_epi8(rows[0], shuffle[k][0]);
            for (unsigned c = 1; c < Channels; ++c) {
                merged = _mm_or_si128(merged, _mm_shuffle_epi8(rows[c], shuffle[k][c]));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k), merged);
        }
    }
    return x;
}

// Paeth of 16 lanes of 16 bits (8-bit samples) or 8 lanes of 32 bits (16-bit samples).
// What the two widths share: Lane is a lane's integer type, and a vector holds kLanes.
template <class Lane>
struct LaneLayout {
    static constexpr size_t kLanes = 32 / sizeof(Lane);
    __attribute__((target("avx2"))) static __m256i kinds(const uint8_t* kinds, uint8_t channels) {
        alignas(32) Lane lanes[kLanes] = {};
        for (uint8_t c = 0; c < channels; ++c) lanes[c] = kinds[c];
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    }
    // Stores the samples of a vector packed with itself: 64-bit quarters 0 and 2 hold them.
    __attribute__((target("avx2"))) static void store_packed(uint8_t* p, __m256i packed) {
        const __m256i samples = _mm256_permute4x64_epi64(packed, 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(samples));
    }
};

struct Lanes16 : LaneLayout<int16_t> {
    __attribute__((target("avx2"))) static __m256i load(const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    __attribute__((target("avx2"))) static void store(uint8_t* p, __m256i v) {
        store_packed(p, _mm256_packus_epi16(v, v));
    }
    __attribute__((target("avx2"))) static __m256i equal(__m256i a, __m256i b) { return _mm256_cmpeq_epi16(a, b); }
    __attribute__((target("avx2"))) static __m256i splat(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
    __attribute__((target("avx2"))) static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
    __attribute__((target("avx2"))) static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
    __attribute__((target("avx2"))) static __m256i abs(__m256i a) { return _mm256_abs_epi16(a); }
    __attribute__((target("avx2"))) static __m256i greater(__m256i a, __m256i b) { return _mm256_cmpgt_epi16(a, b); }
    static constexpr int kMask = 0xFF;
    static constexpr int kLargest = 0x7FFF;
};

struct Lanes32 : LaneLayout<int32_t> {
    __attribute__((target("avx2"))) static __m256i load(const uint8_t* p) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    __attribute__((target("avx2"))) static void store(uint8_t* p, __m256i v) {
        store_packed(p, _mm256_packus_epi32(v, v));
    }
    __attribute__((target("avx2"))) static __m256i equal(__m256i a, __m256i b) { return _mm256_cmpeq_epi32(a, b); }
    __attribute__((target("avx2"))) static __m256i splat(int v) { return _mm256_set1_epi32(v); }
    __attribute__((target("avx2"))) static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
    __attribute__((target("avx2"))) static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
    __attribute__((target("avx2"))) static __m256i abs(__m256i a) { return _mm256_abs_epi32(a); }
    __attribute__((target("avx2"))) static __m256i greater(__m256i a, __m256i b) { return _mm256_cmpgt_epi32(a, b); }
    static constexpr int kMask = 0xFFFF;
    static constexpr int kLargest = 0x7FFFFFFF;
};

// The per-lane kinds of a row as the Paeth selection uses them. Lanes of the other
// kinds steer the selection instead of computing their own prediction: a left lane's
// up distance is -1, so left always wins; up and none lanes have the largest one, so
// left never wins, and both their candidates are up (zero for none).
struct LaneKinds {
    __m256i forced_distance;
    __m256i use_paeth;
    __m256i use_none;
    __m256i mask;
};

template <class L>
__attribute__((target("avx2"))) LaneKinds lane_kinds(__m256i kind) {
    const __m256i use_left = L::equal(kind, L::splat(1));
    return LaneKinds{_mm256_blendv_epi8(L::splat(L::kLargest), L::splat(-1), use_left), L::equal(kind, L::splat(3)),
                     L::equal(kind, L::splat(0)), L::splat(L::kMask)};
}

// One pixel of every lane from its residual, up, left and up-left neighbours.
template <class L>
__attribute__((target("avx2"))) inline __m256i predict_lanes(__m256i residual, __m256i up, __m256i left,
                                                             __m256i up_left, const LaneKinds& k) {
    const __m256i to_up = L::sub(up, up_left);
    const __m256i pa = _mm256_blendv_epi8(k.forced_distance, L::abs(to_up), k.use_paeth);
    const __m256i up_candidate = _mm256_andnot_si256(k.use_none, up);
    const __m256i up_left_candidate = _mm256_blendv_epi8(up_candidate, up_left, k.use_paeth);
    const __m256i to_left = L::sub(left, up_left);
    const __m256i pb = L::abs(to_left);
    const __m256i pc = L::abs(L::add(to_up, to_left));
    const __m256i not_left = _mm256_or_si256(L::greater(pa, pb), L::greater(pa, pc));
    const __m256i up_or_up_left = _mm256_blendv_epi8(up_candidate, up_left_candidate, L::greater(pb, pc));
    return _mm256_and_si256(L::add(residual, _mm256_blendv_epi8(left, up_or_up_left, not_left)), k.mask);
}

// One pixel at a time, every channel in its own lane, each lane predicting by its
// own kind: the chain from one pixel to the next is a single Paeth selection.
template <class L>
__attribute__((target("avx2"))) void reconstruct_lanes(const uint8_t* residuals, const uint8_t* kinds, uint8_t channels,
                                                       uint8_t bps, const uint8_t* above, uint8_t* out, size_t width) {
    const LaneKinds lane = lane_kinds<L>(L::kinds(kinds, channels));
    const size_t pitch = size_t{channels} * bps;
    const size_t row_bytes = width * pitch;
    __m256i left = _mm256_setzero_si256();
    __m256i up_left = _mm256_setzero_si256();
    const auto step = [&](__m256i residual, __m256i up) __attribute__((target("avx2"))) {
        left = predict_lanes<L>(residual, up, left, up_left, lane);
        up_left = up;
        return left;
    };
    // Whole 16-byte loads and stores while they stay inside the row; the last
    // pixels go through a small buffer.
    const size_t direct = row_bytes >= 16 ? (row_bytes - 16) / pitch + 1 : 0;
    size_t x = 0;
    for (; x < std::min(direct, width); ++x) {
        L::store(out + x * pitch, step(L::load(residuals + x * pitch), L::load(above + x * pitch)));
    }
    for (; x < width; ++x) {
        alignas(16) uint8_t up[16] = {};
        alignas(16) uint8_t value[16];
        std::memcpy(up, above + x * pitch, pitch);
        L::store(value, step(L::load(residuals + x * pitch), L::load(up)));
        std::memcpy(out + x * pitch, value, pitch);
    }
}

// A single channel predicted from the left: a prefix sum, 16 bytes at a time, each
// block carrying its last sample into the next.
__attribute__((target("avx2"))) void left_prefix_sum(const uint8_t* in, uint8_t* out, size_t width, uint8_t bps) {
    const size_t bytes = width * bps;
    const __m128i last = bps == 1 ? _mm_set1_epi8(15) : _mm_set1_epi16(0x0F0E);
    __m128i carry = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (bps == 1) {
            v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
            v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
            v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
            v = _mm_add_epi8(_mm_add_epi8(v, _mm_slli_si128(v, 8)), carry);
        } else {
            v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
            v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
            v = _mm_add_epi16(_mm_add_epi16(v, _mm_slli_si128(v, 8)), carry);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        carry = _mm_shuffle_epi8(v, last);
    }
    if (bps == 1) {
        uint8_t left = i == 0 ? 0 : out[i - 1];
        for (; i < bytes; ++i) out[i] = left = static_cast<uint8_t>(in[i] + left);
    } else {
        uint32_t left = i == 0 ? 0 : out[i - 2] | (out[i - 1] << 8);
        for (; i < bytes; i += 2) {
            left = (in[i] | (in[i + 1] << 8)) + left;
            out[i] = static_cast<uint8_t>(left);
            out[i + 1] = static_cast<uint8_t>(left >> 8);
        }
    }
}

// Two rows of 8-bit samples with at most 8 channels, the second one pixel behind the
// first: each step rebuilds pixel t of the first row in the low 128 bits and pixel t - 1
// of the second in the high 128 bits, whose up neighbour is the first row's pixel
// the step before made. The two chains overlap, so a step costs about one pixel's time.
__attribute__((target("avx2"))) void reconstruct_pair_lanes(const uint8_t* residuals0, const uint8_t* residuals1,
                                                            const uint8_t* kinds0, const uint8_t* kinds1,
                                                            uint8_t channels, const uint8_t* above, uint8_t* out0,
                                                            uint8_t* out1, size_t width) {
    alignas(32) int16_t lanes[16] = {};
    for (uint8_t c = 0; c < channels; ++c) {
        lanes[c] = kinds0[c];
        lanes[8 + c] = kinds1[c];
    }
    const LaneKinds lane = lane_kinds<Lanes16>(_mm256_load_si256(reinterpret_cast<const __m256i*>(lanes)));
    const size_t pitch = channels;
    const size_t row_bytes = width * pitch;
    // Loads and stores of 8 bytes stay inside a row for pixels before `direct`.
    const size_t direct = row_bytes >= 8 ? (row_bytes - 8) / pitch + 1 : 0;
    const auto load8 = [&](const uint8_t* row, size_t x) __attribute__((target("avx2"))) {
        if (x < direct) return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x * pitch)));
        alignas(16) uint8_t bytes[16] = {};
        if (x < width) std::memcpy(bytes, row + x * pitch, pitch);
        return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
    };
    const auto store8 = [&](uint8_t* const row, size_t x, __m128i words) __attribute__((target("avx2"))) {
        const __m128i bytes = _mm_packus_epi16(words, words);
        if (x < direct) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x * pitch), bytes);
        } else {
            alignas(16) uint8_t buffer[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(buffer), bytes);
            std::memcpy(row + x * pitch, buffer, pitch);
        }
    };
    __m256i left = _mm256_setzero_si256();
    __m256i up_left = _mm256_setzero_si256();
    __m256i previous = _mm256_setzero_si256();
    for (size_t t = 0; t <= width; ++t) {
        // Up of the second row's pixel t - 1 is the first row's pixel t - 1.
        const __m256i up = _mm256_permute2x128_si256(_mm256_castsi128_si256(load8(above, t)), previous, 0x20);
        const __m256i residual = _mm256_inserti128_si256(_mm256_castsi128_si256(load8(residuals0, t)),
                                                         load8(residuals1, t == 0 ? width : t - 1), 1);
        const __m256i value = predict_lanes<Lanes16>(residual, up, left, up_left, lane);
        if (t < width) store8(out0, t, _mm256_castsi256_si128(value));
        if (t > 0) store8(out1, t - 1, _mm256_extracti128_si256(value, 1));
        previous = value;
        left = value;
        up_left = up;
        if (t == 0) {
            // The second row starts at the next step, with nothing to its left.
            const __m256i first_half = _mm256_setr_epi64x(-1, -1, 0, 0);
            left = _mm256_and_si256(left, first_half);
            up_left = _mm256_and_si256(up_left, first_half);
        }
    }
}

// Four rows of 8-bit pixels of two to four channels at once, as a wavefront: row k's
// four lanes (4k..4k+3) reach pixel t - k at step t, so that its up neighbour is what
// row k - 1 gave one step before and the chain of one step serves four pixels. Lanes
// past a row's channels read the next pixel's first bytes with kind none; what they
// store is overwritten by the next pixel. A row that has not started has zero residuals
// and zeros above, left and up-left, so its lanes stay zero until its first pixel, as
// the start of a row needs.
__attribute__((target("avx2"))) void reconstruct_quad_lanes(const uint8_t* const* rows, const uint8_t* kinds,
                                                            uint8_t channels, const uint8_t* above, uint8_t* out,
                                                            size_t out_stride, size_t width) {
    alignas(32) int16_t lanes[16] = {};
    for (size_t k = 0; k < 4; ++k) {
        for (uint8_t c = 0; c < channels; ++c) lanes[4 * k + c] = kinds[k * channels + c];
    }
    const LaneKinds lane = lane_kinds<Lanes16>(_mm256_load_si256(reinterpret_cast<const __m256i*>(lanes)));
    const size_t pitch = channels;
    const size_t row_bytes = width * pitch;
    // Loads and stores of 4 bytes stay inside a row for pixels before `direct`.
    const size_t direct = row_bytes >= 4 ? (row_bytes - 4) / pitch + 1 : 0;
    const auto load4 = [&](const uint8_t* row, size_t x) __attribute__((target("avx2"))) {
        uint32_t bytes = 0;
        if (x < direct) {
            std::memcpy(&bytes, row + x * pitch, 4);
        } else if (x < width) {
            std::memcpy(&bytes, row + x * pitch, pitch);
        }
        return _mm_cvtsi32_si128(static_cast<int>(bytes));
    };
    const auto store4 = [&](uint8_t* row, size_t x, uint32_t bytes) {
        if (x < direct) {
            std::memcpy(row + x * pitch, &bytes, 4);
        } else {
            std::memcpy(row + x * pitch, &bytes, pitch);
        }
    };
    __m256i left = _mm256_setzero_si256();
    __m256i up_left = _mm256_setzero_si256();
    __m256i previous = _mm256_setzero_si256();
    for (size_t t = 0; t < width + 3; ++t) {
        // Row k's residuals at pixel t - k (zeros outside the row).
        const auto residual_of = [&](size_t k) __attribute__((target("avx2"))) {
            return t >= k ? load4(rows[k], t - k) : _mm_setzero_si128();
        };
        const __m256i residual = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_cvtepu8_epi16(_mm_unpacklo_epi32(residual_of(0), residual_of(1)))),
            _mm_cvtepu8_epi16(_mm_unpacklo_epi32(residual_of(2), residual_of(3))), 1);
        // Up: the row above's pixel t for row 0, the previous step's lanes of row k - 1
        // for row k (every lane moved up by four).
        const __m256i moved = _mm256_alignr_epi8(previous, _mm256_permute2x128_si256(previous, previous, 0x08), 8);
        const __m256i up = _mm256_or_si256(
            moved, _mm256_zextsi128_si256(_mm_cvtepu8_epi16(t < width ? load4(above, t) : _mm_setzero_si128())));
        const __m256i value = predict_lanes<Lanes16>(residual, up, left, up_left, lane);
        const __m256i bytes = _mm256_packus_epi16(value, value);  // per half: rows 2h, 2h + 1 in bytes 0..7
        const uint64_t low = static_cast<uint64_t>(_mm256_extract_epi64(bytes, 0));
        const uint64_t high = static_cast<uint64_t>(_mm256_extract_epi64(bytes, 2));
        const uint32_t row_bytes4[4] = {static_cast<uint32_t>(low), static_cast<uint32_t>(low >> 32),
                                        static_cast<uint32_t>(high), static_cast<uint32_t>(high >> 32)};
        for (size_t k = 0; k < 4; ++k) {
            if (t >= k && t - k < width) store4(out + k * out_stride, t - k, row_bytes4[k]);
        }
        previous = value;
        left = value;
        up_left = up;
    }
}

}  // namespace

__attribute__((target("avx2"))) void interleave_rows(const uint8_t* const* planes, uint8_t channels, uint8_t bps,
                                                     size_t width, uint8_t* out) {
    if (channels == 1) {
        if (width != 0) std::memcpy(out, planes[0], width * bps);
        return;
    }
    size_t done = 0;
    switch (channels) {
        case 2: done = interleave_blocks<2>(planes, bps, width, out); break;
        case 3: done = interleave_blocks<3>(planes, bps, width, out); break;
        case 4: done = interleave_blocks<4>(planes, bps, width, out); break;
        default: break;
    }
    if (done == width) return;
    const uint8_t* rest[256];
    for (uint8_t c = 0; c < channels; ++c) rest[c] = planes[c] + done * bps;
    scalar::interleave_rows(rest, channels, bps, width - done, out + done * channels * bps);
}

namespace {

// Which bytes of a period of the colour step take channel 1 from the byte after them
// (channel 0) and from the byte before them (channel 2).
template <unsigned Channels>
struct GreenMasks {
    static constexpr size_t kPeriod = Channels == 3 ? 96 : 32;  // whole pixels and registers
    uint8_t from_next[kPeriod];
    uint8_t from_previous[kPeriod];

    constexpr GreenMasks() : from_next(), from_previous() {
        for (size_t k = 0; k < kPeriod; ++k) {
            from_next[k] = k % Channels == 0 ? 0xFF : 0;
            from_previous[k] = k % Channels == 2 ? 0xFF : 0;
        }
    }
};

// The colour step on pixels of three or four samples, a period of whole pixels per
// pass. A register's neighbouring bytes come from shifting it by one byte with the
// byte carried in from the register before (kept from the last step) or after (loaded
// ahead, before anything overwrites it), so no load overlaps a store.
template <unsigned Channels>
__attribute__((target("avx2"))) size_t shift_green_blocks(uint8_t* pixels, size_t size, bool add) {
    using Masks = GreenMasks<Channels>;
    static constexpr Masks kMasks{};
    size_t i = 0;
    if (size < Masks::kPeriod + 32) return 0;
    __m256i before = _mm256_setzero_si256();
    __m256i current = load(pixels);
    for (; i + Masks::kPeriod + 32 <= size; i += Masks::kPeriod) {
        for (size_t r = 0; r < Masks::kPeriod; r += 32) {
            uint8_t* p = pixels + i + r;
            const __m256i after = load(p + 32);
            const __m256i previous = _mm256_alignr_epi8(current, _mm256_permute2x128_si256(before, current, 0x21), 15);
            const __m256i next = _mm256_alignr_epi8(_mm256_permute2x128_si256(current, after, 0x21), current, 1);
            const __m256i green = _mm256_or_si256(_mm256_and_si256(next, load(kMasks.from_next + r)),
                                                  _mm256_and_si256(previous, load(kMasks.from_previous + r)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                                add ? _mm256_add_epi8(current, green) : _mm256_sub_epi8(current, green));
            before = current;
            current = after;
        }
    }
    return i;
}

}  // namespace

__attribute__((target("avx2"))) void shift_green(uint8_t* pixels, size_t size, uint8_t channels, bool add) {
    size_t done = 0;
    if (channels == 3) done = shift_green_blocks<3>(pixels, size, add);
    if (channels == 4) done = shift_green_blocks<4>(pixels, size, add);
    scalar::shift_green(pixels + done, size - done, channels, add);
}

// Rows whose channels all use none or all use up are whole-row operations; any other
// row of several channels runs the per-lane chain over its residuals interleaved into
// `scratch` (at most 16 channels of 8 bits or 8 of 16 bits fit one register; wider
// pixels go channel by channel).
__attribute__((target("avx2"))) void reconstruct_row(const uint8_t* const* residuals, const uint8_t* kinds,
                                                     uint8_t channels, uint8_t bps, const uint8_t* above, uint8_t* out,
                                                     size_t width, uint8_t* scratch) {
    if (width == 0 || channels == 0) return;
    const bool uniform = std::all_of(kinds, kinds + channels, [&](uint8_t kind) { return kind == kinds[0]; });
    if (uniform && kinds[0] == 0) return interleave_rows(residuals, channels, bps, width, out);
    const size_t row_bytes = width * channels * bps;
    if (uniform && kinds[0] == 2) {
        interleave_rows(residuals, channels, bps, width, scratch);
        size_t i = 0;
        for (; i + 32 <= row_bytes; i += 32) {
            const __m256i sum = bps == 1 ? _mm256_add_epi8(load(scratch + i), load(above + i))
                                         : _mm256_add_epi16(load(scratch + i), load(above + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), sum);
        }
        if (bps == 1) {
            for (; i < row_bytes; ++i) out[i] = static_cast<uint8_t>(scratch[i] + above[i]);
        } else {
            for (; i < row_bytes; i += 2) {
                const auto sum =
                    static_cast<uint16_t>((scratch[i] | (scratch[i + 1] << 8)) + (above[i] | (above[i + 1] << 8)));
                out[i] = static_cast<uint8_t>(sum);
                out[i + 1] = static_cast<uint8_t>(sum >> 8);
            }
        }
        return;
    }
    // One channel: left is a prefix sum, and a lone Paeth chain is shortest in scalar code.
    if (channels == 1) {
        if (kinds[0] == 1) return left_prefix_sum(residuals[0], out, width, bps);
        return scalar::reconstruct_row(residuals, kinds, channels, bps, above, out, width, scratch);
    }
    if (bps == 1 && channels <= Lanes16::kLanes) {
        interleave_rows(residuals, channels, bps, width, scratch);
        return reconstruct_lanes<Lanes16>(scratch, kinds, channels, bps, above, out, width);
    }
    if (bps == 2 && channels <= Lanes32::kLanes) {
        interleave_rows(residuals, channels, bps, width, scratch);
        return reconstruct_lanes<Lanes32>(scratch, kinds, channels, bps, above, out, width);
    }
    scalar::reconstruct_row(residuals, kinds, channels, bps, above, out, width, scratch);
}

namespace {

// Whether a row goes through the per-lane chain rather than a whole-row operation.
bool needs_lanes(const uint8_t* kinds, uint8_t channels) {
    const bool uniform = std::all_of(kinds, kinds + channels, [&](uint8_t kind) { return kind == kinds[0]; });
    return !(uniform && (kinds[0] == 0 || kinds[0] == 2)) && !(channels == 1);
}

}  // namespace

__attribute__((target("avx2"))) void reconstruct_row_pair(const uint8_t* const* residuals0, const uint8_t* kinds0,
                                                          const uint8_t* const* residuals1, const uint8_t* kinds1,
                                                          uint8_t channels, uint8_t bps, const uint8_t* above,
                                                          uint8_t* out0, uint8_t* out1, size_t width,
                                                          uint8_t* scratch) {
    if (bps == 1 && channels >= 2 && channels <= 8 && width != 0 && needs_lanes(kinds0, channels) &&
        needs_lanes(kinds1, channels)) {
        const size_t row_bytes = width * channels;
        uint8_t* second = scratch + row_bytes + 32;
        interleave_rows(residuals0, channels, 1, width, scratch);
        interleave_rows(residuals1, channels, 1, width, second);
        return reconstruct_pair_lanes(scratch, second, kinds0, kinds1, channels, above, out0, out1, width);
    }
    reconstruct_row(residuals0, kinds0, channels, bps, above, out0, width, scratch);
    reconstruct_row(residuals1, kinds1, channels, bps, out0, out1, width, scratch);
}

__attribute__((target("avx2"))) void reconstruct_row_quad(const uint8_t* const* residuals, const uint8_t* kinds,
                                                          uint8_t channels, uint8_t bps, const uint8_t* above,
                                                          uint8_t* out, size_t out_stride, size_t width,
                                                          uint8_t* scratch) {
    bool lanes = bps == 1 && channels >= 2 && channels <= 4 && width != 0;
    for (size_t k = 0; lanes && k < 4; ++k) lanes = needs_lanes(kinds + k * channels, channels);
    if (lanes) {
        const size_t row_bytes = width * channels;
        const uint8_t* rows[4];
        for (size_t k = 0; k < 4; ++k) {
            uint8_t* row = scratch + k * (row_bytes + 32);
            interleave_rows(residuals + k * channels, channels, 1, width, row);
            rows[k] = row;
        }
        return reconstruct_quad_lanes(rows, kinds, channels, above, out, out_stride, width);
    }
    reconstruct_row_pair(residuals, kinds, residuals + channels, kinds + channels, channels, bps, above, out,
                         out + out_stride, width, scratch);
    reconstruct_row_pair(residuals + 2 * channels, kinds + 2 * channels, residuals + 3 * channels, kinds + 3 * channels,
                         channels, bps, out + out_stride, out + 2 * out_stride, out + 3 * out_stride, width, scratch);
}

}  // namespace qorv::v2::simd::avx2
