#include "bands.hpp"

#include <cmath>
#include <limits>

#include "kernels.hpp"

namespace qorv::v1 {

namespace {

void round_band(const std::vector<float>& values, std::vector<int16_t>& band) {
    band.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) band[i] = round_to16(values[i]);
}

// Dead zone is strict: |v| == nf is quantised.
void quantise_band(const std::vector<float>& values, float step, float nf, std::vector<int16_t>& band) {
    band.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        band[i] = nf > std::fabs(v) ? int16_t{0} : round_to16(v / step);
    }
}

}  // namespace

int16_t round_to16(float v) {
    const float r = std::round(v);
    int32_t whole;
    if (std::isnan(r)) {
        whole = 0;
    } else if (r >= 2147483648.0f) {
        whole = std::numeric_limits<int32_t>::max();
    } else if (r < -2147483648.0f) {
        whole = std::numeric_limits<int32_t>::min();
    } else {
        whole = static_cast<int32_t>(r);
    }
    return static_cast<int16_t>(whole);
}

void process_channel_to_bands(const float* input, int64_t h, int64_t w, ChannelBands& out, float q1, float q2,
                              float nf) {
    const int64_t h1 = h / 2, w1 = w / 2;
    const size_t sz_l1 = static_cast<size_t>(h1 * w1);
    const size_t sz_l2 = static_cast<size_t>((h / 4) * (w / 4));
    std::vector<float> l1_ll(sz_l1), l1_hl(sz_l1), l1_lh(sz_l1), l1_hh(sz_l1);
    std::vector<float> l2_ll(sz_l2), l2_hl(sz_l2), l2_lh(sz_l2), l2_hh(sz_l2);
    haar_2d_raw(input, l1_ll.data(), l1_hl.data(), l1_lh.data(), l1_hh.data(), h, w);
    haar_2d_raw(l1_ll.data(), l2_ll.data(), l2_hl.data(), l2_lh.data(), l2_hh.data(), h1, w1);

    round_band(l2_ll, out.bands[0]);
    quantise_band(l2_hl, q2, nf, out.bands[1]);
    quantise_band(l2_lh, q2, nf, out.bands[2]);
    quantise_band(l2_hh, q2, nf, out.bands[3]);
    quantise_band(l1_hl, q1, nf, out.bands[4]);
    quantise_band(l1_lh, q1, nf, out.bands[5]);
    quantise_band(l1_hh, q1, nf, out.bands[6]);
}

}  // namespace qorv::v1
