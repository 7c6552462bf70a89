// Pixel kernels of the first-generation codec over plain pointers to dense,
// row-major memory. They cannot fail; callers check sizes beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorv::v1 {

// YCoCg-R lifting on w*h interleaved (R, G, B) int32 pixels, in place; wraps on overflow.
void ycocg_forward_raw(int32_t* d, int64_t w, int64_t h);
// Float inverse of the lifting on n interleaved (Y, Co, Cg) float32 pixels, in place.
void ycocg_inverse_raw(float* d, int64_t n);

// One Haar level of an h x w plane into four (h/2) x (w/2) bands; odd edges are dropped.
void haar_2d_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t h, int64_t w);
// Inverse of one level: four oh x ow bands into a (2*oh) x (2*ow) plane.
void ihaar_2d_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int64_t oh, int64_t ow);
// The same over `planes` consecutive planes (and bands) of a stack.
void haar_stack_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t planes, int64_t h, int64_t w);
void ihaar_stack_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int64_t planes,
                     int64_t oh, int64_t ow);

// Byte sum modulo 2^32 - 1.
uint32_t calculate_checksum_raw(const uint8_t* data, size_t size);
void block_xor_raw(uint8_t* target, const uint8_t* source, size_t size);
// diff[i] = curr[i] - prev[i] as float32.
void calculate_frame_diff_raw(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size);

// Per row of four h x w residual candidates, the index of the one with the smallest
// sum of |low byte as signed|; ties go to the lower index.
std::vector<uint8_t> select_best_filters_raw(const int16_t* r0, const int16_t* r1, const int16_t* r2, const int16_t* r3,
                                             int64_t h, int64_t w);

// out[i] = arr[i] - Paeth(left[i], above[i], above_left[i]), wrapped to 16 bits.
void paeth_filter_raw(const int16_t* arr, const int16_t* left, const int16_t* above, const int16_t* above_left,
                      int16_t* out, size_t size);

// Block-grid images: float32 (rows, 16, cols, 16), pixel (16*by + r, 16*bx + s) at [by, r, bx, s].
constexpr int64_t kBlockEdge = 16;

// A square tile of blocks at block (ty, tx) of a gh x gw grid, tile_size blocks on a side.
struct TileSpan {
    int64_t ty = 0;
    int64_t tx = 0;
    int64_t tile_size = 0;
    int64_t gh = 0;
    int64_t gw = 0;
};

// Block rows [row_begin, row_end) and columns [col_begin, col_end) of the grid that a
// tile covers; empty for tile_size <= 0 or a tile past the grid's end.
struct TileBlocks {
    int64_t row_begin = 0;
    int64_t row_end = 0;
    int64_t col_begin = 0;
    int64_t col_end = 0;

    bool empty() const { return row_end <= row_begin || col_end <= col_begin; }
};

TileBlocks tile_blocks(const TileSpan& span);

// Throws std::invalid_argument unless every block the copy visits lies inside the large
// grid (large_rows x large_cols blocks) and inside the tile array (tile_rows x tile_cols).
void check_tile_fits(const TileSpan& span, int64_t large_rows, int64_t large_cols, int64_t tile_rows,
                     int64_t tile_cols);

// Cut a tile out of the large grid (`source`, source_cols blocks wide) into `target`.
void tile_copy_raw(const float* source, int64_t source_cols, float* target, int64_t target_cols, const TileSpan& span);
// Put a tile (`source`) back into the large grid (`target`).
void untile_copy_raw(const float* source, int64_t source_cols, float* target, int64_t target_cols,
                     const TileSpan& span);

}  // namespace qorv::v1
