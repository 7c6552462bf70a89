// Wavelet throughput on one core: the plane transform (5/3 and 9/7, three levels,
// 256 × 256 8-bit plane) and the tile payload (8-bit RGB 256 × 256, lossless and
// lossy). Rates count input sample bytes; every round trip is checked first.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "codec.hpp"
#include "wavelet.hpp"
#include "wavelet_tile.hpp"

namespace {

using namespace qorv::v2;

constexpr uint32_t kSide = 256;
constexpr unsigned kLevels = 3;
constexpr int kRepeats = 21;

// Photograph-like content: gradients, edges, texture and a little noise.
std::vector<uint8_t> image_like(uint8_t channels) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<uint8_t> data;
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            for (uint8_t c = 0; c < channels; ++c) {
                double v = 40.0 + 0.4 * x + 0.2 * y + 15.0 * c + ((x / 29 + y / 19) % 3 == 0 ? 60.0 : 0.0);
                v += 12.0 * std::sin(x * 0.7 + c) * std::cos(y * 0.4) + noise(random);
                data.push_back(static_cast<uint8_t>(std::fmin(std::fmax(v, 0.0), 255.0)));
            }
        }
    }
    return data;
}

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "round trip failed: %s\n", what);
        std::exit(1);
    }
}

void bench_transform(const std::vector<uint8_t>& plane, bool reversible, const char* forward_name,
                     const char* inverse_name) {
    std::vector<int64_t> coefficients = wavelet_forward(plane.data(), kSide, kSide, 1, reversible, kLevels, 1.0);
    std::vector<uint8_t> decoded =
        wavelet_inverse(coefficients.data(), coefficients.size(), kSide, kSide, 1, reversible, kLevels, 1.0);
    if (reversible) {
        require(decoded == plane, forward_name);
    } else {
        for (size_t i = 0; i < plane.size(); ++i) require(std::abs(decoded[i] - plane[i]) <= 1, forward_name);
    }
    const double forward = qorv::bench::median_seconds(kRepeats, [&] {
        coefficients = wavelet_forward(plane.data(), kSide, kSide, 1, reversible, kLevels, 1.0);
        qorv::bench::keep(coefficients);
    });
    const double inverse = qorv::bench::median_seconds(kRepeats, [&] {
        decoded = wavelet_inverse(coefficients.data(), coefficients.size(), kSide, kSide, 1, reversible, kLevels, 1.0);
        qorv::bench::keep(decoded);
    });
    qorv::bench::report_rate(forward_name, static_cast<double>(plane.size()), forward);
    qorv::bench::report_rate(inverse_name, static_cast<double>(plane.size()), inverse);
}

void bench_tile(const std::vector<uint8_t>& pixels, bool lossless, const char* encode_name, const char* decode_name) {
    const ImageView view{pixels.data(), kSide, kSide, 3, 1, size_t{kSide} * 3};
    std::vector<uint8_t> reconstructed;
    std::vector<uint8_t> payload = encode_wavelet_tile(view, 8, lossless, &reconstructed, 1.0f);
    std::vector<uint8_t> decoded = decode_wavelet_tile(payload.data(), payload.size(), kSide, kSide, 3, 1);
    require(decoded == reconstructed && (!lossless || decoded == pixels), encode_name);
    const double encode = qorv::bench::median_seconds(kRepeats, [&] {
        payload = encode_wavelet_tile(view, 8, lossless, nullptr, 1.0f);
        qorv::bench::keep(payload);
    });
    const double decode = qorv::bench::median_seconds(kRepeats, [&] {
        decoded = decode_wavelet_tile(payload.data(), payload.size(), kSide, kSide, 3, 1);
        qorv::bench::keep(decoded);
    });
    qorv::bench::report_rate(encode_name, static_cast<double>(pixels.size()), encode);
    qorv::bench::report_rate(decode_name, static_cast<double>(pixels.size()), decode);
    std::printf("%-44s %10zu bytes\n", "  payload before the entropy stage", payload.size());
}

}  // namespace

int main() {
    const std::vector<uint8_t> plane = image_like(1);
    bench_transform(plane, true, "wavelet_forward 5/3 256x256 8-bit, 3 levels",
                    "wavelet_inverse 5/3 256x256 8-bit, 3 levels");
    bench_transform(plane, false, "wavelet_forward 9/7 256x256 8-bit, 3 levels",
                    "wavelet_inverse 9/7 256x256 8-bit, 3 levels");
    const std::vector<uint8_t> rgb = image_like(3);
    bench_tile(rgb, true, "encode_wavelet_tile RGB 256x256 lossless", "decode_wavelet_tile RGB 256x256 lossless");
    bench_tile(rgb, false, "encode_wavelet_tile RGB 256x256 lossy q8", "decode_wavelet_tile RGB 256x256 lossy q8");
    return 0;
}
