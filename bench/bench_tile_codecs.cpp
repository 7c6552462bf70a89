// Throughput of the tile kernels in MB/s of raw samples, one core: the left-filter
// kernels (scalar against AVX2), the predictive and palette codecs and classification.
//
// Tiles are 256 x 256. By default the content is synthetic but image-like (smooth
// shading, texture, edges, mild noise). Passing a raw dump of a 256 x 256 8-bit RGB
// photo crop as the only argument benchmarks on it instead, for example:
//   python3 -c "import skimage.data as d; open('/tmp/rgb.raw','wb').write(d.astronaut()[100:356,120:376].tobytes())"
//   build/bench/bench_tile_codecs /tmp/rgb.raw
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "bytes.hpp"
#include "classify.hpp"
#include "codec.hpp"
#include "palette.hpp"
#include "predictive.hpp"
#include "simd/simd.hpp"

using namespace qorv::v2;
using qorv::bench::keep;
using qorv::bench::median_seconds;
using qorv::bench::report_rate;

namespace {

constexpr uint32_t kSize = 256;
constexpr int kRepeats = 15;

using Bytes = std::vector<uint8_t>;

// Smooth shading with a few hard edges, a periodic texture and noise, per channel.
Bytes synthetic_rgb() {
    Bytes pixels(kSize * kSize * 3);
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 2.5);
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            const double shade = 90 + 60 * std::sin(x * 0.021) * std::cos(y * 0.017);
            const double texture = 12 * std::sin(x * 0.9 + y * 0.4);
            const double edge = (x + 2 * y) % 97 < 40 ? 45 : 0;
            for (uint32_t c = 0; c < 3; ++c) {
                const double value = shade + texture * (c + 1) / 3 + edge - 20.0 * c + noise(random);
                pixels[(y * kSize + x) * 3 + c] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return pixels;
}

Bytes load_rgb(const char* path) {
    std::ifstream file(path, std::ios::binary);
    Bytes pixels((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (pixels.size() != kSize * kSize * 3) {
        std::fprintf(stderr, "%s: expected %u bytes of 256 x 256 RGB\n", path, kSize * kSize * 3);
        std::exit(1);
    }
    return pixels;
}

// A 16-bit plane from the RGB tile's luminance, with low bits that vary like a real sensor.
Bytes sixteen_bit_plane(const Bytes& rgb) {
    Bytes plane;
    std::mt19937 random(5);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        const uint32_t luma = (77u * rgb[i] + 150u * rgb[i + 1] + 29u * rgb[i + 2]) + (random() & 0x3F);
        put16(plane, static_cast<uint16_t>(std::min<uint32_t>(luma, 0xFFFF)));
    }
    return plane;
}

// The RGB tile reduced to 6 levels per channel: at most 216 colours.
Bytes posterised(const Bytes& rgb) {
    Bytes out(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) out[i] = static_cast<uint8_t>(rgb[i] / 43 * 51);
    return out;
}

ImageView view_of(const Bytes& pixels, uint8_t channels, uint8_t bps) {
    return ImageView{pixels.data(), kSize, kSize, channels, bps, size_t{kSize} * channels * bps};
}

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "round trip failed: %s\n", what);
        std::exit(1);
    }
}

// Encodes and decodes `pixels` with one codec, checks the round trip, reports both rates.
template <class Encode, class Decode>
void bench_codec(const char* encode_name, const char* decode_name, const Bytes& pixels, uint8_t channels, uint8_t bps,
                 Encode encode, Decode decode) {
    const ImageView view = view_of(pixels, channels, bps);
    const Bytes payload = encode(view);
    require(decode(payload.data(), payload.size(), kSize, kSize, channels, bps) == pixels, encode_name);
    const double bytes = static_cast<double>(pixels.size());
    report_rate(encode_name, bytes, median_seconds(kRepeats, [&] { keep(encode(view)); }));
    const double decode_seconds =
        median_seconds(kRepeats, [&] { keep(decode(payload.data(), payload.size(), kSize, kSize, channels, bps)); });
    report_rate(decode_name, bytes, decode_seconds);
}

// Left-filter cost and emission over every channel row of the RGB tile, 64 passes.
void bench_left_filter(const Bytes& rgb) {
    Bytes rows(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) rows[(i % 3) * kSize * kSize + i / 3] = rgb[i];
    Bytes out(kSize);
    constexpr int kPasses = 64;
    const double bytes = static_cast<double>(rows.size()) * kPasses;
    const auto cost_rate = [&](const char* name, uint64_t (*cost)(const uint8_t*, size_t)) {
        uint64_t total = 0;
        const double seconds = median_seconds(kRepeats, [&] {
            for (int pass = 0; pass < kPasses; ++pass)
                for (size_t at = 0; at < rows.size(); at += kSize) total += cost(rows.data() + at, kSize);
        });
        report_rate(name, bytes, seconds);
        keep(total);
        return total;
    };
    const auto emit_rate = [&](const char* name, void (*emit)(const uint8_t*, uint8_t*, size_t)) {
        const double seconds = median_seconds(kRepeats, [&] {
            for (int pass = 0; pass < kPasses; ++pass)
                for (size_t at = 0; at < rows.size(); at += kSize) {
                    emit(rows.data() + at, out.data(), kSize);
                    keep(out);
                }
        });
        report_rate(name, bytes, seconds);
    };
    const uint64_t scalar_total = cost_rate("left_filter_cost scalar (256-byte rows)", simd::scalar::left_filter_cost);
    emit_rate("left_filter_emit scalar (256-byte rows)", simd::scalar::left_filter_emit);
    if (!simd::has_avx2()) {
        std::printf("AVX2 not available: AVX2 kernels skipped\n");
        return;
    }
    require(cost_rate("left_filter_cost avx2 (256-byte rows)", simd::avx2::left_filter_cost) == scalar_total,
            "left_filter_cost avx2");
    emit_rate("left_filter_emit avx2 (256-byte rows)", simd::avx2::left_filter_emit);
}

}  // namespace

int main(int argc, char** argv) {
    const Bytes rgb = argc > 1 ? load_rgb(argv[1]) : synthetic_rgb();
    std::printf("tile content: %s\n", argc > 1 ? argv[1] : "synthetic");
    bench_left_filter(rgb);

    bench_codec("encode_predictive 8-bit RGB 256x256", "decode_predictive 8-bit RGB 256x256", rgb, 3, 1,
                encode_predictive, decode_predictive);
    const Bytes plane = sixteen_bit_plane(rgb);
    bench_codec("encode_predictive 16-bit grey 256x256", "decode_predictive 16-bit grey 256x256", plane, 1, 2,
                encode_predictive, decode_predictive);
    const Bytes few_colours = posterised(rgb);
    bench_codec("encode_palette 8-bit RGB 256x256 (<=216 col.)", "decode_palette 8-bit RGB 256x256 (<=216 col.)",
                few_colours, 3, 1, encode_palette, decode_palette);

    const auto bench_classify = [](const char* name, const ImageView& view) {
        const double bytes = double(view.width) * view.height * view.channels * view.bytes_per_sample;
        report_rate(name, bytes, median_seconds(kRepeats, [&] { keep(classify_tile(view)); }));
    };
    bench_classify("classify_tile 8-bit RGB 256x256", view_of(rgb, 3, 1));
    bench_classify("classify_tile 16-bit grey 256x256", view_of(plane, 1, 2));
    bench_classify("classify_tile 8-bit RGB 64x64", ImageView{rgb.data(), 64, 64, 3, 1, size_t{kSize} * 3});
    return 0;
}
