// Tile classification: proposes palette for few colours, wavelet for smooth tiles whose
// first two channels are strongly correlated, predictive for everything else. Large
// tiles are sampled on a grid of at most about 64 x 64 positions.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "classify.hpp"

namespace qorv::v2 {

namespace {

constexpr size_t kPaletteLimit = 256;
constexpr long double kAlphaEdgeLimit = 12;
constexpr double kBusyGradient = 28;
constexpr double kBusyVariance = 5200;
constexpr double kSmoothCorrelation = 0.85;
constexpr double kSmoothGradient = 30;

// The three channels a pixel's grey value is taken from: 0, 1, 2 clamped to the last.
struct GrayChannels {
    uint8_t first, second, third;
};

uint32_t sample_step(const ImageView& v) {
    const uint32_t short_side = std::min(v.width, v.height);
    return short_side > 127 ? short_side / 64 : 1;
}

uint32_t gray_sum(const ImageView& v, const GrayChannels& g, uint32_t x, uint32_t y) {
    return sample(v, x, y, g.first) + sample(v, x, y, g.second) + sample(v, x, y, g.third);
}

// The terms of one grid position: its grey value, the square of it, and the products
// of the first two channels.
struct PositionTerms {
    double gray, gray2, cross, first2, second2;
};

struct Terms {
    std::vector<PositionTerms> position;
    std::vector<double> edge;
    std::vector<double> alpha_edge;

    void clear() {
        position.clear();
        edge.clear();
        alpha_edge.clear();
    }
};

long double sum_of(const std::vector<double>& terms) {
    long double sum = 0;
    for (const double term : terms) sum += term;
    return sum;
}

}  // namespace

TileMode classify_tile(const ImageView& v) {
    validate(v);
    const size_t pixel_bytes = static_cast<size_t>(v.channels) * v.bytes_per_sample;
    // A key's bytes are the pixel's samples, low byte first: exactly the pixel as stored.
    std::unordered_set<std::string_view> colors;
    colors.reserve(kPaletteLimit + 1);
    const GrayChannels g{0, static_cast<uint8_t>(std::min(1, v.channels - 1)),
                         static_cast<uint8_t>(std::min(2, v.channels - 1))};
    const bool has_alpha = v.channels == 2 || v.channels == 4;
    const uint8_t alpha = static_cast<uint8_t>(v.channels - 1);
    const double scale = v.bytes_per_sample == 1 ? 1.0 : 255.0 / 65535.0;
    const uint32_t step = sample_step(v);

    // The terms of every sum are formed in doubles while the grid is read, then each sum
    // is taken in long double over its terms in grid order: the same additions in the
    // same order as summing as one goes, but with each sum's loop short enough for its
    // accumulators to stay in registers.
    thread_local Terms terms;
    terms.clear();
    for (uint32_t y = 0; y < v.height; y += step) {
        const char* row = reinterpret_cast<const char*>(v.data) + static_cast<size_t>(y) * v.row_stride;
        for (uint32_t x = 0; x < v.width; x += step) {
            if (colors.size() <= kPaletteLimit) {
                colors.insert(std::string_view(row + static_cast<size_t>(x) * pixel_bytes, pixel_bytes));
            }
            const double first = sample(v, x, y, g.first) * scale;
            const double second = sample(v, x, y, g.second) * scale;
            const double third = sample(v, x, y, g.third) * scale;
            const double gray = ((first + second) + third) / 3;
            terms.position.push_back({gray, gray * gray, first * second, first * first, second * second});
            if (x >= step) {
                const double left = static_cast<double>(gray_sum(v, g, x - step, y)) * scale / 3;
                terms.edge.push_back(std::fabs(gray - left));
                if (has_alpha) {
                    const int64_t difference =
                        static_cast<int64_t>(sample(v, x, y, alpha)) - sample(v, x - step, y, alpha);
                    terms.alpha_edge.push_back(static_cast<double>(std::llabs(difference)) * scale);
                }
            }
            if (y >= step) {
                const double up = static_cast<double>(gray_sum(v, g, x, y - step)) * scale / 3;
                terms.edge.push_back(std::fabs(gray - up));
            }
        }
    }
    long double sum = 0, sum2 = 0, cross = 0, first2 = 0, second2 = 0;
    for (const PositionTerms& t : terms.position) {
        sum += t.gray;
        sum2 += t.gray2;
        cross += t.cross;
        first2 += t.first2;
        second2 += t.second2;
    }
    const long double edge = sum_of(terms.edge);
    const long double alpha_edge = sum_of(terms.alpha_edge);
    const uint64_t n = terms.position.size();

    if (colors.size() <= kPaletteLimit) return TileMode::Palette;
    const long double count = static_cast<long double>(n);
    if (alpha_edge / count > kAlphaEdgeLimit) return TileMode::Predictive;
    const double gradient = static_cast<double>(edge / count);
    if (gradient > kBusyGradient) {
        const double mean = static_cast<double>(sum / count);
        double variance = static_cast<double>(sum2 / count) - mean * mean;
        if (!(variance > 0)) variance = 0;
        if (variance < kBusyVariance) return TileMode::Predictive;
    }
    const long double energy = std::max(first2 * second2, static_cast<long double>(1));
    const double correlation = static_cast<double>(cross / std::sqrt(energy));
    if (correlation > kSmoothCorrelation && gradient < kSmoothGradient) return TileMode::Wavelet;
    return TileMode::Predictive;
}

}  // namespace qorv::v2
