// _qorv_decode: the qorv package's private decoder. decode_image decodes straight
// into a new, writable numpy array of the image's final shape and dtype, so that
// qorv.decode returns the very buffer the tiles were decoded into.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "decode_call.hpp"

namespace py = pybind11;

namespace qorv::bindings {

namespace {

// Shape (H, W) for one channel and (H, W, C) otherwise; uint8 for 8-bit samples and
// little-endian uint16 for wider ones.
py::dict decode_array(const py::buffer& data, const py::object& roi, uint32_t threads, const py::object& token) {
    return decode_call(data, roi, 2, threads, false, token, [](const v2::DecodePlan& plan) {
        std::vector<py::ssize_t> shape = {plan.height, plan.width};
        if (plan.container.channels != 1) shape.push_back(plan.container.channels);
        const py::dtype dtype = plan.container.bit_depth == 8 ? py::dtype("u1") : py::dtype("<u2");
        py::array pixels(dtype, shape);
        return std::make_pair(py::object(pixels), static_cast<uint8_t*>(pixels.mutable_data()));
    });
}

}  // namespace

}  // namespace qorv::bindings

PYBIND11_MODULE(_qorv_decode, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private decoder of the qorv package; use qorv.decode and qorv.read.";
    m.def("decode_image", &qorv::bindings::decode_array, py::arg("data"), py::arg("roi") = py::none(),
          py::arg("threads") = 0, py::arg("token") = py::none());
}
