// wavelet_forward and wavelet_inverse: the plane transform on caller data.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>

#include "../v2/wavelet.hpp"
#include "v2_bindings.hpp"
#include "v2_common.hpp"

namespace qorv::bindings {

namespace {

using CoefficientArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// The transform reads width × height samples (one byte each for 1 byte per
// sample, two otherwise) from the buffer's start, so the buffer must hold them in C order.
void check_plane(const py::buffer_info& view, uint32_t width, uint32_t height, uint8_t bps) {
    uint64_t needed = 0;
    if (__builtin_mul_overflow(uint64_t{width} * height, uint64_t{bps == 1 ? 1u : 2u}, &needed))
        needed = UINT64_MAX;  // no buffer is that long
    require_c_contiguous_bytes(view, needed, "plane");
}

}  // namespace

void register_wavelet(py::module_& m) {
    // Both positional only: no argument names are declared.
    m.def("wavelet_forward", [](const py::buffer& plane, uint32_t width, uint32_t height, uint8_t bps, bool reversible,
                                uint32_t levels, double quantizer) {
        const py::buffer_info view = request_buffer(plane);
        check_plane(view, width, height, bps);
        const uint8_t* start = buffer_data(view);
        const std::vector<int64_t> coefficients =
            without_gil([&] { return v2::wavelet_forward(start, width, height, bps, reversible, levels, quantizer); });
        py::array_t<int64_t> result(static_cast<py::ssize_t>(coefficients.size()));
        std::copy(coefficients.begin(), coefficients.end(), result.mutable_data());
        return result;
    });
    m.def("wavelet_inverse", [](const CoefficientArray& coefficients, uint32_t width, uint32_t height, uint8_t bps,
                                bool reversible, uint32_t levels, double quantizer) {
        const int64_t* start = coefficients.data();
        const size_t count = static_cast<size_t>(coefficients.size());
        const std::vector<uint8_t> plane = without_gil(
            [&] { return v2::wavelet_inverse(start, count, width, height, bps, reversible, levels, quantizer); });
        return to_bytes(plane);
    });
}

}  // namespace qorv::bindings
