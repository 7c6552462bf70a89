// decode_image over a container behind an options prefix:
//   byte 0  bit 0 repair checksums, bit 1 decode a region, bit 2 two worker threads
//   bytes 1..8  region as four u16, folded into the image by the container's size
//   then the container.
// A decode must succeed or fail with a Status, within the work budget; a region decode
// must equal the same rectangle of the whole decode.
#include "fuzz_input.hpp"

using namespace qorv;

namespace {

// Keeps a fuzzing process well below its memory limit.
constexpr uint64_t kOutputLimit = uint64_t{64} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in{data, size};
    const uint8_t flags = in.byte();
    const uint16_t rx = in.u16(), ry = in.u16(), rw = in.u16(), rh = in.u16();
    std::vector<uint8_t> container = in.rest();
    if (flags & 1) fuzz::repair_checksums(container);

    v2::DecodeOptions options;
    options.max_output_bytes = kOutputLimit;
    options.threads = (flags & 4) ? 2 : 1;
    v2::DecodeResult whole;
    v2::reset_work_counts();
    const v2::Status whole_status = v2::decode_image(container.data(), container.size(), options, whole);
    fuzz::require(whole_status || !whole_status.message.empty());
    // A failed decode may have decoded tiles up to the image's size (within the limit).
    fuzz::require_within_budget(container.size(),
                                fuzz::claimed_output(container, whole_status, whole.pixels.size(), kOutputLimit));
    if (!(flags & 2) || container.size() < v2::kHeaderSize) return 0;

    // The region lies inside the image for valid containers, sometimes one past it.
    const uint64_t width = v2::read32(container.data() + 8), height = v2::read32(container.data() + 12);
    options.use_roi = true;
    options.roi_x = static_cast<uint32_t>(rx % (width + 1));
    options.roi_y = static_cast<uint32_t>(ry % (height + 1));
    options.roi_width = static_cast<uint32_t>(rw % (width - options.roi_x + 1));
    options.roi_height = static_cast<uint32_t>(rh % (height - options.roi_y + 1));
    v2::DecodeResult region;
    const v2::Status region_status = v2::decode_image(container.data(), container.size(), options, region);
    if (!whole_status || !region_status) return 0;
    const size_t pixel = region.pixels.size() / (size_t{region.width} * region.height);
    for (uint32_t y = 0; y < region.height; ++y) {
        const uint8_t* from = whole.pixels.data() + ((size_t{options.roi_y} + y) * whole.width + options.roi_x) * pixel;
        fuzz::require(std::memcmp(from, region.pixels.data() + size_t{y} * region.width * pixel,
                                  size_t{region.width} * pixel) == 0);
    }
    return 0;
}
