// rewrite_metadata: a container's metadata replaced, its payloads copied unchanged (each
// checked against its checksum first). An operation of codec.hpp built on the container
// layer and the payload ranges, above both.
#include <cstdint>
#include <string>
#include <vector>

#include "codec.hpp"
#include "container.hpp"
#include "status.hpp"
#include "tile_payloads.hpp"
#include "work_counters.hpp"

namespace qorv::v2 {

Status rewrite_metadata(const uint8_t* data, size_t size, const std::string& metadata, std::vector<uint8_t>& rewritten,
                        bool extended) {
    return run_with_status(kRewriteStatus, [&] {
        if (metadata.size() > kMaxMetadataSize) throw InvalidArgument("metadata is too large");
        ContainerInfo container = parse_container(data, size, extended);
        container.metadata = metadata;
        std::vector<size_t> all(container.tiles.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        PayloadRanges ranges(container, all, size);

        // Tiles that share a stored range keep sharing one copy, written where the first
        // of them in index order puts it: the result is never larger than the input plus
        // the change of metadata (for ranges that do not partly overlap).
        const uint64_t header_size = header_and_index_size(container);
        constexpr uint64_t kUnplaced = UINT64_MAX;
        std::vector<uint64_t> placed(ranges.range_count(), kUnplaced);  // new offset of each distinct range
        std::vector<size_t> copied;                                     // tiles whose range is written
        std::vector<PayloadPlacement> placements;                       // each tile's entry
        placements.reserve(all.size());
        uint64_t total = header_size;
        for (size_t i = 0; i < all.size(); ++i) {
            const TileRecord& tile = container.tiles[i];
            // A damaged payload must not leave with a checksum recomputed to match it.
            ranges.verify_checksum(i, data, tile);
            uint64_t& at = placed[ranges.range_of(i)];
            if (at == kUnplaced) {
                at = total;
                copied.push_back(i);
                total += tile.size;
            }
            placements.push_back({at, tile.size, tile.checksum});
        }
        std::vector<uint8_t> out;
        count_allocated(total);
        write_header_and_index(container, total, placements, out);
        for (const size_t i : copied) {
            const uint8_t* payload = data + container.tiles[i].offset;
            out.insert(out.end(), payload, payload + container.tiles[i].size);
        }
        rewritten = std::move(out);
    });
}

}  // namespace qorv::v2
