// Plane transforms of the wavelet tiles: reversible 5/3 and irreversible 9/7 lifting with
// uniform quantisation, and their inverses (wavelet.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qorv::v2 {

std::vector<int64_t> wavelet_forward(const uint8_t* data, uint32_t width, uint32_t height, uint8_t bps, bool reversible,
                                     unsigned levels, double quantizer);
std::vector<uint8_t> wavelet_inverse(const int64_t* coefficients, size_t count, uint32_t width, uint32_t height,
                                     uint8_t bps, bool reversible, unsigned levels, double quantizer);
// Work buffers of wavelet_inverse_into, kept from one plane to the next (the channels
// of a tile) so that a plane costs no new allocations.
struct WaveletWorkspace {
    struct Buffers;
    WaveletWorkspace();
    ~WaveletWorkspace();
    std::unique_ptr<Buffers> buffers;
};
// wavelet_inverse into `output` (count * bps bytes).
void wavelet_inverse_into(const int64_t* coefficients, size_t count, uint32_t width, uint32_t height, uint8_t bps,
                          bool reversible, unsigned levels, double quantizer, uint8_t* output,
                          WaveletWorkspace& workspace);
// The irreversible inverse in two steps, so that a caller can place the dequantized
// coefficients straight into the transform's plane: irreversible_plane() returns that
// plane, width * height doubles whose contents are undefined until the caller stores
// coefficient i times the quantizer at index i (raster order), exactly as
// wavelet_inverse_into converts them; irreversible_inverse_into() then writes the
// plane's samples into `output` (width * height * bps bytes).
double* irreversible_plane(WaveletWorkspace& workspace, uint32_t width, uint32_t height);
void irreversible_inverse_into(uint32_t width, uint32_t height, uint8_t bps, unsigned levels, uint8_t* output,
                               WaveletWorkspace& workspace);

// The reversible inverse of a quantizer of 1 in two steps, likewise: reversible_plane()
// returns width * height 32-bit values for the coefficients in raster order, and
// reversible_inverse_into() writes the samples of 1 or 2 bytes, given `magnitude`, the
// bitwise OR of the coefficients' magnitudes. It returns false, writing nothing, when
// that bound leaves the 32-bit path (the caller then goes through wavelet_inverse_into).
int32_t* reversible_plane(WaveletWorkspace& workspace, uint32_t width, uint32_t height);
bool reversible_inverse_into(uint32_t width, uint32_t height, uint8_t bps, unsigned levels, uint64_t magnitude,
                             uint8_t* output, WaveletWorkspace& workspace);

}  // namespace qorv::v2
