// Scalar twins of the predictive encoder's row kernels: the four predictors' costs, the
// residuals of one predictor and the left filter; the references the AVX2 twins in
// avx2_predictive.cpp match bit for bit.
#include "simd.hpp"

namespace qorv::v2::simd {

namespace scalar {

void row_costs(const uint8_t* row, const uint8_t* above, size_t width, uint64_t (&costs)[4]) {
    uint64_t none = 0, left_cost = 0, up_cost = 0, paeth_cost = 0;
    uint8_t left = 0;
    uint8_t up_left = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t value = row[x];
        const uint8_t up = above[x];
        none += byte_cost(value);
        left_cost += byte_cost(static_cast<uint8_t>(value - left));
        up_cost += byte_cost(static_cast<uint8_t>(value - up));
        paeth_cost += byte_cost(static_cast<uint8_t>(value - paeth_byte(left, up, up_left)));
        left = value;
        up_left = up;
    }
    costs[0] = none;
    costs[1] = left_cost;
    costs[2] = up_cost;
    costs[3] = paeth_cost;
}

void row_residuals(uint8_t kind, const uint8_t* row, const uint8_t* above, uint8_t* out, size_t width) {
    uint8_t left = 0;
    uint8_t up_left = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t up = above[x];
        uint8_t prediction = 0;
        switch (kind) {
            case 0: break;
            case 1: prediction = left; break;
            case 2: prediction = up; break;
            default: prediction = paeth_byte(left, up, up_left); break;
        }
        out[x] = static_cast<uint8_t>(row[x] - prediction);
        left = row[x];
        up_left = up;
    }
}

// Residual magnitude read as a signed byte; 0x80 costs 128.
uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    uint64_t cost = 0;
    uint8_t previous = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t residual = static_cast<uint8_t>(row[x] - previous);
        cost += residual <= 128 ? residual : 256u - residual;
        previous = row[x];
    }
    return cost;
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (width == 0) return;
    out[0] = row[0];
    for (size_t x = 1; x < width; ++x) out[x] = static_cast<uint8_t>(row[x] - row[x - 1]);
}

}  // namespace scalar

}  // namespace qorv::v2::simd
