// rewrite_metadata over a container behind a prefix:
//   byte 0  bit 0 repair checksums; byte 1  length n of the new metadata; n bytes
//   of metadata; then the container.
// A rewrite that succeeds must parse back with the new metadata and the same tiles.
#include "fuzz_input.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in{data, size};
    const uint8_t flags = in.byte();
    const std::vector<uint8_t> metadata_bytes = in.take(in.byte());
    const std::string metadata(metadata_bytes.begin(), metadata_bytes.end());
    std::vector<uint8_t> container = in.rest();
    if (flags & 1) fuzz::repair_checksums(container);
    std::vector<uint8_t> rewritten;
    v2::reset_work_counts();
    const v2::Status status = v2::rewrite_metadata(container.data(), container.size(), metadata, rewritten);
    // Never larger than the input, the new metadata and one more copy of the index.
    fuzz::require(rewritten.size() <= 2 * container.size() + metadata.size());
    fuzz::require_within_budget(container.size() + metadata.size(), rewritten.size());
    if (!status) {
        fuzz::require(rewritten.empty() && status.code == v2::ErrorCode::CorruptData);
        return 0;
    }
    const v2::ContainerInfo before = v2::parse_container(container.data(), container.size());
    const v2::ContainerInfo after = v2::parse_container(rewritten.data(), rewritten.size());
    fuzz::require(after.metadata == metadata && after.tiles.size() == before.tiles.size());
    for (size_t i = 0; i < after.tiles.size(); ++i) {
        const v2::TileRecord& a = before.tiles[i];
        const v2::TileRecord& b = after.tiles[i];
        fuzz::require(a.size == b.size && a.checksum == b.checksum &&
                      std::memcmp(container.data() + a.offset, rewritten.data() + b.offset, a.size) == 0);
    }
    return 0;
}
