// A decode in two steps, so that a caller can own the output buffer: plan_decode
// parses and checks the container and fixes the region and the output size before
// anything of that size exists; decode_planned then decodes every selected tile
// straight into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core.hpp"
#include "tile_payloads.hpp"

namespace qorv::v2 {

struct DecodePlan {
    ContainerInfo container;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t output_size = 0;            // bytes of the region's interleaved pixels
    std::vector<size_t> selected;        // indices of the tiles the region touches
    std::unique_ptr<PayloadRanges> ranges;
};

// Parses the container, chooses the region and refuses an output above
// options.max_output_bytes or payload ranges that overlap; allocates nothing of the
// output's size.
Status plan_decode(const uint8_t* data, size_t size, const DecodeOptions& options, DecodePlan& plan);

// Decodes the planned region into `output` (plan.output_size bytes; its contents
// before the call do not matter), rows of width * channels * bytes per sample packed
// one after another. `data` is the container the plan was made from.
Status decode_planned(const uint8_t* data, DecodePlan& plan, const DecodeOptions& options, uint8_t* output,
                      CodecStats& stats);

}  // namespace qorv::v2
