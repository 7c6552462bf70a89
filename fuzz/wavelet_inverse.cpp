// wavelet_inverse with fuzzed dimensions, levels, sample width, transform and quantizer:
//   byte 0  bit 0 reversible, bit 1 coefficients as int64 (else int8), bit 2 also run
//           the forward transform on the result
//   byte 1  levels (any value; above 8 is refused), byte 2 bytes per sample (any value)
//   bytes 3..4  width (0..511), bytes 5..12  quantizer (any double)
//   then the coefficients; height = coefficients / width.
#include "fuzz_input.hpp"
#include "wavelet.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in{data, size};
    const uint8_t flags = in.byte();
    const unsigned levels = in.byte();
    const uint8_t bps = in.byte();
    const uint32_t width = in.u16() % 512;
    const double quantizer = in.f64();
    std::vector<int64_t> coefficients;
    while (in.size > 0)
        coefficients.push_back((flags & 2) ? static_cast<int64_t>(in.u64()) : static_cast<int8_t>(in.byte()));
    const uint32_t height = width == 0 ? 0 : static_cast<uint32_t>(coefficients.size() / width);
    coefficients.resize(size_t{width} * height);
    const bool reversible = flags & 1;
    std::vector<uint8_t> plane;
    try {
        plane = v2::wavelet_inverse(coefficients.data(), coefficients.size(), width, height, bps, reversible, levels,
                                    quantizer);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzz::require(plane.size() == coefficients.size() * bps);
    if ((flags & 4) && (bps == 1 || bps == 2) && width > 0 && height > 0) {
        try {
            const std::vector<int64_t> forward =
                v2::wavelet_forward(plane.data(), width, height, bps, reversible, levels, quantizer);
            fuzz::require(forward.size() == coefficients.size());
        } catch (const std::invalid_argument&) {
            // A zero or non-finite quantizer is refused by the forward transform.
        }
    }
    return 0;
}
