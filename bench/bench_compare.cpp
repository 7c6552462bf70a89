// compare_images throughput on a 4096 × 4096 RGB image at 8 and 16 bits, one core.
#include <cstdio>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "codec.hpp"

namespace {

int run(uint8_t bit_depth) {
    using namespace qorv::v2;
    const uint32_t width = 4096, height = 4096;
    const uint8_t channels = 3, bps = bit_depth == 8 ? 1 : 2;
    const size_t stride = size_t{width} * channels * bps;
    std::vector<uint8_t> first(stride * height), second;
    std::mt19937 random(11);
    for (auto& byte : first) byte = static_cast<uint8_t>(random());
    second = first;
    for (size_t i = 0; i < second.size(); i += 7) second[i] ^= 3;
    const ImageView a{first.data(), width, height, channels, bps, stride};
    const ImageView b{second.data(), width, height, channels, bps, stride};
    CompareResult result;
    Status status;
    const double seconds = qorv::bench::median_seconds(5, [&] { status = compare_images(a, b, bit_depth, result); });
    if (!status || result.maximum_error == 0) {
        std::printf("compare %u-bit failed: %s\n", bit_depth, status.message.c_str());
        return 1;
    }
    char name[64];
    std::snprintf(name, sizeof(name), "compare_images %u-bit 4096x4096x3", bit_depth);
    qorv::bench::report_rate(name, 2.0 * first.size(), seconds);
    return 0;
}

}  // namespace

int main() {
    return run(8) | run(16);
}
