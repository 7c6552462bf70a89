// The qorv_v2_cpp module: definition and registration order only.
#include <pybind11/pybind11.h>

#include "../v2/crc32.hpp"
#include "v2_bindings.hpp"
#include "v2_common.hpp"

namespace py = pybind11;

namespace qorv::bindings {

void register_crc32(py::module_& m) {
    // Positional only: no argument names are declared. Covers every byte of the
    // buffer (item count times item size).
    m.def("crc32", [](const py::buffer& data) {
        const py::buffer_info view = request_buffer(data);
        if (!is_c_contiguous(view)) throw py::value_error("data must be a C-contiguous buffer");
        const uint8_t* start = buffer_data(view);
        const size_t size = buffer_bytes(view);
        return without_gil([&] { return v2::crc32(start, size); });
    });
}

}  // namespace qorv::bindings

PYBIND11_MODULE(qorv_v2_cpp, m, py::multiple_interpreters::not_supported()) {
    using namespace qorv::bindings;
    m.doc() = "Portable native kernels for the QORV v2 codec";
    // Registration order is part of the module's interface.
    register_token(m);
    register_runtime_info(m);
    register_tile_codecs(m);
    register_wavelet(m);
    register_crc32(m);
    register_container_functions(m);
    register_image_functions(m);
    register_compare(m);
    register_rewrite_metadata(m);
}
