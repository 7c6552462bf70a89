// parse_container over arbitrary bytes, as the plain reader and as the extended one
// (version 3: wide indexes, Dense tiles); an accepted container must survive
// write_container and parse back to the same header and index, and whatever the plain
// reader accepts the extended one accepts too.
#include "crc32.hpp"
#include "fuzz_input.hpp"

using namespace qorv;

namespace {

// Whether the bytes parse; an accepted container is checked through a round trip.
bool parses(const uint8_t* data, size_t size, bool extended) {
    v2::ContainerInfo info;
    try {
        info = v2::parse_container(data, size, extended);
    } catch (const std::runtime_error&) {
        return false;
    }
    for (v2::TileRecord& tile : info.tiles) tile.payload.assign(data + tile.offset, data + tile.offset + tile.size);
    const std::vector<uint8_t> written = v2::write_container(info);
    const v2::ContainerInfo again = v2::parse_container(written.data(), written.size(), extended);
    fuzz::require(again.version == info.version && again.flags == info.flags && again.bit_depth == info.bit_depth &&
                  again.channels == info.channels && again.width == info.width && again.height == info.height &&
                  again.tile_size == info.tile_size && again.metadata == info.metadata &&
                  again.tiles.size() == info.tiles.size());
    for (size_t i = 0; i < info.tiles.size(); ++i) {
        const v2::TileRecord& a = info.tiles[i];
        const v2::TileRecord& b = again.tiles[i];
        fuzz::require(a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.mode == b.mode &&
                      a.entropy == b.entropy && a.size == b.size && a.raw_size == b.raw_size &&
                      b.checksum == v2::crc32(a.payload.data(), a.payload.size()));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool plain = parses(data, size, false);
    const bool extended = parses(data, size, true);
    fuzz::require(extended || !plain);
    return 0;
}
