#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qorv::v1 {

namespace {

// Two's-complement wrapping arithmetic on int32 (signed overflow would be undefined).
int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Low byte of a residual read as a signed byte, made positive: 0 ... 128.
int64_t signed_byte_cost(int16_t v) {
    return std::abs(static_cast<int>(static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF))));
}

int64_t row_cost(const int16_t* row, int64_t w) {
    int64_t cost = 0;
    for (int64_t x = 0; x < w; ++x) cost += signed_byte_cost(row[x]);
    return cost;
}

int16_t paeth_residual(int16_t value, int16_t left, int16_t above, int16_t above_left) {
    const int32_t a = left;
    const int32_t b = above;
    const int32_t c = above_left;
    const int32_t p = a + b - c;
    const int32_t pa = std::abs(p - a);
    const int32_t pb = std::abs(p - b);
    const int32_t pc = std::abs(p - c);
    const int32_t prediction = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    return static_cast<int16_t>(static_cast<int32_t>(value) - prediction);
}

// Copies the 16 x 16 blocks of `blocks` from grid `from` (at block offset (from_row,
// from_col)) to grid `to` (at (to_row, to_col)); one block row of pixels is contiguous.
// memmove: the two grids may be the same array.
void copy_blocks(const float* from, int64_t from_cols, int64_t from_row, int64_t from_col, float* to, int64_t to_cols,
                 int64_t to_row, int64_t to_col, int64_t rows, int64_t cols) {
    const size_t run = static_cast<size_t>(cols * kBlockEdge) * sizeof(float);
    for (int64_t by = 0; by < rows; ++by) {
        for (int64_t r = 0; r < kBlockEdge; ++r) {
            const float* src = from + (((from_row + by) * kBlockEdge + r) * from_cols + from_col) * kBlockEdge;
            float* dst = to + (((to_row + by) * kBlockEdge + r) * to_cols + to_col) * kBlockEdge;
            std::memmove(dst, src, run);
        }
    }
}

}  // namespace

void ycocg_forward_raw(int32_t* d, int64_t w, int64_t h) {
    const int64_t pixels = w * h;
    for (int64_t i = 0; i < pixels; ++i) {
        int32_t* px = d + 3 * i;
        const int32_t r = px[0], g = px[1], b = px[2];
        const int32_t co = wrap_sub(r, b);
        const int32_t t = wrap_add(b, co >> 1);
        const int32_t cg = wrap_sub(g, t);
        const int32_t y = wrap_add(t, cg >> 1);
        px[0] = y;
        px[1] = co;
        px[2] = cg;
    }
}

void ycocg_inverse_raw(float* d, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        float* px = d + 3 * i;
        const float y = px[0], co = px[1], cg = px[2];
        const float t = y - std::floor(cg * 0.5f);
        const float g = cg + t;
        const float b = t - std::floor(co * 0.5f);
        const float r = b + co;
        px[0] = r;
        px[1] = g;
        px[2] = b;
    }
}

void haar_2d_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t h, int64_t w) {
    if (h <= 1 || w <= 1) return;
    const int64_t oh = h / 2, ow = w / 2;
    for (int64_t y = 0; y < oh; ++y) {
        const float* top = b + (2 * y) * w;
        const float* bottom = top + w;
        const int64_t out = y * ow;
        for (int64_t x = 0; x < ow; ++x) {
            const float pa = top[2 * x], pb = top[2 * x + 1];
            const float pc = bottom[2 * x], pd = bottom[2 * x + 1];
            ll[out + x] = (((pa + pb) + pc) + pd) * 0.25f;
            hl[out + x] = (((pa - pb) + pc) - pd) * 0.25f;
            lh[out + x] = (((pa + pb) - pc) - pd) * 0.25f;
            hh[out + x] = (((pa - pb) - pc) + pd) * 0.25f;
        }
    }
}

void ihaar_2d_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int64_t oh,
                  int64_t ow) {
    if (oh <= 0 || ow <= 0) return;
    const int64_t w = 2 * ow;
    for (int64_t y = 0; y < oh; ++y) {
        float* top = b + (2 * y) * w;
        float* bottom = top + w;
        const int64_t in = y * ow;
        for (int64_t x = 0; x < ow; ++x) {
            const float l = ll[in + x], hv = hl[in + x], v = lh[in + x], dg = hh[in + x];
            top[2 * x] = ((l + hv) + v) + dg;
            top[2 * x + 1] = ((l - hv) + v) - dg;
            bottom[2 * x] = ((l + hv) - v) - dg;
            bottom[2 * x + 1] = ((l - hv) - v) + dg;
        }
    }
}

