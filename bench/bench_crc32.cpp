// CRC-32 throughput on a 64 MiB buffer, one core.
#include <cstdio>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "codec.hpp"
#include "crc32.hpp"

int main() {
    std::vector<uint8_t> data(64u << 20);
    std::mt19937 random(7);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    uint32_t crc = 0;
    const double seconds = qorv::bench::median_seconds(5, [&] { crc = qorv::v2::crc32(data.data(), data.size()); });
    std::printf("crc32 64 MiB: %.2f GB/s (crc %08x)\n", data.size() / seconds / 1e9, crc);
    return 0;
}
