// The coefficient unpackers and the subband order:
//   byte 0  bit 0 compact packing (else marked), bits 1..4 levels (0..15)
//   bytes 1..2  plane width, bytes 3..4  plane height (count = width * height, <= 2^16)
//   then the packed coefficients.
// Accepted data must repack to itself up to its canonical form, and the subband
// order must invert wherever it covers the plane.
#include "fuzz_input.hpp"
#include "wavelet_tile.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in{data, size};
    const uint8_t flags = in.byte();
    const bool compact = flags & 1;
    const unsigned levels = (flags >> 1) & 15;
    const uint32_t width = 1 + in.u16() % 256;
    const uint32_t height = 1 + in.u16() % 256;
    const size_t count = size_t{width} * height;
    const std::vector<uint8_t> packed = in.rest();
    std::vector<int64_t> coefficients;
    try {
        coefficients = compact ? v2::unpack_coefficients_compact(packed.data(), packed.size(), count)
                               : v2::unpack_coefficients_marked(packed.data(), packed.size(), count);
    } catch (const std::runtime_error&) {
        return 0;
    }
    fuzz::require(coefficients.size() == count);
    const std::vector<uint8_t> canonical =
        compact ? v2::pack_coefficients_compact(coefficients) : v2::pack_coefficients_marked(coefficients);
    const std::vector<int64_t> again = compact
                                           ? v2::unpack_coefficients_compact(canonical.data(), canonical.size(), count)
                                           : v2::unpack_coefficients_marked(canonical.data(), canonical.size(), count);
    fuzz::require(again == coefficients);
    // Sides that are not powers of two, or more levels than they allow, leave some
    // positions out of every band; the order inverts where it covers the whole plane.
    const std::vector<int64_t> ordered = v2::reorder_subbands(coefficients, width, height, levels);
    fuzz::require(ordered.size() <= count);
    if (ordered.size() == count)
        fuzz::require(v2::restore_raster_order(ordered, width, height, levels) == coefficients);
    return 0;
}
