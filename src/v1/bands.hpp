// Two-level Haar decomposition of one channel into seven quantised int16 bands.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qorv::v1 {

// Bands of one channel: 0 level-2 LL, 1..3 level-2 HL/LH/HH, 4..6 level-1 HL/LH/HH.
struct ChannelBands {
    std::array<std::vector<int16_t>, 7> bands;
};

// Decomposes an h x w dense plane into `out` (every band resized to its length):
// LL rounded, details zeroed below the dead zone `nf` and quantised by step q2 (level 2)
// or q1 (level 1). Rounding is float32, halves away from zero, kept to 16 bits.
void process_channel_to_bands(const float* input, int64_t h, int64_t w, ChannelBands& out, float q1, float q2,
                              float nf);

// The rounded value of v as a 16-bit wrap of its int32 conversion; NaN gives 0 and
// values beyond the int32 range saturate before wrapping.
int16_t round_to16(float v);

}  // namespace qorv::v1
