// QOR2 container: parse time of a one-million-entry index and write throughput.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "codec.hpp"

namespace {

using qorv::v2::ContainerInfo;
using qorv::v2::TileRecord;

ContainerInfo grid(uint32_t size, uint16_t tile_size, size_t payload_bytes) {
    ContainerInfo info;
    info.width = size;
    info.height = size;
    info.tile_size = tile_size;
    info.metadata = "benchmark";
    std::mt19937 random(11);
    for (uint32_t y = 0; y < size; y += tile_size) {
        for (uint32_t x = 0; x < size; x += tile_size) {
            TileRecord tile;
            tile.x = static_cast<uint16_t>(x);
            tile.y = static_cast<uint16_t>(y);
            tile.width = tile_size;
            tile.height = tile_size;
            tile.payload.resize(payload_bytes);
            for (auto& byte : tile.payload) byte = static_cast<uint8_t>(random());
            tile.raw_size = static_cast<uint32_t>(payload_bytes);
            info.tiles.push_back(std::move(tile));
        }
    }
    return info;
}

// Refuses to report unless the container parses back to the tiles it was written from.
void verify(const ContainerInfo& info, const std::vector<uint8_t>& bytes) {
    const ContainerInfo parsed = qorv::v2::parse_container(bytes.data(), bytes.size());
    bool same = parsed.tiles.size() == info.tiles.size() && parsed.metadata == info.metadata;
    for (size_t i = 0; same && i < info.tiles.size(); ++i) {
        same = parsed.tiles[i].x == info.tiles[i].x && parsed.tiles[i].y == info.tiles[i].y &&
               parsed.tiles[i].size == info.tiles[i].payload.size();
    }
    if (!same) {
        std::fprintf(stderr, "container round trip failed\n");
        std::exit(1);
    }
}

void run(const char* name, uint32_t size, uint16_t tile_size, size_t payload_bytes) {
    const ContainerInfo info = grid(size, tile_size, payload_bytes);
    std::vector<uint8_t> bytes;
    const double write_seconds = qorv::bench::median_seconds(5, [&] { bytes = qorv::v2::write_container(info); });
    verify(info, bytes);
    ContainerInfo parsed;
    const double parse_seconds =
        qorv::bench::median_seconds(5, [&] { parsed = qorv::v2::parse_container(bytes.data(), bytes.size()); });
    qorv::bench::keep(parsed);
    std::printf("%s: %zu tiles, %.1f MB\n", name, info.tiles.size(), bytes.size() / 1e6);
    qorv::bench::report_rate("  write_container", static_cast<double>(bytes.size()), write_seconds);
    std::printf("  parse_container                              %10.1f ms  (%.1f ns per entry)\n", parse_seconds * 1e3,
                parse_seconds * 1e9 / info.tiles.size());
}

}  // namespace

int main() {
    run("16000 x 16000 at tile 16, 16-byte payloads", 16000, 16, 16);
    run("8192 x 8192 at tile 256, 64 KiB payloads", 8192, 256, 65536);
    return 0;
}