void haar_stack_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t planes, int64_t h, int64_t w) {
    const int64_t plane = h * w;
    const int64_t band = (h / 2) * (w / 2);
    for (int64_t i = 0; i < planes; ++i) {
        haar_2d_raw(b + i * plane, ll + i * band, hl + i * band, lh + i * band, hh + i * band, h, w);
    }
}

void ihaar_stack_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int64_t planes,
                     int64_t oh, int64_t ow) {
    const int64_t band = oh * ow;
    const int64_t plane = 4 * band;
    for (int64_t i = 0; i < planes; ++i) {
        ihaar_2d_raw(ll + i * band, hl + i * band, lh + i * band, hh + i * band, b + i * plane, oh, ow);
    }
}

uint32_t calculate_checksum_raw(const uint8_t* data, size_t size) {
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += data[i];
    return static_cast<uint32_t>(sum % 4294967295u);
}

void block_xor_raw(uint8_t* target, const uint8_t* source, size_t size) {
    for (size_t i = 0; i < size; ++i) target[i] ^= source[i];
}

void calculate_frame_diff_raw(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size) {
    for (size_t i = 0; i < size; ++i) diff[i] = static_cast<float>(curr[i]) - static_cast<float>(prev[i]);
}

std::vector<uint8_t> select_best_filters_raw(const int16_t* r0, const int16_t* r1, const int16_t* r2, const int16_t* r3,
                                             int64_t h, int64_t w) {
    std::vector<uint8_t> best(static_cast<size_t>(std::max<int64_t>(h, 0)), 0);
    if (w <= 0) return best;
    const int16_t* candidates[4] = {r0, r1, r2, r3};
    for (int64_t y = 0; y < h; ++y) {
        uint8_t choice = 0;
        int64_t min_cost = row_cost(candidates[0] + y * w, w);
        for (uint8_t k = 1; k < 4; ++k) {
            const int64_t cost = row_cost(candidates[k] + y * w, w);
            if (cost < min_cost) {
                choice = k;
                min_cost = cost;
            }
        }
        best[static_cast<size_t>(y)] = choice;
    }
    return best;
}

void paeth_filter_raw(const int16_t* arr, const int16_t* left, const int16_t* above, const int16_t* above_left,
                      int16_t* out, size_t size) {
    for (size_t i = 0; i < size; ++i) out[i] = paeth_residual(arr[i], left[i], above[i], above_left[i]);
}

TileBlocks tile_blocks(const TileSpan& span) {
    if (span.tile_size <= 0 || span.ty >= span.gh || span.tx >= span.gw) return {};
    return {span.ty, std::min(span.ty + span.tile_size, span.gh), span.tx, std::min(span.tx + span.tile_size, span.gw)};
}

void check_tile_fits(const TileSpan& span, int64_t large_rows, int64_t large_cols, int64_t tile_rows,
                     int64_t tile_cols) {
    if (span.ty < 0 || span.tx < 0) throw std::invalid_argument("ty and tx must not be negative");
    const TileBlocks blocks = tile_blocks(span);
    if (blocks.empty()) return;
    if (blocks.row_end > large_rows || blocks.col_end > large_cols || blocks.row_end - span.ty > tile_rows ||
        blocks.col_end - span.tx > tile_cols) {
        throw std::invalid_argument("tile blocks lie outside the block-grid arrays");
    }
}

void tile_copy_raw(const float* source, int64_t source_cols, float* target, int64_t target_cols, const TileSpan& span) {
    const TileBlocks blocks = tile_blocks(span);
    if (blocks.empty()) return;
    copy_blocks(source, source_cols, blocks.row_begin, blocks.col_begin, target, target_cols,
                blocks.row_begin - span.ty, blocks.col_begin - span.tx, blocks.row_end - blocks.row_begin,
                blocks.col_end - blocks.col_begin);
}

void untile_copy_raw(const float* source, int64_t source_cols, float* target, int64_t target_cols,
                     const TileSpan& span) {
    const TileBlocks blocks = tile_blocks(span);
    if (blocks.empty()) return;
    copy_blocks(source, source_cols, blocks.row_begin - span.ty, blocks.col_begin - span.tx, target, target_cols,
                blocks.row_begin, blocks.col_begin, blocks.row_end - blocks.row_begin,
                blocks.col_end - blocks.col_begin);
}

}  // namespace qorv::v1
