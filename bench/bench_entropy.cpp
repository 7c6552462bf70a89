// Zstandard stage on 256 tile payloads of 64 × 64 RGB (12 KiB each) per preset,
// one thread and through parallel_for; every payload's round trip is checked.
#include <cstdio>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "codec.hpp"
#include "entropy.hpp"
#include "parallel.hpp"

int main() {
    using namespace qorv::v2;
    constexpr size_t kTiles = 256, kTileBytes = 64 * 64 * 3;
    std::vector<std::vector<uint8_t>> tiles(kTiles, std::vector<uint8_t>(kTileBytes));
    std::mt19937 random(5);
    for (auto& tile : tiles) {
        // Smooth gradients plus low-amplitude noise, like predictor residuals.
        for (size_t i = 0; i < kTileBytes; ++i) tile[i] = static_cast<uint8_t>(i / 97 + random() % 6);
    }
    const double bytes = static_cast<double>(kTiles * kTileBytes);
    const unsigned threads = effective_threads(0, ExecutionPolicy::Threaded, kTiles);
    for (SearchPreset preset : {SearchPreset::Fast, SearchPreset::Balanced, SearchPreset::Extreme}) {
        std::vector<std::vector<uint8_t>> frames(kTiles);
        const auto compress_all = [&](unsigned workers) {
            parallel_for(kTiles, workers, [&](size_t i) { frames[i] = compress_zstd(tiles[i], preset); });
        };
        const double one = qorv::bench::median_seconds(3, [&] { compress_all(1); });
        const double many = qorv::bench::median_seconds(3, [&] { compress_all(threads); });
        size_t stored = 0;
        for (size_t i = 0; i < kTiles; ++i) {
            if (decompress_zstd(frames[i].data(), frames[i].size(), kTileBytes) != tiles[i]) {
                std::printf("round trip failed at tile %zu\n", i);
                return 1;
            }
            stored += frames[i].size();
        }
        const double decode = qorv::bench::median_seconds(3, [&] {
            parallel_for(kTiles, 1, [&](size_t i) {
                qorv::bench::keep(decompress_zstd(frames[i].data(), frames[i].size(), kTileBytes));
            });
        });
        const int level = preset == SearchPreset::Fast ? 3 : preset == SearchPreset::Balanced ? 9 : 19;
        char name[64];
        std::printf("level %2d: ratio %.3f\n", level, static_cast<double>(stored) / bytes);
        std::snprintf(name, sizeof(name), "compress level %d, 1 thread", level);
        qorv::bench::report_rate(name, bytes, one);
        std::snprintf(name, sizeof(name), "compress level %d, %u threads", level, threads);
        qorv::bench::report_rate(name, bytes, many);
        std::snprintf(name, sizeof(name), "decompress level %d, 1 thread", level);
        qorv::bench::report_rate(name, bytes, decode);
    }
    return 0;
}
