// Registration of the qorv_v2_cpp functions, one group per concern, called by the
// module definition in the module's fixed registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace qorv::bindings {

void register_wavelet(pybind11::module_& m);
void register_crc32(pybind11::module_& m);

}  // namespace qorv::bindings
